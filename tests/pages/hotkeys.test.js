// The two hotkey rows of the settings panel (show/hide key, glance key): a
// chord caught from real key presses, refused by the page when it would break
// typing or the system, refused by the host when another program holds it;
// Escape, Reset, what is remembered, and a remembered chord the host refuses.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, withOverlay } from './harness.js';

const TOGGLE_KEY = 'orvane_overlay_hotkey';
const GLANCE_KEY = 'orvane_overlay_glance_hotkey';
const TAKEN = (chord) => `Failed to register shortcut ${chord}: it is already registered by another program (or another instance of this one)`;

let suite;
before(async () => {
  suite = await startSuite();
});
after(async () => {
  await suite?.stop();
});

const rowState = (page, id) =>
  page.evaluate((buttonId) => ({
    button: document.getElementById(buttonId).textContent,
    status: document.getElementById(`${buttonId}-status`).textContent,
  }), id);

// The row is done once its button shows a chord again and is enabled.
async function rowSettled(overlay, id) {
  await overlay.waitFor(
    () => overlay.page.evaluate((buttonId) => {
      const button = document.getElementById(buttonId);
      return button.textContent !== 'Press keys…' && !button.disabled;
    }, id),
    `the ${id} row to settle`,
  );
  await overlay.settle();
}

// Clicks the row's button and presses the keys, as the player does.
async function pressChord(overlay, id, keys) {
  await overlay.page.click(`#${id}`);
  assert.equal(await overlay.page.textContent(`#${id}`), 'Press keys…');
  await overlay.page.keyboard.press(keys);
  await rowSettled(overlay, id);
}

test('hotkey rows: each chord is taken or refused with the row saying why; the old chord stays on a refusal', async (t) => {
  await withOverlay(t, suite, async (overlay) => {
    const { page } = overlay;
    await overlay.waitForRequest('global_shortcut.register', 2);
    assert.deepEqual(overlay.requestsFor('global_shortcut.register').map((r) => r.args.shortcuts), [
      ['CommandOrControl+Shift+X'],
      ['Ctrl+Shift+Z'],
    ]);
    await overlay.openSettings();
    assert.deepEqual(await rowState(page, 'setting-hotkey'), { button: 'Ctrl+Shift+X', status: '' });
    assert.deepEqual(await rowState(page, 'setting-glance-hotkey'), { button: 'Ctrl+Shift+Z', status: '' });

    // Another program holds Ctrl+Shift+G; the core refuses Ctrl+Shift+F8 (as
    // it would an unknown key).
    overlay.answer('global_shortcut.rebind', (args) => {
      if (args.to === 'Ctrl+Shift+G') return { error: TAKEN('Control+Shift+G') };
      if (args.to === 'Ctrl+Shift+F8') return { error: 'Invalid accelerator "Ctrl+Shift+F8": unknown key "F8"' };
      return { shortcut: args.to, id: 7 };
    });

    const cases = [
      { keys: 'K', status: 'Hold Ctrl, Alt, Shift or Win with the key' },
      { keys: 'Shift+A', status: 'Shift+A types a character; add Ctrl, Alt or Win' },
      { keys: 'Shift+Digit1', status: 'Shift+1 types a character; add Ctrl, Alt or Win' },
      { keys: 'Shift+Space', status: 'Shift+Space types a character; add Ctrl, Alt or Win' },
      { keys: 'Control+Alt+K', status: 'Ctrl+Alt+K is AltGr on many keyboards; pick another chord' },
      { keys: 'Control+Alt+Shift+K', status: 'Ctrl+Alt+Shift+K is AltGr on many keyboards; pick another chord' },
      { keys: 'Alt+F4', status: 'Alt+F4 closes windows; pick another chord' },
      ...['C', 'V', 'X', 'A', 'Z'].map((letter) => ({
        keys: `Control+${letter}`,
        status: `Ctrl+${letter} is needed for editing text; pick another chord`,
      })),
      { keys: 'Control+Shift+Z', status: 'Ctrl+Shift+Z is already the glance key' },
      { keys: 'Control+Shift+G', status: 'Ctrl+Shift+G is used by another program', asked: 'Ctrl+Shift+G' },
      { keys: 'Control+Shift+F8', status: "Ctrl+Shift+F8 can't be a hotkey", asked: 'Ctrl+Shift+F8' },
      // Taken: each one becomes the key's chord, asked of the host from the
      // chord before it.
      { keys: 'Control+Shift+F', chord: 'Ctrl+Shift+F', asked: 'Ctrl+Shift+F' },
      { keys: 'Shift+F5', chord: 'Shift+F5', asked: 'Shift+F5' },
      { keys: 'Alt+Shift+ArrowUp', chord: 'Alt+Shift+Up', asked: 'Alt+Shift+Up' },
      { keys: 'Control+Shift+Digit7', chord: 'Ctrl+Shift+7', asked: 'Ctrl+Shift+7' },
      { keys: 'Alt+K', chord: 'Alt+K', asked: 'Alt+K' },
    ];
    let current = { shown: 'Ctrl+Shift+X', asked: 'CommandOrControl+Shift+X', stored: null };
    for (const c of cases) {
      const before = overlay.requestsFor('global_shortcut.rebind').length;
      await pressChord(overlay, 'setting-hotkey', c.keys);
      const rebinds = overlay.requestsFor('global_shortcut.rebind').slice(before);
      assert.deepEqual(rebinds.map((r) => r.args), c.asked ? [{ from: current.asked, to: c.asked }] : [], `${c.keys}: host asked`);
      if (c.chord) current = { shown: c.chord, asked: c.chord, stored: c.chord };
      assert.deepEqual(await rowState(page, 'setting-hotkey'), { button: current.shown, status: c.status ?? '' }, c.keys);
      assert.equal(await overlay.storage(TOGGLE_KEY), current.stored, `${c.keys}: remembered`);
    }
    // The glance key's row knows the show/hide key's new chord.
    await pressChord(overlay, 'setting-glance-hotkey', 'Alt+K');
    assert.deepEqual(await rowState(page, 'setting-glance-hotkey'), { button: 'Ctrl+Shift+Z', status: 'Alt+K is already the show/hide key' });
    assert.equal(await overlay.storage(GLANCE_KEY), null);
    // Only the host's refusals were logged.
    const logged = overlay.consoleTexts('error').filter((text) => text.startsWith('[overlay]'));
    assert.deepEqual(logged.map((text) => text.split(':')[0]), ['[overlay] hotkey change failed', '[overlay] hotkey change failed']);
  });
});

