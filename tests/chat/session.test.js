// Start-up, sign-in, sign-out and the presence heartbeat against the stand-in.

import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  DEMO,
  STORAGE_KEY,
  startChatSuite,
  storedSession,
  chatLines,
  recordHandledAnswers,
  relayBackend,
  signInThroughForm,
  systemLines,
  visibleView,
  waitForHandled,
  waitForLine,
  waitForLive,
  withOverlay,
  test,
} from './helpers.js';

let chat;
before(async () => {
  chat = await startChatSuite();
});
after(async () => {
  await chat?.stop();
});

// Notes, before the page's own scripts run, every view shown and the first
// line drawn in the chat view (sampled at each frame, so only what reaches
// the screen counts).
function recordTimeline() {
  window.__timeline = [];
  const note = (what) => window.__timeline.push(what);
  document.addEventListener('DOMContentLoaded', () => {
    for (const id of ['login-view', 'chat-view']) {
      const element = document.getElementById(id);
      new MutationObserver(() => {
        if (element.style.display === 'flex') note(`show ${id}`);
      }).observe(element, { attributes: true, attributeFilter: ['style'] });
    }
    const sample = () => {
      const chatView = document.getElementById('chat-view');
      const first = document.querySelector('#messages .msg-row');
      if (getComputedStyle(chatView).display !== 'none' && first) note(`first drawn ${first.textContent}`);
      else requestAnimationFrame(sample);
    };
    requestAnimationFrame(sample);
  });
}

// Every backend request and websocket the page opens, in the page's own order.
function recordBackendCalls() {
  window.__calls = [];
  const originalFetch = window.fetch;
  window.fetch = function (input, init) {
    const url = new URL(typeof input === 'string' ? input : input.url, location.href);
    window.__calls.push(`${init?.method ?? 'GET'} ${url.pathname}`);
    return originalFetch.call(this, input, init);
  };
  const OriginalWebSocket = window.WebSocket;
  window.WebSocket = class extends OriginalWebSocket {
    constructor(...args) {
      window.__calls.push('websocket');
      super(...args);
    }
  };
}

test('start-up: a stored session goes straight to the feed, in order; without one the login view waits for the answer', async (t) => {
  const storage = await storedSession(chat.stack, DEMO.ayla);
  await withOverlay(
    t,
    chat.suite,
    {
      storage,
      beforeLoad: async (page) => {
        await page.addInitScript(recordTimeline);
        await page.addInitScript(recordBackendCalls);
      },
    },
    async (overlay) => {
      const { page } = overlay;
      await waitForLive(overlay);
      await overlay.waitForConsole('[overlay-heartbeat] ping start');
      const timeline = await page.evaluate(() => window.__timeline);
      assert.deepEqual(timeline, ['show chat-view', 'first drawn [system] Loading #global…']);
      // Load, then live updates, then the heartbeat.
      const order = (await page.evaluate(() => window.__calls)).filter((r) => /message_feed|websocket|user_heartbeat/.test(r));
      assert.deepEqual(order.slice(0, 3), ['GET /rest/v1/message_feed', 'websocket', 'POST /rest/v1/user_heartbeat']);
      // Each of the two keys once: show/hide, then glance.
      await overlay.waitForRequest('global_shortcut.register', 2);
      assert.deepEqual(
        overlay.requestsFor('global_shortcut.register').map((r) => r.args.shortcuts),
        [['CommandOrControl+Shift+X'], ['Ctrl+Shift+Z']],
      );
    },
  );

  // An expired stored session needs a refresh before the page knows it has
  // none: until that answer nothing but the exit button shows.
  const expired = JSON.parse(storage[STORAGE_KEY]);
  expired.expires_at = Math.floor(Date.now() / 1000) - 60;
  let release;
  const answered = new Promise((resolve) => {
    release = resolve;
  });
  await withOverlay(
    t,
    chat.suite,
    {
      storage: { [STORAGE_KEY]: JSON.stringify(expired) },
      beforeLoad: async (page) => {
        await page.addInitScript(recordTimeline);
        await page.route('**/auth/v1/token?grant_type=refresh_token', async (route) => {
          await answered;
          await route.fulfill({
            status: 400,
            contentType: 'application/json',
            body: JSON.stringify({ code: 'refresh_token_not_found', message: 'Invalid Refresh Token: Refresh Token Not Found' }),
          });
        });
      },
    },
    async (overlay) => {
      const { page } = overlay;
      await overlay.waitFor(() => page.evaluate(() => window.__timeline !== undefined), 'the recorder');
      assert.equal(await visibleView(page), 'none');
      release();
      await page.waitForFunction(() => getComputedStyle(document.getElementById('login-view')).display === 'flex');
      assert.deepEqual(await page.evaluate(() => window.__timeline), ['show login-view']);
    },
  );
});

