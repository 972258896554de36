// The community's moderation rules (moderation.review, through the website
// as the overlay reaches them): the word list, links, barred players, and the
// flood and repeat limits at their edges, also under concurrent calls.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import pg from 'pg';
import { useStack, client, rest, publish, GLOBAL_CHANNEL_ID } from '../test-support/helpers.js';
import { resolveSettings } from '../lib/config.js';
import { migrate } from '../lib/migrate.js';

let stack;
before(async () => { stack = await useStack(); });
after(async () => { await stack?.stop(); });

const TOO_FAST = 'You are sending messages too fast.';
const REPEATED = 'You already sent that.';
const BLOCKED = 'Your message contains a blocked word.';
const LINK = 'Links are not allowed in chat.';
const BLANK = 'Your message is blank.';

/** A player of its own, written straight into the database (no rule counts anything of another). */
async function player() {
  const id = randomUUID();
  await stack.db.query(`INSERT INTO auth.users (id, email, encrypted_password, email_confirmed_at) VALUES ($1, $2, 'x', now())`,
    [id, `rules-${id.slice(0, 8)}@example.test`]);
  return id;
}

async function pending(userId, content) {
  const { rows } = await stack.db.query(
    'INSERT INTO public.messages_pending_tbl (channel_id, content, user_id) VALUES ($1, $2, $3) RETURNING id', [GLOBAL_CHANNEL_ID, content, userId]);
  return rows[0].id;
}

/** The website's verdict, asked as the message's author asks it. */
async function moderate(pendingId) {
  const { status, json } = await publish(stack, pendingId);
  assert.equal(status, 200);
  return json;
}

const send = async (userId, content) => moderate(await pending(userId, content));

/** Puts every approval of the player at one time, `seconds` back. */
async function approvedAgo(userId, seconds) {
  await stack.db.query(
    `UPDATE public.messages_pending_tbl SET moderated_at = clock_timestamp() - make_interval(secs => $2)
     WHERE user_id = $1 AND status = 'approved'`, [userId, seconds]);
}

/** Moves the player's approvals so that the newest one lies `seconds` back, keeping their order. */
async function newestAgo(userId, seconds) {
  await stack.db.query(
    `UPDATE public.messages_pending_tbl p SET moderated_at = clock_timestamp() - make_interval(secs => $2) - (newest.t - p.moderated_at)
     FROM (SELECT max(moderated_at) AS t FROM public.messages_pending_tbl WHERE user_id = $1 AND status = 'approved') newest
     WHERE p.user_id = $1 AND p.status = 'approved'`, [userId, seconds]);
}

/**
 * The rules' verdict on a pending message with all the player's approvals
 * moved to `seconds` back, in one transaction, so no time passes between
 * the two; undone afterwards.
 */
async function verdictWith(userId, pendingId, seconds) {
  const db = await stack.db.connect();
  try {
    await db.query('BEGIN');
    await db.query(
      `UPDATE public.messages_pending_tbl SET moderated_at = clock_timestamp() - make_interval(secs => $2) WHERE user_id = $1 AND status = 'approved'`,
      [userId, seconds]);
    const { rows } = await db.query('SELECT moderation.review($1) AS v', [pendingId]);
    return rows[0].v;
  } finally {
    await db.query('ROLLBACK');
    db.release();
  }
}

async function published(userId) {
  const { rows } = await stack.db.query('SELECT content FROM public.messages WHERE user_id = $1 ORDER BY id', [userId]);
  return rows.map((r) => r.content);
}

/**
 * Moves the player's approvals (`move`, or all of them `move` seconds back)
 * and sends `content`, which the flood rule refuses; `expect(seconds)` checks
 * the wait the answer gave, which the time the call took may shorten.
 */
async function waitOfRefusal(userId, move, content) {
  const started = Date.now();
  await (typeof move === 'function' ? move() : approvedAgo(userId, move));
  const answer = await send(userId, content);
  const took = (Date.now() - started) / 1000;
  return {
    answer,
    expect(seconds) {
      assert.equal(answer.reason, TOO_FAST);
      assert.ok(answer.retryAfter <= seconds && answer.retryAfter >= Math.ceil(seconds - took),
        `wait ${answer.retryAfter} s, expected ${seconds} s less at most the ${took} s the call took`);
    },
  };
}

async function withSettings(values, fn) {
  const names = Object.keys(values);
  await stack.db.query(`UPDATE moderation.settings SET ${names.map((n, i) => `${n} = $${i + 1}`).join(', ')}`, Object.values(values));
  try {
    await fn();
  } finally {
    await stack.db.query('UPDATE moderation.settings SET flood_max_messages = DEFAULT, flood_window_seconds = DEFAULT, repeat_window_seconds = DEFAULT, links_allowed = DEFAULT');
  }
}

