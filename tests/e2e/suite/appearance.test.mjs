// The appearance the server gives: its colours taken by the page, its icon on the main window,
// and a character of its own (an OBJ with its MTL, then a GLB) drawn in Kelo's WebKitGTK canvas
// from the files `appearance_file` serves; a character file that does not load gives Kelo's own
// character back. The fake server's replies are steered from here (POST /fake/reply); what is
// drawn is read off the display.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { after, before, test } from 'node:test';

import { KeloSession, startFakeServer, waitFor } from '../harness.mjs';
import {
  assertCleanLog,
  fakeReply,
  forgetSignIn,
  received,
  signedInMainView,
} from '../steps.mjs';

const PASSWORD = 'a look of my own';

// A theme as the server writes it: the accent and the page's tokens for both modes.
const ACCENT = '#c0392b';
const TOKENS = {
  verde: ACCENT,
  'on-verde': '#ffffff',
  'verde-soft': '#3a1512',
  'verde-hover': '#d04a3c',
  focus: '#c0392b80',
  glow: '#c0392b40',
  stone: '#1b1b1b',
  slab: '#242424',
  'slab-2': '#2e2e2e',
  rule: '#3a3a3a',
};
const THEME = { accent: ACCENT, dark: TOKENS, light: TOKENS };

// A cube: eight corners, twelve triangles.
const CORNERS = [
  [-1, -1, -1], [1, -1, -1], [1, 1, -1], [-1, 1, -1],
  [-1, -1, 1], [1, -1, 1], [1, 1, 1], [-1, 1, 1],
];
const TRIANGLES = [
  [4, 5, 6], [4, 6, 7], [1, 0, 3], [1, 3, 2], [0, 4, 7], [0, 7, 3],
  [5, 1, 2], [5, 2, 6], [7, 6, 2], [7, 2, 3], [0, 1, 5], [0, 5, 4],
];

// The cube as an OBJ whose material (in its MTL) glows magenta.
const OBJ =
  'mtllib cube.mtl\no cube\n' +
  CORNERS.map((c) => `v ${c.join(' ')}`).join('\n') +
  '\nusemtl glow\n' +
  TRIANGLES.map((t) => `f ${t.map((i) => i + 1).join(' ')}`).join('\n') +
  '\n';
const MTL = 'newmtl glow\nKa 1 0 1\nKd 1 0 1\nKe 1 0 1\n';

// The cube as a binary glTF whose material glows yellow.
function cubeGlb() {
  const positions = Buffer.from(new Float32Array(CORNERS.flat()).buffer);
  const indices = Buffer.from(new Uint16Array(TRIANGLES.flat()).buffer);
  const bin = Buffer.concat([positions, indices]);
  const gltf = {
    asset: { version: '2.0' },
    scene: 0,
    scenes: [{ nodes: [0] }],
    nodes: [{ mesh: 0 }],
    meshes: [{ primitives: [{ attributes: { POSITION: 0 }, indices: 1, material: 0 }] }],
    materials: [
      {
        pbrMetallicRoughness: { baseColorFactor: [1, 1, 0, 1], metallicFactor: 0 },
        emissiveFactor: [1, 1, 0],
        doubleSided: true,
      },
    ],
    buffers: [{ byteLength: bin.length }],
    bufferViews: [
      { buffer: 0, byteOffset: 0, byteLength: positions.length, target: 34962 },
      { buffer: 0, byteOffset: positions.length, byteLength: indices.length, target: 34963 },
    ],
    accessors: [
      { bufferView: 0, componentType: 5126, count: 8, type: 'VEC3', min: [-1, -1, -1], max: [1, 1, 1] },
      { bufferView: 1, componentType: 5123, count: 36, type: 'SCALAR' },
    ],
  };
  let json = Buffer.from(JSON.stringify(gltf));
  json = Buffer.concat([json, Buffer.alloc((4 - (json.length % 4)) % 4, 0x20)]);
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32LE(data.length, 0);
    head.write(type, 4, 'latin1');
    return Buffer.concat([head, data]);
  };
  const body = Buffer.concat([chunk('JSON', json), chunk('BIN\0', bin)]);
  const header = Buffer.alloc(12);
  header.write('glTF', 0, 'latin1');
  header.writeUInt32LE(2, 4);
  header.writeUInt32LE(12 + body.length, 8);
  return Buffer.concat([header, body]);
}

// A red square, the server's icon.
const ICON = execFileSync('convert', ['-size', '32x32', 'xc:#ff0000', 'png:-']);

let server;
let kelo;
before(async () => {
  forgetSignIn();
  server = await startFakeServer({ password: PASSWORD });
  kelo = await KeloSession.start({ name: 'appearance' });
});
after(async () => {
  await kelo?.dispose();
  await server?.stop();
});

async function serveAppearance(record) {
  await fakeReply(server, { method: 'GET', path: '/appearance', json: record });
}

async function serveFile(name, bytes, type = 'application/octet-stream') {
  await fakeReply(server, {
    method: 'GET',
    path: `/appearance/files/${name}`,
    base64: Buffer.from(bytes).toString('base64'),
    content_type: type,
  });
}

// The page asks for the appearance again when its window gains the focus.
async function refresh() {
  await kelo.driver.executeScript("window.dispatchEvent(new Event('focus'))");
}

