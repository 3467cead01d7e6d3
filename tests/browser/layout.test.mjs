// The device table and the texts around it, as a person sees them: no cell of the device table
// grows past two lines at desktop width, the phone cards keep labels apart from values, commands
// keep their lines whole, notices leave the end of a list readable, and both languages say the
// same things on the sign-in, sign-out and setup screens.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { employee, launchBrowser, startStack, stopStack } from './harness.mjs';
import { WAIT, languages, openScreen, screens, signIn } from './screens.mjs';

const desktop = { width: 1280, height: 860 };
const phone = { width: 375, height: 760 };
const screen = (name) => screens.find((s) => s.name === name);

// The longest kind of error a device can carry: a connection failure with the system's own text.
const longError = '设备连接失败或超时：connect 127.0.0.4:7506: No route to host (after 3 attempts over 10 seconds, last at 16:53:46)';

let stacks;
before(async () => {
  stacks = { bound: await startStack(), unbound: await startStack({ bound: false, simulator: false }) };
});
after(async () => {
  await stopStack(stacks?.bound);
  await stopStack(stacks?.unbound);
});

// The device list of the running service, with one device given the long error and one that
// never answered in the last hour.
async function withLongError(page, only) {
  await page.route('**/api/devices', async (route) => {
    const res = await route.fetch();
    const body = await res.json();
    if (body.success && Array.isArray(body.data)) {
      for (const d of body.data) {
        if (d.deviceId === 'pos-0004') d.error = longError;
        if (d.deviceId === 'pos-0003') d.health = { ...d.health, calls: 3, failures: 3, medianLatencyMs: 0, lastFailure: 'unreachable' };
      }
      if (only) body.data = body.data.filter((d) => d.deviceId === only);
    }
    await route.fulfill({ response: res, body: JSON.stringify(body) });
  });
}

async function openDevices(page, rows) {
  await openScreen(page, screen('devices'), stacks);
  await page.click('[data-refresh]');
  await page.waitForFunction((n) => document.querySelectorAll('.device-table tbody tr').length >= n, rows, WAIT);
  await page.evaluate(() => document.getElementById('notice').hidden = true);
}

// Each cell's text lines: line boxes of its text and of its inline boxes (a box cut to a number of
// lines counts as those lines), those that overlap vertically counted once.
function cellLines(page) {
  return page.evaluate(() => [...document.querySelectorAll('.device-table tbody td')].map((td) => {
    const boxes = [];
    const walk = (node) => {
      for (const child of node.childNodes) {
        if (child.nodeType === Node.TEXT_NODE && child.textContent.trim()) {
          const range = document.createRange();
          range.selectNodeContents(child);
          boxes.push(...range.getClientRects());
        } else if (child.nodeType === Node.ELEMENT_NODE) {
          const style = getComputedStyle(child);
          if (style.overflow === 'hidden' && style.webkitLineClamp !== 'none') {
            const r = child.getBoundingClientRect();
            const line = parseFloat(style.lineHeight) || parseFloat(style.fontSize) * 1.2;
            for (let top = r.top; top < r.bottom - 2; top += line) boxes.push({ top, bottom: Math.min(top + line, r.bottom) });
          } else if (child.tagName === 'svg' || child.tagName === 'BUTTON') {
            boxes.push(child.getBoundingClientRect());
          } else {
            walk(child);
          }
        }
      }
    };
    walk(td);
    const sorted = boxes.filter((b) => b.bottom - b.top > 1).sort((a, b) => a.top - b.top);
    let lines = 0;
    let bottom = -Infinity;
    for (const b of sorted) {
      if (b.top >= bottom - 2) {
        lines++;
        bottom = b.bottom;
      } else {
        bottom = Math.max(bottom, b.bottom);
      }
    }
    const column = td.cellIndex + 1;
    return { column, lines, text: td.innerText.replace(/\s+/g, ' ').slice(0, 60) };
  }));
}

