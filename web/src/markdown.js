// The assistant's small Markdown dialect, rendered to markup that is safe to insert: every text
// is escaped, and links are built only from absolute http(s) addresses without user info.
import { escapeHtml } from './text.js';

const INLINE_FORMS = [
  { kind: 'code', re: /`([^`]+)`/g },
  { kind: 'link', re: /\[([^\]\r\n]+)\]\(([^\s)]+)\)/g },
  { kind: 'strong', re: /\*\*([^*]+)\*\*/g },
  { kind: 'em', re: /\*([^*\r\n]+)\*/g },
  { kind: 'bare', re: /https?:\/\/[^\s<>]+/g },
];

// Builds a link from a target and a label, or only the escaped label when the target is not a
// plain web address: no control characters or spaces, scheme http or https, no user name or
// password. The href is the parser's normalised form, so what the user sees is what opens.
export function buildLink(target, label) {
  if (/[\u0000-\u0020]/.test(target)) return escapeHtml(label);
  let url;
  try {
    url = new URL(target);
  } catch {
    return escapeHtml(label);
  }
  if ((url.protocol !== 'http:' && url.protocol !== 'https:') || url.username || url.password) {
    return escapeHtml(label);
  }
  const domain = label === target ? '' : ` <span class="link-domain">(${escapeHtml(url.hostname)})</span>`;
  return `<a class="ext" href="${escapeHtml(url.href)}" target="_blank" rel="noopener noreferrer">${escapeHtml(label)}${domain}</a>`;
}

function renderInlineMatch(kind, m) {
  switch (kind) {
    case 'code':
      return [`<code>${escapeHtml(m[1])}</code>`, ''];
    case 'link':
      return [buildLink(m[2], m[1]), ''];
    case 'strong':
      return [`<strong>${escapeHtml(m[1])}</strong>`, ''];
    case 'em':
      return [`<em>${escapeHtml(m[1])}</em>`, ''];
    default: {
      // A sentence that ends right after an address keeps its punctuation outside the link.
      const address = m[0].replace(/[.,;:!?]+$/, '');
      return [buildLink(address, address), m[0].slice(address.length)];
    }
  }
}

// One line's inline marks: the leftmost match wins, and at one position the earlier form.
// Each form's next match is kept until the scan passes it, so a long line is searched once per
// form rather than once per mark.
export function inline(line) {
  const text = String(line ?? '');
  const next = INLINE_FORMS.map(() => undefined);
  let out = '';
  let pos = 0;
  while (pos < text.length) {
    let best = null;
    INLINE_FORMS.forEach((form, i) => {
      let match = next[i];
      if (match === undefined || (match !== null && match.index < pos)) {
        // A link needs "](" somewhere ahead; without it the search is skipped altogether.
        if (form.kind === 'link' && text.indexOf('](', pos) === -1) match = null;
        else {
          form.re.lastIndex = pos;
          match = form.re.exec(text);
        }
        next[i] = match;
      }
      if (match && (best === null || match.index < best.m.index)) best = { kind: form.kind, m: match };
    });
    if (best === null) break;
    out += escapeHtml(text.slice(pos, best.m.index));
    const [html, tail] = renderInlineMatch(best.kind, best.m);
    out += html + escapeHtml(tail);
    pos = best.m.index + best.m[0].length;
  }
  return out + escapeHtml(text.slice(pos));
}

const FENCE = /^\s*(`{3,}|~{3,})([A-Za-z0-9_+-]*)\s*$/;
const DELIMITER_ROW = /^\s*\|?\s*:?-{3,}:?\s*(?:\|\s*:?-{3,}:?\s*)+\|?\s*$/;
const HEADING = /^(#{1,6})\s+(.+)$/;
const LIST_ITEM = /^\s*(?:([-*•])|(\d+)\.)\s+(.+)$/;
const QUOTE = /^> (.*)$/;

function tableCells(line) {
  let s = line.trim();
  if (s.startsWith('|')) s = s.slice(1);
  if (s.endsWith('|')) s = s.slice(0, -1);
  return s.split('|').map((c) => c.trim());
}

function renderTable(header, rows) {
  const width = header.length;
  const head = header.map((c) => `<th scope="col">${inline(c)}</th>`).join('');
  const body = rows
    .map((row) => {
      const cells = [];
      for (let i = 0; i < width; i++) cells.push(`<td>${inline(row[i] ?? '')}</td>`);
      return `<tr>${cells.join('')}</tr>`;
    })
    .join('');
  return `<div class="table-scroll" tabindex="0" role="region" aria-label="Table"><table><thead><tr>${head}</tr></thead><tbody>${body}</tbody></table></div>`;
}

function renderCode(language, lines) {
  const label = language ? escapeHtml(language) : 'Code';
  return `<div class="code-block"><div class="code-toolbar"><span>${label}</span><button type="button" data-copy-code aria-label="Copy code">Copy code</button></div><pre><code>${escapeHtml(lines.join('\n'))}</code></pre></div>`;
}

// A whole message. Malformed input never fails: unclosed fences run to the end, unmatched marks
// stay as escaped text.
export function render(value) {
  const lines = String(value ?? '').replace(/\r\n/g, '\n').split('\n');
  const out = [];
  let paragraph = [];
  let list = null;

  const closeParagraph = () => {
    if (paragraph.length) out.push(`<p>${paragraph.map(inline).join('<br>')}</p>`);
    paragraph = [];
  };
  const closeList = () => {
    if (list) out.push(`</${list}>`);
    list = null;
  };
  const closeAll = () => {
    closeParagraph();
    closeList();
  };

  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];

    const fence = FENCE.exec(line);
    if (fence) {
      closeAll();
      const run = fence[1];
      const body = [];
      i++;
      while (i < lines.length && !lines[i].trim().startsWith(run)) body.push(lines[i++]);
      out.push(renderCode(fence[2], body));
      continue;
    }

    if (line.includes('|') && i + 1 < lines.length && DELIMITER_ROW.test(lines[i + 1])) {
      closeAll();
      const header = tableCells(line);
      const rows = [];
      i += 2;
      while (i < lines.length && lines[i].includes('|')) rows.push(tableCells(lines[i++]));
      i--;
      out.push(renderTable(header, rows));
      continue;
    }

    const heading = HEADING.exec(line);
    if (heading) {
      closeAll();
      const level = Math.min(heading[1].length + 1, 6);
      out.push(`<h${level}>${inline(heading[2])}</h${level}>`);
      continue;
    }

    const item = LIST_ITEM.exec(line);
    if (item) {
      closeParagraph();
      const kind = item[2] !== undefined ? 'ol' : 'ul';
      if (kind !== list) {
        closeList();
        out.push(`<${kind}>`);
        list = kind;
      }
      out.push(`<li>${inline(item[3])}</li>`);
      continue;
    }

    closeList();
    if (line.trim() === '') {
      closeParagraph();
      continue;
    }

    const quote = QUOTE.exec(line);
    if (quote) {
      closeParagraph();
      out.push(`<blockquote>${inline(quote[1])}</blockquote>`);
      continue;
    }

    paragraph.push(line);
  }
  closeAll();
  return out.join('');
}

