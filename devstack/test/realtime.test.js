// Realtime: subscriptions of the real client (JSON-object frames), delivery
// of approved messages by filter and row rules, unsubscribe and reconnect.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import WebSocket from 'ws';
import { sign } from '../lib/jwt.js';
import { useStack, extraServers, client, signedIn, pollUntil, publish, GLOBAL_CHANNEL_ID, DEMO } from '../test-support/helpers.js';

let stack;
const opened = [];
before(async () => { stack = await useStack(); });
after(async () => {
  // The client otherwise keeps its socket for its 50 s disconnect delay.
  for (const sb of opened) {
    await sb.removeAllChannels();
    sb.realtime.disconnect();
  }
  await stack?.stop();
});

/**
 * Subscribes the way the overlay does and records statuses, system messages
 * and INSERT payloads.
 */
function subscribe(sb, channel, filter = `channel=eq.${channel}`, { table = 'messages', config } = {}) {
  if (!opened.includes(sb)) opened.push(sb);
  const seen = { statuses: [], errors: [], inserts: [], system: [] };
  const params = { event: 'INSERT', schema: 'public', table };
  if (filter !== null) params.filter = filter;
  seen.channel = sb.channel(`overlay_messages_${channel}`, config ? { config } : undefined)
    .on('postgres_changes', params, (p) => seen.inserts.push(p))
    .on('system', {}, (p) => seen.system.push(p))
    .subscribe((status, err) => {
      seen.statuses.push(status);
      if (err) seen.errors.push(err.message);
    });
  return seen;
}

/** The subscription is effective once the server says so, a moment after SUBSCRIBED. */
const ready = (seen, count = 1) => pollUntil(() => seen.system.filter((p) => p.message === 'Subscribed to PostgreSQL').length >= count,
  { what: 'Subscribed to PostgreSQL' });

async function sendAndApprove(sb, userId, content) {
  const pending = await sb.from('messages_pending_tbl').insert({ channel_id: GLOBAL_CHANNEL_ID, content, user_id: userId }).select('id').single();
  assert.equal(pending.error, null);
  const answer = await publish(stack, pending.data.id);
  assert.equal(answer.json.status, 'approved');
  return answer.json.messageId;
}

for (const vsn of ['1.0.0', '2.0.0']) test(`subscribe-inserts (frames ${vsn}): SUBSCRIBED, then an approved message arrives with the right new row; other channels stay quiet`, async () => {
  const ayla = await signedIn(stack, DEMO.ayla);
  const viewer = client(stack.backendUrl, stack.anonKey, { vsn });
  const live = subscribe(viewer, 'global');
  const trade = subscribe(viewer, 'trade');
  await pollUntil(() => live.statuses.includes('SUBSCRIBED') && trade.statuses.includes('SUBSCRIBED'), { what: 'SUBSCRIBED' });
  await ready(live);
  await ready(trade);

  const content = `live ${randomUUID()}`;
  const id = await sendAndApprove(ayla.sb, ayla.user.id, content);
  const event = await pollUntil(() => live.inserts.find((p) => p.new.id === id), { what: 'the INSERT event' });
  assert.equal(event.eventType, 'INSERT');
  assert.equal(event.schema, 'public');
  assert.equal(event.table, 'messages');
  assert.deepEqual({ id: event.new.id, channel: event.new.channel, content: event.new.content, user_id: event.new.user_id },
    { id, channel: 'global', content, user_id: ayla.user.id });
  assert.ok(!Number.isNaN(Date.parse(event.commit_timestamp)));

  // The feed row the page fetches next has the author's name.
  const row = await viewer.from('message_feed').select('*').eq('id', id).maybeSingle();
  assert.equal(row.data.display_name, 'Ayla');
  assert.equal(trade.inserts.length, 0);
  await viewer.removeAllChannels();
});

