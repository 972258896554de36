// Player interactions in the real host against the running stand-in: a real
// click on a feed author opens the player menu, blocking writes the row, the
// profile card opens the full profile over the chat, and its back button
// finds the chat as it was left (the same page, its lines, the live feed) with
// the global hotkey working throughout.

import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { after, before, describe, test } from 'node:test';
import pg from 'pg';

import { clickPoint, overlayWindowId, scenario, standIn, startDisplay, waitFor, windowInfo } from './harness.js';

const DEMO = { email: 'ayla@orvane.test', id: 'a11ce000-0000-4000-8000-000000000001' };

async function evaluate(host, code) {
  const outcome = await host.eval(code);
  if (!outcome.ok) throw new Error(outcome.error);
  return outcome.value;
}

// A real pointer click on what the page shows at a viewport point.
async function clickAt(display, point) {
  const id = await overlayWindowId(display);
  const origin = await windowInfo(display, id);
  const x = String(Math.round(origin.x + point.x));
  const y = String(Math.round(origin.y + point.y));
  await display.x('xdotool', ['mousemove', '--sync', x, y]);
  await display.x('xdotool', ['click', '1']);
}

async function click(display, host, selector, text = null) {
  const point = await waitFor(() => clickPoint(host, selector, text), { what: `${selector} ${text ?? ''} on the page` });
  await clickAt(display, point);
  return point;
}

const systemLines = (host) =>
  evaluate(host, `return [...document.querySelectorAll('#messages .msg-system')].map((row) => row.textContent);`);

// The profile shown over the chat, in its frame: a reading of its document.
const PROFILE = `document.getElementById('profile-frame')?.contentDocument`;

// Where a real click on an element of the profile lands: its centre in the
// overlay's viewport (the frame's place plus the element's in the frame).
function profileClickPoint(host, selector) {
  return evaluate(
    host,
    `const frame = document.getElementById('profile-frame');
     const target = frame?.contentDocument?.querySelector(${JSON.stringify(selector)});
     if (!target) return null;
     const outer = frame.getBoundingClientRect();
     const box = target.getBoundingClientRect();
     return box.width > 0 ? { x: outer.left + box.left + box.width / 2, y: outer.top + box.top + box.height / 2 } : null;`,
  );
}

const hotkeyHeld = (host) =>
  evaluate(host, `return await I.invoke('global_shortcut.is_registered', { shortcut: 'CommandOrControl+Shift+X' });`);

