// Pictures of every console screen in both languages, at desktop width and at 375 px, for a person
// to look at: node tests/browser/screenshots.mjs [folder] (default build/screenshots).
// The page and its files come from the built service; the workspace's answers are fixed samples,
// so that the pictures do not depend on a signed-in employee or on POS devices.
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { devices, employeeSummary, interfaces } from './fixtures.mjs';
import { launchBrowser, root, startStack, stopStack, store } from './harness.mjs';

const out = path.resolve(process.argv[2] || path.join(root, 'build', 'screenshots'));
mkdirSync(out, { recursive: true });

const binding = { tenant: store.tenant, store: { id: store.id, code: store.code, name: store.name }, remoteDeviceId: 'browser-test' };
const status = (signedIn) => ({
  authenticated: signedIn, binding, deviceSN: 'a3f1c2d4e5b60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90',
  discoveryError: '未能加入组播组，请检查网卡和 UDP 7506 防火墙；可配置 TAVO_INTERFACE',
  employee: signedIn ? employeeSummary : null, needsSetup: false,
});
const system = {
  accessLog: '/var/log/tavo-openapi/access.log',
  discovery: { error: '', interface: '', listening: [{ address: '192.168.1.20', name: 'enp3s0' }], started: true },
  listen: ['0.0.0.0:7781'], privateAddresses: ['192.168.1.20', '10.8.0.4'], processLog: '',
  startedAt: '2026-12-14T08:30:00+08:00', statePath: '/var/lib/tavo-openapi/state.json', uptimeSeconds: 180240, version: '0.1.0',
};
const ok = (data) => ({ status: 200, contentType: 'application/json; charset=utf-8', body: JSON.stringify({ code: 0, data, success: true }) });

async function fakeWorkspace(page) {
  await page.route('**/api/**', (route) => {
    const p = new URL(route.request().url()).pathname;
    const answers = {
      '/api/status': status(true),
      '/api/devices': devices(),
      '/api/devices/echo': devices().find((d) => d.deviceId === 'pos-0001'),
      '/api/interfaces': interfaces,
      '/api/basic-auth': { password: '482915736042817365920147', username: 'admin' },
      '/api/login/countries': ['+1', '+34', '+44', '+86', '+593'],
      '/api/settings': {},
      '/api/system': system,
    };
    return p in answers ? route.fulfill(ok(answers[p])) : route.continue();
  });
}

async function fakeSignIn(page) {
  await page.route('**/api/login/countries', (route) => route.fulfill(ok(['+1', '+34', '+44', '+86', '+593'])));
}

const screens = [
  { name: 'unbound', stack: 'unbound', ready: '.unbound' },
  { name: 'sign-in', stack: 'bound', setup: fakeSignIn, ready: '#login-form' },
  { name: 'sign-in-codes', stack: 'bound', setup: fakeSignIn, ready: '#login-form',
    act: async (page) => { await page.click('#zone-toggle'); await page.keyboard.press('ArrowDown'); } },
  { name: 'devices', stack: 'bound', setup: fakeWorkspace, ready: '.device-table' },
  { name: 'devices-search-none', stack: 'bound', setup: fakeWorkspace, ready: '.device-table',
    act: async (page) => { await page.fill('#device-search', 'zzz'); } },
  // The notice of an Echo, raised by the button nearest the bottom of the window.
  { name: 'devices-echo', stack: 'bound', setup: fakeWorkspace, ready: '.device-table', fullPage: false,
    act: async (page) => {
      const button = page.locator('[data-echo="127.0.0.1:7506"]');
      await button.evaluate((el) => el.scrollIntoView({ block: 'end' }));
      await button.click();
      await page.locator('#notice').waitFor({ state: 'visible' });
    } },
  { name: 'interfaces', stack: 'bound', setup: fakeWorkspace, ready: '.shell', act: (page) => page.click('nav [data-page="interfaces"]'), wait: '.api-list' },
  ...interfaces.map(({ id }) => ({
    name: `reference-${id}`, stack: 'bound', setup: fakeWorkspace, ready: '.shell',
    act: async (page) => { await page.click('nav [data-page="interfaces"]'); await page.click(`[data-detail="${id}"]`); }, wait: '.api-detail',
  })),
  { name: 'guide', stack: 'bound', setup: fakeWorkspace, ready: '.shell', act: (page) => page.click('nav [data-page="guide"]'), wait: '#basic-form' },
  { name: 'settings', stack: 'bound', setup: fakeWorkspace, ready: '.shell', act: (page) => page.click('nav [data-page="settings"]'), wait: '.settings' },
  { name: 'system', stack: 'bound', setup: fakeWorkspace, ready: '.shell', act: (page) => page.click('nav [data-page="system"]'), wait: '.system-info' },
];

const stacks = {
  unbound: await startStack({ bound: false, simulator: false }),
  bound: await startStack({ bound: true, simulator: false }),
};
let count = 0;
try {
  for (const language of ['zh-CN', 'en']) {
    for (const [width, height, label] of [[1280, 860, 'desktop'], [375, 760, 'phone']]) {
      const browser = await launchBrowser({ locale: language, viewport: { width, height } });
      try {
        for (const screen of screens) {
          const page = await browser.context.newPage();
          if (screen.setup) await screen.setup(page);
          await page.goto(stacks[screen.stack].origin + '/');
          await page.waitForSelector(screen.ready, { timeout: 15000 });
          if (screen.act) await screen.act(page);
          if (screen.wait) await page.waitForSelector(screen.wait, { timeout: 15000 });
          await page.evaluate(() => document.fonts.ready);
          const file = path.join(out, `${screen.name}.${language}.${label}.png`);
          await page.screenshot({ path: file, fullPage: screen.fullPage !== false });
          // Text wider than its box shows up as a page wider than the window.
          const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
          if (overflow > 0) console.log(`overflow: ${path.basename(file)} is ${overflow}px wider than the window`);
          await page.close();
          count++;
        }
      } finally {
        await browser.close();
      }
      if (browser.problems.length) console.log(`problems (${language}, ${label}):\n  ${browser.problems.join('\n  ')}`);
    }
  }
} finally {
  await stopStack(stacks.unbound);
  await stopStack(stacks.bound);
}
console.log(`${count} pictures in ${out}`);
