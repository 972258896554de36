// Glance mode and rebindable hotkeys on X11, in the real host: with click-through
// on, a click at the overlay's position reaches the window beneath and the
// overlay stays shown without taking the focus; off, the overlay takes clicks
// again; the focus goes back to the window that had it. A hotkey moved to
// another chord answers to the new chord only; a chord another X client holds
// is refused and the old chord keeps working.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { activeWindow, clickPoint, invokeOk, overlayWindowId, scenario, startDisplay, waitFor, windowInfo, windowProperty, startProbe } from './harness.js';


// Every press on the page, reported to the test.
const WATCH_PRESSES = `
  addEventListener('mousedown', (event) => emit({ type: 'press', x: event.screenX, y: event.screenY }), true);
`;

const presses = (host) => host.events.filter((e) => e.type === 'press').length;

describe('glance mode and rebindable hotkeys', { timeout: 420000 }, () => {
  let display;
  const probes = [];
  before(async () => {
    display = await startDisplay();
  });
  after(async () => {
    for (const probe of probes) probe.stop();
    await display?.stop();
  });

  test('click-through: a click at the overlay reaches the window beneath, the overlay stays shown and never takes the focus; off, it takes clicks again; the focus goes back to the window that had it', async () => {
    await scenario('glance-click-through', display, async (ctx) => {
      const host = await ctx.host(ctx.profile(), { init: WATCH_PRESSES });
      const id = await overlayWindowId(display);
      const overlay = await waitFor(async () => {
        const info = await windowInfo(display, id);
        return info.mapped && info;
      }, { what: 'the overlay on screen' });

      // The game: a plain window under the overlay, larger on every side.
      const game = startProbe(display, ['window', String(overlay.x - 40), String(overlay.y - 40), String(overlay.width + 80), String(overlay.height + 80)]);
      probes.push(game);
      // In decimal, as xdotool reports the active window.
      const gameId = String(Number((await game.line(/^ready /, 'the window beneath')).split(' ')[1]));
      await display.x('xdotool', ['windowactivate', '--sync', gameId]);
      // Keep-above holds the overlay over it.
      await invokeOk(host, 'window.set_focus');
      // A spot where a click does nothing but focus a field: the login view's
      // email field (no session in a fresh profile).
      const field = await waitFor(() => clickPoint(host, '#login-email'), { timeout: 60000, what: 'the email field' });
      const origin = await invokeOk(host, 'window.inner_position');
      const centre = [String(Math.round(origin.x + field.x)), String(Math.round(origin.y + field.y))];
      const click = () => display.x('xdotool', ['mousemove', ...centre, 'click', '1']);
      // The window manager follows a new input shape a moment later: a click
      // counts once the server finds the expected window under the pointer.
      // The window manager's frame around a window: the top-level window the
      // server finds under the pointer.
      const frameOf = async (client) => {
        const { stdout } = await display.x('xwininfo', ['-id', client, '-tree']);
        return String(Number(/Parent window id: (0x[0-9a-f]+)/.exec(stdout)[1]));
      };
      const underPointer = async (client, what) => {
        const expected = await frameOf(client);
        await display.x('xdotool', ['mousemove', ...centre]);
        let seen = '';
        await waitFor(async () => {
          seen = (await display.x('xdotool', ['getmouselocation', '--shell'])).stdout.replace(/\n/g, ' ');
          return /WINDOW=(\d+)/.exec(seen)?.[1] === expected;
        }, { what: `${what} (seen: ${seen})` }).catch((err) => {
          throw new Error(`${err.message}; last seen: ${seen}`);
        });
      };
      const gamePresses = () => game.lines.filter((l) => l.startsWith('press ')).length;

      // Off: the overlay takes the click.
      await click();
      await host.waitForEvent((e) => e.type === 'press', { what: 'the press on the page' });
      assert.equal(gamePresses(), 0);

      // On: the click goes through to the window beneath; the overlay stays
      // shown and is not made active.
      assert.equal(await invokeOk(host, 'window.is_click_through'), false);
      assert.equal(await invokeOk(host, 'window.set_click_through', { value: true }), null);
      assert.equal(await invokeOk(host, 'window.is_click_through'), true);
      assert.match(await windowProperty(display, id, 'WM_HINTS'), /accepts input or input focus: False/);
      const before = presses(host);
      await underPointer(gameId, 'the window beneath under the pointer');
      await click();
      await waitFor(() => gamePresses() === 1, { what: 'the click to reach the window beneath' });
      assert.equal(game.lines.find((l) => l.startsWith('press ')), `press ${centre.join(' ')}`);
      assert.equal((await windowInfo(display, id)).mapped, true);
      assert.equal(await invokeOk(host, 'window.is_visible'), true);
      // The window manager gives the focus to the window that was clicked: the one beneath.
      await waitFor(async () => (await activeWindow(display)) === gameId, { what: 'the focus on the window beneath' });
      // Off again. The page saw nothing of the click that passed through: the
      // next press it reports is the only one since.
      await invokeOk(host, 'window.set_click_through', { value: false });
      assert.match(await windowProperty(display, id, 'WM_HINTS'), /accepts input or input focus: True/);
      const from = host.events.length;
      await underPointer(id, 'the overlay under the pointer again');
      await click();
      await host.waitForEvent((e) => e.type === 'press', { from, what: 'the press on the page again' });
      assert.equal(presses(host), before + 1, 'the page got the click that passed through');
      assert.equal(gamePresses(), 1, 'the window beneath got the click meant for the overlay');

      // Focus hand-back: the game active, the overlay takes the focus, then
      // gives it back.
      await display.x('xdotool', ['windowactivate', '--sync', gameId]);
      await waitFor(async () => (await activeWindow(display)) === gameId, { what: 'the game active' });
      await invokeOk(host, 'window.set_focus');
      await waitFor(async () => (await activeWindow(display)) === id, { what: 'the overlay active' });
      await invokeOk(host, 'window.set_click_through', { value: true });
      assert.equal(await invokeOk(host, 'window.restore_previous_focus'), true);
      await waitFor(async () => (await activeWindow(display)) === gameId, { what: 'the focus back on the game' });
      // Not the overlay's to give any more: nothing happens.
      assert.equal(await invokeOk(host, 'window.restore_previous_focus'), false);
      await invokeOk(host, 'window.set_click_through', { value: false });

      // Bad input changes nothing.
      const refused = await host.invoke('window.set_click_through', { value: 'yes' });
      assert.equal(refused.ok, false);
      assert.match(refused.error, /^invalid args `value` for command `window.set_click_through`/);
      assert.equal(await invokeOk(host, 'window.is_click_through'), false);
      game.stop();
    });
  });

  test('rebind: the new chord hides and shows, the old one does nothing; a chord another X client holds is refused and the old chord keeps working', async () => {
    await scenario('glance-rebind', display, async (ctx) => {
      const host = await ctx.host(ctx.profile());
      const id = await overlayWindowId(display);
      // The overlay page registers its show/hide hotkey itself at start.
      await waitFor(async () => (await invokeOk(host, 'global_shortcut.is_registered', { shortcut: 'Ctrl+Shift+X' })) === true, {
        what: "the overlay page's own hotkey",
      });
      // A second chord at once, reported to the test (the page holds its
      // glance key, Ctrl+Shift+Z, itself).
      const glance = await host.eval(`
        const channel = I.transformCallback((report) => emit({ type: 'glance', report }));
        return await I.invoke('global_shortcut.register', { shortcuts: ['Ctrl+Shift+Y'], handler: channel });`);
      assert.equal(glance.ok, true, glance.error);
      const glancePresses = () => host.events.filter((e) => e.type === 'glance' && e.report.state === 'Pressed').length;
      const mapped = async () => (await windowInfo(display, id)).mapped;
      // Keys go to the X server in order: once the glance key that follows a
      // press is reported, that press was seen, whatever it did.
      const pressThenGlance = async (keys) => {
        const seen = glancePresses();
        await display.x('xdotool', ['key', keys, 'ctrl+shift+y']);
        await waitFor(() => glancePresses() === seen + 1, { what: `the glance key after ${keys}` });
      };
      const toggles = async (keys) => {
        await display.x('xdotool', ['key', keys]);
        await waitFor(async () => !(await mapped()) && 'hidden', { what: `${keys} to hide the overlay` });
        await display.x('xdotool', ['key', keys]);
        await waitFor(async () => (await mapped()) && 'shown', { what: `${keys} to show the overlay again` });
      };

      await toggles('ctrl+shift+x');
      const moved = await invokeOk(host, 'global_shortcut.rebind', { from: 'CommandOrControl+Shift+X', to: 'Ctrl+Shift+F' });
      assert.equal(moved.shortcut, 'Control+Shift+F');
      assert.equal(typeof moved.id, 'number');
      await pressThenGlance('ctrl+shift+x');
      assert.equal(await mapped(), true, 'the old chord still toggles the overlay');
      assert.equal(await invokeOk(host, 'global_shortcut.is_registered', { shortcut: 'Ctrl+Shift+X' }), false);
      await toggles('ctrl+shift+f');

      // Another program holds Ctrl+Shift+G: the rebind is refused with a
      // reason the page can tell apart, and Ctrl+Shift+F keeps working.
      const grabber = startProbe(display, ['grab', 'g', 'control+shift']);
      probes.push(grabber);
      assert.equal(await grabber.line(/^(grabbed|refused)$/, 'the grabber'), 'grabbed');
      const taken = await host.invoke('global_shortcut.rebind', { from: 'Ctrl+Shift+F', to: 'Ctrl+Shift+G' });
      assert.equal(taken.ok, false);
      assert.equal(taken.error, 'Failed to register shortcut Control+Shift+G: it is already registered by another program (or another instance of this one)');
      assert.equal(await invokeOk(host, 'global_shortcut.is_registered', { shortcut: 'Ctrl+Shift+F' }), true);
      await toggles('ctrl+shift+f');

      // Chords the core refuses, and the overlay's own other chord: refused
      // each with its reason, Ctrl+Shift+F still held.
      const cases = [
        { to: 'G', error: /^Invalid accelerator "G": it needs at least one of Ctrl, Alt, Shift and Super \(Win\) with the key$/ },
        { to: 'Ctrl+Shift+Banana', error: /^Invalid accelerator "Ctrl\+Shift\+Banana": unknown key "Banana"$/ },
        { to: 'Ctrl+Shift+F+G', error: /^Invalid accelerator "Ctrl\+Shift\+F\+G": it names more than one key$/ },
        { to: `Ctrl+${'Shift+'.repeat(12)}G`, error: /^Invalid accelerator "Ctrl\+(Shift\+)+G": it is too long$/ },
        { to: 'Ctrl+Shift+Y', error: /^Failed to register shortcut Control\+Shift\+Y: it is already registered by this application$/ },
      ];
      for (const { to, error } of cases) {
        const outcome = await host.invoke('global_shortcut.rebind', { from: 'Ctrl+Shift+F', to });
        assert.equal(outcome.ok, false, `${to}: accepted`);
        assert.match(outcome.error, error);
      }
      await toggles('ctrl+shift+f');
      assert.equal(grabber.lines.includes('key'), false, 'the grabber lost its chord');
      grabber.stop();
    });
  });
});
