// Injected at document start into every page of kelo://app/ (top frame only). It is the page's
// one road to the native side:
//   window.__keloBridge.invoke(cmd, args)            -> Promise of the command's answer; a failed
//                                                    command rejects with its text (a string).
//                                                    Raw bytes arrive as an ArrayBuffer.
//   window.__keloBridge.transformCallback(fn, once)  -> numeric callback id
//   window.__keloBridge.unregisterListener(event, eventId)
// Events: invoke("plugin:event|listen", {event, target: {kind: "Any"}, handler: callbackId})
// resolves with an eventId; the callback then receives {event, id: eventId, payload}.
// invoke("plugin:event|unlisten", {event, eventId}) ends the subscription.
(function () {
  'use strict';
  if (window.__keloBridge) return;
  const channel = window.webkit && window.webkit.messageHandlers &&
    window.webkit.messageHandlers.kelo;
  // Given to this script alone, a new one for every window: a frame of another origin that
  // reaches the channel cannot prove that its call comes from here.
  const secret = '@KELO_CALL_SECRET@';
  const callbacks = new Map();
  const listeners = new Map(); // event -> Map(eventId -> callbackId)
  const removed = new Set(); // eventIds unregistered here, perhaps before the native side knows
  let nextCallback = 1;

  function transformCallback(callback, once) {
    const id = nextCallback++;
    callbacks.set(id, function (value) {
      if (once) callbacks.delete(id);
      if (typeof callback === 'function') return callback(value);
      return undefined;
    });
    return id;
  }

  function bytesOf(base64) {
    const text = atob(base64);
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    return bytes.buffer;
  }

  function remember(event, eventId, callbackId) {
    if (typeof eventId !== 'number') return;
    let table = listeners.get(event);
    if (!table) listeners.set(event, (table = new Map()));
    table.set(eventId, callbackId);
  }

  function invoke(cmd, args) {
    if (args === undefined || args === null) args = {};
    if (!channel) return Promise.reject('Kelo\u2019s bridge is not available in this page.');
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args, secret: secret });
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return channel.postMessage(message).then(
      function (raw) {
        const answer = JSON.parse(raw);
        if (Object.prototype.hasOwnProperty.call(answer, 'err')) throw answer.err;
        if (Object.prototype.hasOwnProperty.call(answer, 'bytes')) return bytesOf(answer.bytes);
        if (cmd === 'plugin:event|listen') remember(args.event, answer.ok, args.handler);
        return answer.ok;
      },
      function (e) {
        throw (e && e.message) ? e.message : String(e);
      });
  }

  function unregisterListener(event, eventId) {
    removed.add(eventId);
    const table = listeners.get(event);
    if (!table) return;
    const callbackId = table.get(eventId);
    table.delete(eventId);
    if (callbackId !== undefined) callbacks.delete(callbackId);
  }

  // Called by the native side with the event's name, its payload as JSON text and the
  // [eventId, callbackId] pairs of this page's subscriptions to it, as JSON text.
  function deliver(event, payloadText, pairsText) {
    const payload = JSON.parse(payloadText);
    const pairs = JSON.parse(pairsText);
    for (const pair of pairs) {
      const eventId = pair[0];
      if (removed.has(eventId)) continue;
      const callback = callbacks.get(pair[1]);
      if (!callback) continue;
      try {
        callback({ event: event, id: eventId, payload: payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  Object.defineProperty(window, '__keloBridge', {
    value: Object.freeze({
      invoke: invoke,
      transformCallback: transformCallback,
      unregisterListener: unregisterListener,
      deliver: deliver,
    }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
