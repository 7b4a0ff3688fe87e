import { describe, expect, test } from 'vitest';
import { fakeBridge, load, settle } from '../harness/page.js';

describe('commands', () => {
  test('invoke passes the name and argument object and resolves to the answer', async () => {
    const bridge = fakeBridge({ get_prefs: { hotkey: 'Ctrl+K' } });
    const { invoke } = await load('bridge.js');
    await expect(invoke('get_prefs')).resolves.toEqual({ hotkey: 'Ctrl+K' });
    expect(bridge.calls).toEqual([{ command: 'get_prefs', args: {} }]);
  });

  test('a rejection reaches the caller as the native sentence', async () => {
    const bridge = fakeBridge();
    bridge.fail('sign_out', 'Nope.');
    const { invoke } = await load('bridge.js');
    await expect(invoke('sign_out')).rejects.toBe('Nope.');
    await expect(invoke('no_such_command')).rejects.toBe('Command no_such_command not found');
  });

  test('without the shell bridge a call rejects instead of throwing', async () => {
    const { invoke, api } = await load('bridge.js');
    let result;
    expect(() => {
      result = api.session();
    }).not.toThrow();
    await expect(result).rejects.toBeInstanceOf(Error);
    await expect(invoke('session')).rejects.toThrow(/not ready/);
  });

  // Every page operation, the command it calls and the argument object it sends.
  const table = [
    ['session', [], 'session', {}],
    ['defaultServer', [], 'default_server', {}],
    ['openSignup', ['kelo.example.org'], 'open_signup', { serverUrl: 'kelo.example.org' }],
    ['signOut', [], 'sign_out', {}],
    ['resetComputer', [], 'reset_computer', {}],
    ['checkUpdate', [], 'check_update', { server: null }],
    ['installUpdate', [], 'install_update', { server: null }],
    ['openUrl', ['https://x.org'], 'open_url', { url: 'https://x.org' }],
    ['newConversation', [], 'new_conversation', {}],
    ['getPrefs', [], 'get_prefs', {}],
    ['setPrefs', [{ autostart: false }], 'set_prefs', { update: { autostart: false } }],
    ['startListening', [], 'start_listening', {}],
    ['stopSpeaking', [], 'stop_speaking', {}],
    ['pauseSpeaking', [], 'pause_speaking', {}],
    ['resumeSpeaking', [], 'resume_speaking', {}],
    ['voiceStatus', [], 'voice_status', {}],
    ['setVoiceMode', ['wake'], 'choose_voice_mode', { mode: 'wake' }],
    ['latestBriefs', [], 'latest_briefs', {}],
    ['stopMeeting', [], 'stop_meeting', {}],
    ['meetingState', [], 'meeting_state', {}],
    ['signIn', ['', 'a@b.c', ''], 'sign_in', { serverUrl: '', email: 'a@b.c', password: '' }],
    ['userInfo', [], 'user_info', {}],
    ['getLanguages', [], 'get_languages', {}],
    ['setLanguages', [['en', 'de']], 'set_languages', { languages: ['en', 'de'] }],
    ['regenerate', ['r1'], 'regenerate_reply', { requestId: 'r1' }],
    ['chat', ['hi'], 'chat', { message: 'hi', attachments: [], links: [], requestId: '' }],
    ['chat', ['hi', [{ name: 'a', mime: 'text/plain', data_b64: 'eA==' }], ['https://x.org'], 'r2'], 'chat',
      { message: 'hi', attachments: [{ name: 'a', mime: 'text/plain', data_b64: 'eA==' }], links: ['https://x.org'], requestId: 'r2' }],
    ['stopRun', ['run1'], 'stop_run', { runId: 'run1' }],
    ['interruptChat', ['r1'], 'interrupt_chat', { requestId: 'r1' }],
    ['conversations', [], 'conversations', {}],
    ['selectConversation', ['c1'], 'select_conversation', { conversationId: 'c1' }],
    ['confirm', ['a1', 'r1'], 'confirm', { actionId: 'a1', requestId: 'r1' }],
    ['decline', ['a1'], 'decline', { actionId: 'a1' }],
    ['newsLater', ['n1'], 'news_later', { id: 'n1' }],
    ['voiceOptions', [], 'voice_options', { pageToken: '' }],
    ['voiceOptions', ['p2'], 'voice_options', { pageToken: 'p2' }],
    ['saveVoice', [{ tts_voice: 'v' }], 'save_voice', { choices: { tts_voice: 'v' } }],
    ['previewVoice', [{ style: true }], 'preview_voice', { choices: { style: true } }],
    ['cancelListening', [], 'cancel_listening', {}],
    ['speakText', ['hello'], 'speak_text', { text: 'hello' }],
    ['prepareVoice', [], 'prepare_voice', {}],
    ['startMeeting', [], 'start_meeting', { title: null }],
    ['startMeeting', ['Standup'], 'start_meeting', { title: 'Standup' }],
    ['audioDevices', [], 'audio_devices', {}],
    ['micTest', [true], 'mic_test', { on: true }],
    ['approveTask', ['t1'], 'approve_task', { id: 't1' }],
    ['denyTask', ['t1'], 'deny_task', { id: 't1' }],
    ['computerActivity', [], 'computer_activity', {}],
    ['computerPending', [], 'computer_pending', {}],
  ];

  test.each(table)('api.%s(%j) calls %s with %j', async (operation, args, command, sent) => {
    const bridge = fakeBridge({ [command]: null });
    const { api } = await load('bridge.js');
    await api[operation](...args);
    expect(bridge.calls).toEqual([{ command, args: sent }]);
  });

  test('api has exactly one operation per command but the six invoked directly', async () => {
    const { api } = await load('bridge.js');
    expect(Object.keys(api)).toHaveLength(46);
    expect(new Set(table.map(([op]) => op)).size).toBe(46);
  });
});

