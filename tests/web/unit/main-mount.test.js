import { describe, expect, test } from 'vitest';
import { fakeReducedMotion, load, presence, settle } from '../harness/page.js';
import { $, SERVER, mainBridge } from '../harness/main-view.js';

const VIEW_EVENTS = [
  'update-progress',
  'read-aloud',
  'meeting-state',
  'listen-state',
  'voice-turn-started',
  'voice-result',
  'voice-error',
  'brief',
  'voice-status',
  'open-settings',
  'computer-approval',
  'computer-task',
];
const counts = (bridge) => Object.fromEntries(VIEW_EVENTS.map((e) => [e, bridge.listenerCount(e)]));
const each = (n) => Object.fromEntries(VIEW_EVENTS.map((e) => [e, n]));

describe('mounting the main view', () => {
  test('the layout has its parts in order, with the composer last', async () => {
    mainBridge();
    const { mountMainView } = await load('views/main.js');
    await mountMainView(document.getElementById('app'), SERVER);
    const ids = [...document.querySelectorAll('#app [id]')].map((e) => e.id);
    const order = ['agent', 'wake', 'notes', 'new', 'history', 'gear', 'update', 'kelo-guide', 'meetbar', 'brief', 'chat-history', 'log', 'empty', 'greet', 'wakeword', 'talkkey', 'toast', 'reply-status', 'chips', 'composer', 'attach', 'files', 'msg', 'mic', 'send', 'stop-run', 'settings', 'approvals'];
    expect(ids.filter((id) => order.includes(id))).toEqual(order);
    expect($('#wake').textContent).toBe('kelo.example.org');
    expect($('#files').accept).toBe('.png,.jpg,.jpeg,.gif,.webp,.pdf,.docx,.txt,.md,.csv,.json,image/png,image/jpeg,image/gif,image/webp,application/pdf,application/vnd.openxmlformats-officedocument.wordprocessingml.document,text/plain,text/markdown,text/csv,application/json');
  });

  test.each([
    [null, true],
    [{ step: 3, status: 'complete' }, false],
  ])('the Guide tour starts at mount only when it is new (stored %o)', async (stored, tour) => {
    if (stored) localStorage.setItem(`kelo.guide.v1:desktop:${SERVER}`, JSON.stringify(stored));
    mainBridge();
    const { mountMainView } = await load('views/main.js');
    await mountMainView(document.getElementById('app'), SERVER);
    expect(document.querySelector('.kelo-guide') !== null).toBe(tour);
    if (!tour) expect(document.activeElement).toBe($('#msg'));
  });

  test('the agent and user names from the server fill the header, the box and the greeting', async () => {
    mainBridge({ user_info: { agent_name: 'Nova', user_name: 'Ada <3' } });
    const { mountMainView } = await load('views/main.js');
    await mountMainView(document.getElementById('app'), SERVER);
    await settle(10);
    expect($('#agent').textContent).toBe('Nova');
    expect($('#msg').placeholder).toBe('Message Nova');
    expect($('#msg').getAttribute('aria-label')).toBe('Message Nova');
    expect($('#greet').innerHTML).toBe('Hi Ada &lt;3.<br>What can I take off your mind?');
  });

  test('two overlapping mounts leave one set of listeners', async () => {
    const bridge = mainBridge();
    const { mountMainView } = await load('views/main.js');
    const root = document.getElementById('app');
    await Promise.all([mountMainView(root, SERVER), mountMainView(root, SERVER)]);
    await settle(20);
    expect(counts(bridge)).toEqual(each(1));
    expect(document.querySelectorAll('.shell')).toHaveLength(1);
    const { resetView } = await load('view.js');
    resetView();
    await settle(20);
    expect(counts(bridge)).toEqual(each(0));
  });

  test('a view torn down while it mounts ends what it registers later and writes nothing', async () => {
    const bridge = mainBridge();
    const userInfo = bridge.defer('user_info');
    const listens = [];
    bridge.handle('plugin:event|listen', (args) => new Promise((resolve) => listens.push({ args, resolve })));
    const { mountMainView } = await load('views/main.js');
    const { resetView, viewCleanups } = await load('view.js');
    const root = document.getElementById('app');
    const mounting = mountMainView(root, SERVER);
    await settle(10);
    expect(listens.map((l) => l.args.event)).toEqual(['update-progress']);

    // The session ends meanwhile: the next view takes the root.
    resetView();
    root.innerHTML = '<b id="agent">Other view</b>';
    listens[0].resolve(7);
    await mounting;
    await settle(10);
    expect(viewCleanups).toHaveLength(0);
    expect(bridge.callsOf('plugin:event|unlisten').map((c) => c.args)).toEqual([{ event: 'update-progress', eventId: 7 }]);
    expect(listens).toHaveLength(1);
    expect(bridge.callsOf('user_info')).toHaveLength(0);
    expect(userInfo).toHaveLength(0);
    expect(root.innerHTML).toBe('<b id="agent">Other view</b>');
  });

  test('answers that come after the teardown write nothing into the next view', async () => {
    const bridge = mainBridge();
    const userInfo = bridge.defer('user_info');
    const status = bridge.defer('voice_status');
    const { mountMainView } = await load('views/main.js');
    const { resetView } = await load('view.js');
    const root = document.getElementById('app');
    await mountMainView(root, SERVER);
    resetView();
    root.innerHTML = '<b id="agent">Other view</b><span id="wake">w</span>';
    userInfo[0].resolve({ agent_name: 'Nova', user_name: '' });
    status[0].resolve({ mode: 'handsfree', rest: 'asleep', agent_name: 'Nova' });
    bridge.emit('voice-status', { mode: 'handsfree', rest: 'asleep', agent_name: 'Nova' });
    await settle(20);
    expect(root.innerHTML).toBe('<b id="agent">Other view</b><span id="wake">w</span>');
    expect(await presence()).toEqual({});
  });

  test('the teardown stops a reply in flight', async () => {
    const bridge = mainBridge();
    bridge.defer('chat');
    const { mountMainView } = await load('views/main.js');
    const { resetView } = await load('view.js');
    await mountMainView(document.getElementById('app'), SERVER);
    $('#msg').value = 'hello';
    $('#composer').dispatchEvent(new Event('submit', { cancelable: true }));
    await settle(20);
    const requestId = bridge.callsOf('chat')[0].args.requestId;
    resetView();
    await settle(10);
    expect(bridge.callsOf('interrupt_chat').map((c) => c.args)).toEqual([{ requestId }]);
    expect(bridge.listenerCount('chat-progress')).toBe(0);
  });
});

