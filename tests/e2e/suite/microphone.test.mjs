// The microphone lost and back: in hands-free, while Kelo records a turn from the pipe
// microphone, its source is removed from the test sound server (pactl unload-module), as when a
// headset is unplugged; the turn ends, the status line says why, and once the source is back
// Kelo picks it up by itself and a spoken turn reaches the server again.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, describe, test } from 'node:test';

import { KeloSession, startFakeServer, waitFor } from '../harness.mjs';
import {
  assertCleanLog,
  chooseVoiceMode,
  choosePipeMicrophone,
  closeSettings,
  forgetSignIn,
  invoke,
  keloRecording,
  openSettings,
  pipeRoom,
  signedInMainView,
  statusLineText,
  talkState,
  toneSamples,
  turnsAfter,
  visibility,
  voiceHeard,
} from '../steps.mjs';

const PASSWORD = 'plug it back in';
const DISCONNECTED = 'The microphone was disconnected — Kelo will pick it up again when it is back.';
const LISTENING = 'Hands-free: just start talking';

let server;
let room;
let kelo;
let pipeModule; // {index, argument} of the pipe microphone's module while it is loaded
let longSound;

// The pipe microphone's module on the test sound server, as loaded.
function findPipeModule() {
  const lines = execFileSync('pactl', ['list', 'short', 'modules'], { encoding: 'utf8' }).split('\n');
  for (const line of lines) {
    const [index, name, argument = ''] = line.split('\t');
    if (name === 'module-pipe-source' && argument.includes('kelo_pipe_mic')) return { index, argument };
  }
  return null;
}

function unplug() {
  pipeModule = findPipeModule();
  assert.ok(pipeModule, 'the pipe microphone is not loaded');
  execFileSync('pactl', ['unload-module', pipeModule.index]);
}

function plugBackIn() {
  if (!pipeModule || findPipeModule()) return;
  execFileSync('pactl', ['load-module', 'module-pipe-source', pipeModule.argument]);
}

before(async () => {
  forgetSignIn();
  server = await startFakeServer({ password: PASSWORD });
  room = pipeRoom();
  kelo = await KeloSession.start({ name: 'microphone' });
});
after(async () => {
  // Later suites of this environment want their pipe microphone.
  plugBackIn();
  await kelo?.dispose();
  room?.close();
  await server?.stop();
});

describe('the pipe microphone unplugged while Kelo listens, and plugged back in', () => {
  test('hands-free with the pipe microphone', async () => {
    await signedInMainView(kelo, server.url, PASSWORD);
    await openSettings(kelo);
    await choosePipeMicrophone(kelo);
    await chooseVoiceMode(kelo, 'handsfree');
    await closeSettings(kelo);
    await waitFor(async () => (await statusLineText(kelo)) === LISTENING, 'the hands-free status line');
    await waitFor(() => keloRecording(kelo), 'the microphone to open');
  });

  test('unplugged during a turn: the turn ends and the status line says why', async () => {
    // A long sound: the turn is still recording when the source goes, and the rest of it is
    // lost while the source is away.
    longSound = room.say(toneSamples(5));
    await waitFor(async () => (await talkState(kelo)) === 'listening', 'speech to open a turn');
    unplug();
    await waitFor(async () => (await talkState(kelo)) === 'idle', 'the turn to end');
    await waitFor(async () => (await visibility(kelo, 'overlay')) === 'hidden', 'the overlay to hide');
    await kelo.toWindow('main');
    await waitFor(async () => (await statusLineText(kelo)) === DISCONNECTED, 'the disconnect sentence');
    assert.equal((await invoke(kelo, 'voice_status')).reason, DISCONNECTED);
    // Nothing of the cut-off turn went to the server.
    assert.deepEqual((await voiceHeard(server)).turns, []);
    await kelo.screenshot('microphone-unplugged');

    // Settings shows the same sentence beside the voice mode.
    await openSettings(kelo);
    await kelo.textOf('.sheet #vfmsg', new RegExp(`^${DISCONNECTED}$`));
    await kelo.screenshot('settings-microphone-unplugged');
    await closeSettings(kelo);
  });

  test('plugged back in: the sentence goes, and speaking opens a turn again', async () => {
    await longSound;
    plugBackIn();
    // Kelo tries again every 4 s; the first sound from the microphone clears the sentence.
    await waitFor(async () => (await statusLineText(kelo)) === LISTENING, 'the microphone to be picked up again');
    assert.equal((await invoke(kelo, 'voice_status')).reason, null);
    assert.equal((await invoke(kelo, 'get_prefs')).input_device, 'Kelo Pipe Microphone');
    assert.equal(await talkState(kelo), 'idle');
    await waitFor(() => keloRecording(kelo), 'the microphone to be open');
    await kelo.screenshot('microphone-back');

    const said = room.say(toneSamples(1.5));
    await waitFor(async () => (await talkState(kelo)) === 'listening', 'speech to open a turn');
    await said;
    const turns = await turnsAfter(server, 0, 'the turn to reach the server');
    assert.equal(turns.length, 1);
    assert.ok(turns[0].seconds > 1.5, `${turns[0].seconds} s sent for 1.5 s of sound`);
    await waitFor(async () => (await talkState(kelo)) === 'listening', 'the follow-up to listen');
    await kelo.screenshot('listening-again');
  });

  test('the end of the automation session ends Kelo cleanly', async () => {
    await kelo.endSession();
    await kelo.waitForExit('the session ended');
    await kelo.stopDriver();
    assertCleanLog(kelo);
  });
});
