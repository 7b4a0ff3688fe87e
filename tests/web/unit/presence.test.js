import { describe, expect, test, vi } from 'vitest';
import { fakeBridge, fakeReducedMotion, load, presence, settle } from '../harness/page.js';

describe('shown state', () => {
  test.each([
    ['an empty map', {}, 'idle'],
    ['only a name that is no state', { voice: 'dancing' }, 'idle'],
    ['chat thinking, voice listening', { chat: 'thinking', voice: 'listening' }, 'listening'],
    ['sleeping outranks everything', { chat: 'thinking', voice: 'listening', rest: 'sleeping' }, 'sleeping'],
    ['equal priorities: the earlier source wins', { meeting: 'listening', voice: 'speaking' }, 'listening'],
    ['success loses to any other state', { reaction: 'success', computer: 'working' }, 'working'],
    ['success beats idle', { reaction: 'success', app: 'idle' }, 'success'],
    ['waiting outranks speaking', { voice: 'speaking', 'approval:1': 'waiting' }, 'waiting'],
  ])('%s', async (_name, map, expected) => {
    const { shownPresence } = await load('presence.js');
    expect(shownPresence(map)).toBe(expected);
  });

  test('a source removed and added back goes to the end of the order', async () => {
    const { setPresence, shownPresence } = await load('presence.js');
    setPresence('listening', 'meeting');
    setPresence('speaking', 'voice');
    expect(shownPresence()).toBe('listening');
    setPresence(null, 'meeting');
    setPresence('listening', 'meeting');
    expect(shownPresence()).toBe('speaking');
  });

  test('a changed source keeps its place', async () => {
    const { setPresence, shownPresence } = await load('presence.js');
    setPresence('listening', 'meeting');
    setPresence('speaking', 'voice');
    setPresence('writing', 'meeting');
    setPresence('listening', 'meeting');
    expect(shownPresence()).toBe('listening');
  });

  test('setPresence with a name that is no state removes the source and still notifies', async () => {
    const { setPresence } = await load('presence.js');
    const events = vi.fn();
    window.addEventListener('kelo-presence', events);
    setPresence('listening', 'voice');
    setPresence('shouting', 'voice');
    expect(await presence()).toEqual({});
    expect(events).toHaveBeenCalledTimes(2);
  });

  test('the default source is app', async () => {
    const { setPresence } = await load('presence.js');
    setPresence('coding');
    expect(await presence()).toEqual({ app: 'coding' });
  });
});

describe('reactions', () => {
  test('success lasts 1800 ms', async () => {
    const { showReaction } = await load('presence.js');
    showReaction('success');
    vi.advanceTimersByTime(1799);
    expect((await presence()).reaction).toBe('success');
    vi.advanceTimersByTime(1);
    expect((await presence()).reaction).toBeUndefined();
  });

  test('a new reaction replaces the old one and restarts the time', async () => {
    const { showReaction } = await load('presence.js');
    showReaction('success');
    vi.advanceTimersByTime(1000);
    showReaction('error');
    vi.advanceTimersByTime(4999);
    expect((await presence()).reaction).toBe('error');
    vi.advanceTimersByTime(1);
    expect((await presence()).reaction).toBeUndefined();
  });
});

