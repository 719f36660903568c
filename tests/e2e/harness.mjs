// Starts the real program through WebKitWebDriver and hands the test a driver.
//
//   const app = await startVelmora(t);          // fresh config/data/backup folders, window `main` loaded
//   const answer = await app.invoke('app_info'); // {ok, value} or {ok: false, error}
//   await app.screenshot('home');                // saved under $VELMORA_E2E_ARTIFACTS
//   (stopped and cleaned up when the test ends)
//
// Run under a display (xvfb-run -a). VELMORA_BIN names the program (a build with VELMORA_TEST_HOOKS).
import { spawn } from 'node:child_process';
import { mkdtemp, mkdir, chmod, readdir, rm, writeFile } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Builder, By, until } from 'selenium-webdriver';

const here = path.dirname(fileURLToPath(import.meta.url));

export const BIN = process.env.VELMORA_BIN ?? path.resolve(here, '../../build/dev/velmora');
export const ARTIFACTS = process.env.VELMORA_E2E_ARTIFACTS ?? path.resolve(here, 'artifacts');
const DRIVER = process.env.VELMORA_WEBDRIVER ?? 'WebKitWebDriver';
// The limits below only bound a start, a wait or a quit that never completes: reached by a hang, never
// by a slow or loaded machine (CI may have 2 cores shared with other work, and the suite runs several
// programs at once), so they are minutes. A condition met sooner ends its wait at once.
const START_TIMEOUT_MS = 180000;
const SESSION_TIMEOUT_MS = 300000;

/**
 * How long a wait on a condition may take before the test fails. A condition met sooner ends the
 * wait at once, so this only bounds a failure: five minutes, which a slow or loaded machine does not
 * reach for one step of a test. VELMORA_E2E_WAIT_MS overrides it.
 */
export const WAIT_MS = Number(process.env.VELMORA_E2E_WAIT_MS) || 300000;
// The quit is waited for that long before the program is killed (which ends it as well).
const QUIT_TIMEOUT_MS = 10000;

/** A fresh root with config, data, backup, home and a private runtime folder (the single-instance socket). */
export async function freshDirs() {
  const root = await mkdtemp(path.join(os.tmpdir(), 'velmora-e2e-'));
  const dirs = {
    root,
    config: path.join(root, 'config'),
    data: path.join(root, 'data'),
    backup: path.join(root, 'backup'),
    home: path.join(root, 'home'),
    runtime: path.join(root, 'runtime'),
  };
  for (const dir of [dirs.config, dirs.data, dirs.backup, dirs.home, dirs.runtime]) await mkdir(dir, { recursive: true });
  await chmod(dirs.runtime, 0o700);
  return dirs;
}

