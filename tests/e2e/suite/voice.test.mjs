// Talking to Kelo as a person does: the pipe microphone chosen in the settings sheet, a spoken
// turn opened by the talk button and by the global shortcut, the reply shown and heard, and,
// after a later start, a brief read aloud and a voice sampled and picked. What Kelo sends is read
// back from the fake server's own record (GET /voice/heard); what it plays is recorded from the
// default sink's monitor.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { By, KeloSession, startFakeServer, waitFor } from '../harness.mjs';
import {
  assertCleanLog,
  forgetSignIn,
  invoke,
  lastReply,
  MIC_RATE,
  PIPE_MIC,
  recordSpeakers,
  send,
  signedInMainView,
  skipGreeting,
  talkState,
  toneMs,
  turnsAfter,
  visibility,
  voiceHeard,
} from '../steps.mjs';

const PASSWORD = 'quiet voice please';
const REPLY_HZ = 440; // the fake server's speech is a 440 Hz tone; the listening chime is not
const BRIEF_ASK = 'please write me a brief';

// ---- sound ----------------------------------------------------------------------------------

const audioDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kelo-e2e-voice-'));

// A spoken sentence as the pipe microphone takes it, with half a second of quiet before (the
// microphone opens a moment after the turn starts) and three seconds after, more than the pause
// that ends a turn (1.6 to 2.5 s).
function utterance(name, text) {
  const wav = path.join(audioDir, `${name}.wav`);
  const raw = path.join(audioDir, `${name}.raw`);
  execFileSync('espeak-ng', ['-w', wav, text]);
  execFileSync('sox', [wav, '-r', String(MIC_RATE), '-c', '1', '-b', '16', '-e', 'signed-integer', '-t', 'raw', raw]);
  const speech = fs.readFileSync(raw);
  const quiet = (seconds) => Buffer.alloc(MIC_RATE * 2 * seconds);
  return { audio: Buffer.concat([quiet(0.5), speech, quiet(3)]), seconds: speech.length / 2 / MIC_RATE };
}

// Writes into the pipe microphone at the pace a real one delivers, 64 ms at a time, on a
// schedule of its own so a late timer does not stretch the whole.
async function speak({ audio }) {
  const fifo = process.env.KELO_TEST_PIPE_MIC;
  assert.ok(fifo, 'KELO_TEST_PIPE_MIC is not set: run inside scripts/test-env');
  const file = await fs.promises.open(fifo, 'w');
  try {
    const chunk = (MIC_RATE * 2 * 64) / 1000;
    const start = Date.now();
    for (let at = 0, n = 0; at < audio.length; at += chunk, n += 1) {
      await file.write(audio.subarray(at, at + chunk));
      const next = start + (n + 1) * 64;
      await new Promise((resolve) => setTimeout(resolve, Math.max(0, next - Date.now())));
    }
  } finally {
    await file.close();
  }
}

// ---- the page and the server ----------------------------------------------------------------

let server;

async function replies(session) {
  return session.driver.executeScript("return document.querySelectorAll('#log .msg.kelo').length");
}

async function lastOwnMessage(session) {
  return session.driver.executeScript(`
    const mine = document.querySelectorAll('#log .msg.me');
    return mine.length ? mine[mine.length - 1].innerText.trim() : '';`);
}

// The overlay shows itself listening: its window is visible and its button says so. Leaves the
// driver on the overlay.
async function overlayListening(session) {
  await session.toWindow('overlay');
  await waitFor(
    async () =>
      (await session.driver.executeScript(
        "return document.visibilityState === 'visible' && document.querySelector('#ov')?.dataset.state",
      )) === 'listening',
    'the overlay to show listening',
  );
  const label = await session.driver.findElement(By.css('#ov')).getAttribute('aria-label');
  assert.match(label, /^Listening/);
  // Centred at the bottom of the test display (1920x1080, the only monitor), 96 pixels up.
  const r = await session.driver.manage().window().getRect();
  assert.deepEqual({ x: r.x, y: r.y }, { x: Math.trunc((1920 - r.width) / 2), y: 1080 - 96 - r.height });
}

async function overlayHidden(session) {
  await waitFor(async () => (await visibility(session, 'overlay')) === 'hidden', 'the overlay to hide');
  await session.toWindow('main');
}