test('sign-in: input checks, the backend message, one request per attempt, and the chat after success', async (t) => {
  const { demoPassword } = chat.stack;
  await withOverlay(t, chat.suite, async (overlay) => {
    const { page } = overlay;
    const tokenRequests = [];
    let hold = null;
    let unreachable = false;
    await page.route('**/auth/v1/token?grant_type=password', async (route) => {
      tokenRequests.push(route.request().postDataJSON());
      if (unreachable) {
        await route.abort('connectionrefused');
        return;
      }
      if (hold) await hold;
      await route.continue();
    });
    const errorLine = () => page.textContent('#login-error');
    const button = () => page.evaluate(() => {
      const b = document.querySelector('.overlay-login-submit');
      return { text: b.textContent, disabled: b.disabled };
    });

    const cases = [
      { label: 'blank email', email: '   ', password: demoPassword, error: 'Enter email and password.', sent: 0 },
      { label: 'empty password', email: DEMO.ayla.email, password: '', error: 'Enter email and password.', sent: 0 },
      { label: 'wrong password', email: DEMO.ayla.email, password: 'nope', error: 'Invalid login credentials', sent: 1 },
      // The password is sent as typed: blanks around it make it wrong.
      { label: 'password with blanks', email: DEMO.ayla.email, password: ` ${demoPassword} `, error: 'Invalid login credentials', sent: 1 },
      // No answer at all is not a refusal, and its raw text is no help.
      {
        label: 'no backend',
        email: DEMO.ayla.email,
        password: demoPassword,
        error: "Can't reach Orvane right now. Try again in a moment.",
        sent: 1,
        unreachable: true,
      },
    ];
    for (const c of cases) {
      const before = tokenRequests.length;
      unreachable = Boolean(c.unreachable);
      await page.fill('#login-error', '').catch(() => {});
      await signInThroughForm(page, c.email, c.password);
      await overlay.waitFor(async () => (await errorLine()) === c.error, `${c.label}: "${c.error}"`);
      await overlay.waitFor(async () => (await button()).text === 'Enter Orvane' && !(await button()).disabled, `${c.label}: button back`);
      assert.equal(tokenRequests.length - before, c.sent, c.label);
      if (c.sent) assert.equal(tokenRequests.at(-1).password, c.password, `${c.label}: password as typed`);
      assert.equal(await visibleView(page), 'login', c.label);
    }
    unreachable = false;

    // An exception inside the sign-in (here: storage that refuses the new
    // session) gives the page's own text.
    await page.evaluate(() => {
      window.__setItem = Storage.prototype.setItem;
      Storage.prototype.setItem = function (key, value) {
        if (key === 'sb-127-auth-token') throw new DOMException('quota exceeded', 'QuotaExceededError');
        return window.__setItem.call(this, key, value);
      };
    });
    await signInThroughForm(page, DEMO.ayla.email, demoPassword);
    await overlay.waitFor(async () => (await errorLine()) === 'Unexpected error while signing in. Try again.', 'the exception text');
    await overlay.waitForConsole('overlay login error:', 'error');
    assert.equal((await button()).text, 'Enter Orvane');
    assert.equal(await visibleView(page), 'login');
    await page.evaluate(() => {
      Storage.prototype.setItem = window.__setItem;
    });

    // Button and Enter while the first request is under way: one request, a
    // disabled "Signing in…" button, and the email sent trimmed.
    let release;
    hold = new Promise((resolve) => {
      release = resolve;
    });
    const before = tokenRequests.length;
    await signInThroughForm(page, `  ${DEMO.ayla.email}  `, demoPassword);
    await overlay.waitFor(() => tokenRequests.length > before, 'the sign-in request');
    assert.deepEqual(await button(), { text: 'Signing in…', disabled: true });
    assert.equal(await errorLine(), '');
    await page.click('.overlay-login-submit', { force: true }).catch(() => {});
    await page.focus('#login-password');
    await page.keyboard.press('Enter');
    release();
    await waitForLive(overlay);
    assert.equal(tokenRequests.length - before, 1);
    assert.equal(tokenRequests.at(-1).email, DEMO.ayla.email);
    assert.deepEqual(await button(), { text: 'Enter Orvane', disabled: false });
    assert.equal(await visibleView(page), 'chat');
    const shown = await systemLines(page);
    assert.deepEqual(shown.slice(0, 2), ['Loading #global…', 'Connected. Showing latest messages.']);
    assert.ok(!shown.includes('Signed in. Loading chat…'));
    assert.ok(JSON.parse(await overlay.storage(STORAGE_KEY)).access_token);
    // Whoever comes to the PC next must type the password again; the email
    // stays (an email field drops the blanks around its value by itself).
    assert.deepEqual(
      { email: await page.inputValue('#login-email'), password: await page.inputValue('#login-password') },
      { email: DEMO.ayla.email, password: '' },
    );
  });
});

