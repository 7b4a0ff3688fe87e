import { expect, test, vi } from 'vitest';
import { fakeBridge, fakeReducedMotion, load } from '../harness/page.js';

// React renders on the real event loop (its scheduler is not faked); wait for it there, and
// let fake time pass too (a suspended component is revealed after a short timer) unless the
// test measures time itself.
async function until(condition, what, { advance = true } = {}) {
  const deadline = performance.now() + 15_000;
  while (performance.now() < deadline) {
    if (condition()) return;
    await new Promise((resolve) => setImmediate(resolve));
    if (advance) vi.advanceTimersByTime(20);
  }
  throw new Error(`timed out waiting for ${what}`);
}

async function ticks(n = 20) {
  for (let i = 0; i < n; i++) await new Promise((resolve) => setImmediate(resolve));
}

const canvasLabel = (host) => host.querySelector('.kelo-canvas')?.getAttribute('aria-label');

async function start() {
  fakeBridge();
  fakeReducedMotion(false);
  const presence = await load('presence.js');
  const character = await load('character.js');
  character.mountCharacters();
  return { ...presence, ...character };
}

test('every marked element gets a character that follows the shown state', async () => {
  const { setPresence } = await start();
  document.body.innerHTML = `
    <div id="a" data-kelo-character data-size="140"></div>
    <div id="b" data-kelo-character></div>
    <p id="line" data-kelo-status></p>`;
  const a = document.getElementById('a');
  const b = document.getElementById('b');
  await until(() => canvasLabel(a) && canvasLabel(b), 'two characters');
  expect(canvasLabel(a)).toBe('Interactive Kelo character, idle');
  expect(document.getElementById('line').textContent).toBe('Ready when you are');
  expect(document.getElementById('line').getAttribute('data-state')).toBe('idle');

  setPresence('listening', 'voice');
  await until(() => canvasLabel(a).endsWith('listening') && canvasLabel(b).endsWith('listening'), 'both to listen');
  expect(document.getElementById('line').textContent).toBe("I'm listening");
  expect(document.getElementById('line').getAttribute('data-state')).toBe('listening');

  b.remove();
  setPresence('thinking', 'voice');
  await until(() => canvasLabel(a).endsWith('thinking'), 'the remaining character');
  expect(b.querySelector('.kelo-character-host')).toBe(null);
});

test('a presence character fills its element whatever its size', async () => {
  await start();
  document.body.innerHTML = '<div id="a" data-kelo-character data-size="140"></div>';
  const el = document.getElementById('a');
  await until(() => canvasLabel(el), 'the canvas');
  const host = el.querySelector('.kelo-character-host');
  expect([host.style.width, host.style.height]).toEqual(['100%', '100%']);
});

test('a status line is only written when it differs', async () => {
  const { setPresence } = await start();
  document.body.innerHTML = '<p id="line" data-kelo-status></p>';
  const line = document.getElementById('line');
  await until(() => line.textContent !== '', 'the status line');
  const writes = vi.fn();
  new MutationObserver(writes).observe(line, { childList: true, attributes: true, characterData: true, subtree: true });
  setPresence('idle', 'app');
  setPresence(null, 'app');
  await new Promise((resolve) => setImmediate(resolve));
  expect(writes).not.toHaveBeenCalled();
});

test('a character without a given state returns from success to idle', async () => {
  fakeBridge();
  fakeReducedMotion(false);
  const { characterBus } = await load('presence.js');
  const { KeloCharacter } = await load('character.js');
  const { createElement } = await import('react');
  const { createRoot } = await import('react-dom/client');
  document.body.innerHTML = '<div id="free"></div><div id="held"></div>';
  const free = document.getElementById('free');
  const held = document.getElementById('held');
  createRoot(free).render(createElement(KeloCharacter, {}));
  createRoot(held).render(createElement(KeloCharacter, { successDuration: 0 }));
  await until(() => canvasLabel(free) && canvasLabel(held), 'the characters');

  characterBus.setState('success');
  await until(() => canvasLabel(free).endsWith('success'), 'success', { advance: false });
  await ticks(); // the timer is started by an effect that runs after the render
  vi.advanceTimersByTime(1349);
  await ticks();
  expect(canvasLabel(free)).toBe('Interactive Kelo character, success');
  vi.advanceTimersByTime(1);
  await until(() => canvasLabel(free).endsWith('idle'), 'idle again', { advance: false });
  expect(canvasLabel(held)).toBe('Interactive Kelo character, success');
});

