import { describe, expect, test, vi } from 'vitest';
import { fakeBridge, load, presence, settle } from '../harness/page.js';

const PREFS = { last_server: null, hotkey: 'CommandOrControl+Shift+Space' };

async function mount(commands = {}) {
  const bridge = fakeBridge({
    default_server: 'https://kelo.example.org',
    get_prefs: PREFS,
    check_update: null,
    sign_in: { server_url: 'https://kelo.example.org' },
    open_signup: 'https://kelo.example.org/signup',
    ...commands,
  });
  const { mountSignInView } = await load('views/signin.js');
  const onSignedIn = vi.fn();
  const root = document.getElementById('app');
  mountSignInView(root, onSignedIn);
  await settle(20);
  const $ = (sel) => root.querySelector(sel);
  return { bridge, onSignedIn, root, $ };
}

function submit($, { email = 'ada@example.org', password = 'secret', url } = {}) {
  $('#email').value = email;
  $('#pw').value = password;
  if (url !== undefined) $('#url').value = url;
  $('#signin-form').dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
}

test('the layout, in order, with its exact texts', async () => {
  const { $, root } = await mount();
  const texts = [...root.querySelectorAll('.eyebrow, h1, .signin > p.muted, label, #go, .signup-line, summary, #update')].map(
    (el) => el.firstChild?.textContent?.trim() ?? el.textContent,
  );
  expect(texts).toEqual([
    'YOUR SPACE. YOUR KELO.',
    'Sign in to Kelo',
    'Use the email and password of your Kelo account.',
    'Email',
    'Password',
    'Sign in',
    'New to Kelo?',
    'Using your own Kelo server?',
    'Kelo address',
    'Check for updates',
  ]);
  expect($('.kelo-stage [data-kelo-character]').getAttribute('data-size')).toBe('240');
  expect([$('#email').type, $('#email').required, $('#email').autocomplete]).toEqual(['email', true, 'username']);
  expect([$('#pw').type, $('#pw').required, $('#pw').autocomplete]).toEqual(['password', false, 'current-password']);
  expect([$('#url').autocomplete, $('#url').getAttribute('spellcheck')]).toEqual(['url', 'false']);
  expect([$('#err').hidden, $('#err').getAttribute('role')]).toEqual([true, 'alert']);
  expect($('#signup').textContent).toBe('Create an account');
  expect($('#update').type).toBe('button');
  expect(document.activeElement).toBe($('#email'));
});

describe('the server address', () => {
  test('with a hosted service, the field may stay empty', async () => {
    const { $ } = await mount();
    expect($('#url').placeholder).toBe('kelo.example.org');
    expect($('#server-hint').textContent).toBe("Leave empty to use Kelo's hosted service.");
    expect($('#url').required).toBe(false);
    expect($('#server-pick').open).toBe(false);
  });

  test('without a hosted service, the address is required and the section open', async () => {
    const { $ } = await mount({ default_server: '' });
    expect($('#url').placeholder).toMatch(/^https:\/\/\S+$/);
    expect($('#url').required).toBe(true);
    expect($('#server-pick').open).toBe(true);
    expect($('#server-hint').textContent).toBe('Enter the address of your Kelo server.');
  });

  test.each([
    ['a different server is filled in', 'https://kelo.mine.example', 'https://kelo.mine.example', true],
    ['the hosted server leaves the field empty', 'https://kelo.example.org', '', false],
  ])('a remembered server: %s', async (_name, last, value, open) => {
    const { $ } = await mount({ get_prefs: { ...PREFS, last_server: last } });
    expect([$('#url').value, $('#server-pick').open]).toEqual([value, open]);
  });

  test('an address typed before the answers arrive is kept', async () => {
    const bridge = fakeBridge({ default_server: 'https://kelo.example.org', check_update: null });
    const prefs = bridge.defer('get_prefs');
    const { mountSignInView } = await load('views/signin.js');
    mountSignInView(document.getElementById('app'), () => {});
    document.getElementById('url').value = 'https://typed.example';
    prefs[0].resolve({ ...PREFS, last_server: 'https://kelo.mine.example' });
    await settle(20);
    expect(document.getElementById('url').value).toBe('https://typed.example');
  });

  test.each(['default_server', 'get_prefs'])('a failed %s leaves the form as built', async (command) => {
    const bridge = fakeBridge({ default_server: '', get_prefs: { ...PREFS, last_server: 'https://x.example' }, check_update: null });
    bridge.fail(command, 'no');
    const { mountSignInView } = await load('views/signin.js');
    mountSignInView(document.getElementById('app'), () => {});
    await settle(20);
    const url = document.getElementById('url');
    expect([url.placeholder, url.required, url.value, document.getElementById('server-pick').open]).toEqual(['', false, '', false]);
  });
});

