// The harness itself: a page error or an unhandled rejection fails the test,
// the stand-in sees the token of the host's start-up scripts, and a failure
// leaves its screenshot, trace and log behind.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { startSuite, withOverlay, RESULTS_DIR } from './harness.js';

let suite;
before(async () => {
  suite = await startSuite();
});
after(async () => {
  await suite?.stop();
});

test('harness: uncaught errors and unhandled rejections of the page fail the test', async () => {
  const faults = [
    { label: 'uncaught error', code: () => setTimeout(() => { throw new Error('boom from the page'); }), text: /uncaught: .*boom from the page/ },
    { label: 'unhandled rejection', code: () => { Promise.reject(new Error('nobody waits for this')); }, text: /unhandled rejection: .*nobody waits for this/ },
  ];
  for (const fault of faults) {
    const name = `harness self-check ${fault.label}`;
    await assert.rejects(
      withOverlay({ name }, suite, async (overlay) => {
        await overlay.page.evaluate(fault.code);
        await overlay.waitFor(() => overlay.pageErrors.length > 0, 'the page error');
      }),
      fault.text,
      fault.label,
    );
    const dir = join(RESULTS_DIR, 'failures', name.replace(/[^a-z0-9]+/gi, '-'));
    for (const file of ['screenshot.png', 'trace.zip', 'log.json']) assert.ok(existsSync(join(dir, file)), `${fault.label}: ${file} kept`);
    // Expected failures: keep failures/ for real ones.
    rmSync(dir, { recursive: true, force: true });
  }
});

test('harness: every request carries the token written into the bridge core', async (t) => {
  await withOverlay(t, suite, async (overlay) => {
    assert.ok(overlay.requests.length > 0);
    for (const request of overlay.requests) assert.equal(request.token, overlay.token);
  });
});
