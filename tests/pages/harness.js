// Page test harness: Debian's Chromium driven by playwright-core, the built
// pages served from dist/ over loopback, and the host's real start-up scripts
// placed before the page's own scripts on top of a recording stand-in for the
// native transport. A test sees every bridge request and chooses each answer.

import { createServer } from 'node:http';
import { readFile, mkdir, writeFile, stat, rm } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { randomBytes } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { chromium } from 'playwright-core';

export const REPO_ROOT = resolve(import.meta.dirname, '../..');
const DIST_DIR = join(REPO_ROOT, 'dist');
const HOST_SCRIPTS_DIR = join(REPO_ROOT, 'host/src/scripts');
export const RESULTS_DIR = join(REPO_ROOT, 'test-results/pages');

const CHROMIUM_PATH = '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
};

// What the stand-in answers when a test has not said otherwise: every
// operation the pages use succeeds, and unknown ones are refused the way the
// host refuses them.
const DEFAULT_ANSWERS = {
  'window.is_visible': true,
  'window.hide': null,
  'window.show': null,
  'window.set_focus': null,
  'window.close': null,
  'window.set_resizable': null,
  'window.set_click_through': null,
  'window.is_click_through': false,
  'window.restore_previous_focus': false,
  'window.start_dragging': null,
  'window.toggle_maximize': null,
  'window.available_monitors': [
    { name: 'screen', x: 0, y: 0, width: 1280, height: 800, workArea: { x: 0, y: 0, width: 1280, height: 800 }, scaleFactor: 1, primary: true },
  ],
  'window.set_bounds': (args) => ({ x: args.x, y: args.y, width: args.width, height: args.height }),
  'window.watch_bounds': { x: 440, y: 150, width: 400, height: 500, maximized: false, monitor: 'screen' },
  'global_shortcut.register': null,
  'global_shortcut.rebind': (args) => ({ shortcut: args.to, id: 1 }),
  'global_shortcut.unregister_all': null,
  'opener.open_url': null,
  'webview.release_memory': { collected: true },
  'harness.barrier': null,
};

// ---- dist/ ----

// dist/ is normally built by scripts/test before the tests run; a missing
// build is made here so a single test file can be run on its own.
export function ensureBuilt() {
  if (existsSync(join(DIST_DIR, 'index.html'))) return;
  execFileSync('npx', ['vite', 'build'], { cwd: REPO_ROOT, stdio: 'inherit' });
}

// Serves dist/, or another page build's folder (`distDir`).
export async function startServer({ distDir = DIST_DIR } = {}) {
  if (distDir === DIST_DIR) ensureBuilt();
  const root = distDir;
  const server = createServer(async (req, res) => {
    try {
      const path = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname);
      const relative = normalize(path === '/' ? '/index.html' : path).replace(/^([/\\])+/, '');
      const file = resolve(root, relative);
      if (file !== root && !file.startsWith(root + sep)) throw Object.assign(new Error('outside'), { status: 404 });
      if (!(await stat(file)).isFile()) throw Object.assign(new Error('not a file'), { status: 404 });
      const body = await readFile(file);
      res.writeHead(200, {
        'content-type': CONTENT_TYPES[extname(file)] ?? 'application/octet-stream',
        'cache-control': 'no-store',
      });
      res.end(body);
    } catch (err) {
      res.writeHead(err.status ?? 404, { 'content-type': 'text/plain' });
      res.end('not found');
    }
  });
  await new Promise((done, fail) => {
    server.once('error', fail);
    server.listen(0, '127.0.0.1', done);
  });
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((done) => server.close(done)),
  };
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM_PATH,
    args: CHROMIUM_ARGS,
    chromiumSandbox: false,
    headless: true,
  });
}

// One browser and one server per test file; each test gets a fresh context.
export async function startSuite({ distDir } = {}) {
  const server = await startServer({ distDir });
  const browser = await launchBrowser();
  return {
    server,
    browser,
    async stop() {
      await browser.close();
      await server.close();
    },
  };
}

// ---- host stand-in ----

async function hostScripts(token) {
  const names = ['bridge.js', 'drag.js', 'page_api.js'];
  const sources = await Promise.all(names.map((name) => readFile(join(HOST_SCRIPTS_DIR, name), 'utf8')));
  return sources.map((source) => source.replaceAll('__ORVANE_BRIDGE_TOKEN__', token));
}

