// The companion website (website/), as devstack runs it and as extra copies
// with their own settings: every route, bad input, CORS, per-address limits
// behind trusted proxies, and the service key kept out of answers and logs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { createServer } from 'node:http';
import { connect } from 'node:net';
import { useStack, extraServers, client, signedIn, publish, pollUntil, mailedLink, GLOBAL_CHANNEL_ID, DEMO } from '../test-support/helpers.js';
import { createWebsite } from '../../website/src/app.js';
import { createLimiter, limitKey } from '../../website/src/limits.js';
import { LINES, VOICES } from '../lib/chatter.js';
import { sign } from '../lib/jwt.js';

const ROOT = new URL('../..', import.meta.url).pathname;
const OVERLAY = 'orvane://localhost';

let stack;
let ayla;
before(async () => {
  stack = await useStack();
  ayla = await signedIn(stack, DEMO.ayla);
});
after(async () => { await stack?.stop(); });

async function pending(content, sb = ayla.sb, userId = ayla.user.id) {
  const r = await sb.from('messages_pending_tbl').insert({ channel_id: GLOBAL_CHANNEL_ID, content, user_id: userId }).select('id').single();
  assert.equal(r.error, null);
  return r.data.id;
}

/** A copy of the website of its own (own counters, own settings), logging into `lines`. */
async function ownWebsite(options = {}) {
  const lines = [];
  const site = createWebsite({
    backendUrl: stack.backendUrl, serviceKey: stack.serviceKey, anonKey: stack.anonKey, log: (l) => lines.push(l), ...options,
  });
  await site.listen(0, '127.0.0.1');
  return { site, url: site.url, lines };
}

async function call(base, path, { method = 'POST', headers = {}, body } = {}) {
  const res = await fetch(`${base}${path}`, { method, headers, body });
  const text = await res.text();
  let json = null;
  try {
    json = JSON.parse(text);
  } catch {
    // HTML or empty
  }
  return { status: res.status, headers: res.headers, text, json };
}

