// Real answers of every interface, from the service in front of the POS simulator, checked by a
// Prism proxy against the served document's schemas (in both languages): a violation shows in
// Prism's sl-violations header. The simulator plays the POS on 127.0.0.1:7506, so this file runs
// inside its own network namespace (scripts/test-openapi) or where that port is free.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  auth, fetchDocument, freePort, signInAndWaitForDevice, startChild, startStack, stopChild, stopStack, waitForHttp,
} from './stack.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
let stack, dir;
const proxies = {};

before(async () => {
  stack = await startStack({ simulator: true });
  await signInAndWaitForDevice(stack, '01');
  dir = mkdtempSync(path.join(tmpdir(), 'tavo-openapi-prism-'));
  const english = await fetchDocument(stack, '?lang=en');
  // A document that is wrong about one field, to see that Prism does check the answers.
  const wrong = JSON.parse(english);
  wrong.components.schemas.RetailOrderRecord.properties.billId.type = 'integer';
  const documents = { zh: await fetchDocument(stack), en: english, wrong: JSON.stringify(wrong) };
  for (const [language, text] of Object.entries(documents)) {
    const file = path.join(dir, `openapi-${language}.json`);
    writeFileSync(file, text);
    const port = await freePort();
    const prism = startChild(path.join(here, 'node_modules', '.bin', 'prism'),
      ['proxy', file, stack.origin, '--port', String(port), '--host', '127.0.0.1', '--errors', 'false']);
    proxies[language] = { ...prism, origin: `http://127.0.0.1:${port}` };
    await waitForHttp(`${proxies[language].origin}/api/status`, prism, 'prism');
  }
});

after(async () => {
  for (const p of Object.values(proxies)) await stopChild(p.child);
  await stopStack(stack);
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const queries = [
  ['/openapi/v1/company/query', { pageSize: 5 }],
  ['/openapi/v1/keyaccount/query', { fetchParts: ['customers', 'channels', 'address', 'invoiceInfos', 'lastOrder'] }],
  ['/openapi/v1/retailorder/query', { page: 1, pageSize: 4, probePages: 0, fetchParts: ['lines', 'payments'],
    sorters: [{ property: 'ocrTime', direction: 'desc' }, { property: 'id', direction: 'asc' }] }],
  ['/openapi/v1/retailorder/query', { filters: [{ property: 'billId:=', value: 'TO010003' }] }],
  // Orders whose members show each kind of customer: with invoice information, without a link,
  // without a local customer record; and an id no order has (data null).
  ...['ro-1-0001', 'ro-1-0003', 'ro-1-0004', 'ro-1-0010', 'ro-1-0011', 'no-such-order']
    .map((id) => ['/openapi/v1/retailorder/get', { id, fetchParts: ['lines', 'payments'] }]),
  ['/openapi/v1/retailreturn/query', {}],
  ['/openapi/v1/retailtransaction/query', { pageSize: 3, fetchParts: ['payments', 'payments.payWay', 'labels',
    'pos.displayCode', 'remark', 'sourceRefBill', 'taxControlCert'] }],
  // The service's own refusals follow the error schemas too.
  ['/openapi/v1/keyaccount/query', { filters: [{ property: 'asDefault:=', value: true }] }, 400],
  // A body the document refuses as well: Prism names the request, never the answer.
  ['/openapi/v1/company/query', { limit: 1 }, 400, 'request'],
];

for (const language of ['zh', 'en']) {
  test(`every interface's real answers match the document's schemas (${language})`, async () => {
    const seen = new Set();
    for (const [route, body, status = 200, refused = ''] of queries) {
      const res = await fetch(proxies[language].origin + route, {
        method: 'POST',
        headers: { Authorization: auth(), 'Content-Type': 'application/json', 'x-device-code': '01' },
        body: JSON.stringify(body),
      });
      const text = await res.text();
      const what = `${route} ${JSON.stringify(body)}`;
      // A request the document refuses would not reach the service at all.
      if (status === 200) assert.equal(res.status, 200, `${what}: ${text.slice(0, 300)}`);
      else assert.equal(res.status, status, `${what}: ${text.slice(0, 300)}`);
      const violations = JSON.parse(res.headers.get('sl-violations') || '[]');
      assert.deepEqual([...new Set(violations.map((v) => v.location[0]))], refused ? [refused] : [],
        `${what}: ${JSON.stringify(violations)}`);
      const answer = JSON.parse(text);
      if (status === 200) {
        assert.equal(answer.success, true, `${what}: ${text.slice(0, 300)}`);
        seen.add(route);
      }
    }
    assert.equal(seen.size, 6, 'every interface answered');
  });
}

test('a schema that is wrong about a field is caught', async () => {
  const res = await fetch(proxies.wrong.origin + '/openapi/v1/retailorder/query', {
    method: 'POST',
    headers: { Authorization: auth(), 'Content-Type': 'application/json', 'x-device-code': '01' },
    body: JSON.stringify({ pageSize: 2 }),
  });
  await res.arrayBuffer();
  const violations = JSON.parse(res.headers.get('sl-violations') || '[]');
  assert.ok(violations.some((v) => v.location[0] === 'response' && v.location.includes('billId')), JSON.stringify(violations));
});

test('the answers carry the members the schemas name', async () => {
  const post = (route, body) => fetch(stack.origin + route, {
    method: 'POST',
    headers: { Authorization: auth(), 'Content-Type': 'application/json', 'x-device-code': '01' },
    body: JSON.stringify(body),
  }).then((r) => r.json());
  const page = await post('/openapi/v1/retailorder/query', { page: 0, pageSize: 5 });
  assert.deepEqual(Object.keys(page.data).sort(), ['more', 'page', 'pageCount', 'pageSize', 'recordCount', 'records']);
  assert.equal(page.data.pageCount, Math.ceil(page.data.recordCount / 5));
  const detail = await post('/openapi/v1/retailorder/get', { id: 'ro-1-0001' });
  assert.ok([1, 2, 3, 4, 5].includes(detail.data.ticketTypeId));
  assert.equal(typeof detail.data.memberCustomer.phone.number, 'string');
});
