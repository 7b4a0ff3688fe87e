import { describe, expect, test, vi } from 'vitest';
import { fakeBridge, load, settle } from '../harness/page.js';

const voice = (id, name, labels = {}) => ({ id, name, description: '', category: 'premade', labels });
const PAGE_ONE = [
  voice('v1', 'Aria', { gender: 'female', accent: 'american', use_case: 'narration' }),
  voice('v2', 'Bram', { gender: 'male', accent: 'british', use_case: 'conversational' }),
  voice('v3', 'Cleo', { gender: 'female', accent: 'british', descriptive: 'calm' }),
];

function record(overrides = {}) {
  return {
    agent_name: 'Nova',
    is_admin: true,
    elevenlabs_available: true,
    openai_available: true,
    settings: { tts_provider: 'elevenlabs', tts_voice: 'marin', eleven_voice: 'v2', tts_model: 'eleven_v4' },
    current: { provider: 'elevenlabs', voice: 'v2', name: 'Bram', description: 'Male · British', automatic: false },
    voices: PAGE_ONE,
    saved_voice: null,
    next_page_token: 'p2',
    openai_voices: [
      { id: 'marin', name: 'Marin', description: 'Warm and clear' },
      { id: 'cedar', name: 'Cedar', description: 'Low and calm' },
    ],
    models: [
      { id: 'eleven_v4', name: 'Expressive', description: 'Lively' },
      { id: 'eleven_flash', name: 'Fast', description: '' },
    ],
    ...overrides,
  };
}

// A transport whose every answer the test controls.
function transport(first = record(), pages = {}) {
  const previews = [];
  const t = {
    options: vi.fn(async (token) => (token ? pages[token] : first)),
    save: vi.fn(async (settings) => ({ ...settings })),
    preview: vi.fn(
      (choices, callbacks) =>
        new Promise((resolve, reject) => {
          previews.push({ choices, callbacks, resolve, reject });
        }),
    ),
    stop: vi.fn(async () => {
      for (const p of previews.splice(0)) p.resolve();
    }),
    previews,
  };
  return t;
}

async function mount(t, options = {}) {
  const { KeloVoicePicker } = await load('views/voice-picker.js');
  const element = document.createElement('div');
  document.getElementById('app').appendChild(element);
  const handle = KeloVoicePicker.mount(element, t, options);
  await settle();
  const $ = (s) => element.querySelector(s);
  const $$ = (s) => [...element.querySelectorAll(s)];
  const names = () => $$('.kvp-row .kvp-name').map((n) => n.firstChild.textContent);
  const status = () => $('.kvp-status').textContent;
  return { element, handle, $, $$, names, status };
}

function typeSearch(field, text) {
  field.value = text;
  field.dispatchEvent(new Event('input', { bubbles: true }));
}

describe('loading', () => {
  test('a skeleton shows while loading; a failure offers to try again', async () => {
    const t = transport();
    t.options.mockRejectedValueOnce('Can’t reach Kelo. Check your connection and try again.');
    const { $, element } = await mount(t);
    expect($('[role="alert"]').textContent).toContain('Voices didn’t load. Can’t reach Kelo. Check your connection and try again.');
    $('[data-kvp-retry]').click();
    expect(element.querySelector('.kvp-loading')?.getAttribute('aria-busy')).toBe('true');
    await settle();
    expect($('.kvp-card-name').textContent).toBe('Bram');
  });

  test('after a reload only the newest answer is shown', async () => {
    const t = transport();
    const answers = [];
    t.options.mockImplementation(() => new Promise((resolve) => answers.push(resolve)));
    const { $, handle } = await mount(t);
    handle.reload();
    answers[1](record({ current: { provider: 'openai', voice: 'cedar', name: 'Cedar' } }));
    await settle();
    answers[0](record());
    await settle();
    expect($('.kvp-card-name').textContent).toBe('Cedar');
  });

  test('the saved voice from a later page is listed first, and once when its page arrives', async () => {
    const saved = voice('v9', 'Zed', { gender: 'male' });
    const t = transport(record({ saved_voice: saved }), { p2: { voices: [saved, voice('v4', 'Dina')], next_page_token: 'p3' }, p3: { voices: [voice('v4', 'Dina')] } });
    const { $, names, status } = await mount(t);
    expect(names()).toEqual(['Zed', 'Aria', 'Bram', 'Cleo']);
    $('[data-kvp-more]').click();
    expect($('[data-kvp-more]').textContent).toBe('Loading more voices…');
    await settle();
    expect(names()).toEqual(['Zed', 'Aria', 'Bram', 'Cleo', 'Dina']);
    expect(status()).toBe('1 more voice added.');
    $('[data-kvp-more]').click();
    await settle();
    expect(status()).toBe('0 more voices added.');
    expect($('[data-kvp-more]').hidden).toBe(true);
  });

  test('a failed page keeps the loaded voices and the button', async () => {
    const t = transport(record(), { p2: { error: 'The voice catalogue is busy.' } });
    const { $, names, status } = await mount(t);
    $('[data-kvp-more]').click();
    await settle();
    expect(status()).toBe('The voice catalogue is busy.');
    expect($('.kvp-status').classList.contains('is-error')).toBe(true);
    expect(names()).toEqual(['Aria', 'Bram', 'Cleo']);
    expect($('[data-kvp-more]').disabled).toBe(false);
    expect($('[data-kvp-more]').textContent).toBe('Show more voices');
  });
});

