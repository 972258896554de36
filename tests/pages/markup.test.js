// The overlay page's element tree, its style-sheet-only toggles and the drag
// marks that the host's drag handler reads.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, withOverlay } from './harness.js';

let suite;
before(async () => {
  suite = await startSuite();
});
after(async () => {
  await suite?.stop();
});

const REQUIRED_IDS = [
  'overlay-root',
  'overlay-settings-checkbox',
  'overlay-transparent-checkbox',
  'overlay-exit-button',
  'login-view',
  'login-error',
  'login-form',
  'login-email',
  'login-password',
  'login-create-link',
  'chat-view',
  'overlay-settings-button',
  'channel-select',
  'overlay-settings',
  'setting-lock-window',
  'overlay-transparent-toggle',
  'setting-hotkey',
  'setting-glance-hotkey',
  'overlay-logout-button',
  'messages',
  'composer',
  'composer-input',
  'composer-count',
];

test('markup: ids, texts and attributes of the element tree', async (t) => {
  await withOverlay(t, suite, async (overlay) => {
    const { page } = overlay;
    const counts = await page.evaluate(
      (ids) => Object.fromEntries(ids.map((id) => [id, document.querySelectorAll(`[id="${id}"]`).length])),
      REQUIRED_IDS,
    );
    for (const id of REQUIRED_IDS) assert.equal(counts[id], 1, `#${id} present once`);

    const head = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      charset: document.characterSet,
      title: document.title,
      viewport: document.querySelector('meta[name="viewport"]')?.content,
      scripts: [...document.querySelectorAll('script')].map((s) => s.type),
      sheets: document.querySelectorAll('link[rel="stylesheet"]').length,
      rootIsOnlyChild: document.body.children.length === 1 && document.body.firstElementChild.id === 'overlay-root',
      shellChildren: [...document.querySelector('.overlay-shell').children].map((el) => el.id || el.className),
    }));
    assert.deepEqual(head, {
      lang: 'en',
      charset: 'UTF-8',
      title: 'Orvane Overlay',
      viewport: 'width=device-width, initial-scale=1',
      scripts: ['module'],
      sheets: 1,
      rootIsOnlyChild: true,
      // Both checkboxes before the chat view and the handle: the sheet reaches
      // those from them with the sibling combinator.
      shellChildren: [
        'overlay-settings-checkbox',
        'overlay-transparent-checkbox',
        'overlay-exit-button',
        'login-view',
        'chat-view',
        'overlay-resize-handle',
      ],
    });

    const texts = [
      ['.overlay-exit-button', '✕'],
      ['.overlay-login-kicker', 'ORVANE ACCOUNT'],
      ['.overlay-login-title', 'Welcome back.'],
      [
        '.overlay-login-copy',
        'Sign in with the same Orvane account you use on the web. Your profile, reputation, and overlay chat all live under one login.',
      ],
      ['label[for="login-email"]', 'EMAIL'],
      ['label[for="login-password"]', 'PASSWORD'],
      ['.overlay-login-submit', 'Enter Orvane'],
      ['.overlay-login-bottom-text', 'Need an account?'],
      ['#login-create-link', 'Create one on the web'],
      ['.overlay-title', 'ORVANE'],
      ['#overlay-settings-button', 'Settings'],
      ['#overlay-logout-button', 'Sign out of Orvane'],
      ['#login-error', ''],
    ];
    for (const [selector, expected] of texts) {
      assert.equal((await page.textContent(selector)).trim(), expected, selector);
    }

    const attributes = await page.evaluate(() => {
      const pick = (sel, names) => {
        const el = document.querySelector(sel);
        return Object.fromEntries(names.map((n) => [n, el.getAttribute(n)]));
      };
      return {
        exit: pick('#overlay-exit-button', ['aria-label', 'type']),
        email: pick('#login-email', ['type', 'autocomplete']),
        password: pick('#login-password', ['type', 'autocomplete', 'placeholder']),
        submit: pick('.overlay-login-submit', ['type']),
        composer: pick('#composer-input', ['type', 'autocomplete', 'placeholder']),
        composerCount: { ...pick('#composer-count', ['aria-live']), hidden: document.getElementById('composer-count').hidden },
        settingsLabel: pick('#overlay-settings-button', ['for']),
        transparentLabel: pick('#overlay-transparent-toggle', ['for', 'class']),
        emailPlaceholderLooksLikeAddress: /^[^@\s]+@[^@\s]+\.[a-z]+$/.test(document.getElementById('login-email').placeholder),
        messagesEmptyInMarkup: [...document.querySelectorAll('#messages > :not(.msg-row)')].length === 0,
      };
    });
    assert.deepEqual(attributes, {
      exit: { 'aria-label': 'Quit Orvane overlay', type: 'button' },
      email: { type: 'email', autocomplete: 'email' },
      password: { type: 'password', autocomplete: 'current-password', placeholder: '••••••••' },
      submit: { type: 'submit' },
      composer: { type: 'text', autocomplete: 'off', placeholder: 'Type to chat…' },
      // The count shows only past the length limit.
      composerCount: { 'aria-live': 'polite', hidden: true },
      settingsLabel: { for: 'overlay-settings-checkbox' },
      transparentLabel: {
        for: 'overlay-transparent-checkbox',
        class: 'overlay-settings-toggle overlay-settings-toggle-transparent',
      },
      emailPlaceholderLooksLikeAddress: true,
      messagesEmptyInMarkup: true,
    });
  });
});