test('the word list: whole words in any case and letter variant; links allowed by default', async () => {
  const cases = [
    ['clean text', 'hello there, anyone raiding tonight?', null],
    ['a listed word', 'buy my SPAM now', BLOCKED],
    ['inside punctuation', '(spam)!', BLOCKED],
    ['part of a longer word', 'spamtastic pull', null],
    ['digits for letters', 'cheap sp4m here', BLOCKED],
    ['signs for letters', 'a $cam, really', BLOCKED],
    ['accented letters', 'spám', BLOCKED],
    ['full-width letters', 'ｓｐａｍ', BLOCKED],
    ['look-alike letters of another script', 'ѕрам', BLOCKED],
    ['styled letters', '𝐬𝐜𝐚𝐦', BLOCKED],
    ['a number alone is no word', '5 4m', null],
    ['a link', 'guide at https://example.com/raid', null],
  ];
  for (const [label, content, reason] of cases) {
    const who = await player();
    const answer = await send(who, content);
    assert.deepEqual(answer.reason ?? null, reason, label);
    assert.equal(answer.status, reason ? 'rejected' : 'approved', label);
    assert.deepEqual(await published(who), reason ? [] : [content], label);
  }
  // The operator edits the list; a new word holds at once.
  const who = await player();
  await stack.db.query("INSERT INTO moderation.blocked_words (word) VALUES ('Gr1efer')");
  try {
    assert.equal((await send(who, 'what a GRIEFER')).reason, BLOCKED);
  } finally {
    await stack.db.query("DELETE FROM moderation.blocked_words WHERE word = 'Gr1efer'");
  }
  await assert.rejects(stack.db.query("INSERT INTO moderation.blocked_words (word) VALUES ('two words')"), /one_word/);
});

test('links refused when the setting says so; a barred author is refused first', async () => {
  await withSettings({ links_allowed: false }, async () => {
    const cases = [
      ['web address', 'see https://example.com', LINK],
      ['www', 'www.example.org has it', LINK],
      ['bare domain', 'join discord.gg/abc', LINK],
      ['full-width address', 'ｗｗｗ．example．com', LINK],
      ['abbreviation with dots', 'e.g. this one', null],
      ['sentence without a space', 'done.Then we go', null],
    ];
    for (const [label, content, reason] of cases) {
      assert.equal((await send(await player(), content)).reason ?? null, reason, label);
    }
  });
  const barred = await player();
  await stack.db.query('INSERT INTO moderation.chat_bans (user_id) VALUES ($1)', [barred]);
  assert.deepEqual(await send(barred, 'hello spam'), { status: 'rejected', reason: 'You are barred from chatting.' });
});

// The characters and spellings a player used to get past the rules: each is
// folded away before the word list, the blank check, the repeat rule and the
// link rule look at the line.
const EVASIONS = {
  words: [
    ['zero-width space', 's\u200bpam', BLOCKED],
    ['word joiner', 'sp\u2060am', BLOCKED],
    ['soft hyphen', 'sp\u00adam', BLOCKED],
    ['byte order mark', 'spa\ufeffm', BLOCKED],
    ['variation selectors', 's\ufe0fp\ufe00a\u{e0100}m', BLOCKED],
    ['right-to-left override', 'buy \u202espam\u202c now', BLOCKED],
    ['combining marks beyond U+0300-036F', 's\u0489p\u1ab0a\u20d0m\ufe20', BLOCKED],
    ['Greek capitals', 'ΒΑDWΟRD', BLOCKED],
    ['Greek small letters', 'sϲαm', BLOCKED],
    ['Cyrillic capitals', 'ЅРАМ', BLOCKED],
    ['Latin small capitals', 'ᴄʜᴇᴀᴛ', BLOCKED],
    ['regional indicator letters', '🇸🇵🇦🇲', BLOCKED],
    ['a Hangul filler alone', '\u3164', BLANK],
    ['fillers, a blank braille cell and zero-width spaces', '\u3164 \u200b\u2800\u115f\u200d', BLANK],
    ['Greek words are not look-alikes', 'Ελλάδα rocks', null],
    ['accents on other words', 'café crème', null],
  ],
  repeats: [
    ['A, B, A', ['gg wp', 'see you', 'gg wp'], REPEATED],
    ['a zero-width space after the same line', ['gg', 'gg\u200b'], REPEATED],
    ['a look-alike letter in the same line', ['hello there', 'hеllo there'], REPEATED],
    ['three different lines', ['gg', 'wp', 'glhf'], null],
  ],
  links: [
    ['an ideographic full stop', 'see example。com', LINK],
    ['a half-width ideographic full stop', 'see example｡com', LINK],
    ['zero-width spaces around the dot', 'example\u200b.\u200bcom', LINK],
    ['a newer top-level name', 'my guild at raiders.quest', LINK],
    ['a dot in brackets', 'example[.]com', LINK],
    ['a missing space after a full stop', 'gg.well played', null],
  ],
};