test('delivery follows the subscriber\'s row rules, not only the filter', async () => {
  // A channel hidden from anonymous readers by an extra restrictive rule.
  const hidden = `hidden-${randomUUID().slice(0, 8)}`;
  const open = `open-${randomUUID().slice(0, 8)}`;
  await stack.db.query("INSERT INTO public.channels (id, key, title) VALUES (gen_random_uuid(), $1, 'Hidden'), (gen_random_uuid(), $2, 'Open')", [hidden, open]);
  const policy = `test_${hidden.replace(/-/g, '_')}`;
  await stack.db.query(`CREATE POLICY ${policy} ON public.messages AS RESTRICTIVE FOR SELECT TO anon USING (channel <> '${hidden}')`);
  const anonViewer = client(stack.backendUrl, stack.anonKey);
  const member = await signedIn(stack, DEMO.borin);
  try {
    const both = `channel=in.(${hidden},${open})`;
    const anonSeen = subscribe(anonViewer, 'rls', both);
    const memberSeen = subscribe(member.sb, 'rls', both);
    await ready(anonSeen);
    await ready(memberSeen);
    const service = client(stack.backendUrl, stack.serviceKey);
    for (const channel of [hidden, open]) {
      const r = await service.from('messages').insert({ channel, content: `to ${channel}` });
      assert.equal(r.error, null);
    }
    await pollUntil(() => memberSeen.inserts.length === 2 && anonSeen.inserts.length >= 1, { what: 'both deliveries' });
    // Changes go out in commit order, so the hidden one would have come first.
    assert.deepEqual(anonSeen.inserts.map((p) => p.new.channel), [open]);
    assert.deepEqual(memberSeen.inserts.map((p) => p.new.channel), [hidden, open]);
  } finally {
    await anonViewer.removeAllChannels();
    await member.sb.removeAllChannels();
    await stack.db.query(`DROP POLICY ${policy} ON public.messages`);
  }
});

test('unsubscribe: a removed channel gets nothing more while another one on the same socket still does', async () => {
  const ayla = await signedIn(stack, DEMO.ayla);
  const viewer = client(stack.backendUrl, stack.anonKey);
  const first = subscribe(viewer, 'global');
  await ready(first);
  const second = { statuses: [], inserts: [], system: [] };
  opened.push(viewer);
  const ch = viewer.channel('other_view')
    .on('postgres_changes', { event: 'INSERT', schema: 'public', table: 'messages', filter: 'channel=eq.global' }, (p) => second.inserts.push(p))
    .on('system', {}, (p) => second.system.push(p))
    .subscribe((s) => second.statuses.push(s));
  await ready(second);

  assert.equal(await viewer.removeChannel(first.channel), 'ok');
  // Other test files may publish too; count from the moment of leaving.
  const seenBefore = first.inserts.length;
  const id = await sendAndApprove(ayla.sb, ayla.user.id, 'after unsubscribe');
  await pollUntil(() => second.inserts.some((p) => p.new.id === id), { what: 'the remaining channel\'s event' });
  assert.equal(first.inserts.length, seenBefore);
  await viewer.removeChannel(ch);
});

test('reconnect: after the realtime server restarts the channel reports SUBSCRIBED again and receives inserts', async () => {
  let servers = await extraServers(stack);
  const port = servers.gateway.port;
  const ayla = await signedIn(stack, DEMO.ayla);
  const viewer = client(servers.backendUrl, servers.anonKey);
  try {
    const live = subscribe(viewer, 'global');
    await ready(live);
    await servers.close();
    await pollUntil(() => live.statuses.includes('CHANNEL_ERROR') || live.statuses.includes('CLOSED'), { what: 'the channel to notice' });
    servers = await extraServers(stack, { gatewayPort: port });
    await pollUntil(() => live.statuses.filter((s) => s === 'SUBSCRIBED').length === 2, { timeout: 30000, what: 'SUBSCRIBED after the restart' });
    await ready(live, 2);
    const id = await sendAndApprove(ayla.sb, ayla.user.id, 'after the restart');
    await pollUntil(() => live.inserts.some((p) => p.new.id === id), { what: 'an event after the restart' });
  } finally {
    await viewer.removeAllChannels();
    await servers.close();
  }
});

