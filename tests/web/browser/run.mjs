// Browser tests of the built page: Debian's chromium, headless, drives the built page (the
// build's web/dist, or web/dist by default) served from 127.0.0.1 under the app's content
// security policy, with the shell's own bridge script injected the way the shell injects it,
// over a fake of its native end. Any console error, page error or policy violation fails the run.
//
//   node tests/web/browser/run.mjs [dist folder] [screenshot folder]
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { installFakeNative } from '../harness/fake-native.js';
import { mainViewChecks } from './main-view.mjs';
import { checkSettingsViews } from './settings-views.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));
const repo = resolve(here, '../../..');
const dist = resolve(process.argv[2] ?? join(repo, 'web/dist'));
const shots = resolve(process.argv[3] ?? process.env.KELO_WEB_SHOTS ?? join(repo, 'build/web-shots'));
const { chromium } = createRequire(join(repo, 'web/package.json'))('playwright-core');

// The policy the shell sends with the page, read from where it is compiled in (the string
// literals of `kCsp`), plus the script sources the shell adds for a document.
export function shippedPolicy(source = readFileSync(join(repo, 'config/config.cpp'), 'utf8')) {
  const start = source.search(/\bkCsp\s*=/);
  if (start < 0) throw new Error('config/config.cpp holds no kCsp');
  // The literals up to the statement's end: the first semicolon outside a string.
  const parts = [];
  for (let i = source.indexOf('=', start) + 1; i < source.length && source[i] !== ';'; i++) {
    if (source[i] !== '"') continue;
    let text = '';
    for (i++; source[i] !== '"'; i++) text += source[i] === '\\' ? source[++i] : source[i];
    parts.push(text);
  }
  const policy = parts.join('');
  if (!policy.startsWith('default-src')) throw new Error(`kCsp reads as ${JSON.stringify(policy)}`);
  return `${policy}; script-src 'self'`;
}
export const CSP = shippedPolicy();

// The shell's injected script, with a secret of this run as the shell gives each window its own.
const CALL_SECRET = 'browser-test-secret';
const BRIDGE_SCRIPT = readFileSync(join(repo, 'src/platform/gtk/bridge.js'), 'utf8').replace('@KELO_CALL_SECRET@', CALL_SECRET);

const CHROMIUM_FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--enable-unsafe-swiftshader',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

// Serves the built files as the shell does: an unknown path gets the page document, and only
// the document carries the policy.
function serve(root) {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    let file = normalize(join(root, path));
    if (!file.startsWith(root + sep) || !isFile(file)) file = join(root, 'index.html');
    const type = TYPES[extname(file)] ?? 'application/octet-stream';
    const headers = { 'Content-Type': type, 'Cache-Control': 'no-store' };
    if (type.startsWith('text/html')) headers['Content-Security-Policy'] = CSP;
    res.writeHead(200, headers);
    res.end(readFileSync(file));
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(server)));
}

function isFile(path) {
  try {
    return statSync(path).isFile();
  } catch {
    return false;
  }
}

// The native side of the scenario, run inside the page by the fake bridge: one account, whose
// session starts signed out.
function scenario() {
  const bridge = window.__keloFakeBridge;
  const server = 'https://kelo.example.org';
  let session = null;
  bridge
    .handle('session', () => (session ? { server_url: session } : null))
    .handle('default_server', server)
    .handle('get_prefs', () => ({ last_seen: null, hotkey: 'CommandOrControl+Shift+Space', last_server: session }))
    .handle('check_update', null)
    .handle('set_native_presence', null)
    .handle('user_info', { agent_name: 'Kelo', user_name: 'Ada' })
    .handle('appearance', () => {
      if (!session) throw 'Sign in to Kelo first.';
      return { character: null, icon: null, theme: null };
    })
    .handle('appearance_icon', () => new ArrayBuffer(0))
    .handle('sign_in', (args) => {
      if (args.email !== 'ada@example.org' || args.password !== 'right horse') throw 'That email or password is incorrect.';
      session = server;
      return { server_url: server };
    })
    .handle('sign_out', () => {
      session = null;
      setTimeout(() => bridge.emit('session-expired'), 0);
      return null;
    });
  bridge.endSession = () => {
    session = null;
    bridge.emit('session-expired');
  };
}

