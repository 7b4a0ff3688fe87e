import { describe, expect, test, vi } from 'vitest';
import { load, presence, settle } from '../harness/page.js';
import { $, $$, AWAKE, NO_MEETING, mountMain, toast, typeAndSend } from '../harness/main-view.js';

describe('the voice status line', () => {
  test.each([
    ['push, awake', {}, 'kelo.example.org', false, ''],
    ['wake, phrase not ready', { mode: 'wake' }, 'kelo.example.org', false, ''],
    ['wake, not ready, with a reason', { mode: 'wake', reason: 'Download the voice files in Settings to use “Hey Kelo”.' }, 'Download the voice files in Settings to use “Hey Kelo”.', false, 'Download the voice files in Settings to use “Hey Kelo”.'],
    ['wake, ready', { mode: 'wake', wake_ready: true, wake_note: 'A shorter phrase is used.' }, 'Listening for “Hey Kelo”', true, 'A shorter phrase is used.'],
    ['wake, ready, microphone problem', { mode: 'wake', wake_ready: true, reason: 'No microphone.' }, 'No microphone.', false, 'No microphone.'],
    ['hands-free', { mode: 'handsfree' }, 'Hands-free: just start talking', true, ''],
    ['hands-free standby, phrase ready', { mode: 'handsfree', rest: 'standby', wake_ready: true }, 'Paused. Say “Hey Kelo” or press Ctrl+Shift+Space', false, ''],
    ['hands-free standby', { mode: 'handsfree', rest: 'standby' }, 'Paused. Press Ctrl+Shift+Space or the mic to resume', false, ''],
    ['push standby', { rest: 'standby' }, 'kelo.example.org', false, ''],
    ['asleep', { mode: 'wake', rest: 'asleep', wake_ready: true }, 'Sleeping. Press Ctrl+Shift+Space or the mic to wake me', false, ''],
  ])('%s', async (_, change, text, lit, tooltip) => {
    await mountMain({ voice_status: { ...AWAKE, ...change } });
    expect($('#wake').textContent).toBe(text);
    expect($('#wake .dot').classList.contains('on')).toBe(lit);
    expect($('#wake').title).toBe(tooltip);
    expect((await presence()).rest).toBe(change.rest === 'asleep' ? 'sleeping' : undefined);
  });

  test('events update it, the wake word, the name and the talk shortcut', async () => {
    const { bridge } = await mountMain({ get_prefs: { hotkey: 'Alt+K' } });
    expect($('#talkkey').textContent).toBe('Alt+K');
    bridge.emit('voice-status', { ...AWAKE, mode: 'handsfree', rest: 'asleep', wake_phrase: 'Hey <Nova>', agent_name: 'Nova' });
    expect($('#wake').textContent).toBe('Sleeping. Press Alt+K or the mic to wake me');
    expect($('#wakeword').textContent).toBe('Hey <Nova>');
    expect($('#agent').textContent).toBe('Nova');
    expect((await presence()).rest).toBe('sleeping');
    // A rename on the web reaches the message box too, not only the header.
    bridge.emit('voice-status', { ...AWAKE, agent_name: 'Aria' });
    expect([$('#agent').textContent, $('#msg').placeholder, $('#msg').getAttribute('aria-label')]).toEqual(['Aria', 'Message Aria', 'Message Aria']);
  });

  test.each([
    [{ mode: 'wake', wake_ready: true }, 'Say “Hey Kelo” or type below.'],
    [{ mode: 'wake', wake_ready: false }, 'Type below, or use the talk key.'],
    [{ mode: 'push', wake_ready: false }, 'Type below, or use the talk key.'],
    [{ mode: 'handsfree', wake_ready: false }, 'Just start talking, or type below.'],
  ])('the empty state invites what works in %o', async (change, sentence) => {
    const { bridge } = await mountMain();
    bridge.emit('voice-status', { ...AWAKE, ...change });
    const shown = [...document.querySelectorAll('#say-wake, #say-other')].filter((el) => !el.hidden);
    expect(shown.map((el) => el.textContent)).toEqual([sentence]);
  });

  test('a typed message clears the sleep mark and the status brings it back afterwards', async () => {
    const { bridge } = await mountMain({ voice_status: { ...AWAKE, rest: 'asleep' } });
    const pending = bridge.defer('chat');
    typeAndSend('wake up');
    await settle(20);
    expect((await presence()).rest).toBeUndefined();
    pending[0].resolve({ reply: 'hi', conversation_id: null, pending_action: null });
    await settle(20);
    expect((await presence()).rest).toBe('sleeping');
  });

  test('failures of the first answers are quiet', async () => {
    await mountMain({
      voice_status: () => {
        throw 'no';
      },
      get_prefs: () => {
        throw 'no';
      },
      latest_briefs: () => {
        throw 'no';
      },
      meeting_state: () => {
        throw 'no';
      },
    });
    expect($('#wake').textContent).toBe('kelo.example.org');
    expect(toast()).toBe(null);
  });
});

