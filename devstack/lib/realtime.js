// Phoenix-channel realtime server as the hosted service runs it: joins with
// postgres_changes bindings, broadcast and presence, public and private
// channels, heartbeats, token updates and leaves, within the project's
// quotas (realtime-quota.js).
//
// A committed insert is sent to a channel only when the row, read again
// under that channel's own role and claims, passes the binding's filter and
// the row rules. As on the hosted server, a join is answered at once and its
// database subscription becomes effective a moment later (the "Subscribed to
// PostgreSQL" system message); a table outside the publication is found out
// only then, as a system error. A channel whose token runs out is closed,
// and so is a socket that sends nothing for a while.
//
// A private channel (config.private) is a topic apart from the public one
// of the same name. Who may join it, receive on it and send on it is asked
// of the row rules on realtime.messages (realtime-access.js) at the join and
// at each token update, not per message. realtime.send() in the database
// inserts into realtime.messages; each committed row is broadcast to its
// topic.
//
// Past the messages quota, Postgres Changes are dropped with only a line in
// the server's log, and every channel a broadcast or presence message would
// reach (or comes from) gets a system error "Too many messages per second"
// and is closed.
import { randomUUID } from 'node:crypto';
import pg from 'pg';
import { WebSocketServer } from 'ws';
import { asCaller, REQUEST_ROLES } from './db.js';
import { verify } from './jwt.js';
import { channelAccess, PUBLIC_ACCESS } from './realtime-access.js';
import { decodeFrame, encodeFrame, FrameError } from './realtime-frames.js';
import { createQuota, REASONS, resolveQuota } from './realtime-quota.js';

const FILTER_OPS = { eq: '=', neq: '<>', lt: '<', lte: '<=', gt: '>', gte: '>=' };
const EVENTS = new Set(['INSERT', 'UPDATE', 'DELETE', '*']);
const MAX_FRAME = 64 * 1024;
const MAX_TIMER_MS = 2 ** 31 - 1;
// How often the log says that changes are being dropped past the quota.
const DROP_LOG_MS = 5000;

function later(ms, fn) {
  const timer = setTimeout(fn, Math.min(Math.max(0, ms), MAX_TIMER_MS));
  timer.unref();
  return timer;
}

const randomBetween = ([min, max]) => min + Math.floor(Math.random() * (max - min + 1));

function unableMessage(b) {
  return 'Unable to subscribe to changes with given parameters. Please check Realtime is enabled for the given connect parameters: '
    + `[event: ${b.event}, schema: ${b.schema}, table: ${b.table}, filters: [${b.filter ?? ''}]]`;
}

const unauthorizedRead = (name) => `Unauthorized: You do not have permissions to read from this Channel topic: ${name}`;
const unauthorizedWrite = (name) => `Unauthorized: You do not have permissions to write to this Channel topic: ${name}`;

