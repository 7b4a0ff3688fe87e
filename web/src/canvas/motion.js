// The built-in character's motion as plain numbers: the per-state poses, the reactions, and one
// frame's step of every value the scene draws. Kept free of the 3D engine so the rules can be
// checked without a GPU; the scene copies the values onto its parts after each step.

export const POSES = Object.freeze({
  idle: [0.12, 1, 1.7, 1, 0, 0],
  listening: [0.045, 1.03, 2, 1.12, 0.08, 0.08],
  thinking: [1.05, 1.05, 3, 0.55, 0.08, -0.1],
  working: [0.7, 1.16, 2.5, 0.8, 0.02, 0.02],
  researching: [0.45, 1.34, 2.8, 1.08, 0.08, -0.06],
  coding: [0.15, 1.17, 2.5, 0.7, 0.02, 0],
  writing: [0.28, 1.1, 2.2, 0.8, 0, 0.05],
  waiting: [0.004, 1.05, 2.1, 1.05, 0.12, 0.05],
  speaking: [0.22, 1.1, 2.5, 1, 0.06, 0],
  success: [0.08, 1, 3.8, 0.45, 0.28, -0.06],
  error: [0.03, 1.08, 1.8, 0.6, -0.07, 0.12],
  sleeping: [0.018, 0.84, 0.35, 0.06, -0.22, 0.16],
});

export const POSE_KEYS = ['speed', 'spread', 'light', 'eye', 'y', 'tilt'];

export const REACTION_LINES = Object.freeze([
  'Oh. Hello there.',
  'A little personal space?',
  'You have my attention.',
  'I’m still right here.',
]);

export const DEFAULT_GLOW = '#c5bdff';
export const ERROR_COLOUR = '#efaa7d';
export const SLEEP_COLOUR = '#78728d';

export const MAX_STEP = 0.04;
// The scene draws on request, often at a few frames a second, so a drawn frame may stand for
// several motion steps; longer gaps than this (a hidden window) count as this much, so the
// motion goes on where it stopped instead of jumping.
export const MAX_GAP = 0.3;
export const POINTER_HOLD = 3.5;
const BUSY_PARTICLES = new Set(['researching', 'writing', 'coding', 'working']);
const FIXED_FORMATION = new Set(['waiting', 'coding', 'success']);

export function poseOf(state) {
  const row = POSES[state] ?? POSES.idle;
  return Object.fromEntries(POSE_KEYS.map((key, i) => [key, row[i]]));
}

export function stateColour(state, accent) {
  if (state === 'error') return ERROR_COLOUR;
  if (state === 'sleeping') return SLEEP_COLOUR;
  return accent || DEFAULT_GLOW;
}

export const frameStep = (elapsed) => Math.min(Math.max(Number(elapsed) || 0, 0), MAX_STEP);

// The motion steps (each at most MAX_STEP) that one drawn frame stands for.
export function motionSteps(elapsed) {
  let left = Math.min(Math.max(Number(elapsed) || 0, 0), MAX_GAP);
  const steps = [];
  while (left > 1e-9) {
    const dt = Math.min(left, MAX_STEP);
    steps.push(dt);
    left -= dt;
  }
  return steps;
}

// v moved toward target by the fraction k of the way.
export const ease = (v, target, k) => v + (target - v) * Math.min(1, Math.max(0, k));

export function createProceduralState() {
  return {
    t: 0,
    state: null,
    stateStart: 0,
    pose: poseOf('sleeping'),
    height: 0,
    velocity: 0,
    phase: 0,
    pointer: { x: 0, y: 0, at: -10 },
    hovered: false,
    poke: { start: -10, kind: 0, count: 0 },
    amplitude: 0,
    blinkStart: -10,
    nextBlink: 2,
    root: { x: 0, y: 0, scale: 1 },
    head: { yaw: 0, pitch: 0, roll: 0, sx: 1, sy: 1, sz: 1 },
    eyes: { x: 0, y: 0.035, scaleY: 1 },
    orbit: { pitch: 0.42, roll: -0.24 },
    segments: [0, 1, 2, 3].map((i) => ({ roll: (i * Math.PI) / 2, x: 0, y: 0, z: 0, pitch: 0, scale: 1 })),
    glow: 0,
    eyeGlow: 2.4,
    arcLight: 1.8,
    particles: Array.from({ length: 7 }, () => ({ x: 0, y: 0, z: 0, scale: 0.4 })),
    particlesShown: false,
    moved: 1,
  };
}

// Where the character looks: the last pointer or look target while it is fresh and tracking
// applies, else straight ahead.
export function pointerTarget(pointer, t, { tracking = true, inspect = false, reducedMotion = false } = {}) {
  if (!tracking || inspect || reducedMotion || t - pointer.at >= POINTER_HOLD) return { px: 0, py: 0 };
  return { px: pointer.x, py: pointer.y };
}

