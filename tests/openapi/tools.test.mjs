// The served document, in both languages, through the tools integrators use: Redocly's linter with
// its recommended rules finds no problem, and openapi-typescript with its default options makes
// types under which a small client (client.ts) compiles.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { copyFileSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { fetchDocument, startStack, stopStack } from './stack.mjs';

const run = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));
const bin = (name) => path.join(here, 'node_modules', '.bin', name);
const languages = { zh: '', en: '?lang=en' };

let stack, dir;
const files = {};

before(async () => {
  stack = await startStack();
  dir = mkdtempSync(path.join(tmpdir(), 'tavo-openapi-tools-'));
  for (const [language, query] of Object.entries(languages)) {
    files[language] = path.join(dir, `openapi-${language}.json`);
    writeFileSync(files[language], await fetchDocument(stack, query));
  }
});

after(async () => {
  await stopStack(stack);
  if (dir) rmSync(dir, { recursive: true, force: true });
});

for (const language of Object.keys(languages)) {
  test(`redocly lint finds no error and no warning (${language})`, async () => {
    // Exit status 1 on errors; the JSON report counts the warnings too.
    const { stdout } = await run(bin('redocly'), ['lint', files[language], '--format=json'], {
      cwd: dir, env: { ...process.env, REDOCLY_TELEMETRY: 'off', REDOCLY_SUPPRESS_UPDATE_NOTICE: 'true' },
    }).catch((error) => error);
    const report = JSON.parse(stdout);
    assert.deepEqual(report.totals, { errors: 0, warnings: 0, ignored: 0 }, JSON.stringify(report.problems, null, 2));
  });

  test(`openapi-typescript's types with default options compile a small client (${language})`, async () => {
    const work = mkdtempSync(path.join(dir, `client-${language}-`));
    await run(bin('openapi-typescript'), [files[language], '-o', path.join(work, 'tavo-openapi.d.ts')]);
    copyFileSync(path.join(here, 'client.ts'), path.join(work, 'client.ts'));
    const result = await run(bin('tsc'), ['--noEmit', '--strict', '--target', 'es2022', '--lib', 'es2022,dom',
      '--module', 'esnext', '--moduleResolution', 'bundler', path.join(work, 'client.ts')])
      .catch((error) => error);
    assert.equal(result.code ?? 0, 0, `${result.stdout}${result.stderr}`);
  });
}

test('a client that sets a defaulted member to a wrong type does not compile', async () => {
  // The check above is only worth something if tsc does reject a wrong query.
  const work = mkdtempSync(path.join(dir, 'client-wrong-'));
  await run(bin('openapi-typescript'), [files.en, '-o', path.join(work, 'tavo-openapi.d.ts')]);
  writeFileSync(path.join(work, 'client.ts'), "import type { components } from './tavo-openapi';\n" +
    "type Q = components['requestBodies']['PagedQuery']['content']['application/json'];\n" +
    "export const q: Q = { page: '0', limit: 3 };\n");
  const result = await run(bin('tsc'), ['--noEmit', '--strict', '--lib', 'es2022,dom', path.join(work, 'client.ts')])
    .catch((error) => error);
  assert.notEqual(result.code ?? 0, 0);
  assert.match(result.stdout, /TS2322|TS2353/);
});
