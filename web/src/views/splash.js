// The splash greeting: a card with the character. The window is created hidden; the page asks
// to be shown once its character exists (or after a short wait), says hello, and ends the
// greeting after a while, on the skip button or on Escape.
import { invoke } from '../bridge.js';
import { REDUCED_MOTION_QUERY, setPresence } from '../presence.js';

export const READY_FALLBACK_MS = 1800;
export const GREETING_MS = 2800;
export const GREETING_REDUCED_MS = 1200;
export const LEAVE_MS = 240;
// The longest step one animation frame adds to the greeting's time.
export const FRAME_STEP_CAP_MS = 500;

// Calls `done` once `ms` of time has passed on screen. Time counts by animation frames, each
// adding at most FRAME_STEP_CAP_MS, so a window that is not yet drawn, or a first frame that
// takes long to draw (the scene's shaders compiling in software), does not eat the greeting.
// Returns a function that cancels it.
export function afterDrawnTime(ms, done) {
  let total = 0;
  let last = null;
  let frame = null;
  const step = (now) => {
    if (last !== null) total += Math.min(Math.max(now - last, 0), FRAME_STEP_CAP_MS);
    last = now;
    if (total >= ms) {
      frame = null;
      done();
      return;
    }
    frame = requestAnimationFrame(step);
  };
  frame = requestAnimationFrame(step);
  return () => {
    if (frame !== null) cancelAnimationFrame(frame);
    frame = null;
  };
}

export function mountSplashView(root) {
  document.body.classList.add('splash-body');
  root.innerHTML = `
<div class="splash-card">
  <button class="splash-skip" type="button" aria-label="Skip greeting" title="Open Kelo">×</button>
  <div class="kelo-stage"><div data-kelo-character data-size="300"></div></div>
  <p class="eyebrow">YOUR SPACE. YOUR KELO.</p>
  <h1>A little more headspace.</h1>
  <p class="splash-caption">Right here when you need me.</p>
</div>`;

  const reducedMotion = window.matchMedia(REDUCED_MOTION_QUERY).matches;
  let ready = false;
  let leaving = false;
  let fallbackTimer = null;
  let cancelFinish = () => {};

  const leave = async () => {
    if (leaving) return;
    leaving = true;
    clearTimeout(fallbackTimer);
    cancelFinish();
    window.removeEventListener('kelo-character-ready', onReady);
    document.body.classList.add('splash-leaving');
    if (!reducedMotion) await new Promise((resolve) => setTimeout(resolve, LEAVE_MS));
    try {
      await invoke('finish_greeting');
    } catch {
      // The native side ends the greeting on its own time limit.
    }
  };

  function onReady() {
    if (ready || leaving) return;
    ready = true;
    clearTimeout(fallbackTimer);
    invoke('greeting_ready').catch(() => {});
    setPresence('success', 'greeting');
    cancelFinish = afterDrawnTime(reducedMotion ? GREETING_REDUCED_MS : GREETING_MS, leave);
  }

  window.addEventListener('kelo-character-ready', onReady, { once: true });
  root.querySelector('.splash-skip').addEventListener('click', leave);
  window.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') leave();
  });
  // A hidden window draws nothing, so its character cannot get ready before it is shown: ask to
  // be shown as soon as the card is in place.
  if (document.visibilityState === 'hidden') onReady();
  else fallbackTimer = setTimeout(onReady, READY_FALLBACK_MS);
}
