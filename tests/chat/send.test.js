// Sending through moderation against the stand-in; the website's answer is
// replaced where a test needs a failure the real one does not give.

import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import {
  DEMO,
  PAGE_WEBSITE,
  STORAGE_KEY,
  startChatSuite,
  storedSession,
  chatLines,
  recordHandledAnswers,
  relayBackend,
  signInThroughForm,
  systemLines,
  visibleView,
  waitForChat,
  waitForHandled,
  waitForLine,
  waitForLive,
  withOverlay,
  test,
} from './helpers.js';

let chat;
before(async () => {
  chat = await startChatSuite();
});
after(async () => {
  await chat?.stop();
});

const MODERATION = `${PAGE_WEBSITE}/api/moderation`;
const FAILED = 'Message sent, but moderation check failed.';
const BLOCKED = 'Message blocked by moderation.';
const UNREACHABLE = "Can't reach Orvane right now. Your message is still in the box.";
const TOO_LONG = 'Messages can be up to 2,000 characters.';
const PENDING = '**/rest/v1/messages_pending_tbl**';

// Every pending insert and moderation request the page makes.
function watchRequests(page) {
  const seen = { pending: [], moderation: [] };
  page.on('request', (request) => {
    if (request.url().includes('/rest/v1/messages_pending_tbl')) seen.pending.push(request.postDataJSON());
    if (request.url() === MODERATION) seen.moderation.push({ body: request.postDataJSON(), headers: request.headers() });
  });
  return seen;
}

async function pendingRow(content) {
  const { rows } = await chat.stack.db.query(
    `SELECT id, content, user_id, status, channel_id, char_length(content) AS length
     FROM public.messages_pending_tbl WHERE content = $1`,
    [content],
  );
  return rows;
}

async function publishedCount(content) {
  const { rows } = await chat.stack.db.query(`SELECT count(*)::int AS n FROM public.messages WHERE content = $1`, [content]);
  return rows[0].n;
}

async function send(page, text) {
  await page.fill('#composer-input', text);
  await page.press('#composer-input', 'Enter');
}

// What the composer shows: its text, whether it takes edits, and whether it
// is marked as sending.
function composerState(page) {
  return page.evaluate(() => {
    const input = document.getElementById('composer-input');
    const form = document.getElementById('composer');
    const count = document.getElementById('composer-count');
    return {
      value: input.value,
      editable: !input.readOnly && !input.disabled,
      sending: form.classList.contains('is-sending'),
      count: count.hidden ? null : count.textContent,
    };
  });
}

const waitForComposer = (overlay, expected, what) =>
  overlay.waitFor(async () => {
    const state = await composerState(overlay.page);
    return Object.entries(expected).every(([key, value]) => state[key] === value);
  }, what);

const unique = (label) => `${label} ${randomUUID().slice(0, 8)}`;

