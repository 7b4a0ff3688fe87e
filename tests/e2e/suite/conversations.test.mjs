// Conversations in the real program: files attached to a message, several conversations kept
// by the server (a reply regenerated in one chosen again), replies that ask for approval, a
// reply that fails, and a brief asked for in chat that the next brief pass brings to the page
// and to the desktop's notifications. What reached the fake server is read back from its own
// record (GET /received).
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { By, KeloSession, PATIENCE, startFakeServer, until, waitFor } from '../harness.mjs';
import {
  assertCleanLog,
  forgetSignIn,
  lastReply,
  replyEnded,
  send,
  signedInMainView,
  skipGreeting,
} from '../steps.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const PASSWORD = 'conversations and their files';
const MB = 1024 * 1024;

let server;
before(async () => {
  forgetSignIn();
  server = await startFakeServer({ password: PASSWORD });
});
after(async () => {
  await server?.stop();
  // The suites share the keyring: the next one may expect to start signed out (kelo.test.mjs
  // does, and runs after this file).
  forgetSignIn();
});

// The requests the fake server received on paths that begin with `prefix`, oldest first, as
// {path, body}.
async function received(prefix) {
  const answer = await fetch(`${server.url}/received?path=${encodeURIComponent(prefix)}`);
  assert.equal(answer.status, 200);
  return answer.json();
}

// The body of the last chat message that reached the server.
async function lastMessage() {
  const messages = await received('/chat/stream');
  assert.ok(messages.length, 'no chat message reached the server');
  return messages[messages.length - 1].body;
}

// Sends `text` and waits for the echoed reply to finish.
async function chatTurn(kelo, text) {
  await send(kelo, text);
  await waitFor(
    async () => (await lastReply(kelo)).includes(`You said: ${text}`),
    `the reply to ${text}`,
  );
  await replyEnded(kelo);
}

// The rendered texts of the elements that match `css`. Read by script: WebDriver's visible
// text leaves out a chip's name (its ellipsis box is overflow: hidden in a flex row), although
// it shows on the screen.
async function texts(kelo, css) {
  return kelo.driver.executeScript(
    `return [...document.querySelectorAll(arguments[0])]
       .filter((e) => e.offsetParent !== null)
       .map((e) => e.innerText.trim());`,
    css,
  );
}

function innerText(kelo, element) {
  return kelo.driver.executeScript('return arguments[0].innerText', element);
}

async function waitForText(kelo, css, check) {
  return waitFor(async () => {
    const found = await texts(kelo, css);
    return check(found) ? found : null;
  }, `${css} to read as expected`);
}

// Waits for the main view's toast to read `sentence`.
async function toast(kelo, sentence) {
  await waitForText(kelo, '#toast', ([text]) => text === sentence);
}

// The toast takes room above the composer: when it hides, 5 s after it showed, the log grows and
// its entries move down. A click on an entry waits for that first, or it lands on whatever
// moved under the point WebDriver aimed at.
async function toastGone(kelo) {
  await waitFor(
    async () => !(await kelo.driver.findElement(By.css('#toast')).isDisplayed()),
    'the toast to hide',
  );
}

// What the message box holds.
function draft(kelo) {
  return kelo.driver.executeScript("return document.getElementById('msg').value");
}

// The texts of the log's entries, in order: "me: ..." and "kelo: ...".
async function logEntries(kelo) {
  return kelo.driver.executeScript(`
    return [...document.querySelectorAll('#log .msg')].map(
      (m) => (m.classList.contains('me') ? 'me: ' : 'kelo: ') + m.innerText.trim());`);
}

// Waits for the page's finite transitions to end (the presence section grows and shrinks with
// the log), so that a screenshot shows the state and not the way to it.
async function settled(kelo) {
  await waitFor(
    () =>
      kelo.driver.executeScript(`
        return document.getAnimations().every((a) =>
          a.playState !== 'running' || a.effect?.getComputedTiming().endTime === Infinity);`),
    'the page to settle',
  );
}

