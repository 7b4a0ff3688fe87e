// What a streamed reply and listening cost in Kelo, beside the smallest WebKitGTK program
// (kelo-minimal-webkit) on the same built page (run by hand, not a test):
//
//   scripts/test-env node bench/desktop/reply_bench.mjs [build folder] [runs] [words] [gap ms]
//
// Kelo (the release build's app, driven through WebKitWebDriver as the end-to-end suite drives
// it) signs in to the fake server through a relay here, which answers each chat message itself
// with `words` text events `gap` ms apart, each carrying the wall-clock time at which it was
// written. The peer shows the built page (its sign-in view and character, set to the state Kelo
// shows while a reply streams) and reads the same stream with fetch(), writing what came into
// the page once a frame as Kelo does. In both, a word is on the screen once the frame that holds
// it is done: the first task after the animation frame callback that put it into the page. Per round, interleaved: a reply in Kelo,
// then one in the peer. It prints each program's p50 / p99 over all words, the CPU of each
// process tree while the stream ran, then the CPU while listening (Kelo: the talk button pressed,
// main and overlay windows; the peer: its one character listening), and Kelo's figure over the
// peer's for each.
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { fileURLToPath } from 'node:url';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const build = path.resolve(process.argv[2] ?? path.join(repo, 'build/release'));
const RUNS = Number(process.argv[3] ?? 5);
const WORDS = Number(process.argv[4] ?? 200);
const GAP_MS = Number(process.argv[5] ?? 40);
// Listening to no one ends after 5 s: the measure fits between the overlay shown and then.
const LISTEN_S = 3;
const SETTLE_MS = 5000; // the peer's character drawn and settled before its stream starts
const PASSWORD = 'reply bench';
const CONVERSATION = 'cccccccc-0000-4000-8000-00000000be00';

process.env.KELO_E2E_BINARY ??= path.join(build, 'app/kelo');
process.env.KELO_E2E_FAKE_SERVER ??= path.join(build, 'tools/fake-server/fake-server');
process.env.KELO_E2E_SHOTS ??= fs.mkdtempSync(path.join(os.tmpdir(), 'kelo-reply-bench-'));
const PEER = path.join(build, 'bench/desktop/kelo-minimal-webkit');
const DIST = path.join(build, 'web/dist');

const { By, KeloSession, startFakeServer, waitFor } = await import('../../tests/e2e/harness.mjs');
const { forgetSignIn, replyEnded, send, signedInMainView } = await import('../../tests/e2e/steps.mjs');

// ---- process trees ----

