// The main view: what the main window shows once the user is signed in. This module builds the
// layout and wires its parts (chat, composer, voice and briefs, approval cards) into one
// mounting: each part is given what it uses, and the state they share lives here.
import { api, onEvent } from '../bridge.js';
import { setServerBase } from '../markdown.js';
import { escapeHtml, gearIcon, micIcon, notesIcon, attachIcon, plusIcon, sendIcon, shortcutLabel } from '../text.js';
import { openViewScope, resetView } from '../view.js';
import { KeloGuide } from './guide.js';
import { createApprovals } from './main/approvals.js';
import { createChat } from './main/chat.js';
import { ATTACHMENT_TYPES, createComposer } from './main/composer.js';
import { createVoice } from './main/voice.js';
import { openSettingsSheet } from './settings.js';
import { mountUpdateControl } from './update.js';
import './main/main.css';

const TOAST_MS = 5000;
// What the file chooser offers: the attachment types the composer sends, by extension and type.
const FILE_ACCEPT = [
  ...Object.keys(ATTACHMENT_TYPES).map((ext) => `.${ext}`),
  ...new Set(Object.values(ATTACHMENT_TYPES)),
].join(',');
const DRAFT_KEPT = 'Your draft is still here. Start a new message before trying an example.';

export function displayAddress(serverUrl) {
  return String(serverUrl ?? '').replace(/^https?:\/\//, '');
}

function layout(address) {
  return `
<div class="shell">
  <header class="bar">
    <span class="logo" aria-hidden="true">K</span>
    <div class="title"><b id="agent">Kelo</b></div>
    <p class="bar-status" id="wake">${escapeHtml(address)}</p>
    <button class="icon-btn" id="notes" type="button" title="Take meeting notes (Ctrl+Shift+M)" aria-label="Take meeting notes">${notesIcon}</button>
    <button class="icon-btn" id="new" type="button" title="New conversation" aria-label="New conversation">${plusIcon}</button>
    <button class="btn small" id="history" type="button">History</button>
    <button class="icon-btn" id="gear" type="button" title="Settings" aria-label="Settings">${gearIcon}</button>
  </header>
  <div class="updatebar"><button class="btn small" id="update" type="button">Check for updates</button></div>
  <section class="desktop-presence" aria-label="Kelo">
    <div class="kelo-stage"><div data-kelo-character data-size="190"></div></div>
    <p data-kelo-status role="status">Ready when you are</p>
  </section>
  <div class="meetbar" id="meetbar" hidden></div>
  <div class="brief" id="brief" hidden></div>
  <nav class="chat-history" id="chat-history" aria-label="Conversation history" hidden></nav>
  <main class="log" id="log" aria-label="Conversation">
    <div class="empty" id="empty">
      <p class="eyebrow">A little more headspace</p>
      <p class="lead" id="greet">What can I take off<br>your mind?</p>
      <p class="muted">Your plans, your work, your next big idea.<br><span id="say-wake">Say “<span id="wakeword">Hey Kelo</span>” or type below.</span><span id="say-other" hidden></span></p>
      <p class="muted"><kbd id="talkkey">${escapeHtml(shortcutLabel('CommandOrControl+Shift+Space'))}</kbd> to talk</p>
    </div>
  </main>
  <p class="toast" id="toast" role="status" hidden></p>
  <p class="sr-only" id="reply-status" role="status"></p>
  <div class="chips" id="chips" role="list" aria-label="Attached to your next message" hidden></div>
  <form class="composer" id="composer">
    <button class="icon-btn" id="attach" type="button" title="Attach files" aria-label="Attach files">${attachIcon}</button>
    <input id="files" type="file" multiple accept="${FILE_ACCEPT}" hidden>
    <textarea id="msg" rows="1" placeholder="Message Kelo" aria-label="Message Kelo"></textarea>
    <button class="icon-btn mic" id="mic" type="button" title="Talk to Kelo" aria-label="Talk to Kelo">${micIcon}</button>
    <button class="icon-btn send" id="send" type="submit" title="Send" aria-label="Send">${sendIcon}</button>
    <button class="btn small stop-run" id="stop-run" type="button" hidden>Stop</button>
  </form>
</div>
<div id="settings"></div>
<div id="approvals"></div>`;
}

// The toast line: one message at a time, gone after a while.
function createToast(line, alive) {
  let timer = null;
  return {
    show(text, error = false) {
      if (!alive()) return;
      line.textContent = text;
      line.classList.toggle('error', error);
      line.hidden = false;
      clearTimeout(timer);
      timer = setTimeout(() => {
        line.hidden = true;
      }, TOAST_MS);
    },
    clear() {
      line.hidden = true;
      clearTimeout(timer);
    },
  };
}

export async function mountMainView(root, serverUrl) {
  // A newer mounting resets the view first, which ends this scope: `alive` then stops this one
  // at its next step.
  resetView();
  const scope = openViewScope();
  setServerBase(serverUrl);
  root.innerHTML = layout(displayAddress(serverUrl));
  const shell = root.querySelector('.shell');
  const $ = (selector) => shell.querySelector(selector) ?? root.querySelector(selector);
  const alive = () => scope.alive;

  // What the parts share and change: whether a reply is in flight and which, and which spoken
  // turn the next voice result belongs to.
  const state = { busy: false, reply: null, voiceRequestId: null };
  const toast = createToast($('#toast'), alive);
  scope.add(toast.clear);
  const settings = $('#settings');
  // What the parts share and do not change: the view's elements and means.
  const page = {
    $,
    shell,
    log: $('#log'),
    msg: $('#msg'),
    stopButton: $('#stop-run'),
    // The name shows in the header and in the message box; a rename on the web reaches both.
    nameAgent(name) {
      $('#agent').textContent = name;
      this.msg.placeholder = `Message ${name}`;
      this.msg.setAttribute('aria-label', `Message ${name}`);
    },
    address: displayAddress(serverUrl),
    alive,
    toast: toast.show,
    clearToast: toast.clear,
    openSettings() {
      if (!alive()) return Promise.resolve();
      return openSettingsSheet(settings, serverUrl).catch((err) => console.warn('Settings could not open.', err));
    },
    // Subscribes for as long as the view lives; resolves once the shell has answered.
    listen(event, handler) {
      return onEvent(event, (payload) => {
        if (alive()) handler(payload);
      }).then((off) => {
        scope.add(off);
      });
    },
  };

  const composer = createComposer({ msg: page.msg, attach: $('#attach'), input: $('#files'), chips: $('#chips'), toast: page.toast });
  const chat = createChat({ page, state, composer, afterReply: () => voice.reapplyStatus() });
  scope.add(() => chat.stopReply().catch(() => {}));
  const voice = createVoice({ page, state, chat });
  scope.add(voice.teardown);
  const approvals = createApprovals({ page, host: $('#approvals') });
  scope.add(approvals.teardown);

  $('#composer').addEventListener('submit', (event) => {
    event.preventDefault();
    chat.send();
  });
  page.msg.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && !event.shiftKey && !event.isComposing) {
      event.preventDefault();
      chat.send();
    }
  });
  $('#gear').addEventListener('click', () => page.openSettings());

  const server = String(serverUrl ?? '').replace(/\/$/, '');
  const guide = KeloGuide.create({
    platform: 'desktop',
    scope: serverUrl,
    navigate: async (route) => {
      if (route === 'settings') await page.openSettings();
      else if (route !== 'chat') await api.openUrl(`${server}/dashboard/${route}`);
    },
    draft: (text) => {
      if (page.msg.value.trim()) {
        page.toast(DRAFT_KEPT);
        return;
      }
      page.msg.value = String(text ?? '');
      page.msg.dispatchEvent(new Event('input'));
      page.msg.focus();
    },
    download: () => api.openUrl(`${server}/static/Kelo-User-Guide.pdf`),
  });
  scope.add(() => guide.destroy());
  const guideButton = document.createElement('button');
  guideButton.className = 'btn small';
  guideButton.id = 'kelo-guide';
  guideButton.type = 'button';
  guideButton.textContent = 'Guide';
  guideButton.addEventListener('click', () => guide.open());
  $('.updatebar').appendChild(guideButton);

  scope.add(await mountUpdateControl($('#update')));
  if (!alive()) return;

  // Every subscription is asked for at once; one that fails fails the mounting, and the ones
  // that answer later still end with the view.
  const handlers = { ...voice.listeners, ...approvals.listeners };
  await Promise.all([chat.subscribe(), ...Object.entries(handlers).map(([event, handler]) => page.listen(event, handler))]);
  if (!alive()) return;

  voice.start();
  approvals.catchUp();
  api.userInfo().then(
    (info) => {
      if (!alive()) return;
      const agent = String(info?.agent_name ?? '');
      if (agent) page.nameAgent(agent);
      const greet = $('#greet');
      const user = String(info?.user_name ?? '');
      if (greet && user) greet.innerHTML = `Hi ${escapeHtml(user)}.<br>What can I take off your mind?`;
    },
    () => {},
  );

  page.msg.focus();
  if (guide.isNew) guide.start();
}