describe('signing in', () => {
  test('sends the form as typed and shows it is working', async () => {
    const bridge = fakeBridge({ default_server: 'https://kelo.example.org', get_prefs: PREFS, check_update: null });
    const pending = bridge.defer('sign_in');
    const { mountSignInView } = await load('views/signin.js');
    const onSignedIn = vi.fn();
    mountSignInView(document.getElementById('app'), onSignedIn);
    await settle(20);
    const $ = (sel) => document.querySelector(sel);
    submit($, { email: 'ada@example.org', password: '', url: ' kelo.mine.example/ ' });
    await settle();
    expect(bridge.callsOf('sign_in').map((c) => c.args)).toEqual([
      { serverUrl: ' kelo.mine.example/ ', email: 'ada@example.org', password: '' },
    ]);
    expect([$('#go').disabled, $('#go').textContent]).toEqual([true, 'Signing in…']);
    expect(await presence()).toEqual({ signin: 'thinking' });

    submit($);
    await settle();
    expect(bridge.callsOf('sign_in')).toHaveLength(1);

    pending[0].resolve({ server_url: 'https://kelo.mine.example' });
    await settle();
    expect(onSignedIn).toHaveBeenCalledTimes(1);
    expect((await presence()).signin).toBeUndefined();
    expect(document.querySelector('.update-status')).toBe(null);
    expect(bridge.listenerCount('update-progress')).toBe(0);
  });

  test('a wrong password is shown, and the form can be sent again', async () => {
    const { bridge, $, onSignedIn } = await mount();
    bridge.fail('sign_in', 'That email or password is incorrect.');
    submit($);
    await settle();
    expect([$('#err').hidden, $('#err').textContent]).toEqual([false, 'That email or password is incorrect.']);
    expect([$('#go').disabled, $('#go').textContent]).toEqual([false, 'Sign in']);
    expect($('#pw').value).toBe('secret');
    expect(await presence()).toEqual({ reaction: 'error' });
    expect(onSignedIn).not.toHaveBeenCalled();

    bridge.handle('sign_in', { server_url: 'https://kelo.example.org' });
    submit($);
    expect($('#err').hidden).toBe(true);
    await settle();
    expect(onSignedIn).toHaveBeenCalledTimes(1);
  });

  test('a rejection that is no sentence reads as a generic one', async () => {
    const { bridge, $ } = await mount();
    bridge.fail('sign_in', { code: 7 });
    submit($);
    await settle();
    expect($('#err').textContent).toBe('Something went wrong.');
  });

  test('the e-mail field is required and must look like an address', async () => {
    const { $ } = await mount();
    expect($('#email').checkValidity()).toBe(false);
    $('#email').value = 'not an address';
    expect($('#email').checkValidity()).toBe(false);
    $('#email').value = 'ada@example.org';
    expect($('#email').checkValidity()).toBe(true);
  });
});

describe('the sign-up link', () => {
  test('opens the sign-up page for the typed address', async () => {
    const { bridge, $ } = await mount();
    $('#url').value = 'kelo.mine.example';
    const click = new MouseEvent('click', { bubbles: true, cancelable: true });
    $('#signup').dispatchEvent(click);
    await settle();
    expect(click.defaultPrevented).toBe(true);
    expect(bridge.callsOf('open_signup').map((c) => c.args)).toEqual([{ serverUrl: 'kelo.mine.example' }]);
  });

  test('a failure about the address is shown under the address field', async () => {
    const { bridge, $ } = await mount();
    bridge.fail('open_signup', 'Use an https:// address — plain http would send your password unencrypted.');
    $('#signup').click();
    await settle();
    expect([$('#url-err').hidden, $('#url-err').textContent]).toEqual([
      false,
      'Use an https:// address — plain http would send your password unencrypted.',
    ]);
    expect($('#err').hidden).toBe(true);
    expect($('#server-pick').open).toBe(true);
  });
});

