// Checks of Authenticode signatures with osslsigncode, against the throwaway
// certificate that the Windows build makes for itself.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { promisify } from 'node:util';
import { buildDir } from './wine.js';

const exec = promisify(execFile);

export const throwawayCertificate = path.join(buildDir, 'signing', 'throwaway.pem');

// Resolves { code, output } of a command, whatever its exit status.
export async function outcome(cmd, args, options = {}) {
  try {
    const { stdout, stderr } = await exec(cmd, args, { maxBuffer: 1 << 24, ...options });
    return { code: 0, output: stdout + stderr };
  } catch (error) {
    if (typeof error.code !== 'number') throw error;
    return { code: error.code, output: `${error.stdout}${error.stderr}` };
  }
}

// Asserts that `file` carries a SHA-256 signature that verifies against
// `certificate`; resolves osslsigncode's report.
export async function verifySignature(file, certificate = throwawayCertificate) {
  const result = await outcome('osslsigncode', ['verify', '-CAfile', certificate, '-in', file]);
  assert.equal(result.code, 0, `${file} is signed and verifies:\n${result.output}`);
  assert.match(result.output, /Message digest algorithm\s*: SHA256/);
  return result.output;
}
