// What arrived while the player was away: hidden by the hotkey and shown
// again, the list gets a divider above the oldest new line that counts the
// new lines and the ones that name the player; the jump control shows the
// count while the player is scrolled up; scrolling up past it or sending
// takes it away. And a list that holds still under a pointer that moved
// over it.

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

function dividerState(page) {
  return page.evaluate(() => {
    const found = document.querySelectorAll('#messages .unread-divider');
    const row = found[0];
    return {
      count: found.length,
      text: row?.textContent ?? null,
      next: row?.nextElementSibling?.querySelector('.msg-text')?.textContent ?? null,
      jump: document.getElementById('jump-latest').textContent,
    };
  });
}

// One press of the show/hide key, with the window in the given state.
async function pressHotkey(overlay, visible) {
  const before = overlay.requestsFor(visible ? 'window.hide' : 'window.show').length;
  overlay.answer('window.is_visible', visible);
  await overlay.fireHotkey({ shortcut: 'Ctrl+Shift+X', id: 1, state: 'Pressed' });
  await overlay.waitForRequest(visible ? 'window.hide' : 'window.show', before + 1);
}

test('unread: a divider counts what arrived while hidden, mentions apart; scrolling up past it or sending removes it', async (t) => {
  await withOverlay(t, chat.suite, { storage }, async (overlay) => {
    const { page } = overlay;
    const stamp = Date.now().toString(36);
    await waitForLive(overlay);
    await fixtureMessage(chat.stack, DEMO.borin.id, `seen ${stamp}`);
    await waitForChat(overlay, `seen ${stamp}`);

    await pressHotkey(overlay, true);
    const away = [`away one ${stamp}`, `away two @dex ${stamp}`, `away three ${stamp}`, `away four Dex ${stamp}`];
    for (const text of away) await fixtureMessage(chat.stack, DEMO.borin.id, text);
    await waitForChat(overlay, away.at(-1));
    assert.equal((await dividerState(page)).count, 0, 'no divider while away');

    await pressHotkey(overlay, false);
    await overlay.waitFor(async () => (await dividerState(page)).count === 1, 'the divider');
    let state = await dividerState(page);
    assert.equal(state.text, '4 new since you looked, 2 mention you');
    assert.equal(state.next, away[0]);
    assert.equal(state.jump, 'Jump to latest', 'following the newest line: no count');

    // Scrolled up a little, the jump control says how many are new.
    await page.hover('#messages');
    await page.mouse.wheel(0, -60);
    await overlay.waitFor(async () => (await dividerState(page)).jump === 'Jump to latest (4 new)', 'the count on the jump control');
    assert.equal((await dividerState(page)).count, 1);

    // Up past it: gone, and the jump control is plain again.
    await page.mouse.wheel(0, -3000);
    await overlay.waitFor(async () => (await dividerState(page)).count === 0, 'the divider gone after scrolling up past it');
    assert.equal((await dividerState(page)).jump, 'Jump to latest');
    await page.click('#jump-latest');

    // Another time away, one line and no mention; sending removes it.
    await pressHotkey(overlay, true);
    await fixtureMessage(chat.stack, DEMO.cyra.id, `later ${stamp}`);
    await waitForChat(overlay, `later ${stamp}`);
    await pressHotkey(overlay, false);
    await overlay.waitFor(async () => (await dividerState(page)).count === 1, 'the second divider');
    state = await dividerState(page);
    assert.equal(state.text, '1 new since you looked');
    assert.equal(state.next, `later ${stamp}`);
    await page.fill('#composer-input', `reply ${stamp}`);
    await page.press('#composer-input', 'Enter');
    await overlay.waitFor(async () => (await dividerState(page)).count === 0, 'the divider gone after sending');
    await waitForChat(overlay, `reply ${stamp}`);

    // Shown again with nothing new: no divider.
    await pressHotkey(overlay, true);
    await pressHotkey(overlay, false);
    await overlay.settle();
    assert.equal((await dividerState(page)).count, 0);
  });
});

function listState(page) {
  return page.evaluate(() => {
    const list = document.getElementById('messages');
    const box = list.getBoundingClientRect();
    const under = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    return {
      top: list.scrollTop,
      fromEnd: list.scrollHeight - list.scrollTop - list.clientHeight,
      holding: list.dataset.holding === '1',
      under: under?.closest('.msg-row')?.textContent ?? null,
      jump: document.getElementById('jump-latest').textContent,
      jumpVisible: document.getElementById('jump-latest').classList.contains('is-visible'),
    };
  });
}

test('hold still: new lines do not move the list under a pointer that moved there; it follows again when the pointer leaves or rests', async (t) => {
  await withOverlay(t, chat.suite, { storage }, async (overlay) => {
    const { page } = overlay;
    const stamp = Date.now().toString(36);
    await waitForLive(overlay);
    await overlay.waitFor(async () => (await listState(page)).fromEnd <= 5, 'the list at its end');

    const box = await page.locator('#messages').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2 - 4);
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await overlay.waitFor(async () => (await listState(page)).holding, 'the list holding still');
    const before = await listState(page);
    // The pointer keeps moving while the lines arrive, as a hand aiming at a
    // name does: on a busy machine the arrivals could outlast a pointer that
    // rested, which ends the hold.
    let nudge = 0;
    const keepMoving = setInterval(() => {
      nudge = 1 - nudge;
      page.mouse.move(box.x + box.width / 2, box.y + box.height / 2 - nudge).catch(() => {});
    }, 500);
    let state;
    const arrived = [`held one ${stamp}`, `held two ${stamp}`, `held three ${stamp}`];
    try {
      for (const text of arrived) await fixtureMessage(chat.stack, DEMO.borin.id, text);
      await waitForChat(overlay, arrived.at(-1));
      state = await listState(page);
    } finally {
      clearInterval(keepMoving);
    }
    assert.equal(state.top, before.top, 'the list did not move');
    assert.equal(state.under, before.under, 'the same line under the pointer');
    assert.ok(state.fromEnd > 5, 'the new lines are below the view');
    assert.equal(state.jumpVisible, true);
    assert.equal(state.jump, 'Jump to latest (3 new)');

    // The pointer leaves: the list follows the newest line again.
    await page.mouse.move(box.x + box.width / 2, box.y + box.height + 40);
    await overlay.waitFor(async () => {
      const s = await listState(page);
      return !s.holding && s.fromEnd <= 5 && !s.jumpVisible;
    }, 'the list back at its end once the pointer left');

    // A pointer that rests over the list stops holding it after a while.
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await overlay.waitFor(async () => (await listState(page)).holding, 'holding again');
    await overlay.waitFor(async () => !(await listState(page)).holding, 'the hold ended by a resting pointer');
    await fixtureMessage(chat.stack, DEMO.borin.id, `after the rest ${stamp}`);
    await waitForChat(overlay, `after the rest ${stamp}`);
    await overlay.waitFor(async () => (await listState(page)).fromEnd <= 5, 'the newest line in view under a resting pointer');
    state = await listState(page);
    assert.equal(state.jumpVisible, false);
  });
});
