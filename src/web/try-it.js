// "Try it" on an interface's reference page: a form for the query's members, a picker of the
// online devices' display codes, and a Send button that calls the OpenAPI itself with the saved
// Basic credentials; beside it the same request as curl, Python, JavaScript, C# and Java.
// Publishes window.tavoTryIt; app.js connects it and puts its section into the reference page.
(() => {
  'use strict';

  const I = window.tavoI18n;
  const t = (text) => I.t(text);
  const html = I.html;

  const { icon, renderIcons } = window.tavoFormat;
  const { basicToken } = window.tavoApi;

  // What app.js lends: the device list, copying and notices.
  let host = { devices: () => [], copyText: async () => {}, showNotice: () => {} };
  let current = null; // the interface whose page shows the form
  let credentials = null; // {username, password} of GET /api/basic-auth
  let last = null; // the latest answer shown, per interface id, kept across redraws

  const isDetail = (item) => item.id === 'retailorder-get';
  const placeholder = () => t('<密码>');

  function onlineCodes() {
    const codes = [];
    for (const d of host.devices() || []) {
      if (d && d.online && d.deviceCode && !codes.includes(d.deviceCode)) codes.push(d.deviceCode);
    }
    return codes;
  }

  // ---- the form ----

  // Labels are member names; notes are the console's own texts (translated markup).
  function numberField(id, label, value, min, max, note) {
    const bounds = html`min="${min}"${max === '' ? '' : html` max="${max}"`}`;
    return html`<div class="field"><label for="${id}">${label}</label>
  <input id="${id}" name="${id}" type="number" inputmode="numeric" step="1" ${bounds} value="${value}" aria-describedby="${id}-note">
  <span class="input-note" id="${id}-note">${t(note)}</span></div>`;
  }

  function listField(id, label, note) {
    return html`<div class="field try-wide"><label for="${id}">${label}</label>
  <textarea id="${id}" name="${id}" rows="3" spellcheck="false" autocomplete="off" aria-describedby="${id}-note">[]</textarea>
  <span class="input-note" id="${id}-note">${t(note)}</span></div>`;
  }

  function partsField(item) {
    const parts = item.fetchParts || [];
    if (!parts.length) return '';
    const boxes = parts
      .map((p, k) => html`<label class="try-part"><input type="checkbox" id="try-part-${k}" name="fetchParts" value="${p}"><code>${p}</code></label>`);
    return html`<fieldset class="try-wide try-parts"><legend>fetchParts</legend>${boxes}</fieldset>`;
  }

  function formFields(item) {
    if (isDetail(item)) {
      return html`<div class="field try-wide"><label for="try-id">id <span class="required" aria-hidden="true">*</span><span class="sr-only">必填</span></label>
  <input id="try-id" name="orderId" type="text" autocomplete="off" maxlength="256" required placeholder="order-id"></div>
${partsField(item)}`;
    }
    return html`${numberField('try-page', 'page', 0, 0, '', '页码，从 0 开始，默认 0。')}
${numberField('try-page-size', 'pageSize', 100, 1, 1000, '每页 1 至 1000 条，默认 100。')}
${numberField('try-probe-pages', 'probePages', -1, -1, 100, '计数方式，默认 -1 精确计数；0 至 100 为向后试探页数。')}
${listField('try-filters', 'filters', '过滤条件的 JSON 数组，例如 [{"property": "billId:=", "value": "TO001"}]。')}
${listField('try-sorters', 'sorters', '排序的 JSON 数组，例如 [{"property": "id", "direction": "asc"}]。')}
${partsField(item)}`;
  }

  function devicePicker() {
    const codes = onlineCodes();
    const options = codes.length
      ? codes.map((c) => html`<option value="${c}">${c}</option>`)
      : html`<option value="">没有在线设备</option>`;
    return html`<div class="field"><label for="try-device">x-device-code</label>
  <select id="try-device" name="device">${options}</select>
  <span class="input-note">在线设备的显示编号</span></div>`;
  }

  class FormError extends Error {}

  function readList(id, name) {
    const el = document.getElementById(id);
    const text = el ? el.value.trim() : '';
    if (!text) return [];
    let value;
    try {
      value = JSON.parse(text);
    } catch (_) {
      throw new FormError(name + t(' 必须是 JSON 数组'));
    }
    if (!Array.isArray(value)) throw new FormError(name + t(' 必须是 JSON 数组'));
    return value;
  }

  function readNumber(id) {
    const el = document.getElementById(id);
    const text = el ? el.value.trim() : '';
    // A number field that the browser cannot read as a number is sent as it stands, so that the
    // service's own check explains it.
    return text === '' ? undefined : Number.isFinite(Number(text)) ? Number(text) : text;
  }

  // The request the form describes: the device code and the JSON body.
  function readRequest(item) {
    const device = document.getElementById('try-device');
    const parts = [...document.querySelectorAll('#try-form input[name="fetchParts"]:checked')].map((b) => b.value);
    let body;
    if (isDetail(item)) {
      const id = document.getElementById('try-id');
      body = { id: id ? id.value : '' };
    } else {
      body = {};
      for (const [key, id] of [['page', 'try-page'], ['pageSize', 'try-page-size'], ['probePages', 'try-probe-pages']]) {
        const v = readNumber(id);
        if (v !== undefined) body[key] = v;
      }
      const filters = readList('try-filters', 'filters');
      const sorters = readList('try-sorters', 'sorters');
      if (filters.length) body.filters = filters;
      if (sorters.length) body.sorters = sorters;
    }
    if (parts.length) body.fetchParts = parts;
    return { device: device ? device.value : '', body };
  }

  // ---- the same request in other languages ----

  const shell = (s) => `'${String(s).replace(/'/g, "'\\''")}'`;
  const quoted = (s) => JSON.stringify(String(s));

  // A JSON value as a Python literal, indented like json.dumps(indent=4).
  function python(value, indent = '') {
    if (value === null) return 'None';
    if (value === true) return 'True';
    if (value === false) return 'False';
    if (typeof value === 'number') return String(value);
    if (typeof value === 'string') return JSON.stringify(value);
    const inner = indent + '    ';
    if (Array.isArray(value)) {
      if (!value.length) return '[]';
      return `[\n${value.map((v) => inner + python(v, inner)).join(',\n')},\n${indent}]`;
    }
    const entries = Object.entries(value);
    if (!entries.length) return '{}';
    return `{\n${entries.map(([k, v]) => `${inner}${JSON.stringify(k)}: ${python(v, inner)}`).join(',\n')},\n${indent}}`;
  }

  function snippets(item, request) {
    const url = location.origin + item.path;
    const user = (credentials && credentials.username) || 'admin';
    const pass = placeholder();
    const json = JSON.stringify(request.body);
    const pretty = JSON.stringify(request.body, null, 2);
    const code = request.device;
    return [
      ['curl', 'curl', [
        `curl -X POST ${shell(url)}`,
        `  -u ${shell(`${user}:${pass}`)}`,
        `  -H 'Content-Type: application/json'`,
        `  -H ${shell(`x-device-code: ${code}`)}`,
        `  -d ${shell(json)}`,
      ].join(' \\\n')],
      ['python-requests', 'Python (requests)', `import json

import requests

USER = ${quoted(user)}
PASSWORD = ${quoted(pass)}

response = requests.post(
    ${quoted(url)},
    auth=(USER, PASSWORD),
    headers={"x-device-code": ${quoted(code)}},
    json=${python(request.body, '    ')},
    timeout=30,
)
print(response.status_code, response.headers.get("X-Request-Id"))
print(json.dumps(response.json(), ensure_ascii=False, indent=2))
`],
      ['python', 'Python (urllib)', `import base64
import json
import urllib.error
import urllib.request

USER = ${quoted(user)}
PASSWORD = ${quoted(pass)}

body = ${python(request.body)}
token = base64.b64encode(f"{USER}:{PASSWORD}".encode("utf-8")).decode("ascii")
request = urllib.request.Request(
    ${quoted(url)},
    data=json.dumps(body).encode("utf-8"),
    method="POST",
    headers={
        "Authorization": "Basic " + token,
        "Content-Type": "application/json",
        "x-device-code": ${quoted(code)},
    },
)
try:
    with urllib.request.urlopen(request, timeout=30) as response:
        status, request_id, answer = response.status, response.headers.get("X-Request-Id"), json.load(response)
except urllib.error.HTTPError as error:
    status, request_id, answer = error.code, error.headers.get("X-Request-Id"), json.load(error)
print(status, request_id)
print(json.dumps(answer, ensure_ascii=False, indent=2))
`],
      ['javascript', 'JavaScript (fetch)', `const user = ${quoted(user)};
const password = ${quoted(pass)};
const token = btoa(String.fromCharCode(...new TextEncoder().encode(\`\${user}:\${password}\`)));

const response = await fetch(${quoted(url)}, {
  method: 'POST',
  headers: {
    Authorization: 'Basic ' + token,
    'Content-Type': 'application/json',
    'x-device-code': ${quoted(code)},
  },
  body: JSON.stringify(${pretty.replace(/\n/g, '\n  ')}),
});
console.log(response.status, response.headers.get('X-Request-Id'));
console.log(JSON.stringify(await response.json(), null, 2));
`],
      ['csharp', 'C# (HttpClient)', `using System.Net.Http.Headers;
using System.Text;

var user = ${quoted(user)};
var password = ${quoted(pass)};
var body = ${quoted(json)};

using var client = new HttpClient();
using var request = new HttpRequestMessage(HttpMethod.Post, ${quoted(url)});
request.Headers.Authorization = new AuthenticationHeaderValue(
    "Basic", Convert.ToBase64String(Encoding.UTF8.GetBytes($"{user}:{password}")));
request.Headers.Add("x-device-code", ${quoted(code)});
request.Content = new StringContent(body, Encoding.UTF8, "application/json");

using var response = await client.SendAsync(request);
var requestId = response.Headers.TryGetValues("X-Request-Id", out var ids) ? string.Join(",", ids) : "";
Console.WriteLine($"{(int)response.StatusCode} {requestId}");
Console.WriteLine(await response.Content.ReadAsStringAsync());
`],
      ['java', 'Java (java.net.http)', `import java.net.URI;
import java.net.http.HttpClient;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.nio.charset.StandardCharsets;
import java.util.Base64;

public class TavoQuery {
    public static void main(String[] args) throws Exception {
        String user = ${quoted(user)};
        String password = ${quoted(pass)};
        String body = ${quoted(json)};
        String token = Base64.getEncoder().encodeToString((user + ":" + password).getBytes(StandardCharsets.UTF_8));

        HttpRequest request = HttpRequest.newBuilder(URI.create(${quoted(url)}))
            .header("Authorization", "Basic " + token)
            .header("Content-Type", "application/json")
            .header("x-device-code", ${quoted(code)})
            .POST(HttpRequest.BodyPublishers.ofString(body, StandardCharsets.UTF_8))
            .build();
        HttpResponse<String> response = HttpClient.newHttpClient()
            .send(request, HttpResponse.BodyHandlers.ofString(StandardCharsets.UTF_8));
        System.out.println(response.statusCode() + " " + response.headers().firstValue("X-Request-Id").orElse(""));
        System.out.println(response.body());
    }
}
`],
    ];
  }

  function snippetBlocks(item, request) {
    return snippets(item, request)
      .map(([id, name, text], k) => html`<details class="try-snippet"${k === 0 ? ' open' : ''}>
  <summary>${name}</summary>
  <div class="section-head"><span class="muted">${item.path}</span><button type="button" data-try-copy="${id}">${icon('copy')}<span>复制</span><span class="sr-only"> ${name}</span></button></div>
  <pre data-try-snippet="${id}">${text}</pre>
</details>`);
  }

  // Redraws the snippets from the form as it stands; a form that cannot be read leaves them.
  function updateSnippets() {
    if (!current || !document.getElementById('try-form')) return;
    let request;
    try {
      request = readRequest(current);
    } catch (_) {
      return;
    }
    for (const [id, , text] of snippets(current, request)) {
      const pre = document.querySelector(`[data-try-snippet="${id}"]`);
      if (pre) pre.textContent = text;
    }
  }

  // ---- the answer ----

  function explain(result) {
    const a = result.answer;
    if (result.failure) return result.failure;
    if (!a || typeof a !== 'object') return t('服务响应无效');
    if (typeof a.code === 'string' && a.success === false) return I.error(a.code, a.message || '');
    if (a.success === false) return t('POS 返回业务失败：') + (a.message || String(a.code));
    return '';
  }

  function resultBlock(item) {
    const r = last && last.id === item.id ? last : null;
    if (!r) return html`<p class="input-note" data-try-empty>填写参数后点击“发送请求”，结果显示在这里。</p>`;
    const problem = explain(r);
    const text = r.answer === undefined ? r.text : JSON.stringify(r.answer, null, 2);
    const ok = !problem;
    return html`<dl class="try-meta">
  <div><dt>HTTP 状态</dt><dd><span class="badge ${ok ? 'online' : 'danger'}" data-try-status>${r.status || '-'}</span></dd></div>
  <div><dt>请求 ID</dt><dd><code data-try-request-id>${r.requestId || '-'}</code></dd></div>
  <div><dt>耗时</dt><dd><span data-try-time>${r.ms}</span> ms</dd></div>
</dl>
${problem ? html`<p class="inline-message error" role="alert" data-try-error>${problem}</p>` : ''}
${text === undefined ? '' : html`<details class="try-answer" open><summary>响应内容</summary><pre data-try-answer tabindex="0">${text}</pre></details>`}`;
  }

  function showResult() {
    const box = document.getElementById('try-result');
    if (!box || !current) return;
    box.innerHTML = resultBlock(current);
    renderIcons();
  }

  async function loadCredentials() {
    const res = await fetch('/api/basic-auth', { credentials: 'same-origin', cache: 'no-store' });
    const payload = await res.json().catch(() => null);
    if (!res.ok || !payload || payload.success !== true) {
      throw new FormError(payload && payload.message ? I.error(payload.code, payload.message) : t('请求失败'));
    }
    credentials = payload.data || {};
    return credentials;
  }

  async function send() {
    const item = current;
    if (!item) return;
    const alert = document.querySelector('#try-form [data-alert]');
    if (alert) {
      alert.hidden = true;
      alert.textContent = '';
    }
    let request;
    try {
      request = readRequest(item);
    } catch (error) {
      if (alert) {
        alert.textContent = error.message;
        alert.hidden = false;
      }
      return;
    }
    updateSnippets();
    const saved = await loadCredentials();
    updateSnippets();
    const started = performance.now();
    const result = { id: item.id };
    try {
      const res = await fetch(item.path, {
        method: 'POST',
        credentials: 'omit',
        cache: 'no-store',
        headers: {
          Authorization: 'Basic ' + basicToken(saved.username || '', saved.password || ''),
          'Content-Type': 'application/json',
          'x-device-code': request.device,
        },
        body: JSON.stringify(request.body),
      });
      result.status = res.status;
      result.requestId = res.headers.get('X-Request-Id') || '';
      result.text = await res.text();
      try {
        result.answer = JSON.parse(result.text);
      } catch (_) {
        result.answer = undefined;
      }
    } catch (_) {
      result.failure = t('无法连接本地服务，请确认服务正在运行');
    }
    result.ms = Math.round(performance.now() - started);
    last = result;
    showResult();
  }

  // ---- what app.js calls ----

  function connect(parts) {
    host = { ...host, ...parts };
  }

  // The section of the reference page of `item`.
  function section(item) {
    current = item;
    // The user name in the snippets comes with the saved credentials.
    loadCredentials().then(updateSnippets, () => {});
    const request = { device: onlineCodes()[0] || '', body: isDetail(item) ? { id: '' } : { page: 0, pageSize: 100, probePages: -1 } };
    return html`<section class="doc-section try-it" aria-labelledby="try-title">
  <h2 id="try-title">在线调试</h2>
  <p class="input-note">用已保存的 Basic 认证信息直接调用本服务的 OpenAPI；查询只读，不会修改 POS 数据。</p>
  <div class="try-layout">
    <form id="try-form" class="try-form" novalidate>
      ${devicePicker()}
      ${formFields(item)}
      <p class="inline-message error try-wide" role="alert" data-alert hidden></p>
      <div class="form-actions try-wide"><button type="submit" class="primary" data-try-send>${icon('arrow-up-right')}<span>发送请求</span></button></div>
    </form>
    <div class="try-result" id="try-result" aria-live="polite">${resultBlock(item)}</div>
  </div>
  <h3>同一请求的代码</h3>
  <p class="input-note">代码中的密码是占位符，请替换为调用说明页面的 Basic 密码。</p>
  <div class="try-snippets">${snippetBlocks(item, request)}</div>
</section>`;
  }

  document.addEventListener('submit', (event) => {
    // The attribute, not the property: a control named "id" would stand in for the property.
    if (!(event.target instanceof HTMLFormElement) || event.target.getAttribute('id') !== 'try-form') return;
    event.preventDefault();
    const button = event.target.querySelector('[data-try-send]');
    if (button) button.disabled = true;
    send()
      .catch((error) => host.showNotice(error && error.message ? error.message : t('请求失败'), true, button))
      .finally(() => {
        if (button && button.isConnected) {
          button.disabled = false;
          button.focus();
        }
      });
  });

  document.addEventListener('input', (event) => {
    if (event.target instanceof Element && event.target.closest('#try-form')) updateSnippets();
  });
  document.addEventListener('change', (event) => {
    if (event.target instanceof Element && event.target.closest('#try-form')) updateSnippets();
  });

  document.addEventListener('click', (event) => {
    const button = event.target instanceof Element ? event.target.closest('[data-try-copy]') : null;
    if (!button) return;
    const pre = document.querySelector(`[data-try-snippet="${button.dataset.tryCopy}"]`);
    Promise.resolve(host.copyText(pre ? pre.textContent : '')).catch((error) =>
      host.showNotice(error && error.message ? error.message : t('请求失败'), true, button));
  });

  window.tavoTryIt = Object.freeze({ connect, section });
})();
