// The management console in a real headless Chromium, against the built service and the simulator.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { after, before, describe, test } from 'node:test';
import {
  apiLogin, employee, launchBrowser, serviceHas, startStack, stopStack, store,
} from './harness.mjs';

const WAIT = { timeout: 15000 };

// Which endpoints the service answers; tests of endpoints it lacks are skipped and say why.
const probe = await startStack();
const hasCountries = await serviceHas(probe, 'GET', '/api/login/countries');
const hasLogin = await serviceHas(probe, 'POST', '/api/login', {});
let hasWorkspace = false;
if (hasLogin) {
  const cookie = await apiLogin(probe);
  const get = (p) => fetch(probe.origin + p, { headers: { Cookie: cookie } }).then((r) => r.json());
  const [devices, interfaces] = await Promise.all([get('/api/devices'), get('/api/interfaces')]);
  hasWorkspace = devices.success === true && interfaces.success === true;
  await fetch(probe.origin + '/api/logout', { method: 'POST', headers: { Cookie: cookie } });
}
await stopStack(probe);

const needLogin = hasLogin ? false : 'the service does not answer POST /api/login yet';
const needCountries = hasCountries ? false : 'the service does not answer GET /api/login/countries yet';
const needWorkspace = needLogin || (hasWorkspace ? false : 'the service does not answer /api/devices and /api/interfaces yet');

function assertClean(browser) {
  assert.deepEqual(browser.problems, [], 'no console errors, failed assets or CSP violations');
}

async function signIn(page, who = employee) {
  await page.fill('#login-zone', who.zone);
  await page.fill('#login-phone', who.phone);
  await page.fill('#login-password', who.password);
  await page.click('#login-form button[type="submit"]');
}

const visibleText = (page) => page.evaluate(() => document.body.innerText);

// Lines of an English page that still hold Chinese, apart from run-time values and the picker's own name.
async function untranslated(page) {
  const text = (await visibleText(page)).replaceAll(store.name, '').replaceAll(employee.name, '').replace(/中文|语言/g, '');
  return text.split('\n').filter((line) => /\p{Script=Han}/u.test(line));
}

describe('without a store binding', () => {
  let stack;
  let browser;
  before(async () => {
    stack = await startStack({ bound: false, simulator: false });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await stopStack(stack);
  });

  test('the page loads under the strict policy and explains how to bind, in both languages', async () => {
    const { page } = browser;
    const res = await page.goto(stack.origin + '/');
    assert.match(res.headers()['content-security-policy'], /script-src 'self'; style-src 'self'/);
    const markup = await res.text();
    assert.doesNotMatch(markup, /<script>|<style|\sstyle=|\son[a-z]+=/i, 'no inline script or style');
    await page.getByRole('heading', { name: '服务尚未绑定门店' }).waitFor(WAIT);
    assert.match(await visibleText(page), /tavo-openapi-bind -tenant/);
    assert.ok((await page.locator('#app svg').count()) > 0, 'icons are drawn');
    for (const [file, type] of [['style.css', /text\/css/], ['i18n.js', /javascript/], ['lucide.min.js', /javascript/],
      ['LUCIDE-LICENSE.txt', /text\/plain/]]) {
      const asset = await page.request.get(`${stack.origin}/assets/${file}`);
      assert.equal(asset.status(), 200, file);
      assert.match(asset.headers()['content-type'], type, file);
    }
    await page.selectOption('#language-select', 'en');
    await page.getByRole('heading', { name: 'This service is not bound to a store yet' }).waitFor(WAIT);
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    assert.match(await visibleText(page), /<tenant>/);
    await page.reload();
    await page.getByRole('heading', { name: 'This service is not bound to a store yet' }).waitFor(WAIT);
    await page.selectOption('#language-select', 'zh-CN');
    await page.getByRole('heading', { name: '服务尚未绑定门店' }).waitFor(WAIT);
    assertClean(browser);
  });
});

