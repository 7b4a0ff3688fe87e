import { describe, expect, test, vi } from 'vitest';
import { fakeBridge, load, settle } from '../harness/page.js';

const SERVER = 'https://kelo.example.org';

function prefs(overrides = {}) {
  return {
    last_seen: null,
    hotkey: 'CommandOrControl+Shift+Space',
    voice_mode: 'push',
    speak_replies: true,
    autostart: true,
    conversation_id: null,
    input_device: null,
    output_device: null,
    agent_name: 'Nova',
    last_server: SERVER,
    computer_access: false,
    data_access: false,
    auto_approve_checks: true,
    device_key: null,
    ...overrides,
  };
}

const STATUS = { mode: 'push', assets_ready: false, wake_ready: false, downloading: false, reason: null, rest: 'awake', wake_phrase: 'Hey Kelo', wake_note: null, agent_name: 'Nova' };

// A bridge that answers everything the sheet asks at opening; tests override what they need.
function sheetBridge(commands = {}) {
  let stored = prefs();
  const bridge = fakeBridge({
    get_prefs: () => stored,
    set_prefs: ({ update }) => {
      stored = { ...stored, ...update };
      if (!stored.computer_access) stored.data_access = false;
      return stored;
    },
    audio_devices: {
      inputs: [
        { name: 'Built-in Microphone', is_default: true },
        { name: 'USB Headset', is_default: false },
      ],
      outputs: [{ name: 'Speakers', is_default: false }],
    },
    user_info: { agent_name: 'Nova', user_name: 'Ada' },
    voice_status: STATUS,
    get_languages: { languages: ['English'], options: ['English', 'German', 'French'], max: 2 },
    set_languages: ({ languages }) => ({ languages, options: ['English', 'German', 'French'], max: 2 }),
    computer_activity: [],
    appearance: { character: null, icon: null, theme: null },
    voice_options: () => new Promise(() => {}),
    mic_test: null,
    stop_speaking: null,
    choose_voice_mode: null,
    sign_out: null,
    ...commands,
  });
  bridge.setStored = (next) => {
    stored = next;
  };
  return bridge;
}

async function openSheet(commands = {}) {
  const bridge = sheetBridge(commands);
  const settings = await load('views/settings.js');
  const container = document.createElement('div');
  container.id = 'settings';
  document.getElementById('app').appendChild(container);
  await settings.openSettingsSheet(container, SERVER);
  await settle();
  const $ = (selector) => container.querySelector(selector);
  return { bridge, settings, container, $ };
}

function change(el, value) {
  if (typeof value === 'boolean') el.checked = value;
  else if (value !== undefined) el.value = value;
  el.dispatchEvent(new Event('change', { bubbles: true }));
}

function key(el, init) {
  const event = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
  el.dispatchEvent(event);
  return event;
}

describe('device lists and the level meter', () => {
  test.each([
    ['a stored device that is gone stays chosen', [{ name: 'Mic A', is_default: true }], 'Mic B', ['System default (Mic A)', 'Mic A', 'Mic B (not connected)'], 'Mic B'],
    ['no stored device keeps the system default', [{ name: 'Mic A', is_default: false }], null, ['System default', 'Mic A'], ''],
    ['a connected stored device is chosen', [{ name: 'Mic A', is_default: false }, { name: 'Mic <B>', is_default: true }], 'Mic <B>', ['System default (Mic <B>)', 'Mic A', 'Mic <B>'], 'Mic <B>'],
    ['no devices at all (the list failed)', [], 'Mic B', ['System default', 'Mic B (not connected)'], 'Mic B'],
  ])('%s', async (_, devices, chosen, texts, selected) => {
    const { deviceOptions } = await load('views/settings.js');
    const select = document.createElement('select');
    select.innerHTML = deviceOptions(devices, chosen);
    expect([...select.options].map((o) => o.textContent)).toEqual(texts);
    expect(select.querySelector('option[selected]')?.value ?? null).toBe(selected);
  });

  test.each([
    [0, 0],
    [32.7, 0],
    [400, 36.2],
    [32767, 100],
    [100000, 100],
  ])('a level of %s fills %s %% of the meter', async (level, percent) => {
    const { meterPercent } = await load('views/settings.js');
    expect(meterPercent(level)).toBeCloseTo(percent, 1);
  });
});

