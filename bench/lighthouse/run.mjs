// Lighthouse (pinned in package.json) against the console's sign-in page, served by the built
// service with the POS simulator as its cloud gateway: the median of a few runs of performance,
// best practices and accessibility, at mobile and desktop settings, and what the page transferred.
// Run through bench/lighthouse.sh.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromiumPath, startStack, stopStack } from '../../tests/browser/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const runs = Math.max(1, Math.min(9, Number(process.env.LIGHTHOUSE_RUNS || 3)));
const out = mkdtempSync(path.join(tmpdir(), 'tavo-lighthouse-'));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const stack = await startStack();
try {
  for (const preset of ['mobile', 'desktop']) {
    const scores = { performance: [], 'best-practices': [], accessibility: [] };
    const lcp = [];
    const bytes = [];
    let failed = [];
    for (let i = 0; i < runs; i++) {
      const file = path.join(out, `${preset}-${i}.json`);
      execFileSync(path.join(here, 'node_modules', '.bin', 'lighthouse'), [stack.origin + '/', '--quiet',
        '--only-categories=performance,best-practices,accessibility', '--output=json', `--output-path=${file}`,
        '--chrome-flags=--headless=new --no-sandbox --disable-gpu --no-first-run',
        ...(preset === 'desktop' ? ['--preset=desktop'] : [])],
      { env: { ...process.env, CHROME_PATH: chromiumPath }, stdio: ['ignore', 'ignore', 'inherit'], timeout: 180000 });
      const report = JSON.parse(readFileSync(file, 'utf8'));
      for (const k of Object.keys(scores)) scores[k].push(Math.round(report.categories[k].score * 100));
      lcp.push(report.audits['largest-contentful-paint'].numericValue);
      bytes.push(report.audits['total-byte-weight'].numericValue);
      failed = Object.values(report.audits)
        .filter((a) => a.score !== null && a.score < 1 && ['binary', 'numeric'].includes(a.scoreDisplayMode) &&
          report.categories['best-practices'].auditRefs.some((r) => r.id === a.id))
        .map((a) => a.id);
    }
    console.log(`${preset}: performance ${median(scores.performance)}, best practices ${median(scores['best-practices'])}, ` +
      `accessibility ${median(scores.accessibility)}; LCP ${(median(lcp) / 1000).toFixed(1)} s; ` +
      `transferred ${(median(bytes) / 1024).toFixed(0)} KiB (median of ${runs}; performance ${scores.performance.join('/')})` +
      (failed.length ? `; best-practice audits failed: ${failed.join(', ')}` : ''));
  }
} finally {
  await stopStack(stack);
  rmSync(out, { recursive: true, force: true });
}