// One spoken turn, from the moment it listens: the overlay shows it (screenshot `step`), the
// sentence goes into the microphone, the turn reaches the server, the reply shows on the page
// and its speech is heard on the speakers.
async function spokenTurn(session, sentence, step, turnsBefore) {
  const repliesBefore = await replies(session);
  await overlayListening(session);
  const speakers = recordSpeakers();
  try {
    // Speech starts at once, the overlay's picture is taken meanwhile: a turn that hears nothing
    // for 5 s gives up. The character replaces its placeholder once its 3D code has loaded (the
    // first time the overlay shows).
    const speaking = speak(sentence);
    speaking.catch(() => {});
    await session.visible('#ov .kelo-canvas canvas');
    await session.screenshot(step);
    await session.toWindow('main');
    await speaking;
    const turns = await turnsAfter(server, turnsBefore);
    assert.equal(turns.length, turnsBefore + 1);
    const turn = turns[turnsBefore];
    assert.deepEqual(
      { wav: turn.wav, rate: turn.rate, channels: turn.channels, bits: turn.bits, speak: turn.speak },
      { wav: true, rate: MIC_RATE, channels: 1, bits: 16, speak: 'true' },
    );
    // The whole sentence, and the turn was ended by the pause after it (1.6 to 2.5 s of quiet).
    assert.ok(turn.seconds > sentence.seconds, `${turn.seconds} s sent for ${sentence.seconds} s of speech`);
    assert.ok(
      turn.quiet_at_end > 1.5 && turn.quiet_at_end < 2.9,
      `the turn ended after ${turn.quiet_at_end} s of quiet`,
    );
    assert.ok(turn.peak > 3000, `the turn was quiet (peak ${turn.peak})`);
    assert.match(turn.request_id, /\S/);

    // The page shows what the server heard and its reply.
    await waitFor(async () => (await replies(session)) > repliesBefore, 'the voice reply on the page');
    assert.equal(await lastOwnMessage(session), `(${turn.audio_bytes} bytes of audio)`);
    assert.match(await lastReply(session), /^I heard you\.\n/);

    // The reply's speech plays on the default sink, and the turn ends there.
    await waitFor(() => toneMs(speakers.samples(), REPLY_HZ) >= 250, 'the spoken reply on the speakers');
    await waitFor(async () => (await talkState(session)) === 'idle', 'the turn to end');
    await overlayHidden(session);
    return turn;
  } finally {
    await speakers.stop();
  }
}

before(async () => {
  forgetSignIn();
  server = await startFakeServer({ password: PASSWORD });
});
after(async () => {
  await server?.stop();
  fs.rmSync(audioDir, { recursive: true, force: true });
});

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kelo-e2e-voice-home-'));

describe('push-to-talk with the pipe microphone', () => {
  let kelo;
  let first;
  let second;
  before(async () => {
    first = utterance('first', 'What is on my calendar tomorrow morning?');
    second = utterance('second', 'And remind me to call the bakery.');
    kelo = await KeloSession.start({ name: 'voice', home });
  });
  after(async () => {
    await kelo?.dispose();
  });

  test('the settings sheet chooses the pipe microphone', async () => {
    await signedInMainView(kelo, server.url, PASSWORD);
    await kelo.driver.findElement(By.css('#gear')).click();
    const select = await kelo.visible('.sheet select#input-device');
    // The device list comes from the sound server off the main thread: wait for it.
    const option = await kelo.find(`.sheet select#input-device option[value="${PIPE_MIC}"]`);
    // A click on the option picks it from the list (WebDriver's own way; clicking the list
    // first leaves the driver's hidden popup open, and the closed list then shows the old name).
    await option.click();
    await waitFor(async () => (await invoke(kelo, 'get_prefs')).input_device === PIPE_MIC, 'the choice saved');
    assert.equal(await select.getAttribute('value'), PIPE_MIC);
    await kelo.driver.executeScript("arguments[0].scrollIntoView({ block: 'center' })", select);
    await kelo.screenshot('settings-pipe-microphone');

    // The microphone test hears that microphone.
    const testButton = await kelo.visible('#testmic');
    await testButton.click();
    const speaking = speak(first);
    speaking.catch(() => {});
    await kelo.textOf('#meterhint', new RegExp(`^${PIPE_MIC}: ✓ Kelo can hear you\\.$`));
    await kelo.screenshot('microphone-test');
    await speaking;
    await testButton.click();
    await waitFor(async () => !(await kelo.driver.findElement(By.css('#meter')).isDisplayed()), 'the meter to go');
    assert.equal(await testButton.getText(), 'Test microphone');

    await kelo.driver.findElement(By.css('#cancel')).click();
    await waitFor(async () => (await kelo.driver.findElements(By.css('.sheet'))).length === 0, 'the sheet to close');
    assert.equal((await invoke(kelo, 'get_prefs')).speak_replies, true);
  });

  test('the talk button sends a spoken turn; the reply shows and is heard', async () => {
    assert.equal(await talkState(kelo), 'idle');
    await kelo.driver.findElement(By.css('button#mic')).click();
    await waitFor(async () => (await talkState(kelo)) === 'listening', 'the talk button to listen');
    await spokenTurn(kelo, first, 'overlay-listening', 0);
    await kelo.screenshot('voice-reply');
  });

  test('the talk shortcut opens the overlay and a turn that continues the conversation', async () => {
    execFileSync('xdotool', ['key', 'ctrl+shift+space']);
    const turn = await spokenTurn(kelo, second, 'overlay-shortcut', 1);
    // The first reply started a conversation; the second turn is part of it.
    assert.match(turn.conversation_id ?? '', /^[0-9a-f-]{36}$/);
    await kelo.screenshot('second-voice-reply');
  });

  test('a brief asked for in chat, and a clean quit', async () => {
    const before = await replies(kelo);
    await send(kelo, BRIEF_ASK);
    await waitFor(async () => (await replies(kelo)) > before && (await lastReply(kelo)).includes(BRIEF_ASK), 'the reply');
    await kelo.endSession();
    await kelo.waitForExit('the session ended');
    await kelo.stopDriver();
    assertCleanLog(kelo);
  });
});

