// Memory given back in the real host: asked by the page, the web process
// runs a full garbage collection (the host's extension in it), which frees
// garbage that has lived long enough to be old; without the extension the
// host still runs, says so at start, and tells the page why it cannot.

import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { hostBin, scenario, startDisplay } from './harness.js';

// About 40 MB of script objects, kept until every young collection has made
// them old, then dropped: only a full collection frees them.
const MAKE_OLD_GARBAGE = `
  let kept = [];
  for (let i = 0; i < 400000; i += 1) kept.push({ n: i, text: 'line ' + i });
  kept = null;
  return true;`;

describe('memory given back', { timeout: 240000 }, () => {
  let display;
  before(async () => {
    display = await startDisplay();
  });
  after(async () => {
    await display?.stop();
  });

  test('the page asks and the web process collects its old garbage; without the extension the host runs and says why', async () => {
    await scenario('memory-release', display, async (ctx) => {
      const host = await ctx.host(ctx.profile());
      assert.doesNotMatch(host.stderr, /web process extension/);
      const made = await host.eval(MAKE_OLD_GARBAGE);
      assert.equal(made.ok, true, made.error);
      const released = await host.invoke('webview.release_memory');
      assert.equal(released.ok, true, released.error);
      const { collected, heapBefore, heapAfter, ms } = released.value;
      assert.equal(collected, true);
      assert.ok(heapBefore - heapAfter > 20e6, `the heap went from ${heapBefore} to ${heapAfter} bytes`);
      assert.ok(ms >= 0, `took ${ms} ms`);

      // The executable alone, away from the folder its extension is in.
      const bare = mkdtempSync(path.join(tmpdir(), 'orvane-bare-'));
      try {
        const bin = path.join(bare, 'orvane-overlay');
        copyFileSync(hostBin, bin);
        chmodSync(bin, 0o755);
        const alone = await ctx.host(ctx.profile('bare'), { bin });
        assert.match(alone.stderr, /orvane-overlay: warning: the web process extension \S+ is missing/);
        assert.deepEqual(await alone.invoke('window.is_visible', { label: 'main' }), { ok: true, value: true });
        assert.deepEqual(await alone.invoke('webview.release_memory'), {
          ok: false,
          error: 'Memory cannot be released: the web process extension is not loaded',
        });
      } finally {
        rmSync(bare, { recursive: true, force: true });
      }
    });
  });
});