describe('what is offered', () => {
  test('only standard voices: no switch, search, chips, styles or more; an administrator sees the key note', async () => {
    const t = transport(record({ elevenlabs_available: false, current: { provider: 'openai', voice: 'cedar' }, settings: { tts_provider: 'openai', tts_voice: 'cedar' } }));
    const { $, names } = await mount(t, { keysPlace: 'Keys on the web dashboard' });
    expect($('.kvp-source')).toBeNull();
    expect($('[data-kvp-tools]').hidden).toBe(true);
    expect($('.kvp-options')).toBeNull();
    expect($('[data-kvp-more]').hidden).toBe(true);
    expect($('.kvp-note').textContent).toBe('Want more lifelike voices? Add an ElevenLabs key in Keys on the web dashboard to unlock premium voices.');
    expect(names()).toEqual(['Marin', 'Cedar']);
    expect($('.kvp-card-name').textContent).toBe('Cedar');
    expect($('[data-kvp-pick="cedar"]').getAttribute('aria-checked')).toBe('true');
  });

  test.each([
    [true, 'Add an ElevenLabs or OpenAI key in Keys to give Nova a voice.'],
    [false, 'Voice isn’t set up on this server yet. Ask your administrator to add a voice key.'],
  ])('no voice at all (administrator %s)', async (admin, note) => {
    const t = transport(record({ is_admin: admin, elevenlabs_available: false, openai_available: false, current: {} }));
    const { $ } = await mount(t);
    expect($('.kvp-card-name').textContent).toBe('No voice yet');
    expect($('.kvp-card-desc').textContent).toBe('Voice replies are off until a voice is set up.');
    expect($('[data-kvp-play-current]').hidden).toBe(true);
    expect($('.kvp-list')).toBeNull();
    expect($('.kvp-note').textContent).toBe(note);
  });

  test('chips filter; pressing the pressed chip clears; fewer than two chips hide the group', async () => {
    const { $, $$, names, status } = await mount(transport());
    const chips = $$('[data-kvp-chip]').map((c) => `${c.dataset.kvpChip}:${c.textContent}`);
    expect(chips).toEqual(['gender:Female', 'gender:Male', 'accent:British', 'accent:American', 'use_case:Narration', 'use_case:Conversational']);
    $('[data-kvp-chip="accent"][data-value="british"]').click();
    expect(names()).toEqual(['Bram', 'Cleo']);
    expect(status()).toBe('2 voices shown.');
    $('[data-kvp-chip="gender"][data-value="female"]').click();
    expect(names()).toEqual(['Cleo']);
    expect(status()).toBe('1 voice shown.');
    $('[data-kvp-chip="gender"][data-value="female"]').click();
    expect(names()).toEqual(['Bram', 'Cleo']);

    const few = await mount(transport(record({ voices: [voice('a', 'Solo', { gender: 'female' })] })));
    expect(few.$('[data-kvp-chips]').hidden).toBe(true);
  });

  test('a search without a hit offers to clear it, which empties text and filters', async () => {
    const { $, names } = await mount(transport());
    $('[data-kvp-chip="gender"][data-value="male"]').click();
    typeSearch($('[data-kvp-query]'), 'zzz');
    await vi.advanceTimersByTimeAsync(119);
    expect(names()).toEqual(['Bram']);
    await vi.advanceTimersByTimeAsync(1);
    expect($('.kvp-empty').textContent).toContain('No voices match “zzz”.');
    $('[data-kvp-clear]').click();
    expect($('[data-kvp-query]').value).toBe('');
    expect(names()).toEqual(['Aria', 'Bram', 'Cleo']);
    typeSearch($('[data-kvp-query]'), 'narration');
    await vi.advanceTimersByTimeAsync(120);
    expect(names()).toEqual(['Aria']);
  });

  test('switching to standard voices shows the switch note and saves nothing', async () => {
    const t = transport();
    const { $, names } = await mount(t);
    $('[data-kvp-source="openai"]').click();
    expect(names()).toEqual(['Marin', 'Cedar']);
    expect($('[data-kvp-switch]').hidden).toBe(false);
    expect($('[data-kvp-switch]').textContent).toBe('Nova uses premium voices right now. Choose a voice below to switch.');
    expect($('[data-kvp-tools]').hidden).toBe(true);
    expect(t.save).not.toHaveBeenCalled();
  });
});

