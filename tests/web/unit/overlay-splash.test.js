import { afterEach, describe, expect, test, vi } from 'vitest';
import { fakeBridge, fakeReducedMotion, load, presence, settle } from '../harness/page.js';

afterEach(() => {
  delete document.visibilityState;
});

function visibility(state) {
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state });
}

describe('the overlay', () => {
  async function mount(commands = {}) {
    const bridge = fakeBridge({
      voice_status: { agent_name: '' },
      cancel_listening: null,
      stop_speaking: null,
      ...commands,
    });
    const { mountOverlayView } = await load('views/overlay.js');
    mountOverlayView(document.getElementById('app'));
    await settle();
    return { bridge, button: document.getElementById('ov') };
  }

  const label = (button) => [button.title, button.getAttribute('aria-label'), button.getAttribute('data-state')];

  test('tells what the voice is doing, with the agent name once one is known', async () => {
    const { bridge, button } = await mount();
    expect(document.documentElement.classList.contains('overlay-doc')).toBe(true);
    expect(document.body.classList.contains('overlay-body')).toBe(true);
    expect(label(button)).toEqual(['Listening. Click to stop.', 'Listening. Click to stop.', null]);
    expect(button.querySelector('.kelo-stage [data-kelo-character]').getAttribute('data-size')).toBe('140');

    const seen = [];
    for (const state of ['listening', 'thinking', 'speaking', 'idle']) {
      bridge.emit('listen-state', { state, detail: null });
      seen.push([label(button)[0], (await presence()).voice ?? null]);
    }
    expect(seen).toEqual([
      ['Listening. Click to stop listening.', 'listening'],
      ['Thinking. Click to cancel.', 'thinking'],
      ['Kelo is speaking. Click to stop speaking.', 'speaking'],
      ['Kelo. Click to stop.', null],
    ]);

    bridge.emit('voice-status', { agent_name: 'Juno' });
    bridge.emit('listen-state', { state: 'speaking', detail: 'Hi' });
    expect(label(button)).toEqual(['Juno is speaking. Click to stop speaking.', 'Juno is speaking. Click to stop speaking.', 'speaking']);
    bridge.emit('voice-status', { agent_name: '' });
    bridge.emit('listen-state', { state: 'idle' });
    expect(label(button)[0]).toBe('Juno. Click to stop.');
  });

  test('ignores states it does not know', async () => {
    const { bridge, button } = await mount();
    bridge.emit('listen-state', { state: 'constructor' });
    bridge.emit('listen-state', null);
    expect(label(button)).toEqual(['Listening. Click to stop.', 'Listening. Click to stop.', null]);
  });

  test('a click stops listening and speaking at once, and failures stay quiet', async () => {
    const { bridge, button } = await mount({ voice_status: () => { throw 'No voice.'; } });
    bridge.fail('cancel_listening', 'Not listening.');
    bridge.defer('stop_speaking');
    button.click();
    await settle();
    expect(bridge.calls.map((c) => c.command).filter((c) => c !== 'plugin:event|listen')).toEqual([
      'voice_status',
      'cancel_listening',
      'stop_speaking',
    ]);
  });
});

describe('the splash greeting', () => {
  async function mount({ hidden = false, reduced = false } = {}) {
    // The setup already faked the timers without animation frames; a second useFakeTimers would
    // keep that first set, so go back to the real ones before asking for the frames too.
    vi.useRealTimers();
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'requestAnimationFrame', 'cancelAnimationFrame', 'performance', 'Date'] });
    visibility(hidden ? 'hidden' : 'visible');
    fakeReducedMotion(reduced);
    const bridge = fakeBridge({ greeting_ready: null, finish_greeting: null });
    const { mountSplashView } = await load('views/splash.js');
    mountSplashView(document.getElementById('app'));
    const commands = () => bridge.calls.map((c) => c.command);
    return { bridge, commands };
  }

  const at = async (ms) => {
    vi.advanceTimersByTime(ms);
    await settle();
  };

  test('is shown when the character is ready, greets, and ends after 2.8 s and the leave', async () => {
    const { commands } = await mount();
    const card = document.querySelector('.splash-card');
    expect(card.querySelector('.splash-skip').getAttribute('aria-label')).toBe('Skip greeting');
    expect(card.querySelector('[data-kelo-character]').getAttribute('data-size')).toBe('300');
    await at(500);
    expect(commands()).toEqual([]);
    window.dispatchEvent(new Event('kelo-character-ready'));
    await settle();
    expect(commands()).toEqual(['greeting_ready']);
    expect((await presence()).greeting).toBe('success');
    await at(2790);
    expect(document.body.classList.contains('splash-leaving')).toBe(false);
    await at(40);
    expect(document.body.classList.contains('splash-leaving')).toBe(true);
    await at(200);
    expect(commands()).toEqual(['greeting_ready']);
    await at(60);
    expect(commands()).toEqual(['greeting_ready', 'finish_greeting']);
  });

  test('a slow character does not hold the window back, and a late one changes nothing', async () => {
    const { commands } = await mount();
    await at(1799);
    expect(commands()).toEqual([]);
    await at(1);
    expect(commands()).toEqual(['greeting_ready']);
    window.dispatchEvent(new Event('kelo-character-ready'));
    await at(1000);
    expect(commands()).toEqual(['greeting_ready']);
  });

  test('a window created hidden asks to be shown at once', async () => {
    const { commands } = await mount({ hidden: true });
    await settle();
    expect(commands()).toEqual(['greeting_ready']);
  });

  test('Escape ends it at once, only once', async () => {
    const { commands } = await mount();
    window.dispatchEvent(new Event('kelo-character-ready'));
    await at(1000);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    document.querySelector('.splash-skip').click();
    await at(240);
    await at(5000);
    expect(commands()).toEqual(['greeting_ready', 'finish_greeting']);
  });

  test('with reduced motion: 1.2 s and no leave animation wait', async () => {
    const { commands } = await mount({ reduced: true });
    window.dispatchEvent(new Event('kelo-character-ready'));
    await at(1180);
    expect(commands()).toEqual(['greeting_ready']);
    await at(40);
    expect(commands()).toEqual(['greeting_ready', 'finish_greeting']);
  });

  test('a long first frame does not eat the greeting', async () => {
    const { afterDrawnTime } = await load('views/splash.js');
    const done = vi.fn();
    const frames = [];
    vi.stubGlobal('requestAnimationFrame', (fn) => frames.push(fn));
    vi.stubGlobal('cancelAnimationFrame', () => {});
    afterDrawnTime(1000, done);
    let now = 0;
    const frame = (ms) => {
      now += ms;
      frames.shift()(now);
    };
    frame(0);
    frame(2500); // the scene's shaders compiling
    for (let i = 0; i < 31; i++) frame(16);
    expect(done).not.toHaveBeenCalled();
    frame(16);
    expect(frames).toHaveLength(0);
    expect(done).toHaveBeenCalledTimes(1);
  });
});
