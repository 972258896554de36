// Hostile requests: each gets a PostgREST- or auth-style error, nothing
// reaches SQL as text, and the servers keep serving. And what a player with
// the public key and their own session can write: names, pending lines,
// reports and heartbeats stay within bounds, and anonymous reads within a
// short time limit.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import pg from 'pg';
import { useStack, signedIn, newAccount, publish, rest, DEMO, GLOBAL_CHANNEL_ID, BORIN_ID } from '../test-support/helpers.js';
import { sign } from '../lib/jwt.js';

let stack;
let userToken;
let before_;
before(async () => {
  stack = await useStack();
  userToken = (await signedIn(stack, DEMO.ayla)).session.access_token;
  before_ = await counts();
});
after(async () => { await stack?.stop(); });

// Seeded rows only: other test files may add rows of their own meanwhile.
async function counts() {
  const { rows } = await stack.db.query(`SELECT
    (SELECT count(*) FROM public.messages WHERE id <= 62)::int AS messages,
    (SELECT count(*) FROM public.profiles p JOIN auth.users u ON u.id = p.id WHERE u.raw_app_meta_data ->> 'demo' = 'true')::int AS demo_profiles,
    (SELECT string_agg(encrypted_password, ',' ORDER BY id) FROM auth.users WHERE raw_app_meta_data ->> 'demo' = 'true') AS passwords`);
  return rows[0];
}

const json = { 'Content-Type': 'application/json' };
const now = () => Math.floor(Date.now() / 1000);