test('markup: settings rows in order, and the lock switch is the first toggle', async (t) => {
  await withOverlay(t, suite, async (overlay) => {
    const rows = await overlay.page.evaluate(() =>
      [...document.querySelectorAll('#overlay-settings > .overlay-settings-row')].map((row) => ({
        label: row.firstElementChild.className + ':' + row.firstElementChild.textContent,
        logout: row.classList.contains('overlay-settings-row-logout'),
      })),
    );
    assert.deepEqual(rows, [
      { label: 'overlay-settings-label:Font size', logout: false },
      { label: 'overlay-settings-label:Chat window', logout: false },
      { label: 'overlay-settings-label:Visuals', logout: false },
      { label: 'overlay-settings-label:Chat lines', logout: false },
      { label: 'overlay-settings-label:Opacity', logout: false },
      { label: 'overlay-settings-label:When idle', logout: false },
      { label: 'overlay-settings-label:Show/hide key', logout: false },
      { label: 'overlay-settings-label:Glance key', logout: false },
      { label: 'overlay-settings-label:', logout: true },
    ]);

    const pills = await overlay.page.$$eval('.overlay-settings-options > button.overlay-settings-pill', (list) =>
      list.map((pill) => pill.textContent),
    );
    assert.deepEqual(pills, ['Medium', 'Large', 'Small', 'Extra small']);

    const lock = await overlay.page.evaluate(() => {
      const toggle = document.querySelector('.overlay-settings-toggle');
      return {
        children: [...toggle.children].map((el) => el.id || el.className),
        checked: document.getElementById('setting-lock-window').checked,
        firstText: document.querySelector('.overlay-settings-toggle-text').textContent,
        transparentHasInput: document.querySelector('#overlay-transparent-toggle input') !== null,
        transparentText: document.querySelector('#overlay-transparent-toggle .overlay-settings-toggle-text').textContent,
      };
    });
    assert.deepEqual(lock, {
      children: ['setting-lock-window', 'overlay-settings-toggle-slider', 'overlay-settings-toggle-text'],
      checked: false,
      firstText: 'Lock size',
      transparentHasInput: false,
      transparentText: 'Transparent chat body',
    });
  });
});