describe('talking', () => {
  test('the talk button stops speech and listens, or cancels while listening', async () => {
    const { bridge } = await mountMain({ start_listening: null });
    $('#mic').click();
    await settle(10);
    expect(bridge.calls.map((c) => c.command).filter((c) => /listening|speaking/.test(c))).toEqual(['stop_speaking', 'start_listening']);
    bridge.emit('listen-state', { state: 'listening', detail: null });
    expect($('#mic').classList.contains('live')).toBe(true);
    expect($('#mic').getAttribute('aria-label')).toBe('Cancel recording');
    expect((await presence()).voice).toBe('listening');
    $('#mic').click();
    await settle(10);
    expect(bridge.callsOf('cancel_listening')).toHaveLength(1);
  });

  test('a failure is told', async () => {
    const { bridge } = await mountMain();
    bridge.fail('start_listening', 'Sign in to Kelo first.');
    $('#mic').click();
    await settle(10);
    expect(toast()).toEqual({ text: 'Sign in to Kelo first.', error: true });
  });

  test.each([
    ['idle', false, false, false, 'Talk to Kelo', undefined],
    ['listening', true, false, false, 'Cancel recording', 'listening'],
    ['thinking', false, true, true, 'Interrupt and talk', 'thinking'],
    ['speaking', false, true, true, 'Interrupt and talk', 'speaking'],
  ])('listen-state %s', async (state, live, wait, stop, label, shown) => {
    const { bridge } = await mountMain();
    bridge.emit('listen-state', { state: 'thinking', detail: null });
    bridge.emit('listen-state', { state, detail: null });
    expect($('#mic').classList.contains('live')).toBe(live);
    expect($('#mic').classList.contains('wait')).toBe(wait);
    expect($('#stop-run').hidden).toBe(!stop);
    expect($('#mic').title).toBe(label);
    expect((await presence()).voice).toBe(shown);
  });

  test('a turn shows its transcript and reply; a result for another turn or after typing is dropped', async () => {
    const { bridge } = await mountMain({ chat: { reply: 'typed reply', conversation_id: null, pending_action: null } });
    const result = (id, extra = {}) => ({
      transcript: 'what time is it',
      reply: 'Half past <ten>',
      conversation_id: null,
      audio_b64: null,
      pending_action: null,
      end_conversation: false,
      sleep: false,
      request_id: id,
      ...extra,
    });
    bridge.emit('voice-result', result('v0'));
    expect($('.msg')).toBe(null);
    bridge.emit('voice-turn-started', { request_id: 'v1' });
    bridge.emit('voice-result', result('v2'));
    expect($('.msg')).toBe(null);
    bridge.emit('voice-result', result('v1'));
    expect($$('.msg').map((m) => m.className)).toEqual(['msg me', 'msg kelo']);
    expect($('.msg.kelo .reply-body').textContent).toBe('Half past <ten>');
    expect($('[data-regenerate]')).not.toBe(null);

    bridge.emit('voice-turn-started', { request_id: 'v3' });
    typeAndSend('never mind');
    await settle(20);
    bridge.emit('voice-result', result('v3'));
    expect($$('.msg')).toHaveLength(4);

    bridge.emit('voice-turn-started', { request_id: 'v4' });
    bridge.emit('voice-result', result('v4', { transcript: '', pending_action: { action_id: 'x', tool_name: 'do_it', summary: '' } }));
    expect($$('.msg').at(-1).classList.contains('approve')).toBe(true);
    expect($$('.msg')).toHaveLength(5);
  });

  test('a voice error is told with an error reaction; open-settings opens the sheet', async () => {
    const { bridge } = await mountMain();
    bridge.emit('voice-error', { message: "I didn't hear anything, try again." });
    expect(toast()).toEqual({ text: "I didn't hear anything, try again.", error: true });
    expect((await presence()).reaction).toBe('error');
    bridge.emit('open-settings', null);
    await settle(5);
    expect($('#settings').children.length).toBeGreaterThan(0);
  });
});