const TICK = 100; // USER_HZ on Linux
function tree(pid) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const fields = fs.readFileSync(`/proc/${entry}/stat`, 'utf8').split(') ').pop().split(' ');
      const parent = Number(fields[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  const out = [];
  for (const todo = [pid]; todo.length; ) {
    const p = todo.pop();
    out.push(p);
    todo.push(...(children.get(p) ?? []));
  }
  return out;
}

function cpuSeconds(pid) {
  let ticks = 0;
  for (const p of tree(pid)) {
    try {
      const fields = fs.readFileSync(`/proc/${p}/stat`, 'utf8').split(') ').pop().split(' ');
      ticks += Number(fields[11]) + Number(fields[12]);
    } catch {
      // gone meanwhile
    }
  }
  return ticks / TICK;
}

async function cpuShare(pid, seconds) {
  const before = cpuSeconds(pid);
  const start = performance.now();
  await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
  return (100 * (cpuSeconds(pid) - before)) / ((performance.now() - start) / 1000);
}

// ---- what runs in both pages ----

// Records, for each stamped word put into `root`, the time from its writing to the end of the
// frame that holds it.
function observe(root) {
  const wall = () => performance.timeOrigin + performance.now();
  const latencies = [];
  const seen = new Set();
  const observer = new MutationObserver((records) => {
    const fresh = [];
    for (const record of records) {
      const nodes = record.type === 'characterData' ? [record.target] : [...record.addedNodes];
      for (const node of nodes) {
        for (const m of (node.textContent ?? '').matchAll(/w(\d+\.\d+)x/g)) {
          if (seen.has(m[1])) continue;
          seen.add(m[1]);
          fresh.push(Number(m[1]));
        }
      }
    }
    if (!fresh.length) return;
    setTimeout(() => {
      const now = wall();
      for (const stamp of fresh) latencies.push(now - stamp);
    }, 0);
  });
  observer.observe(root, { childList: true, subtree: true, characterData: true });
  return { latencies, observer };
}

// The peer's script, served beside the built page: after the character settled it puts one
// character in the state asked for in its place (the page's presence is its modules' own, so the
// sign-in view's character is hidden, which stops its drawing, and the character kit's preview
// takes its place at its size), and for a reply reads the stream into the page and posts what it
// measured.
const peerScript = (mode) => `
${observe.toString()}
window.addEventListener('load', () => setTimeout(async () => {
  const own = document.querySelector('[data-kelo-character]');
  const size = own.getBoundingClientRect().width || 240;
  own.style.display = 'none';
  const stand = document.createElement('div');
  stand.style.cssText = 'width:' + size + 'px;height:' + size + 'px;margin:auto';
  own.after(stand);
  window.KeloCharacterKit.preview(stand, null, { size, state: ${JSON.stringify(mode === 'listen' ? 'listening' : 'thinking')} });
  for (let i = 0; i < 100 && !stand.querySelector('.kelo-character-host.drawn'); i++)
    await new Promise((resolve) => setTimeout(resolve, 50));
  await new Promise((resolve) => setTimeout(resolve, 1000));
  if (${JSON.stringify(mode)} !== 'reply') return;
  const box = document.createElement('div');
  box.style.cssText = 'position:fixed;left:16px;right:16px;bottom:16px;max-height:30%;overflow:hidden;' +
    'font:15px sans-serif;color:#222;background:#fff;padding:10px;border-radius:12px;z-index:9';
  document.body.append(box);
  const { latencies } = observe(box);
  const answer = await fetch('/chat/stream', { method: 'POST', body: '{}' });
  const reader = answer.body.pipeThrough(new TextDecoderStream()).getReader();
  let pending = '';
  let unpainted = '';
  let frame = null;
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    pending += value;
    for (let end; (end = pending.indexOf('\\n\\n')) >= 0; ) {
      const block = pending.slice(0, end);
      pending = pending.slice(end + 2);
      const event = JSON.parse(block.slice(block.indexOf('{')));
      if (event.type !== 'text') continue;
      // Written into the page once a frame, as Kelo writes it.
      unpainted += event.delta;
      frame ??= requestAnimationFrame(() => {
        frame = null;
        box.append(unpainted);
        unpainted = '';
      });
    }
  }
  setTimeout(() => fetch('/bench/peer', { method: 'POST', body: JSON.stringify(latencies) }), 300);
}, ${SETTLE_MS}));
`;

// ---- the relay in front of the fake server ----

let streamWatch = null; // {pid, started, cpu} of the program whose reply streams now
let peerResult = null;

function stampedReply(res) {
  res.socket.setNoDelay(true);
  res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
  const watch = streamWatch;
  const words = [];
  let sent = 0;
  const next = () => {
    if (sent === 0 && watch) {
      watch.cpuAtStart = cpuSeconds(watch.pid);
      watch.startedAt = performance.now();
    }
    if (sent < WORDS) {
      const word = ` w${(performance.timeOrigin + performance.now()).toFixed(3)}x`;
      words.push(word);
      res.write(`data: ${JSON.stringify({ type: 'text', delta: word })}\n\n`);
      sent += 1;
      setTimeout(next, GAP_MS);
      return;
    }
    if (watch) {
      watch.cpu = (100 * (cpuSeconds(watch.pid) - watch.cpuAtStart)) / ((performance.now() - watch.startedAt) / 1000);
      watch.done?.();
    }
    res.end(`data: ${JSON.stringify({ type: 'done', reply: words.join(''), conversation_id: CONVERSATION })}\n\n`);
  };
  next();
}

function servePeerPage(url, res) {
  const mode = url.searchParams.get('mode') ?? 'reply';
  if (url.pathname === '/peer-bench.js') {
    res.writeHead(200, { 'Content-Type': 'text/javascript' });
    res.end(peerScript(mode));
    return true;
  }
  let file = null;
  let body = null;
  if (url.pathname === '/peer.html') {
    body = fs
      .readFileSync(path.join(DIST, 'index.html'), 'utf8')
      .replace('<head>', `<head><script src="/peer-bench.js?mode=${mode}"></script>`);
  } else if (url.pathname.startsWith('/assets/') && !url.pathname.includes('..')) {
    file = path.join(DIST, url.pathname);
    if (!fs.existsSync(file)) return false;
    body = fs.readFileSync(file);
  } else {
    return false;
  }
  const types = { '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2', '.svg': 'image/svg+xml', '.png': 'image/png' };
  res.writeHead(200, { 'Content-Type': file ? (types[path.extname(file)] ?? 'application/octet-stream') : 'text/html' });
  res.end(body);
  return true;
}

async function startRelay(upstream) {
  const target = new URL(upstream);
  const relay = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://relay');
    if (req.method === 'POST' && url.pathname === '/chat/stream') {
      req.resume();
      req.on('end', () => stampedReply(res));
      return;
    }
    if (req.method === 'POST' && url.pathname === '/bench/peer') {
      const chunks = [];
      req.on('data', (c) => chunks.push(c));
      req.on('end', () => {
        peerResult?.(JSON.parse(Buffer.concat(chunks).toString()));
        res.end('{}');
      });
      return;
    }
    if (req.method === 'GET' && servePeerPage(url, res)) return;
    const up = http.request(
      { host: target.hostname, port: target.port, method: req.method, path: req.url, headers: req.headers },
      (answer) => {
        res.writeHead(answer.statusCode, answer.headers);
        answer.pipe(res);
      },
    );
    up.on('error', () => {
      if (!res.headersSent) res.writeHead(502);
      res.end();
    });
    res.on('close', () => up.destroy());
    req.pipe(up);
  });
  await new Promise((resolve) => relay.listen(0, '127.0.0.1', resolve));
  return { relay, url: `http://127.0.0.1:${relay.address().port}` };
}

