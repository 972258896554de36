// Test helpers: a running stand-in (the one devstack_start exported, or a
// fresh one started here when run standalone), clients of the real
// @supabase/supabase-js, and polling with deadlines.
import { createServer } from 'node:net';
import { mkdtempSync, rmSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { randomUUID } from 'node:crypto';
import { createClient } from '@supabase/supabase-js';
import WebSocket from 'ws';
import pg from 'pg';
import { resolveSettings, superuserUrl } from '../lib/config.js';
import { ensureCluster, startCluster, stopCluster } from '../lib/cluster.js';
import { migrate } from '../lib/migrate.js';
import { startServers } from '../lib/stack.js';
import { sign } from '../lib/jwt.js';

export const GLOBAL_CHANNEL_ID = '98d09700-c18f-4c12-9820-7858ef5ebae0';
export const DEMO = {
  ayla: 'ayla@orvane.test',
  borin: 'borin@orvane.test',
  barred: 'barred@orvane.test',
};
export const BORIN_ID = 'b0b1e000-0000-4000-8000-000000000002';

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

/**
 * The stand-in under test. With the variables of devstack_start present it is
 * that one; otherwise a fresh cluster and in-process servers are started and
 * removed again by stop().
 */
export async function useStack() {
  const env = process.env;
  let stack;
  if (env.ORVANE_BACKEND_URL && env.DEVSTACK_PGURL && env.ORVANE_ANON_KEY) {
    stack = {
      backendUrl: env.ORVANE_BACKEND_URL,
      websiteUrl: env.ORVANE_WEBSITE_URL,
      anonKey: env.ORVANE_ANON_KEY,
      serviceKey: env.ORVANE_SERVICE_KEY,
      pgUrl: env.DEVSTACK_PGURL,
      jwtSecret: env.DEVSTACK_JWT_SECRET || resolveSettings().jwtSecret,
      demoPassword: env.DEVSTACK_DEMO_PASSWORD || resolveSettings().demoPassword,
      stop: async () => {},
    };
  } else {
    const dir = mkdtempSync(join(tmpdir(), 'orvane-devstack-test-'));
    chmodSync(dir, 0o755);
    const settings = resolveSettings({ pgPort: await freePort() });
    ensureCluster(settings, dir);
    startCluster(settings, dir);
    await migrate(superuserUrl(settings), settings);
    const servers = await startServers({ pgPort: settings.pgPort, gatewayPort: 0, websitePort: 0 });
    stack = {
      backendUrl: servers.backendUrl,
      websiteUrl: servers.websiteUrl,
      anonKey: servers.anonKey,
      serviceKey: servers.serviceKey,
      pgUrl: superuserUrl(settings),
      jwtSecret: settings.jwtSecret,
      demoPassword: settings.demoPassword,
      stop: async () => {
        await servers.close();
        stopCluster(settings, dir);
        rmSync(dir, { recursive: true, force: true });
      },
    };
  }
  const db = new pg.Pool({ connectionString: stack.pgUrl, max: 2 });
  const stop = stack.stop;
  stack.db = db;
  stack.stop = async () => {
    await db.end();
    await stop();
  };
  return stack;
}

/**
 * More servers in this process against the stack's database, on free ports:
 * for short token lifetimes and for restarting the realtime server.
 */
export async function extraServers(stack, options = {}) {
  const url = new URL(stack.pgUrl);
  const pgPassword = decodeURIComponent(url.password);
  const authUrl = new URL(stack.pgUrl);
  authUrl.username = 'authenticator';
  return startServers({
    pgPort: Number(url.port),
    pgPassword,
    pgUrl: stack.pgUrl,
    authenticatorUrl: authUrl.toString(),
    jwtSecret: stack.jwtSecret,
    gatewayPort: 0,
    websitePort: 0,
    ...options,
  });
}

/** A storage object like the browser's local storage, shared between clients to model a restart. */
export function memoryStorage() {
  const map = new Map();
  return {
    getItem: (k) => (map.has(k) ? map.get(k) : null),
    setItem: (k, v) => map.set(k, v),
    removeItem: (k) => map.delete(k),
    map,
  };
}

/** A client configured as the pages configure theirs (JSON-object realtime frames). */
export function client(backendUrl, anonKey, { storage, autoRefresh = false, vsn = '1.0.0', heartbeatIntervalMs } = {}) {
  return createClient(backendUrl, anonKey, {
    realtime: { vsn, transport: WebSocket, ...(heartbeatIntervalMs ? { heartbeatIntervalMs } : {}) },
    auth: storage
      ? { storage, persistSession: true, autoRefreshToken: autoRefresh }
      : { persistSession: false, autoRefreshToken: autoRefresh },
  });
}

export async function signedIn(stack, email, options) {
  const sb = client(stack.backendUrl, stack.anonKey, options);
  const { data, error } = await sb.auth.signInWithPassword({ email, password: stack.demoPassword });
  if (error) throw error;
  return { sb, user: data.user, session: data.session };
}

/**
 * A new account of its own, so tests that write rows do not meet each other:
 * signed up through Auth, confirmed with the link devstack "mailed", signed in.
 */
export async function newAccount(stack, label = 'tester') {
  const email = `${label}-${randomUUID().slice(0, 8)}@example.test`;
  const password = 'test-pass-' + randomUUID().slice(0, 8);
  const sb = client(stack.backendUrl, stack.anonKey);
  const signUp = await sb.auth.signUp({ email, password, options: { data: { display_name: label } } });
  if (signUp.error) throw signUp.error;
  const link = await mailedLink(stack, email);
  if (!link) throw new Error(`no confirmation link was mailed to ${email}`);
  const confirmed = await fetch(link);
  if (!confirmed.ok) throw new Error(`the confirmation link answered ${confirmed.status}`);
  const { data, error } = await sb.auth.signInWithPassword({ email, password });
  if (error) throw error;
  return { sb, user: data.user, email, password };
}

export async function pollUntil(check, { timeout = 15000, interval = 50, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    last = await check();
    if (last) return last;
    await new Promise((r) => setTimeout(r, interval));
  }
  throw new Error(`timed out waiting for ${what}`);
}

/** Raw HTTP against the gateway, with the anon key unless told otherwise. */
export async function rest(stack, path, { method = 'GET', headers = {}, body, apikey = stack.anonKey } = {}) {
  const h = { ...headers };
  if (apikey) h.apikey = apikey;
  const res = await fetch(`${stack.backendUrl}${path}`, { method, headers: h, body });
  const text = await res.text();
  let json = null;
  try {
    json = text ? JSON.parse(text) : null;
  } catch {
    // left null
  }
  return { status: res.status, headers: res.headers, text, json };
}

/** The confirmation link the stand-in "mailed" to an address last. */
export async function mailedLink(stack, email) {
  const { rows } = await stack.db.query('SELECT link FROM devstack.mail WHERE recipient = $1 ORDER BY id DESC LIMIT 1', [email]);
  return rows[0]?.link ?? null;
}

/**
 * An access token of a session of its own for a player, as the stand-in's
 * Auth issues them (its session row is what /auth/v1/user looks up), for
 * players written straight into the database.
 */
export async function playerToken(stack, userId, lifetime = 3600) {
  const { rows } = await stack.db.query('INSERT INTO auth.sessions (user_id) VALUES ($1) RETURNING id', [userId]);
  const now = Math.floor(Date.now() / 1000);
  return sign({ sub: userId, role: 'authenticated', aud: 'authenticated', iat: now, exp: now + lifetime, session_id: rows[0].id }, stack.jwtSecret);
}

// One token per stack and player, made at the player's first publish.
const authorTokens = new WeakMap();

/**
 * The moderation request for a pending message, made as its author (with a
 * token of theirs), as the author's overlay makes it. Pass `token` to make
 * it with another one.
 */
export async function publish(stack, pendingId, token = undefined) {
  if (token === undefined) {
    const { rows } = await stack.db.query('SELECT user_id FROM public.messages_pending_tbl WHERE id = $1', [pendingId]);
    if (!rows.length) throw new Error(`no pending message ${pendingId}`);
    if (!authorTokens.has(stack)) authorTokens.set(stack, new Map());
    const tokens = authorTokens.get(stack);
    if (!tokens.has(rows[0].user_id)) tokens.set(rows[0].user_id, await playerToken(stack, rows[0].user_id));
    token = tokens.get(rows[0].user_id);
  }
  const headers = { 'Content-Type': 'application/json' };
  if (token) headers.Authorization = `Bearer ${token}`;
  const res = await fetch(`${stack.websiteUrl}/api/moderation`, { method: 'POST', headers, body: JSON.stringify({ pendingId }) });
  return { status: res.status, headers: res.headers, json: await res.json() };
}
