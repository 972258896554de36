// A player's evening in the real host against the running stand-in: a game
// window holds the focus while the hotkey hides and shows the overlay, the
// overlay stays hidden for two minutes while others chat, settings and the
// session survive a restart, the account page opens in the default browser,
// a second instance finds the hotkey taken, the exit button ends the process,
// the backend goes away and comes back, and the web process crashes. Driven
// with xdotool, observed with xwininfo/xprop and the database.

import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { useStack } from '../../devstack/test-support/helpers.js';
import { chatter, DEMO } from '../chat/helpers.js';
import {
  activeWindow,
  clickPoint,
  installRecordingBrowser,
  readPage,
  repoRoot,
  run,
  scenario,
  sleep,
  standIn,
  startDisplay,
  waitFor,
  waitForReading,
  windowInfo,
  windowProperty,
  WINDOW_TITLE,
} from './harness.js';

const LIVE = '[system] Live updates for #global ready.';
const HIDDEN_FOR_MS = 2 * 60 * 1000;
// The page pings every 45 s; a row that has not moved for longer has stopped.
const HEARTBEAT_QUIET_MS = 50000;

const READ_PAGE = `
  const shown = (id) => getComputedStyle(document.getElementById(id)).display !== 'none';
  return {
    view: shown('chat-view') ? 'chat' : shown('login-view') ? 'login' : 'none',
    system: [...document.querySelectorAll('#messages .msg-system')].map((row) => row.textContent),
    chat: [...document.querySelectorAll('#messages .msg-chat .msg-text')].map((row) => row.textContent),
    ids: [...document.querySelectorAll('#messages .msg-chat .msg-author')].map((author) => author.dataset.messageId),
    composer: document.getElementById('composer-input').value,
    focused: document.activeElement && document.activeElement.id,
    idle: document.body.dataset.idle,
    visibility: document.visibilityState,
  };`;

const pageState = (host) => readPage(host, READ_PAGE);
const waitForPage = (host, check, what, timeout) => waitForReading(host, READ_PAGE, check, what, timeout);

const liveLines = (state) => state.system.filter((line) => line === LIVE).length;

async function signIn(host, who, password) {
  await waitForPage(host, (s) => s.view === 'login', 'the login view');
  const submitted = await host.eval(`
    document.getElementById('login-email').value = ${JSON.stringify(who.email)};
    document.getElementById('login-password').value = ${JSON.stringify(password)};
    document.getElementById('login-form').requestSubmit();
    return true;`);
  assert.equal(submitted.ok, true, submitted.error);
  return waitForPage(host, (s) => s.view === 'chat' && liveLines(s) >= 1, 'the live feed after sign-in');
}

// The overlay window of one host (several may run on the display): the
// window of that title whose owner is the host's process.
function windowOf(host) {
  return waitFor(
    async () => {
      const { stdout } = await host.display.x('xdotool', ['search', '--name', `^${WINDOW_TITLE}$`], {
        allowFailure: true,
      });
      for (const id of stdout.trim().split('\n').filter(Boolean)) {
        const pid = /_NET_WM_PID\(CARDINAL\) = (\d+)/.exec(await windowProperty(host.display, id, '_NET_WM_PID'));
        if (pid && Number(pid[1]) === host.child.pid) return id;
      }
      return undefined;
    },
    { what: `the window of ${host.name}` },
  );
}

const mapped = async (host) => (await windowInfo(host.display, await windowOf(host))).mapped;
const waitMapped = (host, want) =>
  waitFor(async () => (await mapped(host)) === want, { what: `${host.name} ${want ? 'shown' : 'hidden'}` });

const key = (display, name) => display.x('xdotool', ['key', name]);
const typeText = (display, text) => display.x('xdotool', ['type', '--delay', '15', '--', text]);

