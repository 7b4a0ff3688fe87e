// Browser checks of the settings sheet, the voice picker and the Guide: each state at the main
// window's default size (440×700) and its minimum (360×480), with screenshots, and a check that
// nothing reaches past the sheet or the dialog.
import { join } from 'node:path';

const SIZES = [
  ['default', { width: 440, height: 700 }],
  ['minimum', { width: 360, height: 480 }],
];

// The native side of a signed-in account with every setting the sheet reads, run in the page.
function signedIn() {
  const server = 'https://kelo.example.org';
  localStorage.setItem(`kelo.guide.v1:desktop:${server}`, JSON.stringify({ step: 0, status: 'later' }));
  const bridge = window.__keloFakeBridge;
  let prefs = {
    last_seen: null,
    hotkey: 'CommandOrControl+Shift+Space',
    voice_mode: 'wake',
    speak_replies: true,
    autostart: true,
    conversation_id: null,
    input_device: 'Old USB Microphone',
    output_device: null,
    agent_name: 'Kelo',
    last_server: server,
    computer_access: true,
    data_access: false,
    auto_approve_checks: true,
    device_key: null,
  };
  const voice = (id, name, labels) => ({ id, name, description: '', category: 'premade', labels });
  bridge
    .handle('session', { server_url: server })
    .handle('get_prefs', () => prefs)
    .handle('set_prefs', ({ update }) => {
      prefs = { ...prefs, ...update };
      return prefs;
    })
    .handle('audio_devices', {
      inputs: [
        { name: 'Built-in Audio Analog Stereo', is_default: true },
        { name: 'Pipe microphone for tests', is_default: false },
      ],
      outputs: [{ name: 'Built-in Audio Analog Stereo', is_default: true }],
    })
    .handle('voice_status', {
      mode: 'wake',
      assets_ready: false,
      wake_ready: false,
      downloading: false,
      reason: 'Download the voice files in Settings to use “Hey Kelo”.',
      rest: 'awake',
      wake_phrase: 'Hey Kelo',
      wake_note: null,
      agent_name: 'Kelo',
    })
    .handle('get_languages', { languages: ['English', 'German'], options: ['English', 'German', 'French', 'Spanish', 'Italian', 'Portuguese', 'Dutch', 'Polish'], max: 3 })
    .handle('set_languages', (args) => ({ languages: args.languages, options: ['English', 'German', 'French', 'Spanish', 'Italian', 'Portuguese', 'Dutch', 'Polish'], max: 3 }))
    .handle('computer_activity', [
      { id: 't2', kind: 'run_command', detail: 'df -h /home', reason: 'Check the disk', status: 'waiting', at: '2026-12-17T09:31:02.000000Z' },
      { id: 't1', kind: 'system_info', detail: 'System health check', reason: '', status: 'cancelled', at: '2026-12-17T09:30:12.250000Z' },
    ])
    .handle('voice_options', {
      agent_name: 'Kelo',
      is_admin: true,
      elevenlabs_available: true,
      openai_available: true,
      settings: { tts_provider: 'elevenlabs', tts_voice: 'marin', eleven_voice: 'v2', tts_model: 'eleven_v4' },
      current: { provider: 'elevenlabs', voice: 'v2', name: 'Bramwell', description: 'Male · British · Calm', automatic: true },
      voices: [
        voice('v1', 'Aria', { gender: 'female', accent: 'american', use_case: 'narration' }),
        voice('v2', 'Bramwell', { gender: 'male', accent: 'british', descriptive: 'calm' }),
        voice('v3', 'Cleo with a remarkably long voice name', { gender: 'female', accent: 'british', use_case: 'conversational' }),
        voice('v4', 'Dario', { gender: 'male', accent: 'italian', use_case: 'narration' }),
      ],
      next_page_token: 'p2',
      openai_voices: [{ id: 'marin', name: 'Marin', description: 'Warm and clear' }],
      models: [
        { id: 'eleven_v4', name: 'Expressive', description: 'Lively, with emotion' },
        { id: 'eleven_flash', name: 'Fast', description: 'Quick replies' },
      ],
    })
    .handle('mic_test', null)
    .handle('stop_speaking', null)
    .handle('preview_voice', () => new Promise(() => {}))
    .handle('prepare_voice', () => new Promise(() => {}))
    .handle('choose_voice_mode', null)
    .handle('open_url', null)
    .handle('appearance', { character: null, icon: null, theme: null })
    .handle('latest_briefs', [])
    .handle('meeting_state', { active: false, saving: false, title: null, started_ms: 0, system_audio: false, error: null })
    .handle('conversations', []);
}

