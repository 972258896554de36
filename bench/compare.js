// The overlay host against Debian's Chromium showing the same built pages in
// an app window (--app=), one after the other on one virtual display (Xvfb +
// openbox) against one stand-in. Prints figures (median and spread over the
// runs); nothing here passes or fails. Started by bench/run, which builds the
// host and starts the stand-in behind the doorway this script opens on the
// pages' backend port.
//
//   node bench/compare.js [--runs N] [--full-runs M] [--idle SECONDS] [--messages COUNT] [--out FILE]
//
// Each run starts a program with a stored session and measures start -> a
// window shown and -> the live subscription confirmed (seen at the doorway),
// and the memory of its process tree with the first 50 messages. A full run
// then measures CPU over the idle windows (shown behind another focused
// window, shown and focused, hidden: the host by its hotkey, Chromium
// minimised), shows it again and posts 10,000 messages (--messages), 1,000 at
// a time, measuring memory after the first, the second, the tenth and the
// last 1,000. `--messages 50000` is the evening run: a busy channel's four
// hours, reported after +1,000, +10,000 and +50,000.

import { spawn } from 'node:child_process';
import { createServer as createHttpServer } from 'node:http';
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import pg from 'pg';
import WebSocket from 'ws';
import { chromium } from 'playwright-core';

import { Host, makeProfile, sleep, startDisplay, waitFor } from '../tests/e2e/harness.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..');
// The pages bench/run built (beside the host it built), or dist/.
const dist = process.env.BENCH_DIST ? path.resolve(process.env.BENCH_DIST) : path.join(root, 'dist');

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 && process.argv[at + 1] !== undefined ? process.argv[at + 1] : fallback;
}

const RUNS = Number(option('runs', 3));
const FULL_RUNS = Math.min(Number(option('full-runs', 1)), RUNS);
const IDLE_SECONDS = Number(option('idle', 60));
// Messages posted in a full run, in thousands: memory after the first 1,000,
// the second, the tenth and the last is a figure.
const MESSAGE_STEPS = Math.max(2, Math.round(Number(option('messages', 10000)) / 1000));
// The steps compared with the first, and the most each may hold of its
// memory (the list is capped, so the figure should stay flat).
const LATER_STEPS = [...new Set([10, MESSAGE_STEPS])].filter((step) => step > 1 && step <= MESSAGE_STEPS);
const LATER_TARGET = (step) => (step <= 10 ? 1.05 : 1.1);
const thousands = (step) => (step * 1000).toLocaleString('en-US');
// Built with the scaled feed (bench/run --feed scaled) no change passes the
// doorway to be counted: the message steps are left out.
const POST_STEPS = process.env.BENCH_FEED !== 'scaled';
// `--only host` or `--only chromium` measures one program (the table shows
// n/a for the other).
const ONLY = option('only', null);
// `--inspect N`: every N steps, the host's web process is asked through
// WebKit's inspector (test builds allow it) for its memory by kind, made to
// run a full garbage collection, and measured again: what a collection gives
// back was garbage the collector had not reached; what stays is held.
const INSPECT_EVERY = Number(option('inspect', 0));
const INSPECTOR_ADDRESS = '127.0.0.1:9226';
const OUT = option('out', path.join(root, 'build-bench/bench-results.md'));
const PAGE_PORT = 54321; // the port the pages are built for
const BACKEND_PORT = Number(process.env.DEVSTACK_GATEWAY_PORT || 54421);
const HOST_BIN = process.env.ORVANE_HOST_BIN || path.join(root, 'build-bench/host/orvane-overlay');
const CHROMIUM = '/usr/bin/chromium';
const PLAYER = { email: 'borin@orvane.test', password: process.env.DEVSTACK_DEMO_PASSWORD || 'orvane-demo-pass' };
const POSTER_ID = 'c1a2e000-0000-4000-8000-000000000003';
// The pause before each CPU window, and before each memory figure
// (--settle SECONDS, for memory only).
const SETTLE_MS = 3000;
const MEMORY_SETTLE_MS = Number(option('settle', 3)) * 1000;
const TICKS_PER_SECOND = 100;