const json = (value) => ({ headers: { 'Content-Type': 'application/json' }, body: typeof value === 'string' ? value : JSON.stringify(value) });
/** A moderation request as a player's overlay makes it: JSON, with the player's access token. */
const asPlayer = (token, value, headers = {}) => ({
  headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}`, ...headers }, body: JSON.stringify(value),
});

async function tableState() {
  const { rows } = await stack.db.query(`SELECT (SELECT count(*) FROM public.messages)::int AS messages,
    (SELECT count(*) FROM public.messages_pending_tbl WHERE status = 'pending')::int AS open,
    (SELECT count(*) FROM auth.users)::int AS users, (SELECT count(*) FROM devstack.mail)::int AS mails`);
  return rows[0];
}

test('moderation: approved with the message id, rejected with the reason for the player, unknown ids 404; CORS for the overlay only', async () => {
  const clean = `hello there ${randomUUID()}`;
  const token = ayla.session.access_token;
  const approved = await call(stack.websiteUrl, '/api/moderation', asPlayer(token, { pendingId: await pending(clean) }, { Origin: OVERLAY }));
  assert.equal(approved.status, 200);
  assert.equal(approved.json.status, 'approved');
  assert.equal(approved.headers.get('access-control-allow-origin'), OVERLAY);
  const { rows } = await stack.db.query('SELECT content, user_id FROM public.messages WHERE id = $1', [approved.json.messageId]);
  assert.deepEqual(rows[0], { content: clean, user_id: ayla.user.id });

  const rejected = await call(stack.websiteUrl, '/api/moderation', asPlayer(token, { pendingId: String(await pending(`so much spam ${randomUUID()}`)) }));
  assert.deepEqual([rejected.status, rejected.json], [200, { status: 'rejected', reason: 'Your message contains a blocked word.' }]);

  const unknown = await call(stack.websiteUrl, '/api/moderation', asPlayer(token, { pendingId: 987654321 }));
  assert.deepEqual([unknown.status, unknown.json.status], [404, 'not_found']);

  // A deployed copy (the defaults) answers the overlay's origin only.
  const deployed = await ownWebsite();
  try {
    const preflight = (origin) => call(deployed.url, '/api/moderation', {
      method: 'OPTIONS', headers: { Origin: origin, 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': 'content-type, authorization' },
    });
    const ok = await preflight(OVERLAY);
    assert.equal(ok.status, 204);
    assert.equal(ok.headers.get('access-control-allow-origin'), OVERLAY);
    assert.match(ok.headers.get('access-control-allow-methods'), /POST/);
    assert.match(ok.headers.get('access-control-allow-headers'), /content-type/i);
    assert.match(ok.headers.get('access-control-allow-headers'), /authorization/i);
    const foreign = await preflight('https://evil.example');
    assert.equal(foreign.status, 403);
    assert.equal(foreign.headers.get('access-control-allow-origin'), null);
    const foreignPost = await call(deployed.url, '/api/moderation', asPlayer(token, { pendingId: 987654321 }, { Origin: 'https://evil.example' }));
    assert.equal(foreignPost.status, 404);
    assert.equal(foreignPost.headers.get('access-control-allow-origin'), null);
  } finally {
    await deployed.site.close();
  }
  // devstack's copy also answers the loopback origins the page tests serve the pages from.
  const local = await call(stack.websiteUrl, '/api/moderation', {
    method: 'OPTIONS', headers: { Origin: 'http://127.0.0.1:40123', 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': 'content-type' },
  });
  assert.deepEqual([local.status, local.headers.get('access-control-allow-origin')], [204, 'http://127.0.0.1:40123']);

  // Repeated and concurrent calls for one message answer one decision and publish once.
  const raced = `raced ${randomUUID()}`;
  const id = await pending(raced);
  const answers = await Promise.all(Array.from({ length: 8 }, () => publish(stack, id)));
  assert.ok(answers.every((a) => a.status === 200 && a.json.status === 'approved'));
  assert.equal(new Set(answers.map((a) => a.json.messageId)).size, 1);
  const count = await stack.db.query('SELECT count(*)::int AS n FROM public.messages WHERE content = $1', [raced]);
  assert.equal(count.rows[0].n, 1);
});

test('moderation: malformed, oversized and hostile requests get a clear 4xx and change nothing', async () => {
  const open = await pending(`left pending ${randomUUID()}`);
  const nested = '{"pendingId":' + '['.repeat(1500) + ']'.repeat(1500) + '}';
  const cases = [
    ['no id', json({}), 400],
    ['id with SQL', json({ pendingId: '1; DROP TABLE public.messages' }), 400],
    ['negative id', json({ pendingId: -1 }), 400],
    ['zero', json({ pendingId: 0 }), 400],
    ['fraction', json({ pendingId: 1.5 }), 400],
    ['beyond bigint', json({ pendingId: '99999999999999999999' }), 400],
    ['id as an object', json({ pendingId: { id: open } }), 400],
    ['id under __proto__', json(`{"__proto__":{"pendingId":${open}}}`), 400],
    ['JSON null', json('null'), 400],
    ['an array', json(`[${open}]`), 400],
    ['not JSON', json(`pendingId=${open}`), 400],
    ['deeply nested', json(nested), 400],
    ['not sent as JSON', { headers: { 'Content-Type': 'text/plain' }, body: JSON.stringify({ pendingId: open }) }, 415],
    ['oversized', json({ pendingId: open, pad: 'x'.repeat(64 * 1024) }), 413],
  ];
  const before = await tableState();
  for (const [label, request, status] of cases) {
    const r = await call(stack.websiteUrl, '/api/moderation', request);
    assert.equal(r.status, status, label);
    assert.equal(typeof r.json?.error, 'string', label);
  }
  for (const method of ['GET', 'PUT', 'DELETE']) {
    const r = await call(stack.websiteUrl, '/api/moderation', { method });
    assert.deepEqual([r.status, r.headers.get('allow')], [405, 'POST, OPTIONS'], method);
  }
  const r = await call(stack.websiteUrl, '/nowhere', { method: 'GET' });
  assert.deepEqual([r.status, r.json], [404, { error: 'Not found' }]);
  assert.deepEqual(await tableState(), before);
  const { rows } = await stack.db.query('SELECT status FROM public.messages_pending_tbl WHERE id = $1', [open]);
  assert.equal(rows[0].status, 'pending');
});

test('hostile and long contents: kept verbatim up to 2000 characters, refused beyond or when blank', async () => {
  const tag = randomUUID().slice(0, 8);
  const kept = [
    ['markup', `<img src=x onerror=alert(1)> ${tag}`],
    ['SQL', `'); DROP TABLE public.messages; -- ${tag}`],
    ['quotes, backslashes, emoji, right-to-left', `"\\' \u202e 🐉 ${tag}`],
    ['exactly 2000 characters', `${tag} ${'x'.repeat(2000 - tag.length - 1)}`],
  ];
  for (const [label, content] of kept) {
    const answer = await publish(stack, await pending(content));
    await stack.db.query("UPDATE public.messages_pending_tbl SET moderated_at = moderated_at - interval '1 hour' WHERE user_id = $1 AND status = 'approved'", [ayla.user.id]);
    assert.equal(answer.json.status, 'approved', label);
    const { rows } = await stack.db.query('SELECT content FROM public.messages WHERE id = $1', [answer.json.messageId]);
    assert.equal(rows[0].content, content, label);
  }
  const refused = [
    ['2001 characters', 'y'.repeat(2001), '23514'],
    ['only blanks', ' \n\t ', '23514'],
    ['a NUL character', `nul \u0000 ${tag}`, '22P05'],
  ];
  for (const [label, content, code] of refused) {
    const r = await ayla.sb.from('messages_pending_tbl').insert({ channel_id: GLOBAL_CHANNEL_ID, content, user_id: ayla.user.id }).select('id').single();
    assert.deepEqual([r.status, r.error?.code, r.data], [400, code, null], label);
  }
});

