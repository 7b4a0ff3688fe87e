// The voice picker: browse the server's voices, hear a sample, pick one (saved at once) and, for
// premium voices, choose a speaking style. It knows nothing of the desktop: every exchange goes
// through the transport handed to `mount`, and it keeps its own escaping and error texts so that
// pages served by the assistant server can use it as it is.
import './voice-picker.css';

const ENTITIES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
const esc = (text) => String(text ?? '').replace(/[&<>"']/g, (c) => ENTITIES[c]);

function errText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string' && err.message) return err.message;
  return 'Something went wrong. Please try again.';
}

const svg = (size, body, extra = '') =>
  `<svg width="${size}" height="${size}" viewBox="0 0 24 24" aria-hidden="true" focusable="false" ${extra}>${body}</svg>`;
const ICON = {
  play: svg(16, '<path d="M7 4.5v15a1 1 0 0 0 1.5.86l12-7.5a1 1 0 0 0 0-1.72l-12-7.5A1 1 0 0 0 7 4.5z" fill="currentColor"/>'),
  stop: svg(14, '<rect x="5" y="5" width="14" height="14" rx="3" fill="currentColor"/>'),
  check: svg(12, '<path d="M5 12.5l4.5 4.5L19 7.5" fill="none" stroke="currentColor" stroke-width="3.2" stroke-linecap="round" stroke-linejoin="round"/>'),
  search: svg(16, '<circle cx="11" cy="11" r="6.5" fill="none" stroke="currentColor" stroke-width="2"/><path d="M16 16l4.5 4.5" stroke="currentColor" stroke-width="2" stroke-linecap="round"/>'),
};
const SPIN = '<span class="kvp-spin" aria-hidden="true"></span>';

const DEFAULT_SETTINGS = Object.freeze({ tts_provider: 'auto', tts_voice: 'marin', eleven_voice: '', tts_model: 'eleven_v4' });
const DEFAULT_CURRENT = Object.freeze({ provider: '', voice: '', name: '', description: '', automatic: false });
export const providerLabels = Object.freeze({ elevenlabs: 'Premium voices', openai: 'Standard voices' });
export const labelGroups = Object.freeze(['gender', 'accent', 'use_case']);
const CHIP_LIMITS = { gender: 3, accent: 4, use_case: 2 };
const SEARCH_DELAY_MS = 120;
const SAVED_CLEAR_MS = 2600;

export function labelCase(text) {
  const s = String(text ?? '').replace(/_/g, ' ').trim();
  return s.charAt(0).toUpperCase() + s.slice(1);
}

const present = (v) => typeof v === 'string' && v.trim() !== '';

function describe(voice) {
  const labels = voice?.labels ?? {};
  const parts = [labels.gender, labels.accent, present(labels.descriptive) ? labels.descriptive : labels.use_case]
    .filter(present)
    .map(labelCase);
  if (parts.length) return parts.join(' · ');
  if (present(voice?.category)) return labelCase(voice.category);
  return 'Voice';
}

// The filter chips offered for a set of premium voices: per label group the most frequent values
// (ties keep the order first met), at most a few per group, in group order.
export function chipOptions(voices) {
  const chips = [];
  for (const group of labelGroups) {
    const seen = new Map();
    for (const voice of voices) {
      const raw = voice?.labels?.[group];
      if (!present(raw)) continue;
      const value = raw.toLowerCase();
      if (!seen.has(value)) seen.set(value, { value, label: labelCase(raw), count: 0 });
      seen.get(value).count++;
    }
    const ranked = [...seen.values()].sort((a, b) => b.count - a.count);
    for (const { value, label } of ranked.slice(0, CHIP_LIMITS[group])) chips.push({ group, value, label });
  }
  return chips;
}

function searchText(voice) {
  const labels = Object.values(voice?.labels ?? {}).filter((v) => typeof v === 'string');
  return [voice?.name, voice?.description, ...labels].map((v) => String(v ?? '')).join(' ').toLowerCase().replace(/_/g, ' ');
}

// The voices the list shows for a source, with their description line.
export function visibleVoices({ source, standard, premium, search, filters }) {
  if (source === 'openai') return standard.map((v) => ({ voice: v, line: String(v.description ?? '') }));
  if (source !== 'elevenlabs') return [];
  const words = String(search ?? '').toLowerCase().split(/\s+/).filter(Boolean);
  return premium
    .filter((voice) => {
      for (const group of labelGroups) {
        const filter = filters[group];
        if (filter && String(voice?.labels?.[group] ?? '').toLowerCase() !== filter) return false;
      }
      const text = searchText(voice);
      return words.every((w) => text.includes(w));
    })
    .map((voice) => ({ voice, line: describe(voice) }));
}

const voiceName = (voice, provider) =>
  present(voice?.name) ? voice.name : provider === 'openai' ? labelCase(voice?.id) : String(voice?.id ?? '');

let mounted = 0;

// Everything one mounted picker knows, in one place: what the server sent, the choices being
// saved and the last ones it confirmed, what the list shows, the sample playing, and the
// counters that tell a late answer it is stale.
function createState(element, transport, options) {
  return {
    element,
    transport,
    id: `kvp${++mounted}`,
    agentName: options?.agentName,
    keysPlace: options?.keysPlace || 'Keys',
    record: {},
    working: { ...DEFAULT_SETTINGS },
    confirmed: { ...DEFAULT_SETTINGS },
    current: { ...DEFAULT_CURRENT },
    source: '',
    premium: [],
    nextToken: null,
    search: '',
    filters: {},
    preview: null,
    previewCounter: 0,
    saveCounter: 0,
    loadCounter: 0,
    statusTimer: null,
    searchTimer: null,
    destroyed: false,
  };
}

function agentName(s) {
  return present(s.record.agent_name) ? s.record.agent_name : s.agentName || 'Kelo';
}
const hasPremium = (s) => Boolean(s.record.elevenlabs_available);
const hasStandard = (s) => Boolean(s.record.openai_available);
const standard = (s) => (Array.isArray(s.record.openai_voices) ? s.record.openai_voices.filter((v) => v && v.id != null) : []);
const models = (s) => (Array.isArray(s.record.models) ? s.record.models.filter((m) => m && m.id != null) : []);
const pickerRoot = (s) => s.element.querySelector(`#${s.id}`);
const q = (s, selector) => pickerRoot(s)?.querySelector(selector) ?? null;

// ---- status line
function status(s, text, kind = '') {
  const line = q(s, '.kvp-status');
  if (!line) return;
  clearTimeout(s.statusTimer);
  s.statusTimer = null;
  line.className = `kvp-status${kind === 'error' ? ' is-error' : kind === 'saved' ? ' is-saved' : ''}`;
  if (kind === 'saved') {
    line.innerHTML = `<span class="kvp-saved">${ICON.check}${esc(text)}</span>`;
    s.statusTimer = setTimeout(() => {
      s.statusTimer = null;
      if (!line.isConnected) return;
      line.textContent = '';
      line.className = 'kvp-status';
    }, SAVED_CLEAR_MS);
  } else {
    line.textContent = text;
  }
}

// ---- choices
function chosenVoice(s, provider) {
  if (provider === 'openai') return s.working.tts_voice;
  if (present(s.working.eleven_voice)) return s.working.eleven_voice;
  return s.current.provider === 'elevenlabs' ? s.current.voice : '';
}

function isChosen(s, provider, voiceId) {
  return provider === s.current.provider && String(voiceId) === String(chosenVoice(s, provider));
}

function findVoice(s, provider, voiceId) {
  return (provider === 'openai' ? standard(s) : s.premium).find((v) => String(v.id) === String(voiceId)) ?? null;
}

function previewChoices(s, provider, voiceId, style = false) {
  const choices = { ...s.working, tts_provider: provider };
  if (provider === 'openai') choices.tts_voice = voiceId;
  else choices.eleven_voice = voiceId;
  if (style) choices.style = true;
  return choices;
}

// ---- drawing
function cardName(s) {
  if (!present(s.current.provider)) return 'No voice yet';
  if (present(s.current.name)) return s.current.name;
  if (s.current.provider === 'openai' && present(s.current.voice)) return labelCase(s.current.voice);
  return 'Your saved voice';
}

function drawCard(s) {
  const nameEl = q(s, '[data-kvp-current-name]');
  const descEl = q(s, '[data-kvp-current-desc]');
  if (!nameEl || !descEl) return;
  nameEl.textContent = cardName(s);
  descEl.textContent = !present(s.current.provider)
    ? 'Voice replies are off until a voice is set up.'
    : [s.current.description, s.current.automatic ? 'Picked for you' : ''].filter(present).join(' · ');
  const play = q(s, '[data-kvp-play-current]');
  if (play) {
    const label = `${agentName(s)}’s voice, ${cardName(s)}`;
    play.setAttribute('aria-label', `${play.dataset.state === 'idle' || !play.dataset.state ? 'Play' : 'Stop'} ${label}`);
  }
}

function drawSource(s) {
  for (const button of pickerRoot(s)?.querySelectorAll('[data-kvp-source]') ?? []) {
    const on = button.dataset.kvpSource === s.source;
    button.setAttribute('aria-checked', String(on));
    button.tabIndex = on ? 0 : -1;
  }
  const tools = q(s, '[data-kvp-tools]');
  if (tools) tools.hidden = s.source !== 'elevenlabs';
  const list = q(s, '[data-kvp-list]');
  if (list) list.setAttribute('aria-label', providerLabels[s.source] ?? 'Voices');
  const note = q(s, '[data-kvp-switch]');
  if (note) {
    const show = present(s.current.provider) && s.source !== s.current.provider;
    note.hidden = !show;
    const kind = providerLabels[s.current.provider]?.toLowerCase() ?? 'another voice';
    note.textContent = show ? `${agentName(s)} uses ${kind} right now. Choose a voice below to switch.` : '';
  }
}

function drawChips(s) {
  const group = q(s, '[data-kvp-chips]');
  if (!group) return;
  const chips = chipOptions(s.premium);
  group.hidden = chips.length < 2;
  group.innerHTML = chips
    .map(
      (c) =>
        `<button type="button" class="kvp-chip" data-kvp-chip="${c.group}" data-value="${esc(c.value)}" aria-pressed="${s.filters[c.group] === c.value}">${esc(c.label)}</button>`,
    )
    .join('');
}

function rowMarkup(s, { voice, line }, provider) {
  const vid = String(voice.id);
  const vname = voiceName(voice, provider);
  const on = isChosen(s, provider, vid);
  const badge =
    vid === String(s.current.voice) && s.source === 'elevenlabs' && s.current.provider === 'elevenlabs' && s.current.automatic
      ? ' <span class="kvp-badge">Picked for you</span>'
      : '';
  return `<div class="kvp-row${on ? ' is-on' : ''}" data-row="${esc(vid)}">
  <button type="button" class="kvp-pick" role="radio" aria-checked="${on}" tabindex="-1" data-kvp-pick="${esc(vid)}" data-provider="${provider}"><span class="kvp-check">${ICON.check}</span><span class="kvp-row-text"><span class="kvp-name">${esc(vname)}${badge}</span><span class="kvp-desc">${esc(line)}</span></span></button>
  <button type="button" class="kvp-play" tabindex="-1" data-kvp-play="${esc(vid)}" data-provider="${provider}" data-state="idle" aria-label="Play sample of ${esc(vname)}">${ICON.play}</button>
</div>`;
}

function drawList(s) {
  const list = q(s, '[data-kvp-list]');
  if (!list) return;
  const active = document.activeElement;
  let remembered = null;
  if (active && list.contains(active)) {
    if (active.matches('[data-kvp-pick]')) remembered = { kind: 'pick', id: active.dataset.kvpPick };
    else if (active.matches('[data-kvp-play]')) remembered = { kind: 'play', id: active.dataset.kvpPlay };
  }
  const more = q(s, '[data-kvp-more]');
  if (more) more.hidden = !(s.source === 'elevenlabs' && s.nextToken);
  const shown = visibleVoices({ source: s.source, standard: standard(s), premium: s.premium, search: s.search, filters: s.filters });
  if (shown.length === 0) {
    const filtered = s.search !== '' || labelGroups.some((g) => s.filters[g]);
    if (filtered) {
      const text = s.search !== '' ? `No voices match “${s.search}”.` : 'No voices match these filters.';
      list.innerHTML = `<div class="kvp-empty"><p>${esc(text)}</p><button type="button" class="kvp-btn" data-kvp-clear>Clear search</button></div>`;
    } else if (s.source === 'elevenlabs' && present(s.record.error)) {
      list.innerHTML = `<div class="kvp-empty"><p>${esc(s.record.error)}</p><button type="button" class="kvp-btn" data-kvp-retry>Try again</button></div>`;
    } else {
      list.innerHTML = '<div class="kvp-empty"><p>No voices are available yet.</p></div>';
    }
    return;
  }
  list.innerHTML = shown.map((entry) => rowMarkup(s, entry, s.source)).join('');
  const picks = [...list.querySelectorAll('[data-kvp-pick]')];
  const target =
    (remembered && picks.find((b) => b.dataset.kvpPick === remembered.id)) ||
    picks.find((b) => b.getAttribute('aria-checked') === 'true') ||
    picks[0];
  target.tabIndex = 0;
  if (remembered) {
    const row = [...list.querySelectorAll('.kvp-row')].find((r) => r.dataset.row === remembered.id);
    row?.querySelector(remembered.kind === 'pick' ? '[data-kvp-pick]' : '[data-kvp-play]')?.focus();
  }
  refreshPlay(s);
}

function drawMarks(s) {
  for (const button of pickerRoot(s)?.querySelectorAll('[data-kvp-pick]') ?? []) {
    const on = isChosen(s, button.dataset.provider, button.dataset.kvpPick);
    button.setAttribute('aria-checked', String(on));
    button.closest('.kvp-row')?.classList.toggle('is-on', on);
  }
}

function checkStyleRadio(s) {
  for (const radio of pickerRoot(s)?.querySelectorAll('.kvp-style input') ?? []) radio.checked = radio.value === String(s.working.tts_model);
}

function phaseOf(s, key) {
  return s.preview && s.preview.key === key ? s.preview.phase : 'idle';
}

function refreshPlay(s) {
  const r = pickerRoot(s);
  if (!r) return;
  const relabel = (button, phase) => {
    const label = button.getAttribute('aria-label') ?? '';
    button.setAttribute('aria-label', label.replace(/^(Play|Stop) /, phase === 'idle' ? 'Play ' : 'Stop '));
  };
  const icons = (phase) => (phase === 'idle' ? ICON.play : phase === 'loading' ? SPIN + ICON.stop : ICON.stop);
  for (const button of r.querySelectorAll('[data-kvp-play], [data-kvp-play-current]')) {
    const key = button.hasAttribute('data-kvp-play-current') ? 'current' : `${button.dataset.provider}:${button.dataset.kvpPlay}`;
    const phase = phaseOf(s, key);
    if (button.dataset.state === phase) continue;
    button.dataset.state = phase;
    button.innerHTML = icons(phase);
    relabel(button, phase);
  }
  const style = r.querySelector('[data-kvp-hear-style]');
  if (style) {
    const phase = phaseOf(s, 'style');
    if (style.dataset.state !== phase) {
      style.dataset.state = phase;
      style.innerHTML =
        phase === 'idle' ? `${ICON.play}<span>Hear this style</span>` : phase === 'loading' ? `${SPIN}<span>Preparing…</span>` : `${ICON.stop}<span>Stop</span>`;
    }
  }
}

function noteText(s) {
  const admin = s.record.is_admin !== false;
  if (!hasPremium(s) && !hasStandard(s)) {
    return admin
      ? `Add an ElevenLabs or OpenAI key in ${s.keysPlace} to give ${agentName(s)} a voice.`
      : 'Voice isn’t set up on this server yet. Ask your administrator to add a voice key.';
  }
  if (!hasPremium(s) && admin) return `Want more lifelike voices? Add an ElevenLabs key in ${s.keysPlace} to unlock premium voices.`;
  return '';
}

function render(s) {
  const any = hasPremium(s) || hasStandard(s);
  const note = noteText(s);
  const styles = models(s)
    .map(
      (m) => `<label class="kvp-style"><input type="radio" name="${s.id}-style" value="${esc(m.id)}"${String(m.id) === String(s.working.tts_model) ? ' checked' : ''}><span><b class="kvp-style-title">${esc(present(m.name) ? m.name : m.id)}</b>${present(m.description) ? `<br><small class="kvp-style-note">${esc(m.description)}</small>` : ''}</span></label>`,
    )
    .join('');
  s.element.innerHTML = `<div class="kvp" id="${s.id}">
  <div class="kvp-card">
    <div class="kvp-card-text">
      <div class="kvp-eyebrow">${esc(agentName(s))}’s voice</div>
      <div class="kvp-card-name" data-kvp-current-name></div>
      <div class="kvp-card-desc" data-kvp-current-desc></div>
    </div>
    <button type="button" class="kvp-play kvp-play-lg" data-kvp-play-current data-state="idle" aria-label="Play"${any ? '' : ' hidden'}>${ICON.play}</button>
  </div>
  <div class="kvp-status" role="status" aria-live="polite"></div>
  ${
  hasPremium(s) && hasStandard(s)
    ? `<div class="kvp-source" role="radiogroup" aria-label="Voice type"><button type="button" role="radio" data-kvp-source="elevenlabs">Premium voices</button><button type="button" role="radio" data-kvp-source="openai">Standard voices</button></div>`
    : ''
}
  ${note ? `<p class="kvp-note">${esc(note)}</p>` : ''}
  ${
  any
    ? `<div class="kvp-browse">
    <p class="kvp-switch" data-kvp-switch hidden></p>
    <div class="kvp-tools" data-kvp-tools>
      <label class="kvp-search">${ICON.search}<span class="kvp-sr">Search voices</span><input type="search" autocomplete="off" spellcheck="false" placeholder="Search by name, accent or style" data-kvp-query></label>
      <div class="kvp-chips" role="group" aria-label="Filter voices" data-kvp-chips></div>
    </div>
    <span class="kvp-sr" id="${s.id}-help">Use the up and down arrow keys to move between voices and Enter to choose one. Press the right arrow key to reach a voice’s play button.</span>
    <div class="kvp-list" role="radiogroup" aria-describedby="${s.id}-help" data-kvp-list></div>
    <button type="button" class="kvp-btn kvp-more" data-kvp-more hidden>Show more voices</button>
  </div>`
    : ''
}
  ${
  hasPremium(s)
    ? `<details class="kvp-options"><summary>More options</summary><fieldset class="kvp-styles"><legend>Speaking style <span>for premium voices</span></legend>${styles}</fieldset><div class="kvp-style-actions"><button type="button" class="kvp-btn" data-kvp-hear-style data-state="idle">${ICON.play}<span>Hear this style</span></button></div></details>`
    : ''
}
</div>`;
  drawCard(s);
  drawSource(s);
  if (any) {
    drawChips(s);
    drawList(s);
  }
  refreshPlay(s);
  attach(s, pickerRoot(s));
  if (present(s.record.error)) status(s, s.record.error, 'error');
}

// ---- previews
function stopPreview(s) {
  if (!s.preview) return Promise.resolve();
  s.previewCounter++;
  s.preview = null;
  refreshPlay(s);
  return Promise.resolve()
    .then(() => s.transport.stop())
    .catch(() => {});
}

async function togglePreview(s, key, choices, label) {
  if (s.preview && s.preview.key === key) {
    const stopped = stopPreview(s);
    status(s, 'Stopped.');
    await stopped;
    return;
  }
  await stopPreview(s);
  if (s.destroyed) return;
  const mine = ++s.previewCounter;
  s.preview = { key, phase: 'loading' };
  refreshPlay(s);
  // The sample's end clears only its own line: a voice saved meanwhile keeps its "Saved".
  let told = `Loading ${label}…`;
  status(s, told);
  try {
    await s.transport.preview(choices, {
      onPlaying() {
        if (mine !== s.previewCounter || !s.preview || s.destroyed) return;
        s.preview.phase = 'playing';
        refreshPlay(s);
        told = `Playing ${label}.`;
        status(s, told);
      },
    });
    if (mine === s.previewCounter && !s.destroyed && q(s, '.kvp-status')?.textContent === told) status(s, '');
  } catch (err) {
    if (mine === s.previewCounter && !s.destroyed) status(s, errText(err), 'error');
  } finally {
    if (mine === s.previewCounter && !s.destroyed) {
      s.preview = null;
      refreshPlay(s);
    }
  }
}

function playRow(s, provider, voiceId) {
  const voice = findVoice(s, provider, voiceId);
  const label = voice ? `a sample of ${voiceName(voice, provider)}` : 'a sample of this voice';
  return togglePreview(s, `${provider}:${voiceId}`, previewChoices(s, provider, voiceId), label);
}

function playCurrent(s) {
  return togglePreview(s, 'current', previewChoices(s, s.current.provider, s.current.voice), `${agentName(s)}’s voice`);
}

function playStyle(s) {
  const voiceId = present(s.working.eleven_voice) ? s.working.eleven_voice : s.current.provider === 'elevenlabs' ? s.current.voice : '';
  return togglePreview(s, 'style', previewChoices(s, 'elevenlabs', voiceId, true), 'this speaking style');
}

// ---- saving
async function saveChoices(s, next, patch, successText) {
  const mine = ++s.saveCounter;
  const previousCurrent = { ...s.current };
  const wasAutomatic = s.current.automatic;
  s.working = { ...next };
  s.current = { ...s.current, ...patch };
  drawCard(s);
  drawSource(s);
  drawMarks(s);
  if (s.current.automatic !== wasAutomatic) drawList(s);
  status(s, 'Saving…');
  try {
    const answer = await s.transport.save({
      tts_provider: next.tts_provider,
      tts_voice: next.tts_voice,
      eleven_voice: next.eleven_voice,
      tts_model: next.tts_model,
    });
    if (mine !== s.saveCounter || s.destroyed) return;
    s.confirmed = answer && typeof answer === 'object' && 'tts_provider' in answer ? { ...next, ...answer } : { ...next };
    status(s, successText || 'Saved', 'saved');
  } catch (err) {
    if (mine !== s.saveCounter || s.destroyed) return;
    s.working = { ...s.confirmed };
    s.current = previousCurrent;
    drawCard(s);
    drawSource(s);
    drawList(s);
    checkStyleRadio(s);
    status(s, `Not saved. ${errText(err)}`, 'error');
  }
}

function pick(s, provider, voiceId) {
  const voice = findVoice(s, provider, voiceId);
  if (!voice) return;
  const vname = voiceName(voice, provider);
  if (isChosen(s, provider, voiceId) && !s.current.automatic) {
    status(s, `${vname} is already ${agentName(s)}’s voice.`);
    return;
  }
  const next =
    provider === 'openai'
      ? { ...s.working, tts_provider: 'openai', tts_voice: voice.id }
      : { ...s.working, tts_provider: s.working.tts_provider === 'elevenlabs' ? 'elevenlabs' : 'auto', eleven_voice: voice.id };
  const description = provider === 'openai' ? String(voice.description ?? '') : describe(voice);
  saveChoices(s, 
    next,
    { provider, voice: voice.id, name: vname, description, automatic: false },
    `Saved. ${agentName(s)} will use ${vname} from the next reply.`,
  );
}

async function loadMore(s) {
  const button = q(s, '[data-kvp-more]');
  if (!button || !s.nextToken) return;
  button.disabled = true;
  button.textContent = 'Loading more voices…';
  try {
    const page = await s.transport.options(s.nextToken);
    if (s.destroyed) return;
    if (page && present(page.error)) throw page.error;
    const known = new Set(s.premium.map((v) => String(v.id)));
    const added = [];
    for (const voice of Array.isArray(page?.voices) ? page.voices : []) {
      if (!voice || voice.id == null || known.has(String(voice.id))) continue;
      known.add(String(voice.id));
      added.push(voice);
    }
    s.premium = s.premium.concat(added);
    s.nextToken = present(page?.next_page_token) ? page.next_page_token : null;
    drawChips(s);
    drawList(s);
    status(s, `${added.length} more ${added.length === 1 ? 'voice' : 'voices'} added.`);
  } catch (err) {
    if (!s.destroyed) status(s, errText(err), 'error');
  } finally {
    const again = q(s, '[data-kvp-more]');
    if (again && !s.destroyed) {
      again.disabled = false;
      again.textContent = 'Show more voices';
    }
  }
}

function announceCount(s) {
  const n = visibleVoices({ source: s.source, standard: standard(s), premium: s.premium, search: s.search, filters: s.filters }).length;
  status(s, `${n} ${n === 1 ? 'voice' : 'voices'} shown.`);
}

// ---- events
function rowButtons(list) {
  return [...list.querySelectorAll('.kvp-row')];
}

function onKey(s, event) {
  const target = event.target;
  if (!(target instanceof Element)) return;
  if (event.key === 'Enter' && target.matches('input')) {
    event.preventDefault();
    return;
  }
  if (event.key === 'Escape') {
    if (!s.preview) return;
    event.preventDefault();
    event.stopPropagation();
    stopPreview(s);
    status(s, 'Stopped.');
    return;
  }
  if (target.matches('[data-kvp-source]') && ['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown'].includes(event.key)) {
    event.preventDefault();
    s.source = target.dataset.kvpSource === 'elevenlabs' ? 'openai' : 'elevenlabs';
    drawSource(s);
    drawList(s);
    q(s, `[data-kvp-source="${s.source}"]`)?.focus();
    return;
  }
  const isPick = target.matches('[data-kvp-pick]');
  const isPlay = target.matches('[data-kvp-play]');
  if (!isPick && !isPlay) return;
  const list = q(s, '[data-kvp-list]');
  const rows = rowButtons(list);
  const index = rows.indexOf(target.closest('.kvp-row'));
  let to = null;
  if (event.key === 'ArrowDown') to = Math.min(index + 1, rows.length - 1);
  else if (event.key === 'ArrowUp') to = Math.max(index - 1, 0);
  else if (event.key === 'Home') to = 0;
  else if (event.key === 'End') to = rows.length - 1;
  if (to !== null) {
    event.preventDefault();
    for (const b of list.querySelectorAll('[data-kvp-pick]')) b.tabIndex = -1;
    const row = rows[to];
    row.querySelector('[data-kvp-pick]').tabIndex = 0;
    const focus = row.querySelector(isPick ? '[data-kvp-pick]' : '[data-kvp-play]');
    focus.focus();
    focus.scrollIntoView?.({ block: 'nearest' });
    return;
  }
  if (event.key === 'ArrowRight' && isPick) {
    event.preventDefault();
    target.closest('.kvp-row').querySelector('[data-kvp-play]').focus();
  } else if (event.key === 'ArrowLeft' && isPlay) {
    event.preventDefault();
    for (const b of list.querySelectorAll('[data-kvp-pick]')) b.tabIndex = -1;
    const button = target.closest('.kvp-row').querySelector('[data-kvp-pick]');
    button.tabIndex = 0;
    button.focus();
  }
}

function onClick(s, event) {
  const button = event.target instanceof Element ? event.target.closest('button') : null;
  if (!button || !pickerRoot(s)?.contains(button)) return;
  if (button.hasAttribute('data-kvp-source')) {
    s.source = button.dataset.kvpSource;
    drawSource(s);
    drawList(s);
  } else if (button.hasAttribute('data-kvp-chip')) {
    const group = button.dataset.kvpChip;
    s.filters = { ...s.filters, [group]: s.filters[group] === button.dataset.value ? undefined : button.dataset.value };
    drawChips(s);
    drawList(s);
    announceCount(s);
  } else if (button.hasAttribute('data-kvp-clear')) {
    s.search = '';
    s.filters = {};
    const field = q(s, '[data-kvp-query]');
    if (field) field.value = '';
    drawChips(s);
    drawList(s);
  } else if (button.hasAttribute('data-kvp-retry')) {
    load(s);
  } else if (button.hasAttribute('data-kvp-more')) {
    loadMore(s);
  } else if (button.hasAttribute('data-kvp-pick')) {
    for (const b of pickerRoot(s).querySelectorAll('[data-kvp-pick]')) b.tabIndex = -1;
    button.tabIndex = 0;
    pick(s, button.dataset.provider, button.dataset.kvpPick);
  } else if (button.hasAttribute('data-kvp-play')) {
    playRow(s, button.dataset.provider, button.dataset.kvpPlay);
  } else if (button.hasAttribute('data-kvp-play-current')) {
    playCurrent(s);
  } else if (button.hasAttribute('data-kvp-hear-style')) {
    playStyle(s);
  }
}

function attach(s, r) {
  if (!r) return;
  r.addEventListener('click', (event) => onClick(s, event));
  r.addEventListener('keydown', (event) => onKey(s, event));
  r.addEventListener('input', (event) => {
    if (!event.target.matches?.('[data-kvp-query]')) return;
    clearTimeout(s.searchTimer);
    const field = event.target;
    s.searchTimer = setTimeout(() => {
      s.searchTimer = null;
      if (s.destroyed) return;
      s.search = field.value.trim();
      drawList(s);
      announceCount(s);
    }, SEARCH_DELAY_MS);
  });
  r.addEventListener('change', (event) => {
    const radio = event.target;
    if (!radio.matches?.('.kvp-style input') || !radio.checked) return;
    const model = models(s).find((m) => String(m.id) === radio.value);
    saveChoices(s, { ...s.working, tts_model: radio.value }, {}, `Saved. Speaking style: ${present(model?.name) ? model.name : radio.value}.`);
  });
}

// ---- loading
async function load(s) {
  const mine = ++s.loadCounter;
  clearTimeout(s.searchTimer);
  s.element.innerHTML = `<div class="kvp kvp-loading" id="${s.id}" aria-busy="true"><div class="kvp-card kvp-skel"></div><div class="kvp-skel-row"></div><div class="kvp-skel-row"></div><div class="kvp-skel-row"></div><span class="kvp-sr" role="status">Loading voices…</span></div>`;
  let answer;
  try {
    answer = await s.transport.options('');
  } catch (err) {
    if (s.destroyed || mine !== s.loadCounter) return;
    s.element.innerHTML = `<div class="kvp" id="${s.id}"><div class="kvp-empty" role="alert"><p><b>Voices didn’t load.</b> ${esc(errText(err))}</p><button type="button" class="kvp-btn" data-kvp-retry>Try again</button></div></div>`;
    attach(s, pickerRoot(s));
    return;
  }
  if (s.destroyed || mine !== s.loadCounter) return;
  s.record = answer && typeof answer === 'object' ? answer : {};
  s.working = { ...DEFAULT_SETTINGS, ...(s.record.settings ?? {}) };
  s.confirmed = { ...s.working };
  s.current = { ...DEFAULT_CURRENT, ...(s.record.current ?? {}) };
  s.premium = Array.isArray(s.record.voices) ? s.record.voices.filter((v) => v && v.id != null) : [];
  const saved = s.record.saved_voice;
  if (saved && saved.id != null && !s.premium.some((v) => String(v.id) === String(saved.id))) s.premium = [saved, ...s.premium];
  s.nextToken = present(s.record.next_page_token) ? s.record.next_page_token : null;
  s.search = '';
  s.filters = {};
  s.source = present(s.current.provider) ? s.current.provider : hasPremium(s) ? 'elevenlabs' : hasStandard(s) ? 'openai' : '';
  render(s);
}

// Mounting starts loading at once; the handle stops a sample, loads again, or takes the picker
// away.
function mount(element, transport, options = {}) {
  const s = createState(element, transport, options);
  load(s);
  return {
    stop() {
      return stopPreview(s);
    },
    reload() {
      stopPreview(s);
      return load(s);
    },
    destroy() {
      s.destroyed = true;
      clearTimeout(s.statusTimer);
      clearTimeout(s.searchTimer);
      stopPreview(s);
      s.element.replaceChildren();
    },
  };
}

// A transport for pages that the assistant server serves itself: JSON through the page's own
// fetcher, samples streamed into one audio element.
function httpTransport(fetcher) {
  const audio = new Audio();
  audio.preload = 'auto';
  let aborter = null;
  let objectUrl = null;
  let pending = null;

  function release() {
    audio.pause();
    if (objectUrl) URL.revokeObjectURL(objectUrl);
    objectUrl = null;
    audio.removeAttribute('src');
    audio.onplaying = null;
    audio.onended = null;
    audio.onerror = null;
  }

  function stop() {
    aborter?.abort();
    aborter = null;
    release();
    const done = pending;
    pending = null;
    done?.();
    return Promise.resolve();
  }

  function preview(choices = {}, callbacks = {}) {
    stop();
    const provider = present(choices.tts_provider) ? choices.tts_provider : 'auto';
    const params = new URLSearchParams({
      provider,
      model: present(choices.tts_model) ? choices.tts_model : 'eleven_v4',
      voice: String((provider === 'openai' ? choices.tts_voice : choices.eleven_voice) ?? ''),
    });
    if (choices.style) params.set('style', 'true');
    const controller = new AbortController();
    aborter = controller;
    return new Promise((resolve, reject) => {
      pending = resolve;
      const fail = (text) => {
        if (pending !== resolve) return;
        pending = null;
        release();
        reject(new Error(text));
      };
      fetch(`/voice/sample?${params}`, { credentials: 'same-origin', signal: controller.signal })
        .then(async (res) => {
          if (res.status === 401) {
            pending = null;
            window.location.assign('/login');
            resolve();
            return;
          }
          if (!res.ok) {
            let detail = null;
            try {
              detail = (await res.json())?.detail;
            } catch {
              // The body is not JSON: the generic sentence follows.
            }
            fail(typeof detail === 'string' && detail ? detail : 'Couldn’t play this voice. Please try again.');
            return;
          }
          const blob = await res.blob();
          if (pending !== resolve) return;
          objectUrl = URL.createObjectURL(blob);
          audio.src = objectUrl;
          audio.onplaying = () => callbacks.onPlaying?.();
          audio.onended = () => {
            if (pending !== resolve) return;
            pending = null;
            release();
            resolve();
          };
          audio.onerror = () => fail('This sample couldn’t be played.');
          audio.play().catch((err) => {
            if (err?.name === 'NotAllowedError') fail('Your browser blocked playback. Click play again.');
            else if (pending === resolve) {
              pending = null;
              release();
              reject(err);
            }
          });
        })
        .catch(() => {
          if (!controller.signal.aborted) fail('Couldn’t reach the server. Check your connection and try again.');
        });
    });
  }

  return {
    audio,
    options: (token) => fetcher(present(token) ? `/voice/options?page_token=${encodeURIComponent(token)}` : '/voice/options'),
    save: (settings) =>
      fetcher('/voice/settings', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(settings) }),
    preview,
    stop,
  };
}

export const KeloVoicePicker = Object.freeze({ mount, describe, httpTransport });