test('hostile REST requests get PostgREST errors', async () => {
  const bearer = (t) => ({ Authorization: `Bearer ${t}` });
  const cases = [
    ['unknown table', '/rest/v1/no_such_table?select=*', {}, 404, 'PGRST205'],
    ['table name with SQL', '/rest/v1/messages%3B%20DROP%20TABLE%20messages?select=*', {}, 404, 'PGRST205'],
    ['broken percent-encoding', '/rest/v1/messages%E0%A4%A?select=*', {}, 404, 'PGRST205'],
    ['table in another schema', '/rest/v1/auth.users?select=*', {}, 404, 'PGRST205'],
    ['unknown column in select', '/rest/v1/messages?select=id,nope', {}, 400, '42703'],
    ['SQL in select', '/rest/v1/messages?select=id%2C(select%20password%20from%20auth.users)', {}, 400, 'PGRST100'],
    ['quote in select', '/rest/v1/messages?select=%22id%22%22%3Bdrop', {}, 400, 'PGRST100'],
    ['unknown column in filter', '/rest/v1/messages?nope=eq.1', {}, 400, '42703'],
    ['filter without operator', '/rest/v1/messages?id=1', {}, 400, 'PGRST100'],
    ['unknown operator', '/rest/v1/messages?id=between.1', {}, 400, 'PGRST100'],
    ['bad is value', '/rest/v1/messages?user_id=is.maybe', {}, 400, 'PGRST100'],
    ['unclosed in list', '/rest/v1/messages?id=in.(1,2', {}, 400, 'PGRST100'],
    ['injection in a value', `/rest/v1/messages?channel=eq.${encodeURIComponent("global' OR '1'='1")}`, {}, 200, null],
    ['value of the wrong type', `/rest/v1/messages?id=eq.${encodeURIComponent('1; DROP TABLE messages')}`, {}, 400, '22P02'],
    ['SQL in order', '/rest/v1/messages?order=id%3Bdrop%20table%20messages', {}, 400, '42703'],
    ['bad order direction', '/rest/v1/messages?order=id.sideways', {}, 400, 'PGRST100'],
    ['bad limit', '/rest/v1/messages?limit=ten', {}, 400, 'PGRST100'],
    ['logic tree', '/rest/v1/messages?or=(id.eq.1,id.eq.2)', {}, 400, 'PGRST100'],
    ['foreign schema profile', '/rest/v1/messages?select=*', { headers: { 'Accept-Profile': 'auth' } }, 406, 'PGRST106'],
    ['bad JSON body', '/rest/v1/user_blocks', { method: 'POST', headers: { ...json, ...bearer(userToken) }, body: '{"blocker_id":' }, 400, 'PGRST102'],
    ['scalar JSON body', '/rest/v1/user_blocks', { method: 'POST', headers: { ...json, ...bearer(userToken) }, body: '42' }, 400, 'PGRST102'],
    ['unknown column in body', '/rest/v1/user_blocks', { method: 'POST', headers: { ...json, ...bearer(userToken) }, body: '{"blocker_id":"x","evil\\"; drop":1}' }, 400, 'PGRST204'],
    ['upsert on unknown column', '/rest/v1/user_heartbeat?on_conflict=user_id%3Bdrop', { method: 'POST', headers: { ...json, ...bearer(userToken), Prefer: 'resolution=merge-duplicates' }, body: '{}' }, 400, '42703'],
    ['malformed JWT', '/rest/v1/messages?select=id&limit=1', { headers: bearer('not-a-jwt') }, 401, 'PGRST301'],
    ['JWT signed with another secret', '/rest/v1/messages?select=id&limit=1', { headers: bearer(sign({ role: 'service_role', exp: now() + 60 }, 'another-secret-of-at-least-32-characters!!')) }, 401, 'PGRST301'],
    ['unsigned JWT', '/rest/v1/messages?select=id&limit=1', { headers: bearer(userToken.split('.').slice(0, 2).join('.') + '.') }, 401, 'PGRST301'],
    ['expired JWT', '/rest/v1/messages?select=id&limit=1', { headers: bearer(sign({ role: 'authenticated', sub: '00000000-0000-4000-8000-000000000000', exp: now() - 45 }, stack.jwtSecret)) }, 401, 'PGRST303'],
    ['forged superuser role', '/rest/v1/messages?select=id&limit=1', { headers: bearer(sign({ role: 'postgres', exp: now() + 60 }, stack.jwtSecret)) }, 401, 'PGRST303'],
    ['role with SQL', '/rest/v1/messages?select=id&limit=1', { headers: bearer(sign({ role: 'anon"; RESET ROLE; --', exp: now() + 60 }, stack.jwtSecret)) }, 401, 'PGRST303'],
    ['apikey of another secret', '/rest/v1/messages?select=id&limit=1', { apikey: sign({ role: 'anon' }, 'another-secret-of-at-least-32-characters!!') }, 401, null],
    ['apikey with a user role', '/rest/v1/messages?select=id&limit=1', { apikey: sign({ role: 'authenticated', sub: 'x' }, stack.jwtSecret) }, 401, null],
  ];
  for (const [label, path, opts, status, code] of cases) {
    const r = await rest(stack, path, opts);
    assert.equal(r.status, status, `${label}: ${r.text}`);
    assert.ok(r.json !== null, `${label}: JSON body`);
    if (code) {
      assert.equal(r.json.code, code, `${label}: ${r.text}`);
      assert.deepEqual(Object.keys(r.json).sort(), ['code', 'details', 'hint', 'message'], label);
    }
  }
});

test('hostile auth requests get auth-style errors', async () => {
  const cases = [
    ['bad JSON', '/auth/v1/token?grant_type=password', { method: 'POST', headers: json, body: '{"email":' }, 400, 'bad_json'],
    ['unknown grant', '/auth/v1/token?grant_type=magic', { method: 'POST', headers: json, body: '{}' }, 400, 'unsupported_grant_type'],
    ['SQL in the email', '/auth/v1/token?grant_type=password', { method: 'POST', headers: json, body: JSON.stringify({ email: "' OR 1=1 --", password: "' OR '1'='1" }) }, 400, 'invalid_credentials'],
    ['password not a text', '/auth/v1/token?grant_type=password', { method: 'POST', headers: json, body: JSON.stringify({ email: DEMO.ayla, password: { $ne: '' } }) }, 400, 'validation_failed'],
    ['user without a token', '/auth/v1/user', {}, 401, 'no_authorization'],
    ['user with a forged token', '/auth/v1/user', { headers: { Authorization: `Bearer ${sign({ sub: 'a11ce000-0000-4000-8000-000000000001', role: 'authenticated' }, 'another-secret-of-at-least-32-characters!!')}` } }, 403, 'bad_jwt'],
    ['logout with a bad scope', '/auth/v1/logout?scope=everyone', { method: 'POST', headers: { Authorization: `Bearer ${userToken}` } }, 400, 'validation_failed'],
    ['unknown auth path', '/auth/v1/admin/users', {}, 404, 'not_found'],
  ];
  for (const [label, path, opts, status, code] of cases) {
    const r = await rest(stack, path, opts);
    assert.deepEqual([r.status, r.json?.code], [status, code], `${label}: ${r.text}`);
    assert.equal(typeof r.json.message, 'string', label);
  }
});

