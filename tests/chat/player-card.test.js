// The profile card against the stand-in: its lines from the cached feed row,
// where it opens, the way to the full profile and back, and hostile texts.

import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { DEMO, chatter, startChatSuite, storedSession, visibleView, waitForChat, waitForLive, withOverlay, test } from './helpers.js';
import {
  cardState,
  clickAuthor,
  editFeedRows,
  fixtureMessage,
  fixturePlayer,
  menuState,
  openCard,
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

const JOINED = '2025-03-05T12:00:00Z';

test('card lines: the level and title chains, the classic line, the joined date, no row and no user id', async (t) => {
  // columns: the player's profile; edit: values put over the feed row on its
  // way to the page (the typed columns cannot hold them); lines: the card's
  // texts in order between the name and the joined line, which reads the
  // player's joined_at in the locale of the browser (US English).
  const cases = [
    { label: 'level from display_level, title from xp_title', columns: { xp_level: null, display_level: 7, xp_title: 'Seer', title: 'Unused' }, lines: ['Level 7 • Seer', 'ORVANE'] },
    { label: 'a level that is no number ends the chain', columns: { display_level: 9, title: 'Sage' }, edit: { xp_level: 'high' }, lines: ['Sage', 'ORVANE'] },
    { label: 'an empty xp_title ends the title chain', columns: { xp_level: 3, xp_title: '', display_title: 'Hidden' }, lines: ['Level 3', 'ORVANE'] },
    { label: 'neither level nor title: no rank line', columns: {}, lines: ['ORVANE'] },
    { label: 'classic name alone', columns: { classic_name: 'Solo' }, lines: ['ORVANE', 'Solo'] },
    { label: 'classic name and realm', columns: { classic_name: 'Realmy', classic_realm: 'Firemaw' }, lines: ['ORVANE', 'Realmy (Firemaw)'] },
    { label: 'classic region without realm', columns: { classic_name: 'Regio', classic_region: 'US' }, lines: ['ORVANE', 'Regio (US)'] },
    {
      label: 'classic details and realm',
      columns: { classic_name: 'Aylareth', classic_level: 60, classic_race: 'Night Elf', classic_class: 'Hunter', classic_realm: 'Mirage Raceway', classic_region: 'EU' },
      lines: ['ORVANE', 'Aylareth — 60 Night Elf Hunter (Mirage Raceway EU)'],
    },
    { label: 'classic details without realm', columns: { classic_name: 'Borin', classic_level: 45, classic_class: 'Paladin' }, lines: ['ORVANE', 'Borin — 45 Paladin'] },
    { label: 'a joined_at that is no date: no joined line', columns: {}, edit: { joined_at: 'not a date' }, lines: ['ORVANE'], joined: false },
  ];
  const edits = {};
  for (const c of cases) {
    const columns = { display_name: `Card ${cases.indexOf(c)}`, joined_at: JOINED, ...c.columns };
    c.name = columns.display_name;
    c.userId = await fixturePlayer(chat.stack, columns);
    c.message = await fixtureMessage(chat.stack, c.userId);
    if (c.edit) edits[c.message.content] = c.edit;
  }
  const anonymous = await fixtureMessage(chat.stack, null);
  const liveAuthor = await fixturePlayer(chat.stack, { display_name: 'Live Author', xp_level: 50 });

  let failRowFetches = false;
  await withOverlay(
    t,
    chat.suite,
    {
      storage,
      beforeLoad: async (page) => {
        await editFeedRows(page, edits);
        // Once asked to, the author of a live message cannot be read.
        await page.route(/\/rest\/v1\/profiles\?.*id=in\./, (route) => (failRowFetches ? route.abort() : route.fallback()));
      },
    },
    async (overlay) => {
      const { page } = overlay;
      await waitForLive(overlay);
      for (const c of cases) {
        const card = await openCard(overlay, c.message.content);
        const joined = c.joined === false ? [] : ['Joined Orvane: Mar 5, 2025'];
        assert.deepEqual(card.lines, [c.name, ...c.lines, ...joined], c.label);
        assert.equal(card.button, 'View full profile', c.label);
      }
      await settled(page);
      await overlay.screenshot('profile-card');

      // A message by nobody: no user id, so no button.
      const byNobody = await openCard(overlay, anonymous.content);
      assert.deepEqual(byNobody.lines, ['Unknown', 'ORVANE']);
      assert.equal(byNobody.button, null);

      // A live line whose row did not arrive: only the name, the tag and,
      // with the user id of the live event, the button.
      failRowFetches = true;
      const live = await fixtureMessage(chat.stack, liveAuthor);
      const liveCard = await openCard(overlay, live.content);
      assert.deepEqual(liveCard.lines, ['Unknown', 'ORVANE']);
      assert.equal(liveCard.button, 'View full profile');
    },
  );
});

test('card placement: against the name, above it near the bottom, pinned in a narrow viewport; the menu opens under it', async (t) => {
  const author = await fixturePlayer(chat.stack, { display_name: 'Card Place' });
  const other = await fixturePlayer(chat.stack, { display_name: 'Other Author' });
  const { content } = await fixtureMessage(chat.stack, author);
  const second = await fixtureMessage(chat.stack, other);
  const cases = [
    { label: 'room all around', viewport: { width: 420, height: 560 }, at: [180, 60], left: (a) => a.x - 160, top: (a) => a.y + 16 },
    { label: 'near the left edge', viewport: { width: 420, height: 560 }, at: [2, 60], left: () => 16, top: (a) => a.y + 16 },
    { label: '120 px above the bottom: above the name', viewport: { width: 420, height: 560 }, bottom: 120, left: (a) => a.x - 160, top: (a) => a.y - 236 },
    { label: 'narrower than 352 px', viewport: { width: 340, height: 560 }, at: [2, 60], left: () => 340 - 336, top: (a) => a.y + 16 },
  ];
  await withOverlay(t, chat.suite, { storage }, async (overlay) => {
    const { page } = overlay;
    await waitForLive(overlay);
    for (const c of cases) {
      await page.setViewportSize(c.viewport);
      let anchor = await placeAuthor(page, content, ...(c.at ?? [180, 0]));
      if (c.bottom !== undefined) anchor = await placeAuthor(page, content, 180, c.viewport.height - c.bottom - anchor.y);
      const card = await openCard(overlay, content);
      assert.ok(Math.abs(parseFloat(card.left) - c.left(anchor)) < 0.01, `${c.label}: left ${card.left}, expected ${c.left(anchor)}`);
      assert.ok(Math.abs(parseFloat(card.top) - c.top(anchor)) < 0.01, `${c.label}: top ${card.top}, expected ${c.top(anchor)}`);
    }
    // Their own looks, set inline (the overlay's sheet overrides the
    // background, border and shadow).
    const looks = await page.evaluate(() =>
      ['orvane-user-menu', 'orvane-profile-card'].map((id) => {
        const { style } = document.getElementById(id);
        const text = document.querySelector(`#${id} span`);
        return [style.position, style.zIndex, style.minWidth, style.maxWidth, style.borderRadius, style.padding, style.fontSize, style.fontFamily, getComputedStyle(text).fontFamily];
      }),
    );
    const font = 'system-ui, -apple-system, BlinkMacSystemFont, "SF Pro Text", sans-serif';
    assert.deepEqual(looks, [
      ['fixed', '9999', '220px', '260px', '16px', '6px 0px', '12px', font, font],
      ['fixed', '10000', '260px', '320px', '18px', '14px 16px 16px', '12px', font, font],
    ]);

    // Another author's menu opens beside the card, which stays shown above it.
    await clickAuthor(overlay, second.content);
    assert.equal((await menuState(page)).name, 'Other Author');
    assert.equal((await cardState(page)).shown, true);
    const [menuZ, cardZ] = await page.evaluate(() =>
      ['orvane-user-menu', 'orvane-profile-card'].map((id) => Number(getComputedStyle(document.getElementById(id)).zIndex)),
    );
    assert.ok(cardZ > menuZ);
    // A click inside the card keeps both; Escape closes both.
    await page.click('#orvane-profile-card > div:first-child');
    assert.equal((await cardState(page)).shown, true);
    await page.keyboard.press('Escape');
    assert.equal((await cardState(page)).shown, false);
    assert.equal((await menuState(page)).shown, false);
  });
});

test('the full profile and back: the card opens the profile over the chat; back (or Escape) finds the chat as it was left, with its lines, divider and keys', async (t) => {
  const author = await fixturePlayer(chat.stack, { display_name: 'Profiled Player', xp_level: 12, xp_title: 'Pathfinder', xp_total: 900 });
  const { content } = await fixtureMessage(chat.stack, author);
  const borin = await chatter(chat.stack, DEMO.borin);
  await withOverlay(t, chat.suite, { storage }, async (overlay) => {
    const { page } = overlay;
    await waitForLive(overlay);
    // A divider: lines came while the player looked away (glance mode).
    await overlay.fireHotkey({ shortcut: 'Control+Shift+Z', id: 2, state: 'Pressed' }, 1);
    await overlay.waitFor(() => page.evaluate(() => document.body.dataset.glance === '1'), 'glance mode');
    const meanwhile = `while glancing ${Date.now().toString(36)}`;
    await borin.post(meanwhile);
    await waitForChat(overlay, meanwhile);
    await overlay.fireHotkey({ shortcut: 'Control+Shift+Z', id: 2, state: 'Pressed' }, 1);
    await page.waitForSelector('#messages .unread-divider');
    await page.evaluate(() => {
      window.__samePage = true;
    });
    const listBefore = await page.$eval('#messages', (list) => [...list.children].map((row) => row.textContent));

    await openCard(overlay, content);
    await page.locator('#orvane-profile-card button', { hasText: 'View full profile' }).click();
    const frame = page.frameLocator('#profile-frame');
    await frame.locator('#profile-name', { hasText: 'Profiled Player' }).waitFor();
    assert.equal(await frame.locator('#profile-rankline').textContent(), 'Level 12 • Pathfinder • 900 XP');
    const address = await page.$eval('#profile-frame', (node) => new URL(node.src));
    assert.equal(address.pathname, '/public-profile.html');
    assert.equal(address.searchParams.get('userId'), author);
    assert.equal(await page.$eval('#orvane-profile-card', (card) => card.style.display), 'none', 'the card closed');
    // The chat goes on underneath, and the keys stay the overlay's.
    const later = `while on the profile ${Date.now().toString(36)}`;
    await borin.post(later);
    await waitForChat(overlay, later);
    assert.equal(overlay.requestsFor('global_shortcut.unregister_all').length, 0);

    await frame.locator('#back-btn').click();
    await page.waitForSelector('#profile-frame', { state: 'detached' });
    assert.equal(await page.evaluate(() => window.__samePage), true, 'not loaded again');
    const listAfter = await page.$eval('#messages', (list) => [...list.children].map((row) => row.textContent));
    assert.deepEqual(listAfter.slice(0, listBefore.length), listBefore, 'the lines, the system lines and the divider as they were');
    assert.ok(listAfter.at(-1).endsWith(later));
    assert.equal(await visibleView(page), 'chat');
    assert.equal(overlay.requestsFor('global_shortcut.register').length, 2, 'the keys were never let go');

    // Escape inside the profile leads back too.
    await openCard(overlay, content);
    await page.locator('#orvane-profile-card button', { hasText: 'View full profile' }).click();
    await frame.locator('#profile-name', { hasText: 'Profiled Player' }).waitFor();
    await frame.locator('body').press('Escape');
    await page.waitForSelector('#profile-frame', { state: 'detached' });
  });
});

test('hostile names, titles and realms stay plain text inside the menu and the card', async (t) => {
  const long = 'W'.repeat(300);
  const markup = '<img src=x onerror="window.__pwned=1"><b>bold</b>';
  const rtl = 'שלום עולם مرحبا';
  const combining = `Z${'\u0301\u0302\u0303\u0304'.repeat(40)}alg`;
  const name = `${markup}${long} ${rtl} ${combining}`;
  const author = await fixturePlayer(chat.stack, {
    display_name: name,
    xp_level: 1,
    xp_title: `${markup}${'T'.repeat(200)}`,
    classic_name: `${rtl}${'C'.repeat(150)}`,
    classic_realm: `${markup}${combining}`,
    classic_race: '‮reversed‬',
  });
  const { content } = await fixtureMessage(chat.stack, author);
  await withOverlay(t, chat.suite, { storage }, async (overlay) => {
    const { page } = overlay;
    await waitForLive(overlay);
    const outside = (id) =>
      page.evaluate((popupId) => {
        const popup = document.getElementById(popupId);
        const box = popup.getBoundingClientRect();
        const found = [];
        if (popup.querySelector('img, b, script')) found.push('markup became elements');
        if (box.left < 0 || box.right > innerWidth) found.push('outside the viewport');
        for (const node of popup.querySelectorAll('*')) {
          const inner = node.getBoundingClientRect();
          if (inner.right > box.right + 0.5 || inner.left < box.left - 0.5 || inner.bottom > box.bottom + 0.5) {
            found.push(`${node.tagName} ${JSON.stringify(inner)} outside ${JSON.stringify(box)}`);
          }
        }
        return found;
      }, id);

    const card = await openCard(overlay, content);
    assert.equal(card.lines[0], name);
    assert.equal(card.lines[1], `Level 1 • ${markup}${'T'.repeat(200)}`);
    assert.deepEqual(await outside('orvane-profile-card'), []);
    await settled(page);
    await overlay.screenshot('profile-card-hostile-texts');

    await page.keyboard.press('Escape');
    await clickAuthor(overlay, content);
    assert.equal((await menuState(page)).name, name);
    // Above a name of two lines the menu opens under the pointer, and a
    // hovered entry moves aside by design: measure with the pointer away.
    await page.mouse.move(1, 1);
    await page.waitForFunction(() =>
      [...document.querySelectorAll('#orvane-user-menu button')].every((button) => getComputedStyle(button).transform === 'none'),
    );
    assert.deepEqual(await outside('orvane-user-menu'), []);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await settled(page);
    await overlay.screenshot('player-menu-hostile-names');
  });
});
