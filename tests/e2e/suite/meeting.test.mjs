// Meeting notes in the real program: consent in Kelo's own dialog, the recording from the test
// sound server's pipe microphone, its parts on the fake server, and the notes back on the page.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { By, KeloSession, startFakeServer, startTrayHost, waitFor } from '../harness.mjs';
import { assertCleanLog, forgetSignIn, playTone, signedInMainView } from '../steps.mjs';

const PASSWORD = 'meeting room';

let server;
let tray;
before(async () => {
  forgetSignIn();
  server = await startFakeServer({ password: PASSWORD });
  tray = await startTrayHost();
});
after(async () => {
  await tray?.stop();
  await server?.stop();
});

function xdotool(...args) {
  return execFileSync('xdotool', args, { encoding: 'utf8' }).trim();
}

// Kelo's consent question: its one visible window of the dialog type. There is no window
// manager on the test display, so the type is read from the window's own property.
function consentDialog(pid) {
  let ids = [];
  try {
    ids = xdotool('search', '--onlyvisible', '--pid', String(pid), '--name', '').split('\n').filter(Boolean);
  } catch {
    return null; // xdotool fails when nothing matches
  }
  for (const id of ids) {
    const type = execFileSync('xprop', ['-id', id, '_NET_WM_WINDOW_TYPE'], { encoding: 'utf8' });
    if (type.includes('_NET_WM_WINDOW_TYPE_DIALOG')) return id;
  }
  return null;
}

// The dialog's two buttons share its bottom row: "Cancel" on the left, "Start recording" on the
// right, as a person sees them.
function clickStartRecording(id) {
  const geometry = xdotool('getwindowgeometry', '--shell', id);
  const width = Number(/WIDTH=(\d+)/.exec(geometry)[1]);
  const height = Number(/HEIGHT=(\d+)/.exec(geometry)[1]);
  xdotool('mousemove', '--window', id, String(Math.round(width * 0.75)), String(height - 14));
  xdotool('click', '1');
}

async function meetingsOnServer() {
  const reply = await fetch(`${server.url}/meetings`);
  assert.equal(reply.status, 200);
  return reply.json();
}

describe('meeting notes', () => {
  let kelo;
  let home;
  before(async () => {
    kelo = await KeloSession.start({ name: 'meeting' });
    home = kelo.home;
  });
  after(async () => {
    await kelo?.dispose();
  });

  test('the pipe microphone is chosen in the settings sheet', async () => {
    await signedInMainView(kelo, server.url, PASSWORD);
    await kelo.driver.findElement(By.css('#gear')).click();
    const mic = await kelo.visible('#input-device');
    const option = await waitFor(async () => {
      for (const o of await mic.findElements(By.css('option')))
        if ((await o.getAttribute('value')) === 'Kelo Pipe Microphone') return o;
      return null;
    }, 'the pipe microphone in the list');
    await option.click();
    const prefs = `${home}/.local/share/com.voruvudezivev.kelo/state.json`;
    await waitFor(
      () => fs.existsSync(prefs) && JSON.parse(fs.readFileSync(prefs, 'utf8')).input_device === 'Kelo Pipe Microphone',
      'the microphone to be saved',
    );
    await kelo.screenshot('microphone-chosen');
    await kelo.driver.executeScript("document.querySelector('#cancel')?.click()");
  });

  test('closing the consent question starts nothing', async () => {
    xdotool('key', '--clearmodifiers', 'ctrl+shift+m');
    const dialog = await waitFor(() => consentDialog(kelo.pid), 'the consent question');
    await kelo.screenshot('consent');
    xdotool('windowfocus', '--sync', dialog);
    xdotool('key', 'Escape');
    await kelo.textOf('#toast', /Recording was not started\./);
    await waitFor(() => !consentDialog(kelo.pid), 'the question to close');
    assert.deepEqual(await meetingsOnServer(), []);
    await kelo.screenshot('refused');
  });

  test('a meeting started from the tray records the microphone and asks for the notes', async () => {
    await waitFor(() => tray.choose('Take meeting notes'), "the tray's meeting entry");
    const dialog = await waitFor(() => consentDialog(kelo.pid), 'the consent question');
    clickStartRecording(dialog);
    await kelo.textOf('#meetbar', /Taking notes/);
    const bar = await kelo.find('#meetbar');
    assert.equal((await meetingsOnServer()).length, 1);
    await waitFor(() => tray.has('Stop meeting notes'), 'the tray to offer to stop');

    const tone = playTone();
    try {
      await waitFor(() => tone.played() >= 4, 'four seconds of sound');
      await kelo.screenshot('recording');
    } finally {
      // Ended while the recording still reads the pipe microphone: once it stops, nothing
      // drains the FIFO, and the tone's last writes would wait forever.
      await tone.stop();
    }
    await bar.findElement(By.css('[data-meeting-stop]')).click();
    // The bar says where the notes will come for a few seconds, then goes.
    await kelo.textOf('#meetbar', /Recording saved/);
    await kelo.screenshot('saved');
    await waitFor(async () => !(await bar.isDisplayed()), 'the saved note to go');
    await waitFor(() => tray.has('Take meeting notes'), 'the tray to offer notes again');
    const [meeting] = await meetingsOnServer();
    assert.equal(meeting.finished, true, 'the notes were not asked for');
    assert.equal(meeting.parts, 1);
    assert.ok(meeting.seconds >= 2, `only ${meeting.seconds} s of sound reached the server`);
    // Nothing was kept on this computer: every part went out.
    assert.equal(fs.existsSync(`${home}/.local/share/com.voruvudezivev.kelo/meetings/${meeting.id}`), false);
  });

  test('the notes reach the page with a brief pass soon after they were asked for', async () => {
    // The server writes the notes as a brief; the passes that follow the ask bring it without
    // waiting for the five-minute one.
    await kelo.textOf('#brief', /Meeting notes: Meeting/);
    assert.match(await kelo.driver.findElement(By.css('#brief')).getText(), /1 part\(s\)/);
    await kelo.screenshot('notes');
    await kelo.endSession();
    await kelo.waitForExit('the session ended');
    await kelo.stopDriver();
    assertCleanLog(kelo);
  });
});
