// The player menu against the stand-in: where it opens, the block state and
// the block toggle with the rows they write, reporting, and what closes it.

import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  DEMO,
  STORAGE_KEY,
  chatLines,
  startChatSuite,
  storedSession,
  systemLines,
  waitForChat,
  waitForLine,
  waitForLive,
  withOverlay,
  withRelayedOverlay,
  test,
} from './helpers.js';
import { signedIn } from '../../devstack/test-support/helpers.js';
import {
  blockRows,
  clickAuthor,
  editFeedRows,
  fixtureMessage,
  fixturePlayer,
  cardState,
  menuState,
  openCard,
  openMenu,
  placeAuthor,
  settled,
} from './players.js';

let chat;
let storage;
before(async () => {
  chat = await startChatSuite();
  storage = await storedSession(chat.stack, DEMO.ayla);
});
after(async () => {
  await chat?.stop();
});

const ENTRIES = ['Close', 'View Profile', 'Add Friend (soon)', 'Whisper (soon)', 'Block user', 'Report'];

test('menu: placed by the name, kept inside the viewport, counted as 240x190', async (t) => {
  const author = await fixturePlayer(chat.stack, { display_name: 'Placed' });
  const { content } = await fixtureMessage(chat.stack, author);
  // Name at (left, top) in a viewport; `left`/`top` of the menu expected from
  // the name's anchor (centre x, bottom y), or fixed where the rules pin it.
  const cases = [
    { label: 'room all around: centred below', viewport: { width: 400, height: 560 }, at: [170, 100], left: (a) => a.x - 120, top: (a) => a.y + 10 },
    { label: 'near the right edge of 400 px', viewport: { width: 400, height: 560 }, at: [340, 100], left: () => 148, top: (a) => a.y + 10 },
    { label: 'near the left edge', viewport: { width: 400, height: 560 }, at: [2, 100], left: () => 12, top: (a) => a.y + 10 },
    { label: '100 px above the bottom: above the name', viewport: { width: 400, height: 560 }, bottom: 100, left: (a) => a.x - 120, top: (a) => a.y - 200 },
    { label: 'a viewport under 212 px high: top 12', viewport: { width: 400, height: 200 }, at: [170, 80], left: (a) => a.x - 120, top: () => 12 },
    { label: 'narrower than 264 px: the right edge wins', viewport: { width: 250, height: 560 }, at: [2, 100], left: () => 250 - 252, top: (a) => a.y + 10 },
  ];
  await withOverlay(t, chat.suite, { storage }, async (overlay) => {
    const { page } = overlay;
    await waitForLive(overlay);
    for (const c of cases) {
      await page.setViewportSize(c.viewport);
      const [left, top] = c.at ?? [170, 0];
      let anchor = await placeAuthor(page, content, left, top);
      if (c.bottom !== undefined) anchor = await placeAuthor(page, content, left, c.viewport.height - c.bottom - (anchor.y - top));
      if (c.bottom !== undefined) assert.equal(Math.round(anchor.y), c.viewport.height - c.bottom, c.label);
      await clickAuthor(overlay, content);
      const state = await menuState(page);
      assert.equal(state.shown, true, c.label);
      assert.equal(state.name, 'Placed', c.label);
      assert.ok(Math.abs(parseFloat(state.left) - c.left(anchor)) < 0.01, `${c.label}: left ${state.left}, expected ${c.left(anchor)}`);
      assert.ok(Math.abs(parseFloat(state.top) - c.top(anchor)) < 0.01, `${c.label}: top ${state.top}, expected ${c.top(anchor)}`);
    }
  });
});

