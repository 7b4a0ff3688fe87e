import { describe, expect, test, vi } from 'vitest';
import { frame, load, presence, settle } from '../harness/page.js';
import { $, $$, SERVER, mainBridge, mountMain, toast, typeAndSend } from '../harness/main-view.js';

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

async function sending(text = 'Plan my week') {
  const env = await mountMain();
  const pending = env.bridge.defer('chat');
  typeAndSend(text);
  await settle(20);
  const requestId = env.bridge.callsOf('chat')[0]?.args.requestId;
  const progress = (event, id = requestId) => env.bridge.emit('chat-progress', { request_id: id, event });
  return { ...env, pending, requestId, progress };
}

describe('sending a message', () => {
  test('listens to progress before it sends, streams the reply and shows it with Copy and Regenerate', async () => {
    const { bridge, pending, requestId, progress } = await sending();
    const commands = bridge.calls.map((c) => (c.command === 'plugin:event|listen' ? `listen ${c.args.event}` : c.command));
    expect(commands.indexOf('listen chat-progress')).toBeGreaterThan(-1);
    expect(commands.indexOf('listen chat-progress')).toBeLessThan(commands.indexOf('chat'));
    expect(commands.slice(commands.indexOf('cancel_listening'), commands.indexOf('cancel_listening') + 2)).toEqual(['cancel_listening', 'stop_speaking']);
    expect(requestId).toMatch(UUID);
    expect(bridge.callsOf('chat')[0].args).toEqual({ message: 'Plan my week', attachments: [], links: [], requestId });
    expect($('#msg').value).toBe('');
    expect($('.msg.me').textContent).toBe('Plan my week');
    expect($('.msg.kelo .dots').getAttribute('aria-label')).toBe('Kelo is thinking');
    expect($('#stop-run').hidden).toBe(false);
    expect((await presence()).chat).toBe('thinking');

    progress({ type: 'text', delta: 'Monday: **gym**' });
    progress({ type: 'text', delta: 'ignored' }, 'another-request');
    progress({ type: 'text' });
    await frame();
    expect($('.msg.kelo').innerHTML).toBe('<p>Monday: <strong>gym</strong></p>');
    progress({ type: 'status', text: 'Checking your calendar' });
    expect($('.msg.kelo').textContent).toBe('Checking your calendar');
    progress({ type: 'status' });
    expect($('.msg.kelo').textContent).toBe('Working…');
    progress({ type: 'text', delta: 'Fresh' });
    await frame();
    expect($('.msg.kelo').textContent).toBe('Fresh');

    pending[0].resolve({ reply: 'Here is **the plan**', conversation_id: 'c1', pending_action: null, saved: [{ id: 1, title: 'Gym' }, { id: 2, title: 'Week' }] });
    await settle(20);
    const entries = $$('.msg.kelo');
    expect(entries).toHaveLength(1);
    expect(entries[0].querySelector('.reply-body').innerHTML).toBe('<p>Here is <strong>the plan</strong></p>');
    expect([...entries[0].querySelectorAll('button')].map((b) => b.textContent)).toEqual(['Copy', 'Regenerate']);
    expect(entries[0].querySelector('.saved-line').textContent).toBe('Saved to your knowledge: Gym, Week');
    expect($('#reply-status').textContent).toBe('Here is **the plan**');
    expect($('#stop-run').hidden).toBe(true);
    expect((await presence()).chat).toBeUndefined();
    expect((await presence()).reaction).toBe('success');
    // The view's one subscription stays for the next message.
    expect(bridge.listenerCount('chat-progress')).toBe(1);
    expect($('.shell').classList.contains('has-messages')).toBe(true);
    expect($('#empty')).toBe(null);
  });

  test.each([
    [32000, true],
    [32001, false],
  ])('a message of %i characters after trimming is sent: %s', async (length, sent) => {
    const { bridge } = await mountMain({ chat: { reply: 'ok', conversation_id: null, pending_action: null } });
    typeAndSend(`  ${'a'.repeat(length)}  `);
    await settle(20);
    expect(bridge.callsOf('chat')).toHaveLength(sent ? 1 : 0);
    if (!sent) {
      expect(toast()).toEqual({
        text: 'That message is too long to send (32,001 characters; the limit is 32,000). Attach it as a file instead.',
        error: true,
      });
      expect($('#msg').value).toHaveLength(length + 4);
      expect($('.msg')).toBe(null);
    }
  });

  test('nothing is sent when the box is empty and nothing is attached; Shift+Enter is a line break', async () => {
    const { bridge } = await mountMain();
    typeAndSend('   ');
    const box = $('#msg');
    box.value = 'two';
    const shifted = new KeyboardEvent('keydown', { key: 'Enter', shiftKey: true, bubbles: true, cancelable: true });
    box.dispatchEvent(shifted);
    await settle(10);
    expect(shifted.defaultPrevented).toBe(false);
    expect(bridge.callsOf('chat')).toHaveLength(0);
  });

  test('an attachment alone is sent with the stock sentence and shows only its chip', async () => {
    const { bridge } = await mountMain({ chat: { reply: 'Nice photo', conversation_id: null, pending_action: null } });
    const input = $('#files');
    Object.defineProperty(input, 'files', { configurable: true, value: [new File(['hello'], 'notes.txt', { type: 'text/plain' })] });
    input.dispatchEvent(new Event('change'));
    $('#composer').dispatchEvent(new Event('submit', { cancelable: true }));
    await vi.waitFor(() => expect(bridge.callsOf('chat')).toHaveLength(1));
    expect(bridge.callsOf('chat')[0].args).toMatchObject({
      message: "Take a look at what I've attached.",
      attachments: [{ name: 'notes.txt', mime: 'text/plain', data_b64: btoa('hello') }],
      links: [],
    });
    expect($('.msg.me .msg-text')).toBe(null);
    expect($('.msg.me .att-list').textContent).toBe('notes.txt');
    expect($('#chips').hidden).toBe(true);
  });

  test('a failed message returns its text and attachments and shows the error', async () => {
    const { bridge } = await mountMain();
    bridge.fail('chat', 'Can’t reach Kelo. Check your connection and try again.');
    $('#msg').value = 'https://example.org';
    $('#msg').dispatchEvent(new Event('input'));
    const paste = new Event('paste', { cancelable: true });
    paste.clipboardData = { files: [], getData: () => 'https://example.org/a' };
    $('#msg').dispatchEvent(paste);
    typeAndSend('Read this');
    await settle(30);
    expect(toast()).toEqual({ text: 'Can’t reach Kelo. Check your connection and try again.', error: true });
    expect($('#msg').value).toBe('Read this');
    expect($$('#chips .chip-name').map((c) => c.textContent)).toEqual(['example.org/a']);
    expect($$('.msg.kelo')).toHaveLength(0);
    expect((await presence()).reaction).toBe('error');
    expect($('#stop-run').hidden).toBe(true);
  });
});

