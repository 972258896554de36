// Keys of the overlay page and the global hotkey, with the host stand-in
// answering the window requests the hotkey makes.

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

function focusState(page) {
  return page.evaluate(() => {
    const input = document.getElementById('composer-input');
    return {
      focused: document.activeElement?.id || document.activeElement?.tagName,
      caret: [input.selectionStart, input.selectionEnd],
    };
  });
}

async function blurAll(page) {
  await page.evaluate(() => document.activeElement?.blur());
}

test('keys: Enter moves to the composer with the caret at the end', async (t) => {
  await withOverlay(t, suite, async (overlay) => {
    const { page } = overlay;
    await overlay.showChatView();
    await page.fill('#composer-input', 'hello there');
    await page.evaluate(() => document.getElementById('composer-input').setSelectionRange(0, 0));

    // After a click on the message list no field has the focus.
    await page.click('#messages');
    await page.keyboard.press('Enter');
    assert.deepEqual(await focusState(page), { focused: 'composer-input', caret: [11, 11] });
  });
});

test('keys: Enter is left alone with modifiers, in fields, and while the chat view is hidden', async (t) => {
  const cases = [
    { label: 'Ctrl+Enter', key: 'Control+Enter' },
    { label: 'Alt+Enter', key: 'Alt+Enter' },
    { label: 'Shift+Enter', key: 'Shift+Enter' },
    { label: 'Meta+Enter', key: 'Meta+Enter' },
    { label: 'in the login email field', key: 'Enter', focus: '#login-email', login: true },
    { label: 'login view shown (chat view hidden)', key: 'Enter', login: true },
    { label: 'in an editable element', key: 'Enter', focus: '#editable' },
  ];
  await withOverlay(t, suite, async (overlay) => {
    const { page } = overlay;
    await page.evaluate(() => {
      // Stands in for the sign-in handler, which keeps the form's own
      // submission from navigating; only whether the focus moves matters here.
      document.getElementById('login-form').addEventListener('submit', (event) => event.preventDefault());
      const editable = document.createElement('div');
      editable.id = 'editable';
      editable.contentEditable = 'true';
      editable.textContent = 'notes';
      document.getElementById('messages').append(editable);
    });
    for (const c of cases) {
      if (c.login) {
        await page.evaluate(() => {
          document.getElementById('login-view').style.display = 'flex';
          document.getElementById('chat-view').style.display = 'none';
        });
      } else {
        await overlay.showChatView();
      }
      await blurAll(page);
      if (c.focus) await page.focus(c.focus);
      const before = (await focusState(page)).focused;
      await page.keyboard.press(c.key);
      const after = (await focusState(page)).focused;
      assert.notEqual(after, 'composer-input', c.label);
      assert.equal(after, before, c.label);
    }
    // Still on the page, nothing submitted natively.
    assert.equal(new URL(page.url()).search, '');
  });
});

test('keys: before a view is shown, Enter keeps its own action on the exit button', async (t) => {
  await withOverlay(t, suite, async (overlay) => {
    const { page } = overlay;
    // The state until the session answer arrives: no inline display on either
    // view, both hidden by the sheet.
    await page.evaluate(() => {
      document.getElementById('login-view').style.display = '';
      document.getElementById('chat-view').style.display = '';
    });
    await page.focus('#overlay-exit-button');
    await page.keyboard.press('Enter');
    await overlay.waitForRequest('window.close');
    assert.notEqual((await focusState(page)).focused, 'composer-input');
  });
});

test('keys: Enter on a focused pill goes to the composer instead of choosing the pill', async (t) => {
  await withOverlay(t, suite, async (overlay) => {
    const { page } = overlay;
    await overlay.openSettings();
    await page.focus('.overlay-settings-pill:text-is("Large")');
    await page.keyboard.press('Enter');
    assert.equal((await focusState(page)).focused, 'composer-input');
    assert.equal(await overlay.storage('orvane_overlay_font_size'), 'medium');
    assert.deepEqual(await page.$$eval('.overlay-settings-pill.is-active', (pills) => pills.map((p) => p.textContent)), ['Medium']);
  });
});