test('markup: the channel selector offers only "Global" of the first group', async (t) => {
  await withOverlay(t, suite, async (overlay) => {
    const { page } = overlay;
    const groups = await page.$$eval('#channel-select > optgroup', (list) =>
      list.map((group) => ({
        label: group.label,
        options: [...group.children].map((o) => `${o.value}|${o.textContent}|${o.disabled ? 'disabled' : 'enabled'}`),
      })),
    );
    const soon = (prefix, names) => names.map(([value, label]) => `${prefix}-${value}|${label} (soon)|disabled`);
    assert.deepEqual(groups, [
      { label: 'World of Warcraft', options: ['global|Global|enabled'] },
      {
        label: 'WoW Classic',
        options: soon('wow-classic', [['global', 'Global'], ['pvp', 'PvP'], ['pve', 'PvE'], ['trade', 'Trade'], ['guild', 'Guild']]),
      },
      {
        label: 'WoW Retail',
        options: soon('wow-retail', [['global', 'Global'], ['pvp', 'PvP'], ['pve', 'PvE'], ['trade', 'Trade'], ['guild', 'Guild']]),
      },
      { label: 'League of Legends', options: soon('lol', [['global', 'Global'], ['soloq', 'SoloQ'], ['aram', 'ARAM']]) },
    ]);
    assert.equal(await page.inputValue('#channel-select'), 'global');

    await overlay.showChatView();
    // A disabled option cannot be chosen, by the player or by automation.
    await assert.rejects(page.selectOption('#channel-select', 'wow-retail-pvp', { timeout: 500 }));
    assert.equal(await page.inputValue('#channel-select'), 'global');
    // Keys only ever land on enabled options.
    await page.focus('#channel-select');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('End');
    assert.equal(await page.inputValue('#channel-select'), 'global');
  });
});

test('markup: the settings panel and transparent mode work from their labels without script', async (t) => {
  await withOverlay(t, suite, async (overlay) => {
    const { page } = overlay;
    await overlay.showChatView();
    assert.equal(await page.isVisible('#overlay-settings'), false, 'panel starts closed');

    await page.click('#overlay-settings-button');
    assert.equal(await page.isChecked('#overlay-settings-checkbox'), true);
    await overlay.expectStyle('#overlay-settings', 'display', 'flex');
    await overlay.expectStyle('#overlay-settings', 'animation-name', 'settings-slide-in');

    // The list's background tells the mode: it changes with the label and back.
    const opaque = await overlay.styleOf('.overlay-messages', 'background-color');
    await page.click('#overlay-transparent-toggle .overlay-settings-toggle-text');
    assert.equal(await page.isChecked('#overlay-transparent-checkbox'), true);
    assert.notEqual(await overlay.styleOf('.overlay-messages', 'background-color'), opaque);

    await page.click('#overlay-transparent-toggle .overlay-settings-toggle-slider');
    assert.equal(await page.isChecked('#overlay-transparent-checkbox'), false);
    await overlay.expectStyle('.overlay-messages', 'background-color', opaque);

    await page.click('#overlay-settings-button');
    assert.equal(await page.isChecked('#overlay-settings-checkbox'), false);
    await overlay.expectStyle('#overlay-settings', 'display', 'none');
  });

  // The same with scripts switched off: the toggles are the sheet's alone.
  // The view switch is made by a style rule here, since no script runs.
  const context = await suite.browser.newContext({ javaScriptEnabled: false, viewport: { width: 420, height: 560 } });
  try {
    await context.route(/\/index\.html$/, async (route) => {
      const response = await route.fetch();
      const body = (await response.text()).replace(
        '</head>',
        '<style>#chat-view { display: flex } #login-view { display: none }</style></head>',
      );
      await route.fulfill({ response, body });
    });
    const page = await context.newPage();
    page.setDefaultTimeout(5000);
    await page.goto(`${suite.server.origin}/index.html`);
    await page.click('#overlay-settings-button');
    assert.equal(await page.isVisible('#overlay-settings'), true);
    await page.click('#overlay-transparent-toggle');
    assert.equal(await page.isChecked('#overlay-transparent-checkbox'), true);
    await page.click('#overlay-settings-button');
    assert.equal(await page.isVisible('#overlay-settings'), false);
  } finally {
    await context.close();
  }
});

// ---- drag marks ----

const DRAG_COMMANDS = ['window.start_dragging', 'window.toggle_maximize'];