/** A raw socket that collects frames, for checking the exact wire shapes. */
async function rawSocket(query = `apikey=${stack.anonKey}&vsn=1.0.0`) {
  const ws = new WebSocket(`${stack.backendUrl.replace('http', 'ws')}/realtime/v1/websocket?${query}`);
  const frames = [];
  ws.on('message', (d) => frames.push(JSON.parse(d.toString())));
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  return { ws, frames };
}

test('the join reply echoes the bindings in order with numeric ids, and a heartbeat is answered', async () => {
  const { ws, frames } = await rawSocket();
  try {
    const bindings = [
      { event: 'INSERT', schema: 'public', table: 'messages', filter: 'channel=eq.global' },
      { event: '*', schema: 'public', table: 'messages' },
    ];
    ws.send(JSON.stringify({ topic: 'realtime:wire', event: 'phx_join', ref: '1', join_ref: '1',
      payload: { config: { broadcast: { ack: false, self: false }, presence: { key: '', enabled: false }, postgres_changes: bindings, private: false } } }));
    ws.send(JSON.stringify({ topic: 'phoenix', event: 'heartbeat', payload: {}, ref: '2' }));
    const reply = await pollUntil(() => frames.find((f) => f.event === 'phx_reply' && f.ref === '1'), { what: 'the join reply' });
    assert.equal(reply.topic, 'realtime:wire');
    assert.equal(reply.join_ref, '1');
    assert.equal(reply.payload.status, 'ok');
    const echoed = reply.payload.response.postgres_changes;
    assert.deepEqual(echoed.map(({ id, ...rest }) => rest), bindings);
    assert.ok(echoed.every((b) => Number.isInteger(b.id)));
    assert.ok(!('filter' in echoed[1]));
    const hb = await pollUntil(() => frames.find((f) => f.ref === '2'), { what: 'the heartbeat reply' });
    assert.deepEqual(hb, { topic: 'phoenix', event: 'phx_reply', payload: { status: 'ok', response: {} }, ref: '2', join_ref: null });
    await pollUntil(() => frames.find((f) => f.event === 'system' && f.payload.message === 'Subscribed to PostgreSQL'), { what: 'the system message' });

    // A table outside the publication: the join is answered ok, and the
    // subscription fails a moment later with a system error.
    ws.send(JSON.stringify({ topic: 'realtime:other', event: 'phx_join', ref: '3', join_ref: '3',
      payload: { config: { postgres_changes: [{ event: 'INSERT', schema: 'public', table: 'user_blocks' }] } } }));
    const joined = await pollUntil(() => frames.find((f) => f.ref === '3'), { what: 'the join reply' });
    assert.equal(joined.payload.status, 'ok');
    const failed = await pollUntil(() => frames.find((f) => f.topic === 'realtime:other' && f.event === 'system'), { what: 'the system error' });
    assert.equal(failed.payload.status, 'error');
    assert.equal(failed.payload.extension, 'postgres_changes');
    assert.match(failed.payload.message, /^Unable to subscribe to changes with given parameters.*table: user_blocks/);

    // A forged token for a joined channel closes that channel.
    ws.send(JSON.stringify({ topic: 'realtime:forged', event: 'phx_join', ref: '5', join_ref: '5', payload: { config: { postgres_changes: [] } } }));
    await pollUntil(() => frames.find((f) => f.ref === '5'), { what: 'the second join reply' });
    ws.send(JSON.stringify({ topic: 'realtime:forged', event: 'access_token', ref: '6', join_ref: '5', payload: { access_token: 'e30.e30.forged' } }));
    await pollUntil(() => frames.find((f) => f.topic === 'realtime:forged' && f.event === 'phx_close'), { what: 'phx_close after a forged token' });

    ws.send(JSON.stringify({ topic: 'realtime:wire', event: 'phx_leave', ref: '4', join_ref: '1', payload: {} }));
    const left = await pollUntil(() => frames.find((f) => f.ref === '4' && f.event === 'phx_reply'), { what: 'the leave reply' });
    assert.equal(left.payload.status, 'ok');
  } finally {
    ws.close();
  }
});

