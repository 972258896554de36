// The account page's HTML. Every text from a visitor or from the backend is
// escaped; the page runs no script.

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

/** The sign-up form, filled with what was sent before, and an error line. */
export function signUpForm(values = {}, error = '') {
  return page('Create your Orvane account', `
${error ? `<p class="error" role="alert">${escapeHtml(error)}</p>` : ''}
<form method="post" action="/auth">
  <label>Email<input name="email" type="email" required maxlength="254" autocomplete="email" value="${escapeHtml(values.email || '')}"></label>
  <label>Display name<input name="display_name" maxlength="40" value="${escapeHtml(values.display_name || '')}"></label>
  <label>Password<input name="password" type="password" required minlength="6" maxlength="72" autocomplete="new-password"></label>
  <button type="submit">Create account</button>
</form>`);
}

export function checkEmailPage(email) {
  return page('Check your email', `<p class="ok">We sent a link to ${escapeHtml(email)}. Open it to confirm your address, then sign in on the Orvane overlay.</p>
<p>No mail after a few minutes? Look in the spam folder, or sign up again with the same address to get a new link.</p>`);
}

export function signedUpPage(email) {
  return page('Account created', `<p class="ok">Account created for ${escapeHtml(email)}. You can sign in on the Orvane overlay now.</p>`);
}

export function problemPage(title, text) {
  return page(title, `<p class="error" role="alert">${escapeHtml(text)}</p><p><a href="/auth" style="color:#86efac">Back to the account page</a></p>`);
}

export function confirmedPage() {
  return page('Email confirmed', '<p class="ok">Your email address is confirmed. Sign in on the Orvane overlay with it and your password.</p>');
}
