// Hostile requests: each gets a PostgREST- or auth-style error, nothing
// reaches SQL as text, and the servers keep serving.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useStack, signedIn, rest, DEMO } from '../test-support/helpers.js';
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

test('after all of it nothing was dropped or changed and the servers still serve', async () => {
  const nowCounts = await counts();
  assert.deepEqual(nowCounts, before_);
  const feed = await rest(stack, '/rest/v1/message_feed?select=id&channel=eq.global&order=created_at.desc&limit=5');
  assert.equal(feed.status, 200);
  assert.equal(feed.json.length, 5);
});