describe('previews', () => {
  test('play shows loading, then playing; the same button stops it', async () => {
    const t = transport();
    const { $, status } = await mount(t);
    const play = () => $('[data-kvp-play="v1"]');
    play().click();
    await settle();
    expect(play().dataset.state).toBe('loading');
    expect(play().querySelector('.kvp-spin')).not.toBeNull();
    expect(status()).toBe('Loading a sample of Aria…');
    expect(t.preview.mock.calls[0][0]).toMatchObject({ tts_provider: 'elevenlabs', eleven_voice: 'v1' });
    t.previews[0].callbacks.onPlaying();
    expect(play().dataset.state).toBe('playing');
    expect(play().getAttribute('aria-label')).toBe('Stop sample of Aria');
    expect(status()).toBe('Playing a sample of Aria.');
    play().click();
    await settle();
    expect(t.stop).toHaveBeenCalledTimes(1);
    expect(status()).toBe('Stopped.');
    expect(play().dataset.state).toBe('idle');
    expect(play().getAttribute('aria-label')).toBe('Play sample of Aria');
  });

  test('another play button stops the first sample and starts its own; a failure shows its sentence', async () => {
    const t = transport();
    const { $, status } = await mount(t);
    $('[data-kvp-play="v1"]').click();
    await settle();
    $('[data-kvp-play="v3"]').click();
    await settle();
    expect(t.stop).toHaveBeenCalledTimes(1);
    expect(t.preview).toHaveBeenCalledTimes(2);
    expect($('[data-kvp-play="v1"]').dataset.state).toBe('idle');
    expect($('[data-kvp-play="v3"]').dataset.state).toBe('loading');
    t.previews.at(-1).reject(new Error('No audio output: no device'));
    await settle();
    expect(status()).toBe('No audio output: no device');
    expect($('[data-kvp-play="v3"]').dataset.state).toBe('idle');
  });

  test('the style button previews the premium voice with style on; Escape stops it', async () => {
    const t = transport();
    const { $, status, element } = await mount(t);
    $('[data-kvp-hear-style]').click();
    await settle();
    expect(t.preview.mock.calls[0][0]).toMatchObject({ tts_provider: 'elevenlabs', eleven_voice: 'v2', style: true });
    expect($('[data-kvp-hear-style]').textContent).toBe('Preparing…');
    const esc = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
    const outside = vi.fn();
    element.addEventListener('keydown', outside);
    $('[data-kvp-hear-style]').dispatchEvent(esc);
    await settle();
    expect(esc.defaultPrevented).toBe(true);
    expect(outside).not.toHaveBeenCalled();
    expect(status()).toBe('Stopped.');
    expect($('[data-kvp-hear-style]').textContent).toBe('Hear this style');
  });

  test('Escape without a sample is left to the page', async () => {
    const { $ } = await mount(transport());
    const esc = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
    $('[data-kvp-pick="v1"]').dispatchEvent(esc);
    expect(esc.defaultPrevented).toBe(false);
  });

  test('destroying during a sample stops it and empties the element', async () => {
    const t = transport();
    const { $, handle, element } = await mount(t);
    $('[data-kvp-play-current]').click();
    await settle();
    handle.destroy();
    await settle();
    expect(t.stop).toHaveBeenCalled();
    expect(element.innerHTML).toBe('');
  });
});

