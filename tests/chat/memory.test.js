// When the overlay asks its webview to give memory back, once at least 100
// lines came since the last time: when it is hidden, after 500 lines while the
// player is away from it, and once lines have stopped arriving for a while;
// never while nothing arrives. A host that cannot is asked no more.

import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { DEMO, startChatSuite, storedSession, waitForChat, waitForLive, withOverlay, test } from './helpers.js';

const RELEASE = 'webview.release_memory';
// The page's quiet time: lines stopped arriving this long ago.
const QUIET_MS = 10000;

let chat;
let storage;
before(async () => {
  chat = await startChatSuite();
  storage = await storedSession(chat.stack, DEMO.cyra);
});
after(async () => {
  await chat?.stop();
});

// `count` messages published at once; the last reads `${label} ${count}`.
function publishMany(label, count) {
  return chat.stack.db.query(
    `INSERT INTO public.messages (channel, content, user_id)
     SELECT 'global', $1 || ' ' || n, $2 FROM generate_series(1, $3::int) AS n`,
    [label, DEMO.borin.id, count],
  );
}

// The window's visibility and focus, as the webview reports them to the page.
function setVisibility(page, visible) {
  return page.evaluate((shown) => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (shown ? 'visible' : 'hidden') });
    document.dispatchEvent(new Event('visibilitychange'));
  }, visible);
}
const setWindowFocus = (page, focused) =>
  page.evaluate((on) => window.dispatchEvent(new Event(on ? 'focus' : 'blur')), focused);

const releases = (overlay) => overlay.requestsFor(RELEASE).length;

test('memory: given back on hiding after 100 lines, after 500 lines while away, and when lines stop; never for a handful or while nothing arrives', async (t) => {
  await withOverlay(t, chat.suite, { storage }, async (overlay) => {
    const { page } = overlay;
    const stamp = Date.now().toString(36);
    await waitForLive(overlay);
    await overlay.settle();
    assert.equal(releases(overlay), 0, 'asked while the player looks at the first lines');

    // Hidden with only the start's lines: not worth a collection.
    await setVisibility(page, false);
    await overlay.settle();
    assert.equal(releases(overlay), 0, 'asked on hiding with a handful of lines');
    await setVisibility(page, true);

    // At the overlay: 150 lines wait for quiet, but hiding lets them go at once.
    await publishMany(`look ${stamp}`, 150);
    await waitForChat(overlay, `look ${stamp} 150`, 30000);
    await overlay.settle();
    assert.equal(releases(overlay), 0, 'asked while lines were still arriving at the player');
    const hiddenAt = Date.now();
    await setVisibility(page, false);
    await overlay.waitForRequest(RELEASE, 1);
    assert.ok(Date.now() - hiddenAt < QUIET_MS / 2, 'asked only once the lines had stopped, not on hiding');
    await setVisibility(page, true);

    // Another window in front: after 500 lines, without waiting for them to stop.
    await setWindowFocus(page, false);
    await publishMany(`away ${stamp}`, 500);
    await waitForChat(overlay, `away ${stamp} 500`, 30000);
    const shownAt = Date.now();
    await overlay.waitForRequest(RELEASE, 2);
    assert.ok(Date.now() - shownAt < QUIET_MS / 2, 'asked only once the lines had stopped, not after 500');

    // At the overlay: 150 lines are let go of once nothing has arrived for a while.
    await setWindowFocus(page, true);
    await publishMany(`here ${stamp}`, 150);
    await waitForChat(overlay, `here ${stamp} 150`, 30000);
    await overlay.settle();
    assert.equal(releases(overlay), 2, 'asked while lines were still arriving at the player');
    await overlay.waitForRequest(RELEASE, 3);

    // Then nothing arrives, and nothing is asked: no timer runs meanwhile.
    await new Promise((done) => setTimeout(done, QUIET_MS + 2000));
    await overlay.settle();
    assert.equal(releases(overlay), 3, 'asked again with nothing new');
    await setVisibility(page, false);
    await overlay.settle();
    assert.equal(releases(overlay), 3, 'asked again on hiding with nothing new since');
    await setVisibility(page, true);
  });
});

test('memory: a host that cannot give memory back is told once, and then asked no more', async (t) => {
  const refusal = 'Memory cannot be released: the web process extension is not loaded';
  await withOverlay(t, chat.suite, { storage, answers: { [RELEASE]: { error: refusal } } }, async (overlay) => {
    const { page } = overlay;
    const stamp = Date.now().toString(36);
    await waitForLive(overlay);
    await publishMany(`first ${stamp}`, 150);
    await waitForChat(overlay, `first ${stamp} 150`, 30000);
    await setVisibility(page, false);
    await overlay.waitForRequest(RELEASE, 1);
    await overlay.waitForConsole('[overlay] memory cannot be given back:', 'warning');
    await setVisibility(page, true);

    await setWindowFocus(page, false);
    await publishMany(`refused ${stamp}`, 500);
    await waitForChat(overlay, `refused ${stamp} 500`, 30000);
    await setVisibility(page, false);
    await overlay.settle();
    assert.equal(releases(overlay), 1, 'asked again after the refusal');
    await setVisibility(page, true);
  });
});