test('moderation asks who calls: without a token Auth accepts it is 401; another player\'s line is 404 and stays pending', async () => {
  const borin = await signedIn(stack, DEMO.borin);
  const gone = await signedIn(stack, DEMO.borin);
  await gone.sb.auth.signOut({ scope: 'local' });
  const now = Math.floor(Date.now() / 1000);
  const forged = sign({ sub: ayla.user.id, role: 'authenticated', aud: 'authenticated', exp: now + 600, session_id: randomUUID() },
    'another-secret-of-at-least-32-characters!!');
  // Ayla's line with a listed word: its reason must not reach anyone else.
  const line = await pending(`more spam ${randomUUID()}`);
  const body = JSON.stringify({ pendingId: line });
  const cases = [
    ['no token', {}, 401],
    ['not a bearer token', { Authorization: `Basic ${Buffer.from('ayla:pass').toString('base64')}` }, 401],
    ['a token signed with another secret, in the author\'s name', { Authorization: `Bearer ${forged}` }, 401],
    ['the public key', { Authorization: `Bearer ${stack.anonKey}` }, 401],
    ['the token of a session that signed out', { Authorization: `Bearer ${gone.session.access_token}` }, 401],
    ['another player\'s token', { Authorization: `Bearer ${borin.session.access_token}` }, 404],
  ];
  for (const [label, headers, status] of cases) {
    const r = await call(stack.websiteUrl, '/api/moderation', { headers: { 'Content-Type': 'application/json', Origin: OVERLAY, ...headers }, body });
    assert.equal(r.status, status, `${label}: ${r.text}`);
    assert.ok(!r.text.includes('blocked word'), `${label}: no reason`);
    if (status === 401) assert.equal(r.headers.get('www-authenticate'), 'Bearer', label);
    else assert.deepEqual(r.json, { status: 'not_found', error: 'Pending message not found' }, label);
  }
  const { rows } = await stack.db.query('SELECT status FROM public.messages_pending_tbl WHERE id = $1', [line]);
  assert.equal(rows[0].status, 'pending', 'nobody but its author moved it');
  const own = await call(stack.websiteUrl, '/api/moderation', asPlayer(ayla.session.access_token, { pendingId: line }));
  assert.deepEqual(own.json, { status: 'rejected', reason: 'Your message contains a blocked word.' });
});

test('per-player limit: one player past their allowance gets 429, another behind the same address is still served', async () => {
  const site = await ownWebsite({ moderationPerPlayerPerMinute: 10 });
  try {
    const borin = await signedIn(stack, DEMO.borin);
    const ask = (token) => call(site.url, '/api/moderation', asPlayer(token, { pendingId: 987654321 }));
    const first = await Promise.all(Array.from({ length: 10 }, () => ask(ayla.session.access_token)));
    assert.ok(first.every((r) => r.status === 404), first.map((r) => r.status).join());
    const over = await ask(ayla.session.access_token);
    assert.equal(over.status, 429);
    assert.match(over.headers.get('retry-after'), /^\d+$/);
    assert.equal((await ask(borin.session.access_token)).status, 404, 'another player, same address');
  } finally {
    await site.site.close();
  }
});

