import { describe, expect, test, vi } from 'vitest';
import { fakeBridge, fakeReducedMotion, load, presence, settle } from '../harness/page.js';

const SERVER = 'https://kelo.example.org';

function nativeSide(overrides = {}) {
  let session = { server_url: SERVER };
  const bridge = fakeBridge({
    session: () => session,
    default_server: SERVER,
    get_prefs: { last_server: null },
    check_update: null,
    set_native_presence: null,
    user_info: { agent_name: 'Nova', user_name: '' },
    appearance: { theme: null },
    appearance_icon: () => new ArrayBuffer(0),
    ...overrides,
  });
  bridge.signOut = () => {
    session = null;
    bridge.emit('session-expired');
  };
  bridge.signIn = () => {
    session = { server_url: SERVER };
  };
  return bridge;
}

async function start(hash = '') {
  window.location.hash = hash;
  fakeReducedMotion(false);
  const boot = await load('boot.js');
  boot.startPage();
  await settle(30);
  return boot;
}

const shown = () => {
  if (document.getElementById('agent')) return 'main';
  if (document.getElementById('go')) return 'signin';
  if (document.getElementById('retry')) return 'failure';
  return document.getElementById('app').innerHTML === '' ? 'empty' : 'other';
};

describe('the main window', () => {
  test('with a session it shows the main view', async () => {
    const bridge = nativeSide();
    await start();
    expect(shown()).toBe('main');
    await settle(20);
    expect(document.getElementById('agent').textContent).toBe('Nova');
    expect(bridge.callsOf('set_native_presence')).toHaveLength(1);
  });

  test('without one it shows the sign-in view', async () => {
    nativeSide({ session: null });
    await start('#settings');
    expect(shown()).toBe('signin');
  });

  test('the appearance refresh that boot starts joins the one of the page start', async () => {
    const bridge = nativeSide();
    const pending = bridge.defer('appearance');
    await start();
    expect(shown()).toBe('main');
    expect(bridge.callsOf('appearance')).toHaveLength(1);
    pending[0].resolve({ theme: null });
    await settle(20);
    expect(bridge.callsOf('appearance')).toHaveLength(1);
  });

  test('signing out goes back to sign-in and tears the main view down', async () => {
    const bridge = nativeSide();
    await start();
    expect(bridge.listenerCount('update-progress')).toBe(1);
    (await load('presence.js')).setPresence('thinking', 'chat');
    bridge.signOut();
    await settle(30);
    expect(shown()).toBe('signin');
    expect(bridge.listenerCount('update-progress')).toBe(1);
    expect(document.querySelectorAll('.update-status')).toHaveLength(1);
    expect(await presence()).toEqual({});
  });

  test('signing in goes from the sign-in view to the main view, and its control is torn down', async () => {
    const bridge = nativeSide({ session: null });
    await start();
    expect(shown()).toBe('signin');
    bridge.handle('session', { server_url: SERVER });
    bridge.handle('sign_in', { server_url: SERVER });
    document.getElementById('email').value = 'ada@example.org';
    document.getElementById('signin-form').dispatchEvent(new Event('submit', { cancelable: true }));
    await settle(40);
    expect(shown()).toBe('main');
    expect(bridge.listenerCount('update-progress')).toBe(1);
  });

  test('a session answer that comes on the 20th try is used', async () => {
    const bridge = nativeSide();
    let calls = 0;
    bridge.handle('session', () => {
      calls += 1;
      if (calls < 21) throw 'not ready';
      return { server_url: SERVER };
    });
    window.location.hash = '';
    fakeReducedMotion(false);
    const { startPage } = await load('boot.js');
    startPage();
    // The page start's appearance refresh asks once; boot then asks up to 20 times.
    await settle(10);
    await vi.advanceTimersByTimeAsync(150 * 18);
    expect(shown()).toBe('empty');
    await vi.advanceTimersByTimeAsync(150);
    await settle(30);
    expect(shown()).toBe('main');
  });

  test('twenty failures show the failure view with the last error, escaped, and Try again boots', async () => {
    const bridge = nativeSide();
    let calls = 0;
    bridge.handle('session', () => {
      calls += 1;
      throw `<b>failure ${calls}</b>`;
    });
    window.location.hash = '';
    fakeReducedMotion(false);
    const { startPage } = await load('boot.js');
    startPage();
    await vi.advanceTimersByTimeAsync(150 * 19);
    await settle(10);
    expect(shown()).toBe('failure');
    const error = document.querySelector('.signin .error');
    expect(error.getAttribute('role')).toBe('alert');
    expect(error.querySelector('b')).toBe(null);
    expect(error.textContent).toBe('<b>failure 21</b>');
    expect(document.querySelector('h1').textContent).toBe("Kelo couldn't start");
    expect(document.querySelector('.logo.big').getAttribute('aria-hidden')).toBe('true');
    expect(document.querySelector('.signin .muted').textContent).toBe(
      'Try again. If it keeps happening, quit Kelo from the tray and reopen it.',
    );

    bridge.handle('session', null);
    document.getElementById('retry').click();
    await settle(20);
    expect(shown()).toBe('signin');
  });

  test('a rejection that is no error shows the generic sentence', async () => {
    nativeSide();
    const bridge = window.__keloFakeBridge;
    bridge.handle('session', () => {
      throw { code: 1 };
    });
    window.location.hash = '';
    fakeReducedMotion(false);
    const { startPage } = await load('boot.js');
    startPage();
    await vi.advanceTimersByTimeAsync(150 * 19);
    await settle(10);
    expect(document.querySelector('.signin .error').textContent).toBe('Something went wrong.');
  });

  test('a main view that cannot subscribe ends in the failure view', async () => {
    const bridge = nativeSide();
    bridge.handle('plugin:event|listen', (args) => {
      if (args.event === 'update-progress') throw 'Command plugin:event|listen not allowed by ACL';
      return 99;
    });
    await start();
    expect(shown()).toBe('failure');
    expect(document.querySelector('.signin .error').textContent).toBe('Command plugin:event|listen not allowed by ACL');
  });

  test('web links open in the browser and a failure is shown in an alert', async () => {
    const bridge = nativeSide();
    bridge.fail('open_url', "Couldn't open your browser. The link is https://example.org/");
    const alert = vi.fn();
    vi.stubGlobal('alert', alert);
    await start();
    const link = document.createElement('a');
    link.href = 'https://example.org/';
    document.body.appendChild(link);
    link.click();
    await settle(10);
    expect(alert).toHaveBeenCalledWith("Couldn't open your browser. The link is https://example.org/");
  });
});

