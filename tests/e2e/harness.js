// End-to-end harness: a private X display (Xvfb) with a light window manager
// (openbox), the real host started on it, and a remote control for the page.
//
// The host's test build runs one extra start-up script named by
// ORVANE_TEST_SCRIPT. The script written here polls a small HTTP server of the
// test for jobs (async function bodies that get the bridge internals as `I`),
// runs them in the page and posts the results back; it also posts events
// (`emit`) such as hotkey reports, which the test reads in the order the page
// emitted them. Only node built-ins and the X tools are used.

import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, chmodSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../..');
export const hostBin = process.env.ORVANE_HOST_BIN || path.join(repoRoot, 'build-ci/host/orvane-overlay');
export const resultsDir = path.join(repoRoot, 'test-results', 'e2e');
// The host with two test seams (host/tests/test_host.cpp): it tells its
// bridge token on standard output, and its window.title query throws.
export const testHostBin = process.env.ORVANE_TEST_HOST_BIN || path.join(path.dirname(hostBin), 'tests', 'orvane-test-host');

export const WINDOW_TITLE = 'orvane-overlay';

// The backend the pages are built for (build-settings.json's default).
const pageBackend = JSON.parse(readFileSync(path.join(repoRoot, 'build-settings.json'), 'utf8')).backend_url;

// The stand-in that devstack_start exported, which scenarios that sign in
// need: { backendUrl, websiteUrl, password, pgUrl, dataDir }. Without it (or
// with one the pages are not built for) it throws, so such a scenario fails
// rather than proving nothing.
export function standIn() {
  const env = process.env;
  const wanted = ['ORVANE_WEBSITE_URL', 'DEVSTACK_DEMO_PASSWORD', 'DEVSTACK_PGURL', 'DEVSTACK_DATA_DIR'];
  const missing = wanted.filter((name) => !env[name]);
  if (env.ORVANE_BACKEND_URL !== pageBackend || missing.length > 0) {
    const found = env.ORVANE_BACKEND_URL ? `ORVANE_BACKEND_URL is ${env.ORVANE_BACKEND_URL}` : 'ORVANE_BACKEND_URL is not set';
    throw new Error(
      `needs the stand-in the pages are built for (${pageBackend}): run after devstack_start, as scripts/test does ` +
        `(${[found, ...missing.map((name) => `${name} is not set`)].join('; ')})`,
    );
  }
  return {
    backendUrl: env.ORVANE_BACKEND_URL,
    websiteUrl: env.ORVANE_WEBSITE_URL,
    password: env.DEVSTACK_DEMO_PASSWORD,
    pgUrl: env.DEVSTACK_PGURL,
    dataDir: env.DEVSTACK_DATA_DIR,
  };
}
export const SCREEN = { width: 1280, height: 800 };

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `probe` until it returns a value other than undefined/false, or
// throws with the last state once the deadline has passed.
export async function waitFor(probe, { timeout = 20000, interval = 50, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last !== undefined && last !== false && last !== null && last !== '') return last;
    } catch (err) {
      last = err;
    }
    if (Date.now() > deadline) {
      const detail = last instanceof Error ? last.message : JSON.stringify(last);
      throw new Error(`timed out waiting for ${what} (last: ${detail})`);
    }
    await sleep(interval);
  }
}

export function run(cmd, args, { env, allowFailure = false } = {}) {
  return new Promise((resolve, reject) => {
    execFile(cmd, args, { env: { ...process.env, ...env }, timeout: 15000 }, (err, stdout, stderr) => {
      if (err && !allowFailure) {
        reject(new Error(`${cmd} ${args.join(' ')} failed: ${err.message}\n${stderr}`));
        return;
      }
      resolve({ code: err ? (err.code ?? 1) : 0, stdout, stderr });
    });
  });
}

