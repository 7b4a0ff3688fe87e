import { expect, test } from 'vitest';
import { fakeBridge, load, settle } from '../harness/page.js';

async function setup(openUrl = null) {
  const bridge = fakeBridge({ open_url: openUrl });
  const { interceptLinks } = await load('links.js');
  const errors = [];
  interceptLinks((text) => errors.push(text));
  document.body.innerHTML = `
    <a id="web" href="https://example.org/x"><span id="inner">docs</span></a>
    <a id="plain" href="http://example.org/">plain</a>
    <a id="local" href="#settings">local</a>
    <a id="mail" href="mailto:a@example.org">mail</a>`;
  return { bridge, errors };
}

function click(id, init = {}) {
  const event = new MouseEvent(init.type ?? 'click', { bubbles: true, cancelable: true, button: init.button ?? 0 });
  document.getElementById(id).dispatchEvent(event);
  return event;
}

test.each([
  ['a click', 'web', {}, true, ['https://example.org/x']],
  ['a click on an element inside the link', 'inner', {}, true, ['https://example.org/x']],
  ['a plain http link', 'plain', {}, true, ['http://example.org/']],
  ['a middle click', 'web', { type: 'auxclick', button: 1 }, true, ['https://example.org/x']],
  ['a right click', 'web', { type: 'auxclick', button: 2 }, true, []],
  ['a page-local link', 'local', {}, false, []],
  ['a mail link', 'mail', {}, false, []],
])('%s', async (_name, id, init, prevented, opened) => {
  const { bridge } = await setup();
  const event = click(id, init);
  await settle();
  expect(event.defaultPrevented).toBe(prevented);
  expect(bridge.callsOf('open_url').map((c) => c.args.url)).toEqual(opened);
});

test('a link that cannot be opened is reported, and the view never navigates', async () => {
  const { bridge, errors } = await setup();
  bridge.fail('open_url', "Couldn't open your browser. The link is https://example.org/x");
  const event = click('web');
  await settle();
  expect(event.defaultPrevented).toBe(true);
  expect(errors).toEqual(["Couldn't open your browser. The link is https://example.org/x"]);
});

test('installing twice opens a link once', async () => {
  const { bridge } = await setup();
  const { interceptLinks } = await load('links.js');
  interceptLinks(() => {});
  click('web');
  await settle();
  expect(bridge.callsOf('open_url')).toHaveLength(1);
});