describe('stopping', () => {
  test('Stop while the dots show leaves only "Stopped", and the late answer is dropped', async () => {
    const { bridge, pending, requestId, progress } = await sending();
    $('#stop-run').click();
    await settle(10);
    expect($('.msg.kelo').textContent).toBe('Stopped');
    expect(bridge.callsOf('interrupt_chat').map((c) => c.args)).toEqual([{ requestId }]);
    expect(bridge.callsOf('cancel_listening')).toHaveLength(2);
    expect($('#stop-run').hidden).toBe(true);
    progress({ type: 'text', delta: 'late' });
    pending[0].resolve({ reply: 'late reply', conversation_id: null, pending_action: null });
    await settle(20);
    await frame();
    expect($$('.msg.kelo').map((m) => m.textContent)).toEqual(['Stopped']);
    expect(bridge.listenerCount('chat-progress')).toBe(1);
  });

  test('a stop after some text keeps the text; an unconfirmed cancellation is told', async () => {
    const { bridge, pending, progress } = await sending();
    bridge.fail('interrupt_chat', 'Can’t reach Kelo. Check your connection and try again.');
    progress({ type: 'text', delta: 'Half a' });
    await frame();
    $('#stop-run').click();
    await settle(10);
    expect($('.msg.kelo').textContent).toBe('Half aStopped');
    expect(toast()).toEqual({
      text: 'Reply stopped here, but server cancellation wasn’t confirmed. Can’t reach Kelo. Check your connection and try again.',
      error: true,
    });
    pending[0].reject('Reply stopped.');
    await settle(10);
    expect(toast().text).toMatch(/^Reply stopped here/);
  });

  test("a message waits for the view's progress subscription; a stop meanwhile sends nothing", async () => {
    const bridge = mainBridge();
    const listens = [];
    let eventId = 1;
    bridge.handle('plugin:event|listen', (args) =>
      args.event === 'chat-progress' ? new Promise((resolve) => listens.push({ args, resolve })) : eventId++,
    );
    const { mountMainView } = await load('views/main.js');
    const mounting = mountMainView(document.getElementById('app'), SERVER);
    await settle(10);
    typeAndSend('hello');
    await settle(10);
    expect(listens).toHaveLength(1);
    expect(bridge.callsOf('chat')).toHaveLength(0);
    $('#stop-run').click();
    await settle(5);
    listens[0].resolve(41);
    await mounting;
    await settle(30);
    expect(bridge.callsOf('chat')).toHaveLength(0);
    // The next message goes out at once, over the same subscription.
    typeAndSend('again');
    await settle(30);
    expect(bridge.callsOf('chat').map((c) => c.args.message)).toEqual(['again']);
    expect(listens).toHaveLength(1);
    expect(bridge.callsOf('plugin:event|unlisten')).toEqual([]);
  });
});

