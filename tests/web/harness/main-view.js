// A mounted main view against the fake bridge, with the native answers it asks for at mount.
import { fakeBridge, load, settle } from './page.js';

export const SERVER = 'https://kelo.example.org';

export const AWAKE = Object.freeze({
  mode: 'push',
  assets_ready: false,
  wake_ready: false,
  downloading: false,
  reason: null,
  rest: 'awake',
  wake_phrase: 'Hey Kelo',
  wake_note: null,
  agent_name: 'Kelo',
});

export const NO_MEETING = Object.freeze({
  active: false,
  saving: false,
  title: null,
  started_ms: 0,
  system_audio: false,
  error: null,
});

export function mainBridge(overrides = {}) {
  return fakeBridge({
    check_update: null,
    set_native_presence: null,
    user_info: { agent_name: 'Kelo', user_name: '' },
    voice_status: AWAKE,
    get_prefs: { hotkey: 'CommandOrControl+Shift+Space' },
    latest_briefs: [],
    meeting_state: NO_MEETING,
    cancel_listening: null,
    stop_speaking: null,
    interrupt_chat: null,
    new_conversation: null,
    computer_pending: [],
    ...overrides,
  });
}

export const $ = (selector) => document.querySelector(selector);
export const $$ = (selector) => [...document.querySelectorAll(selector)];

export async function mountMain(overrides = {}) {
  const bridge = mainBridge(overrides);
  const main = await load('views/main.js');
  await main.mountMainView(document.getElementById('app'), SERVER);
  await settle(20);
  return { bridge, main };
}

// Types a message and presses Enter.
export function typeAndSend(text) {
  const box = $('#msg');
  box.value = text;
  box.dispatchEvent(new Event('input'));
  box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
}

export const toast = () => ($('#toast').hidden ? null : { text: $('#toast').textContent, error: $('#toast').classList.contains('error') });