test('hotkey rows: Escape cancels, a modifier alone keeps waiting, Reset gives the key its own chord back', async (t) => {
  await withOverlay(t, suite, async (overlay) => {
    const { page } = overlay;
    await overlay.waitForRequest('global_shortcut.register', 2);
    await overlay.openSettings();

    // Escape, with or without a modifier held: nothing changes, and nothing
    // else of the page acts on it (the settings panel stays open).
    for (const keys of ['Escape', 'Control+Escape']) {
      await pressChord(overlay, 'setting-glance-hotkey', keys);
      assert.deepEqual(await rowState(page, 'setting-glance-hotkey'), { button: 'Ctrl+Shift+Z', status: '' }, keys);
    }
    assert.equal(await page.isChecked('#overlay-settings-checkbox'), true);

    await page.click('#setting-glance-hotkey');
    await page.keyboard.down('Control');
    await page.keyboard.down('Alt');
    assert.equal(await page.textContent('#setting-glance-hotkey'), 'Press keys…');
    await page.keyboard.press('G');
    await page.keyboard.up('Alt');
    await page.keyboard.up('Control');
    await rowSettled(overlay, 'setting-glance-hotkey');
    // Ctrl+Alt+G is refused; the button shows the chord in force again.
    assert.deepEqual(await rowState(page, 'setting-glance-hotkey'), {
      button: 'Ctrl+Shift+Z',
      status: 'Ctrl+Alt+G is AltGr on many keyboards; pick another chord',
    });
    await pressChord(overlay, 'setting-glance-hotkey', 'Alt+Shift+G');
    await pressChord(overlay, 'setting-hotkey', 'Control+Shift+Enter');
    assert.equal(overlay.requestsFor('global_shortcut.rebind').length, 2);
    assert.equal(await overlay.storage(GLANCE_KEY), 'Alt+Shift+G');
    assert.equal(await overlay.storage(TOGGLE_KEY), 'Ctrl+Shift+Enter');

    // A second click on the waiting button gives up waiting, and so does a
    // click elsewhere: the next key typed is the composer's.
    await page.click('#setting-hotkey');
    await page.click('#setting-hotkey');
    assert.equal(await page.textContent('#setting-hotkey'), 'Ctrl+Shift+Enter');
    await page.click('#setting-hotkey');
    await page.click('#composer-input');
    assert.equal(await page.textContent('#setting-hotkey'), 'Ctrl+Shift+Enter');
    await page.keyboard.press('H');
    assert.equal(await page.inputValue('#composer-input'), 'H');
    assert.deepEqual(await rowState(page, 'setting-hotkey'), { button: 'Ctrl+Shift+Enter', status: '' });

    const before = overlay.requestsFor('global_shortcut.rebind').length;
    await page.click('#setting-hotkey-reset');
    await page.click('#setting-glance-hotkey-reset');
    await overlay.waitForRequest('global_shortcut.rebind', before + 2);
    await overlay.waitFor(async () => (await page.textContent('#setting-glance-hotkey')) === 'Ctrl+Shift+Z', 'the glance row reset');
    assert.deepEqual(overlay.requestsFor('global_shortcut.rebind').slice(before).map((r) => r.args), [
      { from: 'Ctrl+Shift+Enter', to: 'CommandOrControl+Shift+X' },
      { from: 'Alt+Shift+G', to: 'Ctrl+Shift+Z' },
    ]);
    assert.deepEqual(await rowState(page, 'setting-hotkey'), { button: 'Ctrl+Shift+X', status: '' });
    assert.equal(await overlay.storage(TOGGLE_KEY), null);
    assert.equal(await overlay.storage(GLANCE_KEY), null);

    // A reset the host refuses (another program took the key's own chord
    // meanwhile) keeps the chord in force and says why.
    await pressChord(overlay, 'setting-hotkey', 'Control+Shift+F');
    overlay.answer('global_shortcut.rebind', { error: TAKEN('Control+Shift+X') });
    await page.click('#setting-hotkey-reset');
    await overlay.waitFor(async () => (await rowState(page, 'setting-hotkey')).status !== '', 'the refused reset');
    assert.deepEqual(await rowState(page, 'setting-hotkey'), { button: 'Ctrl+Shift+F', status: 'Ctrl+Shift+X is used by another program' });
    assert.equal(await overlay.storage(TOGGLE_KEY), 'Ctrl+Shift+F');
  });
});

