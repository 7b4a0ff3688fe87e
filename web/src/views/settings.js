// The settings sheet: every setting of this computer in one panel over the main view. Each
// control saves its own change the moment it changes and reports its own failure.
import './settings.css';
import { refreshAppearance } from '../appearance.js';
import { api, invoke, onEvent } from '../bridge.js';
import { errorText, escapeHtml } from '../text.js';
import { openViewScope } from '../view.js';
import { mountVoiceSection } from './settings-voice.js';
import { acceleratorFromKey, heldModifiersWords, isModifierOnly, needsModifier, sameShortcut, shortcutWords } from './shortcut-keys.js';

export const voiceModeChoices = Object.freeze([
  { value: 'push', label: 'Push-to-talk', hint: 'Click the mic or press the shortcut each time.' },
  { value: 'wake', label: '“Hey Kelo”', hint: 'Kelo listens for its name, on this computer only.' },
  {
    value: 'handsfree',
    label: 'Hands-free',
    hint: 'Kelo listens whenever you speak. Best in a quiet room. After “that\'s all” it pauses until you call it by name or press the shortcut.',
  },
]);

// The words of the recent-requests list; any other status is shown as it comes.
export const activityWords = Object.freeze({
  approved: 'Approved',
  waiting: 'Waiting',
  denied: 'Declined',
  'timed out': 'Timed out',
  cancelled: 'Cancelled',
  running: 'Running',
  done: 'Done',
  failed: 'Failed',
  blocked: 'Blocked',
});

export const RESET_PHRASE = 'RESET THIS COMPUTER';
const DEFAULT_THRESHOLD = 400;
const LEVEL_DECAY = 0.85;
const LEVEL_DECAY_MS = 200;

const present = (v) => typeof v === 'string' && v.trim() !== '';

// The options of a device select: the system default first (naming the default device when one
// is marked), the devices, and a stored device that is not connected now.
export function deviceOptions(devices, chosen) {
  const list = Array.isArray(devices) ? devices.filter((d) => d && typeof d.name === 'string') : [];
  const want = typeof chosen === 'string' ? chosen : '';
  const fallback = list.find((d) => d.is_default);
  const options = [
    `<option value=""${want === '' ? ' selected' : ''}>System default${fallback ? ` (${escapeHtml(fallback.name)})` : ''}</option>`,
  ];
  for (const d of list) {
    options.push(`<option value="${escapeHtml(d.name)}"${d.name === want ? ' selected' : ''}>${escapeHtml(d.name)}</option>`);
  }
  if (want !== '' && !list.some((d) => d.name === want)) {
    options.push(`<option value="${escapeHtml(want)}" selected>${escapeHtml(want)} (not connected)</option>`);
  }
  return options.join('');
}

// The width of a level meter in percent for a 16-bit sample level, on a 60 dB scale.
export function meterPercent(level) {
  const db = 20 * Math.log10(Math.max(Number(level) || 0, 1) / 32767);
  return Math.min(100, Math.max(0, ((db + 60) / 60) * 100));
}

function timeOfDay(at) {
  const when = new Date(at);
  return Number.isNaN(when.getTime()) ? String(at ?? '') : when.toLocaleTimeString();
}

// One microphone test for the whole page: the open sheet's button, its closing and a reset all
// stop the same test.
let stopMicTest = null;

export function stopRunningMicTest() {
  stopMicTest?.();
}

let openSheet = null;
let openings = 0;

// Closes the open settings sheet, if any: stops a microphone test and a voice sample, ends the
// sheet's subscriptions and empties its container. Safe to call at any time.
export function closeSettingsSheet() {
  openSheet?.close();
}