describe('events', () => {
  test('listen subscribes with a callback id for any origin and resolves to a stop function', async () => {
    const bridge = fakeBridge();
    const { listen } = await load('bridge.js');
    const seen = [];
    const stop = await listen('voice-status', (message) => seen.push(message));
    const [call] = bridge.callsOf('plugin:event|listen');
    expect(call.args).toEqual({ event: 'voice-status', target: { kind: 'Any' }, handler: expect.any(Number) });
    bridge.emit('voice-status', { mode: 'push' });
    expect(seen).toEqual([{ event: 'voice-status', id: 1, payload: { mode: 'push' } }]);

    await stop();
    expect(bridge.callsOf('plugin:event|unlisten').map((c) => c.args)).toEqual([{ event: 'voice-status', eventId: 1 }]);
    expect(bridge.emit('voice-status', {})).toBe(0);
    expect(bridge.callbackCount()).toBe(0);
  });

  test('the callback is not once-only', async () => {
    const bridge = fakeBridge();
    const { onEvent } = await load('bridge.js');
    const seen = [];
    await onEvent('mic-level', (payload) => seen.push(payload));
    bridge.emit('mic-level', { active: true });
    bridge.emit('mic-level', { active: false });
    bridge.emit('session-expired');
    expect(seen).toEqual([{ active: true }, { active: false }]);
  });

  test('onEvent hands on the payload only, null for events without one', async () => {
    const bridge = fakeBridge();
    const { onEvent } = await load('bridge.js');
    const seen = [];
    await onEvent('session-expired', (payload) => seen.push(payload));
    bridge.emit('session-expired');
    expect(seen).toEqual([null]);
  });

  test('unlisten removes the local listener even when the native side fails', async () => {
    const bridge = fakeBridge();
    const { listen } = await load('bridge.js');
    const seen = [];
    const stop = await listen('brief', (m) => seen.push(m));
    bridge.fail('plugin:event|unlisten', 'gone');
    await expect(stop()).rejects.toBe('gone');
    bridge.emit('brief', { id: 1 });
    expect(seen).toEqual([]);
  });

  test('a stop function called twice unlistens once', async () => {
    const bridge = fakeBridge();
    const { listen } = await load('bridge.js');
    const stop = await listen('brief', () => {});
    await Promise.all([stop(), stop()]);
    expect(bridge.callsOf('plugin:event|unlisten')).toHaveLength(1);
  });

  test('a subscription the shell refuses rejects', async () => {
    const bridge = fakeBridge();
    bridge.fail('plugin:event|listen', 'Command plugin:event|listen not allowed by ACL');
    const { onEvent } = await load('bridge.js');
    await expect(onEvent('brief', () => {})).rejects.toBe('Command plugin:event|listen not allowed by ACL');
  });

  test('query finds the first match under a root', async () => {
    const { query } = await load('bridge.js');
    document.body.innerHTML = '<div id="a"><p class="x">1</p></div><p class="x">2</p>';
    expect(query('.x').textContent).toBe('1');
    expect(query('.y')).toBe(null);
    await settle();
  });
});
