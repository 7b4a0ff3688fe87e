// The user's custom appearance from the server (theme, icon, 3D character): fetched through the
// native side, applied to the page, remembered for the next start, and kept fresh.
import { useSyncExternalStore } from 'react';
import { invoke } from './bridge.js';
import { themeCss, validTheme } from './theme.js';

export const STORAGE_KEY = 'kelo.appearance.v1';
const THEME_ELEMENT = 'kelo-appearance-theme';
const ICON_ELEMENT = 'kelo-appearance-icon';
const REFRESH_INTERVAL_MS = 120_000;
const CHARACTER_URL_GRACE_MS = 5000;
// A character whose download failed is tried again on later refreshes, after a growing pause
// (30 s, 60 s, 120 s), and then left alone until the server's record changes.
export const CHARACTER_RETRY_LIMIT = 3;
export const CHARACTER_RETRY_DELAY_MS = 30_000;

// ---- The appearance record ----

function snapshotOf(record) {
  return {
    pending: record?.pending ?? false,
    character: record?.character ?? null,
    accent: record?.accent ?? null,
  };
}

// The page's one appearance record. `setAppearance` replaces it (never changes it in place), so
// an unchanged record is the same object.
let appearance;

export function setAppearance(patch) {
  appearance = { ...(appearance ?? {}), ...patch };
  window.dispatchEvent(new Event('kelo-appearance'));
}

export function appearanceSnapshot() {
  return snapshotOf(appearance);
}

// The snapshot for the UI library: recomputed only when `setAppearance` replaced the record, so
// it is the same object between two "kelo-appearance" events.
let cachedRecord;
let cachedSnapshot = snapshotOf(undefined);
function stableSnapshot() {
  const record = appearance;
  if (record !== cachedRecord) {
    cachedRecord = record;
    cachedSnapshot = snapshotOf(record);
  }
  return cachedSnapshot;
}

function subscribeAppearance(callback) {
  window.addEventListener('kelo-appearance', callback);
  return () => window.removeEventListener('kelo-appearance', callback);
}

export function useAppearance() {
  return useSyncExternalStore(subscribeAppearance, stableSnapshot);
}

// ---- Theme and icon on the page ----

function styleElement(id, create) {
  let el = document.getElementById(id);
  if (!el && create) {
    el = document.createElement('style');
    el.id = id;
    document.head.appendChild(el);
  }
  return el;
}

export function applyTheme(theme) {
  if (!theme || !validTheme(theme)) {
    styleElement(THEME_ELEMENT, false)?.remove();
    return;
  }
  styleElement(THEME_ELEMENT, true).textContent = themeCss(theme);
}

// Only a local object URL or the server's icon path may reach a CSS url() value.
const ICON_URL = /^(?:blob:[a-z0-9_:/.%-]+|\/appearance\/icon\?v=[a-z0-9]{1,64})$/i;

export function applyIcon(url) {
  if (typeof url !== 'string' || !ICON_URL.test(url)) {
    styleElement(ICON_ELEMENT, false)?.remove();
    return;
  }
  styleElement(ICON_ELEMENT, true).textContent =
    `.kelo-symbol,.logo,.logo.big,.kelo-character-host .fallback::before{` +
    `background-image:url("${url}")!important;background-size:cover!important;` +
    `background-color:transparent!important;border-radius:22%!important}`;
  for (const link of document.querySelectorAll('link[rel="icon"]')) {
    link.setAttribute('href', url);
    link.setAttribute('type', 'image/png');
  }
}

// ---- Fetching from the native side ----

function bytesOf(result) {
  if (result instanceof ArrayBuffer) return result;
  if (ArrayBuffer.isView(result)) return result;
  return null;
}

export async function fetchObjectUrl(command, args, mimeType) {
  const bytes = bytesOf(await invoke(command, args));
  if (!bytes || bytes.byteLength === 0) throw new Error('empty file');
  const type = String(mimeType ?? '').split(';')[0];
  return URL.createObjectURL(new Blob([bytes], { type }));
}

// ---- Refresh ----

let lastKey = '';
let iconUrl = null;
let characterUrls = [];
let inFlight = null;
let characterFailure = null; // {key, count, at} of the record whose character did not download

function revoke(url) {
  try {
    URL.revokeObjectURL(url);
  } catch {
    // Revoking an unknown URL is harmless.
  }
}