async function pressAt(overlay, point, { button = 'left' } = {}) {
  const { page } = overlay;
  await page.mouse.move(point.x, point.y);
  await page.mouse.down({ button });
  await page.mouse.up({ button });
  await overlay.settle();
}

function centre(box) {
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

async function box(page, selector) {
  const found = await page.locator(selector).first().boundingBox();
  assert.ok(found, `${selector} has a box`);
  return found;
}

test('drag marks: where a press asks the host to move the window', async (t) => {
  const cases = [
    {
      label: "header's free space between title and actions",
      chat: true,
      point: async (page) => {
        const title = await box(page, '.overlay-title');
        const actions = await box(page, '.overlay-header-actions');
        return { x: (title.x + title.width + actions.x) / 2, y: title.y + title.height / 2 };
      },
      drags: true,
    },
    {
      label: "login view's padded edge",
      point: async (page) => {
        const view = await box(page, '#login-view');
        return { x: view.x + 6, y: view.y + view.height / 2 };
      },
      drags: true,
    },
    {
      label: 'login view between the form and the account row',
      point: async (page) => {
        const form = await box(page, '#login-form');
        const bottom = await box(page, '.overlay-login-bottom');
        return { x: form.x + form.width / 2, y: (form.y + form.height + bottom.y) / 2 };
      },
      drags: true,
    },
    // The whole header outside its controls moves the window.
    { label: 'the title "ORVANE"', chat: true, point: (page) => box(page, '.overlay-title-text').then(centre), drags: true },
    { label: "the title's ring", chat: true, point: (page) => box(page, '.overlay-title').then((b) => ({ x: b.x + 8, y: b.y + b.height / 2 })), drags: true },
    {
      label: 'the gap between the settings label and the channel selector',
      chat: true,
      point: async (page) => {
        const label = await box(page, '#overlay-settings-button');
        const select = await box(page, '#channel-select');
        return { x: (label.x + label.width + select.x) / 2, y: label.y + label.height / 2 };
      },
      drags: true,
    },
    { label: 'the settings label', chat: true, point: (page) => box(page, '#overlay-settings-button').then(centre), drags: false },
    { label: 'the channel selector', chat: true, point: (page) => box(page, '#channel-select').then(centre), drags: false },
    { label: 'the message list', chat: true, point: (page) => box(page, '#messages').then(centre), drags: false },
    { label: 'the composer input', chat: true, point: (page) => box(page, '#composer-input').then(centre), drags: false },
    { label: 'the exit button', point: (page) => box(page, '#overlay-exit-button').then(centre), drags: false },
    { label: 'inside the login form (a label)', point: (page) => box(page, 'label[for="login-email"]').then(centre), drags: false },
    { label: 'an unmarked child: the login title', point: (page) => box(page, '.overlay-login-title').then(centre), drags: false },
    { label: 'the account row (marked "false")', point: async (page) => {
      const row = await box(page, '.overlay-login-bottom');
      return { x: row.x + row.width / 2, y: row.y + 4 };
    }, drags: false },
    {
      label: "right button on the header's free space",
      chat: true,
      button: 'right',
      point: async (page) => {
        const title = await box(page, '.overlay-title');
        const actions = await box(page, '.overlay-header-actions');
        return { x: (title.x + title.width + actions.x) / 2, y: title.y + title.height / 2 };
      },
      drags: false,
    },
  ];

  await withOverlay(t, suite, async (overlay) => {
    const { page } = overlay;
    for (const c of cases) {
      if (c.chat) await overlay.showChatView();
      else await page.evaluate(() => {
        document.getElementById('login-view').style.display = 'flex';
        document.getElementById('chat-view').style.display = 'none';
      });
      const point = await c.point(page);
      const before = overlay.requests.length;
      await pressAt(overlay, point, { button: c.button });
      const sent = overlay.requests.slice(before).filter((r) => DRAG_COMMANDS.includes(r.cmd));
      const expected = c.drags ? [{ cmd: 'window.start_dragging', args: { label: 'main' } }] : [];
      assert.deepEqual(
        sent.map(({ cmd, args }) => ({ cmd, args })),
        expected,
        c.label,
      );
      await page.mouse.move(1, 1);
    }
  });
});

test('drag marks: a double press toggles maximise, a third press asks nothing more', async (t) => {
  await withOverlay(t, suite, async (overlay) => {
    const { page } = overlay;
    const view = await box(page, '#login-view');
    const point = { x: view.x + 6, y: view.y + view.height / 2 };

    const before = overlay.requests.length;
    await page.mouse.click(point.x, point.y, { clickCount: 3 });
    await overlay.settle();
    const sent = overlay.requests.slice(before).map((r) => r.cmd);
    assert.deepEqual(sent, ['window.start_dragging', 'window.toggle_maximize']);
  });
});

test('exit button: asks the host to close the window, and closes by itself when refused', async (t) => {
  await withOverlay(t, suite, async (overlay) => {
    await overlay.page.click('#overlay-exit-button');
    const [close] = await overlay.waitForRequest('window.close');
    assert.deepEqual(close.args, { label: 'main' });
  });
  await withOverlay(t, suite, { answers: { 'window.close': { error: 'Command window.close not allowed by ACL' } } }, async (overlay) => {
    await overlay.page.evaluate(() => {
      window.close = () => document.body.setAttribute('data-test-closed', '1');
    });
    await overlay.page.click('#overlay-exit-button');
    const logged = await overlay.waitForConsole('[overlay] exit button close failed:', 'error');
    assert.match(logged.text, /not allowed by ACL/);
    assert.equal(await overlay.page.getAttribute('body', 'data-test-closed'), '1');
  });
});

// The header's parts never overlap, nor leave it, from the default width down
// to the window's minimum (260x220); boxes measured, not styles read.
test('header: title, settings label, channel selector and exit button stay apart down to the minimum size', async (t) => {
  const sizes = [
    { width: 400, height: 500 },
    { width: 340, height: 400 },
    { width: 300, height: 300 },
    { width: 260, height: 220 },
  ];
  for (const viewport of sizes) {
    await withOverlay(t, suite, { viewport }, async (overlay) => {
      await overlay.showChatView();
      const boxes = await overlay.page.evaluate(() => {
        const rect = (selector) => {
          const r = document.querySelector(selector).getBoundingClientRect();
          return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width };
        };
        // The ring is the title's ::before: measured through a stand-in of its size.
        const title = rect('.overlay-title');
        return {
          header: rect('.overlay-header'),
          title,
          text: rect('.overlay-title-text'),
          settings: rect('#overlay-settings-button'),
          select: rect('#channel-select'),
          exit: rect('#overlay-exit-button'),
          scrolls: document.querySelector('.overlay-header').scrollWidth > document.querySelector('.overlay-header').clientWidth,
        };
      });
      const label = `${viewport.width}x${viewport.height}`;
      const apart = (a, b) => a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top;
      const parts = ['title', 'settings', 'select', 'exit'];
      for (let i = 0; i < parts.length; i += 1) {
        for (let j = i + 1; j < parts.length; j += 1) {
          assert.ok(apart(boxes[parts[i]], boxes[parts[j]]), `${label}: ${parts[i]} and ${parts[j]} overlap: ${JSON.stringify(boxes)}`);
        }
      }
      for (const part of ['title', 'settings', 'select']) {
        assert.ok(boxes[part].left >= boxes.header.left && boxes[part].right <= boxes.header.right, `${label}: ${part} inside the header`);
      }
      assert.equal(boxes.scrolls, false, `${label}: nothing runs past the header`);
      assert.ok(boxes.title.width >= 22, `${label}: the title keeps its ring`);
      // The word shows while there is room for it, and never cut.
      if (viewport.width >= 340) assert.ok(boxes.text.width > 30, `${label}: the word ORVANE shows`);
      assert.ok(boxes.select.width >= 60, `${label}: the channel selector stays usable`);
    });
  }
});