describe('opening', () => {
  test('the sheet shows the stored settings, with the shortcut in this desktop’s words', async () => {
    const { $, container, bridge } = await openSheet();
    expect($('aside.sheet').getAttribute('aria-label')).toBe('Settings');
    expect(container.querySelector('input[name="mode"]:checked').value).toBe('push');
    expect($('#speak').checked).toBe(true);
    expect($('#auto').checked).toBe(true);
    expect($('#hotkey').value).toBe('Ctrl+Shift+Space');
    expect($('#input-device').value).toBe('');
    expect($('#input-device').options[0].textContent).toBe('System default (Built-in Microphone)');
    expect($('#da').disabled).toBe(true);
    expect($('#aa').disabled).toBe(true);
    expect(container.textContent).toContain('Let Nova check and fix this computer');
    expect(container.textContent).toContain(`Signed in to ${SERVER}`);
    expect($('#langmsg').textContent).toBe('Nova replies only in these, and follows you when you mix them. English if you pick none; up to 2.');
    expect(bridge.callsOf('user_info')).toHaveLength(1);
  });

  test('a failing preference read shows nothing; a failing device list leaves the system default', async () => {
    const bridge = sheetBridge({ audio_devices: () => { throw 'no sound server'; } });
    bridge.fail('get_prefs', 'The preferences could not be read.');
    const { openSettingsSheet } = await load('views/settings.js');
    const container = document.createElement('div');
    document.body.appendChild(container);
    await expect(openSettingsSheet(container, SERVER)).rejects.toBe('The preferences could not be read.');
    expect(container.innerHTML).toBe('');

    bridge.handle('get_prefs', prefs({ input_device: 'Old Mic' }));
    await openSettingsSheet(container, SERVER);
    expect([...container.querySelector('#input-device').options].map((o) => o.textContent)).toEqual(['System default', 'Old Mic (not connected)']);
    expect([...container.querySelector('#output-device').options].map((o) => o.textContent)).toEqual(['System default']);
  });

  test('values from the preferences and the server are escaped', async () => {
    const { $, container } = await openSheet({
      get_prefs: prefs({ agent_name: '<img src=x onerror=alert(1)>' }),
      get_languages: { languages: [], options: ['<b>Klingon</b>'], max: 1 },
    });
    expect(container.querySelector('img')).toBeNull();
    expect(container.querySelector('#langs b')).toBeNull();
    expect($('#langs').textContent).toBe('<b>Klingon</b>');
  });
});

describe('voice mode and voice files', () => {
  test.each([
    ['push mode hides the block', {}, { block: false }],
    ['wake mode without files offers the download', { mode: 'wake', reason: 'Download the voice files in Settings to use “Hey Kelo”.' }, { block: true, button: true, meter: false, msg: 'Download the voice files to use “Hey Kelo”.' }],
    ['a running download shows the bar only', { mode: 'wake', downloading: true, reason: 'Downloading the voice files…' }, { block: true, button: false, meter: true, msg: 'Downloading the voice files…' }],
    ['ready wake mode names the phrase', { mode: 'wake', assets_ready: true, wake_ready: true }, { block: false, msg: 'Listening for “Hey Kelo”.' }],
    ['a wake note shows the block', { mode: 'wake', assets_ready: true, wake_ready: true, wake_note: 'Using “Hey Kelo” because the name is too short.' }, { block: true, button: false, msg: 'Using “Hey Kelo” because the name is too short.' }],
    ['hands-free with a microphone problem', { mode: 'handsfree', assets_ready: true, reason: 'No microphone found.' }, { block: true, button: false, msg: 'No microphone found.' }],
  ])('%s', async (_, status, want) => {
    const { $ } = await openSheet({ voice_status: { ...STATUS, ...status } });
    expect($('#voicefiles').hidden).toBe(!want.block);
    if ('button' in want) expect($('#vfget').hidden).toBe(!want.button);
    if ('meter' in want) expect($('#vfmeter').hidden).toBe(!want.meter);
    if ('msg' in want) expect($('#vfmsg').textContent).toBe(want.msg);
  });

  test('the wake hint names another phrase and says “Hey Kelo” also works', async () => {
    const { $, bridge } = await openSheet();
    expect($('#wakehint').textContent).toContain('Say “Hey Kelo” before each request.');
    expect($('#wakehint').textContent).not.toContain('also works');
    bridge.emit('voice-status', { ...STATUS, mode: 'wake', wake_phrase: 'Hey Nova' });
    expect($('#wakelabel').textContent).toBe('“Hey Nova”');
    expect($('#wakehint').textContent).toContain('“Hey Kelo” also works.');
  });

  test('a mode change is sent; a failure is shown in an alert and the radio stays', async () => {
    const alert = vi.fn();
    vi.stubGlobal('alert', alert);
    const { container, bridge } = await openSheet();
    const wake = container.querySelector('input[value="wake"]');
    change(wake, true);
    await settle();
    expect(bridge.callsOf('choose_voice_mode').at(-1).args).toEqual({ mode: 'wake' });
    bridge.fail('choose_voice_mode', 'The voice loop is not running.');
    const free = container.querySelector('input[value="handsfree"]');
    change(free, true);
    await settle();
    expect(alert).toHaveBeenCalledWith('The voice loop is not running.');
    expect(free.checked).toBe(true);
  });

  test('the download shows progress, and a failed download brings the button back', async () => {
    const { $, bridge } = await openSheet({ voice_status: { ...STATUS, mode: 'wake' } });
    const pending = bridge.defer('prepare_voice');
    $('#vfget').click();
    expect($('#vfget').hidden).toBe(true);
    expect($('#vfmeter').hidden).toBe(false);
    expect($('#vfbar').style.width).toBe('0%');
    bridge.emit('voice-assets', { stage: 'speech model', pct: 42 });
    expect($('#vfbar').style.width).toBe('42%');
    expect($('#vfmsg').textContent).toBe('speech model');
    pending[0].reject('Download of the speech model stalled. Check your connection and try again.');
    await settle();
    expect($('#vfmsg').textContent).toBe('Download of the speech model stalled. Check your connection and try again.');
    expect($('#vfget').hidden).toBe(false);
    expect($('#vfmeter').hidden).toBe(true);
    $('#vfget').click();
    expect(bridge.callsOf('prepare_voice')).toHaveLength(2);
  });
});