// The share of a screenshot's pixels that `is` takes for the colour looked for (0..1). The
// scene's lights and tone mapping pale a colour, so a hue is looked for, not a value.
function share(file, is) {
  const raw = execFileSync('convert', [file, '-depth', '8', 'rgb:-'], { maxBuffer: 64 << 20 });
  let near = 0;
  for (let at = 0; at + 2 < raw.length; at += 3) if (is(raw[at], raw[at + 1], raw[at + 2])) near += 1;
  return near / (raw.length / 3);
}

// Screenshots until one shows enough of `rgb` (the character draws a moment after its files
// arrive); the last screenshot is kept under `step`.
async function drawn(step, colour, wanted) {
  await kelo.visible('.kelo-canvas canvas');
  let file;
  await waitFor(async () => {
    kelo.shot -= file ? 1 : 0;
    file = await kelo.screenshot(step);
    return wanted(share(file, colour.is));
  }, `${step}: ${colour.name} ${wanted}`);
  return file;
}

// The main window's icon as the window manager reads it (_NET_WM_ICON: width, height, then
// the ARGB pixels of each size), as numbers.
function windowIcon() {
  const found = spawnSync('xdotool', ['search', '--onlyvisible', '--name', '^Kelo$'], { encoding: 'utf8' });
  const id = found.stdout.trim().split('\n')[0];
  const prop = spawnSync('xprop', ['-id', id, '-f', '_NET_WM_ICON', '32c', ' = $0+', '_NET_WM_ICON'], {
    encoding: 'utf8',
  });
  return prop.stdout;
}

const MAGENTA = { name: 'magenta', is: (r, g, b) => r > 180 && b > 180 && r - g > 60 && b - g > 60 };
const YELLOW = { name: 'yellow', is: (r, g, b) => r > 180 && g > 180 && r - b > 50 && g - b > 50 };

test('the theme, the icon and an OBJ character with its MTL from the server', async () => {
  await serveFile('cube.obj', OBJ, 'text/plain');
  await serveFile('cube.mtl', MTL, 'text/plain');
  await fakeReply(server, {
    method: 'GET',
    path: '/appearance/icon',
    base64: ICON.toString('base64'),
    content_type: 'image/png',
  });
  await serveAppearance({
    theme: THEME,
    icon: { version: 'icon1' },
    character: {
      version: 'obj1',
      format: 'obj',
      main: 'cube.obj',
      materials: ['cube.mtl'],
      files: [
        { name: 'cube.obj', type: 'text/plain' },
        { name: 'cube.mtl', type: 'text/plain' },
      ],
    },
  });
  await signedInMainView(kelo, server.url, PASSWORD);

  // The colours.
  await waitFor(
    async () =>
      (await kelo.driver.executeScript(
        "return getComputedStyle(document.documentElement).getPropertyValue('--verde').trim()",
      )) === ACCENT,
    'the page to take the accent',
  );
  // The icon: fetched by its version, on the page and on the main window.
  await waitFor(async () => (await received(server, '/appearance/icon')).length > 0, 'the icon');
  await waitFor(
    async () => kelo.driver.executeScript("return !!document.getElementById('kelo-appearance-icon')"),
    'the page to show the icon',
  );
  // 0xffff0000: the icon's opaque red pixels.
  await waitFor(
    () => /32, 32(, 4294901760){1024}/.test(windowIcon()),
    'the window icon to be the red square',
  );

  // The character's files, each asked for by name and version, and the cube drawn.
  const files = (await received(server, '/appearance/files/')).map((r) => r.path).sort();
  assert.deepEqual([...new Set(files)], ['/appearance/files/cube.mtl', '/appearance/files/cube.obj']);
  await drawn('obj-character', MAGENTA, (s) => s > 0.002);
});

test('a GLB character replaces it', async () => {
  await serveFile('cube.glb', cubeGlb(), 'model/gltf-binary');
  await serveAppearance({
    theme: THEME,
    icon: { version: 'icon1' },
    character: {
      version: 'glb1',
      format: 'glb',
      main: 'cube.glb',
      files: [{ name: 'cube.glb', type: 'model/gltf-binary' }],
    },
  });
  await refresh();
  const file = await drawn('glb-character', YELLOW, (s) => s > 0.002);
  assert.ok(share(file, MAGENTA.is) < 0.0005, 'the OBJ character is still drawn');
});

test('a character file that does not load gives Kelo its own character back', async () => {
  await serveFile('broken.glb', 'glTF but not really a model', 'model/gltf-binary');
  await serveAppearance({
    theme: THEME,
    icon: { version: 'icon1' },
    character: {
      version: 'broken1',
      format: 'glb',
      main: 'broken.glb',
      files: [{ name: 'broken.glb', type: 'model/gltf-binary' }],
    },
  });
  await refresh();
  await waitFor(
    async () => (await received(server, '/appearance/files/broken.glb')).length > 0,
    'the broken file to be fetched',
  );
  const file = await drawn('broken-character', YELLOW, (s) => s < 0.0005);
  assert.ok(share(file, MAGENTA.is) < 0.0005);
  // Kelo's own character is drawn in the canvas again.
  assert.ok(await kelo.driver.executeScript("return !!document.querySelector('.kelo-canvas canvas')"));
});

test('the end of the automation session ends Kelo cleanly', async () => {
  await kelo.endSession();
  await kelo.waitForExit('the session ended');
  await kelo.stopDriver();
  assertCleanLog(kelo);
});