// ---- one reply in each program ----

async function keloReply(kelo) {
  await kelo.driver.executeScript(`
    ${observe.toString()}
    window.__benchObserved?.observer.disconnect();
    window.__benchObserved = observe(document.querySelector('#log'));`);
  const finished = new Promise((resolve) => {
    streamWatch = { pid: kelo.pid, done: resolve };
  });
  await send(kelo, 'a streamed reply, please');
  await finished;
  await replyEnded(kelo);
  await new Promise((resolve) => setTimeout(resolve, 300));
  const latencies = await kelo.driver.executeScript('return window.__benchObserved.latencies');
  return { latencies, cpu: streamWatch.cpu };
}

async function startPeer(relayUrl, mode) {
  const child = spawn(PEER, [`${relayUrl}/peer.html?mode=${mode}`], { stdio: ['ignore', 'pipe', 'ignore'] });
  child.stdout.resume();
  return child;
}

async function stopPeer(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  await once(child, 'exit');
}

async function peerReply(relayUrl) {
  const measured = new Promise((resolve) => {
    peerResult = resolve;
  });
  const child = await startPeer(relayUrl, 'reply');
  streamWatch = { pid: child.pid };
  try {
    const latencies = await measured;
    return { latencies, cpu: streamWatch.cpu };
  } finally {
    await stopPeer(child);
  }
}

async function talkState(kelo) {
  return kelo.driver.executeScript(`
    const mic = document.querySelector('button#mic');
    return mic.classList.contains('live') ? 'listening' : mic.classList.contains('wait') ? 'busy' : 'idle';`);
}