// The test display runs no notification service: this one (tests/e2e/notification-service.c,
// built here into `dir`) owns the name on the session bus and records what it is asked to show,
// as {summary, body}, in `shown`.
async function startNotificationService(dir) {
  const program = path.join(dir, 'notification-service');
  const gio = execFileSync('pkg-config', ['--cflags', '--libs', 'gio-2.0'], { encoding: 'utf8' });
  const source = path.join(here, '..', 'notification-service.c');
  execFileSync('cc', ['-o', program, source, ...gio.trim().split(/\s+/)]);
  const child = spawn(program, [], { stdio: ['ignore', 'pipe', 'inherit'] });
  const shown = [];
  const decode = (text) => Buffer.from(text ?? '', 'base64').toString('utf8');
  const lines = readline.createInterface({ input: child.stdout });
  const ready = new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`the notification service ended with ${code}`)));
    lines.on('line', (line) => {
      const [word, summary, body] = line.split(' ');
      if (word === 'ready') resolve();
      else if (word === 'notify') shown.push({ summary: decode(summary), body: decode(body) });
    });
  });
  await ready;
  return {
    shown,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      child.kill('SIGTERM');
      await once(child, 'exit');
    },
  };
}

// Picks files through the page's own file input, as the attach button's file chooser would:
// under automation WebKit hands the files named here to the chooser the page opens.
async function attach(kelo, ...paths) {
  const input = await kelo.find('#files');
  await input.sendKeys(paths.join('\n'));
}

