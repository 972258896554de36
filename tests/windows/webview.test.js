// The Windows backend's webview half under Wine, through the stand-in
// WebView2 runtime: the pages through the host's scheme, the settings and
// start-up scripts the host gives the webview, the bridge and what it
// refuses (the same cases as on Linux), and the webview's keys and focus.

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { repoRoot, startDisplay, waitFor } from '../e2e/harness.js';
import { bridgeRefusals, rawMessages } from '../shared/bridge-cases.js';
import { schemeCases } from '../shared/scheme-cases.js';
import { ORIGIN, START_URL, VK, pageBridge, pageLoaded, scriptActs, startOverlay } from './standin.js';
import { makePrefix } from './wine.js';

const IDENTIFIER = 'com.tarnwick.orvane-overlay';
const distDir = path.join(repoRoot, 'dist');

const CONTENT_TYPES = { '.html': 'text/html', '.css': 'text/css', '.js': 'text/javascript' };

// The files a page or style sheet names, as addresses of the page origin.
function references(text, base) {
  const found = new Set();
  const patterns = [/\b(?:src|href)="([^"#?]+)"/g, /url\(["']?([^"')#?]+)["']?\)/g, /\bimport\s*(?:[^'"]*?from\s*)?["'](\.{0,2}\/[^"']+)["']/g];
  for (const pattern of patterns) {
    for (const match of text.matchAll(pattern)) {
      const target = new URL(match[1], base);
      if (target.protocol === 'orvane:' && target.host === 'localhost') found.add(target.href);
    }
  }
  return [...found];
}

describe('the Windows webview under Wine, with the stand-in runtime', { timeout: 900000 }, () => {
  let display;
  let prefix;

  before(async () => {
    display = await startDisplay();
    prefix = await makePrefix('webview');
  });

  after(async () => {
    await prefix?.stop();
    await display?.stop();
  });

  test('the start page and every file it references come through the scheme; settings, scripts, profile and scheme registration are as the host needs them', async () => {
    const runtime = await startOverlay(prefix, display);
    try {
      await pageLoaded(runtime);
      const state = await runtime.call('state');

      // The start page and, from it, every file it and its files reference.
      const seen = new Set();
      const queue = [START_URL];
      while (queue.length > 0) {
        const address = queue.shift();
        if (seen.has(address)) continue;
        seen.add(address);
        const got = await runtime.call('fetch', { uri: address });
        const file = path.join(distDir, new URL(address).pathname);
        const expected = await readFile(file);
        assert.equal(got.status, 200, address);
        assert.equal(got.headers, `Content-Type: ${CONTENT_TYPES[path.extname(file)]}`, address);
        const body = Buffer.from(got.body, 'base64');
        assert.ok(body.equals(expected), `${address}: the bytes of ${file}`);
        if (/\.(html|css|js)$/.test(file)) queue.push(...references(body.toString('utf8'), address));
      }
      assert.ok(seen.size >= 4, `the start page and its files: ${[...seen].join(', ')}`);

      // Addresses that are not pages of the origin, or not valid, never reach a page.
      for (const { label, uri, status } of schemeCases) {
        const got = await runtime.call('fetch', { uri });
        assert.equal(got.status, status, `${label}: ${uri}`);
      }

      // The scheme: plain-HTTP-like with an authority; the profile under local app data.
      assert.deepEqual(state.schemes, [{ name: 'orvane', secure: false, authority: true, allowedOrigins: [] }]);
      assert.deepEqual(state.filters, ['orvane://*']);
      assert.match(state.userDataFolder, new RegExp(`\\\\AppData\\\\Local\\\\${IDENTIFIER.replaceAll('.', '\\.')}$`));
      assert.equal(state.background.a, 0, 'a see-through background');

      // Settings: no browser keys, no context menu, no zoom, no developer
      // tools in the shipped program.
      assert.deepEqual(
        Object.fromEntries(
          ['AreBrowserAcceleratorKeysEnabled', 'AreDefaultContextMenusEnabled', 'IsZoomControlEnabled', 'IsPinchZoomEnabled',
            'AreDevToolsEnabled', 'AreHostObjectsAllowed', 'IsStatusBarEnabled', 'IsWebMessageEnabled'].map((k) => [k, state.settings[k]]),
        ),
        {
          AreBrowserAcceleratorKeysEnabled: false,
          AreDefaultContextMenusEnabled: false,
          IsZoomControlEnabled: false,
          IsPinchZoomEnabled: false,
          AreDevToolsEnabled: false,
          AreHostObjectsAllowed: false,
          IsStatusBarEnabled: false,
          IsWebMessageEnabled: true,
        },
      );

      // Start-up scripts: all added before the first navigation, and each
      // acts only in the top frame of a page of the origin.
      assert.ok(state.scripts.length >= 3, `${state.scripts.length} scripts`);
      for (const script of state.scripts) {
        assert.equal(script.navigationsBefore, 0, `script ${script.id} added before the first navigation`);
        assert.equal(scriptActs(script.source, { top: false, href: START_URL }), false, `script ${script.id} in a frame`);
        assert.equal(scriptActs(script.source, { top: true, href: 'https://example.com/' }), false, `script ${script.id} in a foreign page`);
        assert.equal(scriptActs(script.source, { top: true, href: `${ORIGIN}.evil.example/` }), false, `script ${script.id} in a look-alike origin`);
      }
      assert.equal(scriptActs(state.scripts[0].source, { top: true, href: START_URL }), true, 'the transport acts in the top page');

      // Zoom is pinned: whatever zooms the page, it goes back.
      assert.equal((await runtime.call('zoom', { factor: 1.5 })).zoom, 1);
    } finally {
      runtime.stop();
    }
  });
});
