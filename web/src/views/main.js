// The main view as far as this version of the page has it: header, update bar, presence and an
// empty conversation. Chat, voice, meetings, briefs and approvals take their places here.
import { api } from '../bridge.js';
import { setServerBase } from '../markdown.js';
import { escapeHtml, gearIcon, shortcutLabel } from '../text.js';
import { resetView, viewCleanups } from '../view.js';
import { openSettingsSheet } from './settings.js';
import { mountUpdateControl } from './update.js';
import { KeloGuide } from './guide.js';

function displayAddress(serverUrl) {
  return String(serverUrl ?? '').replace(/^https?:\/\//, '');
}

export async function mountMainView(root, serverUrl) {
  resetView();
  setServerBase(serverUrl);
  root.innerHTML = `
<div class="shell">
  <header class="bar">
    <span class="logo" aria-hidden="true">K</span>
    <div class="title"><b id="agent">Kelo</b><span id="wake">${escapeHtml(displayAddress(serverUrl))}</span></div>
    <button class="icon-btn" id="gear" type="button" title="Settings" aria-label="Settings">${gearIcon}</button>
  </header>
  <div class="updatebar"><button class="btn small" id="update" type="button">Check for updates</button></div>
  <section class="desktop-presence" aria-label="Kelo">
    <div class="kelo-stage"><div data-kelo-character data-size="190"></div></div>
    <p data-kelo-status role="status">Ready when you are</p>
  </section>
  <main class="log" id="log" aria-label="Conversation">
    <div class="empty" id="empty">
      <p class="eyebrow">A little more headspace</p>
      <p class="lead" id="greet">What can I take off<br>your mind?</p>
      <p class="muted">Your plans, your work, your next big idea.</p>
      <p class="muted"><kbd id="talkkey">${escapeHtml(shortcutLabel('CommandOrControl+Shift+Space'))}</kbd> to talk</p>
    </div>
  </main>
</div>
<div id="settings"></div>
<div id="approvals"></div>`;

  const settings = root.querySelector('#settings');
  root.querySelector('#gear').addEventListener('click', () => {
    openSettingsSheet(settings, serverUrl).catch((err) => console.warn('Settings could not open.', err));
  });

  const server = String(serverUrl ?? '').replace(/\/$/, '');
  const guide = KeloGuide.create({
    platform: 'desktop',
    scope: serverUrl,
    navigate: async (route) => {
      if (route === 'settings') await openSettingsSheet(settings, serverUrl);
      else if (route !== 'chat') await api.openUrl(`${server}/dashboard/${route}`);
    },
    draft: () => {},
    download: () => api.openUrl(`${server}/static/Kelo-User-Guide.pdf`),
  });
  const guideButton = document.createElement('button');
  guideButton.className = 'btn small';
  guideButton.id = 'kelo-guide';
  guideButton.type = 'button';
  guideButton.textContent = 'Guide';
  guideButton.addEventListener('click', () => guide.open());
  root.querySelector('.updatebar').appendChild(guideButton);
  viewCleanups.push(() => guide.destroy());

  viewCleanups.push(await mountUpdateControl(root.querySelector('#update')));

  api.userInfo().then(
    (info) => {
      if (info?.agent_name) root.querySelector('#agent').textContent = info.agent_name;
    },
    () => {},
  );
}