test('sending: blanks, the stored text, and every moderation outcome', async (t) => {
  const storage = await storedSession(chat.stack, DEMO.ayla);
  await withOverlay(t, chat.suite, { storage, beforeLoad: (page) => page.addInitScript(recordHandledAnswers) }, async (overlay) => {
    const { page } = overlay;
    const seen = watchRequests(page);
    await waitForLive(overlay);
    const moderationAnswers = () => overlay.page.evaluate((url) => window.__handled.filter((u) => u === url).length, MODERATION);

    // Blanks only: nothing happens and the blanks stay.
    await send(page, '   ');
    assert.equal(await page.inputValue('#composer-input'), '   ');
    await overlay.settle();
    assert.equal(seen.pending.length, 0);

    // Approved: stored trimmed, the composer empties once it is stored, and
    // once the page has read the website's answer there is no line of its
    // own; then the feed shows it.
    const approved = unique('hello');
    const answered = page.waitForResponse(MODERATION);
    const systemBefore = (await systemLines(page)).length;
    await send(page, `  ${approved}\t `);
    await waitForComposer(overlay, { value: '', editable: true, sending: false }, 'the composer emptied');
    const response = await answered;
    assert.equal((await response.json()).status, 'approved');
    await waitForHandled(overlay, new RegExp(`^${MODERATION}$`), 1);
    assert.equal((await systemLines(page)).length, systemBefore);
    await waitForChat(overlay, approved);
    const [row] = await pendingRow(approved);
    assert.deepEqual(
      { content: row.content, user_id: row.user_id, channel_id: row.channel_id },
      { content: approved, user_id: DEMO.ayla.id, channel_id: '98d09700-c18f-4c12-9820-7858ef5ebae0' },
    );
    const request = seen.moderation.at(-1);
    assert.deepEqual(request.body, { pendingId: Number(row.id) });
    assert.equal(request.headers['content-type'], 'application/json');
    assert.equal(request.headers.authorization, `Bearer ${JSON.parse(storage[STORAGE_KEY]).access_token}`, 'the player\'s token');

    // Rejected by the real website: its line, with the reason it gives when
    // it gives one, and never in the feed.
    const rejected = unique('buy cheap gold, no scam');
    const rejectedAnswer = page.waitForResponse(MODERATION);
    await send(page, rejected);
    const { reason } = await (await rejectedAnswer).json();
    await waitForLine(overlay, typeof reason === 'string' && reason.trim() ? `${BLOCKED} ${reason.trim()}` : BLOCKED);
    assert.equal((await pendingRow(rejected))[0].status, 'rejected');
    assert.equal(await page.inputValue('#composer-input'), rejected, 'the refused text is back in the composer');

    const cases = [
      { label: 'HTTP 500', answer: { status: 500, body: '{"error":"down"}' }, line: FAILED, console: 'Moderation endpoint returned non-OK from overlay:' },
      { label: 'a body that is not JSON', answer: { status: 200, body: '<html>oops</html>' }, line: FAILED, console: 'Failed to parse moderation JSON in overlay:' },
      { label: 'an unknown status', answer: { status: 200, body: '{"status":"pending"}' }, line: FAILED, console: null },
      { label: 'a body that is not an object', answer: { status: 200, body: '"approved"' }, line: FAILED, console: null },
      { label: 'an unreachable website', abort: true, line: FAILED, console: 'Failed to call moderation endpoint from overlay:' },
      { label: 'rejected without a reason', answer: { status: 200, body: '{"status":"rejected"}' }, line: BLOCKED, console: null, back: true },
      {
        label: 'rejected with a reason and a wait',
        answer: { status: 200, body: '{"status":"rejected","reason":"You are sending messages too fast.","retryAfter":7}' },
        line: `${BLOCKED} You are sending messages too fast. You can send again in 7 s.`,
        console: null,
        back: true,
      },
      {
        label: 'a reason that looks like markup, over two lines',
        answer: { status: 200, body: JSON.stringify({ status: 'rejected', reason: '<b>Too</b>\n[system] fast' }) },
        line: `${BLOCKED} <b>Too</b> [system] fast`,
        console: null,
        back: true,
      },
      {
        label: 'a reason and a wait that are not text and number',
        answer: { status: 200, body: '{"status":"rejected","reason":42,"retryAfter":"soon"}' },
        line: BLOCKED,
        console: null,
        back: true,
      },
    ];
    for (const c of cases) {
      await page.route(MODERATION, (route) =>
        c.abort ? route.abort('connectionrefused') : route.fulfill({ ...c.answer, contentType: 'application/json' }),
      );
      const before = (await systemLines(page)).length;
      const sameBefore = (await systemLines(page)).filter((line) => line === c.line).length;
      const handledBefore = await moderationAnswers();
      const errorsBefore = overlay.consoleTexts('error').length;
      const text = unique(c.label);
      await send(page, text);
      await waitForLine(overlay, c.line, { count: sameBefore + 1 });
      if (c.answer?.status === 200) await overlay.waitFor(async () => (await moderationAnswers()) > handledBefore, `${c.label}: answer handled`);
      assert.deepEqual((await systemLines(page)).slice(before), [c.line], `${c.label}: one line`);
      assert.equal((await pendingRow(text)).length, 1, `${c.label}: stored`);
      // A failure of the check lets the stored text go; a refusal of the
      // rules gives it back.
      assert.equal(await page.inputValue('#composer-input'), c.back ? text : '', `${c.label}: the composer`);
      const errors = overlay.consoleTexts('error').slice(errorsBefore).filter((e) => !e.startsWith('Failed to load resource'));
      if (c.console) assert.ok(errors.some((e) => e.startsWith(c.console)), `${c.label}: ${errors}`);
      else assert.deepEqual(errors, [], c.label);
      await page.unroute(MODERATION);
    }
    // Text of the website stays text.
    assert.equal(await page.$$eval('#messages b', (found) => found.length), 0);
    assert.ok(!(await chatLines(page)).some((line) => line.text === rejected));
  });
});