test('the host passes its size and class, and the canvas gets the reduced-motion preference', async () => {
  fakeBridge();
  const motion = fakeReducedMotion(true);
  const { KeloCharacter } = await load('character.js');
  const { createElement } = await import('react');
  const { createRoot } = await import('react-dom/client');
  const seen = [];
  vi.doMock('../../../web/src/canvas/KeloCanvas.js', () => ({
    default: (props) => {
      seen.push(props);
      return null;
    },
  }));
  document.body.innerHTML = '<div id="c"></div>';
  createRoot(document.getElementById('c')).render(
    createElement(KeloCharacter, { size: 90, className: 'small', state: 'coding', tracking: false, style: { opacity: 0.5 } }),
  );
  await until(() => seen.length > 0, 'the canvas');
  const host = document.querySelector('.kelo-character-host');
  expect(host.className).toBe('kelo-character-host small');
  expect([host.style.width, host.style.height, host.style.opacity]).toEqual(['90px', '90px', '0.5']);
  expect(seen.at(-1)).toEqual({ onReady: expect.any(Function), tracking: false, state: 'coding', reducedMotion: true });
  motion.set(false);
  await until(() => seen.at(-1).reducedMotion === false, 'the preference change');
  vi.doUnmock('../../../web/src/canvas/KeloCanvas.js');
});

test('while the canvas module loads, and when it fails, the fallback stands in', async () => {
  fakeBridge();
  fakeReducedMotion(false);
  vi.doMock('../../../web/src/canvas/KeloCanvas.js', () => {
    throw new Error('no module');
  });
  const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
  const { mountCharacters } = await load('character.js');
  mountCharacters();
  document.body.innerHTML = '<div id="x" data-kelo-character></div>';
  const el = document.getElementById('x');
  await until(() => el.querySelector('.fallback'), 'the fallback');
  await until(() => warn.mock.calls.length > 0, 'the failed load');
  await ticks();
  const fallback = el.querySelector('.fallback');
  expect([fallback.getAttribute('role'), fallback.getAttribute('aria-label'), fallback.textContent]).toEqual([
    'status',
    'Loading Kelo',
    'Kelo',
  ]);
  vi.doUnmock('../../../web/src/canvas/KeloCanvas.js');
});

test('window events steer the characters', async () => {
  vi.stubGlobal('innerWidth', 100);
  vi.stubGlobal('innerHeight', 100);
  const { characterBus } = await start();
  const seen = [];
  characterBus.subscribe((m) => seen.push(m));
  window.dispatchEvent(new CustomEvent('kelo-amplitude', { detail: 0.4 }));
  window.dispatchEvent(new CustomEvent('kelo-amplitude', { detail: 'loud' }));
  const target = document.createElement('div');
  target.getBoundingClientRect = () => ({ left: 50, top: 50, width: 0, height: 0 });
  window.dispatchEvent(new CustomEvent('kelo-look', { detail: target }));
  window.dispatchEvent(new CustomEvent('kelo-look', { detail: { x: 1 } }));
  window.dispatchEvent(new Event('kelo-poke'));
  expect(seen).toEqual([
    { type: 'audio', amplitude: 0.4 },
    { type: 'audio', amplitude: 0 },
    { type: 'look', x: 0, y: 0 },
    { type: 'poke' },
  ]);
});

test('a ready canvas announces the character to the window', async () => {
  // The page's test window has no WebGL: a canvas that reports itself created stands in.
  vi.doMock('../../../web/src/canvas/KeloCanvas.js', async () => {
    const { useEffect } = await import('react');
    return {
      default: ({ onReady }) => {
        useEffect(() => onReady?.(), []);
        return null;
      },
    };
  });
  await start();
  const ready = vi.fn();
  window.addEventListener('kelo-character-ready', ready);
  document.body.innerHTML = '<div data-kelo-character></div>';
  await until(() => ready.mock.calls.length > 0, 'kelo-character-ready');
  // The stage stops showing the logo once the scene has drawn.
  await until(() => document.querySelector('.kelo-character-host.drawn'), 'the drawn mark');
  vi.doUnmock('../../../web/src/canvas/KeloCanvas.js');
});