test('block state and toggle: the lookup, unblock and block write their rows and lines; refusals and missing ids', async (t) => {
  const me = DEMO.ayla.id;
  const blocked = await fixturePlayer(chat.stack, { display_name: 'Already Blocked' });
  const free = await fixturePlayer(chat.stack, { display_name: 'Not Blocked' });
  const refusedUnblock = await fixturePlayer(chat.stack, { display_name: 'Stays Blocked' });
  const lines = {
    blocked: await fixtureMessage(chat.stack, blocked),
    free: await fixtureMessage(chat.stack, free),
    self: await fixtureMessage(chat.stack, me),
    refusedUnblock: await fixtureMessage(chat.stack, refusedUnblock),
    anonymous: await fixtureMessage(chat.stack, null),
  };

  let releaseLookup;
  const lookupHeld = new Promise((resolve) => {
    releaseLookup = resolve;
  });
  await withOverlay(
    t,
    chat.suite,
    {
      storage,
      beforeLoad: async (page) => {
        // The first lookup waits for the test, so the label before the answer can be read.
        let first = true;
        await page.route('**/rest/v1/user_blocks*', async (route) => {
          const request = route.request();
          // The lookup asks about one player; the feed's read of all blocks
          // at the load passes.
          if (request.method() === 'GET' && request.url().includes('blocked_id=eq.') && first) {
            first = false;
            await lookupHeld;
          }
          if (request.method() === 'DELETE' && request.url().includes(refusedUnblock)) {
            await route.fulfill({
              status: 500,
              contentType: 'application/json',
              body: JSON.stringify({ code: 'XX000', message: 'unblock refused for the test', details: null, hint: null }),
            });
            return;
          }
          await route.fallback();
        });
      },
    },
    async (overlay) => {
      const { page } = overlay;
      await waitForLive(overlay);
      // Blocked on another device after this page read the blocks: their
      // lines are shown, and the menu finds the block.
      for (const them of [blocked, refusedUnblock]) {
        await chat.stack.db.query('INSERT INTO public.user_blocks (blocker_id, blocked_id) VALUES ($1, $2)', [me, them]);
      }
      const blockItem = () => page.locator('#orvane-user-menu > button:nth-of-type(4)');
      const waitForState = (state) =>
        overlay.waitFor(async () => (await menuState(page)).block?.state === state, `block state ${state}`);

      // Already blocked: "Block user" until the lookup answers, then "Unblock user".
      await openMenu(overlay, lines.blocked.content);
      let state = await menuState(page);
      assert.deepEqual(state.entries, ENTRIES);
      assert.deepEqual(state.block, { label: 'Block user', state: null, disabled: false });
      releaseLookup();
      await waitForState('blocked');
      assert.equal((await menuState(page)).block.label, 'Unblock user');
      await settled(page);
      await overlay.screenshot('player-menu');
      await blockItem().click();
      await waitForLine(overlay, 'User unblocked.');
      assert.deepEqual(await blockRows(chat.stack, me, blocked), []);
      assert.equal((await menuState(page)).shown, false);

      // Not blocked: blocking writes the row.
      await openMenu(overlay, lines.free.content);
      await waitForState('unblocked');
      await blockItem().click();
      await waitForLine(overlay, 'User blocked.');
      assert.deepEqual(await blockRows(chat.stack, me, free), [{ blocker_id: me, blocked_id: free }]);
      assert.equal((await menuState(page)).shown, false);

      // Refused requests: blocking oneself breaks a rule of the table; the
      // unblock is refused by the server.
      await openMenu(overlay, lines.self.content);
      await waitForState('unblocked');
      await blockItem().click();
      await waitForLine(overlay, 'Failed to block user.');
      await overlay.waitForConsole('Overlay block error:', 'error');
      await openMenu(overlay, lines.refusedUnblock.content);
      await waitForState('blocked');
      await blockItem().click();
      await waitForLine(overlay, 'Failed to unblock user.');
      await overlay.waitForConsole('Overlay unblock error:', 'error');
      assert.equal((await blockRows(chat.stack, me, refusedUnblock)).length, 1);
      assert.equal((await menuState(page)).shown, false);

      // A line without a user id: no lookup, and the toggle says so.
      let lookupRequests = 0;
      page.on('request', (request) => {
        if (request.url().includes('/rest/v1/user_blocks')) lookupRequests += 1;
      });
      await openMenu(overlay, lines.anonymous.content);
      assert.equal((await menuState(page)).name, 'Unknown');
      await blockItem().click();
      await waitForLine(overlay, 'Unable to block this user from overlay.');
      assert.equal(lookupRequests, 0);
      assert.equal((await menuState(page)).shown, false);

      // Signed out meanwhile (the stored session gone): no request is made.
      await openMenu(overlay, lines.free.content);
      await waitForState('blocked');
      await page.evaluate((key) => localStorage.removeItem(key), STORAGE_KEY);
      await blockItem().click();
      await waitForLine(overlay, 'You must be signed in to block users.');
      assert.deepEqual(await blockRows(chat.stack, me, free), [{ blocker_id: me, blocked_id: free }]);

      const texts = await systemLines(page);
      for (const line of ['User unblocked.', 'User blocked.', 'Failed to block user.', 'Failed to unblock user.', 'Unable to block this user from overlay.']) {
        assert.equal(texts.filter((text) => text === line).length, 1, line);
      }
    },
  );
});