test('bad sockets: no apikey is refused at the upgrade; malformed frames close only that socket', async () => {
  const status = await new Promise((resolve) => {
    const ws = new WebSocket(`${stack.backendUrl.replace('http', 'ws')}/realtime/v1/websocket?vsn=1.0.0`);
    ws.on('unexpected-response', (_req, res) => resolve(res.statusCode));
    ws.on('open', () => resolve('opened'));
    ws.on('error', () => {});
  });
  assert.equal(status, 401);

  const frames = [
    ['not JSON', 'hello{'],
    ['JSON but not a frame', '[1,2]'],
    ['topic missing', JSON.stringify({ event: 'phx_join', payload: {} })],
    ['payload not an object', JSON.stringify({ topic: 'realtime:x', event: 'phx_join', payload: 'x', ref: '1' })],
    ['binary frame', Buffer.from([1, 2, 3])],
  ];
  for (const [label, frame] of frames) {
    const { ws } = await rawSocket();
    const closed = new Promise((resolve) => ws.once('close', (code) => resolve(code)));
    ws.send(frame);
    const code = await closed;
    assert.ok(code >= 1000, label);
  }
  const { ws, frames: got } = await rawSocket();
  ws.send(JSON.stringify({ topic: 'realtime:bad', event: 'phx_join', ref: '1', payload: { access_token: 'forged.token.here', config: { postgres_changes: [] } } }));
  ws.send(JSON.stringify({ topic: 'realtime:filter', event: 'phx_join', ref: '2', payload: { config: { postgres_changes: [{ event: 'INSERT', schema: 'public', table: 'messages', filter: 'channel=eq.x;drop table messages' }] } } }));
  ws.send(JSON.stringify({ topic: 'realtime:filter2', event: 'phx_join', ref: '3', payload: { config: { postgres_changes: [{ event: 'INSERT', schema: 'public', table: 'messages', filter: 'nosuchcolumn=eq.1' }] } } }));
  const bad = await pollUntil(() => got.find((f) => f.ref === '1'), { what: 'the forged-token reply' });
  assert.equal(bad.payload.status, 'error');
  const bad2 = await pollUntil(() => got.find((f) => f.ref === '3'), { what: 'the bad-filter reply' });
  assert.equal(bad2.payload.status, 'error');
  ws.close();
  // The server still serves the real client.
  const viewer = client(stack.backendUrl, stack.anonKey);
  const live = subscribe(viewer, 'global');
  await ready(live);
  await viewer.removeAllChannels();
});

