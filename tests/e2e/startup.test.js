// Start-up failures of the real host: a fatal failure ends the process with
// status 101 and one line on its error output.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { test } from 'node:test';

import { hostBin, makeProfile } from './harness.js';

// The host speaks X11 only (its hotkeys, keep-above and positioning are
// X11's): a Wayland session without XWayland is no display for it.
const cases = [
  {
    label: 'no display at all',
    env: {},
    error: /^error while running the application: cannot open the display: the overlay needs an X11 display \(or XWayland on a Wayland session\), and DISPLAY is not set\n$/,
  },
  {
    label: 'only a Wayland display',
    env: { WAYLAND_DISPLAY: 'wayland-orvane-e2e', XDG_SESSION_TYPE: 'wayland' },
    error: /^error while running the application: cannot open the display: the overlay needs an X11 display \(or XWayland on a Wayland session\), and DISPLAY is not set\n$/,
  },
  {
    label: 'an X display that is not there',
    env: { DISPLAY: ':987' },
    error: /^error while running the application: cannot open the X11 display :987\n$/,
  },
];

for (const { label, env: extra, error } of cases) {
  test(`with ${label} the host ends with status 101 and says why`, { timeout: 30000 }, async () => {
    assert.ok(existsSync(hostBin), `host binary not found at ${hostBin} (set ORVANE_HOST_BIN)`);
    const profile = makeProfile('nodisplay');
    try {
      const env = { ...process.env, ...profile.env, NO_AT_BRIDGE: '1' };
      delete env.DISPLAY;
      delete env.WAYLAND_DISPLAY;
      Object.assign(env, extra);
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
      assert.match(stderr, error);
    } finally {
      profile.remove();
    }
  });
}