describe('character bus', () => {
  async function bus() {
    const { characterBus } = await load('presence.js');
    const seen = [];
    const stop = characterBus.subscribe((m) => seen.push(m));
    return { characterBus, seen, stop };
  }

  test('state messages only for the twelve states', async () => {
    const { characterBus, seen } = await bus();
    characterBus.setState('coding');
    characterBus.react('success');
    expect(() => characterBus.setState('dancing')).toThrow('Unknown Kelo state');
    expect(() => characterBus.react('')).toThrow('Unknown Kelo state');
    expect(seen).toEqual([
      { type: 'state', state: 'coding' },
      { type: 'state', state: 'success' },
    ]);
  });

  test.each([
    [2, 1],
    [-0.5, 0],
    [0.25, 0.25],
    [Number.NaN, 0],
  ])('audio amplitude %s is sent as %s', async (value, sent) => {
    const { characterBus, seen } = await bus();
    characterBus.setAudioAmplitude(value);
    expect(seen).toEqual([{ type: 'audio', amplitude: sent }]);
  });

  test.each([
    ['an element centred in the window', { left: 490, top: 340, width: 20, height: 20 }, 0, 0],
    ['an element centred on the top-left corner', { left: -10, top: -10, width: 20, height: 20 }, -1, 1],
    ['an element centred on the bottom-right corner', { left: 1000, top: 700, width: 0, height: 0 }, 1, -1],
  ])('lookAt %s', async (_name, rect, x, y) => {
    vi.stubGlobal('innerWidth', 1000);
    vi.stubGlobal('innerHeight', 700);
    const { characterBus, seen } = await bus();
    const el = document.createElement('div');
    el.getBoundingClientRect = () => rect;
    characterBus.lookAt(el);
    expect(seen).toEqual([{ type: 'look', x, y }]);
  });

  test('unsubscribing stops delivery; a throwing subscriber does not stop the others', async () => {
    const { characterBus, seen, stop } = await bus();
    const other = [];
    characterBus.subscribe(() => {
      throw new Error('broken character');
    });
    characterBus.subscribe((m) => other.push(m));
    const reported = vi.fn();
    vi.stubGlobal('reportError', reported);
    characterBus.poke();
    stop();
    characterBus.poke();
    expect(seen).toEqual([{ type: 'poke' }]);
    expect(other).toEqual([{ type: 'poke' }, { type: 'poke' }]);
    expect(reported.mock.calls.map(([err]) => err.message)).toEqual(['broken character', 'broken character']);
  });
});

describe('tray mirror', () => {
  test('sends the shown state once per change, and again after a failed send', async () => {
    const bridge = fakeBridge({ set_native_presence: null });
    const motion = fakeReducedMotion(false);
    const { setPresence, syncNativePresence } = await load('presence.js');
    syncNativePresence();
    await settle();
    setPresence('thinking', 'chat');
    setPresence('thinking', 'signin');
    await settle();
    motion.set(true);
    await settle();
    expect(bridge.callsOf('set_native_presence').map((c) => c.args)).toEqual([
      { state: 'idle', reducedMotion: false },
      { state: 'thinking', reducedMotion: false },
      { state: 'thinking', reducedMotion: true },
    ]);

    bridge.fail('set_native_presence', 'not now');
    setPresence('listening', 'voice');
    await settle();
    bridge.handle('set_native_presence', null);
    setPresence('listening', 'voice');
    await settle();
    expect(bridge.callsOf('set_native_presence').slice(3).map((c) => c.args)).toEqual([
      { state: 'listening', reducedMotion: true },
      { state: 'listening', reducedMotion: true },
    ]);
  });

  test('an older failed send does not make a newer one go out twice', async () => {
    const bridge = fakeBridge();
    fakeReducedMotion(false);
    const pending = bridge.defer('set_native_presence');
    const { setPresence, syncNativePresence } = await load('presence.js');
    syncNativePresence();
    setPresence('thinking', 'chat');
    await settle();
    pending[0].reject('late failure');
    await settle();
    setPresence('thinking', 'signin');
    await settle();
    expect(bridge.callsOf('set_native_presence')).toHaveLength(2);
  });
});

describe('streamed text before the character', () => {
  test('the character draws a frame later while text waits for its frame or was painted in it, never twice in a row', async () => {
    const { textFirst } = await load('presence.js');
    expect(textFirst.holdsCharacter()).toBe(false);

    textFirst.asked();
    expect(textFirst.holdsCharacter()).toBe(true);
    expect(textFirst.holdsCharacter()).toBe(false); // the next frame draws, text or not
    expect(textFirst.holdsCharacter()).toBe(true);

    // Painted first in the frame: the character after it in the same frame waits too.
    textFirst.painted();
    textFirst.holdsCharacter(); // drew in the frame before
    expect(textFirst.holdsCharacter()).toBe(true);
    vi.advanceTimersByTime(0); // the frame is done
    expect(textFirst.holdsCharacter()).toBe(false);

    // A frame asked for and then cancelled holds nothing back.
    textFirst.asked();
    textFirst.dropped();
    expect(textFirst.holdsCharacter()).toBe(false);
  });
});
