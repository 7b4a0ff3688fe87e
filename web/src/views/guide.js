// The Guide: the in-app help of the main window, as a modal dialog with a short tour, a searchable
// list of articles and example prompts. Tour progress is kept in local storage per server.
import './guide.css';
import { KeloGuideContent } from './guide-content.js';

const ENTITIES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
const esc = (text) => String(text ?? '').replace(/[&<>"']/g, (c) => ENTITIES[c]);

const STATUSES = ['new', 'later', 'complete'];
const FADE_MS = 150;
const NAVIGATE_FAILED = 'Could not open that page. Check your connection and try again.';
const PDF_FAILED = 'Could not open the PDF guide. Check that a web browser is set up, then try again.';

// The shell's own sentence when it gave one (it names the cause: no browser, say), else ours.
function failureText(err, fallback) {
  return typeof err === 'string' && /^[A-Z].*[.!]$/.test(err.trim()) ? err.trim() : fallback;
}

// The topics that match a search: every word somewhere in the topic's record, within a category.
export function searchTopics(topics, text, category = 'All') {
  const words = String(text ?? '').trim().toLowerCase().split(/\s+/).filter(Boolean);
  return topics.filter((topic) => {
    if (category !== 'All' && topic.category !== category) return false;
    const haystack = JSON.stringify(topic).toLowerCase();
    return words.every((w) => haystack.includes(w));
  });
}

function create(options = {}, content = KeloGuideContent) {
  const platform = String(options.platform ?? 'desktop');
  const key = `kelo.guide.v${content.version}:${platform}:${options.scope ?? ''}`;
  const last = content.steps.length - 1;
  const categories = [...new Set(content.topics.map((t) => t.category))];
  const progress = { step: 0, status: 'new' };
  let storageBroken = false;
  let dialog = null;
  let returnFocus = null;
  let view = 'home';
  let articleId = '';
  let searchText = '';
  let category = 'All';

  try {
    const stored = JSON.parse(window.localStorage.getItem(key) ?? 'null');
    if (stored && typeof stored === 'object' && STATUSES.includes(stored.status)) {
      progress.status = stored.status;
      progress.step = Number.isInteger(stored.step) ? Math.min(Math.max(stored.step, 0), last) : 0;
    }
  } catch {
    storageBroken = true;
  }

  function store() {
    try {
      window.localStorage.setItem(key, JSON.stringify({ step: progress.step, status: progress.status }));
    } catch {
      storageBroken = true;
    }
  }

  const button = (action, label, cls = 'kg-button') => `<button type="button" class="${cls}" data-guide-action="${esc(action)}">${esc(label)}</button>`;
  const primary = (action, label) => button(action, label, 'kg-button kg-primary');

  function promptBlock() {
    return `<div class="kg-prompts">${content.prompts.map((p, i) => button(`prompt:${i}`, p.label)).join('')}</div>
<p class="kg-caption">Examples fill your message box. Review and send when ready.</p>`;
  }

  function tourView() {
    const step = content.steps[progress.step];
    const parts = [
      `<p class="kg-eyebrow">GETTING STARTED · ${esc(platform)} · ${progress.step + 1} OF ${content.steps.length}</p>`,
      `<progress max="${content.steps.length}" value="${progress.step + 1}" aria-label="Tour progress"></progress>`,
      '<div class="kg-orbit" aria-hidden="true"><span class="kelo-symbol"></span></div>',
      `<h2 data-guide-heading tabindex="-1">${esc(step.title)}</h2>`,
      `<p class="kg-lead">${esc(step.text)}</p>`,
    ];
    if (step.action) {
      const label = platform === 'desktop' && step.action !== 'settings' ? 'Open in web workspace' : step.label;
      parts.push(`<div class="kg-actions">${button(`navigate:${step.action}`, label)}</div>`);
    }
    if (progress.step === 4 && platform === 'desktop') {
      parts.push('<p class="kg-note">Open Settings to choose your microphone, test its level and select push-to-talk. Computer access is a separate, optional setting.</p>');
    }
    if (progress.step === last) parts.push(promptBlock());
    else parts.push(`<p>${button(`topic:${step.topic}`, 'Read the detailed guide', 'kg-text')}</p>`);
    parts.push(
      `<div class="kg-tour-footer">${progress.step === 0 ? button('later', 'Later') : button('back', 'Back')}<span class="kg-spacer"></span>${
        progress.step === last ? primary('finish', 'Finish tour') : primary('next', 'Continue')
      }</div>`,
    );
    return parts.join('\n');
  }

  function articleView() {
    const topic = content.topics.find((t) => t.id === articleId) ?? content.topics[0];
    const openLabel =
      platform === 'desktop' && topic.route !== 'settings' && topic.route !== 'chat'
        ? 'Open in web workspace'
        : `Open ${topic.route === 'chat' ? 'Chat' : topic.route === 'settings' ? 'Settings' : 'workspace page'}`;
    return [
      `<p class="kg-eyebrow">${esc(topic.category)}</p>`,
      `<h2 data-guide-heading tabindex="-1">${esc(topic.title)}</h2>`,
      `<p class="kg-lead">${esc(topic.summary)}</p>`,
      ...topic.paragraphs.map((p) => `<p>${esc(p)}</p>`),
      '<h3>Try it step by step</h3>',
      `<ol>${topic.steps.map((s) => `<li>${esc(s)}</li>`).join('')}</ol>`,
      `<p class="kg-note">${esc(topic.tip)}</p>`,
      '<h3>A useful prompt</h3>',
      `<blockquote>${esc(topic.example)}</blockquote>`,
      `<div class="kg-actions">${primary(`navigate:${topic.route}`, openLabel)}${button('home', 'All guides')}</div>`,
    ].join('\n');
  }

  function homeView() {
    const complete = progress.status === 'complete';
    const tourLabel = complete ? 'Replay tour' : progress.status === 'new' ? 'Start tour' : 'Resume tour';
    const options = ['All', ...categories]
      .map((c) => `<option value="${esc(c)}"${c === category ? ' selected' : ''}>${esc(c)}</option>`)
      .join('');
    return `<p class="kg-eyebrow">YOUR KELO COMPANION</p>
<h2 data-guide-heading tabindex="-1">A little more headspace.</h2>
<p class="kg-lead">Find your way, try a workflow, and make Kelo part of your day.</p>
<div class="kg-start"><div><b>${complete ? 'Your next useful step' : 'Start with the essentials'}</b><p>${
      complete
        ? 'Revisit the tour or explore a guide below.'
        : `A short introduction. Continue at step ${progress.step + 1} of ${content.steps.length}.`
    }</p></div>${primary('tour', tourLabel)}</div>
<div class="kg-actions">${button('pdf', 'Download PDF guide')}<span class="kg-caption">${esc(content.edition)} · Web &amp; desktop</span></div>
<div class="kg-search"><label>Search the guide<input type="search" data-guide-search placeholder="Try voice, meetings, approvals…" value="${esc(searchText)}"></label><label>Category<select data-guide-category>${options}</select></label></div>
<p class="kg-caption kg-count" role="status" data-guide-count></p>
<div class="kg-results" data-guide-results></div>
<h3>Start with a conversation</h3>
${promptBlock()}`;
  }

  function runSearch() {
    if (!dialog) return;
    const found = searchTopics(content.topics, searchText, category);
    dialog.querySelector('[data-guide-count]').textContent = `${found.length} ${found.length === 1 ? 'guide' : 'guides'}`;
    dialog.querySelector('[data-guide-results]').innerHTML = found.length
      ? found
          .map(
            (t) =>
              `<button type="button" class="kg-card" data-guide-action="topic:${esc(t.id)}"><span class="kg-eyebrow">${esc(t.category)}</span><b class="kg-card-title">${esc(t.title)}</b><span>${esc(t.summary)}</span><span class="kg-card-link">Read guide ↗</span></button>`,
          )
          .join('')
      : '<p class="kg-note">No guides found. Try fewer words or choose All categories.</p>';
  }

  function render() {
    if (!dialog) return;
    const body = view === 'tour' ? tourView() : view === 'article' ? articleView() : homeView();
    const place = platform === 'desktop' ? 'device' : 'browser';
    const caption = storageBroken
      ? 'Progress cannot be saved in this browser. You can still use every guide.'
      : `Tour progress is saved on this ${place}.`;
    dialog.innerHTML = `<div class="kg-shell">
<header class="kg-header"><b class="kg-title"><span class="kelo-symbol" aria-hidden="true"></span><span>Kelo </span><span class="muted"> / Guide</span></b>${button('close', 'Close guide')}</header>
<div class="kg-body">
${body}
<p data-guide-error role="alert"></p>
<p class="kg-caption">${esc(caption)}${view === 'home' ? '' : ` ${button('home', 'Browse all guides', 'kg-text')}`}</p>
</div>
</div>`;
    if (view === 'home') {
      runSearch();
      dialog.querySelector('[data-guide-search]').addEventListener('input', (event) => {
        searchText = event.target.value;
        runSearch();
      });
      dialog.querySelector('[data-guide-category]').addEventListener('change', (event) => {
        category = event.target.value;
        runSearch();
      });
    }
    dialog.scrollTop = 0;
    dialog.querySelector('[data-guide-heading]')?.focus();
  }

  function close() {
    if (!dialog) return;
    if (view === 'tour' && progress.status !== 'complete') {
      progress.status = 'later';
      store();
    }
    const leaving = dialog;
    const back = returnFocus;
    dialog = null;
    returnFocus = null;
    leaving.classList.add('leaving');
    setTimeout(() => {
      if (leaving.open) leaving.close();
      leaving.remove();
      if (back && back.isConnected && typeof back.focus === 'function') back.focus();
    }, FADE_MS);
  }

  // The sentence goes right under what was pressed, where the person is looking.
  function showError(text, near = null) {
    const line = dialog?.querySelector('[data-guide-error]');
    if (!line) return;
    line.textContent = text;
    if (near?.isConnected) {
      near.after(line);
      line.scrollIntoView?.({ block: 'nearest' });
    }
  }

  async function dispatch(event) {
    const target = event.target instanceof Element ? event.target.closest('[data-guide-action]') : null;
    if (!target || !dialog?.contains(target)) return;
    const value = target.getAttribute('data-guide-action');
    const at = value.indexOf(':');
    const action = at < 0 ? value : value.slice(0, at);
    const argument = at < 0 ? '' : value.slice(at + 1);
    switch (action) {
      case 'close':
      case 'later':
        close();
        return;
      case 'navigate':
        try {
          await options.navigate?.(argument);
        } catch (err) {
          showError(failureText(err, NAVIGATE_FAILED), target);
          return;
        }
        close();
        return;
      case 'prompt': {
        const prompt = content.prompts[Number(argument)];
        if (!prompt || !/^\d+$/.test(argument)) return;
        close();
        options.draft?.(prompt.text);
        return;
      }
      case 'pdf':
        target.disabled = true;
        target.textContent = 'Opening PDF…';
        try {
          await options.download?.();
        } catch (err) {
          showError(failureText(err, PDF_FAILED), target);
        } finally {
          target.disabled = false;
          target.textContent = 'Download PDF guide';
        }
        return;
      case 'next':
        progress.step = Math.min(progress.step + 1, last);
        progress.status = 'later';
        store();
        break;
      case 'back':
        progress.step = Math.max(progress.step - 1, 0);
        store();
        break;
      case 'finish':
        progress.status = 'complete';
        store();
        view = 'home';
        break;
      case 'tour':
        if (progress.status === 'complete') progress.step = 0;
        progress.status = 'later';
        store();
        view = 'tour';
        break;
      case 'home':
        view = 'home';
        break;
      case 'topic':
        articleId = argument;
        view = 'article';
        break;
      default:
        return;
    }
    render();
  }

  function open(name = 'home') {
    view = name || 'home';
    if (!dialog) {
      returnFocus = document.activeElement;
      dialog = document.createElement('dialog');
      dialog.className = 'kelo-guide';
      dialog.setAttribute('aria-label', 'Kelo Guide');
      dialog.addEventListener('click', dispatch);
      dialog.addEventListener('cancel', (event) => {
        event.preventDefault();
        close();
      });
      document.body.appendChild(dialog);
      dialog.showModal();
    }
    render();
  }

  return {
    open,
    close,
    destroy: close,
    start() {
      if (progress.status === 'complete') progress.step = 0;
      progress.status = 'later';
      store();
      open('tour');
    },
    openTopic(id) {
      articleId = content.topics.some((t) => t.id === id) ? id : content.topics[0].id;
      open('article');
    },
    get isNew() {
      return progress.status === 'new';
    },
  };
}

export const KeloGuide = Object.freeze({ create: (options) => create(options) });
