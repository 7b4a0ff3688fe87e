// The splash greeting's layout; the greeting's timing arrives with the character scene, and
// until then the native side ends the greeting on its own (or at once on the skip button).
import { invoke } from '../bridge.js';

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
  root.querySelector('.splash-skip').addEventListener('click', () => {
    invoke('finish_greeting').catch(() => {});
  });
}
