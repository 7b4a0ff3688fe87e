import { describe, expect, test, vi } from 'vitest';
import { load, presence, settle } from '../harness/page.js';
import { $, $$, SERVER, mainBridge, mountMain, toast } from '../harness/main-view.js';

const CARD = {
  id: 't1',
  kind: 'run_command',
  title: 'Run a command',
  reason: 'To tidy your **downloads**',
  detail: 'rm -rf ~/tmp',
  admin: false,
  risky: null,
  auto: false,
  timeout_ms: 110000,
};

async function withCards(extra = {}) {
  return mountMain({ approve_task: null, deny_task: null, ...extra });
}

const cardTitle = () => $('#cmtitle')?.textContent ?? null;
const buttons = () => $$('.cmbtns button').map((b) => [b.textContent, b.disabled]);

describe('drawing a card', () => {
  test('a manual card: title, subtitle, reason, detail, countdown, focus', async () => {
    const { bridge } = await withCards();
    bridge.emit('computer-approval', { ...CARD, admin: true });
    const dialog = $('#approvals .cmodal');
    expect($('#approvals .cmodal-backdrop')).not.toBe(null);
    expect([dialog.getAttribute('role'), dialog.getAttribute('aria-modal'), dialog.getAttribute('aria-labelledby')]).toEqual(['dialog', 'true', 'cmtitle']);
    expect(cardTitle()).toBe('Run a command');
    expect($('.cmbadge').textContent).toBe('Administrator rights');
    expect($('.cmsub').textContent).toBe('Kelo wants to run a command on this computer');
    expect($('.cmreason').innerHTML).toBe('<p>To tidy your <strong>downloads</strong></p>');
    expect($('.cmdetail').textContent).toBe('rm -rf ~/tmp');
    expect($('.cmdetail').tabIndex).toBe(0);
    expect($('#cmstatus').hidden).toBe(true);
    expect(buttons()).toEqual([['Approve', false], ['Deny', false]]);
    expect($('#cmtimer').textContent).toBe('Auto-declines in 110s');
    expect(document.activeElement.id).toBe('cmyes');
    expect((await presence()).computer).toBe('waiting');
    await vi.advanceTimersByTimeAsync(3000);
    expect($('#cmtimer').textContent).toBe('Auto-declines in 107s');
  });

  test.each([
    ['read_file', 'wants to read a file on this computer'],
    ['list_files', 'wants to list a folder on this computer'],
    ['find_files', 'wants to find files on this computer'],
    ['scan_profile', 'wants to learn from your apps and folder names (names only)'],
    ['system_info', 'is checking how this computer is doing'],
    ['paint_house', 'wants to use this computer'],
  ])('kind %s reads "%s" after the agent name from the header', async (kind, sentence) => {
    const { bridge } = await withCards();
    $('#agent').textContent = 'Nova';
    bridge.emit('computer-approval', { ...CARD, kind, reason: '', detail: '' });
    expect($('.cmsub').textContent).toBe(`Nova ${sentence}`);
    expect($('.cmreason')).toBe(null);
    expect($('.cmdetail')).toBe(null);
  });

  test('a risky command: Approve follows the check box, Escape still denies', async () => {
    const { bridge } = await withCards();
    bridge.emit('computer-approval', { ...CARD, risky: 'It deletes files or folders.' });
    expect($('.cmrisk-line').textContent).toBe('⚠ It deletes files or folders.');
    expect($('.cmrisk label').textContent.trim()).toBe('I understand what this does');
    expect($('#cmyes').disabled).toBe(true);
    expect(document.activeElement.classList.contains('cmodal')).toBe(true);
    const box = $('#cmunderstand');
    box.checked = true;
    box.dispatchEvent(new Event('change'));
    expect($('#cmyes').disabled).toBe(false);
    box.checked = false;
    box.dispatchEvent(new Event('change'));
    expect($('#cmyes').disabled).toBe(true);
    $('.cmodal').dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    await settle(5);
    expect(bridge.callsOf('deny_task').map((c) => c.args)).toEqual([{ id: 't1' }]);
    expect($('#cmstatus').textContent).toBe('Declining…');
    expect(buttons()).toEqual([['Approve', true], ['Deny', true]]);
  });

  test.each([
    ['a one-line command', 'ls ~/Downloads', null],
    ['a command padded with blank lines', `echo harmless${'\n'.repeat(40)}touch ~/PWNED`, 'This command has 41 lines. Scroll through it to read all of it before you approve.'],
  ])('%s: the whole command is in the card, and a long one says so before Approve', async (_, detail, note) => {
    const { bridge } = await withCards();
    bridge.emit('computer-approval', { ...CARD, detail });
    expect($('.cmdetail').textContent).toBe(detail);
    expect($('#cmmore').hidden).toBe(note === null);
    if (note) {
      expect($('#cmmore').textContent).toBe(note);
      expect($('#cmmore').compareDocumentPosition($('#cmyes')) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    }
  });

  test('invisible and direction characters in a command are shown', async () => {
    const { revealHidden } = await load('views/main/approvals.js');
    expect(revealHidden('ls\u202Egnp.exe\u200B <x>')).toBe(
      'ls<span class="cmhidden" title="An invisible character">⟨U+202E⟩</span>gnp.exe<span class="cmhidden" title="An invisible character">⟨U+200B⟩</span> &lt;x&gt;',
    );
    expect(revealHidden('echo "a\tb"\nnext')).toBe('echo &quot;a\tb&quot;\nnext');
    const { bridge } = await withCards();
    bridge.emit('computer-approval', { ...CARD, detail: 'cat \u2066secret\u2069\u00AD.txt' });
    expect($('.cmdetail').textContent).toBe('cat ⟨U+2066⟩secret⟨U+2069⟩⟨U+00AD⟩.txt');
  });
});

describe('answers and task states', () => {
  test('Approve runs, then the final state shows its summary and Close', async () => {
    const { bridge } = await withCards();
    bridge.emit('computer-approval', CARD);
    $('#cmyes').click();
    await settle(5);
    expect(bridge.callsOf('approve_task').map((c) => c.args)).toEqual([{ id: 't1' }]);
    expect($('#cmstatus').textContent).toBe('Running…');
    expect((await presence()).computer).toBe('working');
    bridge.emit('computer-task', { id: 'other', state: 'done', summary: 'not ours' });
    expect($('#cmstatus').textContent).toBe('Running…');
    bridge.emit('computer-task', { id: 't1', state: 'done', summary: 'Done — 3 files removed' });
    expect($('#cmstatus').textContent).toBe('Done — 3 files removed');
    expect(buttons()).toEqual([['Close', false]]);
    expect(document.activeElement.textContent).toBe('Close');
    expect((await presence()).computer).toBeUndefined();
    expect((await presence()).reaction).toBe('success');
    $('.cmbtns button').click();
    expect($('#approvals').innerHTML).toBe('');
  });

  test.each([
    ['failed', 'Failed — Exit 2', 'error'],
    ['denied', 'Declined', undefined],
    ['timeout', 'Timed out — no answer', undefined],
  ])('a %s state before any answer moves the card to its end', async (state, summary, reaction) => {
    const { bridge } = await withCards();
    bridge.emit('computer-approval', CARD);
    bridge.emit('computer-task', { id: 't1', state, summary });
    expect($('#cmstatus').textContent).toBe(summary);
    expect(buttons()).toEqual([['Close', false]]);
    expect((await presence()).reaction).toBe(reaction);
  });

  test('a failed answer is told and the buttons stay disabled', async () => {
    const { bridge } = await withCards();
    bridge.fail('approve_task', 'Command approve_task not allowed by ACL');
    bridge.emit('computer-approval', CARD);
    $('#cmyes').click();
    await settle(5);
    expect(toast()).toEqual({ text: 'Command approve_task not allowed by ACL', error: true });
    expect(buttons()).toEqual([['Approve', true], ['Deny', true]]);
  });

  test('an automatic card reports progress without buttons and closes 2.5 s after its end', async () => {
    const { bridge } = await withCards();
    bridge.emit('computer-approval', { ...CARD, kind: 'system_info', title: 'Check system health', detail: '', auto: true });
    expect($('#cmstatus').textContent).toBe('Checking system health…');
    expect($('#cmstatus').hidden).toBe(false);
    expect(buttons()).toEqual([]);
    expect((await presence()).computer).toBe('working');
    bridge.emit('computer-task', { id: 't1', state: 'done', summary: 'Done — all fine' });
    expect($('#cmstatus').textContent).toBe('Done — all fine');
    await vi.advanceTimersByTimeAsync(2400);
    expect(cardTitle()).toBe('Check system health');
    await vi.advanceTimersByTimeAsync(100);
    expect($('#approvals').innerHTML).toBe('');
  });
});

describe('the queue', () => {
  test('a second card waits until the first is closed', async () => {
    const { bridge } = await withCards();
    bridge.emit('computer-approval', CARD);
    bridge.emit('computer-approval', { ...CARD, id: 't2', title: 'Read a file', kind: 'read_file' });
    expect($$('.cmodal')).toHaveLength(1);
    expect(cardTitle()).toBe('Run a command');
    bridge.emit('computer-task', { id: 't1', state: 'denied', summary: 'Declined' });
    $('.cmbtns button').click();
    expect(cardTitle()).toBe('Read a file');
    expect(buttons()).toEqual([['Approve', false], ['Deny', false]]);
  });

  test('a card that timed out while it waited is drawn in its end state, never as a live card', async () => {
    const { bridge } = await withCards();
    bridge.emit('computer-approval', CARD);
    $('#cmyes').click();
    await vi.advanceTimersByTimeAsync(1000);
    bridge.emit('computer-approval', { ...CARD, id: 't2', title: 'Read a file', kind: 'read_file' });
    bridge.emit('computer-task', { id: 't1', state: 'done', summary: 'Done' });
    await vi.advanceTimersByTimeAsync(115_000);
    bridge.emit('computer-task', { id: 't2', state: 'timeout', summary: 'Timed out — no answer' });
    $('.cmbtns button').click();
    expect(cardTitle()).toBe('Read a file');
    expect($('#cmstatus').textContent).toBe('Timed out — no answer');
    expect(buttons()).toEqual([['Close', false]]);
    expect($('#cmyes')).toBe(null);
    expect((await presence()).computer).toBeUndefined();
    $('.cmbtns button').click();
    expect($('#approvals').innerHTML).toBe('');
  });

  test('the countdown of a queued card runs from its arrival, and Close is offered at 0', async () => {
    const { bridge } = await withCards();
    bridge.emit('computer-approval', CARD);
    bridge.emit('computer-approval', { ...CARD, id: 't2', title: 'Read a file' });
    await vi.advanceTimersByTimeAsync(100_000);
    bridge.emit('computer-task', { id: 't1', state: 'timeout', summary: 'Timed out — no answer' });
    $('.cmbtns button').click();
    expect($('#cmtimer').textContent).toBe('Auto-declines in 10s');
    $('#cmyes').click();
    await vi.advanceTimersByTimeAsync(10_000);
    // No state came for the approved task: the card must not stay up for good.
    expect($('#cmtimer')).toBe(null);
    expect(buttons()).toEqual([['Close', false]]);
    expect($('#cmstatus').textContent).toBe('Running…');
    $('.cmbtns button').click();
    expect($('#approvals').innerHTML).toBe('');
  });

  test('a card that arrives after its whole time offers only Close', async () => {
    const { bridge } = await withCards();
    bridge.emit('computer-approval', { ...CARD, timeout_ms: 0 });
    expect(buttons()).toEqual([['Close', false]]);
  });

  test('the view teardown stops the countdown and forgets the queue', async () => {
    const { bridge } = await withCards();
    bridge.emit('computer-approval', CARD);
    bridge.emit('computer-approval', { ...CARD, id: 't2' });
    const { resetView } = await load('view.js');
    resetView();
    await settle(10);
    // The Guide closes with a short fade of its own.
    await vi.advanceTimersByTimeAsync(500);
    expect(bridge.listenerCount('computer-approval')).toBe(0);
    expect(bridge.listenerCount('computer-task')).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('cards sent before the view listened', () => {
  // Answers a card and closes it, so what is drawn next is what stood behind it.
  async function denyAndClose(bridge, id) {
    bridge.emit('computer-task', { id, state: 'denied', summary: 'Declined' });
    $('[data-close]').click();
    await settle(5);
  }

  test('a waiting card is asked for once the view listens and is shown once, also when its event follows', async () => {
    let listening = null;
    const { bridge } = await withCards({
      computer_pending: (_args, controller) => {
        listening = controller.listenerCount('computer-approval');
        return [CARD];
      },
    });
    expect(listening).toBe(1);
    expect(cardTitle()).toBe('Run a command');
    expect(buttons()).toEqual([['Approve', false], ['Deny', false]]);
    bridge.emit('computer-approval', CARD);
    await denyAndClose(bridge, 't1');
    expect($('#approvals .cmodal')).toBe(null);
  });

  test('an event that overtakes the answer, or a card already closed, is not drawn again', async () => {
    const bridge = mainBridge();
    const pending = bridge.defer('computer_pending');
    const main = await load('views/main.js');
    await main.mountMainView(document.getElementById('app'), SERVER);
    await settle(20);
    bridge.emit('computer-approval', CARD);
    bridge.emit('computer-approval', { ...CARD, id: 't2', title: 'Read a file' });
    await denyAndClose(bridge, 't1');
    expect(cardTitle()).toBe('Read a file');
    pending[0].resolve([CARD, { ...CARD, id: 't2' }, { ...CARD, id: 't3', title: 'List a folder' }]);
    await settle(10);
    await denyAndClose(bridge, 't2');
    expect(cardTitle()).toBe('List a folder');
    await denyAndClose(bridge, 't3');
    expect($('#approvals .cmodal')).toBe(null);
  });

  test('a failed ask shows nothing and events still draw cards', async () => {
    const { bridge } = await withCards({ computer_pending: () => { throw 'busy'; } });
    expect($('#approvals .cmodal')).toBe(null);
    expect(toast()).toBe(null);
    bridge.emit('computer-approval', CARD);
    expect(cardTitle()).toBe('Run a command');
  });
});
