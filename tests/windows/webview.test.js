// The Windows backend's webview half under Wine, through the stand-in
// WebView2 runtime: the pages through the host's scheme, the settings and
// start-up scripts the host gives the webview, the bridge and what it
// refuses (the same cases as on Linux), and the webview's keys and focus.

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { activeWindow, repoRoot, startDisplay, waitFor, windowInfo } from '../e2e/harness.js';
import { bridgeRefusals, nestedArgs, nesting, rawMessages } from '../shared/bridge-cases.js';
import { schemeCases } from '../shared/scheme-cases.js';
import { FAILURE, ORIGIN, START_URL, VK, pageBridge, pageLoaded, scriptActs, standinTestBuildExe, standinTestHostExe, startOverlay } from './standin.js';
import { makePrefix, windowCheckExe } from './wine.js';

const IDENTIFIER = 'com.tarnwick.orvane-overlay';
const distDir = path.join(repoRoot, 'dist');

const CONTENT_TYPES = { '.html': 'text/html', '.css': 'text/css', '.js': 'text/javascript' };

// Requests that carry an Origin header (every POST does, and a cross-origin
// one): the runtime passes them to the scheme's handler only from an
// allowed origin; what reaches the host is answered as on Linux.
const originCases = [
  { label: 'a same-origin POST of a page file', method: 'POST', uri: START_URL, status: 200 },
  { label: 'a same-origin POST of a path that names no file', method: 'POST', uri: `${ORIGIN}/no-such-file.js`, status: 404 },
  { label: 'a script request that names the page origin', uri: `${ORIGIN}/index.html`, origin: ORIGIN, status: 200 },
  { label: 'a request from a foreign page', uri: START_URL, origin: 'https://example.com', refused: true },
  { label: 'a POST from a foreign page', method: 'POST', uri: START_URL, origin: 'https://example.com', refused: true },
  { label: 'a request from a look-alike origin', uri: START_URL, origin: `${ORIGIN}.evil.example`, refused: true },
];

// What the player saw of the webview while it showed no page: only a
// see-through background, never white and never the runtime's error page.
function visibleFaults(sightings) {
  return sightings.filter((seen) => seen.what !== 'background' || seen.colour.a !== 0);
}

// Mouse event kinds as WebView2 numbers them (their window messages').
const MOUSE = { move: 0x200, leftDown: 0x201, leftUp: 0x202, doubleClick: 0x203, wheel: 0x20a, leave: 0x2a3 };
const IDC_IBEAM = 32513;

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

// Presses Ctrl+Shift+X on the overlay window and waits for the page's
// channel 77 to get the press.
async function pressHotkey(display, runtime, { channel = 77 } = {}) {
  const id = await overlayWindow(display);
  await display.x('xdotool', ['windowactivate', '--sync', id], { allowFailure: true });
  const seen = runtime.events.length;
  await display.x('xdotool', ['key', 'ctrl+shift+x']);
  return runtime.event((e) => e.event === 'script' && e.script.includes(`deliver(${channel}, `) && /Pressed/.test(e.script), {
    after: seen,
    what: 'the hotkey press delivered to the page',
  });
}

async function overlayWindow(display) {
  return waitFor(
    async () => {
      const { stdout } = await display.x('xdotool', ['search', '--name', '^orvane-overlay$'], { allowFailure: true });
      return stdout.trim().split('\n').filter(Boolean)[0];
    },
    { what: 'the overlay window' },
  );
}

