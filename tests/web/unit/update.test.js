import { describe, expect, test, vi } from 'vitest';
import { fakeBridge, load, settle } from '../harness/page.js';

const NO_CONNECTION = 'Couldn’t reach the update server. Check your connection and try again.';

async function mount(commands = {}) {
  const bridge = fakeBridge({ check_update: null, ...commands });
  document.body.innerHTML = '<div class="updatebar"><button class="btn small" id="update" type="button">Check for updates</button></div>';
  const button = document.getElementById('update');
  const { mountUpdateControl } = await load('views/update.js');
  const teardown = await mountUpdateControl(button);
  await settle();
  const status = () => document.querySelector('.update-status');
  const view = () => ({
    text: button.textContent,
    disabled: button.disabled,
    primary: button.classList.contains('primary'),
    status: status()?.textContent ?? null,
  });
  return { bridge, button, teardown, status, view };
}

describe('checking', () => {
  test('a newer release is offered without a click', async () => {
    const { button, status, view } = await mount({ check_update: '0.3.0' });
    expect(view()).toEqual({
      text: 'Update available · 0.3.0',
      disabled: false,
      primary: true,
      status: 'Kelo 0.3.0 is ready. Click Update available to install and restart.',
    });
    expect(button.title).toBe('Install the update and restart Kelo');
    expect(status().getAttribute('role')).toBe('status');
    expect(status().getAttribute('aria-live')).toBe('polite');
    expect(status().previousElementSibling).toBe(button);
  });

  test('a quiet check that finds nothing says nothing', async () => {
    const { bridge, button, view } = await mount();
    expect(bridge.callsOf('check_update').map((c) => c.args)).toEqual([{ server: null }]);
    expect(view()).toEqual({ text: 'Check for updates', disabled: false, primary: false, status: '' });
    expect(button.title).toBe('Check for updates');
  });

  test('a click during the quiet check joins it and announces its answer', async () => {
    const bridge = fakeBridge();
    const pending = bridge.defer('check_update');
    document.body.innerHTML = '<button id="update">Check for updates</button>';
    const button = document.getElementById('update');
    const { mountUpdateControl } = await load('views/update.js');
    await mountUpdateControl(button);
    button.click();
    await settle();
    expect(bridge.callsOf('check_update')).toHaveLength(1);
    expect([button.textContent, button.disabled]).toEqual(['Checking for updates…', true]);
    pending[0].resolve(null);
    await settle();
    expect([button.textContent, button.disabled]).toEqual(['Check for updates', false]);
    expect(document.querySelector('.update-status').textContent).toBe('Kelo is up to date.');
  });

  test('a failed check is silent unless asked for, and forgets a version found earlier', async () => {
    const { bridge, button, view } = await mount({ check_update: '0.3.0' });
    bridge.fail('check_update', 'Could not check for updates. Check your connection and try again. timeout');
    window.dispatchEvent(new Event('focus'));
    await settle();
    // Too soon after the last check: the focus rule waits 600 s.
    expect(bridge.callsOf('check_update')).toHaveLength(1);

    await vi.advanceTimersByTimeAsync(900_000);
    expect(bridge.callsOf('check_update')).toHaveLength(2);
    expect(view()).toEqual({ text: 'Check for updates', disabled: false, primary: false, status: '' });

    button.click();
    await settle();
    expect(view().status).toBe(NO_CONNECTION);
  });

  test('refocusing checks again only after more than 600 s', async () => {
    const { bridge } = await mount();
    await vi.advanceTimersByTimeAsync(600_000);
    window.dispatchEvent(new Event('focus'));
    await settle();
    expect(bridge.callsOf('check_update')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1_000);
    window.dispatchEvent(new Event('focus'));
    await settle();
    expect(bridge.callsOf('check_update')).toHaveLength(2);
  });
});