function markup(prefs, devices, serverUrl) {
  const name = escapeHtml(present(prefs.agent_name) ? prefs.agent_name : 'Kelo');
  const mode = prefs.voice_mode;
  const modes = voiceModeChoices
    .map((c) => {
      const label = c.value === 'wake' ? `<span id="wakelabel">${escapeHtml(c.label)}</span>` : escapeHtml(c.label);
      const hint = c.value === 'wake' ? `<span id="wakehint">${escapeHtml(c.hint)}</span>` : escapeHtml(c.hint);
      return `<label class="toggle"><input type="radio" name="mode" value="${c.value}"${c.value === mode ? ' checked' : ''}><span>${label}<br><span class="muted small">${hint}</span></span></label>`;
    })
    .join('');
  const checked = (v) => (v ? ' checked' : '');
  const access = Boolean(prefs.computer_access);
  return `<div class="sheet-backdrop" id="bd"></div>
<aside class="sheet" role="dialog" aria-label="Settings">
  <div class="sheet-head"><h2>Settings</h2><button class="iconbtn" id="cancel" type="button" aria-label="Close settings">✕</button></div>
  <fieldset class="modes"><legend>How you talk to Kelo</legend>${modes}
    <div id="voicefiles" class="voicefiles" hidden>
      <p id="vfmsg" class="small"></p>
      <button id="vfget" class="btn small" type="button">Download voice files (about 50 MB)</button>
      <div class="meter" id="vfmeter" hidden><div class="meter-bar" id="vfbar"></div></div>
    </div>
    <p class="muted small">After Kelo answers, it keeps listening for a few seconds so you can reply. Say “that's all” to end the conversation, or “stop listening” to pause Kelo until you press the shortcut or the mic.</p>
  </fieldset>
  <fieldset class="modes"><legend>Languages you speak</legend>
    <p id="langmsg" class="muted small">Loading…</p>
    <div class="langs" id="langs" role="group" aria-label="Languages you speak"></div>
  </fieldset>
  <label class="toggle"><input type="checkbox" id="speak"${checked(prefs.speak_replies)}> Speak replies out loud</label>
  <label class="toggle"><input type="checkbox" id="auto"${checked(prefs.autostart)}> Start Kelo when I log in</label>
  <label class="sheet-field">Microphone<select class="field" id="input-device">${deviceOptions(devices.inputs, prefs.input_device)}</select></label>
  <div class="meter-wrap">
    <button class="btn small" id="testmic" type="button">Test microphone</button>
    <div class="meter" id="meter" hidden><div class="meter-bar" id="meterbar"></div><div class="meter-mark" id="metermark"></div></div>
    <p class="muted small" id="meterhint" role="status" hidden></p>
  </div>
  <label class="sheet-field">Speaker<select class="field" id="output-device">${deviceOptions(devices.outputs, prefs.output_device)}</select></label>
  <label class="sheet-field">Talk shortcut<input class="field shortcut-field" id="hotkey" type="text" spellcheck="false" autocomplete="off" aria-describedby="hotkeyhint" value="${escapeHtml(shortcutWords(prefs.hotkey))}"></label>
  <p class="muted small" id="hotkeyhint">Click the box and press the keys you want, e.g. Ctrl+Shift+Space. Applies when you leave the box.</p>
  <p class="error" id="err" role="alert" hidden></p>
  <hr>
  <section id="server-voice"></section>
  <hr>
  <section id="appearance-settings" class="appearance-settings"></section>
  <hr>
  <h3>Computer access</h3>
  <label class="toggle computer-toggle"><input type="checkbox" id="ca"${checked(access)}><span>Let ${name} check and fix this computer<br><span class="muted small">It can check system health and run commands to fix problems. Every command waits for your approval here first.</span></span></label>
  <label class="toggle computer-toggle"><input type="checkbox" id="da"${checked(prefs.data_access)}${access ? '' : ' disabled'}><span>Let ${name} read my files and learn from them<br><span class="muted small">A separate permission: looking through folders and files when you ask, and learning how you work from your app and folder names. You approve each one.</span></span></label>
  <label class="toggle computer-toggle"><input type="checkbox" id="aa"${checked(prefs.auto_approve_checks)}${access ? '' : ' disabled'}><span>Run system health checks without asking<br><span class="muted small">Only read-only checks (memory, disk, what's running). Commands and files always ask.</span></span></label>
  <div class="computer-log" id="calog" hidden><p class="small">Recent requests</p><ul id="calist"></ul></div>
  <hr>
  <p class="small">Signed in to ${escapeHtml(serverUrl ?? '')}</p>
  <div><button class="btn danger small" id="out" type="button">Sign out</button><p class="error" id="out-err" role="alert" hidden></p></div>
  <hr>
  <h3>Reset this computer</h3>
  <p class="muted small">Sign out and remove local settings, voice files and saved audio. Kelo will restart. Server data is managed in dashboard Settings.</p>
  <label class="sheet-field">Type RESET THIS COMPUTER<input class="field" id="localresetphrase" type="text" autocomplete="off" spellcheck="false"></label>
  <div><button class="btn danger small" id="localreset" type="button" disabled>Reset this computer</button></div>
</aside>`;
}