describe('regenerate', () => {
  test('only the newest reply carries it, and it rewrites while the old reply stays', async () => {
    const { bridge } = await mountMain({ chat: (args) => ({ reply: `re: ${args.message}`, conversation_id: 'c', pending_action: null }) });
    typeAndSend('one');
    await settle(30);
    typeAndSend('two');
    await settle(30);
    expect($$('[data-regenerate]')).toHaveLength(1);
    expect($$('.msg.kelo')[1].querySelector('[data-regenerate]')).not.toBe(null);
    expect($('[data-regenerate]').title).toBe('Rewrite the latest reply without repeating any actions');

    const pending = bridge.defer('regenerate_reply');
    $('[data-regenerate]').click();
    await settle(5);
    expect($$('.msg.kelo').at(-1).textContent).toBe('Rewriting…');
    expect($('[data-regenerate]').disabled).toBe(true);
    expect((await presence()).chat).toBe('thinking');
    // Busy: a second click, New conversation and History do nothing.
    $('#new').click();
    $('#history').click();
    await settle(5);
    expect(bridge.callsOf('new_conversation')).toHaveLength(0);
    expect(bridge.callsOf('conversations')).toHaveLength(0);
    pending[0].resolve({ reply: 'two, better', conversation_id: 'c', pending_action: null });
    await settle(20);
    expect($$('.msg.kelo .reply-body').map((e) => e.textContent)).toEqual(['re: one', 're: two', 'two, better']);
    expect($$('[data-regenerate]')).toHaveLength(1);
    expect(bridge.callsOf('regenerate_reply')[0].args.requestId).toMatch(UUID);
  });

  test('a failure removes the entry, tells why and enables the button again', async () => {
    const { bridge } = await mountMain({ chat: { reply: 'first', conversation_id: null, pending_action: null } });
    typeAndSend('one');
    await settle(30);
    bridge.fail('regenerate_reply', 'Choose a saved conversation first.');
    $('[data-regenerate]').click();
    await settle(20);
    expect(toast()).toEqual({ text: 'Choose a saved conversation first.', error: true });
    expect($$('.msg.kelo')).toHaveLength(1);
    expect($('[data-regenerate]').disabled).toBe(false);
  });
});

const ACTION = {
  action_id: 'a1',
  tool_name: 'send_email',
  summary: 'Approve: send_email to Ada\nTo: ada@example.org\nAction id a1\nTo authorize only this\nNothing happens until you approve',
  title: '',
  lines: [],
  details: '',
};