function q(name) {
  return '"' + name.replace(/"/g, '""') + '"';
}

class JoinError extends Error {}

function parseBindingFilter(rel, filter) {
  if (filter === undefined) return null;
  if (typeof filter !== 'string') throw new JoinError('filter must be a text');
  const m = /^([A-Za-z_][A-Za-z0-9_]*)=(eq|neq|lt|lte|gt|gte|in)\.(.*)$/s.exec(filter);
  if (!m || (rel && !rel.columns.has(m[1]))) throw new JoinError(`Unable to parse filter: ${filter}`);
  const [, col, op, value] = m;
  if (op === 'in') {
    const inner = /^\((.*)\)$/s.exec(value);
    if (!inner) throw new JoinError(`Unable to parse filter: ${filter}`);
    const values = inner[1].split(',').map((v) => v.trim().replace(/^"(.*)"$/s, '$1'));
    return { column: col, op: 'in', values };
  }
  return { column: col, op, values: [value] };
}

// The topic a channel hears: its name and whether it is private.
const topicKey = (topic, isPrivate) => `${isPrivate ? 'private' : 'public'}|${topic}`;

export function createRealtime({ pools, schema, settings, pgUrl }) {
  const wss = new WebSocketServer({ noServer: true, maxPayload: MAX_FRAME });
  const connections = new Set();
  const quota = createQuota(resolveQuota(settings.realtimePlan ?? 'free', settings.realtimeQuota ?? {}));
  // Presence per topic key: presence key -> [{ meta, channel }].
  const presences = new Map();
  let nextBindingId = 1;
  let listener = null;
  let closing = false;
  let lastDropLog = 0;

  function claimsFrom(token) {
    const claims = verify(token, settings.jwtSecret);
    if (!REQUEST_ROLES.has(claims.role)) throw new Error('role not allowed');
    return claims;
  }

  async function isPublished(table) {
    const { rows } = await pools.admin.query(
      "SELECT 1 FROM pg_publication_tables WHERE pubname = 'supabase_realtime' AND schemaname = 'public' AND tablename = $1", [table]);
    return rows.length > 0;
  }

  // Every joined channel of every socket, as [conn, topic, channel].
  function* joinedChannels() {
    for (const conn of connections) {
      for (const [topic, channel] of conn.channels) yield [conn, topic, channel];
    }
  }

  function dropChannel(conn, topic) {
    const channel = conn.channels.get(topic);
    if (!channel) return null;
    clearTimeout(channel.expiryTimer);
    clearTimeout(channel.readyTimer);
    conn.channels.delete(topic);
    forgetPresence(channel);
    return channel;
  }

  // A system error on the channel, then phx_close: the client reports the
  // channel CLOSED.
  function closeChannel(conn, topic, channel, extension, message) {
    if (conn.channels.get(topic) !== channel) return;
    dropChannel(conn, topic);
    conn.send({ topic, event: 'system', ref: null, join_ref: channel.joinRef,
      payload: { extension, status: 'error', message, channel: channel.name } });
    conn.send({ topic, event: 'phx_close', payload: {}, ref: null, join_ref: channel.joinRef });
  }

  // The hosted server checks a channel's token when it runs out: a system
  // error, then phx_close, and the client drops the channel for good.
  function watchExpiry(conn, topic, channel) {
    clearTimeout(channel.expiryTimer);
    if (typeof channel.claims.exp !== 'number') return;
    const check = () => {
      if (conn.channels.get(topic) !== channel) return;
      const left = channel.claims.exp * 1000 - Date.now();
      if (left > 0) {
        channel.expiryTimer = later(left, check);
        return;
      }
      closeChannel(conn, topic, channel, 'system', `Token has expired ${Math.floor(-left / 1000)} seconds ago`);
    };
    check();
  }

  function onConnection(ws, apiClaims, vsn) {
    const conn = { ws, apiClaims, vsn: vsn ?? '1.0.0', vsnNamed: vsn !== null, channels: new Map(), idleTimer: null, queue: Promise.resolve() };
    connections.add(conn);
    const idle = () => {
      clearTimeout(conn.idleTimer);
      conn.idleTimer = later(settings.realtimeIdleMs, () => ws.close(1000, 'idle timeout'));
    };
    idle();
    ws.on('close', () => {
      clearTimeout(conn.idleTimer);
      for (const topic of [...conn.channels.keys()]) dropChannel(conn, topic);
      connections.delete(conn);
    });
    ws.on('error', () => ws.terminate());

    conn.send = (frame) => {
      if (ws.readyState !== ws.OPEN) return;
      ws.send(encodeFrame(conn.vsn, frame));
    };

    ws.on('message', (data, isBinary) => {
      idle();
      // A client that did not name its protocol is answered in the form it writes.
      if (!isBinary && !conn.vsnNamed && data.toString('utf8', 0, 1) === '[') conn.vsn = '2.0.0';
      let msg;
      try {
        msg = decodeFrame(data, isBinary);
      } catch (err) {
        if (err instanceof FrameError) return ws.close(isBinary ? 1003 : 1007, err.message);
        throw err;
      }
      // One frame at a time per socket, in the order sent: a join that asks
      // the database is answered before the frames after it.
      conn.queue = conn.queue.then(() => handleFrame(conn, msg)).catch((err) => {
        console.error('[devstack] realtime frame error:', err);
        ws.close(1011, 'internal error');
      });
    });
  }

  async function handleFrame(conn, msg) {
    const { topic, event } = msg;
    const payload = msg.payload || {};
    const reply = (status, response) => conn.send({
      topic, event: 'phx_reply', payload: { status, response }, ref: msg.ref ?? null, join_ref: msg.join_ref ?? null,
    });
    if (topic === 'phoenix') {
      if (event === 'heartbeat') reply('ok', {});
      return;
    }
    if (event === 'phx_join') return join(conn, msg, reply);
    const channel = conn.channels.get(topic);
    if (!channel) return reply('error', { reason: 'unmatched topic' });
    switch (event) {
      case 'phx_leave':
        dropChannel(conn, topic);
        reply('ok', {});
        conn.send({ topic, event: 'phx_close', payload: {}, ref: msg.ref ?? null, join_ref: channel.joinRef });
        return;
      case 'access_token':
        return renewToken(conn, topic, channel, payload.access_token);
      case 'broadcast':
        return clientBroadcast(conn, topic, channel, msg, reply);
      case 'presence':
        return clientPresence(conn, topic, channel, msg, reply);
      default:
        if (msg.ref != null) reply('ok', {});
    }
  }

  async function renewToken(conn, topic, channel, token) {
    let claims;
    try {
      claims = claimsFrom(token);
    } catch (err) {
      closeChannel(conn, topic, channel, 'system', `Invalid token: ${err.message}`);
      return;
    }
    channel.claims = claims;
    watchExpiry(conn, topic, channel);
    if (!channel.private) return;
    const access = await channelAccess(pools.admin, { role: claims.role, claims }, channel.name);
    if (conn.channels.get(topic) !== channel) return;
    if (!access.broadcast.read && !access.presence.read) {
      closeChannel(conn, topic, channel, 'system', unauthorizedRead(channel.name));
      return;
    }
    channel.access = access;
  }

  function connectedUsers() {
    let count = 0;
    for (const conn of connections) if (conn.channels.size > 0) count += 1;
    return count;
  }

  async function join(conn, msg, reply) {
    const { topic } = msg;
    const payload = msg.payload || {};
    try {
      if (!topic.startsWith('realtime:') || topic.length > 200) throw new JoinError('topic must start with realtime:');
      if (!quota.takeJoin()) {
        reply('error', { reason: REASONS.joins });
        conn.ws.close(1000, REASONS.joins);
        return;
      }
      const rejoin = conn.channels.has(topic);
      if (!rejoin && conn.channels.size >= quota.limits.channelsPerConnection) throw new JoinError(REASONS.channels);
      if (conn.channels.size === 0 && connectedUsers() >= quota.limits.connections) throw new JoinError(REASONS.connections);
      let claims = conn.apiClaims;
      if (payload.access_token !== undefined) {
        try {
          claims = claimsFrom(payload.access_token);
        } catch (err) {
          throw new JoinError(`Invalid token: ${err.message}`);
        }
      }
      const config = payload.config && typeof payload.config === 'object' ? payload.config : {};
      const wanted = config.postgres_changes ?? [];
      if (!Array.isArray(wanted) || wanted.length > 100) throw new JoinError('postgres_changes must be a list');
      const bindings = wanted.map((b) => {
        if (!b || typeof b !== 'object' || Array.isArray(b)) throw new JoinError('each postgres_changes binding must be an object');
        const event = typeof b.event === 'string' ? b.event : '';
        if (!EVENTS.has(event.toUpperCase()) || typeof b.schema !== 'string' || typeof b.table !== 'string') {
          throw new JoinError(unableMessage(b));
        }
        // An unknown table, like one outside the publication, is found out
        // when the subscription is set up, not at the join.
        const rel = b.schema === 'public' ? schema.relations.get(b.table) ?? null : null;
        return { params: b, id: nextBindingId++, event: event.toUpperCase(), rel, filter: parseBindingFilter(rel, b.filter) };
      });
      const name = topic.slice('realtime:'.length);
      const isPrivate = config.private === true;
      let access = PUBLIC_ACCESS;
      if (isPrivate) {
        access = await channelAccess(pools.admin, { role: claims.role, claims }, name);
        if (!access.broadcast.read && !access.presence.read) throw new JoinError(unauthorizedRead(name));
      }
      dropChannel(conn, topic);
      const presence = config.presence && typeof config.presence === 'object' ? config.presence : {};
      const channel = {
        name,
        joinRef: msg.join_ref ?? msg.ref ?? null,
        claims,
        bindings,
        ready: false,
        private: isPrivate,
        key: topicKey(topic, isPrivate),
        access,
        self: config.broadcast?.self === true,
        ack: config.broadcast?.ack === true,
        presenceKey: typeof presence.key === 'string' && presence.key !== '' ? presence.key : randomUUID(),
        presenceEnabled: presence.enabled === true,
        tracked: null,
      };
      conn.channels.set(topic, channel);
      watchExpiry(conn, topic, channel);
      const accept = () => {
        reply('ok', { postgres_changes: bindings.map((b) => ({ ...b.params, id: b.id })) });
        if (channel.presenceEnabled && channel.access.presence.read) {
          conn.send({ topic, event: 'presence_state', payload: presenceState(channel.key), ref: null, join_ref: channel.joinRef });
        }
      };
      const system = (status, message) => conn.send({ topic, event: 'system', ref: null, join_ref: channel.joinRef,
        payload: { extension: 'postgres_changes', status, message, channel: name } });
      if (!bindings.length) {
        channel.ready = true;
        accept();
        return;
      }
      // With postgres_changes_options.wait the client asks for the reply to
      // wait until the subscription is effective (or has failed).
      const wait = config.postgres_changes_options?.wait === true;
      if (!wait) accept();
      channel.readyTimer = later(randomBetween(settings.subscribeDelayMs), () => {
        setUp(bindings).then((failure) => {
          if (conn.channels.get(topic) !== channel) return;
          if (failure) {
            if (wait) {
              dropChannel(conn, topic);
              reply('error', { reason: `RealtimeDisabledForConfiguration: ${failure}` });
            } else {
              system('error', failure);
            }
            return;
          }
          channel.ready = true;
          if (wait) accept();
          system('ok', 'Subscribed to PostgreSQL');
        }).catch((err) => {
          console.error('[devstack] realtime subscription error:', err);
          if (conn.channels.get(topic) === channel) system('error', 'Subscription failed');
        });
      });
    } catch (err) {
      if (!(err instanceof JoinError)) throw err;
      reply('error', { reason: err.message });
    }
  }

  /** The reason the bindings cannot be subscribed, or null when they can. */
  async function setUp(bindings) {
    for (const b of bindings) {
      if (!b.rel || !(await isPublished(b.rel.name))) return unableMessage(b.params);
    }
    return null;
  }

  // ---- broadcast and presence ----

  // The channels a message on `key` reaches: those that may read it (and
  // not the sender, unless it asked for its own messages).
  function receivers(key, extension, sender) {
    const out = [];
    for (const [conn, topic, channel] of joinedChannels()) {
      if (channel.key !== key || !channel.access[extension].read) continue;
      if (channel === sender && !channel.self && extension === 'broadcast') continue;
      out.push([conn, topic, channel]);
    }
    return out;
  }

  // Counts the message against the quota: `sent` from a client, one more per
  // receiver. Past the quota every channel involved is closed instead.
  function withinQuota(reached, senderEntry) {
    if (!quota.overMessages()) {
      quota.countMessages((senderEntry ? 1 : 0) + reached.length);
      return true;
    }
    const involved = senderEntry ? [senderEntry, ...reached.filter(([, , c]) => c !== senderEntry[2])] : reached;
    for (const [conn, topic, channel] of involved) closeChannel(conn, topic, channel, 'system', REASONS.messages);
    return false;
  }

  function broadcastFrame(topic, channel, body) {
    return { topic, event: 'broadcast', payload: body, ref: null, join_ref: channel.joinRef };
  }

  function clientBroadcast(conn, topic, channel, msg, reply) {
    const body = msg.payload || {};
    // A channel without the right to send on it sends nothing; the hosted
    // server drops the message without a word.
    if (!channel.access.broadcast.write || typeof body.event !== 'string') return;
    const reached = receivers(channel.key, 'broadcast', channel);
    if (!withinQuota(reached, [conn, topic, channel])) return;
    const { type = 'broadcast', event, payload } = body;
    for (const [to, toTopic, toChannel] of reached) to.send(broadcastFrame(toTopic, toChannel, { type, event, payload }));
    if (channel.ack && msg.ref != null) reply('ok', {});
  }

  function presenceState(key) {
    const state = {};
    for (const [presenceKey, entries] of presences.get(key) ?? []) {
      if (entries.length) state[presenceKey] = { metas: entries.map((e) => e.meta) };
    }
    return state;
  }

  function sendPresenceDiff(key, diff) {
    const reached = receivers(key, 'presence', null).filter(([, , c]) => c.presenceEnabled);
    if (!withinQuota(reached, null)) return;
    for (const [to, toTopic, toChannel] of reached) {
      to.send({ topic: toTopic, event: 'presence_diff', payload: diff, ref: null, join_ref: toChannel.joinRef });
    }
  }

  function forgetPresence(channel) {
    if (!channel.tracked) return;
    const entries = presences.get(channel.key)?.get(channel.presenceKey) ?? [];
    const left = entries.filter((e) => e.channel === channel);
    const kept = entries.filter((e) => e.channel !== channel);
    presences.get(channel.key)?.set(channel.presenceKey, kept);
    channel.tracked = null;
    if (left.length) sendPresenceDiff(channel.key, { joins: {}, leaves: { [channel.presenceKey]: { metas: left.map((e) => e.meta) } } });
  }

  function clientPresence(conn, topic, channel, msg, reply) {
    const body = msg.payload || {};
    if (!channel.access.presence.write) {
      if (msg.ref != null) reply('error', { reason: unauthorizedWrite(channel.name) });
      return;
    }
    if (quota.overMessages()) {
      closeChannel(conn, topic, channel, 'system', REASONS.messages);
      return;
    }
    quota.countMessages(1);
    if (body.event === 'untrack') {
      forgetPresence(channel);
    } else if (body.event === 'track') {
      forgetPresence(channel);
      const meta = { ...(body.payload && typeof body.payload === 'object' ? body.payload : {}), phx_ref: randomUUID() };
      if (!presences.has(channel.key)) presences.set(channel.key, new Map());
      const byKey = presences.get(channel.key);
      byKey.set(channel.presenceKey, [...(byKey.get(channel.presenceKey) ?? []), { meta, channel }]);
      channel.tracked = meta;
      sendPresenceDiff(channel.key, { joins: { [channel.presenceKey]: { metas: [meta] } }, leaves: {} });
    }
    if (msg.ref != null) reply('ok', {});
  }

  // A committed row of realtime.messages (realtime.send in the database).
  async function databaseBroadcast(id) {
    const { rows } = await pools.admin.query(
      "SELECT topic, event, payload, private FROM realtime.messages WHERE id = $1 AND extension = 'broadcast'", [id]);
    if (!rows.length) return;
    const { topic: name, event, payload, private: isPrivate } = rows[0];
    const topic = `realtime:${name}`;
    const reached = receivers(topicKey(topic, isPrivate === true), 'broadcast', null);
    if (!withinQuota(reached, null)) return;
    for (const [to, toTopic, toChannel] of reached) {
      to.send(broadcastFrame(toTopic, toChannel, { type: 'broadcast', event, payload, meta: { id } }));
    }
  }

  // ---- Postgres Changes ----

  async function visibleRecord(channel, binding, change) {
    const params = [];
    const keys = Object.entries(change.key || {});
    if (!keys.length || keys.some(([col]) => !binding.rel.columns.has(col))) return null;
    let cond = keys.map(([col, value]) => {
      params.push(value === null ? null : typeof value === 'object' ? JSON.stringify(value) : String(value));
      return `${q(col)} = $${params.length}`;
    }).join(' AND ');
    if (binding.filter) {
      const col = q(binding.filter.column);
      if (binding.filter.op === 'in') {
        cond += ` AND ${col} IN (${binding.filter.values.map((v) => { params.push(v); return `$${params.length}`; }).join(', ')})`;
      } else {
        params.push(binding.filter.values[0]);
        cond += ` AND ${col} ${FILTER_OPS[binding.filter.op]} $${params.length}`;
      }
    }
    const role = channel.claims.role;
    try {
      const res = await asCaller(pools.api, { role, claims: channel.claims, method: 'GET', path: '/realtime' }, (client) =>
        client.query(`SELECT to_json(_r)::text AS record FROM (SELECT * FROM public.${q(binding.rel.name)} WHERE ${cond}) _r`, params));
      return res.rows.length ? JSON.parse(res.rows[0].record) : null;
    } catch {
      // A filter value that does not cast to the column's type matches nothing.
      return null;
    }
  }

  async function deliver(change) {
    // Past the quota the hosted server takes changes from its replication
    // slot and drops them: the subscribers are told nothing.
    if (quota.overMessages()) {
      if (Date.now() - lastDropLog > DROP_LOG_MS) {
        lastDropLog = Date.now();
        console.error(`[devstack] realtime: over the project's ${quota.limits.messagesPerSecond} messages per second; Postgres Changes are dropped`);
      }
      return;
    }
    for (const [conn, topic, channel] of [...joinedChannels()]) {
      if (!channel.ready) continue;
      const matching = channel.bindings.filter((b) => b.rel && b.rel.name === change.table && change.schema === 'public'
        && (b.event === '*' || b.event === change.type));
      if (!matching.length) continue;
      const ids = [];
      let record = null;
      for (const b of matching) {
        const row = await visibleRecord(channel, b, change);
        if (row) {
          ids.push(b.id);
          record = row;
        }
      }
      if (!ids.length || conn.channels.get(topic) !== channel) continue;
      const rel = matching[0].rel;
      quota.countMessages(1);
      conn.send({
        topic, event: 'postgres_changes', ref: null, join_ref: channel.joinRef,
        payload: {
          ids,
          data: {
            schema: 'public',
            table: rel.name,
            commit_timestamp: change.commit_timestamp,
            type: change.type,
            columns: [...rel.columns.values()].map((c) => ({ name: c.name, type: c.type })),
            record,
            errors: null,
          },
        },
      });
    }
  }

  // ---- the broadcast endpoint of the REST side ----

  // The client's ways to send without a joined channel:
  //   POST /realtime/v1/api/broadcast {messages: [{topic, event, payload, private}]}
  //   POST /realtime/v1/api/broadcast/<topic>/events/<event>[?private=true] with the payload
  // A private message needs the same right to write as on a socket; one
  // without it is dropped, as the hosted server does.
  function httpMessages(path, search, body) {
    let parsed;
    try {
      parsed = JSON.parse(body || '{}');
    } catch {
      return null;
    }
    if (path === '/api/broadcast') return Array.isArray(parsed?.messages) ? parsed.messages : null;
    const m = /^\/api\/broadcast\/([^/]+)\/events\/([^/]+)$/.exec(path);
    if (!m) return null;
    try {
      return [{ topic: decodeURIComponent(m[1]), event: decodeURIComponent(m[2]), payload: parsed, private: search?.get('private') === 'true' }];
    } catch {
      return null;
    }
  }

  async function handleHttp({ method, path, search, headers, body }) {
    if (!path.startsWith('/api/broadcast')) return { status: 404, body: { message: 'Not found' } };
    if (method !== 'POST') return { status: 405, body: { message: 'Use POST' } };
    let claims;
    const bearer = /^Bearer\s+(\S+)\s*$/i.exec(headers.authorization || '');
    try {
      claims = claimsFrom(bearer ? bearer[1] : headers.apikey);
    } catch {
      return { status: 401, body: { message: 'Invalid token' } };
    }
    const messages = httpMessages(path, search, body);
    if (!messages || messages.length > 100) return { status: 400, body: { message: 'Send {"messages": [...]} (at most 100) as JSON' } };
    for (const m of messages) {
      if (!m || typeof m.topic !== 'string' || typeof m.event !== 'string' || m.topic.length > 200) continue;
      const isPrivate = m.private === true;
      const access = isPrivate ? await channelAccess(pools.admin, { role: claims.role, claims }, m.topic) : PUBLIC_ACCESS;
      if (!access.broadcast.write) continue;
      const topic = `realtime:${m.topic}`;
      const reached = receivers(topicKey(topic, isPrivate), 'broadcast', null);
      if (quota.overMessages()) {
        withinQuota(reached, null);
        return { status: 429, body: { message: REASONS.messages } };
      }
      quota.countMessages(1 + reached.length);
      for (const [to, toTopic, toChannel] of reached) {
        to.send(broadcastFrame(toTopic, toChannel, { type: 'broadcast', event: m.event, payload: m.payload ?? {} }));
      }
    }
    return { status: 202, body: {} };
  }

  let queue = Promise.resolve();
  async function listen() {
    const client = new pg.Client({ connectionString: pgUrl });
    client.on('notification', (n) => {
      let work;
      if (n.channel === 'devstack_broadcasts') {
        work = () => databaseBroadcast(n.payload);
      } else {
        let change;
        try {
          change = JSON.parse(n.payload);
        } catch {
          return;
        }
        work = () => deliver(change);
      }
      // One at a time, so subscribers see changes and broadcasts in commit order.
      queue = queue.then(work).catch((err) => console.error('[devstack] realtime delivery error:', err));
    });
    client.on('error', () => {
      if (listener === client) listener = null;
      client.end().catch(() => {});
      if (!closing) setTimeout(() => listen().catch(() => {}), 1000).unref();
    });
    await client.connect();
    await client.query('LISTEN devstack_changes');
    await client.query('LISTEN devstack_broadcasts');
    listener = client;
  }

  return {
    quota,
    async start() {
      await listen();
    },
    /** Called by the gateway after it has checked the apikey. */
    handleUpgrade(req, socket, head, apiClaims) {
      let vsn = null;
      try {
        const named = new URL(req.url, 'http://gateway.invalid').searchParams.get('vsn');
        if (named) vsn = named === '2.0.0' ? '2.0.0' : '1.0.0';
      } catch {
        // the gateway already refused an unreadable address
      }
      wss.handleUpgrade(req, socket, head, (ws) => onConnection(ws, apiClaims, vsn));
    },
    handleHttp,
    async close() {
      closing = true;
      for (const conn of connections) {
        clearTimeout(conn.idleTimer);
        for (const topic of [...conn.channels.keys()]) dropChannel(conn, topic);
        conn.ws.terminate();
      }
      await new Promise((r) => wss.close(() => r()));
      if (listener) await listener.end().catch(() => {});
      await queue;
    },
  };
}