// The host takes the chords it holds before the page sees a key: pressed
// while a row waits, they come as that key's report, never as key presses.
test('hotkey rows: a chord the host holds, pressed while a row waits, is that chord: the other key\'s is refused as taken and neither key acts', async (t) => {
  await withOverlay(t, suite, async (overlay) => {
    const { page } = overlay;
    await overlay.waitForRequest('global_shortcut.register', 2);
    await overlay.openSettings();
    const acted = () => overlay.requests.filter((r) => ['window.hide', 'window.set_click_through', 'window.is_visible'].includes(r.cmd)).length;
    const before = acted();
    const cases = [
      { row: 'setting-hotkey', report: { shortcut: 'Control+Shift+Z', id: 2 }, which: 1, status: 'Ctrl+Shift+Z is already the glance key', button: 'Ctrl+Shift+X' },
      { row: 'setting-glance-hotkey', report: { shortcut: 'Control+Shift+X', id: 1 }, which: 0, status: 'Ctrl+Shift+X is already the show/hide key', button: 'Ctrl+Shift+Z' },
      // Its own chord: nothing to change, and the overlay is not hidden.
      { row: 'setting-hotkey', report: { shortcut: 'Control+Shift+X', id: 1 }, which: 0, status: '', button: 'Ctrl+Shift+X' },
    ];
    for (const c of cases) {
      await page.click(`#${c.row}`);
      assert.equal(await page.textContent(`#${c.row}`), 'Press keys…');
      await overlay.fireHotkey({ ...c.report, state: 'Pressed' }, c.which);
      await overlay.fireHotkey({ ...c.report, state: 'Released' }, c.which);
      await rowSettled(overlay, c.row);
      assert.deepEqual(await rowState(page, c.row), { button: c.button, status: c.status }, `${c.row}: ${c.report.shortcut}`);
    }
    assert.equal(acted(), before, 'neither key acted while a row waited');
    assert.equal(overlay.requestsFor('global_shortcut.rebind').length, 0);
    assert.equal(await page.evaluate(() => document.body.dataset.glance ?? null), null);
    // No row waits any more: the keys act again.
    await overlay.fireHotkey({ shortcut: 'Control+Shift+X', id: 1, state: 'Pressed' });
    await overlay.waitForRequest('window.hide');
  });
});

