// The voice side of the main view: the talk button and its listening states, spoken turns in
// the log, the voice status line, the meeting notes button and bar, and the brief panel with
// its read-aloud controls.
import { api } from '../../bridge.js';
import { renderReply } from '../../markdown.js';
import { setPresence, showReaction } from '../../presence.js';
import { errorText, escapeHtml, shortcutLabel } from '../../text.js';

const SAVED_MS = 8000;
const MIC_ONLY_NOTE =
  'Recording your microphone only. On calls, use speakers, or send Kelo into the call from the dashboard.';

// "m:ss" of the whole seconds since a start; a missing start counts from now.
export function meetingClock(startedMs, now = Date.now()) {
  const start = typeof startedMs === 'number' && Number.isFinite(startedMs) ? startedMs : now;
  const seconds = Math.max(0, Math.floor((now - start) / 1000));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}

// What the status line under the agent's name says, and whether its dot is lit.
export function statusLine(status, shortcut, address) {
  let rest = '';
  if (status.rest === 'asleep') rest = `Sleeping. Press ${shortcut} or the mic to wake me`;
  else if (status.rest === 'standby' && status.mode === 'handsfree') {
    rest = status.wake_ready
      ? `Paused. Say “${status.wake_phrase}” or press ${shortcut}`
      : `Paused. Press ${shortcut} or the mic to resume`;
  }
  let mode = '';
  if (status.mode === 'handsfree') mode = 'Hands-free: just start talking';
  else if (status.mode === 'wake' && status.wake_ready) mode = `Listening for “${status.wake_phrase}”`;
  if (rest) return { text: rest, on: false };
  if (mode && !status.reason) return { text: mode, on: true };
  return { text: status.reason || address, on: false };
}

