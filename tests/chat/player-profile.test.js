// The profile page against the stand-in: what it shows for each kind of
// profile row, its tabs, its look at the viewport widths, hostile texts and
// addresses, and that it finds the session the overlay page stored.

import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { DEMO, STORAGE_KEY, startChatSuite, storedSession, withOverlay, test } from './helpers.js';
import { fixturePlayer, settled } from './players.js';

let chat;
before(async () => {
  chat = await startChatSuite();
});
after(async () => {
  await chat?.stop();
});

const NO_RANK = 'No Orvane rank yet.';
const NO_CLASSIC = 'No Classic main set.';
const DEFAULT_STATUS = 'Friends and whispers are coming in Orvane v0.2.';
const DEFAULT_ABOUT = "This Orvane player hasn't written an about section yet.";
const INITIAL_ABOUT = 'This Orvane player hasn’t written an about section yet.';
const FIELDS = [
  'profile-name',
  'profile-rankline',
  'profile-classic-line',
  'profile-joined',
  'overview-rankline',
  'overview-xp',
  'overview-classic-main',
  'overview-classic-realm',
  'overview-status',
  'profile-about',
];

// Opens the profile page at `address` (below the page origin) and waits until
// it has filled itself in. `edits`: columns put over the profile row on its
// way to the page, for values the typed columns cannot hold.
function withProfile(t, address, { edits = null, storage = {}, viewport } = {}, body) {
  return withOverlay(
    t,
    chat.suite,
    {
      storage,
      viewport,
      path: address,
      beforeLoad: async (page) => {
        if (!edits) return;
        await page.route('**/rest/v1/profiles*', async (route) => {
          const response = await route.fetch();
          const rows = await response.json();
          const edited = Array.isArray(rows) ? rows.map((row) => ({ ...row, ...edits })) : { ...rows, ...edits };
          await route.fulfill({ response, body: JSON.stringify(edited) });
        });
      },
      ready: (overlay) =>
        overlay.page.waitForFunction(() => document.getElementById('profile-name')?.textContent !== 'Loading…', null, {
          timeout: 20000,
        }),
    },
    body,
  );
}

function shown(page) {
  return page.evaluate((ids) => {
    const texts = Object.fromEntries(ids.map((id) => [id, document.getElementById(id).textContent]));
    texts.rankMuted = document.getElementById('profile-rankline').classList.contains('op-muted');
    return texts;
  }, FIELDS);
}

// Console errors of the page's own; Chromium's miss of the favicon that the
// test server does not have is none of them.
const pageErrors = (overlay) => overlay.consoleTexts('error').filter((text) => !text.startsWith('Failed to load resource'));

const profileAddress = (id) => `/public-profile.html?userId=${encodeURIComponent(id)}`;

test('profile page: every kind of row, as the hero and the overview cards show it', async (t) => {
  // columns: the profile row; edit: put over the row on its way to the page;
  // expect: the fields that differ from a profile with only a name.
  const base = {
    'profile-name': null,
    'profile-rankline': '',
    rankMuted: true,
    'profile-classic-line': '',
    'profile-joined': 'Joined Orvane: Mar 5, 2025',
    'overview-rankline': NO_RANK,
    'overview-xp': '',
    'overview-classic-main': NO_CLASSIC,
    'overview-classic-realm': '',
    'overview-status': DEFAULT_STATUS,
    'profile-about': DEFAULT_ABOUT,
  };
  const cases = [
    { label: 'only a name and created_at', columns: {}, expect: {} },
    {
      label: 'xp 0 and no level or title',
      columns: { xp_total: 0 },
      expect: { 'profile-rankline': '0 XP', rankMuted: false, 'overview-rankline': '0 XP', 'overview-xp': '0 XP earned in Orvane' },
    },
    {
      label: 'level, title and xp',
      columns: { xp_level: 9, xp_title: 'Warden', xp_total: 1200 },
      expect: {
        'profile-rankline': 'Level 9 • Warden • 1200 XP',
        rankMuted: false,
        'overview-rankline': 'Level 9 • Warden • 1200 XP',
        'overview-xp': '1200 XP earned in Orvane',
      },
    },
    {
      label: 'an empty xp_title ends the title chain before highest_title',
      columns: { xp_level: 5, xp_title: '', highest_title: 'Champion' },
      expect: { 'profile-rankline': 'Level 5', rankMuted: false, 'overview-rankline': 'Level 5' },
    },
    {
      label: 'a level that is no number ends the level chain',
      columns: { display_level: 4, display_title: 'Scout', display_xp: 70 },
      edit: { xp_level: 'high' },
      expect: { 'profile-rankline': 'Scout • 70 XP', rankMuted: false, 'overview-rankline': 'Scout • 70 XP', 'overview-xp': '70 XP earned in Orvane' },
    },
    { label: 'an empty display_name', columns: { display_name: '' }, expect: { 'profile-name': 'Orvane player' } },
    {
      label: 'created_at empty: the joined line falls back to joined_at',
      columns: { joined_at: '2025-06-20T18:30:00Z' },
      edit: { created_at: '' },
      expect: { 'profile-joined': 'Joined Orvane: Jun 20, 2025' },
    },
    { label: 'neither date: no joined line', columns: {}, edit: { created_at: null }, expect: { 'profile-joined': '' } },
    {
      label: 'a Classic main with details and realm',
      columns: { classic_name: 'Aylareth', classic_level: 60, classic_race: 'Night Elf', classic_class: 'Hunter', classic_realm: 'Mirage Raceway', classic_region: 'EU' },
      expect: {
        'profile-classic-line': 'Aylareth — 60 Night Elf Hunter',
        'overview-classic-main': 'Aylareth — 60 Night Elf Hunter',
        'overview-classic-realm': 'Mirage Raceway EU',
      },
    },
    { label: 'a Classic main alone', columns: { classic_name: 'Solo' }, expect: { 'profile-classic-line': 'Solo', 'overview-classic-main': 'Solo' } },
    { label: 'status_text empty: status', columns: { status_text: '', status: 'Raiding tonight' }, expect: { 'overview-status': 'Raiding tonight' } },
    { label: 'bio empty: about', columns: { bio: '', about: 'Hello from Firemaw' }, expect: { 'profile-about': 'Hello from Firemaw' } },
  ];
  for (const c of cases) {
    const name = `Profile ${cases.indexOf(c)}`;
    const id = await fixturePlayer(chat.stack, { display_name: name, joined_at: null, created_at: '2025-03-05T12:00:00Z', ...c.columns });
    await withProfile(t, profileAddress(id), { edits: c.edit }, async (overlay) => {
      assert.deepEqual(await shown(overlay.page), { ...base, 'profile-name': name, ...c.expect }, c.label);
      assert.deepEqual(pageErrors(overlay), [], c.label);
    });
  }
});