describe('languages', () => {
  test('more than the maximum is refused; unchecking all sends an empty list', async () => {
    const { $, bridge } = await openSheet();
    const boxes = () => [...$('#langs').querySelectorAll('input')];
    change(boxes()[1], true);
    await settle();
    expect(bridge.callsOf('set_languages').at(-1).args).toEqual({ languages: ['English', 'German'] });
    change(boxes()[2], true);
    await settle();
    expect(boxes()[2].checked).toBe(false);
    expect($('#langmsg').textContent).toBe('Pick up to 2 languages.');
    expect(bridge.callsOf('set_languages')).toHaveLength(1);
    change(boxes()[0], false);
    await settle();
    change(boxes()[1], false);
    await settle();
    expect(bridge.callsOf('set_languages').at(-1).args).toEqual({ languages: [] });
  });

  test('a refused change toggles the chip back; a failed load says why', async () => {
    const { $, bridge } = await openSheet();
    bridge.fail('set_languages', 'Can’t reach Kelo. Check your connection and try again.');
    const german = $('#langs').querySelectorAll('input')[1];
    change(german, true);
    await settle();
    expect(german.checked).toBe(false);
    expect($('#langmsg').textContent).toBe('Can’t reach Kelo. Check your connection and try again.');

    const other = await openSheet({ get_languages: () => { throw 'Sign in to Kelo first.'; } });
    expect(other.$('#langmsg').textContent).toBe("Couldn't load your languages: Sign in to Kelo first.");
    expect(other.$('#langs').children).toHaveLength(0);
  });
});

describe('toggles and devices', () => {
  test.each([
    ['#speak', 'speak_replies'],
    ['#auto', 'autostart'],
  ])('%s saves %s alone, and a failure puts it back with the reason', async (id, name) => {
    const { $, bridge } = await openSheet();
    change($(id), false);
    await settle();
    expect(bridge.callsOf('set_prefs').at(-1).args).toEqual({ update: { [name]: false } });
    bridge.fail('set_prefs', 'Could not save.');
    change($(id), true);
    await settle();
    expect($(id).checked).toBe(false);
    expect($('#err').hidden).toBe(false);
    expect($('#err').textContent).toBe('Could not save.');
  });

  test('choosing “System default” sends the empty text; a failure alerts and keeps the choice', async () => {
    const alert = vi.fn();
    vi.stubGlobal('alert', alert);
    const { $, bridge } = await openSheet({ get_prefs: prefs({ input_device: 'USB Headset' }) });
    expect($('#input-device').value).toBe('USB Headset');
    change($('#input-device'), '');
    await settle();
    expect(bridge.callsOf('set_prefs').at(-1).args).toEqual({ update: { input_device: '' } });
    bridge.fail('set_prefs', 'No such speaker.');
    change($('#output-device'), 'Speakers');
    await settle();
    expect(bridge.callsOf('set_prefs').at(-1).args).toEqual({ update: { output_device: 'Speakers' } });
    expect(alert).toHaveBeenCalledWith('No such speaker.');
    expect($('#output-device').value).toBe('Speakers');
  });
});