describe('a conversation with files, a second conversation, approvals, failures, briefs', () => {
  let kelo;
  let home;
  let files;
  let notifications;
  before(async () => {
    kelo = await KeloSession.start({ name: 'conversations' });
    home = kelo.home;
    files = fs.mkdtempSync(path.join(home, 'files-'));
    await signedInMainView(kelo, server.url, PASSWORD);
  });
  after(async () => {
    await kelo?.dispose();
    await notifications?.stop();
    // The home holds the test's files and Kelo's data; nothing else reads it afterwards.
    if (home) fs.rmSync(home, { recursive: true, force: true });
  });

  test('an attached file goes with the message and shows in the log', async () => {
    const notes = path.join(files, 'notes.txt');
    const content = 'Milk, eggs, and a fresh notebook.\n';
    fs.writeFileSync(notes, content);
    await attach(kelo, notes);
    const chips = await waitForText(kelo, '#chips .chip-name', (names) => names.length > 0);
    assert.deepEqual(chips, ['notes.txt']);
    await kelo.screenshot('attached');

    await chatTurn(kelo, 'here are my notes');
    const sent = await lastMessage();
    assert.equal(sent.message, 'here are my notes');
    assert.deepEqual(sent.attachments, [
      { name: 'notes.txt', mime: 'text/plain', data_b64: Buffer.from(content).toString('base64') },
    ]);
    // The chips went with the message: the bar is empty, the user's entry lists the file.
    assert.equal(await kelo.driver.findElement(By.css('#chips')).isDisplayed(), false);
    const mine = await kelo.driver.executeScript(`
      const entries = document.querySelectorAll('#log .msg.me');
      return entries[entries.length - 1].querySelector('.att-list').innerText;`);
    assert.equal(mine.trim(), 'notes.txt');
    await kelo.screenshot('attachment-sent');
  });

  test('a file too big, empty or of a kind Kelo cannot read is refused', async () => {
    const before = (await received('/chat/stream')).length;
    const cases = [
      ['report.txt', 10 * MB + 1, 'report.txt is too big: files can be up to 10 MB.'],
      ['photo.png', 5 * MB + 1, 'photo.png is too big: images can be up to 5 MB.'],
      ['empty.md', 0, 'empty.md is empty.'],
      [
        'holiday.heic',
        1000,
        "holiday.heic can't be attached. Kelo can read images (PNG, JPEG, GIF, WebP), PDFs, " +
          'Word documents (.docx) and text files (.txt, .md, .csv, .json).',
      ],
    ];
    for (const [name, size, sentence] of cases) {
      const file = path.join(files, name);
      fs.writeFileSync(file, Buffer.alloc(size, 'a'));
      await attach(kelo, file);
      await toast(kelo, sentence);
      assert.deepEqual(await texts(kelo, '#chips .chip-name'), [], `${name} was attached`);
      await kelo.screenshot(`refused-${name.replace('.', '-')}`);
      fs.rmSync(file);
    }
    assert.equal((await received('/chat/stream')).length, before, 'a refused file was sent');
  });

  test('a file gone before the message is sent fails the message, which is kept', async () => {
    const gone = path.join(files, 'gone.txt');
    fs.writeFileSync(gone, 'soon gone');
    await attach(kelo, gone);
    await waitForText(kelo, '#chips .chip-name', (names) => names.includes('gone.txt'));
    fs.rmSync(gone);
    const before = (await received('/chat/stream')).length;
    await send(kelo, 'read this one');
    await toast(kelo, "Couldn't read gone.txt.");
    await replyEnded(kelo);
    // Nothing reached the server; the text and the chip are back for another try.
    assert.equal((await received('/chat/stream')).length, before);
    assert.equal(await draft(kelo), 'read this one');
    assert.deepEqual(await texts(kelo, '#chips .chip-name'), ['gone.txt']);
    await kelo.screenshot('unreadable');
    await kelo.driver.findElement(By.css('#chips [data-remove="file"]')).click();
    await waitFor(
      async () => !(await kelo.driver.findElement(By.css('#chips')).isDisplayed()),
      'the chip to go',
    );
    await kelo.driver.executeScript("document.getElementById('msg').value = ''");
  });

  test('an image alone goes with the sentence for attachments', async () => {
    // The smallest PNG: one transparent pixel.
    const pixel = Buffer.from(
      'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6' +
        'kgAAAABJRU5ErkJggg==',
      'base64',
    );
    const image = path.join(files, 'pixel.png');
    fs.writeFileSync(image, pixel);
    await attach(kelo, image);
    await waitForText(kelo, '#chips .chip-name', (names) => names.includes('pixel.png'));
    await kelo.driver.findElement(By.css('#send')).click();
    const attached = "Take a look at what I've attached.";
    await waitFor(
      async () => (await lastReply(kelo)).includes(`You said: ${attached}`),
      'the reply',
    );
    await replyEnded(kelo);
    const sent = await lastMessage();
    assert.equal(sent.message, attached);
    assert.deepEqual(sent.attachments, [
      { name: 'pixel.png', mime: 'image/png', data_b64: pixel.toString('base64') },
    ]);
    // The user's entry has no text of its own, only the file.
    const mine = await kelo.driver.executeScript(`
      const entries = document.querySelectorAll('#log .msg.me');
      return entries[entries.length - 1].innerText.trim();`);
    assert.equal(mine, 'pixel.png');
    await kelo.screenshot('image-only');
  });

  test('a new conversation, then back to the first: its messages come back', async () => {
    // What the first conversation holds at the server by now (an attachment is not kept).
    const attached = "Take a look at what I've attached.";
    const firstConversation = [
      'me: here are my notes',
      'kelo: You said: here are my notes',
      `me: ${attached}`,
      `kelo: You said: ${attached}`,
    ];
    const first = (await lastMessage()).conversation_id;
    await kelo.driver.findElement(By.css('#new')).click();
    await waitForText(kelo, '#log', ([text]) => text === 'New conversation.');
    await settled(kelo);
    await kelo.screenshot('new-conversation');
    await chatTurn(kelo, 'a second topic');
    // The new conversation starts without an id: the server makes one.
    assert.equal((await lastMessage()).conversation_id, null);

    await kelo.driver.findElement(By.css('#history')).click();
    const list = '#chat-history [data-conversation]';
    const titles = await waitForText(kelo, list, (found) => found.length >= 2);
    assert.deepEqual(titles, ['a second topic', 'here are my notes']);
    await kelo.screenshot('history');
    const ids = await kelo.driver.executeScript(`
      return [...document.querySelectorAll('#chat-history [data-conversation]')]
        .map((b) => b.dataset.conversation);`);
    assert.equal(ids[1], first);
    assert.notEqual(ids[0], first);

    await kelo.driver.findElement(By.css(`#chat-history [data-conversation="${ids[1]}"]`)).click();
    await waitFor(
      async () => JSON.stringify(await logEntries(kelo)) === JSON.stringify(firstConversation),
      'the first conversation to come back',
    );
    assert.equal(await kelo.driver.findElement(By.css('#chat-history')).isDisplayed(), false);
    await kelo.screenshot('first-conversation-again');

    // The next message goes on in the conversation chosen, and Regenerate rewrites its reply
    // there.
    await chatTurn(kelo, 'and one more thing');
    assert.equal((await lastMessage()).conversation_id, ids[1]);
    await toastGone(kelo);
    await kelo.driver.findElement(By.css('#log [data-regenerate]')).click();
    await waitFor(
      async () => (await lastReply(kelo)).includes('Here is another way to put it.'),
      'the rewrite',
    );
    await replyEnded(kelo);
    const rewrites = await received('/chat/regenerate');
    assert.equal(rewrites.length, 1);
    assert.equal(rewrites[0].body.conversation_id, ids[1]);
    // Only the newest reply offers Regenerate.
    assert.equal((await kelo.driver.findElements(By.css('#log [data-regenerate]'))).length, 1);
    await kelo.screenshot('regenerated');
    await kelo.driver.findElement(By.css('#history')).click();
    assert.deepEqual(await waitForText(kelo, list, (found) => found.length >= 2), [
      'a second topic',
      'here are my notes',
    ]);
    await kelo.driver.findElement(By.css('#history')).click();
  });

  // The reply to a message that mentions an action carries an approval card.
  async function approvalCard(text) {
    const cards = (await kelo.driver.findElements(By.css('#log .msg.approve'))).length;
    await send(kelo, text);
    await waitFor(
      async () => (await kelo.driver.findElements(By.css('#log .msg.approve'))).length > cards,
      'the approval card',
    );
    await replyEnded(kelo);
    await toastGone(kelo);
    const all = await kelo.driver.findElements(By.css('#log .msg.approve'));
    return all[all.length - 1];
  }

  test('a reply that asks for approval: Approve confirms it at the server', async () => {
    const conversation = (await lastMessage()).conversation_id;
    const card = await approvalCard('please take an action for me');
    assert.equal(await card.findElement(By.css('.approve-title')).getText(), 'Send e-mail');
    assert.match(await innerText(kelo, card), /To\s+team@example\.com\s+Subject\s+Hello from Kelo/);
    // Only the card: no Copy or Regenerate for a reply that waits for approval.
    const extras = await card.findElements(By.css('[data-copy-reply], [data-regenerate]'));
    assert.equal(extras.length, 0);
    await kelo.screenshot('approval-card');

    const confirmsBefore = (await received('/confirm')).length;
    await card.findElement(By.css('[data-approve]')).click();
    const head = await card.findElement(By.css('.approve-head b'));
    await kelo.driver.wait(
      async () => (await head.getText()) === 'Action finished',
      PATIENCE,
      'the card never finished',
    );
    assert.equal(await card.findElement(By.css('.approval-result')).getText(), 'Done.');
    const confirms = await received('/confirm');
    assert.equal(confirms.length, confirmsBefore + 1);
    const { body } = confirms[confirms.length - 1];
    assert.match(body.action_id, /^[0-9a-f-]{36}$/);
    assert.match(body.request_id, /^[0-9a-f-]{36}$/);
    assert.equal(body.conversation_id, conversation);
    await kelo.screenshot('approved');
  });

  test('Decline tells the server and the card says so', async () => {
    const card = await approvalCard('another action please');
    const declinesBefore = (await received('/api/activity/')).length;
    await card.findElement(By.css('[data-decline]')).click();
    await kelo.driver.wait(
      async () => /Declined — Kelo won't do it\./.test(await innerText(kelo, card)),
      PATIENCE,
      'the card never declined',
    );
    assert.equal(await card.findElement(By.css('.approve-head b')).getText(), 'Declined');
    const declines = await received('/api/activity/');
    assert.equal(declines.length, declinesBefore + 1);
    assert.match(declines[declines.length - 1].path, /^\/api\/activity\/[0-9a-f-]{36}\/decline$/);
    await kelo.screenshot('declined');
  });

  test('an unanswered card stops waiting once a new conversation starts', async () => {
    await approvalCard('one last action');
    const status = '.desktop-presence [data-kelo-status]';
    await waitForText(kelo, status, ([text]) => text === 'Waiting for your approval');
    await kelo.driver.findElement(By.css('#new')).click();
    await waitForText(kelo, '#log', ([text]) => text === 'New conversation.');
    await waitForText(kelo, status, ([text]) => !/approval/i.test(text));
    await settled(kelo);
    await kelo.screenshot('card-left');
  });

  test('a reply that fails shows its sentence and keeps the message', async () => {
    await send(kelo, 'this one ends in an error');
    // The sentence is the server's own, from the stream's error event.
    await toast(kelo, 'The fake server was asked to fail this reply.');
    await replyEnded(kelo);
    assert.equal(await draft(kelo), 'this one ends in an error');
    // The bubble that showed its progress is gone: no half reply is left in the log.
    assert.doesNotMatch(await lastReply(kelo), /You said: this one/);
    await kelo.screenshot('failed-reply');
    await kelo.driver.executeScript("document.getElementById('msg').value = ''");
  });

  test('a brief asked for in chat shows on the page and is notified at the next pass', async () => {
    // Characters that a notification daemon would read as markup.
    await chatTurn(kelo, 'write me a brief about <today> & more');
    notifications = await startNotificationService(files);
    // A pass runs at every start: end this Kelo and start it again on the same home.
    await kelo.endSession();
    await kelo.waitForExit('the session ended');
    await kelo.stopDriver();
    assertCleanLog(kelo);

    kelo = await KeloSession.start({ name: 'conversations-later', home });
    await skipGreeting(kelo);
    await kelo.visible('#composer');
    const brief = await kelo.visible('#brief');
    await kelo.driver.wait(
      async () => /A brief you asked for/.test(await innerText(kelo, brief)),
      PATIENCE,
      'the brief never showed',
    );
    assert.match(await innerText(kelo, brief), /You wrote: write me a brief about <today> & more/);
    await settled(kelo);
    await kelo.screenshot('brief');
    await waitFor(() => notifications.shown.length > 0, 'the notification');
    assert.deepEqual(notifications.shown, [
      {
        summary: 'A brief you asked for',
        body: 'You wrote: write me a brief about &lt;today&gt; &amp; more',
      },
    ]);
    await brief.findElement(By.css('[data-brief="dismiss"]')).click();
    await kelo.driver.wait(until.elementIsNotVisible(brief), PATIENCE, 'the brief stayed');
  });

  test('a brief already shown is not shown again at the next start', async () => {
    await kelo.endSession();
    await kelo.waitForExit('the session ended');
    await kelo.stopDriver();
    assertCleanLog(kelo);

    const passes = (await received('/notifications')).length;
    kelo = await KeloSession.start({ name: 'conversations-again', home });
    await skipGreeting(kelo);
    await kelo.visible('#composer');
    // The start's pass asks the server, which can answer with the brief again (it compares
    // all nine digits of the brief's time, the watermark keeps six); a chat turn gives the
    // pass time to finish with the answer.
    await waitFor(async () => (await received('/notifications')).length > passes, 'the brief pass');
    await chatTurn(kelo, 'still there?');
    const kept = await kelo.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      window.__keloBridge.invoke('latest_briefs', {}).then(done, (e) => done('failed: ' + e));`);
    assert.deepEqual(kept, []);
    assert.equal(await kelo.driver.findElement(By.css('#brief')).isDisplayed(), false);
    assert.equal(notifications.shown.length, 1, 'the brief was notified again');
    await kelo.screenshot('no-brief-again');
    await kelo.endSession();
    await kelo.waitForExit('the session ended');
    await kelo.stopDriver();
    assertCleanLog(kelo);
  });
});