test('profile page: no userId, an unknown one and hostile ones find no profile, without an uncaught error', async (t) => {
  const initial = {
    'overview-rankline': '',
    'overview-xp': '',
    'overview-classic-main': '',
    'overview-classic-realm': '',
    'overview-status': DEFAULT_STATUS,
    'profile-about': INITIAL_ABOUT,
  };
  await withProfile(t, '/public-profile.html', {}, async (overlay) => {
    assert.deepEqual(await shown(overlay.page), {
      'profile-name': 'Profile not found',
      'profile-rankline': '',
      rankMuted: true,
      'profile-classic-line': '',
      'profile-joined': '',
      ...initial,
    });
    assert.deepEqual(pageErrors(overlay), []);
  });
  const addresses = [
    { label: 'an unknown id', userId: randomUUID() },
    { label: 'not a UUID', userId: 'not-a-uuid' },
    { label: 'SQL-looking text', userId: "' OR '1'='1'; DROP TABLE public.profiles; --" },
    { label: 'a filter of its own', userId: `${DEMO.ayla.id}&id=neq.00000000-0000-0000-0000-000000000000` },
    { label: 'a list of ids', userId: `(${DEMO.ayla.id},${DEMO.borin.id})` },
    { label: 'very long', userId: 'x'.repeat(6000) },
    { label: 'control and direction characters', userId: '\u202e\u0000\n<script>' },
  ];
  for (const a of addresses) {
    await withProfile(t, profileAddress(a.userId), {}, async (overlay) => {
      const texts = await shown(overlay.page);
      assert.equal(texts['profile-name'], 'Profile not found', a.label);
      assert.deepEqual(
        Object.fromEntries(Object.keys(initial).map((key) => [key, texts[key]])),
        initial,
        `${a.label}: the cards keep their first texts`,
      );
      await overlay.waitForConsole('Error loading profile', 'error');
    });
  }
  const { rows } = await chat.stack.db.query('SELECT count(*)::int AS n FROM public.profiles');
  assert.ok(rows[0].n > 0, 'the profiles are still there');
});

test('profile page: asks under the session the overlay page stored, and the back button leads to the chat', async (t) => {
  const storage = await storedSession(chat.stack, DEMO.ayla);
  const token = JSON.parse(storage[STORAGE_KEY]).access_token;
  const authorizations = [];
  await withOverlay(
    t,
    chat.suite,
    {
      storage,
      path: profileAddress(DEMO.borin.id),
      beforeLoad: async (page) => {
        page.on('request', (request) => {
          if (request.url().includes('/rest/v1/profiles')) authorizations.push(request.headers().authorization);
        });
      },
      ready: (overlay) => overlay.page.waitForFunction(() => document.getElementById('profile-name').textContent === 'Borin'),
    },
    async (overlay) => {
      const { page } = overlay;
      assert.deepEqual(authorizations, [`Bearer ${token}`]);
      // Without its own session it reads as the anonymous key would, and writes nothing.
      assert.equal(await overlay.storage(STORAGE_KEY), storage[STORAGE_KEY]);
      assert.equal(await page.evaluate(() => document.querySelectorAll('[data-orvane-drag-region]').length), 0);
      await page.click('#back-btn');
      await page.waitForURL((url) => url.pathname === '/index.html');
      await overlay.ready();
    },
  );
});

