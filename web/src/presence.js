// What the assistant is doing, merged from every part of the page that has an opinion: each
// source writes its state into one map, and the highest-priority state is the one shown.
import { invoke } from './bridge.js';

export const presenceLabels = Object.freeze({
  idle: 'Ready when you are',
  listening: "I'm listening",
  thinking: 'Thinking it through',
  working: 'On it',
  researching: 'Looking into it',
  coding: 'Building',
  writing: 'Putting it into words',
  waiting: 'Waiting for your approval',
  speaking: 'Speaking',
  success: 'All done',
  error: 'Something needs attention',
  sleeping: 'Standing by',
});

export const presencePriority = Object.freeze({
  idle: 0,
  listening: 80,
  thinking: 70,
  working: 60,
  researching: 60,
  coding: 60,
  writing: 60,
  waiting: 90,
  speaking: 80,
  success: 20,
  error: 40,
  sleeping: 100,
});

export const presenceStates = Object.freeze(Object.keys(presencePriority));

export function isPresenceState(value) {
  return typeof value === 'string' && Object.hasOwn(presencePriority, value);
}

// The page's one presence map, from source to state. Only `setPresence` and `clearPresence`
// change it; readers get a copy.
let sources = {};

export function presenceSources() {
  return { ...sources };
}

// Stores a source's state, or removes the source for anything that is not a state.
export function setPresence(state, source = 'app') {
  if (isPresenceState(state)) sources[source] = state;
  else delete sources[source];
  window.dispatchEvent(new Event('kelo-presence'));
}

// Empties the map (a view being torn down) and tells everyone.
export function clearPresence() {
  sources = {};
  setPresence(null);
}

export function shownPresence(map = sources) {
  const states = Object.values(map ?? {}).filter(isPresenceState);
  states.sort((a, b) => presencePriority[b] - presencePriority[a]);
  return states[0] ?? 'idle';
}

const SUCCESS_REACTION_MS = 1800;
const OTHER_REACTION_MS = 5000;
let reactionTimer = null;

// A short-lived state: success for a moment, anything else a little longer. A new reaction
// replaces the old one and restarts its time.
export function showReaction(state) {
  clearTimeout(reactionTimer);
  setPresence(state, 'reaction');
  reactionTimer = setTimeout(
    () => {
      reactionTimer = null;
      setPresence(null, 'reaction');
    },
    state === 'success' ? SUCCESS_REACTION_MS : OTHER_REACTION_MS,
  );
}

// ---- The message bus to the characters ----

const subscribers = new Set();

function send(message) {
  for (const callback of [...subscribers]) {
    try {
      callback(message);
    } catch (err) {
      // One broken character must not keep the message from the others; the error is still
      // reported as uncaught.
      if (typeof window.reportError === 'function') window.reportError(err);
      else console.error(err);
    }
  }
}

export const characterBus = Object.freeze({
  setState(state) {
    if (!isPresenceState(state)) throw new Error('Unknown Kelo state');
    send({ type: 'state', state });
  },
  react(state) {
    characterBus.setState(state);
  },
  lookAt(element) {
    const rect = element.getBoundingClientRect();
    send({
      type: 'look',
      x: ((rect.left + rect.width / 2) / window.innerWidth) * 2 - 1,
      y: 1 - ((rect.top + rect.height / 2) / window.innerHeight) * 2,
    });
  },
  poke() {
    send({ type: 'poke' });
  },
  setAudioAmplitude(value) {
    const n = Number(value);
    send({ type: 'audio', amplitude: Number.isNaN(n) ? 0 : Math.min(1, Math.max(0, n)) });
  },
  subscribe(callback) {
    subscribers.add(callback);
    return () => subscribers.delete(callback);
  },
});

// ---- Streamed text before the character's frame ----

// A frame of the character costs about 20 ms of CPU in software GL, and a streamed reply's text
// painted in the same animation frame reaches the screen only once that frame is done. So while
// text waits for its frame, or was painted in the frame being made, the character leaves its
// drawing to the next frame; never twice in a row, or a reply streaming a word every frame would
// freeze it.
let textWaiting = 0;
let textInThisFrame = false;
let characterYielded = false;

export const textFirst = Object.freeze({
  // The streamed text asked for a frame to be painted in.
  asked() {
    textWaiting += 1;
  },
  // Its frame came (`painted`) or was cancelled (`dropped`).
  painted() {
    textWaiting = Math.max(0, textWaiting - 1);
    if (textInThisFrame) return;
    textInThisFrame = true;
    // A task runs only once the frame being made is done.
    setTimeout(() => {
      textInThisFrame = false;
    }, 0);
  },
  dropped() {
    textWaiting = Math.max(0, textWaiting - 1);
  },
  // Asked by the character as it is about to draw: true when it should draw in the next frame
  // instead.
  holdsCharacter() {
    const holds = !characterYielded && (textWaiting > 0 || textInThisFrame);
    characterYielded = holds;
    return holds;
  },
});

// ---- Mirror to the tray ----

export const REDUCED_MOTION_QUERY = '(prefers-reduced-motion: reduce)';

// Main window only: sends the shown state and the reduced-motion preference to the native side
// whenever either changes. A failed send is forgotten, so the next trigger sends again.
export function syncNativePresence() {
  const query = window.matchMedia(REDUCED_MOTION_QUERY);
  let lastKey = '';
  const sync = () => {
    const state = shownPresence();
    const reducedMotion = query.matches;
    const key = `${state}:${reducedMotion}`;
    if (key === lastKey) return;
    lastKey = key;
    invoke('set_native_presence', { state, reducedMotion }).catch(() => {
      if (lastKey === key) lastKey = '';
    });
  };
  window.addEventListener('kelo-presence', sync);
  query.addEventListener('change', sync);
  sync();
}
