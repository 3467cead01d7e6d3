// Every screen of the console against the real service, and what the browser tests check on each:
// the axe-core audit, and the phone layout (nothing past the window, no cell cut off).
import { readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { employee } from './harness.mjs';

export const WAIT = { timeout: 15000 };
export const widths = [{ label: 'desktop', width: 1280, height: 860 }, { label: 'phone', width: 375, height: 760 }];
export const languages = ['zh-CN', 'en'];

export const interfaceIds = ['company', 'keyaccount', 'retailorder', 'retailorder-get', 'retailreturn', 'retailtransaction'];

export const screens = [
  { name: 'unbound', unbound: true, ready: '.unbound' },
  { name: 'sign-in', ready: '#login-form' },
  { name: 'devices', page: 'devices', ready: '.device-table tbody tr' },
  { name: 'interfaces', page: 'interfaces', ready: '.api-list' },
  ...interfaceIds.map((id) => ({ name: `reference ${id}`, page: 'interfaces', detail: id, ready: '.api-detail' })),
  { name: 'guide', page: 'guide', ready: '#basic-form' },
  { name: 'settings', page: 'settings', ready: '.settings' },
  { name: 'system', page: 'system', ready: '.system-info' },
];

export async function signIn(page, who = employee) {
  await page.fill('#login-zone', who.zone);
  await page.fill('#login-phone', who.phone);
  await page.fill('#login-password', who.password);
  await page.click('#login-form button[type="submit"]');
}

// Opens a screen the way a person would: the unbound service's page, the sign-in form (signing out
// first), or a workspace page through its tab (signing in first).
export async function openScreen(page, screen, { bound, unbound }) {
  if (screen.unbound) {
    await page.goto(unbound.origin + '/');
  } else if (!screen.page) {
    await page.goto(bound.origin + '/');
    await page.waitForSelector('#login-form, .shell', WAIT);
    if (await page.locator('.shell').count()) await page.locator('[data-logout]:visible').first().click();
  } else {
    if (!page.url().startsWith(bound.origin)) await page.goto(bound.origin + '/');
    await page.waitForSelector('#login-form, .shell', WAIT);
    if (await page.locator('#login-form').count()) {
      await signIn(page);
      await page.waitForSelector('.shell', WAIT);
    }
    await page.click(`nav [data-page="${screen.page}"]`);
    await page.waitForSelector(`nav [data-page="${screen.page}"].active`, WAIT);
    if (screen.detail) await page.click(`[data-detail="${screen.detail}"]`);
  }
  await page.waitForSelector(screen.ready, WAIT);
  await page.evaluate(() => document.fonts.ready);
}

const axeSource = await readFile(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// axe-core with the WCAG 2.1 A and AA rules and the best practices. It is evaluated in the page by
// the test's own debugger connection, so the page's content security policy stays as served.
export async function audit(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const result = await window.axe.run(document, {
      runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'] },
      resultTypes: ['violations'],
    });
    return result.violations.map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 4).map((n) => n.target.join(' ')).join(', ')}` +
      (v.nodes.length > 4 ? ` and ${v.nodes.length - 4} more` : ''));
  });
}

// What on the page is wider than the window, or cut off, with no scrolling box that shows it scrolls.
export function layoutProblems(page) {
  return page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const problems = [];
    const name = (el) => {
      const classes = typeof el.className === 'string' && el.className.trim() ? '.' + el.className.trim().split(/\s+/).join('.') : '';
      return `${el.tagName.toLowerCase()}${el.id ? '#' + el.id : ''}${classes} "${(el.textContent || '').trim().slice(0, 40)}"`;
    };
    const shown = (el) => {
      const r = el.getBoundingClientRect();
      return r.width > 1 && r.height > 1 && getComputedStyle(el).visibility !== 'hidden';
    };
    // A box that scrolls sideways must say so (a shadow) and take keyboard focus.
    const marked = (box) => box.classList.contains('scrolls') && box.tabIndex >= 0;
    const scroller = (el) => {
      for (let p = el.parentElement; p && p !== document.body; p = p.parentElement) {
        if (/auto|scroll/.test(getComputedStyle(p).overflowX) && p.scrollWidth > p.clientWidth + 1) return p;
      }
      return null;
    };
    if (document.documentElement.scrollWidth > width) {
      problems.push(`the page is ${document.documentElement.scrollWidth - width}px wider than the window`);
    }
    for (const el of document.body.querySelectorAll('*')) {
      if (!shown(el) || el.closest('svg') !== null && el.tagName !== 'svg') continue;
      const style = getComputedStyle(el);
      const wider = el.scrollWidth > el.clientWidth + 1;
      if (wider && !/^(INPUT|SELECT|TEXTAREA)$/.test(el.tagName)) {
        if (/auto|scroll/.test(style.overflowX) && !marked(el)) problems.push(`${name(el)} scrolls sideways without showing it`);
        if (/hidden|clip/.test(style.overflowX)) problems.push(`${name(el)} cuts off its content`);
        if (/^(TD|TH)$/.test(el.tagName)) problems.push(`table cell ${name(el)} is narrower than its content`);
      }
      const box = scroller(el);
      if (box && marked(box)) continue;
      const r = el.getBoundingClientRect();
      if (r.right > width + 1 || r.left < -1) {
        problems.push(`${name(el)} reaches past the window (${Math.round(r.left)} to ${Math.round(r.right)} of ${width})`);
      }
    }
    return [...new Set(problems)];
  });
}
