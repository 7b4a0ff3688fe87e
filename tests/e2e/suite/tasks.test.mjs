// The computer's other tasks in the real program: files read, listed and searched and the
// profile scanned once a person approves them on the card, with what the page shows and what
// the server receives agreeing (names only from the scan, no contents); a
// path outside the home folder refused; health checks run without asking only while that switch
// is on; a risky command's warning, its Approve lock and its administrator badge; a command that
// outlives its time limit ended with everything it started; music control (which runs without a
// card) reaching a player on the test session bus and its sound on the test sound server; and
// the task poll refused by the server (401: the loop waits for the next sign-in) or not knowing
// the computer (404: it checks in again).
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { By, KeloSession, PATIENCE, processAlive, startFakeServer, waitFor } from '../harness.mjs';
import {
  assertCleanLog,
  card,
  closeCard,
  closeSettings,
  fakeReply,
  forgetSignIn,
  lastReply,
  offerTask,
  openSettings,
  received,
  replyEnded,
  reportsOnceSettled,
  send,
  signedInMainView,
  signIn,
  taskLedger,
} from '../steps.mjs';

const PASSWORD = 'tasks of every kind';
const here = path.dirname(fileURLToPath(import.meta.url));

// Kelo's informational lines (the loop's check-ins and tasks) go to its log too.
process.env.KELO_DEBUG = '1';
const PROTECTED = 'Credential files and private application data are protected.';
const PLAN = 'Water the plants.\nCall the bank.\n';
const OUTSIDE = 'This path is outside the permitted files or contains protected data.';

let server;
let kelo;
before(async () => {
  forgetSignIn();
  server = await startFakeServer({ password: PASSWORD });
  kelo = await KeloSession.start({ name: 'tasks' });
  // What the file tasks find: a small folder in the session's home.
  const notes = path.join(kelo.home, 'notes');
  fs.mkdirSync(path.join(notes, 'old'), { recursive: true });
  fs.writeFileSync(path.join(notes, 'plan.txt'), PLAN);
  fs.writeFileSync(path.join(notes, 'old', 'plan-2025.txt'), 'Last year.\n');
  fs.writeFileSync(path.join(notes, 'shopping.md'), '- bread\n');
  // What the profile scan finds: an application of the user's and a documents folder.
  const apps = path.join(kelo.home, '.local/share/applications');
  fs.mkdirSync(apps, { recursive: true });
  fs.writeFileSync(path.join(apps, 'kelo-notes-app.desktop'), '[Desktop Entry]\nName=Notes\n');
  fs.mkdirSync(path.join(kelo.home, 'Documents', 'Taxes'), { recursive: true });
});
after(async () => {
  await kelo?.dispose();
  await server?.stop();
});

// The card of `task` (offered now) once it is shown, answered with Approve; the report that
// settled it.
async function approved(task, settled) {
  const offered = await offerTask(server, task);
  const yes = await kelo.visible('#cmyes');
  await waitFor(async () => (await card(kelo))?.detail !== undefined, 'the card');
  await yes.click();
  const reports = await reportsOnceSettled(server, offered.id, settled);
  await waitFor(async () => (await card(kelo))?.closable, 'the card to offer Close');
  return { id: offered.id, report: reports.at(-1), shown: await card(kelo) };
}

