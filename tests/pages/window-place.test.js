// The window's place, remembered per monitor: each place the host reports
// after a move is kept for the monitor it is on; at start the page asks the
// host to put the window back where it was on the monitor used last, or on
// one that is still there, or (all of them gone) where it was all the same,
// which the host brings on screen.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, withOverlay } from './harness.js';

const PLACES_KEY = 'orvane_overlay_window_places';

let suite;
before(async () => {
  suite = await startSuite();
});
after(async () => {
  await suite?.stop();
});

const monitor = (name, x, primary = false) => ({
  name,
  x,
  y: 0,
  width: 1920,
  height: 1080,
  workArea: { x, y: 0, width: 1920, height: 1040 },
  scaleFactor: 1,
  primary,
});

// The host's report of a move that has come to rest.
async function report(overlay, place) {
  const [watch] = await overlay.waitForRequest('window.watch_bounds');
  await overlay.page.evaluate(([id, message]) => window.__ORVANE_INTERNALS__.deliver(id, message), [watch.args.handler, place]);
}

const stored = async (overlay) => JSON.parse((await overlay.storage(PLACES_KEY)) ?? 'null');

test('window place: each monitor keeps its own; a maximised window or a malformed report keeps nothing', async (t) => {
  await withOverlay(t, suite, async (overlay) => {
    await overlay.waitForRequest('window.watch_bounds');
    assert.equal(overlay.requestsFor('window.set_bounds').length, 0, 'nothing to put back the first time');
    await report(overlay, { x: 100, y: 80, width: 420, height: 520, maximized: false, monitor: 'DP-1' });
    await report(overlay, { x: 2100, y: 60, width: 380, height: 600, maximized: false, monitor: 'HDMI-1' });
    await report(overlay, { x: 0, y: 0, width: 1920, height: 1040, maximized: true, monitor: 'DP-1' });
    await report(overlay, { x: 1.5, y: 0, width: 10, height: 10, maximized: false, monitor: 'DP-1' });
    await report(overlay, { x: 5, y: 5, width: 300, height: 300, maximized: false, monitor: null });
    assert.deepEqual(await stored(overlay), {
      last: 'HDMI-1',
      places: [
        { monitor: 'DP-1', x: 100, y: 80, width: 420, height: 520 },
        { monitor: 'HDMI-1', x: 2100, y: 60, width: 380, height: 600 },
      ],
    });
  });
});

test('window place: at start, the place on the monitor used last, else on one still there, else the last place for the host to bring on screen', async (t) => {
  const places = {
    last: 'HDMI-1',
    places: [
      { monitor: 'DP-1', x: 100, y: 80, width: 420, height: 520 },
      { monitor: 'HDMI-1', x: 2100, y: 60, width: 380, height: 600 },
    ],
  };
  const cases = [
    { label: 'both monitors here', monitors: [monitor('DP-1', 0, true), monitor('HDMI-1', 1920)], asked: places.places[1] },
    { label: 'the last one gone', monitors: [monitor('DP-1', 0, true)], asked: places.places[0] },
    { label: 'the last one gone, another one primary', monitors: [monitor('eDP-1', 0, true), monitor('DP-1', 1920)], asked: places.places[0] },
    { label: 'every one of them gone', monitors: [monitor('eDP-1', 0, true)], asked: places.places[1] },
  ];
  for (const c of cases) {
    await withOverlay(
      t,
      suite,
      { storage: { [PLACES_KEY]: JSON.stringify(places) }, answers: { 'window.available_monitors': c.monitors } },
      async (overlay) => {
        await overlay.waitForRequest('window.watch_bounds');
        const asked = overlay.requestsFor('window.set_bounds').map((r) => r.args);
        const { monitor: _, ...place } = c.asked;
        assert.deepEqual(asked, [{ label: 'main', ...place }], c.label);
      },
    );
  }
  // Whatever is stored that is no place is left alone.
  for (const junk of ['not json', '{"last":"DP-1","places":[{"monitor":"DP-1","x":"1","y":0,"width":9,"height":9}]}', '[]']) {
    await withOverlay(t, suite, { storage: { [PLACES_KEY]: junk } }, async (overlay) => {
      await overlay.waitForRequest('window.watch_bounds');
      assert.equal(overlay.requestsFor('window.set_bounds').length, 0, junk);
    });
  }
});
