import { describe, expect, test, vi } from 'vitest';
import { load } from '../harness/page.js';

const motion = () => load('canvas/motion.js');
const driverModule = () => load('canvas/driver.js');

// Runs the built-in character for `seconds` of scene time in steps of `dt`.
function run(m, st, input, seconds, dt = 1 / 30, random = () => 0.5) {
  for (let t = 0; t < seconds - 1e-9; t += dt) m.stepProcedural(st, input, dt, random);
  return st;
}

describe('the built-in character', () => {
  test('starts asleep and wakes into its state; a long pause never makes it jump', async () => {
    const m = await motion();
    const st = m.createProceduralState();
    expect(st.pose).toEqual(m.poseOf('sleeping'));
    m.stepProcedural(st, { state: 'idle' }, 5); // a hidden window coming back
    expect(st.t).toBeCloseTo(0.04);
    const k = 1 - Math.exp(-5 * 0.04);
    expect(st.pose.light).toBeCloseTo(0.35 + (1.7 - 0.35) * k);
    run(m, st, { state: 'idle' }, 3);
    expect(st.pose.light).toBeCloseTo(1.7, 2);
  });

  test('a drawn frame stands for several small steps, and a long gap for a few', async () => {
    const m = await motion();
    expect(m.motionSteps(0.1).map((d) => Number(d.toFixed(3)))).toEqual([0.04, 0.04, 0.02]);
    expect(m.motionSteps(60).reduce((a, b) => a + b, 0)).toBeCloseTo(m.MAX_GAP);
    expect(m.motionSteps(-1)).toEqual([]);
    // Four frames a second keep the same pace as thirty.
    const slow = m.createProceduralState();
    const quick = m.createProceduralState();
    for (let i = 0; i < 8; i++) for (const dt of m.motionSteps(0.25)) m.stepProcedural(slow, { state: 'idle' }, dt, () => 0.5);
    for (let i = 0; i < 60; i++) for (const dt of m.motionSteps(1 / 30)) m.stepProcedural(quick, { state: 'idle' }, dt, () => 0.5);
    expect(slow.t).toBeCloseTo(2, 5);
    expect(slow.phase).toBeCloseTo(quick.phase, 3);
    expect(slow.root.y).toBeCloseTo(quick.root.y, 2);
  });

  test('pokes count up when quick, and the fourth in a row asks for space', async () => {
    const m = await motion();
    const st = m.createProceduralState();
    st.state = 'idle';
    const kinds = [];
    for (const [t, r] of [[0, 0.1], [1, 0.5], [2, 0.9], [2.9, 0.1], [3.5, 0.1], [7, 0.5]]) {
      st.t = t;
      const line = m.pokeProcedural(st, { random: () => r });
      kinds.push([st.poke.kind, st.poke.count, line]);
    }
    expect(kinds).toEqual([
      [0, 0, 'Oh. Hello there.'],
      [1, 1, 'A little personal space?'],
      [2, 2, 'You have my attention.'],
      [3, 3, 'I’m still right here.'],
      [3, 4, 'I’m still right here.'],
      [1, 0, 'A little personal space?'],
    ]);
  });

  test.each([
    ['asleep', { state: 'sleeping' }, {}],
    ['with reduced motion', { state: 'idle' }, { reducedMotion: true }],
  ])('gives no reaction %s', async (_name, setup, options) => {
    const m = await motion();
    const st = m.createProceduralState();
    st.state = setup.state;
    st.t = 5;
    expect(m.pokeProcedural(st, options)).toBe(null);
    expect(st.poke.start).toBe(-10);
  });

  test('the reaction envelope peaks near 0.50 at 0.38 s and is over at 1.1 s', async () => {
    const m = await motion();
    let best = [0, 0];
    for (let r = 0; r < 1.2; r += 0.001) {
      const e = m.reactionEnvelope(r, 0, 1);
      if (e > best[0]) best = [e, r];
    }
    expect(best[0]).toBeCloseTo(0.5, 1);
    expect(best[1]).toBeCloseTo(0.38, 1);
    expect(m.reactionEnvelope(1.1, 0, 1)).toBe(0);
    expect(m.reactionEnvelope(0.38, 0, 0)).toBe(0);
  });

  test('blinks first at 2 s, then 3.5 to 8.5 s apart; never with reduced motion', async () => {
    const m = await motion();
    const st = m.createProceduralState();
    const starts = [];
    for (let i = 0; i < 600; i++) {
      const before = st.blinkStart;
      m.stepProcedural(st, { state: 'idle' }, 0.02, () => 0.4);
      if (st.blinkStart !== before) starts.push(st.blinkStart);
    }
    expect(starts).toHaveLength(2);
    expect(starts[0]).toBeCloseTo(2, 1);
    expect(starts[1] - starts[0]).toBeCloseTo(3.5 + 5 * 0.4, 1);
    st.blinkStart = st.t - 0.08;
    expect(m.blinkFactor(st, false)).toBeCloseTo(0.06);
    expect(m.blinkFactor(st, true)).toBe(1);
  });

  test('follows the pointer for 3.5 s, and never in inspection or without tracking', async () => {
    const m = await motion();
    const pointer = { x: 0.5, y: -0.5, at: 1 };
    expect(m.pointerTarget(pointer, 4.4, {})).toEqual({ px: 0.5, py: -0.5 });
    expect(m.pointerTarget(pointer, 4.5, {})).toEqual({ px: 0, py: 0 });
    expect(m.pointerTarget(pointer, 2, { inspect: true })).toEqual({ px: 0, py: 0 });
    expect(m.pointerTarget(pointer, 2, { tracking: false })).toEqual({ px: 0, py: 0 });
    expect(m.pointerTarget(pointer, 2, { reducedMotion: true })).toEqual({ px: 0, py: 0 });
  });

  test('arcs that turned many times spin all the way back to their formation', async () => {
    const m = await motion();
    const st = m.createProceduralState();
    run(m, st, { state: 'thinking' }, 30);
    expect(st.segments[0].roll).toBeGreaterThan(20);
    run(m, st, { state: 'waiting' }, 8);
    st.segments.forEach((seg, i) => expect(seg.roll).toBeCloseTo((i * Math.PI) / 2, 2));
    run(m, st, { state: 'coding' }, 8);
    st.segments.forEach((seg, i) => {
      expect(seg.roll).toBeCloseTo((i * Math.PI) / 2 + Math.PI / 4, 2);
      expect(seg.pitch).toBeCloseTo(i % 2 ? 0.28 : -0.28, 2);
    });
  });

  test('with reduced motion the character holds still once settled', async () => {
    const m = await motion();
    const st = m.createProceduralState();
    run(m, st, { state: 'idle', reducedMotion: true }, 6);
    const pose = () => JSON.stringify([st.root, st.head, st.segments, st.phase], (_k, v) => (typeof v === 'number' ? Number(v.toFixed(6)) : v));
    const before = pose();
    run(m, st, { state: 'idle', reducedMotion: true }, 1);
    expect(pose()).toBe(before);
    expect(m.motionNeed(st, { state: 'idle', reducedMotion: true })).toBe('still');
  });

  test('state colours and speech', async () => {
    const m = await motion();
    expect([m.stateColour('error', '#112233'), m.stateColour('sleeping'), m.stateColour('idle', '#112233'), m.stateColour('idle')]).toEqual([
      '#efaa7d',
      '#78728d',
      '#112233',
      '#c5bdff',
    ]);
    const st = m.createProceduralState();
    m.stepProcedural(st, { state: 'speaking', audioAmplitude: 0 }, 0.02);
    expect(st.head.sy).toBe(1);
    st.amplitude = 0.5;
    m.stepProcedural(st, { state: 'speaking', audioAmplitude: 0.25 }, 0.02);
    expect(st.head.sy).toBeCloseTo(1.02);
  });
});