test('/auth: sign-up through Auth with email confirmation; the account signs in once the mailed link was followed', async () => {
  const page = await call(stack.websiteUrl, '/auth', { method: 'GET' });
  assert.equal(page.status, 200);
  assert.match(page.text, /<form method="post" action="\/auth">/);
  assert.match(page.headers.get('content-security-policy'), /default-src 'none'/);

  const email = `web-${randomUUID().slice(0, 8)}@example.test`;
  const form = (fields) => ({ headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: new URLSearchParams(fields).toString() });
  const created = await call(stack.websiteUrl, '/auth', form({ email, password: 'web-pass-123', display_name: '<b>Webby</b>' }));
  assert.equal(created.status, 200);
  assert.ok(created.text.includes('Check your email'));
  assert.ok(created.text.includes(email));

  const sb = client(stack.backendUrl, stack.anonKey);
  const cases = [
    ['right password, unconfirmed', 'web-pass-123', 'Email not confirmed', 'email_not_confirmed'],
    ['wrong password, unconfirmed', 'wrong-pass-123', 'Invalid login credentials', 'invalid_credentials'],
  ];
  for (const [label, password, message, code] of cases) {
    const refused = await sb.auth.signInWithPassword({ email, password });
    assert.deepEqual([refused.data.session, refused.error?.status, refused.error?.message, refused.error?.code], [null, 400, message, code], label);
  }

  // The link of the mail opens without an apikey, like every mailed link, and works once.
  const link = await mailedLink(stack, email);
  assert.match(link, /\/auth\/v1\/verify\?token=[\w-]+&type=signup$/);
  const confirmed = await fetch(link);
  assert.equal(confirmed.status, 200);
  assert.match(await confirmed.text(), /is confirmed/);
  const reused = await fetch(link);
  assert.deepEqual([reused.status, (await reused.json()).code], [403, 'otp_expired']);

  const signIn = await sb.auth.signInWithPassword({ email, password: 'web-pass-123' });
  assert.equal(signIn.error, null);
  const profile = await sb.from('profiles').select('display_name').eq('id', signIn.data.user.id).single();
  assert.equal(profile.data.display_name, '<b>Webby</b>');

  // Signing up again tells nothing about the address: the same page, no mail, no account.
  const before = await tableState();
  const again = await call(stack.websiteUrl, '/auth', form({ email: email.toUpperCase(), password: 'other-pass-123', display_name: '<b>Webby</b>' }));
  assert.equal(again.status, 200);
  assert.ok(again.text.includes('Check your email'));
  assert.ok(!again.text.includes('<b>'), 'what was sent is escaped when shown');
  assert.match(again.text, /The display name <strong>&lt;b&gt;Webby&lt;\/b&gt;<\/strong> is taken, so yours is <strong>&lt;b&gt;Webby&lt;\/b&gt;#\d{4}<\/strong>/);
  assert.deepEqual(await tableState(), before);
});

test('/auth: a name another player has is given a suffix, and the page says which; a sign-up without one is told its name', async () => {
  const form = (fields) => ({ headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: new URLSearchParams(fields).toString() });
  const cases = [
    ['a taken name in other case', 'aYLA', /The display name <strong>aYLA<\/strong> is taken, so yours is <strong>(aYLA#\d{4})<\/strong>/],
    ['no name', '', /You chose no display name, so yours is <strong>(Player#\d{4})<\/strong>/],
  ];
  for (const [label, name, told] of cases) {
    const email = `taken-${randomUUID().slice(0, 8)}@example.test`;
    const page = await call(stack.websiteUrl, '/auth', form({ email, password: 'web-pass-123', display_name: name }));
    assert.equal(page.status, 200, label);
    const [, given] = told.exec(page.text) ?? [];
    assert.ok(given, `${label}: ${page.text}`);
    const confirmed = await fetch(await mailedLink(stack, email));
    assert.equal(confirmed.status, 200);
    const { rows } = await stack.db.query('SELECT p.display_name FROM public.profiles p JOIN auth.users u ON u.id = p.id WHERE u.email = $1', [email]);
    assert.equal(rows[0].display_name, given, `${label}: the name told is the name given`);
  }
});

test('/auth: the form only from this site (Origin), and with a captcha configured its answer goes to Auth', async () => {
  const form = (fields, headers = {}) => ({
    headers: { 'Content-Type': 'application/x-www-form-urlencoded', ...headers }, body: new URLSearchParams(fields).toString(),
  });
  const fields = () => ({ email: `origin-${randomUUID().slice(0, 8)}@example.test`, password: 'web-pass-123' });
  const own = new URL(stack.websiteUrl).origin;
  const before = await tableState();
  const refused = [
    ['another site', { Origin: 'https://evil.example' }],
    ['an opaque origin', { Origin: 'null' }],
    ['another site, by its referrer', { Referer: 'https://evil.example/page' }],
  ];
  for (const [label, headers] of refused) {
    const r = await call(stack.websiteUrl, '/auth', form(fields(), headers));
    assert.equal(r.status, 403, label);
    assert.match(r.text, /this site&#39;s own page/, label);
  }
  assert.deepEqual(await tableState(), before, 'no account, no mail');
  const fromHere = await call(stack.websiteUrl, '/auth', form(fields(), { Origin: own, Referer: `${own}/auth` }));
  assert.equal(fromHere.status, 200);

  // A stand-in for the backend that records what the website sends to Auth.
  const received = [];
  const backend = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      received.push({ path: req.url, body: body ? JSON.parse(body) : null });
      const answer = req.url.startsWith('/auth/v1/signup')
        ? { id: randomUUID(), aud: 'authenticated', role: 'authenticated', email: 'c@example.test', user_metadata: {}, identities: [] }
        : { name: 'Capped', asked: 'Capped' };
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(answer));
    });
  });
  await new Promise((resolve) => backend.listen(0, '127.0.0.1', resolve));
  const site = await ownWebsite({ backendUrl: `http://127.0.0.1:${backend.address().port}`, captcha: { provider: 'hcaptcha', siteKey: 'site-key-1' } });
  try {
    const page = await call(site.url, '/auth', { method: 'GET' });
    assert.match(page.text, /<div class="h-captcha" data-sitekey="site-key-1"><\/div>/);
    assert.match(page.text, /<script src="https:\/\/js\.hcaptcha\.com\/1\/api\.js" async defer><\/script>/);
    assert.match(page.headers.get('content-security-policy'), /script-src https:\/\/hcaptcha\.com https:\/\/\*\.hcaptcha\.com;/);
    const unanswered = await call(site.url, '/auth', form({ email: 'c@example.test', password: 'web-pass-123', display_name: 'Capped' }));
    assert.equal(unanswered.status, 400);
    assert.match(unanswered.text, /Complete the check/);
    assert.equal(received.length, 0, 'nothing sent to Auth without the answer');
    const answered = await call(site.url, '/auth', form({ email: 'c@example.test', password: 'web-pass-123', display_name: 'Capped', 'h-captcha-response': 'answer-42' }));
    assert.equal(answered.status, 200);
    const signUp = received.find((r) => r.path.startsWith('/auth/v1/signup'));
    assert.equal(signUp.body.gotrue_meta_security.captcha_token, 'answer-42');
  } finally {
    await site.site.close();
    await new Promise((resolve) => backend.close(resolve));
  }
});

test('/auth: bad and hostile forms are refused with the reason and make no account', async () => {
  const form = (fields) => ({ headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: new URLSearchParams(fields).toString() });
  const fresh = () => `bad-${randomUUID().slice(0, 8)}@example.test`;
  const cases = [
    ['no email', form({ password: 'long-enough' }), 400, 'Enter a valid email address.'],
    ['not an email', form({ email: 'not-an-email', password: 'long-enough' }), 400, 'Enter a valid email address.'],
    ['short password', form({ email: fresh(), password: '123' }), 400, 'The password must be 6 to 72 characters long.'],
    ['long password', form({ email: fresh(), password: 'p'.repeat(73) }), 400, 'The password must be 6 to 72 characters long.'],
    ['long display name', form({ email: fresh(), password: 'long-enough', display_name: 'n'.repeat(41) }), 400, 'The display name must be at most 40 characters long.'],
    ['markup in the address', form({ email: '<script>alert(1)</script>@x.test', password: 'long-enough' }), 400, 'Enter a valid email address.'],
    ['JSON instead of a form', { headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ email: fresh(), password: 'long-enough' }) }, 415, 'Send the account form from this page.'],
    ['oversized', form({ email: fresh(), password: 'long-enough', pad: 'x'.repeat(64 * 1024) }), 413, 'Request body too large'],
  ];
  const before = await tableState();
  for (const [label, request, status, text] of cases) {
    const r = await call(stack.websiteUrl, '/auth', request);
    assert.equal(r.status, status, label);
    assert.ok(r.text.includes(text), `${label}: ${r.text.slice(0, 300)}`);
    assert.ok(!r.text.includes('<script>'), label);
  }
  assert.deepEqual(await tableState(), before);
  const landing = await call(stack.websiteUrl, '/auth/confirmed', { method: 'GET' });
  assert.deepEqual([landing.status, landing.text.includes('Your email address is confirmed.')], [200, true]);
  const health = await call(stack.websiteUrl, '/healthz', { method: 'GET' });
  assert.deepEqual([health.status, health.json], [200, { status: 'ok' }]);
});

