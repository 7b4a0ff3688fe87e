// The voice picker's page global as far as this version of the page has it: a mounted picker
// shows nothing yet, and the description line of a voice is already what the picker will show.

function labelCase(text) {
  const s = String(text ?? '').replace(/_/g, ' ').trim();
  return s.charAt(0).toUpperCase() + s.slice(1);
}

function describe(voice) {
  const labels = voice?.labels ?? {};
  const parts = [labels.gender, labels.accent, labels.descriptive || labels.use_case]
    .filter((v) => typeof v === 'string' && v.trim() !== '')
    .map(labelCase);
  if (parts.length) return parts.join(' · ');
  if (typeof voice?.category === 'string' && voice.category.trim() !== '') return labelCase(voice.category);
  return 'Voice';
}

function mount(element) {
  element.replaceChildren();
  return {
    stop() {},
    reload() {},
    destroy() {
      element.replaceChildren();
    },
  };
}

function httpTransport() {
  throw new Error('The voice picker isn’t available in this version of Kelo.');
}

export const KeloVoicePicker = Object.freeze({ mount, describe, httpTransport });

export function installVoicePicker() {
  window.KeloVoicePicker = KeloVoicePicker;
}
