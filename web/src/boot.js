// Page start and the main window's boot: sign-in view or main view, restarted whenever the
// session ends.
import { startAppearance, refreshAppearance } from './appearance.js';
import { api, onEvent } from './bridge.js';
import { mountCharacters } from './character.js';
import { installCharacterKit } from './kit.js';
import { interceptLinks } from './links.js';
import { installCopyButtons } from './markdown.js';
import { syncNativePresence } from './presence.js';
import { errorText, escapeHtml } from './text.js';
import { resetView, viewCleanups } from './view.js';
import { mountMainView } from './views/main.js';
import { mountOverlayView } from './views/overlay.js';
import { emptySignInUpdateControl, mountSignInView } from './views/signin.js';
import { mountSplashView } from './views/splash.js';

function pageRoot() {
  return document.getElementById('app');
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Retries cover a bridge that is not ready yet when the page starts.
export async function waitForSession(tries = 20, delay = 150) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await api.session();
    } catch (err) {
      if (attempt >= tries) throw err;
      await sleep(delay);
    }
  }
}

export function showStartFailure(error) {
  resetView();
  const root = pageRoot();
  root.innerHTML = `
<main class="signin start-failure">
  <div class="logo big" aria-hidden="true">K</div>
  <h1>Kelo couldn't start</h1>
  <p class="error" role="alert">${escapeHtml(errorText(error))}</p>
  <p class="muted">Try again. If it keeps happening, quit Kelo from the tray and reopen it.</p>
  <button class="btn primary" id="retry" type="button">Try again</button>
</main>`;
  root.querySelector('#retry').addEventListener('click', () => boot());
}

async function bootOnce() {
  let session;
  try {
    session = await waitForSession();
  } catch (err) {
    showStartFailure(err);
    return;
  }
  refreshAppearance();
  if (session) {
    emptySignInUpdateControl();
    try {
      await mountMainView(pageRoot(), session.server_url);
    } catch (err) {
      showStartFailure(err);
    }
  } else {
    resetView();
    mountSignInView(pageRoot(), boot);
    viewCleanups.push(emptySignInUpdateControl);
  }
}

let booting = null;
let bootAgain = false;

// One view swap at a time: a boot asked for while one runs (the retry button and an ended
// session at once) runs once more after it, so the view that stays is the one the last ask saw.
export function boot() {
  if (booting) {
    bootAgain = true;
    return booting;
  }
  booting = (async () => {
    do {
      bootAgain = false;
      await bootOnce();
    } while (bootAgain);
  })().finally(() => {
    booting = null;
  });
  return booting;
}

// Everything a window's page does when its script starts, in order.
export function startPage() {
  installCharacterKit();
  mountCharacters();
  startAppearance();
  installCopyButtons();

  const hash = window.location.hash;
  if (hash === '#splash') {
    mountSplashView(pageRoot());
  } else if (hash === '#overlay') {
    mountOverlayView(pageRoot());
  } else {
    syncNativePresence();
    interceptLinks((text) => window.alert(text));
    onEvent('session-expired', () => boot()).catch((err) => console.warn('Could not follow the session.', err));
    boot();
  }
}