test('per-address limits: 429 past the limit; behind a trusted proxy each forwarded address counts alone, a client cannot pick its own', async () => {
  const direct = await ownWebsite({ moderationPerMinute: 60, authPerMinute: 3 });
  const proxied = await ownWebsite({ moderationPerMinute: 60, trustedProxies: ['127.0.0.0/8'] });
  try {
    const moderation = (site, headers = {}) => call(site.url, '/api/moderation', { headers: { 'Content-Type': 'application/json', ...headers }, body: '{}' });
    // Sixty a minute answer (400: no id), the next is refused, with a spoofed
    // X-Forwarded-For too, since no proxy is trusted.
    const firstSixty = await Promise.all(Array.from({ length: 60 }, (_, i) => moderation(direct, { 'X-Forwarded-For': `198.51.100.${i}` })));
    assert.ok(firstSixty.every((r) => r.status === 400));
    const over = await moderation(direct, { 'X-Forwarded-For': '203.0.113.7' });
    assert.equal(over.status, 429);
    assert.match(over.headers.get('retry-after'), /^\d+$/);
    assert.equal(typeof over.json.error, 'string');
    // The account page has its own allowance.
    const pages = [];
    for (let i = 0; i < 4; i += 1) pages.push((await call(direct.url, '/auth', { method: 'GET' })).status);
    assert.deepEqual(pages, [200, 200, 200, 429]);

    // Behind the proxy: one client at its limit, another still served; the
    // address a client wrote in front of the proxy's does not count.
    const player = { 'X-Forwarded-For': '203.0.113.5, 198.51.100.20' };
    const asPlayer = await Promise.all(Array.from({ length: 61 }, () => moderation(proxied, player)));
    assert.deepEqual([asPlayer.filter((r) => r.status === 400).length, asPlayer.filter((r) => r.status === 429).length], [60, 1]);
    assert.equal((await moderation(proxied, { 'X-Forwarded-For': '203.0.113.99, 198.51.100.20' })).status, 429, 'spoofed first hop');
    assert.equal((await moderation(proxied, { 'X-Forwarded-For': '198.51.100.21' })).status, 400, 'another client');
  } finally {
    await direct.site.close();
    await proxied.site.close();
  }
});

