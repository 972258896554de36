// The moderators' actions as the database serves them: a player (or a
// visitor, or a moderator whose role was taken away) calling them directly
// is refused and changes nothing; a moderator's bad input is refused too;
// what a moderator does is logged where nobody can edit it; a line taken
// back is gone from every read of the feed; a bar ends by itself.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { useStack, newAccount, rest, pollUntil, GLOBAL_CHANNEL_ID } from '../test-support/helpers.js';
import { execFileSync } from 'node:child_process';
import { sign } from '../lib/jwt.js';

let stack;
let moderator;
let player;
let victim;
let messageId;

const json = { 'Content-Type': 'application/json' };
const bearer = (token) => ({ Authorization: `Bearer ${token}` });
const call = (name, args, token) =>
  rest(stack, `/rest/v1/rpc/${name}`, { method: 'POST', headers: { ...json, ...(token ? bearer(token) : {}) }, body: JSON.stringify(args) });

/** Makes an account a moderator the way scripts/moderator does (the service key's admin API), then signs in again. */
async function makeModerator(account) {
  const res = await rest(stack, `/auth/v1/admin/users/${account.user.id}`, {
    method: 'PUT', apikey: stack.serviceKey, headers: { ...json, ...bearer(stack.serviceKey) },
    body: JSON.stringify({ app_metadata: { role: 'moderator' } }),
  });
  assert.equal(res.status, 200, res.text);
  const { data, error } = await account.sb.auth.signInWithPassword({ email: account.email, password: account.password });
  assert.equal(error, null);
  assert.equal(data.session.user.app_metadata.role, 'moderator');
  return data.session.access_token;
}

/** A published line of `userId`, written as the moderation path writes it. */
async function line_(userId, content) {
  const { rows } = await stack.db.query('INSERT INTO public.messages (channel, content, user_id) VALUES ($1, $2, $3) RETURNING id, feed_position',
    ['global', content, userId]);
  return rows[0];
}

// Everything an action could change, for "nothing changed".
async function snapshot() {
  const { rows } = await stack.db.query(`SELECT
    (SELECT count(*) FROM public.messages WHERE removed_at IS NOT NULL)::int AS removed,
    (SELECT count(*) FROM public.message_reports WHERE resolved_at IS NOT NULL)::int AS resolved,
    (SELECT coalesce(string_agg(user_id || ':' || coalesce(ends_at::text, 'good') || ':' || coalesce(reason, ''), ',' ORDER BY user_id), '') FROM moderation.chat_bans) AS bars,
    (SELECT count(*) FROM moderation.actions)::int AS logged`);
  return rows[0];
}

before(async () => {
  stack = await useStack();
  const mod = await newAccount(stack, 'mod');
  moderator = { ...mod, token: await makeModerator(mod) };
  player = await newAccount(stack, 'plain');
  player.token = (await player.sb.auth.getSession()).data.session.access_token;
  victim = await newAccount(stack, 'victim');
  messageId = Number((await line_(victim.user.id, 'a line someone reported')).id);
  await stack.db.query('INSERT INTO public.message_reports (message_id, reporter_id, reason) VALUES ($1, $2, $3)', [messageId, player.user.id, 'rude']);
});
after(async () => { await stack?.stop(); });

test('every moderator action is refused to a player, a visitor and a moderator whose role was taken away, and changes nothing', async () => {
  // A token that still says "moderator" for an account that no longer is
  // one: the account's own record decides.
  const now = Math.floor(Date.now() / 1000);
  const { rows } = await stack.db.query('INSERT INTO auth.sessions (user_id) VALUES ($1) RETURNING id', [player.user.id]);
  const formerModerator = sign({ sub: player.user.id, role: 'authenticated', aud: 'authenticated', iat: now, exp: now + 600,
    session_id: rows[0].id, app_metadata: { role: 'moderator' } }, stack.jwtSecret);
  const actions = [
    ['mod_queue', {}],
    ['mod_bars', {}],
    ['mod_log', {}],
    ['mod_dismiss_reports', { message_id: messageId }],
    ['mod_remove_message', { message_id: messageId, reason: 'x' }],
    ['mod_bar_player', { player_id: victim.user.id, bar_seconds: 3600, reason: 'x' }],
    ['mod_bar_player', { player_id: victim.user.id, bar_seconds: null, reason: 'x' }],
    ['mod_lift_bar', { player_id: victim.user.id }],
  ];
  const callers = [['a player', player.token, 403], ['a moderator no longer', formerModerator, 403], ['a visitor', null, 401]];
  const before_ = await snapshot();
  for (const [name, args] of actions) {
    for (const [who, token, status] of callers) {
      const res = await call(name, args, token);
      assert.equal(res.status, status, `${name} as ${who}: ${res.text}`);
      assert.equal(res.json?.code, '42501', `${name} as ${who}`);
      if (token) assert.equal(res.json.message, 'Only moderators may do that.', `${name} as ${who}`);
    }
  }
  // The log and the bars are out of the REST API's reach altogether.
  for (const path of ['/rest/v1/actions?select=*', '/rest/v1/chat_bans?select=*']) {
    for (const profile of ['moderation', 'public']) {
      const res = await rest(stack, path, { headers: { ...bearer(moderator.token), 'Accept-Profile': profile } });
      assert.ok(res.status >= 400, `${path} (${profile}) answered ${res.status}`);
    }
  }
  assert.deepEqual(await snapshot(), before_);
});

