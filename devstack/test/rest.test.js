// REST: every table operation the pages make, through the real client, with
// the row rules deciding for real.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { sign } from '../lib/jwt.js';
import { useStack, client, signedIn, newAccount, rest, GLOBAL_CHANNEL_ID, DEMO, BORIN_ID } from '../test-support/helpers.js';

let stack;
before(async () => { stack = await useStack(); });
after(async () => { await stack?.stop(); });

test('feed-latest: newest 50 of a channel, newest first, with author columns', async () => {
  const sb = client(stack.backendUrl, stack.anonKey);
  const { data, error } = await sb.from('message_feed').select('*').eq('channel', 'global').order('created_at', { ascending: false }).limit(50);
  assert.equal(error, null);
  assert.equal(data.length, 50);
  const times = data.map((r) => Date.parse(r.created_at));
  assert.deepEqual(times, [...times].sort((a, b) => b - a));
  assert.ok(data.every((r) => r.channel === 'global'));
  const newest = await stack.db.query("SELECT max(created_at) AS t FROM public.messages WHERE channel = 'global'");
  assert.equal(Date.parse(data[0].created_at), newest.rows[0].t.getTime());
  for (const col of ['id', 'content', 'user_id', 'display_name', 'class_color_hex', 'name_color_hex', 'message_color_hex', 'name_color',
    'xp_level', 'display_level', 'level', 'xp_title', 'display_title', 'title', 'classic_name', 'classic_class', 'classic_race',
    'classic_level', 'classic_realm', 'classic_region', 'joined_at']) {
    assert.ok(col in data[0], `feed rows carry ${col}`);
  }
  assert.equal(typeof data[0].id, 'number');
});

test('feed-row and profile-by-id: zero or one row; single() with none is PGRST116', async () => {
  const sb = client(stack.backendUrl, stack.anonKey);
  const { rows: [some] } = await stack.db.query("SELECT id FROM public.messages WHERE channel = 'global' ORDER BY id LIMIT 1");
  const one = await sb.from('message_feed').select('*').eq('id', some.id).maybeSingle();
  assert.equal(one.error, null);
  assert.equal(one.data.id, Number(some.id));
  const none = await sb.from('message_feed').select('*').eq('id', 999999999).maybeSingle();
  assert.deepEqual([none.data, none.error], [null, null]);
  const strict = await sb.from('message_feed').select('*').eq('id', 999999999).single();
  assert.equal(strict.status, 406);
  assert.equal(strict.error.code, 'PGRST116');

  const profile = await sb.from('profiles').select('*').eq('id', BORIN_ID).maybeSingle();
  assert.equal(profile.error, null);
  assert.equal(profile.data.display_name, 'Borin');
  for (const col of ['xp_level', 'xp_title', 'highest_title', 'xp_total', 'xp_points', 'display_xp', 'xp', 'classic_name', 'classic_level',
    'created_at', 'joined_at', 'status_text', 'status', 'bio', 'about']) {
    assert.ok(col in profile.data, `profile rows carry ${col}`);
  }
  const missing = await sb.from('profiles').select('*').eq('id', '00000000-0000-4000-8000-000000000000').maybeSingle();
  assert.deepEqual([missing.data, missing.error], [null, null]);
});

test('filters, order and limit compare as the column types', async () => {
  const { rows } = await stack.db.query("SELECT id FROM public.messages WHERE channel = 'global' ORDER BY id LIMIT 5");
  const ids = rows.map((r) => Number(r.id));
  const sb = client(stack.backendUrl, stack.anonKey);
  const base = () => sb.from('messages').select('id').eq('channel', 'global').order('id', { ascending: true });
  const cases = [
    ['eq', base().eq('id', ids[2]), [ids[2]]],
    ['neq + lte', base().lte('id', ids[2]).neq('id', ids[1]), [ids[0], ids[2]]],
    ['lt', base().lt('id', ids[2]), ids.slice(0, 2)],
    ['gt + limit', base().gt('id', ids[0]).limit(2), ids.slice(1, 3)],
    ['gte + lt', base().gte('id', ids[3]).lt('id', ids[4] + 1), ids.slice(3, 5)],
    ['in', base().in('id', [ids[4], ids[0], -1]), [ids[0], ids[4]]],
    ['is null', sb.from('profiles').select('id').eq('id', BORIN_ID).is('bio', null), null],
    ['not is null', base().not('user_id', 'is', null).lte('id', ids[1]), ids.slice(0, 2)],
  ];
  for (const [label, query, expected] of cases) {
    const { data, error } = await query;
    assert.equal(error, null, label);
    if (expected) assert.deepEqual(data.map((r) => r.id), expected, label);
    else assert.equal(data.length, 1, label);
  }
  const desc = await sb.from('messages').select('id').order('created_at', { ascending: false }).order('id', { ascending: true }).limit(3);
  assert.equal(desc.data.length, 3);
});

