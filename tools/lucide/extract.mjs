// Writes the console's icons, and only those, from the pinned Lucide package (package-lock.json)
// to src/web/lucide.min.js, with the package's licence as src/web/LUCIDE-LICENSE.txt.
//   cd tools/lucide && npm ci && node extract.mjs
// The icons are the names the console's scripts mention in quotes that Lucide has; run it again
// after a script starts using another icon. The script published as window.lucide draws them the
// way Lucide's own createIcons does (same attributes, classes and aria-hidden rule), so the
// console's calls and styles stay as they are.
import { readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const web = path.resolve(here, '..', '..', 'src', 'web');
const pkg = path.join(here, 'node_modules', 'lucide');
const version = JSON.parse(readFileSync(path.join(pkg, 'package.json'), 'utf8')).version;
const iconDir = path.join(pkg, 'dist', 'esm', 'icons');
const available = new Set(readdirSync(iconDir).filter((f) => f.endsWith('.mjs')).map((f) => f.slice(0, -4)));

const sources = readdirSync(web).filter((f) => f.endsWith('.js') && f !== 'lucide.min.js');
const used = new Set();
for (const file of sources) {
  const text = readFileSync(path.join(web, file), 'utf8');
  for (const m of text.matchAll(/['"`]([a-z][a-z0-9-]*)['"`]/g)) if (available.has(m[1])) used.add(m[1]);
}
const names = [...used].sort();
const icons = {};
for (const name of names) icons[name] = (await import(pathToFileURL(path.join(iconDir, `${name}.mjs`)))).default;

const runtime = `(function () {
  'use strict';
  var icons = ${JSON.stringify(icons)};
  var defaults = { xmlns: 'http://www.w3.org/2000/svg', width: 24, height: 24, viewBox: '0 0 24 24', fill: 'none',
    stroke: 'currentColor', 'stroke-width': 2, 'stroke-linecap': 'round', 'stroke-linejoin': 'round' };
  var NS = 'http://www.w3.org/2000/svg';
  function node(tag, attrs, children) {
    var el = document.createElementNS(NS, tag);
    Object.keys(attrs).forEach(function (k) { el.setAttribute(k, String(attrs[k])); });
    (children || []).forEach(function (c) { el.appendChild(node(c[0], c[1], c[2])); });
    return el;
  }
  function accessible(attrs) {
    return Object.keys(attrs).some(function (k) { return k.indexOf('aria-') === 0 || k === 'role' || k === 'title'; });
  }
  function replace(el, attrs) {
    var name = el.getAttribute('data-lucide');
    var icon = icons[name];
    if (!icon) return console.warn(el.outerHTML + ' icon name was not found in the provided icons object.');
    var own = {};
    Array.prototype.forEach.call(el.attributes, function (a) { own[a.name] = a.value; });
    var all = Object.assign({}, defaults, { 'data-lucide': name }, accessible(own) ? {} : { 'aria-hidden': 'true' }, attrs, own);
    var classes = ['lucide', 'lucide-' + name].concat((own['class'] || '').split(' '), (attrs['class'] || '').split(' '))
      .filter(function (c, i, list) { return c && list.indexOf(c) === i; });
    all['class'] = classes.join(' ');
    el.parentNode && el.parentNode.replaceChild(node('svg', all, icon), el);
  }
  function createIcons(options) {
    var o = options || {};
    var root = o.root || document;
    Array.prototype.forEach.call(root.querySelectorAll('[data-lucide]'), function (el) {
      if (el.namespaceURI !== NS) replace(el, o.attrs || {});
    });
  }
  window.lucide = { createIcons: createIcons, icons: icons };
})();
`;
const banner = `/**
 * @license lucide v${version} - ISC
 *
 * This source code is licensed under the ISC license.
 * See the LICENSE file in the root directory of this source tree.
 *
 * The icons of the TAVO OpenAPI console only (${names.length}): ${names.join(', ')}.
 * Written by tools/lucide/extract.mjs from the lucide package; do not edit.
 */
`;
writeFileSync(path.join(web, 'lucide.min.js'), banner + runtime);
writeFileSync(path.join(web, 'LUCIDE-LICENSE.txt'), readFileSync(path.join(pkg, 'LICENSE')));
console.log(`lucide ${version}: ${names.length} icons: ${names.join(' ')}`);