async function setSwitch(css, on, pref) {
  const box = await kelo.visible(css);
  if ((await box.isSelected()) !== on) await box.click();
  await waitFor(async () => {
    const prefs = await kelo.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      window.__keloBridge.invoke('get_prefs', {}).then(done, () => done(null));`);
    return prefs?.[pref] === on;
  }, `${pref} to be saved as ${on}`);
}

test('signed in, computer and file access are switched on', async () => {
  await signedInMainView(kelo, server.url, PASSWORD);
  await openSettings(kelo);
  await setSwitch('#ca', true, 'computer_access');
  await setSwitch('#da', true, 'data_access');
  await closeSettings(kelo);
});

test('files read, listed, searched and a profile scanned after approval: page and server agree', async () => {
  const cases = [
    {
      task: { kind: 'read_file', reason: 'Reading your plan.', args: { path: '~/notes/plan.txt' } },
      title: 'Read a file',
      check: (report) => {
        assert.equal(report.output, PLAN);
        assert.equal(report.data.bytes, Buffer.byteLength(PLAN));
        assert.equal(report.data.truncated, false);
      },
      summary: /Water the plants\./,
    },
    {
      task: { kind: 'list_files', reason: 'Looking at your notes.', args: { path: '~/notes' } },
      title: 'List a folder',
      check: (report) => {
        const entries = Object.fromEntries(report.data.entries.map((e) => [e.name, e.kind]));
        assert.deepEqual(entries, { old: 'dir', 'plan.txt': 'file', 'shopping.md': 'file' });
        assert.match(report.output, /^3 item\(s\) in /);
      },
      summary: /3 item\(s\)/,
    },
    {
      task: { kind: 'find_files', reason: 'Finding plans.', args: { pattern: 'plan', path: '~' } },
      title: 'Find files',
      check: (report) => {
        assert.deepEqual(
          [...report.data.matches].sort(),
          ['notes/old/plan-2025.txt', 'notes/plan.txt'].map((m) => path.join(kelo.home, m)),
        );
        assert.match(report.output, /^2 match\(es\) for "plan"/);
      },
      summary: /2 match\(es\)/,
    },
    {
      task: { kind: 'scan_profile', reason: 'Learning how you work.', args: {} },
      title: 'Learn from your apps and folders',
      check: (report) => {
        assert.ok(report.data.apps.includes('kelo-notes-app'), report.data.apps.join(', '));
        assert.ok(report.data.folders.home.includes('notes'), report.data.folders.home.join(', '));
        assert.ok(report.data.folders.documents.includes('Taxes'));
        // Names only: no file's contents leave the computer.
        assert.doesNotMatch(JSON.stringify(report), /Water the plants|bread/);
      },
      summary: /Profile scan: \d+ app name\(s\)/,
    },
  ];
  for (const { task, title, check, summary } of cases) {
    const { report, shown } = await approved(task, 'done');
    assert.equal(shown.title, title, task.kind);
    assert.equal(report.status, 'done', task.kind);
    check(report);
    assert.match(shown.status, /^Done — /, task.kind);
    assert.match(shown.status, summary, task.kind);
    await kelo.screenshot(`${task.kind}-done`);
    await closeCard(kelo);
  }
});

test('a path outside the home folder, or a protected one, is refused with its sentence', async () => {
  fs.mkdirSync(path.join(kelo.home, '.ssh'), { recursive: true });
  fs.writeFileSync(path.join(kelo.home, '.ssh', 'id_rsa'), 'PRIVATE KEY\n');
  const cases = [
    { kind: 'read_file', args: { path: '/etc/passwd' }, secret: /root:/ },
    { kind: 'read_file', args: { path: '~/../../etc/passwd' }, secret: /root:/ },
    { kind: 'list_files', args: { path: '/etc' }, secret: /passwd/ },
    { kind: 'find_files', args: { pattern: 'passwd', path: '/etc' }, secret: /passwd/ },
    { kind: 'read_file', args: { path: '~/.ssh/id_rsa' }, secret: /PRIVATE KEY/, error: PROTECTED },
  ];
  for (const [i, { kind, args, secret, error = OUTSIDE }] of cases.entries()) {
    const { report, shown } = await approved({ kind, reason: 'Looking around.', args }, 'failed');
    const where = `${kind} ${JSON.stringify(args)}`;
    assert.equal(report.status, 'failed', where);
    assert.equal(report.error, error, where);
    assert.doesNotMatch(report.output ?? '', secret, where);
    assert.equal(report.data ?? null, null, where);
    assert.equal(shown.status, `Failed — ${error}`, where);
    if (i === 0) await kelo.screenshot('outside-home-refused');
    await closeCard(kelo);
  }
});

test('a health check runs without asking while that switch is on, and asks when it is off', async () => {
  await openSettings(kelo);
  await setSwitch('#aa', true, 'auto_approve_checks');
  await closeSettings(kelo);
  const quiet = await offerTask(server, { kind: 'system_info', reason: 'A routine check.' });
  // The card shows what runs, with no buttons to press.
  await waitFor(async () => (await card(kelo))?.title !== undefined, 'the health check card');
  const buttons = await kelo.driver.findElements(By.css('.cmodal #cmyes, .cmodal #cmno'));
  assert.equal(buttons.length, 0, 'an automatic check asks for approval');
  await kelo.screenshot('system-info-automatic');
  const [running, done] = await reportsOnceSettled(server, quiet.id, 'done');
  assert.equal(running.status, 'running');
  assert.match(done.output, /\S/);
  // It closes by itself.
  await waitFor(async () => (await card(kelo)) === null, 'the automatic card to close');

  await openSettings(kelo);
  await setSwitch('#aa', false, 'auto_approve_checks');
  await closeSettings(kelo);
  const asked = await offerTask(server, { kind: 'system_info', reason: 'Another check.' });
  const no = await kelo.visible('#cmno');
  assert.equal((await card(kelo)).title, 'Check system health');
  await kelo.screenshot('system-info-asks');
  assert.equal((await taskLedger(server)).reports[asked.id], undefined, 'it ran before the answer');
  await no.click();
  await reportsOnceSettled(server, asked.id, 'denied');
  await closeCard(kelo);
});

test('a risky command is locked until the warning is ticked; an admin one wears its badge', async () => {
  const command = 'rm -rf ~/notes/old';
  const task = await offerTask(server, {
    kind: 'run_command',
    reason: 'Tidying up.',
    args: { command, admin: true },
  });
  const yes = await kelo.visible('#cmyes');
  assert.equal(await kelo.textOf('.cmrisk-line', /./), '⚠ It deletes files or folders.');
  assert.equal(await kelo.textOf('.cmbadge', /./), 'Administrator rights');
  assert.equal(await yes.isEnabled(), false, 'Approve is open before the warning is ticked');
  await kelo.screenshot('risky-locked');
  const understand = await kelo.find('#cmunderstand');
  await understand.click();
  await waitFor(() => yes.isEnabled(), 'Approve to open');
  await kelo.screenshot('risky-unlocked');
  // Unticked, it locks again.
  await understand.click();
  await waitFor(async () => !(await yes.isEnabled()), 'Approve to lock again');
  await kelo.driver.findElement(By.css('#cmno')).click();
  await reportsOnceSettled(server, task.id, 'denied');
  assert.ok(fs.existsSync(path.join(kelo.home, 'notes', 'old')), 'the folder went');
  await closeCard(kelo);
});

test('a command past its time limit is ended with all it started, and reported', async () => {
  const marks = path.join(kelo.home, 'marks');
  fs.mkdirSync(marks);
  // The shell, a child in the background holding the output open, and a grandchild.
  const command =
    'echo $$ > ~/marks/shell; (sleep 300 & echo $! > ~/marks/grandchild; wait) & ' +
    'echo $! > ~/marks/child; echo started; sleep 300';
  const { report, shown } = await approved(
    { kind: 'run_command', reason: 'Waiting a while.', args: { command, timeout_s: 2 } },
    'failed',
  );
  assert.equal(report.error, 'Timed out after 2s.');
  assert.equal(report.exit_code, null);
  assert.equal(report.output, 'started\n[Timed out after 2s; the command was stopped.]');
  assert.equal(shown.status, 'Failed — Timed out after 2s.');
  await kelo.screenshot('command-timed-out');
  for (const name of ['shell', 'child', 'grandchild']) {
    const pid = Number(fs.readFileSync(path.join(marks, name), 'utf8'));
    await waitFor(() => !processAlive(pid), `the command's ${name} (${pid}) to be gone`);
  }
  await closeCard(kelo);
});

