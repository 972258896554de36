// The player's controls in the real host, signed in against the running
// stand-in, driven with real X key presses and clicks: the show/hide key moved
// through the settings panel (the new chord hides and shows, the old one is
// an ordinary key again), a chord another X client holds refused with the
// row's text, and glance mode from its key: clicks at the overlay reach the
// game beneath while the overlay stays shown, the key again gives a reply the
// composer, and the sent reply puts the overlay back and the focus on the game.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { DEMO } from '../chat/helpers.js';
import { activeWindow, clickPoint, invokeOk, overlayWindowId, readPage, scenario, standIn, startDisplay, waitFor, waitForReading, windowInfo, startProbe } from './harness.js';

const LIVE = '[system] Live updates for #global ready.';

// Every key and press that reaches the page, reported to the test.
const WATCH_INPUT = `
  addEventListener('keydown', (event) => emit({ type: 'key', key: event.key, ctrl: event.ctrlKey, shift: event.shiftKey }), true);
  addEventListener('mousedown', () => emit({ type: 'press' }), true);
`;

const READ_PAGE = `
  const shown = (id) => getComputedStyle(document.getElementById(id)).display !== 'none';
  return {
    view: shown('chat-view') ? 'chat' : shown('login-view') ? 'login' : 'none',
    system: [...document.querySelectorAll('#messages .msg-system')].map((row) => row.textContent),
    hotkey: document.getElementById('setting-hotkey').textContent,
    hotkeyStatus: document.getElementById('setting-hotkey-status').textContent,
    glance: document.body.dataset.glance ?? null,
    composerShown: shown('composer'),
    composer: document.getElementById('composer-input').value,
    focused: document.activeElement && document.activeElement.id,
  };`;

const waitForPage = (host, check, what, timeout) => waitForReading(host, READ_PAGE, check, what, timeout);

