// The deployable SQL (supabase/migrations) applied to a new database in the
// starting state of a hosted project, by a role without superuser rights as
// on the hosted service, and the grants and row rules it leaves behind.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import pg from 'pg';
import { useStack } from '../test-support/helpers.js';
import { resolveSettings } from '../lib/config.js';
import { migrate } from '../lib/migrate.js';

const PLAYER = '0a0a0a0a-0000-4000-8000-000000000001';
const OTHER = '0b0b0b0b-0000-4000-8000-000000000002';
const BARRED = '0c0c0c0c-0000-4000-8000-000000000003';
const GLOBAL = '98d09700-c18f-4c12-9820-7858ef5ebae0';

let stack;
let db;
const suffix = randomUUID().slice(0, 8);
const owner = `deploy_owner_${suffix}`;
const database = `deploy_${suffix}`;

before(async () => {
  stack = await useStack();
  await stack.db.query(`CREATE ROLE ${owner} NOLOGIN NOSUPERUSER NOCREATEROLE NOCREATEDB`);
  await stack.db.query(`CREATE DATABASE ${database} OWNER ${owner}`);
  const url = new URL(stack.pgUrl);
  url.pathname = `/${database}`;
  await migrate(url.toString(), resolveSettings(), { seed: false, ownerRole: owner });
  db = new pg.Client({ connectionString: url.toString() });
  await db.connect();
  await db.query(`INSERT INTO auth.users (id, email, encrypted_password, email_confirmed_at, raw_user_meta_data) VALUES
    ($1, 'player@example.test', 'x', now(), '{"display_name": "Player"}'),
    ($2, 'other@example.test', 'x', now(), '{}'),
    ($3, 'barred@example.test', 'x', now(), '{}')`, [PLAYER, OTHER, BARRED]);
  await db.query('INSERT INTO moderation.chat_bans (user_id) VALUES ($1)', [BARRED]);
  await db.query('INSERT INTO public.user_blocks (blocker_id, blocked_id) VALUES ($1, $2)', [OTHER, PLAYER]);
});

after(async () => {
  await db?.end();
  if (stack) {
    await stack.db.query(`DROP DATABASE IF EXISTS ${database} WITH (FORCE)`);
    await stack.db.query(`DROP ROLE IF EXISTS ${owner}`);
    await stack.stop();
  }
});

/** Runs sql as a request role with the claims the gateway would set; undone afterwards. */
async function as(role, sub, sql, params = []) {
  await db.query('BEGIN');
  try {
    await db.query(`SET LOCAL ROLE ${role}`);
    await db.query("SELECT set_config('request.jwt.claims', $1, true)", [JSON.stringify(sub ? { sub, role } : { role })]);
    return await db.query(sql, params);
  } finally {
    await db.query('ROLLBACK');
  }
}

async function outcome(role, sub, sql, params) {
  try {
    const r = await as(role, sub, sql, params);
    return { rows: r.rows.length };
  } catch (err) {
    return { code: err.code };
  }
}

test('the request roles hold exactly the table grants the pages need; functions stay closed', async () => {
  const { rows } = await db.query(`
    SELECT grantee, table_name, string_agg(privilege_type, ',' ORDER BY privilege_type) AS privileges
    FROM information_schema.role_table_grants
    WHERE table_schema = 'public' AND grantee IN ('anon', 'authenticated')
    GROUP BY grantee, table_name ORDER BY grantee, table_name`);
  assert.deepEqual(rows.map((r) => `${r.grantee} ${r.table_name} ${r.privileges}`), [
    'anon channels SELECT',
    'anon message_feed SELECT',
    'anon messages SELECT',
    'anon profiles SELECT',
    'authenticated channels SELECT',
    'authenticated message_feed SELECT',
    'authenticated message_reports SELECT',
    'authenticated messages SELECT',
    'authenticated messages_pending_tbl SELECT',
    'authenticated profiles SELECT',
    'authenticated user_blocks DELETE,INSERT,SELECT',
    'authenticated user_heartbeat INSERT,SELECT,UPDATE',
  ]);
  const functions = await db.query(`
    SELECT r.rolname, has_function_privilege(r.rolname, 'public.moderate_pending(bigint, boolean, text)', 'EXECUTE') AS moderate,
           has_function_privilege(r.rolname, 'public.handle_new_user()', 'EXECUTE') AS new_user,
           has_function_privilege(r.rolname, 'public.review_pending(bigint)', 'EXECUTE') AS review,
           has_function_privilege(r.rolname, 'public.review_pending(bigint, uuid)', 'EXECUTE') AS for_author,
           has_function_privilege(r.rolname, 'public.sign_up_name(uuid, text)', 'EXECUTE') AS name,
           has_function_privilege(r.rolname, 'moderation.review(bigint)', 'EXECUTE') AS rules,
           has_table_privilege(r.rolname, 'moderation.settings', 'SELECT,INSERT,UPDATE,DELETE')
             OR has_table_privilege(r.rolname, 'moderation.blocked_words', 'SELECT,INSERT,UPDATE,DELETE') AS rule_tables
    FROM pg_roles r WHERE r.rolname IN ('anon', 'authenticated', 'service_role') ORDER BY r.rolname`);
  assert.deepEqual(functions.rows, [
    { rolname: 'anon', moderate: false, new_user: false, review: false, for_author: false, name: false, rules: false, rule_tables: false },
    { rolname: 'authenticated', moderate: false, new_user: false, review: false, for_author: false, name: false, rules: false, rule_tables: false },
    { rolname: 'service_role', moderate: true, new_user: false, review: true, for_author: true, name: true, rules: false, rule_tables: false },
  ]);
  // The project's defaults no longer open new tables to the request roles.
  await db.query(`SET ROLE ${owner}`);
  await db.query('CREATE TABLE public.made_later (id int)');
  await db.query('RESET ROLE');
  const later = await db.query(`SELECT has_table_privilege('anon', 'public.made_later', 'SELECT') AS anon,
    has_table_privilege('authenticated', 'public.made_later', 'INSERT') AS authed`);
  assert.deepEqual(later.rows[0], { anon: false, authed: false });
  await db.query('DROP TABLE public.made_later');
});

