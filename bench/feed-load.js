// The load model of the scaled feed (see bench/README.md, "Feed load"):
// N simulated overlays in this one process, each speaking the realtime
// protocol on its own socket (joined to the private nudge channel) and
// polling the website's feed through Debian's nginx as the caching proxy, as
// pages/overlay/scaled.js does; beside them a few real supabase-js clients
// on the same channel prove the wire. Lines are approved through the
// website's moderation endpoint at a line rate with a burst once a minute.
// Prints a Markdown table of figures (nothing passes or fails) and, for the
// figures that stay flat across the N measured, what they come to at 10,000
// players by the counting formulas.
//
//   node bench/feed-load.js [--clients 250,500,1000] [--rate 5] [--burst 50]
//        [--seconds 60] [--faults] [--out FILE]
//
// --faults: the run restarts the realtime server halfway and drops 5 % of
// the website's answers at the overlays (each a network error to them).
// Needs the stand-in's database (devstack_start) and nginx; bench/feed-load
// sets both up.

import { spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { mkdtempSync, chmodSync, rmSync, writeFileSync, mkdirSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { loadavg, tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { gunzipSync } from 'node:zlib';

import { createClient } from '@supabase/supabase-js';
import WebSocket from 'ws';

import { resolveSettings } from '../devstack/lib/config.js';
import { createPools } from '../devstack/lib/db.js';
import { createGateway } from '../devstack/lib/gateway.js';
import { apiKey, sign } from '../devstack/lib/jwt.js';
import { loadSchema } from '../devstack/lib/schema.js';
import { createWebsite } from '../website/src/app.js';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 && process.argv[at + 1] !== undefined ? process.argv[at + 1] : fallback;
}
const CLIENTS = String(option('clients', '250,500,1000')).split(',').map(Number);
const RATE = Number(option('rate', 5));
const BURST = Number(option('burst', 50));
const SECONDS = Number(option('seconds', 60));
const FAULTS = process.argv.includes('--faults');
const OUT = option('out', path.join(root, 'build-bench/feed-load.md'));
const WARM_UP_MS = 8000;
const DRAIN_MS = 8000;
const DROP = FAULTS ? 0.05 : 0;
const POSTERS = 40;
const REAL_CLIENTS = 3;
const TARGET_N = 10000;

// The page's polling rules (pages/overlay/scaled.js).
const ACTIVE_POLL_MS = 2000;
const QUIET_POLL_MS = 15000;
const NUDGED_QUIET_POLL_MS = 30000;
const QUIET_AFTER_MS = 30000;
const CATCH_UP_POLL_MS = 1000;
const RETRY_MAX_MS = 15000;

const log = (...args) => console.error('[feed-load]', ...args);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const median = (xs) => quantile(xs, 0.5);
function quantile(xs, q) {
  if (xs.length === 0) return NaN;
  const sorted = Float64Array.from(xs).sort();
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

// ---- the stack: database (the stand-in's), gateway, website, nginx ----

async function startStack() {
  const env = process.env;
  if (!env.DEVSTACK_PGURL) throw new Error('run after devstack_start (bench/feed-load does)');
  const url = new URL(env.DEVSTACK_PGURL);
  const authUrl = new URL(env.DEVSTACK_PGURL);
  authUrl.username = 'authenticator';
  // Team's quotas: the plan a community of 10,000 would be on.
  const settings = resolveSettings({
    pgPort: Number(url.port),
    pgPassword: decodeURIComponent(url.password),
    pgUrl: env.DEVSTACK_PGURL,
    authenticatorUrl: authUrl.toString(),
    jwtSecret: env.DEVSTACK_JWT_SECRET || resolveSettings().jwtSecret,
    subscribeDelayMs: [0, 0],
    realtimePlan: 'team',
  });
  const pools = createPools(settings);
  const schema = await loadSchema(pools.admin);
  // REST requests at the backend: all of them, and those an overlay made
  // (by its token).
  const stack = { settings, pools, schema, restRequests: 0, overlayRest: 0, overlayTokens: new Set() };
  stack.startGateway = async (port = 0) => {
    const gateway = createGateway({ settings, pools, schema });
    gateway.server.on('request', (req) => {
      if (!req.url.startsWith('/rest/')) return;
      stack.restRequests += 1;
      const bearer = /^Bearer\s+(\S+)/i.exec(req.headers.authorization || '');
      if (bearer && stack.overlayTokens.has(bearer[1])) stack.overlayRest += 1;
    });
    await gateway.listen(port);
    stack.gateway = gateway;
    return gateway;
  };
  await stack.startGateway();
  stack.backendUrl = stack.gateway.url;
  stack.anonKey = apiKey('anon', settings.jwtSecret);
  stack.website = createWebsite({
    backendUrl: stack.backendUrl,
    serviceKey: apiKey('service_role', settings.jwtSecret),
    anonKey: stack.anonKey,
    allowedOrigins: ['*'],
    // nginx in front, whose clock the head's expiry follows.
    trustedProxies: ['127.0.0.1'],
    moderationPerMinute: 1000000,
    authPerMinute: 1000000,
    log: () => {},
  });
  await stack.website.listen(0);
  return stack;
}

async function startNginx(websitePort) {
  const dir = mkdtempSync(path.join(tmpdir(), 'orvane-feed-load-nginx-'));
  chmodSync(dir, 0o777);
  mkdirSync(path.join(dir, 'cache'), { mode: 0o777 });
  const port = await freePort();
  // A CDN in small: each answer is kept as long as the website says (the
  // head a second, a piece for good); concurrent misses wait for the one
  // request to the website (proxy_cache_lock); a head gone stale is asked
  // for again with its ETag (proxy_cache_revalidate).
  writeFileSync(path.join(dir, 'nginx.conf'), `
worker_processes 1;
error_log ${dir}/error.log warn;
pid ${dir}/nginx.pid;
events { worker_connections 4096; }
http {
  access_log off;
  proxy_cache_path ${dir}/cache levels=1:2 keys_zone=feed:10m max_size=256m inactive=10m use_temp_path=off;
  upstream website { server 127.0.0.1:${websitePort}; keepalive 32; }
  server {
    listen 127.0.0.1:${port};
    location /api/feed/ {
      proxy_pass http://website;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header X-Proxy-Time $msec;
      proxy_cache feed;
      proxy_cache_lock on;
      proxy_cache_lock_timeout 5s;
      proxy_cache_revalidate on;
      proxy_cache_valid 200 1s;
      proxy_cache_valid 404 410 1s;
      proxy_cache_use_stale updating;
      add_header X-Cache $upstream_cache_status always;
    }
  }
}
`);
  const child = spawn('nginx', ['-p', dir, '-c', path.join(dir, 'nginx.conf'), '-g', 'daemon off;'], { stdio: ['ignore', 'ignore', 'inherit'] });
  for (let i = 0; i < 100; i += 1) {
    const up = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => { s.end(); resolve(true); });
      s.on('error', () => resolve(false));
    });
    if (up) break;
    await sleep(100);
  }
  return { url: `http://127.0.0.1:${port}`, stop: () => { child.kill('SIGTERM'); rmSync(dir, { recursive: true, force: true }); } };
}