export function reactionEnvelope(t, pokeStart, m) {
  const r = t - pokeStart;
  if (r < 0 || r >= 1.1) return 0;
  return m * Math.sin((Math.PI * r) / 1.1) * Math.exp(-1.5 * r);
}

// A click or a poke message. Returns the reaction line, or null when the character does not
// react (reduced motion, or asleep). Rapid pokes (each within 3 s of the one before) count up,
// and from the fourth the character asks to be left alone.
export function pokeProcedural(st, { reducedMotion = false, random = Math.random } = {}) {
  if (reducedMotion || st.state === 'sleeping') return null;
  const count = st.t - st.poke.start < 3 ? st.poke.count + 1 : 0;
  const kind = count > 2 ? 3 : Math.min(2, Math.floor(random() * 3));
  st.poke = { start: st.t, kind, count };
  return REACTION_LINES[kind];
}

export function blinkFactor(st, reducedMotion) {
  const b = st.t - st.blinkStart;
  if (reducedMotion || b >= 0.16 || b < 0) return 1;
  return Math.max(0.06, Math.abs(b / 0.08 - 1));
}

// One drawn frame of the built-in character. `elapsed` is the time since the previous drawn
// frame; inputs are the canvas's (state, reducedMotion, tracking, inspect, compact,
// audioAmplitude).
export function stepProcedural(st, input, elapsed, random = Math.random) {
  const dt = frameStep(elapsed);
  const reduced = !!input.reducedMotion;
  const state = POSES[input.state] ? input.state : 'idle';
  const before = st.root.y + st.root.x + st.head.pitch + st.head.yaw + st.segments.reduce((sum, seg) => sum + Math.abs(seg.roll) + seg.y, 0);
  st.t += dt;
  const t = st.t;
  if (state !== st.state) {
    st.state = state;
    st.stateStart = t;
  }
  const s = t - st.stateStart;
  const m = reduced ? 0 : 1;

  const row = POSES[state];
  const poseK = 1 - Math.exp(-5 * dt);
  POSE_KEYS.forEach((key, i) => {
    st.pose[key] = ease(st.pose[key], row[i], poseK);
  });
  const pose = st.pose;

  const { px, py } = pointerTarget(st.pointer, t, input);
  const e = reactionEnvelope(t, st.poke.start, m);
  const kind = st.poke.kind;
  const a = state === 'speaking' ? Math.max(Number(input.audioAmplitude) || 0, st.amplitude) : 0;
  const awake = state !== 'sleeping';

  // Root: a springy float.
  const h =
    pose.y +
    m * (0.043 * Math.sin(1.2 * t) + 0.022 * Math.sin(0.43 * t)) +
    (st.hovered && awake ? 0.09 : 0) +
    e * (kind === 0 ? 0.32 : 0.1);
  st.velocity += (h - st.height) * 55 * dt;
  st.velocity *= Math.exp(-11 * dt);
  st.height += st.velocity * dt;
  st.root.y = reduced ? pose.y : st.height;
  st.root.x = ease(st.root.x, e * (kind === 1 || kind === 3 ? -0.5 : 0.06), 8 * dt);
  st.root.scale = input.compact ? 0.48 : 1;

  // Head.
  const sway = state === 'researching' ? 0.14 * Math.sin(1.9 * t) : 0.035 * Math.sin(0.3 * t);
  st.head.yaw = ease(st.head.yaw, 0.28 * px + m * sway, 3 * dt);
  st.head.pitch = ease(st.head.pitch, -0.15 * py + pose.tilt, 3 * dt);
  st.head.roll = ease(st.head.roll, -0.035 * px + e * (kind === 2 ? 0.3 : -0.08), 5 * dt);
  st.head.sx = 1 + 0.07 * e;
  st.head.sy = 1 - 0.11 * e + 0.04 * a;
  st.head.sz = 1 + 0.04 * e;

  // Eyes and blinking.
  st.eyes.x = ease(st.eyes.x, 0.105 * px + (state === 'researching' ? 0.06 * m * Math.sin(2.1 * t) : 0), 12 * dt);
  st.eyes.y = ease(st.eyes.y, 0.035 + 0.065 * py + (state === 'thinking' ? 0.065 : 0), 12 * dt);
  if (t >= st.nextBlink) {
    st.blinkStart = t;
    st.nextBlink = t + 3.5 + 5 * random();
  }
  st.eyes.scaleY = Math.max(0.055, pose.eye * blinkFactor(st, reduced) * (st.hovered ? 1.1 : 1));

  // Orbit arcs.
  if (!reduced) st.phase += pose.speed * dt;
  st.orbit.pitch = ease(st.orbit.pitch, 0.42 + (state === 'thinking' ? 0.35 * m * Math.sin(0.7 * t) : 0), 2 * dt);
  st.orbit.roll = ease(
    st.orbit.roll,
    -0.24 - 0.05 * px + (state === 'error' ? 0.14 * m * Math.sin(12 * s) * Math.exp(-2 * s) : 0),
    3 * dt,
  );
  const pushed = Math.floor(t / 4) % 4;
  const rollK = state === 'success' ? 1 - Math.exp(-9 * dt) : 1 - Math.exp(-4 * dt);
  st.segments.forEach((seg, i) => {
    let theta = st.phase + (i * Math.PI) / 2;
    if (FIXED_FORMATION.has(state)) theta = (i * Math.PI) / 2 + (state === 'coding' ? Math.PI / 4 : 0);
    const d = state === 'working' && i === pushed ? m * (0.22 + 0.18 * Math.sin(1.4 * t)) : 0;
    const g = state === 'error' && i === 2 ? -0.22 - 0.22 * Math.exp(-s) : 0;
    seg.roll = ease(seg.roll, theta, rollK);
    seg.x = ease(seg.x, d * Math.cos(theta), 4 * dt);
    seg.y = ease(seg.y, d * Math.sin(theta) + g, 4 * dt);
    let z = 0;
    if (state === 'researching') z = 0.42 * m * Math.sin(0.7 * t + 2 * i);
    else if (state === 'thinking') z = 0.17 * m * Math.sin(t + i);
    seg.z = ease(seg.z, z, 3 * dt);
    let pitch = 0;
    if (state === 'researching') pitch = 0.45 * Math.sin(2 * i);
    else if (state === 'coding') pitch = i % 2 ? 0.28 : -0.28;
    seg.pitch = ease(seg.pitch, pitch, 4 * dt);
    seg.scale = pose.spread + 0.25 * e + 0.055 * a * Math.sin(i + 8 * t);
  });

  // Glow.
  st.glow = pose.light * (1 + 0.08 * m * Math.sin(3 * t) + 0.4 * a);
  st.eyeGlow = state === 'sleeping' ? 0.2 : 2.4;
  st.arcLight = 0.65 * pose.light;

  // Particles for the busy states.
  st.particlesShown = BUSY_PARTICLES.has(state);
  if (st.particlesShown) {
    st.particles.forEach((p, j) => {
      const u = (reduced ? 0 : t) * (state === 'writing' ? 1 : 0.6) + 1.3 * j;
      if (state === 'writing') {
        p.x = 1.05 + (u % 1.3);
        p.y = -0.1 + 0.09 * j;
      } else {
        p.x = 1.72 * Math.cos(u);
        p.y = 0.55 * Math.sin(u);
      }
      p.z = 0.5 * Math.sin(u + j);
      p.scale = reduced ? 0.7 : 0.4 + 0.3 * Math.sin(2 * u);
    });
  }
  const after = st.root.y + st.root.x + st.head.pitch + st.head.yaw + st.segments.reduce((sum, seg) => sum + Math.abs(seg.roll) + seg.y, 0);
  st.moved = Math.abs(after - before) + Math.abs(POSES[state][2] - st.pose.light) / 10;
  return st;
}

// How busy the drawing must be: 'fast' while something moves quickly (a state change settling,
// a reaction, the pointer being followed, the quick states), 'blink' around a blink, 'calm' for
// the slow idle motion, 'still' when nothing would change on screen.
const QUICK_STATES = new Set(['thinking', 'working', 'researching', 'coding', 'writing', 'speaking', 'error']);
export function motionNeed(st, input) {
  const t = st.t;
  const reduced = !!input.reducedMotion;
  const settling = t - st.stateStart < 2.5 || st.state !== (POSES[input.state] ? input.state : 'idle');
  if (reduced) return settling || !poseSettled(st) ? 'calm' : 'still';
  if (settling || t - st.poke.start < 1.2 || st.hovered) return 'fast';
  if (pointerTarget(st.pointer, t, input).px !== 0 || t - st.pointer.at < POINTER_HOLD + 1) return 'fast';
  if (QUICK_STATES.has(st.state)) return 'fast';
  // A blink lasts 0.16 s: a few frames are drawn around it.
  if (st.nextBlink - t < 0.34 || t - st.blinkStart < 0.17) return 'blink';
  return 'calm';
}

// Whether the last step left the character where it was (reduced motion, once eased in).
function poseSettled(st) {
  return st.moved < 0.0005;
}
