// Wine for the Windows checks: a fresh prefix per test file under the Windows
// build folder (made here, with no display, and with the Mono and Gecko
// installers turned off so that no dialog waits for a click), and programs of
// the cross build started in it.

import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdir, rm } from 'node:fs/promises';
import path from 'node:path';
import { repoRoot, waitFor } from '../e2e/harness.js';

export const buildDir = process.env.ORVANE_WINDOWS_BUILD || path.join(repoRoot, 'build-windows');
export const overlayExe = path.join(buildDir, 'host', 'orvane-overlay.exe');
export const windowCheckExe = path.join(buildDir, 'host', 'src', 'platform', 'win32', 'orvane-window-check.exe');
export const unitTestsExe = path.join(buildDir, 'host', 'tests', 'orvane_host_tests.exe');
export const installerExe = path.join(buildDir, 'orvane-overlay-setup-0.1.4.exe');
export const WINDOW_TITLE = 'orvane-overlay';

const wine = ['wine', 'wine64'].find((name) =>
  (process.env.PATH || '').split(':').some((dir) => existsSync(path.join(dir, name))),
);

// Runs a command to its end; resolves { code, stdout, stderr }.
function finish(cmd, args, env, timeout) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => (stdout += chunk));
    child.stderr.on('data', (chunk) => (stderr += chunk));
    const timer = setTimeout(() => child.kill('SIGKILL'), timeout);
    child.on('error', reject);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code: signal ? `killed (${signal})` : code, stdout, stderr });
    });
  });
}

// A fresh prefix named after `label`; `stop()` ends its wineserver.
export async function makePrefix(label) {
  if (!wine) throw new Error('wine is not installed (scripts/setup installs it)');
  const dir = path.join(buildDir, 'wine', label);
  await rm(dir, { recursive: true, force: true });
  await mkdir(path.dirname(dir), { recursive: true });
  const base = { ...process.env };
  delete base.DISPLAY;
  const env = { ...base, WINEPREFIX: dir, WINEDEBUG: '-all', WINEDLLOVERRIDES: 'mscoree,mshtml=' };
  const booted = await finish('wineboot', ['-i'], env, 240000);
  if (booted.code !== 0) throw new Error(`wineboot failed (${booted.code}): ${booted.stderr}`);
  await finish('wineserver', ['-w'], env, 60000);
  return {
    dir,
    env,
    // Where a Windows path of the prefix lies on this machine.
    userFolder: path.join(dir, 'drive_c', 'users', process.env.USER || 'root'),
    run: (exe, args = [], { display, timeout = 120000 } = {}) =>
      finish(wine, [exe, ...args], { ...env, ...(display ? display.env : {}) }, timeout),
    start: (exe, args = [], { display, env: extra = {} } = {}) =>
      startProgram(exe, args, { ...env, ...(display ? display.env : {}), ...extra }),
    async stop() {
      await finish('wineserver', ['-k'], env, 30000);
    },
  };
}

// A program running under Wine whose output lines are watched.
function startProgram(exe, args, env) {
  const child = spawn(wine, [exe, ...args], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  child.stdin.on('error', () => {});
  const program = {
    lines: [],
    stderr: '',
    exit: new Promise((resolve) => child.on('exit', (code) => resolve(code))),
    // Waits for a line matching `pattern` that came after the first `after` lines.
    async line(pattern, { after = 0, timeout = 60000 } = {}) {
      return waitFor(() => program.lines.slice(after).find((line) => pattern.test(line)), {
        timeout,
        what: `a line matching ${pattern} (seen: ${JSON.stringify(program.lines.slice(after))})`,
      });
    },
    // One line to the program's standard input.
    send: (line) => child.stdin.write(`${line}\n`),
    kill: () => child.kill('SIGKILL'),
  };
  let partial = '';
  child.stdout.on('data', (chunk) => {
    partial += chunk;
    const parts = partial.split(/\r?\n/);
    partial = parts.pop();
    program.lines.push(...parts);
  });
  child.stderr.on('data', (chunk) => (program.stderr += chunk));
  return program;
}