export function rememberAppearance(record) {
  try {
    if (record == null) localStorage.removeItem(STORAGE_KEY);
    else localStorage.setItem(STORAGE_KEY, JSON.stringify({ theme: record.theme ?? null, character: !!record.character }));
  } catch {
    // Storage may be unavailable; the next start then waits for the server.
  }
}

export function restoreAppearance() {
  try {
    const raw = localStorage.getItem(STORAGE_KEY);
    if (raw == null) return;
    const stored = JSON.parse(raw);
    if (!stored || typeof stored !== 'object') return;
    if (validTheme(stored.theme)) applyTheme(stored.theme);
    if (stored.character === true) setAppearance({ pending: true });
  } catch {
    // A broken stored value is simply ignored.
  }
}

export function clearAppearance() {
  lastKey = '';
  characterFailure = null;
  applyTheme(null);
  applyIcon(null);
  setAppearance({ pending: false, character: null, accent: null });
  for (const url of characterUrls) revoke(url);
  characterUrls = [];
  if (iconUrl) revoke(iconUrl);
  iconUrl = null;
}

async function fetchCharacter(character) {
  const files = {};
  const made = [];
  try {
    for (const file of Array.isArray(character.files) ? character.files : []) {
      const url = await fetchObjectUrl('appearance_file', { name: file?.name, version: character.version }, file?.type);
      made.push(url);
      // An own property whatever the server names the file ("__proto__" included).
      Object.defineProperty(files, file.name, { value: url, enumerable: true, writable: true, configurable: true });
    }
  } catch (err) {
    made.forEach(revoke);
    console.warn('Custom character unavailable; showing Kelo.', err);
    return null;
  }
  characterUrls = made;
  const { format, version, main, materials, rotation } = character;
  return { format, version, main, materials, rotation, files };
}

export async function applyServerAppearance(record) {
  const character = record?.character ?? null;
  const icon = record?.icon ?? null;
  const theme = record?.theme ?? null;
  const key = JSON.stringify([character?.version ?? null, character?.rotation ?? null, icon?.version ?? null, theme]);
  const failure = characterFailure?.key === key ? characterFailure : null;
  const retryDue =
    failure !== null &&
    failure.count <= CHARACTER_RETRY_LIMIT &&
    Date.now() - failure.at >= CHARACTER_RETRY_DELAY_MS * 2 ** (failure.count - 1);
  if (key === lastKey && !retryDue) return;

  const shownTheme = validTheme(theme) ? theme : null;
  applyTheme(shownTheme);
  const accent = shownTheme ? shownTheme.dark.verde : null;

  let newIconUrl = null;
  if (icon?.version != null) {
    try {
      newIconUrl = await fetchObjectUrl('appearance_icon', { version: icon.version }, 'image/png');
    } catch {
      newIconUrl = null;
    }
  } else {
    // Puts the default window icon back on the native side.
    invoke('appearance_icon', { version: null }).catch(() => {});
  }
  applyIcon(newIconUrl);
  if (iconUrl) revoke(iconUrl);
  iconUrl = newIconUrl;

  const appliedBefore = [...characterUrls];
  let source = null;
  if (character) {
    source = await fetchCharacter(character);
    characterFailure = source ? null : { key, count: (failure?.count ?? 0) + 1, at: Date.now() };
  } else {
    characterFailure = null;
    // No custom character any more: its files are released once the scene has switched.
    characterUrls = [];
  }
  setAppearance({ pending: false, character: source, accent });

  setTimeout(() => {
    for (const url of appliedBefore) if (!characterUrls.includes(url)) revoke(url);
  }, CHARACTER_URL_GRACE_MS);

  lastKey = key;
  rememberAppearance(record);
}

// Single flight: triggers that arrive while a refresh runs share its promise.
export function refreshAppearance() {
  if (inFlight) return inFlight;
  inFlight = (async () => {
    let session;
    try {
      session = await invoke('session');
    } catch {
      session = undefined;
    }
    if (session === null) {
      clearAppearance();
      rememberAppearance(null);
      return;
    }
    try {
      await applyServerAppearance(await invoke('appearance'));
    } catch {
      setAppearance({ pending: false });
    }
  })().finally(() => {
    inFlight = null;
  });
  return inFlight;
}

// Page start: the stored theme at once, then the server's, and again on focus, on becoming
// visible and every two minutes while visible.
export function startAppearance() {
  restoreAppearance();
  refreshAppearance();
  window.addEventListener('focus', () => refreshAppearance());
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden) refreshAppearance();
  });
  setInterval(() => {
    if (!document.hidden) refreshAppearance();
  }, REFRESH_INTERVAL_MS);
}