// Everything inside `root` lies within the box of `root` horizontally.
async function overflowOf(page, rootSelector) {
  return page.evaluate((selector) => {
    const root = document.querySelector(selector);
    if (!root) return [`${selector} is missing`];
    const box = root.getBoundingClientRect();
    const out = [];
    for (const el of root.querySelectorAll('*')) {
      if (el.closest('[hidden]') || el.closest('.kvp-sr') || el.closest('.kvp-chips')) continue;
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      if (r.left < box.left - 1 || r.right > box.right + 1) out.push(`${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ''}.${el.className} ${Math.round(r.left)}..${Math.round(r.right)} outside ${Math.round(box.left)}..${Math.round(box.right)}`);
    }
    if (root.scrollWidth > root.clientWidth + 1) out.push(`${selector} scrolls sideways (${root.scrollWidth} > ${root.clientWidth})`);
    return out.slice(0, 5);
  }, rootSelector);
}

export async function checkSettingsViews({ context, origin, check, shots, problems, openPage, expectEqual }) {
  for (const [sizeName, size] of SIZES) {
    const page = await openPage(context, `${origin}/index.html`, problems, signedIn);
    await page.setViewportSize(size);
    const shot = (name) => page.screenshot({ path: join(shots, `${name}-${sizeName}.png`), animations: 'disabled' });
    const sheetShot = async (name, selector) => {
      await page.locator(selector).evaluate((el) => el.scrollIntoView({ block: 'start' }));
      await shot(name);
    };

    await check(`the settings sheet opens from the gear (${sizeName} size)`, async () => {
      await page.locator('#gear').waitFor();
      await page.click('#gear');
      await page.locator('.sheet .kvp-card-name').waitFor();
      expectEqual(await page.locator('#hotkey').inputValue(), 'Ctrl+Shift+Space', 'shortcut in desktop words');
      expectEqual(await page.locator('#input-device option:checked').textContent(), 'Old USB Microphone (not connected)', 'stored microphone');
      expectEqual(await page.locator('#vfget').isVisible(), true, 'download button');
      const spill = await overflowOf(page, '.sheet');
      if (spill.length) throw new Error(`content spills out of the sheet:\n${spill.join('\n')}`);
      await shot('settings-top');
    });

    await check(`a chosen language chip keeps its size and the chips their places (${sizeName} size)`, async () => {
      await page.locator('#langs .chip-toggle').first().waitFor();
      const boxes = () =>
        page.evaluate(() => {
          const box = document.querySelector('#langs').getBoundingClientRect();
          return [...document.querySelectorAll('#langs .chip-toggle span')].map((el) => {
            const r = el.getBoundingClientRect();
            return [Math.round(r.left - box.left), Math.round(r.top - box.top), Math.round(r.width)];
          });
        });
      await page.locator('#langs').scrollIntoViewIfNeeded();
      const before = await boxes();
      await page.locator('#langs .chip-toggle', { hasText: 'French' }).click();
      await page.waitForFunction(() => document.querySelector('#langs input[value="French"]').checked);
      expectEqual(await boxes(), before, 'chip boxes after choosing French');
      await page.locator('#langs .chip-toggle', { hasText: 'French' }).click();
    });

    await check(`the shortcut is recorded from key presses (${sizeName} size)`, async () => {
      await page.click('#hotkey');
      await page.keyboard.press('Control+Alt+KeyK');
      expectEqual(await page.locator('#hotkey').inputValue(), 'Ctrl+Alt+K', 'recorded shortcut');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => window.__keloFakeBridge.callsOf('set_prefs').some((c) => c.args.update.hotkey === 'CommandOrControl+Alt+K'));
    });

    await check(`the microphone test shows the level (${sizeName} size)`, async () => {
      await page.click('#testmic');
      await page.waitForFunction(() => window.__keloFakeBridge.callsOf('mic_test').length > 0);
      await page.waitForFunction(() => window.__keloFakeBridge.listenerCount('mic-level') === 1);
      await page.evaluate(() => window.__keloFakeBridge.emit('mic-level', { active: true, rms: 1800, peak: 6000, threshold: 400, device: 'Pipe microphone for tests' }));
      expectEqual(await page.locator('#meterhint').textContent(), 'Pipe microphone for tests: ✓ Kelo can hear you.', 'hint');
      await sheetShot('settings-devices', '.meter-wrap');
    });

    await check(`the voice picker and computer access fit the sheet (${sizeName} size)`, async () => {
      await sheetShot('settings-voice', '#server-voice');
      await page.locator('.kvp-options > summary').click();
      await sheetShot('settings-voice-styles', '.kvp-options');
      await sheetShot('settings-access', '#ca');
      const words = await page.locator('#calist li span').allTextContents();
      if (!words[0].endsWith('· Waiting') || !words[1].endsWith('· Cancelled')) throw new Error(`activity words: ${words.join(' / ')}`);
      await sheetShot('settings-reset', '#localreset');
      const spill = await overflowOf(page, '.sheet');
      if (spill.length) throw new Error(`content spills out of the sheet:\n${spill.join('\n')}`);
    });

    await check(`signing out with the sheet open closes the microphone and the sheet (${sizeName} size)`, async () => {
      await page.evaluate(() => window.__keloFakeBridge.handle('session', null));
      await page.click('#out');
      await page.locator('#go').waitFor();
      const left = await page.evaluate(() => ({
        off: window.__keloFakeBridge.callsOf('mic_test').at(-1).args,
        levels: window.__keloFakeBridge.listenerCount('mic-level'),
        status: window.__keloFakeBridge.listenerCount('voice-status'),
        sheets: document.querySelectorAll('.sheet').length,
      }));
      expectEqual(left, { off: { on: false }, levels: 0, status: 0, sheets: 0 }, 'after signing out');
    });

    await check(`the Guide's home, article and tour (${sizeName} size)`, async () => {
      await page.evaluate(() => window.__keloFakeBridge.handle('session', { server_url: 'https://kelo.example.org' }));
      await page.evaluate(() => window.__keloFakeBridge.emit('session-expired'));
      await page.locator('#kelo-guide').waitFor();
      await page.click('#kelo-guide');
      await page.locator('dialog.kelo-guide [data-guide-search]').waitFor();
      await shot('guide-home');
      let spill = await overflowOf(page, 'dialog.kelo-guide');
      if (spill.length) throw new Error(`content spills out of the Guide:\n${spill.join('\n')}`);
      await sheetShot('guide-results', 'dialog.kelo-guide [data-guide-count]');
      await page.fill('dialog.kelo-guide [data-guide-search]', 'shortcut');
      await page.click('dialog.kelo-guide [data-guide-action="topic:troubleshooting"]');
      await page.locator('dialog.kelo-guide h2', { hasText: 'Troubleshooting and shortcuts' }).waitFor();
      await shot('guide-article');
      await sheetShot('guide-article-end', 'dialog.kelo-guide blockquote');
      await page.click('dialog.kelo-guide [data-guide-action="home"] >> nth=0');
      await page.click('dialog.kelo-guide [data-guide-action="tour"]');
      await page.locator('dialog.kelo-guide .kg-tour-footer').waitFor();
      for (let i = 0; i < 4; i++) await page.click('dialog.kelo-guide [data-guide-action="next"]');
      await shot('guide-tour');
      await sheetShot('guide-tour-footer', 'dialog.kelo-guide .kg-note');
      spill = await overflowOf(page, 'dialog.kelo-guide');
      if (spill.length) throw new Error(`content spills out of the Guide:\n${spill.join('\n')}`);
      await page.click('dialog.kelo-guide [data-guide-action="navigate:settings"]');
      await page.locator('.sheet').waitFor();
      await page.locator('dialog.kelo-guide').waitFor({ state: 'detached' });
    });

    problems.push(...(await page.evaluate(() => window.__keloViolations)).map((v) => `policy violation: ${v}`));
    await page.close();
  }
}