test('row rules hold for players, strangers and barred players', async () => {
  const pendingInsert = 'INSERT INTO public.messages_pending_tbl (channel_id, content, user_id) VALUES ($1, $2, $3) RETURNING id';
  const cases = [
    ['a player sends as themself', 'authenticated', PLAYER, pendingInsert, [GLOBAL, 'hi', PLAYER], { rows: 1 }],
    ['a player sets the status of a pending row', 'authenticated', PLAYER,
      "INSERT INTO public.messages_pending_tbl (channel_id, content, user_id, status) VALUES ($1, 'hi', $2, 'approved')", [GLOBAL, PLAYER], { code: '42501' }],
    ['a player approves a pending row afterwards', 'authenticated', PLAYER,
      "UPDATE public.messages_pending_tbl SET status = 'approved'", [], { code: '42501' }],
    ['a player sends as someone else', 'authenticated', PLAYER, pendingInsert, [GLOBAL, 'hi', OTHER], { code: '42501' }],
    ['a barred player sends', 'authenticated', BARRED, pendingInsert, [GLOBAL, 'hi', BARRED], { code: '42501' }],
    ['anonymous sending', 'anon', null, pendingInsert, [GLOBAL, 'hi', PLAYER], { code: '42501' }],
    ['a player writes straight into messages', 'authenticated', PLAYER,
      "INSERT INTO public.messages (channel, content, user_id) VALUES ('global', 'hi', $1)", [PLAYER], { code: '42501' }],
    ['a player publishes through the moderation function', 'authenticated', PLAYER,
      'SELECT public.moderate_pending(1, true)', [], { code: '42501' }],
    ['anonymous reading of blocks', 'anon', null, 'SELECT * FROM public.user_blocks', [], { code: '42501' }],
    ['a player reads blocks made by others', 'authenticated', PLAYER, 'SELECT * FROM public.user_blocks', [], { rows: 0 }],
    ['the blocker reads their block', 'authenticated', OTHER, 'SELECT * FROM public.user_blocks', [], { rows: 1 }],
    ['a player deletes a block made by others', 'authenticated', PLAYER, 'DELETE FROM public.user_blocks RETURNING 1', [], { rows: 0 }],
    ['a player reads the barred list', 'authenticated', PLAYER, 'SELECT * FROM moderation.chat_bans', [], { code: '42501' }],
    ['a player pings as someone else', 'authenticated', PLAYER,
      "INSERT INTO public.user_heartbeat (user_id, client_type, channel, source) VALUES ($1, 'overlay', 'global', 'overlay')", [OTHER], { code: '42501' }],
    ['anonymous reading of the feed', 'anon', null, 'SELECT * FROM public.message_feed', [], { rows: 0 }],
    ['anonymous reading of channels', 'anon', null, 'SELECT * FROM public.channels WHERE id = $1', [GLOBAL], { rows: 1 }],
  ];
  for (const [label, role, sub, sql, params, expected] of cases) {
    assert.deepEqual(await outcome(role, sub, sql, params), expected, label);
  }
});

test('the service role publishes through the moderation function; the feed and the publication carry the row', async () => {
  const profile = await db.query('SELECT display_name FROM public.profiles WHERE id = $1', [PLAYER]);
  assert.deepEqual(profile.rows, [{ display_name: 'Player' }], 'a new account gets its profile');

  const sent = await db.query("INSERT INTO public.messages_pending_tbl (channel_id, content, user_id) VALUES ($1, 'hello deploy', $2) RETURNING id", [GLOBAL, PLAYER]);
  const id = sent.rows[0].id;
  await db.query('BEGIN');
  await db.query('SET LOCAL ROLE service_role');
  const first = await db.query('SELECT public.moderate_pending($1, true) AS d', [id]);
  const again = await db.query('SELECT public.moderate_pending($1, false) AS d', [id]);
  const unknown = await db.query('SELECT public.moderate_pending(-1, true) AS d');
  await db.query('COMMIT');
  assert.equal(first.rows[0].d.status, 'approved');
  assert.deepEqual(again.rows[0].d, first.rows[0].d, 'the first decision stands');
  assert.deepEqual(unknown.rows[0].d, { status: 'not_found' });

  const feed = await as('anon', null, 'SELECT display_name, content FROM public.message_feed WHERE id = $1', [first.rows[0].d.message_id]);
  assert.deepEqual(feed.rows, [{ display_name: 'Player', content: 'hello deploy' }]);
  const published = await db.query("SELECT schemaname, tablename FROM pg_publication_tables WHERE pubname = 'supabase_realtime'");
  assert.deepEqual(published.rows, [{ schemaname: 'public', tablename: 'messages' }]);
});
