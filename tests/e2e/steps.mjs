// What a person does in Kelo's page, as steps the suites share.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { By, PATIENCE, until, waitFor } from './harness.mjs';

export const EMAIL = 'tester@example.com';

// What a sanitizer or a crash leaves in Kelo's output.
export function assertCleanLog(session) {
  const log = session.keloLog();
  assert.doesNotMatch(log, /Sanitizer|runtime error:|Segmentation fault|CRITICAL \*\*/, log);
}

// The suites share the test environment's keyring: a suite that wants to start signed out
// forgets the sign-in an earlier one left there.
// secret-tool fails when there was nothing to clear, which is as good.
export function forgetSignIn() {
  spawnSync('secret-tool', ['clear', 'service', 'com.voruvudezivev.kelo', 'account', 'session']);
  const left = spawnSync('secret-tool', ['lookup', 'service', 'com.voruvudezivev.kelo', 'account', 'session']);
  assert.notEqual(left.status, 0, 'the sign-in is still in the keyring');
}

// The page's own visibility: a hidden window's page is hidden too.
export async function visibility(session, label) {
  await session.toWindow(label);
  return session.driver.executeScript('return document.visibilityState');
}

// The greeting ends on its own after a while; its skip button ends it at once, as a person
// would. The splash may still be hidden (it shows once its page is ready), so the button is
// pressed by script.
export async function skipGreeting(session) {
  const windows = await session.windowsByLabel();
  if (windows.splash) {
    await session.driver.switchTo().window(windows.splash);
    await session.driver.executeScript(
      "const b = document.querySelector('.splash-skip'); if (b) b.click();",
    );
  }
  await session.toWindow('main');
  await waitFor(
    async () => (await session.driver.executeScript('return document.visibilityState')) === 'visible',
    'the main window to show',
  );
}

export async function signIn(session, serverUrl, password, email = EMAIL) {
  const form = await session.visible('#signin-form');
  const url = await session.find('#url');
  if (!(await url.isDisplayed())) await session.driver.findElement(By.css('#server-pick summary')).click();
  await url.clear();
  await url.sendKeys(serverUrl);
  const address = await session.find('#email');
  await address.clear();
  await address.sendKeys(email);
  const pw = await session.find('#pw');
  await pw.clear();
  await pw.sendKeys(password);
  await form.findElement(By.css('#go')).click();
}

// The first-run tour opens over the main view after a sign-in on a new computer; "Later" puts it
// away.
export async function putTourAway(session) {
  const later = await session.visible('[data-guide-action="later"]');
  await session.screenshot('tour');
  await later.click();
  await session.driver.wait(until.stalenessOf(later), PATIENCE, 'the tour stayed');
}

// A new Kelo signed in to `serverUrl` with its main view ready: the greeting skipped, the
// sign-in form filled, the tour put away.
export async function signedInMainView(session, serverUrl, password) {
  await skipGreeting(session);
  await signIn(session, serverUrl, password);
  await session.visible('#composer');
  await putTourAway(session);
}

// Read in one step: the page replaces a streamed bubble with the finished reply.
export async function lastReply(session) {
  return session.driver.executeScript(`
    const replies = document.querySelectorAll('#log .msg.kelo');
    return replies.length ? replies[replies.length - 1].innerText : '';`);
}

export async function send(session, text) {
  const box = await session.visible('#msg');
  await box.sendKeys(text);
  await session.driver.findElement(By.css('#send')).click();
}

// The reply is over once the Stop button has gone.
export async function replyEnded(session) {
  await waitFor(
    async () => !(await session.driver.findElement(By.css('#stop-run')).isDisplayed()),
    'the reply to end',
  );
}

// The fake server's own control of the computer's tasks (see tools/fake-server/main.cpp).
export async function offerTask(server, task) {
  const answer = await fetch(`${server.url}/desktop/offer`, {
    method: 'POST',
    body: JSON.stringify(task),
  });
  assert.equal(answer.status, 200);
  return answer.json();
}

export async function taskLedger(server) {
  const answer = await fetch(`${server.url}/desktop/offer`);
  return answer.json();
}