describe('saving', () => {
  test('picking saves at once and says so; the saved line clears itself', async () => {
    const t = transport();
    const { $, status } = await mount(t);
    $('[data-kvp-pick="v1"]').click();
    expect($('.kvp-card-name').textContent).toBe('Aria');
    expect(status()).toBe('Saving…');
    await settle();
    expect(t.save).toHaveBeenCalledWith({ tts_provider: 'elevenlabs', tts_voice: 'marin', eleven_voice: 'v1', tts_model: 'eleven_v4' });
    expect(status()).toBe('Saved. Nova will use Aria from the next reply.');
    expect($('.kvp-row.is-on').dataset.row).toBe('v1');
    await vi.advanceTimersByTimeAsync(2600);
    expect(status()).toBe('');
  });

  test('a voice picked while a sample plays keeps its saved line when the sample ends', async () => {
    const t = transport();
    const { $, status } = await mount(t);
    $('[data-kvp-play="v1"]').click();
    await settle();
    t.previews[0].callbacks.onPlaying();
    $('[data-kvp-pick="v3"]').click();
    await settle();
    expect(status()).toBe('Saved. Nova will use Cleo from the next reply.');
    t.previews[0].resolve();
    await settle();
    expect(status()).toBe('Saved. Nova will use Cleo from the next reply.');
    expect($('[data-kvp-play="v1"]').dataset.state).toBe('idle');
  });

  test('picking the chosen voice again saves nothing, unless it was picked automatically', async () => {
    const t = transport();
    const { $, status } = await mount(t);
    $('[data-kvp-pick="v2"]').click();
    expect(status()).toBe('Bram is already Nova’s voice.');
    expect(t.save).not.toHaveBeenCalled();

    const auto = transport(record({ current: { provider: 'elevenlabs', voice: 'v2', name: 'Bram', description: 'Male', automatic: true } }));
    const other = await mount(auto);
    expect(other.$('.kvp-badge').textContent).toBe('Picked for you');
    expect(other.$('.kvp-card-desc').textContent).toBe('Male · Picked for you');
    other.$('[data-kvp-pick="v2"]').click();
    await settle();
    expect(auto.save).toHaveBeenCalledTimes(1);
    expect(other.$('.kvp-badge')).toBeNull();
  });

  test('a premium voice picked while standard voices are in use saves the provider “auto”', async () => {
    const t = transport(record({ settings: { tts_provider: 'openai', tts_voice: 'marin' }, current: { provider: 'openai', voice: 'marin', name: 'Marin' } }));
    const { $ } = await mount(t);
    $('[data-kvp-source="elevenlabs"]').click();
    $('[data-kvp-pick="v3"]').click();
    await settle();
    expect(t.save.mock.calls[0][0]).toMatchObject({ tts_provider: 'auto', eleven_voice: 'v3' });
  });

  test('a failed save rolls back card, list and style', async () => {
    const t = transport();
    t.save.mockRejectedValue('Can’t reach Kelo. Check your connection and try again.');
    const { $, status } = await mount(t);
    $('[data-kvp-pick="v1"]').click();
    await settle();
    expect(status()).toBe('Not saved. Can’t reach Kelo. Check your connection and try again.');
    expect($('.kvp-card-name').textContent).toBe('Bram');
    expect($('.kvp-row.is-on').dataset.row).toBe('v2');
    const fast = $('.kvp-style input[value="eleven_flash"]');
    fast.checked = true;
    fast.dispatchEvent(new Event('change', { bubbles: true }));
    await settle();
    expect($('.kvp-style input:checked').value).toBe('eleven_v4');
  });

  test('only the newest save’s answer counts', async () => {
    const t = transport();
    const answers = [];
    t.save.mockImplementation(() => new Promise((resolve, reject) => answers.push({ resolve, reject })));
    const { $, status } = await mount(t);
    $('[data-kvp-pick="v1"]').click();
    $('[data-kvp-pick="v3"]').click();
    answers[1].resolve({ tts_provider: 'elevenlabs' });
    await settle();
    answers[0].reject('late failure');
    await settle();
    expect(status()).toBe('Saved. Nova will use Cleo from the next reply.');
    expect($('.kvp-card-name').textContent).toBe('Cleo');
  });
});