// The voice side of one main view: `page` and `state` as the chat has them, and the chat that
// voice turns write into.
export function createVoice({ page, state, chat }) {
  const { $ } = page;
  const mic = $('#mic');
  const wake = $('#wake');
  const notes = $('#notes');
  const meetbar = $('#meetbar');
  const brief = $('#brief');
  let shortcut = shortcutLabel('CommandOrControl+Shift+Space');
  let readState = 'stopped';
  let briefText = '';
  let meetingTimer = null;
  let lastStatus = null;

  // ---- talk button and voice turns

  mic.addEventListener('click', async () => {
    state.voiceRequestId = null;
    try {
      await chat.stopReply();
      if (mic.classList.contains('live')) await api.cancelListening();
      else {
        await api.stopSpeaking();
        await api.startListening();
      }
    } catch (err) {
      page.toast(errorText(err), true);
    }
  });

  function onListenState(payload) {
    const listen = payload?.state;
    if (listen === 'listening') {
      state.voiceRequestId = null;
      chat.stopReply().catch(() => {});
    }
    if (!state.reply) chat.showStop(listen === 'thinking' || listen === 'speaking');
    setPresence(listen === 'idle' || !listen ? null : listen, 'voice');
    mic.classList.toggle('live', listen === 'listening');
    mic.classList.toggle('wait', listen === 'thinking' || listen === 'speaking');
    const label =
      listen === 'thinking' || listen === 'speaking' ? 'Interrupt and talk' : listen === 'listening' ? 'Cancel recording' : 'Talk to Kelo';
    mic.title = label;
    mic.setAttribute('aria-label', label);
  }

  function onTurnStarted(payload) {
    state.voiceRequestId = payload?.request_id ?? null;
  }

  function onResult(result) {
    if (!result || state.voiceRequestId == null || result.request_id !== state.voiceRequestId) return;
    if (result.transcript) chat.append('me', `<div class="msg-text">${escapeHtml(result.transcript)}</div>`);
    chat.showReply(result);
  }

  function onVoiceError(payload) {
    page.toast(String(payload?.message ?? ''), true);
    showReaction('error');
  }

  // ---- status line

  function applyStatus(status) {
    if (!status || typeof status !== 'object') return;
    lastStatus = status;
    const line = statusLine(status, shortcut, page.address);
    wake.innerHTML = `<span class="dot${line.on ? ' on' : ''}"></span><span class="wake-text">${escapeHtml(line.text)}</span>`;
    wake.title = status.reason || status.wake_note || '';
    const wakeword = $('#wakeword');
    if (wakeword && status.wake_phrase) wakeword.textContent = status.wake_phrase;
    sayWhatWorks(status);
    if (status.agent_name) page.nameAgent(status.agent_name);
    setPresence(status.rest === 'asleep' && !state.busy ? 'sleeping' : null, 'rest');
  }

  // The empty state's invitation names what works in the current mode: the wake phrase only
  // where it is heard.
  function sayWhatWorks(status) {
    const wakeLine = $('#say-wake');
    const other = $('#say-other');
    if (!wakeLine || !other) return;
    const wakeWorks = status.mode === 'wake' && status.wake_ready;
    wakeLine.hidden = !wakeWorks;
    other.hidden = wakeWorks;
    other.textContent = status.mode === 'handsfree' ? 'Just start talking, or type below.' : 'Type below, or use the talk key.';
  }

  // The status line again, after something it depends on changed (the shortcut, a reply ended).
  function reapplyStatus() {
    if (lastStatus) applyStatus(lastStatus);
  }

  function applyHotkey(prefs) {
    if (typeof prefs?.hotkey !== 'string' || !prefs.hotkey) return;
    shortcut = shortcutLabel(prefs.hotkey);
    const key = $('#talkkey');
    if (key) key.textContent = shortcut;
    reapplyStatus();
  }

  // ---- read-aloud and briefs

  function drawReadControls() {
    const group = $('#readctl');
    if (!group) return;
    const hadFocus = group.contains(document.activeElement);
    const button = (text, label, run, disabled = false) =>
      `<button class="btn small" type="button" aria-label="${label}" data-read="${run}"${disabled ? ' disabled' : ''}>${text}</button>`;
    const stop = button('Stop', 'Stop reading aloud', 'stop');
    if (readState === 'stopped') group.innerHTML = button('Read aloud', 'Read this brief aloud', 'speak');
    else if (readState === 'loading') group.innerHTML = button('Loading…', 'Loading the audio', 'none', true) + stop;
    else if (readState === 'paused') group.innerHTML = button('Resume', 'Resume reading aloud', 'resume') + stop;
    else group.innerHTML = button('Pause', 'Pause reading aloud', 'pause') + stop;
    if (hadFocus) group.querySelector('button:not(:disabled)')?.focus();
  }

  const readActions = {
    speak: () => api.speakText(briefText),
    resume: () => api.resumeSpeaking(),
    pause: () => api.pauseSpeaking(),
    stop: () => api.stopSpeaking(),
  };

  function stopReading() {
    if (readState !== 'stopped') api.stopSpeaking().catch(() => {});
  }

  // Every brief not yet dismissed in this view, newest first: one that arrives while another
  // is shown waits behind it instead of replacing it, so none is lost.
  let waiting = [];
  const dismissed = new Set();

  function closeBrief() {
    stopReading();
    waiting = waiting.slice(1);
    if (waiting.length) {
      drawBrief(waiting[0]);
      return;
    }
    brief.hidden = true;
    brief.innerHTML = '';
  }

  function briefKey(notice) {
    return notice.id != null ? `id:${notice.id}` : `at:${notice.at}:${notice.title}`;
  }

  // Adds briefs (a list newest first) to those waiting: the ones before any already known are
  // newer and go first, the ones after it are older and go last. The newest is shown.
  function addBriefs(list) {
    const known = new Set(waiting.map(briefKey));
    const newer = [];
    const older = [];
    let pastKnown = false;
    for (const notice of list) {
      if (!notice || typeof notice !== 'object') continue;
      const key = briefKey(notice);
      if (known.has(key)) pastKnown = true;
      else if (!dismissed.has(key)) (pastKnown ? older : newer).push(notice);
      known.add(key);
    }
    if (!newer.length && !older.length) return;
    const shown = waiting[0];
    waiting = [...newer, ...waiting, ...older];
    if (waiting[0] !== shown) {
      stopReading();
      drawBrief(waiting[0]);
    } else {
      drawCount();
    }
  }

  function showBrief(notice) {
    if (!notice || typeof notice !== 'object') return;
    addBriefs([notice]);
    // A pass can bring several briefs and announce only the newest: the others are kept.
    api.latestBriefs().then(
      (list) => {
        if (page.alive() && Array.isArray(list)) addBriefs(list);
      },
      () => {},
    );
  }

  function drawCount() {
    const count = brief.querySelector('.brief-count');
    if (count) count.textContent = waiting.length > 1 ? `1 of ${waiting.length}` : '';
  }

  function drawBrief(notice) {
    const done = () => {
      dismissed.add(briefKey(notice));
      closeBrief();
    };
    briefText = String(notice.text ?? '');
    const at = new Date(notice.at);
    const when = Number.isNaN(at.getTime()) ? '' : at.toLocaleString();
    const takeNotes = notice.kind === 'meeting_agenda' ? '<button class="btn small" type="button" data-brief="notes">Take notes</button>' : '';
    const later = notice.kind === 'news_alert' ? '<button class="btn small" type="button" data-brief="later">Later</button>' : '';
    brief.innerHTML =
      `<div class="brief-head"><b>${escapeHtml(notice.title ?? '')}</b><span class="muted small">${escapeHtml(when)}</span><span class="muted small brief-count"></span></div>` +
      `<div class="brief-text">${renderReply(briefText)}</div>` +
      `<div class="row brief-actions"><div class="row" id="readctl" role="group" aria-label="Read aloud"></div>${takeNotes}${later}` +
      '<button class="btn small" type="button" data-brief="dismiss">Dismiss</button></div>';
    brief.hidden = false;
    drawReadControls();
    drawCount();
    brief.querySelector('[data-brief="dismiss"]').addEventListener('click', done);
    brief.querySelector('[data-brief="later"]')?.addEventListener('click', async () => {
      try {
        const message = await api.newsLater(notice.id);
        if (!page.alive()) return;
        page.toast(String(message ?? ''));
        done();
      } catch (err) {
        page.toast(errorText(err), true);
      }
    });
    brief.querySelector('[data-brief="notes"]')?.addEventListener('click', async () => {
      const title = briefText.split('\n')[0].replace(/^agenda for\s*/i, '');
      try {
        await api.startMeeting(title);
        if (page.alive()) done();
      } catch (err) {
        page.toast(errorText(err), true);
      }
    });
  }

  brief.addEventListener('click', (event) => {
    const button = event.target instanceof Element ? event.target.closest('[data-read]') : null;
    const run = readActions[button?.dataset.read];
    if (!run) return;
    run().catch((err) => {
      page.toast(errorText(err), true);
    });
  });

  function onReadAloud(payload) {
    readState = ['loading', 'playing', 'paused', 'stopped'].includes(payload?.state) ? payload.state : 'playing';
    drawReadControls();
  }

  // ---- meetings

  let wasSaving = false;
  let savedTimer = null;

  function stopClock() {
    clearInterval(meetingTimer);
    meetingTimer = null;
    clearTimeout(savedTimer);
    savedTimer = null;
  }

  function hideMeetbar() {
    meetbar.hidden = true;
    meetbar.innerHTML = '';
  }

  // Stopping shows the saving state at once, from the answer, rather than after the event.
  function stopMeeting() {
    return api.stopMeeting().then((meeting) => {
      if (page.alive() && meeting?.saving) applyMeeting(meeting);
    });
  }

  function applyMeeting(meeting) {
    if (!meeting || typeof meeting !== 'object') return;
    setPresence(meeting.active ? 'listening' : meeting.saving ? 'writing' : null, 'meeting');
    stopClock();
    notes.classList.toggle('live', Boolean(meeting.active));
    if (meeting.active) {
      // A refusal a moment ago ("Recording was not started.") is no longer true.
      page.clearToast();
      const draw = () => {
        meetbar.innerHTML =
          '<span class="dot rec"></span><b>Taking notes</b>' +
          `<span class="muted">${escapeHtml(meeting.title || 'Meeting')} · ${meetingClock(meeting.started_ms)}</span>` +
          '<button class="btn small" type="button" data-meeting-stop>Stop</button>';
        meetbar.querySelector('[data-meeting-stop]').addEventListener('click', () => stopMeeting().catch((err) => page.toast(errorText(err), true)));
      };
      draw();
      meetingTimer = setInterval(draw, 1000);
      meetbar.title = meeting.system_audio ? '' : MIC_ONLY_NOTE;
      meetbar.hidden = false;
    } else if (meeting.saving) {
      wasSaving = true;
      meetbar.innerHTML = '<span class="dot"></span><b>Saving the recording</b><span class="muted">Kelo writes the notes next.</span>';
      meetbar.title = '';
      meetbar.hidden = false;
    } else if (wasSaving && !meeting.error) {
      // The upload has ended: say where the notes will come before the bar goes.
      wasSaving = false;
      meetbar.innerHTML = '<span class="dot"></span><b>Recording saved</b><span class="muted">The notes arrive as a brief in a minute or two.</span>';
      meetbar.hidden = false;
      savedTimer = setTimeout(hideMeetbar, SAVED_MS);
    } else {
      wasSaving = false;
      hideMeetbar();
      if (meeting.error) page.toast(String(meeting.error), true);
    }
  }

  notes.addEventListener('click', async () => {
    try {
      const meeting = await api.meetingState();
      if (meeting?.active) await stopMeeting();
      else await api.startMeeting();
    } catch (err) {
      page.toast(errorText(err), true);
    }
  });

  // ---- wiring

  const listeners = {
    'read-aloud': onReadAloud,
    'meeting-state': applyMeeting,
    'listen-state': onListenState,
    'voice-turn-started': onTurnStarted,
    'voice-result': onResult,
    'voice-error': onVoiceError,
    brief: showBrief,
    'voice-status': applyStatus,
    'open-settings': () => page.openSettings(),
  };

  // The first answers of the native side; each is quiet when it fails.
  function start() {
    const quiet = (promise, then) =>
      promise.then(
        (value) => {
          if (page.alive()) then(value);
        },
        () => {},
      );
    quiet(api.voiceStatus(), applyStatus);
    quiet(api.getPrefs(), applyHotkey);
    quiet(api.latestBriefs(), (list) => {
      if (Array.isArray(list)) addBriefs(list);
    });
    quiet(api.meetingState(), applyMeeting);
  }

  return { listeners, start, reapplyStatus, teardown: stopClock };
}
