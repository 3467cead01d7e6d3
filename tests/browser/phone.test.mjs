// The console on a 375 px phone: every screen fits or shows that it scrolls, every table cell can be
// read, the header stays put with one tab marked, and notices leave the buttons free.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { employee, launchBrowser, startStack, stopStack } from './harness.mjs';
import { WAIT, languages, layoutProblems, openScreen, screens } from './screens.mjs';

const phone = { width: 375, height: 760 };
const titles = {
  'zh-CN': ['设备列表', '接口列表', '调用说明', '系统设置', '系统信息'],
  en: ['Devices', 'APIs', 'Invocation guide', 'Settings', 'System'],
};

let stacks;
before(async () => {
  stacks = { bound: await startStack(), unbound: await startStack({ bound: false, simulator: false }) };
});
after(async () => {
  await stopStack(stacks?.bound);
  await stopStack(stacks?.unbound);
});

describe('at 375 px', () => {
  for (const language of languages) {
    test(`every screen fits, keeps its header and names who is signed in (${language})`, async () => {
      const browser = await launchBrowser({ locale: language, viewport: phone });
      try {
        const { page } = browser;
        const found = [];
        const headers = [];
        for (const screen of screens) {
          await openScreen(page, screen, stacks);
          for (const p of await layoutProblems(page)) found.push(`${screen.name}: ${p}`);
          if (!screen.page) continue;
          const header = await page.evaluate(() => {
            const nav = [...document.querySelectorAll('.nav button')];
            const lit = (b) => !/^rgba\(0, 0, 0, 0\)$|^transparent$/.test(getComputedStyle(b).backgroundColor);
            return {
              bottom: document.querySelector('.topbar').getBoundingClientRect().bottom + window.scrollY,
              current: nav.filter((b) => b.getAttribute('aria-current') === 'page').map((b) => b.dataset.page),
              lit: nav.filter(lit).map((b) => b.dataset.page),
              text: document.querySelector('.topbar').innerText,
            };
          });
          headers.push(`${screen.name}: ${header.bottom}px`);
          assert.deepEqual(header.current, [screen.page], `${screen.name}: the tab of the page is the one marked`);
          // The mouse is still over the tab it pressed: were the header to move, it would light up another.
          assert.deepEqual(header.lit, [screen.page], `${screen.name}: only the current tab looks marked`);
          assert.match(header.text, new RegExp(employee.name), `${screen.name}: the header names the employee`);
          for (const title of titles[language]) {
            assert.ok(!header.text.includes(title), `${screen.name}: the header does not repeat the page title "${title}"`);
          }
        }
        assert.deepEqual(found.slice(0, 30), [], `${found.length} layout problems`);
        const heights = new Set(headers.map((h) => h.split(': ')[1]));
        assert.equal(heights.size, 1, `the header ends at the same height on every page:\n${headers.join('\n')}`);
        assert.deepEqual(browser.problems, []);
      } finally {
        await browser.close();
      }
    });
  }

  test('an Echo notice fits on one line and covers no Echo button, wherever the button is', async () => {
    const browser = await launchBrowser({ locale: 'zh-CN', viewport: phone });
    try {
      const { page } = browser;
      await openScreen(page, screens.find((s) => s.name === 'devices'), stacks);
      const notice = page.locator('#notice');
      for (const key of ['127.0.0.2:7506', '127.0.0.1:7506', '127.0.0.3:7506']) {
        for (const where of ['start', 'end']) {
          await page.evaluate(() => document.getElementById('notice').hidden = true);
          const button = page.locator(`[data-echo="${key}"]`);
          await button.evaluate((el, block) => el.scrollIntoView({ block }), where);
          await button.click();
          await notice.waitFor({ state: 'visible', ...WAIT });
          await page.waitForFunction((k) => !document.querySelector(`[data-echo="${k}"]`).disabled, key, WAIT);
          const [n, b] = [await notice.boundingBox(), await button.boundingBox()];
          const apart = b.y + b.height <= n.y || n.y + n.height <= b.y || b.x + b.width <= n.x || n.x + n.width <= b.x;
          assert.ok(apart, `the notice of ${key} (button scrolled to the ${where} of the window) covers the button`);
          const text = await notice.innerText();
          if (/Echo 成功/.test(text)) {
            const lines = await notice.evaluate((el) => {
              const range = document.createRange();
              range.selectNodeContents(el);
              return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
            });
            assert.equal(lines, 1, `"${text}" is on one line`);
            assert.match(text, /\d+ ms$/);
          }
        }
      }
      assert.deepEqual(browser.problems, []);
    } finally {
      await browser.close();
    }
  });
});