test('profile page tabs: About and back to Overview move both marks; the unavailable tab does nothing', async (t) => {
  await withProfile(t, profileAddress(DEMO.ayla.id), {}, async (overlay) => {
    const { page } = overlay;
    const marks = () =>
      page.evaluate(() => ({
        tabs: [...document.querySelectorAll('.op-tab--active')].map((tab) => tab.dataset.tab),
        panels: [...document.querySelectorAll('.op-tab-panel--active')].map((panel) => panel.id),
        shown: ['tab-overview', 'tab-recent', 'tab-about'].filter((id) => getComputedStyle(document.getElementById(id)).display !== 'none'),
      }));
    const steps = [
      { click: 'About', tabs: ['about'], panels: ['tab-about'] },
      { click: 'Recent messages (v0.2)', tabs: ['about'], panels: ['tab-about'] },
      { click: 'Overview', tabs: ['overview'], panels: ['tab-overview'] },
      { click: 'Recent messages (v0.2)', tabs: ['overview'], panels: ['tab-overview'] },
    ];
    assert.deepEqual(await marks(), { tabs: ['overview'], panels: ['tab-overview'], shown: ['tab-overview'] });
    for (const step of steps) {
      await page.locator('.op-tab', { hasText: step.click }).click();
      assert.deepEqual(await marks(), { tabs: step.tabs, panels: step.panels, shown: step.panels }, `after ${step.click}`);
    }
    // The panel that becomes active (from not displayed) plays its entrance.
    await page.locator('.op-tab', { hasText: 'About' }).click();
    await overlay.expectStyle('#tab-about', 'animation-name', 'panel-fade');
    await overlay.expectStyle('#tab-overview', 'display', 'none');
    assert.equal(await page.textContent('#profile-about'), 'Hunter main since vanilla. Ask me about pet training.');
  });
});

// The computed values of `properties` once the element's transitions and
// entrance have run their course: the look of a state, not a moment of the
// change into it.
function look(page, selector, properties, pseudo = null) {
  return page.evaluate(
    async ([sel, props, pse]) => {
      const element = document.querySelector(sel);
      if (!element) throw new Error(`no element ${sel}`);
      const ending = element.getAnimations({ subtree: true }).filter((a) => a.effect?.getComputedTiming().endTime !== Infinity);
      await Promise.all(ending.map((a) => a.finished.catch(() => {})));
      const style = getComputedStyle(element, pse);
      return Object.fromEntries(props.map((p) => [p, style.getPropertyValue(p)]));
    },
    [selector, properties, pseudo],
  );
}

const pixels = (value) => value.split(' ').reduce((sum, part) => sum + parseFloat(part), 0);
const lift = (transform) => (transform === 'none' ? 0 : Number(/matrix\(([^)]*)\)/.exec(transform)[1].split(',')[5]));