// Renders the Appearance section and loads its summary.
export function mountAppearanceSection(section, serverUrl, name) {
  section.innerHTML = `<h3>Appearance</h3>
<div class="appearance-row"><span class="appearance-swatch" aria-hidden="true"></span><p class="small" id="appearance-text">Loading…</p></div>
<div class="appearance-actions"><button class="btn small" id="appearance-open" type="button">Change on the web</button><button class="btn small" id="appearance-check" type="button">Check again</button></div>`;
  const text = section.querySelector('#appearance-text');
  const summary = async () => {
    try {
      const record = (await invoke('appearance')) ?? {};
      const character = record.character ? `Your own character (${record.character.main})` : `${name}'s own character`;
      const colors = record.theme ? (record.theme.source === 'character' ? 'colors from your character' : 'colors you chose') : `${name}'s colors`;
      const icon = record.icon ? ' and your icon' : '';
      text.textContent = `${character}, ${colors}${icon}.`;
      text.append(document.createElement('br'), 'Upload a character or icon, or pick colors, in the dashboard under Setup → Appearance.');
    } catch {
      text.textContent = "Appearance isn't available right now.";
    }
  };
  section.querySelector('#appearance-open').addEventListener('click', () => {
    const base = String(serverUrl ?? '').replace(/\/+$/, '');
    api.openUrl(`${base}/dashboard/appearance`).catch((err) => {
      text.textContent = errorText(err);
    });
  });
  section.querySelector('#appearance-check').addEventListener('click', async () => {
    try {
      await refreshAppearance();
    } catch {
      // The summary below says whether the appearance can be read.
    }
    await summary();
  });
  return summary();
}

// Reads the preferences and devices, renders the sheet into `container` and wires each control.
// Voice mode and voice files.
function wireVoiceMode({ sheet, $, container, subscribe }) {
  const block = $('#voicefiles');
  const vfmsg = $('#vfmsg');
  const vfget = $('#vfget');
  const vfmeter = $('#vfmeter');
  const vfbar = $('#vfbar');
  const renderVoiceStatus = (s) => {
    if (!sheet.alive || !s || typeof s !== 'object') return;
    const needed = s.mode === 'wake' && (!s.assets_ready || Boolean(s.downloading));
    block.hidden = !(needed || (s.mode !== 'push' && present(s.reason)) || (s.mode === 'wake' && present(s.wake_note)));
    vfget.hidden = !(needed && !s.downloading);
    vfmeter.hidden = !s.downloading;
    // Said inside Settings, "in Settings" points nowhere: the download button is right here.
    if (present(s.reason)) vfmsg.textContent = s.reason.replace(/ in Settings(?=[ .,]|$)/, '');
    else if (s.mode === 'wake' && s.wake_ready) vfmsg.textContent = present(s.wake_note) ? s.wake_note : `Listening for “${s.wake_phrase}”.`;
    else vfmsg.textContent = '';
    if (present(s.wake_phrase)) {
      $('#wakelabel').textContent = `“${s.wake_phrase}”`;
      $('#wakehint').textContent =
        s.wake_phrase === 'Hey Kelo'
          ? 'Say “Hey Kelo” before each request. Detection stays on this computer. Automatic follow-ups are only available in Hands-free mode.'
          : `Say “${s.wake_phrase}” before each request. Detection stays on this computer. “Hey Kelo” also works. Automatic follow-ups are only available in Hands-free mode.`;
    }
  };
  Promise.all([
    subscribe('voice-status', renderVoiceStatus),
    subscribe('voice-assets', (p) => {
      if (!sheet.alive || !p) return;
      vfmeter.hidden = false;
      vfbar.style.width = `${Math.min(100, Math.max(0, Number(p.pct) || 0))}%`;
      vfmsg.textContent = String(p.stage ?? '');
    }),
  ]).then(() => {
    if (!!sheet.alive) api.voiceStatus().then(renderVoiceStatus, () => {});
  });
  for (const radio of container.querySelectorAll('input[name="mode"]')) {
    radio.addEventListener('change', () => {
      if (!radio.checked) return;
      api.setVoiceMode(radio.value).catch((err) => window.alert(errorText(err)));
    });
  }
  vfget.addEventListener('click', () => {
    vfget.hidden = true;
    vfmeter.hidden = false;
    vfbar.style.width = '0%';
    api.prepareVoice().catch((err) => {
      if (!sheet.alive) return;
      vfmsg.textContent = errorText(err);
      vfget.hidden = false;
      vfmeter.hidden = true;
    });
  });
}

