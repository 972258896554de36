// scripts/moderator: adds or removes the moderator role of an account, or
// lists the moderators, through the backend's Auth admin API with the
// service key (hosted Auth merges app_metadata; a key set to null goes).
import { parseArgs } from 'node:util';
import { pathToFileURL } from 'node:url';
import { createClient } from '@supabase/supabase-js';

const USAGE = `usage: scripts/moderator add EMAIL | remove EMAIL | list [--backend URL] [--service-key KEY]
  defaults: ORVANE_BACKEND_URL, ORVANE_SERVICE_KEY`;
const PER_PAGE = 1000;

class NoRealtime {
  constructor() {
    throw new Error('scripts/moderator does not use realtime');
  }
}

// Every account, page by page (the admin API has no look-up by address).
async function* accounts(admin) {
  for (let page = 1; ; page += 1) {
    const { data, error } = await admin.listUsers({ page, perPage: PER_PAGE });
    if (error) throw new Error(`listing accounts failed: ${error.message}`);
    yield* data.users;
    if (data.users.length < PER_PAGE) return;
  }
}

async function accountOf(admin, email) {
  const wanted = email.trim().toLowerCase();
  for await (const user of accounts(admin)) if (String(user.email).toLowerCase() === wanted) return user;
  return null;
}

/** Runs one command; returns the line to print, throws with what went wrong. */
export async function runModerator({ command, email, backendUrl, serviceKey }) {
  const admin = createClient(backendUrl, serviceKey, {
    auth: { persistSession: false, autoRefreshToken: false },
    // No realtime here; Node 20 has no WebSocket, and the client asks for one.
    realtime: { transport: NoRealtime },
  }).auth.admin;
  if (command === 'list') {
    const found = [];
    for await (const user of accounts(admin)) if (user.app_metadata?.role === 'moderator') found.push(user.email);
    return found.length ? found.join('\n') : 'no moderators';
  }
  const user = await accountOf(admin, email);
  if (!user) throw new Error(`no account has the address ${email}`);
  const role = command === 'add' ? 'moderator' : null;
  if (command === 'remove' && user.app_metadata?.role !== 'moderator') return `${user.email} is not a moderator`;
  const { error } = await admin.updateUserById(user.id, { app_metadata: { role } });
  if (error) throw new Error(`changing ${user.email} failed: ${error.message}`);
  return command === 'add'
    ? `${user.email} is a moderator: they sign in to the console at /mod on the website`
    : `${user.email} is no longer a moderator`;
}

async function main() {
  let parsed;
  try {
    parsed = parseArgs({ allowPositionals: true, options: { backend: { type: 'string' }, 'service-key': { type: 'string' } } });
  } catch (err) {
    console.error(`${err.message}\n${USAGE}`);
    process.exit(2);
  }
  const [command, email] = parsed.positionals;
  const backendUrl = (parsed.values.backend || process.env.ORVANE_BACKEND_URL || '').replace(/\/+$/, '');
  const serviceKey = parsed.values['service-key'] || process.env.ORVANE_SERVICE_KEY || '';
  const wrong = !['add', 'remove', 'list'].includes(command) || (command !== 'list' && !email) || parsed.positionals.length > (command === 'list' ? 1 : 2);
  if (wrong || !backendUrl || !serviceKey) {
    console.error(`${wrong ? '' : 'the backend URL and the service key are needed\n'}${USAGE}`);
    process.exit(2);
  }
  try {
    console.log(await runModerator({ command, email, backendUrl, serviceKey }));
  } catch (err) {
    console.error(err.message);
    process.exit(1);
  }
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) await main();