describe('drawing on request', () => {
  test('the rate follows what the character needs, and nothing is drawn out of sight', async () => {
    const { frameRate, FAST_FPS, CALM_FPS, REDUCED_FPS } = await driverModule();
    expect(frameRate('fast', { visible: true })).toBe(FAST_FPS);
    expect(frameRate('calm', { visible: true })).toBe(CALM_FPS);
    expect(frameRate('calm', { visible: true, reducedMotion: true })).toBe(REDUCED_FPS);
    expect(frameRate('still', { visible: true })).toBe(0);
    expect(frameRate('fast', { visible: false })).toBe(0);
    expect(CALM_FPS).toBeLessThan(FAST_FPS);
  });

  test('the driver requests frames only while visible, and an input wakes a still scene', async () => {
    const { createFrameDriver, CALM_FPS, FAST_FPS } = await driverModule();
    const driver = createFrameDriver();
    const invalidate = vi.fn();
    driver.attach(invalidate);
    expect(invalidate).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(1000);
    expect(invalidate).toHaveBeenCalledTimes(1 + FAST_FPS);

    driver.report({}, {}, () => 'calm');
    invalidate.mockClear();
    vi.advanceTimersByTime(1000);
    expect(invalidate).toHaveBeenCalledTimes(CALM_FPS);

    driver.set({ visible: false });
    invalidate.mockClear();
    vi.advanceTimersByTime(5000);
    expect(invalidate).not.toHaveBeenCalled();
    expect(driver.running).toBe(false);

    driver.set({ visible: true, reducedMotion: true });
    expect(invalidate).toHaveBeenCalledTimes(1);
    driver.report({}, {}, () => 'still');
    invalidate.mockClear();
    vi.advanceTimersByTime(5000);
    expect(invalidate).not.toHaveBeenCalled();
    driver.wake();
    expect(invalidate).toHaveBeenCalledTimes(1);
    expect(driver.running).toBe(true);
    driver.dispose();
    invalidate.mockClear();
    vi.advanceTimersByTime(5000);
    expect(invalidate).not.toHaveBeenCalled();
  });

  test('the pixel density drops once, when frames keep coming slower than asked', async () => {
    const { createRateMonitor } = await driverModule();
    let now = 0;
    const decline = vi.fn();
    const monitor = createRateMonitor(decline, () => now);
    const feed = (fps, asked, seconds) => {
      for (let i = 0; i < fps * seconds; i++) {
        now += 1000 / fps;
        monitor.frame(asked);
      }
    };
    feed(30, 30, 10);
    expect(decline).not.toHaveBeenCalled();
    feed(12, 30, 4);
    expect(decline).toHaveBeenCalledTimes(1);
    feed(5, 30, 10);
    expect(decline).toHaveBeenCalledTimes(1);
  });
});
