// The two views of the overlay page. The sheet hides both until start-up has
// decided; from then on exactly one carries an inline display of flex.

let loginView = null;
let chatView = null;
const listeners = new Set();

// Called with 'login' or 'chat' whenever the switch shows a view.
export function onViewShown(listener) {
  listeners.add(listener);
}

function shown(view) {
  for (const listener of listeners) listener(view);
}

export function isChatViewShown() {
  return Boolean(chatView) && chatView.style.display === 'flex';
}

export function attachViews(login, chat) {
  loginView = login ?? null;
  chatView = chat ?? null;
}

export function showLoginView() {
  if (!loginView || !chatView) return;
  loginView.style.display = 'flex';
  chatView.style.display = 'none';
  shown('login');
}

export function showChatView() {
  if (!loginView || !chatView) return;
  chatView.style.display = 'flex';
  loginView.style.display = 'none';
  shown('chat');
}
