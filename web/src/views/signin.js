// The sign-in view: what the main window shows while nobody is signed in.
import { api } from '../bridge.js';
import { clearPresence, setPresence, showReaction } from '../presence.js';
import { errorText } from '../text.js';
import { mountUpdateControl } from './update.js';

const SELF_HOSTED_EXAMPLE = 'https://kelo.example.com';
const NOT_WEB_ADDRESS = 'Kelo’s address starts with https:// (for example https://kelo.example.com).';

// Whether a refusal is about the server address (the shell's sentences for an address all name
// it), so that it shows under the address field rather than under the password.
export function isAddressError(text) {
  return /\baddress\b/i.test(String(text ?? ''));
}

// The page's own check of the address field: a scheme other than http(s) is no Kelo address.
export function addressProblem(value) {
  const scheme = /^\s*([a-z][a-z0-9+.-]*):\/\//i.exec(String(value ?? ''));
  if (scheme && !/^https?$/i.test(scheme[1])) return NOT_WEB_ADDRESS;
  return null;
}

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
      <label>Kelo address<input class="field" id="url" name="url" type="text" inputmode="url" autocomplete="url" spellcheck="false" autocapitalize="off" aria-describedby="url-err server-hint"></label>
      <p class="error" id="url-err" role="alert" hidden></p>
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

  const urlErr = $('#url-err');

  const clearErrors = () => {
    err.hidden = true;
    urlErr.hidden = true;
    url.removeAttribute('aria-invalid');
  };
  // An address refusal shows under the address field, opened and in view; any other under the
  // form's fields.
  const showError = (error) => {
    const text = errorText(error);
    if (isAddressError(text)) {
      urlErr.textContent = text;
      urlErr.hidden = false;
      url.setAttribute('aria-invalid', 'true');
      serverPick.open = true;
      url.focus();
      urlErr.scrollIntoView?.({ block: 'nearest' });
    } else {
      err.textContent = text;
      err.hidden = false;
    }
  };

  // Opened by the person, the address field comes into view.
  serverPick.querySelector('summary').addEventListener('click', () => {
    requestAnimationFrame(() => {
      if (serverPick.open) url.scrollIntoView?.({ block: 'nearest' });
    });
  });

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
    clearErrors();
    api.openSignup(url.value).catch(showError);
  });

  let signingIn = false;
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (signingIn) return;
    clearErrors();
    const problem = addressProblem(url.value);
    if (problem) {
      showError(problem);
      return;
    }
    signingIn = true;
    go.disabled = true;
    go.textContent = 'Signing in…';
    setPresence('thinking', 'signin');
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
