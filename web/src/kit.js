// The character kit offered to other scripts of the page. `window.KeloCharacterKit` is the one
// object the page puts on `window`: the preview is reached no other way (no view of the page
// calls it), and the browser tests drive it through there. Everything else the page shares
// between its modules goes by import.
import { applyIcon, applyTheme, setAppearance } from './appearance.js';
import { contrast, defaultAccent, deriveTheme, themeCss, validTheme } from './theme.js';

let kitModule = null;

// The preview module is loaded on first use; callers get a promise of its handle.
function preview(...args) {
  kitModule ??= import('./kit/editor.js');
  return kitModule.then((m) => m.preview(...args));
}

export function installCharacterKit() {
  window.KeloCharacterKit = Object.freeze({
    preview,
    deriveTheme,
    themeCss,
    validTheme,
    contrast,
    applyTheme,
    applyIcon,
    setAppearance,
    defaultAccent,
  });
  window.dispatchEvent(new Event('kelo-kit-ready'));
}
