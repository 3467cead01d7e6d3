// The console's html`` template, run outside a browser: every inserted value is escaped unless it
// is markup the console wrote itself.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const here = path.dirname(fileURLToPath(import.meta.url));

function load(language) {
  const stored = new Map([['tavo-language', language]]);
  const window = {
    localStorage: { getItem: (k) => stored.get(k) ?? null, setItem: (k, v) => stored.set(k, v) },
  };
  const context = { window, document: { documentElement: {} }, navigator: { language } };
  vm.runInNewContext(readFileSync(path.join(here, '..', '..', 'src', 'web', 'i18n.js'), 'utf8'), context);
  return window.tavoI18n;
}

test('html escapes what it is given and keeps the markup it made', () => {
  const { html, trusted } = load('zh-CN');
  const hostile = `<img src=x onerror="alert('x')">&`;
  const cases = [
    [html`<p title="${hostile}">${hostile}</p>`, '<p title="&lt;img src=x onerror=&quot;alert(&#39;x&#39;)&quot;&gt;&amp;">&lt;img src=x onerror=&quot;alert(&#39;x&#39;)&quot;&gt;&amp;</p>'],
    [html`<b>${html`<i>${'<'}</i>`}</b>`, '<b><i>&lt;</i></b>'],
    [html`<ul>${['<a>', html`<li>${'&'}</li>`]}</ul>`, '<ul>&lt;a&gt;<li>&amp;</li></ul>'],
    [html`${undefined}${null}${0}${false}`, '0false'],
    [html`${trusted('<option selected>中文</option>')}`, '<option selected>中文</option>'],
  ];
  for (const [got, want] of cases) assert.equal(String(got), want);
});

test('html translates its fixed text, never the values it inserts', () => {
  const { html, trusted } = load('en');
  assert.equal(String(html`<span>在线</span>${'在线'}`), '<span>Online</span>在线');
  assert.equal(String(trusted('<span>在线</span>')), '<span>在线</span>');
});
