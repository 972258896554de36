// Display settings: font presets and their aliases, the size lock with the
// host's set-resizable call, transparent mode, and what survives a reload.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, withOverlay } from './harness.js';

const FONT_KEY = 'orvane_overlay_font_size';
const LOCK_KEY = 'orvane_overlay_resize_lock';
const TRANSPARENT_KEY = 'orvane_overlay_transparent';

const LOCKED_TEXT = 'rgb(229, 231, 235)'; // #e5e7eb
const UNLOCKED_TEXT = 'rgb(156, 163, 175)'; // #9ca3af

let suite;
before(async () => {
  suite = await startSuite();
});
after(async () => {
  await suite?.stop();
});

function fontState(page) {
  return page.evaluate(() => ({
    pills: [...document.querySelectorAll('.overlay-settings-pill')].map((pill) => pill.getAttribute('data-font-size')),
    active: [...document.querySelectorAll('.overlay-settings-pill.is-active')].map((pill) => pill.textContent),
    rows: [...document.querySelectorAll('.msg-row')].map((row) => row.style.fontSize),
    input: document.getElementById('composer-input').style.fontSize,
  }));
}

test('settings: stored font names are read through the alias table and rewritten at start-up', async (t) => {
  const cases = [
    { label: 'upper-case alias', stored: 'LG', preset: 'large', pill: 'Large', sizes: ['15px', '14px'] },
    { label: 'spaces around', stored: ' large ', preset: 'large', pill: 'Large', sizes: ['15px', '14px'] },
    { label: 'two words, mixed case', stored: 'Extra Small', preset: 'xsmall', pill: 'Extra small', sizes: ['10px', '9px'] },
    { label: 'alias "big"', stored: 'big', preset: 'large', pill: 'Large', sizes: ['15px', '14px'] },
    { label: 'canonical', stored: 'small', preset: 'small', pill: 'Small', sizes: ['11px', '10px'] },
    { label: 'names no preset', stored: 'huge', preset: 'medium', pill: 'Medium', sizes: ['13px', '12px'] },
    { label: 'hyphenated', stored: 'x-small', preset: 'medium', pill: 'Medium', sizes: ['13px', '12px'] },
    { label: 'inherited object key', stored: 'constructor', preset: 'medium', pill: 'Medium', sizes: ['13px', '12px'] },
    { label: 'empty', stored: '', preset: 'medium', pill: 'Medium', sizes: ['13px', '12px'] },
    { label: 'nothing stored', stored: null, preset: 'medium', pill: 'Medium', sizes: ['13px', '12px'] },
  ];
  // One page, reloaded per case: each start-up reads what the case stored.
  await withOverlay(t, suite, async (overlay) => {
    for (const c of cases) {
      await overlay.page.evaluate(
        ([key, value]) => (value === null ? localStorage.removeItem(key) : localStorage.setItem(key, value)),
        [FONT_KEY, c.stored],
      );
      await overlay.reload();
      assert.equal(await overlay.storage(FONT_KEY), c.preset, `${c.label}: stored value`);
      const state = await fontState(overlay.page);
      assert.deepEqual(
        state,
        {
          pills: ['medium', 'large', 'small', 'xsmall'],
          active: [c.pill],
          // The "Overlay shell ready." line is older than the settings and is
          // resized with them.
          rows: [c.sizes[0]],
          input: c.sizes[1],
        },
        c.label,
      );
    }
  });
});

test('settings: choosing a pill resizes every line and the composer at once', async (t) => {
  await withOverlay(t, suite, async (overlay) => {
    const { page } = overlay;
    await overlay.openSettings();
    await page.evaluate(() => {
      const list = document.getElementById('messages');
      for (let i = 0; i < 40; i += 1) {
        const row = document.createElement('p');
        row.className = i % 2 ? 'msg-row msg-chat' : 'msg-row msg-system';
        row.textContent = `line ${i}`;
        row.style.fontSize = '13px';
        list.append(row);
      }
    });

    await page.click('.overlay-settings-pill:text-is("Small")');
    let state = await fontState(page);
    assert.equal(new Set(state.rows).size, 1);
    assert.equal(state.rows[0], '11px');
    assert.equal(state.rows.length, 41);
    assert.equal(state.input, '10px');
    assert.deepEqual(state.active, ['Small']);
    assert.equal(await overlay.storage(FONT_KEY), 'small');
    // The inline size wins over the sheet's 11px for system lines too.
    await overlay.expectStyle('.msg-row.msg-system', 'font-size', '11px');

    await page.click('.overlay-settings-pill:text-is("Extra small")');
    state = await fontState(page);
    assert.deepEqual([...new Set(state.rows)], ['10px']);
    assert.equal(state.input, '9px');
    assert.deepEqual(state.active, ['Extra small']);
    await overlay.expectStyle('.msg-row.msg-system', 'font-size', '10px');
    await overlay.expectStyle('#composer-input', 'font-size', '9px');

    // A pill is a button inside no form, but its click must not submit or
    // navigate anything either way.
    assert.equal(new URL(page.url()).search, '');
  });
});

