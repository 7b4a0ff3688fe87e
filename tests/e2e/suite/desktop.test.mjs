// Kelo on the desktop around it: links opened in the person's browser (a test browser, registered
// for http and https in the session's home, that notes what it was given) and refused ones that
// never reach it; a build-folder copy refusing to update itself; the agent's name and languages
// from the server; an installed copy started at login (--hidden), opened by a second launch, with
// its autostart entry; and "Reset this computer", which restarts into a new computer.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  By,
  KeloSession,
  PATIENCE,
  processAlive,
  startFakeServer,
  startTrayHost,
  waitFor,
} from '../harness.mjs';
import {
  assertCleanLog,
  closeSettings,
  fakeReply,
  forgetSignIn,
  lastReply,
  openSettings,
  putTourAway,
  received,
  replyEnded,
  screenshotWindow,
  scrollTo,
  send,
  signIn,
  skipGreeting,
  visibility,
  visibleKeloWindow,
} from '../steps.mjs';

const PASSWORD = 'the desktop around';
const IDENTIFIER = 'com.voruvudezivev.kelo';
const NOT_WEB = "That isn't a web address (http:// or https://).";
const NAME_PERIOD_S = 4;

// Informational lines (the restart, the reset) go to Kelo's log file too.
process.env.KELO_DEBUG = '1';

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kelo-e2e-desktop-'));
process.on('exit', () => fs.rmSync(scratch, { recursive: true, force: true, maxRetries: 5 }));

let server;
before(async () => {
  forgetSignIn();
  // A newer release on the update store; its bytes are never fetched by a copy that can't
  // install it.
  const pkg = path.join(scratch, 'kelo-9.9.9.tar');
  fs.writeFileSync(pkg, 'not fetched');
  fs.writeFileSync(`${pkg}.minisig`, 'not checked');
  server = await startFakeServer({
    password: PASSWORD,
    args: ['--release', '9.9.9', pkg, `${pkg}.minisig`],
  });
});
after(async () => {
  await server?.stop();
  forgetSignIn();
});