test('limits when full and for IPv6: a full table keeps its counts and refuses only new addresses; an IPv6 /64 counts as one', async () => {
  let t = 0;
  const limiter = createLimiter({ max: 2, windowMs: 60000, maxTracked: 3, now: () => t });
  const hits = (keys) => keys.map((k) => limiter.hit(k).ok);
  assert.deepEqual(hits(['a', 'b', 'c', 'a']), [true, true, true, true]);
  assert.deepEqual(hits(['new', 'a']), [false, false], 'full: a new address is refused, the counts kept (a is at its limit)');
  t = 30000;
  assert.equal(limiter.hit('another').retryAfter, 30, 'told when the oldest window ends');
  t = 60000;
  assert.deepEqual(hits(['new', 'a']), [true, true], 'once the windows end, room again');

  const keys = ['2001:db8:1:2::1', '2001:db8:1:2:ffff:ffff:ffff:ffff', '2001:0db8:0001:0002:0:0:0:7', '2001:db8:1:3::1', '::ffff:192.0.2.1', '192.0.2.1']
    .map(limitKey);
  assert.deepEqual(keys, ['2001:db8:1:2::/64', '2001:db8:1:2::/64', '2001:db8:1:2::/64', '2001:db8:1:3::/64', '192.0.2.1', '192.0.2.1']);

  // Through the server, behind a trusted proxy: one /64 shares an allowance.
  const site = await ownWebsite({ authPerMinute: 2, trustedProxies: ['127.0.0.0/8'] });
  try {
    const from = (address) => call(site.url, '/auth', { method: 'GET', headers: { 'X-Forwarded-For': address } });
    const statuses = [];
    for (const address of ['2001:db8:9:9::1', '2001:db8:9:9::2', '2001:db8:9:9:abcd::3', '2001:db8:9:a::1']) statuses.push((await from(address)).status);
    assert.deepEqual(statuses, [200, 200, 429, 200]);
  } finally {
    await site.site.close();
  }
});