test('hotkey rows: the chosen chords are registered at the next start', async (t) => {
  const storage = { [TOGGLE_KEY]: 'Ctrl+Shift+F', [GLANCE_KEY]: 'Super+G' };
  await withOverlay(t, suite, { storage }, async (overlay) => {
    const { page } = overlay;
    await overlay.waitForRequest('global_shortcut.register', 2);
    assert.deepEqual(overlay.requestsFor('global_shortcut.register').map((r) => r.args.shortcuts), [['Ctrl+Shift+F'], ['Super+G']]);
    assert.deepEqual(overlay.consoleTexts('log').filter((text) => text.startsWith('[overlay] ')), [
      '[overlay] registering Ctrl+Shift+F…',
      '[overlay] global shortcut Ctrl+Shift+F registered.',
    ]);
    await overlay.openSettings();
    assert.deepEqual(await rowState(page, 'setting-hotkey'), { button: 'Ctrl+Shift+F', status: '' });
    assert.deepEqual(await rowState(page, 'setting-glance-hotkey'), { button: 'Super+G', status: '' });
    // A report of the moved show/hide key still hides the overlay.
    await overlay.fireHotkey({ shortcut: 'Control+Shift+F', id: 1, state: 'Pressed' });
    await overlay.waitForRequest('window.hide');
    // Moved again, from the chord it has now.
    await pressChord(overlay, 'setting-glance-hotkey', 'Meta+H');
    assert.deepEqual(overlay.requestsFor('global_shortcut.rebind').map((r) => r.args), [{ from: 'Super+G', to: 'Super+H' }]);
    assert.equal(await overlay.storage(GLANCE_KEY), 'Super+H');
  });
});

test('hotkey rows: a remembered chord that cannot be had falls back to the key\'s own, with a line saying so', async (t) => {
  const cases = [
    {
      label: 'held by another program',
      storage: { [TOGGLE_KEY]: 'Ctrl+Shift+F' },
      taken: ['Ctrl+Shift+F'],
      registered: [['Ctrl+Shift+F'], ['CommandOrControl+Shift+X'], ['Ctrl+Shift+Z']],
      row: 'setting-hotkey',
      line: 'Ctrl+Shift+F is used by another program, so the show/hide key is Ctrl+Shift+X again.',
    },
    {
      label: 'a chord the settings refuse',
      storage: { [GLANCE_KEY]: 'Ctrl+V' },
      taken: [],
      registered: [['CommandOrControl+Shift+X'], ['Ctrl+Shift+Z']],
      row: 'setting-glance-hotkey',
      line: '"Ctrl+V" can\'t be the glance key, so it is Ctrl+Shift+Z again.',
    },
    {
      label: 'not a chord at all',
      storage: { [TOGGLE_KEY]: 'Ctrl+Shift+Banana' },
      taken: [],
      registered: [['CommandOrControl+Shift+X'], ['Ctrl+Shift+Z']],
      row: 'setting-hotkey',
      line: '"Ctrl+Shift+Banana" can\'t be the show/hide key, so it is Ctrl+Shift+X again.',
    },
    {
      label: "the other key's chord",
      storage: { [TOGGLE_KEY]: 'Alt+Shift+G', [GLANCE_KEY]: 'Alt+Shift+G' },
      taken: [],
      registered: [['Alt+Shift+G'], ['Ctrl+Shift+Z']],
      row: 'setting-glance-hotkey',
      line: '"Alt+Shift+G" can\'t be the glance key, so it is Ctrl+Shift+Z again.',
    },
  ];
  for (const c of cases) {
    const answers = {
      'global_shortcut.register': (args) => (c.taken.includes(args.shortcuts[0]) ? { error: TAKEN(args.shortcuts[0]) } : null),
    };
    await withOverlay(t, suite, { storage: c.storage, answers }, async (overlay) => {
      const { page } = overlay;
      await overlay.waitForRequest('global_shortcut.register', c.registered.length);
      await overlay.settle();
      assert.deepEqual(overlay.requestsFor('global_shortcut.register').map((r) => r.args.shortcuts), c.registered, c.label);
      const lines = await page.$$eval('#messages .msg-system', (rows) => rows.map((row) => row.textContent));
      assert.ok(lines.includes(`[system] ${c.line}`), `${c.label}: ${JSON.stringify(lines)}`);
      await overlay.openSettings();
      const { status } = await rowState(page, c.row);
      assert.equal(status, c.line, c.label);
      // What is in force is remembered: the key's own chord.
      assert.equal(await overlay.storage(c.row === 'setting-hotkey' ? TOGGLE_KEY : GLANCE_KEY), null, c.label);
    });
  }
});