// Xvfb picks a free display number itself (-displayfd): it takes the number's
// lock file atomically, so test runs started side by side (the two lanes of
// scripts/test, a benchmark beside a test) never settle on the same one. It
// writes the number to the descriptor once it accepts connections.
// -noreset: by default the server starts over each time its last client
// leaves (the xdpyinfo probe below), and a window manager connecting in that
// moment is dropped and ends.
function launchXvfb(screen) {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${screen.width}x${screen.height}x24`, '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const number = new Promise((resolve, reject) => {
    let said = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not report a display within 15 s')), 15000);
    const settle = (fn, value) => {
      clearTimeout(timer);
      fn(value);
    };
    xvfb.stdio[3].setEncoding('utf8');
    xvfb.stdio[3].on('data', (chunk) => {
      said += chunk;
      if (said.includes('\n')) settle(resolve, Number(said.trim()));
    });
    xvfb.once('exit', (code, signal) => settle(reject, new Error(`Xvfb ended before it reported a display (${signal ?? code})`)));
    xvfb.once('error', (err) => settle(reject, err));
  });
  return { xvfb, number };
}

// Xvfb plus openbox on a display of their own, SCREEN-sized unless `screen`
// says otherwise; `stop()` ends both.
export async function startDisplay(screen = SCREEN) {
  let lastError;
  for (let attempt = 0; attempt < 5; attempt += 1) {
    const { xvfb, number } = launchXvfb(screen);
    let exited = false;
    xvfb.on('exit', () => {
      exited = true;
    });
    let name;
    try {
      name = `:${await number}`;
      await waitFor(async () => !exited && (await run('xdpyinfo', ['-display', name])).code === 0, {
        timeout: 15000,
        what: `Xvfb on ${name}`,
      });
    } catch (err) {
      lastError = err;
      xvfb.kill();
      continue;
    }
    const env = { DISPLAY: name };
    const openbox = spawn('openbox', ['--sm-disable'], { env: { ...process.env, ...env }, stdio: ['ignore', 'ignore', 'pipe'] });
    let openboxSaid = '';
    openbox.stderr.setEncoding('utf8');
    openbox.stderr.on('data', (chunk) => {
      openboxSaid += chunk;
    });
    let openboxEnded = null;
    openbox.once('exit', (code, signal) => {
      openboxEnded = { code, signal };
    });
    try {
      const state = await waitFor(
        async () => {
          if (openboxEnded) return 'ended';
          return /window id/.test((await run('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { env })).stdout) && 'up';
        },
        { timeout: 30000, what: `openbox on ${name}` },
      );
      if (state === 'ended') throw new Error(`openbox on ${name} ended (${JSON.stringify(openboxEnded)}): ${openboxSaid.trim()}`);
    } catch (err) {
      // Another display number may do better (a server left behind by an
      // earlier run can answer in place of ours); the error keeps what
      // openbox said.
      lastError = err;
      openbox.kill();
      xvfb.kill();
      continue;
    }
    const display = {
      name,
      env,
      x: (cmd, args, options = {}) => run(cmd, args, { ...options, env }),
      async stop() {
        for (const child of [openbox, xvfb]) {
          if (child.exitCode === null && child.signalCode === null) {
            child.kill();
            await new Promise((resolve) => child.once('exit', resolve));
          }
        }
      },
    };
    return display;
  }
  throw lastError ?? new Error('could not start Xvfb');
}

// A fresh profile (XDG data and config homes), kept across host restarts of
// one test and removed at the end.
export function makeProfile(label) {
  const root = mkdtempSync(path.join(tmpdir(), `orvane-e2e-${label}-`));
  const data = path.join(root, 'data');
  const config = path.join(root, 'config');
  const cache = path.join(root, 'cache');
  for (const dir of [data, config, cache]) mkdirSync(dir, { recursive: true });
  return {
    root,
    env: { XDG_DATA_HOME: data, XDG_CONFIG_HOME: config, XDG_CACHE_HOME: cache },
    data,
    config,
    // The webview's helper processes may still be writing while they wind down.
    remove: () => {
      try {
        rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
      } catch {
        // left in the temporary folder; never a reason to fail a test
      }
    },
  };
}

// A stand-in 'browser' that writes the address it was started with to a file,
// made the default handler of http and https for this profile only.
export function installRecordingBrowser(profile) {
  const record = path.join(profile.root, 'opened.txt');
  const script = path.join(profile.root, 'record-url.sh');
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${record}'\n`);
  chmodSync(script, 0o755);
  const apps = path.join(profile.data, 'applications');
  mkdirSync(apps, { recursive: true });
  writeFileSync(
    path.join(apps, 'orvane-e2e-browser.desktop'),
    [
      '[Desktop Entry]',
      'Type=Application',
      'Name=Recording browser',
      `Exec=${script} %u`,
      'MimeType=x-scheme-handler/http;x-scheme-handler/https;',
      'NoDisplay=true',
      '',
    ].join('\n'),
  );
  writeFileSync(
    path.join(profile.config, 'mimeapps.list'),
    [
      '[Default Applications]',
      'x-scheme-handler/http=orvane-e2e-browser.desktop',
      'x-scheme-handler/https=orvane-e2e-browser.desktop',
      '',
    ].join('\n'),
  );
  return {
    opened: () => (existsSync(record) ? readFileSync(record, 'utf8').split('\n').filter(Boolean) : []),
  };
}

