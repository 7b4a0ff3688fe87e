// The native end of the page bridge, faked for the browser tests: the script-message channel
// (`window.webkit.messageHandlers.kelo`) that the shell's injected script (src/platform/gtk/
// bridge.js) talks to. The real script is injected over it, so the page runs against the bridge
// it runs against in the app; only the native side is a table of answers.
//
// It speaks the channel's wire form: a message is the JSON text {cmd, args, secret}; the reply
// is the JSON text {ok}, {err} or, for raw bytes, {bytes: base64}; events go to the page through
// `__keloBridge.deliver(event, payloadText, pairsText)`, in the order they were emitted.
//
// The function is self-contained (no outside references): the tests hand it to the browser as
// an init script that runs before the injected bridge.
export function installFakeNative(secret) {
  const handlers = new Map();
  const calls = [];
  const listeners = new Map(); // event -> Map(eventId -> callback id)
  let nextEventId = 1;

  const clone = (value) => (value === undefined ? null : JSON.parse(JSON.stringify(value)));

  function base64(buffer) {
    let text = '';
    for (const byte of new Uint8Array(buffer)) text += String.fromCharCode(byte);
    return btoa(text);
  }

  const builtIn = {
    'plugin:event|listen'(args) {
      if (!args || typeof args.event !== 'string' || !args.target || args.target.kind !== 'Any' || typeof args.handler !== 'number') {
        throw 'The listen arguments are not valid.';
      }
      const eventId = nextEventId++;
      if (!listeners.has(args.event)) listeners.set(args.event, new Map());
      listeners.get(args.event).set(eventId, args.handler);
      return eventId;
    },
    'plugin:event|unlisten'(args) {
      listeners.get(args?.event)?.delete(args?.eventId);
      return null;
    },
  };

  function answer(command, args) {
    if (Object.hasOwn(builtIn, command) && !handlers.has(command)) return builtIn[command](args);
    if (!handlers.has(command)) throw `Command ${command} not found`;
    const handler = handlers.get(command);
    return typeof handler === 'function' ? handler(args, controller) : clone(handler);
  }

  const reply = (value) =>
    JSON.stringify(value instanceof ArrayBuffer ? { bytes: base64(value) } : { ok: value === undefined ? null : value });

  const channel = {
    postMessage(text) {
      const message = JSON.parse(text);
      if (message.secret !== secret) return Promise.resolve(JSON.stringify({ err: 'This call did not come from Kelo.' }));
      calls.push({ command: message.cmd, args: message.args });
      return new Promise((resolve) => {
        try {
          Promise.resolve(answer(message.cmd, message.args)).then(
            (value) => resolve(reply(value)),
            (err) => resolve(JSON.stringify({ err: String(err) })),
          );
        } catch (err) {
          resolve(JSON.stringify({ err: String(err) }));
        }
      });
    },
  };

  const controller = {
    calls,
    // Sets the answer of a command: a value (answered as JSON), or a function of
    // (args, controller) that returns a value (an ArrayBuffer travels as bytes) or a promise,
    // or throws to reject with that sentence.
    handle(command, handler) {
      handlers.set(command, handler);
      return controller;
    },
    fail(command, reason) {
      handlers.set(command, () => {
        throw reason;
      });
      return controller;
    },
    // A command whose answer the test decides later.
    defer(command) {
      const pending = [];
      handlers.set(command, () => new Promise((resolve, reject) => pending.push({ resolve, reject })));
      return pending;
    },
    // Sends an event to every subscription of this page, as the native side does; returns how
    // many subscriptions it was sent to.
    emit(event, payload = null) {
      const pairs = [...(listeners.get(event) ?? new Map())];
      if (pairs.length) window.__keloBridge.deliver(event, JSON.stringify(payload), JSON.stringify(pairs));
      return pairs.length;
    },
    listenerCount(event) {
      return listeners.get(event)?.size ?? 0;
    },
    callsOf(command) {
      return calls.filter((c) => c.command === command);
    },
  };

  window.webkit = { messageHandlers: { kelo: channel } };
  window.__keloFakeBridge = controller;
  return controller;
}
