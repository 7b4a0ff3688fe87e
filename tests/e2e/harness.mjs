// The end-to-end harness: the fake assistant server, WebKitWebDriver, and a Kelo session driven
// through it. Everything it starts it stops by process id.
//
// Environment (set by the ctest entry; see tests/e2e/CMakeLists.txt):
//   KELO_E2E_BINARY       the built kelo
//   KELO_E2E_FAKE_SERVER  the built tools/fake-server
//   KELO_E2E_TRAY_HOST    the built tests/app/tray-host
//   KELO_E2E_SHOTS        the folder that receives the screenshots
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

import { Builder, By, error as webdriverError, until } from 'selenium-webdriver';

export { By, until };

const here = path.dirname(fileURLToPath(import.meta.url));

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the suite through ctest (see README)`);
  return value;
}

// How long a condition may take to come true. Generous: the suite runs under ASan on a loaded
// machine, and every wait ends as soon as its condition holds.
export const PATIENCE = 60_000;

export function shotsDir() {
  const dir = required('KELO_E2E_SHOTS');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

// The fake assistant server as a program; `password`, when given, is the only one it accepts.
// `args` are more of its arguments (a published release, say).
export async function startFakeServer({ password, args = [] } = {}) {
  const passwordArgs = password === undefined ? [] : ['--password', password];
  const child = spawn(required('KELO_E2E_FAKE_SERVER'), ['--quiet', ...passwordArgs, ...args], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = readline.createInterface({ input: child.stdout });
  const [url] = await Promise.race([
    once(lines, 'line'),
    once(child, 'exit').then(([code]) => {
      throw new Error(`the fake server ended with ${code} before it answered`);
    }),
  ]);
  return {
    url,
    // The next chat message finds its session expired.
    expireSession() {
      child.stdin.write('expire\n');
    },
    async stop() {
      if (!running(child)) return;
      child.kill('SIGTERM');
      await once(child, 'exit');
    },
  };
}

// The tests' tray host (tests/app/tray_host_main.cpp) on the suite's session bus: Kelo's tray
// registers with it as with a desktop's panel, and its menu is read and clicked through it.
export async function startTrayHost() {
  const child = spawn(required('KELO_E2E_TRAY_HOST'), [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const answers = lines[Symbol.asyncIterator]();
  const next = async () => {
    const { value, done } = await answers.next();
    if (done) throw new Error(`the tray host ended with ${child.exitCode}`);
    return value;
  };
  const first = await next();
  if (first !== 'ready') throw new Error(`the tray host said ${first}`);
  let queue = Promise.resolve();
  // One question at a time: each answer is the next line.
  const ask = (line) => {
    const answer = queue.then(() => {
      child.stdin.write(`${line}\n`);
      return next();
    });
    queue = answer.catch(() => {});
    return answer;
  };
  return {
    async has(label) {
      return (await ask(`has ${label}`)) === 'yes';
    },
    async choose(label) {
      return (await ask(`choose ${label}`)) === 'ok';
    },
    async stop() {
      if (!running(child)) return;
      child.stdin.end();
      await once(child, 'exit');
    },
  };
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitForPort(port, child, limit) {
  const end = Date.now() + limit;
  while (Date.now() < end) {
    if (!running(child)) throw new Error(`WebKitWebDriver ended with ${child.exitCode}`);
    const open = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1');
      socket.on('connect', () => {
        socket.destroy();
        resolve(true);
      });
      socket.on('error', () => resolve(false));
    });
    if (open) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`WebKitWebDriver did not listen on ${port}`);
}

function running(child) {
  return child.exitCode === null && child.signalCode === null;
}

export function processAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// Polls `check` until it returns a truthy value; the value is returned.
export async function waitFor(check, what, limit = PATIENCE) {
  const end = Date.now() + limit;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// The home folders made here go when the suite's process ends: a later session of the same
// suite may start on an earlier one's home.
const madeHomes = [];
process.on('exit', () => {
  for (const home of madeHomes) fs.rmSync(home, { recursive: true, force: true, maxRetries: 5 });
});
function madeHome(name) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), `kelo-e2e-${name}-`));
  madeHomes.push(home);
  return home;
}

// One Kelo process driven through WebKitWebDriver, with a home folder of its own (the keyring,
// the test sound server and the display are the suite's).
export class KeloSession {
  // `env` adds to the environment Kelo starts with; `prepare(home)` fills its home folder first
  // (a desktop entry, say).
  static async start({ name, home, args = [], env: more = {}, prepare }) {
    const session = new KeloSession();
    session.name = name;
    session.home = home ?? madeHome(name);
    session.log = path.join(shotsDir(), `${name}.kelo.log`);
    session.pidFile = path.join(session.home, 'kelo.pid');
    fs.rmSync(session.log, { force: true });
    fs.rmSync(session.pidFile, { force: true });
    const env = {
      ...process.env,
      KELO_AUTOMATION_HARNESS: '1',
      KELO_E2E_REAL_BINARY: required('KELO_E2E_BINARY'),
      KELO_E2E_PID_FILE: session.pidFile,
      KELO_E2E_LOG: session.log,
      HOME: session.home,
      XDG_CONFIG_HOME: path.join(session.home, '.config'),
      XDG_DATA_HOME: path.join(session.home, '.local/share'),
      XDG_CACHE_HOME: path.join(session.home, '.cache'),
      XDG_STATE_HOME: path.join(session.home, '.local/state'),
      ...more,
    };
    for (const key of ['XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'XDG_CACHE_HOME', 'XDG_STATE_HOME'])
      fs.mkdirSync(env[key], { recursive: true });
    session.env = env;
    await prepare?.(session.home);
    const port = await freePort();
    session.driverProcess = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
      env,
      stdio: ['ignore', 'ignore', 'inherit'],
    });
    await waitForPort(port, session.driverProcess, PATIENCE);
    session.driver = await new Builder()
      .usingServer(`http://127.0.0.1:${port}`)
      .withCapabilities({
        browserName: 'Kelo',
        'webkitgtk:browserOptions': {
          binary: path.join(here, 'kelo-under-test'),
          args: ['--automation', ...args],
        },
      })
      .build();
    session.pid = Number(fs.readFileSync(session.pidFile, 'utf8').trim());
    session.shot = 0;
    return session;
  }

  // The handle of each window, by its label: the address's fragment names the overlay and the
  // splash; the main window has none.
  async windowsByLabel() {
    const out = {};
    for (const handle of await this.driver.getAllWindowHandles()) {
      try {
        await this.driver.switchTo().window(handle);
        const url = new URL(await this.driver.getCurrentUrl());
        out[url.hash.replace(/^#/, '') || 'main'] = handle;
      } catch (error) {
        // The splash closes itself when the greeting ends, maybe between the two calls.
        if (!(error instanceof webdriverError.NoSuchWindowError)) throw error;
      }
    }
    return out;
  }

  async toWindow(label) {
    const windows = await waitFor(async () => {
      const found = await this.windowsByLabel();
      return found[label] ? found : null;
    }, `the ${label} window`);
    await this.driver.switchTo().window(windows[label]);
  }

  // A full-window screenshot saved as a test artefact: "<session>-<NN>-<step>.png". It is taken
  // from the display, as a person sees the window: the driver's own screenshots wait for a
  // compositing frame that Kelo's software painting never makes.
  async screenshot(step) {
    this.shot += 1;
    const file = path.join(
      shotsDir(),
      `${this.name}-${String(this.shot).padStart(2, '0')}-${step}.png`,
    );
    const r = await this.driver.manage().window().getRect();
    execFileSync('import', [
      '-window', 'root', '-crop', `${r.width}x${r.height}+${r.x}+${r.y}`, '+repage', file,
    ]);
    return file;
  }

  async find(css) {
    return this.driver.wait(until.elementLocated(By.css(css)), PATIENCE, `no ${css}`);
  }

  async visible(css) {
    const element = await this.find(css);
    await this.driver.wait(until.elementIsVisible(element), PATIENCE, `${css} never showed`);
    return element;
  }

  async textOf(css, expected) {
    const element = await this.visible(css);
    await this.driver.wait(
      async () => expected.test(await element.getText()),
      PATIENCE,
      `${css} never read ${expected}`,
    );
    return element.getText();
  }

  // Waits for Kelo's process to be gone; the log must show no sanitizer report.
  async waitForExit(what) {
    await waitFor(() => !processAlive(this.pid), `Kelo to end after ${what}`);
  }

  keloLog() {
    return fs.existsSync(this.log) ? fs.readFileSync(this.log, 'utf8') : '';
  }

  async stopDriver() {
    if (running(this.driverProcess)) {
      this.driverProcess.kill('SIGTERM');
      await once(this.driverProcess, 'exit');
    }
  }

  // Ends the automation session. Kelo quits when the harness closes its first window, so the
  // driver may find the others already gone: that is not an error here.
  async endSession() {
    if (this.ended) return;
    this.ended = true;
    await this.driver.quit().catch(() => {});
  }

  // Kelo's own log file, kept beside the screenshots as "<session>.log" (its home goes).
  keepLogFile() {
    const file = path.join(this.home, '.local/state/com.voruvudezivev.kelo/kelo.log');
    if (fs.existsSync(file)) fs.copyFileSync(file, path.join(shotsDir(), `${this.name}.log`));
  }

  // Ends whatever is still running, for a test that failed half-way.
  async dispose() {
    this.keepLogFile();
    if (!this.ended && running(this.driverProcess)) {
      this.ended = true;
      await Promise.race([
        this.driver?.quit().catch(() => {}),
        new Promise((resolve) => setTimeout(resolve, 10_000).unref()),
      ]);
    }
    if (this.pid && processAlive(this.pid)) process.kill(this.pid, 'SIGKILL');
    await this.stopDriver();
  }
}
