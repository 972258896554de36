// Glance mode in the page: the glance key turns click-through on and off
// through the host, the overlay wears its idle look without controls while it
// is on, a reply from it gets the composer, and the page never believes in a
// mode the host did not make. Also: never on the login view, and remembered.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { REPO_ROOT, startSuite, withOverlay } from './harness.js';

const GLANCE_STORE = 'orvane_overlay_glance';

let suite;
before(async () => {
  suite = await startSuite();
});
after(async () => {
  await suite?.stop();
});

// Delivers a report of the glance key (the page's second registration) and
// waits until the page has sent what it does about it.
async function pressGlanceKey(overlay, state = 'Pressed') {
  const registrations = await overlay.waitForRequest('global_shortcut.register', 2);
  const channel = registrations[1].args.handler;
  await overlay.page.evaluate(([id, report]) => window.__ORVANE_INTERNALS__.deliver(id, report), [
    channel,
    { shortcut: 'Control+Shift+Z', id: 2, state },
  ]);
}

const windowCommands = (overlay) => overlay.requests.filter((r) => r.cmd.startsWith('window.') && r.cmd !== 'window.set_resizable');

async function commandsAfter(overlay, before, count, what) {
  await overlay.waitFor(() => windowCommands(overlay).length >= before + count, what);
  await overlay.settle();
  return windowCommands(overlay).slice(before).map((r) => (Object.hasOwn(r.args, 'value') ? `${r.cmd}=${r.args.value}` : r.cmd));
}

const look = (page) =>
  page.evaluate(() => ({
    glance: document.body.dataset.glance ?? null,
    idle: document.body.dataset.idle,
    composer: getComputedStyle(document.getElementById('composer')).display,
    exit: getComputedStyle(document.getElementById('overlay-exit-button')).visibility,
    settingsOpen: document.getElementById('overlay-settings-checkbox').checked,
    holding: document.getElementById('messages').dataset.holding ?? null,
    focused: document.activeElement === document.body ? null : (document.activeElement?.id ?? null),
  }));

test('glance: the key turns click-through on with the idle look and no controls, and again gives a reply the composer', async (t) => {
  await withOverlay(t, suite, async (overlay) => {
    const { page } = overlay;
    await overlay.openSettings();
    // The pointer moved over the list: it holds still.
    const box = await page.locator('#messages').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height - 10);
    await overlay.waitFor(() => page.evaluate(() => document.getElementById('messages').dataset.holding === '1'), 'the list holding still');
    await page.focus('#composer-input');

    let before = windowCommands(overlay).length;
    await pressGlanceKey(overlay);
    assert.deepEqual(await commandsAfter(overlay, before, 3, 'glance mode on'), [
      'window.is_visible',
      'window.set_click_through=true',
      'window.restore_previous_focus',
    ]);
    assert.deepEqual(await look(page), {
      glance: '1',
      idle: '1',
      composer: 'none',
      exit: 'hidden',
      settingsOpen: false,
      holding: null,
      focused: null,
    });
    assert.equal(await overlay.storage(GLANCE_STORE), '1');

    // A release does nothing.
    before = windowCommands(overlay).length;
    await pressGlanceKey(overlay, 'Released');
    await overlay.settle();
    assert.equal(windowCommands(overlay).length, before);

    await pressGlanceKey(overlay);
    assert.deepEqual(await commandsAfter(overlay, before, 3, 'glance mode off'), [
      'window.is_visible',
      'window.set_click_through=false',
      'window.set_focus',
    ]);
    await overlay.waitFor(async () => (await look(page)).focused === 'composer-input', 'the composer focused');
    const after = await look(page);
    assert.equal(after.glance, null);
    assert.equal(after.composer, 'flex');
    assert.equal(after.exit, 'visible');
    assert.equal(await overlay.storage(GLANCE_STORE), '0');
  });
});

