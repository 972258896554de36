// A private PostgreSQL 15 cluster: created, started and stopped by the
// stand-in. PostgreSQL refuses to run as root, so as root every server-side
// command runs as an unprivileged operating-system user that owns the data
// directory; as a normal user the commands run directly.
import { spawnSync } from 'node:child_process';
import { chownSync, existsSync, mkdirSync, rmSync, writeFileSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

const BIN = process.env.DEVSTACK_PG_BIN || '/usr/lib/postgresql/15/bin';
// The hosted database's locale. Case mapping and character classes in SQL
// (lower(), regular expressions) follow it, so the stand-in uses the same.
export const HOSTED_LOCALE = 'C.UTF-8';

function osUserIds(name) {
  const line = readFileSync('/etc/passwd', 'utf8').split('\n').find((l) => l.split(':')[0] === name);
  if (!line) throw new Error(`operating-system user "${name}" does not exist (setting DEVSTACK_PG_OS_USER)`);
  const [, , uid, gid] = line.split(':');
  return { uid: Number(uid), gid: Number(gid) };
}

function asOwner(settings, cmd, args) {
  if (process.getuid() !== 0) return { file: cmd, args };
  return { file: 'runuser', args: ['-u', settings.pgOsUser, '--', cmd, ...args] };
}

function run(settings, cmd, args, { allowFail = false } = {}) {
  const { file, args: full } = asOwner(settings, join(BIN, cmd), args);
  const res = spawnSync(file, full, { encoding: 'utf8', cwd: '/' });
  if (res.status !== 0 && !allowFail) {
    throw new Error(`${cmd} failed (status ${res.status}): ${(res.stderr || res.stdout || res.error?.message || '').trim()}`);
  }
  return res;
}

export function clusterDir(dataDir) {
  return join(dataDir, 'pg');
}

/** Creates the cluster when the data directory holds none yet. Returns true when it was created. */
export function ensureCluster(settings, dataDir) {
  const dir = clusterDir(dataDir);
  if (existsSync(join(dir, 'PG_VERSION'))) return false;
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const pwfile = join(dataDir, '.pwfile');
  writeFileSync(pwfile, settings.pgPassword + '\n', { mode: 0o600 });
  if (process.getuid() === 0) {
    const { uid, gid } = osUserIds(settings.pgOsUser);
    chownSync(dataDir, uid, gid);
    chownSync(dir, uid, gid);
    chownSync(pwfile, uid, gid);
  }
  try {
    run(settings, 'initdb', [
      '-D', dir, '-U', 'postgres', '--pwfile', pwfile,
      '--auth=scram-sha-256', '-E', 'UTF8', `--locale=${HOSTED_LOCALE}`, '--no-instructions',
    ]);
  } finally {
    rmSync(pwfile, { force: true });
  }
  return true;
}

export function isRunning(settings, dataDir) {
  if (!existsSync(join(clusterDir(dataDir), 'PG_VERSION'))) return false;
  return run(settings, 'pg_ctl', ['-D', clusterDir(dataDir), 'status'], { allowFail: true }).status === 0;
}

export function startCluster(settings, dataDir) {
  if (isRunning(settings, dataDir)) return false;
  const dir = clusterDir(dataDir);
  // TCP on the loopback address only; no Unix socket, so nothing lands in /var/run.
  const opts = `-p ${settings.pgPort} -c listen_addresses=127.0.0.1 -c unix_socket_directories=''`;
  run(settings, 'pg_ctl', ['-D', dir, '-l', join(dir, 'server.log'), '-o', opts, '-w', '-t', '60', 'start']);
  return true;
}

export function stopCluster(settings, dataDir) {
  if (!isRunning(settings, dataDir)) return false;
  run(settings, 'pg_ctl', ['-D', clusterDir(dataDir), '-m', 'fast', '-w', '-t', '60', 'stop']);
  return true;
}
