// The channel feed against the stand-in: the load, live lines, following the
// newest line, and the channel selector.

import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import {
  DEMO,
  startChatSuite,
  storedSession,
  chatter,
  newestFeed,
  chatLines,
  systemLines,
  waitForLine,
  waitForChat,
  waitForLive,
  withOverlay,
  test,
} from './helpers.js';

let chat;
let storage;
before(async () => {
  chat = await startChatSuite();
  storage = await storedSession(chat.stack, DEMO.ayla);
});
after(async () => {
  await chat?.stop();
});

// A player of its own, written straight into the database, with the given
// profile columns; returns its id.
async function player(columns) {
  const id = randomUUID();
  await chat.stack.db.query(
    `INSERT INTO auth.users (id, email, encrypted_password) VALUES ($1, $2, 'x')`,
    [id, `feed-${id.slice(0, 8)}@example.test`],
  );
  const names = Object.keys(columns);
  await chat.stack.db.query(
    `UPDATE public.profiles SET ${names.map((n, i) => `${n} = $${i + 2}`).join(', ')} WHERE id = $1`,
    [id, ...names.map((n) => columns[n])],
  );
  return id;
}

// A published message, as the website publishes an approved one.
async function message(userId, content) {
  const { rows } = await chat.stack.db.query(
    `INSERT INTO public.messages (channel, content, user_id) VALUES ('global', $1, $2) RETURNING id`,
    [content, userId],
  );
  return Number(rows[0].id);
}

function authorDetails(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('#messages .msg-chat')].map((row) => {
      const author = row.querySelector('.msg-author');
      return {
        text: row.querySelector('.msg-text').textContent,
        author: author?.textContent ?? null,
        color: author?.style.color ?? null,
        userId: author?.dataset.userId ?? null,
      };
    }),
  );
}

test('feed: the newest 50 oldest first, names, colours, markup and long text as the rows give them', async (t) => {
  const markupName = '<img src=x onerror="window.__pwned=1">Mal';
  const cases = [
    { label: 'class colour wins over name colour', columns: { display_name: 'Classy', class_color_hex: '#aad372', name_color_hex: '#ff0000' }, author: 'Classy ', color: 'rgb(170, 211, 114)' },
    { label: 'name_color when the others are null', columns: { display_name: 'Named', class_color_hex: null, name_color: '#8b5cf6' }, author: 'Named ', color: 'rgb(139, 92, 246)' },
    { label: 'an empty class colour leaves the sheet colour', columns: { display_name: 'Plain', class_color_hex: '', name_color_hex: '#ff0000' }, author: 'Plain ', color: '' },
    { label: 'a null name is "Unknown"', columns: { display_name: null }, author: 'Unknown ', color: '' },
    { label: 'an empty name has no author element', columns: { display_name: '' }, author: null, color: null },
    { label: 'markup in a name is text', columns: { display_name: markupName }, author: `${markupName} `, color: '' },
  ];
  for (const c of cases) {
    c.userId = await player(c.columns);
    c.text = `${c.label} ${randomUUID().slice(0, 6)}`;
    await message(c.userId, c.text);
  }
  const markupText = '<script>window.__pwned=1</script><b>bold?</b>';
  await message(DEMO.borin.id, markupText);
  const longText = `${'Ω'.repeat(400)}${'x'.repeat(1500)} 👩‍👩‍👧‍👦 ‮reversed‬ ${'\u0301'.repeat(50)}`;
  await message(DEMO.borin.id, longText);

  await withOverlay(t, chat.suite, { storage }, async (overlay) => {
    const { page } = overlay;
    await waitForLive(overlay);
    const expected = await newestFeed(chat.stack);
    assert.equal(expected.length, 50);
    const shown = await chatLines(page);
    assert.deepEqual(
      shown.map((line) => line.text),
      expected.map((row) => row.content),
    );
    assert.deepEqual((await systemLines(page)).slice(0, 2), ['Loading #global…', 'Connected. Showing latest messages.']);
    const rows = await page.$$eval('#messages .msg-row', (all) => all.map((row) => row.className));
    assert.deepEqual(rows.slice(0, 2), ['msg-row msg-system', 'msg-row msg-system']);
    assert.ok(rows.slice(2, 52).every((name) => name === 'msg-row msg-chat'));

    const details = await authorDetails(page);
    for (const c of cases) {
      const line = details.find((d) => d.text === c.text);
      assert.ok(line, c.label);
      assert.equal(line.author, c.author, c.label);
      assert.equal(line.color, c.color, c.label);
      if (c.author !== null) assert.equal(line.userId, c.userId, c.label);
    }
    assert.ok(details.some((d) => d.text === markupText));
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.$$eval('#messages img, #messages script, #messages b', (found) => found.length), 0);

    // Nothing is wider than the list.
    const overflow = await page.evaluate(() => {
      const list = document.getElementById('messages');
      return { list: list.scrollWidth - list.clientWidth, page: document.documentElement.scrollWidth - innerWidth };
    });
    assert.deepEqual(overflow, { list: 0, page: 0 });
  });
});

