// The listening overlay's layout; its listeners arrive with the voice views.
export function mountOverlayView(root) {
  document.documentElement.classList.add('overlay-doc');
  document.body.classList.add('overlay-body');
  root.innerHTML = `
<button class="overlay" id="ov" type="button" title="Listening. Click to stop." aria-label="Listening. Click to stop.">
  <div class="kelo-stage"><div data-kelo-character data-size="140"></div></div>
</button>`;
}
