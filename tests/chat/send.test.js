// Sending through moderation against the stand-in; the website's answer is
// replaced where a test needs a failure the real one does not give.

import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import {
  DEMO,
  PAGE_WEBSITE,
  startChatSuite,
  storedSession,
  chatLines,
  systemLines,
  visibleView,
  waitForChat,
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
    `SELECT id, content, user_id, status, channel_id FROM public.messages_pending_tbl WHERE content = $1`,
    [content],
  );
  return rows;
}

async function send(page, text) {
  await page.fill('#composer-input', text);
  await page.press('#composer-input', 'Enter');
}

const unique = (label) => `${label} ${randomUUID().slice(0, 8)}`;

test('sending: blanks, the stored text, and every moderation outcome', async (t) => {
  const storage = await storedSession(chat.stack, DEMO.ayla);
  await withOverlay(t, chat.suite, { storage }, async (overlay) => {
    const { page } = overlay;
    const seen = watchRequests(page);
    await waitForLive(overlay);

    // Blanks only: nothing happens and the blanks stay.
    await send(page, '   ');
    assert.equal(await page.inputValue('#composer-input'), '   ');
    await overlay.settle();
    assert.equal(seen.pending.length, 0);

    // Approved: stored trimmed, no line of its own, then the feed shows it.
    const approved = unique('hello');
    const answered = page.waitForResponse(MODERATION);
    const systemBefore = (await systemLines(page)).length;
    await send(page, `  ${approved}\t `);
    assert.equal(await page.inputValue('#composer-input'), '');
    const response = await answered;
    assert.equal((await response.json()).status, 'approved');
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
    assert.equal(request.headers.authorization, undefined);

    // Rejected by the real website: its line, and never in the feed.
    const rejected = unique('buy cheap gold, no scam');
    await send(page, rejected);
    await waitForLine(overlay, 'Message blocked by moderation.');
    assert.equal((await pendingRow(rejected))[0].status, 'rejected');

    const cases = [
      { label: 'HTTP 500', answer: { status: 500, body: '{"error":"down"}' }, console: 'Moderation endpoint returned non-OK from overlay:' },
      { label: 'a body that is not JSON', answer: { status: 200, body: '<html>oops</html>' }, console: 'Failed to parse moderation JSON in overlay:' },
      { label: 'an unknown status', answer: { status: 200, body: '{"status":"pending"}' }, console: null },
      { label: 'a body that is not an object', answer: { status: 200, body: '"approved"' }, console: null },
      { label: 'an unreachable website', abort: true, console: 'Failed to call moderation endpoint from overlay:' },
    ];
    for (const c of cases) {
      await page.route(MODERATION, (route) =>
        c.abort ? route.abort('connectionrefused') : route.fulfill({ ...c.answer, contentType: 'application/json' }),
      );
      const failedBefore = (await systemLines(page)).filter((line) => line === FAILED).length;
      const errorsBefore = overlay.consoleTexts('error').length;
      const text = unique(c.label);
      await send(page, text);
      await waitForLine(overlay, FAILED, { count: failedBefore + 1 });
      assert.equal((await pendingRow(text)).length, 1, `${c.label}: stored`);
      const errors = overlay.consoleTexts('error').slice(errorsBefore).filter((e) => !e.startsWith('Failed to load resource'));
      if (c.console) assert.ok(errors.some((e) => e.startsWith(c.console)), `${c.label}: ${errors}`);
      else assert.deepEqual(errors, [], c.label);
      await page.unroute(MODERATION);
    }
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
    await waitForLine(overlay, 'You are currently blocked from chatting.');
    await overlay.waitForConsole('overlay send error:', 'warning');
    assert.equal(seen.pending.length, 1);
    assert.equal(seen.moderation.length, 0);
    assert.equal((await pendingRow(text)).length, 0);

    // The stored session goes away (signed out elsewhere).
    await page.evaluate(() => localStorage.removeItem('sb-127-auth-token'));
    await send(page, unique('anyone?'));
    await waitForLine(overlay, 'You must be signed in to chat from the overlay.');
    assert.equal(await visibleView(page), 'login');
    assert.equal(seen.pending.length, 1);
  });
});

test('sending: Enter while a message is still being stored keeps the text for the next Enter', async (t) => {
  const storage = await storedSession(chat.stack, DEMO.ayla);
  await withOverlay(t, chat.suite, { storage }, async (overlay) => {
    const { page } = overlay;
    const seen = watchRequests(page);
    await waitForLive(overlay);
    let release;
    const held = new Promise((resolve) => {
      release = resolve;
    });
    await page.route('**/rest/v1/messages_pending_tbl**', async (route) => {
      await held;
      await route.continue();
    });
    const first = unique('first');
    const second = unique('second');
    await send(page, first);
    await overlay.waitFor(() => seen.pending.length === 1, 'the first insert');
    await send(page, second);
    assert.equal(await page.inputValue('#composer-input'), second);
    release();
    await waitForChat(overlay, first);
    assert.equal(seen.pending.length, 1);
    assert.equal(await page.inputValue('#composer-input'), second);
    await page.press('#composer-input', 'Enter');
    await waitForChat(overlay, second);
    assert.equal(await page.inputValue('#composer-input'), '');
    const texts = (await chatLines(page)).map((line) => line.text);
    assert.deepEqual(texts.slice(-2), [first, second]);
  });
});