describe('meetings', () => {
  test.each([
    [65, '1:05'],
    [3725, '62:05'],
    [-5, '0:00'],
  ])('a meeting started %i s ago reads %s', async (seconds, shown) => {
    const { meetingClock } = await load('views/main/voice.js');
    expect(meetingClock(1_000_000 - seconds * 1000, 1_000_000)).toBe(shown);
    expect(meetingClock(undefined, 1_000_000)).toBe('0:00');
  });

  test('the bar follows the meeting state with its clock, and Stop stops it', async () => {
    vi.setSystemTime(1_000_000);
    const { bridge } = await mountMain({
      meeting_state: { ...NO_MEETING, active: true, title: 'Standup <daily>', started_ms: 1_000_000 - 65_000 },
      stop_meeting: NO_MEETING,
    });
    expect($('#meetbar').hidden).toBe(false);
    expect($('#meetbar').textContent).toBe('Taking notesStandup <daily> · 1:05Stop');
    expect($('#meetbar').title).toBe('Recording your microphone only. On calls, use speakers, or send Kelo into the call from the dashboard.');
    expect($('#notes').classList.contains('live')).toBe(true);
    expect((await presence()).meeting).toBe('listening');
    await vi.advanceTimersByTimeAsync(2000);
    expect($('#meetbar .muted').textContent).toBe('Standup <daily> · 1:07');
    $('#meetbar button').click();
    expect(bridge.callsOf('stop_meeting')).toHaveLength(1);

    bridge.emit('meeting-state', { ...NO_MEETING, saving: true });
    expect($('#meetbar').textContent).toBe('Saving the recordingKelo writes the notes next.');
    expect((await presence()).meeting).toBe('writing');
    expect($('#notes').classList.contains('live')).toBe(false);
    await vi.advanceTimersByTimeAsync(2000);
    expect($('#meetbar').textContent).toBe('Saving the recordingKelo writes the notes next.');

    bridge.emit('meeting-state', { ...NO_MEETING, error: 'Some parts could not be uploaded.' });
    expect($('#meetbar').hidden).toBe(true);
    expect(toast()).toEqual({ text: 'Some parts could not be uploaded.', error: true });
    expect((await presence()).meeting).toBeUndefined();
  });

  test('Stop shows the saving state at once, and an ended upload says where the notes come', async () => {
    const { bridge } = await mountMain({ stop_meeting: { ...NO_MEETING, saving: true } });
    bridge.emit('meeting-state', { ...NO_MEETING, active: true, title: 'Standup', started_ms: Date.now() });
    $('#meetbar button').click();
    await settle(10);
    expect($('#meetbar b').textContent).toBe('Saving the recording');
    bridge.emit('meeting-state', { ...NO_MEETING });
    expect([$('#meetbar').hidden, $('#meetbar').textContent]).toEqual([false, 'Recording savedThe notes arrive as a brief in a minute or two.']);
    expect((await presence()).meeting).toBeUndefined();
    await vi.advanceTimersByTimeAsync(8000);
    expect($('#meetbar').hidden).toBe(true);
  });

  test('the notes button starts or stops by the current state', async () => {
    const { bridge } = await mountMain({ start_meeting: NO_MEETING, stop_meeting: NO_MEETING });
    $('#notes').click();
    await settle(10);
    expect(bridge.callsOf('start_meeting').map((c) => c.args)).toEqual([{ title: null }]);
    bridge.handle('meeting_state', { ...NO_MEETING, active: true });
    $('#notes').click();
    await settle(10);
    expect(bridge.callsOf('stop_meeting')).toHaveLength(1);
    bridge.fail('meeting_state', 'Recording was not started.');
    $('#notes').click();
    await settle(10);
    expect(toast()).toEqual({ text: 'Recording was not started.', error: true });
    // A start right after the refusal takes the refusal away.
    bridge.emit('meeting-state', { ...NO_MEETING, active: true, started_ms: Date.now() });
    expect(toast()).toBeNull();
  });
});

const NOTICE = { id: 'n1', kind: 'other', title: 'Morning <brief>', text: 'Three **things** today', at: '2026-12-17T08:00:00Z', speak: false, impact: 1 };

