// The splash greeting: a card with the character. The window is created hidden; the page asks
// to be shown once its character exists (or after a short wait), says hello, and ends the
// greeting after a while, on the skip button or on Escape.
import { invoke } from '../bridge.js';
import { REDUCED_MOTION_QUERY, setPresence } from '../presence.js';

export const READY_FALLBACK_MS = 1800;
export const GREETING_MS = 2800;
export const GREETING_REDUCED_MS = 1200;
export const LEAVE_MS = 240;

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
  let finishTimer = null;

  const leave = async () => {
    if (leaving) return;
    leaving = true;
    clearTimeout(fallbackTimer);
    clearTimeout(finishTimer);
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
    finishTimer = setTimeout(leave, reducedMotion ? GREETING_REDUCED_MS : GREETING_MS);
  }

  window.addEventListener('kelo-character-ready', onReady, { once: true });
  fallbackTimer = setTimeout(onReady, READY_FALLBACK_MS);
  root.querySelector('.splash-skip').addEventListener('click', leave);
  window.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') leave();
  });
}