function watchPolicy() {
  window.__keloViolations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__keloViolations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
}

const results = [];
async function check(name, body) {
  try {
    await body();
    results.push([name, null]);
    console.log(`ok   ${name}`);
  } catch (err) {
    results.push([name, err]);
    console.log(`FAIL ${name}\n     ${String(err?.message ?? err).split('\n').join('\n     ')}`);
  }
}

function expectEqual(actual, expected, what) {
  if (JSON.stringify(actual) !== JSON.stringify(expected)) {
    throw new Error(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
  }
}

// Counts the pixels of a screenshot that the scene drew: bright ones (eyes, glow, arcs) and any
// that differ from the image's corner (the page behind the transparent canvas).
async function countDrawn(page, png) {
  return page.evaluate(async (b64) => {
    const img = new Image();
    img.src = `data:image/png;base64,${b64}`;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.width;
    c.height = img.height;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    const { data } = g.getImageData(0, 0, c.width, c.height);
    const [r0, g0, b0] = data;
    let bright = 0;
    let drawn = 0;
    for (let i = 0; i < data.length; i += 4) {
      if (Math.max(data[i], data[i + 1], data[i + 2]) > 170) bright++;
      if (Math.abs(data[i] - r0) + Math.abs(data[i + 1] - g0) + Math.abs(data[i + 2] - b0) > 30) drawn++;
    }
    return { bright, drawn };
  }, png.toString('base64'));
}

async function openPage(context, url, problems, setup = null) {
  const page = await context.newPage();
  if (setup) await page.addInitScript(setup);
  page.on('console', (msg) => {
    if (msg.type() === 'error') problems.push(`console error: ${msg.text()}`);
  });
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('requestfailed', (req) => problems.push(`request failed: ${req.url()} ${req.failure()?.errorText}`));
  await page.goto(url);
  return page;
}

async function main() {
  if (!isFile(join(dist, 'index.html'))) throw new Error(`no built page in ${dist} (run the page build first)`);
  mkdirSync(shots, { recursive: true });
  const server = await serve(dist);
  const origin = `http://127.0.0.1:${server.address().port}`;
  const profile = mkdtempSync(join(tmpdir(), 'kelo-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.KELO_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: { width: 440, height: 700 },
    deviceScaleFactor: 1,
  });
  await context.addInitScript(installFakeNative, CALL_SECRET);
  await context.addInitScript({ content: BRIDGE_SCRIPT });
  await context.addInitScript(scenario);
  await context.addInitScript(watchPolicy);

  try {
    const problems = [];
    const page = await openPage(context, `${origin}/index.html`, problems);
    const calls = (command) => page.evaluate((c) => window.__keloFakeBridge.callsOf(c).map((x) => x.args), command);

    await check('boots into the sign-in view', async () => {
      await page.locator('#go').waitFor();
      expectEqual(await page.locator('h1').textContent(), 'Sign in to Kelo', 'title');
      expectEqual(await page.locator('#url').getAttribute('placeholder'), 'kelo.example.org', 'address placeholder');
      expectEqual(await page.locator('#server-hint').textContent(), "Leave empty to use Kelo's hosted service.", 'hint');
      expectEqual(await page.evaluate(() => document.activeElement?.id), 'email', 'focused field');
    });

    await check('the page fonts come from the app', async () => {
      await page.evaluate(() => document.fonts.ready);
      const families = await page.evaluate(() => {
        const loaded = new Set();
        for (const face of document.fonts) if (face.status === 'loaded') loaded.add(face.family.replace(/"/g, ''));
        return [...loaded].sort();
      });
      expectEqual(families, ['DM Sans', 'Manrope'], 'loaded font families');
      const heading = await page.locator('h1').evaluate((el) => getComputedStyle(el).fontFamily);
      if (!heading.startsWith('Manrope')) throw new Error(`heading font is ${heading}`);
    });

    await check('the style sheet gives the sign-in view its look', async () => {
      const look = await page.evaluate(() => {
        const css = (sel, prop) => getComputedStyle(document.querySelector(sel)).getPropertyValue(prop);
        return {
          ground: css('body', 'background-color'),
          button: css('#go', 'background-color'),
          stage: [css('.signin .kelo-stage', 'width'), css('.signin .kelo-stage', 'height')],
          updateStatusHidden: css('.update-status', 'display'),
        };
      });
      expectEqual(look, {
        ground: 'rgb(16, 17, 20)',
        button: 'rgb(199, 185, 243)',
        stage: ['240px', '205px'],
        updateStatusHidden: 'none',
      }, 'computed styles');
      await page.locator('.kelo-character-host').waitFor();
      await page.screenshot({ path: join(shots, 'signin.png') });
    });

    await check('a wrong password is shown and the form can be sent again', async () => {
      await page.fill('#email', 'ada@example.org');
      await page.fill('#pw', 'wrong');
      await page.click('#go');
      await page.locator('#err:not([hidden])').waitFor();
      expectEqual(await page.locator('#err').textContent(), 'That email or password is incorrect.', 'error line');
      expectEqual(await page.locator('#go').isEnabled(), true, 'button enabled');
      expectEqual(await page.locator('#go').textContent(), 'Sign in', 'button text');
      await page.screenshot({ path: join(shots, 'signin-error.png') });
    });

    await check('the server address opens into view, and its refusal shows under it', async () => {
      for (const size of [{ width: 440, height: 700 }, { width: 360, height: 480 }, { width: 1400, height: 1000 }]) {
        const small = await openPage(context, `${origin}/index.html`, problems, () => {
          window.__keloFakeBridge.handle('sign_in', () => {
            throw "That isn't a valid server address. Check it for typing mistakes.";
          });
        });
        await small.setViewportSize(size);
        await small.locator('#go').waitFor();
        const mark = await small.locator('#server-pick summary').evaluate((el) => getComputedStyle(el, '::before').width);
        expectEqual(mark, '6px', 'disclosure mark');
        await small.click('#server-pick summary');
        await small.waitForFunction(() => {
          const r = document.querySelector('#url').getBoundingClientRect();
          return r.top >= 0 && r.bottom <= window.innerHeight;
        });
        await small.fill('#url', 'not a server');
        await small.fill('#email', 'ada@example.org');
        await small.fill('#pw', 'pw');
        await small.click('#go');
        await small.locator('#url-err:not([hidden])').waitFor();
        const at = await small.evaluate(() => {
          const field = document.querySelector('#url').getBoundingClientRect();
          const line = document.querySelector('#url-err').getBoundingClientRect();
          return { gap: line.top - field.bottom, inView: line.bottom <= window.innerHeight && line.top >= 0, left: line.left - field.left };
        });
        if (!(at.gap >= 0 && at.gap <= 16 && at.inView && Math.abs(at.left) <= 1)) throw new Error(`the refusal is not under the field at ${size.width}x${size.height}: ${JSON.stringify(at)}`);
        await small.screenshot({ path: join(shots, `signin-address-error-${size.width}x${size.height}.png`) });
        problems.push(...(await small.evaluate(() => window.__keloViolations)).map((v) => `policy violation: ${v}`));
        await small.close();
      }
    });

    await check('signing in shows the main view', async () => {
      await page.fill('#pw', 'right horse');
      await page.click('#go');
      await page.locator('#agent').waitFor();
      expectEqual((await calls('sign_in')).at(-1), { serverUrl: '', email: 'ada@example.org', password: 'right horse' }, 'sign_in arguments');
      await page.screenshot({ path: join(shots, 'main.png') });
    });

    await check('an ended session goes back to the sign-in view and tears the main view down', async () => {
      await page.evaluate(() => window.__keloFakeBridge.endSession());
      await page.locator('#go').waitFor();
      await page.waitForFunction(() => window.__keloFakeBridge.listenerCount('update-progress') === 1);
      expectEqual(await page.locator('#agent').count(), 0, 'main view gone');
    });

    await check('the tray follows the shown presence', async () => {
      const sent = await calls('set_native_presence');
      if (sent.length === 0) throw new Error('set_native_presence was never sent');
      expectEqual(sent[0], { state: 'idle', reducedMotion: false }, 'first presence');
      if (!sent.some((s) => s.state === 'thinking')) throw new Error(`signing in was not mirrored: ${JSON.stringify(sent)}`);
    });

    for (const hash of ['#overlay', '#splash']) {
      await check(`the ${hash.slice(1)} window starts without the main window's boot`, async () => {
        const small = await openPage(context, `${origin}/index.html${hash}`, problems);
        await small.locator('.kelo-stage .kelo-character-host').waitFor();
        const used = await small.evaluate(() => window.__keloFakeBridge.calls.map((c) => c.command));
        if (used.includes('set_native_presence') || used.includes('default_server')) {
          throw new Error(`unexpected commands: ${used.join(', ')}`);
        }
        await small.screenshot({ path: join(shots, `${hash.slice(1)}.png`) });
        problems.push(...(await small.evaluate(() => window.__keloViolations)).map((v) => `policy violation: ${v}`));
        await small.close();
      });
    }

    await check('the character is drawn, not a blank canvas', async () => {
      const scene = await openPage(context, `${origin}/index.html`, problems);
      await scene.locator('.kelo-canvas canvas').waitFor();
      // Until its first frame the stage shows the logo, in the middle of the stage.
      const waiting = await scene.locator('.signin .kelo-character-host').evaluate((el) => {
        if (el.classList.contains('drawn')) return 'drawn already';
        const after = getComputedStyle(el, '::after');
        return { logo: after.backgroundImage.startsWith('url('), width: after.width };
      });
      if (waiting !== 'drawn already') expectEqual(waiting, { logo: true, width: '64px' }, 'the logo while the scene builds');
      await scene.waitForTimeout(1500);
      const stage = scene.locator('.signin .kelo-stage');
      await scene.locator('.signin .kelo-character-host.drawn').waitFor();
      const logo = await scene.locator('.signin .kelo-character-host').evaluate((el) => getComputedStyle(el, '::after').content);
      expectEqual(logo, 'none', 'no logo over the drawn character');
      const counts = await countDrawn(scene, await stage.screenshot());
      if (counts.bright < 60 || counts.drawn < 1500) throw new Error(`too little drawn: ${JSON.stringify(counts)}`);
      await stage.screenshot({ path: join(shots, 'character.png') });
      problems.push(...(await scene.evaluate(() => window.__keloViolations)).map((v) => `policy violation: ${v}`));
      await scene.close();
    });

    await check('the splash asks to be shown once its character is ready', async () => {
      const splash = await openPage(context, `${origin}/index.html#splash`, problems, () => {
        window.__keloFakeBridge.handle('greeting_ready', null).handle('finish_greeting', null);
        window.addEventListener('kelo-character-ready', () => {
          window.__keloReadyAt = window.__keloFakeBridge.calls.length;
        });
      });
      await splash.waitForFunction(() => window.__keloFakeBridge.callsOf('greeting_ready').length === 1);
      expectEqual(await splash.evaluate(() => typeof window.__keloReadyAt), 'number', 'character ready first');
      await splash.waitForFunction(() => window.__keloFakeBridge.callsOf('finish_greeting').length === 1, null, { timeout: 10_000 });
      expectEqual(await splash.evaluate(() => document.body.classList.contains('splash-leaving')), true, 'leaving');
      await splash.close();
    });

    await check('the character exports as binary glTF without lights, and previews again', async () => {
      const kitPage = await openPage(context, `${origin}/index.html`, problems);
      await kitPage.locator('.kelo-canvas canvas').waitFor();
      const exported = await kitPage.evaluate(async () => {
        let answers = [];
        window.addEventListener('kelo-exported', (e) => answers.push(e.detail.url));
        window.addEventListener('kelo-export-failed', () => answers.push('failed'));
        const wait = (ms) => new Promise((r) => setTimeout(r, ms));
        // The scene listens once it is built; until then a request is not heard.
        const deadline = performance.now() + 20_000;
        while (answers.length === 0 && performance.now() < deadline) {
          window.dispatchEvent(new Event('kelo-export'));
          await wait(500);
        }
        await wait(1000);
        answers = [];
        window.dispatchEvent(new Event('kelo-export'));
        window.dispatchEvent(new Event('kelo-export'));
        while (answers.length === 0 && performance.now() < deadline) await wait(50);
        await wait(1000);
        const bytes = new Uint8Array(await (await fetch(answers[0])).arrayBuffer());
        const view = new DataView(bytes.buffer);
        const jsonLength = view.getUint32(12, true);
        const json = JSON.parse(new TextDecoder().decode(bytes.subarray(20, 20 + jsonLength)));
        return {
          answers: answers.length,
          magic: new TextDecoder().decode(bytes.subarray(0, 4)),
          names: (json.nodes ?? []).map((n) => n.name).filter(Boolean),
          lights: JSON.stringify(json).includes('KHR_lights_punctual'),
          meshes: (json.meshes ?? []).length,
          url: answers[0],
        };
      });
      expectEqual([exported.answers, exported.magic, exported.lights], [1, 'glTF', false], 'one GLB without lights');
      if (!exported.names.includes('KeloAsset') || exported.meshes < 5) throw new Error(`export holds ${JSON.stringify(exported)}`);

      const measured = await kitPage.evaluate(async (url) => {
        const el = document.createElement('div');
        el.style.cssText = 'position:fixed;left:0;top:0;width:280px;height:280px;z-index:9';
        document.body.appendChild(el);
        const handle = await window.KeloCharacterKit.preview(el, { format: 'glb', version: 'x1', main: 'kelo.glb', files: { 'kelo.glb': url } });
        const result = await handle.result;
        handle.setRotation(-90);
        return { triangles: result.triangles, clips: result.clips, swatches: result.swatches.length, accent: result.theme?.dark?.verde };
      }, exported.url);
      if (!(measured.triangles > 1000) || measured.swatches < 1 || !/^#[0-9a-f]{6}$/.test(measured.accent ?? '')) {
        throw new Error(`measured ${JSON.stringify(measured)}`);
      }
      expectEqual(measured.clips, [], 'clips');
      await kitPage.waitForTimeout(1000);
      await kitPage.screenshot({ path: join(shots, 'kit-preview.png') });
      problems.push(...(await kitPage.evaluate(() => window.__keloViolations)).map((v) => `policy violation: ${v}`));
      await kitPage.close();
    });

    await check('a custom model loads only its own files', async () => {
      const kitPage = await openPage(context, `${origin}/index.html#overlay`, problems);
      const outside = [];
      kitPage.on('request', (req) => {
        const url = req.url();
        if (!url.startsWith(origin) && !url.startsWith('blob:') && !url.startsWith('data:')) outside.push(url);
      });
      await kitPage.locator('.kelo-character-host').waitFor();
      const measured = await kitPage.evaluate(async () => {
        const png = await new Promise((resolve) => {
          const c = document.createElement('canvas');
          c.width = 4;
          c.height = 4;
          const g = c.getContext('2d');
          g.fillStyle = '#d02020';
          g.fillRect(0, 0, 4, 4);
          c.toBlob(resolve, 'image/png');
        });
        const url = (text, type) => URL.createObjectURL(new Blob([text], { type }));
        const files = {
          'kelo.obj': url(
            'mtllib https://cdn.example.net/kelo.mtl\nv -1 -1 0\nv 1 -1 0\nv 1 1 0\nv -1 1 0\nvt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\n' +
              'usemtl body\nf 1/1 2/2 3/3\nusemtl remote\nf 1/1 3/3 4/4\n',
            'model/obj',
          ),
          'kelo.mtl': url('newmtl body\nKd 1 1 1\nmap_Kd textures/Body.PNG\nnewmtl remote\nKd 1 1 1\nmap_Kd https://cdn.example.net/evil.png\n', 'text/plain'),
          'body.png': URL.createObjectURL(png),
        };
        const el = document.createElement('div');
        el.style.cssText = 'position:fixed;left:0;top:0;width:150px;height:150px';
        document.body.appendChild(el);
        const handle = await window.KeloCharacterKit.preview(el, { format: 'obj', version: 'o1', main: 'kelo.obj', materials: ['kelo.mtl'], files });
        const result = await handle.result;
        await new Promise((r) => setTimeout(r, 800));
        return { triangles: result.triangles, top: result.swatches[0]?.hex };
      });
      expectEqual(measured.triangles, 2, 'triangles');
      expectEqual(outside, [], 'requests outside the page');
      problems.push(...(await kitPage.evaluate(() => window.__keloViolations)).map((v) => `policy violation: ${v}`));
      await kitPage.close();
    });

    await check('reduced motion reaches the tray and stops the page animations', async () => {
      await page.emulateMedia({ reducedMotion: 'reduce' });
      await page.waitForFunction(() =>
        window.__keloFakeBridge.callsOf('set_native_presence').some((c) => c.args.reducedMotion === true),
      );
      const splash = await context.newPage();
      await splash.emulateMedia({ reducedMotion: 'reduce' });
      await splash.goto(`${origin}/index.html#splash`);
      await splash.locator('.splash-card').waitFor();
      expectEqual(await splash.locator('.splash-card').evaluate((el) => getComputedStyle(el).animationName), 'none', 'splash animation');
      expectEqual(await splash.locator('.splash-card').evaluate((el) => getComputedStyle(el).opacity), '1', 'splash opacity');
      await splash.close();
    });

    await check('a bridge that never answers ends in the start failure view', async () => {
      const broken = await openPage(context, `${origin}/index.html`, problems, () => {
        window.__keloFakeBridge.handle('session', () => {
          throw 'The bridge is not answering.';
        });
      });
      await broken.locator('#retry').waitFor({ timeout: 15_000 });
      expectEqual(await broken.locator('.error').textContent(), 'The bridge is not answering.', 'error text');
      const sessionCalls = await broken.evaluate(() => window.__keloFakeBridge.callsOf('session').length);
      expectEqual(sessionCalls, 21, 'session asked by the appearance refresh once and by boot 20 times');
      await broken.screenshot({ path: join(shots, 'start-failure.png') });
      problems.push(...(await broken.evaluate(() => window.__keloViolations)).map((v) => `policy violation: ${v}`));
      await broken.close();
    });

    await mainViewChecks({ context, origin, shots, check, expectEqual, openPage, problems });
    await checkSettingsViews({ context, origin, check, shots, problems, openPage, expectEqual });

    await check('no console error, page error or policy violation', async () => {
      problems.push(...(await page.evaluate(() => window.__keloViolations)).map((v) => `policy violation: ${v}`));
      if (problems.length) throw new Error(problems.join('\n'));
    });
  } finally {
    await context.close();
    server.close();
    rmSync(profile, { recursive: true, force: true });
  }

  const failed = results.filter(([, err]) => err).length;
  console.log(`\nscreenshots in ${shots}`);
  console.log(`${results.length - failed} passed, ${failed} failed`);
  process.exitCode = failed ? 1 : 0;
}

main().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});
