// The sign-in view: what the main window shows while nobody is signed in.
import { api } from '../bridge.js';
import { clearPresence, setPresence, showReaction } from '../presence.js';
import { errorText } from '../text.js';
import { mountUpdateControl } from './update.js';

const SELF_HOSTED_EXAMPLE = 'https://kelo.example.com';

// The teardown of the update control of the last sign-in view, or null.
let signInUpdateControl = null;

export function emptySignInUpdateControl() {
  const teardown = signInUpdateControl;
  signInUpdateControl = null;
  if (teardown) teardown();
}

const LAYOUT = `
<main class="signin">
  <div class="kelo-stage"><div data-kelo-character data-size="240"></div></div>
  <p class="eyebrow">YOUR SPACE. YOUR KELO.</p>
  <h1>Sign in to Kelo</h1>
  <p class="muted">Use the email and password of your Kelo account.</p>
  <form class="stack" id="signin-form">
    <label>Email<input class="field" id="email" name="email" type="email" autocomplete="username" required></label>
    <label>Password<input class="field" id="pw" name="password" type="password" autocomplete="current-password"></label>
    <p class="error" id="err" role="alert" hidden></p>
    <button class="btn primary" id="go" type="submit">Sign in</button>
    <p class="muted signup-line">New to Kelo? <a href="#" id="signup">Create an account</a></p>
    <details class="server-pick" id="server-pick">
      <summary>Using your own Kelo server?</summary>
      <label>Kelo address<input class="field" id="url" name="url" type="text" inputmode="url" autocomplete="url" spellcheck="false" autocapitalize="off"></label>
      <p class="muted small" id="server-hint">Enter the address of your Kelo server.</p>
    </details>
  </form>
  <div class="updatebar"><button class="btn small" id="update" type="button">Check for updates</button></div>
</main>`;

export function mountSignInView(root, onSignedIn) {
  emptySignInUpdateControl();
  clearPresence();
  root.innerHTML = LAYOUT;

  const $ = (selector) => root.querySelector(selector);
  const form = $('#signin-form');
  const email = $('#email');
  const password = $('#pw');
  const err = $('#err');
  const go = $('#go');
  const url = $('#url');
  const serverPick = $('#server-pick');
  const hint = $('#server-hint');
  const updateButton = $('#update');

  const showError = (error) => {
    err.textContent = errorText(error);
    err.hidden = false;
  };

  mountUpdateControl(updateButton).then(
    (teardown) => {
      if (updateButton.isConnected) {
        emptySignInUpdateControl();
        signInUpdateControl = teardown;
      } else {
        teardown();
      }
    },
    (error) => console.warn('The update control could not start.', error),
  );

  email.focus();

  Promise.all([api.defaultServer(), api.getPrefs()]).then(
    ([defaultServer, prefs]) => {
      const hosted = typeof defaultServer === 'string' ? defaultServer : '';
      url.placeholder = hosted.replace(/^https:\/\//, '');
      if (hosted) {
        hint.textContent = "Leave empty to use Kelo's hosted service.";
      } else {
        url.placeholder = SELF_HOSTED_EXAMPLE;
        url.required = true;
        serverPick.open = true;
      }
      const last = prefs?.last_server;
      if (typeof last === 'string' && last && last !== hosted && url.value === '') {
        url.value = last;
        serverPick.open = true;
      }
    },
    () => {},
  );

  $('#signup').addEventListener('click', (event) => {
    event.preventDefault();
    err.hidden = true;
    api.openSignup(url.value).catch(showError);
  });

  let signingIn = false;
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (signingIn) return;
    signingIn = true;
    go.disabled = true;
    go.textContent = 'Signing in…';
    setPresence('thinking', 'signin');
    err.hidden = true;
    try {
      await api.signIn(url.value, email.value, password.value);
      emptySignInUpdateControl();
      onSignedIn();
    } catch (error) {
      showReaction('error');
      showError(error);
      go.disabled = false;
      go.textContent = 'Sign in';
    } finally {
      signingIn = false;
      setPresence(null, 'signin');
    }
  });
}
