// A custom character in the scene: the server's model, fitted, playing the clip that suits the
// presence state, with a posture, float and reactions of its own on top.
import { createElement as h, useEffect, useMemo, useRef, useState } from 'react';
import { useFrame } from '@react-three/fiber';
import { AnimationMixer, Color, Group, LoopRepeat, PointLight } from 'three';
import { DEFAULT_GLOW, ERROR_COLOUR, REACTION_LINES, ease, frameStep, motionSteps, pointerTarget } from '../canvas/motion.js';
import { useCharacterInput } from '../canvas/input.js';
import { clipForState, disposeCharacter, fitCharacter, loadCharacterModel } from './model.js';

export const POSTURES = Object.freeze({
  idle: [0, 0, 0, 1, 0, 0.35, 1],
  listening: [0.06, 0.09, -0.07, 1.04, 0, 0.8, 0.6],
  thinking: [0.08, -0.05, 0, 1, 0.55, 1.1, 0.8],
  working: [0.03, 0.02, 0, 1, 0.22, 0.8, 1],
  researching: [0.05, -0.04, 0, 1, 0.32, 0.9, 1],
  coding: [0.02, 0, -0.03, 1, 0.14, 0.8, 0.9],
  writing: [0.02, 0.04, -0.04, 1, 0.1, 0.8, 0.9],
  waiting: [0.1, 0.05, 0, 1.02, 0, 1.5, 0.5],
  speaking: [0.05, 0, -0.02, 1, 0, 0.9, 0.7],
  success: [0.2, -0.04, 0, 1.03, 0, 1.6, 1],
  error: [-0.06, 0.1, 0.04, 0.98, 0, 0.6, 0.4],
  sleeping: [-0.2, 0.14, 0.1, 0.96, 0, 0.05, 0.3],
});
const POSTURE_KEYS = ['y', 'tilt', 'lean', 'scale', 'spin', 'glow', 'bob'];
const TURN = 2 * Math.PI;

export function createCustomState() {
  return {
    t: 0,
    state: null,
    stateStart: 0,
    posture: Object.fromEntries(POSTURE_KEYS.map((k, i) => [k, POSTURES.idle[i]])),
    height: 0,
    velocity: 0,
    spin: 0,
    pointer: { x: 0, y: 0, at: -10 },
    hovered: false,
    pokeAt: -10,
    amplitude: 0,
    yaw: 0,
    pitch: 0,
    roll: 0,
    y: 0,
    scale: [1, 1, 1],
    light: 0,
    lightPulse: 1,
  };
}

export function pokeCustom(st, { reducedMotion = false, random = Math.random } = {}) {
  if (reducedMotion || st.state === 'sleeping') return null;
  st.pokeAt = st.t;
  return REACTION_LINES[Math.min(3, Math.floor(random() * 4))];
}

export function stepCustom(st, input, elapsed) {
  const dt = frameStep(elapsed);
  const reduced = !!input.reducedMotion;
  const state = POSTURES[input.state] ? input.state : 'idle';
  st.t += dt;
  const t = st.t;
  if (state !== st.state) {
    st.state = state;
    st.stateStart = t;
  }
  const s = t - st.stateStart;
  const m = reduced ? 0 : 1;
  const k = 1 - Math.exp(-5 * dt);
  POSTURE_KEYS.forEach((key, i) => {
    st.posture[key] = ease(st.posture[key], POSTURES[state][i], k);
  });
  const p = st.posture;
  const { px, py } = pointerTarget(st.pointer, t, input);

  let a = 0;
  if (state === 'speaking') {
    a = Math.max(Number(input.audioAmplitude) || 0, st.amplitude);
    if (a === 0) a = m * (0.5 + 0.5 * Math.sin(9.3 * t)) * (0.7 + 0.3 * Math.sin(2.3 * t)) * 0.55;
  }
  const r = t - st.pokeAt;
  const e = r >= 0 && r < 1 ? m * Math.sin(Math.PI * r) * Math.exp(-1.5 * r) : 0;
  const hop = state === 'success' ? 0.25 * m * Math.max(0, Math.sin(Math.PI * Math.min(s, 1))) : 0;
  const shake = state === 'error' ? 0.12 * m * Math.sin(22 * s) * Math.exp(-2.5 * s) : 0;
  const breath = 0.012 * m * p.bob * Math.sin(1.6 * t);

  const target =
    p.y +
    m * p.bob * (0.04 * Math.sin(1.2 * t) + 0.02 * Math.sin(0.43 * t)) +
    0.1 * a +
    0.25 * e +
    hop +
    (st.hovered && state !== 'sleeping' ? 0.06 : 0);
  st.velocity += (target - st.height) * 55 * dt;
  st.velocity *= Math.exp(-11 * dt);
  st.height += st.velocity * dt;
  st.y = reduced ? p.y : st.height;

  if (p.spin > 0.02 && !reduced) st.spin += p.spin * dt;
  else st.spin = ease(st.spin, Math.round(st.spin / TURN) * TURN, 1 - Math.exp(-3 * dt));

  st.yaw = ease(st.yaw, st.spin + 0.35 * px + shake, 6 * dt);
  st.pitch = ease(st.pitch, -0.12 * py + p.lean, 3 * dt);
  st.roll = ease(st.roll, p.tilt - 0.04 * px + 0.12 * e, 4 * dt);
  const size = (input.compact ? 0.48 : 1) * p.scale * (1 + breath);
  st.scale = [size * (1 + 0.05 * e), size * (1 - 0.08 * e + 0.06 * a), size];

  let pulse = 1;
  if (state === 'waiting') pulse = 1 + 0.45 * m * Math.sin(3 * t);
  else if (state === 'thinking') pulse = 1 + 0.45 * m * Math.sin(2 * t);
  st.light = p.glow * pulse * 2.2;
  return { dt: reduced ? 0 : dt, rawDt: dt };
}