test('sending: a barred player is told and nothing is moderated; a send without a session shows the login view', async (t) => {
  const barred = await storedSession(chat.stack, DEMO.barred);
  await withOverlay(t, chat.suite, { storage: barred }, async (overlay) => {
    const { page } = overlay;
    const seen = watchRequests(page);
    await waitForLive(overlay);
    const text = unique('let me talk');
    await send(page, text);
    // The demo bar is for good (no end to name), with its reason.
    await waitForLine(overlay, 'You are barred from chatting. Reason: Demo account: barred from chatting');
    await overlay.waitForConsole('overlay send error:', 'warning');
    assert.deepEqual(await composerState(page), { value: text, editable: true, sending: false, count: null });
    assert.equal(seen.pending.length, 1);
    assert.equal(seen.moderation.length, 0);
    assert.equal((await pendingRow(text)).length, 0);

    // The stored session goes away (signed out elsewhere).
    await page.evaluate(() => localStorage.removeItem('sb-127-auth-token'));
    const unsent = unique('anyone?');
    await send(page, unsent);
    await waitForLine(overlay, 'You must be signed in to chat from the overlay.');
    assert.equal(await visibleView(page), 'login');
    assert.equal(await page.inputValue('#composer-input'), unsent);
    assert.equal(seen.pending.length, 1);
  });
});

test('sending: the composer keeps the text, dimmed and locked, until it is stored; Enter meanwhile sends nothing more', async (t) => {
  const storage = await storedSession(chat.stack, DEMO.ayla);
  await withOverlay(t, chat.suite, { storage }, async (overlay) => {
    const { page } = overlay;
    const seen = watchRequests(page);
    await waitForLive(overlay);
    let release;
    const held = new Promise((resolve) => {
      release = resolve;
    });
    await page.route(PENDING, async (route) => {
      await held;
      await route.continue();
    });
    const first = unique('first');
    await send(page, first);
    await overlay.waitFor(() => seen.pending.length === 1, 'the first insert');
    assert.deepEqual(await composerState(page), { value: first, editable: false, sending: true, count: null });
    await overlay.expectStyle('#composer-input', 'opacity', '0.55');
    // Keys change nothing and a second Enter sends nothing.
    await page.keyboard.type(' more');
    await page.press('#composer-input', 'Enter');
    assert.equal(await page.inputValue('#composer-input'), first);
    release();
    await waitForComposer(overlay, { value: '', editable: true, sending: false }, 'the composer emptied once stored');
    await overlay.expectStyle('#composer-input', 'opacity', '1');
    await waitForChat(overlay, first);
    assert.equal(seen.pending.length, 1);
    await page.unroute(PENDING);

    const second = unique('second');
    await send(page, second);
    await waitForChat(overlay, second);
    const texts = (await chatLines(page)).map((line) => line.text);
    assert.deepEqual(texts.slice(-2), [first, second]);
    assert.equal(await publishedCount(first), 1);
  });
});