test('evasions: invisible, format and combining characters and look-alike letters are folded away; blank lines refused', async () => {
  for (const [label, content, reason] of EVASIONS.words) {
    const who = await player();
    const answer = await send(who, content);
    assert.deepEqual([answer.status, answer.reason ?? null], [reason ? 'rejected' : 'approved', reason], label);
  }
});

test('evasions: the repeat rule compares with every line approved in its window, folded', async () => {
  for (const [label, lines, reason] of EVASIONS.repeats) {
    const who = await player();
    for (const line of lines.slice(0, -1)) assert.equal((await send(who, line)).status, 'approved', `${label}: ${line}`);
    assert.equal((await send(who, lines.at(-1))).reason ?? null, reason, label);
  }
});

test('evasions: the link rule reads the folded text and knows every top-level name', async () => {
  await withSettings({ links_allowed: false }, async () => {
    for (const [label, content, reason] of EVASIONS.links) {
      assert.equal((await send(await player(), content)).reason ?? null, reason, label);
    }
  });
});

test('the folding is the same under the C locale as under the hosted one', async () => {
  const name = `rules_c_locale_${randomUUID().slice(0, 8)}`;
  await stack.db.query(`CREATE DATABASE ${name} TEMPLATE template0 ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C'`);
  const url = new URL(stack.pgUrl);
  url.pathname = `/${name}`;
  const other = new pg.Client({ connectionString: url.toString() });
  try {
    await migrate(url.toString(), resolveSettings(), { seed: false });
    await other.connect();
    const texts = [...EVASIONS.words, ...EVASIONS.links].map(([, content]) => content).concat(EVASIONS.repeats.flatMap(([, lines]) => lines));
    const sql = 'SELECT moderation.fold(t) AS fold, moderation.words_of(t) AS words, moderation.has_link(t) AS link FROM unnest($1::text[]) AS t';
    const hosted = (await stack.db.query(sql, [texts])).rows;
    const plain = (await other.query(sql, [texts])).rows;
    const locales = [
      (await stack.db.query('SELECT datctype FROM pg_database WHERE datname = current_database()')).rows[0].datctype,
      (await other.query('SELECT datctype FROM pg_database WHERE datname = current_database()')).rows[0].datctype,
    ];
    assert.deepEqual(locales, ['C.UTF-8', 'C']);
    texts.forEach((t, i) => assert.deepEqual(plain[i], hosted[i], JSON.stringify(t)));
  } finally {
    await other.end().catch(() => {});
    await stack.db.query(`DROP DATABASE IF EXISTS ${name} WITH (FORCE)`);
  }
});

test('flood: five approved messages within 10 s, the sixth refused; the edge of the window', async () => {
  const who = await player();
  for (let n = 1; n <= 5; n += 1) assert.equal((await send(who, `line ${n}`)).status, 'approved', `message ${n}`);
  // The refusal says how long to wait: until the oldest of the five leaves
  // the window.
  const refused = await waitOfRefusal(who, 0, 'line 6');
  assert.deepEqual(refused.answer, { status: 'rejected', reason: TOO_FAST, retryAfter: refused.answer.retryAfter });
  refused.expect(10);
  (await waitOfRefusal(who, 6, 'line 6 again')).expect(4);
  // Refused messages do not count; approvals 9.9 s back still do, 10 s back no longer.
  const next = await pending(who, 'line 7');
  assert.deepEqual(await verdictWith(who, next, 9.9), { approve: false, reason: TOO_FAST });
  assert.deepEqual(await verdictWith(who, next, 10), { approve: true, reason: null });
  await approvedAgo(who, 10);
  assert.equal((await send(who, 'line 8')).status, 'approved');
  assert.deepEqual(await published(who), ['line 1', 'line 2', 'line 3', 'line 4', 'line 5', 'line 8']);

  // The limits come from the settings.
  await withSettings({ flood_max_messages: 2, flood_window_seconds: 60 }, async () => {
    const other = await player();
    assert.equal((await send(other, 'a')).status, 'approved');
    assert.equal((await send(other, 'b')).status, 'approved');
    // Only the older of the two has to leave the window of 60 s.
    const aFiftyBack = () => stack.db.query(
      `UPDATE public.messages_pending_tbl SET moderated_at = clock_timestamp() - interval '50 seconds'
       WHERE user_id = $1 AND content = 'a'`, [other]);
    (await waitOfRefusal(other, aFiftyBack, 'c')).expect(10);
    const fourth = await pending(other, 'd');
    assert.equal((await verdictWith(other, fourth, 59.9)).reason, TOO_FAST);
    assert.equal((await verdictWith(other, fourth, 60)).approve, true);
  });
});

