// The companion website's two parts the overlay uses: the moderation endpoint
// and the account-creation page.
import http from 'node:http';
import { asCaller } from './db.js';
import { HttpError } from './errors.js';
import { listen, preflight, readBody, send, sendError, sendJson } from './http.js';

const SERVICE = { role: 'service_role', claims: { role: 'service_role' }, method: 'POST', path: '/api/moderation' };

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

export function wordsOf(text) {
  return String(text).toLowerCase().split(/[^\p{L}\p{N}]+/u).filter(Boolean);
}

function page(title, inner) {
  return `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>${escapeHtml(title)}</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>
body{font-family:system-ui,sans-serif;background:#020617;color:#f9fafb;display:flex;justify-content:center;padding:48px 16px}
main{max-width:360px;width:100%;background:#050712;border:1px solid #22c55e;border-radius:16px;padding:24px}
label{display:block;margin-top:12px;font-size:13px;color:#d1d5db}
input{width:100%;box-sizing:border-box;margin-top:4px;padding:8px 10px;border-radius:8px;border:1px solid #1f2937;background:#0b1120;color:#f9fafb}
button{margin-top:18px;width:100%;padding:9px;border:0;border-radius:9999px;background:#22c55e;color:#020617;font-weight:600;cursor:pointer}
.error{color:#f97373}.ok{color:#86efac}
</style></head><body><main><h1>${escapeHtml(title)}</h1>${inner}</main></body></html>`;
}

function signUpForm(values = {}, message = '') {
  return page('Create your Orvane account', `
${message}
<form method="post" action="/auth">
  <label>Email<input name="email" type="email" required autocomplete="email" value="${escapeHtml(values.email || '')}"></label>
  <label>Display name<input name="display_name" maxlength="40" value="${escapeHtml(values.display_name || '')}"></label>
  <label>Password<input name="password" type="password" required minlength="6" autocomplete="new-password"></label>
  <button type="submit">Create account</button>
</form>`);
}

export function createWebsite({ settings, pools, auth, host = '127.0.0.1' }) {
  if (!settings || !pools || !auth) throw new TypeError('createWebsite needs settings, pools and auth');
  const banned = new Set(settings.bannedWords.map((w) => w.toLowerCase()));
  const server = http.createServer();
  const sockets = new Set();
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });

  /**
   * Decides one pending message: the word list is this website's rule; the
   * database function records the decision and publishes an approved row
   * (and refuses a barred author), the same call any website makes.
   */
  async function moderate(pendingId) {
    return asCaller(pools.api, SERVICE, async (client) => {
      const { rows } = await client.query('SELECT content FROM public.messages_pending_tbl WHERE id = $1', [pendingId]);
      if (!rows.length) throw new HttpError(404, { error: 'Pending message not found', status: 'not_found' });
      const listed = wordsOf(rows[0].content).some((w) => banned.has(w));
      const decided = await client.query('SELECT public.moderate_pending($1, $2, $3) AS d',
        [pendingId, !listed, listed ? 'contains a word of the moderation list' : null]);
      const d = decided.rows[0].d;
      if (d.status === 'not_found') throw new HttpError(404, { error: 'Pending message not found', status: 'not_found' });
      const answer = { status: d.status };
      if (d.message_id != null) answer.messageId = Number(d.message_id);
      if (d.reason) answer.reason = d.reason;
      return answer;
    });
  }

  async function onRequest(req, res) {
    try {
      if (req.method === 'OPTIONS') return preflight(req, res);
      const url = new URL(req.url, 'http://website.invalid');
      const route = `${req.method} ${url.pathname}`;
      if (route === 'POST /api/moderation') {
        const text = await readBody(req, 64 * 1024);
        let body;
        try {
          body = JSON.parse(text);
        } catch {
          throw new HttpError(400, { error: 'Body must be JSON' });
        }
        const id = body && typeof body === 'object' ? body.pendingId : undefined;
        const valid = (typeof id === 'number' && Number.isSafeInteger(id) && id > 0) || (typeof id === 'string' && /^[1-9]\d{0,17}$/.test(id));
        if (!valid) throw new HttpError(400, { error: 'pendingId must be the id of a pending message' });
        return sendJson(req, res, 200, await moderate(String(id)));
      }
      if (route === 'GET /auth' || route === 'HEAD /auth') {
        return send(req, res, 200, { 'Content-Type': 'text/html; charset=utf-8' }, signUpForm());
      }
      if (route === 'POST /auth') {
        const form = new URLSearchParams(await readBody(req, 16 * 1024));
        const values = { email: form.get('email') || '', display_name: form.get('display_name') || '' };
        try {
          // As on a hosted project with email confirmation: the account
          // signs in once the link in the mail was followed.
          await auth.createAccount({ email: values.email, password: form.get('password') || '', displayName: values.display_name, confirmed: false });
        } catch (err) {
          if (!(err instanceof HttpError)) throw err;
          return send(req, res, err.status, { 'Content-Type': 'text/html; charset=utf-8' },
            signUpForm(values, `<p class="error">${escapeHtml(err.body.message)}</p>`));
        }
        return send(req, res, 201, { 'Content-Type': 'text/html; charset=utf-8' },
          page('Account created', `<p class="ok">Account created for ${escapeHtml(values.email.trim())}. Confirm your email address with the link we sent, then sign in on the Orvane overlay.</p>`));
      }
      if (route === 'GET /') {
        return send(req, res, 302, { Location: '/auth' }, '');
      }
      return sendJson(req, res, 404, { error: 'Not found' });
    } catch (err) {
      if (err instanceof HttpError && err.status === 413) err.body = { error: 'Request body too large' };
      if (!(err instanceof HttpError)) console.error('[devstack] website error:', err);
      return sendError(req, res, err instanceof HttpError ? err : new HttpError(500, { error: 'Internal server error' }));
    }
  }

  server.on('request', (req, res) => {
    onRequest(req, res);
  });

  return {
    server,
    moderate,
    async listen(port = settings.websitePort) {
      this.port = await listen(server, port, host);
      this.url = `http://${host}:${this.port}`;
      return this.port;
    },
    async close() {
      await new Promise((r) => {
        server.close(() => r());
        for (const s of sockets) s.destroy();
      });
    },
  };
}