test('sending: a 429 from the website is waited out, the line kept pending and the text in the composer; asked again, it is published once', async (t) => {
  const storage = await storedSession(chat.stack, DEMO.ayla);
  await withOverlay(t, chat.suite, { storage }, async (overlay) => {
    const { page } = overlay;
    const seen = watchRequests(page);
    await waitForLive(overlay);
    // The website's first answer asks to wait 2 s; the request that follows
    // is held until the test has looked, then goes to the real website.
    let release;
    const held = new Promise((resolve) => {
      release = resolve;
    });
    let answered = 0;
    await page.route(MODERATION, async (route) => {
      answered += 1;
      if (answered === 1) {
        await route.fulfill({
          status: 429,
          headers: { 'Retry-After': '2', 'Access-Control-Expose-Headers': 'Retry-After' },
          contentType: 'application/json',
          body: JSON.stringify({ error: 'Too many requests; try again shortly.' }),
        });
        return;
      }
      await held;
      await route.continue();
    });
    const text = unique('patient');
    await send(page, text);
    await waitForLine(overlay, 'Orvane is busy with messages. Yours goes out in 2 s.');
    await overlay.waitFor(() => seen.moderation.length === 2, 'asked again after the wait');
    assert.deepEqual(await composerState(page), { value: text, editable: false, sending: true, count: null }, 'the text held meanwhile');
    assert.deepEqual((await pendingRow(text)).map((row) => row.status), ['pending']);
    release();
    await waitForChat(overlay, text);
    await waitForComposer(overlay, { value: '', editable: true, sending: false }, 'the composer emptied once the website took it');
    assert.equal(seen.pending.length, 1, 'stored once');
    const token = `Bearer ${JSON.parse(storage[STORAGE_KEY]).access_token}`;
    assert.deepEqual(seen.moderation.map((m) => [m.body.pendingId, m.headers.authorization]), [
      [Number((await pendingRow(text))[0].id), token],
      [Number((await pendingRow(text))[0].id), token],
    ]);
    assert.equal(await publishedCount(text), 1);
    await overlay.waitForConsole('Moderation endpoint asked the overlay to wait (s):', 'warning');
    await page.unroute(MODERATION);
  });
});

test('sending: a failed insert gives the text back with a line a player understands; the raw error goes to the console', async (t) => {
  const storage = await storedSession(chat.stack, DEMO.ayla);
  await withOverlay(t, chat.suite, { storage }, async (overlay) => {
    const { page } = overlay;
    await waitForLive(overlay);
    const refusal = (status, body) => (route) => route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });
    const cases = [
      {
        label: 'the length limit of the database',
        answer: refusal(400, {
          code: '23514',
          message: 'new row for relation "messages_pending_tbl" violates check constraint "content_at_most_2000_characters"',
        }),
        line: TOO_LONG,
        raw: 'violates check constraint',
      },
      {
        label: 'another refusal',
        answer: refusal(400, { code: 'PGRST204', message: "Could not find the 'content' column in the schema cache" }),
        line: "Orvane didn't take that message. It is still in the box.",
        raw: 'schema cache',
      },
      {
        label: 'a bound on the player\'s lines',
        answer: refusal(429, { code: 'PT429', message: 'You are sending messages too fast.', hint: 'Wait a minute, then send it again.' }),
        line: 'You are sending messages too fast. Your message is still in the box.',
        raw: 'PT429',
      },
      {
        label: 'a server fault',
        answer: refusal(500, { code: 'XX000', message: 'internal error: disk full' }),
        line: 'Unexpected error while sending message.',
        raw: 'disk full',
      },
      {
        label: 'no answer',
        answer: (route) => route.abort('connectionrefused'),
        line: UNREACHABLE,
        raw: 'Failed to fetch',
      },
    ];
    for (const c of cases) {
      await page.route(PENDING, c.answer);
      const before = (await systemLines(page)).length;
      const warningsBefore = overlay.console.length;
      const sameBefore = (await systemLines(page)).filter((line) => line === c.line).length;
      const text = `  ${unique(c.label)} `;
      await send(page, text);
      await waitForLine(overlay, c.line, { count: sameBefore + 1 });
      assert.deepEqual((await systemLines(page)).slice(before), [c.line], c.label);
      assert.deepEqual(await composerState(page), { value: text, editable: true, sending: false, count: null }, c.label);
      const logged = overlay.console.slice(warningsBefore).filter((entry) => entry.text.startsWith('overlay send error:'));
      assert.equal(logged.length, 1, `${c.label}: logged`);
      assert.ok(!(await systemLines(page)).some((line) => line.includes(c.raw)), `${c.label}: no raw text shown`);
      assert.equal(await visibleView(page), 'chat');
      await page.unroute(PENDING);
    }
    // The same text, Enter again: now it is sent, once.
    const text = await page.inputValue('#composer-input');
    await page.press('#composer-input', 'Enter');
    await waitForChat(overlay, text.trim());
    assert.equal(await publishedCount(text.trim()), 1);
  });
});

