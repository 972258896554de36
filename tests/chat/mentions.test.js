// Lines that name the signed-in player (Dex) are marked; a name inside a
// longer word, and the player's own lines, are not. The list is a polite
// live region.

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
