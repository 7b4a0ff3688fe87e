// Kelo as a person uses it: the real program, its own windows and bridge, the keyring of the
// test environment and the fake assistant server. The sessions run in order and share the
// server and the keyring: the second starts signed out (the first ended with an expired
// session), the third finds the sign-in the second left in the keyring.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { By, KeloSession, PATIENCE, processAlive, startFakeServer, waitFor } from '../harness.mjs';
import {
  assertCleanLog,
  forgetSignIn,
  lastReply,
  putTourAway,
  replyEnded,
  send,
  signIn,
  skipGreeting,
  visibility,
} from '../steps.mjs';

const PASSWORD = 'right horse battery';

let server;
before(async () => {
  forgetSignIn();
  server = await startFakeServer({ password: PASSWORD });
});
after(async () => {
  await server?.stop();
});

test('--automation is refused outside the harness', () => {
  const env = { ...process.env };
  delete env.KELO_AUTOMATION_HARNESS;
  const run = spawnSync(process.env.KELO_E2E_BINARY, ['--automation'], {
    env,
    encoding: 'utf8',
    timeout: PATIENCE,
  });
  assert.equal(run.status, 2, run.stderr);
  assert.match(run.stderr, /only inside its test harness/);
});

describe('a first start: sign-in, chat, an expired session', () => {
  let kelo;
  before(async () => {
    kelo = await KeloSession.start({ name: 'first' });
  });
  after(async () => {
    await kelo?.dispose();
  });

  test('the three windows are reachable; the overlay and the main window wait hidden', async () => {
    const windows = await kelo.windowsByLabel();
    assert.deepEqual(Object.keys(windows).sort(), ['main', 'overlay', 'splash']);
    assert.equal(await visibility(kelo, 'overlay'), 'hidden');
    // The splash greets (it shows itself once its page is ready); the main window waits for it.
    assert.equal(await visibility(kelo, 'main'), 'hidden');
    await kelo.toWindow('splash');
    await kelo.find('.splash-skip');
    await kelo.toWindow('overlay');
    assert.ok(await kelo.driver.executeScript('return typeof window.__keloBridge === "object"'));
  });

  test('a frame of another origin inside the page cannot call a command', async () => {
    await kelo.toWindow('main');
    await kelo.driver.executeScript(`
      const frame = document.createElement('iframe');
      frame.id = 'foreign';
      frame.setAttribute('sandbox', 'allow-scripts');
      frame.srcdoc = '<p>another origin</p>';
      document.body.appendChild(frame);`);
    await kelo.driver.switchTo().frame(await kelo.find('#foreign'));
    const seen = await kelo.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kelo;
      if (!channel) { done({ origin: String(window.origin), answer: 'no channel' }); return; }
      channel.postMessage(JSON.stringify({ cmd: 'get_prefs', args: {} })).then(
        (raw) => done({ origin: String(window.origin), bridge: typeof window.__keloBridge, answer: raw }),
        (error) => done({ origin: String(window.origin), answer: 'failed: ' + error }));`);
    await kelo.driver.switchTo().defaultContent();
    assert.equal(seen.origin, 'null');
    assert.equal(seen.bridge, 'undefined');
    assert.doesNotMatch(seen.answer, /"ok"/, 'a foreign frame got an answer');
    // The page itself still gets its answers.
    const own = await kelo.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      window.__keloBridge.invoke('get_prefs', {}).then((p) => done(typeof p), (e) => done('failed: ' + e));`);
    assert.equal(own, 'object');
    await kelo.driver.executeScript("document.getElementById('foreign').remove()");
  });

  test('it starts into the sign-in view', async () => {
    await skipGreeting(kelo);
    // The greeting is over: the splash is gone, the overlay still hidden.
    assert.deepEqual(Object.keys(await kelo.windowsByLabel()).sort(), ['main', 'overlay']);
    assert.equal(await visibility(kelo, 'overlay'), 'hidden');
    await kelo.toWindow('main');
    await kelo.visible('#signin-form');
    await kelo.screenshot('sign-in');
  });

  test('a wrong password is refused, the right one opens the main view', async () => {
    await signIn(kelo, server.url, 'wrong password');
    assert.equal(await kelo.textOf('#err', /./), 'That email or password is incorrect.');
    await kelo.screenshot('wrong-password');
    await signIn(kelo, server.url, PASSWORD);
    await kelo.visible('#composer');
    await putTourAway(kelo);
    await kelo.visible('#msg');
    assert.equal((await kelo.driver.findElements(By.css('#signin-form'))).length, 0);
    await kelo.screenshot('signed-in');
  });

  test('a reply streams in; a long one can be stopped', async () => {
    await send(kelo, 'hello there');
    await waitFor(async () => (await lastReply(kelo)).includes('You said: hello there'), 'the reply');
    await replyEnded(kelo);
    await kelo.screenshot('reply');

    // One word per event: a long message makes a reply that streams for a good while.
    // The long part is put in the box at once: typing it key by key would take a while.
    const words = Array.from({ length: 400 }, (_, i) => `word${i}`).join(' ');
    await kelo.driver.executeScript(
      `document.getElementById('msg').value = ${JSON.stringify(`tell me everything ${words}`)};`,
    );
    await send(kelo, ' end');
    await waitFor(async () => /word\d+/.test(await lastReply(kelo)), 'the reply to start streaming');
    await kelo.screenshot('streaming');
    await kelo.driver.findElement(By.css('#stop-run')).click();
    await waitFor(async () => (await lastReply(kelo)).includes('Stopped'), 'the reply to stop');
    const stopped = await lastReply(kelo);
    assert.doesNotMatch(stopped, /word399/, 'the whole reply arrived before the stop');
    assert.equal(await kelo.driver.findElement(By.css('#stop-run')).isDisplayed(), false);
    await kelo.screenshot('stopped');
  });

  test('an expired session brings back the sign-in view', async () => {
    server.expireSession();
    await send(kelo, 'are you still there');
    await kelo.visible('#signin-form');
    await kelo.screenshot('session-expired');
  });

  test('the end of the automation session ends Kelo cleanly', async () => {
    await kelo.endSession();
    await kelo.waitForExit('the session ended');
    await kelo.stopDriver();
    assertCleanLog(kelo);
  });
});

