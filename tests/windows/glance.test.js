// Glance mode of the Windows backend under Wine, through the window check
// (the overlay window without a webview, with the show/hide hotkey and the
// glance hotkey held at once): the glance key makes the window layered,
// transparent to input and non-activating, read from outside by a second
// process; show/hide still works in that mode without taking the focus;
// pressed again, the styles go.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { activeWindow, startDisplay, waitFor } from '../e2e/harness.js';
import { WINDOW_TITLE, makePrefix, windowCheckExe } from './wine.js';

async function overlayWindows(display) {
  const { stdout } = await display.x('xdotool', ['search', '--name', `^${WINDOW_TITLE}$`], { allowFailure: true });
  return stdout.trim().split('\n').filter(Boolean);
}

const fields = (line) => Object.fromEntries(line.split(' ').slice(1).map((pair) => pair.split('=')));

describe('glance mode of the Windows overlay window under Wine', { timeout: 600000 }, () => {
  let display;
  let prefix;

  before(async () => {
    display = await startDisplay();
    prefix = await makePrefix('glance');
  });

  after(async () => {
    await prefix?.stop();
    await display?.stop();
  });

  test('the glance key turns on layered, transparent, non-activating styles; show/hide still works; pressed again, the styles go', async () => {
    const overlay = prefix.start(windowCheckExe, [], { display });
    let game;
    try {
      await overlay.line(/^hotkey registered Control\+Shift\+X$/);
      await overlay.line(/^hotkey registered Control\+Shift\+Z$/);
      const hwnd = (await overlay.line(/^hwnd 0x[0-9a-f]+$/)).split(' ')[1];
      assert.notEqual(hwnd, '0x0');
      const styles = async () => {
        const { code, stdout } = await prefix.run(windowCheckExe, ['--styles', hwnd], { display });
        assert.equal(code, 0, stdout);
        const line = stdout.split(/\r?\n/).find((l) => l.startsWith('styles '));
        assert.ok(line, stdout);
        return fields(line);
      };
      assert.deepEqual(
        (({ layered, transparent, noactivate, topmost }) => ({ layered, transparent, noactivate, topmost }))(await styles()),
        { layered: '0', transparent: '0', noactivate: '0', topmost: '1' },
      );

      const [id] = await waitFor(() => overlayWindows(display).then((ids) => ids.length === 1 && ids), {
        what: 'the overlay window',
      });
      // The game: a second instance (refused both hotkeys), active. Wine
      // passes keys on only while one of its windows has the focus.
      game = prefix.start(windowCheckExe, [], { display });
      assert.match(await game.line(/^hotkey (registered|refused)/), /^hotkey refused: Control\+Shift\+X is already registered by another program/);
      const gameId = await waitFor(() => overlayWindows(display).then((ids) => ids.find((other) => other !== id)), {
        what: 'the second window',
      });
      await display.x('xdotool', ['windowactivate', '--sync', gameId]);
      // The overlay takes the focus from the game, as the player does to reply.
      await display.x('xdotool', ['windowactivate', '--sync', id]);
      await waitFor(async () => (await activeWindow(display)) === id, { what: 'the overlay active' });

      // Glance key: click-through on, and the focus back to the game.
      let seen = overlay.lines.length;
      await display.x('xdotool', ['key', 'ctrl+shift+z']);
      await overlay.line(/^hotkey 2 Pressed$/, { after: seen });
      // Whether the focus went back is not asserted here: Wine does not tell
      // the overlay which window it took the focus from when the activation
      // comes from the X side (it answers "focus restored=0"); it is on the
      // real-machine checklist.
      await overlay.line(/^focus restored=/, { after: seen });
      assert.equal(fields(await overlay.line(/^window /, { after: seen })).click_through, '1');
      await display.x('xdotool', ['windowactivate', '--sync', gameId]);
      await waitFor(async () => (await activeWindow(display)) === gameId, { what: 'the game active again' });
      const on = await styles();
      assert.deepEqual({ layered: on.layered, transparent: on.transparent, noactivate: on.noactivate, topmost: on.topmost }, {
        layered: '1',
        transparent: '1',
        noactivate: '1',
        topmost: '1',
      });

      // Show/hide still works in glance mode, and the show leaves the focus on the game.
      seen = overlay.lines.length;
      await display.x('xdotool', ['key', 'ctrl+shift+x']);
      assert.equal(fields(await overlay.line(/^window /, { after: seen })).visible, '0');
      seen = overlay.lines.length;
      await display.x('xdotool', ['key', 'ctrl+shift+x']);
      const shown = fields(await overlay.line(/^window /, { after: seen }));
      assert.deepEqual({ visible: shown.visible, click_through: shown.click_through }, { visible: '1', click_through: '1' });
      assert.equal((await styles()).transparent, '1');
      assert.equal(await activeWindow(display), gameId);

      // Pressed again: the styles go.
      seen = overlay.lines.length;
      await display.x('xdotool', ['key', 'ctrl+shift+z']);
      assert.equal(fields(await overlay.line(/^window /, { after: seen })).click_through, '0');
      const off = await styles();
      assert.deepEqual({ layered: off.layered, transparent: off.transparent, noactivate: off.noactivate, topmost: off.topmost }, {
        layered: '0',
        transparent: '0',
        noactivate: '0',
        topmost: '1',
      });
    } finally {
      overlay.kill();
      game?.kill();
    }
  });
});