async function keloListening(kelo) {
  await kelo.toWindow('main');
  await kelo.driver.findElement(By.css('button#mic')).click();
  await waitFor(async () => (await talkState(kelo)) === 'listening', 'the talk button to listen');
  await new Promise((resolve) => setTimeout(resolve, 700)); // the overlay shown
  const cpu = await cpuShare(kelo.pid, LISTEN_S);
  await kelo.toWindow('main');
  const still = (await talkState(kelo)) === 'listening';
  if (still) await kelo.driver.findElement(By.css('button#mic')).click();
  await waitFor(async () => (await talkState(kelo)) === 'idle', 'the turn to end');
  return still ? cpu : null;
}

async function peerListening(relayUrl) {
  const child = await startPeer(relayUrl, 'listen');
  try {
    await new Promise((resolve) => setTimeout(resolve, SETTLE_MS + 4000));
    return await cpuShare(child.pid, LISTEN_S);
  } finally {
    await stopPeer(child);
  }
}

// ---- figures ----

function quantile(values, q) {
  const sorted = [...values].sort((a, b) => a - b);
  if (!sorted.length) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}
function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length / 2;
  if (!sorted.length) return NaN;
  return sorted.length % 2 ? sorted[Math.floor(mid)] : (sorted[mid - 1] + sorted[mid]) / 2;
}
const f = (v, digits = 1) => (Number.isFinite(v) ? v.toFixed(digits) : '–');

async function main() {
  forgetSignIn();
  const server = await startFakeServer({ password: PASSWORD });
  const { relay, url } = await startRelay(server.url);
  const kelo = await KeloSession.start({ name: 'reply-bench' });
  const rows = { kelo: [], peer: [] };
  const listening = { kelo: [], peer: [] };
  try {
    await signedInMainView(kelo, url, PASSWORD);
    await new Promise((resolve) => setTimeout(resolve, 3000));
    await keloReply(kelo); // warm-up
    for (let run = 1; run <= RUNS; run += 1) {
      const k = await keloReply(kelo);
      const p = await peerReply(url);
      rows.kelo.push(k);
      rows.peer.push(p);
      console.log(
        `round ${run}: Kelo ${k.latencies.length} words p50 ${f(median(k.latencies))} p99 ${f(quantile(k.latencies, 0.99))} ms, CPU ${f(k.cpu)} %;` +
          ` peer ${p.latencies.length} words p50 ${f(median(p.latencies))} p99 ${f(quantile(p.latencies, 0.99))} ms, CPU ${f(p.cpu)} %`,
      );
    }
    for (let run = 1; run <= Math.max(1, Math.ceil(RUNS / 2)); run += 1) {
      const k = await keloListening(kelo);
      const p = await peerListening(url);
      if (k !== null) listening.kelo.push(k);
      listening.peer.push(p);
      console.log(`listening ${run}: Kelo ${k === null ? 'stopped listening by itself' : `${f(k)} %`}, peer ${f(p)} %`);
    }
  } finally {
    await kelo.dispose();
    relay.close();
    await server.stop();
    forgetSignIn();
  }
  const all = (who) => rows[who].flatMap((r) => r.latencies);
  const line = (what, a, b, unit, digits = 1) =>
    console.log(`  ${what.padEnd(44)} Kelo ${f(a, digits)} ${unit}, smallest WebKitGTK program ${f(b, digits)} ${unit}, ratio ${f(a / b, 2)}`);
  console.log(`\n${RUNS} rounds of ${WORDS} words ${GAP_MS} ms apart (${build}):`);
  line('a streamed word on the screen, p50', median(all('kelo')), median(all('peer')), 'ms');
  line('a streamed word on the screen, p99', quantile(all('kelo'), 0.99), quantile(all('peer'), 0.99), 'ms');
  line('CPU while a reply streams (median of rounds)', median(rows.kelo.map((r) => r.cpu)), median(rows.peer.map((r) => r.cpu)), '%');
  line('CPU while listening (median)', median(listening.kelo), median(listening.peer), '%');
}

await main();