test('sending: past 2,000 characters, counted as the database counts them, the composer shows the count and keeps the text', async (t) => {
  const storage = await storedSession(chat.stack, DEMO.ayla);
  await withOverlay(t, chat.suite, { storage }, async (overlay) => {
    const { page } = overlay;
    const seen = watchRequests(page);
    await waitForLive(overlay);
    const tag = randomUUID().slice(0, 8);
    const cases = [
      // Each emoji is one character for the database, two code units for the page.
      { label: '2,000 emoji', text: `${tag}${'😀'.repeat(1992)}`, sends: true, count: null },
      { label: '2,000 letters with blanks around them', text: `   ${tag}${'a'.repeat(1992)}   `, sends: true, count: null },
      { label: '2,001 characters', text: `${tag}${'b'.repeat(1992)}😀`, sends: false, count: '2,001 / 2,000' },
      { label: '3,000 characters with no space in them', text: `${tag}${'c'.repeat(2992)}`, sends: false, count: '3,000 / 2,000' },
    ];
    for (const c of cases) {
      const pendingBefore = seen.pending.length;
      const before = (await systemLines(page)).length;
      const refusalsBefore = (await systemLines(page)).filter((line) => line === TOO_LONG).length;
      await page.fill('#composer-input', c.text);
      assert.equal((await composerState(page)).count, c.count, `${c.label}: count while typing`);
      await page.press('#composer-input', 'Enter');
      if (c.sends) {
        await waitForComposer(overlay, { value: '', editable: true }, `${c.label}: sent`);
        const [row] = await pendingRow(c.text.trim());
        assert.equal(row.length, 2000, c.label);
      } else {
        await waitForLine(overlay, TOO_LONG, { count: refusalsBefore + 1 });
        assert.deepEqual((await systemLines(page)).slice(before), [TOO_LONG], c.label);
        assert.deepEqual(await composerState(page), { value: c.text, editable: true, sending: false, count: c.count }, c.label);
        await overlay.settle();
        assert.equal(seen.pending.length, pendingBefore, `${c.label}: nothing sent`);
      }
    }
    // Back under the limit, the count goes.
    await page.fill('#composer-input', 'short again');
    assert.equal((await composerState(page)).count, null);
  });
});

