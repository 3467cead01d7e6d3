// The API document as an integrator gets it from the running service: valid OpenAPI 3.1, every
// interface present, and request schemas that accept and refuse what the service does.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Validator } from '@seriousme/openapi-schema-validator';
import Ajv2020 from 'ajv/dist/2020.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = process.env.TAVO_BUILD_DIR || path.resolve(here, '..', '..', 'build');
const service = path.join(buildDir, 'tavo-openapi');
const bind = path.join(buildDir, 'tavo-openapi-bind');
const password = 'document-test-password';
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

let dir, child, origin, output = '';

before(async () => {
  for (const p of [service, bind]) assert.ok(existsSync(p), `${p} is missing: run scripts/build first`);
  dir = mkdtempSync(path.join(tmpdir(), 'tavo-openapi-doc-'));
  const env = { ...process.env, TAVO_MACHINE_KEY: path.join(dir, 'machine.key') };
  const statePath = path.join(dir, 'state', 'state.json');
  execFileSync(bind, ['-state', statePath, '-tenant', 'demo', '-store-id', '1001', '-store-code', 'S1001',
    '-store-name', 'Demo', '-remote-device-id', 'doc-test'], { env, stdio: 'pipe' });
  // A Basic password the test knows: the state file takes a plain one as it is.
  const state = JSON.parse(readFileSync(statePath, 'utf8'));
  state.password = password;
  writeFileSync(statePath, JSON.stringify(state));
  const port = await freePort();
  origin = `http://127.0.0.1:${port}`;
  child = spawn(service, ['-listen', `127.0.0.1:${port}`, '-state', statePath, '-gateway', 'http://127.0.0.1:9',
    '-interface', 'tavo-test-none'], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  child.stderr.on('data', (chunk) => { output = (output + chunk).slice(-20000); });
  for (let i = 0; i < 100; i++) {
    if (child.exitCode !== null) break;
    try {
      await (await fetch(`${origin}/api/status`, { signal: AbortSignal.timeout(1000) })).arrayBuffer();
      return;
    } catch (_) {
      await sleep(100);
    }
  }
  throw new Error(`the service did not start:\n${output}`);
});

after(async () => {
  if (child && child.exitCode === null && child.signalCode === null) {
    const done = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 7000);
    await done;
    clearTimeout(timer);
  }
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const basic = (user, pass) => 'Basic ' + Buffer.from(`${user}:${pass}`).toString('base64');

async function fetchDocument() {
  const res = await fetch(`${origin}/openapi/openapi.json`, { headers: { Authorization: basic('admin', password) } });
  assert.equal(res.status, 200, await res.clone().text());
  assert.equal(res.headers.get('content-type'), 'application/json; charset=utf-8');
  return res.json();
}

test('the document needs the Basic credentials', async () => {
  const res = await fetch(`${origin}/openapi/openapi.json`);
  assert.equal(res.status, 401);
  assert.equal((await res.json()).code, 'BASIC_REQUIRED');
});

test('the document is valid OpenAPI 3.1 and lists every interface of the catalogue', async () => {
  const doc = await fetchDocument();
  const validator = new Validator();
  const result = await validator.validate(doc);
  assert.ok(result.valid, JSON.stringify(result.errors, null, 2));
  assert.equal(validator.version, '3.1');
  // Every reference resolves.
  validator.resolveRefs();

  const paths = {
    '/openapi/v1/company/query': 'company',
    '/openapi/v1/keyaccount/query': 'keyaccount',
    '/openapi/v1/retailorder/query': 'retailorder',
    '/openapi/v1/retailorder/get': 'retailorder-get',
    '/openapi/v1/retailreturn/query': 'retailreturn',
    '/openapi/v1/retailtransaction/query': 'retailtransaction',
  };
  for (const [p, id] of Object.entries(paths)) {
    const op = doc.paths[p]?.post;
    assert.ok(op, `${p} is missing`);
    assert.equal(op.operationId, id);
    assert.deepEqual(op.security ?? doc.security, [{ basicAuth: [] }]);
  }
  assert.equal(doc.components.securitySchemes.basicAuth.scheme, 'basic');
});

test('the request schemas accept and refuse what the query checks do', async () => {
  const doc = await fetchDocument();
  const ajv = new Ajv2020({ strict: false, allErrors: true });
  ajv.addSchema(doc, 'doc', undefined, false);
  const paged = ajv.getSchema('doc#/components/requestBodies/PagedQuery/content/application~1json/schema');
  const detail = ajv.getSchema('doc#/components/requestBodies/RetailOrderGet/content/application~1json/schema');
  const many = (n, item) => Array.from({ length: n }, () => item);
  const cases = [
    [paged, {}, true],
    [paged, { page: 0, pageSize: 1000, probePages: 100 }, true],
    [paged, { pageSize: 1, probePages: -1 }, true],
    [paged, { pageSize: 0 }, false],
    [paged, { pageSize: 1001 }, false],
    [paged, { probePages: -2 }, false],
    [paged, { probePages: 101 }, false],
    [paged, { page: -1 }, false],
    [paged, { page: '1' }, false],
    [paged, { page: null }, false],
    [paged, { page: 1.5 }, false],
    [paged, { limit: 10 }, false],
    [paged, { filters: many(100, { property: 'billId:=', value: 'TO001', extra: 1 }) }, true],
    [paged, { filters: many(101, { property: 'billId:=' }) }, false],
    [paged, { filters: null }, false],
    [paged, { filters: [{ property: '  ' }] }, false],
    [paged, { filters: [{ property: 'a', direction: 'up' }] }, true],
    [paged, { sorters: [{ property: 'ocrTime' }] }, false],
    [paged, { sorters: [{ property: 'ocrTime', direction: 'ASC' }] }, false],
    [paged, { sorters: [{ property: 'ocrTime', direction: 'desc' }] }, true],
    [paged, { fetchParts: [''] }, false],
    [paged, { fetchParts: [' '] }, true],
    [paged, { fetchParts: ['x'.repeat(201)] }, false],
    [detail, { id: 'order-1', fetchParts: ['lines'] }, true],
    [detail, { id: '   ' }, false],
    [detail, { id: 'order-1', page: 0 }, false],
    [detail, { id: 'x'.repeat(257) }, false],
    [detail, {}, false],
  ];
  for (const [validate, body, expected] of cases) {
    assert.equal(validate(body), expected, `${JSON.stringify(body).slice(0, 80)}: ${JSON.stringify(validate.errors)}`);
  }
});
