// The moderators' console in Chromium against the stand-in, with overlays
// beside it: a report made from an overlay reaches the console; a line taken
// back there leaves a signed-in overlay and every later load, and its author
// sees it marked; a timed bar set there refuses the player's send with its
// end (in the player's time) and reason, and lifts by itself.

import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { openOverlay } from '../pages/harness.js';
import {
  DEMO,
  PAGE_WEBSITE,
  chatLines,
  chatter,
  pollUntil,
  startChatSuite,
  storedSession,
  systemLines,
  test,
  waitForChat,
  waitForLine,
  waitForLive,
  withOverlay,
  withRelayedOverlay,
} from './helpers.js';
import { openMenu } from './players.js';

const MODERATOR = DEMO.cyra;
let chat;

before(async () => {
  chat = await startChatSuite();
  await setRole(MODERATOR.id, 'moderator');
});
after(async () => {
  if (chat) {
    await setRole(MODERATOR.id, null);
    await chat.stack.db.query('DELETE FROM moderation.chat_bans WHERE user_id = $1', [DEMO.dex.id]);
    await chat.stop();
  }
});

// As scripts/moderator leaves the account (its next sign-in carries it).
function setRole(userId, role) {
  return chat.stack.db.query(
    `UPDATE auth.users SET raw_app_meta_data = CASE WHEN $2::text IS NULL THEN raw_app_meta_data - 'role'
       ELSE raw_app_meta_data || jsonb_build_object('role', $2::text) END WHERE id = $1`,
    [userId, role],
  );
}

const unique = (label) => `${label} ${randomUUID().slice(0, 8)}`;

// The console signed in as the moderator, in a browser context of its own.
async function openConsole() {
  const context = await chat.suite.browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));
  await page.goto(`${PAGE_WEBSITE}/mod`);
  await page.fill('input[name=email]', MODERATOR.email);
  await page.fill('input[name=password]', chat.stack.demoPassword);
  await page.keyboard.press('Enter');
  await page.waitForSelector('h1:text("Open reports")');
  return {
    page,
    errors,
    report: (messageId) => page.locator(`section.report[aria-label="Reported message ${messageId}"]`),
    async close() {
      await context.close();
    },
  };
}

// Presses a button with the keyboard, as a moderator without a mouse does.
async function press(button) {
  await button.focus();
  await button.page().keyboard.press('Enter');
}

test('console: a report from the overlay appears; taking the line back removes it from a signed-in overlay and from a fresh load, and its author sees it marked', async (t) => {
  const borin = await chatter(chat.stack, DEMO.borin);
  // Markup in a line is text in the console.
  const content = unique('<b>rude</b> line');
  const id = await borin.post(content);
  const authorOverlay = await openOverlay(chat.suite, { storage: await storedSession(chat.stack, DEMO.borin) });
  const console_ = await openConsole().catch(async (err) => {
    await authorOverlay.context.close();
    throw err;
  });
  try {
    await withOverlay(t, chat.suite, { storage: await storedSession(chat.stack, DEMO.ayla) }, async (overlay) => {
      await waitForLive(overlay);
      await waitForLive(authorOverlay);
      await waitForChat(overlay, content);
      await waitForChat(authorOverlay, content);
      await openMenu(overlay, content);
      await overlay.page.locator('#orvane-user-menu button', { hasText: 'Report' }).click();
      await waitForLine(overlay, 'Report sent to moderators.');

      await console_.page.reload();
      const report = console_.report(id);
      await report.waitFor();
      assert.match(await report.innerText(), /reported 1 time/);
      assert.match(await report.innerText(), /Ayla .*Reported from overlay/);
      assert.equal(await report.locator('b').count(), 0, 'player text is never markup');

      await press(report.locator('button', { hasText: 'Take back' }));
      await console_.page.waitForSelector('text=The line was taken back from every overlay.');
      // The live feed's delivery time: the event comes at once.
      await overlay.waitFor(async () => !(await chatLines(overlay.page)).some((l) => l.text === content), 'the line to leave', 5000);
      await authorOverlay.waitFor(
        () => authorOverlay.page.evaluate((text) => [...document.querySelectorAll('#messages .msg-removed')]
          .some((row) => row.querySelector('.msg-text')?.textContent === text && row.textContent.endsWith('(removed by a moderator)')), content),
        'the author\'s line marked removed', 5000);
      assert.equal(await console_.report(id).count(), 0, 'the report is closed');

      await console_.page.goto(`${PAGE_WEBSITE}/mod/log`);
      assert.match(await console_.page.locator('tbody tr').first().innerText(), new RegExp(`Cyra\\s+took back\\s+message ${id} of Borin`));
    });
    // A fresh load of the channel never brings it back.
    await withOverlay(t, chat.suite, { storage: await storedSession(chat.stack, DEMO.ayla) }, async (overlay) => {
      await waitForLine(overlay, 'Connected. Showing latest messages.');
      await waitForLive(overlay);
      assert.ok(!(await chatLines(overlay.page)).some((l) => l.text === content));
    });
    assert.deepEqual(console_.errors, []);
  } finally {
    await console_.close();
    authorOverlay.assertNoPageErrors();
    await authorOverlay.context.close();
  }
});