// How the hosted realtime server differs from a naive one, each checked with
// the official client against servers started with the timing under test.
test('hosted timing: a subscription becomes effective after the join; with wait the reply waits; an unpublished table fails', async () => {
  const servers = await extraServers(stack, { subscribeDelayMs: [2500, 2500] });
  const service = client(servers.backendUrl, servers.serviceKey);
  const insert = async (content) => {
    const r = await service.from('messages').insert({ channel: 'global', content }).select('id').single();
    assert.equal(r.error, null);
    return r.data.id;
  };
  const cases = [
    { label: 'plain join', config: undefined, early: 'lost' },
    { label: 'join with wait', config: { postgres_changes_options: { wait: true } }, early: 'sent' },
  ];
  try {
    for (const c of cases) {
      const viewer = client(servers.backendUrl, servers.anonKey);
      const seen = subscribe(viewer, 'global', 'channel=eq.global', { config: c.config });
      await pollUntil(() => seen.statuses.includes('SUBSCRIBED'), { what: `${c.label}: SUBSCRIBED` });
      const early = await insert(`right after SUBSCRIBED ${randomUUID()}`);
      const readyBeforeInsert = seen.system.some((p) => p.message === 'Subscribed to PostgreSQL');
      assert.equal(readyBeforeInsert, c.early === 'sent', `${c.label}: effective before the first insert`);
      await ready(seen);
      const late = await insert(`after the system message ${randomUUID()}`);
      await pollUntil(() => seen.inserts.some((p) => p.new.id === late), { what: `${c.label}: the later insert` });
      // Changes go out in commit order: the early one would have come first.
      assert.equal(seen.inserts.some((p) => p.new.id === early), c.early === 'sent', c.label);
      await viewer.removeAllChannels();
      viewer.realtime.disconnect();
    }

    const viewer = client(servers.backendUrl, servers.anonKey);
    const waiting = subscribe(viewer, 'blocks', null, { table: 'user_blocks', config: { postgres_changes_options: { wait: true } } });
    await pollUntil(() => waiting.statuses.includes('CHANNEL_ERROR'), { what: 'CHANNEL_ERROR for an unpublished table' });
    assert.match(waiting.errors[0], /RealtimeDisabledForConfiguration: Unable to subscribe/);
    assert.ok(!waiting.statuses.includes('SUBSCRIBED'));
    await viewer.removeAllChannels();
    viewer.realtime.disconnect();
  } finally {
    await servers.close();
  }
});

test('hosted lifetimes: a channel whose token runs out is closed for good; a silent socket is closed, a beating one is not', async () => {
  const servers = await extraServers(stack, { tokenLifetime: 3, subscribeDelayMs: [0, 0], realtimeIdleMs: 1500 });
  try {
    // A token set by hand, which the client cannot renew (a signed-in
    // client would refresh it before it runs out).
    const player = client(servers.backendUrl, servers.anonKey, { heartbeatIntervalMs: 400 });
    const now = Math.floor(Date.now() / 1000);
    await player.realtime.setAuth(sign({ sub: 'a11ce000-0000-4000-8000-000000000001', role: 'authenticated', aud: 'authenticated', iat: now, exp: now + 3 }, stack.jwtSecret));
    // The clients beat every 400 ms, well inside the idle limit.
    const seen = subscribe(player, 'global');
    await ready(seen);
    const closed = await pollUntil(() => seen.statuses.includes('CLOSED'), { what: 'the channel to close at expiry' });
    assert.ok(closed);
    const expired = seen.system.find((p) => p.status === 'error');
    assert.match(expired.message, /^Token has expired \d+ seconds ago$/);
    assert.equal(expired.extension, 'system');
    // The client drops the channel instead of rejoining it.
    assert.equal(player.getChannels().length, 0);
    assert.ok(!seen.statuses.includes('CHANNEL_ERROR'));

    const anonViewer = client(servers.backendUrl, servers.anonKey, { heartbeatIntervalMs: 400 });
    const live = subscribe(anonViewer, 'global');
    await ready(live);
    const silent = new WebSocket(`${servers.backendUrl.replace('http', 'ws')}/realtime/v1/websocket?apikey=${servers.anonKey}&vsn=1.0.0`);
    const silentClosed = new Promise((resolve) => silent.once('close', (code) => resolve(code)));
    assert.equal(await silentClosed, 1000);
    // Another idle period later the beating client is still subscribed and served.
    const second = new WebSocket(`${servers.backendUrl.replace('http', 'ws')}/realtime/v1/websocket?apikey=${servers.anonKey}&vsn=1.0.0`);
    await new Promise((resolve) => second.once('close', resolve));
    assert.deepEqual(live.statuses, ['SUBSCRIBED']);
    const service = client(servers.backendUrl, servers.serviceKey);
    const r = await service.from('messages').insert({ channel: 'global', content: `still live ${randomUUID()}` }).select('id').single();
    await pollUntil(() => live.inserts.some((p) => p.new.id === r.data.id), { what: 'an insert on the beating socket' });
    await anonViewer.removeAllChannels();
    anonViewer.realtime.disconnect();
    player.realtime.disconnect();
  } finally {
    await servers.close();
  }
});
