// The overlay built with the scaled feed, against the stand-in: lines come
// from the website's head and pieces, whatever befalls the answers and the
// realtime side (a restart, the message quota reached), and a nudge from
// the database wakes an overlay that polls slowly.

import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import {
  DEMO,
  PAGE_WEBSITE,
  chatLines,
  chatter,
  extraServers,
  pollUntil,
  relayRealtime,
  startChatSuite,
  storedSession,
  systemLines,
  test,
  waitForChat,
  waitForLive,
  withOverlay,
} from './helpers.js';

let chat;
let storage;
let borin;
before(async () => {
  chat = await startChatSuite({ feed: 'scaled' });
  storage = await storedSession(chat.stack, DEMO.ayla);
  borin = await chatter(chat.stack, DEMO.borin);
});
after(async () => {
  await chat?.stop();
});

const unique = (label) => `${label} ${randomUUID().slice(0, 8)}`;
const HEAD = `${PAGE_WEBSITE}/api/feed/global/head`;
const PIECES = /\/api\/feed\/global\/pieces\/\d+$/;

// The channel has had no line for a while, as far as the database's nudge
// is concerned: the next line sends one.
const quietChannel = () =>
  chat.stack.db.query("UPDATE feed.channel_state SET last_line_at = now() - interval '1 minute' WHERE channel = 'global'");

// The ids the page shows after the lines it loaded, each once and rising.
async function assertEachOnceInIdOrder(page, ids) {
  const shown = (await chatLines(page)).map((line) => Number(line.messageId));
  for (const id of ids) assert.equal(shown.filter((s) => s === id).length, 1, `message ${id} once`);
  const ours = shown.filter((id) => ids.includes(id));
  assert.deepEqual(ours, [...ids].sort((a, b) => a - b));
  assert.deepEqual(shown.slice(-ids.length), ours, 'after the loaded lines');
}

test('scaled feed: through dropped, foreign and malformed heads, a gap that needs pieces, the message quota and a realtime restart, every approved line is shown once, in id order', async (t) => {
  let servers = await extraServers(chat.stack, { subscribeDelayMs: [0, 0], realtimeQuota: { messagesPerSecond: 1 / 60 } });
  const port = Number(new URL(servers.backendUrl).port);
  const target = `http://127.0.0.1:${port}`;
  let relay;
  const quotaErrors = [];
  const pieces = [];
  try {
    await withOverlay(
      t,
      chat.suite,
      {
        storage,
        beforeLoad: async (page) => {
          relay = await relayRealtime(page, { target: () => target });
          relay.fromServer = (frame, deliver) => {
            if (frame.event === 'system' && frame.payload?.message === 'Too many messages per second') quotaErrors.push(frame);
            deliver();
          };
          page.on('request', (request) => {
            if (PIECES.test(request.url())) pieces.push(request.url());
          });
        },
      },
      async (overlay) => {
        const { page } = overlay;
        await waitForLive(overlay);
        const ids = [];

        // The website's answers as the page gets them: first one for another
        // channel, one that is not JSON and one far too large, each refused;
        // later none at all for a while; otherwise every third is dropped.
        const trade = await (await fetch(`${PAGE_WEBSITE}/api/feed/trade/head`)).text();
        const bad = [
          { status: 200, contentType: 'application/json', body: trade },
          { status: 200, contentType: 'application/json', body: '{"channel": "global", "latest": ' },
          { status: 200, contentType: 'application/json', body: `"${'x'.repeat(3 * 1024 * 1024)}"` },
        ];
        let unreachable = false;
        let heads = 0;
        await page.route(HEAD, async (route) => {
          if (unreachable) return route.abort('connectionrefused');
          heads += 1;
          if (bad.length > 0) return route.fulfill(bad.shift());
          if (heads % 3 === 0) return route.abort('connectionreset');
          return route.continue();
        });
        ids.push(await borin.post(unique('past refused heads')));
        await overlay.waitFor(async () => (await chatLines(page)).some((l) => Number(l.messageId) === ids[0]), 'the line past the refused heads', 60000);
        assert.equal(bad.length, 0);
        const tradeTexts = JSON.parse(trade).lines.map((line) => line.content);
        assert.ok(!(await chatLines(page)).some((l) => tradeTexts.includes(l.text)), "no line of the other channel's head");

        // The website cannot be reached while lines are published across
        // more than the head's few seconds: the page catches up from pieces.
        unreachable = true;
        for (let i = 0; i < 12; i += 1) ids.push(await borin.post(unique(`early ${i}`)));
        await pollUntil(
          async () => (await chat.stack.db.query("SELECT now() - max(created_at) > interval '4500 ms' AS old FROM public.messages")).rows[0].old,
          { timeout: 20000, what: 'the early lines older than a head holds' },
        );
        for (let i = 0; i < 12; i += 1) ids.push(await borin.post(unique(`late ${i}`)));
        unreachable = false;
        // Shown again, the page asks at once (instead of after its backoff).
        await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
        for (const id of ids) await overlay.waitFor(async () => (await chatLines(page)).some((l) => Number(l.messageId) === id), `message ${id}`, 60000);
        assert.ok(pieces.length > 0, 'the gap was filled from pieces');

        // Nudges past the project's message quota: the socket hears the
        // hosted error; the lines still come.
        for (let i = 0; i < 3; i += 1) {
          await quietChannel();
          ids.push(await borin.post(unique(`nudged ${i}`)));
        }
        await overlay.waitFor(() => quotaErrors.length > 0, 'the hosted "Too many messages per second"', 30000);

        // The realtime server goes away and comes back.
        await servers.close();
        servers = null;
        for (let i = 0; i < 2; i += 1) ids.push(await borin.post(unique(`while down ${i}`)));
        servers = await extraServers(chat.stack, { gatewayPort: port, subscribeDelayMs: [0, 0], realtimeQuota: { messagesPerSecond: 1 / 60 } });
        for (let i = 0; i < 2; i += 1) ids.push(await borin.post(unique(`after ${i}`)));

        for (const id of ids) await overlay.waitFor(async () => (await chatLines(page)).some((l) => Number(l.messageId) === id), `message ${id}`, 60000);
        await assertEachOnceInIdOrder(page, ids);
        const ready = (await systemLines(page)).filter((line) => line === 'Live updates for #global ready.');
        assert.ok(ready.length >= 1);
      },
    );
  } finally {
    await servers?.close();
  }
});

