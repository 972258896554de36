// The companion website: moderation decisions and the account page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { useStack, extraServers, client, signedIn, newAccount, publish, pollUntil, mailedLink, GLOBAL_CHANNEL_ID, DEMO } from '../test-support/helpers.js';
import { resolveSettings } from '../lib/config.js';
import { LINES } from '../lib/chatter.js';

let stack;
let ayla;
before(async () => {
  stack = await useStack();
  ayla = await signedIn(stack, DEMO.ayla);
});
after(async () => { await stack?.stop(); });

async function pending(content) {
  const r = await ayla.sb.from('messages_pending_tbl').insert({ channel_id: GLOBAL_CHANNEL_ID, content, user_id: ayla.user.id }).select('id').single();
  assert.equal(r.error, null);
  return r.data.id;
}

test('moderation approves clean text into messages and rejects words of the list', async () => {
  const banned = resolveSettings().bannedWords[0];
  const cases = [
    { label: 'clean', content: `hello there ${randomUUID()}`, status: 'approved', published: 1 },
    { label: 'listed word', content: `buy my ${banned.toUpperCase()} now ${randomUUID()}`, status: 'rejected', published: 0 },
    { label: 'listed word inside punctuation', content: `(${banned})! ${randomUUID()}`, status: 'rejected', published: 0 },
    { label: 'listed word as part of a longer word', content: `${banned}tastic ${randomUUID()}`, status: 'approved', published: 1 },
  ];
  for (const c of cases) {
    const id = await pending(c.content);
    const answer = await publish(stack, id);
    assert.equal(answer.status, 200, c.label);
    assert.equal(answer.json.status, c.status, c.label);
    const msgs = await stack.db.query('SELECT channel, user_id FROM public.messages WHERE content = $1', [c.content]);
    assert.equal(msgs.rows.length, c.published, c.label);
    if (c.published) assert.deepEqual(msgs.rows[0], { channel: 'global', user_id: ayla.user.id }, c.label);
    const row = await stack.db.query('SELECT status FROM public.messages_pending_tbl WHERE id = $1', [id]);
    assert.equal(row.rows[0].status, c.status, c.label);
  }
});