// Which window is in the foreground and which window of its thread has the
// keyboard focus, read by another Wine process.
async function foreground(prefix, display) {
  const { code, stdout } = await prefix.run(windowCheckExe, ['--foreground'], { display });
  const line = stdout.split(/\r?\n/).find((l) => l.startsWith('foreground '));
  assert.ok(code === 0 && line, stdout);
  return Object.fromEntries(line.split(' ').slice(1).map((pair) => pair.split('=')));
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
      for (const { label, method = 'GET', uri, origin, status = null, refused = false } of originCases) {
        const got = await runtime.call('fetch', { uri, method, ...(origin ? { origin } : {}) });
        assert.deepEqual([got.status, 'refused' in got], [status, refused], label);
      }

      // The scheme: plain-HTTP-like with an authority, requested only from
      // the page origin; the profile under local app data.
      assert.deepEqual(state.schemes, [{ name: 'orvane', secure: false, authority: true, allowedOrigins: [ORIGIN] }]);
      assert.deepEqual(state.filters, ['orvane://*']);
      assert.match(state.userDataFolder, new RegExp(`\\\\AppData\\\\Local\\\\${IDENTIFIER.replaceAll('.', '\\.')}$`));

      // See-through from the controller's first frame (the runtime's own
      // colour, not only the one set later), and nothing else seen before the page.
      assert.equal(state.initialBackground?.a, 0, 'the controller started in a see-through colour');
      assert.equal(state.background.a, 0, 'a see-through background');
      assert.deepEqual(visibleFaults(state.sightings), []);

      // Visual hosting: the webview draws into a committed visual of the
      // overlay window's own tree, placed at the page's corner.
      assert.equal(state.hosting, 'visual');
      assert.deepEqual(state.rootVisual, { known: true, window: state.parent, topmost: true, offset: [6, 6], committed: true });

      // Settings: no browser keys, no context menu, no zoom, no developer
      // tools in the shipped program.
      assert.deepEqual(
        Object.fromEntries(
          ['AreBrowserAcceleratorKeysEnabled', 'AreDefaultContextMenusEnabled', 'IsZoomControlEnabled', 'IsPinchZoomEnabled',
            'AreDevToolsEnabled', 'AreHostObjectsAllowed', 'IsStatusBarEnabled', 'IsWebMessageEnabled',
            'IsBuiltInErrorPageEnabled'].map((k) => [k, state.settings[k]]),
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
          IsBuiltInErrorPageEnabled: false,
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

  test('the bridge answers the page and refuses what Linux refuses; foreign pages, frames and windows are refused; a hotkey reaches the page', async () => {
    const runtime = await startOverlay(prefix, display);
    try {
      await pageLoaded(runtime);
      const state = await runtime.call('state');
      const bridge = pageBridge(runtime, state.scripts);

      const greeting = await bridge.invoke('greet', { name: 'Ada' });
      assert.equal(greeting.ok, true, greeting.error);
      assert.match(greeting.value, /^Hello, Ada!/);
      assert.deepEqual(await bridge.invoke('window.is_visible', { label: 'main' }).then((r) => [r.ok, r.value]), [true, true]);

      for (const { label, cmd, args, error } of bridgeRefusals) {
        const outcome = await bridge.invoke(cmd, args);
        assert.equal(outcome.ok, false, `${label}: accepted`);
        assert.match(outcome.error, error, label);
      }
      const atLimit = await bridge.invoke('greet', nestedArgs(nesting.limit));
      assert.match(atLimit.value ?? atLimit.error, /^Hello, Ada!/);
      const pastLimit = await bridge.invoke('greet', nestedArgs(nesting.limit + 1));
      assert.deepEqual([pastLimit.ok, pastLimit.error], [false, nesting.error]);
      for (const { label, expression } of rawMessages(bridge.token)) {
        // eslint-disable-next-line no-new-func
        const outcome = await bridge.send(new Function(`return (${expression});`)());
        assert.equal(outcome.ok, false, `${label}: accepted`);
      }

      // A page of another origin, even with the token, is not a page of ours.
      const foreign = await bridge.invoke('window.is_visible', { label: 'main' }, { source: 'https://example.com/' });
      assert.equal(foreign.ok, false, 'a foreign page was answered');
      assert.match(foreign.error, /not allowed/);

      // A frame (here of our own origin, with the token) reaches no handler.
      assert.deepEqual(await runtime.call('frame', { name: 'inner', uri: START_URL }).then((r) => r.cancelled), false);
      const fromFrame = await bridge.post({ cmd: 'greet', args: { name: 'frame' }, token: bridge.token }, { frame: 'inner' });
      assert.equal(fromFrame.reply.delivered, 0, 'a frame message reached a handler');

      // A message sent while the page is being replaced is never answered,
      // neither into the old page nor into the new one.
      const seen = runtime.events.length;
      const late = await bridge.post({ cmd: 'greet', args: { name: 'late' }, token: bridge.token }, { during: `${START_URL}?again` });
      assert.equal(late.reply.cancelled, false);
      assert.equal(late.reply.posted.delivered, 1);
      assert.match((await bridge.invoke('greet', { name: 'after' })).value, /^Hello, after!/);
      assert.equal(bridge.answerTo(late.id, seen), undefined, 'the message sent during the replacement was answered');

      // Two navigations overlap: the second starts before the first ends,
      // and the first ends with or without bringing its document in. What
      // the page on its way out sends meanwhile is never answered either.
      for (const { label, contentLoading } of [
        { label: 'the first ends without a document', contentLoading: false },
        { label: 'the first brings its document in', contentLoading: true },
      ]) {
        const from = runtime.events.length;
        const overlapped = await bridge.post(
          { cmd: 'greet', args: { name: 'overlapped' }, token: bridge.token },
          { overlap: { first: `${START_URL}?first`, second: `${START_URL}?second`, contentLoading } },
        );
        assert.equal(overlapped.reply.posted?.delivered, 1, label);
        assert.match((await bridge.invoke('greet', { name: 'next' })).value, /^Hello, next!/, label);
        assert.equal(bridge.answerTo(overlapped.id, from), undefined, `${label}: the outgoing page was answered`);
      }

      // The URL opener runs outside the message handler, and its errors read as on Linux.
      const opened = await bridge.invoke('opener.open_url', { url: 'mailto:a@example.com' });
      assert.equal(opened.answer.inHandler, false, 'ShellExecuteW ran inside the web message handler');
      if (!opened.ok) assert.match(opened.error, /^Failed to open mailto:a@example\.com: [a-z]/);
      assert.doesNotMatch(String(opened.error), /error \d+/);

      // Only pages of the origin load; frames and new windows of others do not.
      for (const uri of ['https://example.com/', 'http://127.0.0.1:1/', 'orvane://localhost:99999/index.html', 'orvane://elsewhere/index.html']) {
        assert.equal((await runtime.call('navigate', { uri })).cancelled, true, `navigation to ${uri}`);
        assert.equal((await runtime.call('frame', { name: 'x', uri })).cancelled, true, `frame of ${uri}`);
      }
      for (const uri of ['https://example.com/', START_URL]) {
        assert.equal((await runtime.call('newwindow', { uri })).opened, false, `new window for ${uri}`);
      }

      // A hotkey report reaches the page's channel.
      const registered = await bridge.invoke('global_shortcut.register', { shortcuts: ['Control+Shift+X'], handler: 77 });
      assert.equal(registered.ok, true, registered.error);
      await pressHotkey(display, runtime);
    } finally {
      runtime.stop();
    }
  });

  test('every run has a fresh bridge token; a request handler that throws is answered once and the next request works', async () => {
    const tokens = [];
    // The test host: this host with a window query that throws (host/tests/test_host.cpp).
    let runtime = await startOverlay(prefix, display, { exe: standinTestHostExe });
    try {
      await pageLoaded(runtime);
      const bridge = pageBridge(runtime, (await runtime.call('state')).scripts);
      tokens.push(bridge.token);
      const thrown = await bridge.invoke('window.title', { label: 'main' });
      assert.deepEqual([thrown.ok, thrown.error], [false, 'The host dropped the request']);
      assert.match((await bridge.invoke('greet', { name: 'after' })).value, /^Hello, after!/);
      const answers = runtime.events.filter((e) => e.event === 'webmessage' && e.json?.kind === 'answer' && e.json.id === thrown.answer.json.id);
      assert.equal(answers.length, 1);
      assert.equal(runtime.status(), undefined, 'the program ended');
    } finally {
      runtime.stop();
    }
    runtime = await startOverlay(prefix, display);
    try {
      await pageLoaded(runtime);
      tokens.push(pageBridge(runtime, (await runtime.call('state')).scripts).token);
    } finally {
      runtime.stop();
    }
    for (const token of tokens) assert.match(token, /^[0-9a-f]{64}$/);
    assert.notEqual(tokens[0], tokens[1]);
  });

  test('browser keys are off and editing keys pass; the focus goes into the page; minimised, the webview is hidden, never given an inverted rectangle; Alt+F4 in the page closes with 0', async () => {
    const runtime = await startOverlay(prefix, display);
    try {
      await pageLoaded(runtime);
      const keys = [
        { label: 'F5', key: VK.F5, action: 'none' },
        { label: 'Ctrl+R', key: VK.key('R'), ctrl: true, action: 'none' },
        { label: 'Ctrl+P', key: VK.key('P'), ctrl: true, action: 'none' },
        { label: 'Ctrl+F', key: VK.key('F'), ctrl: true, action: 'none' },
        { label: 'Alt+Left', key: VK.LEFT, alt: true, action: 'none' },
        { label: 'Ctrl+C', key: VK.key('C'), ctrl: true, action: 'edit' },
        { label: 'Ctrl+V', key: VK.key('V'), ctrl: true, action: 'edit' },
        { label: 'Ctrl+Z', key: VK.key('Z'), ctrl: true, action: 'edit' },
        { label: 'Ctrl+A', key: VK.key('A'), ctrl: true, action: 'edit' },
      ];
      const before = (await runtime.call('state')).navigations;
      for (const { label, key, ctrl = false, alt = false, action } of keys) {
        const pressed = await runtime.call('key', { key, ctrl, alt });
        assert.equal(pressed.action, action, label);
        assert.equal(pressed.handled, false, `${label} taken by the host`);
      }
      assert.equal((await runtime.call('state')).navigations, before, 'a key reloaded the page');

      // Minimised: the webview is hidden and given no bounds (a minimised
      // window has no page area). Restored: shown, and the window, activated
      // again, passes the focus to the page.
      const id = await overlayWindow(display);
      const boundsBefore = (await runtime.call('state')).bounds.length;
      await display.x('xdotool', ['windowminimize', '--sync', id]);
      const hidden = await waitFor(async () => {
        const now = await runtime.call('state');
        return now.visibility.at(-1) === false && now;
      }, { what: 'the webview hidden' });
      assert.equal(hidden.bounds.length, boundsBefore, `bounds set while minimised: ${JSON.stringify(hidden.bounds.slice(boundsBefore))}`);
      await display.x('xdotool', ['windowactivate', '--sync', id]);
      let last;
      const back = await waitFor(async () => {
        last = await runtime.call('state');
        return last.visibility.at(-1) === true && last.focus === 'webview' && last;
      }, { what: 'the webview shown again with the focus' }).catch((err) => {
        throw new Error(`${err.message}: focus ${last?.focus}, visibility ${JSON.stringify(last?.visibility)}`);
      });
      for (const [left, top, right, bottom] of back.bounds) {
        assert.ok(right >= left && bottom >= top, `inverted bounds ${[left, top, right, bottom]}`);
      }
      assert.deepEqual(back.bounds.at(-1), [6, 6, 406, 506]);

      // Alt+F4 with the focus in the page ends the program as closing the window does.
      const closed = await runtime.call('key', { key: VK.F4, alt: true });
      assert.equal(closed.handled, true);
      assert.equal(await runtime.exit(), 0);
    } finally {
      runtime.stop();
    }
  });

  test('after the hotkey, pressed while another program has the focus, the overlay takes the foreground and the page the keys; in glance mode the game keeps them', async () => {
    const runtime = await startOverlay(prefix, display);
    let game;
    try {
      await pageLoaded(runtime);
      const bridge = pageBridge(runtime, (await runtime.call('state')).scripts);
      const registered = await bridge.invoke('global_shortcut.register', { shortcuts: ['Control+Shift+X'], handler: 77 });
      assert.equal(registered.ok, true, registered.error);
      const overlayId = await overlayWindow(display);

      // The game: the window check, a program of its own (refused the
      // hotkey, which the overlay holds). Wine passes keys on only while one
      // of its windows has the focus, as the game's does here.
      game = prefix.start(windowCheckExe, [], { display });
      assert.match(await game.line(/^hotkey (registered|refused)/), /^hotkey refused: Control\+Shift\+X/);
      const gameHwnd = (await game.line(/^hwnd 0x[0-9a-f]+$/)).split(' ')[1];
      const gameId = await waitFor(async () => {
        const { stdout } = await display.x('xdotool', ['search', '--name', '^orvane-overlay$'], { allowFailure: true });
        return stdout.trim().split('\n').filter(Boolean).find((id) => id !== overlayId);
      }, { what: "the game's window" });
      const gameInFront = async () => {
        await display.x('xdotool', ['windowactivate', '--sync', gameId]);
        await waitFor(async () => (await foreground(prefix, display)).hwnd === gameHwnd, { what: 'the game in the foreground' });
      };
      const ask = async (cmd, args = {}) => {
        const outcome = await bridge.invoke(cmd, { label: 'main', ...args });
        assert.equal(outcome.ok, true, `${cmd}: ${outcome.error}`);
        return outcome.value;
      };
      // The hotkey as the player presses it, answered as the overlay page
      // answers it: visible, hide; hidden, show and then the focus.
      const toggle = async () => {
        const seen = runtime.events.length;
        await display.x('xdotool', ['key', 'ctrl+shift+x']);
        await runtime.event((e) => e.event === 'script' && e.script.includes('deliver(77, ') && /Pressed/.test(e.script), {
          after: seen,
          what: 'the hotkey press delivered to the page',
        });
        if (await ask('window.is_visible')) return ask('window.hide');
        await ask('window.show');
        return bridge.invoke('window.set_focus', { label: 'main' });
      };

      await gameInFront();
      await toggle();
      assert.equal(await ask('window.is_visible'), false);
      await gameInFront();
      const focused = await toggle();
      assert.equal(focused.ok, true, focused.error);
      const inPage = await foreground(prefix, display);
      assert.notEqual(inPage.hwnd, gameHwnd, 'the game kept the foreground');
      assert.deepEqual([inPage.class, inPage.focus_class], ['OrvaneOverlayWindow', 'OrvaneWebView2StandinView']);
      assert.equal((await runtime.call('state')).focus, 'webview');
      await waitFor(async () => (await activeWindow(display)) === overlayId, { what: 'the overlay active on the display' });

      // Glance mode: the hotkey hides and shows, and the focus stays with the game.
      await ask('window.set_click_through', { value: true });
      await gameInFront();
      await toggle();
      const glance = await toggle();
      assert.equal(glance.ok, true, glance.error);
      assert.equal(await ask('window.is_visible'), true);
      assert.equal((await foreground(prefix, display)).hwnd, gameHwnd, 'glance mode took the foreground');
      assert.equal(await activeWindow(display), gameId);
    } finally {
      game?.kill();
      runtime.stop();
    }
  });

  test('visual hosting: the pointer over the page reaches the webview in the page\'s own pixels; in glance mode none of it does', async () => {
    const runtime = await startOverlay(prefix, display);
    try {
      await pageLoaded(runtime);
      const bridge = pageBridge(runtime, (await runtime.call('state')).scripts);
      const registered = await bridge.invoke('global_shortcut.register', { shortcuts: ['Control+Shift+X'], handler: 77 });
      assert.equal(registered.ok, true, registered.error);
      await waitFor(async () => (await runtime.call('state')).visibility.at(-1) === true, { what: 'the page shown' });
      const id = await overlayWindow(display);
      const mouse = (after) => runtime.events.slice(after).filter((e) => e.event === 'mouse');
      const pointer = ({ kind, x, y, keys, data }) => ({ kind, x, y, keys, data });

      // A click 100, 50 into the page, which lies inside a band of 6 pixels.
      let from = runtime.events.length;
      await display.x('xdotool', ['mousemove', '--window', id, '106', '56', 'click', '1']);
      await runtime.event((e) => e.event === 'mouse' && e.kind === MOUSE.leftUp, { after: from, what: 'the click handed to the webview' });
      const clicked = mouse(from);
      assert.ok(clicked.some((e) => e.kind === MOUSE.move && e.x === 100 && e.y === 50), JSON.stringify(clicked));
      assert.deepEqual(clicked.filter((e) => e.kind === MOUSE.leftDown || e.kind === MOUSE.leftUp).map(pointer), [
        { kind: MOUSE.leftDown, x: 100, y: 50, keys: 1, data: 0 },
        { kind: MOUSE.leftUp, x: 100, y: 50, keys: 0, data: 0 },
      ]);

      // The page asks for another pointer shape (a text field under it): the window shows it.
      assert.equal((await runtime.call('cursor', { cursor: IDC_IBEAM })).raised, 1);
      assert.equal((await runtime.call('state')).cursor, 'page', "the page's pointer shape was not shown");

      // The wheel, whose position Windows gives in screen pixels.
      from = runtime.events.length;
      await display.x('xdotool', ['click', '4']);
      const wheel = await runtime.event((e) => e.event === 'mouse' && e.kind === MOUSE.wheel, { after: from, what: 'the wheel' });
      assert.deepEqual(pointer(wheel), { kind: MOUSE.wheel, x: 100, y: 50, keys: 0, data: 120 });

      // A double click comes as one: the second press is the series' second
      // (away from the first click, which is not part of it).
      from = runtime.events.length;
      await display.x('xdotool', ['mousemove', '--window', id, '146', '86', 'click', '--repeat', '2', '--delay', '50', '1']);
      const series = await waitFor(() => {
        const kinds = mouse(from).filter((e) => e.kind !== MOUSE.move).map((e) => e.kind);
        return kinds.length >= 4 && kinds;
      }, { what: 'the double click handed to the webview' });
      assert.deepEqual(series, [MOUSE.leftDown, MOUSE.leftUp, MOUSE.doubleClick, MOUSE.leftUp]);

      // The pointer leaving the window ends the page's hover.
      from = runtime.events.length;
      await display.x('xdotool', ['mousemove', '--window', id, '600', '300']);
      await runtime.event((e) => e.event === 'mouse' && e.kind === MOUSE.leave, { after: from, what: 'the leave' });

      // Glance mode: on Windows the clicks go to the window beneath; none
      // reaches the page. The hotkey pressed after the click comes in behind
      // it, so once the page has the press, the click has been dealt with.
      assert.equal((await bridge.invoke('window.set_click_through', { label: 'main', value: true })).ok, true);
      from = runtime.events.length;
      await display.x('xdotool', ['mousemove', '--window', id, '106', '56', 'click', '1']);
      await pressHotkey(display, runtime);
      assert.deepEqual(mouse(from).filter((e) => e.kind !== MOUSE.leave).map(pointer), [], 'pointer input reached the page in glance mode');

      // Out of glance mode the page takes the clicks again.
      assert.equal((await bridge.invoke('window.set_click_through', { label: 'main', value: false })).ok, true);
      from = runtime.events.length;
      await display.x('xdotool', ['mousemove', '--window', id, '116', '66', 'click', '1']);
      const again = await runtime.event((e) => e.event === 'mouse' && e.kind === MOUSE.leftDown, { after: from, what: 'the click after glance mode' });
      assert.deepEqual([again.x, again.y], [110, 60]);
    } finally {
      runtime.stop();
    }
  });

  test('crashes: only the page renderer and the browser take the page down, through the crash hook with its back-off; the browser comes back; after five reloads in a row the run ends with 101', async () => {
    // The test build: developer tools are on there and only there.
    const runtime = await startOverlay(prefix, display, { exe: standinTestBuildExe });
    try {
      await pageLoaded(runtime);
      const state = await runtime.call('state');
      assert.equal(state.settings.AreDevToolsEnabled, true);
      let bridge = pageBridge(runtime, state.scripts);
      const register = async () => bridge.invoke('global_shortcut.register', { shortcuts: ['Control+Shift+X'], handler: 77 });
      assert.equal((await register()).ok, true);

      // Other processes come back by themselves; an unresponsive renderer is
      // advice. The page stays, and so does its hotkey.
      for (const kind of ['gpuExited', 'utilityExited', 'frameRenderExited', 'sandboxHelperExited', 'unknownExited', 'renderUnresponsive']) {
        const navigations = (await runtime.call('state')).navigations;
        await runtime.call('fail', { kind: FAILURE[kind] });
        await pressHotkey(display, runtime);
        assert.equal((await runtime.call('state')).navigations, navigations, `${kind} reloaded the page`);
      }

      // The page's renderer: the page's hotkey is given back, and the start
      // page comes back after a wait; it can take the hotkey again.
      // Meanwhile nothing stands in the page's place over the game: the
      // webview is hidden until the reloaded page has loaded.
      const crashAndReload = async (kind, reloaded) => {
        const seen = runtime.events.length;
        const at = Date.now();
        await runtime.call('fail', { kind: FAILURE[kind] });
        if (kind === 'renderExited') {
          assert.equal((await runtime.call('state')).visibility.at(-1), false, 'the webview shown while the page is gone');
        }
        await pageLoaded(runtime, { after: seen });
        const waited = Date.now() - at;
        assert.ok(waited >= reloaded, `reloaded after ${waited} ms, not before ${reloaded} ms`);
        const back = await waitFor(async () => {
          const now = await runtime.call('state');
          return now.visibility.at(-1) === true && now;
        }, { what: 'the webview shown again once the page had loaded' });
        bridge = pageBridge(runtime, back.scripts);
        return back;
      };
      await crashAndReload('renderExited', 250);
      const again = await register();
      assert.equal(again.ok, true, again.error);
      await pressHotkey(display, runtime);

      // The browser process: the webview is made anew, within the same
      // budget, and hidden from its first moment until its page has loaded.
      const made = await crashAndReload('browserExited', 500);
      assert.deepEqual([made.environments, made.controllers], [2, 2]);
      assert.equal(made.visibility[0], false, 'the new webview was shown before its page');
      assert.equal(made.initialBackground?.a, 0, 'the new webview started in a see-through colour');
      assert.equal((await register()).ok, true);
      await pressHotkey(display, runtime);

      // Three more reloads reach five in a row; the next crash ends the run.
      await crashAndReload('renderExited', 1000);
      await crashAndReload('renderExited', 2000);
      await crashAndReload('renderExited', 4000);
      const last = await runtime.call('state');
      assert.deepEqual(visibleFaults(last.sightings), [], 'seen over the game');
      assert.equal(runtime.events.find((e) => e.event === 'error-page'), undefined, "the runtime's error page came in");
      await runtime.call('fail', { kind: FAILURE.renderExited });
      assert.equal(await runtime.exit(), 101);
      assert.match(runtime.program.stderr, /ended again after 5 reloads \(it crashed\); giving up/);
    } finally {
      runtime.stop();
    }
  });

  test('a runtime older than 110 gets the message naming the runtime to install, and the program ends with 101', async () => {
    const runtime = await startOverlay(prefix, display, { version: '109.0.1518.140' });
    try {
      const id = await waitFor(
        async () => {
          const { stdout } = await display.x('xdotool', ['search', '--name', '^orvane-overlay$'], { allowFailure: true });
          const found = stdout.trim().split('\n').filter(Boolean)[0];
          return found && (await windowInfo(display, found)).mapped && found;
        },
        { timeout: 60000, what: 'the message window on screen' },
      );
      assert.equal(runtime.status(), undefined, 'the program waits for the player');
      await waitFor(
        async () => {
          if (runtime.status() !== undefined) return true;
          await display.x('xdotool', ['windowactivate', id, 'key', 'Return'], { allowFailure: true });
          return waitFor(() => runtime.status() !== undefined, { timeout: 1000 }).catch(() => false);
        },
        { timeout: 60000, what: 'the program to end once the message box is answered' },
      );
      assert.equal(runtime.status(), 101);
      assert.match(runtime.program.stderr, /needs the Microsoft Edge WebView2 Runtime/);
      assert.equal(runtime.events.find((e) => e.event === 'environment'), undefined, 'a webview was made');
    } finally {
      runtime.stop();
    }
  });
});