test('settings: the lock switch locks and unlocks the window', async (t) => {
  await withOverlay(t, suite, async (overlay) => {
    const { page } = overlay;
    await overlay.openSettings();
    const startRequests = overlay.requestsFor('window.set_resizable');
    assert.deepEqual(startRequests.map((r) => r.args), [{ label: 'main', value: true }], 'start-up asks once');
    assert.equal(await page.getAttribute('body', 'data-resize-locked'), '0');
    assert.equal(await overlay.storage(LOCK_KEY), '0');

    const steps = [
      { click: '.overlay-settings-toggle-text >> nth=0', locked: true },
      { click: '.overlay-settings-toggle-slider >> nth=0', locked: false },
      { click: '.overlay-settings-toggle >> nth=0', locked: true },
    ];
    for (const [index, step] of steps.entries()) {
      await page.click(step.click);
      const value = step.locked ? '1' : '0';
      assert.equal(await page.getAttribute('body', 'data-resize-locked'), value, step.click);
      assert.equal(await page.isChecked('#setting-lock-window'), step.locked);
      assert.equal(await overlay.storage(LOCK_KEY), value);
      await overlay.expectStyle('.overlay-resize-handle', 'display', step.locked ? 'none' : 'block');
      // The inline colour wins over the hover colour of the sheet.
      await overlay.expectStyle('.overlay-settings-toggle-text', 'color', step.locked ? LOCKED_TEXT : UNLOCKED_TEXT);
      const requests = await overlay.waitForRequest('window.set_resizable', index + 2);
      assert.deepEqual(requests.at(-1).args, { label: 'main', value: !step.locked });
    }
    assert.equal(overlay.requestsFor('window.set_resizable').length, 4, 'one request per click, none doubled by the label');
  });
});

test('settings: a lock stored as "1" makes the window not resizable at start-up', async (t) => {
  await withOverlay(t, suite, { storage: { [LOCK_KEY]: '1' } }, async (overlay) => {
    assert.deepEqual(overlay.requestsFor('window.set_resizable').map((r) => r.args), [{ label: 'main', value: false }]);
    assert.equal(await overlay.page.getAttribute('body', 'data-resize-locked'), '1');
    assert.equal(await overlay.page.isChecked('#setting-lock-window'), true);
  });
  // Anything but exactly "1" is unlocked, and is written back canonical.
  await withOverlay(t, suite, { storage: { [LOCK_KEY]: 'true' } }, async (overlay) => {
    assert.deepEqual(overlay.requestsFor('window.set_resizable').map((r) => r.args), [{ label: 'main', value: true }]);
    assert.equal(await overlay.storage(LOCK_KEY), '0');
  });
});

test('settings: the lock keeps its look and stored value when the host refuses or is missing', async (t) => {
  const hosts = [
    { label: 'host refuses', options: { answers: { 'window.set_resizable': { error: 'Command window.set_resizable not allowed by ACL' } } }, error: /not allowed by ACL/ },
    { label: 'no host bridge', options: { hostScripts: false }, error: /bridge is not available/ },
  ];
  for (const host of hosts) {
    await withOverlay(t, suite, host.options, async (overlay) => {
      const { page } = overlay;
      const atStart = await overlay.waitForConsole('overlay resize lock error:', 'error');
      assert.match(atStart.text, host.error, host.label);
      await overlay.openSettings();
      overlay.console = [];
      await page.click('.overlay-settings-toggle-text >> nth=0');
      const logged = await overlay.waitForConsole('overlay resize lock error:', 'error');
      assert.match(logged.text, host.error, host.label);
      assert.equal(await page.getAttribute('body', 'data-resize-locked'), '1', host.label);
      assert.equal(await overlay.storage(LOCK_KEY), '1', host.label);
      await overlay.expectStyle('.overlay-settings-toggle-text', 'color', LOCKED_TEXT);
      await overlay.expectStyle('.overlay-resize-handle', 'display', 'none');
    });
  }
});