describe('talk shortcut', () => {
  test('keys pressed in the field are recorded and saved when the field is left', async () => {
    const { $, bridge } = await openSheet();
    const field = $('#hotkey');
    key(field, { key: 'Control', code: 'ControlLeft', ctrlKey: true });
    expect(field.value).toBe('Ctrl+…');
    const press = key(field, { key: 'K', code: 'KeyK', ctrlKey: true, altKey: true });
    expect(press.defaultPrevented).toBe(true);
    expect(field.value).toBe('Ctrl+Alt+K');
    field.dispatchEvent(new Event('blur'));
    await settle();
    expect(bridge.callsOf('set_prefs').at(-1).args).toEqual({ update: { hotkey: 'CommandOrControl+Alt+K' } });
    expect(field.value).toBe('Ctrl+Alt+K');
  });

  test.each([
    ['the same keys again', { key: ' ', code: 'Space', ctrlKey: true, shiftKey: true }],
    ['nothing pressed', null],
    ['Escape after a recording', 'escape'],
  ])('%s sends nothing and shows the saved shortcut', async (_, press) => {
    const { $, bridge } = await openSheet();
    const field = $('#hotkey');
    if (press === 'escape') {
      key(field, { key: 'J', code: 'KeyJ', ctrlKey: true });
      key(field, { key: 'Escape', code: 'Escape' });
    } else if (press) {
      key(field, press);
    }
    field.dispatchEvent(new Event('blur'));
    await settle();
    expect(bridge.callsOf('set_prefs')).toHaveLength(0);
    expect(field.value).toBe('Ctrl+Shift+Space');
  });

  test('a refused shortcut restores the last saved one and shows the refusal; a saved one becomes the last', async () => {
    const { $, bridge } = await openSheet();
    const field = $('#hotkey');
    key(field, { key: '1', code: 'Digit1', ctrlKey: true, shiftKey: true });
    expect(field.value).toBe('Ctrl+Shift+1');
    field.dispatchEvent(new Event('blur'));
    await settle();
    expect(bridge.callsOf('set_prefs').at(-1).args).toEqual({ update: { hotkey: 'CommandOrControl+Shift+1' } });

    bridge.fail('set_prefs', "Couldn't use that shortcut (another app may own it): taken");
    key(field, { key: 'F5', code: 'F5', metaKey: true });
    expect(field.value).toBe('Super+F5');
    field.dispatchEvent(new Event('blur'));
    await settle();
    expect(field.value).toBe('Ctrl+Shift+1');
    expect($('#err').textContent).toBe("Couldn't use that shortcut (another app may own it): taken");
  });

  test('an ordinary key alone is not taken as a shortcut; a function key is', async () => {
    const { $ } = await openSheet();
    const field = $('#hotkey');
    key(field, { key: 'K', code: 'KeyK', shiftKey: true });
    expect(field.value).toBe('Ctrl+Shift+Space');
    expect($('#err').hidden).toBe(false);
    expect($('#err').textContent).toBe('Hold Ctrl, Alt or Super with that key, so it still types everywhere else.');
    key(field, { key: 'F9', code: 'F9' });
    expect(field.value).toBe('F9');
    expect($('#err').hidden).toBe(true);
  });

  test('Tab leaves the field and typed text does not enter it', async () => {
    const { $ } = await openSheet();
    const field = $('#hotkey');
    expect(key(field, { key: 'Tab', code: 'Tab' }).defaultPrevented).toBe(false);
    const typing = new InputEvent('beforeinput', { bubbles: true, cancelable: true, data: 'x', inputType: 'insertText' });
    field.dispatchEvent(typing);
    expect(typing.defaultPrevented).toBe(true);
  });
});

