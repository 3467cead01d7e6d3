// The interface list, each interface's reference page and the invocation guide, with their curl
// examples and the OpenAPI document download. Publishes window.tavoReference.
(() => {
  'use strict';

  const I = window.tavoI18n;
  const t = (text) => I.t(text);
  const html = I.html;
  const { servicePort, icon, showNotice } = window.tavoFormat;
  const { RequestError, request, basicToken } = window.tavoApi;
  const { lanAddresses } = window.tavoSystem;

  let state = null;

  // ---- examples ----

  function requestExample(item) {
    const parts = (item.fetchParts || []).slice(0, 2);
    const body =
      item.id === 'retailorder-get'
        ? { id: 'order-id', fetchParts: parts }
        : { page: 0, pageSize: 100, filters: [], sorters: [], fetchParts: parts, probePages: -1 };
    return JSON.stringify(body, null, 2);
  }

  // A curl call of `url` with the saved Basic user name and placeholders for the password and the
  // device; `options` go before the method.
  function curlCommand(options, url, body) {
    const user = (state.settings && state.settings.username) || 'admin';
    return [
      `curl ${options}-X POST '${url}'`,
      `  -u '${user}:${t('<密码>')}'`,
      `  -H 'Content-Type: application/json'`,
      `  -H 'x-device-code: ${t('<设备显示编号>')}'`,
      `  -d '${body}'`,
    ].join(' \\\n');
  }

  function curlExample(item) {
    return item ? curlCommand('', location.origin + item.path, requestExample(item)) : '';
  }

  // The HTTPS address integrators use: this computer's name or address as the browser reached it.
  function httpsOrigin() {
    const h = state.https;
    return h ? `https://${location.hostname.includes(':') ? `[${location.hostname}]` : location.hostname}:${h.port}` : '';
  }

  function httpsExample(item) {
    const h = state.https;
    if (!h || !item) return '';
    const file = h.selfSigned ? 'tls-cert.pem' : t('<CA 证书文件>');
    return curlCommand(`--cacert ${file} `, httpsOrigin() + item.path, '{"page": 0, "pageSize": 10}');
  }

  function httpsSection() {
    const h = state.https;
    if (!h) return '';
    const example = httpsExample(state.interfaces.find((i) => i.id === 'retailorder'));
    const trust = h.selfSigned
      ? html`<p class="input-note">证书为本服务自签名：把证书文件 tls-cert.pem（在状态文件所在文件夹）交给调用方，调用方核对上方指纹后用 --cacert 指定该文件；不要使用 -k 跳过校验。</p>`
      : html`<p class="input-note">证书由运维提供：调用方信任签发它的 CA 即可。</p>`;
    return html`<section class="doc-section">
    <h2>HTTPS 访问</h2>
    <div class="endpoint"><code>${httpsOrigin()}</code></div>
    <div class="settings-grid">
      <span class="muted">证书 SHA-256 指纹</span><span class="settings-value"><code data-https-fingerprint>${h.fingerprint}</code></span>
      <span class="muted">有效期至</span><span class="settings-value">${h.validUntil}</span>
    </div>
    ${trust}
    <pre class="command">${example}</pre>
  </section>`;
  }

  // ---- interface pages ----

  function interfacesPage() {
    if (state.selected) return referencePage(state.selected);
    const items = state.interfaces
      .map(
        (item) => html`<article class="api-item">
  <span class="method">POST</span>
  <div class="api-info"><h2>${item.name}</h2><p>${item.description}</p><code>${item.path}</code></div>
  <button type="button" data-detail="${item.id}">${icon('book-open')}<span>接口说明</span></button>
</article>`,
      );
    return html`<div class="page-head">
  <div><h1>接口列表</h1><p class="muted">已开放 ${state.interfaces.length} 个查询接口 <span class="badge">${icon('key-round')}Basic 认证</span></p></div>
  <div class="head-actions"><button type="button" data-page="guide">${icon('book-open')}<span>调用说明</span></button></div>
</div>
<div class="api-list">${items}</div>`;
  }

  function fieldRows(fields) {
    return (fields || [])
      .map((f) => html`<tr><td><code>${f.name}</code></td><td>${f.type}</td><td>${f.description}</td></tr>`);
  }

  function docTable(rows) {
    return html`<div class="table-wrap"><table class="doc-table"><thead><tr><th scope="col">参数 / 字段</th><th scope="col">类型</th><th scope="col">说明</th></tr></thead><tbody>${rows}</tbody></table></div>`;
  }

  const required = () => html` <span class="badge danger">必填</span>`;

  // On the guide itself the credentials are the form above the table, not another page.
  // The display codes this store's online devices answer to, beside the guide's example code.
  function onlineCodes() {
    const codes = [...new Set(state.devices.filter((d) => d.online && d.deviceCode).map((d) => d.deviceCode))].sort();
    if (!codes.length) return html`<p>本店当前没有在线设备；设备上线后，它们的显示编号会列在这里和设备列表中。</p>`;
    return html`<p>本店在线设备的显示编号：${codes.map((c, k) => html`${k ? t('、') : ''}<code>${c}</code>`)}</p>`;
  }

  function headerRows(onGuide = false) {
    const where = onGuide
      ? html`HTTP Basic：Base64(用户名:密码)，UTF-8 编码，用户名和密码见本页上方的 HTTP Basic 认证。`
      : html`HTTP Basic：Base64(用户名:密码)，UTF-8 编码，用户名和密码见调用说明页面。`;
    return html`<tr><td><code>Authorization</code>${required()}</td><td>string</td><td>${where}</td></tr>
<tr><td><code>x-device-code</code>${required()}</td><td>string</td><td>设备列表中的设备显示编号，保留前导零；只查询该设备的本地数据。</td></tr>
<tr><td><code>Content-Type</code>${required()}</td><td>string</td><td>application/json</td></tr>`;
  }

  function requestRows(item) {
    if (item.id === 'retailorder-get') {
      return html`<tr><td><code>id</code>${required()}</td><td>string</td><td>零售单内部 ID</td></tr>
<tr><td><code>fetchParts</code></td><td>array</td><td>扩展数据：${(item.fetchParts || []).join(', ')}</td></tr>`;
    }
    const parts = (item.fetchParts || []).length
      ? html`扩展数据：${item.fetchParts.join(', ')}`
      : html`该接口没有扩展数据。`;
    return html`<tr><td><code>page</code></td><td>integer</td><td>页码，从 0 开始，默认 0。</td></tr>
<tr><td><code>pageSize</code></td><td>integer</td><td>每页 1 至 1000 条，默认 100。</td></tr>
<tr><td><code>filters</code></td><td>array</td><td>过滤条件数组，每项为 {property, value}，例如 {"property": "billId:=", "value": "TO001"}。</td></tr>
<tr><td><code>sorters</code></td><td>array</td><td>排序数组，每项为 {property, direction}，direction 为 asc 或 desc。</td></tr>
<tr><td><code>fetchParts</code></td><td>array</td><td>${parts}</td></tr>
<tr><td><code>probePages</code></td><td>integer</td><td>计数方式，默认 -1 精确计数；0 至 100 为向后试探页数。</td></tr>`;
  }

  function returnRows(item) {
    if (item.id === 'retailorder-get') {
      return html`<tr><td><code>data</code></td><td>object / null</td><td>零售单；未找到时为 null。</td></tr>`;
    }
    return html`<tr><td><code>success / code / message</code></td><td>boolean / integer / string</td><td>POS 自身的业务结果；HTTP 200 时也必须检查 success。</td></tr>
<tr><td><code>data.records</code></td><td>array</td><td>本页记录</td></tr>
<tr><td><code>data.page / pageSize</code></td><td>integer</td><td>当前页码与每页条数</td></tr>
<tr><td><code>data.recordCount / pageCount / more</code></td><td>integer / boolean</td><td>记录总数、总页数，以及是否还有更多数据</td></tr>`;
  }

  function retailOrderGuide() {
    const example = JSON.stringify(
      {
        page: 0,
        pageSize: 100,
        filters: [
          { property: 'payDate:>=', value: '2026-01-01T00:00:00-05:00' },
          { property: 'payDate:<', value: '2026-02-01T00:00:00-05:00' },
          { property: 'cashier.code:=', value: '0001' },
        ],
        sorters: [
          { property: 'payDate', direction: 'desc' },
          { property: 'id', direction: 'asc' },
        ],
        fetchParts: ['lines', 'payments'],
        probePages: -1,
      },
      null,
      2,
    );
    return html`<section class="doc-section">
  <h2>常用条件与排序</h2>
  <p>普通条件之间按 AND 组合。property 由字段名加运算符组成：:= 精确匹配，:>= 大于等于，:< 小于。ID 和编码按文本传递，保留前导零。</p>
  ${docTable(html`<tr><td><code>billId:=</code></td><td>string</td><td>按零售单号精确查询</td></tr>
<tr><td><code>member.id:=</code></td><td>string</td><td>按会员 ID 查询</td></tr>
<tr><td><code>store.code:= / cashier.code:=</code></td><td>string</td><td>按门店编码或收银员编码查询</td></tr>
<tr><td><code>device.id:=</code></td><td>string</td><td>按 POS 设备内部 ID 查询</td></tr>
<tr><td><code>bizState:=</code></td><td>string</td><td>按业务状态查询</td></tr>
<tr><td><code>payDate:>= / payDate:<</code></td><td>datetime</td><td>付款时间范围：开始包含，结束不包含；时间带时区偏移。</td></tr>
<tr><td><code>orderDate:>= / orderDate:<</code></td><td>datetime</td><td>下单时间范围：开始包含，结束不包含；时间带时区偏移。</td></tr>`)}
  <p>排序按数组顺序决定优先级；property 只写字段名，不带运算符；direction 使用小写 asc 或 desc。常用排序字段：payDate、orderDate、billId、realAmount；建议最后加上 id 作为稳定排序。</p>
  <p class="copy-title"><strong>查询示例</strong></p>
  <pre>${example}</pre>
</section>`;
  }

  function customerSection(item) {
    if (!item.customerFields || !item.customerFields.length) return '';
    return html`<section class="doc-section">
  <h2>主顾客字段</h2>
  <p>字段路径相对于返回数据的 data；没有值时为 null 或不返回。</p>
  ${docTable(fieldRows(item.customerFields))}
  ${item.responseExample ? html`<p class="copy-title"><strong>响应示例</strong></p><pre>${item.responseExample}</pre>` : ''}
</section>`;
  }

  function referencePage(item) {
    const filters = (item.filters || []).length && item.id !== 'retailorder-get' ? docTable(fieldRows(item.filters)) : '';
    return html`<div class="api-detail">
  <button type="button" class="back" data-back>${icon('arrow-left')}<span>接口列表</span></button>
  <div class="page-head"><div><h1>${item.name}</h1><p class="muted">${item.description}</p></div></div>
  <div class="endpoint"><span class="method">POST</span><code>${item.path}</code><button type="button" class="icon" data-copy-path="${item.path}" title="复制接口地址" aria-label="复制接口地址">${icon('copy')}</button></div>
  <section class="doc-section">
    <div class="section-head"><h2>认证与请求头</h2><button type="button" data-page="guide">${icon('key-round')}<span>调用说明</span></button></div>
    ${docTable(headerRows())}
  </section>
  <section class="doc-section">
    <h2>请求参数</h2>
    ${docTable(requestRows(item))}
  </section>
  <section class="doc-section">
    <h2>常用过滤字段</h2>
    ${filters}
    <p class="input-note">实际支持的字段取决于 POS 版本；时间和枚举值沿用 POS 自身的约定。</p>
  </section>
  <section class="doc-section">
    <h2>返回数据</h2>
    ${docTable(returnRows(item))}
    <h3>记录字段</h3>
    ${docTable(fieldRows(item.returns))}
  </section>
  ${item.id === 'retailorder' ? retailOrderGuide() : ''}
  ${customerSection(item)}
  ${window.tavoTryIt ? window.tavoTryIt.section(item) : ''}
  <section class="doc-section">
    <div class="section-head"><h2>调用示例</h2><button type="button" data-copy-example="${item.id}">${icon('copy')}<span>复制示例</span></button></div>
    <pre class="command">${curlExample(item)}</pre>
  </section>
  <section class="doc-section">
    <h2>错误响应</h2>
    ${docTable(html`<tr><td><code>401</code></td><td>HTTP</td><td>缺少 Basic 认证或用户名、密码错误</td></tr>
<tr><td><code>400</code></td><td>HTTP</td><td>缺少设备显示编号、分页参数错误或 JSON 格式错误</td></tr>
<tr><td><code>404</code></td><td>HTTP</td><td>未找到该显示编号的设备</td></tr>
<tr><td><code>409</code></td><td>HTTP</td><td>同一编号对应多台在线 POS，或设备编号已变化</td></tr>
<tr><td><code>502 / 503 / 504</code></td><td>HTTP</td><td>POS 离线、未就绪、响应无效或超时</td></tr>`)}
  </section>
</div>`;
  }

  // ---- guide page ----

  function guidePage() {
    const s = state.settings || {};
    const example = curlExample(state.interfaces.find((i) => i.id === 'retailorder'));
    return html`<div class="page-head"><div><h1>调用说明</h1><p class="muted">外部程序通过 HTTP Basic 认证调用 OpenAPI。</p></div></div>
<div class="invocation-guide">
  <section class="doc-section">
    <h2>服务地址</h2>
    <div class="endpoint"><code>${location.origin}</code></div>
    <p class="input-note">本机调用使用 127.0.0.1:${servicePort()}；局域网内其他电脑使用本机 IP 和端口 ${servicePort()}。</p>
    ${lanAddresses()}
  </section>
  ${httpsSection()}
  <section class="doc-section">
    <h2>HTTP Basic 认证</h2>
    <form id="basic-form" class="settings-grid" novalidate>
      <label for="basic-username">Basic 用户名 <span class="required" aria-hidden="true">*</span><span class="sr-only">必填</span></label>
      <div class="settings-value input-row">
        <input id="basic-username" name="username" type="text" autocomplete="off" maxlength="256" required value="${s.username || 'admin'}">
        <button type="button" class="icon" data-copy-field="basic-username" title="复制 Basic 用户名" aria-label="复制 Basic 用户名">${icon('copy')}</button>
      </div>
      <label for="basic-password">Basic 密码 <span class="required" aria-hidden="true">*</span><span class="sr-only">必填</span></label>
      <div class="settings-value input-row">
        <div class="password-row">
          <input id="basic-password" name="password" type="password" autocomplete="off" required value="${s.password || ''}">
          <button type="button" class="icon" data-toggle-password="basic-password" title="显示密码" aria-label="显示密码">${icon('eye')}</button>
        </div>
        <button type="button" class="icon" data-copy-field="basic-password" title="复制 Basic 密码" aria-label="复制 Basic 密码">${icon('copy')}</button>
      </div>
      <p class="inline-message error form-wide" role="alert" data-alert hidden></p>
      <div class="form-actions form-wide"><button type="submit" class="primary">${icon('save')}<span>保存认证信息</span></button></div>
    </form>
    <p class="input-note">这组认证信息只用于 OpenAPI，与员工登录无关；修改后请同步更新所有调用方。密码需要 6 至 256 个字符。</p>
  </section>
  <section class="doc-section">
    <div class="section-head"><h2>接口文档</h2><button type="button" data-download-openapi>${icon('download')}<span>下载 openapi.json</span></button></div>
    <p>OpenAPI 3.1 格式的接口文档，包含全部查询接口、请求头、请求体校验规则、响应结构和错误码，可导入 Postman、Apifox 等工具。</p>
    <p class="input-note">下载使用上方已保存的 Basic 认证信息；调用方也可以带 Basic 认证直接请求 <code>GET /openapi/openapi.json</code>。</p>
  </section>
  <section class="doc-section">
    <h2>必填请求头</h2>
    ${docTable(headerRows(true))}
  </section>
  <section class="doc-section">
    <h2>x-device-code 设备选择</h2>
    <p>显示编号为 001 的设备，请发送 <code>x-device-code: 001</code>。这里使用设备显示编号，不是内部 ID，也不是 IP。服务按编号找到设备的局域网地址，检查设备身份和在线状态后，直接查询该设备的 kavrit-pos-service，不经过任何隧道。</p>
    ${onlineCodes()}
    <p class="input-note">同一编号对应多台在线设备时返回 409；未发现设备返回 404；设备离线返回 503。</p>
  </section>
  <section class="doc-section">
    <div class="section-head"><h2>调用示例</h2><button type="button" data-copy-guide>${icon('copy')}<span>复制示例</span></button></div>
    <pre class="command">${example}</pre>
  </section>
  <section class="doc-section">
    <h2>响应处理</h2>
    <p>HTTP 200 不一定表示业务成功，请同时检查响应中的 success、code 和 message。</p>
    <div class="form-actions"><button type="button" data-page="interfaces">${icon('list-tree')}<span>查看接口列表</span></button></div>
  </section>
</div>`;
  }

  // The API document, fetched with the saved Basic credentials (not unsaved edits in the form) and
  // handed to the browser as a file download.
  async function downloadOpenAPI() {
    const saved = state.settings || (await request('GET', '/api/basic-auth'));
    let response;
    try {
      response = await fetch(`/openapi/openapi.json?lang=${encodeURIComponent(I.language)}`, {
        method: 'GET',
        credentials: 'omit',
        cache: 'no-store',
        headers: { Authorization: 'Basic ' + basicToken(saved.username || '', saved.password || '') },
      });
    } catch (_) {
      throw new RequestError(t('无法连接本地服务，请确认服务正在运行'));
    }
    const text = await response.text().catch(() => '');
    let document_ = null;
    try {
      document_ = JSON.parse(text);
    } catch (_) {
      document_ = null;
    }
    if (!response.ok || !document_ || typeof document_.openapi !== 'string') {
      const message = document_ && document_.message ? I.error(document_.code, document_.message) : '';
      throw new RequestError(message ? t('接口文档下载失败：') + message : t('接口文档下载失败'));
    }
    const url = URL.createObjectURL(new Blob([text], { type: 'application/json' }));
    const link = document.createElement('a');
    link.href = url;
    link.download = 'openapi.json';
    link.hidden = true;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
    showNotice(t('已下载 openapi.json'));
  }

  function connect(shared) {
    state = shared;
  }

  window.tavoReference = Object.freeze({ connect, interfacesPage, guidePage, curlExample, httpsOrigin, downloadOpenAPI });
})();