// Runs in the page before everything else: the native transport of the
// webview, reduced to a call into the test. Answers come back as
// { value } / { error } / { hang }, and errors reject with an Error carrying
// the host's text, as the webview's reply does.
function transportStandIn() {
  const pending = new Promise(() => {});
  const postMessage = (message) =>
    window.__orvaneHarnessRequest(message).then((answer) => {
      if (answer.hang) return pending;
      if (Object.hasOwn(answer, 'error')) throw new Error(answer.error);
      return answer.value;
    });
  window.webkit = { messageHandlers: { orvane: { postMessage } } };
  window.addEventListener('unhandledrejection', (event) => {
    const reason = event.reason;
    window.__orvaneHarnessRejection(String(reason?.stack ?? reason));
  });
}

function storageFaultScript(faults) {
  // Storage methods that throw, as a full or locked-down storage does.
  return `(() => {
    const faults = ${JSON.stringify(faults)};
    for (const method of ['getItem', 'setItem']) {
      const keys = faults[method];
      if (!keys) continue;
      const original = Storage.prototype[method];
      Storage.prototype[method] = function (key, ...rest) {
        if (keys === true || keys.includes(key)) {
          throw new DOMException('storage ' + method + ' refused for ' + key, 'SecurityError');
        }
        return original.call(this, key, ...rest);
      };
    }
  })();`;
}

function normaliseAnswer(rule) {
  if (rule === 'hang') return { hang: true };
  if (rule && typeof rule === 'object' && (Object.hasOwn(rule, 'error') || Object.hasOwn(rule, 'hang'))) return rule;
  return { value: rule === undefined ? null : rule };
}

function safeName(text) {
  return text.replace(/[^a-z0-9]+/gi, '-').replace(/^-|-$/g, '').slice(0, 90) || 'test';
}

export class Overlay {
  constructor({ context, page, origin, token }) {
    this.context = context;
    this.page = page;
    this.origin = origin;
    this.token = token;
    this.requests = [];
    this.console = [];
    this.pageErrors = [];
    this.rules = new Map();
  }

  // Sets the stand-in's answer for an operation: a value, { error: text },
  // 'hang' (never answered), or a function (args, request) returning one.
  answer(cmd, rule) {
    this.rules.set(cmd, rule);
  }

  async handle(message) {
    const request = { cmd: message?.cmd, args: message?.args ?? {}, token: message?.token };
    // The harness's own barrier is not a request of the page.
    if (request.cmd !== 'harness.barrier') this.requests.push(request);
    if (request.token !== this.token) return { error: 'bad bridge token' };
    let rule;
    if (this.rules.has(request.cmd)) rule = this.rules.get(request.cmd);
    else if (Object.hasOwn(DEFAULT_ANSWERS, request.cmd)) rule = DEFAULT_ANSWERS[request.cmd];
    else rule = { error: `Command ${request.cmd} not found` };
    if (typeof rule === 'function') rule = await rule(request.args, request);
    return normaliseAnswer(rule);
  }

  requestsFor(cmd) {
    return this.requests.filter((request) => request.cmd === cmd);
  }

  // Every request the page has sent so far has reached the stand-in once a
  // request sent after them is answered (the transport keeps their order).
  async settle() {
    await this.page.evaluate(() => window.__ORVANE_INTERNALS__?.invoke('harness.barrier'));
    return this.requests;
  }

  async waitFor(predicate, what, timeout = 20000) {
    const deadline = Date.now() + timeout;
    for (;;) {
      const result = await predicate();
      if (result) return result;
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
      await new Promise((done) => setTimeout(done, 20));
    }
  }

  waitForRequest(cmd, count = 1) {
    return this.waitFor(() => {
      const found = this.requestsFor(cmd);
      return found.length >= count ? found : null;
    }, `${count} "${cmd}" request(s)`);
  }

  consoleTexts(type) {
    return this.console.filter((entry) => !type || entry.type === type).map((entry) => entry.text);
  }

  waitForConsole(prefix, type) {
    return this.waitFor(
      () => this.console.find((entry) => entry.text.startsWith(prefix) && (!type || entry.type === type)),
      `console ${type ?? 'message'} "${prefix}"`,
    );
  }

