// The setup and the uninstaller under Wine through a player's life with the
// overlay: refused while the overlay runs (install, upgrade and uninstall
// alike; silent runs stop with exit code 2 and say why on the standard error
// output, a player who cancels gets 1), installed with its "Apps" entry and
// signed programs, installed again over itself with the profile kept,
// uninstalled silently with the profile kept, and uninstalled by a player who
// asks for the settings and sign-in to go too. The WebView2 runtime check
// asks for version 110 or newer.

import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startDisplay, waitFor } from '../e2e/harness.js';
import { verifySignature } from './signing.js';
import { installerExe, makePrefix, windowCheckExe } from './wine.js';

const UNINSTALL_KEY = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\com.tarnwick.orvane-overlay';
const WEBVIEW2_KEY = 'HKCU\\Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}';

describe('the Windows setup and uninstaller under Wine', { timeout: 900000 }, () => {
  let display;
  let prefix;
  let installDir;
  let profileDir;
  let settingsFile;
  let shortcut;

  before(async () => {
    display = await startDisplay();
    prefix = await makePrefix('installer-lifecycle');
    const local = path.join(prefix.userFolder, 'AppData', 'Local');
    installDir = path.join(local, 'Programs', 'orvane-overlay');
    profileDir = path.join(local, 'com.tarnwick.orvane-overlay');
    // Where the webview keeps the pages' local storage (settings, session).
    settingsFile = path.join(profileDir, 'EBWebView', 'Default', 'Local Storage', 'leveldb', '000003.log');
    const startMenu = path.join(prefix.userFolder, 'AppData', 'Roaming', 'Microsoft', 'Windows', 'Start Menu');
    shortcut = path.join(startMenu, 'Programs', 'Orvane overlay.lnk');
  });

  after(async () => {
    await prefix?.stop();
    await display?.stop();
  });

  const setup = (args) => prefix.run(installerExe, args, { display });
  // Started with _?=<its folder> the uninstaller runs where it is and returns
  // its own exit code.
  const uninstallInPlace = (args) => {
    const folder = `C:\\users\\${path.basename(prefix.userFolder)}\\AppData\\Local\\Programs\\orvane-overlay`;
    return prefix.start(path.join(installDir, 'uninstall.exe'), [...args, `_?=${folder}`], { display });
  };

  async function withOverlayOpen(body) {
    const overlay = prefix.start(windowCheckExe, [], { display });
    try {
      await overlay.line(/^window /);
      await body();
    } finally {
      overlay.kill();
      await overlay.exit;
    }
  }

  async function registryValues(key) {
    const { code, stdout } = await prefix.run('reg', ['query', key]);
    return code === 0 ? stdout : '';
  }

  async function setRuntimeVersion(version) {
    const set = await prefix.run('reg', ['add', WEBVIEW2_KEY, '/v', 'pv', '/t', 'REG_SZ', '/d', version, '/f']);
    assert.equal(set.code, 0, set.stderr);
  }

  // The X window of a dialog titled `title`.
  async function dialog(title) {
    return waitFor(
      async () => {
        const search = ['search', '--onlyvisible', '--name', `^${title}$`];
        const { stdout } = await display.x('xdotool', search, { allowFailure: true });
        return stdout.trim().split('\n').filter(Boolean)[0];
      },
      { timeout: 60000, what: `a window titled "${title}"` },
    );
  }

  // Typed into the window once it has the focus. Not sent to the window
  // itself: a key that closes it would leave its release no window to go to.
  async function press(id, key) {
    await display.x('xdotool', ['windowactivate', '--sync', id]);
    await display.x('xdotool', ['key', key]);
  }

  test('with the overlay open the setup refuses: silently with exit code 2, 1 when the player cancels', async () => {
    await withOverlayOpen(async () => {
      const silent = await setup(['/S']);
      assert.equal(silent.code, 2, silent.stderr);
      const why = /The Orvane overlay is running: close it before the orvane-overlay setup \(nothing was changed\)\./;
      assert.match(silent.stderr, why);

      const asked = prefix.start(installerExe, [], { display });
      const box = await dialog('Orvane overlay Setup');
      await press(box, 'Escape');
      assert.equal(await asked.exit, 1);
      assert.match(asked.stderr, /the orvane-overlay setup was cancelled/);
    });
    assert.ok(!existsSync(installDir), 'nothing installed');
  });

  test('installs with its Apps entry and signed programs; the runtime check asks for version 110', async () => {
    await setRuntimeVersion('109.0.1518.78');
    const installed = await setup(['/S']);
    assert.equal(installed.code, 0, installed.stderr);
    const tooOld = /WebView2 Runtime 109\.0\.1518\.78 is older than version 110, which the overlay needs/;
    assert.match(installed.stderr, tooOld);
    for (const file of ['orvane-overlay.exe', 'WebView2Loader.dll', 'uninstall.exe']) {
      assert.ok(existsSync(path.join(installDir, file)), `${file} installed`);
    }
    assert.ok(existsSync(shortcut), 'Start-menu entry');
    for (const program of ['orvane-overlay.exe', 'uninstall.exe']) {
      await verifySignature(path.join(installDir, program));
    }

    const entry = await registryValues(UNINSTALL_KEY);
    assert.match(entry, /DisplayName\s+REG_SZ\s+Orvane overlay/);
    assert.match(entry, /DisplayVersion\s+REG_SZ\s+0\.1\.4/);
    assert.match(entry, /Publisher\s+REG_SZ\s+Tarnwick/);
    assert.match(entry, /DisplayIcon\s+REG_SZ\s+"C:\\.*\\orvane-overlay\\orvane-overlay\.exe",0/);
    assert.match(entry, /QuietUninstallString\s+REG_SZ\s+".*\\uninstall\.exe" \/S/);
    const size = Number(/EstimatedSize\s+REG_DWORD\s+(0x[0-9a-f]+)/i.exec(entry)?.[1]);
    assert.ok(size > 1000, `EstimatedSize ${size} KB`);
  });

  test('installs again over itself, keeping the profile, and the runtime 110 passes', async () => {
    await mkdir(path.dirname(settingsFile), { recursive: true });
    await writeFile(settingsFile, 'theme=dark; session=kept');
    await setRuntimeVersion('110.0.1587.40');
    const again = await setup(['/S']);
    assert.equal(again.code, 0, again.stderr);
    assert.match(again.stderr, /WebView2 Runtime 110\.0\.1587\.40 found\./);
    assert.equal(await readFile(settingsFile, 'utf8'), 'theme=dark; session=kept');
    assert.ok(existsSync(path.join(installDir, 'orvane-overlay.exe')));

    // Upgrading while the overlay runs is refused like a first install.
    await withOverlayOpen(async () => {
      const refused = await setup(['/S']);
      assert.equal(refused.code, 2, refused.stderr);
    });
  });

  test('the uninstaller refuses while the overlay runs; a silent uninstall keeps the profile', async () => {
    await withOverlayOpen(async () => {
      const refused = uninstallInPlace(['/S']);
      assert.equal(await refused.exit, 2);
      assert.match(refused.stderr, /The Orvane overlay is running: close it before the orvane-overlay uninstall/);
      assert.ok(existsSync(path.join(installDir, 'orvane-overlay.exe')), 'nothing removed');
    });

    // The uninstaller copies itself away and runs from there: its work is
    // waited for, not its process.
    const removed = await prefix.run(path.join(installDir, 'uninstall.exe'), ['/S']);
    assert.equal(removed.code, 0, removed.stderr);
    await waitFor(() => !existsSync(installDir) && !existsSync(shortcut), {
      timeout: 60000,
      what: 'the installed files to be gone',
    });
    assert.equal(await registryValues(UNINSTALL_KEY), '', 'the Apps entry is gone');
    assert.equal(await readFile(settingsFile, 'utf8'), 'theme=dark; session=kept');
  });

  test('a player who asks for it has the settings and sign-in removed too', async () => {
    const installed = await setup(['/S']);
    assert.equal(installed.code, 0, installed.stderr);

    const uninstall = uninstallInPlace([]);
    // The confirmation page's default button is "Uninstall"; the question
    // that follows preselects No.
    const confirm = await dialog('Orvane overlay Uninstall: Confirmation');
    await press(confirm, 'Return');
    const question = await dialog('Orvane overlay Uninstall');
    await press(question, 'y');
    assert.equal(await uninstall.exit, 0, uninstall.stderr);
    assert.ok(!existsSync(profileDir), 'the profile is gone');
    assert.ok(!existsSync(path.join(installDir, 'orvane-overlay.exe')), 'the program is gone');
    assert.ok(!existsSync(shortcut), 'the Start-menu entry is gone');
  });
});
