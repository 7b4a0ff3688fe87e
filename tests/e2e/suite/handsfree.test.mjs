// Hands-free: a turn opened by speaking into the pipe microphone (no key), ended by the pause
// after it, the follow-up that listens again by itself, and the rest states a reply can put
// Kelo in: standby after "that's all" (end_conversation), asleep after "stop listening" (sleep),
// each with its status line and its tray text, and woken again from the tray.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { KeloSession, startFakeServer, startTrayHost, waitFor } from '../harness.mjs';
import {
  assertCleanLog,
  chooseVoiceMode,
  choosePipeMicrophone,
  closeSettings,
  fakeReply,
  forgetSignIn,
  invoke,
  keloRecording,
  lastReply,
  openSettings,
  overlayScreenshot,
  pipeRoom,
  signedInMainView,
  statusLineText,
  talkState,
  toneSamples,
  turnsAfter,
  visibility,
  voiceHeard,
} from '../steps.mjs';

const PASSWORD = 'hands free please';

let server;
let tray;
let room;
let kelo;

before(async () => {
  forgetSignIn();
  server = await startFakeServer({ password: PASSWORD });
  tray = await startTrayHost();
  room = pipeRoom();
  kelo = await KeloSession.start({ name: 'handsfree' });
});
after(async () => {
  await kelo?.dispose();
  room?.close();
  await tray?.stop();
  await server?.stop();
});

async function replies() {
  return kelo.driver.executeScript("return document.querySelectorAll('#log .msg.kelo').length");
}

async function turnsHeard() {
  return (await voiceHeard(server)).turns;
}

// The turn the server received after `count` earlier ones.
async function turnReached(count) {
  const turns = await turnsAfter(server, count, `spoken turn ${count + 1} to reach the server`);
  assert.equal(turns.length, count + 1);
  return turns[count];
}

async function overlayState() {
  await kelo.toWindow('overlay');
  const state = await kelo.driver.executeScript(
    "return document.visibilityState === 'visible' ? document.querySelector('#ov')?.dataset.state ?? 'shown' : 'hidden'",
  );
  await kelo.toWindow('main');
  return state;
}

// A reply for the next spoken turn, steered on the fake server: `end` ends the conversation,
// `sleep` puts Kelo to sleep.
async function nextVoiceReply({ conversation, reply, end = false, sleep = false }) {
  await fakeReply(server, {
    method: 'POST',
    path: '/voice/turn',
    once: true,
    json: {
      transcript: '(what was said)',
      reply,
      conversation_id: conversation,
      audio_b64: null,
      pending_action: null,
      end_conversation: end,
      sleep,
    },
  });
}

async function restIs(rest) {
  await waitFor(async () => (await invoke(kelo, 'voice_status')).rest === rest, `the rest state ${rest}`);
}

