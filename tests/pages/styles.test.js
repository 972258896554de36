// The style sheet's rules for the states that decide what the player sees:
// transparent mode against hover, focus and the resize lock, the lock itself,
// short windows, the disabled sign-in button and a long channel label. Each
// is checked as what the rule does, a look that changes or holds from one
// state to the next, and not as a copy of the sheet's values, so a restyle
// that keeps the rules keeps these tests green.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, withOverlay } from './harness.js';

let suite;
before(async () => {
  suite = await startSuite();
});
after(async () => {
  await suite?.stop();
});

// The computed values of `properties` of the first element matching
// `selector`, once the transitions and animations that end have run their
// course: the look of a state, not a moment of the change into it.
function look(page, selector, properties, pseudo = null) {
  return page.evaluate(
    async ([sel, props, pse]) => {
      const element = document.querySelector(sel);
      if (!element) throw new Error(`no element ${sel}`);
      const ending = element.getAnimations({ subtree: true }).filter((a) => a.effect?.getComputedTiming().endTime !== Infinity);
      await Promise.all(ending.map((a) => a.finished.catch(() => {})));
      const style = getComputedStyle(element, pse);
      return Object.fromEntries(props.map((p) => [p, style.getPropertyValue(p)]));
    },
    [selector, properties, pseudo],
  );
}

const alpha = (colour) => {
  const parts = /rgba?\(([^)]*)\)/.exec(colour)?.[1].split(',') ?? [];
  return parts.length === 4 ? Number(parts[3]) : 1;
};

// The vertical move of a transform ("none" moves nothing).
const lift = (transform) => (transform === 'none' ? 0 : Number(/matrix\(([^)]*)\)/.exec(transform)[1].split(',')[5]));

const pixels = (value) => value.split(' ').reduce((sum, part) => sum + parseFloat(part), 0);

async function hoverShell(page) {
  const box = await page.locator('#messages').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
}

async function unhover(page) {
  // Outside the window's page area nothing is hovered.
  await page.mouse.move(-10, -10);
}

async function setState(page, { transparent, locked }) {
  await page.evaluate(
    ([t, l]) => {
      document.getElementById('overlay-transparent-checkbox').checked = t;
      document.body.setAttribute('data-resize-locked', l ? '1' : '0');
    },
    [transparent, locked],
  );
}

test('styles: hovering brightens the shell and its handle, except under the resize lock and in transparent mode, whose looks win', async (t) => {
  const states = {
    plain: { transparent: false, locked: false },
    locked: { transparent: false, locked: true },
    transparent: { transparent: true, locked: false },
    'transparent and locked': { transparent: true, locked: true },
  };
  await withOverlay(t, suite, async (overlay) => {
    const { page } = overlay;
    await overlay.showChatView();
    const looks = {};
    for (const [name, state] of Object.entries(states)) {
      looks[name] = {};
      for (const hovered of [false, true]) {
        await setState(page, state);
        if (hovered) await hoverShell(page);
        else await unhover(page);
        looks[name][hovered ? 'hovered' : 'still'] = {
          shell: await look(page, '.overlay-shell', ['border-top-color', 'box-shadow']),
          handle: await look(page, '.overlay-resize-handle', ['display', 'opacity']),
        };
      }
    }
    const { plain, locked, transparent } = looks;
    const both = looks['transparent and locked'];

    assert.notEqual(plain.hovered.shell['border-top-color'], plain.still.shell['border-top-color'], 'plain: the border brightens');
    assert.ok(Number(plain.hovered.handle.opacity) > Number(plain.still.handle.opacity), 'plain: the handle brightens');
    assert.notEqual(plain.still.handle.display, 'none', 'plain: the handle is shown');

    for (const seen of [locked.still, locked.hovered]) {
      assert.equal(seen.handle.display, 'none', 'locked: no handle');
      assert.equal(alpha(seen.shell['border-top-color']), 0, 'locked: a see-through border');
    }
    assert.deepEqual(locked.hovered.shell, locked.still.shell, 'locked: hovering changes nothing');
    assert.notEqual(locked.still.shell['box-shadow'], plain.still.shell['box-shadow'], 'locked: a shadow of its own');

    assert.notDeepEqual(transparent.still.shell, plain.still.shell, 'transparent: a border and shadow of its own');
    assert.deepEqual(transparent.hovered, transparent.still, 'transparent: hovering changes nothing');
    assert.notEqual(transparent.still.handle.display, 'none', 'transparent: the handle is shown');

    assert.deepEqual(both.still.shell, transparent.still.shell, "transparent and locked: the mode's border and shadow");
    assert.deepEqual(both.hovered.shell, transparent.still.shell, "transparent and locked, hovered: the mode's border and shadow");
    assert.equal(both.still.handle.display, 'none', 'transparent and locked: no handle');
  });
});

