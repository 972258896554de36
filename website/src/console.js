// The moderators' console at /mod: the open reports with their context,
// taking a line back, dismissing reports, bars with a reason and an end, and
// the log of every action. Plain server-rendered pages without script, as
// the account page.
//
// A moderator signs in with their own account (the backend's Auth), and
// every action runs as them: the database's moderator functions decide what
// they may do, so the console holds no right of its own. The website keeps
// no state between requests, so the session (the moderator's tokens and a
// per-session form token) travels in one cookie, sealed with a key derived
// from the service key: every copy of the website can open it, nobody else
// can read or forge it. Every action form carries the form token and the
// time the page was made; a form from elsewhere, an old one or one sent
// again after its target changed is refused.
import { createCipheriv, createDecipheriv, createHash, hkdfSync, randomBytes, timingSafeEqual } from 'node:crypto';
import { createClient } from '@supabase/supabase-js';
import { escapeHtml } from './pages.js';

const COOKIE = 'orvane_mod';
// A session ends after this long whatever happens (the refresh token would
// go on for weeks); a moderator signs in again.
const SESSION_MS = 12 * 3600 * 1000;
// A form older than this is refused: reload the page, see what changed.
const FORM_MAX_AGE_MS = 3600 * 1000;
// A token this close to its end is renewed before a call.
const RENEW_BEFORE_S = 60;
const BODY_LIMIT = 64 * 1024;
const UUID_RE = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const ID_RE = /^[1-9]\d{0,18}$/;
// The lengths a moderator may bar for, as the form offers them.
export const BAR_LENGTHS = Object.freeze({
  hour: { seconds: 3600, label: '1 hour' },
  day: { seconds: 86400, label: '1 day' },
  week: { seconds: 7 * 86400, label: '7 days' },
  good: { seconds: null, label: 'for good' },
});
// What a page says after an action (by code: no text of the request is
// shown back).
const DONE = {
  dismissed: 'The reports were dismissed.',
  removed: 'The line was taken back from every overlay.',
  already_removed: 'That line had been taken back already.',
  barred: 'The player is barred.',
  lifted: 'The bar was lifted.',
};

export class ConsoleError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

const b64 = (buf) => Buffer.from(buf).toString('base64url');

function sealer(serviceKey) {
  const key = Buffer.from(hkdfSync('sha256', serviceKey, 'orvane', 'moderators console session', 32));
  return {
    seal(value) {
      const iv = randomBytes(12);
      const cipher = createCipheriv('aes-256-gcm', key, iv);
      const body = Buffer.concat([cipher.update(JSON.stringify(value), 'utf8'), cipher.final()]);
      return b64(Buffer.concat([iv, cipher.getAuthTag(), body]));
    },
    open(text) {
      try {
        const raw = Buffer.from(String(text), 'base64url');
        if (raw.length < 29) return null;
        const decipher = createDecipheriv('aes-256-gcm', key, raw.subarray(0, 12));
        decipher.setAuthTag(raw.subarray(12, 28));
        return JSON.parse(Buffer.concat([decipher.update(raw.subarray(28)), decipher.final()]).toString('utf8'));
      } catch {
        return null;
      }
    },
  };
}

function cookieOf(req, name) {
  for (const part of String(req.headers.cookie || '').split(';')) {
    const [k, ...v] = part.trim().split('=');
    if (k === name) return v.join('=');
  }
  return null;
}

// Compared in constant time (hashes of equal length).
const sameText = (a, b) => timingSafeEqual(createHash('sha256').update(String(a)).digest(), createHash('sha256').update(String(b)).digest());

// ---- the pages ----