describe("the player's controls in the host", { timeout: 300000 }, () => {
  let display;
  const probes = [];
  before(async () => {
    display = await startDisplay();
  });
  after(async () => {
    for (const probe of probes) probe.stop();
    await display?.stop();
  });

  test('the show/hide key moved in the settings panel; a held chord refused; glance mode from its key, a reply and back', async () => {
    const { password } = standIn();
    await scenario('controls', display, async (ctx) => {
      const host = await ctx.host(ctx.profile('controls'), { init: WATCH_INPUT });
      const id = await overlayWindowId(display);
      const x = (...args) => display.x('xdotool', args);
      const mapped = async () => (await windowInfo(display, id)).mapped;
      const registered = (shortcut) => invokeOk(host, 'global_shortcut.is_registered', { shortcut });
      const activate = (window, what) =>
        waitFor(
          async () => {
            await display.x('xdotool', ['windowactivate', '--sync', window], { allowFailure: true });
            return (await activeWindow(display)) === window;
          },
          { what },
        );
      // A real click in the middle of a page element.
      const clickElement = async (selector) => {
        const point = await waitFor(() => clickPoint(host, selector), { what: `${selector} on the page` });
        const win = await windowInfo(display, id);
        await x('mousemove', '--sync', String(Math.round(win.x + point.x)), String(Math.round(win.y + point.y)), 'click', '1');
      };
      const toggles = async (keys) => {
        await x('key', keys);
        await waitFor(async () => !(await mapped()) && 'hidden', { what: `${keys} to hide the overlay` });
        await x('key', keys);
        await waitFor(async () => (await mapped()) && 'shown', { what: `${keys} to show the overlay again` });
      };

      // Signed in, both keys held by the page.
      await waitForPage(host, (s) => s.view === 'login', 'the login view');
      const submitted = await host.eval(`
        document.getElementById('login-email').value = ${JSON.stringify(DEMO.cyra.email)};
        document.getElementById('login-password').value = ${JSON.stringify(password)};
        document.getElementById('login-form').requestSubmit();
        return true;`);
      assert.equal(submitted.ok, true, submitted.error);
      await waitForPage(host, (s) => s.view === 'chat' && s.system.includes(LIVE), 'the live feed after sign-in', 60000);
      await waitFor(async () => (await registered('Ctrl+Shift+X')) && (await registered('Ctrl+Shift+Z')), {
        what: "the page's two hotkeys",
      });

      // The show/hide key moved to Ctrl+Shift+F with a click and the keys.
      await activate(id, 'the overlay focused');
      await clickElement('#overlay-settings-button');
      await clickElement('#setting-hotkey');
      await waitForPage(host, (s) => s.hotkey === 'Press keys…', 'the row waiting for keys');
      await x('key', 'ctrl+shift+f');
      await waitForPage(host, (s) => s.hotkey === 'Ctrl+Shift+F', 'the row showing the new chord');
      assert.equal(await registered('Ctrl+Shift+F'), true);
      assert.equal(await registered('Ctrl+Shift+X'), false);
      await toggles('ctrl+shift+f');
      // The old chord is an ordinary key again: it reaches the focused page
      // and the overlay stays.
      await activate(id, 'the overlay focused again');
      const from = host.events.length;
      await x('key', 'ctrl+shift+x');
      await host.waitForEvent((e) => e.type === 'key' && e.key.toLowerCase() === 'x' && e.ctrl && e.shift, {
        from,
        what: 'Ctrl+Shift+X reaching the page as a key',
      });
      assert.equal(await mapped(), true);

      // Another X client takes Ctrl+Shift+X meanwhile: Reset asks for it and
      // is refused, with the row saying so; Ctrl+Shift+F stays and works.
      const grabber = startProbe(display, ['grab', 'x', 'control+shift']);
      probes.push(grabber);
      assert.equal(await grabber.line(/^(grabbed|refused)$/, 'the grabber'), 'grabbed');
      await clickElement('#setting-hotkey-reset');
      const refused = await waitForPage(host, (s) => s.hotkeyStatus !== '', 'the refused reset');
      assert.equal(refused.hotkeyStatus, 'Ctrl+Shift+X is used by another program');
      assert.equal(refused.hotkey, 'Ctrl+Shift+F');
      assert.equal(await registered('Ctrl+Shift+F'), true);
      await toggles('ctrl+shift+f');
      grabber.stop();

      // The game: a plain window under the overlay, larger on every side, with
      // the focus.
      const overlay = await windowInfo(display, id);
      const game = startProbe(display, ['window', String(overlay.x - 40), String(overlay.y - 40), String(overlay.width + 80), String(overlay.height + 80)]);
      probes.push(game);
      const gameId = String(Number((await game.line(/^ready /, 'the window beneath')).split(' ')[1]));
      await activate(gameId, 'the game focused');
      await invokeOk(host, 'window.set_focus');
      await activate(gameId, 'the game focused, the overlay above it');

      // Glance key: click-through, no controls, the game keeps the focus.
      await x('key', 'ctrl+shift+z');
      await waitForPage(host, (s) => s.glance === '1' && !s.composerShown, 'glance mode');
      assert.equal(await invokeOk(host, 'window.is_click_through'), true);
      assert.equal(await activeWindow(display), gameId);

      // A click at the overlay's position reaches the game; the overlay stays
      // shown and its page sees nothing.
      const spot = await waitFor(() => clickPoint(host, '#messages'), { what: 'the message list' });
      const centre = [String(Math.round(overlay.x + spot.x)), String(Math.round(overlay.y + spot.y))];
      // The window manager follows a new input shape a moment later: the
      // click counts once the server finds the game's frame under the pointer.
      const { stdout: tree } = await display.x('xwininfo', ['-id', gameId, '-tree']);
      const gameFrame = String(Number(/Parent window id: (0x[0-9a-f]+)/.exec(tree)[1]));
      await x('mousemove', ...centre);
      await waitFor(async () => /WINDOW=(\d+)/.exec((await x('getmouselocation', '--shell')).stdout)?.[1] === gameFrame, {
        what: 'the game under the pointer',
      });
      const pressesBefore = host.events.filter((e) => e.type === 'press').length;
      await x('click', '1');
      await waitFor(() => game.lines.some((l) => l.startsWith('press ')), { what: 'the click to reach the game' });
      assert.equal(game.lines.find((l) => l.startsWith('press ')), `press ${centre.join(' ')}`);
      assert.equal(await mapped(), true);
      assert.equal(host.events.filter((e) => e.type === 'press').length, pressesBefore);

      // The glance key again: interactive, the composer focused for a reply.
      await x('key', 'ctrl+shift+z');
      await waitForPage(host, (s) => s.glance === null && s.focused === 'composer-input', 'the composer focused for a reply');
      assert.equal(await invokeOk(host, 'window.is_click_through'), false);
      await waitFor(async () => (await activeWindow(display)) === id, { what: 'the overlay active' });

      // The reply sent: glance mode again, and the focus back on the game.
      const reply = `gg from glance ${process.pid}-${Date.now()}`;
      await x('type', '--delay', '15', '--', reply);
      await waitForPage(host, (s) => s.composer === reply, 'the reply typed');
      await x('key', 'Return');
      await waitForPage(host, (s) => s.glance === '1' && s.composer === '', 'glance mode after the reply');
      // The reply arrives at the end of the list and shows whole there (it
      // stayed cut off until the next line came).
      await waitForReading(
        host,
        `const list = document.getElementById('messages');
         const last = [...list.querySelectorAll('.msg-chat')].at(-1);
         if (!last || !last.textContent.includes(${JSON.stringify(reply)})) return null;
         const view = list.getBoundingClientRect();
         return { bottom: last.getBoundingClientRect().bottom, end: view.top + list.clientTop + list.clientHeight };`,
        (s) => s !== null && s.bottom <= s.end + 0.5,
        'the reply whole at the end of the list',
      );
      assert.equal(await invokeOk(host, 'window.is_click_through'), true);
      await waitFor(async () => (await activeWindow(display)) === gameId, { what: 'the focus back on the game' });
      // Remembered for the next start.
      assert.equal(await readPage(host, `return localStorage.getItem('orvane_overlay_glance');`), '1');
      assert.equal(await readPage(host, `return localStorage.getItem('orvane_overlay_hotkey');`), 'Ctrl+Shift+F');
      game.stop();
    });
  });
});
