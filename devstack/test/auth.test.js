// Auth: the pages' sign-in, restore, refresh and sign-out through the real
// client, and the auth server's own error answers.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useStack, extraServers, client, memoryStorage, signedIn, newAccount, rest, DEMO } from '../test-support/helpers.js';
import { sign } from '../lib/jwt.js';
import { randomUUID } from 'node:crypto';

let stack;
before(async () => { stack = await useStack(); });
after(async () => { await stack?.stop(); });

test('sign-in: a demo account gets a session; a wrong password gets the message the page shows', async () => {
  const sb = client(stack.backendUrl, stack.anonKey);
  const ok = await sb.auth.signInWithPassword({ email: DEMO.ayla, password: stack.demoPassword });
  assert.equal(ok.error, null);
  assert.match(ok.data.session.access_token, /^[\w-]+\.[\w-]+\.[\w-]+$/);
  assert.equal(ok.data.user.email, DEMO.ayla);
  assert.match(ok.data.user.id, /^[0-9a-f-]{36}$/);

  const cases = [
    { label: 'wrong password', email: DEMO.ayla, password: 'not-the-password' },
    { label: 'unknown account', email: 'nobody@orvane.test', password: stack.demoPassword },
  ];
  for (const c of cases) {
    const bad = await client(stack.backendUrl, stack.anonKey).auth.signInWithPassword({ email: c.email, password: c.password });
    assert.equal(bad.data.session, null, c.label);
    assert.equal(bad.error?.message, 'Invalid login credentials', c.label);
    assert.equal(bad.error?.status, 400, c.label);
  }
  const raw = await rest(stack, '/auth/v1/token?grant_type=password', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ email: DEMO.ayla, password: 'x' }),
  });
  assert.deepEqual(raw.json, { code: 'invalid_credentials', message: 'Invalid login credentials' });
  assert.equal(raw.headers.get('x-supabase-api-version'), '2024-01-01');
});

test('restore and refresh: a stored short-lived session is renewed; reuse of rotated tokens as on the hosted service', async () => {
  const servers = await extraServers(stack, { tokenLifetime: 30 });
  try {
    const storage = memoryStorage();
    const first = client(servers.backendUrl, servers.anonKey, { storage });
    const signIn = await first.auth.signInWithPassword({ email: DEMO.borin, password: stack.demoPassword });
    assert.equal(signIn.error, null);
    const stored = signIn.data.session;
    assert.equal(stored.expires_in, 30);

    // A second client on the same storage is the next page load: it restores
    // the session, and because fewer than 90 s are left it refreshes first.
    const second = client(servers.backendUrl, servers.anonKey, { storage });
    const restored = await second.auth.getSession();
    assert.equal(restored.error, null);
    assert.equal(restored.data.session.user.id, stored.user.id);
    assert.notEqual(restored.data.session.refresh_token, stored.refresh_token);

    // The renewed token works for REST under the player's own rules.
    const own = await second.from('user_blocks').select('blocker_id').eq('blocker_id', stored.user.id);
    assert.equal(own.error, null);

    const refresh = (token) => rest(servers, '/auth/v1/token?grant_type=refresh_token', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ refresh_token: token }),
    });
    // A session of its own for the reuse rules: t0 rotated into t1.
    const fresh = await rest(servers, '/auth/v1/token?grant_type=password', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ email: DEMO.borin, password: stack.demoPassword }),
    });
    const t0Session = fresh.json;
    const t1Session = await refresh(t0Session.refresh_token);
    const sessionId = JSON.parse(Buffer.from(t0Session.access_token.split('.')[1], 'base64url')).session_id;
    const ageRotations = (by) => stack.db.query(
      `UPDATE auth.refresh_tokens SET revoked_at = revoked_at - $2::interval WHERE revoked AND session_id = $1`, [sessionId, by]);
    const current = t1Session.json.refresh_token;

    // The token right before the current one (a refresh whose answer was
    // lost) gets the current session back, at any time, and revokes nothing.
    const retried = await refresh(t0Session.refresh_token);
    assert.equal(retried.status, 200);
    assert.equal(retried.json.user.id, t0Session.user.id);
    assert.equal(retried.json.refresh_token, current);
    await ageRotations('1 hour');
    const muchLater = await refresh(t0Session.refresh_token);
    assert.deepEqual([muchLater.status, muchLater.json.refresh_token], [200, current]);

    // The current token still rotates normally (t1 -> t2 -> t3).
    const t2 = await refresh(current);
    assert.equal(t2.status, 200);
    assert.notEqual(t2.json.refresh_token, current);
    const t3 = await refresh(t2.json.refresh_token);
    assert.equal(t3.status, 200);
    // Within seconds of its rotation even an older token still swaps
    // (concurrent refreshes of one session).
    const concurrent = await refresh(current);
    assert.equal(concurrent.status, 200);

    // Long after, a token older than the one before the current means a
    // copied token: every token of the session is revoked.
    await ageRotations('1 minute');
    const replay = await refresh(t2.json.refresh_token);
    assert.deepEqual([replay.status, replay.json.code], [400, 'refresh_token_already_used']);
    const newest = await refresh(concurrent.json.refresh_token);
    assert.deepEqual([newest.status, newest.json.code], [400, 'refresh_token_not_found'], 'every token of the session is gone');
    const unknown = await rest(servers, '/auth/v1/token?grant_type=refresh_token', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ refresh_token: 'made-up' }),
    });
    assert.deepEqual([unknown.status, unknown.json.code], [400, 'refresh_token_not_found']);
  } finally {
    await servers.close();
  }
});