describe('chat approval cards', () => {
  test.each([
    [{}, 'send email to Ada', 'To: ada@example.org'],
    [{ title: 'Email Ada' }, 'Email Ada', 'To: ada@example.org'],
    [{ tool_name: 'run_on_computer' }, 'Run a command on your computer', 'To: ada@example.org'],
    [{ summary: '' }, 'send email', 'Review the exact action in Activity.'],
    [{ lines: [['To', 'ada@example.org'], ['Subject', '<b>Hi</b>']] }, 'send email to Ada', 'Toada@example.orgSubject<b>Hi</b>'],
  ])('a reply carrying an action shows only its card (%o)', async (change, title, body) => {
    await mountMain({ chat: { reply: 'ignored', conversation_id: null, pending_action: { ...ACTION, ...change } } });
    typeAndSend('mail Ada');
    await settle(30);
    const card = $('.msg.kelo.approve');
    expect(card.querySelector('b').textContent).toBe('Approval needed');
    expect(card.querySelector('.approve-title').textContent).toBe(title);
    expect(card.querySelector('.approve-lines, .approve-text').textContent).toBe(body);
    expect($('[data-regenerate]')).toBe(null);
    expect($('[data-copy-reply]')).toBe(null);
    expect((await presence())['approval:a1']).toBe('waiting');
  });

  test.each([
    [{ executed: true, result: 'Tool said: User Declined this', pending_action: null }, 'Declined', 'I won’t run that command.', undefined],
    [{ executed: true, result: 'Sent **ok**', pending_action: null }, 'Action finished', 'Sent ok', 'success'],
    [{ executed: false, result: 'Mail server down', pending_action: null }, 'Not completed', 'Mail server down', undefined],
  ])('an approved action reads as its answer says (%o)', async (answer, head, result, reaction) => {
    const { bridge } = await mountMain({ chat: { reply: '', conversation_id: null, pending_action: ACTION }, confirm: answer });
    typeAndSend('mail Ada');
    await settle(30);
    (await load('presence.js')).setPresence(null, 'reaction');
    $('[data-approve]').click();
    await settle(30);
    expect(bridge.callsOf('confirm')[0].args).toEqual({ actionId: 'a1', requestId: expect.stringMatching(UUID) });
    expect($('.approve b').textContent).toBe(head);
    expect($('.approval-result').textContent).toBe(result);
    expect($('[data-approve]')).toBe(null);
    expect((await presence())['approval:a1']).toBeUndefined();
    expect((await presence()).reaction).toBe(reaction);
  });

  test('an answer that carries another action adds its card', async () => {
    await mountMain({
      chat: { reply: '', conversation_id: null, pending_action: ACTION },
      confirm: { executed: true, result: 'done', pending_action: { ...ACTION, action_id: 'a2', title: 'Next step' } },
    });
    typeAndSend('mail Ada');
    await settle(30);
    $('[data-approve]').click();
    await settle(30);
    expect($$('.approve-title').map((t) => t.textContent)).toEqual(['send email to Ada', 'Next step']);
    expect((await presence())['approval:a2']).toBe('waiting');
  });

  test('decline: success marks the card, failure enables the buttons again', async () => {
    const { bridge } = await mountMain({ chat: { reply: '', conversation_id: null, pending_action: ACTION } });
    typeAndSend('mail Ada');
    await settle(30);
    bridge.fail('decline', 'Can’t reach Kelo. Check your connection and try again.');
    $('[data-decline]').click();
    await settle(10);
    expect(toast().error).toBe(true);
    expect($('[data-decline]').disabled).toBe(false);
    bridge.handle('decline', null);
    $('[data-decline]').click();
    await settle(10);
    expect(bridge.callsOf('decline').at(-1).args).toEqual({ actionId: 'a1' });
    expect($('.approve b').textContent).toBe('Declined');
    expect($('.approve .muted').textContent).toBe("Declined — Kelo won't do it.");
    expect((await presence())['approval:a1']).toBeUndefined();
  });

  test('stopping a confirmation in flight leaves "Stopped" on the card', async () => {
    const { bridge } = await mountMain({ chat: { reply: '', conversation_id: null, pending_action: ACTION } });
    typeAndSend('mail Ada');
    await settle(30);
    const pending = bridge.defer('confirm');
    $('[data-approve]').click();
    await settle(10);
    expect($('#stop-run').hidden).toBe(false);
    $('#stop-run').click();
    await settle(10);
    expect($('.approve').textContent).toBe('Stopped');
    pending[0].resolve({ executed: true, result: 'late', pending_action: null });
    await settle(10);
    expect($('.approve').textContent).toBe('Stopped');
    expect((await presence())['approval:a1']).toBeUndefined();
  });

  test('its waiting mark goes with the card on New conversation', async () => {
    const { bridge } = await mountMain({ chat: { reply: '', conversation_id: null, pending_action: ACTION } });
    typeAndSend('mail Ada');
    await settle(30);
    expect((await presence())['approval:a1']).toBe('waiting');
    $('#new').click();
    await settle(10);
    expect(bridge.callsOf('new_conversation')).toHaveLength(1);
    expect((await presence())['approval:a1']).toBeUndefined();
    expect($('#log').textContent.trim()).toBe('New conversation.');
    expect($('.shell').classList.contains('has-messages')).toBe(false);
  });
});

