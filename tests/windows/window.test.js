// The Windows backend's window and hotkey under Wine, through the window
// check (the overlay window without a webview, its hotkey wired as the
// overlay page wires it): frameless, on top, 400x500 inside its resize band,
// hidden and shown by Ctrl+Shift+X, refused to a second instance, and ended
// by closing the window; and with the foreground refused, which of its
// operations ask for the foreground and how a refusal is answered.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { activeWindow, startDisplay, waitFor, windowInfo, windowProperty } from '../e2e/harness.js';
import { WINDOW_TITLE, makePrefix, windowCheckExe } from './wine.js';

const BAND = 6; // the invisible resize band around the page's area

async function overlayWindows(display) {
  const { stdout } = await display.x('xdotool', ['search', '--name', `^${WINDOW_TITLE}$`], { allowFailure: true });
  return stdout.trim().split('\n').filter(Boolean);
}

function parseState(line) {
  const fields = Object.fromEntries(
    line
      .replace(/^window /, '')
      .split(' ')
      .map((pair) => pair.split('=')),
  );
  return fields;
}

describe('the Windows overlay window and hotkey under Wine', { timeout: 600000 }, () => {
  let display;
  let prefix;

  before(async () => {
    display = await startDisplay();
    prefix = await makePrefix('window');
  });

  after(async () => {
    await prefix?.stop();
    await display?.stop();
  });

  test('frameless, on top, 400x500 centred; the hotkey hides and shows it; a second instance is refused the hotkey; closing ends the program', async () => {
    const overlay = prefix.start(windowCheckExe, [], { display });
    let game;
    try {
      const first = parseState(await overlay.line(/^window /));
      assert.deepEqual(
        { inner: first.inner, outer: first.outer, visible: first.visible, on_top: first.on_top },
        { inner: '400x500', outer: `${400 + 2 * BAND}x${500 + 2 * BAND}`, visible: '1', on_top: '1' },
      );
      assert.equal(first.decorated, '0');
      assert.equal(first.title, WINDOW_TITLE);
      await overlay.line(/^hotkey registered Control\+Shift\+X$/);

      const [id] = await waitFor(() => overlayWindows(display).then((ids) => ids.length === 1 && ids), {
        what: 'the overlay window',
      });
      // Wine keeps the thick frame's own border outside the X window, so the
      // X window lies between the page's area and the whole window.
      const geometry = await windowInfo(display, id);
      assert.ok(geometry.mapped);
      assert.ok(geometry.width >= 400 && geometry.width <= 400 + 2 * BAND, `width ${geometry.width}`);
      assert.ok(geometry.height >= 500 && geometry.height <= 500 + 2 * BAND, `height ${geometry.height}`);
      const centre = { x: geometry.x + geometry.width / 2, y: geometry.y + geometry.height / 2 };
      assert.ok(Math.abs(centre.x - 640) <= 8 && Math.abs(centre.y - 400) <= 40, `centred (${JSON.stringify(centre)})`);
      assert.match(await windowProperty(display, id, '_NET_WM_STATE'), /_NET_WM_STATE_ABOVE/);
      // No decorations asked of the window manager.
      assert.match(await windowProperty(display, id, '_MOTIF_WM_HINTS'), /= 0x3, 0x[0-9a-f]+, 0x0,/);

      // A second instance, standing in for the game: it cannot have the
      // hotkey, and it holds the keyboard focus while the hotkey is pressed
      // (Wine passes keys on only while one of its windows has the focus).
      game = prefix.start(windowCheckExe, [], { display });
      assert.match(await game.line(/^hotkey (registered|refused)/), /^hotkey refused: Control\+Shift\+X is already registered by another program/);
      const gameId = await waitFor(
        () => overlayWindows(display).then((ids) => ids.find((other) => other !== id)),
        { what: 'the second window' },
      );
      await display.x('xdotool', ['windowactivate', '--sync', gameId]);

      // Press: hidden (Pressed, then Released when the keys go up).
      let seen = overlay.lines.length;
      await display.x('xdotool', ['key', 'ctrl+shift+x']);
      await overlay.line(/^hotkey 1 Pressed$/, { after: seen });
      assert.equal(parseState(await overlay.line(/^window /, { after: seen })).visible, '0');
      await overlay.line(/^hotkey 1 Released$/, { after: seen });
      await waitFor(async () => !(await windowInfo(display, id)).mapped, { what: 'the window to be unmapped' });

      // Press again: shown where it was, with the focus.
      seen = overlay.lines.length;
      await display.x('xdotool', ['key', 'ctrl+shift+x']);
      const shown = parseState(await overlay.line(/^window /, { after: seen }));
      assert.equal(shown.visible, '1');
      assert.equal(shown.outer, first.outer);
      await overlay.line(/^hotkey 1 Released$/, { after: seen });
      const back = await waitFor(async () => {
        const info = await windowInfo(display, id);
        return info.mapped && info;
      }, { what: 'the window to be mapped again' });
      assert.deepEqual({ x: back.x, y: back.y, width: back.width, height: back.height }, {
        x: geometry.x,
        y: geometry.y,
        width: geometry.width,
        height: geometry.height,
      });
      await waitFor(async () => (await activeWindow(display)) === id, { what: 'the overlay to have the focus' });

      // Closing the window ends the loop and the program, with status 0.
      await display.x('xdotool', ['windowactivate', '--sync', id]);
      await display.x('xdotool', ['key', 'alt+F4']);
      await overlay.line(/^closed$/);
      assert.equal(await overlay.exit, 0);
    } finally {
      overlay.kill();
      game?.kill();
    }
  });
  test('the window\'s place: set where the page asks and kept on screen, the monitors listed, and every move that came to rest told', async () => {
    const overlay = prefix.start(windowCheckExe, [], { display });
    try {
      await overlay.line(/^hotkey registered Control\+Shift\+Z$/);
      const [id] = await waitFor(() => overlayWindows(display).then((ids) => ids.length === 1 && ids), {
        what: 'the overlay window',
      });
      const ask = async (word, until) => {
        const from = overlay.lines.length;
        overlay.send(word);
        await overlay.line(new RegExp(`^did ${word.split(' ')[0]} `), { after: from });
        return overlay.lines.slice(from);
      };
      const monitors = (await ask('monitors')).filter((line) => line.startsWith('monitor '));
      assert.equal(monitors.length, 1, monitors.join('\n'));
      assert.match(monitors[0], /^monitor \S+ 0,0 1280x800 work=0,0 1280x800 scale=1\.0+ primary=1$/);

      // Where the page puts it back: exactly there, told once it has come to rest.
      const settledAfter = (from) => overlay.line(/^settled /, { after: from });
      let from = overlay.lines.length;
      assert.ok((await ask('bounds 100 120 520 430')).includes('placed 100,120 520x430'));
      assert.equal(await settledAfter(from), 'settled 100,120 520x430');
      let geometry = await windowInfo(display, id);
      assert.ok(Math.abs(geometry.x - 100) <= BAND && Math.abs(geometry.y - 120) <= BAND, JSON.stringify(geometry));

      // A place off the screen (a monitor that is gone) comes back onto it, whole.
      from = overlay.lines.length;
      assert.ok((await ask('bounds 3000 -500 520 430')).includes('placed 760,0 520x430'));
      assert.equal(await settledAfter(from), 'settled 760,0 520x430');

      // Moved from outside (as the player's drag does): told too.
      from = overlay.lines.length;
      await display.x('xdotool', ['windowmove', id, '200', '150']);
      const moved = await settledAfter(from);
      assert.match(moved, /^settled \d+,\d+ 520x430$/);
      assert.notEqual(moved, 'settled 760,0 520x430');
      geometry = await windowInfo(display, id);
      assert.ok(Math.abs(geometry.x - 200) <= BAND && Math.abs(geometry.y - 150) <= BAND, JSON.stringify(geometry));
    } finally {
      overlay.kill();
    }
  });

  test('with the foreground refused (the lock played, as Wine has none), the hotkey still shows the overlay and the focus request says why; only a show right after the press asks for the foreground, glance mode never does', async () => {
    const overlay = prefix.start(windowCheckExe, ['--refuse-foreground'], { display });
    let game;
    try {
      await overlay.line(/^hotkey registered Control\+Shift\+Z$/);
      const [id] = await waitFor(() => overlayWindows(display).then((ids) => ids.length === 1 && ids), {
        what: 'the overlay window',
      });
      game = prefix.start(windowCheckExe, [], { display });
      assert.match(await game.line(/^hotkey (registered|refused)/), /^hotkey refused: Control\+Shift\+X/);
      const gameId = await waitFor(() => overlayWindows(display).then((ids) => ids.find((other) => other !== id)), {
        what: 'the second window',
      });
      // Wine's window manager focuses a window when it is mapped, which
      // Windows does not: the game is made active again before each step.
      const gameInFront = async () => {
        await display.x('xdotool', ['windowactivate', '--sync', gameId]);
        await waitFor(async () => (await activeWindow(display)) === gameId, { what: 'the game active' });
      };
      const asked = (from) => overlay.lines.slice(from).filter((line) => line.startsWith('foreground asked'));
      const press = async (keys) => {
        const from = overlay.lines.length;
        await display.x('xdotool', ['key', keys]);
        return { from, state: parseState(await overlay.line(/^window /, { after: from })) };
      };
      const ask = async (word) => {
        const from = overlay.lines.length;
        overlay.send(word);
        const done = await overlay.line(new RegExp(`^did ${word} `), { after: from });
        return { from, state: parseState(done.replace(/^did \w+ /, '')) };
      };

      await gameInFront();
      assert.equal((await press('ctrl+shift+x')).state.visible, '0');
      // Shown by the press: the show asks on the press's right, then the
      // focus request; both refused, and the refusal is the answer.
      await gameInFront();
      const shown = await press('ctrl+shift+x');
      assert.equal(shown.state.visible, '1');
      assert.deepEqual(asked(shown.from), ['foreground asked by show: refused', 'foreground asked by set_focus: refused']);
      assert.match(
        overlay.lines.slice(shown.from).find((line) => line.startsWith('focus refused: ')) ?? '',
        /^focus refused: Windows kept another window in front \(its foreground lock\).*taskbar button flashes/,
      );

      // Without a press: a show asks for nothing; a focus request asks, and is refused.
      await ask('hide');
      await gameInFront();
      const quiet = await ask('show');
      assert.equal(quiet.state.visible, '1');
      assert.deepEqual(asked(quiet.from), []);
      await gameInFront();
      const focus = await ask('focus');
      assert.deepEqual(asked(focus.from), ['foreground asked by set_focus: refused']);
      assert.ok(overlay.lines.slice(focus.from).some((line) => line.startsWith('focus refused: ')));

      // Glance mode: the press hides and shows, and nothing asks for the foreground.
      assert.equal((await press('ctrl+shift+z')).state.click_through, '1');
      assert.equal((await press('ctrl+shift+x')).state.visible, '0');
      const glance = await press('ctrl+shift+x');
      assert.equal(glance.state.visible, '1');
      assert.deepEqual(asked(glance.from), []);
      assert.ok(!overlay.lines.slice(glance.from).some((line) => line.startsWith('focus refused')));
    } finally {
      overlay.kill();
      game?.kill();
    }
  });
});
