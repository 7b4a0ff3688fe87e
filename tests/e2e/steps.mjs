// What a person does in Kelo's page, as steps the suites share.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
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

// ---- voice: the pipe microphone as a room, the speakers, the server's record -----------------

export const PIPE_MIC = 'Kelo Pipe Microphone';
export const MIC_RATE = 16000; // the pipe microphone's rate, mono 16-bit

// Samples of a 440 Hz tone at a speaking level: what the suites say when the words do not
// matter (a steady sound opens a hands-free turn at once, where speech with pauses may not).
export function toneSamples(seconds, hz = 440) {
  const samples = new Int16Array(Math.round(seconds * MIC_RATE));
  for (let i = 0; i < samples.length; i++)
    samples[i] = Math.round(8000 * Math.sin((2 * Math.PI * hz * i) / MIC_RATE));
  return samples;
}

// Spoken words as the pipe microphone takes them (espeak-ng, then 16 kHz mono s16le).
export function speechSamples(text) {
  const dir = fs.mkdtempSync(path.join(process.env.TMPDIR ?? '/tmp', 'kelo-e2e-speech-'));
  try {
    const wav = path.join(dir, 'speech.wav');
    const raw = path.join(dir, 'speech.raw');
    execFileSync('espeak-ng', ['-w', wav, text]);
    execFileSync('sox', [wav, '-r', String(MIC_RATE), '-c', '1', '-b', '16', '-e', 'signed-integer', '-t', 'raw', raw]);
    const bytes = fs.readFileSync(raw);
    return new Int16Array(bytes.buffer, bytes.byteOffset, Math.floor(bytes.length / 2)).slice();
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// The pipe microphone as a quiet room: one writer owns the FIFO and keeps it fed, a tenth of a
// second at a time at the pace it is played, with faint noise (a real microphone never delivers
// exact zeros, which Kelo reads as a dead microphone) and, in its turn, whatever is said.
// The FIFO goes with its source (pactl unload-module) and comes back with it: the room opens it
// again once it is there.
export function pipeRoom() {
  const fifo = process.env.KELO_TEST_PIPE_MIC;
  assert.ok(fifo, 'the test environment has no pipe microphone');
  const block = MIC_RATE / 10;
  const queue = []; // {samples, at, done}
  let held = null; // what keeps sounding once the queue is empty (keepTalking)
  let fd = null;
  let random = 1;
  const noise = () => {
    random = (random * 1103515245 + 12345) & 0x7fffffff;
    return (random % 121) - 60;
  };
  const reopen = () => {
    try {
      fd = fs.openSync(fifo, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
    } catch {
      fd = null; // no reader yet, or no FIFO: the next tick tries again
    }
  };
  const started = Date.now();
  let ticks = 0;
  let timer;
  const tick = () => {
    ticks += 1;
    if (fd === null) reopen();
    const out = Buffer.alloc(block * 2);
    let taken = 0;
    while (taken < block && (queue.length || held)) {
      if (!queue.length) queue.push({ samples: held, at: 0, done() {} });
      const head = queue[0];
      const n = Math.min(block - taken, head.samples.length - head.at);
      for (let i = 0; i < n; i++) out.writeInt16LE(head.samples[head.at + i], (taken + i) * 2);
      head.at += n;
      taken += n;
      if (head.at >= head.samples.length) {
        queue.shift();
        head.done();
      }
    }
    for (let i = taken; i < block; i++) out.writeInt16LE(noise(), i * 2);
    if (fd !== null) {
      try {
        fs.writeSync(fd, out);
      } catch {
        // The source went (EPIPE) or is not reading (EAGAIN): what was said is lost, as it is
        // for a microphone that was unplugged.
        fs.closeSync(fd);
        fd = null;
      }
    }
    // On a schedule of its own, so a late timer does not stretch the whole.
    timer = setTimeout(tick, Math.max(0, started + (ticks + 1) * 100 - Date.now()));
  };
  tick();
  return {
    // Resolves once the samples have been written.
    say(samples) {
      return new Promise((done) => queue.push({ samples, at: 0, done }));
    },
    // Once what was said has been written and `pause` seconds of quiet after it, `samples` again
    // and again until the returned function is called: a turn stays open while it is looked at,
    // however slow the looking.
    keepTalking(samples, pause = 0) {
      const quiet = new Int16Array(Math.round(pause * MIC_RATE)).map(noise);
      queue.push({ samples: quiet, at: 0, done() {} });
      held = samples;
      return () => {
        held = null;
      };
    },
    close() {
      held = null;
      clearTimeout(timer);
      clearTimeout(timer);
      for (const item of queue.splice(0)) item.done();
      if (fd !== null) fs.closeSync(fd);
      fd = null;
    },
  };
}

// What the default sink plays, from its monitor, as 16 kHz mono samples.
export function recordSpeakers() {
  const child = spawn(
    'parec',
    ['-d', 'kelo_speakers.monitor', '--raw', '--format=s16le', `--rate=${MIC_RATE}`, '--channels=1', '--latency-msec=40'],
    { stdio: ['ignore', 'pipe', 'inherit'] },
  );
  const chunks = [];
  child.stdout.on('data', (data) => chunks.push(data));
  return {
    samples() {
      const all = Buffer.concat(chunks);
      return new Int16Array(all.buffer, all.byteOffset, Math.floor(all.length / 2));
    },
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      child.kill('SIGTERM');
      await once(child, 'exit');
    },
  };
}

// Milliseconds of the recording that are a loud tone of `hz` (the fake server's speech is a
// 440 Hz tone): 25 ms blocks whose energy is mostly at that frequency (Goertzel).
export function toneMs(samples, hz = 440) {
  const n = MIC_RATE / 40;
  const k = 2 * Math.cos((2 * Math.PI * hz) / MIC_RATE);
  let blocks = 0;
  for (let at = 0; at + n <= samples.length; at += n) {
    let s1 = 0;
    let s2 = 0;
    let energy = 0;
    for (let i = at; i < at + n; i++) {
      const x = samples[i];
      energy += x * x;
      const s0 = x + k * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    const power = s1 * s1 + s2 * s2 - k * s1 * s2;
    if (Math.sqrt(energy / n) > 1000 && (2 * power) / (n * energy) > 0.6) blocks += 1;
  }
  return blocks * 25;
}

// The fake server's record of the voice side: {turns, spoken, previews}.
export async function voiceHeard(server) {
  const answer = await fetch(`${server.url}/voice/heard`);
  assert.equal(answer.status, 200);
  return answer.json();
}

// The voice turns the fake server has received, once there are more than `count` of them.
export function turnsAfter(server, count, what = 'the spoken turn to reach the server') {
  return waitFor(async () => {
    const { turns } = await voiceHeard(server);
    return turns.length > count ? turns : null;
  }, what);
}

// A command of Kelo's bridge, called as the page calls it.
export async function invoke(session, command, args = {}) {
  const out = await session.driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__keloBridge.invoke(arguments[0], arguments[1]).then(
       (value) => done({ value }), (error) => done({ error: String(error?.message ?? error) }));`,
    command,
    args,
  );
  assert.equal(out.error, undefined, `${command}: ${out.error}`);
  return out.value;
}

// The talk button's state, from the page's own classes: "listening", "busy" or "idle".
export async function talkState(session) {
  return session.driver.executeScript(`
    const mic = document.querySelector('button#mic');
    return mic.classList.contains('live') ? 'listening' : mic.classList.contains('wait') ? 'busy' : 'idle';`);
}

// The status line under the agent's name.
export async function statusLineText(session) {
  return session.driver.executeScript("return document.querySelector('#wake .wake-text')?.textContent ?? ''");
}

// In the open settings sheet: the pipe microphone picked from the device list (once the sound
// server's list has come) and saved.
export async function choosePipeMicrophone(session) {
  const option = await session.find(`.sheet select#input-device option[value="${PIPE_MIC}"]`);
  await option.click();
  await waitFor(async () => (await invoke(session, 'get_prefs')).input_device === PIPE_MIC, 'the microphone saved');
}

// In the open settings sheet: a voice mode chosen by its radio button and saved.
export async function chooseVoiceMode(session, mode) {
  const radio = await session.visible(`.sheet input[name="mode"][value="${mode}"]`);
  await radio.click();
  await waitFor(async () => (await invoke(session, 'voice_status')).mode === mode, `the ${mode} mode`);
}

// Whether Kelo's own process records from the sound server now (its microphone is open).
export function keloRecording(session) {
  const out = execFileSync('pactl', ['-f', 'json', 'list', 'source-outputs'], { encoding: 'utf8' });
  return JSON.parse(out).some(
    (o) => Number(o.properties?.['application.process.id']) === session.pid,
  );
}

// A WAV of the tone, as the fake server's speech is, for a steered voice reply.
export function toneWavBase64(seconds = 0.5) {
  const samples = toneSamples(seconds);
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + samples.length * 2, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(MIC_RATE, 24);
  header.writeUInt32LE(MIC_RATE * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36);
  header.writeUInt32LE(samples.length * 2, 40);
  return Buffer.concat([header, Buffer.from(samples.buffer)]).toString('base64');
}

// A screenshot of the overlay with its character drawn: the character replaces its placeholder
// once its 3D code has loaded (the first time the overlay shows) and its scene has drawn a frame
// (`.drawn`), and the display has it a frame later. Leaves the driver on the main window.
export async function overlayScreenshot(session, step) {
  await session.toWindow('overlay');
  await session.visible('#ov .kelo-character-host.drawn .kelo-canvas canvas');
  await session.driver.executeAsyncScript(
    'const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done()));',
  );
  await session.screenshot(step);
  await session.toWindow('main');
}