const STYLE = `
body{font-family:system-ui,sans-serif;background:#020617;color:#f9fafb;margin:0;padding:24px 16px}
main{max-width:960px;margin:0 auto}
nav{display:flex;gap:16px;align-items:center;margin-bottom:16px;flex-wrap:wrap}
nav a{color:#86efac}nav form{margin-left:auto}
a:focus,button:focus,input:focus,select:focus{outline:2px solid #facc15;outline-offset:2px}
section.report{background:#050712;border:1px solid #1f2937;border-radius:12px;padding:16px;margin:16px 0}
ol.context{list-style:none;padding:0;margin:8px 0;font-size:14px}
ol.context li{padding:2px 0;color:#9ca3af;white-space:pre-wrap;overflow-wrap:anywhere}
ol.context li.reported{color:#f9fafb;background:#1e293b;padding:4px 6px;border-left:3px solid #f97373}
.who{font-weight:600}.when{color:#6b7280;font-size:12px}
.removed{text-decoration:line-through}
ul.reasons{font-size:14px}ul.reasons li{white-space:pre-wrap;overflow-wrap:anywhere}
form.inline{display:inline-block;margin:4px 8px 4px 0;vertical-align:top}
label{font-size:13px;color:#d1d5db}
input,select{padding:6px 8px;border-radius:6px;border:1px solid #1f2937;background:#0b1120;color:#f9fafb}
button{padding:6px 12px;border:0;border-radius:9999px;background:#22c55e;color:#020617;font-weight:600;cursor:pointer}
button.danger{background:#f97373}
table{border-collapse:collapse;width:100%;font-size:14px}td,th{text-align:left;padding:6px;border-bottom:1px solid #1f2937;vertical-align:top;overflow-wrap:anywhere}
.error{color:#f97373}.ok{color:#86efac}
`;

function layout(title, inner, session = null) {
  const nav = session ? `<nav aria-label="Console">
<a href="/mod">Reports</a><a href="/mod/bars">Bars</a><a href="/mod/log">Log</a>
<span>Signed in as ${escapeHtml(session.name || session.email || 'a moderator')}</span>
<form method="post" action="/mod/sign-out"><input type="hidden" name="token" value="${escapeHtml(session.csrf)}"><button type="submit">Sign out</button></form>
</nav>` : '';
  return `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>${escapeHtml(title)} · Orvane moderation</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>${STYLE}</style></head><body><main>${nav}<h1>${escapeHtml(title)}</h1>${inner}</main></body></html>`;
}

const time = (iso) => (iso ? `<time datetime="${escapeHtml(iso)}">${escapeHtml(new Date(iso).toISOString().replace('T', ' ').slice(0, 16))} UTC</time>` : '');
const name = (text) => `<span class="who">${escapeHtml(text || 'Unknown')}</span>`;
const notice = (done, error) => `${error ? `<p class="error" role="alert">${escapeHtml(error)}</p>` : ''}${done && DONE[done] ? `<p class="ok" role="status">${escapeHtml(DONE[done])}</p>` : ''}`;

export function signInPage(error = '', email = '') {
  return layout('Moderator sign-in', `${notice(null, error)}
<form method="post" action="/mod/sign-in">
  <p><label>Email<br><input name="email" type="email" required maxlength="254" autocomplete="username" value="${escapeHtml(email)}"></label></p>
  <p><label>Password<br><input name="password" type="password" required maxlength="72" autocomplete="current-password"></label></p>
  <button type="submit">Sign in</button>
</form>`);
}

// The hidden fields every action form carries.
const formFields = (session, issued) => `<input type="hidden" name="token" value="${escapeHtml(session.csrf)}"><input type="hidden" name="issued" value="${issued}">`;

function contextLine(m, reported = false) {
  const cls = [reported ? 'reported' : '', m.removed_at ? 'removed' : ''].filter(Boolean).join(' ');
  return `<li${cls ? ` class="${cls}"` : ''}>${time(m.created_at)} ${name(m.display_name)}: ${escapeHtml(m.content)}${m.removed_at ? ' <em>(taken back)</em>' : ''}</li>`;
}