const log = (...args) => console.error('[bench]', ...args);

// ---- the doorway: a TCP relay on the pages' backend port ----

// Counts what passes: the moment each live subscription is confirmed (the
// stand-in's "Subscribed to PostgreSQL" notice) and the page's requests for
// single feed rows (one per message that arrives live).
function startDoorway() {
  const seen = { subscribed: [], feedRequests: 0, changes: 0, sockets: 0, socketsOpen: 0 };
  const scan = (pattern, onMatch) => {
    let tail = '';
    return (chunk) => {
      const text = tail + chunk.toString('latin1');
      let at = text.indexOf(pattern);
      while (at !== -1) {
        onMatch();
        at = text.indexOf(pattern, at + pattern.length);
      }
      tail = text.slice(-(pattern.length - 1));
    };
  };
  const server = net.createServer((client) => {
    const upstream = net.connect(BACKEND_PORT, '127.0.0.1');
    const close = () => {
      client.destroy();
      upstream.destroy();
    };
    client.on('error', close).on('close', close);
    upstream.on('error', close).on('close', close);
    client.on('data', scan('GET /rest/v1/message_feed?', () => (seen.feedRequests += 1)));
    // Live connections: every one opened, and those open now.
    let live = false;
    client.on(
      'data',
      scan('GET /realtime/v1/websocket', () => {
        if (live) return;
        live = true;
        seen.sockets += 1;
        seen.socketsOpen += 1;
        client.once('close', () => (seen.socketsOpen -= 1));
      }),
    );
    upstream.on('data', scan('Subscribed to PostgreSQL', () => seen.subscribed.push(performance.now())));
    // The scaled feed has no changes to subscribe to: its nudge channel
    // joined is its live moment.
    upstream.on('data', scan('{"topic":"realtime:overlay_feed_global","event":"phx_reply"', () => seen.subscribed.push(performance.now())));
    upstream.on('data', scan('{"ids":[', () => (seen.changes += 1)));
    client.pipe(upstream);
    upstream.pipe(client);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(PAGE_PORT, '127.0.0.1', () => resolve({ seen, close: () => server.close() }));
  });
}

// ---- the built pages over HTTP, for Chromium ----

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.png': 'image/png', '.ico': 'image/x-icon' };

function servePages() {
  const server = createHttpServer((req, res) => {
    const name = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const file = path.resolve(dist, `.${name === '/' ? '/index.html' : name}`);
    if (!file.startsWith(dist + path.sep)) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = readFileSync(file);
      res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream' }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ url: `http://127.0.0.1:${server.address().port}/index.html`, close: () => server.close() })));
}

// ---- processes ----

function processTable() {
  const table = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      table.push({ pid: Number(entry), ppid: Number(fields[1]), name, ticks: Number(fields[11]) + Number(fields[12]) });
    } catch {
      // ended while we looked
    }
  }
  return table;
}

function tree(rootPid) {
  const table = processTable();
  const pids = new Set([rootPid]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const p of table) {
      if (!pids.has(p.pid) && pids.has(p.ppid)) {
        pids.add(p.pid);
        grew = true;
      }
    }
  }
  return table.filter((p) => pids.has(p.pid));
}

// PSS and RSS of the tree in MB, and PSS by process name, to tell which of
// the host's three processes (or Chromium's many) holds what.
function memory(rootPid) {
  let pss = 0;
  let rss = 0;
  // What no other process shares: unlike PSS, it does not move when other
  // programs map the same libraries.
  let uss = 0;
  // Written pages only: a library's clean pages turn from private to shared
  // when another program maps the same file, its written ones never do.
  let dirty = 0;
  const byName = {};
  for (const { pid, name } of tree(rootPid)) {
    try {
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      const own = Number(/^Pss:\s+(\d+)/m.exec(rollup)?.[1] ?? 0);
      pss += own;
      const written = Number(/^Private_Dirty:\s+(\d+)/m.exec(rollup)?.[1] ?? 0);
      uss += Number(/^Private_Clean:\s+(\d+)/m.exec(rollup)?.[1] ?? 0) + written;
      dirty += written;
      rss += Number(/^Rss:\s+(\d+)/m.exec(rollup)?.[1] ?? 0);
      byName[name] = (byName[name] ?? 0) + own;
    } catch {
      // ended while we looked
    }
  }
  const split = Object.entries(byName)
    .sort((a, b) => b[1] - a[1])
    .map(([n, kb]) => `${n} ${(kb / 1024).toFixed(1)}`)
    .join(', ');
  return { pss: pss / 1024, rss: rss / 1024, uss: uss / 1024, dirty: dirty / 1024, split };
}

