// The chat session in the real host against the running stand-in: sign in with
// real key presses, see the feed, send a message through moderation, and come
// back signed in after a restart. The pages run from the host's own scheme
// and origin, so this also proves their cross-origin requests and websocket.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import pg from 'pg';

import { activeWindow, overlayWindowId, readPage, repoRoot, scenario, standIn, startDisplay, waitFor, waitForReading } from './harness.js';

const DEMO_EMAIL = 'ayla@orvane.test';

// What the page shows, read in the page.
const READ_PAGE = `
  const shown = (id) => getComputedStyle(document.getElementById(id)).display !== 'none';
  return {
    view: shown('chat-view') ? 'chat' : shown('login-view') ? 'login' : 'none',
    system: [...document.querySelectorAll('#messages .msg-system')].map((row) => row.textContent),
    chat: [...document.querySelectorAll('#messages .msg-chat .msg-text')].map((row) => row.textContent),
    loginError: document.getElementById('login-error').textContent,
    focused: document.activeElement && document.activeElement.id,
    composer: document.getElementById('composer-input').value,
  };`;

const pageState = (host) => readPage(host, READ_PAGE);
const waitForPage = (host, check, what, timeout) => waitForReading(host, READ_PAGE, check, what, timeout);

async function focusWindow(display) {
  const id = await overlayWindowId(display);
  await waitFor(
    async () => {
      await display.x('xdotool', ['windowactivate', '--sync', id], { allowFailure: true });
      return (await activeWindow(display)) === id;
    },
    { what: 'the overlay focused' },
  );
  return id;
}

// The stand-in's servers (not its database), stopped and started again on
// their fixed ports, as a backend that goes away for a while.
const serversPidFile = () => path.join(standIn().dataDir, 'servers.pid');

function processAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

async function stopBackendServers() {
  const pid = Number(readFileSync(serversPidFile(), 'utf8').trim());
  process.kill(pid, 'SIGTERM');
  await waitFor(() => !processAlive(pid), { what: 'the backend servers to stop' });
}

function startBackendServers() {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [path.join(repoRoot, 'devstack/cli.js'), 'up', '--data', standIn().dataDir], {
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let stderr = '';
    child.stderr.on('data', (chunk) => {
      stderr += chunk;
    });
    child.on('error', reject);
    child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`devstack up failed (${code}):\n${stderr}`))));
  });
}

async function publishedCount(content) {
  const db = new pg.Client({ connectionString: standIn().pgUrl });
  await db.connect();
  try {
    const { rows } = await db.query('SELECT count(*)::int AS n FROM public.messages WHERE content = $1', [content]);
    return rows[0].n;
  } finally {
    await db.end();
  }
}

const typeText = (display, text) => display.x('xdotool', ['type', '--delay', '15', '--', text]);
const key = (display, name) => display.x('xdotool', ['key', name]);

describe('chat session in the host', { timeout: 300000 }, () => {
  let display;
  before(async () => {
    display = await startDisplay();
  });
  after(async () => {
    await display?.stop();
  });

  test('sign in with key presses, see 50 messages, send one through moderation, and start signed in', async () => {
    const { password } = standIn();
    await scenario('chat-session', display, async (ctx) => {
      const profile = ctx.profile('chat');
      const first = await ctx.host(profile);
      await waitForPage(first, (s) => s.view === 'login', 'the login view');

      await focusWindow(display);
      const focused = await first.eval("document.getElementById('login-email').focus(); return document.activeElement.id;");
      assert.equal(focused.value, 'login-email');
      await typeText(display, DEMO_EMAIL);
      await key(display, 'Tab');
      await typeText(display, password);
      await key(display, 'Return');

      const signedIn = await waitForPage(
        first,
        (s) => s.system.includes('[system] Live updates for #global ready.') && s.chat.length >= 50,
        'the feed with live updates',
      );
      assert.equal(signedIn.view, 'chat');
      assert.equal(signedIn.loginError, '');
      assert.deepEqual(signedIn.system.slice(0, 2), ['[system] Loading #global…', '[system] Connected. Showing latest messages.']);
      assert.equal(signedIn.chat.length, 50);

      // Enter takes the keys to the composer; the message comes back through
      // moderation and the live feed.
      const text = `from the host ${process.pid}-${Date.now()}`;
      await focusWindow(display);
      await first.eval('document.activeElement && document.activeElement.blur(); return true;');
      await key(display, 'Return');
      await waitForPage(first, (s) => s.focused === 'composer-input', 'the composer focused');
      await typeText(display, text);
      await key(display, 'Return');
      const sent = await waitForPage(first, (s) => s.chat.includes(text), 'the sent message in the feed');
      assert.equal(sent.chat.filter((line) => line === text).length, 1);
      assert.ok(!sent.system.some((line) => /failed|blocked/i.test(line)), sent.system.join('\n'));

      first.eval("await I.invoke('window.close', { label: 'main' }); return true;").catch(() => {});
      assert.deepEqual(await first.waitForExit(), { code: 0, signal: null });

      // The stored session brings the next start straight into the chat.
      const second = await ctx.host(profile);
      const restored = await waitForPage(
        second,
        (s) => s.system.includes('[system] Live updates for #global ready.'),
        'the feed after the restart',
      );
      assert.equal(restored.view, 'chat');
      assert.ok(restored.chat.includes(text));
      const loginShown = await second.eval("return document.getElementById('login-view').style.display;");
      assert.notEqual(loginShown.value, 'flex');
    });
  });

  test('with the backend stopped Enter keeps the text; once it is back, Enter sends it and it is published once', async () => {
    const { password } = standIn();
    await scenario('chat-backend-down', display, async (ctx) => {
      const host = await ctx.host(ctx.profile('down'));
      await waitForPage(host, (s) => s.view === 'login', 'the login view');
      await host.eval(`
        document.getElementById('login-email').value = ${JSON.stringify(DEMO_EMAIL)};
        document.getElementById('login-password').value = ${JSON.stringify(password)};
        document.getElementById('login-form').requestSubmit();
        return true;`);
      await waitForPage(host, (s) => s.system.includes('[system] Live updates for #global ready.'), 'the feed with live updates');

      const text = `typed while the backend was away ${process.pid}-${Date.now()}`;
      let stopped = false;
      try {
        await stopBackendServers();
        stopped = true;
        await focusWindow(display);
        await host.eval("document.getElementById('composer-input').focus(); return true;");
        await typeText(display, text);
        await key(display, 'Return');
        const kept = await waitForPage(
          host,
          (s) => s.system.includes("[system] Can't reach Orvane right now. Your message is still in the box."),
          'the line that the backend cannot be reached',
        );
        assert.equal(kept.composer, text);
        assert.equal(kept.view, 'chat');

        await startBackendServers();
        stopped = false;
        // The live updates come back with the backend.
        await waitForPage(
          host,
          (s) => s.system.filter((line) => line === '[system] Live updates for #global ready.').length >= 2,
          'live updates again',
          60000,
        );
        await focusWindow(display);
        await host.eval("document.getElementById('composer-input').focus(); return true;");
        await key(display, 'Return');
        const sent = await waitForPage(host, (s) => s.chat.includes(text), 'the message in the feed');
        assert.equal(sent.composer, '');
        assert.equal(sent.chat.filter((line) => line === text).length, 1);
        assert.equal(await publishedCount(text), 1);
      } finally {
        if (stopped) await startBackendServers();
      }
    });
  });
});
