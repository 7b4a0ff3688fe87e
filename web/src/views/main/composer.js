// The bottom of the main view: the message box, the attach button with its hidden file input,
// the chips of what goes with the next message, and pasted images and web addresses.
import { escapeHtml } from '../../text.js';

export const ATTACHMENT_TYPES = Object.freeze({
  png: 'image/png',
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  gif: 'image/gif',
  webp: 'image/webp',
  pdf: 'application/pdf',
  docx: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document',
  txt: 'text/plain',
  md: 'text/markdown',
  csv: 'text/csv',
  json: 'application/json',
});

const MB = 1024 * 1024;
export const MAX_FILES = 5;
export const MAX_LINKS = 5;
const IMAGE_LIMIT_MB = 5;
const FILE_LIMIT_MB = 10;
const TOTAL_LIMIT_MB = 20;
const GROW_LIMIT_PX = 140;

export const UNREADABLE_TYPE =
  'Kelo can read images (PNG, JPEG, GIF, WebP), PDFs, Word documents (.docx) and text files (.txt, .md, .csv, .json).';
export const ATTACHED_ONLY = "Take a look at what I've attached.";

const KNOWN_MIMES = new Set(Object.values(ATTACHMENT_TYPES));

// The type a file is sent as: by its extension first, else by the type the system gave it when
// that is one the server reads; null when neither.
export function attachmentMime(name, type) {
  const text = String(name ?? '');
  const dot = text.lastIndexOf('.');
  const ext = (dot === -1 ? text : text.slice(dot + 1)).toLowerCase();
  if (Object.hasOwn(ATTACHMENT_TYPES, ext)) return ATTACHMENT_TYPES[ext];
  return KNOWN_MIMES.has(type) ? type : null;
}

// A plain web address with a host, as the native side accepts them.
export function isWebLink(word) {
  try {
    const url = new URL(word);
    return (url.protocol === 'http:' || url.protocol === 'https:') && url.hostname !== '';
  } catch {
    return false;
  }
}

export function readFileBase64(file, name) {
  return new Promise((resolve, reject) => {
    const fail = () => reject(`Couldn't read ${name}.`);
    try {
      const reader = new FileReader();
      reader.onload = () => {
        const url = String(reader.result ?? '');
        const comma = url.indexOf(',');
        resolve(comma === -1 ? '' : url.slice(comma + 1));
      };
      reader.onerror = fail;
      reader.onabort = fail;
      reader.readAsDataURL(file);
    } catch {
      fail();
    }
  });
}

const withoutScheme = (link) => link.replace(/^https?:\/\//, '');

export function createComposer({ msg, attach, input, chips, toast }) {
  let files = [];
  let links = [];
  let pasted = 0;

  const grow = () => {
    msg.style.height = 'auto';
    const height = msg.scrollHeight;
    msg.style.height = `${Math.min(height, GROW_LIMIT_PX)}px`;
    msg.style.overflowY = height > GROW_LIMIT_PX ? 'auto' : 'hidden';
  };

  const chip = (kind, index, name, shown, tooltip) =>
    `<span class="chip" role="listitem" title="${escapeHtml(tooltip)}"><span class="chip-name">${escapeHtml(shown)}</span>` +
    `<button class="chip-x" type="button" data-remove="${kind}" data-index="${index}" aria-label="Remove ${escapeHtml(name)}">✕</button></span>`;

  const draw = () => {
    const items = [
      ...files.map((f, i) => chip('file', i, f.name, f.name, `${f.name} · ${Math.max(1, Math.round(f.file.size / 1024))} KB`)),
      ...links.map((link, i) => chip('link', i, withoutScheme(link), withoutScheme(link), link)),
    ];
    chips.innerHTML = items.join('');
    chips.hidden = items.length === 0;
  };

  const addFiles = (list) => {
    for (const file of list) {
      const name = String(file.name ?? '');
      const mime = attachmentMime(name, file.type);
      if (!mime) {
        toast(`${name} can't be attached. ${UNREADABLE_TYPE}`, true);
        continue;
      }
      if (files.length >= MAX_FILES) {
        toast(`You can attach up to ${MAX_FILES} files to a message.`, true);
        break;
      }
      if (file.size === 0) {
        toast(`${name} is empty.`, true);
        continue;
      }
      const image = mime.startsWith('image/');
      const limit = image ? IMAGE_LIMIT_MB : FILE_LIMIT_MB;
      if (file.size > limit * MB) {
        toast(`${name} is too big: ${image ? 'images' : 'files'} can be up to ${limit} MB.`, true);
        continue;
      }
      const total = files.reduce((sum, f) => sum + f.file.size, 0);
      if (total + file.size > TOTAL_LIMIT_MB * MB) {
        toast(`Attachments can add up to ${TOTAL_LIMIT_MB} MB per message; ${name} doesn't fit.`, true);
        continue;
      }
      files.push({ file, name, mime });
    }
    draw();
  };

  const addLinks = (words) => {
    for (const link of words) {
      if (links.includes(link)) continue;
      if (links.length >= MAX_LINKS) {
        toast(`You can add up to ${MAX_LINKS} links to a message.`, true);
        break;
      }
      links.push(link);
    }
    draw();
  };

  const onPaste = (event) => {
    const data = event.clipboardData;
    if (!data) return;
    const images = [...(data.files ?? [])].filter((f) => String(f.type).startsWith('image/'));
    if (images.length) {
      event.preventDefault();
      addFiles(
        images.map((f) => {
          pasted += 1;
          const subtype = f.type.slice(f.type.indexOf('/') + 1);
          return new File([f], `pasted-image-${pasted}.${subtype === 'jpeg' ? 'jpg' : subtype}`, { type: f.type });
        }),
      );
      return;
    }
    const words = String(data.getData('text/plain') ?? '').trim().split(/\s+/).filter(Boolean);
    if (words.length && words.every(isWebLink)) {
      event.preventDefault();
      addLinks(words);
    }
  };

  const onChipClick = (event) => {
    const button = event.target instanceof Element ? event.target.closest('[data-remove]') : null;
    if (!button) return;
    const index = Number(button.dataset.index);
    if (button.dataset.remove === 'file') files.splice(index, 1);
    else links.splice(index, 1);
    draw();
    msg.focus();
  };

  const onPick = () => {
    addFiles([...(input.files ?? [])]);
    input.value = '';
    msg.focus();
  };

  attach.addEventListener('click', () => input.click());
  input.addEventListener('change', onPick);
  msg.addEventListener('input', grow);
  msg.addEventListener('paste', onPaste);
  chips.addEventListener('click', onChipClick);
  draw();

  return {
    get empty() {
      return files.length === 0 && links.length === 0;
    },
    take() {
      const taken = { files, links };
      files = [];
      links = [];
      draw();
      return taken;
    },
    putBack(oldFiles, oldLinks) {
      if (files.length || links.length) return;
      files = [...oldFiles];
      links = [...oldLinks];
      draw();
    },
    read(entry) {
      return readFileBase64(entry.file, entry.name).then((data) => ({ name: entry.name, mime: entry.mime, data_b64: data }));
    },
    addFiles,
    addLinks,
    grow,
  };
}