test('a moderator\'s bad input gets a clear refusal and changes nothing', async () => {
  const before_ = await snapshot();
  const cases = [
    ['a reason of 10,000 characters', 'mod_bar_player', { player_id: victim.user.id, bar_seconds: 3600, reason: 'x'.repeat(10000) }, 400, /at most 500 characters/],
    ['a bar without a reason', 'mod_bar_player', { player_id: victim.user.id, bar_seconds: 3600, reason: '  ' }, 400, /Give a reason/],
    ['a bar of no time', 'mod_bar_player', { player_id: victim.user.id, bar_seconds: 0, reason: 'x' }, 400, /a second to a year/],
    ['a player who does not exist', 'mod_bar_player', { player_id: '00000000-0000-4000-8000-000000000000', bar_seconds: 60, reason: 'x' }, 404, /does not exist/],
    ['oneself', 'mod_bar_player', { player_id: moderator.user.id, bar_seconds: 60, reason: 'x' }, 400, /yourself/],
    ['a message that does not exist', 'mod_remove_message', { message_id: 999999999 }, 404, /does not exist/],
    ['a removal with a reason of 10,000 characters', 'mod_remove_message', { message_id: messageId, reason: 'y'.repeat(10000) }, 400, /at most 500/],
    ['reports that do not exist', 'mod_dismiss_reports', { message_id: 999999999 }, 404, /no open reports/],
    ['lifting a bar that is not there', 'mod_lift_bar', { player_id: player.user.id }, 404, /not barred/],
    ['text where an id goes', 'mod_remove_message', { message_id: "1; DELETE FROM public.messages" }, 400, /bigint/],
  ];
  for (const [label, name, args, status, message] of cases) {
    const res = await call(name, args, moderator.token);
    assert.equal(res.status, status, `${label}: ${res.text}`);
    assert.match(res.json.message, message, label);
  }
  assert.deepEqual(await snapshot(), before_);
});

test('a line taken back leaves every read of the feed, its reports close, and the log keeps who did it, unchangeably', async () => {
  const queue = await call('mod_queue', {}, moderator.token);
  assert.equal(queue.status, 200);
  const entry = queue.json.find((e) => e.message.id === messageId);
  assert.equal(entry.report_count, 1);
  assert.deepEqual(entry.reports.map((r) => r.reason), ['rude']);

  const { feed_position: position } = (await stack.db.query('SELECT feed_position FROM public.messages WHERE id = $1', [messageId])).rows[0];
  const removed = await call('mod_remove_message', { message_id: messageId, reason: 'insults' }, moderator.token);
  assert.equal(removed.status, 200, removed.text);
  assert.equal(removed.json.status, 'removed');
  // Again (a replayed form): nothing more happens.
  assert.equal((await call('mod_remove_message', { message_id: messageId }, moderator.token)).json.status, 'already_removed');

  for (const [who, token] of [['a visitor', null], ['a player', player.token], ['its author', victim.token ?? (await victim.sb.auth.getSession()).data.session.access_token]]) {
    const headers = token ? bearer(token) : {};
    assert.deepEqual((await rest(stack, `/rest/v1/messages?select=id&id=eq.${messageId}`, { headers })).json, [], who);
    assert.deepEqual((await rest(stack, `/rest/v1/message_feed?select=id&id=eq.${messageId}`, { headers })).json, [], who);
    const since = await call('feed_since', { channel_key: 'global', after_position: Number(position) - 1, max_lines: 5 }, token);
    assert.ok(!since.json.some((l) => l.id === messageId), who);
  }
  const changes = await call('feed_changes', { channel_key: 'global', after_position: Number(position) - 1, max_lines: 5, removed_from: 1 }, null);
  assert.ok(changes.json.removed.positions.includes(Number(position)));
  assert.ok(changes.json.removed.removals >= 1);
  assert.ok(!changes.json.lines.some((l) => l.id === messageId));
  assert.ok(!(await call('mod_queue', {}, moderator.token)).json.some((e) => e.message.id === messageId));

  const log = (await call('mod_log', {}, moderator.token)).json;
  const logged = log.find((a) => a.action === 'remove' && a.message_id === messageId);
  assert.equal(logged.moderator_id, moderator.user.id);
  assert.equal(logged.player_id, victim.user.id);
  assert.equal(logged.reason, 'insults');
  assert.equal(log.filter((a) => a.action === 'remove' && a.message_id === messageId).length, 1);
  // No role a request can take may change the log, moderators included.
  for (const role of ['authenticated', 'anon', 'service_role']) {
    for (const sql of ['UPDATE moderation.actions SET reason = \'edited\'', 'DELETE FROM moderation.actions', 'INSERT INTO moderation.actions (action) VALUES (\'bar\')']) {
      const db = await stack.db.connect();
      try {
        await db.query('BEGIN');
        await db.query(`SET LOCAL ROLE ${role}`);
        await assert.rejects(db.query(sql), /permission denied/, `${role}: ${sql}`);
      } finally {
        await db.query('ROLLBACK');
        db.release();
      }
    }
  }
});