test('block rows: a player can never write or remove another player\'s block', async () => {
  const { sb, user } = await signedIn(chat.stack, DEMO.borin.email);
  const victim = await fixturePlayer(chat.stack, { display_name: 'Victim' });
  await chat.stack.db.query('INSERT INTO public.user_blocks (blocker_id, blocked_id) VALUES ($1, $2)', [DEMO.ayla.id, victim]);

  const forged = await sb.from('user_blocks').insert({ blocker_id: DEMO.ayla.id, blocked_id: user.id });
  assert.ok(forged.error, 'a block in another player\'s name is refused');
  assert.deepEqual(await blockRows(chat.stack, DEMO.ayla.id, user.id), []);

  const removed = await sb.from('user_blocks').delete().eq('blocker_id', DEMO.ayla.id).eq('blocked_id', victim).select();
  assert.deepEqual(removed.data ?? [], []);
  assert.equal((await blockRows(chat.stack, DEMO.ayla.id, victim)).length, 1);
  const seen = await sb.from('user_blocks').select('*').eq('blocker_id', DEMO.ayla.id);
  assert.deepEqual(seen.data, [], 'another player\'s blocks are not even visible');
});

test('report: one row with the fixed reason, the menu closed before the request, one line; missing id and no session', async (t) => {
  const author = await fixturePlayer(chat.stack, { display_name: 'Reported' });
  const reported = await fixtureMessage(chat.stack, author);
  const idless = await fixtureMessage(chat.stack, author);
  const menuShownAtRequest = [];
  await withOverlay(
    t,
    chat.suite,
    {
      storage,
      beforeLoad: async (page) => {
        // A row that comes without its id cannot be reported.
        await editFeedRows(page, { [idless.content]: { id: '' } });
        await page.route('**/rest/v1/message_reports*', async (route) => {
          menuShownAtRequest.push(await page.evaluate(() => document.getElementById('orvane-user-menu').style.display));
          await route.fallback();
        });
      },
    },
    async (overlay) => {
      const { page } = overlay;
      await waitForLive(overlay);
      const before = (await systemLines(page)).length;
      await openMenu(overlay, reported.content);
      await page.locator('#orvane-user-menu button', { hasText: 'Report' }).click();
      await waitForLine(overlay, 'Report sent to moderators.');
      assert.deepEqual(menuShownAtRequest, ['none']);
      assert.deepEqual((await systemLines(page)).slice(before), ['Report sent to moderators.']);
      const { rows } = await chat.stack.db.query('SELECT message_id, reporter_id, reason FROM public.message_reports WHERE message_id = $1', [reported.id]);
      assert.deepEqual(rows, [{ message_id: String(reported.id), reporter_id: DEMO.ayla.id, reason: 'Reported from overlay' }]);

      await openMenu(overlay, idless.content);
      await page.locator('#orvane-user-menu button', { hasText: 'Report' }).click();
      await waitForLine(overlay, 'Cannot report this message (missing ID).');

      await page.evaluate((key) => localStorage.removeItem(key), STORAGE_KEY);
      await openMenu(overlay, reported.content);
      await page.locator('#orvane-user-menu button', { hasText: 'Report' }).click();
      await waitForLine(overlay, 'You must be signed in to report messages.');
      assert.equal((await menuState(page)).shown, false);
      assert.equal(menuShownAtRequest.length, 1, 'no request without a session or an id');
      const reports = await chat.stack.db.query('SELECT message_id FROM public.message_reports WHERE message_id = ANY($1)', [[reported.id, idless.id]]);
      assert.equal(reports.rows.length, 1);
    },
  );
});

test('closing: Close, an outside click, Escape and a channel change close it; clicks inside keep it; another name re-opens it', async (t) => {
  const first = await fixturePlayer(chat.stack, { display_name: 'First Author' });
  const second = await fixturePlayer(chat.stack, { display_name: 'Second Author' });
  const one = await fixtureMessage(chat.stack, first);
  const two = await fixtureMessage(chat.stack, second);
  await withOverlay(t, chat.suite, { storage }, async (overlay) => {
    const { page } = overlay;
    await waitForLive(overlay);
    const shown = async () => (await menuState(page)).shown;
    const closers = [
      { label: 'Close', act: () => page.locator('#orvane-user-menu button', { hasText: 'Close' }).click() },
      { label: 'a click outside', act: () => page.click('#composer-input') },
      { label: 'Escape', act: () => page.keyboard.press('Escape') },
      {
        label: 'a channel change',
        act: () =>
          page.evaluate(() => {
            const select = document.getElementById('channel-select');
            select.value = 'global';
            select.dispatchEvent(new Event('change'));
          }),
      },
    ];
    for (const c of closers) {
      await openMenu(overlay, one.content);
      await c.act();
      assert.equal(await shown(), false, c.label);
    }

    await openMenu(overlay, one.content);
    const keepers = [
      { label: 'the header name', selector: '#orvane-user-menu > div:first-child > span' },
      { label: 'the tag', selector: '#orvane-user-menu > div:first-child > div > span' },
      { label: 'the divider', selector: '#orvane-user-menu > div:nth-child(2)' },
      { label: 'Add Friend (soon)', selector: '#orvane-user-menu button:text-is("Add Friend (soon)")' },
      { label: 'Whisper (soon)', selector: '#orvane-user-menu button:text-is("Whisper (soon)")' },
    ];
    for (const k of keepers) {
      await page.click(k.selector, { force: true });
      assert.equal(await shown(), true, k.label);
    }
    await clickAuthor(overlay, two.content);
    const state = await menuState(page);
    assert.equal(state.shown, true);
    assert.equal(state.name, 'Second Author');
    await settled(page);
  });
});