test('expired access tokens are refused by REST and by the user endpoint', async () => {
  const { user } = await signedIn(stack, DEMO.ayla);
  const now = Math.floor(Date.now() / 1000);
  const expired = sign({ sub: user.id, role: 'authenticated', aud: 'authenticated', iat: now - 120, exp: now - 60, session_id: user.id }, stack.jwtSecret);
  const r = await rest(stack, '/rest/v1/profiles?select=id&limit=1', { headers: { Authorization: `Bearer ${expired}` } });
  assert.equal(r.status, 401);
  assert.deepEqual(r.json, { code: 'PGRST303', details: null, hint: null, message: 'JWT expired' });
  const u = await rest(stack, '/auth/v1/user', { headers: { Authorization: `Bearer ${expired}` } });
  assert.deepEqual([u.status, u.json.code], [403, 'bad_jwt']);
});

test('sign-out (global) ends every session of the player', async () => {
  const account = await newAccount(stack, 'signout');
  const a = client(stack.backendUrl, stack.anonKey);
  const b = client(stack.backendUrl, stack.anonKey);
  const sa = (await a.auth.signInWithPassword({ email: account.email, password: account.password })).data.session;
  const sb = (await b.auth.signInWithPassword({ email: account.email, password: account.password })).data.session;

  const out = await a.auth.signOut({ scope: 'global' });
  assert.equal(out.error, null);
  assert.equal((await a.auth.getSession()).data.session, null);

  for (const [label, s] of [['own', sa], ['other device', sb]]) {
    const user = await rest(stack, '/auth/v1/user', { headers: { Authorization: `Bearer ${s.access_token}` } });
    assert.deepEqual([user.status, user.json.code], [403, 'session_not_found'], label);
    const refresh = await rest(stack, '/auth/v1/token?grant_type=refresh_token', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ refresh_token: s.refresh_token }),
    });
    assert.equal(refresh.status, 400, label);
  }
  // Signing out again with the dead token counts as already signed out for the client.
  const again = await b.auth.signOut({ scope: 'global' });
  assert.equal(again.error, null);
});

test('sign-up as on a hosted project with "Confirm email" on: a user without a session, no sign-in before the mailed link', async () => {
  const email = `confirm-${randomUUID().slice(0, 8)}@example.test`;
  const sb = client(stack.backendUrl, stack.anonKey);
  const signUp = await sb.auth.signUp({ email, password: 'confirm-pass-1', options: { data: { display_name: 'Confirmer' } } });
  assert.equal(signUp.error, null);
  assert.equal(signUp.data.session, null);
  assert.equal(signUp.data.user.email, email);
  assert.equal(signUp.data.user.email_confirmed_at, undefined);
  const early = await sb.auth.signInWithPassword({ email, password: 'confirm-pass-1' });
  assert.deepEqual([early.data.session, early.error?.status, early.error?.code], [null, 400, 'email_not_confirmed']);
  const settings = await rest(stack, '/auth/v1/settings');
  assert.equal(settings.json.mailer_autoconfirm, false);

  // newAccount follows the link as a player would; then the account signs in.
  const account = await newAccount(stack, 'Newbie');
  const profile = await stack.db.query('SELECT display_name FROM public.profiles WHERE id = $1', [account.user.id]);
  assert.equal(profile.rows[0].display_name, 'Newbie');
  const mails = async () => (await stack.db.query('SELECT count(*)::int AS n FROM devstack.mail')).rows[0].n;
  const before = await mails();
  // An address that has a confirmed account gets a made-up user, as hosted,
  // so sign-up does not tell who has an account; nothing is mailed.
  const again = await rest(stack, '/auth/v1/signup', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ email: account.email.toUpperCase(), password: 'another-pass' }),
  });
  assert.equal(again.status, 200);
  assert.notEqual(again.json.id, account.user.id);
  assert.deepEqual(again.json.identities, []);
  assert.equal(again.json.access_token, undefined);
  assert.equal(await mails(), before);
  const cases = [
    { label: 'weak password', body: { email: 'weak@example.test', password: '123' }, status: 422, code: 'weak_password' },
    { label: 'bad email', body: { email: 'not-an-email', password: 'long-enough' }, status: 400, code: 'validation_failed' },
  ];
  for (const c of cases) {
    const r = await rest(stack, '/auth/v1/signup', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(c.body) });
    assert.deepEqual([r.status, r.json?.code], [c.status, c.code], c.label);
    assert.equal(typeof r.json.message, 'string', c.label);
  }
});
