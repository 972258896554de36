// The page bridge of the real host: answers, refusals, bad input, foreign
// frames and pages, the URL opener, the persistent profile and closing.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { bridgeRefusals, nestedArgs, nesting, rawGreet, rawMessages } from '../shared/bridge-cases.js';
import { schemeCases } from '../shared/scheme-cases.js';
import { installRecordingBrowser, overlayWindowId, scenario, sleep, startDisplay, testHostBin, waitFor } from './harness.js';

// Posts a raw message to the host's handler, past the bridge core (so with
// no token unless the test adds one), and reports how it was answered.
const rawPost = (expression) => `
  try {
    const value = await window.webkit.messageHandlers.orvane.postMessage(${expression});
    return { answered: 'resolved', value };
  } catch (err) {
    return { answered: 'rejected', error: String(err && err.message || err) };
  }`;

describe('page bridge', { timeout: 420000 }, () => {
  let display;
  before(async () => {
    display = await startDisplay();
  });
  after(async () => {
    await display?.stop();
  });

  test('answers granted requests, refuses the rest with their texts, and survives bad input', async () => {
    await scenario('bridge-requests', display, async (ctx) => {
      const host = await ctx.host(ctx.profile());

      const greeting = await host.invoke('greet', { name: 'Ada' });
      assert.equal(greeting.ok, true, greeting.error);
      assert.match(greeting.value, /^Hello, Ada!/);
      assert.deepEqual(await host.invoke('window.is_visible', { label: 'main' }), { ok: true, value: true });

      for (const { label, cmd, args, error } of bridgeRefusals) {
        const outcome = await host.invoke(cmd, args);
        assert.equal(outcome.ok, false, `${label}: accepted`);
        assert.match(outcome.error, error, label);
      }
      // A valid name, so that only the nesting can be the reason.
      const atLimit = await host.invoke('greet', nestedArgs(nesting.limit));
      assert.match(atLimit.value ?? atLimit.error, /^Hello, Ada!/);
      const pastLimit = await host.invoke('greet', nestedArgs(nesting.limit + 1));
      assert.deepEqual(pastLimit, { ok: false, error: nesting.error });

      // Callback ids are random and never repeat within a page, so a message
      // for a page that was left cannot reach a callback of the next.
      const ids = await host.eval(`
        const ids = [];
        for (let i = 0; i < 200; i += 1) ids.push(I.transformCallback(() => {}));
        return ids;`);
      assert.equal(new Set(ids.value).size, 200);
      assert.ok(ids.value.every((id) => Number.isInteger(id) && id >= 1 && id <= 0xffffffff), String(ids.value));
      assert.ok(ids.value.some((id, i) => i > 0 && id !== ids.value[i - 1] + 1 && id > 1000), 'ids are not counted up');

      // A window is still there and the bridge still answers.
      await overlayWindowId(display);
      assert.match((await host.invoke('greet', { name: 'again' })).value, /^Hello, again!/);
    });
  });

  // The test host is this host with its token told and a window query that
  // throws (host/tests/test_host.cpp).
  test('the bridge token: 64 hex digits, fresh every run, and only the exact one gets in; a handler that throws is answered and the next request works', async () => {
    await scenario('bridge-token', display, async (ctx) => {
      const first = await ctx.host(ctx.profile(), { bin: testHostBin });
      const token = await first.token();
      assert.match(token, /^[0-9a-f]{64}$/);

      // Messages that do not come through the bridge core: no token, a
      // wrong or forged one, or no request at all. Each is answered with a
      // rejection; the same request with the real token is answered.
      for (const { label, expression } of rawMessages(token)) {
        const outcome = await first.eval(rawPost(expression));
        assert.equal(outcome.ok, true, outcome.error);
        assert.equal(outcome.value.answered, 'rejected', `${label}: ${JSON.stringify(outcome.value)}`);
      }
      const genuine = await first.eval(rawPost(rawGreet(token)));
      assert.equal(genuine.value.answered, 'resolved', JSON.stringify(genuine.value));
      assert.match(genuine.value.value, /^Hello, raw!/);

      // The handler of window.title throws: the request is still answered,
      // and the host goes on answering.
      assert.deepEqual(await first.invoke('window.title', { label: 'main' }), { ok: false, error: 'The host dropped the request' });
      assert.match((await first.invoke('greet', { name: 'after' })).value, /^Hello, after!/);
      assert.equal(first.exit, null);

      await first.stop();
      const second = await ctx.host(ctx.profile(), { bin: testHostBin });
      const next = await second.token();
      assert.match(next, /^[0-9a-f]{64}$/);
      assert.notEqual(next, token);
    });
  });

  test('only pages of the page origin run in the view', async () => {
    await scenario('bridge-foreign-pages', display, async (ctx) => {
      const host = await ctx.host(ctx.profile());
      const port = host.control.server.address().port;
      const frame = await host.eval(`
        const frame = document.createElement('iframe');
        frame.src = 'http://127.0.0.1:${port}/foreign-frame';
        document.body.append(frame);
        await new Promise((resolve) => setTimeout(resolve, 800));
        // A refused load leaves the frame on its own blank, same-origin document.
        return frame.contentWindow.location.href;`);
      assert.equal(frame.ok, true, frame.error);
      assert.equal(frame.value, 'about:blank');

      const pageId = host.events.find((e) => e.type === 'ready').pageId;
      await host.eval(`window.__e2e.afterResult = () => { location.href = 'http://127.0.0.1:${port}/foreign-page'; }; return null;`);
      await sleep(800);
      const still = await host.eval('return [window.__e2e.pageId, location.href];');
      assert.deepEqual(still.value, [pageId, 'orvane://localhost/index.html']);
      assert.equal(host.control.requests.filter((p) => p.startsWith('/foreign')).length, 0);

      // An address that is not a valid URL never reaches the scheme's
      // handler: fetches of it fail (an answer, even a 404, would have come
      // from the handler).
      const invalid = schemeCases.filter((c) => c.invalid).map((c) => c.uri);
      const fetched = await host.eval(`
        const outcomes = [];
        for (const uri of ${JSON.stringify(invalid)}) outcomes.push(await fetch(uri).then((r) => r.status, () => 'refused'));
        return outcomes;`);
      assert.deepEqual(fetched.value, invalid.map(() => 'refused'));

      // A page of the origin (here the same page again) does load.
      await host.eval(`window.__e2e.afterResult = () => { location.href = 'orvane://localhost/index.html?again'; }; return null;`);
      await host.waitForEvent((e) => e.type === 'ready' && e.href.endsWith('?again'), { what: 'the page loaded again' });
    });
  });

  test('open URL hands web addresses to the default handler and refuses file paths', async () => {
    await scenario('bridge-opener', display, async (ctx) => {
      const profile = ctx.profile();
      const browser = installRecordingBrowser(profile);
      const host = await ctx.host(profile);

      const address = 'https://example.com/auth/sign%20up?next=/chat&lang=en#top';
      const opened = await host.invoke('opener.open_url', { url: address });
      assert.equal(opened.ok, true, opened.error);
      await waitFor(() => browser.opened().length > 0, { what: 'the recording browser' });
      assert.deepEqual(browser.opened(), [address]);

      const refusals = [
        { url: '/etc/passwd', error: 'Not allowed to open url /etc/passwd' },
        { url: 'file:///etc/passwd', error: 'Not allowed to open url file:///etc/passwd' },
        { url: 'ftp://example.com/file', error: 'Not allowed to open url ftp://example.com/file' },
        { url: 'javascript:alert(1)', error: 'Not allowed to open url javascript:alert(1)' },
        { url: 'mailto:a@example.com?attach=/etc/passwd', error: 'Not allowed to open url mailto:a@example.com?attach=/etc/passwd' },
        { url: 'https://exämple.com/', error: 'Not allowed to open url https://exämple.com/' },
        { url: 'https://example.com/\u202egpj.exe', error: 'Not allowed to open url https://example.com/\u202egpj.exe' },
        // In scope, but nothing is set to open it: the system's guess by
        // content type is never asked.
        { url: 'mailto:a@example.com', error: 'Failed to open mailto:a@example.com: no application is set to open mailto addresses' },
      ];
      for (const { url, error } of refusals) {
        const refused = await host.invoke('opener.open_url', { url });
        assert.equal(refused.ok, false, `${url}: accepted`);
        assert.equal(refused.error, error);
      }
      // Each address goes to the browser as it was given; the refused ones never do.
      const second = 'http://127.0.0.1:54330/auth?x=%E2%80%AE';
      assert.equal((await host.invoke('opener.open_url', { url: second })).ok, true);
      await waitFor(() => browser.opened().length > 1, { what: 'the second address in the recording browser' });
      assert.deepEqual(browser.opened(), [address, second]);
    });
  });

  test('local storage survives a restart; the close request ends the process with status 0 while requests are under way', async () => {
    await scenario('bridge-restart', display, async (ctx) => {
      const profile = ctx.profile();
      const value = `kept-${process.pid}-${Date.now()}`;
      const first = await ctx.host(profile);
      const stored = await first.eval(`localStorage.setItem('orvane_e2e_probe', ${JSON.stringify(value)}); return true;`);
      assert.equal(stored.ok, true, stored.error);
      // Requests still under way when the window goes: the process ends anyway.
      first
        .eval(`
          for (let i = 0; i < 20; i += 1) I.invoke('window.is_visible', { label: 'main' });
          I.invoke('window.close', { label: 'main' });
          for (let i = 0; i < 20; i += 1) I.invoke('greet', { name: String(i) });
          return true;`)
        .catch(() => {});
      assert.deepEqual(await first.waitForExit(), { code: 0, signal: null });

      const second = await ctx.host(profile);
      const read = await second.eval("return localStorage.getItem('orvane_e2e_probe');");
      assert.equal(read.value, value);
      second.eval("await I.invoke('window.close', { label: 'main' }); return true;").catch(() => {});
      assert.deepEqual(await second.waitForExit(), { code: 0, signal: null });
    });
  });
});