// The page side of the remote control. `init` runs synchronously at document
// start in every page, before the page's own scripts (e.g. to take the
// hotkey first).
function pageScript(port, init) {
  return `(() => {
  'use strict';
  const BASE = 'http://127.0.0.1:${port}';
  const I = window.__ORVANE_INTERNALS__;
  const pageId = Math.random().toString(36).slice(2);
  const started = Date.now();
  // Each post carries its place in the page's order: requests sent side by
  // side reach the test's server in either order (a press read after its
  // release), and the server files the events by it. They are not sent one
  // after another: one request that never settles would hold back the rest.
  let seq = 0;
  const post = (what, body) =>
    fetch(BASE + what, { method: 'POST', body: JSON.stringify({ pageId, started, seq: seq++, ...body }) }).catch(() => {});
  const emit = (event) => post('/event', { event });
  const AsyncFunction = Object.getPrototypeOf(async function () {}).constructor;
  window.__e2e = { I, emit, pageId };
  (function init(I, emit) {
    ${init}
  })(I, emit);
  const text = (err) => (typeof err === 'string' ? err : String((err && err.message) || err));
  async function poll() {
    for (;;) {
      let job = null;
      try {
        const res = await fetch(BASE + '/next?page=' + pageId + '&started=' + started);
        if (res.status === 200) job = await res.json();
      } catch {}
      if (!job) {
        await new Promise((resolve) => setTimeout(resolve, 40));
        continue;
      }
      let outcome;
      try {
        outcome = { ok: true, value: await new AsyncFunction('I', 'emit', job.code)(I, emit) };
      } catch (err) {
        outcome = { ok: false, error: text(err) };
      }
      await post('/result', { id: job.id, outcome });
      // A job that leaves the page (a reload, a navigation) does so only
      // once its result is in: leaving cancels requests still on their way.
      const after = window.__e2e.afterResult;
      window.__e2e.afterResult = null;
      if (typeof after === 'function') after();
    }
  }
  emit({ type: 'ready', href: location.href });
  poll();
})();
`;
}

// The test's end of the remote control.
class Control {
  constructor() {
    this.jobs = [];
    this.waiting = new Map();
    this.events = [];
    this.requests = [];
    this.nextId = 1;
    this.currentPage = { id: null, started: -Infinity };
    this.server = createServer((req, res) => this.handle(req, res));
  }

  async listen() {
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    return this.server.address().port;
  }

  seePage(id, started) {
    if (id && started > this.currentPage.started) this.currentPage = { id, started };
  }

