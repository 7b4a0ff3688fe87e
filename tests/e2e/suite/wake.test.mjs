// The wake phrase: "Hey Kelo" chosen in Settings, the voice files downloaded from a server the
// suite runs on 127.0.0.1 (progress, then ready), an archive with the wrong digest refused with
// its sentence, and the phrase heard in speech written into the pipe microphone, opening a turn
// that reaches the fake server. Kelo here is kelo-voice-files (tests/e2e/CMakeLists.txt): the
// same program, its voice files made from the tests' fake speech runtime, which "hears" the
// words of its model's speech.txt in any stretch of sound.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { By, KeloSession, startFakeServer, startTrayHost, waitFor } from '../harness.mjs';
import {
  assertCleanLog,
  chooseVoiceMode,
  choosePipeMicrophone,
  closeSettings,
  forgetSignIn,
  invoke,
  keloRecording,
  lastReply,
  openSettings,
  overlayScreenshot,
  pipeRoom,
  signedInMainView,
  speechSamples,
  statusLineText,
  talkState,
  toneSamples,
  turnsAfter,
} from '../steps.mjs';

const PASSWORD = 'hey kelo';
const IDENTIFIER = 'com.voruvudezivev.kelo';
const REFUSED = "The downloaded speech engine didn't pass its integrity check, so Kelo won't use it.";

function required(name) {
  const value = process.env[name];
  assert.ok(value, `${name} is not set: run the suite through ctest (tests/e2e/CMakeLists.txt)`);
  return value;
}

// The voice files' server: the archives the build made, served as a download site would, each
// body in two halves. `hold` keeps the next runtime download at its half until released, so the
// progress can be looked at; `tamper` serves the next runtime with one byte changed.
async function startVoiceFilesServer() {
  const folder = required('KELO_E2E_VOICE_FILES');
  const files = {
    '/runtime.zip': fs.readFileSync(path.join(folder, 'runtime.zip')),
    '/model.zip': fs.readFileSync(path.join(folder, 'model.zip')),
  };
  const state = { requests: [], tamper: false, hold: null, held: false };
  const server = http.createServer(async (req, res) => {
    state.requests.push(req.url);
    let body = files[req.url];
    if (!body) {
      res.writeHead(404).end();
      return;
    }
    if (req.url === '/runtime.zip' && state.tamper) {
      state.tamper = false;
      body = Buffer.from(body);
      body[body.length >> 1] ^= 0xff;
    }
    res.writeHead(200, { 'Content-Type': 'application/zip', 'Content-Length': body.length });
    const half = body.length >> 1;
    res.write(body.subarray(0, half));
    if (req.url === '/runtime.zip' && state.hold) {
      state.held = true;
      await state.hold;
      state.hold = null;
      state.held = false;
    }
    res.end(body.subarray(half));
  });
  server.listen(Number(required('KELO_E2E_VOICE_PORT')), '127.0.0.1');
  await Promise.race([
    once(server, 'listening'),
    once(server, 'error').then(([error]) => {
      throw new Error(`the voice files' port is taken (KELO_E2E_VOICE_PORT): ${error.message}`);
    }),
  ]);
  return {
    state,
    holdNextRuntime() {
      let release;
      state.hold = new Promise((resolve) => {
        release = resolve;
      });
      return release;
    },
    stop: () => new Promise((resolve) => server.close(resolve)),
  };
}

let server;
let files;
let tray;
let room;
let kelo;

before(async () => {
  forgetSignIn();
  server = await startFakeServer({ password: PASSWORD });
  files = await startVoiceFilesServer();
  tray = await startTrayHost();
  room = pipeRoom();
  kelo = await KeloSession.start({
    name: 'wake',
    env: { KELO_E2E_REAL_BINARY: required('KELO_E2E_VOICE_BINARY') },
  });
});
after(async () => {
  await kelo?.dispose();
  room?.close();
  await tray?.stop();
  await files?.stop();
  await server?.stop();
});

async function status() {
  return invoke(kelo, 'voice_status');
}

async function voiceFilesMessage() {
  return kelo.driver.executeScript("return document.querySelector('.sheet #vfmsg')?.textContent ?? ''");
}