// A browser for the session's home: the default for http and https, it notes each address it
// is started with, one a line.
function installTestBrowser(home) {
  const record = path.join(home, 'browser-opened.txt');
  const program = path.join(home, 'test-browser');
  fs.writeFileSync(program, `#!/bin/sh\nprintf '%s\\n' "$@" >>'${record}'\n`, { mode: 0o755 });
  const apps = path.join(home, '.local/share/applications');
  fs.mkdirSync(apps, { recursive: true });
  fs.writeFileSync(
    path.join(apps, 'kelo-test-browser.desktop'),
    '[Desktop Entry]\nType=Application\nName=Test browser\n' +
      `Exec=${program} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;text/html;\n`,
  );
  fs.mkdirSync(path.join(home, '.config'), { recursive: true });
  fs.writeFileSync(
    path.join(home, '.config/mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=kelo-test-browser.desktop\n' +
      'x-scheme-handler/https=kelo-test-browser.desktop\ntext/html=kelo-test-browser.desktop\n',
  );
  return record;
}

function opened(record) {
  return fs.existsSync(record) ? fs.readFileSync(record, 'utf8').split('\n').filter(Boolean) : [];
}

// Runs a bridge command from the page: {ok} or {error} with the page's error text.
async function invoke(session, cmd, args) {
  return session.driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__keloBridge.invoke(arguments[0], arguments[1]).then(
       (ok) => done({ ok: ok ?? null }),
       (e) => done({ error: String(e?.message ?? e) }));`,
    cmd,
    args,
  );
}

describe('links, the update a build folder cannot take, the agent from the server', () => {
  let kelo;
  let record;
  before(async () => {
    // The server's agent is called Nova and speaks German as well.
    await fakeReply(server, {
      method: 'GET',
      path: '/desktop/config',
      json: { agent_name: 'Nova', user_name: 'Tester' },
    });
    kelo = await KeloSession.start({
      name: 'links',
      // The agent's name is asked again every few seconds here, not every ten minutes.
      env: { KELO_UPDATE_STORE: server.url, KELO_AGENT_NAME_PERIOD_S: String(NAME_PERIOD_S) },
      prepare: (home) => {
        record = installTestBrowser(home);
      },
    });
  });
  after(async () => {
    await kelo?.dispose();
    await fetch(`${server.url}/fake/reset`, { method: 'POST' });
  });

  test('a copy in a build folder offers the release but says it cannot update itself', async () => {
    await skipGreeting(kelo);
    await kelo.visible('#signin-form');
    const update = await kelo.visible('#update');
    await kelo.textOf('#update', /Update available · 9\.9\.9/);
    await update.click();
    const status = await kelo.textOf('.update-status', /can't update itself/);
    assert.match(
      status,
      /This copy of Kelo can't update itself\. Install the new version from the Kelo website\./,
    );
    assert.equal((await received(server, '/releases/')).length, 0, 'the package was fetched');
    await scrollTo(kelo, '.update-status', 'end');
    await kelo.screenshot('update-refused');
  });

  test("the sign-up link opens the server's sign-up page in the browser", async () => {
    const url = await kelo.find('#url');
    if (!(await url.isDisplayed())) await kelo.driver.findElement(By.css('#server-pick summary')).click();
    await url.clear();
    await url.sendKeys(server.url);
    await kelo.driver.findElement(By.css('#signup')).click();
    await waitFor(() => opened(record).length === 1, 'the browser to open the sign-up page');
    assert.deepEqual(opened(record), [`${server.url}/signup`]);
    // The page stays where it was.
    await kelo.visible('#signin-form');
  });

  test('signed in, the agent is called by the name the server gives', async () => {
    await signIn(kelo, server.url, PASSWORD);
    await kelo.visible('#composer');
    await putTourAway(kelo);
    await kelo.textOf('#agent', /Nova/);
    await openSettings(kelo);
    const access = await kelo.driver.executeScript(
      "return document.querySelector('#ca').closest('label').innerText",
    );
    assert.match(access, /Let Nova check and fix this computer/);
    await kelo.screenshot('agent-named');
  });

  test('the languages come from the server, and a choice goes back to it', async () => {
    await kelo.textOf('#langmsg', /^Nova replies only in these, .* up to 3\.$/);
    const boxes = await kelo.driver.executeScript(
      "return [...document.querySelectorAll('#langs input')].map((b) => [b.value || b.closest('label').innerText.trim(), b.checked])",
    );
    assert.deepEqual(
      boxes.map(([name]) => name),
      ['English', 'German', 'French', 'Spanish'],
    );
    assert.deepEqual(
      boxes.filter(([, on]) => on).map(([name]) => name),
      ['English'],
    );
    await kelo.driver.executeScript(
      "[...document.querySelectorAll('#langs input')].find((b) => (b.value || b.closest('label').innerText.trim()) === 'German').click()",
    );
    const sent = await waitFor(async () => {
      const posts = (await received(server, '/desktop/languages')).filter((r) => r.method === 'POST');
      return posts.at(-1)?.body;
    }, 'the languages to reach the server');
    assert.deepEqual([...sent.languages].sort(), ['English', 'German']);
    await scrollTo(kelo, '#langs', 'center');
    await kelo.screenshot('languages');
    await closeSettings(kelo);
  });

  test('a name and languages changed on the server are seen after one refresh period', async () => {
    const asked = (await received(server, '/desktop/config')).length;
    const since = Date.now();
    await fakeReply(server, {
      method: 'GET',
      path: '/desktop/config',
      json: { agent_name: 'Aria', user_name: 'Tester' },
    });
    // The languages as another computer of the same account sets them.
    const set = await fetch(`${server.url}/desktop/languages`, {
      method: 'POST',
      headers: { Authorization: 'Bearer another-computer', 'Content-Type': 'application/json' },
      body: JSON.stringify({ languages: ['French', 'Spanish'] }),
    });
    assert.equal(set.status, 200);
    await kelo.textOf('#agent', /Aria/);
    assert.equal(await kelo.driver.executeScript("return document.getElementById('msg').placeholder"), 'Message Aria');
    // By the refresh, not by anything else asking: one period and the time of one ask.
    assert.ok((await received(server, '/desktop/config')).length > asked);
    assert.ok(Date.now() - since < (2 * NAME_PERIOD_S + 10) * 1000, 'the new name came late');
    await kelo.screenshot('agent-renamed');

    await openSettings(kelo);
    await kelo.textOf('#langmsg', /^Aria replies only in these, .* up to 3\.$/);
    const chosen = await kelo.driver.executeScript(
      "return [...document.querySelectorAll('#langs input')].filter((b) => b.checked).map((b) => b.value || b.closest('label').innerText.trim())",
    );
    assert.deepEqual(chosen, ['French', 'Spanish']);
    await scrollTo(kelo, '#langs', 'center');
    await kelo.screenshot('languages-from-server');
    await closeSettings(kelo);
  });

  test('a link in a reply opens in the browser; other addresses never reach it', async () => {
    const link = 'https://example.org/guide?page=2#top';
    const text = `read [the guide](${link}) and [this](javascript:alert(1)) and [that](file:///etc/passwd)`;
    await send(kelo, text);
    await waitFor(async () => (await lastReply(kelo)).includes('You said: read'), 'the reply');
    await replyEnded(kelo);
    const anchors = await kelo.driver.executeScript(`
      const replies = document.querySelectorAll('#log .msg.kelo');
      return [...replies[replies.length - 1].querySelectorAll('a')].map((a) => a.getAttribute('href'));`);
    assert.deepEqual(anchors, [link], 'only the web address is a link');
    await kelo.screenshot('reply-with-link');

    // Refused by the command itself, as a page that was tricked would ask.
    const refused = [
      'javascript:alert(1)',
      'file:///etc/passwd',
      'mailto:a@example.org',
      'ftp://example.org/file',
      'smb://server/share',
    ];
    for (const address of refused) {
      const answer = await invoke(kelo, 'open_url', { url: address });
      assert.deepEqual(answer, { error: NOT_WEB }, address);
    }
    const page = await kelo.driver.getCurrentUrl();
    const before = opened(record).length;
    const anchor = await kelo.driver.findElement(By.css('#log .msg.kelo:last-of-type a.ext'));
    await anchor.click();
    await waitFor(() => opened(record).length === before + 1, 'the browser to open the link');
    assert.equal(opened(record).at(-1), link);
    assert.deepEqual(opened(record), [`${server.url}/signup`, link]);
    // The window still shows Kelo's own page.
    assert.equal(await kelo.driver.getCurrentUrl(), page);
  });

  test('the end of the automation session ends Kelo cleanly', async () => {
    await kelo.endSession();
    await kelo.waitForExit('the session ended');
    await kelo.stopDriver();
    assertCleanLog(kelo);
  });
});