describe('shortcut words', () => {
  test.each([
    ['CommandOrControl+Shift+Space', 'Ctrl+Shift+Space'],
    ['Super+Alt+k', 'Alt+Super+K'],
    ['Cmd+Option+F12', 'Alt+Super+F12'],
    ['Control++', 'Ctrl++'],
    ['Ctrl+ArrowUp', 'Ctrl+Up'],
    ['', ''],
  ])('%s reads %s', async (accelerator, words) => {
    const { shortcutWords } = await load('views/shortcut-keys.js');
    expect(shortcutWords(accelerator)).toBe(words);
  });
});

describe('microphone test', () => {
  async function startTest(commands) {
    const opened = await openSheet(commands);
    opened.$('#testmic').click();
    await settle();
    return opened;
  }

  test('the meter follows the level; the hint says when Kelo hears you', async () => {
    const { $, bridge } = await startTest();
    expect(bridge.callsOf('mic_test').map((c) => c.args)).toEqual([{ on: true }]);
    expect($('#testmic').textContent).toBe('Stop test');
    expect($('#meterhint').textContent).toBe('Say something…');
    bridge.emit('mic-level', { active: true, rms: 100, peak: 300, threshold: 400, device: 'USB Headset' });
    expect($('#meterhint').textContent).toBe('USB Headset: Too quiet so far. Speak normally; if the bar barely moves, pick another microphone above.');
    expect(Number.parseFloat($('#metermark').style.left)).toBeCloseTo(36.2, 1);
    bridge.emit('mic-level', { active: true, rms: 400, peak: 900, threshold: 400, device: null });
    expect($('#meterhint').textContent).toBe('Getting there — speak up or move closer.');
    expect($('#meterbar').classList.contains('hot')).toBe(false);
    bridge.emit('mic-level', { active: false });
    bridge.emit('mic-level', { active: true, rms: null, peak: 0, threshold: 400 });
    expect($('#meterhint').textContent).toBe('Getting there — speak up or move closer.');
    bridge.emit('mic-level', { active: true, rms: 2000, peak: 9000, threshold: 400, device: null });
    expect($('#meterbar').classList.contains('hot')).toBe(true);
    bridge.emit('mic-level', { active: true, rms: 10, peak: 20, threshold: 400, device: null });
    expect($('#meterhint').textContent).toBe('✓ Kelo can hear you.');
    expect($('#meterbar').classList.contains('hot')).toBe(false);
  });

  test('the held level decays, so a quiet spell reads as quiet again', async () => {
    const { $, bridge } = await startTest();
    bridge.emit('mic-level', { active: true, rms: 300, peak: 900, threshold: 400 });
    expect($('#meterhint').textContent).toBe('Getting there — speak up or move closer.');
    await vi.advanceTimersByTimeAsync(2000); // 300 × 0.85^10 ≈ 59
    bridge.emit('mic-level', { active: true, rms: 20, peak: 40, threshold: 400 });
    expect($('#meterhint').textContent).toContain('Too quiet so far.');
  });

  test('the button stops the test: the meter hides, the hint stays and the microphone closes', async () => {
    const { $, bridge } = await startTest();
    bridge.emit('mic-level', { active: true, rms: 900, peak: 900, threshold: 400 });
    $('#testmic').click();
    await settle();
    expect(bridge.callsOf('mic_test').map((c) => c.args)).toEqual([{ on: true }, { on: false }]);
    expect(bridge.listenerCount('mic-level')).toBe(0);
    expect($('#meter').hidden).toBe(true);
    expect($('#meterhint').hidden).toBe(false);
    expect($('#testmic').textContent).toBe('Test microphone');
  });

  test('a test that cannot start says why and leaves nothing running', async () => {
    const { $, bridge } = await startTest({ mic_test: ({ on }) => { if (on) throw 'This part of Kelo isn’t in this build yet.'; return null; } });
    await settle();
    expect($('#meterhint').textContent).toBe('This part of Kelo isn’t in this build yet.');
    expect($('#testmic').textContent).toBe('Test microphone');
    expect(bridge.listenerCount('mic-level')).toBe(0);
  });
});

