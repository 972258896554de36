// The overlay's program under Wine beside the stand-in WebView2 runtime and
// DirectComposition (host/src/platform/win32/standin): the test plays the page over the
// stand-in's loopback connection. One JSON object per line each way:
// commands with an id and their replies, and events whenever the host acts
// on the webview (navigations, messages and scripts sent to the page, ...).

import net from 'node:net';
import path from 'node:path';
import vm from 'node:vm';
import { waitFor } from '../e2e/harness.js';
import { buildDir } from './wine.js';

export const standinDir = path.join(buildDir, 'webview2-standin');
export const standinOverlayExe = path.join(standinDir, 'orvane-overlay.exe');
export const standinTestBuildExe = path.join(standinDir, 'orvane-overlay-test.exe');
// The host with two test seams (host/tests/test_host.cpp).
export const standinTestHostExe = path.join(standinDir, 'orvane-test-host.exe');
export const ORIGIN = 'orvane://localhost';
export const START_URL = `${ORIGIN}/index.html`;

// ProcessFailed kinds, as the runtime numbers them.
export const FAILURE = {
  browserExited: 0,
  renderExited: 1,
  renderUnresponsive: 2,
  frameRenderExited: 3,
  utilityExited: 4,
  sandboxHelperExited: 5,
  gpuExited: 6,
  unknownExited: 9,
};

export const VK = { F4: 0x73, F5: 0x74, LEFT: 0x25, key: (letter) => letter.charCodeAt(0) };

// Starts `exe` in the prefix with the stand-in; resolves once the stand-in
// has connected. `version` is the runtime version it reports.
export async function startOverlay(prefix, display, { exe = standinOverlayExe, version } = {}) {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const connected = new Promise((resolve) => server.once('connection', resolve));
  // Wine's own DirectComposition answers E_NOTIMPL: the stand-in's, in the
  // program's folder, is loaded instead.
  const env = {
    ORVANE_STANDIN_PORT: String(server.address().port),
    WINEDLLOVERRIDES: [prefix.env.WINEDLLOVERRIDES, 'dcomp=n'].filter(Boolean).join(';'),
  };
  if (version) env.ORVANE_STANDIN_VERSION = version;
  const program = prefix.start(exe, [], { display, env });
  let status;
  void program.exit.then((code) => (status = code));

  const runtime = {
    program,
    events: [],
    replies: new Map(),
    nextId: 1,
    status: () => status,
    // Sends a command and resolves with the stand-in's reply.
    async call(cmd, fields = {}, { timeout = 30000 } = {}) {
      const id = runtime.nextId++;
      socket.write(`${JSON.stringify({ id, cmd, ...fields })}\n`);
      return waitFor(() => runtime.replies.get(id), {
        timeout,
        what: `the stand-in's reply to ${cmd} (program status: ${status}; stderr: ${program.stderr.slice(-2000)})`,
      });
    },
    // Waits for an event matching `test` among those after the first `after`.
    async event(test, { after = 0, timeout = 30000, what = 'an event' } = {}) {
      return waitFor(() => runtime.events.slice(after).find(test), {
        timeout,
        what: `${what} (status ${status}; events: ${JSON.stringify(runtime.events.slice(after)).slice(0, 3000)})`,
      });
    },
    // Waits for the program to end; resolves with its status.
    async exit({ timeout = 60000 } = {}) {
      await waitFor(() => status !== undefined, { timeout, what: `the program to end (stderr: ${program.stderr.slice(-2000)})` });
      return status;
    },
    stop() {
      program.kill();
      socket?.destroy();
      server.close();
    },
  };

  let socket;
  try {
    socket = await Promise.race([
      connected,
      program.exit.then((code) => {
        throw new Error(`the program ended (${code}) before the stand-in connected: ${program.stderr.slice(-2000)}`);
      }),
      new Promise((_, reject) =>
        setTimeout(() => reject(new Error('the stand-in did not connect within 90 s')), 90000).unref(),
      ),
    ]);
  } catch (err) {
    runtime.stop();
    throw err;
  }
  let partial = '';
  socket.setEncoding('utf8');
  socket.on('data', (chunk) => {
    partial += chunk;
    const lines = partial.split('\n');
    partial = lines.pop();
    for (const line of lines) {
      const message = JSON.parse(line);
      if (message.reply !== undefined) runtime.replies.set(message.reply, message);
      else runtime.events.push(message);
    }
  });
  socket.on('error', () => {});
  return runtime;
}

// Waits until the start page has been loaded through the host's scheme.
export async function pageLoaded(runtime, { after = 0 } = {}) {
  return runtime.event((e) => e.event === 'navigation' && !e.cancelled && e.uri === START_URL, {
    after,
    timeout: 60000,
    what: 'the start page loaded',
  });
}

// The page's side of the bridge, played by the test: requests as the
// transport script posts them ("<number> <JSON>"), answers read from the
// messages the host posts back.
let nextRequest = 1; // request numbers stay unique across pages, so an answer is never mistaken

export function pageBridge(runtime, scripts) {
  const core = scripts.find((s) => s.source.includes("Object.defineProperty(window, '__ORVANE_INTERNALS__'"));
  const token = /const TOKEN = '([^']+)'/.exec(core.source)[1];
  const bridge = {
    token,
    // Posts one request; resolves with { answered, id, reply } once the
    // stand-in has handed it to the host.
    async post(message, fields = {}) {
      const id = nextRequest++;
      const text = `${id} ${JSON.stringify(message)}`;
      const reply = await runtime.call('post', { text, ...fields });
      return { id, reply };
    },
    answerTo: (id, after = 0) =>
      runtime.events.slice(after).find((e) => e.event === 'webmessage' && e.json && e.json.kind === 'answer' && e.json.id === id),
    // A request as the bridge core sends it; resolves with { ok, value } or { ok: false, error }.
    async invoke(cmd, args = {}, fields = {}) {
      return bridge.send({ cmd, args, token }, fields);
    },
    async send(message, fields = {}) {
      const after = runtime.events.length;
      const { id } = await bridge.post(message, fields);
      const answer = await runtime.event(
        (e) => e.event === 'webmessage' && e.json && e.json.kind === 'answer' && e.json.id === id,
        { after, what: `the answer to request ${id}` },
      );
      return 'error' in answer.json ? { ok: false, error: answer.json.error, answer } : { ok: true, value: answer.json.value, answer };
    },
  };
  return bridge;
}

// Runs a start-up script in a bare window of the given kind and tells
// whether it acted (defined anything on the window).
export function scriptActs(source, { top, href }) {
  const window = { location: { href } };
  window.window = window;
  window.top = top ? window : {};
  window.chrome = { webview: { postMessage() {}, addEventListener() {} } };
  const before = new Set(Object.getOwnPropertyNames(window));
  const context = vm.createContext(window);
  try {
    vm.runInContext(source, context, { timeout: 2000 });
  } catch {
    // The scripts need more of a browser than this; reaching past the guard is what counts.
    return true;
  }
  return Object.getOwnPropertyNames(window).some((name) => !before.has(name));
}
