// The setup program under Wine: a silent per-user install puts the overlay,
// its loader, an uninstaller and a Start-menu entry in place and records
// itself for "Apps"; the uninstaller takes all of it away again.

import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { waitFor } from '../e2e/harness.js';
import { installerExe, makePrefix } from './wine.js';

describe('the Windows installer under Wine', { timeout: 600000 }, () => {
  let prefix;

  before(async () => {
    prefix = await makePrefix('installer');
  });

  after(async () => {
    await prefix?.stop();
  });

  test('installs for the user alone, then uninstalls', async () => {
    const local = path.join(prefix.userFolder, 'AppData', 'Local');
    const installDir = path.join(local, 'Programs', 'orvane-overlay');
    const shortcut = path.join(
      prefix.userFolder,
      'AppData',
      'Roaming',
      'Microsoft',
      'Windows',
      'Start Menu',
      'Programs',
      'Orvane overlay.lnk',
    );

    const installed = await prefix.run(installerExe, ['/S']);
    assert.equal(installed.code, 0, installed.stderr);
    for (const file of ['orvane-overlay.exe', 'WebView2Loader.dll', 'uninstall.exe']) {
      assert.ok(existsSync(path.join(installDir, file)), `${file} installed`);
    }
    assert.ok(existsSync(shortcut), 'Start-menu entry');
    const registry = await waitFor(
      async () => {
        const text = await readFile(path.join(prefix.dir, 'user.reg'), 'latin1');
        return text.includes('com.tarnwick.orvane-overlay') && text;
      },
      { timeout: 30000, what: 'the uninstall entry in the user registry' },
    );
    assert.match(registry, /"DisplayName"="Orvane overlay"/);
    assert.match(registry, /"DisplayVersion"="0\.1\.4"/);

    // The uninstaller copies itself away and runs from there: its work is
    // waited for, not its process.
    const removed = await prefix.run(path.join(installDir, 'uninstall.exe'), ['/S']);
    assert.equal(removed.code, 0, removed.stderr);
    await waitFor(() => !existsSync(installDir) && !existsSync(shortcut), {
      timeout: 60000,
      what: 'the installed files to be gone',
    });
  });
});