  // Polls a computed style until it has the expected value (transitions take
  // a moment), and returns the last value seen for the assertion message.
  async styleOf(selector, property, pseudo = null) {
    return this.page.evaluate(
      ([sel, prop, pse]) => {
        const element = document.querySelector(sel);
        if (!element) throw new Error(`no element ${sel}`);
        return getComputedStyle(element, pse).getPropertyValue(prop);
      },
      [selector, property, pseudo],
    );
  }

  async expectStyle(selector, property, expected, { pseudo = null, timeout = 3000 } = {}) {
    const deadline = Date.now() + timeout;
    let value;
    for (;;) {
      value = await this.styleOf(selector, property, pseudo);
      if (value === expected) return value;
      if (Date.now() > deadline) {
        throw new Error(`${selector}${pseudo ?? ''} ${property}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(value)}`);
      }
      await new Promise((done) => setTimeout(done, 25));
    }
  }

  storage(key) {
    return this.page.evaluate((name) => localStorage.getItem(name), key);
  }

  // The view switch that sign-in performs, for tests of the chat view before
  // a session exists.
  async showChatView() {
    await this.page.evaluate(() => {
      document.getElementById('login-view').style.display = 'none';
      document.getElementById('chat-view').style.display = 'flex';
    });
  }

  async openSettings() {
    await this.showChatView();
    if (!(await this.page.isChecked('#overlay-settings-checkbox'))) await this.page.click('#overlay-settings-button');
    await this.page.waitForSelector('#overlay-settings', { state: 'visible' });
  }

  // Delivers a hotkey report on the channel that the page registered: its
  // first registration (the show/hide key), or the one numbered `which`
  // (1: the glance key).
  async fireHotkey(report, which = 0) {
    const registrations = await this.waitForRequest('global_shortcut.register', which + 1);
    const channel = registrations[which].args.handler;
    return this.page.evaluate(([id, message]) => window.__ORVANE_INTERNALS__.deliver(id, message), [channel, report]);
  }

  // Waits until start-up has run to its end (the hotkey registration is its
  // last step and logs either way). A page opened while the other test lane
  // compiles on the same two cores can take a while to get there.
  async ready() {
    await this.waitFor(async () => {
      const hotkeyDone = this.console.some(
        (entry) =>
          /^\[overlay\] global shortcut \S+ registered\.$/.test(entry.text) ||
          entry.text.startsWith('[overlay] initGlobalShortcut failed:'),
      );
      if (hotkeyDone) return true;
      // A registration the test leaves unanswered ends start-up once sent.
      if (this.rules.get('global_shortcut.register') === 'hang' && this.requestsFor('global_shortcut.register').length > 0) {
        return true;
      }
      // An incomplete page ends its start-up early, with a system line.
      return this.page.evaluate(() =>
        [...document.querySelectorAll('.msg-row')].some((row) => row.textContent.includes('Overlay DOM not found')),
      );
    }, 'the end of start-up', 60000);
  }

  async reload() {
    this.console = [];
    await this.page.reload({ waitUntil: 'load' });
    await this.ready();
  }

  assertNoPageErrors() {
    if (this.pageErrors.length > 0) {
      throw new Error(`the page raised errors:\n${this.pageErrors.join('\n')}`);
    }
  }

  async screenshot(name) {
    const dir = join(RESULTS_DIR, 'screenshots');
    await mkdir(dir, { recursive: true });
    const path = join(dir, `${safeName(name)}.png`);
    // Without the browser's white backdrop: the window is see-through
    // around the shell, and in transparent mode through the chat body.
    await this.page.screenshot({ path, omitBackground: true });
    return path;
  }

  // The same picture laid over a bright stand-in for a game scene (with
  // ImageMagick), where a see-through chat body can be seen as such.
  async screenshotOverScene(name) {
    const path = await this.screenshot(name);
    const scene = path.replace(/\.png$/, '-over-scene.png');
    const { width, height } = this.page.viewportSize();
    execFileSync('convert', [
      '-size', `${width}x${height}`, 'gradient:#c9a227-#2f6d8f',
      path, '-composite', scene,
    ]);
    return scene;
  }
}