describe('a later start reads the brief aloud', () => {
  let kelo;
  before(async () => {
    kelo = await KeloSession.start({ name: 'read-aloud', home });
  });
  after(async () => {
    await kelo?.dispose();
    fs.rmSync(home, { recursive: true, force: true });
  });

  test('the brief shows, and Read aloud plays it on the speakers', async () => {
    await skipGreeting(kelo);
    await kelo.visible('#composer');
    // The microphone chosen before is still the one.
    assert.equal((await invoke(kelo, 'get_prefs')).input_device, PIPE_MIC);
    await kelo.textOf('#brief .brief-text', new RegExp(`You wrote: ${BRIEF_ASK}`));
    const speakers = recordSpeakers();
    try {
      await (await kelo.visible('#readctl [data-read="speak"]')).click();
      // Playing: the controls offer pause and stop.
      await kelo.visible('#readctl [data-read="pause"]');
      await kelo.screenshot('reading-aloud');
      await waitFor(() => toneMs(speakers.samples(), REPLY_HZ) >= 250, 'the brief read aloud on the speakers');
      await kelo.visible('#readctl [data-read="speak"]');
    } finally {
      await speakers.stop();
    }
    const { spoken } = await voiceHeard(server);
    assert.deepEqual(spoken, [`You wrote: ${BRIEF_ASK}`]);
    await kelo.screenshot('read-aloud-done');
  });

  test('the settings sheet plays a voice sample, and the voice picked is kept', async () => {
    await kelo.driver.findElement(By.css('#gear')).click();
    const play = await kelo.visible('.sheet [data-kvp-play="verse"]');
    const speakers = recordSpeakers();
    try {
      await play.click();
      await waitFor(() => toneMs(speakers.samples(), REPLY_HZ) >= 250, 'the voice sample on the speakers');
    } finally {
      await speakers.stop();
    }
    const { previews } = await voiceHeard(server);
    assert.equal(previews.length, 1);
    assert.deepEqual({ provider: previews[0].tts_provider, voice: previews[0].tts_voice }, { provider: 'openai', voice: 'verse' });

    await (await kelo.visible('.sheet [data-kvp-pick="verse"]')).click();
    await kelo.textOf('.sheet .kvp-status', /^Saved\. Kelo will use Verse from the next reply\.$/);
    await kelo.screenshot('voice-picked');
    // Opened again, the sheet reads the choice back from the server.
    await kelo.driver.findElement(By.css('#cancel')).click();
    await waitFor(async () => (await kelo.driver.findElements(By.css('.sheet'))).length === 0, 'the sheet to close');
    await kelo.driver.findElement(By.css('#gear')).click();
    await kelo.textOf('.sheet [data-kvp-current-name]', /^Verse$/);
    await kelo.driver.findElement(By.css('#cancel')).click();
  });

  test('the end of the automation session ends Kelo cleanly', async () => {
    await kelo.endSession();
    await kelo.waitForExit('the session ended');
    await kelo.stopDriver();
    assertCleanLog(kelo);
  });
});
