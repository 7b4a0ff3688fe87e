import { describe, expect, test, vi } from 'vitest';
import { load, settle } from '../harness/page.js';

const SERVER = 'https://kelo.example.org';
const KEY = `kelo.guide.v1:desktop:${SERVER}`;

async function guide(options = {}) {
  const { KeloGuide } = await load('views/guide.js');
  const calls = { navigate: [], draft: [], download: 0 };
  const handle = KeloGuide.create({
    platform: 'desktop',
    scope: SERVER,
    navigate: async (route) => calls.navigate.push(route),
    draft: (text) => calls.draft.push(text),
    download: async () => {
      calls.download++;
    },
    ...options,
  });
  return { handle, calls };
}

const dialog = () => document.querySelector('dialog.kelo-guide');
const $ = (s) => dialog()?.querySelector(s);
const $$ = (s) => [...(dialog()?.querySelectorAll(s) ?? [])];
const action = (name) => $(`[data-guide-action="${name}"]`);
const stored = () => JSON.parse(localStorage.getItem(KEY));

async function click(name) {
  action(name).click();
  await settle();
}

describe('the tour', () => {
  test('the first run opens at step 1 of 6 and already counts as started', async () => {
    const { handle } = await guide();
    expect(handle.isNew).toBe(true);
    handle.start();
    expect(dialog().open).toBe(true);
    expect(dialog().getAttribute('aria-label')).toBe('Kelo Guide');
    expect($('.kg-eyebrow').textContent).toBe('GETTING STARTED · desktop · 1 OF 6');
    expect($$('.kg-tour-footer button').map((b) => b.textContent)).toEqual(['Later', 'Continue']);
    expect(stored()).toEqual({ step: 0, status: 'later' });
    expect(handle.isNew).toBe(false);

    const again = await guide();
    expect(again.handle.isNew).toBe(false);
    handle.close();
    await vi.advanceTimersByTimeAsync(150);
    again.handle.open();
    expect(action('tour').textContent).toBe('Resume tour');
    expect($('.kg-start').textContent).toContain('Continue at step 1 of 6.');
  });

  test('steps 1 to 3 open the web workspace, step 4 opens Settings with the desktop note', async () => {
    const { handle, calls } = await guide();
    handle.start();
    const labels = [];
    for (let i = 0; i < 5; i++) {
      labels.push($('.kg-actions .kg-button')?.textContent ?? null);
      if (i < 4) await click('next');
    }
    expect(labels).toEqual([null, 'Open in web workspace', 'Open in web workspace', 'Open in web workspace', 'Open Settings']);
    expect($('.kg-note').textContent).toBe('Open Settings to choose your microphone, test its level and select push-to-talk. Computer access is a separate, optional setting.');
    await click('navigate:settings');
    expect(calls.navigate).toEqual(['settings']);
    expect(dialog().classList.contains('leaving')).toBe(true);
    expect(stored()).toEqual({ step: 4, status: 'later' });
  });

  test('Escape in the tour keeps the step; Escape at home changes nothing stored', async () => {
    const { handle } = await guide();
    handle.start();
    await click('next');
    await click('next');
    dialog().dispatchEvent(new Event('cancel', { cancelable: true }));
    expect(stored()).toEqual({ step: 2, status: 'later' });
    await vi.advanceTimersByTimeAsync(150);
    expect(dialog()).toBeNull();

    localStorage.setItem(KEY, JSON.stringify({ step: 2, status: 'complete' }));
    const other = await guide();
    other.handle.open();
    const cancel = new Event('cancel', { cancelable: true });
    dialog().dispatchEvent(cancel);
    expect(cancel.defaultPrevented).toBe(true);
    expect(stored()).toEqual({ step: 2, status: 'complete' });
  });

  test('finishing shows the home view; Replay starts at the first step', async () => {
    const { handle } = await guide();
    handle.start();
    for (let i = 0; i < 5; i++) await click('next');
    expect($('.kg-eyebrow').textContent).toBe('GETTING STARTED · desktop · 6 OF 6');
    expect($$('.kg-prompts button')).toHaveLength(4);
    await click('finish');
    expect(stored()).toEqual({ step: 5, status: 'complete' });
    expect($('.kg-start b').textContent).toBe('Your next useful step');
    expect(action('tour').textContent).toBe('Replay tour');
    await click('tour');
    expect($('.kg-eyebrow').textContent).toBe('GETTING STARTED · desktop · 1 OF 6');
    expect(stored()).toEqual({ step: 0, status: 'later' });
  });

  test('a prompt on the last step closes the tour as “later” and fills the message box', async () => {
    localStorage.setItem(KEY, JSON.stringify({ step: 5, status: 'later' }));
    const { handle, calls } = await guide();
    handle.open('tour');
    await click('prompt:1');
    expect(calls.draft).toEqual(['Help me prepare a meeting agenda. Ask who is attending, what we need to decide and how much time we have.']);
    expect(stored()).toEqual({ step: 5, status: 'later' });
    expect(dialog().classList.contains('leaving')).toBe(true);
  });

  test.each([
    [{ step: 3, status: 'later' }, { step: 3, status: 'later' }],
    [{ step: 9, status: 'later' }, { step: 5, status: 'later' }],
    [{ step: -2, status: 'complete' }, { step: 0, status: 'complete' }],
    [{ step: 1.5, status: 'later' }, { step: 0, status: 'later' }],
    [{ step: 2, status: 'odd' }, { step: 0, status: 'new' }],
    ['not json', { step: 0, status: 'new' }],
  ])('stored progress %j reads as %j', async (value, want) => {
    localStorage.setItem(KEY, typeof value === 'string' ? value : JSON.stringify(value));
    const { handle } = await guide();
    expect(handle.isNew).toBe(want.status === 'new');
    handle.open('tour');
    expect($('.kg-eyebrow').textContent).toBe(`GETTING STARTED · desktop · ${want.step + 1} OF 6`);
  });

  test('each server keeps its own tour', async () => {
    const { handle } = await guide();
    handle.start();
    const other = await guide({ scope: 'https://other.example.org' });
    expect(other.handle.isNew).toBe(true);
  });
});