test('sending: Enter that belongs to an input method composition never sends', async (t) => {
  const storage = await storedSession(chat.stack, DEMO.ayla);
  await withOverlay(t, chat.suite, { storage }, async (overlay) => {
    const { page } = overlay;
    const seen = watchRequests(page);
    await waitForLive(overlay);
    const cdp = await page.context().newCDPSession(page);
    // An Enter as the input method passes it on: with the key code of a key
    // the input method took (229) or the plain one.
    const enter = async (keyCode) => {
      const key = { key: 'Enter', code: 'Enter', windowsVirtualKeyCode: keyCode, nativeVirtualKeyCode: keyCode };
      await cdp.send('Input.dispatchKeyEvent', { type: 'keyDown', ...key, text: '\r', unmodifiedText: '\r' });
      await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', ...key });
    };
    const cases = [
      {
        label: 'Enter during a composition',
        run: async () => {
          await page.fill('#composer-input', 'konnichiwa ');
          await cdp.send('Input.imeSetComposition', { text: 'にほんご', selectionStart: 4, selectionEnd: 4 });
          await enter(13);
          await cdp.send('Input.imeCommitComposition', {}).catch(() => cdp.send('Input.insertText', { text: 'にほんご' }));
        },
      },
      {
        label: 'the Enter that ends a composition (key code 229, as WebKit sends it)',
        run: async () => {
          await page.fill('#composer-input', 'こんにちは');
          await enter(229);
        },
      },
    ];
    await page.focus('#composer-input');
    for (const c of cases) {
      await c.run();
      await overlay.settle();
      assert.equal(seen.pending.length, 0, c.label);
      assert.equal((await composerState(page)).sending, false, c.label);
    }
    // A plain Enter afterwards sends.
    const text = unique('after the composition');
    await page.fill('#composer-input', text);
    await enter(13);
    await waitForChat(overlay, text);
    assert.equal(seen.pending.length, 1);
  });
});

test('sending: with the backend stopped Enter keeps the text, also when the session needs a refresh that cannot be made; back, Enter sends it once', async (t) => {
  const storage = await storedSession(chat.stack, DEMO.ayla);
  let backend;
  try {
    await withOverlay(
      t,
      chat.suite,
      {
        storage,
        beforeLoad: async (page) => {
          await page.clock.install();
          backend = await relayBackend(page, chat.stack);
        },
      },
      async (overlay) => {
        const { page } = overlay;
        await waitForLive(overlay);
        const seen = watchRequests(page);
        await backend.stop();

        const text = unique('while down');
        await send(page, text);
        await waitForLine(overlay, UNREACHABLE);
        assert.deepEqual(await composerState(page), { value: text, editable: true, sending: false, count: null });
        assert.equal(await visibleView(page), 'chat');

        // The access token runs out while the backend is away: the client's
        // refresh cannot be made, and it answers "no session" with that error.
        await page.evaluate((key) => {
          const session = JSON.parse(localStorage.getItem(key));
          session.expires_at = Math.floor(Date.now() / 1000) - 60;
          localStorage.setItem(key, JSON.stringify(session));
        }, STORAGE_KEY);
        // The client keeps trying the refresh for up to 30 s before it answers.
        await page.press('#composer-input', 'Enter');
        await waitForLine(overlay, UNREACHABLE, { count: 2, timeout: 60000 });
        assert.equal(await visibleView(page), 'chat');
        assert.equal(await page.inputValue('#composer-input'), text);
        assert.ok(JSON.parse(await overlay.storage(STORAGE_KEY)).refresh_token, 'the stored session stays');

        // The player menu tells the same, not "signed in".
        await page.click('#messages .msg-author >> nth=0');
        await page.click('#orvane-user-menu button:has-text("Block user")');
        await waitForLine(overlay, "Can't reach Orvane right now. Try again in a moment.");
        assert.ok(!(await systemLines(page)).some((line) => /signed in/.test(line)));
        assert.equal(await visibleView(page), 'chat');
        assert.equal(seen.pending.length, 1);

        // Back; past the client's pause after a failed refresh, the player's
        // Enter sends the same text, once.
        await backend.start();
        await page.clock.fastForward(61000);
        await page.press('#composer-input', 'Enter');
        await waitForComposer(overlay, { value: '', editable: true }, 'the composer emptied');
        await waitForChat(overlay, text, 60000);
        assert.equal((await pendingRow(text)).length, 1);
        assert.equal(await publishedCount(text), 1);
        assert.equal(seen.pending.length, 2);
      },
    );
  } finally {
    await backend?.close();
  }
});

// A player of its own, signing in with the demo password: no other test's
// approvals count toward its limits.
async function freshPlayer(name) {
  const id = randomUUID();
  const email = `sender-${id.slice(0, 8)}@example.test`;
  await chat.stack.db.query(
    `INSERT INTO auth.users (id, email, encrypted_password, email_confirmed_at, raw_user_meta_data)
     VALUES ($1, $2, extensions.crypt($3, extensions.gen_salt('bf', 4)), now(), jsonb_build_object('display_name', $4::text))`,
    [id, email, chat.stack.demoPassword, name],
  );
  return { id, email, name };
}

