import { describe, expect, test, vi } from 'vitest';
import { fakeBridge, load, settle } from '../harness/page.js';

const bytes = (...values) => () => new Uint8Array(values).buffer;

async function setup(record, { signedIn = true } = {}) {
  let n = 0;
  const created = [];
  const revoked = [];
  vi.spyOn(URL, 'createObjectURL').mockImplementation((blob) => {
    const url = `blob:kelo/${++n}`;
    created.push({ url, type: blob.type, size: blob.size });
    return url;
  });
  vi.spyOn(URL, 'revokeObjectURL').mockImplementation((url) => revoked.push(url));
  const bridge = fakeBridge({
    session: () => (signedIn ? { server_url: 'https://kelo.example.org' } : null),
    appearance: () => record,
    appearance_icon: (args) => (args.version == null ? new ArrayBuffer(0) : new Uint8Array([137, 80]).buffer),
    appearance_file: bytes(1, 2, 3),
  });
  const appearance = await load('appearance.js');
  const theme = await load('theme.js');
  return { bridge, created, revoked, ...appearance, ...theme };
}

const themeElement = () => document.getElementById('kelo-appearance-theme');
const iconElement = () => document.getElementById('kelo-appearance-icon');

function customRecord(deriveTheme, overrides = {}) {
  return {
    theme: deriveTheme('#ff8800', 'user'),
    icon: { version: 'v1' },
    character: {
      version: 'c1',
      format: 'glb',
      main: 'kelo.glb',
      materials: null,
      rotation: 90,
      files: [
        { name: 'kelo.glb', type: 'model/gltf-binary; charset=binary' },
        { name: 'skin.png', type: 'image/png' },
      ],
    },
    ...overrides,
  };
}