// Ends a child of the suite and waits for it.
async function ended(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  await once(child, 'exit');
}

// The music player Kelo controls: tests/e2e/mpris-player.c, built here, owning the player's name
// on the test session bus and noting each call it receives in `calls` ("PlayPause Playing 1"),
// and its sound, a stream of silence on the test sound server under the player's name.
async function startMusicPlayer() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelo-e2e-player-'));
  const program = path.join(dir, 'mpris-player');
  const gio = execFileSync('pkg-config', ['--cflags', '--libs', 'gio-2.0'], { encoding: 'utf8' });
  execFileSync('cc', ['-o', program, path.join(here, '..', 'mpris-player.c'), ...gio.trim().split(/\s+/)]);
  const player = spawn(program, ['spotify'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const calls = [];
  const lines = readline.createInterface({ input: player.stdout });
  await new Promise((resolve, reject) => {
    player.once('exit', (code) => reject(new Error(`the music player ended with ${code}`)));
    lines.on('line', (line) => {
      if (line === 'ready') resolve();
      else if (line.startsWith('call ')) calls.push(line.slice(5));
    });
  });
  const sound = spawn('pacat', ['--playback', '--raw', '--client-name=spotify', '/dev/zero'], {
    stdio: 'ignore',
  });
  return {
    calls,
    async stop() {
      await ended(sound);
      await ended(player);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The player's stream on the test sound server, with its volume in percent; null until it plays.
function playerStream() {
  const streams = JSON.parse(execFileSync('pactl', ['-f', 'json', 'list', 'sink-inputs'], { encoding: 'utf8' }));
  const stream = streams.find((s) => s.properties?.['application.name'] === 'spotify');
  if (!stream) return null;
  return { index: stream.index, volume: parseInt(stream.volume['front-left'].value_percent, 10) };
}

test('music control reaches the player and its sound, with no card, and the server hears', async () => {
  const player = await startMusicPlayer();
  try {
    const stream = await waitFor(playerStream, "the player's sound");
    execFileSync('pactl', ['set-sink-input-volume', String(stream.index), '50%']);
    const cases = [
      { action: 'play_pause', output: 'Done: play/pause', call: 'PlayPause Playing 1' },
      { action: 'play_pause', output: 'Done: play/pause', call: 'PlayPause Paused 1' },
      { action: 'next', output: 'Done: next track', call: 'Next Paused 2' },
      { action: 'volume_up', output: 'Done: volume up', volume: 60 },
      { action: 'volume_down', output: 'Done: volume down', volume: 50 },
    ];
    for (const { action, output, call, volume } of cases) {
      const calls = player.calls.length;
      const task = await offerTask(server, { kind: 'media', reason: 'Music.', args: { action } });
      const [report] = await reportsOnceSettled(server, task.id, 'done');
      assert.equal(report.output, output, action);
      if (call) assert.deepEqual(player.calls.slice(calls), [call], action);
      else assert.equal(player.calls.length, calls, `${action} called the player`);
      if (volume !== undefined) assert.equal(playerStream().volume, volume, action);
    }
    // Music control asks nothing: the page shows no card for it.
    assert.equal(await card(kelo), null);
    await kelo.screenshot('music-controlled');
  } finally {
    await player.stop();
  }
  // With no player on the bus, the server hears why.
  const task = await offerTask(server, { kind: 'media', reason: 'Music.', args: { action: 'next' } });
  const reports = await reportsOnceSettled(server, task.id, 'failed');
  assert.equal(reports.at(-1).error, "Spotify didn't respond. Is it installed and signed in?");
});

// The task polls the server has received so far.
async function polls() {
  return (await received(server, '/desktop/tasks')).filter((r) => r.method === 'GET').length;
}

test('a poll the server does not know the computer for checks in again', async () => {
  const checkIns = (await received(server, '/desktop/device')).length;
  await fakeReply(server, {
    method: 'GET',
    path: '/desktop/tasks',
    once: true,
    status: 404,
    json: { detail: 'Unknown device.' },
  });
  await waitFor(
    async () => (await received(server, '/desktop/device')).length > checkIns,
    'a check-in after the 404',
  );
  // And the loop goes on: an offered task still reaches the card.
  const task = await offerTask(server, { kind: 'list_files', reason: 'Still there?', args: { path: '~' } });
  await kelo.visible('#cmno');
  await kelo.driver.findElement(By.css('#cmno')).click();
  await reportsOnceSettled(server, task.id, 'denied');
  await closeCard(kelo);
});

test('a poll refused as signed out stops the loop until the next sign-in', async () => {
  await fakeReply(server, {
    method: 'GET',
    path: '/desktop/tasks',
    once: true,
    status: 401,
    json: { detail: 'Not signed in.' },
  });
  const before401 = await polls();
  await waitFor(async () => (await polls()) >= before401 + 1, 'the refused poll');
  const after401 = await polls();
  // The server's session is over for the chat too: the sign-in view comes back. Meanwhile
  // nothing polls.
  server.expireSession();
  await send(kelo, 'anyone home');
  await kelo.visible('#signin-form');
  await kelo.screenshot('signed-out-after-401');
  assert.equal(await polls(), after401, 'the loop polled again after the 401');

  await signIn(kelo, server.url, PASSWORD);
  await kelo.visible('#composer');
  await waitFor(async () => (await polls()) > after401, 'the loop to poll again');
  const task = await offerTask(server, {
    kind: 'list_files',
    reason: 'After the 401.',
    args: { path: '~' },
  });
  const no = await kelo.visible('#cmno');
  assert.equal((await card(kelo)).reason.trim(), 'After the 401.');
  await no.click();
  await reportsOnceSettled(server, task.id, 'denied');
  await closeCard(kelo);
});

// A task the server holds while the person is away is handed out by the first poll after the
// sign-in, while the page is still putting up its main view; its card is an event the page is
// not yet listening for, so it is never shown and the task waits out its approval time.
test('a task handed out as the main view opens still shows its card', async () => {
  server.expireSession();
  await send(kelo, 'away for a moment');
  await kelo.visible('#signin-form');
  const task = await offerTask(server, {
    kind: 'list_files',
    reason: 'Waiting for you.',
    args: { path: '~' },
  });
  await signIn(kelo, server.url, PASSWORD);
  await kelo.visible('#composer');
  const no = await kelo.visible('#cmno');
  assert.equal((await card(kelo)).reason.trim(), 'Waiting for you.');
  await kelo.screenshot('card-after-sign-in');
  await no.click();
  await reportsOnceSettled(server, task.id, 'denied');
  await closeCard(kelo);
});

test('the end of the automation session ends Kelo cleanly', async () => {
  await kelo.endSession();
  await kelo.waitForExit('the session ended');
  await kelo.stopDriver();
  assertCleanLog(kelo);
});
