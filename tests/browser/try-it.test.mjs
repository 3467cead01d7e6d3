// "Try it" on the reference pages: a query sent from the page to the service in front of the
// simulator, its status, request id, time and answer; an error explained as elsewhere; the same
// request as code, whose Python and JavaScript forms, run here, get the answer the page showed.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, test } from 'node:test';
import { apiLogin, launchBrowser, startStack, stopStack } from './harness.mjs';
import { WAIT, audit, layoutProblems, signIn } from './screens.mjs';

const run = promisify(execFile);
const hasRequests = await run('python3', ['-c', 'import requests']).then(() => true, () => false);

let stack, browser, dir, password;
before(async () => {
  stack = await startStack();
  dir = mkdtempSync(path.join(tmpdir(), 'tavo-try-it-'));
  const cookie = await apiLogin(stack);
  const saved = await fetch(stack.origin + '/api/basic-auth', { headers: { Cookie: cookie } }).then((r) => r.json());
  password = saved.data.password;
  browser = await launchBrowser({ locale: 'zh-CN' });
});
after(async () => {
  await browser?.close();
  await stopStack(stack);
  if (dir) rmSync(dir, { recursive: true, force: true });
});

async function openReference(page, id) {
  if (!page.url().startsWith(stack.origin)) await page.goto(stack.origin + '/');
  await page.waitForSelector('#login-form, .shell', WAIT);
  if (await page.locator('#login-form').count()) {
    await signIn(page);
    await page.waitForSelector('.shell', WAIT);
    // Both POS that can answer are online before the picker is drawn.
    for (let i = 0; i < 60; i++) {
      const online = await page.evaluate(async () => {
        await fetch('/api/devices/refresh', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' });
        const answer = await fetch('/api/devices', { cache: 'no-store' }).then((r) => r.json());
        return (answer.data || []).filter((d) => d.online).map((d) => d.deviceCode).sort().join(',');
      });
      if (online === '01,02') break;
      await new Promise((resolve) => setTimeout(resolve, 250));
    }
  }
  await page.click('nav [data-page="interfaces"]');
  await page.click(`[data-detail="${id}"]`);
  await page.waitForSelector('#try-form', WAIT);
}

const snippet = (page, id) => page.locator(`[data-try-snippet="${id}"]`).textContent();
const shown = async (page) => ({
  status: await page.locator('[data-try-status]').textContent(),
  requestId: await page.locator('[data-try-request-id]').textContent(),
  ms: Number(await page.locator('[data-try-time]').textContent()),
  answer: JSON.parse(await page.locator('[data-try-answer]').textContent()),
});

// Runs a snippet with the real password in place of the placeholder; gives its status line and answer.
async function runSnippet(text, file, command) {
  const filled = text.replace('"<密码>"', JSON.stringify(password));
  assert.notEqual(filled, text, 'the snippet holds the password placeholder');
  writeFileSync(path.join(dir, file), filled);
  const { stdout } = await run(command, [path.join(dir, file)], { timeout: 30000 });
  const [first, ...rest] = stdout.split('\n');
  return { status: first.split(' ')[0], answer: JSON.parse(rest.join('\n')) };
}

describe('try it', () => {
  test('sends the query the form describes, shows the answer, and the snippets get the same answer', async () => {
    const { page } = browser;
    await openReference(page, 'retailorder');
    const codes = await page.locator('#try-device option').evaluateAll((os) => os.map((o) => o.value));
    assert.deepEqual(codes.sort(), ['01', '02'], 'the online devices\' display codes');
    assert.equal(await page.inputValue('#try-page'), '0');
    assert.equal(await page.inputValue('#try-page-size'), '100');
    assert.equal(await page.inputValue('#try-probe-pages'), '-1');

    await page.selectOption('#try-device', '02');
    await page.fill('#try-page-size', '3');
    await page.fill('#try-filters', '[{"property": "ocrTime:>=", "value": "2024-05-01T00:00:00-05:00"}]');
    await page.fill('#try-sorters', '[{"property": "billId", "direction": "desc"}]');
    await page.check('#try-form input[name="fetchParts"][value="lines"]');
    await page.click('[data-try-send]');
    await page.waitForSelector('[data-try-answer]', WAIT);
    const result = await shown(page);
    assert.equal(result.status, '200');
    assert.match(result.requestId, /^[A-Za-z0-9._-]{1,64}$/);
    assert.ok(Number.isInteger(result.ms) && result.ms >= 0);
    assert.equal(result.answer.success, true);
    const bills = result.answer.data.records.map((r) => r.billId);
    assert.equal(bills.length, 3);
    assert.deepEqual([...bills].sort().reverse(), bills, 'sorted as asked');
    assert.ok(result.answer.data.records.every((r) => Array.isArray(r.lines) && !('payments' in r)));
    assert.equal(await page.locator('[data-try-error]').count(), 0);

    const body = '{"page":0,"pageSize":3,"probePages":-1,"filters":[{"property":"ocrTime:>=","value":"2024-05-01T00:00:00-05:00"}],' +
      '"sorters":[{"property":"billId","direction":"desc"}],"fetchParts":["lines"]}';
    const url = `${stack.origin}/openapi/v1/retailorder/query`;
    const curl = await snippet(page, 'curl');
    for (const part of [`'${url}'`, "-H 'x-device-code: 02'", `-d '${body}'`, "-u 'admin:<密码>'"]) assert.ok(curl.includes(part), `curl: ${part}\n${curl}`);
    for (const id of ['python-requests', 'python', 'javascript', 'csharp', 'java']) {
      const text = await snippet(page, id);
      assert.ok(text.includes(JSON.stringify(url)), `${id} names the address`);
      assert.ok(text.includes('"02"'), `${id} names the device`);
      assert.ok(/"pageSize"\s*:\s*3|\\"pageSize\\":3/.test(text), `${id} holds the body`);
      assert.ok(!text.includes(password), `${id} never holds the password`);
    }

    const js = await runSnippet(await snippet(page, 'javascript'), 'query.mjs', process.execPath);
    assert.equal(js.status, '200');
    assert.deepEqual(js.answer, result.answer);
    const stdlib = await runSnippet(await snippet(page, 'python'), 'query.py', 'python3');
    assert.equal(stdlib.status, '200');
    assert.deepEqual(stdlib.answer, result.answer);
    if (hasRequests) {
      const viaRequests = await runSnippet(await snippet(page, 'python-requests'), 'query_requests.py', 'python3');
      assert.deepEqual(viaRequests.answer, result.answer);
    } else {
      test.diagnostic('python3 has no requests module: only the standard-library snippet was run');
    }

    // The copy button copies the snippet as shown.
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: stack.origin });
    await page.click('[data-try-copy="curl"]');
    await page.locator('#notice').getByText('已复制').waitFor(WAIT);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), curl);
    assert.deepEqual(browser.problems, []);
  });

  test('a detail query finds the order with its ticket type', async () => {
    const { page } = browser;
    await openReference(page, 'retailorder-get');
    await page.selectOption('#try-device', '01');
    await page.fill('#try-id', 'ro-1-0001');
    await page.click('[data-try-send]');
    await page.waitForSelector('[data-try-answer]', WAIT).catch(async (e) => {
      throw new Error(`${e.message}\n${await page.locator("#notice").textContent()}`);
    });
    const { answer } = await shown(page);
    assert.equal(answer.data.id, 'ro-1-0001');
    assert.ok([1, 2, 3, 4, 5].includes(answer.data.ticketTypeId));
    assert.match(await snippet(page, 'curl'), /-d '\{"id":"ro-1-0001"\}'/);
  });

  test('errors are explained through the console\'s translations, in both languages', async () => {
    const { page } = browser;
    await openReference(page, 'company');
    await page.fill('#try-page-size', '5000');
    await page.click('[data-try-send]');
    await page.waitForSelector('[data-try-error]', WAIT);
    assert.equal(await page.locator('[data-try-status]').textContent(), '400');
    assert.equal(await page.locator('[data-try-error]').textContent(), 'page 从 0 开始，pageSize 为 1 至 1000，probePages 为 -1 至 100');
    assert.equal(JSON.parse(await page.locator('[data-try-answer]').textContent()).code, 'INVALID_QUERY');

    // A list that is not JSON is refused on the page, before anything is sent.
    await page.fill('#try-filters', '[{"property"');
    await page.click('[data-try-send]');
    await page.locator('#try-form [data-alert]').getByText('filters 必须是 JSON 数组').waitFor(WAIT);
    await page.fill('#try-filters', '[]');

    await page.selectOption('#language-select', 'en');
    await page.getByRole('heading', { name: 'Try it' }).waitFor(WAIT);
    // A display code that no device has: the English text of the console's error table.
    await page.evaluate(() => {
      const select = document.getElementById('try-device');
      select.add(new Option('99', '99'));
      select.value = '99';
    });
    await page.fill('#try-page-size', '5');
    await page.click('[data-try-send]');
    await page.locator('[data-try-error]').getByText('No device with this display code has been discovered.').waitFor(WAIT);
    assert.equal(await page.locator('[data-try-status]').textContent(), '404');
    await page.selectOption('#language-select', 'zh-CN');
    await page.getByRole('heading', { name: '在线调试' }).waitFor(WAIT);
    // The refusals above were asked for.
    browser.problems.splice(0, browser.problems.length, ...browser.problems.filter((p) => !/HTTP 40[04] for \/openapi\//.test(p)));
    assert.deepEqual(browser.problems, []);
  });

  test('at 375 px, with an answer shown: fits, axe finds nothing, and the keyboard sends', async () => {
    for (const language of ['zh-CN', 'en']) {
      const phone = await launchBrowser({ locale: language, viewport: { width: 375, height: 760 } });
      try {
        const { page } = phone;
        await openReference(page, 'retailtransaction');
        await page.focus('#try-device');
        let reached = false;
        for (let i = 0; i < 40 && !reached; i++) {
          await page.keyboard.press('Tab');
          reached = await page.evaluate(() => document.activeElement.matches('[data-try-send]'));
        }
        assert.ok(reached, 'the Send button is reached with Tab');
        await page.keyboard.press('Enter');
        await page.waitForSelector('[data-try-answer]', WAIT);
        assert.equal(await page.locator('[data-try-status]').textContent(), '200');
        assert.deepEqual(await layoutProblems(page), [], language);
        assert.deepEqual(await audit(page), [], language);
        // The answer folds away.
        await page.click('.try-answer summary');
        assert.equal(await page.locator('.try-answer').evaluate((d) => d.open), false);
        assert.deepEqual(phone.problems, []);
      } finally {
        await phone.close();
      }
    }
  });
});