function barForm(session, issued, playerId, author) {
  const lengths = Object.entries(BAR_LENGTHS).map(([k, v]) => `<option value="${k}">${escapeHtml(v.label)}</option>`).join('');
  return `<form class="inline" method="post" action="/mod/action">${formFields(session, issued)}
<input type="hidden" name="action" value="bar"><input type="hidden" name="player" value="${escapeHtml(playerId)}">
<label>Bar ${name(author)} for <select name="length">${lengths}</select></label>
<label>Reason (the player sees it) <input name="reason" required maxlength="500"></label>
<button type="submit" class="danger">Bar</button></form>`;
}

export function queuePage(session, entries, { done, error, issued } = {}) {
  const items = entries.map((e) => {
    const m = e.message;
    const reasons = e.reports.map((r) => `<li>${name(r.reporter_name)} ${time(r.created_at)}: ${escapeHtml(r.reason)}</li>`).join('');
    const author = m.user_id ? barForm(session, issued, m.user_id, m.display_name) : '';
    return `<section class="report" aria-label="Reported message ${escapeHtml(m.id)}">
<h2>${name(m.display_name)} in #${escapeHtml(m.channel)}, reported ${e.report_count} ${e.report_count === 1 ? 'time' : 'times'}</h2>
<ol class="context">${e.before.map((x) => contextLine(x)).join('')}${contextLine(m, true)}${e.after.map((x) => contextLine(x)).join('')}</ol>
<ul class="reasons">${reasons}</ul>
<form class="inline" method="post" action="/mod/action">${formFields(session, issued)}<input type="hidden" name="action" value="remove"><input type="hidden" name="message" value="${escapeHtml(m.id)}">
<label>Reason (for the log) <input name="reason" maxlength="500"></label> <button type="submit" class="danger">Take back</button></form>
<form class="inline" method="post" action="/mod/action">${formFields(session, issued)}<input type="hidden" name="action" value="dismiss"><input type="hidden" name="message" value="${escapeHtml(m.id)}"><button type="submit">Dismiss</button></form>
${author}
</section>`;
  }).join('');
  return layout('Open reports', `${notice(done, error)}${items || '<p>No open reports.</p>'}`, session);
}

export function barsPage(session, bars, { done, error, issued } = {}) {
  const rows = bars.map((b) => `<tr><td>${name(b.display_name)}</td><td>${escapeHtml(b.reason ?? '')}</td><td>${time(b.since)}</td>
<td>${b.until ? time(b.until) : 'for good'}</td><td>${escapeHtml(b.set_by_name ?? '')}</td>
<td><form method="post" action="/mod/action">${formFields(session, issued)}<input type="hidden" name="action" value="lift"><input type="hidden" name="player" value="${escapeHtml(b.player_id)}"><button type="submit">Lift</button></form></td></tr>`).join('');
  return layout('Bars in force', `${notice(done, error)}${rows
    ? `<table><thead><tr><th>Player</th><th>Reason</th><th>Since</th><th>Until</th><th>Set by</th><th></th></tr></thead><tbody>${rows}</tbody></table>`
    : '<p>Nobody is barred.</p>'}`, session);
}

const ACTION_WORDS = { dismiss: 'dismissed the reports on', remove: 'took back', bar: 'barred', lift: 'lifted the bar on' };

export function logPage(session, entries) {
  const rows = entries.map((a) => `<tr><td>${time(a.created_at)}</td><td>${name(a.moderator_name)}</td><td>${escapeHtml(ACTION_WORDS[a.action] ?? a.action)}</td>
<td>${a.message_id != null ? `message ${escapeHtml(a.message_id)} ` : ''}${a.player_id ? `of ${name(a.player_name)}` : ''}</td>
<td>${a.action === 'bar' ? (a.ends_at ? `until ${time(a.ends_at)}` : 'for good') : ''}</td><td>${escapeHtml(a.reason ?? '')}</td></tr>`).join('');
  return layout('Moderation log', rows
    ? `<table><thead><tr><th>When</th><th>Moderator</th><th>Did</th><th>What</th><th>How long</th><th>Reason</th></tr></thead><tbody>${rows}</tbody></table>`
    : '<p>No actions yet.</p>', session);
}

