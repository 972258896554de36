// The global hotkey on X11: reports for press and release, no repeats, lock
// keys ignored, refusal while another instance holds it, and release at
// unload before the next page registers again.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { run, scenario, sleep, startDisplay, waitFor } from './harness.js';

// Runs at document start in every page, before the page's own scripts, so
// the test's page takes the hotkey first; like the overlay page it releases
// every hotkey when it unloads, without waiting for the answer.
const REGISTER_AT_START = `
  const channel = I.transformCallback((report) => emit({ type: 'hotkey', report }));
  I.invoke('global_shortcut.register', { shortcuts: ['CommandOrControl+Shift+X'], handler: channel }).then(
    () => emit({ type: 'registered' }),
    (error) => emit({ type: 'register-failed', error: String(error) }),
  );
  addEventListener('beforeunload', () => { I.invoke('global_shortcut.unregister_all', {}).catch(() => {}); });
`;

const reports = (host, pageId) =>
  host.events.filter((e) => e.type === 'hotkey' && (!pageId || e.pageId === pageId)).map((e) => e.report.state);

// The webview's page process of a running host (WebKit names it so).
async function webProcess(host) {
  return waitFor(
    async () => {
      const { stdout } = await run('ps', ['-o', 'pid=,comm=', '--ppid', String(host.child.pid)], { allowFailure: true });
      const line = stdout.split('\n').find((l) => /WebKitWebProces/.test(l));
      return line && Number(line.trim().split(/\s+/)[0]);
    },
    { what: 'the web process of the host' },
  );
}

async function registered(host) {
  const event = await host.waitForEvent((e) => e.type === 'registered' || e.type === 'register-failed', {
    what: 'the registration answer',
  });
  assert.equal(event.type, 'registered', event.error);
  return event.pageId;
}

