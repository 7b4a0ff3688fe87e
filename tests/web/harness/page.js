// Helpers for page tests: a fresh fake bridge and fresh page modules.
import { vi } from 'vitest';
import { installFakeBridge } from './fake-bridge.js';

export const SRC = '../../../web/src';

export function fakeBridge(commands = {}) {
  return installFakeBridge(window, { commands });
}

// Imports a page module after the bridge is in place (modules are fresh in every test).
export function load(path) {
  return import(/* @vite-ignore */ `${SRC}/${path}`);
}

// The presence map as the page's modules of this test hold it (a copy).
export async function presence() {
  return (await load('presence.js')).presenceSources();
}

// Lets every pending promise callback run (commands answer in microtasks).
export async function settle(rounds = 10) {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}

// A matchMedia whose answer the test switches.
export function fakeReducedMotion(initial = false) {
  const listeners = new Set();
  const list = {
    matches: initial,
    media: '(prefers-reduced-motion: reduce)',
    addEventListener: (type, fn) => listeners.add(fn),
    removeEventListener: (type, fn) => listeners.delete(fn),
  };
  vi.stubGlobal('matchMedia', () => list);
  return {
    set(value) {
      list.matches = value;
      for (const fn of [...listeners]) fn({ matches: value });
    },
  };
}

// Waits for the page's next frame (a streamed reply is drawn at most once a frame).
export function frame() {
  return new Promise((resolve) => requestAnimationFrame(() => resolve()));
}