// Opens the overlay page in a fresh context.
//   storage:      local storage of the page origin before the first load
//   answers:      initial answers of the host stand-in (see Overlay.answer)
//   hostScripts:  false loads the page with no host at all
//   storageFaults { getItem: true | [keys], setItem: true | [keys] }
//   html:         function rewriting index.html before it reaches the page
//   viewport:     { width, height }
//   timezoneId:   the browser's time zone (e.g. 'Asia/Kolkata')
//   beforeLoad:   async function (page, overlay) run before the first load,
//                 for routes, clocks and init scripts of a test's own
//   path:         the page to load first (the overlay page by default)
//   ready:        async function (overlay) that waits until that page has
//                 started (the overlay page's own start-up by default)
export async function openOverlay(suite, options = {}) {
  const { storage = {}, answers = {}, viewport = { width: 420, height: 560 } } = options;
  const origin = suite.server.origin;
  const context = await suite.browser.newContext({
    viewport,
    ...(options.timezoneId ? { timezoneId: options.timezoneId } : {}),
    storageState: {
      cookies: [],
      origins: [{ origin, localStorage: Object.entries(storage).map(([name, value]) => ({ name, value })) }],
    },
  });
  await context.tracing.start({ snapshots: true });
  const page = await context.newPage();
  const token = randomBytes(16).toString('hex');
  const overlay = new Overlay({ context, page, origin, token });
  for (const [cmd, rule] of Object.entries(answers)) overlay.answer(cmd, rule);

  await page.exposeBinding('__orvaneHarnessRequest', (_source, message) => overlay.handle(message));
  await page.exposeBinding('__orvaneHarnessRejection', (_source, text) => {
    overlay.pageErrors.push(`unhandled rejection: ${text}`);
  });
  page.on('pageerror', (err) => overlay.pageErrors.push(`uncaught: ${err.stack ?? err.message}`));
  page.on('console', (message) => overlay.console.push({ type: message.type(), text: message.text() }));

  if (options.storageFaults) await page.addInitScript({ content: storageFaultScript(options.storageFaults) });
  if (options.hostScripts !== false) {
    await page.addInitScript(transportStandIn);
    for (const content of await hostScripts(token)) await page.addInitScript({ content });
  } else {
    await page.addInitScript(() => {
      window.addEventListener('unhandledrejection', (event) => {
        window.__orvaneHarnessRejection(String(event.reason?.stack ?? event.reason));
      });
    });
  }
  if (options.html) {
    await page.route(/\/(index\.html)?(\?.*)?$/, async (route) => {
      const response = await route.fetch();
      await route.fulfill({ response, body: options.html(await response.text()) });
    });
  }

  if (options.beforeLoad) await options.beforeLoad(page, overlay);

  try {
    await page.goto(`${origin}${options.path ?? '/index.html'}`, { waitUntil: 'load' });
    await (options.ready ? options.ready(overlay) : overlay.ready());
  } catch (err) {
    // The caller keeps the artefacts of a page that did not start.
    err.overlay = overlay;
    throw err;
  }
  return overlay;
}

// Runs one test body against a fresh overlay page; fails on any page error,
// and keeps a screenshot and a trace of a failure under test-results/.
export async function withOverlay(t, suite, options, body) {
  if (typeof options === 'function') [options, body] = [{}, options];
  const failureDir = join(RESULTS_DIR, 'failures', safeName(t.fullName ?? t.name));
  // What an earlier failing run left belongs to that run.
  await rm(failureDir, { recursive: true, force: true });
  let overlay;
  try {
    overlay = await openOverlay(suite, options);
    await body(overlay);
    overlay.assertNoPageErrors();
    await overlay.context.tracing.stop();
  } catch (err) {
    overlay ??= err.overlay;
    if (overlay) {
      const dir = failureDir;
      await mkdir(dir, { recursive: true });
      await overlay.page.screenshot({ path: join(dir, 'screenshot.png') }).catch(() => {});
      await overlay.context.tracing.stop({ path: join(dir, 'trace.zip') }).catch(() => {});
      await writeFile(
        join(dir, 'log.json'),
        JSON.stringify({ console: overlay.console, requests: overlay.requests, pageErrors: overlay.pageErrors }, null, 2),
      ).catch(() => {});
    }
    throw err;
  } finally {
    await overlay?.context.close();
  }
}
