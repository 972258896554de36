// The overlay window as the window manager (openbox) and the X server see it,
// and the window operations that the page asks for.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { after, before, describe, test } from 'node:test';

import {
  Host,
  SCREEN,
  activeWindow,
  invokeOk,
  overlayWindowId,
  readPage,
  scenario,
  sleep,
  startDisplay,
  waitFor,
  waitForReading,
  windowInfo,
  windowProperty,
} from './harness.js';

const hex = (decimal) => `0x${Number(decimal).toString(16)}`;

async function waitForGeometry(display, id, expected, what) {
  return waitFor(
    async () => {
      const info = await windowInfo(display, id);
      return Object.entries(expected).every(([key, value]) => info[key] === value) && info;
    },
    { what: `${what} ${JSON.stringify(expected)}` },
  );
}

// Another ordinary window to stack against and to take the focus.
async function otherWindow(display) {
  const child = spawn('xmessage', ['-geometry', '300x200+0+0', 'another window'], {
    env: { ...process.env, ...display.env },
    stdio: 'ignore',
  });
  const id = await waitFor(
    async () => (await display.x('xdotool', ['search', '--class', 'Xmessage'], { allowFailure: true })).stdout.split('\n')[0].trim(),
    { what: 'the other window' },
  );
  return { id, stop: () => child.kill() };
}

async function drag(display, from, to) {
  await display.x('xdotool', ['mousemove', String(from.x), String(from.y)]);
  await display.x('xdotool', ['mousedown', '1']);
  await sleep(100);
  const steps = 5;
  for (let i = 1; i <= steps; i += 1) {
    const x = Math.round(from.x + ((to.x - from.x) * i) / steps);
    const y = Math.round(from.y + ((to.y - from.y) * i) / steps);
    await display.x('xdotool', ['mousemove', String(x), String(y)]);
    await sleep(50);
  }
  await display.x('xdotool', ['mouseup', '1']);
}

