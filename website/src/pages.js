// The account page's HTML. Every text from a visitor or from the backend is
// escaped; the page runs no script of its own (only a captcha service's
// widget, when one is configured).

export function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

export function page(title, inner) {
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

// The captcha services the backend's Auth can check: the script the form
// loads, the element it fills, the form field the answer comes back in, and
// the sources its widget needs (for the page's content security policy).
export const CAPTCHA_PROVIDERS = Object.freeze({
  hcaptcha: {
    script: 'https://js.hcaptcha.com/1/api.js',
    widget: 'h-captcha',
    field: 'h-captcha-response',
    sources: 'https://hcaptcha.com https://*.hcaptcha.com',
  },
  turnstile: {
    script: 'https://challenges.cloudflare.com/turnstile/v0/api.js',
    widget: 'cf-turnstile',
    field: 'cf-turnstile-response',
    sources: 'https://challenges.cloudflare.com',
  },
});

/**
 * The sign-up form, filled with what was sent before, and an error line.
 * With a captcha ({ provider, siteKey }) the form carries its widget.
 */
export function signUpForm(values = {}, error = '', captcha = null) {
  const provider = captcha ? CAPTCHA_PROVIDERS[captcha.provider] : null;
  const widget = provider
    ? `\n  <div class="${provider.widget}" data-sitekey="${escapeHtml(captcha.siteKey)}"></div>\n  <script src="${provider.script}" async defer></script>`
    : '';
  return page('Create your Orvane account', `
${error ? `<p class="error" role="alert">${escapeHtml(error)}</p>` : ''}
<form method="post" action="/auth">
  <label>Email<input name="email" type="email" required maxlength="254" autocomplete="email" value="${escapeHtml(values.email || '')}"></label>
  <label>Display name<input name="display_name" maxlength="40" value="${escapeHtml(values.display_name || '')}"></label>
  <label>Password<input name="password" type="password" required minlength="6" maxlength="72" autocomplete="new-password"></label>${widget}
  <button type="submit">Create account</button>
</form>`);
}

// The line that tells a new player their display name: { name, asked } as
// the database answers (asked: the name the player asked for, cleaned).
function nameLine(naming) {
  if (!naming?.name) return '';
  const name = `<strong>${escapeHtml(naming.name)}</strong>`;
  if (!naming.asked) return `<p>You chose no display name, so yours is ${name}. Players see it beside your messages.</p>`;
  if (naming.asked === naming.name) return `<p>Your display name is ${name}.</p>`;
  return `<p>The display name <strong>${escapeHtml(naming.asked)}</strong> is taken, so yours is ${name}.</p>`;
}

export function checkEmailPage(email, naming = null) {
  return page('Check your email', `<p class="ok">We sent a link to ${escapeHtml(email)}. Open it to confirm your address, then sign in on the Orvane overlay.</p>
${nameLine(naming)}
<p>No mail after a few minutes? Look in the spam folder, or sign up again with the same address to get a new link.</p>`);
}

export function signedUpPage(email, naming = null) {
  return page('Account created', `<p class="ok">Account created for ${escapeHtml(email)}. You can sign in on the Orvane overlay now.</p>
${nameLine(naming)}`);
}

export function problemPage(title, text) {
  return page(title, `<p class="error" role="alert">${escapeHtml(text)}</p><p><a href="/auth" style="color:#86efac">Back to the account page</a></p>`);
}

export function confirmedPage() {
  return page('Email confirmed', '<p class="ok">Your email address is confirmed. Sign in on the Orvane overlay with it and your password.</p>');
}