// Languages.
function wireLanguages({ sheet, $, name }) {
  const langmsg = $('#langmsg');
  const langs = $('#langs');
  const renderLanguages = (record) => {
    const max = Number.isInteger(record?.max) ? record.max : 0;
    const chosen = new Set(Array.isArray(record?.languages) ? record.languages : []);
    const options = Array.isArray(record?.options) ? record.options.filter((o) => typeof o === 'string') : [];
    langmsg.textContent = `${name} replies only in these, and follows you when you mix them. English if you pick none; up to ${max}.`;
    langs.innerHTML = options
      .map(
        (o) =>
          `<label class="chip-toggle"><input type="checkbox" value="${escapeHtml(o)}"${chosen.has(o) ? ' checked' : ''}><span>${escapeHtml(o)}</span></label>`,
      )
      .join('');
    for (const box of langs.querySelectorAll('input')) {
      box.addEventListener('change', () => {
        const picked = [...langs.querySelectorAll('input')].filter((b) => b.checked).map((b) => b.value);
        if (picked.length > max) {
          box.checked = false;
          langmsg.textContent = `Pick up to ${max} languages.`;
          return;
        }
        api.setLanguages(picked).then(
          (answer) => {
            if (!!sheet.alive) renderLanguages(answer);
          },
          (err) => {
            if (!sheet.alive) return;
            box.checked = !box.checked;
            langmsg.textContent = errorText(err);
          },
        );
      });
    }
  };
  api.getLanguages().then(
    (record) => {
      if (!!sheet.alive) renderLanguages(record);
    },
    (err) => {
      if (!!sheet.alive) langmsg.textContent = `Couldn't load your languages: ${errorText(err)}`;
    },
  );
}

// The two toggles.
function wireToggles({ sheet, $, errLine, showError }) {
  const saveToggle = (box, key) => {
    box.addEventListener('change', () => {
      errLine.hidden = true;
      const value = box.checked;
      api.setPrefs({ [key]: value }).catch((err) => {
        if (!sheet.alive) return;
        box.checked = !value;
        showError(err);
      });
    });
  };
  saveToggle($('#speak'), 'speak_replies');
  saveToggle($('#auto'), 'autostart');
}

// Devices.
function wireDevices({ $, prefs }) {
  for (const [id, key] of [['#input-device', 'input_device'], ['#output-device', 'output_device']]) {
    const select = $(id);
    select.value = typeof prefs?.[key] === 'string' ? prefs[key] : '';
    select.addEventListener('change', () => {
      api.setPrefs({ [key]: select.value }).catch((err) => window.alert(errorText(err)));
    });
  }
}

