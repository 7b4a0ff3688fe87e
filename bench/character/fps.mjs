// Frames the presence character draws per second, per presence state, in headless Chromium
// with software GL (run by hand, not a test):
//
//   node bench/character/fps.mjs [web/dist]
//
// Counts animation frames in which the page drew with WebGL, over 5 s per state, in the
// overlay page (its 140 px character).
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { readFileSync, statSync } from 'node:fs';
import { extname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = resolve(fileURLToPath(new URL('.', import.meta.url)), '../..');
const dist = resolve(process.argv[2] ?? join(repo, 'web/dist'));
const { chromium } = createRequire(join(repo, 'web/package.json'))('playwright-core');
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2' };
const SECONDS = 5;

function isFile(path) {
  try {
    return statSync(path).isFile();
  } catch {
    return false;
  }
}

// Runs in the page before its scripts: a bridge that answers everything with null, and a
// count of the animation frames that drew.
function instrument() {
  window.__keloBridge = {
    invoke: (cmd) => Promise.resolve(cmd === 'plugin:event|listen' ? 1 : null),
    transformCallback: () => 1,
    unregisterListener() {},
  };
  window.__frames = 0;
  let drew = false;
  for (const proto of [WebGLRenderingContext.prototype, WebGL2RenderingContext.prototype]) {
    const draw = proto.drawElements;
    proto.drawElements = function counted(...args) {
      drew = true;
      return draw.apply(this, args);
    };
  }
  const raf = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (fn) =>
    raf((t) => {
      fn(t);
      if (drew) window.__frames++;
      drew = false;
    });
}

const server = createServer((req, res) => {
  let file = join(dist, new URL(req.url, 'http://x').pathname);
  if (!isFile(file)) file = join(dist, 'index.html');
  res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' });
  res.end(readFileSync(file));
});
await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
const browser = await chromium.launch({
  executablePath: process.env.KELO_CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--enable-unsafe-swiftshader'],
});
try {
  for (const reducedMotion of ['no-preference', 'reduce']) {
    const page = await browser.newPage({ viewport: { width: 360, height: 514 }, reducedMotion });
    await page.addInitScript(instrument);
    await page.goto(`http://127.0.0.1:${server.address().port}/index.html#overlay`);
    await page.locator('.kelo-canvas canvas').waitFor();
    await page.mouse.move(5, 5);
    await page.waitForTimeout(4000);
    const row = [];
    for (const state of ['idle', 'listening', 'thinking', 'speaking', 'working', 'sleeping']) {
      await page.evaluate((s) => {
        window.__keloPresence = { bench: s };
        window.dispatchEvent(new Event('kelo-presence'));
      }, state);
      await page.waitForTimeout(3000); // past the change's settling
      const before = await page.evaluate(() => window.__frames);
      await page.waitForTimeout(SECONDS * 1000);
      const after = await page.evaluate(() => window.__frames);
      row.push(`${state} ${((after - before) / SECONDS).toFixed(1)}`);
    }
    console.log(`${reducedMotion === 'reduce' ? 'reduced motion' : 'full motion'}: ${row.join(', ')} frames/s`);
    await page.close();
  }
} finally {
  await browser.close();
  server.close();
}