// A copy that counts as installed: the build's program in a folder of its own with the
// install marker. A hard link keeps /proc/self/exe pointing into the folder.
function installedCopy(name) {
  const folder = path.join(scratch, name, 'kelo');
  fs.mkdirSync(folder, { recursive: true });
  const program = path.join(folder, 'kelo');
  try {
    fs.linkSync(process.env.KELO_E2E_BINARY, program);
  } catch {
    fs.copyFileSync(process.env.KELO_E2E_BINARY, program);
    fs.chmodSync(program, 0o755);
  }
  fs.writeFileSync(path.join(folder, '.kelo-install'), '');
  return program;
}

function autostartEntry(session) {
  const file = path.join(session.home, '.config', 'autostart', `${IDENTIFIER}.desktop`);
  return fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : null;
}

describe('started at login: hidden, opened by a second launch, with its autostart entry', () => {
  let tray;
  let kelo;
  let program;
  before(async () => {
    // With a panel's tray host, a hidden start stays hidden (without one Kelo shows its window,
    // since nothing else could open it).
    forgetSignIn();
    tray = await startTrayHost();
    program = installedCopy('login');
    kelo = await KeloSession.start({
      name: 'hidden',
      args: ['--hidden'],
      env: { KELO_E2E_REAL_BINARY: program },
    });
  });
  after(async () => {
    await kelo?.dispose();
    await tray?.stop();
  });

  test('--hidden shows no greeting and no window; the tray offers to open Kelo', async () => {
    await waitFor(() => tray.has('Open Kelo'), 'the tray menu');
    const windows = await kelo.windowsByLabel();
    assert.deepEqual(Object.keys(windows).sort(), ['main', 'overlay']);
    assert.equal(await visibility(kelo, 'main'), 'hidden');
    assert.equal(await visibility(kelo, 'overlay'), 'hidden');
  });

  test('the installed copy writes its autostart entry, started hidden', async () => {
    const entry = await waitFor(() => autostartEntry(kelo), 'the autostart entry');
    const exec = entry.match(/^Exec=(.*)$/m)?.[1];
    assert.ok(exec, entry);
    assert.match(exec, /--hidden$/);
    assert.ok(exec.includes(program), `${exec} does not start ${program}`);
    assert.match(entry, /^Type=Application$/m);
  });

  test('a second launch opens the window of the first and ends', async () => {
    const second = spawnSync(program, [], {
      env: { ...kelo.env, KELO_AUTOMATION_HARNESS: '' },
      encoding: 'utf8',
      timeout: PATIENCE,
    });
    assert.equal(second.status, 0, `${second.stdout}\n${second.stderr}`);
    assert.equal(processAlive(kelo.pid), true, 'the first Kelo ended');
    await kelo.toWindow('main');
    await waitFor(
      async () => (await kelo.driver.executeScript('return document.visibilityState')) === 'visible',
      'the main window to show',
    );
    await kelo.visible('#signin-form');
    // The character above the form is drawn once the shown page has armed its canvas.
    await kelo.visible('.kelo-canvas canvas');
    await kelo.screenshot('second-launch');
  });

  test('the end of the automation session ends Kelo cleanly', async () => {
    await kelo.endSession();
    await kelo.waitForExit('the session ended');
    await kelo.stopDriver();
    assertCleanLog(kelo);
  });
});