// The web process's garbage comes and goes with its collector (tens of MB
// either way on one sample): the median of five samples, two seconds apart.
async function settledMemory(rootPid) {
  const samples = [];
  for (let n = 0; n < 5; n += 1) {
    if (n > 0) await sleep(2000);
    samples.push(memory(rootPid));
  }
  samples.sort((a, b) => a.pss - b.pss);
  return samples[2];
}

// Share of one core that the tree used over `seconds`, in all and by process
// name (the host, WebKit's web and network processes, Chromium's renderer,
// GPU and utility processes).
async function cpu(rootPid, seconds) {
  const ticks = () => new Map(tree(rootPid).map((p) => [p.pid, p]));
  const before = ticks();
  await sleep(seconds * 1000);
  let used = 0;
  const byName = {};
  for (const [pid, now] of ticks()) {
    const share = now.ticks - (before.get(pid)?.ticks ?? 0);
    used += share;
    byName[now.name] = (byName[now.name] ?? 0) + share;
  }
  const percent = (t) => (100 * t) / TICKS_PER_SECOND / seconds;
  const split = Object.entries(byName)
    .filter(([, t]) => t > 0)
    .sort((a, b) => b[1] - a[1])
    .map(([name, t]) => `${name} ${percent(t).toFixed(2)}`)
    .join(', ');
  return { total: percent(used), split: split || 'none' };
}

async function visibleWindow(display, pid) {
  const { stdout } = await display.x('xdotool', ['search', '--onlyvisible', '--pid', String(pid)], { allowFailure: true });
  return stdout.trim().split('\n').filter(Boolean).pop();
}


// ---- the host's web process through WebKit's inspector ----

// The private memory of the web process by kind of mapping: WebKit's own
// allocator and the script heap live in anonymous memory, C's malloc in the
// heap and anonymous arenas, libraries in their files.
function webProcessMappings(rootPid) {
  const web = tree(rootPid).find((p) => p.name.startsWith('WebKitWebProces'));
  if (!web) return 'no web process';
  const sums = {};
  let kind = null;
  for (const line of readFileSync(`/proc/${web.pid}/smaps`, 'utf8').split('\n')) {
    const mapping = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \d+\s*(.*)$/.exec(line);
    if (mapping) {
      const name = mapping[1];
      kind = !name ? 'anonymous' : name === '[heap]' ? 'heap' : /\.so/.test(name) ? 'libraries' : 'other';
      continue;
    }
    const field = /^Private_(?:Clean|Dirty):\s+(\d+)/.exec(line);
    if (field) sums[kind] = (sums[kind] ?? 0) + Number(field[1]);
  }
  return Object.entries(sums)
    .map(([name, kb]) => `${name} ${(kb / 1024).toFixed(1)}`)
    .join(', ');
}

// One session with the page's inspector target (WebKit's remote inspector
// over HTTP: the page is target 1 of connection 1); the page's own protocol
// travels inside Target messages.
async function inspectPage(work) {
  const socket = new WebSocket(`ws://${INSPECTOR_ADDRESS}/socket/1/1/WebPage`);
  const answers = new Map();
  const listeners = [];
  let target = null;
  let nextId = 0;
  socket.on('message', (data) => {
    const message = JSON.parse(data.toString());
    if (message.method === 'Target.targetCreated') target = message.params.targetInfo.targetId;
    if (message.method !== 'Target.dispatchMessageFromTarget') return;
    const inner = JSON.parse(message.params.message);
    if (inner.id !== undefined) answers.get(inner.id)?.(inner);
    else for (const listener of listeners) listener(inner);
  });
  await new Promise((resolve, reject) => {
    socket.once('open', resolve);
    socket.once('error', reject);
  });
  try {
    await waitFor(() => target, { what: 'the inspector target' });
    const send = (method, params = {}) =>
      new Promise((resolve, reject) => {
        const id = (nextId += 1);
        answers.set(id, (answer) => (answer.error ? reject(new Error(answer.error.message)) : resolve(answer.result)));
        socket.send(JSON.stringify({ id, method: 'Target.sendMessageToTarget', params: { targetId: target, message: JSON.stringify({ id, method, params }) } }));
      });
    return await work(send, (listener) => listeners.push(listener));
  } finally {
    socket.close();
  }
}