describe('teardown', () => {
  test.each([
    ['the close button', ($) => $('#cancel').click()],
    ['the backdrop', ($) => $('#bd').click()],
  ])('closing by %s stops the microphone test and every subscription', async (_, closeIt) => {
    const { $, bridge, container } = await openSheet();
    $('#testmic').click();
    await settle();
    closeIt($);
    await settle();
    expect(bridge.callsOf('mic_test').at(-1).args).toEqual({ on: false });
    for (const event of ['mic-level', 'voice-status', 'voice-assets']) expect(bridge.listenerCount(event)).toBe(0);
    expect(container.innerHTML).toBe('');
  });

  test('signing out with the sheet open closes the microphone and the sheet goes with the view', async () => {
    const { $, bridge, container } = await openSheet({
      sign_out: (args, controller) => {
        setTimeout(() => controller.emit('session-expired'), 0);
        return null;
      },
    });
    const { resetView } = await load('view.js');
    $('#testmic').click();
    await settle();
    $('#out').click();
    expect(bridge.callsOf('mic_test').at(-1).args).toEqual({ on: false });
    // What boot does when the session ends: the view and everything it opened goes.
    resetView();
    await settle();
    expect(container.innerHTML).toBe('');
    for (const event of ['mic-level', 'voice-status', 'voice-assets']) expect(bridge.listenerCount(event)).toBe(0);
    expect(bridge.callsOf('mic_test').filter((c) => c.args.on === false)).toHaveLength(1);
  });

  test('"Change on the web" that cannot open says why', async () => {
    const sentence = 'There is no web browser to open links with.';
    const { $ } = await openSheet({
      open_url: () => {
        throw sentence;
      },
    });
    $('#appearance-open').click();
    await settle(10);
    expect($('#appearance-text').textContent).toBe(sentence);
  });

  test('a sign-out the shell refuses is said in the sheet, which stays open', async () => {
    const sentence = 'Kelo couldn’t remove your sign-in from the keychain. Unlock it and try again.';
    const { $, container } = await openSheet({
      sign_out: () => {
        throw sentence;
      },
    });
    $('#out').click();
    await settle(10);
    expect([$('#out-err').hidden, $('#out-err').textContent]).toEqual([false, sentence]);
    expect(container.querySelector('#out')).not.toBe(null);
  });

  test('a test still starting when the sheet closes is stopped once it has started', async () => {
    const { $, bridge } = await openSheet();
    $('#testmic').click();
    $('#cancel').click();
    await settle();
    expect(bridge.listenerCount('mic-level')).toBe(0);
    expect(bridge.callsOf('mic_test').map((c) => c.args)).toEqual([{ on: false }]);
  });

  test('opening the sheet again closes the open one first', async () => {
    const { $, bridge, settings, container } = await openSheet();
    $('#testmic').click();
    await settle();
    await settings.openSettingsSheet(container, SERVER);
    await settle();
    expect(bridge.callsOf('mic_test').at(-1).args).toEqual({ on: false });
    expect(bridge.listenerCount('voice-status')).toBe(1);
    expect(bridge.listenerCount('voice-assets')).toBe(1);
    expect(container.querySelectorAll('aside.sheet')).toHaveLength(1);
    const { viewCleanups } = await load('view.js');
    expect(viewCleanups).toHaveLength(1);
    settings.closeSettingsSheet();
    expect(viewCleanups).toHaveLength(0);
    expect(container.innerHTML).toBe('');
  });

  test('closing during a voice sample stops the playback', async () => {
    const { $, bridge } = await openSheet({
      voice_options: {
        agent_name: 'Nova',
        openai_available: true,
        current: { provider: 'openai', voice: 'marin', name: 'Marin' },
        openai_voices: [{ id: 'marin', name: 'Marin', description: 'Warm' }],
      },
      preview_voice: () => new Promise(() => {}),
    });
    await settle();
    $('[data-kvp-play]').click();
    await settle();
    expect(bridge.callsOf('preview_voice')).toHaveLength(1);
    $('#cancel').click();
    await settle();
    expect(bridge.callsOf('stop_speaking').length).toBeGreaterThan(0);
    expect(bridge.listenerCount('voice-preview')).toBe(1); // the sample's own subscription ends when it settles
  });
});

