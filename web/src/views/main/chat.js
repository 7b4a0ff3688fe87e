// Chat in the main view: sending a message with the reply streaming in, stopping it, showing a
// reply with Copy and Regenerate, the approval card a reply can carry, and the conversation
// list.
import { api } from '../../bridge.js';
import { renderReply } from '../../markdown.js';
import { createStreamedReply } from './stream.js';
import { presenceSources, setPresence, showReaction } from '../../presence.js';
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

// The chat of one main view. `page` is the view's shared means (its elements, `alive`, `toast`,
// `listen`), `state` the view's state that other parts read too (busy, reply, voiceRequestId),
// `composer` the message box's attachments, and `afterReply` runs when a sent message's reply
// has ended.
export function createChat({ page, state, composer, afterReply }) {
  const { $, log, shell, msg, stopButton } = page;

  const live = (record) => page.alive() && state.reply === record && !record.stopped;

  function showStop(on) {
    stopButton.hidden = !on;
    stopButton.disabled = !on;
  }

  // The log follows new text only while the person is at its bottom: one who scrolled up to
  // read stays where they are.
  let pinned = true;
  log.addEventListener('scroll', () => {
    pinned = log.scrollHeight - log.scrollTop - log.clientHeight < 24;
  });
  function scrollDown(force = false) {
    if (!force && !pinned) return;
    log.scrollTop = log.scrollHeight;
    pinned = true;
  }

  function append(who, html, force = false) {
    const entry = document.createElement('div');
    entry.className = `msg ${who}`;
    entry.innerHTML = html;
    $('#empty')?.remove();
    log.appendChild(entry);
    shell.classList.add('has-messages');
    scrollDown(force);
    return entry;
  }

  function newRecord(bubble, streamed = false) {
    return {
      id: newId(),
      bubble,
      stream: streamed ? createStreamedReply(bubble, () => scrollDown()) : null,
      stopped: false,
    };
  }

  // The view's one subscription to reply progress: each event belongs to the reply in flight,
  // or to none.
  function onProgress(progress) {
    const record = state.reply;
    if (!progress || !record?.stream || progress.request_id !== record.id || !live(record)) return;
    const event = progress.event ?? {};
    if (event.type === 'text') {
      if (typeof event.delta === 'string' && event.delta) record.stream.add(event.delta);
    } else if (event.type === 'status') {
      record.stream.status(event.text ? String(event.text) : 'Working…');
    }
  }
  let listening = null;
  const subscribe = () => (listening ??= page.listen('chat-progress', onProgress));

  // Ends the reply in flight on the page at once; the server is then asked to stop it too. The
  // promise rejects when the server did not confirm, for callers that must not go on then.
  function stopReply() {
    const record = state.reply;
    if (!record || record.stopped) return Promise.resolve();
    record.stopped = true;
    record.stream?.stop();
    const text = record.stream?.text ?? '';
    record.bubble.innerHTML = `${text ? renderReply(text) : ''}<p class="muted stopped">Stopped</p>`;
    if (state.reply === record) {
      state.reply = null;
      state.busy = false;
      showStop(false);
      if (page.alive()) setPresence(null, 'chat');
    }
    return api.interruptChat(record.id).catch((err) => {
      page.toast(`Reply stopped here, but server cancellation wasn’t confirmed. ${errorText(err)}`, true);
      throw err;
    });
  }

  function endRecord(record) {
    record.stream?.stop();
    if (state.reply !== record) return false;
    state.reply = null;
    state.busy = false;
    showStop(false);
    setPresence(null, 'chat');
    return true;
  }

  function attachmentList(files, links) {
    const names = [...files.map((f) => f.name), ...links.map((l) => l.replace(/^https?:\/\//, ''))];
    if (!names.length) return '';
    return `<div class="att-list">${names.map((n) => `<span class="chip"><span class="chip-name">${escapeHtml(n)}</span></span>`).join('')}</div>`;
  }

  // A message whose reply failed stays in the log marked as not sent, with the reason, so the
  // person knows to send it again (its text and attachments are back in the composer).
  function markNotSent(entry, reason) {
    entry.classList.add('not-sent');
    const line = document.createElement('p');
    line.className = 'not-sent-line';
    line.textContent = reason ? `Not sent. ${reason}` : 'Not sent.';
    entry.appendChild(line);
    scrollDown();
  }

  async function send() {
    const text = msg.value.trim();
    if (!text && composer.empty) return;
    if (text.length > MESSAGE_LIMIT) {
      page.toast(
        `That message is too long to send (${text.length.toLocaleString()} characters; the limit is ${MESSAGE_LIMIT.toLocaleString()}). Attach it as a file instead.`,
        true,
      );
      return;
    }
    state.voiceRequestId = null;
    const stopping = stopReply();
    state.busy = true;
    setPresence(null, 'rest');
    setPresence('thinking', 'chat');
    const { files, links } = composer.take();
    msg.value = '';
    composer.grow();
    const mine = append('me', `${text ? `<div class="msg-text">${escapeHtml(text)}</div>` : ''}${attachmentList(files, links)}`, true);
    const bubble = append('kelo', DOTS, true);
    const record = newRecord(bubble, true);
    state.reply = record;
    showStop(true);

    try {
      await stopping;
      await api.cancelListening();
      await api.stopSpeaking();
      // The view's progress subscription is in place before the message goes out, so the first
      // progress event cannot be missed.
      await subscribe();
      if (!live(record)) return;
      const attachments = await Promise.all(files.map((f) => composer.read(f)));
      if (!live(record)) return;
      const answer = await api.chat(text || ATTACHED_ONLY, attachments, links, record.id);
      if (!live(record)) return;
      record.stream.stop();
      bubble.remove();
      showReply(answer);
      showReaction('success');
    } catch (err) {
      if (!live(record)) return;
      record.stream.stop();
      bubble.remove();
      page.toast(errorText(err), true);
      markNotSent(mine, errorText(err));
      showReaction('error');
      if (msg.value.trim() === '') {
        msg.value = text;
        composer.grow();
      }
      composer.putBack(files, links);
    } finally {
      if (page.alive() && endRecord(record)) {
        afterReply();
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
    if (state.busy) return;
    state.busy = true;
    button.disabled = true;
    setPresence('thinking', 'chat');
    const record = newRecord(append('kelo', 'Rewriting…'));
    state.reply = record;
    showStop(true);
    try {
      const answer = await api.regenerate(record.id);
      if (!live(record)) return;
      record.bubble.remove();
      showReply(answer);
    } catch (err) {
      if (!live(record)) return;
      record.bubble.remove();
      page.toast(errorText(err), true);
      button.disabled = false;
    } finally {
      if (page.alive()) endRecord(record);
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
        () => page.toast('Copied.'),
        () => page.toast("Couldn't copy.", true),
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
        if (!page.alive()) return;
        setPresence(null, source);
        head.textContent = 'Declined';
        buttons.outerHTML = '<p class="muted">Declined — Kelo won\'t do it.</p>';
      } catch (err) {
        if (!page.alive()) return;
        page.toast(errorText(err), true);
        yes.disabled = false;
        no.disabled = false;
      }
    });

    yes.addEventListener('click', async () => {
      yes.disabled = true;
      no.disabled = true;
      const record = newRecord(card);
      const stopping = stopReply();
      state.reply = record;
      state.busy = true;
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
        if (!record.stopped && page.alive()) page.toast(errorText(err), true);
      } finally {
        if (page.alive()) {
          setPresence(null, source);
          endRecord(record);
        }
      }
    });
  }

  // The waiting mark of every chat approval card: the cards leave the log together with it.
  function clearApprovalPresence() {
    for (const source of Object.keys(presenceSources())) {
      if (source.startsWith('approval:')) setPresence(null, source);
    }
  }

  function showEmpty(html) {
    shell.classList.remove('has-messages');
    log.innerHTML = `<div class="empty" id="empty">${html}</div>`;
  }

  async function newConversation() {
    if (state.busy) return;
    try {
      await api.newConversation();
    } catch {
      return;
    }
    if (!page.alive()) return;
    clearApprovalPresence();
    showEmpty('<p class="lead">New conversation.</p>');
  }

  const history = $('#chat-history');

  async function toggleHistory() {
    if (state.busy) return;
    if (!history.hidden) {
      history.hidden = true;
      return;
    }
    let answer;
    try {
      answer = await api.conversations();
    } catch (err) {
      page.toast(errorText(err), true);
      return;
    }
    if (!page.alive()) return;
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
    if (state.busy) return;
    let answer;
    try {
      answer = await api.selectConversation(id);
    } catch (err) {
      page.toast(errorText(err), true);
      return;
    }
    if (!page.alive()) return;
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
    state.voiceRequestId = null;
    stopReply().catch(() => {});
    api.cancelListening().catch(() => {});
    api.stopSpeaking().catch(() => {});
  });

  return { send, stopReply, showReply, append, showStop, subscribe };
}
