// The management console: chooses the screen from the service status and draws the sign-in, the
// device list, the interface reference, the invocation guide, the settings and the system page
// into #app.
(() => {
  'use strict';

  const I = window.tavoI18n;
  const t = (text) => I.t(text);
  const html = I.html;
  const app = document.getElementById('app');
  const notice = document.getElementById('notice');

  const PAGES = {
    devices: { title: '设备列表', icon: 'monitor' },
    interfaces: { title: '接口列表', icon: 'list-tree' },
    guide: { title: '调用说明', icon: 'book-open' },
    settings: { title: '系统设置', icon: 'settings-2' },
    system: { title: '系统信息', icon: 'server' },
  };
  const POLL_MS = 15000;
  const NOTICE_MS = 4200;

  const state = {
    status: null,
    devices: [],
    interfaces: [],
    page: 'devices',
    selected: null,
    filter: '',
    refreshed: null,
    settings: null,
    system: null,
    https: null, // the HTTPS listener (port, certificate fingerprint), from /api/settings
    codes: ['+86'],
    codesLoaded: false,
    noticeTimer: null,
  };

  // ---- helpers ----

  const esc = (value) =>
    value === undefined || value === null
      ? ''
      : String(value).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  function formatTime(value) {
    if (!value) return '-';
    if (typeof value === 'string' && value.startsWith('0001')) return '-';
    const d = value instanceof Date ? value : new Date(value);
    if (Number.isNaN(d.getTime())) return '-';
    return d.toLocaleString(I.language === 'en' ? 'en-GB' : 'zh-CN', {
      year: 'numeric', month: '2-digit', day: '2-digit',
      hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false,
    });
  }

  // The port this console was reached on (the service's listening port).
  function servicePort() {
    return location.port || (location.protocol === 'https:' ? '443' : '80');
  }

  const binding = () => (state.status && state.status.binding) || null;
  const signedIn = () => Boolean(state.status && state.status.binding && state.status.authenticated);
  const storeName = (b) => (b && b.store && (b.store.name || b.store.code)) || '';
  // The registry key of a device: host:port, an IPv6 host in brackets.
  const deviceKey = (d) => (String(d.ip).includes(':') ? `[${d.ip}]` : d.ip) + ':' + d.port;

  function renderIcons() {
    if (window.lucide && typeof window.lucide.createIcons === 'function') {
      try {
        window.lucide.createIcons({ attrs: { 'aria-hidden': 'true' } });
      } catch (_) {
        // the console works without icons
      }
    }
  }

  const icon = (name) => `<i data-lucide="${name}" aria-hidden="true"></i>`;

  // ---- service calls ----

  class RequestError extends Error {}

  async function request(method, path, body) {
    const init = {
      method,
      credentials: 'same-origin',
      cache: 'no-store',
      headers: { 'Content-Type': 'application/json' },
    };
    if (body !== undefined) init.body = JSON.stringify(body);
    let response;
    try {
      response = await fetch(path, init);
    } catch (_) {
      throw new RequestError(t('无法连接本地服务，请确认服务正在运行'));
    }
    let payload;
    try {
      payload = await response.json();
    } catch (_) {
      throw new RequestError(t('服务响应无效'));
    }
    if (!payload || typeof payload !== 'object') throw new RequestError(t('服务响应无效'));
    if (!response.ok || payload.success !== true) {
      if (response.status === 401 && path !== '/api/login') signedOut();
      throw new RequestError(payload.message ? I.error(payload.code, payload.message) : t('请求失败'));
    }
    return translate(path, payload.data);
  }

  function translate(path, data) {
    const device = (d) => (d && d.error ? { ...d, error: t(d.error) } : d);
    switch (path) {
      case '/api/status':
        return data && data.discoveryError ? { ...data, discoveryError: t(data.discoveryError) } : data;
      case '/api/devices':
        return Array.isArray(data) ? data.map(device) : [];
      case '/api/devices/echo':
        return device(data);
      case '/api/interfaces':
        return Array.isArray(data) ? I.catalog(data) : [];
      case '/api/system':
        return data && data.discovery && data.discovery.error
          ? { ...data, discovery: { ...data.discovery, error: t(data.discovery.error) } }
          : data;
      default:
        return data;
    }
  }

  // The session has ended (a sign-in elsewhere, expiry): show the sign-in screen at once.
  function signedOut() {
    if (state.status && state.status.authenticated) {
      state.status = { ...state.status, authenticated: false, employee: null };
      state.settings = null;
      render();
    }
  }

  async function reload() {
    const status = await request('GET', '/api/status');
    if (status && status.authenticated && status.binding) {
      const [devices, interfaces] = await Promise.all([request('GET', '/api/devices'), request('GET', '/api/interfaces')]);
      state.devices = devices;
      state.interfaces = interfaces;
      state.refreshed = new Date();
      if (state.selected) state.selected = interfaces.find((i) => i.id === state.selected.id) || null;
      state.status = status;
      if (state.page === 'guide') {
        [state.settings, state.system] = await Promise.all([request('GET', '/api/basic-auth'), request('GET', '/api/system')]);
      }
      if (state.page === 'system') state.system = await request('GET', '/api/system');
      if (state.page === 'guide' || state.page === 'settings') state.https = (await request('GET', '/api/settings')).https || null;
    } else {
      state.status = status;
    }
    render();
  }

  // ---- notices and copying ----

  // The button whose action is running: the control a notice must not cover.
  let actingButton = null;

  // A notice sits at the bottom of the window, or at the top when it would cover the control that
  // raised it (by default the button whose action is running, else the focused control).
  function showNotice(text, isError, anchor = actingButton || document.activeElement) {
    notice.textContent = text;
    notice.classList.toggle('error', Boolean(isError));
    notice.classList.remove('top');
    notice.hidden = false;
    if (anchor instanceof Element && anchor !== document.body && anchor.isConnected) {
      const a = anchor.getBoundingClientRect();
      const n = notice.getBoundingClientRect();
      const overlaps = a.width > 0 && a.left < n.right && n.left < a.right && a.top < n.bottom && n.top < a.bottom;
      if (overlaps) notice.classList.add('top');
    }
    clearTimeout(state.noticeTimer);
    state.noticeTimer = setTimeout(hideNotice, NOTICE_MS);
  }

  function hideNotice() {
    clearTimeout(state.noticeTimer);
    state.noticeTimer = null;
    notice.hidden = true;
  }

  async function copyText(text) {
    if (navigator.clipboard && window.isSecureContext) {
      try {
        await navigator.clipboard.writeText(text);
        showNotice(t('已复制'));
        return;
      } catch (_) {
        // fall back to the copy command below
      }
    }
    const focused = document.activeElement;
    const buffer = document.createElement('textarea');
    buffer.value = text;
    buffer.setAttribute('readonly', '');
    buffer.setAttribute('aria-hidden', 'true');
    buffer.className = 'copy-buffer';
    document.body.append(buffer);
    buffer.select();
    let copied = false;
    try {
      copied = document.execCommand('copy');
    } catch (_) {
      copied = false;
    }
    buffer.remove();
    if (focused && typeof focused.focus === 'function') focused.focus();
    if (!copied) throw new RequestError(t('复制失败，请显示密码后手动复制'));
    showNotice(t('已复制'));
  }

  // ---- examples ----

  function requestExample(item) {
    const parts = (item.fetchParts || []).slice(0, 2);
    const body =
      item.id === 'retailorder-get'
        ? { id: 'order-id', fetchParts: parts }
        : { page: 0, pageSize: 100, filters: [], sorters: [], fetchParts: parts, probePages: -1 };
    return JSON.stringify(body, null, 2);
  }

  function curlExample(item) {
    if (!item) return '';
    const user = (state.settings && state.settings.username) || 'admin';
    return [
      `curl -X POST '${location.origin}${item.path}'`,
      `  -u '${user}:${t('<密码>')}'`,
      `  -H 'Content-Type: application/json'`,
      `  -H 'x-device-code: ${t('<设备显示编号>')}'`,
      `  -d '${requestExample(item)}'`,
    ].join(' \\\n');
  }

  // The HTTPS address integrators use: this computer's name or address as the browser reached it.
  function httpsOrigin() {
    const h = state.https;
    return h ? `https://${location.hostname.includes(':') ? `[${location.hostname}]` : location.hostname}:${h.port}` : '';
  }

  function httpsExample(item) {
    const h = state.https;
    if (!h || !item) return '';
    const user = (state.settings && state.settings.username) || 'admin';
    const file = h.selfSigned ? 'tls-cert.pem' : t('<CA 证书文件>');
    return [
      `curl --cacert ${file} -X POST '${httpsOrigin()}${item.path}'`,
      `  -u '${user}:${t('<密码>')}'`,
      `  -H 'Content-Type: application/json'`,
      `  -H 'x-device-code: ${t('<设备显示编号>')}'`,
      `  -d '{"page": 0, "pageSize": 10}'`,
    ].join(' \\\n');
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
    <div class="endpoint"><code>${esc(httpsOrigin())}</code></div>
    <div class="settings-grid">
      <span class="muted">证书 SHA-256 指纹</span><span class="settings-value"><code data-https-fingerprint>${esc(h.fingerprint)}</code></span>
      <span class="muted">有效期至</span><span class="settings-value">${esc(h.validUntil)}</span>
    </div>
    ${trust}
    <pre>${esc(example)}</pre>
  </section>`;
  }

  // ---- frames ----

  function languagePicker() {
    const current = I.language;
    return `<select id="language-select" class="language-picker" aria-label="Language / 语言" title="Language / 语言">` +
      `<option value="zh-CN"${current === 'zh-CN' ? ' selected' : ''}>中文</option>` +
      `<option value="en"${current === 'en' ? ' selected' : ''}>English</option></select>`;
  }

  function addLanguagePicker() {
    if (document.getElementById('language-select')) return;
    const header = app.querySelector('[data-header-tools]');
    if (header) header.insertAdjacentHTML('beforeend', languagePicker());
  }

  const logo = () => html`<div class="logo"><span class="logo-mark">${icon('network')}</span><span>TAVO OpenAPI</span></div>`;

  function authFrame(content) {
    return html`<div class="auth-shell monitor-login">
  <header class="auth-header">${logo()}<div class="header-tools" data-header-tools><span class="local-tag">本地服务 · ${esc(servicePort())}</span></div></header>
  <div class="auth-main">${content}</div>
  <footer class="auth-footer">TAVO OpenAPI · 本地接口服务</footer>
</div>`;
  }

  function unboundScreen() {
    const command = 'tavo-openapi-bind -tenant <租户> -store-id <门店 ID> -store-code <门店编码> -store-name <门店名称> -remote-device-id <设备 ID>';
    return authFrame(html`<section class="auth-card unbound">
  <div class="login-symbol">${icon('store')}</div>
  <p class="step">SETUP</p>
  <h1>服务尚未绑定门店</h1>
  <p class="muted">本服务还没有绑定租户和门店，绑定之前无法登录和查询。请在这台电脑上停止服务，运行绑定工具后再启动服务：</p>
  <pre>${esc(t(command))}</pre>
  <p class="input-note">绑定工具与服务程序在同一目录；使用其他状态文件时加上 -state 参数。运行 tavo-openapi-bind -h 查看全部参数。</p>
  <p class="muted">本机标识 <code>${esc(state.status && state.status.deviceSN)}</code></p>
  <div class="form-actions"><button type="button" data-reconnect>${icon('refresh-cw')}<span>重新检查</span></button></div>
</section>`);
  }

  function loginScreen() {
    const b = binding();
    return authFrame(html`<section class="auth-card">
  <div class="login-symbol">${icon('user')}</div>
  <p class="step">SIGN IN</p>
  <h1>员工登录</h1>
  <div class="login-binding"><strong>${esc(storeName(b))}</strong><span>租户 ${esc(b.tenant)} · 门店 ${esc(b.store && b.store.code)}</span></div>
  <form id="login-form" autocomplete="on">
    <div class="field">
      <label for="login-phone">手机账号 <span class="required" aria-hidden="true">*</span><span class="sr-only">必填</span></label>
      <div class="phone-login">
        <div class="account-picker">
          <input id="login-zone" name="zone" type="text" role="combobox" aria-label="区号" aria-autocomplete="list" aria-expanded="false" aria-controls="zone-options" autocomplete="off" inputmode="tel" maxlength="6" pattern="\\+?[1-9][0-9]{0,4}" value="+86" required>
          <button type="button" class="picker-toggle" id="zone-toggle" aria-label="选择区号" aria-controls="zone-options">${icon('chevron-down')}</button>
          <div class="picker-menu" id="zone-options" role="listbox" aria-label="区号" hidden></div>
        </div>
        <div class="account-picker">
          <input id="login-phone" name="phone" type="text" inputmode="numeric" autocomplete="username" maxlength="20" pattern="[0-9]{3,20}" placeholder="手机号" required>
          <button type="button" class="picker-toggle" id="phone-toggle" aria-label="历史账号" aria-controls="phone-options">${icon('chevron-down')}</button>
          <div class="picker-menu phone-history" id="phone-options" role="listbox" aria-label="历史账号" hidden></div>
        </div>
      </div>
    </div>
    <div class="field">
      <label for="login-password">员工密码 <span class="required" aria-hidden="true">*</span><span class="sr-only">必填</span></label>
      <div class="password-row">
        <input id="login-password" name="password" type="password" autocomplete="current-password" minlength="1" maxlength="256" required>
        <button type="button" class="icon" data-toggle-password="login-password" title="显示密码" aria-label="显示密码">${icon('eye')}</button>
      </div>
    </div>
    <p class="inline-message error" role="alert" data-alert hidden></p>
    <button type="submit" class="primary wide">${icon('arrow-right')}<span>登录</span></button>
  </form>
</section>`);
  }

  function workspaceFrame(content) {
    const s = state.status;
    const b = s.binding;
    const e = s.employee || {};
    const who = e.name || e.code || e.loginId || '';
    const nav = Object.entries(PAGES)
      .map(([id, p]) => {
        const active = state.page === id;
        return `<button type="button" data-page="${id}"${active ? ' class="active" aria-current="page"' : ''}>${icon(p.icon)}<span>${esc(t(p.title))}</span></button>`;
      })
      .join('');
    return html`<div class="shell">
  <aside class="sidebar">
    ${logo()}
    <p class="nav-label">工作空间</p>
    <nav class="nav" aria-label="工作空间">${nav}</nav>
    <div class="sidebar-bottom">
      <div class="account"><span class="avatar">${icon('user-round')}</span><div><strong>${esc(who)}</strong><span class="muted">${esc(e.code ? e.code : '')}</span></div></div>
      <button type="button" data-logout>${icon('log-out')}<span>退出登录</span></button>
    </div>
  </aside>
  <div class="workspace">
    <header class="topbar">
      <nav class="breadcrumb" aria-label="位置"><span>管理控制台</span><span aria-hidden="true">/</span><strong>${esc(t(PAGES[state.page].title))}</strong></nav>
      <span class="topbar-account"><span class="avatar">${icon('user-round')}</span><span>${esc(who)}</span></span>
      <div class="header-tools" data-header-tools>
        <span class="status-line">${icon('store')}<span>${esc(storeName(b))}</span></span>
        <button type="button" class="icon" data-logout title="退出登录" aria-label="退出登录">${icon('log-out')}</button>
      </div>
    </header>
    <div class="content">${content}</div>
    <footer class="footer"><span>TAVO OpenAPI</span><span>${esc(b.tenant)} · ${esc(storeName(b))} · :${esc(servicePort())}</span></footer>
  </div>
</div>`;
  }

  // ---- device page ----

  function visibleDevices() {
    const needle = state.filter.trim().toLowerCase();
    if (!needle) return state.devices;
    return state.devices.filter((d) => `${d.deviceCode || ''} ${d.ip || ''} ${d.deviceId || ''}`.toLowerCase().includes(needle));
  }

  function deviceSummary() {
    const online = state.devices.filter((d) => d.online).length;
    return html`<div class="summary-item"><span>发现设备</span><strong>${state.devices.length}</strong></div>
<div class="summary-item online"><span>在线</span><strong>${online}</strong></div>
<div class="summary-item offline"><span>离线</span><strong>${state.devices.length - online}</strong></div>`;
  }

  // Why a device's last call failed, by the key the service reports.
  const failureReasons = {
    unreachable: '设备无响应',
    not_ready: '设备未就绪',
    invalid_answer: '设备响应无法识别',
    identity_mismatch: '设备身份不匹配',
    bad_address: '设备地址无效',
    refused: '设备拒绝认证',
    http_error: '设备返回 HTTP 错误',
  };

  // The device's calls over the last hour, and its last failure with the reason.
  function deviceHealth(h) {
    if (!h || (!h.calls && !h.lastFailure)) return '-';
    let cell = `<span class="device-health">${esc(t('调用次数'))} ${esc(h.calls)} · ${esc(t('失败次数'))} ${esc(h.failures)} · ${esc(
      t('中位响应'),
    )} ${esc(h.medianLatencyMs)} ms</span>`;
    if (h.lastFailure) {
      const reason = t(failureReasons[h.lastFailure] || '未知原因');
      cell += `<small class="device-error">${esc(t('最近失败'))} ${esc(formatTime(h.lastFailedAt))} · ${esc(reason)}</small>`;
    }
    return cell;
  }

  function deviceTable() {
    if (!state.devices.length) {
      return html`<div class="empty">${icon('monitor-off')}<strong>暂无 POS 设备</strong><span>当前门店尚未发现局域网 POS</span></div>`;
    }
    const rows = visibleDevices();
    if (!rows.length) {
      return html`<div class="empty">${icon('search')}<strong>没有匹配的设备</strong><span>请调整搜索条件</span></div>`;
    }
    const body = rows
      .map((d) => {
        const code = d.deviceCode ? `<strong>${esc(d.deviceCode)}</strong>` : html`<strong class="muted">待确认</strong>`;
        const badge = d.online
          ? html`<span class="badge online"><span class="dot"></span>在线</span>`
          : html`<span class="badge offline"><span class="dot"></span>离线</span>`;
        const latency = d.online ? `${esc(d.latencyMs)} ms` : '-';
        return html`<tr>
  <td>${code}<small>${esc(d.deviceId)}</small></td>
  <td data-label="${esc(t('设备地址'))}"><code>${esc(deviceKey(d))}</code></td>
  <td>${badge}${d.error ? `<small class="device-error">${esc(d.error)}</small>` : ''}</td>
  <td data-label="${esc(t('最近在线'))}">${esc(formatTime(d.lastSeen))}</td>
  <td data-label="${esc(t('响应'))}">${latency}</td>
  <td data-label="${esc(t('近一小时'))}">${deviceHealth(d.health)}</td>
  <td><button type="button" data-echo="${esc(deviceKey(d))}" title="检测设备连接">${icon('radio')}<span>Echo</span></button></td>
</tr>`;
      })
      .join('');
    return html`<table class="device-table">
  <thead><tr><th scope="col">设备显示编号</th><th scope="col">设备地址</th><th scope="col">状态</th><th scope="col">最近在线</th><th scope="col">响应</th><th scope="col">近一小时</th><th scope="col">操作</th></tr></thead>
  <tbody>${body}</tbody>
</table>`;
  }

  function devicePage() {
    const s = state.status;
    const b = s.binding;
    const info = s.discoveryError ? `<p class="inline-message warning">${esc(s.discoveryError)}</p>` : '';
    return html`<div class="page-head">
  <div><h1>设备列表</h1><p class="muted">${b.store && b.store.name ? esc(b.store.name) : esc(t('当前门店'))} / ${esc(b.store && b.store.code)}</p></div>
  <div class="head-actions"><button type="button" class="primary" data-refresh>${icon('refresh-cw')}<span>刷新设备</span></button></div>
</div>
<div class="summary" id="device-summary">${deviceSummary()}</div>
${info}
<div class="toolbar">
  <label class="search">${icon('search')}<span class="sr-only">搜索设备编号或 IP</span><input id="device-search" type="search" placeholder="搜索设备编号或 IP" autocomplete="off" value="${esc(state.filter)}"></label>
  <span class="updated" id="device-updated">最近刷新 ${esc(formatTime(state.refreshed))}</span>
</div>
<div class="table-wrap" id="device-table">${deviceTable()}</div>`;
  }

  // Redraws only the counts, the refresh time and the table, so that the search field keeps focus.
  function updateDeviceList() {
    const summary = document.getElementById('device-summary');
    const table = document.getElementById('device-table');
    const updated = document.getElementById('device-updated');
    if (!summary || !table) return false;
    summary.innerHTML = deviceSummary();
    table.innerHTML = deviceTable();
    if (updated) updated.textContent = t('最近刷新 ') + formatTime(state.refreshed);
    renderIcons();
    markScrollRegions();
    return true;
  }

  // A table wider than its box scrolls sideways: the box then takes keyboard focus, is named after
  // its section and shows a shadow at the edge (see .table-wrap.scrolls).
  function markScrollRegions() {
    for (const wrap of app.querySelectorAll('.table-wrap')) {
      const scrolls = wrap.scrollWidth > wrap.clientWidth + 1;
      wrap.classList.toggle('scrolls', scrolls);
      if (scrolls) {
        const section = wrap.closest('section') || wrap.closest('.content');
        const heading = section && section.querySelector('h2, h1');
        wrap.tabIndex = 0;
        wrap.setAttribute('role', 'region');
        wrap.setAttribute('aria-label', (heading ? heading.textContent.trim() + ' · ' : '') + t('可横向滚动'));
      } else if (wrap.hasAttribute('tabindex')) {
        wrap.removeAttribute('tabindex');
        wrap.removeAttribute('role');
        wrap.removeAttribute('aria-label');
      }
    }
  }

  let resizeFrame = 0;
  window.addEventListener('resize', () => {
    cancelAnimationFrame(resizeFrame);
    resizeFrame = requestAnimationFrame(markScrollRegions);
  });

  // ---- interface pages ----

  function interfacesPage() {
    if (state.selected) return referencePage(state.selected);
    const items = state.interfaces
      .map(
        (item) => html`<article class="api-item">
  <span class="method">POST</span>
  <div class="api-info"><h2>${esc(item.name)}</h2><p>${esc(item.description)}</p><code>${esc(item.path)}</code></div>
  <button type="button" data-detail="${esc(item.id)}">${icon('book-open')}<span>接口说明</span></button>
</article>`,
      )
      .join('');
    return html`<div class="page-head">
  <div><h1>接口列表</h1><p class="muted">已开放 ${state.interfaces.length} 个查询接口 <span class="badge">${icon('key-round')}Basic 认证</span></p></div>
  <div class="head-actions"><button type="button" data-page="guide">${icon('book-open')}<span>调用说明</span></button></div>
</div>
<div class="api-list">${items}</div>`;
  }

  function fieldRows(fields) {
    return (fields || [])
      .map((f) => `<tr><td><code>${esc(f.name)}</code></td><td>${esc(f.type)}</td><td>${esc(f.description)}</td></tr>`)
      .join('');
  }

  function docTable(rows) {
    return html`<div class="table-wrap"><table class="doc-table"><thead><tr><th scope="col">参数 / 字段</th><th scope="col">类型</th><th scope="col">说明</th></tr></thead><tbody>${rows}</tbody></table></div>`;
  }

  const required = () => html` <span class="badge danger">必填</span>`;

  function headerRows() {
    return html`<tr><td><code>Authorization</code>${required()}</td><td>string</td><td>HTTP Basic：Base64(用户名:密码)，UTF-8 编码，用户名和密码见调用说明页面。</td></tr>
<tr><td><code>x-device-code</code>${required()}</td><td>string</td><td>设备列表中的设备显示编号，保留前导零；只查询该设备的本地数据。</td></tr>
<tr><td><code>Content-Type</code>${required()}</td><td>string</td><td>application/json</td></tr>`;
  }

  function requestRows(item) {
    if (item.id === 'retailorder-get') {
      return html`<tr><td><code>id</code>${required()}</td><td>string</td><td>零售单内部 ID</td></tr>
<tr><td><code>fetchParts</code></td><td>array</td><td>扩展数据：${esc((item.fetchParts || []).join(', '))}</td></tr>`;
    }
    const parts = (item.fetchParts || []).length
      ? html`扩展数据：${esc(item.fetchParts.join(', '))}`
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
  <pre>${esc(example)}</pre>
</section>`;
  }

  function customerSection(item) {
    if (!item.customerFields || !item.customerFields.length) return '';
    return html`<section class="doc-section">
  <h2>主顾客字段</h2>
  <p>字段路径相对于返回数据的 data；没有值时为 null 或不返回。</p>
  ${docTable(fieldRows(item.customerFields))}
  ${item.responseExample ? html`<p class="copy-title"><strong>响应示例</strong></p><pre>${esc(item.responseExample)}</pre>` : ''}
</section>`;
  }

  function referencePage(item) {
    const filters = (item.filters || []).length && item.id !== 'retailorder-get' ? docTable(fieldRows(item.filters)) : '';
    return html`<div class="api-detail">
  <button type="button" class="back" data-back>${icon('arrow-left')}<span>接口列表</span></button>
  <div class="page-head"><div><h1>${esc(item.name)}</h1><p class="muted">${esc(item.description)}</p></div></div>
  <div class="endpoint"><span class="method">POST</span><code>${esc(item.path)}</code><button type="button" class="icon" data-copy-path="${esc(item.path)}" title="复制接口地址" aria-label="复制接口地址">${icon('copy')}</button></div>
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
    <div class="section-head"><h2>调用示例</h2><button type="button" data-copy-example="${esc(item.id)}">${icon('copy')}<span>复制示例</span></button></div>
    <pre>${esc(curlExample(item))}</pre>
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
    <div class="endpoint"><code>${esc(location.origin)}</code></div>
    <p class="input-note">本机调用使用 127.0.0.1:${esc(servicePort())}；局域网内其他电脑使用本机 IP 和端口 ${esc(servicePort())}。</p>
    ${lanAddresses()}
  </section>
  ${httpsSection()}
  <section class="doc-section">
    <h2>HTTP Basic 认证</h2>
    <form id="basic-form" class="settings-grid" novalidate>
      <label for="basic-username">Basic 用户名 <span class="required" aria-hidden="true">*</span><span class="sr-only">必填</span></label>
      <div class="settings-value input-row">
        <input id="basic-username" name="username" type="text" autocomplete="off" maxlength="256" required value="${esc(s.username || 'admin')}">
        <button type="button" class="icon" data-copy-field="basic-username" title="复制 Basic 用户名" aria-label="复制 Basic 用户名">${icon('copy')}</button>
      </div>
      <label for="basic-password">Basic 密码 <span class="required" aria-hidden="true">*</span><span class="sr-only">必填</span></label>
      <div class="settings-value input-row">
        <div class="password-row">
          <input id="basic-password" name="password" type="password" autocomplete="off" required value="${esc(s.password || '')}">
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
    ${docTable(headerRows())}
  </section>
  <section class="doc-section">
    <h2>x-device-code 设备选择</h2>
    <p>显示编号为 001 的设备，请发送 <code>x-device-code: 001</code>。这里使用设备显示编号，不是内部 ID，也不是 IP。服务按编号找到设备的局域网地址，检查设备身份和在线状态后，直接查询该设备的 kavrit-pos-service，不经过任何隧道。</p>
    <p class="input-note">同一编号对应多台在线设备时返回 409；未发现设备返回 404；设备离线返回 503。</p>
  </section>
  <section class="doc-section">
    <div class="section-head"><h2>调用示例</h2><button type="button" data-copy-guide>${icon('copy')}<span>复制示例</span></button></div>
    <pre>${esc(example)}</pre>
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
    const bytes = new TextEncoder().encode(`${saved.username || ''}:${saved.password || ''}`);
    let binary = '';
    for (const b of bytes) binary += String.fromCharCode(b);
    let response;
    try {
      response = await fetch(`/openapi/openapi.json?lang=${encodeURIComponent(I.language)}`, {
        method: 'GET',
        credentials: 'omit',
        cache: 'no-store',
        headers: { Authorization: 'Basic ' + btoa(binary) },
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

  // ---- settings page ----

  function httpsSettings() {
    const h = state.https;
    if (!h) return '';
    return html`<section class="settings-section">
    <h2>HTTPS</h2>
    <div class="settings-grid">
      <span class="muted">HTTPS 地址</span><span class="settings-value"><code>${esc(httpsOrigin())}</code></span>
      <span class="muted">证书文件</span><span class="settings-value"><code>${esc(h.certificateFile)}</code></span>
      <span class="muted">证书 SHA-256 指纹</span><span class="settings-value"><code>${esc(h.fingerprint)}</code></span>
      <span class="muted">有效期至</span><span class="settings-value">${esc(h.validUntil)}</span>
    </div>
    <p class="input-note">调用方使用 curl --cacert 指定证书文件即可校验本服务；自签名证书到期前可用 tavo-openapi -tls-renew 重新生成，然后重启服务。</p>
  </section>`;
  }

  function settingsPage() {
    const s = state.status;
    const b = s.binding;
    return html`<div class="settings">
  <div class="page-head"><div><h1>系统设置</h1><p class="muted">本服务绑定的门店与本机标识。</p></div></div>
  <section class="settings-section">
    <h2>门店绑定</h2>
    <div class="settings-grid">
      <span class="muted">租户 / 门店</span><span class="settings-value">${esc(b.tenant)} / ${esc(storeName(b))}</span>
      <span class="muted">门店编码</span><span class="settings-value">${esc(b.store && b.store.code)}</span>
      <span class="muted">本机标识</span><span class="settings-value"><code>${esc(s.deviceSN)}</code></span>
    </div>
    <p class="input-note">更换门店请停止服务后使用 tavo-openapi-bind 重新绑定。</p>
  </section>
  ${httpsSettings()}
</div>`;
  }

  // ---- system page ----

  // "host:port" split at the last colon; an IPv6 host keeps its brackets.
  function splitAddress(address) {
    const text = String(address || '');
    const colon = text.lastIndexOf(':');
    return colon < 0 ? { host: text, port: '' } : { host: text.slice(0, colon), port: text.slice(colon + 1) };
  }

  // The URLs at which computers on the store's network reach this service: this computer's private
  // IPv4 addresses with the listening port, when the service listens on them.
  function lanURLs() {
    const sys = state.system;
    if (!sys || !Array.isArray(sys.listen) || !sys.listen.length) return null;
    const urls = [];
    for (const listen of sys.listen) {
      // The HTTPS listener is named with its scheme ("https://host:port"), the plain one without.
      const secure = String(listen).startsWith('https://');
      const { host, port } = splitAddress(secure ? String(listen).slice('https://'.length) : listen);
      const everywhere = host === '' || host === '0.0.0.0' || host === '[::]';
      for (const ip of sys.privateAddresses || []) {
        if (everywhere || host === ip) urls.push(`${secure ? 'https' : 'http'}://${ip}:${port}`);
      }
    }
    return [...new Set(urls)];
  }

  function lanAddresses() {
    const urls = lanURLs();
    if (!urls) return '';
    if (!urls.length) {
      return html`<p class="input-note" data-lan-addresses>本机没有其他电脑可以访问的局域网 IPv4 地址，或服务只监听本机地址（见 -listen）。</p>`;
    }
    const items = urls.map((u) => `<li class="endpoint"><code>${esc(u)}</code><button type="button" class="icon" data-copy-text="${esc(u)}" title="${esc(t('复制地址'))}" aria-label="${esc(t('复制地址'))} ${esc(u)}">${icon('copy')}</button></li>`);
    return html`<div class="lan-addresses" data-lan-addresses>
  <h3>局域网内其他电脑的调用地址</h3>
  <ul class="address-list">${items}</ul>
</div>`;
  }

  function formatUptime(seconds) {
    const total = Math.max(0, Math.floor(Number(seconds) || 0));
    const d = Math.floor(total / 86400);
    const h = Math.floor((total % 86400) / 3600);
    const m = Math.floor((total % 3600) / 60);
    const parts = I.language === 'en'
      ? [d && `${d} d`, (d || h) && `${h} h`, `${m} min`]
      : [d && `${d} 天`, (d || h) && `${h} 小时`, `${m} 分钟`];
    return parts.filter(Boolean).join(' ');
  }

  const valueList = (values) => `<ul class="value-list">${values.map((v) => `<li><code>${esc(v)}</code></li>`).join('')}</ul>`;

  function discoveryState(d) {
    if (!d || !d.started) return html`<span class="badge">${icon('clock-3')}尚未启动</span>`;
    if (d.listening && d.listening.length) return html`<span class="badge online"><span class="dot"></span>正在监听</span>`;
    return html`<span class="badge danger">${icon('triangle-alert')}未在任何网卡上监听</span>`;
  }

  function systemPage() {
    const sys = state.system || {};
    const d = sys.discovery || {};
    const listening = (d.listening || []).map((i) => `${i.name} · ${i.address}`);
    return html`<div class="settings system-info">
  <div class="page-head"><div><h1>系统信息</h1><p class="muted">本服务的版本、运行时间、地址、文件位置与组播发现状态。</p></div></div>
  <section class="settings-section" aria-labelledby="system-service">
    <h2 id="system-service">运行状态</h2>
    <dl class="settings-grid">
      <dt class="muted">服务版本</dt><dd class="settings-value"><code>${esc(sys.version)}</code></dd>
      <dt class="muted">运行时间</dt><dd class="settings-value">${esc(formatUptime(sys.uptimeSeconds))}</dd>
      <dt class="muted">启动时间</dt><dd class="settings-value">${esc(formatTime(sys.startedAt))}</dd>
      <dt class="muted">监听地址</dt><dd class="settings-value">${valueList(sys.listen || [])}</dd>
    </dl>
  </section>
  <section class="settings-section" aria-labelledby="system-files">
    <h2 id="system-files">文件位置</h2>
    <dl class="settings-grid">
      <dt class="muted">状态文件</dt><dd class="settings-value"><code>${esc(sys.statePath)}</code></dd>
      <dt class="muted">进程日志</dt><dd class="settings-value">${sys.processLog ? `<code>${esc(sys.processLog)}</code>` : esc(t('标准错误输出（由服务管理器收集，例如 systemd 日志）'))}</dd>
      <dt class="muted">访问日志</dt><dd class="settings-value">${sys.accessLog ? `<code>${esc(sys.accessLog)}</code>` : esc(t('未开启（使用 -access-log 开启）'))}</dd>
    </dl>
  </section>
  <section class="settings-section" aria-labelledby="system-network">
    <h2 id="system-network">网络与发现</h2>
    <dl class="settings-grid">
      <dt class="muted">本机局域网地址</dt><dd class="settings-value">${(sys.privateAddresses || []).length ? valueList(sys.privateAddresses) : esc(t('未找到局域网 IPv4 地址'))}</dd>
      <dt class="muted">组播发现</dt><dd class="settings-value">${discoveryState(d)}</dd>
      <dt class="muted">指定网卡</dt><dd class="settings-value">${d.interface ? `<code>${esc(d.interface)}</code>` : esc(t('未指定，使用所有可用的局域网网卡'))}</dd>
      <dt class="muted">监听网卡</dt><dd class="settings-value">${listening.length ? valueList(listening) : '-'}</dd>
    </dl>
    ${d.error ? `<p class="inline-message warning">${esc(d.error)}</p>` : ''}
    <p class="input-note">组播发现使用 UDP 7506（组 230.1.2.3）；其他电脑调用 OpenAPI 需要放行 TCP 入站端口 ${esc(splitAddress((sys.listen || [])[0]).port || servicePort())}。</p>
  </section>
</div>`;
  }

  // ---- drawing ----

  function render() {
    const s = state.status;
    if (!s) return;
    if (!s.binding) {
      app.innerHTML = unboundScreen();
    } else if (!s.authenticated) {
      app.innerHTML = loginScreen();
      if (window.tavoLogin) window.tavoLogin.mount(s.binding, () => state.codes.slice());
      if (!state.codesLoaded) loadCodes();
    } else {
      const pages = { devices: devicePage, interfaces: interfacesPage, guide: guidePage, settings: settingsPage, system: systemPage };
      app.innerHTML = workspaceFrame((pages[state.page] || devicePage)());
    }
    addLanguagePicker();
    renderIcons();
    markScrollRegions();
  }

  function startFailure(error) {
    app.innerHTML = html`<section class="start-failure">
  <h1>TAVO OpenAPI</h1>
  <p class="inline-message error">${esc(error && error.message ? error.message : t('请求失败'))}</p>
  <button type="button" class="primary" data-reconnect>${icon('refresh-cw')}<span>重新连接</span></button>
</section>`;
    renderIcons();
  }

  // ---- calling codes ----

  let codesLoading = false;

  async function loadCodes() {
    if (codesLoading) return;
    codesLoading = true;
    try {
      const served = await request('GET', '/api/login/countries');
      if (!Array.isArray(served) || !served.length) throw new RequestError(t('区号列表为空'));
      const codes = new Set(['+86']);
      for (const c of served) if (typeof c === 'string' && /^\+[0-9]+$/.test(c)) codes.add(c);
      state.codes = [...codes].sort((a, b) => Number(a.slice(1)) - Number(b.slice(1)));
      state.codesLoaded = true;
      const zone = document.getElementById('login-zone');
      if (zone && !zone.value.trim()) zone.value = '+86';
      const warning = document.getElementById('codes-warning');
      if (warning) warning.remove();
    } catch (_) {
      const form = document.getElementById('login-form');
      if (form && !document.getElementById('codes-warning')) {
        form.insertAdjacentHTML(
          'afterbegin',
          html`<div class="inline-message warning" id="codes-warning"><span>区号获取失败，请重试</span><button type="button" data-retry-codes>重试</button></div>`,
        );
      }
    } finally {
      codesLoading = false;
    }
  }

  // ---- actions ----

  // After the redraw the focus goes to the new page's tab, where a keyboard user left off.
  function openPage(page) {
    if (!PAGES[page]) return Promise.resolve();
    state.page = page;
    state.selected = null;
    state.filter = '';
    state.settings = null;
    state.system = null;
    const hadFocus = app.contains(document.activeElement);
    return reload().then(() => {
      window.scrollTo(0, 0);
      const tab = hadFocus && [...app.querySelectorAll('.nav [data-page]')].find((b) => b.dataset.page === page);
      if (tab) tab.focus();
    });
  }

  async function echo(key, hadFocus) {
    const d = await request('POST', '/api/devices/echo', { deviceId: key });
    state.devices = await request('GET', '/api/devices');
    state.refreshed = new Date();
    if (!updateDeviceList()) render();
    const again = [...document.querySelectorAll('[data-echo]')].find((b) => b.dataset.echo === key);
    if (again && hadFocus) again.focus();
    if (d && d.online) showNotice(t('Echo 成功 · ') + d.latencyMs + ' ms', false, again);
    else showNotice((d && d.error) || t('设备离线'), true, again);
  }

  async function refreshDevices() {
    await request('POST', '/api/devices/refresh', {});
    await sleep(700);
    await reload();
    showNotice(t('设备列表已刷新'));
  }

  async function logout() {
    await request('POST', '/api/logout', {});
    state.settings = null;
    state.devices = [];
    state.selected = null;
    await reload();
  }

  function togglePassword(button) {
    const input = document.getElementById(button.dataset.togglePassword);
    if (!input) return;
    const show = input.type === 'password';
    input.type = show ? 'text' : 'password';
    const label = t(show ? '隐藏密码' : '显示密码');
    button.title = label;
    button.setAttribute('aria-label', label);
    button.innerHTML = icon(show ? 'eye-off' : 'eye');
    renderIcons();
  }

  const actions = [
    ['togglePassword', (b) => togglePassword(b)],
    ['page', (b) => openPage(b.dataset.page)],
    ['detail', (b) => {
      state.selected = state.interfaces.find((i) => i.id === b.dataset.detail) || null;
      render();
      window.scrollTo(0, 0);
      const back = document.querySelector('[data-back]');
      if (back) back.focus();
    }],
    ['copyPath', (b) => copyText(location.origin + b.dataset.copyPath)],
    ['copyExample', (b) => copyText(curlExample(state.interfaces.find((i) => i.id === b.dataset.copyExample)))],
    ['echo', (b, hadFocus) => echo(b.dataset.echo, hadFocus)],
    ['refresh', () => refreshDevices()],
    ['logout', () => logout()],
    ['copyField', (b) => {
      const input = document.getElementById(b.dataset.copyField);
      return copyText(input ? input.value : '');
    }],
    ['copyGuide', () => copyText(curlExample(state.interfaces.find((i) => i.id === 'retailorder')))],
    ['copyText', (b) => copyText(b.dataset.copyText)],
    ['downloadOpenapi', () => downloadOpenAPI()],
    ['back', () => {
      const id = state.selected && state.selected.id;
      state.selected = null;
      render();
      const item = id && [...document.querySelectorAll('[data-detail]')].find((b) => b.dataset.detail === id);
      if (item) item.focus();
    }],
    ['retryCodes', (b) => {
      const warning = b.closest('#codes-warning');
      if (warning) warning.remove();
      return loadCodes();
    }],
    ['reconnect', () => location.reload()],
  ];

  document.addEventListener('click', async (event) => {
    const button = event.target instanceof Element ? event.target.closest('button') : null;
    if (!button || button.disabled || !app.contains(button)) return;
    const action = actions.find(([name]) => name in button.dataset);
    if (!action) return;
    const busy = action[0] !== 'togglePassword';
    // A button loses the focus while it is disabled; it gets it back when it is still there.
    const hadFocus = button === document.activeElement;
    if (busy) button.disabled = true;
    actingButton = button;
    try {
      await action[1](button, hadFocus);
    } catch (error) {
      showNotice(error && error.message ? error.message : t('请求失败'), true, button);
    } finally {
      actingButton = null;
      if (busy) button.disabled = false;
      if (hadFocus && button.isConnected && !app.contains(document.activeElement)) button.focus();
    }
  });

  document.addEventListener('input', (event) => {
    if (event.target && event.target.id === 'device-search') {
      state.filter = event.target.value;
      updateDeviceList();
    }
  });

  document.addEventListener('change', async (event) => {
    if (!event.target || event.target.id !== 'language-select') return;
    const remembered = new Map();
    for (const el of document.querySelectorAll('form input[id], form textarea[id], form select[id]')) remembered.set(el.id, el.value);
    const focusedId = document.activeElement && document.activeElement.id;
    try {
      I.setLanguage(event.target.value);
      hideNotice();
      await reload();
      for (const [id, value] of remembered) {
        const el = document.getElementById(id);
        if (el) el.value = value;
      }
    } catch (error) {
      showNotice(error && error.message ? error.message : t('请求失败'), true);
    }
    const again = focusedId && document.getElementById(focusedId);
    if (again) again.focus();
  });

  async function runForm(form, action) {
    const alert = form.querySelector('[data-alert]');
    const submit = form.querySelector('[type="submit"]');
    if (alert) {
      alert.textContent = '';
      alert.hidden = true;
    }
    if (submit) submit.disabled = true;
    try {
      await action();
    } catch (error) {
      const current = form.isConnected ? alert : null;
      if (current) {
        current.textContent = error && error.message ? error.message : t('请求失败');
        current.hidden = false;
      } else {
        showNotice(error && error.message ? error.message : t('请求失败'), true);
      }
    } finally {
      if (submit) submit.disabled = false;
    }
  }

  document.addEventListener('submit', (event) => {
    const form = event.target;
    if (form.id === 'login-form') {
      event.preventDefault();
      runForm(form, async () => {
        const zone = document.getElementById('login-zone').value.trim();
        const phone = document.getElementById('login-phone').value.trim();
        const password = document.getElementById('login-password').value;
        await request('POST', '/api/login', { zone, phone, password });
        if (window.tavoLogin) window.tavoLogin.save(binding(), zone, phone);
        await reload();
        pollAfterSignIn();
      });
    } else if (form.id === 'basic-form') {
      event.preventDefault();
      runForm(form, async () => {
        const username = document.getElementById('basic-username').value.trim();
        const password = document.getElementById('basic-password').value;
        await request('PUT', '/api/basic-auth', { username, password });
        state.settings = await request('GET', '/api/basic-auth');
        render();
        showNotice(t('认证信息已更新'));
      });
    }
  });

  // ---- polling ----

  let polling = false;

  async function poll() {
    if (polling || !signedIn() || state.page !== 'devices' || document.visibilityState !== 'visible') return;
    polling = true;
    try {
      const devices = await request('GET', '/api/devices');
      const status = await request('GET', '/api/status');
      if (!status || !status.authenticated || !status.binding) {
        state.status = status;
        render();
        return;
      }
      state.devices = devices;
      state.status = status;
      state.refreshed = new Date();
      updateDeviceList();
    } catch (_) {
      // polling stays quiet; an ended session has already switched to the sign-in screen
    } finally {
      polling = false;
    }
  }

  setInterval(poll, POLL_MS);

  // A sign-in makes the service load the store's device list in the background: look again a few
  // times soon after it rather than at the next poll.
  function pollAfterSignIn() {
    for (const ms of [1000, 2500, 5000, 10000]) setTimeout(poll, ms);
  }

  // "Try it" on the reference pages (try-it.js) uses the device list, copying and notices.
  if (window.tavoTryIt) window.tavoTryIt.connect({ devices: () => state.devices, copyText, showNotice });

  reload().catch(startFailure);
})();
