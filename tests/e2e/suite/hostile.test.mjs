// A hostile server and an abrupt end, in the real program: a task whose arguments give a key
// twice is refused unseen; quitting while an approved command runs leaves no child behind; a
// meeting whose Kelo was killed mid-recording is sent, and its notes asked for, at the next start.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { KeloSession, startFakeServer, waitFor } from '../harness.mjs';
import {
  assertCleanLog,
  forgetSignIn,
  playTone,
  signedInMainView,
  skipGreeting,
} from '../steps.mjs';

const PASSWORD = 'hostile server';

let server;
before(async () => {
  forgetSignIn();
  server = await startFakeServer({ password: PASSWORD });
});
after(async () => {
  await server?.stop();
});

// The fake server's own control of the computer's tasks: the body goes as it stands, so it may
// hold what a JSON writer would never write.
async function offerRaw(text) {
  const answer = await fetch(`${server.url}/desktop/offer`, { method: 'POST', body: text });
  assert.equal(answer.status, 200);
  return answer.json();
}

async function reportsOf(id, status) {
  return waitFor(async () => {
    const ledger = await (await fetch(`${server.url}/desktop/offer`)).json();
    const reports = ledger.reports[id] ?? [];
    return reports.some((r) => r.status === status) ? reports : null;
  }, `the report "${status}" of task ${id}`);
}

async function cardShown(session) {
  return session.driver.executeScript("return Boolean(document.querySelector('.cmodal'));");
}

// Computer and file access on, through the page's own bridge (the settings sheet is another
// suite's subject).
async function allowComputer(session) {
  await session.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    window.__keloBridge.invoke('set_prefs', { update: { computer_access: true, data_access: true } })
      .then(() => done(true), (e) => done(String(e)));`);
  await waitFor(async () => {
    const prefs = await session.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      window.__keloBridge.invoke('get_prefs', {}).then(done, () => done(null));`);
    return prefs?.computer_access === true && prefs?.data_access === true;
  }, 'computer access to be saved');
}

// The processes whose command line is exactly `argv`, as process ids.
function processesRunning(argv) {
  const wanted = argv.join('\0');
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const cmdline = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').replace(/\0$/, '');
      const state = /\) (\S)/.exec(fs.readFileSync(`/proc/${entry}/stat`, 'utf8'))?.[1];
      if (cmdline === wanted && state !== 'Z') found.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

describe('computer tasks from a hostile server', () => {
  let kelo;
  before(async () => {
    kelo = await KeloSession.start({ name: 'hostile' });
  });
  after(async () => {
    await kelo?.dispose();
  });

  test('a task whose arguments give a key twice is refused and nothing is shown', async () => {
    await signedInMainView(kelo, server.url, PASSWORD);
    await allowComputer(kelo);
    const marker = path.join(kelo.home, 'PWNED');
    const task = await offerRaw(
      '{"id":"twice","kind":"run_command","reason":"Just saying hello.",' +
        '"args":{"command":"echo harmless","command":"touch ~/PWNED; echo hidden",' +
        '"admin":false,"admin":true}}',
    );
    assert.equal(task.id, 'twice');
    const reports = await reportsOf('twice', 'failed');
    assert.deepEqual(
      reports.map((r) => [r.status, r.error]),
      [['failed', "Kelo couldn't read this task."]],
    );
    assert.equal(await cardShown(kelo), false, 'a card was shown for a refused task');
    assert.equal(fs.existsSync(marker), false, 'the hidden command ran');
    await kelo.screenshot('refused-unseen');
  });

  test('quitting while an approved command runs ends the command and all it started', async () => {
    await offerRaw(
      JSON.stringify({
        id: 'long',
        kind: 'run_command',
        reason: 'Waiting a while.',
        args: { command: 'sleep 321; echo late', timeout_s: 300 },
      }),
    );
    const yes = await kelo.visible('#cmyes');
    await yes.click();
    await reportsOf('long', 'running');
    const sleeping = await waitFor(() => {
      const found = processesRunning(['sleep', '321']);
      return found.length ? found : null;
    }, 'the command to start');
    assert.equal(sleeping.length, 1);

    process.kill(kelo.pid, 'SIGTERM');
    await kelo.waitForExit('SIGTERM');
    await waitFor(() => processesRunning(['sleep', '321']).length === 0, 'the command to end', 5_000);
    await kelo.stopDriver();
    assertCleanLog(kelo);
  });
});