describe('global hotkey', { timeout: 420000 }, () => {
  let display;
  before(async () => {
    display = await startDisplay();
  });
  after(async () => {
    await display?.stop();
  });

  test('press and release give one report each, in order, whatever the lock keys and however long the keys are held', async () => {
    await scenario('hotkey-reports', display, async (ctx) => {
      const host = await ctx.host(ctx.profile(), { init: REGISTER_AT_START });
      const pageId = await registered(host);

      // The reports of one key press come a moment apart: the order asserted
      // below means something only if the test reads the page's events in the
      // order the page emitted them.
      await host.eval('for (let i = 0; i < 100; i += 1) emit({ type: "burst", i }); return null;');
      await waitFor(() => host.events.filter((e) => e.type === 'burst').length === 100, { what: 'the burst of events' });
      const burst = host.events.filter((e) => e.type === 'burst').map((e) => e.i);
      assert.deepEqual(burst, [...Array(100).keys()], 'events read out of the order the page emitted them');

      await display.x('xdotool', ['key', 'ctrl+shift+x']);
      await waitFor(() => reports(host).length >= 2, { what: 'two reports' });
      const first = host.events.find((e) => e.type === 'hotkey').report;
      assert.equal(first.state, 'Pressed');
      assert.equal(typeof first.id, 'number');
      assert.match(first.shortcut, /shift/i);

      // Held for a while: the X server repeats the key; the page still sees
      // one press and one release.
      await display.x('xdotool', ['keydown', 'ctrl+shift+x']);
      await sleep(1200);
      await display.x('xdotool', ['keyup', 'x']);
      await display.x('xdotool', ['keyup', 'shift+ctrl']);
      await waitFor(() => reports(host).length >= 4, { what: 'reports of the held key' });

      // NumLock and CapsLock on: the same keys still count.
      await display.x('xdotool', ['key', 'Num_Lock', 'Caps_Lock']);
      await display.x('xdotool', ['key', 'ctrl+shift+x']);
      await waitFor(() => reports(host).length >= 6, { what: 'reports with the locks on' });
      await display.x('xdotool', ['key', 'Num_Lock', 'Caps_Lock']);

      // Other keys with the same modifiers, and x alone, are not reported.
      await display.x('xdotool', ['key', 'ctrl+shift+y', 'x']);
      await sleep(300);
      assert.deepEqual(reports(host, pageId), ['Pressed', 'Released', 'Pressed', 'Released', 'Pressed', 'Released']);

      // Presses in quick succession: the reports keep the order the keys
      // moved in.
      await display.x('xdotool', ['key', '--delay', '0', ...Array(10).fill('ctrl+shift+x')]);
      await waitFor(() => reports(host, pageId).length >= 26, { what: 'reports of the quick presses' });
      await sleep(300);
      assert.deepEqual(reports(host, pageId), Array(13).fill(['Pressed', 'Released']).flat());
    });
  });

  test('a second instance cannot register the held hotkey, and the first keeps it', async () => {
    await scenario('hotkey-second-instance', display, async (ctx) => {
      const first = await ctx.host(ctx.profile('a'), { init: REGISTER_AT_START });
      await registered(first);
      const second = await ctx.host(ctx.profile('b'), { init: REGISTER_AT_START });
      const refusal = await second.waitForEvent((e) => e.type === 'register-failed' || e.type === 'registered', {
        what: 'the second registration answer',
      });
      assert.equal(refusal.type, 'register-failed');
      assert.match(refusal.error, /already registered/i);

      await display.x('xdotool', ['key', 'ctrl+shift+x']);
      await waitFor(() => reports(first).length >= 2, { what: 'reports to the first instance' });
      assert.deepEqual(reports(first), ['Pressed', 'Released']);
      assert.deepEqual(reports(second), []);
      // The overlay page registers the same keys as the last step of its own
      // start-up; that one is refused too before the first instance ends.
      await waitFor(() => /initGlobalShortcut failed:[^\n]*already registered/.test(second.stderr), {
        timeout: 60000,
        what: "the second overlay page's own registration refused",
      });

      // The first instance ends: its grab goes with it, and the second can
      // now register.
      await first.stop();
      const retry = await second.invoke('global_shortcut.register', {
        shortcuts: ['CommandOrControl+Shift+X'],
        handler: 999,
      });
      assert.equal(retry.ok, true, retry.error);
    });
  });

  test('the unregister sent while a page unloads takes effect before the next page registers', async () => {
    await scenario('hotkey-reload', display, async (ctx) => {
      const host = await ctx.host(ctx.profile(), { init: REGISTER_AT_START });
      const oldPage = await registered(host);
      const before = host.events.length;

      for (let round = 0; round < 3; round += 1) {
        const from = host.events.length;
        await host.eval('window.__e2e.afterResult = () => location.reload(); return null;');
        const event = await host.waitForEvent(
          (e) => e.type === 'registered' || e.type === 'register-failed',
          // As long as a crashed page gets to come back: the reload runs
          // the overlay page's own start-up too.
          { from, timeout: 60000, what: `registration after reload ${round + 1}` },
        );
        assert.equal(event.type, 'registered', event.error);
      }
      const newPage = host.events.filter((e) => e.type === 'registered').at(-1).pageId;
      assert.notEqual(newPage, oldPage);

      await display.x('xdotool', ['key', 'ctrl+shift+x']);
      await waitFor(() => reports(host, newPage).length >= 2, { what: 'reports to the new page' });
      await sleep(300);
      // Only the page that registered last gets reports; the old pages'
      // channels are gone.
      assert.deepEqual(reports(host, newPage), ['Pressed', 'Released']);
      assert.equal(host.events.slice(before).filter((e) => e.type === 'hotkey' && e.pageId !== newPage).length, 0);
    });
  });

  test('after the web process crashes the page comes back and takes the hotkey again; one that keeps crashing ends the host with 101', async () => {
    await scenario('hotkey-crash', display, async (ctx) => {
      const host = await ctx.host(ctx.profile(), { init: REGISTER_AT_START });
      await registered(host);
      let killed = 0;
      const crash = async () => {
        const pid = await webProcess(host);
        process.kill(pid, 'SIGKILL');
        killed += 1;
        return pid;
      };

      const from = host.events.length;
      const gone = await crash();
      const event = await host.waitForEvent((e) => e.type === 'registered' || e.type === 'register-failed', {
        from,
        timeout: 60000,
        what: 'the registration of the page that came back',
      });
      assert.equal(event.type, 'registered', event.error);
      assert.notEqual(await webProcess(host), gone);
      await display.x('xdotool', ['key', 'ctrl+shift+x']);
      await waitFor(() => reports(host, event.pageId).length >= 2, { what: 'reports to the page that came back' });
      assert.deepEqual(reports(host, event.pageId), ['Pressed', 'Released']);

      // A page that crashes at every load: the host gives up after its
      // reloads and says so.
      for (;;) {
        const seen = host.events.length;
        await crash();
        const back = await Promise.race([
          host.exited.then(() => null),
          waitFor(() => host.exit || host.events.slice(seen).find((e) => e.type === 'registered'), {
            timeout: 60000,
            what: `the page back after crash ${killed}`,
          }),
        ]);
        if (!back || host.exit) break;
        assert.ok(killed <= 6, 'the host reloads a crashing page without end');
      }
      assert.deepEqual(await host.waitForExit(), { code: 101, signal: null });
      assert.match(host.stderr, /The overlay page's web process ended again after 5 reloads \(it crashed\); giving up\n/);
      assert.equal(killed, 6, 'five crashes that come back, then the one that ends it');
    });
  });

  test('malformed accelerators and a double registration are refused with a clear error, and unregister all frees the keys', async () => {
    await scenario('hotkey-errors', display, async (ctx) => {
      const host = await ctx.host(ctx.profile(), { init: REGISTER_AT_START });
      await registered(host);
      const channel = (await host.eval('return I.transformCallback(() => {});')).value;
      const cases = [
        { label: 'no key', shortcuts: ['Control+Shift'], error: /^Invalid accelerator "Control\+Shift": it names no key$/ },
        { label: 'unknown modifier', shortcuts: ['Hyper2+X'], error: /^Invalid accelerator "Hyper2\+X": unknown key "Hyper2"$/ },
        { label: 'empty text', shortcuts: [''], error: /^Invalid accelerator "": it is empty$/ },
        { label: 'two keys', shortcuts: ['Control+X+Y'], error: /^Invalid accelerator "Control\+X\+Y": it names more than one key$/ },
        { label: 'not a list of texts', shortcuts: [42], error: /^invalid args `shortcuts` for command `global_shortcut.register`: every accelerator must be a text$/ },
      ];
      for (const { label, shortcuts, error } of cases) {
        const outcome = await host.invoke('global_shortcut.register', { shortcuts, handler: channel });
        assert.equal(outcome.ok, false, `${label}: accepted`);
        assert.match(outcome.error, error, label);
      }

      const again = await host.invoke('global_shortcut.register', {
        shortcuts: ['CommandOrControl+Shift+X'],
        handler: channel,
      });
      assert.equal(again.ok, false);
      assert.match(again.error, /already registered/i);

      const released = await host.invoke('global_shortcut.unregister_all', {});
      assert.equal(released.ok, true, released.error);
      const afterRelease = await host.invoke('global_shortcut.register', {
        shortcuts: ['CommandOrControl+Shift+X'],
        handler: channel,
      });
      assert.equal(afterRelease.ok, true, afterRelease.error);

      // The host is still serving.
      assert.equal((await host.invoke('window.is_visible', { label: 'main' })).value, true);
    });
  });
});
