import { expect, test, vi } from 'vitest';
import { fakeBridge, load } from '../harness/page.js';

// A custom character whose download failed comes back once the server answers again.
test('a failed character download is tried again later, a few times at most', async () => {
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  let n = 0;
  vi.spyOn(URL, 'createObjectURL').mockImplementation(() => `blob:kelo/${++n}`);
  vi.spyOn(URL, 'revokeObjectURL').mockImplementation(() => {});
  let failing = true;
  const bridge = fakeBridge({
    session: { server_url: 'https://kelo.example.org' },
    appearance: {
      theme: null,
      icon: null,
      character: { version: 'c1', format: 'glb', main: 'kelo.glb', files: [{ name: 'kelo.glb', type: 'model/gltf-binary' }] },
    },
    appearance_icon: () => new ArrayBuffer(0),
    appearance_file: () => {
      if (failing) throw 'Kelo couldn’t reach the server.';
      return new Uint8Array([1, 2]).buffer;
    },
  });
  const { refreshAppearance, appearanceSnapshot, CHARACTER_RETRY_DELAY_MS, CHARACTER_RETRY_LIMIT } = await load('appearance.js');
  const attempts = () => bridge.callsOf('appearance_file').length;

  await refreshAppearance();
  expect(attempts()).toBe(1);
  expect(appearanceSnapshot().character).toBe(null);

  // Not at once (every focus would hammer the server) ...
  await refreshAppearance();
  expect(attempts()).toBe(1);
  // ... but after a pause that grows with each failure, up to the limit.
  const tried = [];
  for (let i = 0; i < 12; i++) {
    vi.advanceTimersByTime(CHARACTER_RETRY_DELAY_MS);
    await refreshAppearance();
    tried.push(attempts());
  }
  expect(attempts()).toBe(1 + CHARACTER_RETRY_LIMIT);
  expect(tried.slice(0, 7)).toEqual([2, 2, 3, 3, 3, 3, 4]);

  // A new record starts afresh, and a download that works shows the character.
  failing = false;
  bridge.handle('appearance', {
    theme: null,
    icon: null,
    character: { version: 'c2', format: 'glb', main: 'kelo.glb', files: [{ name: 'kelo.glb', type: 'model/gltf-binary' }] },
  });
  await refreshAppearance();
  expect(appearanceSnapshot().character).toMatchObject({ version: 'c2', main: 'kelo.glb' });
});

test('a retry that succeeds shows the character, and then stops', async () => {
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(URL, 'createObjectURL').mockImplementation(() => 'blob:kelo/x');
  vi.spyOn(URL, 'revokeObjectURL').mockImplementation(() => {});
  let failing = true;
  const bridge = fakeBridge({
    session: { server_url: 'https://kelo.example.org' },
    appearance: {
      theme: null,
      icon: null,
      character: { version: 'c1', format: 'obj', main: 'k.obj', files: [{ name: 'k.obj', type: 'model/obj' }] },
    },
    appearance_icon: () => new ArrayBuffer(0),
    appearance_file: () => {
      if (failing) throw 'Kelo couldn’t reach the server.';
      return new Uint8Array([1]).buffer;
    },
  });
  const { refreshAppearance, appearanceSnapshot, CHARACTER_RETRY_DELAY_MS } = await load('appearance.js');
  await refreshAppearance();
  failing = false;
  vi.advanceTimersByTime(CHARACTER_RETRY_DELAY_MS);
  await refreshAppearance();
  expect(appearanceSnapshot().character).toMatchObject({ version: 'c1', files: { 'k.obj': 'blob:kelo/x' } });
  vi.advanceTimersByTime(10 * CHARACTER_RETRY_DELAY_MS);
  await refreshAppearance();
  expect(bridge.callsOf('appearance_file')).toHaveLength(2);
});