// The web process's memory by kind as WebKit counts it (JavaScript heap,
// JIT code, layers, images, the rest), from its next sample.
async function memoryCategories(send, listen) {
  let latest = null;
  listen((event) => {
    if (event.method === 'Memory.trackingUpdate') latest = event.params.event.categories;
  });
  await send('Memory.startTracking');
  try {
    const categories = await waitFor(() => latest, { what: 'a memory sample of the web process', timeout: 10000 });
    return categories.map((c) => `${c.type} ${(c.size / 1048576).toFixed(1)}`).join(', ');
  } finally {
    await send('Memory.stopTracking');
  }
}

async function inspectWebProcess(rootPid, step) {
  const before = await inspectPage((send, listen) => memoryCategories(send, listen));
  log(`  +${thousands(step)}: web process ${webProcessMappings(rootPid)} MB private; WebKit's count: ${before} MB`);
  await inspectPage((send) => send('Heap.gc'));
  await sleep(MEMORY_SETTLE_MS);
  const collected = await settledMemory(rootPid);
  const after = await inspectPage((send, listen) => memoryCategories(send, listen));
  log(
    `  +${thousands(step)} after a full collection: PSS ${collected.pss.toFixed(1)} MB (${collected.split}), private ${collected.uss.toFixed(1)} MB; ` +
      `web process ${webProcessMappings(rootPid)} MB private; WebKit's count: ${after} MB`,
  );
}

// ---- the two programs ----

const signInScript = `
  document.getElementById('login-email').value = ${JSON.stringify(PLAYER.email)};
  document.getElementById('login-password').value = ${JSON.stringify(PLAYER.password)};
  document.getElementById('login-form').requestSubmit();`;
// The login view shows once start-up has wired the form; before that a submit
// would be the browser's own.
const loginShown = `getComputedStyle(document.getElementById('login-view') ?? document.body).display === 'flex'`;
const LIVE_LINE = '[system] Live updates for #global ready.';
const isLive = `[...document.querySelectorAll('#messages .msg-system')].some((row) => row.textContent === ${JSON.stringify(LIVE_LINE)})`;

const hostTarget = {
  key: 'host',
  name: 'Orvane host',
  async prepare(display) {
    this.profile = makeProfile('bench');
    const host = new Host(display, this.profile, { name: 'bench-signin' });
    await host.start();
    await waitFor(async () => (await host.eval(`return ${loginShown};`)).value, { what: 'the host login view', timeout: 60000 });
    await host.eval(`${signInScript} return true;`);
    await waitFor(async () => (await host.eval(`return ${isLive};`)).value, { what: 'the host signed in', timeout: 60000 });
    // WebKit gives pages performance.now() in whole milliseconds: single calls
    // show the tail (p99, to the millisecond); groups of ten calls give the
    // typical call to a tenth of one.
    const outcome = await host.eval(`
      const call = () => I.invoke('window.is_visible', { label: 'main' });
      const single = [];
      for (let i = 0; i < 1000; i += 1) {
        const started = performance.now();
        await call();
        single.push(performance.now() - started);
      }
      const grouped = [];
      for (let i = 0; i < 100; i += 1) {
        const started = performance.now();
        for (let j = 0; j < 10; j += 1) await call();
        grouped.push((performance.now() - started) / 10);
      }
      return { single, grouped };`, { timeout: 120000 });
    this.bridge = outcome.value;
    host.eval("await I.invoke('window.close', { label: 'main' }); return true;").catch(() => {});
    await host.waitForExit();
    await host.stop();
  },
  start(display) {
    const inspector = INSPECT_EVERY > 0 ? { WEBKIT_INSPECTOR_HTTP_SERVER: INSPECTOR_ADDRESS } : {};
    return spawn(HOST_BIN, [], { env: { ...process.env, ...display.env, ...this.profile.env, ...inspector, NO_AT_BRIDGE: '1' }, stdio: 'ignore' });
  },
  async hide(display) {
    await display.x('xdotool', ['key', 'ctrl+shift+x']);
  },
  async show(display) {
    await display.x('xdotool', ['key', 'ctrl+shift+x']);
  },
  cleanup() {
    this.profile?.remove();
  },
};