async function heartbeatRows(userId) {
  const { rows } = await chat.stack.db.query(
    `SELECT client_type, channel, source, last_ping_at FROM public.user_heartbeat WHERE user_id = $1`,
    [userId],
  );
  return rows;
}

function pings(overlay) {
  return overlay.consoleTexts('log').filter((text) => text.startsWith('[overlay-heartbeat] ping start')).length;
}

// The page's (fake) time of every ping.
function recordPingTimes() {
  window.__pingTimes = [];
  const log = console.log;
  console.log = function (...args) {
    if (String(args[0]).startsWith('[overlay-heartbeat] ping start')) window.__pingTimes.push(Date.now());
    return log.apply(this, args);
  };
}

const pingTimes = (page) => page.evaluate(() => window.__pingTimes);

// Moves the paused page clock to a second before and a second after the 45 s
// that follow the last ping, and returns the ping counts seen at both points.
// The interval starts a little after the ping is logged (the upsert's first
// steps run in between, and the clock still follows real time then), so the
// margin is wide.
async function aroundNextPing(page) {
  const last = (await pingTimes(page)).at(-1);
  const now = await page.evaluate(() => Date.now());
  await page.clock.runFor(last + 45000 - now - 1000);
  const before = (await pingTimes(page)).length;
  await page.clock.runFor(2000);
  return { before, after: (await pingTimes(page)).length };
}

