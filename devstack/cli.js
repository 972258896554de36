#!/usr/bin/env node
// Command line of the local stand-in.
//   up    [--data DIR] [--chatter] [--token-lifetime S] [--subscribe-delay MS|MIN-MAX]
//                                                         create/start the database, start the servers
//         in the background, wait until they answer; prints shell exports on stdout
//   down  [--data DIR]                                    stop the servers and the database
//   serve [same options as up]                           run the servers in the foreground
//   keys                                                  print the anon and service keys
// Settings come from the environment (see README.md); the data directory
// defaults to devstack/data in the checkout.
import { spawn } from 'node:child_process';
import { existsSync, openSync, readFileSync, renameSync, rmSync, writeFileSync, mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { parseArgs } from 'node:util';
import pg from 'pg';
import { resolveSettings, superuserUrl } from './lib/config.js';
import { HOSTED_LOCALE, ensureCluster, startCluster, stopCluster } from './lib/cluster.js';
import { databaseLocale, isOldLayout, migrate } from './lib/migrate.js';
import { apiKey } from './lib/jwt.js';

const HERE = new URL('.', import.meta.url).pathname;
const USAGE = 'usage: node devstack/cli.js up|down|serve|keys [--data DIR] [--chatter] [--token-lifetime SECONDS] [--subscribe-delay MS|MIN-MAX]';

const { positionals, values } = parseArgs({
  allowPositionals: true,
  options: {
    data: { type: 'string' },
    chatter: { type: 'boolean', default: false },
    'token-lifetime': { type: 'string' },
    'subscribe-delay': { type: 'string' },
  },
});

const command = positionals[0];
const dataDir = resolve(values.data || join(HERE, 'data'));
const overrides = {};
if (values['token-lifetime'] !== undefined) overrides.tokenLifetime = Number(values['token-lifetime']);
if (values['subscribe-delay'] !== undefined) overrides.subscribeDelayMs = values['subscribe-delay'];
const settings = resolveSettings(overrides);
const pidFile = join(dataDir, 'servers.pid');
const logFile = join(dataDir, 'servers.log');

const info = (text) => process.stderr.write(text + '\n');
const shellQuote = (v) => `'${String(v).replace(/'/g, `'\\''`)}'`;

function ourServerPid() {
  if (!existsSync(pidFile)) return null;
  const pid = Number(readFileSync(pidFile, 'utf8').trim());
  if (!Number.isInteger(pid) || pid <= 0) return null;
  try {
    const cmdline = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
    // Only a process that is our own "serve" for this data directory counts.
    if (cmdline.some((a) => a.endsWith('cli.js')) && cmdline.includes('serve') && cmdline.includes(dataDir)) return pid;
  } catch {
    // gone
  }
  return null;
}

async function waitFor(check, deadlineMs, what) {
  const end = Date.now() + deadlineMs;
  let last;
  while (Date.now() < end) {
    try {
      if (await check()) return;
    } catch (err) {
      last = err;
    }
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error(`${what} did not answer within ${deadlineMs / 1000} s${last ? `: ${last.message}` : ''}`);
}

async function demoAccounts() {
  const client = new pg.Client({ connectionString: superuserUrl(settings) });
  await client.connect();
  try {
    const { rows } = await client.query(
      `SELECT u.email, p.display_name, EXISTS (SELECT 1 FROM moderation.chat_bans b WHERE b.user_id = u.id) AS barred
       FROM auth.users u JOIN public.profiles p ON p.id = u.id
       WHERE u.raw_app_meta_data ->> 'demo' = 'true' ORDER BY u.email`);
    return rows;
  } finally {
    await client.end();
  }
}

// Why the existing database cannot be used, or null. One from before the
// project's SQL moved to supabase/migrations cannot be brought forward file by
// file, nor one made with another locale than the hosted database's (its
// text rules would answer otherwise): it is kept aside and made anew.
async function whyOutdated() {
  if (await isOldLayout(superuserUrl(settings))) return 'was made by an older devstack';
  const locale = await databaseLocale(superuserUrl(settings));
  if (locale !== HOSTED_LOCALE) return `was made with the locale ${locale}, not the hosted ${HOSTED_LOCALE}`;
  return null;
}

async function up() {
  mkdirSync(dataDir, { recursive: true });
  let created = ensureCluster(settings, dataDir);
  startCluster(settings, dataDir);
  const outdated = created ? null : await whyOutdated();
  if (outdated) {
    stopCluster(settings, dataDir);
    const aside = join(dataDir, `pg.before-${new Date().toISOString().replace(/[:.]/g, '-')}`);
    renameSync(join(dataDir, 'pg'), aside);
    info(`[devstack] the database in ${dataDir} ${outdated}; it was moved to ${aside} and a new one is created`);
    created = ensureCluster(settings, dataDir);
    startCluster(settings, dataDir);
  }
  const applied = await migrate(superuserUrl(settings), settings);
  if (created) info(`[devstack] created the database cluster in ${join(dataDir, 'pg')}`);
  if (applied.length) info(`[devstack] applied ${applied.join(', ')}`);

  const backendUrl = `http://127.0.0.1:${settings.gatewayPort}`;
  const websiteUrl = `http://127.0.0.1:${settings.websitePort}`;
  const anonKey = apiKey('anon', settings.jwtSecret);
  if (!ourServerPid()) {
    const args = [join(HERE, 'cli.js'), 'serve', '--data', dataDir];
    if (values.chatter) args.push('--chatter');
    if (overrides.tokenLifetime) args.push('--token-lifetime', String(overrides.tokenLifetime));
    if (overrides.subscribeDelayMs !== undefined) args.push('--subscribe-delay', overrides.subscribeDelayMs);
    const out = openSync(logFile, 'a');
    const child = spawn(process.execPath, args, { detached: true, stdio: ['ignore', out, out], env: process.env });
    writeFileSync(pidFile, String(child.pid));
    let exited = null;
    child.on('exit', (code) => { exited = code ?? 'signal'; });
    child.unref();
    try {
      await waitFor(async () => {
        if (exited !== null) throw new Error(`servers exited (${exited}); see ${logFile}`);
        const a = await fetch(`${backendUrl}/auth/v1/health`, { headers: { apikey: anonKey } });
        const b = await fetch(`${websiteUrl}/healthz`);
        return a.ok && b.ok;
      }, 30000, 'the gateway and website');
    } catch (err) {
      const tail = existsSync(logFile) ? readFileSync(logFile, 'utf8').split('\n').slice(-20).join('\n') : '';
      info(tail);
      throw err;
    }
  }
  const exports = {
    ORVANE_BACKEND_URL: backendUrl,
    ORVANE_ANON_KEY: anonKey,
    ORVANE_WEBSITE_URL: websiteUrl,
    ORVANE_SERVICE_KEY: apiKey('service_role', settings.jwtSecret),
    DEVSTACK_PGURL: superuserUrl(settings),
    DEVSTACK_JWT_SECRET: settings.jwtSecret,
    DEVSTACK_DEMO_PASSWORD: settings.demoPassword,
    DEVSTACK_DATA_DIR: dataDir,
  };
  for (const [k, v] of Object.entries(exports)) process.stdout.write(`export ${k}=${shellQuote(v)}\n`);

  info(`[devstack] backend ${backendUrl}   website ${websiteUrl}   database ${superuserUrl({ ...settings, pgPassword: '***' })}`);
  info(`[devstack] anon key: ${anonKey}`);
  info(`[devstack] demo accounts (password: ${settings.demoPassword}):`);
  for (const a of await demoAccounts()) info(`  ${a.email.padEnd(22)} ${a.display_name}${a.barred ? '  (barred from chatting)' : ''}`);
  info(`[devstack] new accounts: ${websiteUrl}/auth (each confirms with the link printed in ${logFile})`);
}

