// The settings sheet as far as this version of the page has it: the account and signing out.
// The full sheet (voice, languages, devices, computer access, appearance) takes its place.
import { api } from '../bridge.js';
import { errorText, escapeHtml } from '../text.js';

export async function openSettingsSheet(container, serverUrl) {
  container.innerHTML = `
<div class="sheet-backdrop" id="bd"></div>
<aside class="sheet" role="dialog" aria-label="Settings">
  <div class="sheet-head"><h2>Settings</h2><button class="iconbtn" id="cancel" type="button" aria-label="Close settings">✕</button></div>
  <h3>Account</h3>
  <p class="muted small">${escapeHtml(serverUrl ?? '')}</p>
  <div class="row"><button class="btn small danger" id="signout" type="button">Sign out</button></div>
  <p class="error" id="settings-err" role="alert" hidden></p>
</aside>`;
  const close = () => {
    container.innerHTML = '';
  };
  container.querySelector('#cancel').addEventListener('click', close);
  container.querySelector('#bd').addEventListener('click', close);
  container.querySelector('#signout').addEventListener('click', () => {
    api.signOut().catch((err) => {
      const line = container.querySelector('#settings-err');
      if (!line) return;
      line.textContent = errorText(err);
      line.hidden = false;
    });
  });
}