test('heartbeat: a ping at once, the next after 45 s, one row that moves, and one timer across sign-out and sign-in', async (t) => {
  const storage = await storedSession(chat.stack, DEMO.cyra);
  await withOverlay(
    t,
    chat.suite,
    {
      storage,
      beforeLoad: async (page) => {
        await page.clock.install();
        await page.addInitScript(recordPingTimes);
      },
    },
    async (overlay) => {
      const { page } = overlay;
      await waitForLive(overlay);
      await overlay.waitFor(async () => (await heartbeatRows(DEMO.cyra.id)).length === 1, 'the first heartbeat row');
      assert.equal(pings(overlay), 1);
      const [first] = await heartbeatRows(DEMO.cyra.id);
      assert.deepEqual(
        { client_type: first.client_type, channel: first.channel, source: first.source },
        { client_type: 'overlay', channel: 'global', source: 'overlay' },
      );

      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 2000);
      assert.deepEqual(await aroundNextPing(page), { before: 1, after: 2 });
      // The time of a ping is the server's (the page's clock, fast-forwarded
      // here, is not what is stored): the one row moves on.
      await overlay.waitFor(async () => {
        const rows = await heartbeatRows(DEMO.cyra.id);
        return rows.length === 1 && rows[0].last_ping_at > first.last_ping_at;
      }, 'the row to move');
      await page.clock.resume();

      // Sign out and in again within 45 s: one immediate ping, then one timer.
      await overlay.openSettings();
      await page.click('#overlay-logout-button');
      await waitForLine(overlay, 'Signed out from overlay. Log in again to chat.');
      await signInThroughForm(page, DEMO.cyra.email, chat.stack.demoPassword);
      await waitForLive(overlay);
      await overlay.waitFor(() => pings(overlay) === 3, 'the ping of the new sign-in');
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 2000);
      assert.deepEqual(await aroundNextPing(page), { before: 3, after: 4 }, 'exactly one timer');
      assert.equal((await heartbeatRows(DEMO.cyra.id)).length, 1);
      await page.clock.resume();
    },
  );
});

test('sign-out: feed and heartbeat end and only fresh lines follow; a refused sign-out keeps everything', async (t) => {
  const storage = await storedSession(chat.stack, DEMO.dex);
  const sentEvents = [];
  await withOverlay(
    t,
    chat.suite,
    {
      storage,
      beforeLoad: async (page) => {
        await page.clock.install();
        page.on('websocket', (socket) =>
          socket.on('framesent', ({ payload }) => {
            const { topic, event } = JSON.parse(String(payload));
            sentEvents.push(`${event} ${topic}`);
          }),
        );
      },
    },
    async (overlay) => {
      const { page } = overlay;
      await waitForLive(overlay);
      await overlay.openSettings();

      // The backend refuses (HTTP 500): the chat, the feed and the stored
      // session stay, and the player is told.
      await page.route('**/auth/v1/logout**', (route) =>
        route.fulfill({ status: 500, contentType: 'application/json', body: '{"code":"unexpected_failure","message":"boom"}' }),
      );
      const linesBefore = await page.$$eval('#messages .msg-row', (rows) => rows.length);
      await page.click('#overlay-logout-button');
      await waitForLine(overlay, 'Failed to sign out. Try again.');
      await overlay.waitForConsole('overlay logout error:', 'error');
      assert.equal(await visibleView(page), 'chat');
      assert.equal(await page.$$eval('#messages .msg-row', (rows) => rows.length), linesBefore + 1);
      assert.ok(await overlay.storage(STORAGE_KEY));
      const pingsBefore = pings(overlay);
      await page.clock.fastForward(45000);
      await overlay.waitFor(() => pings(overlay) === pingsBefore + 1, 'the heartbeat to go on');
      await page.unroute('**/auth/v1/logout**');

      assert.ok(!sentEvents.includes('phx_leave realtime:overlay_messages_global'));
      // A password left in the form (by the browser's autofill, say) goes with the sign-out.
      await page.evaluate(() => {
        document.getElementById('login-email').value = 'dex@orvane.test';
        document.getElementById('login-password').value = 'left behind';
      });
      await page.click('#overlay-logout-button');
      await waitForLine(overlay, 'Signed out from overlay. Log in again to chat.');
      assert.deepEqual(await systemLines(page), ['Signed out from overlay. Log in again to chat.']);
      assert.equal(await page.$$eval('#messages .msg-row', (rows) => rows.length), 1);
      assert.equal(await visibleView(page), 'login');
      assert.equal(await overlay.storage(STORAGE_KEY), null);
      assert.deepEqual(
        { email: await page.inputValue('#login-email'), password: await page.inputValue('#login-password') },
        { email: 'dex@orvane.test', password: '' },
      );
      const pingsAfter = pings(overlay);
      await page.clock.fastForward(90000);
      assert.equal(pings(overlay), pingsAfter, 'no heartbeat after sign-out');
      await overlay.waitFor(() => sentEvents.includes('phx_leave realtime:overlay_messages_global'), 'the live subscription to end');

      await signInThroughForm(page, DEMO.dex.email, chat.stack.demoPassword);
      await waitForLive(overlay);
      const shown = await systemLines(page);
      assert.equal(shown[0], 'Loading #global…');
      assert.ok(!shown.includes('Signed out from overlay. Log in again to chat.'));
    },
  );
});