test('blocking hides lines: a block from before sign-in in the loaded, live and caught-up lines; Block and Unblock from the menu at once; card and profile still open', async (t) => {
  const me = DEMO.ayla.id;
  const shady = await fixturePlayer(chat.stack, { display_name: 'Shady' });
  const pest = await fixturePlayer(chat.stack, { display_name: 'Pest' });
  // Made on another device before this sign-in.
  await chat.stack.db.query('INSERT INTO public.user_blocks (blocker_id, blocked_id) VALUES ($1, $2)', [me, shady]);
  const shadyLoaded = await fixtureMessage(chat.stack, shady);
  const pestLoaded = await fixtureMessage(chat.stack, pest);
  await withRelayedOverlay(t, chat.suite, { storage }, async (overlay, relay) => {
    const { page } = overlay;
    await waitForLive(overlay);
    const texts = async () => (await chatLines(page)).map((line) => line.text);
    const hidden = [shadyLoaded.content];
    assert.ok((await texts()).includes(pestLoaded.content));

    // Messages published one after another, then one of Borin's: once his
    // is shown, the page has dealt with every one before it (lines follow
    // the order of the changes, and a catch-up adds them in id order).
    const publish = async (authors, { catchUp = false } = {}) => {
      if (catchUp) {
        relay.fromServer = (frame, deliver) => {
          if (frame.event !== 'postgres_changes') deliver();
        };
      }
      const published = [];
      for (const author of authors) published.push((await fixtureMessage(chat.stack, author)).content);
      const mark = await fixtureMessage(chat.stack, DEMO.borin.id);
      if (catchUp) await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
      await waitForChat(overlay, mark.content);
      relay.fromServer = null;
      return published;
    };
    const cases = [
      { label: 'live', catchUp: false },
      { label: 'caught up', catchUp: true },
    ];
    for (const c of cases) hidden.push(...(await publish([shady], c)));

    // Blocked from the menu, with the card open: the card stays and the
    // player's new lines are not added from then on.
    await openCard(overlay, pestLoaded.content);
    await openMenu(overlay, pestLoaded.content);
    await overlay.waitFor(async () => (await menuState(page)).block?.state === 'unblocked', 'the block state');
    await page.locator('#orvane-user-menu > button:nth-of-type(4)').dispatchEvent('click');
    await waitForLine(overlay, 'User blocked.');
    assert.equal((await cardState(page)).shown, true);
    for (const c of cases) hidden.push(...(await publish([pest], c)));

    // Unblocked from a line of theirs still shown: their new lines come
    // again; what they wrote while blocked stays out, a catch-up included.
    await page.keyboard.press('Escape');
    await openMenu(overlay, pestLoaded.content);
    await overlay.waitFor(async () => (await menuState(page)).block?.state === 'blocked', 'the block state');
    await page.locator('#orvane-user-menu > button:nth-of-type(4)').click();
    await waitForLine(overlay, 'User unblocked.');
    const [liveAgain] = await publish([pest]);
    const [caughtUpAgain] = await publish([pest], { catchUp: true });
    const shown = await texts();
    for (const text of hidden) assert.ok(!shown.includes(text), `hidden: ${text}`);
    for (const text of [pestLoaded.content, liveAgain, caughtUpAgain]) assert.ok(shown.includes(text), `shown: ${text}`);

    // Blocked again: the profile page still opens from the card.
    await page.keyboard.press('Escape');
    await openMenu(overlay, pestLoaded.content);
    await overlay.waitFor(async () => (await menuState(page)).block?.state === 'unblocked', 'the block state');
    await page.locator('#orvane-user-menu > button:nth-of-type(4)').click();
    await waitForLine(overlay, 'User blocked.', { count: 2 });
    await openCard(overlay, pestLoaded.content);
    await page.locator('#orvane-profile-card button', { hasText: 'View full profile' }).click();
    await page.waitForSelector('#profile-frame');
    const address = await page.$eval('#profile-frame', (node) => new URL(node.src));
    assert.equal(address.pathname, '/public-profile.html');
    assert.equal(address.searchParams.get('userId'), pest);
  });
});