// Kelo's own log file (informational lines with KELO_DEBUG), which outlives a restart.
function keloFileLog(session) {
  const file = path.join(session.home, '.local/state', IDENTIFIER, 'kelo.log');
  return fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
}

function keyringHasSignIn() {
  return (
    spawnSync('secret-tool', ['lookup', 'service', IDENTIFIER, 'account', 'session']).status === 0
  );
}

function painted(file) {
  const deviation = execFileSync('identify', ['-format', '%[fx:standard_deviation]', file], {
    encoding: 'utf8',
  });
  return Number(deviation) > 0.02;
}

describe('Reset this computer', () => {
  let kelo;
  let data;
  before(async () => {
    forgetSignIn();
    kelo = await KeloSession.start({ name: 'reset' });
    data = path.join(kelo.home, '.local/share', IDENTIFIER);
  });
  after(async () => {
    if (kelo?.pid && processAlive(kelo.pid)) process.kill(kelo.pid, 'SIGTERM');
    await kelo?.dispose();
  });

  test('signed in, with computer access on and voice files and a meeting part kept', async () => {
    await skipGreeting(kelo);
    await signIn(kelo, server.url, PASSWORD);
    await kelo.visible('#composer');
    await putTourAway(kelo);
    await openSettings(kelo);
    await kelo.driver.findElement(By.css('#ca')).click();
    await waitFor(
      () => fs.existsSync(path.join(data, 'state.json')) &&
        JSON.parse(fs.readFileSync(path.join(data, 'state.json'), 'utf8')).computer_access === true,
      'computer access to be saved',
    );
    assert.equal(keyringHasSignIn(), true);
    for (const [folder, file] of [['vosk', 'model/words.txt'], ['meetings', 'm1/part-0001.wav']]) {
      fs.mkdirSync(path.dirname(path.join(data, folder, file)), { recursive: true });
      fs.writeFileSync(path.join(data, folder, file), 'kept until the reset');
    }
  });

  test('the button waits for the phrase, then Kelo restarts as on a new computer', async () => {
    const phrase = await kelo.find('#localresetphrase');
    const reset = await kelo.find('#localreset');
    await scrollTo(kelo, '#localreset', 'center');
    for (const almost of ['reset this computer', 'RESET THIS COMPUTER ']) {
      await phrase.clear();
      await phrase.sendKeys(almost);
      assert.equal(await reset.isEnabled(), false, `enabled by "${almost}"`);
    }
    await phrase.clear();
    await phrase.sendKeys('RESET THIS COMPUTER');
    await waitFor(() => reset.isEnabled(), 'the reset button to be enabled');
    await kelo.screenshot('reset-ready');
    const pid = kelo.pid;
    await reset.click();

    await waitFor(
      () => (keloFileLog(kelo).match(/Kelo \S+ starting/g) ?? []).length === 2,
      'Kelo to start again',
    );
    assert.equal(processAlive(pid), true, 'the restart is in place');
    // The driver cannot follow the restart: what a person sees is read off the display.
    kelo.ended = true;
    const window = await waitFor(() => visibleKeloWindow(), 'the restarted Kelo to show a window');
    await waitFor(() => painted(screenshotWindow(kelo, window, 'after-reset')), 'its window painted');

    // Signed out, the preferences, voice files and meeting parts gone, the marker done with.
    await waitFor(() => !fs.existsSync(path.join(data, 'reset.pending')), 'the reset to complete');
    assert.equal(keyringHasSignIn(), false, 'the sign-in is still in the keyring');
    assert.equal(fs.existsSync(path.join(data, 'vosk')), false);
    assert.equal(fs.existsSync(path.join(data, 'meetings')), false);
    const prefs = fs.existsSync(path.join(data, 'state.json'))
      ? JSON.parse(fs.readFileSync(path.join(data, 'state.json'), 'utf8'))
      : {};
    assert.notEqual(prefs.computer_access, true, 'computer access survived the reset');
    assert.equal(prefs.last_server ?? null, null, 'the last server survived the reset');

    process.kill(pid, 'SIGTERM');
    await kelo.waitForExit('SIGTERM after the reset');
    assertCleanLog(kelo);
  });
});
