// The two views of the overlay page. The sheet hides both until start-up has
// decided; from then on exactly one carries an inline display of flex.

let loginView = null;
let chatView = null;

export function attachViews(login, chat) {
  loginView = login ?? null;
  chatView = chat ?? null;
}

export function showLoginView() {
  if (!loginView || !chatView) return;
  loginView.style.display = 'flex';
  chatView.style.display = 'none';
}

export function showChatView() {
  if (!loginView || !chatView) return;
  chatView.style.display = 'flex';
  loginView.style.display = 'none';
}