test('submit-pending: returns the new id for oneself; 42501 for a barred player, anyone else, or without a session', async () => {
  const ayla = await signedIn(stack, DEMO.ayla);
  const ok = await ayla.sb.from('messages_pending_tbl')
    .insert({ channel_id: GLOBAL_CHANNEL_ID, content: 'pending from a test', user_id: ayla.user.id }).select('id').single();
  assert.equal(ok.error, null);
  assert.equal(ok.status, 201);
  assert.equal(typeof ok.data.id, 'number');
  const stored = await stack.db.query('SELECT status, user_id FROM public.messages_pending_tbl WHERE id = $1', [ok.data.id]);
  assert.deepEqual(stored.rows[0], { status: 'pending', user_id: ayla.user.id });

  const barred = await signedIn(stack, DEMO.barred);
  const anon = client(stack.backendUrl, stack.anonKey);
  const cases = [
    ['barred player', barred.sb, barred.user.id, 403],
    ['as someone else', ayla.sb, BORIN_ID, 403],
    ['without a session', anon, ayla.user.id, 401],
  ];
  for (const [label, sb, userId, status] of cases) {
    const r = await sb.from('messages_pending_tbl').insert({ channel_id: GLOBAL_CHANNEL_ID, content: 'hi', user_id: userId }).select('id').single();
    assert.equal(r.error?.code, '42501', label);
    assert.equal(r.status, status, label);
    assert.equal(r.data, null, label);
  }
  const forged = await ayla.sb.from('messages_pending_tbl')
    .insert({ channel_id: GLOBAL_CHANNEL_ID, content: 'self-approved', user_id: ayla.user.id, status: 'approved' });
  assert.equal(forged.error?.code, '42501', 'players cannot set the moderation status');
});

test('nobody but the service path writes messages', async () => {
  const ayla = await signedIn(stack, DEMO.ayla);
  const row = { channel: 'global', content: 'straight into the feed', user_id: ayla.user.id };
  for (const [label, sb, status] of [['signed in', ayla.sb, 403], ['anonymous', client(stack.backendUrl, stack.anonKey), 401]]) {
    const r = await sb.from('messages').insert(row);
    assert.deepEqual([r.status, r.error?.code], [status, '42501'], label);
  }
  const service = client(stack.backendUrl, stack.serviceKey);
  const r = await service.from('messages').insert({ ...row, content: 'service path' }).select('id').single();
  assert.equal(r.error, null);
  await stack.db.query('DELETE FROM public.messages WHERE id = $1', [r.data.id]);
});

test('heartbeat-upsert keeps one row per key and moves last_ping_at, which the server sets', async () => {
  const me = await newAccount(stack, 'pinger');
  const ping = (at, channel = 'global') => me.sb.from('user_heartbeat').upsert(
    { user_id: me.user.id, client_type: 'overlay', channel, source: 'overlay', last_ping_at: at },
    { onConflict: 'user_id,client_type,channel,source' });
  const pingedAt = async () => (await stack.db.query(
    'SELECT channel, last_ping_at FROM public.user_heartbeat WHERE user_id = $1 ORDER BY channel', [me.user.id])).rows;
  const first = await ping('2030-01-01T10:00:00.000Z');
  assert.deepEqual([first.error, first.status], [null, 201]);
  const [firstRow] = await pingedAt();
  // The player's clock (here a made-up time) is not what is stored.
  assert.ok(Math.abs(firstRow.last_ping_at - Date.now()) < 60000, String(firstRow.last_ping_at));
  const second = await ping('2000-01-01T10:00:45.000Z');
  assert.deepEqual([second.error, second.status], [null, 200]);
  const other = await ping('2030-01-01T10:01:00.000Z', 'trade');
  assert.equal(other.error, null);
  const rows = await pingedAt();
  assert.deepEqual(rows.map((r) => r.channel), ['global', 'trade']);
  assert.ok(rows[0].last_ping_at >= firstRow.last_ping_at, 'the second ping moved it forward');

  const someoneElse = await me.sb.from('user_heartbeat').upsert(
    { user_id: BORIN_ID, client_type: 'overlay', channel: 'global', source: 'overlay', last_ping_at: '2030-01-01T10:00:00.000Z' },
    { onConflict: 'user_id,client_type,channel,source' });
  assert.equal(someoneElse.error?.code, '42501');
});