test('oversized bodies are refused before they are read to the end', async () => {
  const big = JSON.stringify({ blocker_id: 'x', pad: 'y'.repeat(2 * 1024 * 1024) });
  const r = await rest(stack, '/rest/v1/user_blocks', { method: 'POST', headers: { ...json, Authorization: `Bearer ${userToken}` }, body: big });
  assert.equal(r.status, 413);
  assert.equal(r.json.message, 'Request size limit exceeded');
});

// Accounts as the hosted Auth makes them: the metadata exactly as sent
// (devstack's own Auth would store the same; written here straight into
// the table, so the test does not lean on it).
async function account(meta, { email = `names-${randomUUID().slice(0, 8)}@example.test`, confirmed = true } = {}) {
  const { rows } = await stack.db.query(
    `INSERT INTO auth.users (email, encrypted_password, email_confirmed_at, raw_user_meta_data)
     VALUES ($1, 'x', CASE WHEN $2 THEN now() END, $3) RETURNING id`, [email, confirmed, meta]);
  return rows[0].id;
}

/** The display name other players see (null while the profile is not public). */
async function shownName(id) {
  const r = await rest(stack, `/rest/v1/profiles?select=display_name&id=eq.${id}`, { headers: { Authorization: `Bearer ${userToken}` } });
  assert.equal(r.status, 200, r.text);
  return r.json[0]?.display_name ?? null;
}