describe('hands-free with the pipe microphone', () => {
  let first;

  test('hands-free is chosen in Settings; Kelo listens with no key pressed', async () => {
    await signedInMainView(kelo, server.url, PASSWORD);
    await openSettings(kelo);
    await choosePipeMicrophone(kelo);
    await chooseVoiceMode(kelo, 'handsfree');
    await kelo.screenshot('settings-handsfree');
    await closeSettings(kelo);
    await waitFor(async () => (await statusLineText(kelo)) === 'Hands-free: just start talking', 'the hands-free status line');
    // The microphone is open while nothing happens: hands-free listens all the time.
    await waitFor(() => keloRecording(kelo), 'the microphone to open');
    assert.equal(await talkState(kelo), 'idle');
    assert.ok(await tray.has('Start listening'));
    assert.ok(await tray.has('Voice: hands-free'));
    await kelo.screenshot('handsfree-waiting');
  });

  test('speaking opens a turn, the pause ends it, and the reply comes', async () => {
    const before = await replies();
    const said = room.say(toneSamples(1.5));
    // Sound goes on until the overlay has been looked at, so the pause can't end the turn first.
    const hush = room.keepTalking(toneSamples(0.5));
    await waitFor(async () => (await talkState(kelo)) === 'listening', 'speech to open a turn');
    await overlayScreenshot(kelo, 'overlay-opened-by-speech');
    hush();
    await said;
    first = await turnReached(0);
    // The whole sound, from a little before the trigger (the pre-roll), and the turn was ended
    // by the pause after it (1.6 to 2.5 s of quiet).
    assert.ok(first.seconds > 1.5, `${first.seconds} s sent for 1.5 s of sound`);
    assert.ok(first.quiet_at_end > 1.5 && first.quiet_at_end < 2.9, `the turn ended after ${first.quiet_at_end} s of quiet`);
    await waitFor(async () => (await replies()) > before, 'the reply on the page');
    assert.match(await lastReply(kelo), /^I heard you\.\n/);
  });

  test('after the reply Kelo listens again by itself, and the follow-up continues the conversation', async () => {
    // The follow-up goes straight back to listening: the overlay stays.
    await waitFor(async () => (await talkState(kelo)) === 'listening', 'the follow-up to listen');
    assert.equal(await overlayState(), 'listening');
    assert.equal((await turnsHeard()).length, 1);
    await kelo.screenshot('follow-up-listening');

    const conversation = (await invoke(kelo, 'get_prefs')).conversation_id;
    assert.match(conversation ?? '', /^[0-9a-f-]{36}$/);
    await nextVoiceReply({ conversation, reply: 'Talk soon.', end: true });
    const before = await replies();
    await room.say(toneSamples(1.2));
    const second = await turnReached(1);
    assert.equal(second.conversation_id, conversation);
    await waitFor(async () => (await replies()) > before, 'the last reply on the page');
    assert.match(await lastReply(kelo), /^Talk soon\./);
  });

  test('a reply that ends the conversation leaves Kelo in standby', async () => {
    await restIs('standby');
    await waitFor(async () => (await talkState(kelo)) === 'idle', 'the turn to end');
    await waitFor(async () => (await visibility(kelo, 'overlay')) === 'hidden', 'the overlay to hide');
    await kelo.toWindow('main');
    await waitFor(
      async () => /^Paused\. Press .+ or the mic to resume$/.test(await statusLineText(kelo)),
      'the standby status line',
    );
    // Without the voice files no name can call Kelo back: the microphone closes, and the tray
    // still offers to listen.
    await waitFor(() => !keloRecording(kelo), 'the microphone to close');
    assert.ok(await tray.has('Start listening'));
    assert.equal(await tray.has('Wake up and listen'), false);
    await kelo.screenshot('standby');
  });

  test('the tray opens a turn from standby; a reply that says to sleep leaves Kelo asleep', async () => {
    assert.ok(await tray.choose('Start listening'));
    await waitFor(async () => (await talkState(kelo)) === 'listening', 'the tray to open a turn');
    await restIs('awake');
    const conversation = (await invoke(kelo, 'get_prefs')).conversation_id;
    await nextVoiceReply({ conversation, reply: 'Sleeping now.', sleep: true });
    await room.say(toneSamples(1.2));
    await turnReached(2);
    await restIs('asleep');
    await waitFor(async () => (await talkState(kelo)) === 'idle', 'the turn to end');
    await waitFor(() => tray.has('Wake up and listen'), 'the tray to offer to wake Kelo');
    assert.equal(await tray.has('Start listening'), false);
    await waitFor(
      async () => /^Sleeping\. Press .+ or the mic to wake me$/.test(await statusLineText(kelo)),
      'the asleep status line',
    );
    await waitFor(() => !keloRecording(kelo), 'the microphone to close');
    await kelo.screenshot('asleep');
  });

  test('the tray wakes Kelo; a follow-up nobody answers ends quietly, and Kelo listens on', async () => {
    assert.ok(await tray.choose('Wake up and listen'));
    await waitFor(async () => (await talkState(kelo)) === 'listening', 'the wake-up turn to listen');
    await restIs('awake');
    await waitFor(() => tray.has('Start listening'), 'the tray to offer listening again');
    const before = await replies();
    await room.say(toneSamples(1.2));
    await turnReached(3);
    await waitFor(async () => (await replies()) > before, 'the reply on the page');
    await waitFor(async () => (await talkState(kelo)) === 'listening', 'the follow-up to listen');
    await kelo.driver.executeScript(`
      window.__toasts = [];
      const toast = document.querySelector('#toast');
      new MutationObserver(() => window.__toasts.push(toast.textContent)).observe(toast, {
        childList: true, characterData: true, subtree: true });`);
    // Twelve seconds of quiet end the follow-up, without the "didn't hear anything" notice.
    await waitFor(async () => (await talkState(kelo)) === 'idle', 'the follow-up to give up', 30_000);
    await waitFor(async () => (await visibility(kelo, 'overlay')) === 'hidden', 'the overlay to hide');
    await kelo.toWindow('main');
    const toasts = await kelo.driver.executeScript('return window.__toasts');
    assert.deepEqual(toasts.filter((t) => /didn't hear anything/.test(t)), []);
    assert.equal((await invoke(kelo, 'voice_status')).rest, 'awake');
    await waitFor(() => keloRecording(kelo), 'the microphone to stay open');
    assert.equal(await statusLineText(kelo), 'Hands-free: just start talking');
    await kelo.screenshot('awake-again');
  });

  test('the end of the automation session ends Kelo cleanly', async () => {
    await kelo.endSession();
    await kelo.waitForExit('the session ended');
    await kelo.stopDriver();
    assertCleanLog(kelo);
  });
});
