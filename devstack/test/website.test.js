// The companion website: moderation decisions and the account page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { useStack, extraServers, client, signedIn, publish, pollUntil, GLOBAL_CHANNEL_ID, DEMO } from '../test-support/helpers.js';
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

test('the /auth page creates an account that can sign in', async () => {
  const page = await fetch(`${stack.websiteUrl}/auth`);
  assert.equal(page.status, 200);
  assert.match(await page.text(), /<form method="post" action="\/auth">/);

  const email = `web-${randomUUID().slice(0, 8)}@example.test`;
  const form = new URLSearchParams({ email, password: 'web-pass-123', display_name: '<b>Webby</b>' });
  const created = await fetch(`${stack.websiteUrl}/auth`, { method: 'POST', body: form });
  assert.equal(created.status, 201);
  const html = await created.text();
  assert.ok(html.includes('Account created'));

  const sb = client(stack.backendUrl, stack.anonKey);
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
