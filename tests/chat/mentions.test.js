// Lines that name the signed-in player (Dex) are marked, and the name in
// them; a name inside a longer word, and the player's own lines, are not;
// the player's own lines are set apart. Every line shows when it was
// published, in the player's time zone: on hover, or always when asked. The
// list is a polite live region.

import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { DEMO, startChatSuite, storedSession, waitForChat, waitForLive, withOverlay, test } from './helpers.js';
import { fixtureMessage } from './players.js';

let chat;
let storage;
before(async () => {
  chat = await startChatSuite();
  storage = await storedSession(chat.stack, DEMO.dex);
});
after(async () => {
  await chat?.stop();
});

// [text, names Dex]
const TEXTS = [
  ['Dex', true],
  ['hi dex!', true],
  ['@Dex look at this', true],
  ['DEX? where', true],
  ['thanks,@dex.', true],
  ['(dex) and borin', true],
  ['Dexna is here', false],
  ['Kdex wins', false],
  ['dex_fan says hi', false],
  ['dex2 joined', false],
  ['Dexé', false],
  ['éDex', false],
  ['d e x', false],
  ['index and dexterity', false],
  ['nobody at all', false],
];

test('mentions: whole-word names, with or without @, any case, are marked; longer words and own lines are not', async (t) => {
  const stamp = Date.now().toString(36);
  for (const [text] of TEXTS) await fixtureMessage(chat.stack, DEMO.borin.id, `${text} ${stamp}`);
  await fixtureMessage(chat.stack, DEMO.dex.id, `I am Dex ${stamp}`);

  await withOverlay(t, chat.suite, { storage }, async (overlay) => {
    const { page } = overlay;
    await waitForLive(overlay);
    await waitForChat(overlay, `I am Dex ${stamp}`);
    const marked = await page.evaluate(() =>
      Object.fromEntries(
        [...document.querySelectorAll('#messages .msg-chat')].map((row) => [
          row.querySelector('.msg-text').textContent,
          row.classList.contains('msg-mention'),
        ]),
      ),
    );
    for (const [text, expected] of TEXTS) assert.equal(marked[`${text} ${stamp}`], expected, text);
    assert.equal(marked[`I am Dex ${stamp}`], false, 'their own line');
    // The name itself is marked, as written, wherever it stands.
    const names = await page.evaluate(() =>
      Object.fromEntries(
        [...document.querySelectorAll('#messages .msg-chat')].map((row) => [
          row.querySelector('.msg-text').textContent,
          [...row.querySelectorAll('.msg-text mark.msg-mention-name')].map((mark) => mark.textContent),
        ]),
      ),
    );
    assert.deepEqual(names[`@Dex look at this ${stamp}`], ['@Dex']);
    assert.deepEqual(names[`thanks,@dex. ${stamp}`], ['@dex']);
    assert.deepEqual(names[`DEX? where ${stamp}`], ['DEX']);
    assert.deepEqual(names[`Dexna is here ${stamp}`], []);
    assert.deepEqual(names[`I am Dex ${stamp}`], []);
    // Their own line is set apart; another player's is not.
    const own = (content) => page.locator('#messages .msg-chat', { hasText: content }).evaluate((row) => row.classList.contains('msg-own'));
    assert.equal(await own(`I am Dex ${stamp}`), true);
    assert.equal(await own(`nobody at all ${stamp}`), false);

    // A mention that arrives live is marked too, and looks unlike a plain line.
    await fixtureMessage(chat.stack, DEMO.cyra.id, `live ping @dex ${stamp}`);
    await waitForChat(overlay, `live ping @dex ${stamp}`);
    const live = page.locator('#messages .msg-chat', { hasText: `live ping @dex ${stamp}` });
    assert.equal(await live.evaluate((row) => row.classList.contains('msg-mention')), true);
    // It brings a faded overlay back to full opacity for a while.
    assert.equal(await page.evaluate(() => document.body.dataset.mentioned), '1');
    const look = (row) => getComputedStyle(row).backgroundColor;
    const plain = page.locator('#messages .msg-chat', { hasText: `nobody at all ${stamp}` });
    assert.notEqual(await live.evaluate(look), await plain.evaluate(look));

    assert.equal(await page.getAttribute('#messages', 'role'), 'log');
    assert.equal(await page.getAttribute('#messages', 'aria-live'), 'polite');
  });
});

// The time a browser in `timeZone` shows for `date` (en-US, as the page's).
const clock = (date, timeZone) => new Intl.DateTimeFormat('en-US', { timeZone, hour: '2-digit', minute: '2-digit' }).format(date);

test('times on lines: in the player\'s time zone, on hover; always once the setting is on, and still after a restart', async (t) => {
  const timeZone = 'Asia/Kolkata';
  const stamp = Date.now().toString(36);
  const before = new Date();
  const { content } = await fixtureMessage(chat.stack, DEMO.borin.id, `what time is it ${stamp}`);
  const after = new Date(Date.now() + 1000);
  const expected = new Set([clock(before, timeZone), clock(after, timeZone)]);
  const { rows: [old] } = await chat.stack.db.query(
    `INSERT INTO public.messages (channel, content, user_id, created_at) VALUES ('global', $1, $2, now() - interval '3 days') RETURNING created_at`,
    [`three days ago ${stamp}`, DEMO.cyra.id],
  );
  await withOverlay(t, chat.suite, { storage, timezoneId: timeZone }, async (overlay) => {
    const { page } = overlay;
    await waitForLive(overlay);
    await waitForChat(overlay, content);
    const row = page.locator('#messages .msg-chat', { hasText: content });
    const shownTime = () => row.evaluate((node) => getComputedStyle(node, '::before').content.replace(/^"|"$/g, ''));
    assert.ok(expected.has(await row.getAttribute('data-time')), `${await row.getAttribute('data-time')} is not ${[...expected]}`);
    // An older line says its day too.
    const oldRow = page.locator('#messages .msg-chat', { hasText: `three days ago ${stamp}` });
    const oldTime = await oldRow.getAttribute('data-time');
    assert.ok(oldTime.endsWith(clock(old.created_at, timeZone)), oldTime);
    assert.notEqual(oldTime, clock(old.created_at, timeZone), 'with its day');
    // The time is no part of the line's text.
    assert.equal(await row.locator('.msg-text').textContent(), content);
    assert.ok(!(await row.textContent()).includes(await row.getAttribute('data-time')));

    await page.mouse.move(1, 1);
    assert.ok(['none', 'normal'].includes(await shownTime()), 'no time without the pointer');
    await row.hover();
    assert.equal(await shownTime(), await row.getAttribute('data-time'), 'the time under the pointer');

    await overlay.openSettings();
    await page.click('label:has(#setting-line-times)');
    await page.mouse.move(1, 1);
    assert.equal(await shownTime(), await row.getAttribute('data-time'), 'the time always, with the setting');
    assert.equal(await overlay.storage('orvane_overlay_line_times'), '1');
    await overlay.reload();
    await waitForChat(overlay, content);
    assert.equal(await shownTime(), await row.getAttribute('data-time'), 'after a restart');
    assert.equal(await page.isChecked('#setting-line-times'), true);
  });
});
