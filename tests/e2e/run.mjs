// Runs the end-to-end suite files side by side, each in a test environment of its own
// (scripts/test-env: a display, a sound server, a session bus and a keyring), so that no two
// Kelos share the single-instance name, the keyring's sign-in or the pipe microphone. A few run
// at once: each is a Kelo under the sanitizers with its WebKit processes.
//
//   node run.mjs [--jobs N] SUITE.test.mjs...
//
// Each file's TAP output is printed whole once it ends; the exit status is 1 when any failed.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const testEnv = path.resolve(here, '../../scripts/test-env');

const args = process.argv.slice(2);
let jobs = Math.max(1, Math.min(3, Math.floor(os.availableParallelism() / 4)));
const at = args.indexOf('--jobs');
if (at >= 0) {
  jobs = Math.max(1, Number(args[at + 1]) || 1);
  args.splice(at, 2);
}
if (process.env.KELO_E2E_JOBS) jobs = Math.max(1, Number(process.env.KELO_E2E_JOBS) || 1);
const files = args;

async function runOne(file) {
  const started = Date.now();
  const child = spawn(
    testEnv,
    [process.execPath, '--test', '--test-concurrency=1', '--test-reporter=tap', file],
    { cwd: here, stdio: ['ignore', 'pipe', 'pipe'] },
  );
  const out = [];
  child.stdout.on('data', (chunk) => out.push(chunk));
  child.stderr.on('data', (chunk) => out.push(chunk));
  const [code, signal] = await once(child, 'exit');
  const seconds = ((Date.now() - started) / 1000).toFixed(0);
  const name = path.basename(file);
  process.stdout.write(`# ---- ${name} (${seconds} s) ----\n${Buffer.concat(out)}`);
  process.stdout.write(`# ---- ${name}: ${code === 0 ? 'passed' : `failed (${code ?? signal})`}\n`);
  return code === 0;
}

const queue = [...files];
const results = [];
await Promise.all(
  Array.from({ length: Math.min(jobs, queue.length) }, async () => {
    for (let file = queue.shift(); file; file = queue.shift()) results.push(await runOne(file));
  }),
);
process.exit(results.every(Boolean) && results.length === files.length ? 0 : 1);
