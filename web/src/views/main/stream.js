// A reply shown while it streams in. Blocks that are finished (everything before the last blank
// line outside a code block) are rendered once and stay in the page; only the open last block
// is rendered again, and at most once a frame however many pieces arrive in between.
import { blockBoundary, renderReply } from '../../markdown.js';
import { textFirst } from '../../presence.js';

function nodesOf(html) {
  const template = document.createElement('template');
  template.innerHTML = html;
  return [...template.content.childNodes];
}

export function createStreamedReply(bubble, onPainted = () => {}) {
  let text = '';
  let settled = 0; // how much of `text` is in finished blocks already in the page
  let open = []; // the nodes of the open last block
  let frame = null;
  let drawn = false; // whether the bubble shows the text rather than dots or a status line

  function paint() {
    frame = null;
    textFirst.painted();
    if (!drawn) {
      bubble.replaceChildren();
      drawn = true;
    }
    const boundary = blockBoundary(text, settled);
    const before = open[0] ?? null;
    for (const node of nodesOf(renderReply(text.slice(settled, boundary)))) bubble.insertBefore(node, before);
    settled = boundary;
    for (const node of open) node.remove();
    open = nodesOf(renderReply(text.slice(settled)));
    bubble.append(...open);
    onPainted();
  }

  function cancelFrame() {
    if (frame === null) return;
    cancelAnimationFrame(frame);
    frame = null;
    textFirst.dropped();
  }

  return {
    get text() {
      return text;
    },
    add(delta) {
      text += delta;
      if (frame !== null) return;
      frame = requestAnimationFrame(paint);
      textFirst.asked();
    },
    // A status line replaces what was written so far.
    status(line) {
      cancelFrame();
      text = '';
      settled = 0;
      open = [];
      drawn = false;
      bubble.textContent = line;
    },
    stop() {
      cancelFrame();
    },
  };
}