export function customNeed(st, input, playing) {
  if (input.reducedMotion) return st.t - st.stateStart < 2.5 ? 'calm' : 'still';
  if (playing || st.t - st.stateStart < 2.5 || st.t - st.pokeAt < 1.2 || st.hovered) return 'fast';
  if (st.posture.spin > 0.02 || st.state === 'speaking' || st.t - st.pointer.at < 4.5) return 'fast';
  return 'calm';
}

const errorColour = new Color(ERROR_COLOUR);

export function CustomCharacter(props) {
  const { source, state, reducedMotion = false, tracking = true, inspect = false, compact = false, audioAmplitude = 0, accent, onReaction, onLoaded, onError, driver } = props;
  const [loaded, setLoaded] = useState(null);
  const input = useRef(null);
  input.current = { state, reducedMotion, tracking, inspect, compact, audioAmplitude };
  const callbacks = useRef(null);
  callbacks.current = { onReaction, onLoaded, onError };
  const st = useMemo(() => createCustomState(), []);
  const group = useMemo(() => new Group(), []);
  const glowColour = useMemo(() => new Color(accent || DEFAULT_GLOW), []);
  const light = useMemo(() => {
    const l = new PointLight(glowColour.clone(), 0, 6);
    l.position.set(0, 0.4, 2.2);
    return l;
  }, [glowColour]);
  const action = useRef(null);
  const mainUrl = source?.files?.[source?.main];

  useEffect(() => {
    group.add(light);
    return () => group.remove(light);
  }, [group, light]);

  useEffect(() => {
    let alive = true;
    let current = null;
    loadCharacterModel(source)
      .then(({ model, clips }) => {
        if (!alive) {
          disposeCharacter(model);
          return;
        }
        try {
          const holder = fitCharacter(model);
          current = { holder, model, clips, mixer: clips.length > 0 ? new AnimationMixer(model) : null };
          group.add(holder);
          setLoaded(current);
          driver?.wake();
          callbacks.current.onLoaded?.({ holder, clips: clips.map((c) => c.name) });
        } catch (err) {
          disposeCharacter(model);
          callbacks.current.onError?.(err);
        }
      })
      .catch((err) => {
        if (alive) callbacks.current.onError?.(err);
      });
    return () => {
      alive = false;
      if (current) {
        current.mixer?.stopAllAction();
        group.remove(current.holder);
        disposeCharacter(current.model);
      }
      action.current = null;
      setLoaded(null);
    };
  }, [source?.version, mainUrl]);

  // The clip for the state, cross-faded in.
  useEffect(() => {
    if (!loaded?.mixer) return;
    const clip = clipForState(state, loaded.clips);
    if (!clip) return;
    const next = loaded.mixer.clipAction(clip);
    if (next === action.current) return;
    next.reset().setLoop(LoopRepeat, Infinity).fadeIn(0.3).play();
    action.current?.fadeOut(0.3);
    action.current = next;
    driver?.wake();
  }, [loaded, state]);

  const rotation = ((Number(source?.rotation) || 0) * Math.PI) / 180;
  if (loaded) loaded.holder.rotation.y = rotation;

  const poke = () => {
    const line = pokeCustom(st, { reducedMotion: input.current.reducedMotion });
    if (line) {
      driver?.wake();
      callbacks.current.onReaction?.(line);
    }
  };

  const handlers = useCharacterInput(st, driver, poke, inspect);

  useFrame((_, delta) => {
    if (!loaded) return;
    for (const step of motionSteps(delta)) {
      const { dt, rawDt } = stepCustom(st, input.current, step);
      light.color.lerp(st.state === 'error' ? errorColour : glowColour, Math.min(1, 4 * rawDt));
      loaded.mixer?.update(dt);
    }
    group.position.y = st.y;
    group.rotation.set(st.pitch, st.yaw, st.roll);
    group.scale.set(...st.scale);
    loaded.holder.rotation.y = rotation;
    light.intensity = st.light;
    driver?.report(st, input.current, (s, i) => customNeed(s, i, !!action.current));
  });

  return h('primitive', { object: group, ...handlers });
}