describe('the small windows', () => {
  test.each([
    ['#overlay', '.overlay .kelo-stage [data-kelo-character][data-size="140"]'],
    ['#splash', '.splash-card .kelo-stage [data-kelo-character][data-size="300"]'],
  ])('%s never boots, mirrors presence or intercepts links', async (hash, layout) => {
    const bridge = nativeSide();
    await start(hash);
    expect(document.querySelector(layout)).not.toBe(null);
    const commands = bridge.calls.map((c) => c.command);
    expect(commands).not.toContain('set_native_presence');
    expect(commands).not.toContain('check_update');
    expect(bridge.listenerCount('session-expired')).toBe(0);
    // The appearance refresh runs in every window.
    expect(commands).toContain('appearance');

    const link = document.createElement('a');
    link.href = 'https://example.org/';
    document.body.appendChild(link);
    const click = new MouseEvent('click', { bubbles: true, cancelable: true });
    link.dispatchEvent(click);
    expect(click.defaultPrevented).toBe(false);
  });

  test('the page offers the character kit and announces it', async () => {
    nativeSide();
    const ready = vi.fn();
    window.addEventListener('kelo-kit-ready', ready);
    await start('#overlay');
    expect(ready).toHaveBeenCalledTimes(1);
    const kit = window.KeloCharacterKit;
    expect(Object.keys(kit).sort()).toEqual(
      ['applyIcon', 'applyTheme', 'contrast', 'defaultAccent', 'deriveTheme', 'preview', 'setAppearance', 'themeCss', 'validTheme'],
    );
    expect(kit.defaultAccent).toBe('#c7b9f3');
    // The kit is the one object the page puts on the window.
    expect(Object.keys(window).filter((name) => /^(Kelo|__kelo(?!(Bridge|FakeBridge)$))/.test(name))).toEqual(['KeloCharacterKit']);
    const handle = await kit.preview(document.createElement('div'));
    await expect(handle.result).resolves.toBe(null);
    handle.dispose();
  });
});