test("scaled feed: an overlay that polls slowly while the channel is quiet is woken at once by the database's nudge", async (t) => {
  let heads = 0;
  const beforeLoad = async (page) => {
    // The page's clock is the test's to move.
    await page.clock.install();
    page.on('request', (request) => {
      if (request.url() === HEAD) heads += 1;
    });
  };
  await withOverlay(t, chat.suite, { storage, beforeLoad }, async (overlay) => {
    const { page } = overlay;
    await waitForLive(overlay);
    // Half a minute without a line: the page now polls slowly (every 30 s
    // with the nudge channel joined, 15 s without). The clock stops there;
    // it moves only when the test moves it.
    const asked = heads;
    const quietSince = (await page.evaluate(() => Date.now())) + 31000;
    await page.clock.pauseAt(quietSince);
    await overlay.waitFor(() => heads > asked, 'the poll that finds the channel quiet');

    await quietChannel();
    const text = unique('woken');
    await borin.post(text);
    // Moved 100 ms at a time, the clock would reach the next slow poll only
    // after 15 s at the soonest: the line must come long before, by the nudge.
    let shownAt = null;
    await overlay.waitFor(async () => {
      if ((await chatLines(page)).some((line) => line.text === text)) {
        shownAt = await page.evaluate(() => Date.now());
        return true;
      }
      await page.clock.runFor(100);
      return false;
    }, 'the nudged line', 60000);
    assert.ok(shownAt - quietSince < 5000, `shown ${shownAt - quietSince} ms after the page went quiet`);
  });
});

// Takes a line back as a moderator would (the console calls the same
// function with the moderator's token).
async function takeBack(messageId) {
  const moderator = DEMO.cyra.id;
  const db = await chat.stack.db.connect();
  try {
    await db.query('BEGIN');
    await db.query("UPDATE auth.users SET raw_app_meta_data = raw_app_meta_data || '{\"role\":\"moderator\"}' WHERE id = $1", [moderator]);
    await db.query("SELECT set_config('request.jwt.claims', $1, true)",
      [JSON.stringify({ sub: moderator, role: 'authenticated', app_metadata: { role: 'moderator' } })]);
    await db.query('SELECT public.mod_remove_message($1)', [messageId]);
    await db.query("UPDATE auth.users SET raw_app_meta_data = raw_app_meta_data - 'role' WHERE id = $1", [moderator]);
    await db.query('COMMIT');
  } catch (err) {
    await db.query('ROLLBACK');
    throw err;
  } finally {
    db.release();
  }
}

test('scaled feed: a line taken back leaves the overlay within a poll or two and stays out of a fresh load; the author\'s own is marked', async (t) => {
  const ayla = await chatter(chat.stack, DEMO.ayla);
  const theirs = unique('taken back');
  const mine = unique('my own taken back');
  const theirsId = await borin.post(theirs);
  const mineId = await ayla.post(mine);
  await withOverlay(t, chat.suite, { storage }, async (overlay) => {
    const { page } = overlay;
    await waitForLive(overlay);
    await waitForChat(overlay, mine);
    await takeBack(theirsId);
    await takeBack(mineId);
    await overlay.waitFor(async () => !(await chatLines(page)).some((line) => line.text === theirs), 'the line to leave', 10000);
    await overlay.waitFor(
      () => page.evaluate((text) => [...document.querySelectorAll('#messages .msg-removed .msg-text')].some((el) => el.textContent === text), mine),
      'the own line marked removed', 10000);
  });
  await withOverlay(t, chat.suite, { storage }, async (overlay) => {
    await waitForLive(overlay);
    const shown = (await chatLines(overlay.page)).map((line) => line.text);
    assert.ok(!shown.includes(theirs) && !shown.includes(mine), 'neither comes back');
  });
});
