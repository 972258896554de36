// Phoenix-channel realtime server: joins with postgres_changes bindings,
// heartbeats, token updates and leaves. A committed insert is sent to a
// channel only when the row, read again under that channel's own role and
// claims, passes the binding's filter and the row rules.
//
// As on the hosted server, a join is answered at once and its database
// subscription becomes effective a moment later (the "Subscribed to
// PostgreSQL" system message); a table outside the publication is found out
// only then, as a system error. A channel whose token runs out is closed,
// and so is a socket that sends nothing for a while.
import pg from 'pg';
import { WebSocketServer } from 'ws';
import { asCaller, REQUEST_ROLES } from './db.js';
import { verify } from './jwt.js';

const FILTER_OPS = { eq: '=', neq: '<>', lt: '<', lte: '<=', gt: '>', gte: '>=' };
const EVENTS = new Set(['INSERT', 'UPDATE', 'DELETE', '*']);
const MAX_FRAME = 64 * 1024;
const MAX_TIMER_MS = 2 ** 31 - 1;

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

export function createRealtime({ pools, schema, settings, pgUrl }) {
  const wss = new WebSocketServer({ noServer: true, maxPayload: MAX_FRAME });
  const connections = new Set();
  let nextBindingId = 1;
  let listener = null;
  let closing = false;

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

  function dropChannel(conn, topic) {
    const channel = conn.channels.get(topic);
    if (!channel) return null;
    clearTimeout(channel.expiryTimer);
    clearTimeout(channel.readyTimer);
    conn.channels.delete(topic);
    return channel;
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
      dropChannel(conn, topic);
      conn.send({ topic, event: 'system', ref: null, join_ref: channel.joinRef,
        payload: { extension: 'system', status: 'error', message: `Token has expired ${Math.floor(-left / 1000)} seconds ago`, channel: topic.replace(/^realtime:/, '') } });
      conn.send({ topic, event: 'phx_close', payload: {}, ref: null, join_ref: channel.joinRef });
    };
    check();
  }

  function onConnection(ws, apiClaims) {
    const conn = { ws, apiClaims, channels: new Map(), arrays: false, idleTimer: null };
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

    const send = (frame) => {
      if (ws.readyState !== ws.OPEN) return;
      ws.send(JSON.stringify(conn.arrays
        ? [frame.join_ref ?? null, frame.ref ?? null, frame.topic, frame.event, frame.payload]
        : frame));
    };
    conn.send = send;

    ws.on('message', (data, isBinary) => {
      idle();
      if (isBinary) return ws.close(1003, 'binary frames are not accepted');
      let msg;
      try {
        msg = JSON.parse(data.toString('utf8'));
      } catch {
        return ws.close(1007, 'frame is not JSON');
      }
      if (Array.isArray(msg) && msg.length === 5) {
        conn.arrays = true;
        msg = { join_ref: msg[0], ref: msg[1], topic: msg[2], event: msg[3], payload: msg[4] };
      }
      if (!msg || typeof msg !== 'object' || typeof msg.topic !== 'string' || typeof msg.event !== 'string'
        || (msg.payload !== undefined && (msg.payload === null || typeof msg.payload !== 'object'))) {
        return ws.close(1007, 'malformed frame');
      }
      try {
        handleFrame(conn, msg);
      } catch (err) {
        console.error('[devstack] realtime frame error:', err);
        ws.close(1011, 'internal error');
      }
    });
  }

  function handleFrame(conn, msg) {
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
        try {
          const claims = claimsFrom(payload.access_token);
          channel.claims = claims;
          watchExpiry(conn, topic, channel);
        } catch (err) {
          dropChannel(conn, topic);
          conn.send({ topic, event: 'system', ref: null, join_ref: channel.joinRef,
            payload: { extension: 'system', status: 'error', message: `Invalid token: ${err.message}`, channel: topic.replace(/^realtime:/, '') } });
          conn.send({ topic, event: 'phx_close', payload: {}, ref: null, join_ref: channel.joinRef });
        }
        return;
      default:
        // Broadcast and presence are not part of this stand-in; answer so no push waits forever.
        if (msg.ref != null) reply('ok', {});
    }
  }

  function join(conn, msg, reply) {
    const { topic } = msg;
    const payload = msg.payload || {};
    try {
      if (!topic.startsWith('realtime:') || topic.length > 200) throw new JoinError('topic must start with realtime:');
      let claims = conn.apiClaims;
      if (payload.access_token !== undefined) {
        try {
          claims = claimsFrom(payload.access_token);
        } catch (err) {
          throw new JoinError(`Invalid token: ${err.message}`);
        }
      }
      const wanted = payload.config?.postgres_changes ?? [];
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
      dropChannel(conn, topic);
      const channel = { joinRef: msg.join_ref ?? msg.ref ?? null, claims, bindings, ready: false };
      conn.channels.set(topic, channel);
      watchExpiry(conn, topic, channel);
      const name = topic.slice('realtime:'.length);
      const accept = () => reply('ok', { postgres_changes: bindings.map((b) => ({ ...b.params, id: b.id })) });
      const system = (status, message) => conn.send({ topic, event: 'system', ref: null, join_ref: channel.joinRef,
        payload: { extension: 'postgres_changes', status, message, channel: name } });
      if (!bindings.length) {
        channel.ready = true;
        accept();
        return;
      }
      // With postgres_changes_options.wait the client asks for the reply to
      // wait until the subscription is effective (or has failed).
      const wait = payload.config?.postgres_changes_options?.wait === true;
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
    for (const conn of [...connections]) {
      for (const [topic, channel] of [...conn.channels]) {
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
  }

  let queue = Promise.resolve();
  async function listen() {
    const client = new pg.Client({ connectionString: pgUrl });
    client.on('notification', (n) => {
      let change;
      try {
        change = JSON.parse(n.payload);
      } catch {
        return;
      }
      // One change at a time, so subscribers see inserts in commit order.
      queue = queue.then(() => deliver(change)).catch(() => {});
    });
    client.on('error', () => {
      if (listener === client) listener = null;
      client.end().catch(() => {});
      if (!closing) setTimeout(() => listen().catch(() => {}), 1000).unref();
    });
    await client.connect();
    await client.query('LISTEN devstack_changes');
    listener = client;
  }

  return {
    async start() {
      await listen();
    },
    /** Called by the gateway after it has checked the apikey. */
    handleUpgrade(req, socket, head, apiClaims) {
      wss.handleUpgrade(req, socket, head, (ws) => onConnection(ws, apiClaims));
    },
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