test('keys: Escape closes both pop-ups, even from the composer, and leaves the settings panel open', async (t) => {
  await withOverlay(t, suite, async (overlay) => {
    const { page } = overlay;
    await overlay.openSettings();
    const addPopups = () =>
      page.evaluate(() => {
        for (const [index, id] of ['orvane-user-menu', 'orvane-profile-card'].entries()) {
          let popup = document.getElementById(id);
          if (!popup) {
            popup = document.createElement('div');
            popup.id = id;
            popup.textContent = id;
            Object.assign(popup.style, { position: 'fixed', top: `${80 + index * 80}px`, left: '20px', width: '150px', height: '60px' });
            document.body.append(popup);
          }
          popup.style.display = 'block';
        }
      });
    const displays = () =>
      page.evaluate(() => ['orvane-user-menu', 'orvane-profile-card'].map((id) => document.getElementById(id).style.display));

    await addPopups();
    await page.focus('#composer-input');
    await page.keyboard.press('Escape');
    assert.deepEqual(await displays(), ['none', 'none']);
    assert.equal(await page.isChecked('#overlay-settings-checkbox'), true);
    assert.equal((await focusState(page)).focused, 'composer-input');

    await addPopups();
    await page.keyboard.press('Shift+Escape');
    assert.deepEqual(await displays(), ['none', 'none']);

    // A click inside a pop-up keeps both; a click elsewhere closes both.
    await addPopups();
    await page.click('#orvane-user-menu');
    assert.deepEqual(await displays(), ['block', 'block']);
    // The open settings panel covers part of the list: click where it shows.
    const spot = await page.evaluate(() => {
      const list = document.getElementById('messages');
      const box = list.getBoundingClientRect();
      for (let y = box.top + 4; y < box.bottom; y += 8) {
        for (let x = box.left + 4; x < box.right; x += 8) {
          if (list.contains(document.elementFromPoint(x, y))) return { x, y };
        }
      }
      return null;
    });
    assert.ok(spot, 'some of the message list shows beside the settings panel');
    await page.mouse.click(spot.x, spot.y);
    assert.deepEqual(await displays(), ['none', 'none']);
  });
});

test('hotkey: registered at start-up; Pressed toggles the window, Released does nothing', async (t) => {
  await withOverlay(t, suite, async (overlay) => {
    const [registration] = overlay.requestsFor('global_shortcut.register');
    assert.deepEqual(registration.args.shortcuts, ['CommandOrControl+Shift+X']);
    assert.equal(typeof registration.args.handler, 'number');
    assert.deepEqual(overlay.consoleTexts('log').filter((text) => text.startsWith('[overlay] ')), [
      '[overlay] registering Cmd/Ctrl+Shift+X…',
      '[overlay] global shortcut Cmd/Ctrl+Shift+X registered.',
    ]);

    let visible = true;
    overlay.answer('window.is_visible', () => visible);
    overlay.answer('window.hide', () => {
      visible = false;
      return null;
    });
    overlay.answer('window.show', () => {
      visible = true;
      return null;
    });
    const windowCommands = () => overlay.requests.filter((r) => r.cmd.startsWith('window.') && r.cmd !== 'window.set_resizable');

    const report = (state) => ({ shortcut: 'CommandOrControl+Shift+X', id: 1, state });
    const steps = [
      { label: 'press while shown hides', report: report('Pressed'), expect: ['window.is_visible', 'window.hide'] },
      { label: 'release does nothing', report: report('Released'), expect: [] },
      { label: 'press while hidden shows and focuses', report: report('Pressed'), expect: ['window.is_visible', 'window.show', 'window.set_focus'] },
      { label: 'release does nothing', report: report('Released'), expect: [] },
      { label: 'a report without a state counts as a press', report: { shortcut: 'CommandOrControl+Shift+X' }, expect: ['window.is_visible', 'window.hide'] },
    ];
    for (const step of steps) {
      const before = windowCommands().length;
      const logsBefore = overlay.consoleTexts('log').filter((text) => text.startsWith('[overlay] global shortcut callback fired')).length;
      await overlay.fireHotkey(step.report);
      if (step.expect.length) await overlay.waitFor(() => windowCommands().length >= before + step.expect.length, step.label);
      await overlay.settle();
      const sent = windowCommands().slice(before);
      assert.deepEqual(sent.map((r) => r.cmd), step.expect, step.label);
      for (const request of sent) assert.deepEqual(request.args, { label: 'main' }, step.label);
      // Every report is logged, presses and releases alike.
      await overlay.waitFor(
        () => overlay.consoleTexts('log').filter((text) => text.startsWith('[overlay] global shortcut callback fired')).length === logsBefore + 1,
        `callback log for ${step.label}`,
      );
    }
    assert.equal(visible, false);
    assert.deepEqual(overlay.consoleTexts('error'), []);
  });
});