// Talk shortcut: recorded from the keys pressed in the field, saved when the field is left.
function wireShortcut({ sheet, $, prefs, errLine, showError }) {
  const hotkey = $('#hotkey');
  let savedShortcut = typeof prefs?.hotkey === 'string' ? prefs.hotkey : '';
  let recorded = null;
  const showSaved = () => {
    hotkey.value = shortcutWords(savedShortcut);
  };
  hotkey.addEventListener('keydown', (event) => {
    const plain = !event.ctrlKey && !event.altKey && !event.metaKey;
    if (event.key === 'Tab' && plain) return;
    event.preventDefault();
    if (plain && !event.shiftKey && event.key === 'Enter') {
      hotkey.blur();
      return;
    }
    if (plain && !event.shiftKey && ['Escape', 'Backspace', 'Delete'].includes(event.key)) {
      recorded = null;
      showSaved();
      return;
    }
    if (isModifierOnly(event)) {
      hotkey.value = heldModifiersWords(event) || hotkey.value;
      return;
    }
    const accelerator = acceleratorFromKey(event);
    if (accelerator === null) return;
    if (needsModifier(event)) {
      showError('Hold Ctrl, Alt or Super with that key, so it still types everywhere else.');
      return;
    }
    errLine.hidden = true;
    recorded = accelerator;
    hotkey.value = shortcutWords(accelerator);
  });
  hotkey.addEventListener('keyup', () => {
    // Modifiers let go without a key: show what was recorded (or saved) again.
    if (hotkey.value.endsWith('…')) hotkey.value = recorded ? shortcutWords(recorded) : shortcutWords(savedShortcut);
  });
  for (const type of ['beforeinput', 'paste', 'drop']) hotkey.addEventListener(type, (event) => event.preventDefault());
  hotkey.addEventListener('blur', () => {
    const text = (recorded ?? '').trim();
    recorded = null;
    if (text === '' || sameShortcut(text, savedShortcut)) {
      showSaved();
      return;
    }
    errLine.hidden = true;
    hotkey.value = shortcutWords(text);
    api.setPrefs({ hotkey: text }).then(
      () => {
        savedShortcut = text;
      },
      (err) => {
        if (!sheet.alive) return;
        showSaved();
        showError(err);
      },
    );
  });
}

// Microphone test.
function wireMicTest({ $ }) {
  const testButton = $('#testmic');
  const meter = $('#meter');
  const bar = $('#meterbar');
  const mark = $('#metermark');
  const hint = $('#meterhint');
  testButton.addEventListener('click', () => {
    if (stopMicTest) {
      stopMicTest();
      return;
    }
    meter.hidden = false;
    hint.hidden = false;
    hint.textContent = 'Say something…';
    testButton.textContent = 'Stop test';
    let held = 0;
    let heard = false;
    let stopped = false;
    let unlisten = null;
    const decay = setInterval(() => {
      held *= LEVEL_DECAY;
    }, LEVEL_DECAY_MS);
    const stop = () => {
      if (stopped) return;
      stopped = true;
      clearInterval(decay);
      unlisten?.();
      api.micTest(false).catch(() => {});
      if (stopMicTest === stop) stopMicTest = null;
      testButton.textContent = 'Test microphone';
      meter.hidden = true;
    };
    // Held from the first moment, so closing the sheet or a reset while the test is still
    // starting stops it too.
    stopMicTest = stop;
    onEvent('mic-level', (p) => {
      if (stopped || !p || p.active === false || typeof p.rms !== 'number') return;
      const threshold = typeof p.threshold === 'number' && p.threshold > 0 ? p.threshold : DEFAULT_THRESHOLD;
      mark.style.left = `${meterPercent(threshold)}%`;
      held = Math.max(held, p.rms);
      bar.style.width = `${meterPercent(p.rms)}%`;
      bar.classList.toggle('hot', p.rms > threshold);
      if (p.rms > threshold) heard = true;
      const prefix = present(p.device) ? `${p.device}: ` : '';
      hint.textContent =
        prefix +
        (heard
          ? '✓ Kelo can hear you.'
          : held > 0.4 * threshold
            ? 'Getting there — speak up or move closer.'
            : 'Too quiet so far. Speak normally; if the bar barely moves, pick another microphone above.');
    })
      .then((off) => {
        if (stopped) {
          off();
          return;
        }
        unlisten = off;
        return api.micTest(true);
      })
      .catch((err) => {
        if (stopped) return;
        stop();
        hint.textContent = errorText(err);
      });
  });
}

// Computer access.
function wireComputerAccess({ sheet, $ }) {
  const ca = $('#ca');
  const da = $('#da');
  const aa = $('#aa');
  const onAccess = (event) => {
    if (event.target === ca && !ca.checked) da.checked = false;
    da.disabled = !ca.checked;
    aa.disabled = !ca.checked;
    api.setPrefs({ computer_access: ca.checked, data_access: da.checked, auto_approve_checks: aa.checked }).then(
      (next) => {
        if (!sheet.alive || !next) return;
        ca.checked = Boolean(next.computer_access);
        da.checked = Boolean(next.data_access);
        aa.checked = Boolean(next.auto_approve_checks);
        da.disabled = !ca.checked;
        aa.disabled = !ca.checked;
      },
      (err) => window.alert(errorText(err)),
    );
  };
  for (const box of [ca, da, aa]) box.addEventListener('change', onAccess);
}