const chromiumTarget = {
  key: 'chromium',
  name: 'Chromium --app',
  args(extra = []) {
    return [
      `--app=${this.pages.url}`,
      `--user-data-dir=${this.profile}`,
      '--no-first-run',
      '--no-default-browser-check',
      '--password-store=basic',
      '--window-size=400,500',
      // As root Chromium refuses to start with its sandbox.
      ...(process.getuid?.() === 0 ? ['--no-sandbox'] : []),
      ...extra,
    ];
  },
  async prepare(display) {
    this.pages = await servePages();
    this.profile = mkdtempSync(path.join(tmpdir(), 'orvane-bench-chromium-'));
    const child = spawn(CHROMIUM, this.args(['--remote-debugging-port=0']), { env: { ...process.env, ...display.env }, stdio: 'ignore' });
    const port = await waitFor(() => {
      try {
        return readFileSync(path.join(this.profile, 'DevToolsActivePort'), 'utf8').split('\n')[0];
      } catch {
        return undefined;
      }
    }, { what: 'Chromium debugging port', timeout: 60000 });
    const browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`);
    const page = await waitFor(() => browser.contexts().flatMap((c) => c.pages()).find((p) => p.url().startsWith(this.pages.url)), { what: 'the app page' });
    await page.waitForFunction(loginShown, null, { timeout: 60000 });
    await page.evaluate(signInScript);
    await page.waitForFunction(isLive, null, { timeout: 60000 });
    // Closing a browser one is connected to only disconnects; ask it to quit.
    await (await browser.newBrowserCDPSession()).send('Browser.close').catch(() => {});
    await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
  },
  start(display) {
    return spawn(CHROMIUM, this.args(), { env: { ...process.env, ...display.env }, stdio: 'ignore' });
  },
  async hide(display, window) {
    await display.x('xdotool', ['windowminimize', '--sync', window]);
  },
  async show(display, window) {
    await display.x('xdotool', ['windowactivate', '--sync', window], { allowFailure: true });
  },
  cleanup() {
    this.pages?.close();
    if (this.profile) rmSync(this.profile, { recursive: true, force: true });
  },
};

// ---- one run ----

async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  if (!(await Promise.race([ended.then(() => true), sleep(10000).then(() => false)]))) {
    child.kill('SIGKILL');
    await ended;
  }
}

async function postMessages(db, count) {
  await db.query(
    `INSERT INTO public.messages (channel, content, user_id)
     SELECT 'global', 'bench message ' || n, $1 FROM generate_series(1, $2::int) AS n`,
    [POSTER_ID, count],
  );
}

async function oneRun(target, { display, doorway, db, game, full }) {
  const figures = {};
  const subscribedBefore = doorway.seen.subscribed.length;
  const started = performance.now();
  const child = target.start(display);
  cleanups.push(() => stop(child));
  try {
    const window = await waitFor(() => visibleWindow(display, child.pid), { interval: 10, timeout: 60000, what: `${target.name} window` });
    figures.shown = performance.now() - started;
    await waitFor(() => doorway.seen.subscribed.length > subscribedBefore, { interval: 5, timeout: 60000, what: `${target.name} subscribed` });
    figures.subscribed = doorway.seen.subscribed[subscribedBefore] - started;
    await sleep(MEMORY_SETTLE_MS);
    const at50 = memory(child.pid);
    figures.pss50 = at50.pss;
    figures.rss50 = at50.rss;
    figures.pss50Split = at50.split;
    if (!full) return figures;

    // Idle: nobody touches anything, the pointer is away from both windows.
    await display.x('xdotool', ['mousemove', '--sync', '1270', '790'], { allowFailure: true });
    await display.x('xdotool', ['windowactivate', '--sync', game], { allowFailure: true });
    await sleep(SETTLE_MS);
    ({ total: figures.cpuUnfocused, split: figures.cpuUnfocusedSplit } = await cpu(child.pid, IDLE_SECONDS));
    await display.x('xdotool', ['windowactivate', '--sync', window], { allowFailure: true });
    await sleep(SETTLE_MS);
    ({ total: figures.cpuFocused, split: figures.cpuFocusedSplit } = await cpu(child.pid, IDLE_SECONDS));
    await target.hide(display, window);
    await waitFor(async () => (await visibleWindow(display, child.pid)) === undefined, { what: `${target.name} hidden` });
    await sleep(SETTLE_MS);
    ({ total: figures.cpuHidden, split: figures.cpuHiddenSplit } = await cpu(child.pid, IDLE_SECONDS));
    await target.show(display, window);
    await waitFor(async () => (await visibleWindow(display, child.pid)) !== undefined, { what: `${target.name} shown again` });

    // Posted in steps of 1,000; memory after each step that is a figure.
    for (let step = 1; POST_STEPS && step <= MESSAGE_STEPS; step += 1) {
      const changesBefore = doorway.seen.changes;
      const requestsBefore = doorway.seen.feedRequests;
      await postMessages(db, 1000);
      // Every message relayed to the page and the page done fetching rows; a
      // page whose connection was down (closed under a burst by a server that
      // heard nothing from it for too long) catches up once it is back
      // instead, so both counts standing still for 3 s after it asked for
      // rows also ends the wait.
      let lastLog = performance.now();
      let quiet = { key: '', since: 0 };
      // A page that never takes them (its connection down for good) is noted
      // and the run goes on: its memory is still a figure, marked as such.
      await waitFor(
        () => {
          const relayed = doorway.seen.changes - changesBefore;
          const now = performance.now();
          if (now - lastLog > 10000) {
            lastLog = now;
            log(`${target.name}: step ${step}: ${relayed} of 1000 new messages relayed`);
          }
          const key = `${doorway.seen.changes}/${doorway.seen.feedRequests}`;
          if (key !== quiet.key) quiet = { key, since: now };
          const asked = doorway.seen.feedRequests > requestsBefore;
          return (relayed > 0 || asked) && now - quiet.since > (relayed >= 1000 ? 2000 : 3000);
        },
        { interval: 100, timeout: 300000, what: `${target.name} receiving 1000 new messages` },
      ).catch((err) => {
        log(`${target.name}: step ${step}: ${err.message}`);
        figures.stalledSteps = [...(figures.stalledSteps ?? []), step];
      });
      await sleep(MEMORY_SETTLE_MS);
      const now = await settledMemory(child.pid);
      log(
        `${target.name}: after +${step},000: PSS ${now.pss.toFixed(1)} MB (${now.split}), private ${now.uss.toFixed(1)} MB (written ${now.dirty.toFixed(1)}); ` +
          `${doorway.seen.changes - changesBefore} changes relayed, ${doorway.seen.feedRequests - requestsBefore} row requests, ` +
          `live connections ${doorway.seen.socketsOpen} open of ${doorway.seen.sockets} opened`,
      );
      if (target === hostTarget && INSPECT_EVERY > 0 && step % INSPECT_EVERY === 0) {
        await inspectWebProcess(child.pid, step).catch((err) => log(`  the web process could not be inspected: ${err.message}`));
      }
      if (![1, 2, ...LATER_STEPS].includes(step)) continue;
      figures[`pss${step}k`] = now.pss;
      figures[`uss${step}k`] = now.uss;
      figures[`dirty${step}k`] = now.dirty;
      figures[`pss${step}kSplit`] = now.split;
    }
    figures.pssPer1k = figures.pss2k - figures.pss1k;
    for (const step of LATER_STEPS) {
      figures[`pss${step}kTo1k`] = figures[`pss${step}k`] / figures.pss1k;
      figures[`uss${step}kTo1k`] = figures[`uss${step}k`] / figures.uss1k;
      figures[`dirty${step}kTo1k`] = figures[`dirty${step}k`] / figures.dirty1k;
    }

    return figures;
  } finally {
    await stop(child);
  }
}

// ---- figures ----

function stats(values) {
  const sorted = values.filter((v) => Number.isFinite(v)).sort((a, b) => a - b);
  if (sorted.length === 0) return null;
  const mid = Math.floor(sorted.length / 2);
  const median = sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
  return { median, min: sorted[0], max: sorted.at(-1), n: sorted.length };
}

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

function format(stat, digits) {
  if (!stat) return 'n/a';
  const f = (v) => v.toFixed(digits);
  return stat.n > 1 ? `${f(stat.median)} (${f(stat.min)}–${f(stat.max)}, n=${stat.n})` : `${f(stat.median)} (n=1)`;
}

// The pages as the measured host embeds them: its build notes the served
// size of all page files and the size of the one stream they are packed in.
function pageSizes() {
  const generated = readFileSync(path.join(path.dirname(path.dirname(HOST_BIN)), 'host/generated/embedded_pages.cpp'), 'utf8');
  const sizes = /^\/\/ all: (\d+) bytes served, (\d+) stored$/m.exec(generated);
  if (!sizes) throw new Error('the host build does not say how its pages are stored');
  return { served: Number(sizes[1]), stored: Number(sizes[2]) };
}

function table(results, bridge) {
  const runsOf = (target) => results.find((r) => r.target === target)?.runs ?? [];
  const row = (label, key, digits, target = '') => {
    const a = stats(runsOf(hostTarget).map((r) => r[key]));
    const b = stats(runsOf(chromiumTarget).map((r) => r[key]));
    const ratio = a && b && b.median ? (a.median / b.median).toFixed(2) : 'n/a';
    return `| ${label} | ${format(a, digits)} | ${format(b, digits)} | ${ratio} | ${target} |`;
  };
  const sizes = pageSizes();
  const exe = statSync(HOST_BIN).size;
  const lines = [
    '| Figure | Orvane host | Chromium --app | host / Chromium | Target |',
    '|---|---|---|---|---|',
    row('Start → window shown (ms)', 'shown', 0),
    row('Start → live subscription confirmed (ms)', 'subscribed', 0, 'host ≤ Chromium'),
    row('PSS, whole tree, 50 messages (MB)', 'pss50', 1, 'host ≤ 0.6 × Chromium'),
    row('RSS, whole tree, 50 messages (MB)', 'rss50', 1),
    row('PSS after +1,000 messages (MB)', 'pss1k', 1, 'host ≤ 0.6 × Chromium'),
    row('PSS per extra 1,000 messages (MB)', 'pssPer1k', 1),
    ...LATER_STEPS.flatMap((step) => [
      row(`PSS after +${thousands(step)} messages (MB)`, `pss${step}k`, 1),
      row(`PSS after +${thousands(step)} / after +1,000`, `pss${step}kTo1k`, 2, `host ≤ ${LATER_TARGET(step).toFixed(2)}`),
      row(`Private memory after +${thousands(step)} / after +1,000`, `uss${step}kTo1k`, 2),
      row(`Private written memory after +${thousands(step)} / after +1,000`, `dirty${step}kTo1k`, 2),
    ]),
    row(`CPU, shown, another window focused (% of a core, ${IDLE_SECONDS} s)`, 'cpuUnfocused', 2, 'host < 2'),
    row(`CPU, shown and focused (% of a core, ${IDLE_SECONDS} s)`, 'cpuFocused', 2),
    row(`CPU, hidden (% of a core, ${IDLE_SECONDS} s)`, 'cpuHidden', 2, 'host < 0.5'),
    `| Bridge round trip (ms): median of 100 groups of 10 calls; p99 of 1,000 single calls (1 ms clock) | median ${percentile(bridge.grouped, 50).toFixed(2)}, p99 ${percentile(bridge.single, 99).toFixed(0)} | n/a | | median < 0.5 |`,
    `| Pages stored / served (KB) | ${(sizes.stored / 1024).toFixed(1)} / ${(sizes.served / 1024).toFixed(1)} = ${(sizes.stored / sizes.served).toFixed(3)} | served ${(sizes.served / 1024).toFixed(1)} | | ≤ 0.22 |`,
    `| Executable size (MB) | ${(exe / 1048576).toFixed(2)} | n/a | | |`,
  ];
  return lines.join('\n');
}

// ---- main ----

// Everything this script started goes with it, also when it is interrupted.
const cleanups = [];
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.once(signal, async () => {
    for (const cleanup of cleanups.reverse()) await Promise.resolve().then(cleanup).catch(() => {});
    process.exit(130);
  });
}

async function main() {
  const doorway = await startDoorway();
  const db = new pg.Pool({ connectionString: process.env.DEVSTACK_PGURL, max: 1 });
  const display = await startDisplay();
  cleanups.push(() => display.stop());
  const gameChild = spawn('xmessage', ['-title', 'bench-game', '-geometry', '300x200+0+0', 'a game'], { env: { ...process.env, ...display.env }, stdio: 'ignore' });
  cleanups.push(() => gameChild.kill());
  const game = await waitFor(async () => (await display.x('xdotool', ['search', '--name', '^bench-game$'], { allowFailure: true })).stdout.trim(), { what: 'the game window' });
  const results = [];
  let bridge = { single: [], grouped: [] };
  try {
    const targets = [hostTarget, chromiumTarget].filter((t) => !ONLY || t.key === ONLY);
    if (targets.length === 0) throw new Error(`--only takes host or chromium, not ${ONLY}`);
    for (const target of targets) {
      log(`${target.name}: signing in with a fresh profile`);
      await target.prepare(display);
      if (target.bridge) bridge = target.bridge;
      const runs = [];
      for (let n = 0; n < RUNS; n += 1) {
        const full = n >= RUNS - FULL_RUNS;
        log(`${target.name}: run ${n + 1} of ${RUNS}${full ? ' (messages and CPU)' : ''}`);
        runs.push(await oneRun(target, { display, doorway, db, game, full }));
        log(JSON.stringify(runs.at(-1)));
      }
      results.push({ target, runs });
      target.cleanup();
    }
  } finally {
    gameChild.kill();
    await display.stop();
    await db.end();
    doorway.close();
  }
  const splits = [];
  for (const { target, runs } of results) {
    const last = runs.filter((r) => r.cpuHiddenSplit).at(-1);
    if (!last) continue;
    splits.push(`- ${target.name}: shown, another window focused: ${last.cpuUnfocusedSplit}; shown and focused: ${last.cpuFocusedSplit}; hidden: ${last.cpuHiddenSplit}`);
  }
  const memorySplits = [];
  for (const { target, runs } of results) {
    const last = runs.filter((r) => r.pss1kSplit).at(-1);
    if (!last) continue;
    const later = LATER_STEPS.map((step) => `; after +${thousands(step)}: ${last[`pss${step}kSplit`]}`).join('');
    memorySplits.push(`- ${target.name}: 50 messages: ${last.pss50Split}; after +1,000: ${last.pss1kSplit}${later}`);
  }
  const stalled = results
    .flatMap(({ target, runs }) => runs.filter((r) => r.stalledSteps).map((r) => `${target.name}: steps ${r.stalledSteps.join(', ')}`))
    .join('; ');
  const stalledNote = stalled ? `\n\nSteps of 1,000 messages a program had not taken after 300 s (measured anyway): ${stalled}.` : '';
  const markdown = `${table(results, bridge)}\n\nCPU by process in the last full run (% of a core):\n\n${splits.join('\n')}\n\nPSS by process in the last full run (MB):\n\n${memorySplits.join('\n')}${stalledNote}`;
  writeFileSync(OUT, `${markdown}\n`);
  console.log(markdown);
  log(`written to ${OUT}`);
}

main().then(
  () => process.exit(0),
  (err) => {
    console.error(err);
    process.exit(1);
  },
);