/** Opens a raw connection, writes `text`, and resolves with what came back once the server closed it. */
function held(url, text) {
  const { port } = new URL(url);
  return new Promise((resolve, reject) => {
    const socket = connect(Number(port), '127.0.0.1', () => socket.write(text));
    let answer = '';
    socket.on('data', (d) => { answer += d; });
    socket.on('close', () => resolve(answer));
    socket.on('error', reject);
  });
}

test('server limits: a request whose headers or body never finish is cut off with 408', { timeout: 60000 }, async () => {
  const site = await ownWebsite({ requestTimeoutMs: 1000, headersTimeoutMs: 1000 });
  try {
    const cases = [
      ['a body that never comes', `POST /api/moderation HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{"pendingId":`],
      ['headers that never end', 'GET /auth HTTP/1.1\r\nHost: x\r\nX-Slow: '],
    ];
    // The defaults (5 minutes for a request) would hold the socket far
    // past the test's own time limit.
    for (const [label, text] of cases) assert.match(await held(site.url, text), /^HTTP\/1\.1 408 /, label);
    const health = await call(site.url, '/healthz', { method: 'GET' });
    assert.equal(health.status, 200, 'and it keeps serving');
  } finally {
    await site.site.close();
  }
});

test('a connection that carried a refused body stays usable once the body has ended', { timeout: 60000 }, async () => {
  const site = await ownWebsite();
  try {
    const { port } = new URL(site.url);
    const socket = connect(Number(port), '127.0.0.1');
    await new Promise((resolve, reject) => socket.once('connect', resolve).once('error', reject));
    let received = '';
    socket.on('data', (d) => { received += d; });
    const closed = new Promise((resolve) => socket.once('close', resolve));
    const body = JSON.stringify({ pendingId: 1, pad: 'x'.repeat(8 * 1024) });
    socket.write(`POST /api/moderation HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`);
    await pollUntil(() => /^HTTP\/1\.1 413 [\s\S]*\r\n\r\n\{"error":"Request body too large"\}/.test(received), { what: 'the 413' });
    // Past the time the website gives a refused body to end (5 s): the
    // connection, whose body did end, is still the client's to reuse.
    const reused = await Promise.race([new Promise((resolve) => setTimeout(() => resolve(true), 6000)), closed.then(() => false)]);
    assert.ok(reused, 'the website closed the connection after its body had ended');
    received = '';
    socket.write('GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n');
    await pollUntil(() => /^HTTP\/1\.1 200 [\s\S]*\{"status":"ok"\}$/.test(received), { what: 'the answer on the same connection' });
    socket.destroy();
  } finally {
    await site.site.close();
  }
});

test('X-Forwarded-For without trusted proxies: said once in the log, with the setting to set', async () => {
  const site = await ownWebsite();
  const behind = await ownWebsite({ trustedProxies: ['127.0.0.1'] });
  try {
    for (let i = 0; i < 3; i += 1) await call(site.url, '/auth', { method: 'GET', headers: { 'X-Forwarded-For': `203.0.113.${i}` } });
    const warnings = site.lines.filter((l) => l.includes('ORVANE_TRUSTED_PROXIES'));
    assert.equal(warnings.length, 1, site.lines.join('\n'));
    assert.match(warnings[0], /X-Forwarded-For/);
    await call(behind.url, '/auth', { method: 'GET', headers: { 'X-Forwarded-For': '203.0.113.9' } });
    assert.deepEqual(behind.lines, [], 'with the proxy trusted, nothing to say');
  } finally {
    await site.site.close();
    await behind.site.close();
  }
});

test('the service key appears in no answer, no log line and not in the overlay\'s sources or build', async () => {
  // A website whose backend is unreachable logs the failures it answers with 502.
  const broken = await ownWebsite({ backendUrl: 'http://127.0.0.1:9' });
  const answers = [];
  try {
    answers.push(await call(broken.url, '/api/moderation', asPlayer(ayla.session.access_token, { pendingId: 1 })));
    answers.push(await call(broken.url, '/auth', { headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: 'email=a%40b.test&password=long-enough' }));
  } finally {
    await broken.site.close();
  }
  assert.deepEqual(answers.map((a) => a.status), [502, 502]);
  assert.equal(answers[0].json.error, 'Moderation is unavailable right now; try again later.');
  assert.ok(broken.lines.length >= 2, 'the failures are logged');
  const seen = [...answers.map((a) => a.text + JSON.stringify([...a.headers])), ...broken.lines];
  const logFile = process.env.DEVSTACK_DATA_DIR && join(process.env.DEVSTACK_DATA_DIR, 'servers.log');
  if (logFile && existsSync(logFile)) seen.push(readFileSync(logFile, 'utf8'));
  const secret = stack.serviceKey.split('.')[2];
  for (const text of seen) assert.ok(!text.includes(secret), `service key in: ${text.slice(0, 200)}`);

  const files = ['build-settings.json'];
  const walk = (dir) => {
    for (const name of readdirSync(join(ROOT, dir))) {
      const path = join(dir, name);
      if (statSync(join(ROOT, path)).isDirectory()) walk(path);
      else files.push(path);
    }
  };
  walk('pages');
  if (existsSync(join(ROOT, 'dist'))) walk('dist');
  for (const file of files) {
    const text = readFileSync(join(ROOT, file), 'latin1');
    assert.ok(!text.includes(secret) && !text.includes('service_role'), file);
  }
});