// The kind of each system line, newest last.
const systemKinds = (page) =>
  page.$$eval('#messages .msg-system', (rows) => rows.map((row) => ({ kind: row.dataset.kind, text: row.textContent })));

const lookOf = (page, kind) =>
  page.$eval(`#messages .msg-system-${kind}`, (row) => {
    const style = getComputedStyle(row);
    return `${style.color} ${style.backgroundColor} ${style.borderLeftColor}`;
  });

test('sending: a line the rules refuse comes back into the composer with the reason as a refusal, the flood rule says how long to wait, and the text is held until the website answers', async (t) => {
  const player = await freshPlayer(`Sender ${randomUUID().slice(0, 4)}`);
  const storage = await storedSession(chat.stack, player);
  const { rows: [rules] } = await chat.stack.db.query('SELECT * FROM moderation.settings');
  await chat.stack.db.query('UPDATE moderation.settings SET flood_max_messages = 2, flood_window_seconds = 60, repeat_window_seconds = 60');
  try {
    await withOverlay(t, chat.suite, { storage }, async (overlay) => {
      const { page } = overlay;
      await waitForLive(overlay);
      const first = unique('gg all');
      await send(page, first);
      await waitForChat(overlay, first);

      // The same again: refused, and back in the composer.
      await send(page, first);
      await waitForLine(overlay, `${BLOCKED} You already sent that.`);
      await waitForComposer(overlay, { value: first, editable: true, sending: false }, 'the refused text back');
      assert.deepEqual((await systemKinds(page)).at(-1), { kind: 'refusal', text: `[system] ${BLOCKED} You already sent that.` });

      // One more is taken; the next is too fast, with the wait.
      const second = unique('gl next pull');
      await send(page, second);
      await waitForChat(overlay, second);
      const third = unique('one more');
      await send(page, third);
      const fast = await overlay.waitFor(async () => {
        const line = (await systemLines(page)).at(-1);
        return /^Message blocked by moderation\. You are sending messages too fast\. You can send again in (\d+) s\.$/.exec(line);
      }, 'the flood refusal with its wait');
      const wait = Number(fast[1]);
      assert.ok(wait > 0 && wait <= 60, `wait ${wait} s`);
      assert.equal(await page.inputValue('#composer-input'), third);

      // Until the website answers, the composer holds the text as sending;
      // with the refusal it is the player's again, to edit.
      let release;
      const held = new Promise((resolve) => {
        release = resolve;
      });
      await page.route(MODERATION, async (route) => {
        await held;
        await route.continue();
      });
      const fourth = unique('and another');
      const asked = page.waitForRequest(MODERATION);
      await send(page, fourth);
      await asked;
      await waitForComposer(overlay, { value: fourth, editable: false, sending: true }, 'the text held while the website answers');
      release();
      await overlay.waitFor(async () => /You can send again in \d+ s\.$/.test((await systemLines(page)).at(-1)), 'the refusal with its wait');
      await waitForComposer(overlay, { value: fourth, editable: true, sending: false }, 'the refused text kept');
      await page.unroute(MODERATION);

      // The three kinds of system line each look their own.
      await page.evaluate(() => {
        document.getElementById('channel-select').value = 'lol-global';
        document.getElementById('channel-select').dispatchEvent(new Event('change'));
      });
      await waitForLine(overlay, 'That channel is coming soon. Staying in #global for now.');
      await page.route(MODERATION, (route) => route.abort('connectionrefused'));
      await send(page, unique('while the website is away'));
      await waitForLine(overlay, FAILED);
      await page.unroute(MODERATION);
      const looks = { status: await lookOf(page, 'status'), warning: await lookOf(page, 'warning'), refusal: await lookOf(page, 'refusal') };
      assert.equal(new Set(Object.values(looks)).size, 3, JSON.stringify(looks));
      const kinds = await systemKinds(page);
      assert.equal(kinds.find((line) => line.text.endsWith(FAILED)).kind, 'warning');
      assert.equal(kinds.find((line) => line.text.endsWith('Staying in #global for now.')).kind, 'status');
      assert.equal((await pendingRow(third))[0].status, 'rejected');
      assert.equal(await publishedCount(first), 1);
    });
  } finally {
    await chat.stack.db.query(
      'UPDATE moderation.settings SET flood_max_messages = $1, flood_window_seconds = $2, repeat_window_seconds = $3',
      [rules.flood_max_messages, rules.flood_window_seconds, rules.repeat_window_seconds],
    );
  }
});

