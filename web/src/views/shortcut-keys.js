// Talk shortcuts recorded from key presses and shown in this desktop's words (Ctrl, Shift, Alt,
// Super). The stored form is the shell's accelerator text ("CommandOrControl+Shift+Space").

const MODIFIER_WORDS = {
  commandorcontrol: 'Ctrl', cmdorctrl: 'Ctrl', commandorctrl: 'Ctrl', cmdorcontrol: 'Ctrl', control: 'Ctrl', ctrl: 'Ctrl',
  shift: 'Shift',
  alt: 'Alt', option: 'Alt',
  super: 'Super', command: 'Super', cmd: 'Super', meta: 'Super',
};
const MODIFIER_ORDER = ['Ctrl', 'Shift', 'Alt', 'Super'];

const KEY_WORDS = {
  space: 'Space', enter: 'Enter', return: 'Enter', tab: 'Tab', escape: 'Esc', esc: 'Esc',
  backspace: 'Backspace', delete: 'Delete', del: 'Delete', insert: 'Insert', home: 'Home', end: 'End',
  pageup: 'Page Up', pagedown: 'Page Down', up: 'Up', down: 'Down', left: 'Left', right: 'Right',
  arrowup: 'Up', arrowdown: 'Down', arrowleft: 'Left', arrowright: 'Right', plus: '+', minus: '-',
  comma: ',', period: '.', slash: '/', backslash: '\\', semicolon: ';', quote: "'", backquote: '`',
  bracketleft: '[', bracketright: ']', equal: '=', printscreen: 'Print Screen', capslock: 'Caps Lock',
  numlock: 'Num Lock', scrolllock: 'Scroll Lock', pause: 'Pause', menu: 'Menu', numpadenter: 'Keypad Enter',
};

// Splits an accelerator on "+", where a "+" right after a separator (or at the start) is the key.
function tokens(accelerator) {
  const text = String(accelerator ?? '').trim();
  const out = [];
  let start = 0;
  for (let i = 0; i <= text.length; i++) {
    if (i === text.length || (text[i] === '+' && i > start)) {
      out.push(text.slice(start, i).trim());
      start = i + 1;
    }
  }
  return out.filter((t) => t !== '');
}

function keyWord(token) {
  const lower = token.toLowerCase();
  if (Object.hasOwn(KEY_WORDS, lower)) return KEY_WORDS[lower];
  if (/^f([1-9]|1[0-9]|2[0-4])$/.test(lower)) return lower.toUpperCase();
  if (/^key[a-z]$/.test(lower)) return lower.slice(3).toUpperCase();
  if (/^digit[0-9]$/.test(lower)) return lower.slice(5);
  return token.length === 1 ? token.toUpperCase() : token;
}

// "CommandOrControl+Shift+Space" → "Ctrl+Shift+Space"; "Super+Alt+k" → "Alt+Super+K".
export function shortcutWords(accelerator) {
  const parts = tokens(accelerator);
  if (parts.length === 0) return '';
  const key = parts.pop();
  const mods = new Set();
  const unknown = [];
  for (const part of parts) {
    const word = MODIFIER_WORDS[part.toLowerCase()];
    if (word) mods.add(word);
    else unknown.push(part);
  }
  const ordered = MODIFIER_ORDER.filter((m) => mods.has(m));
  return [...ordered, ...unknown, keyWord(key)].join('+');
}

// Two accelerators that the shell reads as the same keys.
export function sameShortcut(a, b) {
  return shortcutWords(a).toLowerCase() === shortcutWords(b).toLowerCase();
}

const CODE_KEYS = {
  Space: 'Space', Enter: 'Enter', NumpadEnter: 'NumpadEnter', Tab: 'Tab', Escape: 'Escape', Backspace: 'Backspace',
  Delete: 'Delete', Insert: 'Insert', Home: 'Home', End: 'End', PageUp: 'PageUp', PageDown: 'PageDown',
  ArrowUp: 'Up', ArrowDown: 'Down', ArrowLeft: 'Left', ArrowRight: 'Right',
  Minus: '-', Equal: '=', BracketLeft: '[', BracketRight: ']', Backslash: '\\', Semicolon: ';', Quote: "'",
  Backquote: '`', Comma: ',', Period: '.', Slash: '/', PrintScreen: 'PrintScreen', Pause: 'Pause',
  ScrollLock: 'ScrollLock', ContextMenu: 'Menu',
};
const MODIFIER_KEYS = new Set(['Control', 'Shift', 'Alt', 'AltGraph', 'Meta', 'Super', 'Hyper', 'OS']);

// The key of a key press in the shell's spelling, or null for a modifier alone or a key the
// shell cannot bind. The physical key is used for letters and digits, so Shift+1 is "1", not "!".
function keyOf(event) {
  const code = String(event.code ?? '');
  if (/^Key[A-Z]$/.test(code)) return code.slice(3);
  if (/^Digit[0-9]$/.test(code)) return code.slice(5);
  if (/^F([1-9]|1[0-9]|2[0-4])$/.test(code)) return code;
  if (Object.hasOwn(CODE_KEYS, code)) return CODE_KEYS[code];
  const key = String(event.key ?? '');
  if (MODIFIER_KEYS.has(key)) return null;
  if (/^[a-z0-9]$/i.test(key)) return key.toUpperCase();
  if (key === ' ') return 'Space';
  if (/^F([1-9]|1[0-9]|2[0-4])$/.test(key)) return key;
  return null;
}

export function isModifierOnly(event) {
  return MODIFIER_KEYS.has(String(event.key ?? ''));
}

// The held modifiers as the shell spells them, in a fixed order.
function modifiersOf(event) {
  const mods = [];
  if (event.ctrlKey) mods.push('CommandOrControl');
  if (event.shiftKey) mods.push('Shift');
  if (event.altKey) mods.push('Alt');
  if (event.metaKey) mods.push('Super');
  return mods;
}

// The accelerator a key press records, or null when the press names no bindable key.
export function acceleratorFromKey(event) {
  const key = keyOf(event);
  if (key === null) return null;
  return [...modifiersOf(event), key].join('+');
}

// A global shortcut takes its keys away from every other application, so an ordinary key needs
// Ctrl, Alt or Super with it; function keys may stand alone.
export function needsModifier(event) {
  if (event.ctrlKey || event.altKey || event.metaKey) return false;
  return !/^F([1-9]|1[0-9]|2[0-4])$/.test(keyOf(event) ?? '');
}

// What the field shows while only modifiers are held: "Ctrl+Shift+…".
export function heldModifiersWords(event) {
  const words = modifiersOf(event).map((m) => MODIFIER_WORDS[m.toLowerCase()]);
  return words.length ? `${words.join('+')}+…` : '';
}