describe('the home view', () => {
  test.each([
    ['tip', 'All', 21],
    ['', 'Reference', 3],
    ['zzzz', 'All', 0],
    ['microphone test', 'All', null],
  ])('searching %j in %s', async (text, category, count) => {
    const { handle } = await guide();
    handle.open();
    const field = $('[data-guide-search]');
    field.value = text;
    field.dispatchEvent(new Event('input'));
    const select = $('[data-guide-category]');
    select.value = category;
    select.dispatchEvent(new Event('change'));
    const n = $$('.kg-card').length;
    if (count !== null) expect(n).toBe(count);
    else expect(n).toBeGreaterThan(0);
    expect($('[data-guide-count]').textContent).toBe(`${n} ${n === 1 ? 'guide' : 'guides'}`);
    if (n === 0) expect($('[data-guide-results]').textContent).toBe('No guides found. Try fewer words or choose All categories.');
    expect($('[data-guide-search]')).toBe(field); // typing does not redraw the dialog
  });

  test('the categories follow the articles; a card opens its article', async () => {
    const { handle, calls } = await guide();
    handle.open();
    expect([...$('[data-guide-category]').options].map((o) => o.value)).toEqual(['All', 'Essentials', 'Setup', 'Knowledge', 'Workflows', 'Reference']);
    await click('topic:music');
    expect($('h2').textContent).toBe('Music: Spotify');
    expect(action('navigate:connections').textContent).toBe('Open in web workspace');
    await click('home');
    await click('topic:chat');
    expect(action('navigate:chat').textContent).toBe('Open Chat');
    await click('navigate:chat');
    expect(calls.navigate).toEqual(['chat']);
  });

  test('a failed page stays open with a sentence; a failed PDF gives the button back', async () => {
    const { handle } = await guide({
      navigate: async () => {
        throw 'open_url failed: no browser';
      },
      download: async () => {
        throw 'no browser';
      },
    });
    handle.openTopic('profile');
    await click('navigate:profile');
    expect(dialog().classList.contains('leaving')).toBe(false);
    expect($('[data-guide-error]').textContent).toBe('Could not open that page. Check your connection and try again.');
    await click('home');
    const pdf = action('pdf');
    pdf.click();
    expect(pdf.textContent).toBe('Opening PDF…');
    expect(pdf.disabled).toBe(true);
    await settle();
    expect($('[data-guide-error]').textContent).toBe('Could not open the PDF guide. Check that a web browser is set up, then try again.');
    expect(pdf.nextElementSibling).toBe($('[data-guide-error]'));
    expect(pdf.disabled).toBe(false);
    expect(pdf.textContent).toBe('Download PDF guide');
  });

  test("the shell's own sentence names the cause under the button pressed", async () => {
    const sentence = 'There is no web browser to open links with.';
    const { handle } = await guide({
      download: async () => {
        throw sentence;
      },
    });
    handle.open();
    await settle();
    const pdf = action('pdf');
    pdf.click();
    await settle();
    expect($('[data-guide-error]').textContent).toBe(sentence);
    expect(pdf.nextElementSibling).toBe($('[data-guide-error]'));
  });

  test('closing fades for 150 ms, a second close does nothing, and the focus goes back', async () => {
    const before = document.createElement('button');
    document.body.appendChild(before);
    before.focus();
    const { handle } = await guide();
    handle.open();
    const shown = dialog();
    await click('close');
    expect(shown.classList.contains('leaving')).toBe(true);
    handle.close();
    await vi.advanceTimersByTimeAsync(149);
    expect(shown.isConnected).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(shown.isConnected).toBe(false);
    expect(document.activeElement).toBe(before);
  });

  test('storage that cannot be read still leaves every guide usable', async () => {
    vi.spyOn(window.localStorage, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    const { handle } = await guide();
    handle.open();
    expect(dialog().textContent).toContain('Progress cannot be saved in this browser. You can still use every guide.');
    expect($$('.kg-card')).toHaveLength(21);
  });
});

describe('the content', () => {
  test('every article is complete, and speaks of this desktop only', async () => {
    const { KeloGuideContent } = await load('views/guide-content.js');
    expect(KeloGuideContent.topics).toHaveLength(21);
    for (const topic of KeloGuideContent.topics) {
      expect(Object.keys(topic)).toEqual(['id', 'title', 'category', 'route', 'summary', 'paragraphs', 'steps', 'tip', 'example']);
      expect(topic.paragraphs.length).toBeGreaterThanOrEqual(2);
      expect(topic.paragraphs.length).toBeLessThanOrEqual(5);
      expect(topic.steps).toHaveLength(4);
    }
    const text = JSON.stringify(KeloGuideContent);
    expect(text).not.toMatch(/\bCmd\b|⌘|\bMac\b|macOS|AppleScript|osascript|\bDock\b|Finder|Spotlight|Windows|Option key/);
    expect(text).toContain('Ctrl+Shift+Space');
    expect(text).toContain('Ctrl+Shift+M');
    expect(text).toContain('Start Kelo when I log in');
    expect(text).toContain('tray');
  });

  test('texts are escaped into the dialog', async () => {
    const { KeloGuide } = await load('views/guide.js');
    const handle = KeloGuide.create({ platform: '<b>x</b>', scope: 's' });
    handle.start();
    expect($('.kg-eyebrow b')).toBeNull();
    expect($('.kg-eyebrow').textContent).toContain('<b>x</b>');
  });
});
