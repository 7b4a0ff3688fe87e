// The computer approval card: one modal card per task the assistant wants to run on this
// computer, the others waiting in a queue.
import { api } from '../../bridge.js';
import { renderReply } from '../../markdown.js';
import { setPresence, showReaction } from '../../presence.js';
import { errorText, escapeHtml } from '../../text.js';

const KIND_SENTENCES = {
  run_command: 'wants to run a command on this computer',
  read_file: 'wants to read a file on this computer',
  list_files: 'wants to list a folder on this computer',
  find_files: 'wants to find files on this computer',
  scan_profile: 'wants to learn from your apps and folder names (names only)',
  system_info: 'is checking how this computer is doing',
};
const FINAL_STATES = new Set(['done', 'failed', 'denied', 'timeout']);
const AUTO_CLOSE_MS = 2500;

export function kindSentence(kind) {
  return Object.hasOwn(KIND_SENTENCES, kind) ? KIND_SENTENCES[kind] : 'wants to use this computer';
}

// Characters that change how a text is shown without being seen themselves: control
// characters, direction overrides and isolates, and zero-width characters. On a card that asks
// to run a command they could make the command read differently from what runs.
const HIDDEN_CHARS = /[\u0000-\u0008\u000b-\u001f\u007f-\u009f\u00ad\u061c\u115f\u1160\u17b4\u17b5\u180e\u200b-\u200f\u202a-\u202e\u2060-\u206f\u3164\ufe00-\ufe0f\ufeff\uffa0\ufff9-\ufffb]/gu;

// Escapes a text for markup and shows each hidden character as a visible code point.
export function revealHidden(text) {
  const source = String(text ?? '');
  let out = '';
  let last = 0;
  for (const match of source.matchAll(HIDDEN_CHARS)) {
    const code = match[0].codePointAt(0).toString(16).toUpperCase().padStart(4, '0');
    out += `${escapeHtml(source.slice(last, match.index))}<span class="cmhidden" title="An invisible character">⟨U+${code}⟩</span>`;
    last = match.index + match[0].length;
  }
  return out + escapeHtml(source.slice(last));
}

// The computer approval cards of one main view, shown one at a time in `host`.
// How many lines of a command its box shows without scrolling.
const DETAIL_LINES = 10;