describe('"Hey Kelo" and its voice files', () => {
  test('"Hey Kelo" chosen in Settings asks for the voice files', async () => {
    await signedInMainView(kelo, server.url, PASSWORD);
    await openSettings(kelo);
    await choosePipeMicrophone(kelo);
    await chooseVoiceMode(kelo, 'wake');
    await kelo.textOf('.sheet #vfmsg', /^Download the voice files to use “Hey Kelo”\.$/);
    await kelo.visible('.sheet #vfget');
    const now = await status();
    assert.deepEqual(
      { assets_ready: now.assets_ready, wake_ready: now.wake_ready, downloading: now.downloading },
      { assets_ready: false, wake_ready: false, downloading: false },
    );
    assert.ok(await tray.has('Voice: “Hey Kelo”'));
    // Nothing to listen with yet: the microphone stays closed.
    assert.equal(keloRecording(kelo), false);
    await kelo.screenshot('settings-hey-kelo');
  });

  test('a speech engine with the wrong digest is refused with its sentence', async () => {
    files.state.tamper = true;
    await (await kelo.visible('.sheet #vfget')).click();
    await waitFor(async () => (await voiceFilesMessage()) === REFUSED, 'the refusal');
    await kelo.visible('.sheet #vfget');
    // Taken before the status is asked for: each answer is published to the page too, and the
    // next status there says again what is needed.
    await kelo.screenshot('voice-files-refused');
    const now = await status();
    assert.equal(now.assets_ready, false);
    assert.equal(now.downloading, false);
    // Nothing of it was installed, and the model was not asked for after it.
    const voice = path.join(kelo.home, '.local/share', IDENTIFIER, 'vosk');
    assert.equal(fs.existsSync(path.join(voice, '.runtime.ok')), false);
    assert.equal(fs.existsSync(path.join(voice, 'runtime-verified.zip')), false);
    assert.deepEqual(files.state.requests, ['/runtime.zip']);
  });

  test('the download shows its progress, then the wake phrase is ready', async () => {
    const release = files.holdNextRuntime();
    await (await kelo.visible('.sheet #vfget')).click();
    await waitFor(() => files.state.held, 'the download to reach its half');
    // Half the speech engine has come: the bar and its stage say so.
    await waitFor(
      async () =>
        (await kelo.driver.executeScript(
          "const bar = document.querySelector('.sheet #vfbar'); return bar && !document.querySelector('.sheet #vfmeter').hidden && parseFloat(bar.style.width) >= 40",
        )) && (await voiceFilesMessage()) === 'speech engine',
      'the progress bar at half',
    );
    assert.equal((await status()).downloading, true);
    await kelo.screenshot('voice-files-downloading');
    release();

    await waitFor(async () => {
      const now = await status();
      return now.assets_ready && now.wake_ready && !now.downloading;
    }, 'the voice files and the wake phrase to be ready');
    const now = await status();
    assert.equal(now.wake_phrase, 'Hey Kelo');
    assert.equal(now.reason, null);
    assert.deepEqual(files.state.requests, ['/runtime.zip', '/runtime.zip', '/model.zip']);
    const voice = path.join(kelo.home, '.local/share', IDENTIFIER, 'vosk');
    for (const file of ['.runtime.ok', '.model.ok', 'runtime-verified.zip', 'runtime/libvosk.so', 'model/words.txt'])
      assert.ok(fs.existsSync(path.join(voice, file)), `${file} is missing`);
    assert.equal(await kelo.driver.findElement(By.css('.sheet #vfget')).isDisplayed(), false);
    await kelo.screenshot('voice-files-ready');
    await closeSettings(kelo);
    await waitFor(async () => (await statusLineText(kelo)) === 'Listening for “Hey Kelo”', 'the wake status line');
    // Listening for the phrase needs the microphone.
    await waitFor(() => keloRecording(kelo), 'the microphone to open');
    await kelo.screenshot('listening-for-hey-kelo');
  });

  test('"Hey Kelo" spoken into the microphone opens a turn that reaches the server', async () => {
    assert.equal(await talkState(kelo), 'idle');
    const said = room.say(speechSamples('Hey Kelo, what time is it?'));
    // Sound goes on after the question until the overlay has been looked at: on a slow machine
    // the first show of the overlay's character can outlast the question and its pause. The
    // words are heard after half a second of quiet, so the sound comes back after 0.8 s, well
    // before the pause that ends a turn.
    const hush = room.keepTalking(toneSamples(0.5), 0.8);
    await waitFor(async () => (await talkState(kelo)) === 'listening', 'the wake phrase to open a turn');
    await overlayScreenshot(kelo, 'overlay-woken');
    hush();
    await said;
    const turns = await turnsAfter(server, 0, 'the turn to reach the server');
    assert.equal(turns.length, 1);
    // The turn carries the speech from the phrase on, and was ended by the pause after it.
    assert.ok(turns[0].peak > 3000, `the turn was quiet (peak ${turns[0].peak})`);
    assert.ok(turns[0].quiet_at_end > 1.5 && turns[0].quiet_at_end < 2.9, `the turn ended after ${turns[0].quiet_at_end} s of quiet`);
    await waitFor(async () => /^I heard you\.\n/.test(await lastReply(kelo)), 'the reply on the page');
    await waitFor(async () => (await talkState(kelo)) === 'idle', 'the turn to end');
    await kelo.screenshot('wake-turn-reply');
  });

  test('the end of the automation session ends Kelo cleanly', async () => {
    await kelo.endSession();
    await kelo.waitForExit('the session ended');
    await kelo.stopDriver();
    assertCleanLog(kelo);
  });
});