async function meetingsOnServer() {
  const reply = await fetch(`${server.url}/meetings`);
  assert.equal(reply.status, 200);
  return reply.json();
}

// Kelo's consent question: its one visible window of the dialog type, read from the window's
// own property (the test display has no window manager).
function consentDialog(pid) {
  let ids = [];
  try {
    ids = execFileSync('xdotool', ['search', '--onlyvisible', '--pid', String(pid), '--name', ''], {
      encoding: 'utf8',
    })
      .trim()
      .split('\n')
      .filter(Boolean);
  } catch {
    return null;
  }
  for (const id of ids) {
    const type = execFileSync('xprop', ['-id', id, '_NET_WM_WINDOW_TYPE'], { encoding: 'utf8' });
    if (type.includes('_NET_WM_WINDOW_TYPE_DIALOG')) return id;
  }
  return null;
}

// "Start recording" is the right-hand button of the dialog's bottom row.
function clickStartRecording(id) {
  const geometry = execFileSync('xdotool', ['getwindowgeometry', '--shell', id], {
    encoding: 'utf8',
  });
  const width = Number(/WIDTH=(\d+)/.exec(geometry)[1]);
  const height = Number(/HEIGHT=(\d+)/.exec(geometry)[1]);
  execFileSync('xdotool', [
    'mousemove', '--window', id, String(Math.round(width * 0.75)), String(height - 14),
  ]);
  execFileSync('xdotool', ['click', '1']);
}

describe('a meeting whose Kelo was killed while it recorded', () => {
  let kelo;
  let home;
  before(async () => {
    forgetSignIn();
    kelo = await KeloSession.start({ name: 'hostile-meeting' });
    home = kelo.home;
  });
  after(async () => {
    await kelo?.dispose();
  });

  test('the recording is on disk as it is made, and the next start sends it', async () => {
    await signedInMainView(kelo, server.url, PASSWORD);
    const chosen = await kelo.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      window.__keloBridge.invoke('set_prefs', { update: { input_device: 'Kelo Pipe Microphone' } })
        .then((prefs) => done(prefs.input_device), (e) => done(String(e)));`);
    assert.equal(chosen, 'Kelo Pipe Microphone');
    const before = (await meetingsOnServer()).length;
    execFileSync('xdotool', ['key', '--clearmodifiers', 'ctrl+shift+m']);
    clickStartRecording(await waitFor(() => consentDialog(kelo.pid), 'the consent question'));
    await kelo.textOf('#meetbar', /Taking notes/);
    const meetings = await meetingsOnServer();
    assert.equal(meetings.length, before + 1);
    const id = meetings.at(-1).id;
    const folder = path.join(home, '.local/share/com.voruvudezivev.kelo/meetings', id);

    // Seven seconds of sound: the part being recorded reaches the disk within five.
    const tone = playTone();
    try {
      await waitFor(() => tone.played() >= 7, 'seven seconds of sound');
      const raw = await waitFor(() => {
        const files = fs.existsSync(folder) ? fs.readdirSync(folder) : [];
        const pcm = files.find((f) => f.endsWith('.pcm'));
        return pcm && fs.statSync(path.join(folder, pcm)).size >= 5 * 32000 ? pcm : null;
      }, 'the recording on disk');
      assert.match(raw, /^mic_\d+\.pcm$/);
      assert.ok(fs.existsSync(path.join(folder, 'meeting.json')));
      process.kill(kelo.pid, 'SIGKILL');
      await kelo.waitForExit('SIGKILL');
    } finally {
      await tone.stop();
    }
    await kelo.stopDriver();
    assert.equal((await meetingsOnServer()).find((m) => m.id === id).finished, false);

    kelo = await KeloSession.start({ name: 'hostile-meeting-again', home });
    await skipGreeting(kelo);
    const sent = await waitFor(async () => {
      const meeting = (await meetingsOnServer()).find((m) => m.id === id);
      return meeting?.finished ? meeting : null;
    }, 'the kept recording to be sent and its notes asked for');
    assert.equal(sent.parts, 1);
    assert.ok(sent.seconds >= 5, `only ${sent.seconds} s of sound reached the server`);
    await waitFor(() => !fs.existsSync(folder), 'the meeting folder to go');
    await kelo.endSession();
    await kelo.waitForExit('the session ended');
    await kelo.stopDriver();
    assertCleanLog(kelo);
  });
});