describe('conversations', () => {
  test('History lists them, and choosing one shows its messages by role', async () => {
    const { bridge } = await mountMain({
      conversations: { conversations: [{ id: 'c1', title: 'Trip <plans>' }, { id: 'c2', title: '' }] },
      select_conversation: {
        messages: [
          { role: 'user', content: 'Book <a> flight' },
          { role: 'assistant', content: 'Done, **booked**' },
          { role: 'tool', content: 'raw' },
        ],
        pending_action: ACTION,
      },
    });
    $('#history').click();
    await settle(10);
    expect($('#chat-history').hidden).toBe(false);
    expect($$('#chat-history button').map((b) => [b.textContent, b.dataset.conversation])).toEqual([
      ['Trip <plans>', 'c1'],
      ['Conversation', 'c2'],
    ]);
    $('#chat-history button').click();
    await settle(10);
    expect(bridge.callsOf('select_conversation')[0].args).toEqual({ conversationId: 'c1' });
    expect($('#chat-history').hidden).toBe(true);
    expect($$('#log .msg').map((m) => [m.className, m.textContent])).toEqual([
      ['msg me', 'Book <a> flight'],
      ['msg kelo', 'Done, booked'],
      ['msg kelo', 'raw'],
      ['msg kelo approve', expect.stringContaining('Approval needed')],
    ]);
    $('#history').click();
    await settle(5);
    $('#history').click();
    await settle(5);
    expect($('#chat-history').hidden).toBe(true);
  });

  test('an empty list says so; failures are told and leave the log alone', async () => {
    const { bridge } = await mountMain({ conversations: { conversations: [] } });
    $('#history').click();
    await settle(10);
    expect($('#chat-history').textContent).toBe('No saved conversations yet.');
    bridge.fail('select_conversation', 'Invalid record identifier.');
    $('#chat-history').innerHTML = '<button data-conversation="x">x</button>';
    $('#chat-history button').click();
    await settle(10);
    expect(toast()).toEqual({ text: 'Invalid record identifier.', error: true });
    expect($('#empty')).not.toBe(null);
    bridge.fail('new_conversation', 'Something went wrong.');
    $('#new').click();
    await settle(10);
    expect($('#greet')).not.toBe(null);
  });
});

describe('a streamed reply', () => {
  test('finished blocks stay as they are; the open one is drawn once a frame', async () => {
    const { progress } = await sending();
    progress({ type: 'text', delta: 'First **para**.\n\n' });
    progress({ type: 'text', delta: '```\ncode\n\n' });
    await frame();
    const bubble = $('.msg.kelo');
    const first = bubble.firstElementChild;
    expect(first.outerHTML).toBe('<p>First <strong>para</strong>.</p>');
    expect(bubble.querySelector('pre').textContent).toMatch(/^code\n/);
    const markdown = await load('markdown.js');
    for (const piece of ['more', ' code\n```\n\nLast', ' words']) progress({ type: 'text', delta: piece });
    expect(bubble.textContent).not.toMatch(/Last/);
    await frame();
    expect(bubble.firstElementChild).toBe(first);
    const whole = document.createElement('div');
    whole.innerHTML = markdown.renderReply('First **para**.\n\n```\ncode\n\nmore code\n```\n\nLast words');
    expect(bubble.innerHTML).toBe(whole.innerHTML);
  });

  test('streamed text waiting for its frame holds the character back, and a stopped reply does not', async () => {
    const { progress } = await sending();
    const { textFirst } = await load('presence.js');
    progress({ type: 'text', delta: 'Hello' });
    progress({ type: 'text', delta: ' there' });
    expect(textFirst.holdsCharacter()).toBe(true);
    await frame();
    vi.advanceTimersByTime(0);
    expect(textFirst.holdsCharacter()).toBe(false);
    expect($('.msg.kelo').textContent).toBe('Hello there');

    progress({ type: 'text', delta: ' and' });
    $('#stop-run').click();
    await settle(5);
    expect(textFirst.holdsCharacter()).toBe(false);
  });

  test('a failed message stays in the log marked as not sent, with the reason', async () => {
    const { bridge } = await mountMain();
    bridge.fail('chat', 'Kelo’s server had a problem. Please try again.');
    typeAndSend('Book a table');
    await settle(30);
    const mine = $('.msg.me');
    expect(mine.classList.contains('not-sent')).toBe(true);
    expect(mine.querySelector('.not-sent-line').textContent).toBe('Not sent. Kelo’s server had a problem. Please try again.');
    expect($('#msg').value).toBe('Book a table');
  });

  test('the log follows new text only while the person is at its bottom', async () => {
    const { progress } = await sending();
    const log = $('#log');
    let height = 1000;
    Object.defineProperty(log, 'scrollHeight', { configurable: true, get: () => height });
    Object.defineProperty(log, 'clientHeight', { configurable: true, get: () => 300 });
    log.scrollTop = 200; // scrolled up to read
    log.dispatchEvent(new Event('scroll'));
    height = 1400;
    progress({ type: 'text', delta: 'more text' });
    await frame();
    expect(log.scrollTop).toBe(200);
    log.scrollTop = 1400 - 300; // back at the bottom
    log.dispatchEvent(new Event('scroll'));
    height = 1800;
    progress({ type: 'text', delta: ' and more' });
    await frame();
    expect(log.scrollTop).toBe(1800);
  });
});