test('a repeated moderation request gets the same answer and publishes nothing twice', async () => {
  const content = `only once ${randomUUID()}`;
  const id = await pending(content);
  assert.equal((await publish(stack, id)).json.status, 'approved');
  assert.equal((await publish(stack, id)).json.status, 'approved');
  const msgs = await stack.db.query('SELECT count(*)::int AS n FROM public.messages WHERE content = $1', [content]);
  assert.equal(msgs.rows[0].n, 1);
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

test('a player barred after sending is not published; concurrent moderation of one id publishes once', async () => {
  const player = await newAccount(stack, 'soonbarred');
  const sent = await player.sb.from('messages_pending_tbl')
    .insert({ channel_id: GLOBAL_CHANNEL_ID, content: `before the ban ${randomUUID()}`, user_id: player.user.id }).select('id').single();
  assert.equal(sent.error, null);
  await stack.db.query("INSERT INTO moderation.chat_bans (user_id, reason) VALUES ($1, 'test')", [player.user.id]);
  const answer = await publish(stack, sent.data.id);
  assert.deepEqual(answer, { status: 200, json: { status: 'rejected', reason: 'author is barred from chatting' } });
  const row = await stack.db.query('SELECT status, message_id, reason FROM public.messages_pending_tbl WHERE id = $1', [sent.data.id]);
  assert.deepEqual(row.rows[0], { status: 'rejected', message_id: null, reason: 'author is barred from chatting' });

  const content = `raced ${randomUUID()}`;
  const id = await pending(content);
  const answers = await Promise.all(Array.from({ length: 8 }, () => publish(stack, id)));
  assert.ok(answers.every((a) => a.status === 200 && a.json.status === 'approved'));
  assert.equal(new Set(answers.map((a) => a.json.messageId)).size, 1);
  const msgs = await stack.db.query('SELECT count(*)::int AS n FROM public.messages WHERE content = $1', [content]);
  assert.equal(msgs.rows[0].n, 1);
});

test('moderation refuses unknown ids and bad bodies with JSON errors', async () => {
  const cases = [
    ['unknown id', JSON.stringify({ pendingId: 987654321 }), 404],
    ['id as text of digits, unknown', JSON.stringify({ pendingId: '987654322' }), 404],
    ['no id', JSON.stringify({}), 400],
    ['id not a number', JSON.stringify({ pendingId: "1; DROP TABLE messages" }), 400],
    ['negative id', JSON.stringify({ pendingId: -1 }), 400],
    ['not JSON', 'pendingId=1', 400],
    ['JSON null', 'null', 400],
    ['oversized', JSON.stringify({ pendingId: 1, pad: 'x'.repeat(200 * 1024) }), 413],
  ];
  for (const [label, body, status] of cases) {
    const res = await fetch(`${stack.websiteUrl}/api/moderation`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
    assert.equal(res.status, status, label);
    const json = await res.json();
    assert.equal(typeof json.error, 'string', label);
  }
  const pre = await fetch(`${stack.websiteUrl}/api/moderation`, {
    method: 'OPTIONS', headers: { Origin: 'orvane://localhost', 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': 'content-type' },
  });
  assert.equal(pre.headers.get('access-control-allow-origin'), 'orvane://localhost');
  // Still serving after all that.
  assert.equal((await publish(stack, await pending(`still here ${randomUUID()}`))).json.status, 'approved');
});

test('the /auth page creates an unconfirmed account that signs in once the mailed link was followed', async () => {
  const page = await fetch(`${stack.websiteUrl}/auth`);
  assert.equal(page.status, 200);
  assert.match(await page.text(), /<form method="post" action="\/auth">/);

  const email = `web-${randomUUID().slice(0, 8)}@example.test`;
  const form = new URLSearchParams({ email, password: 'web-pass-123', display_name: '<b>Webby</b>' });
  const created = await fetch(`${stack.websiteUrl}/auth`, { method: 'POST', body: form });
  assert.equal(created.status, 201);
  const html = await created.text();
  assert.ok(html.includes('Account created'));
  assert.ok(html.includes('Confirm your email address'));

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
  assert.equal(reused.status, 403);
  assert.equal((await reused.json()).code, 'otp_expired');

  const signIn = await sb.auth.signInWithPassword({ email, password: 'web-pass-123' });
  assert.equal(signIn.error, null);
  const profile = await sb.from('profiles').select('display_name').eq('id', signIn.data.user.id).single();
  assert.equal(profile.data.display_name, '<b>Webby</b>');

  const again = await fetch(`${stack.websiteUrl}/auth`, { method: 'POST', body: form });
  assert.equal(again.status, 422);
  const againHtml = await again.text();
  assert.ok(againHtml.includes('User already registered'));
  assert.ok(!againHtml.includes('<b>Webby</b>'), 'form values are escaped when shown again');
});

test('the chatter posts through the pending table and moderation', async () => {
  const { rows: [{ max }] } = await stack.db.query('SELECT coalesce(max(id), 0)::bigint AS max FROM public.messages_pending_tbl');
  const servers = await extraServers(stack, { chatter: true, chatterIntervalMs: 200 });
  try {
    const posted = await pollUntil(async () => (await stack.db.query(
      `SELECT p.status, m.channel, pr.display_name FROM public.messages_pending_tbl p
       JOIN public.messages m ON m.id = p.message_id JOIN public.profiles pr ON pr.id = m.user_id
       WHERE p.id > $1 AND p.content = ANY($2) LIMIT 1`, [max, LINES])).rows[0], { what: 'a chatter message' });
    assert.equal(posted.status, 'approved');
    assert.equal(posted.channel, 'global');
    assert.ok(['Ayla', 'Borin', 'Cyra'].includes(posted.display_name));
  } finally {
    await servers.close();
  }
});
