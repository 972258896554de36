// Computed styles of the states that decide what the player sees: transparent
// mode against hover and the resize lock, the lock itself, short windows,
// the disabled sign-in button and author colours.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, withOverlay } from './harness.js';

let suite;
before(async () => {
  suite = await startSuite();
});
after(async () => {
  await suite?.stop();
});

const SHELL_BORDER = 'rgba(52, 211, 153, 0.4)';
const SHELL_BORDER_HOVER = 'rgba(52, 211, 153, 0.8)';
const TRANSPARENT_BORDER = 'rgba(16, 185, 129, 0.15)';
const TRANSPARENT_SHADOW = 'rgba(0, 0, 0, 0.5) 0px 0px 20px 0px, rgba(16, 185, 129, 0.2) 0px 0px 1px 0px inset';
const EPIC_SHADOW = 'rgba(0, 0, 0, 0.9) 0px 16px 64px 0px';
const NORMAL_SHADOW = 'rgba(0, 0, 0, 0.9) 0px 16px 64px 0px, rgba(255, 255, 255, 0.03) 0px 1px 0px 0px inset';

async function hoverShell(overlay) {
  const { page } = overlay;
  const box = await page.locator('#messages').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
}

async function unhover(overlay) {
  // Outside the window's page area nothing is hovered.
  await overlay.page.mouse.move(-10, -10);
}

async function setState(overlay, { transparent, locked }) {
  await overlay.page.evaluate(
    ([t, l]) => {
      document.getElementById('overlay-transparent-checkbox').checked = t;
      document.body.setAttribute('data-resize-locked', l ? '1' : '0');
    },
    [transparent, locked],
  );
}

test('styles: shell and resize handle across transparent mode, resize lock and hover', async (t) => {
  const cases = [
    { label: 'plain', transparent: false, locked: false, hover: false, border: SHELL_BORDER, shadow: NORMAL_SHADOW, handle: ['block', '0.5'] },
    { label: 'plain, hovered', transparent: false, locked: false, hover: true, border: SHELL_BORDER_HOVER, shadow: NORMAL_SHADOW, handle: ['block', '0.8'] },
    { label: 'locked', transparent: false, locked: true, hover: false, border: 'rgba(0, 0, 0, 0)', shadow: EPIC_SHADOW, handle: ['none'] },
    { label: 'locked, hovered', transparent: false, locked: true, hover: true, border: 'rgba(0, 0, 0, 0)', shadow: EPIC_SHADOW, handle: ['none'] },
    { label: 'transparent', transparent: true, locked: false, hover: false, border: TRANSPARENT_BORDER, shadow: TRANSPARENT_SHADOW, handle: ['block', '0.3'] },
    { label: 'transparent, hovered', transparent: true, locked: false, hover: true, border: TRANSPARENT_BORDER, shadow: TRANSPARENT_SHADOW, handle: ['block', '0.3'] },
    { label: 'transparent and locked', transparent: true, locked: true, hover: false, border: TRANSPARENT_BORDER, shadow: TRANSPARENT_SHADOW, handle: ['none'] },
    { label: 'transparent and locked, hovered', transparent: true, locked: true, hover: true, border: TRANSPARENT_BORDER, shadow: TRANSPARENT_SHADOW, handle: ['none'] },
  ];
  await withOverlay(t, suite, async (overlay) => {
    await overlay.showChatView();
    for (const c of cases) {
      await setState(overlay, c);
      if (c.hover) await hoverShell(overlay);
      else await unhover(overlay);
      try {
        await overlay.expectStyle('.overlay-shell', 'border-top-color', c.border);
        await overlay.expectStyle('.overlay-shell', 'box-shadow', c.shadow);
        await overlay.expectStyle('.overlay-resize-handle', 'display', c.handle[0]);
        if (c.handle[1]) await overlay.expectStyle('.overlay-resize-handle', 'opacity', c.handle[1]);
      } catch (err) {
        err.message = `${c.label}: ${err.message}`;
        throw err;
      }
    }
  });
});