async function down() {
  const pid = ourServerPid();
  if (pid) {
    process.kill(pid, 'SIGTERM');
    const end = Date.now() + 10000;
    while (Date.now() < end && ourServerPid()) await new Promise((r) => setTimeout(r, 100));
    if (ourServerPid()) process.kill(pid, 'SIGKILL');
  }
  rmSync(pidFile, { force: true });
  if (existsSync(join(dataDir, 'pg'))) stopCluster(settings, dataDir);
}

async function serve() {
  const { startServers } = await import('./lib/stack.js');
  const stack = await startServers({ ...overrides, chatter: values.chatter });
  console.log(`[devstack] serving ${stack.backendUrl} and ${stack.websiteUrl}${values.chatter ? ' with the chatter' : ''}`);
  let stopping = false;
  const stop = async () => {
    if (stopping) return;
    stopping = true;
    await stack.close();
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

const commands = {
  up,
  down,
  serve,
  keys: async () => {
    console.log(`anon:         ${apiKey('anon', settings.jwtSecret)}`);
    console.log(`service_role: ${apiKey('service_role', settings.jwtSecret)}`);
  },
};

if (!commands[command]) {
  info(USAGE);
  process.exit(2);
}
commands[command]().catch((err) => {
  info(`[devstack] ${command} failed: ${err.message}`);
  process.exit(1);
});
