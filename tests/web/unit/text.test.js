import { describe, expect, test, vi } from 'vitest';
import { load } from '../harness/page.js';

test('escapeHtml replaces the five characters that can change markup', async () => {
  const { escapeHtml } = await load('text.js');
  expect(escapeHtml(`<a href="x" title='y'>&</a>`)).toBe('&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;&lt;/a&gt;');
  expect(escapeHtml('&amp;')).toBe('&amp;amp;');
});

test.each([
  ['a sentence', 'That email or password is incorrect.', 'That email or password is incorrect.'],
  ['an empty text', '', ''],
  ['an error', new Error('Sign in to Kelo first.'), 'Sign in to Kelo first.'],
  ['an error of another kind', new TypeError('bad'), 'bad'],
  ['a number', 42, 'Something went wrong.'],
  ['null', null, 'Something went wrong.'],
  ['an object with a message', { message: 'not an error' }, 'Something went wrong.'],
])('errorText of %s', async (_name, value, expected) => {
  const { errorText } = await load('text.js');
  expect(errorText(value)).toBe(expected);
});

describe('shortcutLabel', () => {
  const cases = [
    ['CommandOrControl+Shift+Space', '⌘⇧Space', 'Ctrl+Shift+Space'],
    ['CmdOrCtrl+Alt+K', '⌘⌥K', 'Ctrl+Alt+K'],
    ['Option+K', '⌥K', 'Alt+K'],
    ['control+SHIFT+m', '⌃⇧m', 'Ctrl+Shift+m'],
    ['Super+Space', '⌘Space', 'Win+Space'],
    ['Meta+F5', '⌘F5', 'Win+F5'],
    ['Ctrl+', '⌃', 'Ctrl'],
    [' Alt + Plus ', '⌥Plus', 'Alt+Plus'],
  ];

  test.each(cases)('%s', async (accelerator, mac, other) => {
    const { shortcutLabel } = await load('text.js');
    vi.stubGlobal('navigator', { platform: 'MacIntel' });
    expect(shortcutLabel(accelerator)).toBe(mac);
    vi.stubGlobal('navigator', { platform: 'Linux x86_64' });
    expect(shortcutLabel(accelerator)).toBe(other);
  });
});

test('icons are decorative SVGs drawn in the text colour', async () => {
  const text = await load('text.js');
  const sizes = { micIcon: 20, sendIcon: 20, gearIcon: 18, notesIcon: 18, attachIcon: 20, plusIcon: 18 };
  for (const [name, size] of Object.entries(sizes)) {
    const el = document.createElement('div');
    el.innerHTML = text[name];
    const svg = el.querySelector('svg');
    expect([name, svg.getAttribute('width'), svg.getAttribute('aria-hidden'), svg.getAttribute('stroke')]).toEqual([
      name,
      String(size),
      'true',
      'currentColor',
    ]);
    expect(svg.getAttribute('viewBox')).toBe('0 0 24 24');
  }
});
