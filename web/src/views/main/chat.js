// Chat in the main view: sending a message with the reply streaming in, stopping it, showing a
// reply with Copy and Regenerate, the approval card a reply can carry, and the conversation
// list.
import { api, onEvent } from '../../bridge.js';
import { renderReply } from '../../markdown.js';
import { setPresence, showReaction } from '../../presence.js';
import { errorText, escapeHtml } from '../../text.js';
import { ATTACHED_ONLY } from './composer.js';

export const MESSAGE_LIMIT = 32000;

const DOTS = '<span class="dots" role="img" aria-label="Kelo is thinking"><span></span><span></span><span></span></span>';
const SUMMARY_NOISE = ['To authorize only', 'Or use the Approve', 'Nothing happens until'];
const DECLINED = /user (declined|denied)/i;

const newId = () => crypto.randomUUID();

// The lines of an action's summary worth showing: none that repeats the action's id or only
// tells how to approve it.
export function summaryLines(action) {
  const id = String(action?.action_id ?? '');
  return String(action?.summary ?? '')
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter((line) => line !== '' && !(id && line.includes(id)) && !SUMMARY_NOISE.some((p) => line.startsWith(p)));
}

export function approvalTitle(action, lines = summaryLines(action)) {
  const title = String(action?.title ?? '');
  if (title) return title;
  if (action?.tool_name === 'run_on_computer') return 'Run a command on your computer';
  return String(lines[0] ?? action?.tool_name ?? '')
    .replace(/^Approve:?\s*/, '')
    .replaceAll('_', ' ');
}