  handle(req, res) {
    const url = new URL(req.url, 'http://127.0.0.1');
    this.requests.push(url.pathname);
    const headers = { 'Access-Control-Allow-Origin': '*', 'Cache-Control': 'no-store' };
    if (req.method === 'GET' && url.pathname === '/next') {
      // Jobs go to the page that started last: a page on its way out (a
      // reload, a crash) may still poll, and a job it takes is never run.
      const page = url.searchParams.get('page');
      this.seePage(page, Number(url.searchParams.get('started')));
      const job = page === this.currentPage.id ? this.jobs.shift() : undefined;
      if (!job) {
        res.writeHead(204, headers).end();
        return;
      }
      res.writeHead(200, { ...headers, 'Content-Type': 'application/json' }).end(JSON.stringify(job));
      return;
    }
    if (req.method === 'POST') {
      let body = '';
      req.on('data', (chunk) => {
        body += chunk;
      });
      req.on('end', () => {
        res.writeHead(204, headers).end();
        let message;
        try {
          message = JSON.parse(body);
        } catch {
          return;
        }
        if (url.pathname === '/event') {
          this.file({ pageId: message.pageId, seq: Number(message.seq), ...message.event });
          this.seePage(message.pageId, Number(message.started));
        }
        if (url.pathname === '/result') {
          const settle = this.waiting.get(message.id);
          this.waiting.delete(message.id);
          settle?.(message.outcome);
        }
      });
      return;
    }
    // Anything else (e.g. a frame that a page tries to load from here).
    res.writeHead(200, { ...headers, 'Content-Type': 'text/html' }).end('<p>foreign</p>');
  }

  // Files an event in its page's order, before any of that page's events
  // that the page emitted after it and that arrived first.
  file(event) {
    const later = this.events.findIndex((e) => e.pageId === event.pageId && e.seq > event.seq);
    if (later === -1) this.events.push(event);
    else this.events.splice(later, 0, event);
  }

  // Runs an async function body in the page; resolves with its outcome
  // { ok, value } or { ok: false, error }.
  run(code, { timeout = 60000 } = {}) {
    const id = this.nextId++;
    this.jobs.push({ id, code });
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.waiting.delete(id);
        reject(new Error(`the page did not run job ${id} in time: ${code.slice(0, 200)}`));
      }, timeout);
      this.waiting.set(id, (outcome) => {
        clearTimeout(timer);
        resolve(outcome);
      });
    });
  }

  close() {
    this.server.closeAllConnections?.();
    return new Promise((resolve) => this.server.close(() => resolve()));
  }
}

// One run of the host (`bin`: the host's test build, or testHostBin).
// `invoke(cmd, args)` calls the bridge from the page and resolves with
// { ok, value } or { ok: false, error }.
export class Host {
  constructor(display, profile, { init = '', name = 'host', bin = hostBin } = {}) {
    this.display = display;
    this.profile = profile;
    this.init = init;
    this.name = name;
    this.bin = bin;
    this.control = new Control();
    this.stdout = '';
    this.stderr = '';
    this.exit = null;
  }

