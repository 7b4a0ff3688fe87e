// The character kit offered to other scripts of the page.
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
