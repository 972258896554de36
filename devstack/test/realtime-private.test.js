// Realtime as the hosted service runs it for a community: private channels
// whose row rules on realtime.messages decide who may join, receive and
// send; broadcasts from the database (realtime.send) in both protocol
// versions; and the project's quotas with the hosted error texts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { useStack, extraServers, client, signedIn, pollUntil, DEMO } from '../test-support/helpers.js';

let stack;
const opened = [];
before(async () => { stack = await useStack(); });
after(async () => {
  for (const sb of opened) {
    await sb.removeAllChannels();
    sb.realtime.disconnect();
  }
  await stack?.stop();
});

// The scaled feed's nudge topic of the seeded channel "trade": the overlay's
// rules let signed-in players read it, and nothing writes to trade here.
const TOPIC = 'overlay_feed_trade';

/** Joins `name` and records statuses, errors, system messages and broadcasts. */
function listen(sb, name, config = { private: true }) {
  if (!opened.includes(sb)) opened.push(sb);
  const seen = { statuses: [], errors: [], system: [], broadcasts: [], presence: [] };
  seen.channel = sb.channel(name, { config })
    .on('broadcast', { event: '*' }, (p) => seen.broadcasts.push(p))
    .on('presence', { event: 'join' }, (p) => seen.presence.push(p))
    .on('system', {}, (p) => seen.system.push(p))
    .subscribe((status, err) => {
      seen.statuses.push(status);
      if (err) seen.errors.push(err.message);
    });
  return seen;
}

const subscribed = (seen, what) => pollUntil(() => seen.statuses.includes('SUBSCRIBED'), { what: `${what}: SUBSCRIBED` });

async function player(who, vsn, backendUrl = stack.backendUrl, anonKey = stack.anonKey) {
  const { sb, session } = await signedIn({ ...stack, backendUrl, anonKey }, who, { vsn });
  await sb.realtime.setAuth(session.access_token);
  return sb;
}

// realtime.send in a transaction of its own, committed or rolled back.
async function send(db, payload, { commit = true, topic = TOPIC } = {}) {
  const c = await db.connect();
  try {
    await c.query('BEGIN');
    await c.query("SELECT realtime.send($1::jsonb, 'wake', $2, true)", [JSON.stringify(payload), topic]);
    await c.query(commit ? 'COMMIT' : 'ROLLBACK');
  } finally {
    c.release();
  }
}

for (const vsn of ['1.0.0', '2.0.0']) test(`private channel (frames ${vsn}): a signed-in player gets one broadcast per committed send and none for a rolled-back one; the public key is refused; no player's send reaches anyone`, async () => {
  const reader = await player(DEMO.ayla, vsn);
  const seen = listen(reader, TOPIC);
  await subscribed(seen, 'the signed-in reader');

  const stranger = client(stack.backendUrl, stack.anonKey, { vsn });
  const refused = listen(stranger, TOPIC);
  await pollUntil(() => refused.statuses.includes('CHANNEL_ERROR'), { what: 'the public key refused' });
  assert.equal(refused.errors[0], `Unauthorized: You do not have permissions to read from this Channel topic: ${TOPIC}`);
  assert.ok(!refused.statuses.includes('SUBSCRIBED'));

  // A player who may read the channel tries every way to send on it: on the
  // socket, as presence, over the REST endpoint; and on the public channel
  // of the same name, which is another topic.
  const sender = await player(DEMO.borin, vsn);
  const own = listen(sender, TOPIC, { private: true, broadcast: { self: true } });
  // (The client keeps one channel per name: the namesake needs a client of its own.)
  const beside = listen(await player(DEMO.borin, vsn), TOPIC, { private: false });
  await subscribed(own, 'the sender');
  await subscribed(beside, 'the public namesake');
  const forged = { forged: randomUUID() };
  assert.equal(await own.channel.send({ type: 'broadcast', event: 'wake', payload: forged }), 'ok');
  assert.notEqual(await own.channel.track({ forged: true }), 'ok');
  await own.channel.httpSend('wake', forged).catch(() => {});
  assert.equal(await beside.channel.send({ type: 'broadcast', event: 'wake', payload: forged }), 'ok');

  const lost = { n: randomUUID() };
  const kept = { n: randomUUID() };
  await send(stack.db, lost, { commit: false });
  await send(stack.db, kept);
  // Broadcasts go out in commit order: anything sent before would have come first.
  await pollUntil(() => seen.broadcasts.some((b) => b.payload.n === kept.n), { what: 'the committed broadcast' });
  assert.equal(seen.broadcasts.length, 1, JSON.stringify(seen.broadcasts));
  const [wake] = seen.broadcasts;
  assert.equal(wake.type, 'broadcast');
  assert.equal(wake.event, 'wake');
  assert.match(wake.payload.id, /^[0-9a-f-]{36}$/, 'realtime.send adds the message id');
  assert.equal(own.broadcasts.filter((b) => b.payload.forged).length, 0, 'not even the sender hears its own');
  assert.deepEqual(seen.presence, []);
});