  async start() {
    if (!existsSync(this.bin)) throw new Error(`host binary not found at ${this.bin} (set ORVANE_HOST_BIN)`);
    const port = await this.control.listen();
    const script = path.join(this.profile.root, `${this.name}-probe.js`);
    writeFileSync(script, pageScript(port, this.init));
    this.child = spawn(this.bin, [], {
      env: {
        ...process.env,
        ...this.display.env,
        ...this.profile.env,
        NO_AT_BRIDGE: '1',
        ORVANE_TEST_SCRIPT: script,
      },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.child.stdout.setEncoding('utf8');
    this.child.stdout.on('data', (chunk) => {
      this.stdout += chunk;
    });
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (chunk) => {
      this.stderr += chunk;
    });
    this.exited = new Promise((resolve) => {
      this.child.on('exit', (code, signal) => {
        this.exit = { code, signal };
        resolve(this.exit);
      });
    });
    await this.waitForEvent((event) => event.type === 'ready', { what: `${this.name}: page ready`, timeout: 60000 });
    return this;
  }

  get events() {
    return this.control.events;
  }

  async waitForEvent(match, { timeout = 20000, what = 'page event', from = 0 } = {}) {
    try {
      return await waitFor(
        () => {
          if (this.exit) throw new Error(`${this.name} exited (${JSON.stringify(this.exit)}):\n${this.stderr}`);
          return this.control.events.slice(from).find(match);
        },
        { timeout, what },
      );
    } catch (err) {
      err.message += `\nlast events: ${JSON.stringify(this.control.events.slice(-8))}`;
      throw err;
    }
  }

  // A host that ends meanwhile (a crash) fails the job at once, with what it said.
  eval(code, options) {
    const ended = this.exited.then((exit) => {
      throw new Error(`${this.name} exited (${JSON.stringify(exit)}) before its page ran: ${code.slice(0, 200)}\n${this.stderr.slice(-2000)}`);
    });
    return Promise.race([this.control.run(code, options), ended]);
  }

  // The bridge token of this run, as the test host tells it.
  token() {
    return waitFor(() => /^token (.*)$/m.exec(this.stdout)?.[1], { what: `${this.name}: its bridge token on stdout` });
  }

  invoke(cmd, args = {}) {
    return this.eval(`return await I.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args)});`);
  }

  async waitForExit({ timeout = 20000 } = {}) {
    const timer = sleep(timeout).then(() => null);
    const result = await Promise.race([this.exited, timer]);
    if (!result) throw new Error(`${this.name} did not exit within ${timeout} ms`);
    return result;
  }

  async stop() {
    if (this.child && !this.exit) {
      this.child.kill('SIGTERM');
      const ended = await Promise.race([this.exited, sleep(5000).then(() => null)]);
      if (!ended) {
        this.child.kill('SIGKILL');
        await this.exited;
      }
    }
    await this.control.close();
  }
}

// Geometry and state of the overlay window, from the X server and the window
// manager's properties.
export async function overlayWindowId(display) {
  return waitFor(
    async () => {
      const { stdout } = await display.x('xdotool', ['search', '--name', `^${WINDOW_TITLE}$`], { allowFailure: true });
        return stdout.trim().split('\n').filter(Boolean)[0];
    },
    { what: 'the overlay window' },
  );
}

export async function windowInfo(display, id) {
  const { stdout } = await display.x('xwininfo', ['-id', id]);
  const num = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(stdout)?.[1]);
  return {
    x: num('Absolute upper-left X'),
    y: num('Absolute upper-left Y'),
    width: num('Width'),
    height: num('Height'),
    depth: num('Depth'),
    mapped: /Map State:\s+IsViewable/.test(stdout),
  };
}

export async function windowProperty(display, id, name) {
  const { stdout } = await display.x('xprop', ['-id', id, name], { allowFailure: true });
  return stdout;
}

export async function activeWindow(display) {
  const { stdout } = await display.x('xdotool', ['getactivewindow'], { allowFailure: true });
  return stdout.trim();
}

// Keeps a picture of the screen for a failed test under test-results/.
export async function screenshot(display, label) {
  mkdirSync(resultsDir, { recursive: true });
  const file = path.join(resultsDir, `${label.replace(/[^\w.-]+/g, '_')}.png`);
  await display.x('import', ['-display', display.name, '-window', 'root', file], { allowFailure: true });
  return file;
}