test('blocks: lookup, insert and delete only touch one\'s own rows', async () => {
  const me = await newAccount(stack, 'blocker');
  const other = await newAccount(stack, 'other');
  const lookup = (sb, blocker, blocked) => sb.from('user_blocks').select('blocker_id').eq('blocker_id', blocker).eq('blocked_id', blocked).maybeSingle();

  assert.deepEqual((await lookup(me.sb, me.user.id, BORIN_ID)).data, null);
  const ins = await me.sb.from('user_blocks').insert({ blocker_id: me.user.id, blocked_id: BORIN_ID });
  assert.deepEqual([ins.error, ins.status, ins.data], [null, 201, null]);
  assert.deepEqual((await lookup(me.sb, me.user.id, BORIN_ID)).data, { blocker_id: me.user.id });
  const dup = await me.sb.from('user_blocks').insert({ blocker_id: me.user.id, blocked_id: BORIN_ID });
  assert.deepEqual([dup.status, dup.error?.code], [409, '23505']);

  // Someone else can neither see, forge nor delete my block.
  assert.deepEqual((await lookup(other.sb, me.user.id, BORIN_ID)).data, null);
  const forged = await other.sb.from('user_blocks').insert({ blocker_id: me.user.id, blocked_id: other.user.id });
  assert.deepEqual([forged.status, forged.error?.code], [403, '42501']);
  const foreignDelete = await other.sb.from('user_blocks').delete().eq('blocker_id', me.user.id).eq('blocked_id', BORIN_ID);
  assert.deepEqual([foreignDelete.error, foreignDelete.status], [null, 204]);
  const still = await stack.db.query('SELECT count(*)::int AS n FROM public.user_blocks WHERE blocker_id = $1', [me.user.id]);
  assert.equal(still.rows[0].n, 1);

  const del = await me.sb.from('user_blocks').delete().eq('blocker_id', me.user.id).eq('blocked_id', BORIN_ID);
  assert.deepEqual([del.error, del.status], [null, 204]);
  assert.deepEqual((await lookup(me.sb, me.user.id, BORIN_ID)).data, null);
});

test('report-insert: as oneself for an existing message', async () => {
  const me = await newAccount(stack, 'reporter');
  const { rows: [msg] } = await stack.db.query("SELECT id FROM public.messages WHERE channel = 'global' LIMIT 1");
  const ok = await me.sb.from('message_reports').insert({ message_id: Number(msg.id), reporter_id: me.user.id, reason: 'Reported from overlay' });
  assert.deepEqual([ok.error, ok.status], [null, 201]);
  const stored = await stack.db.query('SELECT reason FROM public.message_reports WHERE reporter_id = $1', [me.user.id]);
  assert.deepEqual(stored.rows, [{ reason: 'Reported from overlay' }]);
  const cases = [
    ['as someone else', { message_id: Number(msg.id), reporter_id: BORIN_ID, reason: 'x' }, 403, '42501'],
    ['unknown message', { message_id: 999999999, reporter_id: me.user.id, reason: 'x' }, 409, '23503'],
  ];
  for (const [label, row, status, code] of cases) {
    const r = await me.sb.from('message_reports').insert(row);
    assert.deepEqual([r.status, r.error?.code], [status, code], label);
  }
});

test('requests without an apikey are refused on every path', async () => {
  for (const path of ['/rest/v1/message_feed?select=*', '/auth/v1/user', '/auth/v1/token?grant_type=password']) {
    const r = await rest(stack, path, { apikey: null, method: path.includes('token') ? 'POST' : 'GET' });
    assert.equal(r.status, 401, path);
    assert.equal(r.json.message, 'No API key found in request', path);
  }
  const wrong = await rest(stack, '/rest/v1/message_feed?select=*', { apikey: 'not-a-key' });
  assert.deepEqual([wrong.status, wrong.json.message], [401, 'Invalid API key']);
});

