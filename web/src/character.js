// The 3D characters: a host component that loads the canvas module lazily, and the mounting of
// one character on every element of the page that asks for one.
import { Component, Suspense, createElement as h, lazy, useEffect, useState, useSyncExternalStore } from 'react';
import { createRoot } from 'react-dom/client';
import { REDUCED_MOTION_QUERY, characterBus, presenceLabels, shownPresence } from './presence.js';

// The canvas module, loaded by the first character that renders.
const KeloCanvas = lazy(() => import('./canvas/KeloCanvas.js'));

function Fallback() {
  return h('div', { className: 'fallback', role: 'status', 'aria-label': 'Loading Kelo' }, 'Kelo');
}

// While the canvas module cannot be loaded the fallback stays in its place.
class CanvasBoundary extends Component {
  constructor(props) {
    super(props);
    this.state = { failed: false };
  }

  static getDerivedStateFromError() {
    return { failed: true };
  }

  render() {
    return this.state.failed ? h(Fallback) : this.props.children;
  }
}

function subscribeReducedMotion(callback) {
  const query = window.matchMedia(REDUCED_MOTION_QUERY);
  query.addEventListener('change', callback);
  return () => query.removeEventListener('change', callback);
}

function useSystemReducedMotion() {
  return useSyncExternalStore(subscribeReducedMotion, () => window.matchMedia(REDUCED_MOTION_QUERY).matches);
}

function subscribeVisibility(callback) {
  document.addEventListener('visibilitychange', callback);
  return () => document.removeEventListener('visibilitychange', callback);
}

// False until the page has been on screen once. A window that starts hidden (the overlay until
// a voice turn, the splash until it asks to be shown) loads no 3D code before it is seen.
function useSeen() {
  const shown = useSyncExternalStore(subscribeVisibility, () => document.visibilityState !== 'hidden');
  const [seen, setSeen] = useState(shown);
  useEffect(() => {
    if (shown) setSeen(true);
  }, [shown]);
  return seen || shown;
}

export function KeloCharacter(props) {
  const {
    state,
    initialState = 'idle',
    size = 220,
    style,
    className = '',
    successDuration = 1350,
    reducedMotion = false,
    onReady,
    ...rest
  } = props;
  const [internal, setInternal] = useState(initialState);
  // Until the scene has drawn its first frame the stage shows the logo, not an empty glow.
  const [drawn, setDrawn] = useState(false);
  const ready = () => {
    setDrawn(true);
    if (typeof onReady === 'function') onReady();
  };
  const systemReducedMotion = useSystemReducedMotion();
  const seen = useSeen();

  useEffect(
    () =>
      characterBus.subscribe((message) => {
        if (message.type === 'state') setInternal(message.state);
      }),
    [],
  );

  useEffect(() => {
    if (state !== undefined || internal !== 'success' || !(successDuration > 0)) return undefined;
    const timer = setTimeout(() => setInternal('idle'), successDuration);
    return () => clearTimeout(timer);
  }, [state, internal, successDuration]);

  return h(
    'div',
    {
      className: ['kelo-character-host', drawn ? 'drawn' : '', className].filter(Boolean).join(' '),
      style: { width: size, height: size, ...style },
    },
    seen
      ? h(
          CanvasBoundary,
          null,
          h(
            Suspense,
            { fallback: h(Fallback) },
            h(KeloCanvas, { ...rest, onReady: ready, state: state ?? internal, reducedMotion: reducedMotion || systemReducedMotion }),
          ),
        )
      : h(Fallback),
  );
}

function subscribePresence(callback) {
  window.addEventListener('kelo-presence', callback);
  return () => window.removeEventListener('kelo-presence', callback);
}

function announceReady() {
  window.dispatchEvent(new Event('kelo-character-ready'));
}

export function PresenceCharacter({ size }) {
  const state = useSyncExternalStore(subscribePresence, () => shownPresence());
  return h(KeloCharacter, { state, size, style: { width: '100%', height: '100%' }, onReady: announceReady });
}

function hostSize(element) {
  const n = Number(element.getAttribute('data-size'));
  return Number.isNaN(n) || n === 0 ? 220 : n;
}

function updateStatusLines() {
  const state = shownPresence();
  const text = presenceLabels[state];
  for (const line of document.querySelectorAll('[data-kelo-status]')) {
    if (line.textContent !== text) line.textContent = text;
    if (line.getAttribute('data-state') !== state) line.setAttribute('data-state', state);
  }
}

let mounted = false;

// Keeps one character on every `[data-kelo-character]` element and every `[data-kelo-status]`
// line current, for the page's life. Mutations are coalesced into one pass per microtask.
export function mountCharacters() {
  if (mounted) return;
  mounted = true;
  const roots = new Map();

  const synchronise = () => {
    for (const [element, root] of roots) {
      if (!element.isConnected) {
        root.unmount();
        roots.delete(element);
      }
    }
    for (const element of document.querySelectorAll('[data-kelo-character]')) {
      if (roots.has(element)) continue;
      const root = createRoot(element, {
        onCaughtError: (error) => console.warn('Kelo character unavailable; showing its placeholder.', error),
      });
      root.render(h(PresenceCharacter, { size: hostSize(element) }));
      roots.set(element, root);
    }
    updateStatusLines();
  };

  let scheduled = false;
  const observer = new MutationObserver(() => {
    if (scheduled) return;
    scheduled = true;
    queueMicrotask(() => {
      scheduled = false;
      synchronise();
    });
  });

  const start = () => {
    observer.observe(document.body, { childList: true, subtree: true });
    window.addEventListener('kelo-presence', updateStatusLines);
    window.addEventListener('kelo-amplitude', (event) => {
      characterBus.setAudioAmplitude(typeof event.detail === 'number' ? event.detail : 0);
    });
    window.addEventListener('kelo-look', (event) => {
      if (event.detail instanceof Element) characterBus.lookAt(event.detail);
    });
    window.addEventListener('kelo-poke', () => characterBus.poke());
    synchronise();
  };

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
  else start();
}