test('a line taken back while the overlay\'s connection was down leaves it once the connection is back', async (t) => {
  const borin = await chatter(chat.stack, DEMO.borin);
  await withRelayedOverlay(t, chat.suite, { storage: await storedSession(chat.stack, DEMO.ayla) }, async (overlay, relay) => {
    await waitForLive(overlay);
    const kept = unique('kept line');
    const taken = unique('taken line');
    await borin.post(kept);
    const id = await borin.post(taken);
    await waitForChat(overlay, taken);
    // The connection goes, and with it the take-back's event.
    relay.refuse = true;
    relay.dropAll();
    await chat.stack.db.query('UPDATE public.messages SET removed_at = now() WHERE id = $1', [id]);
    relay.refuse = false;
    await waitForLive(overlay, 2);
    await overlay.waitFor(async () => !(await chatLines(overlay.page)).some((l) => l.text === taken), 'the line to leave');
    assert.ok((await chatLines(overlay.page)).some((l) => l.text === kept));
  });
});

test('console: a timed bar refuses the player\'s send with its end in their own time and its reason, and lifts by itself', async (t) => {
  const dex = await chatter(chat.stack, DEMO.dex);
  const content = unique('buy my gold');
  const id = await dex.post(content);
  await chat.stack.db.query('INSERT INTO public.message_reports (message_id, reporter_id, reason) VALUES ($1, $2, $3)', [id, DEMO.ayla.id, 'spam']);
  const console_ = await openConsole();
  try {
    const report = console_.report(id);
    await report.waitFor();
    await report.locator('select[name=length]').selectOption({ label: '1 hour' });
    await report.locator('input[name=reason][required]').fill('Spamming <links>');
    await press(report.locator('button', { hasText: 'Bar' }));
    await console_.page.waitForSelector('text=The player is barred.');
    assert.match(await console_.page.locator('tr', { hasText: 'Dex' }).innerText(), /Spamming <links>/);

    // A time zone far from the server's: the end is the player's own time.
    await withOverlay(t, chat.suite, { storage: await storedSession(chat.stack, DEMO.dex), timezoneId: 'Asia/Kolkata' }, async (overlay) => {
      const { page } = overlay;
      await waitForLive(overlay);
      const { rows } = await chat.stack.db.query('SELECT ends_at FROM moderation.chat_bans WHERE user_id = $1', [DEMO.dex.id]);
      const end = await page.evaluate((at) => new Date(at).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' }), rows[0].ends_at.toISOString());
      const line = unique('after the bar');
      await page.fill('#composer-input', line);
      await page.press('#composer-input', 'Enter');
      const refusal = `You are barred from chatting until ${end}. Reason: Spamming <links>`;
      await waitForLine(overlay, refusal);
      assert.equal(await page.inputValue('#composer-input'), line, 'the text stays in the composer');

      // The hour passes (shortened in the database): nobody lifts the bar.
      await chat.stack.db.query("UPDATE moderation.chat_bans SET ends_at = clock_timestamp() + interval '1 second' WHERE user_id = $1", [DEMO.dex.id]);
      await pollUntil(async () => (await chat.stack.db.query('SELECT NOT moderation.is_barred($1) AS free', [DEMO.dex.id])).rows[0].free,
        { what: 'the bar\'s end', interval: 200 });
      await page.press('#composer-input', 'Enter');
      await waitForChat(overlay, line);
      assert.equal((await systemLines(page)).filter((l) => l === refusal).length, 1);
    });
    assert.deepEqual(console_.errors, []);
  } finally {
    await console_.close();
  }
});

// The website's own forms are sent with their origin, which its same-site
// check needs (a page under "no-referrer" sends "Origin: null").
test('the account page\'s form is taken from a browser on the site', async () => {
  const context = await chat.suite.browser.newContext();
  try {
    const page = await context.newPage();
    await page.goto(`${PAGE_WEBSITE}/auth`);
    await page.fill('input[name=email]', `${randomUUID().slice(0, 8)}@example.test`);
    await page.fill('input[name=password]', 'a-password-1');
    await page.keyboard.press('Enter');
    await page.waitForSelector('h1:text("Check your email")');
  } finally {
    await context.close();
  }
});