/** The environment of the program: every folder it computes points inside the test's root. */
export function programEnv(dirs, extra = {}) {
  return {
    ...process.env,
    HOME: dirs.home,
    XDG_CONFIG_HOME: path.join(dirs.home, '.config'),
    XDG_DATA_HOME: path.join(dirs.home, '.local', 'share'),
    XDG_CACHE_HOME: path.join(dirs.home, '.cache'),
    XDG_RUNTIME_DIR: dirs.runtime,
    VELMORA_CONFIG_DIR: dirs.config,
    VELMORA_DATA_DIR: dirs.data,
    NO_AT_BRIDGE: '1',
    // The page asks for updates 8 s after it shows: nothing listens here, so the check fails at once
    // and no test reaches out beyond 127.0.0.1. Tests of the updates give their stand-in instead.
    VELMORA_TEST_UPDATE_URL: 'http://127.0.0.1:9',
    ...extra,
  };
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitForDriver(port, child) {
  const deadline = Date.now() + START_TIMEOUT_MS;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver ended with code ${child.exitCode}`);
    try {
      const response = await fetch(`http://127.0.0.1:${port}/status`);
      if (response.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('WebKitWebDriver did not start');
}

// Used only when the page has no bridge of its own (a build with the placeholder page): the same
// contract as ui/src/platform/bridge.ts, enough for the shell's tests.
const SHIM = `
if (!window.__velmora) {
  const pending = new Map();
  const listeners = new Map();
  let next = 1;
  window.__velmoraBridge = {
    settle(id, ok, value) { const p = pending.get(id); if (!p) return; pending.delete(id); ok ? p.resolve(value) : p.reject(value); },
    emit(name, payload) { for (const cb of listeners.get(name) ?? []) cb(payload); },
    drop(paths) { for (const cb of listeners.get('__drop') ?? []) cb(paths); },
    drag(over) { for (const cb of listeners.get('__drag') ?? []) cb(over); },
  };
  window.__velmora = {
    invoke(cmd, args = {}) {
      return new Promise((resolve, reject) => {
        const id = next++;
        pending.set(id, { resolve, reject });
        window.webkit.messageHandlers.velmora.postMessage(JSON.stringify({ id, cmd, args }));
      });
    },
    listen(name, cb) { if (!listeners.has(name)) listeners.set(name, new Set()); listeners.get(name).add(cb); return () => listeners.get(name).delete(cb); },
  };
}`;

/**
 * Starts the program (with --automation and `args`) through its own WebKitWebDriver, waits until the
 * page has loaded, and registers the clean-up with the test `t` (node:test) when given. With
 * `keepDirs` the folders outlive the program, so a second start finds what the first one left. With
 * `firstStart` the profile has no settings yet, so the onboarding assistant shows. `binary` runs another
 * copy of the program than VELMORA_BIN.
 */
export async function startVelmora(t, options = {}) {
  // The driver chooses the port of the program's inspector server by itself; with several tests
  // starting at once, two drivers can choose the same one, and the program that loses cannot be
  // reached. And the test display, busy with every other window, now and then refuses a new one.
  // Such a start is ended at once and made again, with the same folders.
  for (let attempt = 1; ; attempt++) {
    try {
      return await startOnce(t, options);
    } catch (error) {
      if (!error.startAgain || attempt >= 3) throw error;
      options = { ...options, dirs: error.dirs };
    }
  }
}

// What the driver's log says when a start was lost to the test set-up, not to the program: the
// pattern, and the error's text.
const START_LOST = [
  [/Failed to start remote inspector server.*Address already in use/, "the program's inspector port was taken"],
  [/cannot open the display/, 'the program could not open the test display'],
];

async function startOnce(t, { args = [], env = {}, dirs, keepDirs = false, firstStart = false, binary = BIN } = {}) {
  dirs = dirs ?? (await freshDirs());
  // Unless the test is about the first start, the profile has been through the onboarding assistant,
  // so that its dialog does not cover the window. A profile that already has settings keeps them.
  // (reminderDays, at its default, marks the file as current: an older one is completed from
  // config.properties.)
  if (!firstStart) {
    const onboarded = '{"onboardingDone": true, "reminderDays": 30}\n';
    await writeFile(path.join(dirs.config, 'settings.json'), onboarded, { flag: 'wx' }).catch((e) => {
      if (e.code !== 'EEXIST') throw e;
    });
  }
  const port = await freePort();
  const fullEnv = programEnv(dirs, env);
  // Its own process group, so that stop() can end the driver and the program it started together.
  const child = spawn(DRIVER, [`--port=${port}`, '--host=127.0.0.1'], {
    env: fullEnv,
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
  });
  let driverLog = '';
  child.stdout.on('data', (d) => (driverLog += d));
  child.stderr.on('data', (d) => (driverLog += d));
  let driver;
  const app = {
    dirs,
    env: fullEnv,
    get driver() {
      return driver;
    },
    get driverLog() {
      return driverLog;
    },
    /** Calls a command through the page's bridge; resolves {ok, value} or {ok: false, error}. */
    async invoke(cmd, commandArgs = {}) {
      return driver.executeAsyncScript(
        `const [cmd, args, done] = arguments;
         window.__velmora.invoke(cmd, args).then((value) => done({ ok: true, value: value ?? null }),
                                                (error) => done({ ok: false, error: String(error) }));`,
        cmd,
        commandArgs,
      );
    },
    /** Saves a PNG of the page under the artefacts folder. */
    async screenshot(name) {
      await driver.executeAsyncScript('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');
      const png = await driver.takeScreenshot();
      await mkdir(ARTIFACTS, { recursive: true });
      const file = path.join(ARTIFACTS, `${name}.png`);
      await writeFile(file, Buffer.from(png, 'base64'));
      return file;
    },
    // Idempotent: a second call (the test's own and the registered clean-up) waits for the first.
    stop() {
      stopping ??= stopNow();
      return stopping;
    },
  };
  let stopping;
  let removeDirs = !keepDirs;
  async function stopNow() {
      if (driver) {
        const quit = driver.quit().catch(() => {}); // the program may already be gone
        driver = undefined;
        // The timer is cleared once the quit is done: left running, it would hold node, and so the
        // test file, for its whole length after the last test.
        let timer;
        await Promise.race([quit, new Promise((r) => (timer = setTimeout(r, QUIT_TIMEOUT_MS)))]);
        clearTimeout(timer);
      }
      if (child.exitCode === null && child.signalCode === null) {
        const exited = new Promise((r) => {
          child.once('exit', r);
          if (child.exitCode !== null || child.signalCode !== null) r();
        });
        try {
          process.kill(-child.pid, 'SIGKILL');
        } catch {
          // already gone
        }
        await exited;
      }
      if (!removeDirs) return;
      // The web processes may still be writing their caches for a moment after the window closed.
      await rm(dirs.root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 }).catch(() => {});
  }
  if (t) t.after(() => app.stop());
  try {
    await waitForDriver(port, child);
    // The driver starts the program and connects to it: bounded, so that a start that never
    // completes fails with the driver's log instead of holding the test until the runner's limit.
    let timer;
    let watch;
    const session = new Builder()
      .usingServer(`http://127.0.0.1:${port}`)
      .withCapabilities({
        browserName: 'velmora',
        'webkitgtk:browserOptions': { binary, args: ['--automation', ...args] },
      })
      .build();
    driver = await Promise.race([
      Promise.resolve(session).finally(() => {
        clearTimeout(timer);
        clearInterval(watch);
      }),
      new Promise((_, reject) => {
        timer = setTimeout(() => {
          clearInterval(watch);
          reject(new Error('no session with the program'));
        }, SESSION_TIMEOUT_MS);
      }),
      new Promise((_, reject) => {
        watch = setInterval(() => {
          const lost = START_LOST.find(([pattern]) => pattern.test(driverLog));
          if (!lost) return;
          clearInterval(watch);
          clearTimeout(timer);
          reject(Object.assign(new Error(lost[1]), { startAgain: true, dirs }));
        }, 200);
      }),
    ]);
    await driver.manage().setTimeouts({ script: WAIT_MS });
    await driver.wait(
      () => driver.executeScript('return document.readyState === "complete" && location.href.startsWith("app://localhost/")'),
      START_TIMEOUT_MS,
    );
    await driver.executeScript(SHIM);
  } catch (error) {
    // A start made again keeps the folders the test prepared.
    if (error.startAgain) removeDirs = false;
    await app.stop();
    error.message += `\n--- WebKitWebDriver ---\n${driverLog}`;
    throw error;
  }
  return app;
}

/** The address under which the page reads a local file, as the interface builds it. */
export function assetUrl(absolutePath) {
  return (
    'asset://localhost' +
    absolutePath
      .split('/')
      .map((s) => encodeURIComponent(s).replace(/[!'()*]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase()))
      .join('/')
  );
}

/** Stores the page's language choice and reloads; resolves once the new page speaks it. */
export async function useLanguage(app, lang) {
  // The reload comes after the script has answered, and the mark tells the old page from the new one.
  await app.driver.executeScript(
    `localStorage.setItem('vlm-lang', arguments[0]); window.__e2eOldPage = true; setTimeout(() => location.reload(), 0);`,
    lang,
  );
  await app.driver.wait(
    () =>
      app.driver
        .executeScript(
          `return !window.__e2eOldPage && document.readyState === 'complete' && document.documentElement.lang === arguments[0]
            && !!document.querySelector('.product-version')`,
          lang,
        )
        .catch(() => false), // the page may be between the two documents
    START_TIMEOUT_MS,
  );
}

/** The files under a folder, as sorted "a/b/c" paths relative to it. */
export async function listTree(root) {
  const out = [];
  async function walk(dir, rel) {
    for (const entry of await readdir(dir, { withFileTypes: true })) {
      const next = rel ? `${rel}/${entry.name}` : entry.name;
      if (entry.isDirectory()) await walk(path.join(dir, entry.name), next);
      else out.push(next);
    }
  }
  await walk(root, '');
  return out.sort();
}

// The selector of the element(s) with that test id.
export function tid(id) {
  return `[data-testid="${id}"]`;
}

// The first element with that test id, once it exists.
export async function byTestId(app, id, timeout = WAIT_MS) {
  return app.driver.wait(until.elementLocated(By.css(tid(id))), timeout);
}

// The texts of every element the selector matches, read in the page in one step: lists are redrawn
// as answers arrive, so element handles taken a moment earlier may be gone.
export async function textsOf(app, selector) {
  return app.driver.executeScript(
    `return [...document.querySelectorAll(arguments[0])].map((e) => e.innerText)`,
    selector,
  );
}

// Waits until the first matching element's text (all of them, joined by line breaks, with `joined`)
// matches the pattern; gives that text. A timeout says what the page read last.
export async function waitForText(app, selector, pattern, timeout = WAIT_MS, joined = false) {
  let last = '';
  try {
    await app.driver.wait(async () => {
      const texts = await textsOf(app, selector);
      last = joined ? texts.join('\n') : (texts[0] ?? '');
      return pattern.test(last);
    }, timeout);
  } catch (error) {
    error.message += ` — ${selector} reads: ${last}`;
    throw error;
  }
  return last;
}

// The test build's hold of a job at its gates, so that a stop or a pause from the test always finds
// the job running, however fast the machine: the jobs of that name (a tool's name, or "faces",
// "takeout", "folder", "sync", "update") pass `passes` more gates, then wait, still running, until
// the stop, more passes from holdJob again, or releaseJob. A pause shows and is honoured meanwhile.
export async function holdJob(app, name, passes = 0) {
  const held = await app.invoke('test_job_hold', { name, passes });
  if (!held.ok) throw new Error(`test_job_hold: ${held.error}`);
}

export async function releaseJob(app, name) {
  const released = await app.invoke('test_job_release', { name });
  if (!released.ok) throw new Error(`test_job_release: ${released.error}`);
}

// Waits until a job of that name waits at its hold with no pass left.
export async function whenHeld(app, name, timeout = WAIT_MS) {
  let last = null;
  try {
    await app.driver.wait(async () => {
      last = (await app.invoke('test_job_hold_state', { name })).value;
      return last !== null && last.armed && last.passes === 0 && last.waiting > 0;
    }, timeout);
  } catch (error) {
    error.message += ` — the hold of ${name}: ${JSON.stringify(last)}`;
    throw error;
  }
}