test('settings: a host that never answers does not hold up the page', async (t) => {
  await withOverlay(t, suite, { answers: { 'window.set_resizable': 'hang' } }, async (overlay) => {
    const { page } = overlay;
    await overlay.openSettings();
    await page.click('.overlay-settings-toggle-text >> nth=0');
    await page.click('.overlay-settings-toggle-text >> nth=0');
    // A second toggle sends its own request while the first is unanswered.
    const requests = await overlay.waitForRequest('window.set_resizable', 3);
    assert.deepEqual(requests.map((r) => r.args.value), [true, false, true]);
    assert.equal(await page.getAttribute('body', 'data-resize-locked'), '0');
    await page.click('.overlay-settings-pill:text-is("Large")');
    assert.equal(await overlay.storage(FONT_KEY), 'large');
    assert.equal(overlay.consoleTexts('error').length, 0);
  });
});

test('settings: transparent mode is stored at once and on every change', async (t) => {
  await withOverlay(t, suite, async (overlay) => {
    const { page } = overlay;
    assert.equal(await overlay.storage(TRANSPARENT_KEY), '0', 'written at start-up');
    await overlay.openSettings();
    await page.click('#overlay-transparent-toggle');
    assert.equal(await overlay.storage(TRANSPARENT_KEY), '1');
    await page.click('#overlay-transparent-toggle .overlay-settings-toggle-text');
    assert.equal(await overlay.storage(TRANSPARENT_KEY), '0');
  });
  await withOverlay(t, suite, { storage: { [TRANSPARENT_KEY]: 'yes' } }, async (overlay) => {
    assert.equal(await overlay.page.isChecked('#overlay-transparent-checkbox'), false);
    assert.equal(await overlay.storage(TRANSPARENT_KEY), '0');
  });
});

test('settings: font size, lock and transparent mode are restored after a reload', async (t) => {
  await withOverlay(t, suite, async (overlay) => {
    const { page } = overlay;
    await overlay.openSettings();
    await page.click('.overlay-settings-pill:text-is("Small")');
    await page.click('.overlay-settings-toggle-text >> nth=0');
    await page.click('#overlay-transparent-toggle');

    overlay.requests.length = 0;
    await overlay.reload();

    assert.equal(await page.isChecked('#setting-lock-window'), true);
    assert.equal(await page.isChecked('#overlay-transparent-checkbox'), true);
    assert.equal(await page.getAttribute('body', 'data-resize-locked'), '1');
    assert.deepEqual(overlay.requestsFor('window.set_resizable').map((r) => r.args.value), [false]);
    const state = await fontState(page);
    assert.deepEqual(state.active, ['Small']);
    assert.deepEqual(state.rows, ['11px']);
    assert.equal(state.input, '10px');
    assert.deepEqual(
      [await overlay.storage(FONT_KEY), await overlay.storage(LOCK_KEY), await overlay.storage(TRANSPARENT_KEY)],
      ['small', '1', '1'],
    );
  });
});

test('settings: storage that throws is logged and the page works on', async (t) => {
  await withOverlay(
    t,
    suite,
    { storage: { [FONT_KEY]: 'large', [LOCK_KEY]: '1', [TRANSPARENT_KEY]: '1' }, storageFaults: { getItem: [LOCK_KEY] } },
    async (overlay) => {
      // The font read comes first and is kept; the reads after the failure are skipped.
      const logged = await overlay.waitForConsole('[overlay] failed to load settings:', 'error');
      assert.match(logged.text, /refused/);
      assert.deepEqual((await fontState(overlay.page)).active, ['Large']);
      assert.equal(await overlay.page.isChecked('#setting-lock-window'), false);
      assert.equal(await overlay.page.isChecked('#overlay-transparent-checkbox'), false);
    },
  );

  await withOverlay(t, suite, { storageFaults: { getItem: true, setItem: true } }, async (overlay) => {
    const { page } = overlay;
    for (const text of [
      '[overlay] failed to load settings:',
      '[overlay] failed to persist font size:',
      '[overlay] failed to persist resize lock:',
      '[overlay] failed to save transparent setting:',
    ]) {
      await overlay.waitForConsole(text, 'error');
    }
    await overlay.openSettings();
    await page.click('.overlay-settings-pill:text-is("Large")');
    await page.click('.overlay-settings-toggle-text >> nth=0');
    await page.click('#overlay-transparent-toggle');
    // The page changed as asked even though nothing could be stored.
    assert.deepEqual((await fontState(page)).active, ['Large']);
    assert.equal(await page.getAttribute('body', 'data-resize-locked'), '1');
    assert.equal(await page.isChecked('#overlay-transparent-checkbox'), true);
    assert.deepEqual(overlay.requestsFor('window.set_resizable').map((r) => r.args.value), [true, false]);
    assert.equal(overlay.consoleTexts('error').filter((text) => text.startsWith('[overlay] failed to save transparent setting:')).length, 2);
  });
});