describe('refresh', () => {
  test('applies theme, icon and character, and remembers them', async () => {
    const app = await setup(null);
    const record = customRecord(app.deriveTheme);
    app.bridge.handle('appearance', record);
    document.head.innerHTML = '<link rel="icon" href="/favicon.png">';
    const changes = vi.fn();
    window.addEventListener('kelo-appearance', changes);

    await app.refreshAppearance();

    expect(themeElement().textContent).toBe(app.themeCss(record.theme));
    expect(iconElement().textContent).toContain('background-image:url("blob:kelo/1")!important');
    expect(document.querySelector('link[rel="icon"]').getAttribute('href')).toBe('blob:kelo/1');
    expect(app.bridge.callsOf('appearance_file').map((c) => c.args)).toEqual([
      { name: 'kelo.glb', version: 'c1' },
      { name: 'skin.png', version: 'c1' },
    ]);
    expect(app.created.map((c) => c.type)).toEqual(['image/png', 'model/gltf-binary', 'image/png']);
    expect(app.appearanceSnapshot()).toEqual({
      pending: false,
      accent: record.theme.dark.verde,
      character: {
        format: 'glb',
        version: 'c1',
        main: 'kelo.glb',
        materials: null,
        rotation: 90,
        files: { 'kelo.glb': 'blob:kelo/2', 'skin.png': 'blob:kelo/3' },
      },
    });
    expect(changes).toHaveBeenCalled();
    expect(JSON.parse(localStorage.getItem('kelo.appearance.v1'))).toEqual({ theme: record.theme, character: true });
  });

  test('two refreshes at the same moment fetch once', async () => {
    const app = await setup({ theme: null });
    const first = app.refreshAppearance();
    const second = app.refreshAppearance();
    expect(second).toBe(first);
    await first;
    expect(app.bridge.callsOf('appearance')).toHaveLength(1);
    await app.refreshAppearance();
    expect(app.bridge.callsOf('appearance')).toHaveLength(2);
  });

  test('the same record again changes nothing', async () => {
    const app = await setup(null);
    const record = customRecord(app.deriveTheme);
    app.bridge.handle('appearance', record);
    await app.refreshAppearance();
    const css = themeElement();
    const before = app.bridge.calls.length;
    const replaced = vi.fn();
    window.addEventListener('kelo-appearance', replaced);

    await app.refreshAppearance();
    expect(app.bridge.calls.slice(before).map((c) => c.command)).toEqual(['session', 'appearance']);
    expect(app.created).toHaveLength(3);
    expect(themeElement()).toBe(css);
    expect(replaced).not.toHaveBeenCalled();
  });

  test('a character file that fails falls back to the built-in character, and is not retried', async () => {
    const app = await setup(null);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const record = customRecord(app.deriveTheme, { icon: null });
    app.bridge.handle('appearance', record);
    app.bridge.handle('appearance_file', (args) => {
      if (args.name === 'skin.png') throw 'This file is larger than Kelo allows.';
      return new Uint8Array([1]).buffer;
    });
    await app.refreshAppearance();
    expect(app.revoked).toEqual(['blob:kelo/1']);
    expect(warn).toHaveBeenCalledWith('Custom character unavailable; showing Kelo.', 'This file is larger than Kelo allows.');
    expect(app.appearanceSnapshot()).toMatchObject({ pending: false, character: null, accent: record.theme.dark.verde });

    await app.refreshAppearance();
    expect(app.bridge.callsOf('appearance_file')).toHaveLength(2);
  });

  test('a file named like an object property is kept as a file', async () => {
    const app = await setup(null);
    const record = customRecord(app.deriveTheme, { icon: null });
    record.character.files = [{ name: '__proto__', type: 'model/obj' }, { name: 'constructor', type: 'text/plain' }];
    app.bridge.handle('appearance', record);
    await app.refreshAppearance();
    const { files } = app.appearanceSnapshot().character;
    expect(Object.entries(files)).toEqual([
      ['__proto__', 'blob:kelo/1'],
      ['constructor', 'blob:kelo/2'],
    ]);
  });

  test.each([
    ['an empty file', () => new ArrayBuffer(0)],
    ['no bytes at all', () => null],
    ['a text instead of bytes', () => 'PNG'],
  ])('%s counts as a failed download', async (_name, answer) => {
    const app = await setup(null);
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    app.bridge.handle('appearance', customRecord(app.deriveTheme));
    app.bridge.handle('appearance_icon', answer);
    app.bridge.handle('appearance_file', answer);
    await app.refreshAppearance();
    expect(iconElement()).toBe(null);
    expect(app.appearanceSnapshot().character).toBe(null);
  });

  test('no session clears theme, icon, character and the stored appearance', async () => {
    const app = await setup(null);
    app.bridge.handle('appearance', customRecord(app.deriveTheme));
    await app.refreshAppearance();
    expect(themeElement()).not.toBe(null);

    app.bridge.handle('session', null);
    await app.refreshAppearance();
    expect(themeElement()).toBe(null);
    expect(iconElement()).toBe(null);
    expect(localStorage.getItem('kelo.appearance.v1')).toBe(null);
    expect(app.appearanceSnapshot()).toEqual({ pending: false, character: null, accent: null });
    expect(app.revoked.sort()).toEqual(['blob:kelo/1', 'blob:kelo/2', 'blob:kelo/3']);
  });

  test('a server failure keeps what is applied and only ends the wait for a character', async () => {
    const app = await setup(null);
    const record = customRecord(app.deriveTheme);
    app.bridge.handle('appearance', record);
    await app.refreshAppearance();
    app.setAppearance({ pending: true });

    app.bridge.fail('appearance', "Can't reach Kelo. Check your connection and try again.");
    await app.refreshAppearance();
    expect(app.appearanceSnapshot().pending).toBe(false);
    expect(app.appearanceSnapshot().character).not.toBe(null);
    expect(themeElement().textContent).toBe(app.themeCss(record.theme));
  });

  test('a bridge that gives no session answer still asks for the appearance', async () => {
    const app = await setup(null);
    app.bridge.fail('session', 'not ready');
    app.bridge.fail('appearance', 'Sign in to Kelo first.');
    app.setAppearance({ pending: true });
    await app.refreshAppearance();
    expect(app.bridge.callsOf('appearance')).toHaveLength(1);
    expect(app.appearanceSnapshot().pending).toBe(false);
  });

  test('a record without an icon puts the default window icon back', async () => {
    const app = await setup(null);
    const record = customRecord(app.deriveTheme, { character: null });
    app.bridge.handle('appearance', record);
    await app.refreshAppearance();
    expect(iconElement()).not.toBe(null);

    app.bridge.handle('appearance', { ...record, icon: null });
    await app.refreshAppearance();
    expect(app.bridge.callsOf('appearance_icon').at(-1).args).toEqual({ version: null });
    expect(iconElement()).toBe(null);
    expect(app.revoked).toEqual(['blob:kelo/1']);
  });

  test('an invalid theme is not applied and leaves no accent', async () => {
    const app = await setup(null);
    const record = customRecord(app.deriveTheme, { character: null, icon: null });
    await app.refreshAppearance();
    record.theme.dark.verde = 'red';
    app.bridge.handle('appearance', record);
    await app.refreshAppearance();
    expect(themeElement()).toBe(null);
    expect(app.appearanceSnapshot().accent).toBe(null);
  });

  test('replaced character files are released five seconds later', async () => {
    const app = await setup(null);
    const record = customRecord(app.deriveTheme, { icon: null });
    app.bridge.handle('appearance', record);
    await app.refreshAppearance();
    app.bridge.handle('appearance', { ...record, character: { ...record.character, version: 'c2' } });
    await app.refreshAppearance();
    expect(app.revoked).toEqual([]);
    vi.advanceTimersByTime(4999);
    expect(app.revoked).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(app.revoked.sort()).toEqual(['blob:kelo/1', 'blob:kelo/2']);
    expect(Object.values(app.appearanceSnapshot().character.files)).toEqual(['blob:kelo/3', 'blob:kelo/4']);
  });

  test('a custom character removed on the server is released too', async () => {
    const app = await setup(null);
    const record = customRecord(app.deriveTheme, { icon: null });
    app.bridge.handle('appearance', record);
    await app.refreshAppearance();
    app.bridge.handle('appearance', { ...record, character: null });
    await app.refreshAppearance();
    vi.advanceTimersByTime(5000);
    expect(app.revoked.sort()).toEqual(['blob:kelo/1', 'blob:kelo/2']);
  });
});

