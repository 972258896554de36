// The overlay as it looks over a game: pop-ups stay readable in the idle look
// (neither focus nor pointer, the backdrop blurs off), also with the chat
// body see-through. Pixels, not styles: each pop-up is photographed over the
// full chat list twice, once with the lines behind it and once with them
// hidden, and the two pictures must be alike: nothing of the lines shows
// through the pop-up's text. A control picture with the pop-up closed proves
// that lines lie behind that spot.

import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { DEMO, startChatSuite, storedSession, waitForLive, withOverlay, test } from './helpers.js';
import { fixtureMessage, openCard, openMenu, settled } from './players.js';

let chat;
let storage;
before(async () => {
  chat = await startChatSuite();
  storage = await storedSession(chat.stack, DEMO.ayla);
});
after(async () => {
  await chat?.stop();
});

// A picture's pixels, RGBA.
function pixels(png) {
  return execFileSync('convert', ['png:-', '-depth', '8', 'rgba:-'], { input: png, maxBuffer: 64 * 1024 * 1024 });
}

// The share of pixels of two pictures of one spot that differ visibly (any
// colour channel by more than 40 of 255).
function changedShare(a, b) {
  const first = pixels(a);
  const second = pixels(b);
  assert.equal(first.length, second.length);
  let changed = 0;
  for (let i = 0; i < first.length; i += 4) {
    const delta = Math.max(
      Math.abs(first[i] - second[i]),
      Math.abs(first[i + 1] - second[i + 1]),
      Math.abs(first[i + 2] - second[i + 2]),
    );
    if (delta > 40) changed += 1;
  }
  return changed / (first.length / 4);
}

const HIDE_LINES = 'hide-lines-behind';

async function linesShown(page, shown) {
  await page.evaluate(
    ([id, on]) => {
      let sheet = document.getElementById(id);
      if (!sheet) {
        sheet = document.createElement('style');
        sheet.id = id;
        sheet.textContent = '#messages .msg-row { visibility: hidden !important; }';
      }
      if (on) sheet.remove();
      else document.head.append(sheet);
    },
    [HIDE_LINES, shown],
  );
}

// The player looks at the game: the window loses the focus and the pointer
// leaves it.
async function lookAway(overlay) {
  await overlay.page.mouse.move(-10, -10);
  await overlay.page.evaluate(() => window.dispatchEvent(new Event('blur')));
  await overlay.waitFor(() => overlay.page.evaluate(() => document.body.dataset.idle === '1'), 'the idle look');
}

const POPUPS = {
  settings: {
    selector: '#overlay-settings',
    open: async (overlay) => {
      await overlay.page.click('#overlay-settings-button');
      await overlay.page.waitForSelector('#overlay-settings', { state: 'visible' });
    },
    close: (page) => page.evaluate(() => {
      document.getElementById('overlay-settings-checkbox').checked = false;
    }),
  },
  'player menu': {
    selector: '#orvane-user-menu',
    open: (overlay, content) => openMenu(overlay, content),
    close: (page) => page.evaluate(() => {
      document.getElementById('orvane-user-menu').style.display = 'none';
    }),
  },
  'profile card': {
    selector: '#orvane-profile-card',
    open: (overlay, content) => openCard(overlay, content),
    close: (page) => page.evaluate(() => {
      document.getElementById('orvane-profile-card').style.display = 'none';
    }),
  },
};

const CASES = [
  { popup: 'settings', transparent: false },
  { popup: 'settings', transparent: true },
  { popup: 'player menu', transparent: false },
  { popup: 'player menu', transparent: true },
  { popup: 'profile card', transparent: false },
  { popup: 'profile card', transparent: true },
];

test('pop-ups in the idle look: nothing of the chat lines behind them shows through, with the body solid or see-through', async (t) => {
  // A line to open the player pop-ups from, among a full list.
  const { content } = await fixtureMessage(chat.stack, DEMO.borin.id, `open my card ${Date.now().toString(36)}`);
  await withOverlay(t, chat.suite, { storage }, async (overlay) => {
    const { page } = overlay;
    await waitForLive(overlay);
    // Behind the window: a dark scene, as a game's (the browser's own white
    // would hide light text behind a see-through body).
    await page.evaluate(() => {
      document.documentElement.style.background = '#1e2d3a';
    });
    for (const c of CASES) {
      const label = `${c.popup}${c.transparent ? ', see-through body' : ''}`;
      const popup = POPUPS[c.popup];
      await page.evaluate((on) => {
        document.getElementById('overlay-transparent-checkbox').checked = on;
      }, c.transparent);
      await linesShown(page, true);
      await popup.open(overlay, content);
      await lookAway(overlay);
      await settled(page);
      await overlay.screenshot(`idle look ${label}`);
      const box = await page.locator(popup.selector).boundingBox();
      // Inside its rounded border, where its text is.
      const clip = { x: box.x + 8, y: box.y + 8, width: box.width - 16, height: box.height - 16 };
      const withLines = await page.screenshot({ clip });
      await linesShown(page, false);
      const withoutLines = await page.screenshot({ clip });
      const through = changedShare(withLines, withoutLines);
      assert.ok(through < 0.002, `${label}: ${(through * 100).toFixed(2)} % of the pop-up changes with the lines behind it`);

      // Without the pop-up the same spot does change: lines lie behind it.
      await popup.close(page);
      const bareWithout = await page.screenshot({ clip });
      await linesShown(page, true);
      const bareWith = await page.screenshot({ clip });
      assert.ok(changedShare(bareWith, bareWithout) > 0.01, `${label}: no lines behind the pop-up to test with`);
    }
  });
});
