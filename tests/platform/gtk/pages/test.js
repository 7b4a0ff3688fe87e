// Test helpers driven by tests/platform/gtk: every result goes back to the test through the bridge
// itself, as the command "report".
const ipc = window.__keloBridge;
const violations = [];
let policy = null;
document.addEventListener('securitypolicyviolation', (e) => {
  violations.push(e.violatedDirective);
  policy = e.originalPolicy;
});

function describe(value) {
  if (value instanceof ArrayBuffer) return { bytes: Array.from(new Uint8Array(value)) };
  return { ok: value === undefined ? null : value };
}

async function settle(cmd, args) {
  try {
    return describe(await ipc.invoke(cmd, args));
  } catch (e) {
    return { err: e, type: typeof e };
  }
}

window.kt = {
  // Calls each [cmd, args] in turn and reports the outcomes.
  async calls(list) {
    const results = [];
    for (const [cmd, args] of list) results.push(await settle(cmd, args));
    await ipc.invoke('report', { results });
  },
  // Calls all at once, so slow and quick answers overlap.
  async together(list) {
    const results = await Promise.all(list.map(([cmd, args]) => settle(cmd, args)));
    await ipc.invoke('report', { results });
  },
  // Subscribes to `events`; each delivery is kept. Reports the ids when subscribed.
  received: [],
  subscriptions: {},
  async listen(events) {
    for (const event of events) {
      const handler = ipc.transformCallback((e) => {
        window.kt.received.push([e.event, e.payload, typeof e.id]);
        if (e.event === 'done') ipc.invoke('report', { received: window.kt.received });
      });
      const eventId = await ipc.invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler });
      window.kt.subscriptions[event] = eventId;
    }
    await ipc.invoke('report', { listening: window.kt.subscriptions });
  },
  async unlisten(event) {
    const eventId = window.kt.subscriptions[event];
    ipc.unregisterListener(event, eventId);
    await ipc.invoke('plugin:event|unlisten', { event, eventId });
    await ipc.invoke('report', { unlistened: event });
  },
  async page() {
    // A script element made at run time is inline too: the policy refuses it.
    const inline = document.createElement('script');
    inline.textContent = 'window.inlineRan = true;';
    document.head.append(inline);
    await new Promise((resolve) => setTimeout(resolve, 0));
    await ipc.invoke('report', {
      inlineRan: window.inlineRan === true,
      violations,
      policy,
      color: getComputedStyle(document.getElementById('styled')).color,
      secure: window.isSecureContext,
      origin: location.origin,
    });
  },
  async leave(url) {
    document.getElementById('away').click();
    document.getElementById('blank').click();
    location.href = url;
    await new Promise((resolve) => setTimeout(resolve, 300));
    await ipc.invoke('report', { stayed: location.href });
  },
};
ipc.invoke('report', { booted: location.hash });