// The reports the server has received for one task, once one of them has `status`.
export async function reportsOnceSettled(server, id, status) {
  return waitFor(async () => {
    const reports = (await taskLedger(server)).reports[id] ?? [];
    return reports.some((r) => r.status === status) ? reports : null;
  }, `the report "${status}" of task ${id}`);
}

// What the card shows, read in one step.
export async function card(session) {
  return session.driver.executeScript(`
    const modal = document.querySelector('.cmodal');
    if (!modal) return null;
    const text = (css) => modal.querySelector(css)?.textContent ?? '';
    return { title: text('.cmtitle'), sub: text('.cmsub'), reason: text('.cmreason'),
             detail: text('.cmdetail'), status: text('.cmstatus'),
             closable: Boolean(modal.querySelector('[data-close]')) };`);
}

export async function closeCard(session) {
  await session.driver.findElement(By.css('.cmodal [data-close]')).click();
  await waitFor(async () => (await card(session)) === null, 'the card to close');
}

// Scrolls `css` into view and lets the page paint it before a screenshot: the display shows a
// scroll only once the page has drawn a frame after it.
export async function scrollTo(session, css, block) {
  await session.driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const [css, block] = arguments;
     document.querySelector(css).scrollIntoView({ block, behavior: 'instant' });
     requestAnimationFrame(() => requestAnimationFrame(() => done()));`,
    css,
    block,
  );
}

export async function openSettings(session) {
  await session.driver.findElement(By.css('#gear')).click();
  return session.visible('#ca');
}

export async function closeSettings(session) {
  const cancel = await session.visible('#cancel');
  await cancel.click();
  await waitFor(
    async () => (await session.driver.findElements(By.css('#ca'))).length === 0,
    'the settings sheet to close',
  );
}

// The requests the fake server received on paths that begin with `prefix`, oldest first, as
// {method, path, body}.
export async function received(server, prefix) {
  const answer = await fetch(`${server.url}/received?path=${encodeURIComponent(prefix)}`);
  assert.equal(answer.status, 200);
  return answer.json();
}

// Steers the fake server's reply to one method and path (see tools/fake-server/main.cpp).
export async function fakeReply(server, reply) {
  const answer = await fetch(`${server.url}/fake/reply`, {
    method: 'POST',
    body: JSON.stringify(reply),
  });
  assert.equal(answer.status, 200, await answer.text());
}

// The pipe microphone hears what is written into its FIFO (16-bit mono at 16 kHz): a 440 Hz tone
// at a speaking level, a tenth of a second at a time, at the pace it is played.
export function playTone() {
  const fifo = process.env.KELO_TEST_PIPE_MIC;
  assert.ok(fifo, 'the test environment has no pipe microphone');
  const out = fs.createWriteStream(fifo);
  const block = Buffer.alloc(1600 * 2);
  let phase = 0;
  const timer = setInterval(() => {
    for (let i = 0; i < 1600; i++, phase++)
      block.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 440 * phase) / 16000)), i * 2);
    out.write(Buffer.from(block));
  }, 100);
  return {
    played: () => phase / 16000,
    stop: () =>
      new Promise((resolve) => {
        clearInterval(timer);
        out.end(resolve);
      }),
  };
}

// The X window of a visible Kelo window, found by name: after a restart the driver knows none.
export function visibleKeloWindow() {
  const found = spawnSync('xdotool', ['search', '--onlyvisible', '--name', '^Kelo$'], {
    encoding: 'utf8',
  });
  return found.status === 0 ? found.stdout.trim().split('\n')[0] : null;
}

// A screenshot of one X window taken off the display, named as the harness names its own (a
// retake replaces the last one).
export function screenshotWindow(session, window, step) {
  const geometry = execFileSync('xdotool', ['getwindowgeometry', '--shell', window], {
    encoding: 'utf8',
  });
  const g = Object.fromEntries(geometry.trim().split('\n').map((line) => line.split('=')));
  if (session.lastStep !== step) session.shot += 1;
  session.lastStep = step;
  const file = path.join(
    process.env.KELO_E2E_SHOTS,
    `${session.name}-${String(session.shot).padStart(2, '0')}-${step}.png`,
  );
  const crop = `${g.WIDTH}x${g.HEIGHT}+${g.X}+${g.Y}`;
  execFileSync('import', ['-window', 'root', '-crop', crop, '+repage', file]);
  return file;
}
