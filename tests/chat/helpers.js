// Chat-session tests: the built overlay page in Chromium (the page harness)
// against the running stand-in that devstack_start exported, which is the
// backend the page build points at.

import { test } from 'node:test';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import WebSocket from 'ws';
import { REPO_ROOT, startSuite, withOverlay } from '../pages/harness.js';
import { client, memoryStorage, publish, useStack, pollUntil, GLOBAL_CHANNEL_ID, extraServers } from '../../devstack/test-support/helpers.js';

export { pollUntil, extraServers, GLOBAL_CHANNEL_ID, publish };

export const DEMO = {
  ayla: { email: 'ayla@orvane.test', id: 'a11ce000-0000-4000-8000-000000000001', name: 'Ayla' },
  borin: { email: 'borin@orvane.test', id: 'b0b1e000-0000-4000-8000-000000000002', name: 'Borin' },
  cyra: { email: 'cyra@orvane.test', id: 'c1a2e000-0000-4000-8000-000000000003', name: 'Cyra' },
  dex: { email: 'dex@orvane.test', id: 'd0e5e000-0000-4000-8000-000000000004', name: 'Dex' },
  barred: { email: 'barred@orvane.test', id: 'ba55ed00-0000-4000-8000-000000000005', name: 'Muted Max' },
};

// Where the page build sends its requests (build-settings.json's defaults).
export const PAGE_BACKEND = 'http://127.0.0.1:54321';
export const PAGE_WEBSITE = 'http://127.0.0.1:54330';
export const STORAGE_KEY = 'sb-127-auth-token';

// The pages built with the scaled feed (the default build has the live
// one), beside dist/.
export const SCALED_DIST = join(REPO_ROOT, 'test-results/dist-scaled');

function buildScaledPages() {
  execFileSync('npx', ['--no-install', 'vite', 'build', '--logLevel', 'warn', '--outDir', SCALED_DIST], {
    cwd: REPO_ROOT,
    stdio: 'inherit',
    env: { ...process.env, ORVANE_FEED: 'scaled', ORVANE_BACKEND_URL: PAGE_BACKEND, ORVANE_WEBSITE_URL: PAGE_WEBSITE },
  });
}

// One stand-in, one browser and one page server per test file; `feed:
// 'scaled'` serves pages built with the scaled feed.
export async function startChatSuite({ feed = 'live' } = {}) {
  if (process.env.ORVANE_BACKEND_URL !== PAGE_BACKEND || process.env.ORVANE_WEBSITE_URL !== PAGE_WEBSITE) {
    throw new Error(
      `these tests need the stand-in the pages are built for (${PAGE_BACKEND}); ` +
        'run them after devstack_start (scripts/test does)',
    );
  }
  const stack = await useStack();
  // These tests post faster and more alike than a player may, and leave
  // lines pending where they answer for the website: the flood and repeat
  // rules and the bounds on pending lines (devstack/test covers them) are
  // off while a file runs.
  const OFF = ['flood_window_seconds', 'repeat_window_seconds', 'pending_max_waiting', 'pending_max_per_minute'];
  const { rows: [rules] } = await stack.db.query(`SELECT ${OFF.join(', ')}, clock_timestamp() AS started FROM moderation.settings`);
  await stack.db.query(`UPDATE moderation.settings SET ${OFF.map((name) => `${name} = 0`).join(', ')}`);
  if (feed === 'scaled') buildScaledPages();
  const suite = await startSuite(feed === 'scaled' ? { distDir: SCALED_DIST } : {});
  return {
    stack,
    suite,
    async stop() {
      await suite.stop();
      // Lines the file left waiting (their moderation answered by the test)
      // would count against the demo players' bound in the suites after it.
      await stack.db.query(
        `UPDATE public.messages_pending_tbl SET status = 'rejected', reason = 'left waiting by a test', moderated_at = clock_timestamp()
         WHERE status = 'pending' AND created_at >= $1`,
        [rules.started],
      );
      await stack.db.query(
        `UPDATE moderation.settings SET ${OFF.map((name, i) => `${name} = $${i + 1}`).join(', ')}`,
        OFF.map((name) => rules[name]),
      );
      await stack.stop();
    },
  };
}