test('quotas: past each one the client gets the hosted error; Postgres Changes past the message quota are dropped', async (t) => {
  const cases = [
    {
      label: 'concurrent connections',
      quota: { connections: 1 },
      async run(servers) {
        const first = listen(await player(DEMO.ayla, '1.0.0', servers.backendUrl, servers.anonKey), TOPIC);
        await subscribed(first, 'the first connection');
        const second = listen(await player(DEMO.borin, '1.0.0', servers.backendUrl, servers.anonKey), TOPIC);
        await pollUntil(() => second.errors.length > 0, { what: 'the second connection refused' });
        assert.equal(second.errors[0], 'ConnectionRateLimitReached: Too many connected users');
      },
    },
    {
      label: 'joins per second',
      quota: { joinsPerSecond: 1 },
      async run(servers) {
        const sb = await player(DEMO.ayla, '2.0.0', servers.backendUrl, servers.anonKey);
        const one = listen(sb, TOPIC);
        const two = listen(sb, 'overlay_feed_global');
        await pollUntil(() => two.errors.length > 0, { what: 'the second join refused' });
        assert.equal(two.errors[0], 'ClientJoinRateLimitReached: Too many joins per second');
        assert.ok(one.statuses.includes('SUBSCRIBED'));
      },
    },
    {
      label: 'messages per second',
      // Four messages a minute, on average.
      quota: { messagesPerSecond: 4 / 60 },
      async run(servers) {
        const sb = await player(DEMO.ayla, '1.0.0', servers.backendUrl, servers.anonKey);
        const nudges = listen(sb, TOPIC);
        const changes = { inserts: [], system: [] };
        sb.channel('overlay_messages_trade', { config: { private: true } })
          .on('postgres_changes', { event: 'INSERT', schema: 'public', table: 'messages', filter: 'channel=eq.trade' }, (p) => changes.inserts.push(p))
          .on('system', {}, (p) => changes.system.push(p))
          .subscribe();
        await subscribed(nudges, 'the nudge channel');
        await pollUntil(() => changes.system.some((p) => p.message === 'Subscribed to PostgreSQL'), { what: 'the changes channel' });
        const service = client(servers.backendUrl, servers.serviceKey);
        for (let i = 0; i < 6; i += 1) {
          const { error } = await service.from('messages').insert({ channel: 'trade', content: `quota ${i}` });
          assert.equal(error, null);
        }
        // Delivered after the six changes: over the quota by then, so the
        // channel it would reach is closed with the hosted text.
        await send(stack.db, { after: true });
        await pollUntil(() => nudges.statuses.includes('CLOSED'), { what: 'the nudge channel closed' });
        assert.deepEqual(nudges.system.map((p) => [p.status, p.message]), [['error', 'Too many messages per second']]);
        assert.ok(!nudges.broadcasts.some((b) => b.payload.after));
        // The first changes fit the quota (with the nudge the first line
        // sends to the quiet channel); the rest were dropped without a word.
        assert.ok(changes.inserts.length >= 3 && changes.inserts.length < 6, `${changes.inserts.length} of 6 changes delivered`);
        assert.equal(changes.system.filter((p) => p.status === 'error').length, 0);
      },
    },
  ];
  for (const c of cases) {
    await t.test(c.label, async () => {
      const servers = await extraServers(stack, { subscribeDelayMs: [0, 0], realtimeQuota: c.quota });
      try {
        await c.run(servers);
      } finally {
        for (const sb of opened.splice(0)) {
          await sb.removeAllChannels();
          sb.realtime.disconnect();
        }
        await servers.close();
      }
    });
  }
});