test('a timed bar refuses a line with its end and reason, and lifts by itself at the end', async () => {
  const barred = await call('mod_bar_player', { player_id: player.user.id, bar_seconds: 3600, reason: 'spam links' }, moderator.token);
  assert.equal(barred.status, 200, barred.text);
  const bars = (await call('mod_bars', {}, moderator.token)).json;
  assert.ok(bars.some((b) => b.player_id === player.user.id && b.reason === 'spam links' && b.until));
  // Shortened to a moment from now, as if the hour had passed.
  await stack.db.query("UPDATE moderation.chat_bans SET ends_at = clock_timestamp() + interval '2 seconds' WHERE user_id = $1", [player.user.id]);
  const { data: session } = await player.sb.auth.getSession();
  const send = () => rest(stack, '/rest/v1/messages_pending_tbl', {
    method: 'POST', headers: { ...json, ...bearer(session.session.access_token) },
    body: JSON.stringify({ channel_id: GLOBAL_CHANNEL_ID, content: `still here ${Date.now()}`, user_id: player.user.id }),
  });
  const refused = await send();
  assert.equal(refused.status, 403, refused.text);
  assert.equal(refused.json.message, 'You are barred from chatting.');
  const bar = JSON.parse(refused.json.details);
  assert.equal(bar.reason, 'spam links');
  assert.ok(Date.parse(bar.until) > Date.now() - 5000);
  // Nothing runs to lift it: the next send after the end goes through.
  await pollUntil(async () => (await send()).status === 201, { timeout: 15000, interval: 250, what: 'the bar to end' });
  assert.deepEqual((await call('mod_bars', {}, moderator.token)).json.filter((b) => b.player_id === player.user.id), []);
});

// ---- the console over HTTP ----

const SCRIPT = new URL('../../scripts/moderator', import.meta.url).pathname;

/** A console session: its cookie and the form token of its pages. */
async function consoleSession(email, password) {
  const res = await fetch(`${stack.websiteUrl}/mod/sign-in`, {
    method: 'POST', redirect: 'manual', body: new URLSearchParams({ email, password }),
    headers: { 'Content-Type': 'application/x-www-form-urlencoded', Origin: stack.websiteUrl },
  });
  const cookie = (res.headers.get('set-cookie') || '').split(';')[0];
  const page = await (await fetch(`${stack.websiteUrl}/mod`, { headers: { Cookie: cookie } })).text();
  return { status: res.status, cookie, token: /name="token" value="([^"]+)"/.exec(page)?.[1], page };
}

function postAction(fields, { cookie, origin = stack.websiteUrl } = {}) {
  return fetch(`${stack.websiteUrl}/mod/action`, {
    method: 'POST', redirect: 'manual', body: new URLSearchParams(fields),
    headers: { 'Content-Type': 'application/x-www-form-urlencoded', Origin: origin, ...(cookie ? { Cookie: cookie } : {}) },
  });
}