// Runs one test body with hosts that it starts through `ctx.host(...)`; on a
// failure keeps the hosts' error output, the events their pages sent and a
// screenshot under test-results/e2e/, and always stops the hosts and removes
// the profiles.
export async function scenario(name, display, body) {
  const hosts = [];
  const profiles = [];
  const ctx = {
    display,
    profile(label = 'p') {
      const profile = makeProfile(label);
      profiles.push(profile);
      return profile;
    },
    async host(profile, options = {}) {
      const host = new Host(display, profile, { name: `host${hosts.length + 1}`, ...options });
      hosts.push(host);
      return host.start();
    },
  };
  try {
    await body(ctx);
  } catch (err) {
    mkdirSync(resultsDir, { recursive: true });
    const label = name.replace(/[^\w.-]+/g, '_');
    for (const host of hosts) {
      writeFileSync(path.join(resultsDir, `${label}.${host.name}.stderr.txt`), host.stderr);
      writeFileSync(path.join(resultsDir, `${label}.${host.name}.events.json`), JSON.stringify(host.events, null, 1));
    }
    await screenshot(display, label);
    throw err;
  } finally {
    for (const host of hosts) await host.stop();
    for (const profile of profiles) profile.remove();
  }
}

// Runs a page reading (a job body that returns a value) and gives its value.
export async function readPage(host, code) {
  const outcome = await host.eval(code);
  if (!outcome.ok) throw new Error(outcome.error);
  return outcome.value;
}

// Where a real click on the first element matching `selector` (and, with
// `text`, whose text contains it) lands: its centre in the page's viewport,
// or null. Measured once the running animations of the element and its
// ancestors that end have ended (a page's entrance, a card scaling in): they
// move the element meanwhile.
export function clickPoint(host, selector, text = null) {
  return readPage(
    host,
    `const match = [...document.querySelectorAll(${JSON.stringify(selector)})]
       .find((node) => ${JSON.stringify(text)} === null || node.textContent.includes(${JSON.stringify(text)}));
     if (!match) return null;
     const moving = [];
     for (let node = match; node; node = node.parentElement) {
       for (const a of node.getAnimations()) {
         if (a.playState === 'running' && a.effect?.getComputedTiming().endTime !== Infinity) moving.push(a.finished.catch(() => {}));
       }
     }
     await Promise.all(moving);
     match.scrollIntoView({ block: 'nearest', behavior: 'instant' });
     const box = match.getBoundingClientRect();
     return box.width > 0 && box.height > 0 ? { x: box.left + box.width / 2, y: box.top + box.height / 2 } : null;`,
  );
}

// Repeats a page reading until `check` accepts it; gives the accepted value.
export function waitForReading(host, code, check, what, timeout = 30000) {
  return waitFor(
    async () => {
      const state = await readPage(host, code);
      return check(state) ? state : false;
    },
    { what, timeout },
  );
}

// The small X client of the test build (host/tests/x11_probe.cpp): it holds
// a key, opens a window beneath the overlay, and reports what it sees, a line
// each.
const probeBin = process.env.ORVANE_X11_PROBE_BIN || path.join(path.dirname(hostBin), 'tests', 'orvane-x11-probe');

export function startProbe(display, args) {
  if (!existsSync(probeBin)) throw new Error(`X probe not found at ${probeBin} (built with the host's tests)`);
  const child = spawn(probeBin, args, { env: { ...process.env, ...display.env }, stdio: ['ignore', 'pipe', 'ignore'] });
  const probe = {
    lines: [],
    line: (pattern, what) => waitFor(() => probe.lines.find((l) => pattern.test(l)), { what: `${what} (seen: ${probe.lines})` }),
    stop: () => {
      if (child.exitCode === null && child.signalCode === null) child.kill();
    },
  };
  let partial = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    const parts = (partial + chunk).split('\n');
    partial = parts.pop();
    probe.lines.push(...parts);
  });
  return probe;
}

// A bridge request that must be granted; its value.
export async function invokeOk(host, cmd, args = {}) {
  const outcome = await host.invoke(cmd, args);
  assert.equal(outcome.ok, true, `${cmd}: ${outcome.error}`);
  return outcome.value;
}

export { sleep };
