// The page's only road to the native side. The shell injects `window.__keloBridge` before any
// page script runs (see web/README.md for the exact contract); everything here is built on its
// three functions.

const BRIDGE_MISSING = 'Kelo’s bridge to the app is not ready yet.';

function shell() {
  const bridge = typeof window !== 'undefined' ? window.__keloBridge : undefined;
  if (!bridge || typeof bridge.invoke !== 'function') throw new Error(BRIDGE_MISSING);
  return bridge;
}

// Calls a native command with one argument object; resolves to the command's JSON result (an
// ArrayBuffer for the two appearance byte commands) or rejects with its sentence.
export function invoke(command, args = {}) {
  try {
    return Promise.resolve(shell().invoke(command, args));
  } catch (err) {
    return Promise.reject(err);
  }
}

// Subscribes to a native event; resolves to a stop function once the shell has answered with
// the subscription's id. The handler receives the whole event object ({event, id, payload}).
export async function listen(event, handler) {
  const bridge = shell();
  const handlerId = bridge.transformCallback((message) => handler(message), false);
  const eventId = await invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler: handlerId });
  let stopped = null;
  return () => {
    if (!stopped) stopped = unlisten(event, eventId);
    return stopped;
  };
}

// Ends a subscription: the local listener goes first, so no event reaches the handler even when
// the native side then fails to confirm.
export function unlisten(event, eventId) {
  try {
    shell().unregisterListener(event, eventId);
  } catch {
    // The local table is the bridge's; a failure there must not keep the native side listening.
  }
  return invoke('plugin:event|unlisten', { event, eventId });
}

// Subscribes with a handler that receives only the payload (null for events without one).
export function onEvent(event, handler) {
  return listen(event, (message) => handler(message?.payload ?? null));
}

export function query(selector, root = document) {
  return root.querySelector(selector);
}

// One named page operation per native command (six commands are invoked directly where they
// are used: appearance, appearance_icon, appearance_file, set_native_presence, greeting_ready,
// finish_greeting).
export const api = Object.freeze({
  // Application shell
  session: () => invoke('session'),
  defaultServer: () => invoke('default_server'),
  openSignup: (serverUrl) => invoke('open_signup', { serverUrl }),
  signOut: () => invoke('sign_out'),
  resetComputer: () => invoke('reset_computer'),
  checkUpdate: (server = null) => invoke('check_update', { server }),
  installUpdate: (server = null) => invoke('install_update', { server }),
  openUrl: (url) => invoke('open_url', { url }),
  newConversation: () => invoke('new_conversation'),
  getPrefs: () => invoke('get_prefs'),
  setPrefs: (update) => invoke('set_prefs', { update }),
  startListening: () => invoke('start_listening'),
  stopSpeaking: () => invoke('stop_speaking'),
  pauseSpeaking: () => invoke('pause_speaking'),
  resumeSpeaking: () => invoke('resume_speaking'),
  voiceStatus: () => invoke('voice_status'),
  setVoiceMode: (mode) => invoke('choose_voice_mode', { mode }),
  latestBriefs: () => invoke('latest_briefs'),
  stopMeeting: () => invoke('stop_meeting'),
  meetingState: () => invoke('meeting_state'),
  // Server client and conversations
  signIn: (serverUrl, email, password) => invoke('sign_in', { serverUrl, email, password }),
  userInfo: () => invoke('user_info'),
  getLanguages: () => invoke('get_languages'),
  setLanguages: (languages) => invoke('set_languages', { languages }),
  regenerate: (requestId) => invoke('regenerate_reply', { requestId }),
  chat: (message, attachments = [], links = [], requestId = '') =>
    invoke('chat', { message, attachments, links, requestId }),
  stopRun: (runId) => invoke('stop_run', { runId }),
  interruptChat: (requestId) => invoke('interrupt_chat', { requestId }),
  conversations: () => invoke('conversations'),
  selectConversation: (conversationId) => invoke('select_conversation', { conversationId }),
  confirm: (actionId, requestId) => invoke('confirm', { actionId, requestId }),
  decline: (actionId) => invoke('decline', { actionId }),
  newsLater: (id) => invoke('news_later', { id }),
  // Voice and meetings
  voiceOptions: (pageToken = '') => invoke('voice_options', { pageToken }),
  saveVoice: (choices) => invoke('save_voice', { choices }),
  previewVoice: (choices) => invoke('preview_voice', { choices }),
  cancelListening: () => invoke('cancel_listening'),
  speakText: (text) => invoke('speak_text', { text }),
  prepareVoice: () => invoke('prepare_voice'),
  startMeeting: (title = null) => invoke('start_meeting', { title }),
  audioDevices: () => invoke('audio_devices'),
  micTest: (on) => invoke('mic_test', { on }),
  // Computer tasks
  approveTask: (id) => invoke('approve_task', { id }),
  denyTask: (id) => invoke('deny_task', { id }),
  computerActivity: () => invoke('computer_activity'),
  computerPending: () => invoke('computer_pending'),
});