test('profile page look: wider windows get more room and a larger name; a hovered card lifts and shows its rim; tab hovers; the opaque page', async (t) => {
  // What a width gives: the paddings of the column, the header, the hero and
  // a card, and the name's size.
  const room = {};
  const id = await fixturePlayer(chat.stack, { display_name: 'Stylish', xp_level: 3, classic_name: 'Styla', classic_realm: 'Gehennas' });
  for (const width of [400, 500, 600]) {
    await withProfile(t, profileAddress(id), { viewport: { width, height: 700 } }, async (overlay) => {
      const { page } = overlay;
      const padding = async (selector) => pixels((await look(page, selector, ['padding'])).padding);
      room[width] = {
        column: await padding('.op-shell'),
        header: await padding('.op-header'),
        hero: await padding('.op-profile-hero'),
        card: await padding('.op-card'),
        name: parseFloat((await look(page, '.op-name', ['font-size']))['font-size']),
      };
      await settled(page);
      await page.screenshot({ path: await overlay.screenshot(`profile-page-${width}px`), fullPage: true });
    });
  }
  for (const part of ['column', 'hero', 'name']) {
    assert.ok(room[400][part] < room[500][part] && room[500][part] < room[600][part], `${part}: ${[400, 500, 600].map((w) => room[w][part]).join(' < ')}`);
  }
  for (const part of ['header', 'card']) {
    assert.ok(room[400][part] < room[600][part], `${part}: ${room[400][part]} at 400px, ${room[600][part]} at 600px`);
  }

  const bare = await fixturePlayer(chat.stack, { display_name: 'Bare' });
  await withProfile(t, profileAddress(bare), { viewport: { width: 420, height: 700 } }, async (overlay) => {
    const { page } = overlay;
    // The page is opaque: nothing behind the window shows through it.
    const background = (await look(page, 'body', ['background-color']))['background-color'];
    assert.match(background, /^rgb\(/, `an opaque page, not ${background}`);
    // The empty rank line still shows its star; the empty classic line takes no room.
    assert.equal((await look(page, '#profile-rankline', ['content'], '::before')).content, '"★"');
    assert.equal(await page.evaluate(() => document.getElementById('profile-classic-line').getBoundingClientRect().height), 0);

    await settled(page);
    await page.mouse.move(0, 0);
    const card = ['transform', 'border-color'];
    const still = { card: await look(page, '.op-card', card), rim: (await look(page, '.op-card', ['opacity'], '::before')).opacity };
    await page.hover('.op-card >> nth=0');
    const hovered = { card: await look(page, '.op-card', card), rim: (await look(page, '.op-card', ['opacity'], '::before')).opacity };
    assert.ok(lift(hovered.card.transform) < lift(still.card.transform), 'a hovered card lifts');
    assert.notEqual(hovered.card['border-color'], still.card['border-color'], "a hovered card's border changes");
    assert.ok(Number(hovered.rim) > Number(still.rim), 'a hovered card shows its rim');

    // Hovering: an enabled tab lights up (the active one keeps its shadow);
    // the unavailable one changes nothing, and shows it cannot be chosen.
    for (const c of [
      { selector: '.op-tab[data-tab="about"]', changes: true },
      { selector: '.op-tab--active', changes: true },
      { selector: '.op-tab--disabled', changes: false },
    ]) {
      await page.mouse.move(0, 0);
      const before = await look(page, c.selector, ['color', 'background-color', 'box-shadow']);
      await page.hover(c.selector);
      const after = await look(page, c.selector, ['color', 'background-color', 'box-shadow']);
      assert.equal(after.color !== before.color, c.changes, `${c.selector} hovered: its text`);
      assert.equal(after['background-color'] !== before['background-color'], c.changes, `${c.selector} hovered: its background`);
      assert.equal(after['box-shadow'], before['box-shadow'], `${c.selector} hovered: its shadow`);
    }
    assert.equal((await look(page, '.op-tab--disabled', ['cursor'])).cursor, 'not-allowed');
  });
});

test('profile page: hostile names, titles, realms and bios are plain text and stay in the column', async (t) => {
  const markup = '<img src=x onerror="window.__pwned=1"><b>bold</b>';
  const combining = `Z${'\u0301\u0302\u0303\u0304'.repeat(40)}alg`;
  const columns = {
    display_name: `${markup}${'W'.repeat(400)} שלום עולם ${combining}`,
    xp_level: 2,
    xp_title: `${'T'.repeat(300)}${markup}`,
    classic_name: `مرحبا${'C'.repeat(200)}`,
    classic_realm: `${markup}${'R'.repeat(200)}`,
    status_text: `‮reversed‬ ${'S'.repeat(500)}`,
    bio: `${markup}${'B'.repeat(3000)} ${combining}`,
  };
  const id = await fixturePlayer(chat.stack, columns);
  await withProfile(t, profileAddress(id), { viewport: { width: 400, height: 700 } }, async (overlay) => {
    const { page } = overlay;
    const texts = await shown(page);
    assert.equal(texts['profile-name'], columns.display_name);
    assert.equal(texts['profile-rankline'], `Level 2 • ${columns.xp_title}`);
    assert.equal(texts['overview-status'], columns.status_text);
    await page.locator('.op-tab', { hasText: 'About' }).click();
    assert.equal(await page.textContent('#profile-about'), columns.bio);
    const escapes = await page.evaluate(() => {
      const found = [];
      if (document.querySelector('.op-shell img, .op-shell b, .op-shell script')) found.push('markup became elements');
      if (document.documentElement.scrollWidth > innerWidth) found.push(`page ${document.documentElement.scrollWidth} wider than ${innerWidth}`);
      const column = document.querySelector('.op-shell').getBoundingClientRect();
      for (const node of document.querySelectorAll('.op-shell *')) {
        const box = node.getBoundingClientRect();
        if (box.width > 0 && (box.right > column.right + 0.5 || box.left < column.left - 0.5)) found.push(`${node.id || node.className} outside the column`);
      }
      return found;
    });
    assert.deepEqual(escapes, []);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await page.locator('.op-tab', { hasText: 'Overview' }).click();
    await settled(page);
    await overlay.screenshot('profile-page-hostile-texts');
  });
});