describe('overlay window', { timeout: 420000 }, () => {
  let display;
  before(async () => {
    display = await startDisplay();
  });
  after(async () => {
    await display?.stop();
  });

  test('appears undecorated, always on top, 400x500 and centred, with a minimum size, focused, with its icon', async () => {
    await scenario('window-appearance', display, async (ctx) => {
      await ctx.host(ctx.profile());
      const id = await overlayWindowId(display);
      const info = await waitForGeometry(display, id, { mapped: true, width: 400, height: 500 }, 'the window');
      assert.equal(info.x, (SCREEN.width - 400) / 2);
      assert.equal(info.y, (SCREEN.height - 500) / 2);
      assert.equal(info.depth, 32, 'an RGBA visual, for transparency');

      assert.match(await windowProperty(display, id, 'WM_NAME'), /"orvane-overlay"/);
      // flags: decorations given; decorations: none.
      assert.match(await windowProperty(display, id, '_MOTIF_WM_HINTS'), /= 0x2, 0x0, 0x0/);
      const state = await windowProperty(display, id, '_NET_WM_STATE');
      assert.match(state, /_NET_WM_STATE_ABOVE/);
      assert.doesNotMatch(state, /SKIP_TASKBAR/);
      const hints = await windowProperty(display, id, 'WM_NORMAL_HINTS');
      assert.match(hints, /minimum size: 260 by 220/);
      assert.doesNotMatch(hints, /maximum size/);
      assert.match(await windowProperty(display, id, '_NET_WM_ICON'), /16 x 16|= 16, 16/);
      await waitFor(async () => (await activeWindow(display)) === id, { what: 'the window to have the focus' });

      // A window opened later and activated still lies below the overlay.
      const other = await otherWindow(display);
      try {
        await display.x('xdotool', ['windowactivate', '--sync', other.id]);
        await waitFor(
          async () => {
            const { stdout } = await display.x('xprop', ['-root', '_NET_CLIENT_LIST_STACKING']);
            const order = stdout.split('#')[1].split(',').map((s) => Number.parseInt(s.trim(), 16));
            const overlay = order.indexOf(Number(id));
            const xmessage = order.indexOf(Number(other.id));
            return overlay >= 0 && xmessage >= 0 && overlay > xmessage;
          },
          { what: `the overlay ${hex(id)} to stay above the other window` },
        );
      } finally {
        other.stop();
      }
    });
  });

  test('moved and resized, the window comes back there after a restart; on a smaller screen its place is brought onto it, whole', async () => {
    // The page has started and follows the window's moves: its start-up asks
    // for that before anything the test asks, and the bridge answers in order.
    const following = async (host) => {
      await waitForReading(host, 'return document.readyState;', (state) => state === 'complete', 'the page started');
      await invokeOk(host, 'window.is_visible', { label: 'main' });
    };
    const remembered = (host) =>
      readPage(host, "return JSON.parse(localStorage.getItem('orvane_overlay_window_places') ?? 'null');");
    await scenario('window-place', display, async (ctx) => {
      const profile = ctx.profile();
      const first = await ctx.host(profile);
      let id = await overlayWindowId(display);
      await waitForGeometry(display, id, { mapped: true, width: 400, height: 500 }, 'the window');
      await following(first);
      await display.x('xdotool', ['windowsize', id, '520', '430']);
      await display.x('xdotool', ['windowmove', id, '700', '300']);
      const placed = { x: 700, y: 300, width: 520, height: 430 };
      await waitForGeometry(display, id, placed, 'the moved window');
      await waitFor(
        async () => {
          const stored = await remembered(first);
          const place = stored?.places?.find((p) => p.monitor === stored.last);
          return place && place.x === 700 && place.y === 300 && place.width === 520 && place.height === 430;
        },
        { what: 'the place remembered' },
      );
      await first.stop();

      // The first run has ended (stop waits for it), so the window found is
      // the second run's (the X server may give it the same id).
      const second = await ctx.host(profile);
      id = await overlayWindowId(display);
      await waitForGeometry(display, id, { mapped: true, ...placed }, 'the window where it was left');
      await second.stop();

      // A smaller screen: the remembered place lies partly beyond it, and the
      // window comes back wholly on it, at its size.
      const small = await startDisplay({ width: 1024, height: 600 });
      const third = new Host(small, profile, { name: 'host-small' });
      try {
        await third.start();
        const smallId = await overlayWindowId(small);
        await waitForGeometry(small, smallId, { mapped: true, x: 1024 - 520, y: 600 - 430, width: 520, height: 430 }, 'the window on the smaller screen');
      } finally {
        await third.stop();
        await small.stop();
      }
    });
  });

  test('hide then show keeps position and size; set focus gives the keyboard focus back', async () => {
    await scenario('window-hide-show', display, async (ctx) => {
      const host = await ctx.host(ctx.profile());
      const id = await overlayWindowId(display);
      await waitForGeometry(display, id, { mapped: true }, 'the window');
      await display.x('xdotool', ['windowsize', id, '520', '430']);
      await display.x('xdotool', ['windowmove', id, '100', '80']);
      const placed = { x: 100, y: 80, width: 520, height: 430 };
      await waitForGeometry(display, id, placed, 'the moved window');

      for (let round = 0; round < 2; round += 1) {
        assert.equal((await host.invoke('window.hide', { label: 'main' })).ok, true);
        await waitForGeometry(display, id, { mapped: false }, 'the hidden window');
        assert.equal((await host.invoke('window.is_visible', { label: 'main' })).value, false);

        assert.equal((await host.invoke('window.show', { label: 'main' })).ok, true);
        await waitForGeometry(display, id, { mapped: true }, 'the shown window');
        await sleep(300); // a window manager that re-places it would have done so by now
        await waitForGeometry(display, id, placed, 'the shown window');
        assert.equal((await host.invoke('window.is_visible', { label: 'main' })).value, true);
        assert.match(await windowProperty(display, id, '_NET_WM_STATE'), /_NET_WM_STATE_ABOVE/);
      }

      const other = await otherWindow(display);
      try {
        await display.x('xdotool', ['windowactivate', '--sync', other.id]);
        await waitFor(async () => (await activeWindow(display)) === other.id, { what: 'the other window focused' });
        assert.equal((await host.invoke('window.set_focus', { label: 'main' })).ok, true);
        await waitFor(async () => (await activeWindow(display)) === id, { what: 'the overlay focused again' });
      } finally {
        other.stop();
      }
    });
  });

  test('edges resize down to the minimum while resizable; set resizable false stops resizing and maximising', async () => {
    await scenario('window-resizable', display, async (ctx) => {
      const host = await ctx.host(ctx.profile());
      const id = await overlayWindowId(display);
      let info = await waitForGeometry(display, id, { mapped: true, width: 400, height: 500 }, 'the window');

      // The bottom-right corner band: outward grows, far inward stops at 260x220.
      await drag(display, { x: info.x + 398, y: info.y + 498 }, { x: info.x + 498, y: info.y + 558 });
      info = await waitForGeometry(display, id, { width: 500, height: 560 }, 'the grown window');
      await drag(display, { x: info.x + 498, y: info.y + 558 }, { x: info.x + 20, y: info.y + 20 });
      info = await waitForGeometry(display, id, { width: 260, height: 220 }, 'the window at its minimum');

      // Locked: the current size stays; neither the window manager nor the
      // edges nor toggle maximise change it.
      await display.x('xdotool', ['windowsize', id, '450', '480']);
      info = await waitForGeometry(display, id, { width: 450, height: 480 }, 'the window before the lock');
      assert.equal((await host.invoke('window.set_resizable', { label: 'main', value: false })).ok, true);
      assert.match(await windowProperty(display, id, 'WM_NORMAL_HINTS'), /maximum size: 450 by 480/);
      await display.x('xdotool', ['windowsize', id, '700', '700']);
      await drag(display, { x: info.x + 448, y: info.y + 478 }, { x: info.x + 548, y: info.y + 578 });
      assert.equal((await host.invoke('window.toggle_maximize', { label: 'main' })).ok, true);
      await sleep(400);
      info = await windowInfo(display, id);
      assert.deepEqual([info.width, info.height], [450, 480]);
      assert.doesNotMatch(await windowProperty(display, id, '_NET_WM_STATE'), /MAXIMIZED/);
      assert.equal((await host.invoke('window.is_resizable', { label: 'main' })).value, false);

      // Unlocked again: toggle maximise maximises, then restores.
      assert.equal((await host.invoke('window.set_resizable', { label: 'main', value: true })).ok, true);
      await host.invoke('window.toggle_maximize', { label: 'main' });
      await waitFor(async () => /MAXIMIZED_VERT/.test(await windowProperty(display, id, '_NET_WM_STATE')), {
        what: 'the maximised window',
      });
      await waitForGeometry(display, id, { width: SCREEN.width, height: SCREEN.height }, 'the maximised window');
      await host.invoke('window.toggle_maximize', { label: 'main' });
      await waitForGeometry(display, id, { width: 450, height: 480 }, 'the restored window');
    });
  });

  test('a press on a drag mark moves the window; a double press toggles maximise only while resizable', async () => {
    await scenario('window-drag', display, async (ctx) => {
      // Every press that reaches the page, seen before the drag handler
      // (which stops it at the document): the test waits for these instead
      // of for time to pass.
      const host = await ctx.host(ctx.profile(), {
        init: `addEventListener('mousedown', (e) => emit({ type: 'press', detail: e.detail, button: e.button,
          mark: e.target instanceof Element ? e.target.getAttribute('data-orvane-drag-region') : null }), true);
          addEventListener('contextmenu', (e) => e.preventDefault());`,
      });
      const id = await overlayWindowId(display);
      const start = await waitForGeometry(display, id, { mapped: true, width: 400, height: 500 }, 'the window');
      const made = await host.eval(`
        const bar = document.createElement('div');
        bar.setAttribute('data-orvane-drag-region', '');
        bar.style.cssText = 'position:fixed;left:40px;top:40px;width:200px;height:60px;z-index:2147483647;background:#345';
        const off = document.createElement('span');
        off.setAttribute('data-orvane-drag-region', 'false');
        off.style.cssText = 'position:absolute;left:150px;top:0;width:50px;height:30px;display:block';
        const child = document.createElement('span');
        child.style.cssText = 'position:absolute;left:150px;top:30px;width:50px;height:30px;display:block';
        bar.append(off, child);
        document.body.append(bar);
        await new Promise(requestAnimationFrame);
        return true;`);
      assert.equal(made.ok, true, made.error);
      const presses = () => host.events.filter((e) => e.type === 'press');
      const pressed = (count, what) =>
        waitFor(() => presses().length >= count && presses(), { timeout: 60000, what: `the page to see ${what}` });

      // Presses that must not move the window: on a mark "false", on an
      // unmarked child of a mark, and with the right button on a mark (whose
      // menu the test page turns off). Each is held and dragged.
      const still = [
        { label: 'a mark "false"', at: { x: 40 + 170, y: 40 + 10 }, button: '1', mark: 'false' },
        { label: 'an unmarked child of a mark', at: { x: 40 + 170, y: 40 + 45 }, button: '1', mark: null },
        { label: 'a right-button press on a mark', at: { x: 40 + 60, y: 40 + 20 }, button: '3', mark: '' },
      ];
      for (const { label, at, button, mark } of still) {
        const from = { x: start.x + at.x, y: start.y + at.y };
        const seen = presses().length;
        await display.x('xdotool', ['mousemove', String(from.x), String(from.y), 'mousedown', button]);
        try {
          const [event] = (await pressed(seen + 1, label)).slice(seen);
          assert.equal(event.mark, mark, label);
          // The page has had the press; a window that was going to follow the
          // pointer does so once it moves.
          await display.x('xdotool', ['mousemove', String(from.x + 60), String(from.y + 40)]);
          assert.equal((await host.invoke('window.is_visible', { label: 'main' })).ok, true);
        } finally {
          await display.x('xdotool', ['mouseup', button]);
        }
        const info = await windowInfo(display, id);
        assert.deepEqual([info.x, info.y], [start.x, start.y], `${label} moved the window`);
      }

      // The move starts when the page's drag handler has asked for it, which
      // takes a moment on a busy machine: the button stays down until the
      // window follows the pointer, then the pointer goes to its end point.
      const press = { x: start.x + 100, y: start.y + 60 };
      await display.x('xdotool', ['mousemove', String(press.x), String(press.y)]);
      await display.x('xdotool', ['mousedown', '1']);
      try {
        let nudge = 0;
        await waitFor(
          async () => {
            nudge = (nudge % 10) + 1;
            await display.x('xdotool', ['mousemove', String(press.x + 20 + nudge), String(press.y + 20)]);
            const now = await windowInfo(display, id);
            return now.x !== start.x || now.y !== start.y;
          },
          { interval: 100, what: 'the window to follow the pointer' },
        );
        for (const step of [0.5, 1]) {
          await display.x('xdotool', ['mousemove', String(press.x + 150 * step), String(press.y + 100 * step)]);
          await sleep(50);
        }
      } finally {
        await display.x('xdotool', ['mouseup', '1']);
      }
      const moved = await waitForGeometry(
        display,
        id,
        { x: start.x + 150, y: start.y + 100, width: 400, height: 500 },
        'the dragged window',
      );

      // Presses close in time and place form one click series (GTK counts a
      // press within twice the double-click time of the series' first press
      // as its third), and a third press does nothing. Each double press
      // therefore goes to a spot of its own, further apart than the
      // double-click distance, so that it starts a series of its own however
      // fast the test runs. The page must have seen both presses before the
      // next step; its requests reach the host in order, before the next one
      // that the test sends.
      const series = async (spot, count, what) => {
        const seen = presses().length;
        await display.x('xdotool', ['mousemove', String(spot.x), String(spot.y)]);
        await display.x('xdotool', ['click', '--repeat', String(count), '--delay', '80', '1']);
        const details = (await pressed(seen + count, what)).slice(seen).map((e) => e.detail);
        assert.deepEqual(details, [1, 2, 3].slice(0, count), `${what}: one series of ${count} presses`);
      };
      const maximised = async () => /MAXIMIZED_VERT/.test(await windowProperty(display, id, '_NET_WM_STATE'));
      const isMaximised = async () => (await host.invoke('window.is_maximized', { label: 'main' })).value;

      assert.equal((await host.invoke('window.set_resizable', { label: 'main', value: false })).ok, true);
      await series({ x: moved.x + 110, y: moved.y + 55 }, 2, 'the double press while locked');
      assert.equal(await isMaximised(), false);
      assert.equal(await maximised(), false);

      // At the screen's corner the drag mark stays where it is when the
      // window is maximised, so every press of a series lands on it.
      await display.x('xdotool', ['windowmove', id, '0', '0']);
      await waitForGeometry(display, id, { x: 0, y: 0, width: 400, height: 500 }, 'the window in the corner');
      assert.equal((await host.invoke('window.set_resizable', { label: 'main', value: true })).ok, true);
      await series({ x: 170, y: 85 }, 3, 'a triple press while resizable');
      await waitFor(maximised, { what: 'the window maximised by a double press' });
      await waitForGeometry(display, id, { width: SCREEN.width, height: SCREEN.height }, 'the maximised window');
      await waitFor(isMaximised, { what: 'the host to see the window maximised' });

      // The third press did nothing: the next double press restores.
      await series({ x: 110, y: 55 }, 2, 'the double press that restores');
      await waitForGeometry(display, id, { x: 0, y: 0, width: 400, height: 500 }, 'the restored window');
      assert.equal(await maximised(), false);
    });
  });

  test('closing the window from the window manager ends the process with status 0', async () => {
    await scenario('window-closed-by-wm', display, async (ctx) => {
      const host = await ctx.host(ctx.profile());
      const id = await overlayWindowId(display);
      await waitForGeometry(display, id, { mapped: true }, 'the window');
      await display.x('xdotool', ['windowactivate', '--sync', id]);
      await waitFor(async () => (await activeWindow(display)) === id, { what: 'the overlay focused' });
      // openbox's own binding: Alt+F4 asks the focused window to close.
      await display.x('xdotool', ['key', 'alt+F4']);
      assert.deepEqual(await host.waitForExit(), { code: 0, signal: null });
    });
  });

  test('zoom keys and Ctrl with the wheel leave the page at its size', async () => {
    await scenario('window-zoom', display, async (ctx) => {
      const host = await ctx.host(ctx.profile());
      const id = await overlayWindowId(display);
      const info = await waitForGeometry(display, id, { mapped: true }, 'the window');
      const measure = async () => (await host.eval('return [innerWidth, innerHeight, devicePixelRatio];')).value;
      const before = await measure();

      await display.x('xdotool', ['mousemove', String(info.x + 200), String(info.y + 250)]);
      await display.x('xdotool', ['key', '--window', id, 'ctrl+plus', 'ctrl+equal', 'ctrl+KP_Add', 'ctrl+plus']);
      await display.x('xdotool', ['keydown', 'ctrl', 'click', '4', 'click', '4', 'click', '4', 'keyup', 'ctrl']);
      await sleep(400);
      assert.deepEqual(await measure(), before);
      await display.x('xdotool', ['key', '--window', id, 'ctrl+minus', 'ctrl+minus', 'ctrl+0']);
      await display.x('xdotool', ['keydown', 'ctrl', 'click', '5', 'click', '5', 'keyup', 'ctrl']);
      await sleep(400);
      assert.deepEqual(await measure(), before);
    });
  });
});