test('one session at a time: a sign-out while the first load runs leaves no subscription, heartbeat or line of it', async (t) => {
  const storage = await storedSession(chat.stack, DEMO.borin);
  const joins = [];
  let release;
  const held = new Promise((resolve) => {
    release = resolve;
  });
  await withOverlay(
    t,
    chat.suite,
    {
      storage,
      beforeLoad: async (page) => {
        await page.addInitScript(recordHandledAnswers);
        await page.route(/\/rest\/v1\/message_feed\?/, async (route) => {
          await held;
          await route.continue();
        });
        page.on('websocket', (socket) =>
          socket.on('framesent', ({ payload }) => {
            const { event } = JSON.parse(String(payload));
            if (event === 'phx_join') joins.push(event);
          }),
        );
      },
    },
    async (overlay) => {
      const { page } = overlay;
      await waitForLine(overlay, 'Loading #global…');
      await overlay.openSettings();
      await page.click('#overlay-logout-button');
      await waitForLine(overlay, 'Signed out from overlay. Log in again to chat.');
      assert.equal(await visibleView(page), 'login');

      // The load's answer arrives after the sign-out: the page reads it and
      // drops it, and nothing the session would have started next begins.
      release();
      await waitForHandled(overlay, /\/rest\/v1\/message_feed\?/);
      await overlay.settle();
      assert.deepEqual(await systemLines(page), ['Signed out from overlay. Log in again to chat.']);
      assert.deepEqual(await chatLines(page), []);
      assert.equal(pings(overlay), 0, 'no heartbeat');
      assert.deepEqual(joins, [], 'no subscription');
      assert.equal(await visibleView(page), 'login');

      // The next sign-in has its own, once.
      await signInThroughForm(page, DEMO.borin.email, chat.stack.demoPassword);
      await waitForLive(overlay);
      await overlay.waitFor(() => pings(overlay) === 1, 'the ping of the new sign-in');
      assert.equal(joins.length, 1);
    },
  );
});

test('start-up with the backend down: a stored session that needs a refresh keeps the chat view and starts once the backend answers', async (t) => {
  const storage = await storedSession(chat.stack, DEMO.cyra);
  const expired = JSON.parse(storage[STORAGE_KEY]);
  expired.expires_at = Math.floor(Date.now() / 1000) - 60;
  let backend;
  try {
    await withOverlay(
      t,
      chat.suite,
      {
        storage: { [STORAGE_KEY]: JSON.stringify(expired) },
        beforeLoad: async (page) => {
          await page.clock.install();
          await page.addInitScript(recordTimeline);
          backend = await relayBackend(page, chat.stack);
          await backend.stop();
        },
      },
      async (overlay) => {
        const { page } = overlay;
        // The client tries its refresh for up to 30 s before it answers.
        await waitForLine(overlay, "Can't reach Orvane right now. Trying again…", { timeout: 60000 });
        assert.equal(await visibleView(page), 'chat');
        assert.equal(JSON.parse(await overlay.storage(STORAGE_KEY)).refresh_token, expired.refresh_token);

        // Back; past the client's pause after a failed refresh, the page's
        // next attempt gets through and the chat starts.
        await backend.start();
        await page.clock.fastForward(61000);
        await waitForLive(overlay);
        assert.ok((await chatLines(page)).length > 0);
        assert.notEqual(JSON.parse(await overlay.storage(STORAGE_KEY)).access_token, expired.access_token);
        assert.ok(!(await page.evaluate(() => window.__timeline)).includes('show login-view'), 'the login view never showed');
        await overlay.waitFor(() => pings(overlay) === 1, 'the heartbeat');
      },
    );
  } finally {
    await backend?.close();
  }
});