export function createChat(view) {
  const { $, log, shell, msg, stopButton } = view;

  const live = (record) => view.alive() && view.reply === record && !record.stopped;

  function showStop(on) {
    stopButton.hidden = !on;
    stopButton.disabled = !on;
  }

  function scrollDown() {
    log.scrollTop = log.scrollHeight;
  }

  function append(who, html) {
    const entry = document.createElement('div');
    entry.className = `msg ${who}`;
    entry.innerHTML = html;
    $('#empty')?.remove();
    log.appendChild(entry);
    shell.classList.add('has-messages');
    scrollDown();
    return entry;
  }

  function newRecord(bubble) {
    return {
      id: newId(),
      bubble,
      text: '',
      stopped: false,
      off: null,
      unlisten() {
        const off = this.off;
        this.off = null;
        if (off) Promise.resolve().then(off).catch(() => {});
      },
    };
  }

  // Ends the reply in flight on the page at once; the server is then asked to stop it too. The
  // promise rejects when the server did not confirm, for callers that must not go on then.
  function stopReply() {
    const record = view.reply;
    if (!record || record.stopped) return Promise.resolve();
    record.stopped = true;
    record.unlisten();
    record.bubble.innerHTML = `${record.text ? renderReply(record.text) : ''}<p class="muted stopped">Stopped</p>`;
    if (view.reply === record) {
      view.reply = null;
      view.busy = false;
      showStop(false);
      if (view.alive()) setPresence(null, 'chat');
    }
    return api.interruptChat(record.id).catch((err) => {
      view.toast(`Reply stopped here, but server cancellation wasn’t confirmed. ${errorText(err)}`, true);
      throw err;
    });
  }

  function endRecord(record) {
    if (view.reply !== record) return false;
    view.reply = null;
    view.busy = false;
    showStop(false);
    setPresence(null, 'chat');
    return true;
  }

  function attachmentList(files, links) {
    const names = [...files.map((f) => f.name), ...links.map((l) => l.replace(/^https?:\/\//, ''))];
    if (!names.length) return '';
    return `<div class="att-list">${names.map((n) => `<span class="chip"><span class="chip-name">${escapeHtml(n)}</span></span>`).join('')}</div>`;
  }

  async function send() {
    const text = msg.value.trim();
    if (!text && view.composer.empty) return;
    if (text.length > MESSAGE_LIMIT) {
      view.toast(
        `That message is too long to send (${text.length.toLocaleString()} characters; the limit is ${MESSAGE_LIMIT.toLocaleString()}). Attach it as a file instead.`,
        true,
      );
      return;
    }
    view.voiceRequestId = null;
    const stopping = stopReply();
    view.busy = true;
    setPresence(null, 'rest');
    setPresence('thinking', 'chat');
    const { files, links } = view.composer.take();
    msg.value = '';
    view.composer.grow();
    append('me', `${text ? `<div class="msg-text">${escapeHtml(text)}</div>` : ''}${attachmentList(files, links)}`);
    const bubble = append('kelo', DOTS);
    const record = newRecord(bubble);
    view.reply = record;
    showStop(true);

    try {
      await stopping;
      await api.cancelListening();
      await api.stopSpeaking();
      if (!live(record)) return;
      // Subscribed before the message goes out, so the first progress event cannot be missed.
      const off = await onEvent('chat-progress', (progress) => {
        if (!progress || progress.request_id !== record.id || !live(record)) return;
        const event = progress.event ?? {};
        if (event.type === 'text') {
          record.text += typeof event.delta === 'string' ? event.delta : '';
          bubble.innerHTML = renderReply(record.text);
          scrollDown();
        } else if (event.type === 'status') {
          record.text = '';
          bubble.textContent = event.text ? String(event.text) : 'Working…';
        }
      });
      record.off = off;
      if (record.stopped || !view.alive()) record.unlisten();
      const attachments = await Promise.all(files.map((f) => view.composer.read(f)));
      if (!live(record)) return;
      const answer = await api.chat(text || ATTACHED_ONLY, attachments, links, record.id);
      if (!live(record)) return;
      bubble.remove();
      showReply(answer);
      showReaction('success');
    } catch (err) {
      if (!live(record)) return;
      bubble.remove();
      view.toast(errorText(err), true);
      showReaction('error');
      if (msg.value.trim() === '') {
        msg.value = text;
        view.composer.grow();
      }
      view.composer.putBack(files, links);
    } finally {
      record.unlisten();
      if (view.alive() && endRecord(record)) {
        view.reapplyStatus();
        msg.focus();
      }
    }
  }

  function addRegenerate(entry) {
    for (const old of log.querySelectorAll('[data-regenerate]')) old.remove();
    const button = document.createElement('button');
    button.className = 'btn small';
    button.type = 'button';
    button.dataset.regenerate = '';
    button.textContent = 'Regenerate';
    button.title = 'Rewrite the latest reply without repeating any actions';
    button.addEventListener('click', () => regenerate(button));
    entry.querySelector('.reply-actions').appendChild(button);
  }

  async function regenerate(button) {
    if (view.busy) return;
    view.busy = true;
    button.disabled = true;
    setPresence('thinking', 'chat');
    const record = newRecord(append('kelo', 'Rewriting…'));
    view.reply = record;
    showStop(true);
    try {
      const answer = await api.regenerate(record.id);
      if (!live(record)) return;
      record.bubble.remove();
      showReply(answer);
    } catch (err) {
      if (!live(record)) return;
      record.bubble.remove();
      view.toast(errorText(err), true);
      button.disabled = false;
    } finally {
      if (view.alive()) endRecord(record);
    }
  }

  // A reply of the assistant: typed, regenerated or spoken.
  function showReply(answer) {
    if (answer?.pending_action) {
      appendApproval(answer.pending_action);
      return;
    }
    const text = String(answer?.reply ?? '');
    const entry = append(
      'kelo',
      `<div class="reply-body">${renderReply(text)}</div><div class="reply-actions"><button class="btn small" type="button" data-copy-reply>Copy</button></div>`,
    );
    entry.querySelector('[data-copy-reply]').addEventListener('click', () => {
      let writing;
      try {
        writing = Promise.resolve(navigator.clipboard.writeText(text));
      } catch (err) {
        writing = Promise.reject(err);
      }
      writing.then(
        () => view.toast('Copied.'),
        () => view.toast("Couldn't copy.", true),
      );
    });
    addRegenerate(entry);
    $('#reply-status').textContent = text;
    const saved = Array.isArray(answer?.saved) ? answer.saved : [];
    if (saved.length) {
      const line = document.createElement('p');
      line.className = 'muted small saved-line';
      line.textContent = `Saved to your knowledge: ${saved.map((s) => String(s?.title ?? '')).join(', ')}`;
      entry.appendChild(line);
    }
    scrollDown();
  }

  function appendApproval(action) {
    const actionId = String(action?.action_id ?? '');
    const source = `approval:${actionId}`;
    setPresence('waiting', source);
    const lines = summaryLines(action);
    const pairs = Array.isArray(action?.lines) ? action.lines.filter(Array.isArray) : [];
    const body = pairs.length
      ? `<dl class="approve-lines">${pairs.map((p) => `<dt>${escapeHtml(p[0])}</dt><dd>${escapeHtml(p[1])}</dd>`).join('')}</dl>`
      : `<p class="approve-text">${lines.length > 1 ? lines.slice(1).map(escapeHtml).join('<br>') : 'Review the exact action in Activity.'}</p>`;
    const details = action?.details
      ? `<details><summary>Technical details</summary><pre>${escapeHtml(action.details)}</pre></details>`
      : '';
    const card = append(
      'kelo approve',
      `<p class="approve-head"><b>Approval needed</b></p><p class="approve-title">${escapeHtml(approvalTitle(action, lines))}</p>${body}${details}` +
        '<div class="row approve-btns"><button class="btn small primary" type="button" data-approve>Approve</button><button class="btn small" type="button" data-decline>Decline</button></div>',
    );
    const yes = card.querySelector('[data-approve]');
    const no = card.querySelector('[data-decline]');
    const head = card.querySelector('.approve-head b');
    const buttons = card.querySelector('.approve-btns');

    no.addEventListener('click', async () => {
      yes.disabled = true;
      no.disabled = true;
      try {
        await api.decline(actionId);
        if (!view.alive()) return;
        setPresence(null, source);
        head.textContent = 'Declined';
        buttons.outerHTML = '<p class="muted">Declined — Kelo won\'t do it.</p>';
      } catch (err) {
        if (!view.alive()) return;
        view.toast(errorText(err), true);
        yes.disabled = false;
        no.disabled = false;
      }
    });

    yes.addEventListener('click', async () => {
      yes.disabled = true;
      no.disabled = true;
      const record = newRecord(card);
      const stopping = stopReply();
      view.reply = record;
      view.busy = true;
      showStop(true);
      try {
        await stopping;
        if (!live(record)) return;
        const answer = await api.confirm(actionId, record.id);
        if (!live(record)) return;
        setPresence(null, source);
        const declined = DECLINED.test(String(answer?.result ?? ''));
        head.textContent = declined ? 'Declined' : answer?.executed ? 'Action finished' : 'Not completed';
        if (answer?.executed && !declined) showReaction('success');
        const result = document.createElement('div');
        result.className = 'approval-result';
        result.innerHTML = declined ? '<p>I won’t run that command.</p>' : renderReply(String(answer?.result ?? ''));
        buttons.replaceWith(result);
        if (answer?.pending_action) appendApproval(answer.pending_action);
      } catch (err) {
        if (!record.stopped && view.alive()) view.toast(errorText(err), true);
      } finally {
        if (view.alive()) {
          setPresence(null, source);
          endRecord(record);
        }
      }
    });
  }

  // The waiting mark of every chat approval card: the cards leave the log together with it.
  function clearApprovalPresence() {
    for (const source of Object.keys(window.__keloPresence ?? {})) {
      if (source.startsWith('approval:')) setPresence(null, source);
    }
  }

  function showEmpty(html) {
    shell.classList.remove('has-messages');
    log.innerHTML = `<div class="empty" id="empty">${html}</div>`;
  }

  async function newConversation() {
    if (view.busy) return;
    try {
      await api.newConversation();
    } catch {
      return;
    }
    if (!view.alive()) return;
    clearApprovalPresence();
    showEmpty('<p class="lead">New conversation.</p>');
  }

  const history = $('#chat-history');

  async function toggleHistory() {
    if (view.busy) return;
    if (!history.hidden) {
      history.hidden = true;
      return;
    }
    let answer;
    try {
      answer = await api.conversations();
    } catch (err) {
      view.toast(errorText(err), true);
      return;
    }
    if (!view.alive()) return;
    const list = Array.isArray(answer?.conversations) ? answer.conversations : [];
    history.innerHTML = list.length
      ? list
          .map(
            (c) =>
              `<button class="btn small conv" type="button" data-conversation="${escapeHtml(c?.id ?? '')}">${escapeHtml(c?.title || 'Conversation')}</button>`,
          )
          .join('')
      : '<p class="muted small">No saved conversations yet.</p>';
    history.hidden = false;
  }

  async function choose(id) {
    if (view.busy) return;
    let answer;
    try {
      answer = await api.selectConversation(id);
    } catch (err) {
      view.toast(errorText(err), true);
      return;
    }
    if (!view.alive()) return;
    clearApprovalPresence();
    log.innerHTML = '';
    history.hidden = true;
    const messages = Array.isArray(answer?.messages) ? answer.messages : [];
    for (const m of messages) {
      if (m?.role === 'user') append('me', `<div class="msg-text">${escapeHtml(m.content ?? '')}</div>`);
      else append('kelo', `<div class="reply-body">${renderReply(m?.content ?? '')}</div>`);
    }
    if (answer?.pending_action) appendApproval(answer.pending_action);
    if (!log.children.length) showEmpty('<p class="lead">New conversation.</p>');
  }

  $('#new').addEventListener('click', newConversation);
  $('#history').addEventListener('click', toggleHistory);
  history.addEventListener('click', (event) => {
    const button = event.target instanceof Element ? event.target.closest('[data-conversation]') : null;
    if (button) choose(button.dataset.conversation);
  });
  stopButton.addEventListener('click', () => {
    view.voiceRequestId = null;
    stopReply().catch(() => {});
    api.cancelListening().catch(() => {});
    api.stopSpeaking().catch(() => {});
  });

  return { send, stopReply, showReply, append, showStop };
}