// Where a text being written can be cut so that rendering the two parts apart gives what
// rendering it whole gives: the end of its last blank line that lies after `from` and outside
// a fenced code block (every other block ends at a blank line). `from` itself when there is
// none; `from` must be such a place already.
export function blockBoundary(text, from = 0) {
  let boundary = from;
  let fence = null;
  let start = from;
  while (start < text.length) {
    const end = text.indexOf('\n', start);
    if (end === -1) break;
    const line = text.slice(start, end).replace(/\r$/, '');
    if (fence) {
      if (line.trim().startsWith(fence)) fence = null;
    } else {
      const open = FENCE.exec(line);
      if (open) fence = open[1];
      else if (line.trim() === '') boundary = end + 1;
    }
    start = end + 1;
  }
  return boundary;
}

export const KeloMarkdown = Object.freeze({ render, inline });

let serverBase = '';

// The signed-in server's address, the base of mind-map links. Anything but an http(s) address
// leaves no base, so a mind map is then only named, never linked.
export function setServerBase(address) {
  const text = String(address ?? '');
  serverBase = /^https?:\/\//.test(text) ? text.replace(/\/+$/, '') : '';
}

const MINDMAP_LINE = /^\[\[mindmap:([0-9A-Fa-f-]{36})\]\]$/;

// A reply, with the server's mind-map markers turned into links to the dashboard.
export function renderReply(text) {
  const lines = String(text ?? '')
    .split('\n')
    .map((line) => {
      const m = MINDMAP_LINE.exec(line.endsWith('\r') ? line.slice(0, -1) : line);
      if (!m) return line;
      return serverBase ? `[Open the mind map](${serverBase}/dashboard/maps/${m[1]})` : '(mind map in your dashboard)';
    });
  return render(lines.join('\n'));
}

const COPY_RESET_MS = 2000;
let copyHandlerInstalled = false;

// One document listener for the copy buttons of every code block the page renders.
export function installCopyButtons(doc = document) {
  if (copyHandlerInstalled) return;
  copyHandlerInstalled = true;
  doc.addEventListener('click', (event) => {
    const target = event.target instanceof Element ? event.target : event.target?.parentElement;
    const button = target?.closest('[data-copy-code]');
    if (!button) return;
    const code = button.closest('.code-block')?.querySelector('code')?.textContent ?? '';
    const done = (label) => {
      button.textContent = label;
      setTimeout(() => {
        button.textContent = 'Copy code';
      }, COPY_RESET_MS);
    };
    let writing;
    try {
      writing = Promise.resolve(navigator.clipboard.writeText(code));
    } catch (err) {
      writing = Promise.reject(err);
    }
    writing.then(
      () => done('Copied'),
      () => done('Select code to copy'),
    );
  });
}