test('glance: hidden, the key brings the overlay back in glance mode; the show/hide key then shows it without taking the focus', async (t) => {
  await withOverlay(t, suite, async (overlay) => {
    let visible = false;
    overlay.answer('window.is_visible', () => visible);
    overlay.answer('window.show', () => {
      visible = true;
      return null;
    });
    overlay.answer('window.hide', () => {
      visible = false;
      return null;
    });
    await overlay.showChatView();
    let before = windowCommands(overlay).length;
    await pressGlanceKey(overlay);
    assert.deepEqual(await commandsAfter(overlay, before, 4, 'shown in glance mode'), [
      'window.is_visible',
      'window.set_click_through=true',
      'window.restore_previous_focus',
      'window.show',
    ]);

    // Show/hide still hides and shows; glance mode stays, and the show does
    // not take the focus.
    for (const expected of [['window.is_visible', 'window.hide'], ['window.is_visible', 'window.show']]) {
      before = windowCommands(overlay).length;
      await overlay.fireHotkey({ shortcut: 'Control+Shift+X', id: 1, state: 'Pressed' });
      assert.deepEqual(await commandsAfter(overlay, before, 2, expected.join(' ')), expected);
    }
    assert.equal((await look(overlay.page)).glance, '1');
  });
});

test('glance: never on the login view, and a click-through the host refuses leaves the overlay interactive', async (t) => {
  await withOverlay(t, suite, async (overlay) => {
    // The login view (no session): the key does nothing at all.
    assert.equal(await overlay.styleOf('#login-view', 'display'), 'flex');
    const before = windowCommands(overlay).length;
    await pressGlanceKey(overlay);
    await overlay.settle();
    assert.deepEqual(windowCommands(overlay).slice(before), []);
    assert.equal((await look(overlay.page)).glance, null);
  });

  // Remembered on, but the session is gone: a page before this one (one that
  // crashed, say) may have left the window click-through, and the login view
  // must take clicks.
  await withOverlay(t, suite, { storage: { [GLANCE_STORE]: '1' } }, async (overlay) => {
    await overlay.waitForRequest('window.set_click_through');
    await overlay.settle();
    assert.deepEqual(overlay.requestsFor('window.set_click_through').map((r) => r.args.value), [false]);
    assert.equal(await overlay.styleOf('#login-view', 'display'), 'flex');
    assert.equal(await overlay.storage(GLANCE_STORE), '0');
    assert.equal((await look(overlay.page)).glance, null);
  });

  await withOverlay(t, suite, { answers: { 'window.set_click_through': { error: 'the window system refused' } } }, async (overlay) => {
    const { page } = overlay;
    await overlay.showChatView();
    await pressGlanceKey(overlay);
    await overlay.waitForRequest('window.set_click_through');
    await overlay.waitFor(
      () => page.evaluate(() => [...document.querySelectorAll('#messages .msg-system')].some((row) => row.textContent.includes('Glance mode'))),
      'the line about glance mode',
    );
    await overlay.settle();
    const lines = await page.$$eval('#messages .msg-system', (rows) => rows.map((row) => row.textContent));
    assert.ok(lines.includes("[system] Glance mode isn't available here; the overlay stays as it was."), JSON.stringify(lines));
    const state = await look(page);
    assert.equal(state.glance, null);
    assert.equal(state.composer, 'flex');
    assert.equal(overlay.requestsFor('window.restore_previous_focus').length, 0);
    assert.notEqual(await overlay.storage(GLANCE_STORE), '1');
    assert.match((await overlay.waitForConsole('[overlay] click-through request failed:', 'error')).text, /the window system refused/);
  });
});

// A signed-in session as the backend client keeps it, good for an hour; the
// backend itself is out of reach, so the chat view shows without a feed.
function storedSession(backendUrl) {
  const ref = new URL(backendUrl).hostname.split('.')[0];
  const now = Math.floor(Date.now() / 1000);
  const session = {
    access_token: 'header.payload.signature',
    refresh_token: 'refresh',
    token_type: 'bearer',
    expires_in: 3600,
    expires_at: now + 3600,
    user: { id: '00000000-0000-4000-8000-000000000001', aud: 'authenticated', email: 'glance@orvane.test' },
  };
  return { [`sb-${ref}-auth-token`]: JSON.stringify(session) };
}

