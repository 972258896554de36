// The overlay's sizes at the monitor's scale under Wine: the program declares
// per-monitor DPI awareness (v2), so at 144 DPI (150 %) the page's 400x500 CSS
// pixels are 600x750 of the monitor's and its 260x220 minimum is 390x330; at
// 96 DPI they are what they say. The window check opens the overlay window
// without a webview and reads the minimum as the system's sizing asks the
// window for it (Wine gives the window manager no size hints). Also: the
// calls that drop Windows 11's border line and rounded corners are made
// (seen in Wine's relay log: its DWM does nothing with them).

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { after, before, describe, test } from 'node:test';
import { startDisplay, waitFor, windowInfo } from '../e2e/harness.js';
import { WINDOW_TITLE, makePrefix, overlayExe, windowCheckExe } from './wine.js';

function parseState(line) {
  return Object.fromEntries(
    line
      .replace(/^window /, '')
      .split(' ')
      .map((pair) => pair.split('=')),
  );
}

// The manifest in a program's resources (stored there as plain UTF-8).
async function manifestOf(exe) {
  const bytes = await readFile(exe, 'latin1');
  const start = bytes.indexOf('<assembly');
  const end = bytes.indexOf('</assembly>', start);
  assert.ok(start >= 0 && end > start, `${exe} carries a manifest`);
  return bytes.slice(start, end);
}

describe('the Windows overlay window at the monitor scale under Wine', { timeout: 600000 }, () => {
  let display;
  let prefix;

  before(async () => {
    display = await startDisplay();
    prefix = await makePrefix('dpi');
    // Wine's relay log of the one DWM entry point whose calls are checked.
    const relay = await prefix.run('reg', [
      'add',
      'HKCU\\Software\\Wine\\Debug',
      '/v',
      'RelayInclude',
      '/t',
      'REG_SZ',
      '/d',
      'dwmapi.DwmSetWindowAttribute',
      '/f',
    ]);
    assert.equal(relay.code, 0, relay.stderr);
  });

  after(async () => {
    await prefix?.stop();
    await display?.stop();
  });

  test('the programs declare per-monitor DPI awareness v2', async () => {
    for (const exe of [overlayExe, windowCheckExe]) {
      const manifest = await manifestOf(exe);
      assert.match(manifest, /<dpiAwareness[^>]*>\s*PerMonitorV2\b/, exe);
      assert.match(manifest, /<dpiAware[^>]*>\s*true\/pm\s*</, exe);
    }
  });

  const cases = [
    { dpi: 144, scale: 1.5, inner: [600, 750], minimum: '390x330' },
    { dpi: 96, scale: 1, inner: [400, 500], minimum: '260x220' },
  ];
  for (const { dpi, scale, inner, minimum } of cases) {
    test(`at ${dpi} DPI the page starts at ${inner.join('x')} with a ${minimum} minimum`, async () => {
      const set = await prefix.run('reg', [
        'add',
        'HKCU\\Control Panel\\Desktop',
        '/v',
        'LogPixels',
        '/t',
        'REG_DWORD',
        '/d',
        String(dpi),
        '/f',
      ]);
      assert.equal(set.code, 0, set.stderr);
      // The system DPI is read when Wine's session starts.
      await prefix.stop();

      const traced = { env: { ...display.env, WINEDEBUG: '-all,+relay' } };
      const overlay = prefix.start(windowCheckExe, [], { display: traced });
      try {
        const state = parseState(await overlay.line(/^window /));
        const band = Math.round(6 * scale);
        assert.deepEqual(
          { inner: state.inner, outer: state.outer, min: state.min, scale: Number(state.scale) },
          {
            inner: inner.join('x'),
            outer: `${inner[0] + 2 * band}x${inner[1] + 2 * band}`,
            min: minimum,
            scale,
          },
        );

        const id = await waitFor(
          async () => {
            const { stdout } = await display.x('xdotool', ['search', '--onlyvisible', '--name', `^${WINDOW_TITLE}$`], {
              allowFailure: true,
            });
            return stdout.trim().split('\n').filter(Boolean)[0];
          },
          { what: 'the overlay window' },
        );
        // Seen from outside: the X window lies between the page's area and
        // the whole window (Wine keeps the frame's border outside it).
        const geometry = await windowInfo(display, id);
        assert.ok(geometry.width >= inner[0] && geometry.width <= inner[0] + 2 * band, `width ${geometry.width}`);
        assert.ok(geometry.height >= inner[1] && geometry.height <= inner[1] + 2 * band, `height ${geometry.height}`);

        // DWMWA_WINDOW_CORNER_PREFERENCE (33) and DWMWA_BORDER_COLOR (34),
        // each with a 4-byte value (what they do is on the checklist).
        const called = (attribute) =>
          new RegExp(`Call dwmapi\\.DwmSetWindowAttribute\\([0-9a-f]+,0+${attribute},[0-9a-f]+,0+4\\)`, 'i').test(
            overlay.stderr,
          );
        await waitFor(() => called(21) && called(22), {
          what: `the corner and border calls (stderr: ${overlay.stderr.slice(0, 2000)})`,
        });
      } finally {
        overlay.kill();
        await prefix.stop();
      }
    });
  }
});
