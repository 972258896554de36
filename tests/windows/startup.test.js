// The overlay's executable under Wine, which has no WebView2 runtime: the
// player is told what to install, and the program ends with status 101.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startDisplay, waitFor, windowInfo } from '../e2e/harness.js';
import { WINDOW_TITLE, makePrefix, overlayExe } from './wine.js';

describe('the Windows overlay without a WebView2 runtime', { timeout: 600000 }, () => {
  let display;
  let prefix;

  before(async () => {
    display = await startDisplay();
    prefix = await makePrefix('startup');
  });

  after(async () => {
    await prefix?.stop();
    await display?.stop();
  });

  test('shows a message that names the runtime to install, then exits with 101', async () => {
    const program = prefix.start(overlayExe, [], { display });
    try {
      // The message box: a small window with the product's title, on
      // screen, and no overlay window behind it.
      const id = await waitFor(
        async () => {
          const { stdout } = await display.x('xdotool', ['search', '--name', `^${WINDOW_TITLE}$`], {
            allowFailure: true,
          });
          const found = stdout.trim().split('\n').filter(Boolean)[0];
          return found && (await windowInfo(display, found)).mapped && found;
        },
        { timeout: 60000, what: 'the message window on screen' },
      );
      const box = await windowInfo(display, id);
      assert.ok(box.width < 400 || box.height < 500, `a message box, not the overlay (${box.width}x${box.height})`);
      // The program waits for the player: two seconds on, nothing has ended it.
      assert.equal(await Promise.race([program.exit, new Promise((r) => setTimeout(r, 2000, 'running'))]), 'running');

      // Return on the box's button ends it. Wine takes the key only once the
      // box has the keyboard focus, so it is pressed again until the program ends.
      let status;
      void program.exit.then((code) => (status = code));
      await waitFor(
        async () => {
          if (status !== undefined) return true;
          await display.x('xdotool', ['windowactivate', id, 'key', 'Return'], { allowFailure: true });
          await new Promise((r) => setTimeout(r, 500));
          return status !== undefined;
        },
        { timeout: 60000, what: 'the program to end once the message box is answered' },
      );
      assert.equal(status, 101);
      assert.match(program.stderr, /needs the Microsoft Edge WebView2 Runtime, which is not installed/);
      assert.match(program.stderr, /Install the Evergreen WebView2 Runtime from Microsoft/);
    } finally {
      program.kill();
    }
  });
});