describe('player interactions in the host', { timeout: 300000 }, () => {
  let display;
  let db;
  before(async () => {
    display = await startDisplay();
  });
  after(async () => {
    await db?.end();
    await display?.stop();
  });

  test('click an author, block, open the full profile, go back: the chat is signed in and Ctrl+Shift+X works', async () => {
    const { password, pgUrl } = standIn();
    db = new pg.Pool({ connectionString: pgUrl, max: 1 });
    // A player of its own, with one message in the feed.
    const target = randomUUID();
    const name = `Pest ${target.slice(0, 6)}`;
    await db.query(`INSERT INTO auth.users (id, email, encrypted_password, email_confirmed_at) VALUES ($1, $2, 'x', now())`, [target, `pest-${target.slice(0, 8)}@example.test`]);
    await db.query('UPDATE public.profiles SET display_name = $2, xp_level = 8, xp_title = $3 WHERE id = $1', [target, name, 'Nuisance']);
    const content = `a line to click ${target.slice(0, 8)}`;
    await db.query(`INSERT INTO public.messages (channel, content, user_id) VALUES ('global', $1, $2)`, [content, target]);

    await scenario('player-interactions', display, async (ctx) => {
      const host = await ctx.host(ctx.profile('player'));
      // Sign-in is not what this test is about: the form is filled by script,
      // once the page has wired it and shown the login view (the remote
      // control starts at document start, before the page's own scripts).
      await waitFor(
        () => evaluate(host, `const view = document.getElementById('login-view'); return !!view && getComputedStyle(view).display !== 'none';`),
        { what: 'the login view' },
      );
      await evaluate(
        host,
        `document.getElementById('login-email').value = ${JSON.stringify(DEMO.email)};
         document.getElementById('login-password').value = ${JSON.stringify(password)};
         document.querySelector('.overlay-login-submit').click();
         return true;`,
      );
      await waitFor(async () => (await systemLines(host)).includes('[system] Live updates for #global ready.'), {
        what: 'the live feed',
        timeout: 30000,
      });
      await waitFor(() => hotkeyHeld(host), { what: 'the hotkey registered' });

      // The author of the line, by a real click; then block.
      const authorOfLine = `[...document.querySelectorAll('#messages .msg-chat')].find((row) => row.textContent.includes(${JSON.stringify(content)}))`;
      await evaluate(host, `${authorOfLine}.querySelector('.msg-author').classList.add('e2e-target'); return true;`);
      await click(display, host, '.e2e-target');
      await waitFor(
        () => evaluate(host, `return document.querySelector('#orvane-user-menu [data-block-state]')?.dataset.blockState ?? null;`),
        { what: 'the block state of the menu' },
      );
      await click(display, host, '#orvane-user-menu button', 'Block user');
      await waitFor(async () => (await systemLines(host)).includes('[system] User blocked.'), { what: '"User blocked."' });
      const { rows } = await db.query('SELECT blocker_id FROM public.user_blocks WHERE blocked_id = $1', [target]);
      assert.deepEqual(rows, [{ blocker_id: DEMO.id }]);

      // The card, and from it the full profile.
      await click(display, host, '.e2e-target');
      await click(display, host, '#orvane-user-menu button', 'View Profile');
      const card = await waitFor(() => evaluate(host, `const card = document.getElementById('orvane-profile-card'); return card && card.style.display === 'block' ? card.textContent : null;`), {
        what: 'the profile card',
      });
      assert.ok(card.includes(`Level 8 • Nuisance`), card);
      await evaluate(host, `window.__samePage = true; return true;`);
      const readyEvents = host.events.filter((e) => e.type === 'ready').length;
      await click(display, host, '#orvane-profile-card button', 'View full profile');
      await waitFor(() => evaluate(host, `return ${PROFILE}?.getElementById('profile-name')?.textContent === ${JSON.stringify(name)};`), {
        what: 'the profile filled in over the chat',
        timeout: 30000,
      });
      assert.equal(await evaluate(host, `return ${PROFILE}.getElementById('profile-rankline').textContent;`), 'Level 8 • Nuisance');
      assert.equal(
        await evaluate(host, `return new URL(document.getElementById('profile-frame').src).searchParams.get('userId');`),
        target,
      );
      // The overlay page stays, and with it the hotkey.
      assert.equal(await hotkeyHeld(host), true);

      // Back to the chat, by a real click on the profile's back button.
      const back = await waitFor(() => profileClickPoint(host, '#back-btn'), { what: 'the back button' });
      await clickAt(display, back);
      await waitFor(() => evaluate(host, `return document.getElementById('profile-frame') === null;`), {
        what: 'the profile gone',
      });
      assert.equal(await evaluate(host, `return window.__samePage === true;`), true, 'the chat page was not loaded again');
      assert.equal(host.events.filter((e) => e.type === 'ready').length, readyEvents, 'no page load');
      assert.ok((await systemLines(host)).includes('[system] User blocked.'), 'the system lines are still there');
      assert.equal(await hotkeyHeld(host), true);

      const id = await overlayWindowId(display);
      await display.x('xdotool', ['key', 'ctrl+shift+x']);
      await waitFor(async () => !(await windowInfo(display, id)).mapped, { what: 'the overlay hidden by the hotkey' });
      await display.x('xdotool', ['key', 'ctrl+shift+x']);
      await waitFor(async () => (await windowInfo(display, id)).mapped, { what: 'the overlay shown by the hotkey' });
    });
  });
});