test('console: a visitor, a player, a forged, foreign, tampered or old form, and a bar form sent again after the bar changed are refused and change nothing', async () => {
  const line = Number((await line_(victim.user.id, 'another reported line')).id);
  await stack.db.query('INSERT INTO public.message_reports (message_id, reporter_id, reason) VALUES ($1, $2, $3)', [line, player.user.id, 'rude']);
  const notModerator = await consoleSession(player.email, player.password);
  assert.equal(notModerator.status, 403);
  assert.match(notModerator.page, /Moderator sign-in/);
  const mod = await consoleSession(moderator.email, moderator.password);
  assert.equal(mod.status, 303);
  assert.match(mod.cookie, /^orvane_mod=/);
  const now = String(Date.now());
  const remove = { action: 'remove', message: String(line), issued: now };
  const tampered = mod.cookie.slice(0, -3) + (mod.cookie.endsWith('A') ? 'BBB' : 'AAA');
  // Issued before the bar below is set.
  const barForm = { action: 'bar', player: victim.user.id, length: 'day', reason: 'again', token: mod.token, issued: String(Date.now() - 1000) };
  const before_ = await snapshot();
  const cases = [
    ['a signed-out visitor', { ...remove, token: mod.token }, {}, 401],
    ['a signed-in player', { ...remove, token: notModerator.token ?? 'x' }, { cookie: notModerator.cookie }, 401],
    ['a forged form token', { ...remove, token: 'guessed' }, { cookie: mod.cookie }, 403],
    ['a form from another site', { ...remove, token: mod.token }, { cookie: mod.cookie, origin: 'https://evil.example' }, 403],
    ['a tampered session', { ...remove, token: mod.token }, { cookie: tampered }, 401],
    ['a form two hours old', { ...remove, token: mod.token, issued: String(Date.now() - 7200000) }, { cookie: mod.cookie }, 400],
    ['a reason of 10,000 characters', { ...barForm, reason: 'x'.repeat(10000) }, { cookie: mod.cookie }, 400],
    ['a message that does not exist', { ...remove, message: '999999999', token: mod.token }, { cookie: mod.cookie }, 404],
  ];
  for (const [label, fields, opts, status] of cases) {
    const res = await postAction(fields, opts);
    assert.equal(res.status, status, `${label}: ${(await res.text()).slice(-300)}`);
  }
  assert.deepEqual(await snapshot(), before_);

  const barred = await call('mod_bar_player', { player_id: victim.user.id, bar_seconds: 60, reason: 'first' }, moderator.token);
  assert.equal(barred.status, 200);
  const replayed = await postAction(barForm, { cookie: mod.cookie });
  assert.equal(replayed.status, 409);
  assert.match(await replayed.text(), /bar changed after this page was made/);
  assert.equal((await stack.db.query('SELECT reason FROM moderation.chat_bans WHERE user_id = $1', [victim.user.id])).rows[0].reason, 'first');

  // The real thing goes through, once.
  const done = await postAction({ ...remove, token: mod.token }, { cookie: mod.cookie });
  assert.equal(done.status, 303);
  assert.equal(done.headers.get('location'), '/mod?done=removed');
  assert.equal((await postAction({ ...remove, token: mod.token }, { cookie: mod.cookie })).headers.get('location'), '/mod?done=already_removed');
});

test('scripts/moderator gives the role by e-mail and takes it away, at once also for a token still saying "moderator"', async () => {
  const env = { ...process.env, ORVANE_BACKEND_URL: stack.backendUrl, ORVANE_SERVICE_KEY: stack.serviceKey };
  const run = (...args) => execFileSync(SCRIPT, args, { env, encoding: 'utf8' });
  const someone = await newAccount(stack, 'promoted');
  assert.match(run('add', someone.email.toUpperCase()), /is a moderator/);
  assert.match(run('list'), new RegExp(someone.email));
  const { data } = await someone.sb.auth.signInWithPassword({ email: someone.email, password: someone.password });
  assert.equal((await call('mod_bars', {}, data.session.access_token)).status, 200);
  assert.match(run('remove', someone.email), /no longer a moderator/);
  assert.equal((await call('mod_bars', {}, data.session.access_token)).status, 403);
  assert.throws(() => execFileSync(SCRIPT, ['add', 'nobody@example.test'], { env, stdio: 'pipe' }), (err) => err.status === 1 && /no account has the address/.test(err.stderr));
  assert.throws(() => execFileSync(SCRIPT, ['add', someone.email], { env: { ...env, ORVANE_SERVICE_KEY: '' }, stdio: 'pipe' }), (err) => err.status === 2);
});
