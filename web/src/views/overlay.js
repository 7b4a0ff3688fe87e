// The listening overlay: one round button holding the character. It says what the assistant
// is doing, and a click stops it. The window has no room for messages, so failures stay quiet.
import { invoke, onEvent } from '../bridge.js';
import { setPresence } from '../presence.js';

const LABELS = {
  idle: (name) => [name, 'Click to stop'],
  listening: () => ['Listening', 'Click to stop listening'],
  thinking: () => ['Thinking', 'Click to cancel'],
  speaking: (name) => [`${name} is speaking`, 'Click to stop speaking'],
};

export function overlayLabel(state, agentName) {
  if (!Object.hasOwn(LABELS, state)) return null;
  const [label, hint] = LABELS[state](agentName);
  return `${label}. ${hint}.`;
}

export function mountOverlayView(root) {
  document.documentElement.classList.add('overlay-doc');
  document.body.classList.add('overlay-body');
  root.innerHTML = `
<button class="overlay" id="ov" type="button" title="Listening. Click to stop." aria-label="Listening. Click to stop.">
  <div class="kelo-stage"><div data-kelo-character data-size="140"></div></div>
</button>`;
  const button = root.querySelector('#ov');
  let agentName = 'Kelo';

  const noteStatus = (status) => {
    const name = status?.agent_name;
    if (typeof name === 'string' && name !== '') agentName = name;
  };

  onEvent('listen-state', (payload) => {
    const state = typeof payload === 'string' ? payload : payload?.state;
    const text = overlayLabel(state, agentName);
    if (!text) return;
    setPresence(state === 'idle' ? null : state, 'voice');
    button.setAttribute('data-state', state);
    button.title = text;
    button.setAttribute('aria-label', text);
  }).catch(() => {});
  onEvent('voice-status', noteStatus).catch(() => {});
  invoke('voice_status').then(noteStatus, () => {});

  button.addEventListener('click', () => {
    invoke('cancel_listening').catch(() => {});
    invoke('stop_speaking').catch(() => {});
  });
}