test('names: cleaned, never blank nor the e-mail address, unique under case and look-alike folding', async () => {
  const free = `Quill ${randomUUID().slice(0, 6)}`;
  const cases = [
    ['a free name', { display_name: free }, free],
    ['a right-to-left override, a newline and 5,000 characters', { display_name: `Evil\u202e\n${'x'.repeat(5000)}` }, `Evil ${'x'.repeat(35)}`],
    ['zero-width and format characters inside', { display_name: `Ra\u200bv\u2060e\ufeffn ${free}` }, `Raven ${free}`],
    ['a taken name in capitals', { display_name: 'AYLA' }, /^AYLA#\d{4}$/],
    ['a taken name in Cyrillic look-alikes', { display_name: 'Аyla' }, /^Аyla#\d{4}$/],
    ['a taken name with a capital I for the l', { display_name: 'AyIa' }, /^AyIa#\d{4}$/],
    ['a taken name with spacing and punctuation', { display_name: ' B.o r-in ' }, /^B\.o r-in#\d{4}$/],
    ['the free name again, with an accent', { display_name: free.replace('u', 'ú') }, new RegExp(`^${free.replace('u', 'ú')}#\\d{4}$`)],
    ['only a Hangul filler and zero-width spaces', { display_name: '\u3164\u200b\u200b' }, /^Player#\d{4}$/],
    ['a name that is not text', { display_name: { html: '<b>' } }, /^Player#\d{4}$/],
    ['no name', {}, /^Player#\d{4}$/],
  ];
  for (const [label, meta, expected] of cases) {
    const name = await shownName(await account(meta, { email: `jane.q.public${randomUUID().slice(0, 4)}@example.test` }));
    if (expected instanceof RegExp) assert.match(name, expected, label);
    else assert.equal(name, expected, label);
    assert.ok(!name.includes('jane'), `${label}: never the e-mail address`);
  }

  // Two sign-ups for one free name at the same moment: one gets it.
  const contested = `Twin ${randomUUID().slice(0, 6)}`;
  const ids = await Promise.all([1, 2].map(async () => {
    const db = new pg.Client({ connectionString: stack.pgUrl });
    await db.connect();
    try {
      const { rows } = await db.query(
        `INSERT INTO auth.users (email, encrypted_password, email_confirmed_at, raw_user_meta_data) VALUES ($1, 'x', now(), $2) RETURNING id`,
        [`twin-${randomUUID().slice(0, 8)}@example.test`, { display_name: contested }]);
      return rows[0].id;
    } finally {
      await db.end();
    }
  }));
  const twins = (await Promise.all(ids.map(shownName))).sort();
  assert.equal(twins[0], contested);
  assert.match(twins[1], new RegExp(`^${contested}#\\d{4}$`));
});

test('names: a profile is public once the account is confirmed; until then its name is held', async () => {
  const wanted = `Dawn ${randomUUID().slice(0, 6)}`;
  const waiting = await account({ display_name: wanted }, { confirmed: false });
  assert.equal(await shownName(waiting), null, 'unconfirmed: not public');
  const anon = await rest(stack, `/rest/v1/profiles?select=id&id=eq.${waiting}`);
  assert.deepEqual(anon.json, [], 'not to the public key either');
  const later = await account({ display_name: wanted.toUpperCase() });
  assert.match(await shownName(later), new RegExp(`^${wanted.toUpperCase()}#\\d{4}$`), 'the name is held');
  await stack.db.query('UPDATE auth.users SET email_confirmed_at = now() WHERE id = $1', [waiting]);
  assert.equal(await shownName(waiting), wanted, 'confirmed: public');
});

test('pending lines: one request cannot store many; five wait at once; thirty a minute, rejected ones counted', async () => {
  const me = await newAccount(stack, 'bounded');
  const line = (content) => ({ channel_id: GLOBAL_CHANNEL_ID, content, user_id: me.user.id });
  const insert = (rows) => me.sb.from('messages_pending_tbl').insert(rows).select('id');
  const stored = async () => (await stack.db.query('SELECT count(*)::int AS n FROM public.messages_pending_tbl WHERE user_id = $1', [me.user.id])).rows[0].n;
  const WAITING = 'Too many of your messages are waiting for moderation.';
  const TOO_FAST = 'You are sending messages too fast.';
  const refusal = (r) => [r.status, r.error?.code, r.error?.message];

  const bulk = await insert(Array.from({ length: 450 }, (_, i) => line(`bulk ${i} ${'x'.repeat(1990)}`)));
  assert.deepEqual(refusal(bulk), [429, 'PT429', WAITING]);
  assert.equal(await stored(), 0, 'nothing of the bulk request is stored');

  const waiting = [];
  for (let i = 0; i < 5; i += 1) {
    const r = await insert([line(`waiting ${i}`)]);
    assert.equal(r.error, null, `line ${i}`);
    waiting.push(r.data[0].id);
  }
  assert.deepEqual(refusal(await insert([line('a sixth')])), [429, 'PT429', WAITING]);
  assert.equal((await publish(stack, waiting[0])).json.status, 'approved');
  assert.equal((await insert([line('a sixth, once one was through')])).error, null);
  // A line that waited ten minutes (its overlay long gone) no longer holds a place.
  await stack.db.query("UPDATE public.messages_pending_tbl SET created_at = now() - interval '11 minutes' WHERE user_id = $1 AND status = 'pending'", [me.user.id]);
  assert.equal((await insert([line('after the old ones')])).error, null);

  // Thirty lines within a minute, every one of them rejected (as probing the
  // word list would leave them): the next is refused until they are older.
  await stack.db.query('DELETE FROM public.messages_pending_tbl WHERE user_id = $1', [me.user.id]);
  await stack.db.query(
    `INSERT INTO public.messages_pending_tbl (channel_id, content, user_id, status, reason, moderated_at)
     SELECT $1, 'spam ' || g, $2, 'rejected', 'Your message contains a blocked word.', now() FROM generate_series(1, 30) g`,
    [GLOBAL_CHANNEL_ID, me.user.id]);
  assert.deepEqual(refusal(await insert([line('one more probe')])), [429, 'PT429', TOO_FAST]);
  await stack.db.query("UPDATE public.messages_pending_tbl SET created_at = now() - interval '61 seconds' WHERE user_id = $1", [me.user.id]);
  assert.equal((await insert([line('a minute later')])).error, null);
});

test('reports: one per player and message, a reason of at most 500 characters, none in another name', async () => {
  const me = await newAccount(stack, 'reporter');
  const report = (messageId, reason, reporter = me.user.id) =>
    me.sb.from('message_reports').insert({ message_id: messageId, reporter_id: reporter, reason });
  const count = async () => (await stack.db.query('SELECT count(*)::int AS n FROM public.message_reports WHERE reporter_id = $1', [me.user.id])).rows[0].n;
  const outcome = (r) => [r.status, r.error?.code ?? null];
  assert.deepEqual(outcome(await report(1, 'Reported from overlay')), [201, null]);
  assert.deepEqual(outcome(await report(1, 'Reported from overlay')), [201, null], 'again: as reported as before');
  assert.deepEqual(outcome(await report(2, 'y'.repeat(200000))), [400, '23514']);
  assert.deepEqual(outcome(await report(2, 'y'.repeat(501))), [400, '23514']);
  assert.deepEqual(outcome(await report(2, 'y'.repeat(500))), [201, null]);
  assert.equal(await count(), 2);
  assert.deepEqual(outcome(await report(3, 'framed', BORIN_ID)), [403, '42501']);
  assert.deepEqual(outcome(await report(1, 'framed', BORIN_ID)), [403, '42501'], 'whether or not that player reported it');
});

test('heartbeats: a known channel, short names, at most 16 rows a player, and the time of the server', async () => {
  const me = await newAccount(stack, 'presence');
  const ping = (fields) => me.sb.from('user_heartbeat').upsert(
    { user_id: me.user.id, client_type: 'overlay', channel: 'global', source: 'overlay', last_ping_at: '2100-01-01T00:00:00.000Z', ...fields },
    { onConflict: 'user_id,client_type,channel,source' });
  const cases = [
    ['a channel name of 100 KB', { channel: 'c'.repeat(100 * 1024) }, [409, '23503']],
    ['a channel that does not exist', { channel: 'nowhere' }, [409, '23503']],
    ['a long client type', { client_type: 'x'.repeat(100) }, [400, '23514']],
    ['markup as the source', { source: '<b>overlay</b>' }, [400, '23514']],
    ['a ping time in 2100', {}, [201, null]],
  ];
  for (const [label, fields, expected] of cases) {
    const r = await ping(fields);
    assert.deepEqual([r.status, r.error?.code ?? null], expected, label);
  }
  const { rows } = await stack.db.query('SELECT last_ping_at FROM public.user_heartbeat WHERE user_id = $1', [me.user.id]);
  assert.equal(rows.length, 1);
  assert.ok(Math.abs(rows[0].last_ping_at - Date.now()) < 60000, `the server's time, not 2100: ${rows[0].last_ping_at.toISOString()}`);
  for (let i = 1; i < 16; i += 1) assert.equal((await ping({ client_type: `client-${i}` })).error, null, `row ${i + 1}`);
  const seventeenth = await ping({ client_type: 'client-16' });
  assert.deepEqual([seventeenth.status, seventeenth.error?.code], [429, 'PT429']);
  assert.equal((await ping({ client_type: 'client-15' })).error, null, 'a row the player has still moves');
});

// Without the limit the filter runs for minutes; the test's own limit ends it.
test('the public key gets a short statement time limit: a backtracking filter is cut off, the feed still reads', { timeout: 60000 }, async () => {
  const pattern = '(.*)(.*)(.*)(.*)(.*)(.*)(.*)(.*)\\8\\7\\6\\5\\4\\3\\2\\1';
  const cut = await rest(stack, `/rest/v1/messages?select=id&content=match.${encodeURIComponent(pattern)}`);
  assert.deepEqual([cut.status, cut.json?.code], [500, '57014'], cut.text);
  const feed = await rest(stack, '/rest/v1/message_feed?select=*&channel=eq.global&order=created_at.desc&limit=50');
  assert.deepEqual([feed.status, feed.json.length], [200, 50]);
});

test('after all of it nothing was dropped or changed and the servers still serve', async () => {
  const nowCounts = await counts();
  assert.deepEqual(nowCounts, before_);
  const feed = await rest(stack, '/rest/v1/message_feed?select=id&channel=eq.global&order=created_at.desc&limit=5');
  assert.equal(feed.status, 200);
  assert.equal(feed.json.length, 5);
});
