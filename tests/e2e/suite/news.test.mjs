// News from the server: an important news item is spoken by Kelo when its voice is idle (the
// announcement, heard on the speakers), and only shown when Kelo is busy with a spoken turn,
// where "Later" puts it off on the server (news_later). The server's notices are steered on the
// fake server; a sign-in looks for them at once. Kelo announces nothing in its first two minutes,
// so the suite waits, by Kelo's own age, until it would.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { By, KeloSession, startFakeServer, waitFor } from '../harness.mjs';
import {
  assertCleanLog,
  chooseVoiceMode,
  choosePipeMicrophone,
  closeSettings,
  fakeReply,
  forgetSignIn,
  invoke,
  lastReply,
  openSettings,
  overlayScreenshot,
  pipeRoom,
  received,
  recordSpeakers,
  signIn,
  signedInMainView,
  talkState,
  toneMs,
  toneSamples,
  toneWavBase64,
  visibility,
  voiceHeard,
} from '../steps.mjs';

const PASSWORD = 'what is new';
const QUIET_START_S = 120; // no announcement before this long after start-up

let server;
let room;
let kelo;

before(async () => {
  forgetSignIn();
  server = await startFakeServer({ password: PASSWORD });
  room = pipeRoom();
  kelo = await KeloSession.start({ name: 'news' });
});
after(async () => {
  await kelo?.dispose();
  room?.close();
  await server?.stop();
});

// Seconds since Kelo's process started, from the kernel's own record.
function keloAge() {
  const stat = fs.readFileSync(`/proc/${kelo.pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const ticks = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));
  const startedAt = Number(fields[19]) / ticks;
  const uptime = Number(fs.readFileSync('/proc/uptime', 'utf8').split(' ')[0]);
  return uptime - startedAt;
}

// A news item the server offers from now on, dated `ahead` seconds from now (a notice counts
// only when it is later than the last one Kelo handled).
async function offerNews(id, title, ahead) {
  const notice = {
    id,
    kind: 'news_alert',
    title,
    text: `${title}: what happened, in two sentences. More at six.`,
    at: new Date(Date.now() + ahead * 1000).toISOString(),
    prompt: `Tell me about ${title}`,
    speak: true,
    impact: 8,
    url: null,
  };
  await fakeReply(server, { method: 'GET', path: '/notifications', json: [notice] });
  return notice;
}

async function signOut() {
  await openSettings(kelo);
  await (await kelo.visible('.sheet #out')).click();
  await kelo.visible('#signin-form');
}

// What the overlay shows: "hidden", or its state ("listening", "speaking"...).
async function overlayState() {
  await kelo.toWindow('overlay');
  const state = await kelo.driver.executeScript(
    "return document.visibilityState === 'visible' ? document.querySelector('#ov')?.dataset.state ?? 'shown' : 'hidden'",
  );
  await kelo.toWindow('main');
  return state;
}

async function briefShown(title) {
  await kelo.textOf('#brief .brief-head b', new RegExp(`^${title}$`));
}

describe('news from the server', () => {
  test('signed in, with the pipe microphone, until Kelo may speak news', async () => {
    await signedInMainView(kelo, server.url, PASSWORD);
    await openSettings(kelo);
    await choosePipeMicrophone(kelo);
    await closeSettings(kelo);
    await waitFor(() => keloAge() > QUIET_START_S + 5, 'Kelo to be two minutes old', 180_000);
  });

  test('idle: a sign-in finds a news item and Kelo speaks it', async () => {
    const notice = await offerNews('news-storm', 'Storm on the coast', 60);
    // Spoken long enough to be looked at.
    await fakeReply(server, {
      method: 'POST',
      path: '/voice/speak',
      once: true,
      base64: toneWavBase64(10),
      content_type: 'audio/wav',
    });
    await signOut();
    const speakers = recordSpeakers();
    try {
      await signIn(kelo, server.url, PASSWORD);
      await kelo.visible('#composer');
      // The announcement shows as Kelo speaking in the overlay (it may begin before the main
      // view is back).
      await kelo.toWindow('overlay');
      await waitFor(
        async () =>
          (await kelo.driver.executeScript("return document.visibilityState === 'visible' && document.querySelector('#ov')?.dataset.state")) ===
          'speaking',
        'the overlay to show Kelo speaking',
      );
      await overlayScreenshot(kelo, 'overlay-announcing');
      await waitFor(() => toneMs(speakers.samples()) >= 500, 'the announcement on the speakers');
    } finally {
      await speakers.stop();
    }
    const asked = await received(server, '/api/news/');
    assert.deepEqual(
      asked.map((r) => `${r.method} ${r.path}`),
      [`POST /api/news/${notice.id}/announce`],
    );
    assert.deepEqual((await voiceHeard(server)).spoken, ['Here is the news.']);
    await waitFor(async () => (await talkState(kelo)) === 'idle', 'the announcement to end');
    await waitFor(async () => (await visibility(kelo, 'overlay')) === 'hidden', 'the overlay to hide');
    await kelo.toWindow('main');
    // The item itself shows as the brief, with a way to put it off.
    await briefShown(notice.title);
    await kelo.visible('#brief [data-brief="later"]');
    await kelo.screenshot('news-announced');
  });

  test('busy: a news item found during a spoken turn is only shown, and "Later" puts it off', async () => {
    const notice = await offerNews('news-bridge', 'Bridge closed', 120);
    // Hands-free listens whoever is signed in: a long sentence keeps Kelo busy from before the
    // sign-in that finds the news until after it.
    await openSettings(kelo);
    await chooseVoiceMode(kelo, 'handsfree');
    await closeSettings(kelo);
    await signOut();
    const said = room.say(toneSamples(20));
    await waitFor(async () => (await overlayState()) === 'listening', 'speech to open a turn');
    await signIn(kelo, server.url, PASSWORD);
    await kelo.visible('#composer');
    await briefShown(notice.title);
    // The main view came after the turn began; the overlay shows it.
    assert.equal(await overlayState(), 'listening');
    await kelo.screenshot('news-while-listening');
    await said;
    await waitFor(async () => (await voiceHeard(server)).turns.length === 1, 'the spoken turn to reach the server');
    await waitFor(async () => /^I heard you\.\n/.test(await lastReply(kelo)), 'the reply on the page');
    let asked = await received(server, '/api/news/');
    assert.equal(asked.filter((r) => r.path.includes(notice.id)).length, 0, 'the busy news was announced');

    await kelo.driver.findElement(By.css('#brief [data-brief="later"]')).click();
    await kelo.textOf('#toast', /^I'll bring this up later\.$/);
    await kelo.screenshot('news-later');
    asked = await received(server, `/api/news/${notice.id}/`);
    assert.deepEqual(
      asked.map((r) => ({ method: r.method, path: r.path, body: r.body })),
      [{ method: 'POST', path: `/api/news/${notice.id}/status`, body: { status: 'later' } }],
    );
    assert.equal((await invoke(kelo, 'voice_status')).rest, 'awake');
  });

  test('the end of the automation session ends Kelo cleanly', async () => {
    await kelo.endSession();
    await kelo.waitForExit('the session ended');
    await kelo.stopDriver();
    assertCleanLog(kelo);
  });
});