test('glance: remembered, it comes back once the chat view shows; signing out leaves it', async (t) => {
  // The backend the pages are built for, as the build reads it.
  const settings = JSON.parse(await readFile(join(REPO_ROOT, 'build-settings.json'), 'utf8'));
  const backendUrl = process.env.ORVANE_BACKEND_URL || settings.backend_url;
  const options = {
    storage: { [GLANCE_STORE]: '1', ...storedSession(backendUrl) },
    // Nothing but the pages is reached; the backend takes the sign-out as
    // for a session it no longer knows.
    beforeLoad: (page) =>
      page.route(
        (url) => url.origin !== suite.server.origin,
        (route) =>
          route.request().url().includes('/auth/v1/logout')
            ? route.fulfill({ status: 401, contentType: 'application/json', body: '{"message":"session not found"}' })
            : route.abort('connectionrefused'),
      ),
  };
  await withOverlay(t, suite, options, async (overlay) => {
    const { page } = overlay;
    await overlay.waitFor(async () => (await look(page)).glance === '1', 'glance mode at start');
    assert.equal(await overlay.styleOf('#chat-view', 'display'), 'flex');
    assert.deepEqual(overlay.requestsFor('window.set_click_through').map((r) => r.args.value), [true]);

    // Signed out (the button is out of reach in glance mode; the page's own
    // click stands in for the player's after a reply): the login view takes
    // glance mode away, and the host is told.
    await page.evaluate(() => document.getElementById('overlay-logout-button').click());
    await overlay.waitFor(async () => (await overlay.styleOf('#login-view', 'display')) === 'flex', 'the login view');
    await overlay.waitFor(async () => (await look(page)).glance === null, 'glance mode left');
    assert.deepEqual(overlay.requestsFor('window.set_click_through').map((r) => r.args.value), [true, false]);
    assert.equal(await overlay.storage(GLANCE_STORE), '0');
  });

  // Without the glance key there would be no way out of glance mode: the
  // overlay starts interactive.
  const refused = {
    ...options,
    answers: {
      'global_shortcut.register': (args) =>
        args.shortcuts[0] === 'Ctrl+Shift+Z' ? { error: 'Failed to register shortcut Control+Shift+Z: it is already registered by another program' } : null,
    },
  };
  await withOverlay(t, suite, refused, async (overlay) => {
    await overlay.waitForConsole('[overlay] glance key registration failed:', 'error');
    await overlay.waitFor(async () => (await overlay.styleOf('#chat-view', 'display')) === 'flex', 'the chat view');
    await overlay.settle();
    assert.deepEqual(overlay.requestsFor('window.set_click_through'), []);
    assert.equal((await look(overlay.page)).glance, null);
  });
});

// How much of the newest line of the list lies below what the list shows
// (0 when it shows whole).
const newestCutOff = (page) =>
  page.evaluate(() => {
    const list = document.getElementById('messages');
    const view = list.getBoundingClientRect();
    const last = list.lastElementChild.getBoundingClientRect();
    return Math.max(0, last.bottom - (view.top + list.clientTop + list.clientHeight));
  });

test('glance: the newest line stays whole as the composer comes for a reply and goes again after it', async (t) => {
  await withOverlay(t, suite, async (overlay) => {
    const { page } = overlay;
    await overlay.showChatView();
    // A full list, at its end.
    await page.evaluate(() => {
      const list = document.getElementById('messages');
      for (let n = 1; n <= 60; n += 1) {
        const row = document.createElement('p');
        row.className = 'msg-row msg-chat';
        row.textContent = `line ${n}`;
        list.append(row);
      }
      list.style.scrollBehavior = 'auto';
      list.scrollTop = list.scrollHeight;
      list.style.scrollBehavior = '';
    });
    assert.equal(await newestCutOff(page), 0);
    await pressGlanceKey(overlay);
    await overlay.waitFor(async () => (await look(page)).composer === 'none', 'glance mode');
    await overlay.waitFor(async () => (await newestCutOff(page)) === 0, 'the newest line whole in glance mode');
    // The reply: the composer takes room from the list, which keeps its end.
    await pressGlanceKey(overlay);
    await overlay.waitFor(async () => (await look(page)).focused === 'composer-input', 'the composer for a reply');
    await overlay.waitFor(async () => (await newestCutOff(page)) === 0, 'the newest line whole above the composer');
  });
});