describe('computer access', () => {
  test('turning access off clears and disables the others before the three are sent together', async () => {
    const { $, bridge } = await openSheet({ get_prefs: prefs({ computer_access: true, data_access: true }) });
    expect($('#da').disabled).toBe(false);
    const pending = bridge.defer('set_prefs');
    change($('#ca'), false);
    expect($('#da').checked).toBe(false);
    expect($('#da').disabled).toBe(true);
    expect($('#aa').disabled).toBe(true);
    expect(bridge.callsOf('set_prefs').at(-1).args).toEqual({ update: { computer_access: false, data_access: false, auto_approve_checks: true } });
    pending[0].resolve(prefs({ computer_access: false, data_access: false, auto_approve_checks: false }));
    await settle();
    expect($('#aa').checked).toBe(false);
  });

  test('a refused change alerts and leaves the boxes as set', async () => {
    const alert = vi.fn();
    vi.stubGlobal('alert', alert);
    const { $, bridge } = await openSheet();
    bridge.fail('set_prefs', 'Could not save.');
    change($('#ca'), true);
    await settle();
    expect(alert).toHaveBeenCalledWith('Could not save.');
    expect($('#ca').checked).toBe(true);
    expect($('#da').disabled).toBe(false);
  });

  test('recent requests show every status in words', async () => {
    const statuses = ['blocked', 'waiting', 'running', 'denied', 'timed out', 'cancelled', 'done', 'failed', 'paused'];
    const entries = statuses.map((status, i) => ({ id: `t${i}`, kind: 'run_command', detail: `<cmd ${i}>`, reason: '', status, at: '2026-12-17T09:30:12.250000Z' }));
    const { $ } = await openSheet({ computer_activity: entries });
    expect($('#calog').hidden).toBe(false);
    const lines = [...$('#calist').querySelectorAll('li span')].map((s) => s.textContent.split(' · ')[1]);
    expect(lines).toEqual(['Blocked', 'Waiting', 'Running', 'Declined', 'Timed out', 'Cancelled', 'Done', 'Failed', 'paused']);
    expect($('#calist code').textContent).toBe('<cmd 0>');
  });

  test('no activity, or a failed read, leaves the list hidden', async () => {
    const { $ } = await openSheet({ computer_activity: () => { throw 'busy'; } });
    expect($('#calog').hidden).toBe(true);
  });
});

describe('reset this computer', () => {
  test.each([
    ['RESET THIS COMPUTER', true],
    ['reset this computer', false],
    ['RESET THIS COMPUTER ', false],
    ['RESET', false],
  ])('the phrase %j enables the button: %s', async (phrase, enabled) => {
    const { $ } = await openSheet();
    $('#localresetphrase').value = phrase;
    $('#localresetphrase').dispatchEvent(new Event('input'));
    expect($('#localreset').disabled).toBe(!enabled);
  });

  test('a reset stops the microphone test first; a refusal alerts and enables the button again', async () => {
    const alert = vi.fn();
    vi.stubGlobal('alert', alert);
    const { $, bridge } = await openSheet();
    bridge.fail('reset_computer', 'Finish saving your meeting before resetting this computer.');
    $('#testmic').click();
    await settle();
    $('#localresetphrase').value = 'RESET THIS COMPUTER';
    $('#localresetphrase').dispatchEvent(new Event('input'));
    $('#localreset').click();
    expect($('#localreset').disabled).toBe(true);
    const order = bridge.calls.map((c) => c.command).filter((c) => c === 'mic_test' || c === 'reset_computer');
    expect(order).toEqual(['mic_test', 'mic_test', 'reset_computer']);
    await settle();
    expect(alert).toHaveBeenCalledWith('Finish saving your meeting before resetting this computer.');
    expect($('#localreset').disabled).toBe(false);
  });
});

describe('appearance', () => {
  test.each([
    [{ character: null, icon: null, theme: null }, "Nova's own character, Nova's colors."],
    [{ character: { main: 'fox.glb' }, icon: { version: 'a1' }, theme: { source: 'character' } }, 'Your own character (fox.glb), colors from your character and your icon.'],
    [{ character: null, icon: null, theme: { source: 'accent' } }, "Nova's own character, colors you chose."],
  ])('the summary of %j', async (record, line) => {
    const { $ } = await openSheet({ appearance: record });
    expect($('#appearance-text').textContent).toBe(`${line}Upload a character or icon, or pick colors, in the dashboard under Setup → Appearance.`);
  });

  test('an unreadable appearance says so; “Change on the web” opens the dashboard', async () => {
    const { $, bridge } = await openSheet({ appearance: () => { throw 'Sign in to Kelo first.'; }, open_url: null });
    expect($('#appearance-text').textContent).toBe("Appearance isn't available right now.");
    $('#appearance-open').click();
    expect(bridge.callsOf('open_url').at(-1).args).toEqual({ url: `${SERVER}/dashboard/appearance` });
  });
});