describe('over HTTPS', () => {
  let stack;
  let browser;
  before(async () => {
    stack = await startStack({ https: true });
    browser = await launchBrowser({ trustSPKI: stack.spki });
  });
  after(async () => {
    await browser?.close();
    await stopStack(stack);
  });

  test('the employee signs in with the self-signed certificate and gets a Secure cookie', { skip: needLogin }, async () => {
    const { page, context } = browser;
    await page.goto(stack.httpsOrigin + '/');
    await page.getByRole('heading', { name: '员工登录' }).waitFor(WAIT);
    await signIn(page);
    await page.getByRole('heading', { name: '设备列表' }).waitFor(WAIT);
    const cookies = await context.cookies(stack.httpsOrigin);
    assert.ok(cookies.length > 0, 'a session cookie is set');
    for (const c of cookies) {
      assert.equal(c.secure, true, `${c.name} is Secure`);
      assert.equal(c.httpOnly, true, `${c.name} is HttpOnly`);
    }
    assertClean(browser);
  });
});

describe('bound to a store', () => {
  let stack;
  let browser;
  before(async () => {
    stack = await startStack();
    browser = await launchBrowser();
    await browser.page.goto(stack.origin + '/');
    await browser.page.getByRole('heading', { name: '员工登录' }).waitFor(WAIT);
  });
  after(async () => {
    await browser?.close();
    await stopStack(stack);
  });

  test('the sign-in screen names the store and labels every input', async () => {
    const { page } = browser;
    const text = await visibleText(page);
    assert.match(text, new RegExp(store.name));
    assert.match(text, new RegExp(`租户 ${store.tenant} · 门店 ${store.code}`));
    for (const id of ['login-zone', 'login-phone', 'login-password']) {
      const name = await page.locator(`#${id}`).evaluate((el) => el.labels.length > 0 || el.hasAttribute('aria-label'));
      assert.ok(name, `#${id} has a label`);
    }
    assertClean(browser);
  });

  test('the language switch keeps a half-filled sign-in form, both ways', async () => {
    const { page } = browser;
    await page.fill('#login-zone', '+593');
    await page.fill('#login-phone', '0991234567');
    await page.fill('#login-password', 'half typed');
    await page.selectOption('#language-select', 'en');
    await page.getByRole('heading', { name: 'Employee sign-in' }).waitFor(WAIT);
    assert.equal(await page.inputValue('#login-zone'), '+593');
    assert.equal(await page.inputValue('#login-phone'), '0991234567');
    assert.equal(await page.inputValue('#login-password'), 'half typed');
    assert.match(await visibleText(page), /Tenant demo · Store S1001/);
    assert.deepEqual(await untranslated(page), []);
    await page.selectOption('#language-select', 'zh-CN');
    await page.getByRole('heading', { name: '员工登录' }).waitFor(WAIT);
    assert.equal(await page.inputValue('#login-phone'), '0991234567');
    assert.equal(await page.inputValue('#login-password'), 'half typed');
    assertClean(browser);
  });

  test('the calling-code combobox works from the keyboard and offers codes typed by hand', async () => {
    const { page } = browser;
    await page.fill('#login-zone', '');
    await page.focus('#login-zone');
    await page.keyboard.type('999');
    const options = page.locator('#zone-options [role="option"]');
    assert.equal(await options.last().textContent(), '+999');
    await page.keyboard.press('ArrowUp');
    assert.equal(await page.getAttribute('#login-zone', 'aria-activedescendant'), await options.last().getAttribute('id'));
    await page.keyboard.press('Enter');
    assert.equal(await page.inputValue('#login-zone'), '+999');
    assert.equal(await page.isHidden('#zone-options'), true);
    await page.fill('#login-zone', '');
    await page.keyboard.type('0');
    assert.equal(await options.count(), hasCountries ? 0 : 0, 'a code beginning with 0 is not offered');
    await page.keyboard.press('Escape');
    assert.equal(await page.isHidden('#zone-options'), true);
    await page.fill('#login-zone', '+86');
    assertClean(browser);
  });

  test('the account history keeps ten valid accounts per store and survives damaged storage', async () => {
    const { page } = browser;
    const key = `tavo.login-history:${store.tenant}:${store.id}`;
    const stored = await page.evaluate(({ key, bindingOf }) => {
      localStorage.removeItem(key);
      for (let i = 0; i <= 10; i++) window.tavoLogin.save(bindingOf, '+86', `1380000000${i}`.slice(-11));
      window.tavoLogin.save(bindingOf, '+86', '13800000005');
      window.tavoLogin.save({ tenant: 'other', store: { id: 'x' } }, '+1', '5550100');
      return JSON.parse(localStorage.getItem(key));
    }, { key, bindingOf: { tenant: store.tenant, store: { id: store.id } } });
    assert.equal(stored.length, 10, 'the eleventh account pushes the oldest out');
    assert.deepEqual(stored[0], { zone: '+86', phone: '13800000005' }, 'a saved account moves to the top');
    assert.equal(stored.filter((e) => e.phone === '13800000005').length, 1);
    assert.ok(!stored.some((e) => e.phone === '13800000000'));

    await page.evaluate((key) => localStorage.setItem(key, JSON.stringify(
      [{ zone: '0', phone: '13800000001' }, { zone: '+86', phone: '12' }, 'x', { zone: '+593', phone: '0991234567', password: 'p' }],
    )), key);
    await page.reload();
    await page.getByRole('heading', { name: '员工登录' }).waitFor(WAIT);
    assert.equal(await page.inputValue('#login-zone'), '+593', 'invalid entries are skipped');
    assert.equal(await page.inputValue('#login-phone'), '0991234567');
    await page.click('#phone-toggle');
    assert.deepEqual(await page.locator('#phone-options [role="option"]').allTextContents(), ['+593 0991234567']);
    await page.fill('#login-password', 'typed');
    await page.click('#phone-options [role="option"]');
    assert.equal(await page.inputValue('#login-password'), '', 'choosing a saved account empties the password');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'login-password');

    await page.evaluate((key) => localStorage.setItem(key, '{"zone":"+86","phone":"13800000001"}'), key);
    await page.reload();
    await page.getByRole('heading', { name: '员工登录' }).waitFor(WAIT);
    assert.equal(await page.inputValue('#login-phone'), '', 'a history that is not a list is empty');
    await page.click('#phone-toggle');
    assert.equal(await page.locator('#phone-options').innerText(), '暂无匹配账号');
    await page.evaluate((key) => localStorage.removeItem(key), key);
    await page.reload();
    await page.getByRole('heading', { name: '员工登录' }).waitFor(WAIT);
    assertClean(browser);
  });

  test('the calling codes come from the service', { skip: needCountries }, async () => {
    const { page } = browser;
    await page.click('#zone-toggle');
    const codes = await page.locator('#zone-options [role="option"]').allTextContents();
    assert.deepEqual(codes, ['+1', '+34', '+44', '+86', '+593']);
    await page.keyboard.press('Escape');
    assertClean(browser);
  });

  test('a refused sign-in stays on the form and shows why', { skip: needLogin }, async () => {
    const { page } = browser;
    await signIn(page, { ...employee, password: 'wrong-password' });
    const alert = page.locator('#login-form [role="alert"]');
    await alert.waitFor({ state: 'visible', ...WAIT });
    assert.match(await alert.textContent(), /员工登录失败/);
    assert.equal(await page.inputValue('#login-phone'), employee.phone);
    assert.equal(await page.isVisible('#login-form'), true);
    assertClean(browser);
  });

  test('a sign-in opens the device list, which searches, echoes and refreshes', { skip: needWorkspace }, async () => {
    const { page } = browser;
    await signIn(page);
    await page.getByRole('heading', { name: '设备列表' }).waitFor(WAIT);
    assert.match(await visibleText(page), new RegExp(employee.name));
    await page.click('[data-refresh]');
    await page.getByText('设备列表已刷新').waitFor(WAIT);
    const rows = page.locator('.device-table tbody tr');
    await page.waitForFunction(() => document.querySelectorAll('.device-table tbody tr').length === 5, null, WAIT);
    const summary = await page.locator('#device-summary').innerText();
    assert.match(summary.replace(/\s+/g, ' '), /发现设备 5 在线 2 离线 3/);
    assert.match(await rows.first().innerText(), /待确认/, 'a device without display code comes first, to be confirmed');
    assert.match(await page.locator('.device-table').innerText(), /POS 尚未就绪/);

    await page.fill('#device-search', '127.0.0.2');
    assert.equal(await rows.count(), 1);
    assert.match(await rows.first().innerText(), /02/);
    await page.fill('#device-search', 'POS-0004');
    assert.equal(await rows.count(), 1, 'the search ignores letter case');
    await page.fill('#device-search', 'nothing-like-this');
    await page.getByText('没有匹配的设备').waitFor(WAIT);
    await page.fill('#device-search', '');
    assert.equal(await rows.count(), 5);

    await page.click('[data-echo="127.0.0.2:7506"]');
    await page.locator('#notice:not(.error)').getByText(/Echo 成功 · \d+ ms/).waitFor(WAIT);
    await page.click('[data-echo="127.0.0.3:7506"]');
    await page.locator('#notice.error').getByText(/不匹配/).waitFor(WAIT);
    // Each device's last hour: its calls, and the last failure with its reason.
    const third = page.locator('.device-table tbody tr', { hasText: '127.0.0.3:7506' });
    await third.getByText(/最近失败 .* · 设备身份不匹配/).waitFor(WAIT);
    assert.match(await third.innerText(), /调用次数 \d+ · 失败次数 [1-9]\d* · 中位响应 \d+ ms/);
    assertClean(browser);
  });

  test('the interface list opens a reference page with its example', { skip: needWorkspace }, async () => {
    const { page } = browser;
    await page.click('nav [data-page="interfaces"]');
    await page.getByRole('heading', { name: '接口列表' }).waitFor(WAIT);
    assert.match(await visibleText(page), /已开放 6 个查询接口/);
    assert.equal(await page.locator('.api-item').count(), 6);
    await page.click('[data-detail="retailorder"]');
    await page.getByRole('heading', { name: '零售单查询' }).waitFor(WAIT);
    const text = await visibleText(page);
    assert.match(text, /常用条件与排序/);
    assert.match(text, new RegExp(`curl -X POST '${stack.origin}/openapi/v1/retailorder/query'`));
    assert.match(text, /-u 'admin:<密码>'/);
    await page.click('[data-back]');
    await page.getByRole('heading', { name: '接口列表' }).waitFor(WAIT);
    await page.selectOption('#language-select', 'en');
    await page.getByRole('heading', { name: 'APIs' }).waitFor(WAIT);
    assert.match(await visibleText(page), /Available: 6 query APIs/);
    assert.deepEqual(await untranslated(page), []);
    for (const id of ['company', 'keyaccount', 'retailorder', 'retailorder-get', 'retailreturn', 'retailtransaction']) {
      await page.click(`[data-detail="${id}"]`);
      await page.locator('.api-detail').waitFor(WAIT);
      assert.deepEqual(await untranslated(page), [], `the reference page of ${id} is all English`);
      await page.click('[data-back]');
    }
    for (const p of ['guide', 'settings', 'devices']) {
      await page.click(`nav [data-page="${p}"]`);
      await page.locator(`nav [data-page="${p}"].active`).waitFor(WAIT);
      assert.deepEqual(await untranslated(page), [], `the ${p} page is all English`);
    }
    await page.click('nav [data-page="interfaces"]');
    await page.selectOption('#language-select', 'zh-CN');
    await page.getByRole('heading', { name: '接口列表' }).waitFor(WAIT);
    assertClean(browser);
  });

  test('the guide hides the Basic password, copies it and saves new credentials', { skip: needWorkspace }, async () => {
    const { page, context } = browser;
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: stack.origin });
    await page.click('nav [data-page="guide"]');
    await page.getByRole('heading', { name: '调用说明' }).waitFor(WAIT);
    assert.equal(await page.getAttribute('#basic-password', 'type'), 'password');
    const password = await page.inputValue('#basic-password');
    assert.match(password, /^[0-9a-f]{24}$/);
    assert.doesNotMatch(await page.locator('.invocation-guide pre').last().innerText(), new RegExp(password));
    await page.click('[data-copy-field="basic-password"]');
    await page.getByText('已复制').waitFor(WAIT);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), password);
    assert.equal(await page.getAttribute('#basic-password', 'type'), 'password', 'copying does not reveal it');

    await page.fill('#basic-password', 'short');
    await page.click('#basic-form button[type="submit"]');
    await page.locator('#basic-form [role="alert"]').getByText('密码需要 6 至 256 个字符').waitFor(WAIT);
    await page.fill('#basic-username', '  reporter  ');
    await page.fill('#basic-password', 'new-secret-1');
    await page.click('#basic-form button[type="submit"]');
    await page.getByText('认证信息已更新').waitFor(WAIT);
    assert.equal(await page.inputValue('#basic-username'), 'reporter');
    const auth = 'Basic ' + Buffer.from('reporter:new-secret-1').toString('base64');
    const res = await fetch(stack.origin + '/openapi/v1/company/query', { method: 'POST', headers: { Authorization: auth } });
    assert.notEqual(res.status, 401, 'the saved credentials are the ones the OpenAPI checks');
    assertClean(browser);
  });

  test('the guide downloads the API document with the saved Basic credentials, in both languages', { skip: needWorkspace }, async () => {
    const { page } = browser;
    await page.click('nav [data-page="guide"]');
    await page.getByRole('heading', { name: '调用说明' }).waitFor(WAIT);
    // An unsaved edit in the form is not what the download uses.
    await page.fill('#basic-password', 'not-saved-1');
    for (const [language, notice] of [['zh-CN', '已下载 openapi.json'], ['en', 'Downloaded openapi.json']]) {
      if (language === 'en') {
        await page.selectOption('#language-select', 'en');
        await page.getByRole('heading', { name: 'API document' }).waitFor(WAIT);
        assert.deepEqual(await untranslated(page), [], 'the guide is all English');
      }
      const [download] = await Promise.all([page.waitForEvent('download', WAIT), page.click('[data-download-openapi]')]);
      assert.equal(download.suggestedFilename(), 'openapi.json');
      const saved = await download.path();
      const doc = JSON.parse(await readFile(saved, 'utf8'));
      assert.match(doc.openapi, /^3\.1\./);
      for (const path of ['/openapi/v1/company/query', '/openapi/v1/retailorder/query']) assert.ok(doc.paths[path], path);
      // In the console's language, whatever the browser's.
      assert.equal(doc.paths['/openapi/v1/retailorder/query'].post.summary, language === 'en' ? 'Retail order query' : '零售单查询');
      await page.getByText(notice).waitFor(WAIT);
    }
    // Credentials that no longer hold: the download fails with a message, and nothing is saved.
    await page.selectOption('#language-select', 'zh-CN');
    await page.getByRole('heading', { name: '调用说明' }).waitFor(WAIT);
    await page.route('**/openapi/openapi.json?*', (route) => route.fulfill({
      status: 401, contentType: 'application/json; charset=utf-8',
      body: JSON.stringify({ code: 'BASIC_REQUIRED', message: 'OpenAPI 需要 Basic 认证', success: false }),
    }));
    let downloaded = false;
    page.once('download', () => { downloaded = true; });
    await page.click('[data-download-openapi]');
    await page.getByText('接口文档下载失败：OpenAPI 需要 Basic 认证').waitFor(WAIT);
    await page.unroute('**/openapi/openapi.json?*');
    assert.equal(downloaded, false);
    // The refusal above was asked for.
    const expected = 'HTTP 401 for /openapi/openapi.json';
    browser.problems.splice(0, browser.problems.length, ...browser.problems.filter((p) => p !== expected));
    assertClean(browser);
  });

  test('the system page tells where the service runs, its files and discovery, in both languages', { skip: needWorkspace }, async () => {
    const { page } = browser;
    await page.click('nav [data-page="system"]');
    await page.getByRole('heading', { name: '系统信息' }).waitFor(WAIT);
    const port = new URL(stack.origin).port;
    const text = await page.locator('.system-info').innerText();
    for (const shown of [`127.0.0.1:${port}`, stack.statePath, 'tavo-test-none', '标准错误输出', '未开启（使用 -access-log 开启）',
      '未在任何网卡上监听', '未能加入组播组，请检查网卡和 UDP 7506 防火墙', `TCP 入站端口 ${port}`]) {
      assert.ok(text.includes(shown), `the system page shows "${shown}":\n${text}`);
    }
    assert.match(text, /服务版本\s+\d+\.\d+\.\d+/);
    assert.match(text, /运行时间\s+\d+ 分钟/);
    await page.selectOption('#language-select', 'en');
    await page.getByRole('heading', { name: 'Network and discovery' }).waitFor(WAIT);
    assert.deepEqual(await untranslated(page), [], 'the system page is all English');
    assert.match(await page.locator('.system-info').innerText(), /Uptime\s+\d+ min/);
    await page.selectOption('#language-select', 'zh-CN');
    await page.getByRole('heading', { name: '系统信息' }).waitFor(WAIT);
    assertClean(browser);
  });

  test('the guide names the LAN addresses other computers call, with the port', { skip: needWorkspace }, async () => {
    const { page, context } = browser;
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: stack.origin });
    // This service listens on 127.0.0.1 only: no other computer reaches it, and the guide says so.
    await page.click('nav [data-page="guide"]');
    await page.getByRole('heading', { name: '调用说明' }).waitFor(WAIT);
    await page.getByText('服务只监听本机地址（见 -listen）').waitFor(WAIT);

    // Listening on every address of a computer with two private IPv4 addresses.
    await page.route('**/api/system', async (route) => {
      const answer = await (await route.fetch()).json();
      answer.data.listen = ['0.0.0.0:7781'];
      answer.data.privateAddresses = ['192.168.1.20', '10.0.0.5'];
      await route.fulfill({ status: 200, contentType: 'application/json; charset=utf-8', body: JSON.stringify(answer) });
    });
    await page.click('nav [data-page="devices"]');
    await page.getByRole('heading', { name: '设备列表' }).waitFor(WAIT);
    await page.click('nav [data-page="guide"]');
    await page.getByRole('heading', { name: '局域网内其他电脑的调用地址' }).waitFor(WAIT);
    const urls = await page.locator('.address-list code').allInnerTexts();
    assert.deepEqual(urls, ['http://192.168.1.20:7781', 'http://10.0.0.5:7781']);
    await page.click('[data-copy-text="http://10.0.0.5:7781"]');
    await page.getByText('已复制').waitFor(WAIT);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'http://10.0.0.5:7781');
    await page.unroute('**/api/system');
    assertClean(browser);
  });

  test('a sign-in elsewhere ends this session and returns to the sign-in screen', { skip: needWorkspace }, async () => {
    const { page } = browser;
    await page.click('nav [data-page="devices"]');
    await page.getByRole('heading', { name: '设备列表' }).waitFor(WAIT);
    await apiLogin(stack);
    await page.click('[data-refresh]');
    await page.getByRole('heading', { name: '员工登录' }).waitFor(WAIT);
    assert.equal(await page.inputValue('#login-phone'), employee.phone, 'the saved account is offered');
    assertClean(browser);
  });
});

