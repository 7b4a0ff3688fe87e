// The computer and the updater as a person uses them in the real program: computer access turned
// on in the settings sheet, tasks the server offers approved or declined on their card, the
// activity list; then a signed update found on the sign-in view, downloaded with progress,
// verified, swapped into a per-user install folder, and Kelo started again from it.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { By, KeloSession, PATIENCE, processAlive, startFakeServer, waitFor } from '../harness.mjs';
import {
  assertCleanLog,
  card,
  closeCard,
  closeSettings,
  forgetSignIn,
  offerTask,
  openSettings,
  putTourAway,
  reportsOnceSettled,
  screenshotWindow,
  scrollTo,
  signIn,
  skipGreeting,
  taskLedger,
  visibleKeloWindow,
} from '../steps.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../../..');
const PASSWORD = 'computer access please';
const NEW_VERSION = '0.3.0';
const NEW = NEW_VERSION.replace(/\./g, '\\.'); // in a regular expression

// A scratch folder for the update's key, packages and install folder, removed at the end.
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kelo-e2e-update-scratch-'));

// Kelo's informational lines (the loop's tasks, the update's steps) go to its log too.
process.env.KELO_DEBUG = '1';

// A session's home goes at the end; WebKit's helper processes may still be writing their caches
// there for a moment after Kelo ended, and a folder left behind fails nothing.
function removeFolder(folder) {
  try {
    fs.rmSync(folder, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  } catch (error) {
    process.stderr.write(`left ${folder}: ${error.message}\n`);
  }
}

// Kelo's own log file (informational lines with KELO_DEBUG), which outlives a restart.
function keloFileLog(session) {
  const file = path.join(session.home, '.local/state/com.voruvudezivev.kelo/kelo.log');
  return fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
}

// Whether a screenshot shows more than one flat colour: a window not painted yet is uniform.
function painted(file) {
  const deviation = execFileSync('identify', ['-format', '%[fx:standard_deviation]', file], {
    encoding: 'utf8',
  });
  return Number(deviation) > 0.02;
}

function isScript(file) {
  const start = Buffer.alloc(2);
  const fd = fs.openSync(file, 'r');
  try {
    fs.readSync(fd, start, 0, 2, 0);
  } finally {
    fs.closeSync(fd);
  }
  return start.toString() === '#!';
}

describe('computer tasks: access switched on, one task approved, one declined', () => {
  let server;
  let kelo;
  before(async () => {
    forgetSignIn();
    server = await startFakeServer({ password: PASSWORD });
    kelo = await KeloSession.start({ name: 'computer' });
  });
  after(async () => {
    await kelo?.dispose();
    await server?.stop();
    if (kelo) removeFolder(kelo.home);
  });

  test('computer access is switched on in the settings sheet', async () => {
    await skipGreeting(kelo);
    await signIn(kelo, server.url, PASSWORD);
    await kelo.visible('#composer');
    await putTourAway(kelo);
    const access = await openSettings(kelo);
    const files = await kelo.find('#da');
    assert.equal(await access.isSelected(), false, 'computer access is off on a new computer');
    assert.equal(await files.isEnabled(), false, 'file access is offered before computer access');
    // Commands need both: they can read any file.
    await access.click();
    await waitFor(() => files.isEnabled(), 'file access to be offered');
    await files.click();
    // The sheet shows what the shell saved, not only what was clicked.
    await waitFor(async () => {
      const prefs = await kelo.driver.executeAsyncScript(`
        const done = arguments[arguments.length - 1];
        window.__keloBridge.invoke('get_prefs', {}).then(done, () => done(null));`);
      return prefs?.computer_access === true && prefs?.data_access === true;
    }, 'computer and file access to be saved');
    assert.equal(await access.isSelected(), true);
    assert.equal(await files.isSelected(), true);
    await scrollTo(kelo, '.computer-toggle:has(#aa)', 'center');
    await kelo.screenshot('access-on');
    await closeSettings(kelo);
  });

  test('an offered task shows a card; approved, it runs and reports to the server', async () => {
    const command = 'echo approved by a person > ~/approved.txt; echo kelo-e2e-approved';
    const task = await offerTask(server, {
      kind: 'run_command',
      reason: 'Checking that **commands** run here.',
      args: { command },
    });
    // The loop's long poll takes the task as soon as it is offered.
    await waitFor(
      async () => (await taskLedger(server)).waiting.length === 0,
      'the task to be taken',
    );
    const yes = await kelo.visible('#cmyes');
    const shown = await card(kelo);
    assert.equal(shown.title, 'Run a command');
    assert.match(shown.sub, /wants to run a command on this computer/);
    assert.equal(shown.reason.trim(), 'Checking that commands run here.');
    assert.equal(shown.detail, command);
    assert.match(await kelo.textOf('#cmtimer', /Auto-declines in \d+s/), /Auto-declines/);
    await kelo.screenshot('approval-card');
    // Nothing runs before the person answers.
    assert.equal(fs.existsSync(path.join(kelo.home, 'approved.txt')), false);

    await yes.click();
    const reports = await reportsOnceSettled(server, task.id, 'done');
    assert.deepEqual(
      reports.map((r) => r.status),
      ['running', 'done'],
    );
    const done = reports.at(-1);
    assert.equal(done.exit_code, 0);
    assert.match(done.output, /kelo-e2e-approved/);
    assert.ok(done.device_key, 'the report names no device');
    assert.equal(
      fs.readFileSync(path.join(kelo.home, 'approved.txt'), 'utf8'),
      'approved by a person\n',
    );
    await waitFor(async () => (await card(kelo))?.closable, 'the card to offer Close');
    assert.equal((await card(kelo)).status, 'Done — kelo-e2e-approved');
    await kelo.screenshot('approval-done');
    await closeCard(kelo);
  });

  test('a declined task does not run and is reported denied', async () => {
    const command = 'touch ~/declined-but-ran';
    const task = await offerTask(server, {
      kind: 'run_command',
      reason: 'Leaving a mark.',
      args: { command },
    });
    const no = await kelo.visible('#cmno');
    assert.equal((await card(kelo)).detail, command);
    await no.click();
    const reports = await reportsOnceSettled(server, task.id, 'denied');
    assert.deepEqual(
      reports.map((r) => r.status),
      ['denied'],
    );
    await waitFor(async () => (await card(kelo))?.closable, 'the card to offer Close');
    assert.equal((await card(kelo)).status, 'Declined');
    assert.equal(fs.existsSync(path.join(kelo.home, 'declined-but-ran')), false);
    await kelo.screenshot('declined');
    await closeCard(kelo);
  });

  test('the activity list shows both tasks as they ended', async () => {
    await openSettings(kelo);
    await kelo.visible('#calog');
    const entries = await kelo.driver.executeScript(
      "return [...document.querySelectorAll('#calist li')].map((li) => li.innerText);",
    );
    // Newest first or oldest first, each task once with its final word.
    const approved = entries.filter((e) => e.includes('kelo-e2e-approved'));
    const declined = entries.filter((e) => e.includes('declined-but-ran'));
    assert.equal(approved.length, 1, entries.join('\n'));
    assert.equal(declined.length, 1, entries.join('\n'));
    assert.match(approved[0], /Done/);
    assert.match(declined[0], /Declined/);
    await scrollTo(kelo, '#calog', 'start');
    await kelo.screenshot('activity');
    await closeSettings(kelo);
  });

  test('the end of the automation session ends Kelo cleanly', async () => {
    await kelo.endSession();
    await kelo.waitForExit('the session ended');
    await kelo.stopDriver();
    assertCleanLog(kelo);
  });
});

// The update store in front of the fake server: it passes every request on, and holds the
// package's second half until the test lets it go, so that the progress a person sees during
// the download can be looked at. The manifest names the package on the host it was asked on,
// so the package is fetched through here too.
async function startHoldingStore(upstream) {
  const target = new URL(upstream);
  let letGo;
  const released = new Promise((resolve) => {
    letGo = resolve;
  });
  const seen = [];
  const store = http.createServer((req, res) => {
    seen.push(req.url);
    const forward = http.request(
      {
        host: target.hostname,
        port: target.port,
        path: req.url,
        method: req.method,
        headers: req.headers,
      },
      (answer) => {
        const chunks = [];
        answer.on('data', (chunk) => chunks.push(chunk));
        answer.on('end', async () => {
          const body = Buffer.concat(chunks);
          res.writeHead(answer.statusCode, { ...answer.headers, 'content-length': body.length });
          if (!req.url.startsWith('/releases/')) {
            res.end(body);
            return;
          }
          const half = Math.floor(body.length / 2);
          res.write(body.subarray(0, half));
          await released;
          res.end(body.subarray(half));
        });
      },
    );
    forward.on('error', (error) => {
      res.writeHead(502);
      res.end(String(error));
    });
    req.pipe(forward);
  });
  store.listen(0, '127.0.0.1');
  await once(store, 'listening');
  return {
    url: `http://127.0.0.1:${store.address().port}`,
    seen,
    release: () => letGo(),
    async stop() {
      letGo();
      store.closeAllConnections();
      await new Promise((resolve) => store.close(resolve));
    },
  };
}

// The status line under the update button sits at the foot of the sign-in view, below the fold
// of the window at its first size: scrolled to, as a person would.
async function showUpdateStatus(session) {
  await scrollTo(session, '.update-status', 'end');
}

describe('an update: offered, downloaded, verified, installed, restarted into', () => {
  const installDir = path.join(scratch, 'install', 'kelo');
  const started = path.join(scratch, 'started-new-version');
  let newProgram;
  let server;
  let store;
  let kelo;

  before(async () => {
    forgetSignIn();
    const key = path.join(scratch, 'test.key');
    const pub = path.join(scratch, 'test.pub');
    execFileSync('minisign', ['-G', '-W', '-p', pub, '-s', key], { stdio: 'ignore' });

    // The running copy: the build's program in a per-user install folder of its own. A hard link
    // keeps the folder small and /proc/self/exe pointing into it.
    fs.mkdirSync(installDir, { recursive: true });
    const program = path.join(installDir, 'kelo');
    try {
      fs.linkSync(process.env.KELO_E2E_BINARY, program);
    } catch {
      fs.copyFileSync(process.env.KELO_E2E_BINARY, program);
      fs.chmodSync(program, 0o755);
    }
    fs.writeFileSync(path.join(installDir, '.kelo-install'), '');

    // The new version's program is told apart from the old by what it does first: it notes that
    // it started, with its arguments, then becomes the build's program, so the restarted Kelo is
    // the same one the harness knows.
    newProgram = path.join(scratch, 'kelo-new');
    fs.writeFileSync(
      newProgram,
      `#!/bin/sh\necho "${NEW_VERSION} restarted=$KELO_RESTARTED $*" >>'${started}'\n` +
        `exec '${process.env.KELO_E2E_BINARY}' "$@"\n`,
      { mode: 0o755 },
    );
    const out = path.join(scratch, 'release');
    execFileSync(
      path.join(repo, 'scripts/package-update'),
      [newProgram, NEW_VERSION, key, out, 'http://unused.invalid/'],
      { stdio: 'ignore' },
    );
    const packageFile = path.join(out, `kelo-${NEW_VERSION}.tar`);
    server = await startFakeServer({
      args: ['--release', NEW_VERSION, packageFile, `${packageFile}.minisig`],
    });
    store = await startHoldingStore(server.url);

    // Kelo is started from the install folder, with the test store and key (a debug build reads
    // both from its environment).
    const saved = { ...process.env };
    process.env.KELO_E2E_BINARY = program;
    process.env.KELO_UPDATE_STORE = store.url;
    process.env.KELO_UPDATE_KEY = pub;
    try {
      kelo = await KeloSession.start({ name: 'update' });
    } finally {
      for (const name of ['KELO_E2E_BINARY', 'KELO_UPDATE_STORE', 'KELO_UPDATE_KEY']) {
        if (saved[name] === undefined) delete process.env[name];
        else process.env[name] = saved[name];
      }
    }
  });
  after(async () => {
    if (kelo?.pid && processAlive(kelo.pid)) process.kill(kelo.pid, 'SIGTERM');
    await kelo?.dispose();
    await store?.stop();
    await server?.stop();
    if (kelo) removeFolder(kelo.home);
    removeFolder(scratch);
  });

  test('the sign-in view offers the newer release', async () => {
    await skipGreeting(kelo);
    await kelo.visible('#signin-form');
    await kelo.textOf('#update', new RegExp(`Update available · ${NEW}`));
    assert.match(await kelo.textOf('.update-status', /ready/), new RegExp(`Kelo ${NEW} is ready`));
    assert.ok(store.seen.some((u) => u.includes('/desktop/updates/linux-')), store.seen.join('\n'));
    await showUpdateStatus(kelo);
    await kelo.screenshot('update-available');
  });

  test('a click downloads with progress; verified, it is swapped in; Kelo restarts', async () => {
    const pid = kelo.pid;
    await kelo.driver.findElement(By.css('#update')).click();
    // The store holds the second half: the download stands at half way.
    assert.equal(await kelo.textOf('#update', /Updating \d+%/), 'Updating 50%');
    assert.equal(
      await kelo.driver.findElement(By.css('.update-status')).getText(),
      'Downloading a verified update. Kelo will restart when it is ready.',
    );
    assert.equal(await kelo.driver.findElement(By.css('#update')).isEnabled(), false);
    await showUpdateStatus(kelo);
    await kelo.screenshot('update-downloading');
    // Nothing is installed before the whole package is in and verified.
    assert.equal(isScript(path.join(installDir, 'kelo')), false);

    store.release();
    // The restarted program is the new one, run from the same install folder with the same
    // arguments; the process stays the one the harness started (the restart replaces it).
    const line = await waitFor(
      () => fs.existsSync(started) && fs.readFileSync(started, 'utf8'),
      'the new version to start',
    );
    assert.match(line, new RegExp(`^${NEW} restarted=1 .*--automation`));
    assert.equal(processAlive(pid), true);
    assert.match(keloFileLog(kelo), new RegExp(`update: ${NEW} installed, restarting`));

    // The install folder is the package's: the new program and the marker, nothing left beside.
    assert.deepEqual(fs.readdirSync(installDir).sort(), ['.kelo-install', 'kelo']);
    assert.equal(isScript(path.join(installDir, 'kelo')), true);
    assert.equal(
      fs.readFileSync(path.join(installDir, 'kelo'), 'utf8'),
      fs.readFileSync(newProgram, 'utf8'),
    );
    assert.deepEqual(fs.readdirSync(path.dirname(installDir)), ['kelo']);
  });

  test('the restarted Kelo shows a window; the driver cannot follow; SIGTERM ends it', async () => {
    const pid = kelo.pid;
    await waitFor(
      () => (keloFileLog(kelo).match(/Kelo \S+ starting/g) ?? []).length === 2,
      'the restarted Kelo to start',
    );
    // The restart replaces the process the automation session was attached to: the driver ends
    // the session, and the new process has no driver. What a person sees is read off the display.
    const window = await waitFor(() => visibleKeloWindow(), 'the restarted Kelo to show a window');
    await waitFor(
      () => painted(screenshotWindow(kelo, window, 'restarted')),
      'its window to be painted',
    );
    const hang = new Promise((resolve, reject) => {
      setTimeout(() => reject(new Error('the driver hangs')), PATIENCE).unref();
    });
    await assert.rejects(Promise.race([kelo.driver.getAllWindowHandles(), hang]), /session/i);
    kelo.ended = true;

    process.kill(pid, 'SIGTERM');
    await kelo.waitForExit('SIGTERM after the restart');
    assertCleanLog(kelo);
  });
});

