// Small helpers every view uses: escaping, the user's error text, shortcut display, icons.

const ENTITIES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// Escapes a text for use inside markup or a quoted attribute. Every text that comes from the
// user, the server or a file passes through here before it enters a template string.
export function escapeHtml(text) {
  return String(text ?? '').replace(/[&<>"']/g, (c) => ENTITIES[c]);
}

function isError(value) {
  return value instanceof Error || Object.prototype.toString.call(value) === '[object Error]';
}

// The text a view shows for a rejected command: the rejection's own sentence, an error's
// message, or a generic sentence for anything else.
export function errorText(value) {
  if (typeof value === 'string') return value;
  if (isError(value) && typeof value.message === 'string') return value.message;
  return 'Something went wrong.';
}

const MAC_KEYS = {
  commandorcontrol: '⌘', cmdorctrl: '⌘', commandorctrl: '⌘', cmdorcontrol: '⌘',
  control: '⌃', ctrl: '⌃',
  command: '⌘', cmd: '⌘', super: '⌘', meta: '⌘',
  shift: '⇧',
  alt: '⌥', option: '⌥',
};
const OTHER_KEYS = {
  commandorcontrol: 'Ctrl', cmdorctrl: 'Ctrl', commandorctrl: 'Ctrl', cmdorcontrol: 'Ctrl',
  control: 'Ctrl', ctrl: 'Ctrl',
  command: 'Win', cmd: 'Win', super: 'Win', meta: 'Win',
  shift: 'Shift',
  alt: 'Alt', option: 'Alt',
};

function isMac() {
  return typeof navigator !== 'undefined' && String(navigator.platform || '').includes('Mac');
}

// Shows an accelerator such as "CommandOrControl+Shift+Space" the way the user's platform
// writes shortcuts: "⌘⇧Space" on macOS, "Ctrl+Shift+Space" elsewhere.
export function shortcutLabel(accelerator) {
  const mac = isMac();
  const table = mac ? MAC_KEYS : OTHER_KEYS;
  const parts = String(accelerator ?? '')
    .split('+')
    .map((p) => p.trim())
    .filter((p) => p !== '')
    .map((p) => (Object.hasOwn(table, p.toLowerCase()) ? table[p.toLowerCase()] : p));
  return parts.join(mac ? '' : '+');
}

function icon(size, body) {
  return `<svg width="${size}" height="${size}" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">${body}</svg>`;
}

export const micIcon = icon(20, '<rect x="9" y="3" width="6" height="11" rx="3"/><path d="M5 11a7 7 0 0 0 14 0"/><path d="M12 18v3"/><path d="M8 21h8"/>');
export const sendIcon = icon(20, '<path d="M5 12h14"/><path d="m13 6 6 6-6 6"/>');
export const gearIcon = icon(18, '<circle cx="12" cy="12" r="3"/><path d="M19.4 15a1.65 1.65 0 0 0 .33 1.82l.06.06a2 2 0 1 1-2.83 2.83l-.06-.06a1.65 1.65 0 0 0-1.82-.33 1.65 1.65 0 0 0-1 1.51V21a2 2 0 1 1-4 0v-.09a1.65 1.65 0 0 0-1-1.51 1.65 1.65 0 0 0-1.82.33l-.06.06a2 2 0 1 1-2.83-2.83l.06-.06a1.65 1.65 0 0 0 .33-1.82 1.65 1.65 0 0 0-1.51-1H3a2 2 0 1 1 0-4h.09a1.65 1.65 0 0 0 1.51-1 1.65 1.65 0 0 0-.33-1.82l-.06-.06a2 2 0 1 1 2.83-2.83l.06.06a1.65 1.65 0 0 0 1.82.33H9a1.65 1.65 0 0 0 1-1.51V3a2 2 0 1 1 4 0v.09a1.65 1.65 0 0 0 1 1.51 1.65 1.65 0 0 0 1.82-.33l.06-.06a2 2 0 1 1 2.83 2.83l-.06.06a1.65 1.65 0 0 0-.33 1.82V9a1.65 1.65 0 0 0 1.51 1H21a2 2 0 1 1 0 4h-.09a1.65 1.65 0 0 0-1.51 1z"/>');
export const notesIcon = icon(18, '<path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/><path d="M14 3v5h5"/><path d="M9 13h6"/><path d="M9 17h6"/>');
export const attachIcon = icon(20, '<path d="m21.44 11.05-9.19 9.19a6 6 0 0 1-8.49-8.49l9.19-9.19a4 4 0 0 1 5.66 5.66l-9.2 9.19a2 2 0 0 1-2.83-2.83l8.49-8.48"/>');
export const plusIcon = icon(18, '<path d="M12 5v14"/><path d="M5 12h14"/>');
