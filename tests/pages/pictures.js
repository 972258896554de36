// Pictures of the overlay page for people to look at (the README's come from
// here): the login view, the chat view with a few lines, the settings panel,
// and transparent mode laid over a stand-in for a game scene. They assert
// nothing and are no test; the tests check what the pictures show.
//
//   node tests/pages/pictures.js      writes test-results/pages/screenshots/*.png

import { startSuite, withOverlay } from './harness.js';

const suite = await startSuite();
const context = { name: 'pictures', signal: undefined };
try {
  await withOverlay(context, suite, async (overlay) => {
    const { page } = overlay;
    const taken = [await overlay.screenshot('login-view')];

    await overlay.showChatView();
    await page.evaluate(() => {
      const list = document.getElementById('messages');
      const line = (author, color, text) => {
        const row = document.createElement('p');
        row.className = 'msg-row msg-chat';
        const name = document.createElement('span');
        name.className = 'msg-author';
        name.textContent = `${author} `;
        if (color) name.style.color = color;
        const body = document.createElement('span');
        body.className = 'msg-text';
        body.textContent = text;
        row.append(name, body);
        list.append(row);
      };
      line('Thrallbeard', '#C69B6D', 'anyone up for a dungeon run?');
      line('Mistwalker', null, 'lfg heroic, need a healer');
      line('Sylvara', '#3FC7EB', 'selling enchants in trade');
    });
    await page.mouse.move(1, 300);
    taken.push(await overlay.screenshot('chat-view'));

    await overlay.openSettings();
    await page.evaluate(() => Promise.all(document.getElementById('overlay-settings').getAnimations().map((a) => a.finished)));
    taken.push(await overlay.screenshot('settings-panel'));

    await page.click('#overlay-transparent-toggle');
    await page.click('#overlay-settings-button');
    taken.push(await overlay.screenshotOverScene('transparent-mode'));
    for (const file of taken) console.log(file);
  });
} finally {
  await suite.stop();
}