// ---- the routes ----

/**
 * The console's handlers. `site` is what the website lends it:
 *   backendUrl, anonKey, serviceKey, clientOptions   to reach the backend
 *   send(req, res, status, headers, body)            answers
 *   readBody(req, limit)                             a body of at most limit bytes
 *   limitSignIn(req)                                 throws when an address tries too often
 *   sameSite(req)                                    false for a form sent from another site
 *   overHttps(req)                                   whether the visitor's connection is HTTPS
 *   htmlHeaders, log
 */
export function createConsole(site) {
  const { seal, open } = sealer(site.serviceKey);
  const clientFor = (token) => createClient(site.backendUrl, site.anonKey, {
    ...site.clientOptions,
    global: { ...site.clientOptions.global, headers: token ? { Authorization: `Bearer ${token}` } : {} },
  });

  const html = (req, res, status, body, headers = {}) => site.send(req, res, status, { ...site.htmlHeaders, ...headers }, body);

  function cookie(req, value, maxAgeMs) {
    const secure = site.overHttps(req) ? '; Secure' : '';
    return `${COOKIE}=${value}; Path=/mod; HttpOnly; SameSite=Strict; Max-Age=${Math.max(0, Math.floor(maxAgeMs / 1000))}${secure}`;
  }
  const clearCookie = (req) => cookie(req, '', 0);

  // The session of a request, its tokens renewed when near their end:
  // { session, setCookie } or null (signed out, expired, or not a moderator
  // any more as far as Auth can tell).
  async function sessionOf(req) {
    const raw = cookieOf(req, COOKIE);
    const session = raw ? open(raw) : null;
    if (!session || typeof session.access_token !== 'string' || !(session.started > Date.now() - SESSION_MS)) return null;
    if (session.expires_at - RENEW_BEFORE_S > Date.now() / 1000) return { session, setCookie: null };
    const { data, error } = await clientFor(null).auth.refreshSession({ refresh_token: session.refresh_token });
    if (error || !data?.session) return null;
    const renewed = { ...session, access_token: data.session.access_token, refresh_token: data.session.refresh_token, expires_at: data.session.expires_at };
    return { session: renewed, setCookie: cookie(req, seal(renewed), session.started + SESSION_MS - Date.now()) };
  }

  // Runs a moderator function as the signed-in moderator.
  async function rpc(session, fn, args = {}) {
    let answer;
    try {
      answer = await clientFor(session.access_token).rpc(fn, args);
    } catch (err) {
      answer = { data: null, error: { message: err.message } };
    }
    const { data, error } = answer;
    if (!error) return data;
    if (error.code === '42501') throw new ConsoleError(403, 'Your account may not moderate. Ask the operator.');
    if (/^PT4\d\d$/.test(String(error.code))) throw new ConsoleError(Number(error.code.slice(2)), error.message);
    if (/^(22|23)\w\w$/.test(String(error.code))) throw new ConsoleError(400, error.message);
    site.log(`console: ${fn} failed: ${error.code ?? ''} ${error.message ?? ''}`.trim());
    throw new ConsoleError(502, 'The backend is unavailable right now; try again shortly.');
  }

  // Ends a session at Auth (its refresh token stops working); a failure
  // leaves it to run out by itself.
  async function endSession(s) {
    const c = clientFor(null);
    try {
      await c.auth.setSession({ access_token: s.access_token, refresh_token: s.refresh_token });
      await c.auth.signOut({ scope: 'local' });
    } catch {
      // runs out by itself
    }
  }

  async function readForm(req) {
    if (site.sameSite(req) === false) throw new ConsoleError(403, 'Send the console\'s forms from the console itself.');
    const type = String(req.headers['content-type'] || '').split(';')[0].trim().toLowerCase();
    if (type !== 'application/x-www-form-urlencoded') throw new ConsoleError(415, 'Send the console\'s forms from the console itself.');
    return new URLSearchParams(await site.readBody(req, BODY_LIMIT));
  }

  // The three pages: signed out, each shows the sign-in form.
  function viewer(title, render) {
    return async (req, res, url) => {
      const found = await sessionOf(req);
      if (!found) return html(req, res, 200, signInPage(), { 'Set-Cookie': clearCookie(req) });
      const { session, setCookie } = found;
      const extra = setCookie ? { 'Set-Cookie': setCookie } : {};
      const done = url.searchParams.get('done');
      try {
        return html(req, res, 200, await render(session, { done, issued: Date.now() }), extra);
      } catch (err) {
        if (!(err instanceof ConsoleError)) throw err;
        return html(req, res, err.status, layout(title, notice(null, err.message), session), extra);
      }
    };
  }

  const queue = viewer('Open reports', async (session, opts) => queuePage(session, await rpc(session, 'mod_queue', { max_messages: 50 }), opts));
  const bars = viewer('Bars in force', async (session, opts) => barsPage(session, await rpc(session, 'mod_bars'), opts));
  const log = viewer('Moderation log', async (session) => logPage(session, await rpc(session, 'mod_log', { max_entries: 200 })));

  async function signIn(req, res) {
    site.limitSignIn(req);
    let form;
    try {
      form = await readForm(req);
    } catch (err) {
      if (!(err instanceof ConsoleError)) throw err;
      return html(req, res, err.status, signInPage(err.message));
    }
    const email = (form.get('email') || '').trim().slice(0, 254);
    const password = form.get('password') || '';
    if (!email || !password) return html(req, res, 400, signInPage('Enter your email and password.', email));
    const auth = clientFor(null).auth;
    let answer;
    try {
      answer = await auth.signInWithPassword({ email, password });
    } catch (err) {
      answer = { data: {}, error: { status: 0, message: err.message } };
    }
    const { data, error } = answer;
    if (error) {
      const status = Number(error.status) || 0;
      if (status >= 400 && status < 500) return html(req, res, 401, signInPage('Wrong email or password.', email));
      site.log(`console: sign-in failed: ${status || 'no answer'} ${error.message ?? ''}`.trim());
      return html(req, res, 502, signInPage('The account service is unavailable right now. Try again later.', email));
    }
    const s = data.session;
    if (s.user?.app_metadata?.role !== 'moderator') {
      // The session just made is of no use here; it ends at once.
      await endSession(s);
      return html(req, res, 403, signInPage('This account is not a moderator. Ask the operator to make it one.', email));
    }
    const { data: profile } = await clientFor(s.access_token).from('profiles').select('display_name').eq('id', s.user.id).maybeSingle();
    const session = {
      access_token: s.access_token,
      refresh_token: s.refresh_token,
      expires_at: s.expires_at,
      user_id: s.user.id,
      email: s.user.email,
      name: profile?.display_name ?? null,
      csrf: b64(randomBytes(24)),
      started: Date.now(),
    };
    return html(req, res, 303, '', { Location: '/mod', 'Set-Cookie': cookie(req, seal(session), SESSION_MS) });
  }

  // The form token and the time the page was made, or a refusal.
  function checkForm(session, form) {
    if (!sameText(form.get('token') || '', session.csrf)) throw new ConsoleError(403, 'This form is not from your session. Reload the page and try again.');
    const issued = Number(form.get('issued'));
    if (!Number.isSafeInteger(issued) || issued > Date.now() + 60000 || issued < Date.now() - FORM_MAX_AGE_MS) {
      throw new ConsoleError(400, 'This form is too old. Reload the page and try again.');
    }
    return issued;
  }

  async function signOut(req, res) {
    const found = await sessionOf(req).catch(() => null);
    let form;
    try {
      form = await readForm(req);
    } catch (err) {
      if (!(err instanceof ConsoleError)) throw err;
      return html(req, res, err.status, signInPage(err.message));
    }
    if (found) {
      if (!sameText(form.get('token') || '', found.session.csrf)) return html(req, res, 403, layout('Not signed out', notice(null, 'This form is not from your session.'), found.session));
      await endSession(found.session);
    }
    return html(req, res, 303, '', { Location: '/mod', 'Set-Cookie': clearCookie(req) });
  }

  // One action. Each is one call of a moderator function; the database
  // checks the moderator and the input again.
  async function act(session, form, issued) {
    const action = form.get('action');
    const reason = form.get('reason') ?? '';
    if (reason.length > 500) throw new ConsoleError(400, 'The reason must be at most 500 characters long.');
    const message = form.get('message') || '';
    const player = form.get('player') || '';
    switch (action) {
      case 'dismiss':
        if (!ID_RE.test(message)) throw new ConsoleError(400, 'That is not a message.');
        await rpc(session, 'mod_dismiss_reports', { message_id: message });
        return { page: '/mod', done: 'dismissed' };
      case 'remove': {
        if (!ID_RE.test(message)) throw new ConsoleError(400, 'That is not a message.');
        const out = await rpc(session, 'mod_remove_message', { message_id: message, reason: reason || null });
        return { page: '/mod', done: out?.status === 'already_removed' ? 'already_removed' : 'removed' };
      }
      case 'bar': {
        if (!UUID_RE.test(player)) throw new ConsoleError(400, 'That is not a player.');
        const length = BAR_LENGTHS[form.get('length')];
        if (!length) throw new ConsoleError(400, 'Choose how long the bar lasts.');
        // A form sent again after the player's bar changed (by anyone) would
        // undo that change: it is refused instead.
        const current = (await rpc(session, 'mod_bars')).find((b) => b.player_id === player);
        if (current && Date.parse(current.since) >= issued) throw new ConsoleError(409, 'This player\'s bar changed after this page was made. Reload the page and look again.');
        await rpc(session, 'mod_bar_player', { player_id: player, bar_seconds: length.seconds, reason });
        return { page: '/mod/bars', done: 'barred' };
      }
      case 'lift':
        if (!UUID_RE.test(player)) throw new ConsoleError(400, 'That is not a player.');
        await rpc(session, 'mod_lift_bar', { player_id: player });
        return { page: '/mod/bars', done: 'lifted' };
      default:
        throw new ConsoleError(400, 'Unknown action.');
    }
  }

  async function action(req, res) {
    const found = await sessionOf(req);
    let form;
    try {
      form = await readForm(req);
    } catch (err) {
      if (!(err instanceof ConsoleError)) throw err;
      return html(req, res, err.status, found ? layout('Not done', notice(null, err.message), found.session) : signInPage(err.message));
    }
    if (!found) return html(req, res, 401, signInPage('Sign in first; nothing was done.'), { 'Set-Cookie': clearCookie(req) });
    const { session, setCookie } = found;
    const extra = setCookie ? { 'Set-Cookie': setCookie } : {};
    try {
      const issued = checkForm(session, form);
      const { page, done } = await act(session, form, issued);
      return html(req, res, 303, '', { ...extra, Location: `${page}?done=${done}` });
    } catch (err) {
      if (!(err instanceof ConsoleError)) throw err;
      return html(req, res, err.status, layout('Not done', `${notice(null, err.message)}<p><a href="/mod" style="color:#86efac">Back to the reports</a></p>`, session), extra);
    }
  }

  return {
    routes: [
      ['/mod', { GET: queue, HEAD: queue }],
      ['/mod/bars', { GET: bars, HEAD: bars }],
      ['/mod/log', { GET: log, HEAD: log }],
      ['/mod/sign-in', { POST: signIn }],
      ['/mod/sign-out', { POST: signOut }],
      ['/mod/action', { POST: action }],
    ],
  };
}