// ---- the posters: players whose lines the website approves ----

async function makePosters(stack, count) {
  const password = `feed-load-${randomUUID()}`;
  const ids = Array.from({ length: count }, () => randomUUID());
  await stack.pools.admin.query(
    `INSERT INTO auth.users (id, email, encrypted_password, email_confirmed_at, raw_user_meta_data)
     SELECT id, 'poster-' || left(id::text, 8) || '@feed-load.test', extensions.crypt($2, extensions.gen_salt('bf', 4)), now(),
            jsonb_build_object('display_name', 'Poster ' || left(id::text, 6))
     FROM unnest($1::uuid[]) AS id`, [ids, password]);
  // The rules a community runs with would stop one player posting this
  // fast; the load comes from many players.
  await stack.pools.admin.query('UPDATE moderation.settings SET flood_window_seconds = 0, repeat_window_seconds = 0');
  const posters = [];
  for (const id of ids) {
    const sb = createClient(stack.backendUrl, stack.anonKey, { auth: { persistSession: false, autoRefreshToken: false }, realtime: { transport: WebSocket } });
    const { data, error } = await sb.auth.signInWithPassword({ email: `poster-${id.slice(0, 8)}@feed-load.test`, password });
    if (error) throw new Error(`poster sign-in: ${error.message}`);
    posters.push({ id, sb, token: data.session.access_token });
  }
  return posters;
}