test('feed: approved messages arrive live once; a row the view does not return is shown from the event', async (t) => {
  const borin = await chatter(chat.stack, DEMO.borin);
  await withOverlay(t, chat.suite, { storage }, async (overlay) => {
    const { page } = overlay;
    await waitForLive(overlay);
    const text = `live ${randomUUID().slice(0, 8)}`;
    const id = await borin.post(text);
    const line = await waitForChat(overlay, text);
    assert.deepEqual(line, { author: 'Borin ', text, messageId: String(id) });

    // The view answers nothing for the next message.
    await page.route(/\/rest\/v1\/message_feed\?.*id=eq\./, (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: '[]' }),
    );
    const raw = `raw ${randomUUID().slice(0, 8)}`;
    const rawId = await borin.post(raw);
    const rawLine = await waitForChat(overlay, raw);
    assert.deepEqual(rawLine, { author: 'Unknown ', text: raw, messageId: String(rawId) });
    const userId = await page.$eval(`.msg-author[data-message-id="${rawId}"]`, (el) => el.dataset.userId);
    assert.equal(userId, DEMO.borin.id);
    await page.unroute(/\/rest\/v1\/message_feed\?.*id=eq\./);

    // A third one shows that each arrives once, in order.
    const last = `after ${randomUUID().slice(0, 8)}`;
    await borin.post(last);
    await waitForChat(overlay, last);
    const texts = (await chatLines(page)).map((l) => l.text);
    assert.deepEqual(texts.slice(-3), [text, raw, last]);
    assert.equal(texts.filter((t2) => t2 === text).length, 1);
  });
});

function scrollState(page) {
  return page.evaluate(() => {
    const list = document.getElementById('messages');
    const jump = document.getElementById('jump-latest');
    return {
      fromEnd: list.scrollHeight - list.scrollTop - list.clientHeight,
      top: list.scrollTop,
      jumpVisible: jump.classList.contains('is-visible') && getComputedStyle(jump).display !== 'none',
      ariaHidden: jump.getAttribute('aria-hidden'),
    };
  });
}

// Adds a system line the quick way a player can: choosing a channel that is
// coming soon.
function chooseChannel(page, value) {
  return page.evaluate((v) => {
    const select = document.getElementById('channel-select');
    select.value = v;
    select.dispatchEvent(new Event('change', { bubbles: true }));
  }, value);
}

const SOON = 'That channel is coming soon. Staying in #global for now.';

test('feed: following the newest line, the jump control, and the channel selector', async (t) => {
  await withOverlay(t, chat.suite, { storage }, async (overlay) => {
    const { page } = overlay;
    await waitForLive(overlay);
    const settled = (what, check) => overlay.waitFor(async () => check(await scrollState(page)), what);
    await settled('the list at its end', (s) => s.fromEnd <= 5 && !s.jumpVisible && s.ariaHidden === 'true');

    // Lines added in a burst keep the view at the end: the page's own glide
    // never counts as the player leaving.
    for (let i = 0; i < 8; i += 1) await chooseChannel(page, 'wow-classic-pvp');
    await settled('the end after a burst', (s) => s.fromEnd <= 5);
    assert.equal((await scrollState(page)).jumpVisible, false);

    // The player scrolls up: new lines leave the view where it is.
    await page.hover('#messages');
    await page.mouse.wheel(0, -400);
    await settled('the player away from the end', (s) => s.fromEnd > 5 && s.jumpVisible && s.ariaHidden === 'false');
    const { top } = await scrollState(page);
    await chooseChannel(page, 'lol-aram');
    assert.equal((await scrollState(page)).top, top);

    // Back to within 5 px: following again.
    await page.mouse.wheel(0, 2000);
    await settled('following again', (s) => s.fromEnd <= 5 && !s.jumpVisible);
    await chooseChannel(page, 'wow-retail-pve');
    await settled('the new line in view', (s) => s.fromEnd <= 5);

    // The jump control brings the end back and hides itself.
    await page.mouse.wheel(0, -400);
    await settled('the jump control', (s) => s.jumpVisible);
    await page.click('#jump-latest');
    await settled('the end after the jump', (s) => s.fromEnd <= 5 && !s.jumpVisible && s.ariaHidden === 'true');

    // Every channel but global bounces back with its line.
    const soonCount = (await systemLines(page)).filter((line) => line === SOON).length;
    for (const value of ['wow-classic-global', '#lol-soloq', 'nonsense']) {
      await chooseChannel(page, value);
      assert.equal(await page.inputValue('#channel-select'), 'global', value);
    }
    assert.equal((await systemLines(page)).filter((line) => line === SOON).length, soonCount + 3);

    // Global itself reloads the feed and subscribes anew.
    await chooseChannel(page, 'global');
    await waitForLine(overlay, 'Connected. Showing latest messages.');
    await waitForLive(overlay);
    const shown = await systemLines(page);
    assert.equal(shown[0], 'Loading #global…');
    assert.ok(!shown.includes(SOON));
    assert.equal((await chatLines(page)).length, 50);
  });
});