describe('briefs', () => {
  test('every brief of a pass is reachable, not only the one announced', async () => {
    const older = { ...NOTICE, id: 'n0', title: 'Meeting notes: design review' };
    const { bridge } = await mountMain({ latest_briefs: [] });
    bridge.handle('latest_briefs', [{ ...NOTICE, id: 'n2', title: 'Newest' }, older]);
    bridge.emit('brief', { ...NOTICE, id: 'n2', title: 'Newest' });
    await settle(10);
    expect($('.brief-head b').textContent).toBe('Newest');
    expect($('.brief-count').textContent).toBe('1 of 2');
    $$('#brief button').at(-1).click();
    expect($('.brief-head b').textContent).toBe('Meeting notes: design review');
    $$('#brief button').at(-1).click();
    expect($('#brief').hidden).toBe(true);
    // A dismissed brief does not come back with the next pass.
    bridge.emit('brief', { ...NOTICE, id: 'n3', title: 'Later still' });
    await settle(10);
    expect($('.brief-count').textContent).toBe('');
  });

  test.each([
    ['news_alert', ['Read aloud', 'Later', 'Dismiss']],
    ['meeting_agenda', ['Read aloud', 'Take notes', 'Dismiss']],
    ['other', ['Read aloud', 'Dismiss']],
  ])('a brief of kind %s has %o', async (kind, buttons) => {
    await mountMain({ latest_briefs: [{ ...NOTICE, kind }, { ...NOTICE, title: 'older' }] });
    expect($('#brief').hidden).toBe(false);
    expect($('.brief-head b').textContent).toBe('Morning <brief>');
    expect($('.brief-head .muted').textContent).toBe(new Date(NOTICE.at).toLocaleString());
    expect($('.brief-text').innerHTML).toBe('<p>Three <strong>things</strong> today</p>');
    expect($$('#brief button').map((b) => b.textContent)).toEqual(buttons);
  });

  test('Read aloud follows the read-aloud state, and Dismiss stops the reading', async () => {
    const { bridge } = await mountMain({ latest_briefs: [NOTICE], speak_text: null, pause_speaking: null, resume_speaking: null });
    $('#readctl button').click();
    await settle(5);
    expect(bridge.callsOf('speak_text').map((c) => c.args)).toEqual([{ text: 'Three **things** today' }]);
    const controls = () => $$('#readctl button').map((b) => [b.textContent, b.getAttribute('aria-label'), b.disabled]);
    bridge.emit('read-aloud', { state: 'loading' });
    expect(controls()).toEqual([['Loading…', 'Loading the audio', true], ['Stop', 'Stop reading aloud', false]]);
    bridge.emit('read-aloud', { state: 'playing' });
    expect(controls()).toEqual([['Pause', 'Pause reading aloud', false], ['Stop', 'Stop reading aloud', false]]);
    $('#readctl button').focus();
    $('#readctl button').click();
    await settle(5);
    expect(bridge.callsOf('pause_speaking')).toHaveLength(1);
    bridge.emit('read-aloud', { state: 'paused' });
    expect(controls()[0][0]).toBe('Resume');
    expect(document.activeElement.textContent).toBe('Resume');
    const stopsBefore = bridge.callsOf('stop_speaking').length;
    $$('#brief button').at(-1).click();
    expect($('#brief').hidden).toBe(true);
    expect(bridge.callsOf('stop_speaking')).toHaveLength(stopsBefore + 1);
  });

  test('a new brief is shown over the one before, which waits behind it; Later and Take notes close it', async () => {
    const { bridge } = await mountMain({ news_later: 'Saved for later.', start_meeting: NO_MEETING });
    bridge.emit('brief', { ...NOTICE, kind: 'news_alert' });
    bridge.emit('brief', { ...NOTICE, id: 'n2', kind: 'news_alert', title: 'Newer' });
    expect($('.brief-head b').textContent).toBe('Newer');
    expect($('.brief-count').textContent).toBe('1 of 2');
    $$('#brief button').find((b) => b.textContent === 'Later').click();
    await settle(10);
    expect(bridge.callsOf('news_later').map((c) => c.args)).toEqual([{ id: 'n2' }]);
    expect(toast()).toEqual({ text: 'Saved for later.', error: false });
    expect($('.brief-head b').textContent).toBe('Morning <brief>');
    expect($('.brief-count').textContent).toBe('');
    $$('#brief button').find((b) => b.textContent === 'Dismiss').click();
    expect($('#brief').hidden).toBe(true);

    bridge.emit('brief', { ...NOTICE, id: 'n4', kind: 'meeting_agenda', text: 'AGENDA FOR   Design review\n- mocks' });
    $$('#brief button').find((b) => b.textContent === 'Take notes').click();
    await settle(10);
    expect(bridge.callsOf('start_meeting').map((c) => c.args)).toEqual([{ title: 'Design review' }]);
    expect($('#brief').hidden).toBe(true);
  });
});