// A real click in the middle of a page element.
async function clickElement(host, selector) {
  const point = await waitFor(() => clickPoint(host, selector), { what: `${selector} on the page` });
  const win = await windowInfo(host.display, await windowOf(host));
  const x = String(Math.round(win.x + point.x));
  const y = String(Math.round(win.y + point.y));
  await host.display.x('xdotool', ['mousemove', '--sync', x, y, 'click', '1']);
}

async function activate(display, id) {
  await waitFor(
    async () => {
      await display.x('xdotool', ['windowactivate', '--sync', id], { allowFailure: true });
      return (await activeWindow(display)) === id;
    },
    { what: `window ${id} focused` },
  );
}

// Any X client standing in for the game; openbox gives it the focus.
async function startGame(display) {
  const title = `game-${process.pid}-${Date.now()}`;
  const child = spawn('xmessage', ['-title', title, '-geometry', '500x300+20+20', 'a game'], {
    env: { ...process.env, ...display.env },
    stdio: 'ignore',
  });
  const id = await waitFor(
    async () => (await display.x('xdotool', ['search', '--name', `^${title}$`], { allowFailure: true })).stdout.trim(),
    { what: 'the game window' },
  );
  await activate(display, id);
  return {
    id,
    stop: () => {
      if (child.exitCode === null) child.kill();
    },
  };
}

function webProcessOf(host) {
  return waitFor(
    async () => {
      const { stdout } = await run('ps', ['-o', 'pid=,comm=', '--ppid', String(host.child.pid)], { allowFailure: true });
      const line = stdout.split('\n').find((l) => /WebKitWebProces/.test(l));
      return line ? Number(line.trim().split(/\s+/)[0]) : undefined;
    },
    { what: 'the web process' },
  );
}

async function heartbeat(stack, userId) {
  const { rows } = await stack.db.query(
    'SELECT last_ping_at FROM public.user_heartbeat WHERE user_id = $1 ORDER BY last_ping_at DESC LIMIT 1',
    [userId],
  );
  return rows[0]?.last_ping_at?.getTime() ?? null;
}

// Stops or starts the stand-in that scripts/test started, on the same data.
function devstack(verb) {
  const cli = path.join(repoRoot, 'devstack/cli.js');
  return new Promise((resolve, reject) => {
    execFile('node', [cli, verb, '--data', standIn().dataDir], { timeout: 120000 }, (err, _out, stderr) =>
      err ? reject(new Error(`devstack ${verb} failed: ${err.message}\n${stderr}`)) : resolve(),
    );
  });
}