describe('installing', () => {
  async function offered(commands = {}) {
    const control = await mount({ check_update: '0.3.0', ...commands });
    const pending = control.bridge.defer('install_update');
    control.button.click();
    await settle();
    return { ...control, pending };
  }

  test('a click installs with live progress, never above 100 %', async () => {
    const { bridge, button, view, pending } = await offered();
    expect(bridge.callsOf('install_update').map((c) => c.args)).toEqual([{ server: null }]);
    expect(view()).toEqual({
      text: 'Downloading update…',
      disabled: true,
      primary: true,
      status: 'Downloading a verified update. Kelo will restart when it is ready.',
    });
    const steps = [
      [{ downloaded: 50, total: 200 }, 'Updating 25%'],
      [{ downloaded: 1, total: 3 }, 'Updating 33%'],
      [{ downloaded: 10, total: null }, 'Downloading update…'],
      [{ downloaded: 10, total: 0 }, 'Downloading update…'],
      [{ downloaded: 300, total: 200 }, 'Updating 100%'],
    ];
    for (const [progress, text] of steps) {
      bridge.emit('update-progress', progress);
      expect([progress, button.textContent]).toEqual([progress, text]);
    }
    expect(button.disabled).toBe(true);
    expect(pending).toHaveLength(1);
  });

  test('a refused installation is explained and the update stays on offer', async () => {
    const { view, pending } = await offered();
    pending[0].reject('Finish saving your meeting before updating Kelo.');
    await settle();
    expect(view()).toEqual({
      text: 'Update available · 0.3.0',
      disabled: false,
      primary: true,
      status: 'Update could not be installed. Finish saving your meeting before updating Kelo. You can try again.',
    });
  });

  test('progress while nothing installs is ignored, and checks wait while installing', async () => {
    const { bridge, button } = await mount({ check_update: '0.3.0' });
    bridge.emit('update-progress', { downloaded: 5, total: 10 });
    expect(button.textContent).toBe('Update available · 0.3.0');

    bridge.defer('install_update');
    button.click();
    await settle();
    await vi.advanceTimersByTimeAsync(900_000);
    window.dispatchEvent(new Event('focus'));
    button.click();
    await settle();
    expect(bridge.callsOf('check_update')).toHaveLength(1);
    expect(bridge.callsOf('install_update')).toHaveLength(1);
  });
});

describe('teardown', () => {
  test('leaves no status line, listener or timer behind', async () => {
    const { bridge, button, teardown, status } = await mount();
    expect(bridge.listenerCount('update-progress')).toBe(1);
    teardown();
    await settle();
    expect(status()).toBe(null);
    expect(bridge.listenerCount('update-progress')).toBe(0);
    button.click();
    window.dispatchEvent(new Event('focus'));
    await vi.advanceTimersByTimeAsync(3_600_000);
    expect(bridge.callsOf('check_update')).toHaveLength(1);
  });

  test('a check still in flight finishes unseen', async () => {
    const bridge = fakeBridge();
    const pending = bridge.defer('check_update');
    document.body.innerHTML = '<button id="update">Check for updates</button>';
    const button = document.getElementById('update');
    const { mountUpdateControl } = await load('views/update.js');
    const teardown = await mountUpdateControl(button);
    teardown();
    pending[0].resolve('0.3.0');
    await settle();
    expect(button.textContent).toBe('Check for updates');
  });

  test('a refused subscription fails the mount and leaves nothing behind', async () => {
    const bridge = fakeBridge({ check_update: null });
    bridge.fail('plugin:event|listen', 'Command plugin:event|listen not allowed by ACL');
    document.body.innerHTML = '<button id="update">Check for updates</button>';
    const { mountUpdateControl } = await load('views/update.js');
    await expect(mountUpdateControl(document.getElementById('update'))).rejects.toBe(
      'Command plugin:event|listen not allowed by ACL',
    );
    document.getElementById('update').click();
    await settle();
    expect(document.querySelector('.update-status')).toBe(null);
    expect(bridge.callsOf('check_update')).toHaveLength(0);
  });
});
