// When the scene draws. A continuously drawn scene costs a whole core in software GL, so the
// canvas draws on request only: quickly while something moves fast (a state change settling,
// a reaction, the pointer being followed, the busy states), at a low fixed rate for the slow
// idle motion, not at all when nothing would change (reduced motion, once settled) and never
// while the window or the element is out of sight.

// Measured in WebKitGTK with software GL: a frame of the scene costs about 20 ms of CPU, so the
// slow idle motion (a few pixels a second) is drawn at 3 frames a second, and a little faster
// around a blink.
export const FAST_FPS = 20;
export const CALM_FPS = 3;
export const BLINK_FPS = 12;
export const REDUCED_FPS = 10;

// The rate at which frames are requested for a need, or 0 for none.
export function frameRate(need, { visible, reducedMotion }) {
  if (!visible) return 0;
  if (need === 'still') return 0;
  if (reducedMotion) return REDUCED_FPS;
  if (need === 'fast') return FAST_FPS;
  return need === 'blink' ? BLINK_FPS : CALM_FPS;
}

// Watches the achieved frame rate against the requested one in windows of at least 250 ms;
// after ten windows, when eight or more fell below three quarters of what was asked, the
// machine is too slow for the pixel density and `onDecline` is called.
export function createRateMonitor(onDecline, now = () => performance.now()) {
  let windowStart = null;
  let frames = 0;
  let requested = 0;
  let rates = [];
  let declined = false;
  return {
    frame(requestedFps) {
      if (declined) return;
      const t = now();
      if (windowStart === null) {
        windowStart = t;
        frames = 0;
        requested = requestedFps;
        return;
      }
      frames += 1;
      requested = Math.max(requested, requestedFps);
      const length = t - windowStart;
      if (length < 250) return;
      // A window in which frames were asked for only now and then says nothing about speed.
      if (requested > 0 && length < 1000) rates.push(Math.round((frames * 1000) / length) < requested * 0.75);
      windowStart = t;
      frames = 0;
      requested = requestedFps;
      if (rates.length >= 10) {
        const slow = rates.filter(Boolean).length;
        rates = [];
        if (slow > 7.5) {
          declined = true;
          onDecline();
        }
      }
    },
    pause() {
      windowStart = null;
    },
  };
}

// One per canvas. The characters report what they need after every frame and wake it when an
// input arrives; the canvas tells it when it can draw and how.
export function createFrameDriver({ setTimer = setTimeout, clearTimer = clearTimeout, onFrameRate = null } = {}) {
  let invalidate = null;
  let visible = true;
  let reducedMotion = false;
  let need = 'fast';
  let timer = null;
  let period = 0;

  const stop = () => {
    if (timer !== null) clearTimer(timer);
    timer = null;
    period = 0;
  };

  const tick = () => {
    timer = null;
    invalidate?.();
    schedule();
  };

  function schedule() {
    const fps = frameRate(need, { visible, reducedMotion });
    driver.onFrameRate?.(fps);
    if (!invalidate || fps === 0) {
      stop();
      return;
    }
    const next = Math.round(1000 / fps);
    if (timer !== null && next === period) return;
    if (timer !== null) clearTimer(timer);
    period = next;
    timer = setTimer(tick, next);
  }

  const driver = {
    onFrameRate,
    attach(fn) {
      invalidate = fn;
      if (fn && visible) fn();
      schedule();
    },
    set({ visible: v = visible, reducedMotion: r = reducedMotion }) {
      const changed = v !== visible || r !== reducedMotion;
      visible = v;
      reducedMotion = r;
      if (!changed) return;
      need = 'fast';
      // A frame at once whenever the canvas comes into sight or its mode changes.
      if (visible) invalidate?.();
      schedule();
    },
    // Something happened that the next frames must show.
    wake() {
      if (need === 'fast' && timer !== null) return;
      need = 'fast';
      if (visible && timer === null) invalidate?.();
      schedule();
    },
    report(st, input, needOf) {
      const next = needOf ? needOf(st, input) : need;
      if (next !== need) {
        need = next;
        schedule();
      }
    },
    get need() {
      return need;
    },
    get running() {
      return timer !== null;
    },
    dispose() {
      invalidate = null;
      stop();
    },
  };
  return driver;
}