describe('boot', () => {
  async function started() {
    let session = { server_url: SERVER };
    const bridge = mainBridge({
      session: () => session,
      default_server: SERVER,
      appearance: { theme: null },
      appearance_icon: () => new ArrayBuffer(0),
    });
    bridge.endSession = () => {
      session = null;
      bridge.emit('session-expired');
    };
    window.location.hash = '';
    fakeReducedMotion(false);
    const boot = await load('boot.js');
    boot.startPage();
    await settle(40);
    return { bridge, boot };
  }

  test('the retry button and an ended session at once swap one view at a time', async () => {
    const { bridge, boot } = await started();
    expect(counts(bridge)).toEqual(each(1));
    // Three asks while the first swap runs: they end in one more swap, to what the session is.
    const first = boot.boot();
    expect(boot.boot()).toBe(first);
    bridge.endSession();
    await first;
    await settle(40);
    expect(document.getElementById('go')).not.toBe(null);
    expect(document.getElementById('agent')).toBe(null);
    expect(counts(bridge)).toEqual({ ...each(0), 'update-progress': 1 });
  });

  test('a session that ends while the main view mounts leaves the sign-in view and no main listeners', async () => {
    let session = { server_url: SERVER };
    const bridge = mainBridge({
      session: () => session,
      default_server: SERVER,
      appearance: { theme: null },
      appearance_icon: () => new ArrayBuffer(0),
    });
    const listens = [];
    bridge.handle('plugin:event|listen', (args) => {
      if (args.event !== 'update-progress' || listens.length) return defaultListen(args);
      return new Promise((resolve) => listens.push(() => resolve(defaultListen(args))));
    });
    // The fake's own table, used for every subscription but the one held back.
    let nextId = 100;
    const table = new Map();
    function defaultListen(args) {
      const id = nextId++;
      table.set(id, args.event);
      return id;
    }
    bridge.handle('plugin:event|unlisten', (args) => {
      table.delete(args.eventId);
      return null;
    });
    window.location.hash = '';
    fakeReducedMotion(false);
    const boot = await load('boot.js');
    boot.startPage();
    await settle(20);
    expect(listens).toHaveLength(1);
    session = null;
    // What the "session-expired" listener does.
    boot.boot();
    await settle(10);
    listens[0]();
    await settle(60);
    expect(document.getElementById('go')).not.toBe(null);
    const left = [...table.values()].sort();
    expect(left).toEqual(['session-expired', 'update-progress']);
  });
});