describe('polling', () => {
  let stack;
  let browser;
  before(async () => {
    if (needWorkspace) return;
    stack = await startStack();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await stopStack(stack);
  });

  test('the device page polls every 15 s only while the tab is visible', { skip: needWorkspace }, async () => {
    const { page, context } = browser;
    await context.clock.install();
    const polls = [];
    page.on('request', (req) => {
      if (new URL(req.url()).pathname === '/api/devices' && req.method() === 'GET') polls.push(Date.now());
    });
    await page.goto(stack.origin + '/');
    await page.getByRole('heading', { name: '员工登录' }).waitFor(WAIT);
    await signIn(page);
    await page.getByRole('heading', { name: '设备列表' }).waitFor(WAIT);
    const start = polls.length;
    await page.clock.runFor(15000);
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(polls.length, start + 1, 'one poll after 15 s on a visible device page');

    // Headless Chromium reports every page as visible; the page is told it is hidden as a
    // background tab would be.
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await page.clock.runFor(45000);
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(polls.length, start + 1, 'no polls while the tab is hidden');

    await page.evaluate(() => {
      delete document.visibilityState;
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await page.clock.runFor(15000);
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(polls.length, start + 2, 'polling resumes when the tab is shown');

    await apiLogin(stack);
    await page.clock.runFor(15000);
    await page.getByRole('heading', { name: '员工登录' }).waitFor(WAIT);
    assertClean(browser);
  });
});