test('the chatter posts through the pending table and the website, in voices of its own that nobody signs in as', async () => {
  const { rows: [{ max }] } = await stack.db.query('SELECT coalesce(max(id), 0)::bigint AS max FROM public.messages_pending_tbl');
  const servers = await extraServers(stack, { chatter: true, chatterIntervalMs: 200 });
  try {
    const posted = await pollUntil(async () => {
      const { rows } = await stack.db.query(
        `SELECT p.status, m.channel, m.user_id, pr.display_name, u.raw_app_meta_data ->> 'demo' AS demo
         FROM public.messages_pending_tbl p
         JOIN public.messages m ON m.id = p.message_id JOIN public.profiles pr ON pr.id = m.user_id
         JOIN auth.users u ON u.id = m.user_id
         WHERE p.id > $1 AND p.content = ANY($2) ORDER BY p.id`, [max, LINES]);
      return rows.length >= VOICES.length ? rows : null;
    }, { what: 'a line in every chatter voice' });
    for (const line of posted) {
      assert.equal(line.status, 'approved');
      assert.equal(line.channel, 'global');
      // Not one of the accounts the start command lists to sign in with.
      assert.equal(line.demo, null, `${line.display_name} is a demo account`);
    }
    assert.deepEqual(new Set(posted.map((line) => line.display_name)), new Set(VOICES.map((voice) => voice.name)));
    // Their passwords are unknown: the demo password does not sign them in.
    const sb = client(stack.backendUrl, stack.anonKey);
    const { error } = await sb.auth.signInWithPassword({ email: VOICES[0].email, password: stack.demoPassword });
    assert.ok(error, 'a voice signed in with the demo password');
  } finally {
    await servers.close();
  }
});

test('website/ as npm start runs it: ends with status 2 naming a missing setting; serves, and stops on SIGTERM, with them', async () => {
  // What npm start runs, started directly (npm would answer SIGTERM itself, and it is slow to start).
  assert.equal(JSON.parse(readFileSync(join(ROOT, 'website/package.json'), 'utf8')).scripts.start, 'node server.js');
  const start = (env, command = [process.execPath, 'server.js']) => {
    const clean = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('ORVANE_')));
    const child = spawn(command[0], command.slice(1), { cwd: join(ROOT, 'website'), env: { ...clean, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (d) => { output += d; });
    child.stderr.on('data', (d) => { output += d; });
    const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal)));
    return { child, exited, output: () => output };
  };
  const missing = start({ ORVANE_BACKEND_URL: stack.backendUrl, ORVANE_ANON_KEY: stack.anonKey });
  assert.equal(await missing.exited, 2);
  assert.match(missing.output(), /missing setting\(s\): ORVANE_SERVICE_KEY/);

  const running = start({ ORVANE_BACKEND_URL: stack.backendUrl, ORVANE_ANON_KEY: stack.anonKey, ORVANE_SERVICE_KEY: stack.serviceKey, PORT: '0', HOST: '127.0.0.1' });
  try {
    const port = await pollUntil(() => /listening on 127\.0\.0\.1:(\d+)/.exec(running.output())?.[1], { timeout: 30000, what: 'the website listening' });
    const health = await call(`http://127.0.0.1:${port}`, '/healthz', { method: 'GET' });
    assert.deepEqual([health.status, health.json], [200, { status: 'ok' }]);
    const unknown = await call(`http://127.0.0.1:${port}`, '/api/moderation', asPlayer(ayla.session.access_token, { pendingId: 987654321 }));
    assert.equal(unknown.status, 404);
    assert.ok(!running.output().includes(stack.serviceKey.split('.')[2]));
  } finally {
    running.child.kill('SIGTERM');
  }
  assert.equal(await running.exited, 0);
});
