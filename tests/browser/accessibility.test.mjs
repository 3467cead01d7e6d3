// Accessibility of the console: axe-core on every screen in both languages at desktop and phone
// width, and the whole console driven by the keyboard alone.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { employee, launchBrowser, startStack, stopStack } from './harness.mjs';
import { WAIT, audit, languages, openScreen, screens, widths } from './screens.mjs';

let stacks;
before(async () => {
  stacks = { bound: await startStack(), unbound: await startStack({ bound: false, simulator: false }) };
});
after(async () => {
  await stopStack(stacks?.bound);
  await stopStack(stacks?.unbound);
});

describe('axe-core finds no violation', () => {
  for (const language of languages) {
    test(`on any screen in ${language}, at desktop and phone width`, async () => {
      const browser = await launchBrowser({ locale: language });
      try {
        const { page } = browser;
        const found = [];
        for (const { label, width, height } of widths) {
          await page.setViewportSize({ width, height });
          for (const screen of screens) {
            await openScreen(page, screen, stacks);
            for (const v of await audit(page)) found.push(`${screen.name} (${label}): ${v}`);
          }
        }
        assert.deepEqual(found, []);
        assert.deepEqual(browser.problems, [], 'no console errors or CSP violations, the audit\'s included');
      } finally {
        await browser.close();
      }
    });
  }
});

// The focused control shows the ring that every button, link and picker shares.
function focusRing(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    const style = getComputedStyle(el);
    return {
      what: `${el.tagName.toLowerCase()}${el.id ? '#' + el.id : ''} ${Object.keys(el.dataset).join(' ')} "${(el.textContent || el.getAttribute('aria-label') || '').trim().slice(0, 30)}"`,
      ring: el.matches(':focus-visible') && style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2,
      control: el.matches('button, a[href], select, [tabindex]'),
    };
  });
}

// Presses Tab (or Shift+Tab) until the focus is on `selector`; every control passed on the way
// must show its focus ring.
async function tabTo(page, selector, key = 'Tab') {
  for (let i = 0; i < 80; i++) {
    await page.keyboard.press(key);
    const focus = await focusRing(page);
    if (focus.control) assert.ok(focus.ring, `keyboard focus on ${focus.what} is visible`);
    if (await page.evaluate((s) => document.activeElement.matches(s), selector)) return;
  }
  assert.fail(`${selector} cannot be reached with ${key}`);
}

const overlap = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

describe('the keyboard alone', () => {
  for (const { label, width, height } of widths) {
    test(`signs in, switches the language, opens every page, runs an Echo and copies (${label})`, async () => {
      const browser = await launchBrowser({ locale: 'zh-CN', viewport: { width, height } });
      try {
        const { page, context } = browser;
        await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: stacks.bound.origin });
        await page.goto(stacks.bound.origin + '/');
        await page.getByRole('heading', { name: '员工登录' }).waitFor(WAIT);
        const { keyboard } = page;

        await tabTo(page, '#language-select');
        await keyboard.press('ArrowDown');
        await page.getByRole('heading', { name: 'Employee sign-in' }).waitFor(WAIT);
        await keyboard.press('ArrowUp');
        await page.getByRole('heading', { name: '员工登录' }).waitFor(WAIT);

        await tabTo(page, '#login-zone');
        await keyboard.press('Control+A');
        await keyboard.type(employee.zone);
        await keyboard.press('Escape');
        await tabTo(page, '#login-phone');
        await keyboard.type(employee.phone);
        await tabTo(page, '#login-password');
        await keyboard.type(employee.password);
        await keyboard.press('Enter');
        await page.getByRole('heading', { name: '设备列表' }).waitFor(WAIT);
        await page.waitForSelector('[data-echo="127.0.0.2:7506"]', WAIT);

        await tabTo(page, '[data-echo="127.0.0.2:7506"]');
        await keyboard.press('Enter');
        const notice = page.locator('#notice:not(.error)');
        await notice.getByText(/Echo 成功 · \d+ ms/).waitFor(WAIT);
        const echo = page.locator('[data-echo="127.0.0.2:7506"]');
        assert.equal(await echo.evaluate((el) => el === document.activeElement), true, 'the Echo button keeps the focus');
        assert.ok(!overlap(await notice.boundingBox(), await echo.boundingBox()), 'the notice leaves the Echo button visible');

        for (const [tab, heading] of [['interfaces', '接口列表'], ['guide', '调用说明'], ['settings', '系统设置'], ['system', '系统信息'], ['devices', '设备列表']]) {
          await tabTo(page, `nav [data-page="${tab}"]`, 'Shift+Tab');
          await keyboard.press('Enter');
          await page.getByRole('heading', { name: heading }).waitFor(WAIT);
          assert.equal(await page.evaluate((t) => document.activeElement.dataset.page, tab), tab, 'the focus stays on the tab');
          assert.equal(await page.locator('nav [aria-current="page"]').count(), 1);
        }

        await tabTo(page, 'nav [data-page="interfaces"]', 'Shift+Tab');
        await keyboard.press('Space');
        await page.getByRole('heading', { name: '接口列表' }).waitFor(WAIT);
        await tabTo(page, '[data-detail="retailorder"]');
        await keyboard.press('Enter');
        await page.getByRole('heading', { name: '零售单查询' }).waitFor(WAIT);
        for (const copy of ['[data-copy-path]', '[data-copy-example]']) {
          await tabTo(page, copy);
          await keyboard.press('Enter');
          await page.locator('#notice').getByText('已复制').waitFor(WAIT);
          assert.match(await page.evaluate(() => navigator.clipboard.readText()), /\/openapi\/v1\/retailorder\/query/);
        }
        await tabTo(page, '[data-back]', 'Shift+Tab');
        await keyboard.press('Enter');
        await page.getByRole('heading', { name: '接口列表' }).waitFor(WAIT);
        assert.equal(await page.evaluate(() => document.activeElement.dataset.detail), 'retailorder', 'back to the item that was open');

        await tabTo(page, 'nav [data-page="guide"]', 'Shift+Tab');
        await keyboard.press('Enter');
        await page.getByRole('heading', { name: '调用说明' }).waitFor(WAIT);
        await tabTo(page, '[data-toggle-password="basic-password"]');
        await keyboard.press('Enter');
        assert.equal(await page.getAttribute('#basic-password', 'type'), 'text');
        await tabTo(page, '[data-copy-field="basic-password"]');
        await keyboard.press('Enter');
        await page.locator('#notice').getByText('已复制').waitFor(WAIT);
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), await page.inputValue('#basic-password'));
        await tabTo(page, '[data-copy-guide]');
        await keyboard.press('Enter');
        await page.locator('#notice').getByText('已复制').waitFor(WAIT);

        await tabTo(page, '[data-logout]:not([hidden])', 'Shift+Tab');
        await keyboard.press('Enter');
        await page.getByRole('heading', { name: '员工登录' }).waitFor(WAIT);
        assert.deepEqual(browser.problems, []);
      } finally {
        await browser.close();
      }
    });
  }
});