export function createApprovals({ page, host }) {
  const queue = [];
  let shown = null;
  let countdown = null;
  let autoClose = null;

  const stopCountdown = () => {
    clearInterval(countdown);
    countdown = null;
  };

  function close() {
    stopCountdown();
    clearTimeout(autoClose);
    autoClose = null;
    setPresence(null, 'computer');
    host.innerHTML = '';
    shown = null;
    const next = queue.shift();
    if (next) draw(next);
  }

  function showClose(card) {
    const row = card.el.querySelector('.cmbtns');
    row.innerHTML = '<button class="btn primary" type="button" data-close>Close</button>';
    const button = row.querySelector('[data-close]');
    button.addEventListener('click', close);
    button.focus();
  }

  function setStatus(card, text) {
    const status = card.el.querySelector('.cmstatus');
    status.textContent = text;
    status.hidden = text === '';
  }

  function finish(card, state, summary) {
    card.final = true;
    stopCountdown();
    setStatus(card, String(summary ?? ''));
    if (state === 'done') showReaction('success');
    else if (state === 'failed') showReaction('error');
    setPresence(null, 'computer');
    if (card.payload.auto) {
      autoClose = setTimeout(() => {
        if (shown === card) close();
      }, AUTO_CLOSE_MS);
    } else {
      showClose(card);
    }
  }

  // The countdown runs from the card's arrival, also for a card that waited in the queue: the
  // native side stops waiting for an answer that long after it sent the card.
  function tick(card) {
    const timer = card.el.querySelector('.cmtimer');
    const n = Math.max(0, Math.round((card.deadline - Date.now()) / 1000));
    if (timer) timer.textContent = n > 0 ? `Auto-declines in ${n}s` : '';
    if (n === 0) {
      stopCountdown();
      // The answer can no longer count; without a final state the card would never close.
      if (!card.final) showClose(card);
    }
  }

  // A command taller than its box says so before the buttons: what is below the fold runs too.
  function sayWhenLonger(el) {
    const detail = el.querySelector('.cmdetail');
    const more = el.querySelector('#cmmore');
    if (!detail || !more) return;
    const lines = detail.textContent.split('\n').length;
    if (lines > DETAIL_LINES || detail.scrollHeight > detail.clientHeight + 1) {
      more.textContent = `This command has ${lines} ${lines === 1 ? 'line' : 'lines'}. Scroll through it to read all of it before you approve.`;
      more.hidden = false;
    }
  }

  function draw(card) {
    shown = card;
    const p = card.payload;
    setPresence(p.auto ? 'working' : 'waiting', 'computer');
    const agent = page.$('#agent')?.textContent || 'Kelo';
    host.innerHTML =
      '<div class="cmodal-backdrop"></div>' +
      '<div class="cmodal" role="dialog" aria-modal="true" aria-labelledby="cmtitle" tabindex="-1">' +
      `<div class="cmhead"><b class="cmtitle" id="cmtitle">${escapeHtml(p.title)}</b>${p.admin ? '<span class="cmbadge">Administrator rights</span>' : ''}</div>` +
      `<p class="cmsub">${escapeHtml(agent)} ${escapeHtml(kindSentence(p.kind))}</p>` +
      (p.reason ? `<div class="cmreason">${renderReply(p.reason)}</div>` : '') +
      (p.detail ? `<pre class="cmdetail" tabindex="0">${revealHidden(p.detail)}</pre>` : '') +
      (p.risky
        ? `<div class="cmrisk"><span class="cmrisk-line">⚠ ${escapeHtml(p.risky)}</span><label class="toggle"><input type="checkbox" id="cmunderstand"> I understand what this does</label></div>`
        : '') +
      (p.detail ? '<p class="cmmore muted small" id="cmmore" hidden></p>' : '') +
      `<p class="cmstatus" id="cmstatus"${p.auto ? '' : ' hidden'}>${p.auto ? 'Checking system health…' : ''}</p>` +
      `<div class="cmbtns">${
        p.auto
          ? ''
          : '<button class="btn primary" type="button" id="cmyes">Approve</button><button class="btn" type="button" id="cmno">Deny</button><span class="cmtimer muted small" id="cmtimer"></span>'
      }</div>` +
      '</div>';
    card.el = host.querySelector('.cmodal');
    sayWhenLonger(card.el);
    const yes = card.el.querySelector('#cmyes');
    const no = card.el.querySelector('#cmno');
    const understand = card.el.querySelector('#cmunderstand');

    if (yes) {
      if (understand) {
        yes.disabled = true;
        understand.addEventListener('change', () => {
          if (!card.answered) yes.disabled = !understand.checked;
        });
      }
      yes.addEventListener('click', () => {
        card.answered = true;
        setPresence('working', 'computer');
        yes.disabled = true;
        no.disabled = true;
        setStatus(card, 'Running…');
        api.approveTask(p.id).catch((err) => {
          page.toast(errorText(err), true);
        });
      });
      no.addEventListener('click', () => {
        card.answered = true;
        yes.disabled = true;
        no.disabled = true;
        setStatus(card, 'Declining…');
        api.denyTask(p.id).catch((err) => {
          page.toast(errorText(err), true);
        });
      });
      card.el.addEventListener('keydown', (event) => {
        if (event.key !== 'Escape') return;
        const deny = card.el.querySelector('#cmno');
        if (deny && !deny.disabled) {
          event.preventDefault();
          deny.click();
        }
      });
      card.deadline = card.arrived + Number(p.timeout_ms || 0);
      tick(card);
      if (!countdown && card.el.querySelector('.cmtimer')) countdown = setInterval(() => tick(card), 1000);
    }

    if (card.update) {
      const { state, summary } = card.update;
      if (FINAL_STATES.has(state)) finish(card, state, summary);
      else if (state === 'running') setStatus(card, 'Running…');
    }
    if (!card.final || p.auto) {
      if (yes && !yes.disabled) yes.focus();
      else card.el.focus();
    }
  }

  const held = (id) => shown?.payload.id === id || queue.some((c) => c.payload.id === id);
  // Ids that reached this view as an event, so a late list of waiting cards brings none back.
  const seen = new Set();
  let ended = false;

  function onApproval(payload) {
    if (!payload || typeof payload !== 'object') return;
    // The same card can come both as an event and in the list of waiting cards.
    if (held(payload.id)) return;
    seen.add(payload.id);
    const card = { payload, arrived: Date.now(), update: null, final: false, answered: false, el: null, deadline: 0 };
    if (shown) queue.push(card);
    else draw(card);
  }

  function onTask(update) {
    if (!update || typeof update !== 'object') return;
    if (shown && shown.payload.id === update.id) {
      if (shown.final) return;
      if (FINAL_STATES.has(update.state)) finish(shown, update.state, update.summary);
      else if (update.state === 'running') setStatus(shown, 'Running…');
      return;
    }
    // A card still waiting its turn keeps its latest state, so it is drawn as it now is.
    const queued = queue.find((c) => c.payload.id === update.id);
    if (queued && !(queued.update && FINAL_STATES.has(queued.update.state))) {
      queued.update = { state: update.state, summary: update.summary };
    }
  }

  // Cards that were sent before this view listened (a task handed out while the view was being
  // put up) are still waiting for an answer: asked for once the view listens.
  async function catchUp() {
    let cards;
    try {
      cards = await api.computerPending();
    } catch {
      return;
    }
    if (ended || !Array.isArray(cards)) return;
    for (const payload of cards) if (payload && !seen.has(payload.id)) onApproval(payload);
  }

  function teardown() {
    ended = true;
    stopCountdown();
    clearTimeout(autoClose);
    autoClose = null;
    queue.length = 0;
    shown = null;
  }

  return { listeners: { 'computer-approval': onApproval, 'computer-task': onTask }, catchUp, teardown };
}
