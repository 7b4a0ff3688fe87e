// The settings sheet's Voice section: the voice picker on a transport of native commands, with
// samples played by the app's own speech player.
import { api, onEvent } from '../bridge.js';
import { KeloVoicePicker } from './voice-picker.js';

// Maps the picker's transport onto the native voice commands. `running()` tells whether a
// sample is still marked as playing, so the section's teardown knows to stop it.
export function desktopVoiceTransport() {
  let previews = 0;
  return {
    options: (token) => api.voiceOptions(token ?? ''),
    save: (settings) => api.saveVoice(settings),
    async preview(choices, callbacks = {}) {
      const off = await onEvent('voice-preview', (payload) => {
        if (payload === 'playing') callbacks.onPlaying?.();
      });
      previews++;
      try {
        return await api.previewVoice(choices);
      } finally {
        previews--;
        off();
      }
    },
    stop: () => api.stopSpeaking(),
    running: () => previews > 0,
  };
}

// Renders the section and mounts the picker into it; returns the section's teardown.
export function mountVoiceSection(section) {
  section.innerHTML = `<h3>Voice</h3>
<p class="muted small">Press play to hear a voice; picking one saves it right away. Spoken text and recordings are sent to the voice provider.</p>
<div data-voice-picker></div>`;
  const transport = desktopVoiceTransport();
  const picker = KeloVoicePicker.mount(section.querySelector('[data-voice-picker]'), transport, {
    keysPlace: 'Keys on the web dashboard',
  });
  return () => {
    const playing = transport.running();
    picker.destroy();
    if (playing) api.stopSpeaking().catch(() => {});
  };
}