describe('the device table', () => {
  for (const language of languages) {
    test(`at 1280 px no cell wraps past two lines, with a long error (${language})`, async () => {
      const browser = await launchBrowser({ locale: language, viewport: desktop });
      try {
        const { page } = browser;
        await withLongError(page);
        await openDevices(page, 5);
        const cells = await cellLines(page);
        const tall = cells.filter((c) => c.lines > 2).map((c) => `column ${c.column}: ${c.lines} lines "${c.text}"`);
        assert.deepEqual(tall, []);
        assert.equal(await page.evaluate(() => {
          const wrap = document.getElementById('device-table');
          return wrap.scrollWidth > wrap.clientWidth + 1;
        }), false, 'the table fits without scrolling sideways');
        const error = page.locator('tr', { has: page.locator('text=pos-0004') }).locator('.device-state small.device-error');
        const title = await error.getAttribute('title');
        assert.equal(title, await error.textContent(), 'a shortened error keeps its whole text as its title');
        assert.match(title, /after 3 attempts over 10 seconds, last at 16:53:46\)$/);
        // A device that never answered has no median.
        const never = await page.locator('tr', { has: page.locator('text=pos-0003') }).locator('.device-health').innerText();
        assert.doesNotMatch(never, /\b0 ms/);
        assert.match(never, /(中位响应|Median) -/);
        assert.deepEqual(browser.problems, []);
      } finally {
        await browser.close();
      }
    });
  }

  test('at 375 px the last hour sits beside its label, as the other values do', async () => {
    const browser = await launchBrowser({ locale: 'en', viewport: phone });
    try {
      const { page } = browser;
      await withLongError(page);
      await openDevices(page, 5);
      const overlaps = await page.evaluate(() => [...document.querySelectorAll('.device-table td[data-label]')].map((td) => {
        const value = td.firstElementChild || td;
        const label = getComputedStyle(td, '::before');
        return {
          label: td.dataset.label,
          apart: td.firstElementChild ? value.getBoundingClientRect().left - td.getBoundingClientRect().left >= parseFloat(label.minWidth) : true,
          flex: getComputedStyle(td).display === 'flex',
        };
      }).filter((c) => !c.apart || !c.flex));
      assert.deepEqual(overlaps, []);
      assert.deepEqual(browser.problems, []);
    } finally {
      await browser.close();
    }
  });

  test('at 375 px the refresh notice leaves the last row of a short list free', async () => {
    const browser = await launchBrowser({ locale: 'zh-CN', viewport: phone });
    try {
      const { page } = browser;
      await withLongError(page, 'pos-0001');
      await openScreen(page, screen('devices'), stacks);
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.click('[data-refresh]');
      const notice = page.locator('#notice');
      await notice.waitFor({ state: 'visible', ...WAIT });
      const [n, row] = [await notice.boundingBox(), await page.locator('.device-table tbody tr').last().boundingBox()];
      const apart = row.y + row.height <= n.y || n.y + n.height <= row.y;
      assert.ok(apart, `the notice (${Math.round(n.y)} to ${Math.round(n.y + n.height)}) covers the last row (${Math.round(row.y)} to ${Math.round(row.y + row.height)})`);
      assert.deepEqual(browser.problems, []);
    } finally {
      await browser.close();
    }
  });
});