test('repeat: a message approved within 30 s again is refused, in any case and spacing; the edge of the window', async () => {
  const who = await player();
  assert.equal((await send(who, 'Hello  World')).status, 'approved');
  const cases = [
    ['the same text', 'Hello  World', REPEATED],
    ['other case and spacing', '  hello world ', REPEATED],
    ['another text', 'hello world!', null],
    // The previous message is now "hello world!"; the one before counts too.
    ['an older one again', 'Hello  World', REPEATED],
  ];
  for (const [label, content, reason] of cases) {
    await newestAgo(who, 0);
    assert.equal((await send(who, content)).reason ?? null, reason, label);
  }
  const again = await pending(who, 'Hello  World');
  assert.deepEqual(await verdictWith(who, again, 29.9), { approve: false, reason: REPEATED }, '29.9 s back');
  assert.deepEqual(await verdictWith(who, again, 30), { approve: true, reason: null }, '30 s back');
  await newestAgo(who, 30);
  assert.equal((await moderate(again)).status, 'approved', '30 s back, through the website');
});

test('two players at once, each flooding with many parallel calls: five of each published, each once', async () => {
  // A long window, so that only the race decides, however slow the machine.
  await withSettings({ flood_window_seconds: 600 }, () => burst());
});

async function burst() {
  const players = [await player(), await player()];
  const ids = [];
  for (const who of players) for (let n = 0; n < 8; n += 1) ids.push({ who, id: await pending(who, `burst ${n}`) });
  // Each message twice, all at the same time.
  const answers = await Promise.all([...ids, ...ids].map(({ who, id }) => moderate(id).then((a) => ({ who, id, ...a }))));
  for (const who of players) {
    const mine = answers.filter((a) => a.who === who);
    const approved = new Set(mine.filter((a) => a.status === 'approved').map((a) => a.id));
    assert.equal(approved.size, 5, 'five approved');
    assert.ok(mine.filter((a) => a.status === 'rejected').every((a) => a.reason === TOO_FAST));
    for (const id of approved) {
      const both = mine.filter((a) => a.id === id);
      assert.equal(both.length, 2);
      assert.ok(both.every((a) => a.status === 'approved' && a.messageId === both[0].messageId), 'both calls answer one message');
    }
    assert.equal((await published(who)).length, 5, 'five published');
  }

  // The repeat rule under the same race: one of four identical lines.
  const echo = await player();
  const same = await Promise.all([1, 2, 3, 4].map(async () => moderate(await pending(echo, 'gg'))));
  assert.deepEqual(same.map((a) => a.status).sort(), ['approved', 'rejected', 'rejected', 'rejected']);
  assert.ok(same.filter((a) => a.status === 'rejected').every((a) => a.reason === REPEATED));
  assert.deepEqual(await published(echo), ['gg']);
}

test('the rules and the decision are the service role\'s: refused with the public key, a player\'s token and outside public', async () => {
  const sb = client(stack.backendUrl, stack.anonKey);
  const who = await player();
  const id = await pending(who, 'not yours to decide');
  const calls = [
    ['review with the public key', () => sb.rpc('review_pending', { pending_id: id }), 401, '42501'],
    ['decide with the public key', () => sb.rpc('moderate_pending', { pending_id: id, approve: true }), 401, '42501'],
    ['the flood wait with the public key', () => sb.rpc('flood_wait', { pending_id: id }), 401, '42501'],
    ['a function outside public', () => sb.rpc('review', { pending_id: id }), 404, 'PGRST202'],
    ['the moderation schema', () => sb.schema('moderation').rpc('review', { pending_id: id }), 406, 'PGRST106'],
  ];
  for (const [label, call, status, code] of calls) {
    const r = await call();
    assert.deepEqual([r.status, r.error?.code, r.data], [status, code, null], label);
  }
  const signedIn = await rest(stack, '/rest/v1/rpc/moderate_pending', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${await playerToken(who)}` },
    body: JSON.stringify({ pending_id: id, approve: true }),
  });
  assert.deepEqual([signedIn.status, signedIn.json.code], [403, '42501'], 'a signed-in player');
  const { rows } = await stack.db.query('SELECT status FROM public.messages_pending_tbl WHERE id = $1', [id]);
  assert.equal(rows[0].status, 'pending');

  const service = client(stack.backendUrl, stack.serviceKey);
  assert.deepEqual((await service.rpc('review_pending', { pending_id: id })).data, { approve: true, reason: null });
  assert.deepEqual((await service.rpc('review_pending', { pending_id: 987654321 })).data, { status: 'not_found' });
});

async function playerToken(userId) {
  const { sign } = await import('../lib/jwt.js');
  const now = Math.floor(Date.now() / 1000);
  return sign({ sub: userId, role: 'authenticated', aud: 'authenticated', iat: now, exp: now + 600, session_id: randomUUID() }, stack.jwtSecret);
}
