// Fixtures and page steps shared by the player-interaction tests: players and
// messages written straight into the stand-in's database, feed rows altered on
// their way to the page (for values the typed columns cannot hold), and the
// clicks that open the player menu and the profile card.

import { randomUUID } from 'node:crypto';

// A player of its own, confirmed (so their profile is public), with the
// given profile columns; returns its id.
export async function fixturePlayer(stack, columns = {}) {
  const id = randomUUID();
  await stack.db.query(`INSERT INTO auth.users (id, email, encrypted_password, email_confirmed_at) VALUES ($1, $2, 'x', now())`, [
    id,
    `player-${id.slice(0, 8)}@example.test`,
  ]);
  const names = Object.keys(columns);
  if (names.length > 0) {
    await stack.db.query(
      `UPDATE public.profiles SET ${names.map((n, i) => `${n} = $${i + 2}`).join(', ')} WHERE id = $1`,
      [id, ...names.map((n) => columns[n])],
    );
  }
  return id;
}

// A published message in #global, as the website publishes an approved one.
export async function fixtureMessage(stack, userId, content = `line ${randomUUID().slice(0, 8)}`) {
  const { rows } = await stack.db.query(
    `INSERT INTO public.messages (channel, content, user_id) VALUES ('global', $1, $2) RETURNING id`,
    [content, userId],
  );
  return { id: Number(rows[0].id), content };
}

export async function blockRows(stack, blocker, blocked) {
  const { rows } = await stack.db.query(
    'SELECT blocker_id, blocked_id FROM public.user_blocks WHERE blocker_id = $1 AND blocked_id = $2',
    [blocker, blocked],
  );
  return rows;
}

// Rewrites feed rows on their way to the page: `edits` maps a message's
// content to the columns to put over its row (run before the first load).
export async function editFeedRows(page, edits) {
  await page.route('**/rest/v1/message_feed*', async (route) => {
    const response = await route.fetch();
    let body = await response.json().catch(() => null);
    const edit = (row) => (row && edits[row.content] ? { ...row, ...edits[row.content] } : row);
    if (Array.isArray(body)) body = body.map(edit);
    else body = edit(body);
    await route.fulfill({ response, body: JSON.stringify(body) });
  });
}

const authorOf = (page, content) =>
  page.locator('#messages .msg-chat').filter({ has: page.locator('.msg-text', { hasText: content }) }).locator('.msg-author');

// Waits for the line and clicks its author name; returns the name's box.
export async function clickAuthor(overlay, content) {
  const author = authorOf(overlay.page, content);
  await author.waitFor({ timeout: 20000 });
  await author.scrollIntoViewIfNeeded();
  await author.click();
  return author.evaluate((node) => {
    const box = node.getBoundingClientRect();
    return { x: box.left + box.width / 2, y: box.bottom };
  });
}

// Puts the author name of a line at a viewport point (its top left corner),
// so a real click on it opens the pop-ups from there; returns its anchor.
export async function placeAuthor(page, content, left, top) {
  const author = authorOf(page, content);
  await author.waitFor({ timeout: 20000 });
  return author.evaluate(
    (node, [x, y]) => {
      // A line contains its own layout and paint, which would make it the box
      // a fixed name is placed in: let the name out to the viewport.
      node.closest('.msg-row')?.style.setProperty('contain', 'none');
      Object.assign(node.style, { position: 'fixed', left: `${x}px`, top: `${y}px`, zIndex: '1' });
      const box = node.getBoundingClientRect();
      return { x: box.left + box.width / 2, y: box.bottom };
    },
    [left, top],
  );
}

export function menuState(page) {
  return page.evaluate(() => {
    const menu = document.getElementById('orvane-user-menu');
    if (!menu) return null;
    const block = [...menu.querySelectorAll('button')].find((b) => /block user/i.test(b.textContent));
    return {
      shown: menu.style.display === 'block',
      name: menu.firstElementChild?.firstElementChild?.textContent ?? null,
      entries: [...menu.querySelectorAll('button')].map((b) => b.textContent),
      block: block ? { label: block.textContent, state: block.dataset.blockState ?? null, disabled: block.disabled } : null,
      left: menu.style.left,
      top: menu.style.top,
    };
  });
}

export function cardState(page) {
  return page.evaluate(() => {
    const card = document.getElementById('orvane-profile-card');
    if (!card) return null;
    return {
      shown: card.style.display === 'block',
      lines: [...card.querySelectorAll('span, div')]
        .filter((node) => node.children.length === 0 && node.textContent !== '')
        .map((node) => node.textContent),
      button: card.querySelector('button')?.textContent ?? null,
      left: card.style.left,
      top: card.style.top,
    };
  });
}

export async function openMenu(overlay, content) {
  const anchor = await clickAuthor(overlay, content);
  await overlay.waitFor(async () => (await menuState(overlay.page))?.shown, 'the player menu');
  return anchor;
}

// Opens the card from the menu, with no pop-up left over from before (an open
// card lies above the menu and would take the click).
export async function openCard(overlay, content) {
  await overlay.page.keyboard.press('Escape');
  await openMenu(overlay, content);
  await overlay.page.locator('#orvane-user-menu button', { hasText: 'View Profile' }).click();
  await overlay.waitFor(async () => (await cardState(overlay.page))?.shown, 'the profile card');
  return cardState(overlay.page);
}

// Waits until the pop-ups' entrance animation has ended, for pictures.
export function settled(page) {
  return page.waitForFunction(() =>
    document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().iterations === Infinity),
  );
}
