// The update control: turns a plain "Check for updates" button into a control that checks in
// the background, offers a newer release on the button, installs it with a live percentage and
// reports results in a status line under the button.
import { api, onEvent } from '../bridge.js';
import { errorText } from '../text.js';

const FOCUS_RECHECK_MS = 600_000;
const PERIODIC_CHECK_MS = 900_000;

const TEXT = {
  check: 'Check for updates',
  checking: 'Checking for updates…',
  available: (v) => `Update available · ${v}`,
  install: 'Install the update and restart Kelo',
  downloading: 'Downloading update…',
  updating: (p) => `Updating ${p}%`,
  ready: (v) => `Kelo ${v} is ready. Click Update available to install and restart.`,
  upToDate: 'Kelo is up to date.',
  unreachable: 'Couldn’t reach the update server. Check your connection and try again.',
  installingNote: 'Downloading a verified update. Kelo will restart when it is ready.',
  failed: (reason) => `Update could not be installed. ${reason} You can try again.`,
};

// Resolves to the teardown once the control listens for download progress.
export async function mountUpdateControl(button) {
  let available = null;
  let inFlight = null;
  let userAsked = false;
  let lastCheckStart = 0;
  let installing = false;
  let tornDown = false;

  const status = document.createElement('span');
  status.className = 'update-status';
  status.setAttribute('role', 'status');
  status.setAttribute('aria-live', 'polite');
  button.after(status);

  const refresh = () => {
    if (tornDown) return;
    const checkingForUser = inFlight !== null && userAsked;
    button.disabled = installing || checkingForUser;
    if (checkingForUser) button.textContent = TEXT.checking;
    else if (available) button.textContent = TEXT.available(available);
    else button.textContent = TEXT.check;
    button.classList.toggle('primary', available !== null);
    button.title = available ? TEXT.install : TEXT.check;
  };

  const check = (asked) => {
    if (tornDown || installing) return Promise.resolve();
    if (inFlight) {
      if (asked) {
        userAsked = true;
        refresh();
      }
      return inFlight;
    }
    userAsked = asked;
    lastCheckStart = Date.now();
    inFlight = api
      .checkUpdate()
      .then(
        (version) => {
          if (tornDown) return;
          available = version == null || version === '' ? null : String(version);
          if (available) status.textContent = TEXT.ready(available);
          else status.textContent = userAsked ? TEXT.upToDate : '';
        },
        () => {
          if (tornDown) return;
          available = null;
          status.textContent = userAsked ? TEXT.unreachable : '';
        },
      )
      .finally(() => {
        inFlight = null;
        refresh();
      });
    refresh();
    return inFlight;
  };

  const install = async () => {
    installing = true;
    button.disabled = true;
    button.textContent = TEXT.downloading;
    status.textContent = TEXT.installingNote;
    try {
      await api.installUpdate();
    } catch (err) {
      if (!tornDown) status.textContent = TEXT.failed(errorText(err));
    }
    installing = false;
    refresh();
  };

  const onClick = () => {
    if (installing || tornDown) return undefined;
    if (inFlight || !available) return check(true);
    return install();
  };

  const onProgress = (progress) => {
    if (!installing || tornDown) return;
    const downloaded = progress?.downloaded;
    const total = progress?.total;
    if (typeof total === 'number' && total !== 0 && typeof downloaded === 'number' && Number.isFinite(downloaded / total)) {
      button.textContent = TEXT.updating(Math.min(100, Math.round((100 * downloaded) / total)));
    } else {
      button.textContent = TEXT.downloading;
    }
  };

  button.addEventListener('click', onClick);
  let stopProgress;
  try {
    stopProgress = await onEvent('update-progress', onProgress);
  } catch (err) {
    button.removeEventListener('click', onClick);
    status.remove();
    throw err;
  }

  const onFocus = () => {
    if (Date.now() - lastCheckStart > FOCUS_RECHECK_MS) check(false);
  };
  window.addEventListener('focus', onFocus);
  const timer = setInterval(() => check(false), PERIODIC_CHECK_MS);
  check(false);

  return function teardown() {
    if (tornDown) return;
    tornDown = true;
    clearInterval(timer);
    window.removeEventListener('focus', onFocus);
    button.removeEventListener('click', onClick);
    status.remove();
    Promise.resolve()
      .then(stopProgress)
      .catch(() => {});
  };
}
