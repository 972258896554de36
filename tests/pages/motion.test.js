// The cost of being shown: while the window has neither the focus nor the
// pointer, the endless animations hold still and the backdrop blurs are off;
// focus or hover brings the full look back. A new line still fades in, and a
// player who asks for reduced motion gets no animations at all.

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

const SHELL_BLUR = 'blur(12px) saturate(1.2)';

// The window's focus, as the webview reports it to the page.
const setWindowFocus = (overlay, focused) =>
  overlay.page.evaluate((on) => window.dispatchEvent(new Event(on ? 'focus' : 'blur')), focused);

async function hover(overlay) {
  const box = await overlay.page.locator('#messages').boundingBox();
  await overlay.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
}

const leave = (overlay) => overlay.page.mouse.move(-10, -10);

async function expectLook(overlay, { idle, label }) {
  const state = idle ? 'paused' : 'running';
  const message = `${label}: expected the ${idle ? 'idle' : 'full'} look`;
  try {
    await overlay.expectStyle('.overlay-title', 'animation-play-state', state, { pseudo: '::before' });
    await overlay.expectStyle('.overlay-title', 'animation-play-state', state, { pseudo: '::after' });
    await overlay.expectStyle('.overlay-login-view', 'animation-play-state', state, { pseudo: '::before' });
    await overlay.expectStyle('.overlay-shell', 'backdrop-filter', idle ? 'none' : SHELL_BLUR);
    assert.equal(await overlay.page.evaluate(() => document.body.dataset.idle), idle ? '1' : '0');
  } catch (err) {
    err.message = `${message}\n${err.message}`;
    throw err;
  }
}

test('motion: endless animations and blurs pause without focus and pointer, and come back with either', async (t) => {
  await withOverlay(t, suite, async (overlay) => {
    await overlay.showChatView();
    await leave(overlay);
    await setWindowFocus(overlay, true);
    await expectLook(overlay, { idle: false, label: 'focused' });

    const steps = [
      { label: 'another window focused', act: () => setWindowFocus(overlay, false), idle: true },
      { label: 'pointer over the overlay', act: () => hover(overlay), idle: false },
      { label: 'pointer gone again', act: () => leave(overlay), idle: true },
      { label: 'focus back', act: () => setWindowFocus(overlay, true), idle: false },
      { label: 'pointer over, then focus lost', act: async () => { await hover(overlay); await setWindowFocus(overlay, false); }, idle: false },
      { label: 'pointer gone while unfocused', act: () => leave(overlay), idle: true },
    ];
    for (const step of steps) {
      await step.act();
      await expectLook(overlay, step);
    }

    // Idle: a new line still fades in (it would stay invisible if paused), and
    // transparent mode's own blurs are off as well.
    await overlay.page.evaluate(() => {
      const row = document.createElement('p');
      row.className = 'msg-row msg-chat';
      row.id = 'idle-row';
      row.textContent = 'arrived while idle';
      document.getElementById('messages').append(row);
      document.getElementById('overlay-transparent-checkbox').checked = true;
    });
    await overlay.expectStyle('#idle-row', 'animation-play-state', 'running');
    await overlay.expectStyle('#idle-row', 'opacity', '1');
    await overlay.expectStyle('.overlay-header', 'backdrop-filter', 'none');
    await overlay.expectStyle('.overlay-composer', 'backdrop-filter', 'none');
    await hover(overlay);
    await overlay.expectStyle('.overlay-header', 'backdrop-filter', 'blur(8px)');
    await overlay.expectStyle('.overlay-composer', 'backdrop-filter', 'blur(4px)');
  });
});

test('motion: reduced motion turns the animations and transitions off', async (t) => {
  await withOverlay(
    t,
    suite,
    { beforeLoad: (page) => page.emulateMedia({ reducedMotion: 'reduce' }) },
    async (overlay) => {
      await overlay.showChatView();
      await overlay.expectStyle('.overlay-title', 'animation-name', 'none', { pseudo: '::before' });
      await overlay.expectStyle('.overlay-title', 'animation-name', 'none', { pseudo: '::after' });
      await overlay.expectStyle('.overlay-login-view', 'animation-name', 'none', { pseudo: '::before' });
      await overlay.expectStyle('.msg-row', 'animation-name', 'none');
      await overlay.expectStyle('.overlay-messages', 'scroll-behavior', 'auto');
      await overlay.expectStyle('.overlay-settings-button', 'transition-duration', '0s');
      // Without the preference the sheet's own animations are in place.
      await overlay.page.emulateMedia({ reducedMotion: 'no-preference' });
      await overlay.expectStyle('.overlay-title', 'animation-name', 'orbital-breathe', { pseudo: '::before' });
    },
  );
});