test('hotkey: presses are not serialised: each queries the visibility on its own', async (t) => {
  await withOverlay(t, suite, { answers: { 'window.is_visible': 'hang' } }, async (overlay) => {
    await overlay.fireHotkey({ shortcut: 'CommandOrControl+Shift+X', id: 1, state: 'Pressed' });
    await overlay.fireHotkey({ shortcut: 'CommandOrControl+Shift+X', id: 1, state: 'Pressed' });
    await overlay.waitForRequest('window.is_visible', 2);
  });
});

test('hotkey: a failed toggle request is logged and the page works on', async (t) => {
  await withOverlay(t, suite, { answers: { 'window.show': { error: 'show refused' }, 'window.is_visible': false } }, async (overlay) => {
    await overlay.fireHotkey({ shortcut: 'CommandOrControl+Shift+X', id: 1, state: 'Pressed' });
    const logged = await overlay.waitForConsole('[overlay] Cmd/Ctrl+Shift+X toggle failed:', 'error');
    assert.match(logged.text, /show refused/);
    await overlay.settle();
    assert.equal(overlay.requestsFor('window.set_focus').length, 0, 'no focus after a failed show');
  });
});

test('hotkey: a refused registration is logged, installs no unload handler, and the page works on', async (t) => {
  await withOverlay(t, suite, { answers: { 'global_shortcut.register': { error: 'HotKey already registered' } } }, async (overlay) => {
    const { page } = overlay;
    const logged = await overlay.waitForConsole('[overlay] initGlobalShortcut failed:', 'error');
    assert.match(logged.text, /HotKey already registered/);
    assert.equal(overlay.consoleTexts('log').includes('[overlay] global shortcut Cmd/Ctrl+Shift+X registered.'), false);

    // The channel of the refused registration is gone: nothing acts on it.
    const [registration] = overlay.requestsFor('global_shortcut.register');
    const delivered = await page.evaluate((id) => window.__ORVANE_INTERNALS__.deliver(id, { state: 'Pressed' }), registration.args.handler);
    assert.equal(delivered, false);

    await overlay.openSettings();
    await page.click('.overlay-settings-pill:text-is("Small")');
    assert.equal(await overlay.storage('orvane_overlay_font_size'), 'small');

    overlay.requests.length = 0;
    await overlay.reload();
    assert.equal(overlay.requestsFor('global_shortcut.unregister_all').length, 0);
  });

  // A host that never answers the registration: no success is logged, and
  // the rest of the page does not wait for it.
  await withOverlay(t, suite, { answers: { 'global_shortcut.register': 'hang' } }, async (overlay) => {
    const { page } = overlay;
    await overlay.waitForRequest('global_shortcut.register');
    await overlay.openSettings();
    await page.click('.overlay-settings-pill:text-is("Large")');
    assert.equal(await overlay.storage('orvane_overlay_font_size'), 'large');
    assert.equal(overlay.consoleTexts('log').includes('[overlay] global shortcut Cmd/Ctrl+Shift+X registered.'), false);
  });

  await withOverlay(t, suite, { hostScripts: false }, async (overlay) => {
    const logged = await overlay.waitForConsole('[overlay] initGlobalShortcut failed:', 'error');
    assert.match(logged.text, /bridge is not available/);
    assert.equal(await overlay.styleOf('#login-view', 'display'), 'flex');
  });
});

test('hotkey: unloading the page asks the host to release all hotkeys', async (t) => {
  await withOverlay(t, suite, async (overlay) => {
    overlay.requests.length = 0;
    await overlay.reload();
    const [release] = await overlay.waitForRequest('global_shortcut.unregister_all');
    assert.deepEqual(release.args, {});
    // The fresh page registers again.
    await overlay.waitForRequest('global_shortcut.register');
  });

  await withOverlay(t, suite, { answers: { 'global_shortcut.unregister_all': { error: 'release refused' } } }, async (overlay) => {
    // A refused release is logged by the page that is going away.
    await overlay.page.evaluate(() => window.dispatchEvent(new Event('beforeunload')));
    const logged = await overlay.waitForConsole('[overlay] unregisterAllShortcuts failed:', 'error');
    assert.match(logged.text, /release refused/);
  });
});