function createPoster(stack, posters) {
  const approvedAt = new Map();
  let next = 0;
  let failed = 0;
  async function postOne() {
    const poster = posters[next++ % posters.length];
    for (let attempt = 0; attempt < 20; attempt += 1) {
      try {
        const pending = await poster.sb.from('messages_pending_tbl')
          .insert({ channel_id: stack.settings.globalChannelId, content: `load ${randomUUID().slice(0, 12)}`, user_id: poster.id })
          .select('id').single();
        if (pending.error) throw new Error(pending.error.message);
        const res = await fetch(`${stack.website.url}/api/moderation`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${poster.token}` },
          body: JSON.stringify({ pendingId: pending.data.id }),
        });
        const body = await res.json();
        if (body.status !== 'approved') throw new Error(`not approved: ${JSON.stringify(body)}`);
        approvedAt.set(body.messageId, performance.now());
        return;
      } catch {
        // The gateway may be restarting: try again shortly.
        await sleep(250);
      }
    }
    failed += 1;
  }
  let timer = null;
  let burstTimer = null;
  const inFlight = new Set();
  const track = (p) => {
    inFlight.add(p);
    p.finally(() => inFlight.delete(p));
  };
  return {
    approvedAt,
    get failed() { return failed; },
    start() {
      timer = setInterval(() => track(postOne()), 1000 / RATE);
      burstTimer = setInterval(() => {
        for (let i = 0; i < BURST; i += 1) track(postOne());
      }, 60000);
    },
    async stop() {
      clearInterval(timer);
      clearInterval(burstTimer);
      await Promise.allSettled([...inFlight]);
    },
  };
}

// ---- a simulated overlay ----

const agent = new http.Agent({ keepAlive: true, maxSockets: 512 });

function get(url, headers) {
  return new Promise((resolve, reject) => {
    const req = http.get(url, { agent, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const body = Buffer.concat(chunks);
        const headerBytes = res.rawHeaders.reduce((n, h) => n + h.length + 2, 0) + 17;
        resolve({ status: res.statusCode, headers: res.headers, body, bytes: headerBytes + body.length });
      });
      res.on('error', reject);
    });
    req.on('error', reject);
    req.setTimeout(10000, () => req.destroy(new Error('timeout')));
  });
}

class SimOverlay {
  constructor(env, index) {
    this.env = env;
    this.index = index;
    this.have = null;
    this.startHave = null;
    this.seen = new Map();
    this.requests = 0;
    this.bytes = 0;
    this.latencies = [];
    this.wakes = 0;
    this.etag = null;
    this.lastHead = null;
    this.lastNewAt = performance.now();
    this.failures = 0;
    this.wakeTo = 0;
    this.stopped = false;
    this.polling = false;
    this.again = false;
    this.socketTries = 0;
    this.joined = false;
  }

  start() {
    setTimeout(() => this.pollNow(), Math.random() * ACTIVE_POLL_MS);
    setTimeout(() => this.connect(), Math.random() * 2000);
  }

  stop() {
    this.stopped = true;
    clearTimeout(this.timer);
    clearInterval(this.beat);
    this.ws?.terminate();
  }

  // ---- the nudge channel, on the realtime protocol (frames of 1.0.0) ----
  connect() {
    if (this.stopped) return;
    const { backendUrl, anonKey, token } = this.env.realtime();
    const ws = new WebSocket(`${backendUrl.replace('http', 'ws')}/realtime/v1/websocket?apikey=${anonKey}&vsn=1.0.0`);
    this.ws = ws;
    let ref = 0;
    const send = (topic, event, payload, joinRef = null) => ws.send(JSON.stringify({ topic, event, payload, ref: String(++ref), join_ref: joinRef }));
    ws.on('open', () => {
      this.socketTries = 0;
      send('realtime:overlay_feed_global', 'phx_join', {
        config: { broadcast: { ack: false, self: false }, presence: { key: '', enabled: false }, postgres_changes: [], private: true },
        access_token: token(this.index),
      }, '1');
      this.beat = setInterval(() => send('phoenix', 'heartbeat', {}), 25000);
    });
    ws.on('message', (data) => {
      const frame = JSON.parse(data.toString());
      if (frame.event === 'broadcast' && frame.payload?.event === 'wake') {
        this.wakes += 1;
        const position = Number(frame.payload.payload?.position);
        if (Number.isSafeInteger(position)) this.wakeTo = Math.max(this.wakeTo, position);
        this.lastNewAt = performance.now();
        this.pollNow();
      } else if (frame.event === 'phx_reply' && frame.topic === 'realtime:overlay_feed_global' && frame.payload?.status === 'ok') {
        this.joined = true;
      } else if (frame.event === 'phx_close') {
        this.joined = false;
        // Closed by the server (a quota, a token): joined again later.
        setTimeout(() => send('realtime:overlay_feed_global', 'phx_join', {
          config: { broadcast: { ack: false, self: false }, presence: { key: '', enabled: false }, postgres_changes: [], private: true },
          access_token: token(this.index),
        }, String(++ref)), 5000 + Math.random() * 5000);
      }
    });
    const again = () => {
      this.joined = false;
      clearInterval(this.beat);
      if (this.stopped || this.ws !== ws) return;
      this.socketTries += 1;
      const delay = [1000, 2000, 5000, 10000][Math.min(this.socketTries - 1, 3)];
      setTimeout(() => this.connect(), delay * (0.5 + Math.random()));
    };
    ws.on('close', again);
    ws.on('error', () => {});
  }

  // ---- polling, as the page does ----
  schedule() {
    clearTimeout(this.timer);
    if (this.stopped) return;
    const quietPoll = this.joined ? NUDGED_QUIET_POLL_MS : QUIET_POLL_MS;
    let delay = performance.now() - this.lastNewAt < QUIET_AFTER_MS ? ACTIVE_POLL_MS : quietPoll;
    if (this.failures > 0) delay = Math.min(ACTIVE_POLL_MS * 2 ** Math.max(0, this.failures - 2), RETRY_MAX_MS);
    else if (this.have !== null && this.have < this.wakeTo) delay = CATCH_UP_POLL_MS;
    this.timer = setTimeout(() => this.pollNow(), delay);
  }

  async pollNow() {
    if (this.stopped) return;
    if (this.polling) {
      this.again = true;
      return;
    }
    this.polling = true;
    clearTimeout(this.timer);
    try {
      do {
        this.again = false;
        await this.poll();
      } while (this.again && !this.stopped);
    } finally {
      this.polling = false;
      this.schedule();
    }
  }

  async fetchJson(pathname, conditional) {
    this.requests += 1;
    const headers = { 'Accept-Encoding': 'gzip', Accept: 'application/json' };
    if (conditional && this.etag) headers['If-None-Match'] = this.etag;
    const res = await get(`${this.env.proxyUrl}/api/feed/global/${pathname}`, headers);
    this.bytes += res.bytes;
    const cache = `${pathname === 'head' ? 'head' : 'piece'} ${res.headers['x-cache'] ?? '-'}`;
    this.env.cache.set(cache, (this.env.cache.get(cache) ?? 0) + 1);
    // A dropped answer: the overlay sees a network error.
    if (Math.random() < DROP) throw new Error('dropped');
    if (res.status === 304) return { notModified: true };
    if (res.status !== 200) throw new Error(`HTTP ${res.status}`);
    const text = (res.headers['content-encoding'] === 'gzip' ? gunzipSync(res.body) : res.body).toString('utf8');
    if (conditional) this.etag = res.headers.etag ?? null;
    return { value: JSON.parse(text) };
  }

  async poll() {
    let head;
    try {
      const answer = await this.fetchJson('head', true);
      head = answer.notModified ? this.lastHead : answer.value;
      if (!head || head.channel !== 'global') throw new Error('no head');
      this.lastHead = head;
      if (this.have === null) {
        this.have = head.latest;
        this.startHave = head.latest;
        return;
      }
      if (head.latest <= this.have) {
        this.failures = 0;
        return;
      }
      const rows = [];
      const headFirst = head.lines.length ? head.lines[0].position : head.latest + 1;
      const size = head.piece_size;
      for (let k = Math.floor(this.have / size); this.have + 1 < headFirst && k * size + 1 < headFirst; k += 1) {
        const { value: piece } = await this.fetchJson(`pieces/${k}`, false);
        for (const line of piece.lines) if (line.position > this.have && line.position < headFirst) rows.push(line);
      }
      for (const line of head.lines) if (line.position > this.have) rows.push(line);
      const now = performance.now();
      for (const line of rows) {
        this.seen.set(line.position, (this.seen.get(line.position) ?? 0) + 1);
        const approved = this.env.approvedAt.get(line.id);
        if (approved !== undefined && this.env.measuring()) this.latencies.push(now - approved);
      }
      this.have = head.latest;
      this.failures = 0;
      if (rows.length) this.lastNewAt = now;
    } catch (err) {
      this.failures += 1;
      const reason = String(err?.message ?? err).replace(/\d+/g, 'N').slice(0, 40);
      this.env.failures.set(reason, (this.env.failures.get(reason) ?? 0) + 1);
    }
  }
}

// ---- a run ----

function snapshot(stack, sims, poster) {
  return {
    at: performance.now(),
    cpu: process.cpuUsage(),
    events: stack.gateway.realtime.quota.totalMessages() + (stack.eventsBefore ?? 0),
    rest: stack.restRequests,
    overlayRest: stack.overlayRest,
    feed: stack.website.feedStats(),
    simRequests: sims.reduce((n, s) => n + s.requests, 0),
    simBytes: sims.reduce((n, s) => n + s.bytes, 0),
    wakes: sims.reduce((n, s) => n + s.wakes, 0),
    approved: poster.approvedAt.size,
  };
}

async function realClients(stack) {
  const clients = [];
  const emails = ['ayla@orvane.test', 'borin@orvane.test', 'cyra@orvane.test'].slice(0, REAL_CLIENTS);
  for (const [i, email] of emails.entries()) {
    const sb = createClient(stack.backendUrl, stack.anonKey, {
      auth: { persistSession: false, autoRefreshToken: false },
      realtime: { vsn: i % 2 ? '2.0.0' : '1.0.0', transport: WebSocket },
    });
    const { data, error } = await sb.auth.signInWithPassword({ email, password: process.env.DEVSTACK_DEMO_PASSWORD || 'orvane-demo-pass' });
    if (error) throw new Error(`real client sign-in: ${error.message}`);
    await sb.realtime.setAuth(data.session.access_token);
    const seen = { wakes: 0, statuses: [] };
    sb.channel('overlay_feed_global', { config: { private: true } })
      .on('broadcast', { event: 'wake' }, () => { seen.wakes += 1; })
      .subscribe((status) => seen.statuses.push(status));
    clients.push({ sb, seen });
  }
  return clients;
}

async function run(stack, posters, proxyUrl, n) {
  log(`N = ${n}: starting`);
  const poster = createPoster(stack, posters);
  let measuring = false;
  const secret = stack.settings.jwtSecret;
  const tokens = Array.from({ length: n }, () => sign({
    sub: randomUUID(), role: 'authenticated', aud: 'authenticated', iat: Math.floor(Date.now() / 1000),
    exp: Math.floor(Date.now() / 1000) + 6 * 3600, session_id: randomUUID(),
  }, secret));
  for (const token of tokens) stack.overlayTokens.add(token);
  const env = {
    failures: new Map(),
    cache: new Map(),
    proxyUrl,
    approvedAt: poster.approvedAt,
    measuring: () => measuring,
    realtime: () => ({ backendUrl: stack.gateway.url, anonKey: stack.anonKey, token: (i) => tokens[i] }),
  };
  const sims = Array.from({ length: n }, (_, i) => new SimOverlay(env, i));
  const real = await realClients(stack);
  for (const sim of sims) sim.start();
  poster.start();
  await sleep(WARM_UP_MS);
  measuring = true;
  const first = snapshot(stack, sims, poster);
  const realBefore = real.reduce((a, c) => a + c.seen.wakes, 0);
  if (FAULTS) {
    await sleep((SECONDS * 1000) / 2);
    log('restarting the realtime server');
    const port = stack.gateway.port;
    stack.eventsBefore = (stack.eventsBefore ?? 0) + stack.gateway.realtime.quota.totalMessages();
    await stack.gateway.close();
    await sleep(2000);
    await stack.startGateway(port);
    await sleep((SECONDS * 1000) / 2 - 2000);
  } else {
    await sleep(SECONDS * 1000);
  }
  const last = snapshot(stack, sims, poster);
  measuring = false;
  await poster.stop();
  // Every overlay catches up with the last approval before it is checked
  // (a line that comes late is late, not lost): at most a minute.
  await sleep(DRAIN_MS);
  const { rows: [{ latest }] } = await stack.pools.admin.query("SELECT coalesce(max(feed_position), 0)::int AS latest FROM public.messages WHERE channel = 'global'");
  const drainEnd = performance.now() + 60000;
  while (performance.now() < drainEnd && sims.some((s) => (s.have ?? 0) < latest)) await sleep(500);
  const finalLatest = latest;
  for (const sim of sims) sim.stop();
  const realAfter = real.reduce((a, c) => a + c.seen.wakes, 0);
  for (const { sb } of real) {
    await sb.removeAllChannels();
    sb.realtime.disconnect();
  }

  const seconds = (last.at - first.at) / 1000;
  const lines = last.approved - first.approved;
  const latencies = sims.flatMap((s) => s.latencies);
  const lost = sims.map((s) => {
    if (s.startHave === null) return finalLatest;
    let missing = 0;
    for (let p = s.startHave + 1; p <= finalLatest; p += 1) if (!s.seen.has(p)) missing += 1;
    return missing;
  });
  const dups = sims.map((s) => [...s.seen.values()].reduce((a, c) => a + c - 1, 0));
  const cpu = (last.cpu.user + last.cpu.system - first.cpu.user - first.cpu.system) / 1e6;
  return {
    n,
    seconds,
    lines,
    linesPerSecond: lines / seconds,
    deliveriesPerLine: lines ? (last.wakes - first.wakes) / lines : 0,
    deliveriesPerClientSecond: (last.wakes - first.wakes) / n / seconds,
    realWakes: realAfter - realBefore,
    simWakesPerClient: (last.wakes - first.wakes) / n,
    eventsPerSecond: (last.events - first.events) / seconds,
    restPerSecond: (last.overlayRest - first.overlayRest) / seconds,
    restPerLine: lines ? (last.overlayRest - first.overlayRest) / lines : 0,
    backendRestPerSecond: (last.rest - first.rest) / seconds,
    originPerSecond: (last.feed.requests - first.feed.requests) / seconds,
    dbPerSecond: (last.feed.queries - first.feed.queries) / seconds,
    requestsPerOverlaySecond: (last.simRequests - first.simRequests) / n / seconds,
    bytesPerOverlaySecond: (last.simBytes - first.simBytes) / n / seconds,
    latencyMedian: median(latencies) / 1000,
    latencyP95: quantile(latencies, 0.95) / 1000,
    lostMax: Math.max(...lost),
    lostTotal: lost.reduce((a, b) => a + b, 0),
    dupMax: Math.max(...dups),
    cpu: (cpu / seconds) * 100,
    postFailures: poster.failed,
    failureReasons: Object.fromEntries(env.failures),
    cacheStatus: Object.fromEntries(env.cache),
    behind: sims.filter((s) => (s.have ?? 0) < finalLatest).length,
    loadAverage: loadavg()[0],
  };
}

const fmt = (x, d = 2) => (Number.isFinite(x) ? x.toFixed(d) : 'n/a');

function table(results) {
  const rows = [
    ['Lines approved per second (measured)', (r) => fmt(r.linesPerSecond)],
    ['Realtime deliveries per line (to the overlays)', (r) => fmt(r.deliveriesPerLine, 3)],
    ['Realtime deliveries per client per second', (r) => fmt(r.deliveriesPerClientSecond, 4)],
    ['Quota-equivalent realtime events/s (all clients)', (r) => fmt(r.eventsPerSecond)],
    ['REST requests per line from the overlays', (r) => fmt(r.restPerLine, 3)],
    ['REST requests/s at the backend, all callers (posting, moderation, the feed\'s reads)', (r) => fmt(r.backendRestPerSecond)],
    ['Website requests/s at the origin (behind nginx)', (r) => fmt(r.originPerSecond)],
    ['Database queries/s of the feed', (r) => fmt(r.dbPerSecond)],
    ['Requests per overlay per second', (r) => fmt(r.requestsPerOverlaySecond, 3)],
    ['Bytes per overlay per second (headers + body as sent)', (r) => fmt(r.bytesPerOverlaySecond, 0)],
    ['Approval → line at the overlay, median (s)', (r) => fmt(r.latencyMedian)],
    ['Approval → line at the overlay, p95 (s)', (r) => fmt(r.latencyP95)],
    ['Lost lines per client (max; all clients)', (r) => `${r.lostMax}; ${r.lostTotal}`],
    ['Duplicated lines per client (max)', (r) => String(r.dupMax)],
    ['Simulator CPU (% of a core)', (r) => fmt(r.cpu, 1)],
    ['Machine load average (1 min) at the end', (r) => fmt(r.loadAverage, 1)],
  ];
  const head = `| Figure | ${results.map((r) => `N = ${r.n}`).join(' | ')} |\n|---|${results.map(() => '---').join('|')}|\n`;
  return head + rows.map(([label, f]) => `| ${label} | ${results.map(f).join(' | ')} |`).join('\n') + '\n';
}

// Figures flat across N (within 10 % of their mean, or all near zero) are
// carried to 10,000 players: totals that do not grow with N stay as they
// are, per-client figures times 10,000.
function extrapolate(results) {
  const flat = (f) => {
    const xs = results.map(f);
    const mean = xs.reduce((a, b) => a + b, 0) / xs.length;
    if (xs.every((x) => Math.abs(x) < 0.01)) return true;
    return xs.every((x) => Math.abs(x - mean) <= 0.1 * Math.abs(mean));
  };
  const mean = (f) => results.map(f).reduce((a, b) => a + b, 0) / results.length;
  const out = [];
  const per = [
    ['Realtime events/s at 10,000 players', (r) => r.eventsPerSecond / r.n, (m) => m * TARGET_N, 'per-client events/s × 10,000'],
    ['REST requests/s from 10,000 overlays', (r) => r.restPerSecond / r.n, (m) => m * TARGET_N, 'per-client REST/s × 10,000'],
    ['Website requests/s at the origin, 10,000 players', (r) => r.originPerSecond, (m) => m, 'flat in N: the same'],
    ['Database queries/s of the feed, 10,000 players', (r) => r.dbPerSecond, (m) => m, 'flat in N: the same'],
    ['Requests/s reaching the proxy (CDN), 10,000 players', (r) => r.requestsPerOverlaySecond, (m) => m * TARGET_N, 'per-overlay requests/s × 10,000'],
    ['Bytes/s leaving the proxy (CDN), 10,000 players', (r) => r.bytesPerOverlaySecond, (m) => m * TARGET_N, 'per-overlay bytes/s × 10,000'],
  ];
  for (const [label, f, scale, how] of per) {
    if (flat(f)) out.push(`| ${label} | ${fmt(scale(mean(f)), 1)} | ${how} |`);
    else out.push(`| ${label} | not carried over | not flat within 10 % across N = ${results.map((r) => r.n).join(', ')} |`);
  }
  return `| Figure at 10,000 players | Value | How |\n|---|---|---|\n${out.join('\n')}\n`;
}

async function main() {
  const stack = await startStack();
  const proxy = await startNginx(stack.website.port);
  try {
    const posters = await makePosters(stack, POSTERS);
    const results = [];
    for (const n of CLIENTS) {
      const result = await run(stack, posters, proxy.url, n);
      log(`N = ${n}:`, JSON.stringify(result));
      results.push(result);
    }
    const text = [
      `Feed load: R = ${RATE} lines/s with a burst of ${BURST} a minute, ${SECONDS} s measured per N${FAULTS ? ', realtime restarted halfway, 5 % of the website\'s answers dropped at the overlays' : ''}; `
        + `${REAL_CLIENTS} real supabase-js clients beside the simulated overlays got ${results.map((r) => r.realWakes).join(' / ')} nudges `
        + `(the simulated ones ${results.map((r) => fmt(r.simWakesPerClient, 1)).join(' / ')} each).`,
      '',
      table(results),
      extrapolate(results),
    ].join('\n');
    console.log(text);
    mkdirSync(path.dirname(OUT), { recursive: true });
    writeFileSync(OUT, text);
  } finally {
    proxy.stop();
    await stack.website.close();
    await stack.gateway.close();
    await stack.pools.end();
    agent.destroy();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
