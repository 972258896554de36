import { currentWindow } from './host.js';

function systemLine(list, text) {
  const row = document.createElement('p');
  row.className = 'msg-row msg-system';
  row.textContent = `[system] ${text}`;
  list.append(row);
}

document.addEventListener('DOMContentLoaded', () => {
  const list = document.getElementById('messages');
  document.getElementById('overlay-exit-button')?.addEventListener('click', (event) => {
    event.preventDefault();
    currentWindow.close().catch((err) => {
      console.error('[overlay] exit button close failed:', err);
      window.close();
    });
  });
  if (list) systemLine(list, 'Overlay shell ready.');
});