test('CORS: preflight allows the pages\' headers from any origin, and answers echo the origin', async () => {
  for (const origin of ['orvane://localhost', 'http://127.0.0.1:5173']) {
    const pre = await fetch(`${stack.backendUrl}/rest/v1/messages_pending_tbl`, {
      method: 'OPTIONS',
      headers: { Origin: origin, 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': 'apikey,authorization,content-type,prefer' },
    });
    assert.equal(pre.status, 204);
    assert.equal(pre.headers.get('access-control-allow-origin'), origin);
    assert.match(pre.headers.get('access-control-allow-methods'), /POST/);
    assert.match(pre.headers.get('access-control-allow-headers'), /prefer/);
    const get = await rest(stack, '/rest/v1/profiles?select=id&limit=1', { headers: { Origin: origin } });
    assert.equal(get.headers.get('access-control-allow-origin'), origin);
    assert.match(get.headers.get('access-control-expose-headers'), /X-Supabase-Api-Version/);
  }
});

test('bulk insert, returned rows, update and exact counts behave as PostgREST', async () => {
  const me = await newAccount(stack, 'bulk');
  const targets = [BORIN_ID, 'a11ce000-0000-4000-8000-000000000001'];
  const bulk = await me.sb.from('user_blocks').insert(targets.map((blocked_id) => ({ blocker_id: me.user.id, blocked_id }))).select('blocked_id');
  assert.equal(bulk.error, null);
  assert.deepEqual(bulk.data.map((r) => r.blocked_id).sort(), [...targets].sort());
  const counted = await me.sb.from('user_blocks').select('*', { count: 'exact', head: true }).eq('blocker_id', me.user.id);
  assert.deepEqual([counted.error, counted.count], [null, 2]);

  const hb = await me.sb.from('user_heartbeat').insert({ user_id: me.user.id, client_type: 'overlay', channel: 'global', source: 'overlay' }).select('id, ping:last_ping_at').single();
  assert.equal(hb.error, null);
  assert.deepEqual(Object.keys(hb.data).sort(), ['id', 'ping']);
  const upd = await me.sb.from('user_heartbeat').update({ channel: 'trade' }).eq('id', hb.data.id).select('channel').single();
  assert.deepEqual([upd.error, upd.data], [null, { channel: 'trade' }]);

  const removed = await me.sb.from('user_blocks').delete().eq('blocker_id', me.user.id).select();
  assert.deepEqual([removed.error, removed.data.length], [null, 2]);
});

test('PostgREST status of database errors, the write Content-Range and the 30 s tolerance of expired tokens', async () => {
  const me = await newAccount(stack, 'statuses');
  // A trigger raises whatever SQLSTATE the row names, so each one travels
  // the real path from the database to the client.
  await stack.db.query(`CREATE FUNCTION public.test_raise_state() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN
      IF NEW.source LIKE 'raise:%' THEN RAISE EXCEPTION 'raised %', NEW.source USING ERRCODE = substr(NEW.source, 7); END IF;
      RETURN NEW;
    END $$`);
  await stack.db.query('CREATE TRIGGER test_raise_state BEFORE INSERT ON public.user_heartbeat FOR EACH ROW EXECUTE FUNCTION public.test_raise_state()');
  try {
    const cases = [
      ['unmapped class (feature not supported)', '0A000', 400],
      ['program limit (class 54)', '54000', 500],
      ['raise default', 'P0001', 400],
      ['other PL/pgSQL error', 'P0002', 500],
      ['custom status', 'PT418', 418],
      ['insufficient resources', '53300', 503],
      ['serialization failure', '40001', 500],
      ['invalid authorization', '28000', 403],
      ['check violation', '23514', 400],
    ];
    for (const [label, code, status] of cases) {
      const r = await me.sb.from('user_heartbeat').insert({ user_id: me.user.id, client_type: 'overlay', channel: 'global', source: `raise:${code}` });
      assert.deepEqual([r.status, r.error?.code], [status, code], label);
    }
  } finally {
    await stack.db.query('DROP TRIGGER test_raise_state ON public.user_heartbeat; DROP FUNCTION public.test_raise_state()');
  }

  const token = (await me.sb.auth.getSession()).data.session.access_token;
  const writes = [
    ['insert', 'POST', '/rest/v1/user_blocks', JSON.stringify({ blocker_id: me.user.id, blocked_id: BORIN_ID })],
    ['delete', 'DELETE', `/rest/v1/user_blocks?blocker_id=eq.${me.user.id}`, undefined],
  ];
  for (const [label, method, path, body] of writes) {
    const r = await rest(stack, path, { method, headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' }, body });
    assert.ok(r.status >= 200 && r.status < 300, label);
    assert.equal(r.headers.get('content-range'), '*/*', label);
  }

  const now = Math.floor(Date.now() / 1000);
  const expiredBy = (seconds) => sign({ sub: me.user.id, role: 'authenticated', aud: 'authenticated', iat: now - 3600, exp: now - seconds }, stack.jwtSecret);
  for (const [label, seconds, status] of [['10 s past expiry', 10, 200], ['45 s past expiry', 45, 401]]) {
    const r = await rest(stack, '/rest/v1/profiles?select=id&limit=1', { headers: { Authorization: `Bearer ${expiredBy(seconds)}` } });
    assert.equal(r.status, status, label);
  }
});
