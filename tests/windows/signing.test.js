// Code signing of the Windows build: what the build leaves is signed with the
// throwaway certificate it made, and each signature verifies against that
// certificate; a real certificate (PKCS#12 with a password) signs as well,
// and one that is missing, opened with the wrong password, expired or not
// for code signing stops the build with that reason. The uninstaller's
// signature is checked where it is installed (installer-lifecycle.test.js).

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { copyFile, mkdtemp, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, test } from 'node:test';
import { repoRoot } from '../e2e/harness.js';
import { outcome, verifySignature } from './signing.js';
import { installerExe, overlayExe } from './wine.js';

const exec = promisify(execFile);
const signingScript = path.join(repoRoot, 'cmake', 'Signing.cmake');

describe('code signing of the Windows build', { timeout: 300000 }, () => {
  let work;
  const openssl = (...args) => exec('openssl', args, { cwd: work });

  // Signing.cmake run as a build step, with the settings a configure step writes.
  async function signingStep(action, settings, { file, env } = {}) {
    const settingsFile = path.join(work, 'settings.cmake');
    const all = {
      ORVANE_SIGNING_DIR: work,
      ORVANE_OPENSSL: 'openssl',
      ORVANE_OSSLSIGNCODE: 'osslsigncode',
      ORVANE_SIGNING_TIMESTAMP_URL: '',
      ORVANE_SIGNING_THROWAWAY: 'OFF',
      ORVANE_SIGNING_PASSWORD_FILE: '',
      ORVANE_SIGNING_PASSWORD_ENV: '',
      ...settings,
    };
    const lines = Object.entries(all).map(([name, value]) => `set(${name} [==[${value}]==])\n`);
    await writeFile(settingsFile, lines.join(''));
    const args = [`-DORVANE_SIGN_ACTION=${action}`, `-DORVANE_SIGNING_SETTINGS=${settingsFile}`];
    if (file) args.push(`-DORVANE_SIGN_FILE=${file}`);
    return outcome('cmake', [...args, '-P', signingScript], { env: { ...process.env, ...env } });
  }

  // A certificate and key as PKCS#12 under `name`.pfx, with password "correct horse".
  async function pfx(name, { usage = 'codeSigning', expired = false } = {}) {
    const key = `${name}-key.pem`;
    const cert = `${name}.pem`;
    const subject = ['-subj', `/CN=${name}`];
    const extensions = [
      '[ext]',
      'basicConstraints=critical,CA:FALSE',
      'keyUsage=critical,digitalSignature',
      `extendedKeyUsage=${usage}`,
    ];
    if (!expired) {
      await writeFile(path.join(work, `${name}.cnf`), extensions.join('\n') + '\n');
      const config = ['-config', `${name}.cnf`, '-extensions', 'ext'];
      await openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '30', ...subject, ...config,
        '-keyout', key, '-out', cert);
    } else {
      // openssl req cannot date a certificate in the past; openssl ca can.
      const ca = ['[ca]', 'default_ca=d', '[d]', 'database=index.txt', 'new_certs_dir=.', 'serial=serial',
        'default_md=sha256', 'policy=p', 'unique_subject=no', '[p]', 'commonName=supplied',
        '[req]', 'distinguished_name=dn', '[dn]', ...extensions];
      await writeFile(path.join(work, 'ca.cnf'), ca.join('\n') + '\n');
      await writeFile(path.join(work, 'index.txt'), '');
      await writeFile(path.join(work, 'serial'), '01\n');
      await openssl('req', '-new', '-newkey', 'rsa:2048', '-nodes', ...subject, '-config', 'ca.cnf',
        '-keyout', key, '-out', `${name}.csr`);
      await openssl('ca', '-batch', '-config', 'ca.cnf', '-selfsign', '-keyfile', key, '-in', `${name}.csr`,
        '-startdate', '20200101000000Z', '-enddate', '20210101000000Z', '-extensions', 'ext', '-out', cert);
    }
    await openssl('pkcs12', '-export', '-inkey', key, '-in', cert, '-out', `${name}.pfx`,
      '-passout', 'pass:correct horse');
    return { pfx: path.join(work, `${name}.pfx`), cert: path.join(work, cert) };
  }

  before(async () => {
    work = await mkdtemp(path.join(os.tmpdir(), 'orvane-signing-'));
    await writeFile(path.join(work, 'right.password'), 'correct horse');
    await writeFile(path.join(work, 'wrong.password'), 'battery staple');
  });

  after(async () => {
    if (work) await rm(work, { recursive: true, force: true });
  });

  test('the overlay program and the setup the build left are signed with its throwaway certificate', async () => {
    for (const file of [overlayExe, installerExe]) {
      const report = await verifySignature(file);
      assert.match(report, /Subject: \/CN=Orvane overlay local build \(throwaway, not trusted\)/);
      // No timestamp server was given.
      assert.match(report, /Timestamp is not available/);
    }
  });

  test('a real certificate signs, its password read from a file or from the environment', async () => {
    const { pfx: good, cert } = await pfx('good');
    const passwordFile = path.join(work, 'right.password');
    const sources = [
      { settings: { ORVANE_SIGNING_PASSWORD_FILE: passwordFile } },
      {
        settings: { ORVANE_SIGNING_PASSWORD_ENV: 'ORVANE_TEST_PFX_PASSWORD' },
        env: { ORVANE_TEST_PFX_PASSWORD: 'correct horse' },
      },
    ];
    for (const { settings, env } of sources) {
      const checked = await signingStep('certificate', { ORVANE_SIGNING_PFX: good, ...settings }, { env });
      assert.equal(checked.code, 0, checked.output);
      const copy = path.join(work, 'program.exe');
      await copyFile(overlayExe, copy);
      const signed = await signingStep('sign', { ORVANE_SIGNING_PFX: good, ...settings }, { file: copy, env });
      assert.equal(signed.code, 0, signed.output);
      assert.match(await verifySignature(copy, cert), /Subject: \/CN=good/);
    }
  });

  test('a missing, wrongly locked, expired or non-code-signing certificate stops the build', async () => {
    const good = await pfx('fine');
    const expired = await pfx('old', { expired: true });
    const server = await pfx('server', { usage: 'serverAuth' });
    const rightPassword = path.join(work, 'right.password');
    const cases = [
      {
        what: 'missing',
        pfx: path.join(work, 'absent.pfx'),
        password: rightPassword,
        says: /Code signing: the certificate .*absent\.pfx \(ORVANE_SIGNING_PFX\) does not exist/,
      },
      {
        what: 'wrong password',
        pfx: good.pfx,
        password: path.join(work, 'wrong.password'),
        says: /cannot be opened with the password from the file .*wrong\.password: wrong password/,
      },
      {
        what: 'expired',
        pfx: expired.pfx,
        password: rightPassword,
        says: /the certificate in .*old\.pfx expired on Jan 1 00:00:00 2021 GMT/,
      },
      {
        what: 'not for code signing',
        pfx: server.pfx,
        password: rightPassword,
        says: /server\.pfx is not a code-signing certificate \(it is for: TLS Web Server Authentication\)/,
      },
      {
        what: 'password variable unset',
        pfx: good.pfx,
        env: 'ORVANE_TEST_UNSET_PASSWORD',
        says: /environment variable ORVANE_TEST_UNSET_PASSWORD .* is not set/,
      },
    ];
    for (const { what, pfx: file, password, env, says } of cases) {
      const settings = { ORVANE_SIGNING_PFX: file };
      if (password) settings.ORVANE_SIGNING_PASSWORD_FILE = password;
      if (env) settings.ORVANE_SIGNING_PASSWORD_ENV = env;
      const result = await signingStep('certificate', settings);
      assert.notEqual(result.code, 0, `${what}: the step stops`);
      // CMake wraps its messages: compared as one line.
      assert.match(result.output.replace(/\s+/g, ' '), says, what);
    }
  });
});