test('styles: transparent mode reaches every region and wins over their hover and focus looks', async (t) => {
  await withOverlay(t, suite, async (overlay) => {
    const { page } = overlay;
    await overlay.showChatView();
    await setState(overlay, { transparent: true, locked: false });
    await hoverShell(overlay);
    await page.focus('#composer-input');
    const expected = [
      ['.overlay-shell', 'background-color', 'rgba(0, 0, 0, 0.15)'],
      ['.overlay-shell', 'backdrop-filter', 'blur(2px)'],
      ['.overlay-header', 'background-color', 'rgba(0, 0, 0, 0.6)'],
      ['.overlay-header', 'border-bottom-color', 'rgba(16, 185, 129, 0.25)'],
      ['.overlay-main', 'background-color', 'rgba(0, 0, 0, 0)'],
      ['.overlay-messages', 'background-color', 'rgba(0, 0, 0, 0.05)'],
      ['.overlay-messages', 'border-top-color', 'rgba(0, 0, 0, 0)'],
      ['.overlay-messages', 'box-shadow', 'none'],
      ['.overlay-composer', 'background-color', 'rgba(0, 0, 0, 0.35)'],
      ['.overlay-composer', 'border-top-color', 'rgba(255, 255, 255, 0.1)'],
      ['.overlay-input', 'background-color', 'rgba(0, 0, 0, 0.5)'],
      ['.overlay-input', 'box-shadow', 'none'],
      ['.overlay-settings', 'background-color', 'rgba(0, 0, 0, 0.85)'],
      ['.overlay-resize-handle', 'background-image', 'none'],
      ['.overlay-resize-handle', 'background-color', 'rgba(16, 185, 129, 0.3)'],
    ];
    for (const [selector, property, value] of expected) await overlay.expectStyle(selector, property, value);

    // The toggle shows the mode as switched on.
    await overlay.openSettings();
    await overlay.expectStyle('#overlay-transparent-toggle .overlay-settings-toggle-slider', 'background-color', 'rgb(5, 150, 105)');
    await overlay.expectStyle('#overlay-transparent-toggle .overlay-settings-toggle-slider', 'transform', 'matrix(1, 0, 0, 1, 14, 0)', { pseudo: '::before' });
  });
});

test('styles: a viewport of 400px gets the compact paddings, 401px the normal ones', async (t) => {
  const cases = [
    { height: 400, header: '6px 24px 6px 12px', main: '8px 10px 10px', settings: ['8px', '10px 12px'] },
    { height: 401, header: '8px 28px 8px 16px', main: '10px 12px 12px', settings: ['10px', '12px 14px 14px'] },
  ];
  for (const c of cases) {
    await withOverlay(t, suite, { viewport: { width: 420, height: c.height } }, async (overlay) => {
      await overlay.openSettings();
      await overlay.expectStyle('.overlay-header', 'padding', c.header);
      await overlay.expectStyle('.overlay-main', 'padding', c.main);
      await overlay.expectStyle('.overlay-settings', 'row-gap', c.settings[0]);
      await overlay.expectStyle('.overlay-settings', 'padding', c.settings[1]);
    });
  }
});

test('styles: the disabled sign-in button neither lifts nor shows its sheen', async (t) => {
  await withOverlay(t, suite, async (overlay) => {
    const { page } = overlay;
    await page.hover('.overlay-login-submit');
    await overlay.expectStyle('.overlay-login-submit', 'transform', 'matrix(1, 0, 0, 1, 0, -2)');
    await overlay.expectStyle('.overlay-login-submit', 'opacity', '1', { pseudo: '::before' });

    await page.evaluate(() => {
      document.querySelector('.overlay-login-submit').disabled = true;
    });
    await page.hover('.overlay-login-submit', { force: true });
    await overlay.expectStyle('.overlay-login-submit', 'opacity', '0.6');
    await overlay.expectStyle('.overlay-login-submit', 'cursor', 'not-allowed');
    await overlay.expectStyle('.overlay-login-submit', 'transform', 'none');
    await overlay.expectStyle('.overlay-login-submit', 'box-shadow', 'rgba(16, 185, 129, 0.2) 0px 4px 12px 0px');
    await overlay.expectStyle('.overlay-login-submit', 'opacity', '0', { pseudo: '::before' });

    // The empty error line keeps its room.
    assert.equal((await page.locator('#login-error').boundingBox()).height, 18);
  });
});

test('styles: author names keep an inline colour on hover; others turn from red to light red', async (t) => {
  await withOverlay(t, suite, async (overlay) => {
    const { page } = overlay;
    await overlay.showChatView();
    await page.evaluate(() => {
      const list = document.getElementById('messages');
      for (const [id, color] of [['plain', null], ['coloured', '#3FC7EB']]) {
        const row = document.createElement('p');
        row.className = 'msg-row msg-chat';
        const author = document.createElement('span');
        author.className = 'msg-author';
        author.id = `author-${id}`;
        author.textContent = `${id} `;
        if (color) author.style.color = color;
        const text = document.createElement('span');
        text.className = 'msg-text';
        text.textContent = 'hello';
        row.append(author, text);
        list.append(row);
      }
    });
    await overlay.expectStyle('#author-plain', 'color', 'rgb(248, 113, 113)');
    await overlay.expectStyle('#author-coloured', 'color', 'rgb(63, 199, 235)');
    await page.hover('#author-plain');
    await overlay.expectStyle('#author-plain', 'color', 'rgb(252, 165, 165)');
    await page.hover('#author-coloured');
    await overlay.expectStyle('#author-coloured', 'color', 'rgb(63, 199, 235)');
    await overlay.expectStyle('#author-plain', 'color', 'rgb(248, 113, 113)');
  });
});

test('styles: a long channel label is cut with an ellipsis within 100px', async (t) => {
  await withOverlay(t, suite, async (overlay) => {
    await overlay.showChatView();
    await overlay.expectStyle('#channel-select', 'width', '100px');
    await overlay.expectStyle('#channel-select', 'text-overflow', 'ellipsis');
    await overlay.expectStyle('#channel-select', 'white-space', 'nowrap');
  });
});
