// Start-up failures of the real host: a fatal failure ends the process with
// status 101 and one line on its error output.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { test } from 'node:test';

import { hostBin, makeProfile } from './harness.js';

test('without a display the host ends with status 101 and says why', { timeout: 30000 }, async () => {
  assert.ok(existsSync(hostBin), `host binary not found at ${hostBin} (set ORVANE_HOST_BIN)`);
  const profile = makeProfile('nodisplay');
  try {
    const env = { ...process.env, ...profile.env, NO_AT_BRIDGE: '1' };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const child = spawn(hostBin, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
    });
    child.stderr.on('data', (chunk) => {
      stderr += chunk;
    });
    const [code] = await new Promise((resolve) => child.on('exit', (...result) => resolve(result)));
    assert.equal(code, 101, stderr);
    assert.equal(stdout, '');
    assert.match(stderr, /display/i);
  } finally {
    profile.remove();
  }
});