describe('SIGTERM', () => {
  let kelo;
  before(async () => {
    kelo = await KeloSession.start({ name: 'sigterm' });
  });
  after(async () => {
    await kelo?.dispose();
  });

  test('signed in and chatting, SIGTERM ends Kelo cleanly', async () => {
    await skipGreeting(kelo);
    await signIn(kelo, server.url, PASSWORD);
    await kelo.visible('#composer');
    await putTourAway(kelo);
    await send(kelo, 'one more thing');
    await waitFor(async () => (await lastReply(kelo)).includes('one more thing'), 'the reply');
    kelo.ended = true; // the driver loses its browser with Kelo
    process.kill(kelo.pid, 'SIGTERM');
    await kelo.waitForExit('SIGTERM');
    assertCleanLog(kelo);
  });
});

describe('a later start with the sign-in remembered', () => {
  let kelo;
  before(async () => {
    kelo = await KeloSession.start({ name: 'settings' });
  });
  after(async () => {
    await kelo?.dispose();
  });

  test('opens the main view, and the settings sheet switches launch at login', async () => {
    await skipGreeting(kelo);
    await kelo.visible('#composer');
    await putTourAway(kelo);
    await kelo.driver.findElement(By.css('#gear')).click();
    const toggle = await kelo.visible('#auto');
    await kelo.screenshot('settings');
    const entry = path.join(kelo.home, '.config', 'autostart', 'com.voruvudezivev.kelo.desktop');
    for (let round = 0; round < 2; round++) {
      const wanted = !(await toggle.isSelected());
      await toggle.click();
      await waitFor(() => fs.existsSync(entry) === wanted, `the autostart entry to be ${wanted}`);
      if (wanted) assert.match(fs.readFileSync(entry, 'utf8'), /--hidden/);
    }
    await kelo.screenshot('settings-toggled');
  });

  test('closing the window in the harness ends Kelo cleanly', async () => {
    await kelo.endSession();
    await kelo.waitForExit('the session ended');
    await kelo.stopDriver();
    assert.equal(processAlive(kelo.pid), false);
    assertCleanLog(kelo);
  });
});