describe('texts', () => {
  test('at 375 px a command example keeps every line whole and says that it scrolls', async () => {
    const browser = await launchBrowser({ locale: 'zh-CN', viewport: phone });
    try {
      const { page } = browser;
      for (const name of ['guide', 'reference retailorder', 'unbound']) {
        await openScreen(page, screen(name), stacks);
        const blocks = await page.evaluate(() => [...document.querySelectorAll('pre.command')].map((pre) => {
          const range = document.createRange();
          range.selectNodeContents(pre);
          const tops = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
          return { lines: pre.textContent.split('\n').length, shown: tops.size, text: pre.textContent.slice(0, 40),
            marked: pre.scrollWidth <= pre.clientWidth + 1 || (pre.classList.contains('scrolls') && pre.tabIndex === 0) };
        }));
        assert.ok(blocks.length > 0, `${name} has a command`);
        assert.equal(await page.locator('i[data-lucide]').count(), 0, `${name}: every icon is drawn`);
        for (const b of blocks) {
          assert.equal(b.shown, b.lines, `${name}: "${b.text}" shows ${b.lines} lines`);
          assert.ok(b.marked, `${name}: "${b.text}" scrolls and says so`);
        }
      }
      assert.deepEqual(browser.problems, []);
    } finally {
      await browser.close();
    }
  });

  test('the Chinese screens have no English labels, the setup screen leads with -from-pos, and no screen asks for /favicon.ico', async () => {
    const browser = await launchBrowser({ locale: 'zh-CN', viewport: desktop });
    try {
      const { page } = browser;
      const asked = [];
      page.on('request', (req) => asked.push(new URL(req.url()).pathname));
      await openScreen(page, screen('unbound'), stacks);
      const text = await page.locator('#app').innerText();
      assert.doesNotMatch(text, /SETUP/);
      const commands = await page.locator('pre').allTextContents();
      assert.equal(commands[0], 'tavo-openapi-bind -from-pos');
      assert.ok(commands.some((c) => c.includes('runuser -u tavo-openapi -- tavo-openapi-bind -from-pos')), 'the Debian form');
      assert.ok(commands.some((c) => c.includes('tavo-openapi-bind.exe -from-pos')), 'the Windows form');
      await openScreen(page, screen('sign-in'), stacks);
      assert.doesNotMatch(await page.locator('#app').innerText(), /SIGN IN/);
      assert.ok(!asked.includes('/favicon.ico'), 'the page names its icon, so /favicon.ico is never asked for');
      assert.deepEqual(browser.problems, []);
    } finally {
      await browser.close();
    }
  });

  test('a wrong password gives the same reason in both languages', async () => {
    const browser = await launchBrowser({ locale: 'zh-CN', viewport: desktop });
    try {
      const { page } = browser;
      const said = {};
      for (const language of languages) {
        await openScreen(page, screen('sign-in'), stacks);
        await page.selectOption('#language-select', language);
        await page.waitForFunction((l) => document.documentElement.lang === l, language, WAIT);
        await signIn(page, { ...employee, password: 'wrong-password' });
        const alert = page.locator('#login-form [role="alert"]');
        await alert.waitFor({ state: 'visible', ...WAIT });
        said[language] = await alert.textContent();
      }
      const zh = said['zh-CN'].match(/^员工登录失败：(.+)$/);
      assert.ok(zh, said['zh-CN']);
      const en = said.en.match(/^Employee sign-in failed: (.+)$/);
      assert.ok(en, said.en);
      assert.match(en[1], /password/i, `"${said.en}" gives the reason of "${said['zh-CN']}"`);
      await page.selectOption('#language-select', 'zh-CN');
      assert.deepEqual(browser.problems, []);
    } finally {
      await browser.close();
    }
  });

  test('the guide lists the online display codes and points to its own form; a sign-out says the OpenAPI goes on', async () => {
    const browser = await launchBrowser({ locale: 'zh-CN', viewport: desktop });
    try {
      const { page } = browser;
      await openDevices(page, 5);
      await page.click('nav [data-page="guide"]');
      await page.waitForSelector('#basic-form', WAIT);
      const section = page.locator('section', { has: page.getByRole('heading', { name: 'x-device-code 设备选择' }) });
      assert.match(await section.innerText(), /本店在线设备的显示编号：01、02/);
      const auth = await page.locator('section', { has: page.getByRole('heading', { name: '必填请求头' }) }).innerText();
      assert.doesNotMatch(auth, /见调用说明页面/);
      await page.locator('[data-logout]:visible').first().click();
      await page.waitForSelector('#login-form', WAIT);
      assert.match(await page.locator('#notice').innerText(), /OpenAPI 仍使用已保存的员工凭据/);
      assert.deepEqual(browser.problems, []);
    } finally {
      await browser.close();
    }
  });
});