describe('page start', () => {
  test('the stored theme is applied at once and a stored character is awaited', async () => {
    const app = await setup(null);
    const stored = app.deriveTheme('#00aa55', 'user');
    localStorage.setItem('kelo.appearance.v1', JSON.stringify({ theme: stored, character: true }));
    app.restoreAppearance();
    expect(themeElement().textContent).toBe(app.themeCss(stored));
    expect(app.appearanceSnapshot().pending).toBe(true);
  });

  test.each([
    ['broken JSON', '{theme:'],
    ['an invalid theme', JSON.stringify({ theme: { accent: '#fff' }, character: false })],
    ['a bare value', '3'],
  ])('%s in storage is ignored', async (_name, raw) => {
    const app = await setup(null);
    localStorage.setItem('kelo.appearance.v1', raw);
    expect(() => app.restoreAppearance()).not.toThrow();
    expect(themeElement()).toBe(null);
    expect(app.appearanceSnapshot().pending).toBe(false);
  });

  test('focus, becoming visible and the two-minute timer refresh, never while hidden', async () => {
    const app = await setup({ theme: null });
    let hidden = false;
    vi.spyOn(document, 'hidden', 'get').mockImplementation(() => hidden);
    app.startAppearance();
    await settle(20);
    const count = () => app.bridge.callsOf('appearance').length;
    expect(count()).toBe(1);

    window.dispatchEvent(new Event('focus'));
    await settle(20);
    expect(count()).toBe(2);

    hidden = true;
    document.dispatchEvent(new Event('visibilitychange'));
    await vi.advanceTimersByTimeAsync(120_000);
    expect(count()).toBe(2);

    hidden = false;
    document.dispatchEvent(new Event('visibilitychange'));
    await settle(20);
    expect(count()).toBe(3);
    await vi.advanceTimersByTimeAsync(120_000);
    expect(count()).toBe(4);
  });
});

describe('icon rules', () => {
  test.each([
    ['a local object URL', 'blob:kelo://app/1b2c-3d4e', true],
    ["the server's icon path", '/appearance/icon?v=AbC123', true],
    ['a web address', 'https://example.org/icon.png', false],
    ['a too long version', `/appearance/icon?v=${'a'.repeat(65)}`, false],
    ['a quote that would end the url()', 'blob:x")}body{background:red', false],
    ['a javascript address', 'javascript:alert(1)', false],
    ['nothing', null, false],
  ])('%s', async (_name, url, applied) => {
    const { applyIcon } = await setup(null);
    applyIcon('blob:kelo/old');
    applyIcon(url);
    expect(iconElement() !== null).toBe(applied);
    if (applied) expect(iconElement().textContent).toContain(`url("${url}")`);
  });

  test('applyTheme of an invalid theme removes the theme rules', async () => {
    const { applyTheme, deriveTheme } = await setup(null);
    applyTheme(deriveTheme('#123456'));
    expect(themeElement()).not.toBe(null);
    applyTheme({ accent: '#123456' });
    expect(themeElement()).toBe(null);
  });
});

test('the snapshot stays the same object until the record changes', async () => {
  const { createElement } = await import('react');
  const { createRoot } = await import('react-dom/client');
  const app = await setup(null);
  const seen = [];
  function Probe() {
    seen.push(app.useAppearance());
    return null;
  }
  document.body.innerHTML = '<div id="r"></div>';
  createRoot(document.getElementById('r')).render(createElement(Probe));
  const tick = () => new Promise((resolve) => setImmediate(resolve));
  for (let i = 0; i < 20 && seen.length === 0; i++) await tick();
  expect(seen.at(-1)).toEqual({ pending: false, character: null, accent: null });
  const count = seen.length;
  window.dispatchEvent(new Event('kelo-appearance'));
  for (let i = 0; i < 10; i++) await tick();
  expect(seen).toHaveLength(count);
  app.setAppearance({ accent: '#ff8800' });
  for (let i = 0; i < 20 && seen.length === count; i++) await tick();
  expect(seen.at(-1)).toEqual({ pending: false, character: null, accent: '#ff8800' });
});