test('settings: missing elements are skipped, and an incomplete page applies no settings', async (t) => {
  const cases = [
    {
      label: 'no resize handle',
      html: (html) => html.replace('<div class="overlay-resize-handle"></div>', ''),
      check: async (overlay) => {
        assert.equal(await overlay.page.getAttribute('body', 'data-resize-locked'), null);
        assert.equal(await overlay.storage(LOCK_KEY), '0');
        assert.equal(overlay.requestsFor('window.set_resizable').length, 1);
      },
    },
    {
      label: 'no lock checkbox',
      html: (html) => html.replace('<input type="checkbox" id="setting-lock-window" />', ''),
      check: async (overlay) => {
        assert.equal(overlay.requestsFor('window.set_resizable').length, 0);
        assert.equal(await overlay.storage(LOCK_KEY), null);
        assert.equal(await overlay.storage(FONT_KEY), 'large');
      },
    },
    {
      label: 'no pills',
      html: (html) => html.replace(/<button type="button" class="overlay-settings-pill[^>]*>[^<]*<\/button>/g, ''),
      check: async (overlay) => {
        // Without pills the preset is never applied, so nothing is rewritten.
        assert.equal(await overlay.storage(FONT_KEY), 'LG');
        assert.equal(await overlay.storage(LOCK_KEY), '0');
      },
    },
    {
      label: 'no composer (incomplete page)',
      html: (html) => html.replace(/<form id="composer"[\s\S]*?<\/form>/, ''),
      check: async (overlay) => {
        const lines = await overlay.page.$$eval('.msg-row', (rows) => rows.map((row) => row.textContent));
        assert.deepEqual(lines, ['[system] Overlay shell ready.', '[system] Overlay DOM not found. Check index.html IDs.']);
        assert.equal(await overlay.storage(FONT_KEY), 'LG');
        assert.equal(await overlay.storage(LOCK_KEY), null);
        assert.equal(await overlay.storage(TRANSPARENT_KEY), null);
        assert.deepEqual(overlay.requests.map((r) => r.cmd), []);
        assert.equal(await overlay.styleOf('#login-view', 'display'), 'none');
        assert.equal(await overlay.styleOf('#chat-view', 'display'), 'none');
      },
    },
  ];
  for (const c of cases) {
    await withOverlay(t, suite, { html: c.html, storage: { [FONT_KEY]: 'LG' } }, async (overlay) => {
      await overlay.settle();
      await c.check(overlay);
    });
  }
});

// Sets a range input as a player dragging it does.
const slide = (page, selector, value) =>
  page.evaluate(
    ([sel, v]) => {
      const input = document.querySelector(sel);
      input.value = String(v);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    },
    [selector, value],
  );

test('settings: opacity and idle opacity are applied, stored, restored, and the idle one is reached only while idle', async (t) => {
  await withOverlay(t, suite, { storage: { orvane_overlay_idle_opacity: '150' } }, async (overlay) => {
    const { page } = overlay;
    // An out-of-range stored value is ignored: full opacity.
    assert.equal(await page.inputValue('#setting-idle-opacity'), '100');
    await overlay.expectStyle('.overlay-shell', 'opacity', '1');
    await overlay.openSettings();
    await slide(page, '#setting-opacity', 70);
    await overlay.expectStyle('.overlay-shell', 'opacity', '0.7');
    assert.equal(await overlay.storage('orvane_overlay_opacity'), '70');
    assert.equal(await page.textContent('#setting-opacity-value'), '70 %');
    // The idle opacity is never above the opacity.
    await slide(page, '#setting-idle-opacity', 90);
    assert.equal(await overlay.storage('orvane_overlay_idle_opacity'), '90');
    await slide(page, '#setting-idle-opacity', 30);

    // Looking at it: full (chosen) opacity; looking away: it fades after a while.
    await page.mouse.move(200, 200);
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await overlay.expectStyle('.overlay-shell', 'opacity', '0.7');
    await page.mouse.move(-10, -10);
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    await overlay.expectStyle('.overlay-shell', 'opacity', '0.3', { timeout: 10000 });
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await overlay.expectStyle('.overlay-shell', 'opacity', '0.7');

    await overlay.reload();
    assert.equal(await page.inputValue('#setting-opacity'), '70');
    assert.equal(await page.inputValue('#setting-idle-opacity'), '30');
    await overlay.expectStyle('.overlay-shell', 'opacity', '0.7');
  });
});