describe('the update control', () => {
  test('is mounted on the update button and kept until the view is left', async () => {
    const { bridge } = await mount();
    expect(bridge.callsOf('check_update')).toHaveLength(1);
    expect(document.querySelector('#update + .update-status')).not.toBe(null);
    const { emptySignInUpdateControl } = await load('views/signin.js');
    emptySignInUpdateControl();
    await settle();
    expect(document.querySelector('.update-status')).toBe(null);
    expect(bridge.listenerCount('update-progress')).toBe(0);
  });

  test('leaving the view before it is ready leaves nothing behind', async () => {
    const bridge = fakeBridge({ default_server: '', get_prefs: PREFS, check_update: null });
    const subscriptions = bridge.defer('plugin:event|listen');
    const { mountSignInView } = await load('views/signin.js');
    mountSignInView(document.getElementById('app'), () => {});
    document.getElementById('app').innerHTML = '<p>elsewhere</p>';
    subscriptions[0].resolve(1);
    await settle(20);
    await vi.advanceTimersByTimeAsync(3_600_000);
    expect(document.querySelector('.update-status')).toBe(null);
    expect(bridge.callsOf('plugin:event|unlisten').map((c) => c.args.event)).toEqual(['update-progress']);
    expect(bridge.callsOf('check_update')).toHaveLength(1);
  });

  test('mounting the view again tears the earlier control down', async () => {
    const { bridge } = await mount();
    const { mountSignInView } = await load('views/signin.js');
    mountSignInView(document.getElementById('app'), () => {});
    await settle(20);
    expect(bridge.listenerCount('update-progress')).toBe(1);
    expect(document.querySelectorAll('.update-status')).toHaveLength(1);
  });
});

test('mounting empties the presence map and tells everyone', async () => {
  fakeBridge({ default_server: '', get_prefs: PREFS, check_update: null });
  const { setPresence } = await load('presence.js');
  setPresence('thinking', 'chat');
  setPresence('listening', 'voice');
  const changes = vi.fn();
  window.addEventListener('kelo-presence', changes);
  const { mountSignInView } = await load('views/signin.js');
  mountSignInView(document.getElementById('app'), () => {});
  expect(await presence()).toEqual({});
  expect(changes).toHaveBeenCalled();
});

describe('the server address', () => {
  test.each([
    ['a malformed address refused by the shell', 'https://bank.example@xn--a.evil.example', "That isn't a valid server address. Check it for typing mistakes.", true],
    ['a user name in the address', 'ada@kelo.example.org', 'Enter the server\'s address without a user name or password (nothing before an “@”).', true],
    ['a wrong password', '', 'That email or password is incorrect.', false],
  ])('%s: the sentence shows where it belongs', async (_, address, sentence, underField) => {
    const { bridge, $ } = await mount();
    bridge.fail('sign_in', sentence);
    $('#url').value = address;
    $('#email').value = 'ada@example.org';
    $('#pw').value = 'pw';
    $('#signin-form').dispatchEvent(new Event('submit', { cancelable: true }));
    await settle(20);
    const shown = underField ? '#url-err' : '#err';
    const other = underField ? '#err' : '#url-err';
    expect([$(shown).hidden, $(shown).textContent]).toEqual([false, sentence]);
    expect($(other).hidden).toBe(true);
    expect($('#url').getAttribute('aria-invalid')).toBe(underField ? 'true' : null);
    expect($('#server-pick').open).toBe(underField);
    expect($('#go').disabled).toBe(false);
  });

  test.each(['ftp://kelo.example.org', 'file:///etc/passwd', 'ws://kelo.example.org'])('%s is no Kelo address, and nothing is sent', async (address) => {
    const { bridge, $ } = await mount();
    $('#url').value = address;
    $('#email').value = 'ada@example.org';
    $('#signin-form').dispatchEvent(new Event('submit', { cancelable: true }));
    await settle(20);
    expect($('#url-err').textContent).toBe('Kelo’s address starts with https:// (for example https://kelo.example.com).');
    expect(bridge.callsOf('sign_in')).toHaveLength(0);
    // Mended, the address is sent and the sentence goes.
    $('#url').value = 'kelo.example.org';
    $('#signin-form').dispatchEvent(new Event('submit', { cancelable: true }));
    await settle(20);
    expect(bridge.callsOf('sign_in')).toHaveLength(1);
    expect($('#url-err').hidden).toBe(true);
  });
});