// Recent requests, as they were when the sheet opened.
function showRecentRequests({ sheet, $ }) {
  api.computerActivity().then(
    (entries) => {
      if (!sheet.alive || !Array.isArray(entries) || entries.length === 0) return;
      $('#calist').innerHTML = entries
        .map((e) => {
          const status = Object.hasOwn(activityWords, e?.status) ? activityWords[e.status] : String(e?.status ?? '');
          return `<li><span class="muted small">${escapeHtml(timeOfDay(e?.at))} · ${escapeHtml(status)}</span><code>${escapeHtml(e?.detail ?? '')}</code></li>`;
        })
        .join('');
      $('#calog').hidden = false;
    },
    () => {},
  );
}

// Closing, signing out, resetting.
function wireLeaving({ sheet, $ }) {
  $('#cancel').addEventListener('click', sheet.close);
  $('#bd').addEventListener('click', sheet.close);
  $('#out').addEventListener('click', () => {
    // The microphone closes the moment the user signs out, whatever the shell answers.
    stopRunningMicTest();
    const said = $('#out-err');
    said.hidden = true;
    api.signOut().then(sheet.close, (err) => {
      // Still signed in (the keychain kept the sign-in, say): the person must know.
      said.textContent = errorText(err);
      said.hidden = false;
      said.scrollIntoView?.({ block: 'nearest' });
    });
  });
  const phrase = $('#localresetphrase');
  const reset = $('#localreset');
  phrase.addEventListener('input', () => {
    reset.disabled = phrase.value !== RESET_PHRASE;
  });
  reset.addEventListener('click', () => {
    reset.disabled = true;
    stopRunningMicTest();
    api.resetComputer().catch((err) => {
      window.alert(errorText(err));
      reset.disabled = phrase.value !== RESET_PHRASE;
    });
  });
}

export async function openSettingsSheet(container, serverUrl) {
  const opening = ++openings;
  const [prefs, devices] = await Promise.all([
    api.getPrefs(),
    api.audioDevices().then(
      (d) => ({ inputs: Array.isArray(d?.inputs) ? d.inputs : [], outputs: Array.isArray(d?.outputs) ? d.outputs : [] }),
      () => ({ inputs: [], outputs: [] }),
    ),
  ]);
  // A newer opening, or the view going away while the answers were on their way, wins.
  if (opening !== openings || !container.isConnected) return;
  api.userInfo().catch(() => {});

  // An open sheet (from the gear, the tray's "open-settings" or the Guide) is closed before the
  // new one is drawn, so its subscriptions, picker and microphone test do not outlive it.
  closeSettingsSheet();

  // The sheet goes with the view: signing out (or any ended session) tears it down.
  const sheet = openViewScope();
  sheet.add(stopRunningMicTest);
  sheet.add(() => {
    container.innerHTML = '';
  });
  const subscribe = (event, handler) =>
    onEvent(event, handler).then(
      (off) => sheet.add(off),
      (err) => console.warn(`Settings could not follow ${event}.`, err),
    );
  openSheet = sheet;

  container.innerHTML = markup(prefs ?? {}, devices, serverUrl);
  const $ = (selector) => container.querySelector(selector);
  const errLine = $('#err');
  // What the parts of the open sheet share: its scope, its elements, the preferences it opened
  // with, the agent's name and the one error line.
  const parts = {
    sheet,
    container,
    $,
    prefs,
    name: present(prefs?.agent_name) ? prefs.agent_name : 'Kelo',
    subscribe,
    errLine,
    showError(err) {
      errLine.textContent = errorText(err);
      errLine.hidden = false;
    },
  };

  // Sections that load on their own.
  Promise.resolve()
    .then(() => mountVoiceSection($('#server-voice')))
    .then(sheet.add, (err) => console.warn('The voice section could not start.', err));
  mountAppearanceSection($('#appearance-settings'), serverUrl, parts.name);

  wireVoiceMode(parts);
  wireLanguages(parts);
  wireToggles(parts);
  wireDevices(parts);
  wireShortcut(parts);
  wireMicTest(parts);
  wireComputerAccess(parts);
  showRecentRequests(parts);
  wireLeaving(parts);
}