// The stored session of a demo player, as the page's client keeps it.
export async function storedSession(stack, who) {
  const storage = memoryStorage();
  const sb = client(stack.backendUrl, stack.anonKey, { storage });
  const { error } = await sb.auth.signInWithPassword({ email: who.email, password: stack.demoPassword });
  if (error) throw error;
  return { [STORAGE_KEY]: storage.getItem(STORAGE_KEY) };
}

// A demo player's client in the test, for writing messages through the same
// path the page uses: a pending entry, then the moderation request.
export async function chatter(stack, who) {
  const sb = client(stack.backendUrl, stack.anonKey);
  const { data, error } = await sb.auth.signInWithPassword({ email: who.email, password: stack.demoPassword });
  if (error) throw error;
  return {
    async post(content) {
      const pending = await sb
        .from('messages_pending_tbl')
        .insert({ channel_id: GLOBAL_CHANNEL_ID, content, user_id: data.user.id })
        .select('id')
        .single();
      if (pending.error) throw new Error(pending.error.message);
      const { json } = await publish(stack, pending.data.id);
      if (json.status !== 'approved') throw new Error(`not approved: ${JSON.stringify(json)}`);
      return json.messageId;
    },
  };
}

// The rows the feed shows for the newest 50, oldest first.
export async function newestFeed(stack) {
  // Lines published in one statement share their time: the page takes the
  // newest ids among them, and so must the comparison.
  const { rows } = await stack.db.query(
    `SELECT id, content, display_name FROM public.message_feed WHERE channel = 'global'
     ORDER BY created_at DESC, id DESC LIMIT 50`,
  );
  return rows.reverse();
}

// ---- reading the page ----

export function lines(page) {
  return page.evaluate(() => [...document.querySelectorAll('#messages .msg-row')].map((row) => row.textContent));
}

export function systemLines(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('#messages .msg-system')].map((row) => row.textContent.replace(/^\[system\] /, '')),
  );
}

export function chatLines(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('#messages .msg-chat')].map((row) => ({
      author: row.querySelector('.msg-author')?.textContent ?? null,
      text: row.querySelector('.msg-text')?.textContent ?? null,
      messageId: row.querySelector('.msg-author')?.dataset.messageId ?? null,
    })),
  );
}

export function visibleView(page) {
  return page.evaluate(() => {
    const shown = (id) => getComputedStyle(document.getElementById(id)).display !== 'none';
    if (shown('chat-view') && !shown('login-view')) return 'chat';
    if (shown('login-view') && !shown('chat-view')) return 'login';
    return shown('chat-view') ? 'both' : 'none';
  });
}

export async function waitForLine(overlay, text, { count = 1, timeout = 20000 } = {}) {
  return overlay.waitFor(
    async () => (await systemLines(overlay.page)).filter((line) => line === text).length >= count,
    `${count} system line(s) "${text}"`,
    timeout,
  );
}

export async function waitForChat(overlay, text, timeout = 20000) {
  return overlay.waitFor(
    async () => (await chatLines(overlay.page)).find((line) => line.text === text),
    `the chat line "${text}"`,
    timeout,
  );
}

// Lets the page's start-up reach the chat view with the feed live.
export async function waitForLive(overlay, count = 1) {
  await waitForLine(overlay, 'Live updates for #global ready.', { count });
}

export async function signInThroughForm(page, email, password) {
  await page.fill('#login-email', email);
  await page.fill('#login-password', password);
  await page.click('.overlay-login-submit');
}

// ---- the realtime connection, through the test ----

