// Lines that name the signed-in player (Ayla) are marked; a name inside a
// longer word, and the player's own lines, are not. The list is a polite
// live region.

import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { DEMO, startChatSuite, storedSession, waitForChat, waitForLive, withOverlay, test } from './helpers.js';

let chat;
let storage;
before(async () => {
  chat = await startChatSuite();
  storage = await storedSession(chat.stack, DEMO.ayla);
});
after(async () => {
  await chat?.stop();
});

async function message(userId, content) {
  await chat.stack.db.query(`INSERT INTO public.messages (channel, content, user_id) VALUES ('global', $1, $2)`, [
    content,
    userId,
  ]);
}

// [text, names Ayla]
const TEXTS = [
  ['Ayla', true],
  ['hi ayla!', true],
  ['@Ayla look at this', true],
  ['AYLA? where', true],
  ['thanks,@ayla.', true],
  ['(ayla) and borin', true],
  ['Aylana is here', false],
  ['Kayla wins', false],
  ['ayla_fan says hi', false],
  ['ayla2 joined', false],
  ['Aylaé', false],
  ['éAyla', false],
  ['a y l a', false],
  ['nobody at all', false],
];

test('mentions: whole-word names, with or without @, any case, are marked; longer words and own lines are not', async (t) => {
  const stamp = Date.now().toString(36);
  for (const [text] of TEXTS) await message(DEMO.borin.id, `${text} ${stamp}`);
  await message(DEMO.ayla.id, `I am Ayla ${stamp}`);

  await withOverlay(t, chat.suite, { storage }, async (overlay) => {
    const { page } = overlay;
    await waitForLive(overlay);
    await waitForChat(overlay, `I am Ayla ${stamp}`);
    const marked = await page.evaluate(() =>
      Object.fromEntries(
        [...document.querySelectorAll('#messages .msg-chat')].map((row) => [
          row.querySelector('.msg-text').textContent,
          row.classList.contains('msg-mention'),
        ]),
      ),
    );
    for (const [text, expected] of TEXTS) assert.equal(marked[`${text} ${stamp}`], expected, text);
    assert.equal(marked[`I am Ayla ${stamp}`], false, 'her own line');

    // A mention that arrives live is marked too, and looks unlike a plain line.
    await message(DEMO.cyra.id, `live ping @ayla ${stamp}`);
    await waitForChat(overlay, `live ping @ayla ${stamp}`);
    const live = page.locator('#messages .msg-chat', { hasText: `live ping @ayla ${stamp}` });
    assert.equal(await live.evaluate((row) => row.classList.contains('msg-mention')), true);
    const look = (row) => getComputedStyle(row).backgroundColor;
    const plain = page.locator('#messages .msg-chat', { hasText: `nobody at all ${stamp}` });
    assert.notEqual(await live.evaluate(look), await plain.evaluate(look));

    assert.equal(await page.getAttribute('#messages', 'role'), 'log');
    assert.equal(await page.getAttribute('#messages', 'aria-live'), 'polite');
  });
});
