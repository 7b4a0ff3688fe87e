// Every page test starts from a fresh page: an empty `#app`, no page globals, empty storage,
// fresh page modules, fake timers, and none of the listeners, observers or timers that earlier
// tests' modules installed on the long-lived window and document.
import { afterEach, beforeEach, vi } from 'vitest';
import { load } from './page.js';
// Loaded once with the real timers: the UI library keeps the timer functions it finds when it is
// first loaded, and it stays loaded across tests (packages are not reset with the page modules).
import 'react';
import 'react-dom/client';

const added = [];
function owner(target) {
  let proto = target;
  while (proto && !Object.hasOwn(proto, 'addEventListener')) proto = Object.getPrototypeOf(proto);
  return proto;
}
for (const proto of new Set([owner(window), owner(document)])) {
  const originalAdd = proto.addEventListener;
  proto.addEventListener = function track(type, listener, options) {
    if (this === window || this === document) added.push([this, type, listener, options]);
    return originalAdd.call(this, type, listener, options);
  };
}

const observers = [];
const NativeObserver = window.MutationObserver;
class TrackedObserver extends NativeObserver {
  constructor(callback) {
    super(callback);
    observers.push(this);
  }
}
window.MutationObserver = TrackedObserver;
globalThis.MutationObserver = TrackedObserver;

const PAGE_GLOBALS = ['__keloBridge', '__keloFakeBridge', 'KeloCharacterKit'];

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  vi.resetModules();
  document.head.innerHTML = '';
  document.body.className = '';
  document.documentElement.className = '';
  document.body.innerHTML = '<div id="app"></div>';
  for (const name of PAGE_GLOBALS) delete window[name];
  localStorage.clear();
  if (window.location.hash) window.location.hash = '';
});

afterEach(async () => {
  // What the test left mounted goes as the page lets things go: the view is torn down as when
  // the next view comes, and the page is emptied while its observers still watch, so the
  // characters' UI roots unmount; their queued work is then let run out. Once a test file's
  // window is gone, that work would fail.
  (await load('view.js')).resetView();
  document.body.innerHTML = '';
  for (let i = 0; i < 3; i++) await new Promise((resolve) => setImmediate(resolve));
  for (const [target, type, listener, options] of added.splice(0)) target.removeEventListener(type, listener, options);
  for (const observer of observers.splice(0)) observer.disconnect();
  vi.clearAllTimers();
  vi.useRealTimers();
});
