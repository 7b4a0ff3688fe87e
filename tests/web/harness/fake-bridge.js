// A fake of what the shell injects into every page: `window.__keloBridge` with `invoke`,
// `transformCallback` and `unregisterListener`, and the built-in event commands. Commands are
// answered from a table, events are emitted on demand, and every call is recorded.
//
// The function is self-contained (no outside references) so the browser tests can hand it to
// the browser as an init script, exactly as the shell injects its own script.
export function installFakeBridge(win = globalThis, options = {}) {
  const handlers = new Map();
  const calls = [];
  const callbacks = new Map();
  const listeners = new Map(); // event -> Map(eventId -> callback id)
  let nextCallbackId = 1;
  let nextEventId = 1;

  const clone = (value) => {
    if (value === undefined) return undefined;
    if (value instanceof ArrayBuffer) return value.slice(0);
    return JSON.parse(JSON.stringify(value));
  };

  const eventCommands = {
    'plugin:event|listen'(args) {
      if (!args || typeof args.event !== 'string' || !args.target || args.target.kind !== 'Any' || !callbacks.has(args.handler)) {
        throw new Error('invalid listen arguments');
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
    if (Object.hasOwn(eventCommands, command) && !handlers.has(command)) return eventCommands[command](args);
    if (!handlers.has(command)) throw `Command ${command} not found`;
    const handler = handlers.get(command);
    return typeof handler === 'function' ? handler(args, controller) : clone(handler);
  }

  const bridge = {
    invoke(command, args = {}) {
      calls.push({ command, args: clone(args) });
      return new Promise((resolve, reject) => {
        try {
          Promise.resolve(answer(command, args)).then(resolve, reject);
        } catch (err) {
          reject(err);
        }
      });
    },
    transformCallback(callback, once = false) {
      const id = nextCallbackId++;
      callbacks.set(id, (message) => {
        if (once) callbacks.delete(id);
        return callback(message);
      });
      return id;
    },
    unregisterListener(event, eventId) {
      const callbackId = listeners.get(event)?.get(eventId);
      listeners.get(event)?.delete(eventId);
      if (callbackId !== undefined) callbacks.delete(callbackId);
    },
  };

  const controller = {
    bridge,
    calls,
    // Sets the answer of a command: a value (answered as JSON), or a function of
    // (args, controller) that returns a value or a promise, or throws to reject.
    handle(command, handler) {
      handlers.set(command, handler);
      return controller;
    },
    // A command that rejects with the given value (a sentence, as the native side does).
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
    // Delivers an event to every listener of that name, as the native side does.
    emit(event, payload = null) {
      let delivered = 0;
      for (const [eventId, callbackId] of [...(listeners.get(event) ?? new Map())]) {
        const callback = callbacks.get(callbackId);
        if (!callback) continue;
        callback({ event, id: eventId, payload: clone(payload) });
        delivered++;
      }
      return delivered;
    },
    listenerCount(event) {
      return listeners.get(event)?.size ?? 0;
    },
    callbackCount() {
      return callbacks.size;
    },
    callsOf(command) {
      return calls.filter((c) => c.command === command);
    },
  };

  for (const [command, handler] of Object.entries(options.commands ?? {})) handlers.set(command, handler);
  win.__keloBridge = bridge;
  win.__keloFakeBridge = controller;
  return controller;
}