describe('keyboard', () => {
  test('arrows, Home and End move between rows; Right and Left move between pick and play', async () => {
    const { $ } = await mount(transport());
    const key = (el, k) => el.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));
    expect($('[data-kvp-pick="v2"]').tabIndex).toBe(0);
    $('[data-kvp-pick="v2"]').focus();
    key(document.activeElement, 'ArrowDown');
    expect(document.activeElement.dataset.kvpPick).toBe('v3');
    key(document.activeElement, 'ArrowDown');
    expect(document.activeElement.dataset.kvpPick).toBe('v3');
    key(document.activeElement, 'Home');
    expect(document.activeElement.dataset.kvpPick).toBe('v1');
    expect($('[data-kvp-pick="v1"]').tabIndex).toBe(0);
    expect($('[data-kvp-pick="v2"]').tabIndex).toBe(-1);
    key(document.activeElement, 'ArrowRight');
    expect(document.activeElement.dataset.kvpPlay).toBe('v1');
    key(document.activeElement, 'End');
    expect(document.activeElement.dataset.kvpPlay).toBe('v3');
    key(document.activeElement, 'ArrowLeft');
    expect(document.activeElement.dataset.kvpPick).toBe('v3');
  });
});

describe('the desktop transport', () => {
  test('commands carry the picker’s choices; a sample hears “playing” and lets go of its subscription', async () => {
    const bridge = fakeBridge({ voice_options: { voices: [] }, save_voice: { tts_provider: 'openai' }, stop_speaking: null });
    const pending = bridge.defer('preview_voice');
    const { desktopVoiceTransport } = await load('views/settings-voice.js');
    const t = desktopVoiceTransport();
    await t.options('tok');
    await t.save({ tts_provider: 'openai', tts_voice: 'cedar', eleven_voice: '', tts_model: 'eleven_v4' });
    expect(bridge.callsOf('voice_options')[0].args).toEqual({ pageToken: 'tok' });
    expect(bridge.callsOf('save_voice')[0].args).toEqual({ choices: { tts_provider: 'openai', tts_voice: 'cedar', eleven_voice: '', tts_model: 'eleven_v4' } });
    const onPlaying = vi.fn();
    const done = t.preview({ tts_provider: 'openai', tts_voice: 'cedar' }, { onPlaying });
    await settle();
    expect(t.running()).toBe(true);
    bridge.emit('voice-preview', 'playing');
    expect(onPlaying).toHaveBeenCalledTimes(1);
    pending[0].resolve(null);
    await done;
    expect(t.running()).toBe(false);
    expect(bridge.listenerCount('voice-preview')).toBe(0);
    await t.stop();
    expect(bridge.callsOf('stop_speaking')).toHaveLength(1);
  });
});

describe('the transport for server pages', () => {
  test('options and save go through the fetcher; a sample asks for the chosen voice and reports failures', async () => {
    const { KeloVoicePicker } = await load('views/voice-picker.js');
    const fetcher = vi.fn(async () => ({}));
    const t = KeloVoicePicker.httpTransport(fetcher);
    expect(t.audio.preload).toBe('auto');
    await t.options('');
    await t.options('a b/c');
    await t.save({ tts_provider: 'openai' });
    expect(fetcher.mock.calls[0]).toEqual(['/voice/options']);
    expect(fetcher.mock.calls[1]).toEqual(['/voice/options?page_token=a%20b%2Fc']);
    expect(fetcher.mock.calls[2][1]).toMatchObject({ method: 'POST', body: '{"tts_provider":"openai"}' });

    const fetch = vi.fn(async () => new Response(JSON.stringify({ detail: 'That voice is not available.' }), { status: 404 }));
    vi.stubGlobal('fetch', fetch);
    await expect(t.preview({ tts_provider: 'openai', tts_voice: 'cedar', style: true })).rejects.toThrow('That voice is not available.');
    const url = new URL(fetch.mock.calls[0][0], 'https://kelo.example.org');
    expect(url.pathname).toBe('/voice/sample');
    expect(Object.fromEntries(url.searchParams)).toEqual({ provider: 'openai', model: 'eleven_v4', voice: 'cedar', style: 'true' });
    expect(fetch.mock.calls[0][1].credentials).toBe('same-origin');

    fetch.mockRejectedValueOnce(new TypeError('network down'));
    await expect(t.preview({ eleven_voice: 'v1' })).rejects.toThrow('Couldn’t reach the server. Check your connection and try again.');
    expect(new URL(fetch.mock.calls[1][0], 'https://x').searchParams.get('provider')).toBe('auto');
  });
});