test('sending: a send that races a sign-out and a sign-in as another player leaves nothing in the new session', async (t) => {
  // Ayla's insert is held until Borin has signed in on the same page; then it
  // is answered (stored, or refused).
  const cases = [
    {
      label: 'stored',
      answer: (route) => route.continue(),
      stored: true,
    },
    {
      label: 'refused',
      answer: (route) => route.fulfill({ status: 500, contentType: 'application/json', body: '{"code":"XX000","message":"boom"}' }),
    },
  ];
  for (const c of cases) {
    const storage = await storedSession(chat.stack, DEMO.ayla);
    await withOverlay(t, chat.suite, { storage, beforeLoad: (page) => page.addInitScript(recordHandledAnswers) }, async (overlay) => {
      const { page } = overlay;
      const seen = watchRequests(page);
      await waitForLive(overlay);
      let release;
      const held = new Promise((resolve) => {
        release = resolve;
      });
      await page.route(PENDING, async (route) => {
        if (route.request().postDataJSON()?.user_id !== DEMO.ayla.id) return route.continue();
        await held;
        return c.answer(route);
      });

      const hers = unique(`Ayla's, ${c.label}`);
      await send(page, hers);
      await overlay.waitFor(() => seen.pending.length === 1, "Ayla's insert");
      await overlay.openSettings();
      await page.click('#overlay-logout-button');
      await waitForLine(overlay, 'Signed out from overlay. Log in again to chat.');
      await signInThroughForm(page, DEMO.borin.email, chat.stack.demoPassword);
      await waitForLive(overlay);
      await page.click('#overlay-settings-button');
      const linesOfBorin = await systemLines(page);

      // Borin finds the composer empty and his; what he sends is his.
      assert.deepEqual(await composerState(page), { value: '', editable: true, sending: false, count: null }, c.label);
      const his = unique("Borin's");
      await send(page, his);
      await waitForComposer(overlay, { value: '', editable: true, sending: false }, `${c.label}: Borin's text stored`);
      await waitForChat(overlay, his);
      assert.deepEqual((await pendingRow(his)).map((row) => row.user_id), [DEMO.borin.id], c.label);

      // Ayla's send ends while Borin is typing: it leaves his text alone and
      // says nothing into his session. Her stored line is not put to the
      // website, which moderates a line for its author's session only, and
      // hers has ended.
      await page.fill('#composer-input', 'half a thought');
      release();
      await waitForHandled(overlay, /\/rest\/v1\/messages_pending_tbl/, 2);
      await overlay.settle();
      const moderationAsked = await page.evaluate((url) => window.__handled.filter((u) => u === url).length, MODERATION);
      assert.equal(moderationAsked, 1, `${c.label}: only Borin's line went to the website`);
      assert.deepEqual((await pendingRow(hers)).map((row) => row.user_id), c.stored ? [DEMO.ayla.id] : [], c.label);
      assert.deepEqual(await composerState(page), { value: 'half a thought', editable: true, sending: false, count: null }, c.label);
      assert.deepEqual((await systemLines(page)).slice(linesOfBorin.length), [], c.label);
      assert.deepEqual((await chatLines(page)).filter((line) => line.text === hers), [], c.label);
    });
  }
});