describe('an evening in the host', { timeout: 900000 }, () => {
  let display;
  let stack;
  let stand;
  let password;
  // Set by the exit test, read by the last test.
  let exited = null;

  before(async () => {
    stand = standIn();
    password = stand.password;
    stack = await useStack();
    // The database goes away in one scenario; idle pool clients must not take the test down.
    stack.db.on('error', () => {});
    display = await startDisplay();
  });
  after(async () => {
    await display?.stop();
    await stack?.stop();
  });

  test('a game holds the focus: the hotkey hides and shows the overlay, and keys reach the composer only after Enter or a click', async () => {
    await scenario('evening-focus', display, async (ctx) => {
      const host = await ctx.host(ctx.profile('focus'));
      await signIn(host, DEMO.borin, password);
      const overlay = await windowOf(host);
      // The pointer rests away from the overlay, as over a game's own screen.
      await display.x('xdotool', ['mousemove', '--sync', '1200', '780']);
      const game = await startGame(display);
      try {
        // The game has the focus; its keys stay out of the overlay, which
        // holds its animations still.
        await typeText(display, 'wasd');
        let state = await waitForPage(host, (s) => s.idle === '1', 'the overlay idle behind the game');
        assert.equal(state.composer, '');
        assert.equal(await activeWindow(display), game.id);

        // Hide and show with the hotkey; hiding leaves the game focused.
        await key(display, 'ctrl+shift+x');
        await waitMapped(host, false);
        assert.equal(await activeWindow(display), game.id);
        await key(display, 'ctrl+shift+x');
        await waitMapped(host, true);
        await waitFor(async () => (await activeWindow(display)) === overlay, { what: 'the shown overlay focused' });

        // Shown and focused, keys do nothing until Enter takes them to the composer.
        await typeText(display, 'q');
        state = await pageState(host);
        assert.equal(state.composer, '');
        assert.notEqual(state.focused, 'composer-input');
        await key(display, 'Return');
        await waitForPage(host, (s) => s.focused === 'composer-input', 'the composer focused by Enter');
        await typeText(display, 'gg');
        await waitForPage(host, (s) => s.composer === 'gg', 'the typed text in the composer');

        // Back to the game: its keys stay there, and the focus is not taken back.
        await activate(display, game.id);
        await typeText(display, 'wasd');
        state = await waitForPage(host, (s) => s.idle === '1', 'idle again behind the game');
        assert.equal(state.composer, 'gg');
        assert.equal(await activeWindow(display), game.id);

        // A click on the composer takes the keys to it.
        await clickElement(host, '#composer-input');
        await waitFor(async () => (await activeWindow(display)) === overlay, { what: 'the overlay focused by a click' });
        await typeText(display, ' wp');
        state = await waitForPage(host, (s) => s.composer === 'gg wp', 'the clicked composer receiving keys');
        assert.equal(state.idle, '0');
      } finally {
        game.stop();
      }
    });
  });

  test('hidden for two minutes while others chat: shown again, every message is there once and in order; the exit button ends with status 0', async () => {
    await scenario('evening-hidden', display, async (ctx) => {
      const host = await ctx.host(ctx.profile('hidden'));
      await signIn(host, DEMO.cyra, password);
      const firstPing = await waitFor(() => heartbeat(stack, DEMO.cyra.id), { what: 'the first heartbeat' });
      const dex = await chatter(stack, DEMO.dex);

      await key(display, 'ctrl+shift+x');
      await waitMapped(host, false);
      const posted = [];
      const started = Date.now();
      for (let n = 1; Date.now() - started < HIDDEN_FOR_MS; n += 1) {
        const text = `while hidden ${n} (${process.pid})`;
        await dex.post(text);
        posted.push(text);
        await sleep(10000);
      }
      // Still hidden: the window never came back on its own.
      assert.equal(await mapped(host), false);

      await key(display, 'ctrl+shift+x');
      await waitMapped(host, true);
      const shown = await waitForPage(
        host,
        (s) => posted.every((text) => s.chat.includes(text)),
        'every message posted while hidden',
      );
      // The newest line is in view as it comes back.
      await waitForReading(
        host,
        `const list = document.getElementById('messages'); return list.scrollHeight - list.scrollTop - list.clientHeight;`,
        (gap) => gap <= 5,
        'the list at its newest line after showing',
      );
      const seen = shown.chat.filter((text) => posted.includes(text));
      assert.deepEqual(seen, posted, 'each message once, in the order posted');
      assert.equal(new Set(shown.ids).size, shown.ids.length, 'no message twice');

      // The heartbeat went on while hidden.
      assert.ok((await heartbeat(stack, DEMO.cyra.id)) > firstPing, 'the heartbeat row moved while hidden');

      // What the page saw of the pointer, should the exit not come.
      await host.eval(`window.__pointer = [];
        for (const type of ['pointerdown', 'pointerup', 'click']) {
          window.addEventListener(type, (e) => window.__pointer.push(type + ' ' + (e.target.id || e.target.className)), true);
        }
        return true;`);
      await clickElement(host, '#overlay-exit-button');
      const ended = await host.waitForExit().catch(async (err) => {
        const seen = await host.eval('return window.__pointer;');
        throw new Error(`${err.message}; the page saw: ${JSON.stringify(seen)}`);
      });
      assert.deepEqual(ended, { code: 0, signal: null });
      exited = { at: Date.now(), ping: await heartbeat(stack, DEMO.cyra.id) };
    });
  });

  test('font size, size lock and transparent mode survive a restart, and the stored session leads straight to the chat', async () => {
    await scenario('evening-restart', display, async (ctx) => {
      const profile = ctx.profile('restart');
      const first = await ctx.host(profile);
      await signIn(first, DEMO.ayla, password);
      await clickElement(first, '#overlay-settings-button');
      await waitFor(async () => (await first.eval("return document.getElementById('overlay-settings-checkbox').checked;")).value, {
        what: 'the settings panel open',
      });
      await clickElement(first, '.overlay-settings-pill[data-font-size="large"]');
      await clickElement(first, '#overlay-transparent-toggle');
      await clickElement(first, '#setting-lock-window + .overlay-settings-toggle-slider');
      // The clicks are the pointer's, through the X server: the page takes
      // them a moment after xdotool returns.
      const wanted = { pill: 'large', transparent: true, locked: '1' };
      let chosen = null;
      await waitFor(async () => {
        chosen = (await first.eval(`return {
          pill: document.querySelector('.overlay-settings-pill.is-active')?.dataset.fontSize,
          transparent: document.getElementById('overlay-transparent-checkbox').checked,
          locked: document.body.getAttribute('data-resize-locked'),
        };`)).value;
        return JSON.stringify(chosen) === JSON.stringify(wanted);
      }, { what: 'the three settings chosen', timeout: 10000 }).catch(() => {});
      assert.deepEqual(chosen, wanted);
      await clickElement(first, '#overlay-exit-button');
      assert.deepEqual(await first.waitForExit(), { code: 0, signal: null });

      const second = await ctx.host(profile, { init: "window.__views = []; new MutationObserver(() => { const v = document.getElementById('login-view'); if (v && v.style.display === 'flex') window.__views.push('login'); }).observe(document, { subtree: true, attributes: true, attributeFilter: ['style'] });" });
      const state = await waitForPage(second, (s) => s.view === 'chat' && liveLines(s) >= 1, 'the chat after the restart');
      assert.equal(state.view, 'chat');
      const restored = await second.eval(`return {
        pill: document.querySelector('.overlay-settings-pill.is-active')?.dataset.fontSize,
        transparent: document.getElementById('overlay-transparent-checkbox').checked,
        locked: document.body.getAttribute('data-resize-locked'),
        loginShown: window.__views.length,
        rowFont: document.querySelector('#messages .msg-chat')?.style.fontSize,
      };`);
      assert.deepEqual(
        { ...restored.value, rowFont: undefined },
        { pill: 'large', transparent: true, locked: '1', loginShown: 0, rowFont: undefined },
      );
      assert.ok(restored.value.rowFont, 'the message lines carry the stored size');
      // Locked: the window manager is told the size cannot change (the
      // page hands the lock to the host as it starts; the hints follow).
      const overlayWindow = await windowOf(second);
      let hints = '';
      await waitFor(async () => {
        hints = await windowProperty(display, overlayWindow, 'WM_NORMAL_HINTS');
        const min = /minimum size: (\d+) by (\d+)/.exec(hints);
        const max = /maximum size: (\d+) by (\d+)/.exec(hints);
        return Boolean(min && max && min[1] === max[1] && min[2] === max[2]);
      }, { what: 'the window size locked', timeout: 10000 }).catch((err) => {
        throw new Error(`${err.message}; the hints: ${hints}`);
      });
    });
  });

  test('"Create one on the web" reaches the default browser', async () => {
    await scenario('evening-create-link', display, async (ctx) => {
      const profile = ctx.profile('create');
      const browser = installRecordingBrowser(profile);
      const host = await ctx.host(profile);
      await waitForPage(host, (s) => s.view === 'login', 'the login view');
      await clickElement(host, '#login-create-link');
      const opened = await waitFor(() => browser.opened()[0], { what: 'the recording browser started' });
      assert.equal(opened, `${stand.websiteUrl}/auth`);
    });
  });

  test('a second instance says the hotkey is taken, and the first keeps it', async () => {
    await scenario('evening-second-instance', display, async (ctx) => {
      const first = await ctx.host(ctx.profile('one'));
      await waitFor(() => /global shortcut Cmd\/Ctrl\+Shift\+X registered/.test(first.stderr), {
        what: 'the first instance holding the hotkey',
      });
      const second = await ctx.host(ctx.profile('two'));
      // The host says so itself (the page's console reaches stderr only in
      // the test build), and the page logs it.
      await waitFor(
        () =>
          /global shortcut not available: Control\+Shift\+X is already registered by another program/.test(second.stderr) &&
          /initGlobalShortcut failed:[\s\S]*already registered/i.test(second.stderr),
        { what: 'the second instance saying the hotkey is taken' },
      );
      await key(display, 'ctrl+shift+x');
      await waitMapped(first, false);
      assert.equal(await mapped(second), true);
      await key(display, 'ctrl+shift+x');
      await waitMapped(first, true);
      assert.equal(first.exit, null);
      assert.equal(second.exit, null);
    });
  });

  test('the backend stopped and started mid-session: the overlay says so, recovers and keeps what was sent', async () => {
    await scenario('evening-backend-restart', display, async (ctx) => {
      const host = await ctx.host(ctx.profile('backend'));
      await signIn(host, DEMO.dex, password);
      const sentBefore = `before the outage ${process.pid}-${Date.now()}`;
      await host.eval(`const input = document.getElementById('composer-input');
        input.value = ${JSON.stringify(sentBefore)};
        document.getElementById('composer').requestSubmit(); return true;`);
      await waitForPage(host, (s) => s.chat.includes(sentBefore), 'the message sent before the outage');
      const before = await pageState(host);

      let down = false;
      try {
        await devstack('down');
        down = true;
        // A message sent now fails with a line the player can read.
        await host.eval(`const input = document.getElementById('composer-input');
          input.value = 'into the void';
          document.getElementById('composer').requestSubmit(); return true;`);
        await waitForPage(
          host,
          (s) => s.system.length > before.system.length && s.system.slice(before.system.length).some((l) => /fail|error|unexpected|can't reach/i.test(l)),
          'a line about the failed send',
        );
      } finally {
        await devstack('up');
        down = false;
      }
      assert.equal(down, false);

      // Live again on its own; a message sent now arrives, earlier ones stay, nothing twice.
      await waitForPage(host, (s) => liveLines(s) > liveLines(before), 'live updates back', 90000);
      const sentAfter = `after the outage ${process.pid}-${Date.now()}`;
      const poster = await chatter(stack, DEMO.borin);
      await poster.post(sentAfter);
      const state = await waitForPage(host, (s) => s.chat.includes(sentAfter), 'a message posted after the restart', 60000);
      assert.equal(state.chat.filter((line) => line === sentBefore).length, 1);
      assert.equal(new Set(state.ids).size, state.ids.length, 'no message twice');
    });
  });

  test('a crashed web process: the host loads the page again and the chat comes back', async () => {
    await scenario('evening-web-process-crash', display, async (ctx) => {
      const host = await ctx.host(ctx.profile('crash'));
      await signIn(host, DEMO.ayla, password);
      const seen = host.events.length;
      process.kill(await webProcessOf(host), 'SIGKILL');
      await host.waitForEvent((e) => e.type === 'ready', { from: seen, what: 'the page loaded again', timeout: 60000 });
      const state = await waitForPage(host, (s) => s.view === 'chat' && liveLines(s) >= 1, 'the chat after the reload', 60000);
      assert.ok(state.chat.length > 0);
      assert.equal(await mapped(host), true);
      assert.equal(host.exit, null);
    });
  });

  test('after the exit the heartbeat row stops moving', async () => {
    assert.ok(exited, 'the exit scenario did not finish, so there is no exit to watch');
    // Longer than one heartbeat interval since the exit: a live page would have pinged.
    const remaining = exited.at + HEARTBEAT_QUIET_MS - Date.now();
    if (remaining > 0) await sleep(remaining);
    assert.equal(await heartbeat(stack, DEMO.cyra.id), exited.ping);
  });
});