// Carries the page's realtime socket through the test to `target()` (a base
// URL such as http://127.0.0.1:54321), so a test can take the server away,
// hold back what it sends, or put frames of its own on the line. Every frame
// from the server passes `fromServer(frame, deliver)` when given.
export async function relayRealtime(page, { target = () => PAGE_BACKEND } = {}) {
  const relay = { routes: new Set(), refuse: false, fromServer: null, joins: [], attempts: 0 };
  await page.routeWebSocket(/\/realtime\/v1\/websocket/, (route) => {
    // Every connection the page opens, refused or not.
    relay.attempts += 1;
    if (relay.refuse) {
      route.close({ code: 1011, reason: 'down' });
      return;
    }
    const original = new URL(route.url());
    const upstream = new WebSocket(`${target().replace(/^http/, 'ws')}${original.pathname}${original.search}`);
    const queued = [];
    const entry = { route, upstream };
    relay.routes.add(entry);
    const end = () => {
      relay.routes.delete(entry);
      upstream.terminate();
      route.close({ code: 1006, reason: 'gone' }).catch(() => {});
    };
    upstream.on('open', () => {
      for (const frame of queued.splice(0)) upstream.send(frame);
    });
    upstream.on('message', (data) => {
      const frame = data.toString();
      const deliver = () => route.send(frame);
      if (relay.fromServer) relay.fromServer(JSON.parse(frame), deliver);
      else deliver();
    });
    upstream.on('close', end);
    upstream.on('error', end);
    route.onMessage((frame) => {
      const text = String(frame);
      try {
        const message = JSON.parse(text);
        if (message.event === 'phx_join') relay.joins.push(message);
      } catch {
        // not JSON: passed on as it is
      }
      if (upstream.readyState === WebSocket.OPEN) upstream.send(text);
      else queued.push(text);
    });
    route.onClose(() => {
      relay.routes.delete(entry);
      upstream.terminate();
    });
  });
  // Ends every relayed connection, as a server going away does.
  relay.dropAll = () => {
    for (const { route, upstream } of [...relay.routes]) {
      upstream.terminate();
      route.close({ code: 1006, reason: 'gone' }).catch(() => {});
    }
    relay.routes.clear();
  };
  relay.sendToServer = (message) => {
    for (const { upstream } of relay.routes) upstream.send(JSON.stringify(message));
  };
  relay.sendToPage = (message) => {
    for (const { route } of relay.routes) route.send(JSON.stringify(message));
  };
  return relay;
}

export { withOverlay, test };

// An overlay whose realtime socket runs through relayRealtime; the body gets
// (overlay, relay). Options as withOverlay's; their beforeLoad runs once the
// relay is in place.
export async function withRelayedOverlay(t, suite, options, body) {
  let relay;
  const beforeLoad = async (page) => {
    relay = await relayRealtime(page);
    await options.beforeLoad?.(page);
  };
  await withOverlay(t, suite, { ...options, beforeLoad }, (overlay) => body(overlay, relay));
}

// ---- the whole backend, through the test ----

// Carries every request and the realtime socket of the page's backend through
// the test to servers of the test's own (on the stand-in's database), so that
// a test can stop the backend mid-session and start it again on the same
// port: while it is stopped the page's requests get no answer at all.
export async function relayBackend(page, stack) {
  let servers = await extraServers(stack);
  const port = Number(new URL(servers.backendUrl).port);
  const target = `http://127.0.0.1:${port}`;
  await page.route(
    (url) => url.origin === PAGE_BACKEND,
    async (route) => {
      const url = new URL(route.request().url());
      url.host = `127.0.0.1:${port}`;
      let response;
      try {
        response = await route.fetch({ url: url.toString() });
      } catch {
        await route.abort('connectionrefused').catch(() => {});
        return;
      }
      await route.fulfill({ response }).catch(() => {});
    },
  );
  const relay = await relayRealtime(page, { target: () => target });
  return {
    relay,
    async stop() {
      const stopping = servers;
      servers = null;
      relay.refuse = true;
      relay.dropAll();
      await stopping?.close();
    },
    async start() {
      if (servers) return;
      servers = await extraServers(stack, { gatewayPort: port });
      relay.refuse = false;
    },
    async close() {
      await servers?.close();
      servers = null;
    },
  };
}

// ---- knowing the page has acted on an answer ----

// Notes, for every response whose body the page reads, the moment after the
// page has handled it: the page's handling runs in the promise callbacks that
// follow the read, and a task queued at the read runs only after all of them.
// Added with page.addInitScript before the first load.
export function recordHandledAnswers() {
  window.__handled = [];
  for (const method of ['text', 'json']) {
    const original = Response.prototype[method];
    Response.prototype[method] = function (...args) {
      const url = this.url;
      const read = original.apply(this, args);
      const note = () => setTimeout(() => window.__handled.push(url), 0);
      read.then(note, note);
      return read;
    };
  }
}

// Waits until the page has handled `count` answers whose URL matches `pattern`.
export function waitForHandled(overlay, pattern, count = 1, timeout = 20000) {
  return overlay.waitFor(
    () => overlay.page.evaluate(([source, n]) => window.__handled.filter((url) => new RegExp(source).test(url)).length >= n, [pattern.source, count]),
    `${count} handled answer(s) from ${pattern}`,
    timeout,
  );
}