test('styles: in transparent mode what lies behind the window shows through the header, the list and the composer, also hovered and while typing; without it, nothing does', async (t) => {
  await withOverlay(t, suite, async (overlay) => {
    const { page } = overlay;
    await overlay.showChatView();
    // Small patches of plain background: the header between its title and
    // its buttons, the middle of the (empty) message list, and the
    // composer's padding.
    const patches = await page.evaluate(() => {
      const box = (selector) => document.querySelector(selector).getBoundingClientRect();
      const header = box('.overlay-header');
      const title = box('.overlay-title');
      const actions = box('.overlay-header-actions');
      const list = box('#messages');
      const composer = box('.overlay-composer');
      const gap = (title.right + actions.left) / 2;
      return [
        { label: 'header', clip: { x: gap - 3, y: header.y + header.height / 2 - 3, width: 6, height: 6 } },
        { label: 'message list', clip: { x: list.x + list.width / 2 - 20, y: list.y + list.height / 2 - 10, width: 40, height: 20 } },
        { label: 'composer', clip: { x: composer.x + 2, y: composer.y + 2, width: 4, height: 4 } },
      ];
    });
    // Two scenes behind the window; a patch that is the same over both hides them.
    const over = async (scene) => {
      await page.evaluate((colour) => {
        document.documentElement.style.background = colour;
      }, scene);
      await look(page, '.overlay-shell', []);
      return Promise.all(patches.map(({ clip }) => page.screenshot({ clip, animations: 'disabled' })));
    };
    const cases = [
      { label: 'opaque', transparent: false, seeThrough: false },
      { label: 'transparent', transparent: true, seeThrough: true },
      { label: 'transparent, hovered and typing', transparent: true, hover: true, seeThrough: true },
    ];
    const seen = {};
    for (const c of cases) {
      await setState(page, { transparent: c.transparent, locked: false });
      if (c.hover) {
        await hoverShell(page);
        await page.focus('#composer-input');
      } else {
        await unhover(page);
      }
      const [red, blue] = [await over('#c0392b'), await over('#2471a3')];
      patches.forEach(({ label }, i) => {
        assert.equal(!red[i].equals(blue[i]), c.seeThrough, `${c.label}: the ${label} ${c.seeThrough ? 'shows' : 'hides'} the scene`);
      });
      seen[c.label] = red;
    }
    // The mode's look wins over hover and focus: they change none of it.
    patches.forEach(({ label }, i) => {
      assert.ok(seen['transparent, hovered and typing'][i].equals(seen.transparent[i]), `transparent: hovered and typing change the ${label}`);
    });
  });
});

test('styles: a window 400px high or less gets the compact paddings', async (t) => {
  const spacing = {};
  for (const height of [400, 401]) {
    await withOverlay(t, suite, { viewport: { width: 420, height } }, async (overlay) => {
      await overlay.openSettings();
      const { page } = overlay;
      spacing[height] = {
        header: pixels((await look(page, '.overlay-header', ['padding'])).padding),
        main: pixels((await look(page, '.overlay-main', ['padding'])).padding),
        settings: pixels(Object.values(await look(page, '.overlay-settings', ['padding', 'row-gap'])).join(' ')),
      };
    });
  }
  for (const region of Object.keys(spacing[400])) {
    assert.ok(spacing[400][region] < spacing[401][region], `${region}: ${spacing[400][region]}px at 400, ${spacing[401][region]}px at 401`);
  }
});

test('styles: the sign-in button lifts and shows its sheen on hover, and disabled does neither', async (t) => {
  await withOverlay(t, suite, async (overlay) => {
    const { page } = overlay;
    const submit = '.overlay-login-submit';
    const lookOf = async () => ({
      button: await look(page, submit, ['transform', 'box-shadow', 'opacity', 'cursor']),
      sheen: (await look(page, submit, ['opacity'], '::before')).opacity,
    });
    const states = {};
    for (const disabled of [false, true]) {
      await page.evaluate((d) => {
        document.querySelector('.overlay-login-submit').disabled = d;
      }, disabled);
      await unhover(page);
      const still = await lookOf();
      await page.hover(submit, { force: true });
      states[disabled ? 'disabled' : 'enabled'] = { still, hovered: await lookOf() };
    }
    const { enabled, disabled } = states;
    assert.ok(lift(enabled.hovered.button.transform) < lift(enabled.still.button.transform), 'enabled: it lifts');
    assert.ok(Number(enabled.hovered.sheen) > Number(enabled.still.sheen), 'enabled: the sheen shows');
    assert.deepEqual(disabled.hovered, disabled.still, 'disabled: hovering changes nothing');
    assert.ok(Number(disabled.still.button.opacity) < Number(enabled.still.button.opacity), 'disabled: dimmed');
    assert.equal(disabled.still.button.cursor, 'not-allowed');

    // The empty error line keeps the room of a line, so an error moves nothing.
    const height = () => page.locator('#login-error').evaluate((line) => line.getBoundingClientRect().height);
    const empty = await height();
    await page.evaluate(() => {
      document.getElementById('login-error').textContent = 'Invalid login credentials';
    });
    assert.equal(empty, await height());
  });
});

test("styles: a long channel label stays in the selector's box, on one line and cut with an ellipsis", async (t) => {
  await withOverlay(t, suite, async (overlay) => {
    const { page } = overlay;
    await overlay.showChatView();
    const box = () => page.locator('#channel-select').boundingBox();
    const short = await box();
    await page.evaluate(() => {
      document.querySelector('#channel-select option:checked').textContent = 'World of Warcraft · Global · a label far too long';
    });
    assert.deepEqual(await box(), short);
    assert.equal((await look(page, '#channel-select', ['text-overflow']))['text-overflow'], 'ellipsis');
  });
});
