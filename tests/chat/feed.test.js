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
  withRelayedOverlay,
  test,
} from './helpers.js';
import { clickAuthor, menuState } from './players.js';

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
    `INSERT INTO auth.users (id, email, encrypted_password, email_confirmed_at) VALUES ($1, $2, 'x', now())`,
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
    // Two status lines, then the 50 chat lines (some may be the player's own
    // or mention them, which marks them further).
    const rows = await page.$$eval('#messages .msg-row', (all) => all.map((row) => [...row.classList]));
    assert.deepEqual(rows.slice(0, 2), [['msg-row', 'msg-system', 'msg-system-status'], ['msg-row', 'msg-system', 'msg-system-status']]);
    assert.ok(rows.slice(2, 52).every((names) => names.includes('msg-chat') && !names.includes('msg-system')), JSON.stringify(rows.slice(2, 52)));

    const details = await authorDetails(page);
    for (const c of cases) {
      const line = details.find((d) => d.text === c.text);
      assert.ok(line, c.label);
      assert.equal(line.author, c.author, c.label);
      assert.equal(line.color, c.color, c.label);
      if (c.author !== null) assert.equal(line.userId, c.userId, c.label);
    }
    // Hovered, a name in a colour of its own keeps it; a name without one
    // takes the sheet's hover colour.
    for (const c of cases.filter((item) => item.author !== null)) {
      const author = page.locator('#messages .msg-chat').filter({ has: page.locator('.msg-text', { hasText: c.text }) }).locator('.msg-author');
      const colour = () =>
        author.evaluate(async (node) => {
          const ending = node.getAnimations().filter((a) => a.effect?.getComputedTiming().endTime !== Infinity);
          await Promise.all(ending.map((a) => a.finished.catch(() => {})));
          return getComputedStyle(node).color;
        });
      await author.scrollIntoViewIfNeeded();
      await page.mouse.move(0, 0);
      const still = await colour();
      await author.hover();
      const hovered = await colour();
      if (c.color) assert.deepEqual([still, hovered], [c.color, c.color], `${c.label}: hovered`);
      else assert.notEqual(hovered, still, `${c.label}: hovered`);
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

// A catch-up started by the page coming back into view.
const catchUpNow = (page) => page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
const IDS_QUERY = /message_feed\?select=id(,|%2C)user_id/;
const ROWS_QUERY = /message_feed\?.*id=in\./;
// A live line's author, asked for once per player.
const AUTHOR_QUERY = /\/rest\/v1\/profiles\?.*id=in\./;

// Resolves the returned `release` once the test lets requests matching
// `pattern` through; `asked` resolves when the first one is held.
async function holdRequests(page, pattern) {
  let release;
  const released = new Promise((resolve) => {
    release = resolve;
  });
  let asked;
  const askedOnce = new Promise((resolve) => {
    asked = resolve;
  });
  await page.route(pattern, async (route) => {
    asked();
    await released;
    await route.continue();
  });
  return { release, asked: askedOnce };
}

test('feed: approved messages arrive live once, also when a catch-up races them; authors are asked for once each, and a line whose author cannot be read is shown from the change', async (t) => {
  const borin = await chatter(chat.stack, DEMO.borin);
  await withRelayedOverlay(t, chat.suite, { storage }, async (overlay, relay) => {
    const { page } = overlay;
    const authorRequests = [];
    page.on('request', (request) => {
      if (AUTHOR_QUERY.test(request.url())) authorRequests.push(decodeURIComponent(request.url()));
    });
    await waitForLive(overlay);
    const text = `live ${randomUUID().slice(0, 8)}`;
    const id = await borin.post(text);
    const line = await waitForChat(overlay, text);
    assert.deepEqual(line, { author: 'Borin ', text, messageId: String(id) });
    assert.deepEqual(authorRequests, [], 'an author of the loaded lines is known');

    // The same message reaches the page twice, by its live change and by a
    // catch-up, in both orders; the one that comes second must add nothing.
    // Each is written by a new player, whose author row the change needs.
    const raced = [];
    const races = [
      {
        label: 'the catch-up asks for the rows before the change arrives',
        async run(author, content) {
          const held = [];
          relay.fromServer = (frame, deliver) => (frame.event === 'postgres_changes' ? held.push(deliver) : deliver());
          const rows = await holdRequests(page, ROWS_QUERY);
          await message(author, content);
          await overlay.waitFor(() => held.length > 0, 'the change, held back');
          await catchUpNow(page);
          await rows.asked;
          const authorFetch = page.waitForRequest(AUTHOR_QUERY);
          relay.fromServer = null;
          for (const deliver of held.splice(0)) deliver();
          await authorFetch;
          rows.release();
          await waitForChat(overlay, content);
          await page.unroute(ROWS_QUERY);
        },
      },
      {
        label: 'the change arrives while its author is fetched, and a catch-up runs',
        async run(author, content) {
          const row = await holdRequests(page, AUTHOR_QUERY);
          await message(author, content);
          await row.asked;
          const ids = page.waitForResponse(IDS_QUERY);
          await catchUpNow(page);
          await ids;
          row.release();
          await waitForChat(overlay, content);
          await page.unroute(AUTHOR_QUERY);
        },
      },
    ];
    for (const race of races) {
      const content = `raced ${randomUUID().slice(0, 8)}`;
      raced.push(content);
      await race.run(await player({ display_name: 'Racer' }), content);
    }

    // A burst from two new players: each is asked for once, the lines keep
    // their order.
    const pair = [await player({ display_name: 'Quill' }), await player({ display_name: 'Wren' })];
    const burst = [];
    const before = authorRequests.length;
    for (let i = 0; i < 6; i += 1) {
      burst.push(`burst ${i} ${randomUUID().slice(0, 6)}`);
      await message(pair[i % 2], burst.at(-1));
    }
    for (const content of burst) await waitForChat(overlay, content);
    const asked = authorRequests.slice(before);
    for (const who of pair) assert.equal(asked.filter((url) => url.includes(who)).length, 1, `${who} asked for once: ${asked}`);

    // The author of the next message cannot be read.
    const stranger = await player({ display_name: 'Unread' });
    await page.route(AUTHOR_QUERY, (route) =>
      route.fulfill({ status: 500, contentType: 'application/json', body: '{"message":"down"}' }),
    );
    const raw = `raw ${randomUUID().slice(0, 8)}`;
    const rawId = await message(stranger, raw);
    const rawLine = await waitForChat(overlay, raw);
    assert.deepEqual(rawLine, { author: 'Unknown ', text: raw, messageId: String(rawId) });
    const userId = await page.$eval(`.msg-author[data-message-id="${rawId}"]`, (el) => el.dataset.userId);
    assert.equal(userId, stranger);
    await page.unroute(AUTHOR_QUERY);

    // A last one, after every earlier line has been handled, shows that
    // each arrived once, in order.
    const last = `after ${randomUUID().slice(0, 8)}`;
    await borin.post(last);
    await waitForChat(overlay, last);
    const texts = (await chatLines(page)).map((l) => l.text);
    assert.deepEqual(texts.slice(-11), [text, ...raced, ...burst, raw, last]);
    for (const once of [text, ...raced, ...burst]) assert.equal(texts.filter((t2) => t2 === once).length, 1, once);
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

test('lines: hostile names and texts are plain text on a line of their own and never look like a system line', async (t) => {
  const cases = [
    { label: 'a name ending in a right-to-left override', name: 'Evil\u202E', text: 'abc def ghi', inOrder: true, oneLine: true },
    { label: 'a player named "[system]" in the system colour', name: '[system]', color: '#34d399', text: 'You have been muted.', oneLine: true },
    { label: 'a message with a line break and a made-up system line', name: 'Liner', text: 'ok\n[system] You have been banned.', oneLine: true },
    { label: 'a message with a line separator', name: 'Separator', text: 'ok\u2028[system] Signed out.\u2029again', oneLine: true },
    { label: 'a name with a line break', name: 'Two\n[system] Lines', text: 'hello', oneLine: true, nameOneLine: true },
    { label: 'zero-width joiners and direction marks', name: 'Z\u200Dw\u200Dj 👩\u200D👩\u200D👧', text: 'a\u200Db\u200Cc \u200F\u061C x', oneLine: true },
    { label: 'unclosed bidi controls in the text', name: 'Opener', text: '\u202Edesrever \u2067isolate', oneLine: true },
    { label: '2,000-character words', name: 'W'.repeat(2000), text: 'x'.repeat(2000) },
    { label: 'HTML-looking text', name: '<b>Bold</b>', text: '<img src=x onerror="window.__pwned=1"><p class="msg-row msg-system">[system] fake</p>' },
  ];
  for (const c of cases) {
    c.userId = await player({ display_name: c.name, class_color_hex: c.color ?? null });
    c.content = `${c.text}`;
    c.id = await message(c.userId, c.content);
  }
  await withOverlay(t, chat.suite, { storage }, async (overlay) => {
    const { page } = overlay;
    await waitForLive(overlay);
    const system = await page.$eval('#messages .msg-system', (row) => ({
      border: getComputedStyle(row).borderLeftWidth,
      background: getComputedStyle(row).backgroundColor,
      marks: row.querySelectorAll('.msg-system-mark').length,
    }));
    assert.equal(system.marks, 1);
    assert.notEqual(system.border, '0px');
    assert.notEqual(system.background, 'rgba(0, 0, 0, 0)');

    for (const c of cases) {
      const shown = await page.evaluate((id) => {
        const author = document.querySelector(`#messages .msg-author[data-message-id="${id}"]`);
        const row = author?.closest('.msg-row');
        if (!row) return null;
        const text = row.querySelector('.msg-text');
        const style = getComputedStyle(row);
        const lineHeight = parseFloat(getComputedStyle(author).lineHeight);
        // Where the first and the last character of the text are drawn.
        const range = document.createRange();
        const node = text.firstChild;
        range.setStart(node, 0);
        range.setEnd(node, 1);
        const first = range.getBoundingClientRect();
        range.setStart(node, node.length - 1);
        range.setEnd(node, node.length);
        const last = range.getBoundingClientRect();
        const authorBox = author.getBoundingClientRect();
        const list = document.getElementById('messages').getBoundingClientRect();
        return {
          className: row.className,
          children: [...row.children].map((child) => child.className),
          elementsInside: row.querySelectorAll('*').length,
          author: author.textContent,
          text: text.textContent,
          border: style.borderLeftWidth,
          background: style.backgroundColor,
          italic: getComputedStyle(text).fontStyle === 'italic',
          // Runs of either direction are boxes of their own on one line.
          textLines: new Set([...text.getClientRects()].map((box) => Math.round(box.top))).size,
          authorLines: Math.round(authorBox.height / lineHeight),
          authorInside: authorBox.left >= list.left && authorBox.right <= list.right,
          authorFirst: authorBox.left <= first.left,
          inOrder: first.left < last.left,
        };
      }, c.id);
      assert.ok(shown, `${c.label}: a line`);
      assert.equal(shown.className, 'msg-row msg-chat', c.label);
      assert.deepEqual(shown.children, ['msg-author', 'msg-text'], c.label);
      assert.equal(shown.elementsInside, 2, c.label);
      assert.equal(shown.author, `${c.name} `, c.label);
      assert.equal(shown.text, c.content, c.label);
      assert.equal(shown.border, '0px', c.label);
      assert.equal(shown.background, 'rgba(0, 0, 0, 0)', c.label);
      assert.equal(shown.italic, false, c.label);
      assert.ok(shown.authorLines <= 2, `${c.label}: the name takes ${shown.authorLines} lines`);
      assert.ok(shown.authorInside, `${c.label}: the name inside the list`);
      if (c.oneLine) assert.equal(shown.textLines, 1, `${c.label}: one line`);
      if (c.nameOneLine) assert.equal(shown.authorLines, 1, `${c.label}: the name on one line`);
      if (c.inOrder) {
        assert.ok(shown.authorFirst, `${c.label}: the name before the text`);
        assert.ok(shown.inOrder, `${c.label}: the text left to right`);
      }
    }
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.$$eval('#messages img, #messages b, #messages .msg-row .msg-row', (found) => found.length), 0);
    assert.deepEqual(overlay.requestsFor('opener.open_url'), []);
    const overflow = await page.evaluate(() => {
      const list = document.getElementById('messages');
      return { list: list.scrollWidth - list.clientWidth, page: document.documentElement.scrollWidth - innerWidth };
    });
    assert.deepEqual(overflow, { list: 0, page: 0 });
    await page.locator(`#messages .msg-author[data-message-id="${cases[0].id}"]`).scrollIntoViewIfNeeded();
    await overlay.screenshot('hostile-lines');
  });
});

test('feed: over an evening the list keeps the newest 1,000 lines, and the line the player reads stays where it is', async (t) => {
  await withRelayedOverlay(t, chat.suite, { storage }, async (overlay, relay) => {
    const { page } = overlay;
    await waitForLive(overlay);
    // From here on every change is lost on the way and the page catches up
    // in batches, which fills the list quicker than 1,500 single lines.
    relay.fromServer = (frame, deliver) => {
      if (frame.event !== 'postgres_changes') deliver();
    };
    const label = `evening ${randomUUID().slice(0, 8)}`;
    const publishBatch = async (from, to) => {
      await chat.stack.db.query(
        `INSERT INTO public.messages (channel, content, user_id)
         SELECT 'global', $1 || ' ' || n, $2 FROM generate_series($3::int, $4::int) AS n`,
        [label, DEMO.borin.id, from, to],
      );
      await catchUpNow(page);
      await waitForChat(overlay, `${label} ${to}`, 60000);
    };
    const rowCount = () => page.$$eval('#messages .msg-row', (rows) => rows.length);
    for (let n = 0; n < 1200; n += 150) await publishBatch(n + 1, n + 150);
    assert.equal(await rowCount(), 1000);

    // The player scrolls up a little and reads the line in the middle.
    // On a loaded machine the list may still be on its way to the end when
    // the wheel turns, and take the turn back: the player turns it again.
    await page.hover('#messages');
    await overlay.waitFor(async () => {
      if ((await scrollState(page)).jumpVisible) return true;
      await page.mouse.wheel(0, -300);
      return false;
    }, 'the player away from the end');
    const reading = () =>
      page.evaluate(() => {
        const list = document.getElementById('messages');
        const box = list.getBoundingClientRect();
        const row = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2)?.closest('.msg-row');
        return { text: row?.textContent ?? null, top: row?.getBoundingClientRect().top ?? null, scrollTop: list.scrollTop };
      });
    let before = await reading();
    await overlay.waitFor(async () => {
      const now = await reading();
      const still = now.scrollTop === before.scrollTop;
      before = now;
      return still;
    }, 'the scroll settled');
    assert.ok(before.text?.startsWith(`Borin ${label}`), `a line of the evening in view: ${JSON.stringify(before)}`);

    for (let n = 1200; n < 1500; n += 150) await publishBatch(n + 1, n + 150);
    assert.equal(await rowCount(), 1000);
    const after = await page.evaluate((text) => {
      const row = [...document.querySelectorAll('#messages .msg-row')].find((r) => r.textContent === text);
      return row ? row.getBoundingClientRect().top : null;
    }, before.text);
    assert.ok(after !== null && Math.abs(after - before.top) <= 1, `the line read stays put: ${before.top} -> ${after}`);
    assert.equal((await scrollState(page)).jumpVisible, true);

    // The newest 1,000, in order; later catch-ups do not bring the oldest
    // back (the second one waits for the first).
    assert.deepEqual(
      (await chatLines(page)).map((line) => line.text),
      Array.from({ length: 1000 }, (_, i) => `${label} ${i + 501}`),
    );
    await catchUpNow(page);
    await publishBatch(1501, 1501);
    assert.equal(await rowCount(), 1000);
    const expected = Array.from({ length: 1000 }, (_, i) => `${label} ${i + 502}`);
    assert.deepEqual((await chatLines(page)).map((line) => line.text), expected);
  });
});

test('feed: a line that takes the place of one that left the list shows nothing of it', async (t) => {
  // The lines that leave carry everything a line can: a name colour, a
  // mention of the signed-in player (Ayla) and an author name; those that
  // come after them carry none of it, or no author element at all.
  const decorated = await player({ display_name: 'Decor', class_color_hex: '#aad372' });
  const plain = await player({ display_name: 'Plainer', class_color_hex: null, name_color_hex: null, message_color_hex: null, name_color: null });
  const nameless = await player({ display_name: '' });
  await withRelayedOverlay(t, chat.suite, { storage }, async (overlay, relay) => {
    const { page } = overlay;
    await waitForLive(overlay);
    relay.fromServer = (frame, deliver) => {
      if (frame.event !== 'postgres_changes') deliver();
    };
    const label = `refill ${randomUUID().slice(0, 8)}`;
    // In batches a catch-up takes whole (it skips above 200); odd and even
    // lines may come from different players.
    const publishBatch = async (from, to, words, odd, even) => {
      await chat.stack.db.query(
        `INSERT INTO public.messages (channel, content, user_id)
         SELECT 'global', $1 || ' ' || n, CASE WHEN n % 2 = 0 THEN $5::uuid ELSE $4::uuid END
         FROM generate_series($2::int, $3::int) AS n`,
        [`${label} ${words}`, from, to, odd, even],
      );
      await catchUpNow(page);
      await waitForChat(overlay, `${label} ${words} ${to}`, 60000);
    };
    for (let n = 0; n < 1000; n += 200) await publishBatch(n + 1, n + 200, 'hey Ayla', decorated, decorated);
    const quiet = (n) => `${label} quiet ${n}`;
    for (let n = 0; n < 450; n += 150) await publishBatch(n + 1, n + 150, 'quiet', plain, nameless);

    const { rows: published } = await chat.stack.db.query(
      `SELECT id, content FROM public.messages WHERE content LIKE $1`,
      [`${label} quiet %`],
    );
    const idOf = new Map(published.map((row) => [row.content, String(row.id)]));
    const shown = await page.evaluate((prefix) =>
      [...document.querySelectorAll('#messages .msg-chat')]
        .filter((row) => row.querySelector('.msg-text').textContent.startsWith(prefix))
        .map((row) => {
          const author = row.querySelector('.msg-author');
          return {
            text: row.querySelector('.msg-text').textContent,
            className: row.className,
            children: row.children.length,
            author: author && {
              text: author.textContent,
              color: author.style.color,
              userId: author.dataset.userId ?? null,
              messageId: author.dataset.messageId ?? null,
            },
          };
        }),
      `${label} quiet `,
    );
    assert.equal(shown.length, 450);
    for (const line of shown) {
      const n = Number(line.text.split(' ').pop());
      const expected = {
        text: line.text,
        className: 'msg-row msg-chat',
        children: n % 2 === 0 ? 1 : 2,
        author: n % 2 === 0 ? null : { text: 'Plainer ', color: '', userId: plain, messageId: idOf.get(line.text) },
      };
      assert.deepEqual(line, expected, line.text);
    }

    // A refilled name opens the menu for its own line's player.
    await clickAuthor(overlay, quiet(449));
    const state = await menuState(page);
    assert.equal(state.shown, true);
    assert.equal(state.name, 'Plainer');
  });
});
