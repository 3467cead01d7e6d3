// The management console: chooses the screen from the service status and draws the sign-in, the
// device list, the interface reference, the invocation guide, the settings and the system page
// into #app.
(() => {
  'use strict';

  const I = window.tavoI18n;
  const t = (text) => I.t(text);
  const html = I.html;
  const app = document.getElementById('app');
  const { RequestError, request } = window.tavoApi;
  const { formatTime, servicePort, storeName, renderIcons, icon, showNotice, hideNotice, copyText, setActingButton } = window.tavoFormat;
  const Devices = window.tavoDevices;
  const Reference = window.tavoReference;
  const Settings = window.tavoSettings;
  const System = window.tavoSystem;

  const PAGES = {
    devices: { title: '设备列表', icon: 'monitor' },
    interfaces: { title: '接口列表', icon: 'list-tree' },
    guide: { title: '调用说明', icon: 'book-open' },
    settings: { title: '系统设置', icon: 'settings-2' },
    system: { title: '系统信息', icon: 'server' },
  };
  const POLL_MS = 15000;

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
  };

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  const binding = () => (state.status && state.status.binding) || null;
  const signedIn = () => Boolean(state.status && state.status.binding && state.status.authenticated);

  // ---- service calls ----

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


  // ---- frames ----

  function languagePicker() {
    const current = I.language;
    // Each language names itself, whichever language the page is in.
    return I.trusted(`<select id="language-select" class="language-picker" aria-label="Language / 语言" title="Language / 语言">` +
      `<option value="zh-CN"${current === 'zh-CN' ? ' selected' : ''}>中文</option>` +
      `<option value="en"${current === 'en' ? ' selected' : ''}>English</option></select>`);
  }

  function addLanguagePicker() {
    if (document.getElementById('language-select')) return;
    const header = app.querySelector('[data-header-tools]');
    if (header) header.insertAdjacentHTML('beforeend', languagePicker());
  }

  const logo = () => html`<div class="logo"><span class="logo-mark">${icon('network')}</span><span>TAVO OpenAPI</span></div>`;

  function authFrame(content) {
    return html`<div class="auth-shell monitor-login">
  <header class="auth-header">${logo()}<div class="header-tools" data-header-tools><span class="local-tag">本地服务 · ${servicePort()}</span></div></header>
  <div class="auth-main">${content}</div>
  <footer class="auth-footer">TAVO OpenAPI · 本地接口服务</footer>
</div>`;
  }

  function unboundScreen() {
    const command = 'tavo-openapi-bind -tenant <租户> -store-id <门店 ID> -store-code <门店编码> -store-name <门店名称> -remote-device-id <设备 ID>';
    return authFrame(html`<section class="auth-card unbound">
  <div class="login-symbol">${icon('store')}</div>
  <p class="step">初始设置</p>
  <h1>服务尚未绑定门店</h1>
  <p class="muted">本服务还没有绑定租户和门店，绑定之前无法登录和查询。请在这台电脑上停止服务，运行绑定工具后再启动服务：</p>
  <pre class="command">tavo-openapi-bind -from-pos</pre>
  <p class="input-note">绑定工具从本机 POS 读取租户、门店 ID 和设备 ID；POS 在其他电脑上时写上它的地址，如 -from-pos 192.168.1.20:7506。门店编码和名称在终端上询问，或用 -store-code、-store-name 给出。</p>
  <h2>Debian 软件包</h2>
  <pre class="command">sudo systemctl stop tavo-openapi
sudo runuser -u tavo-openapi -- tavo-openapi-bind -from-pos
sudo systemctl start tavo-openapi</pre>
  <h2>Windows 服务（安装程序或 install.cmd）</h2>
  <p class="input-note">以管理员身份在程序目录运行：</p>
  <pre class="command">sc.exe stop TAVOOpenAPI
tavo-openapi-bind.exe -from-pos
sc.exe start TAVOOpenAPI</pre>
  <p class="input-note">没有 POS 可读时，给出全部参数：</p>
  <pre class="command">${t(command)}</pre>
  <p class="input-note">绑定工具与服务程序在同一目录；使用其他状态文件时加上 -state 参数。运行 tavo-openapi-bind -h 查看全部参数。</p>
  <p class="muted">本机标识 <code>${state.status && state.status.deviceSN}</code></p>
  <div class="form-actions"><button type="button" data-reconnect>${icon('refresh-cw')}<span>重新检查</span></button></div>
</section>`);
  }

  function loginScreen() {
    const b = binding();
    return authFrame(html`<section class="auth-card">
  <div class="login-symbol">${icon('user')}</div>
  <p class="step">登录</p>
  <h1>员工登录</h1>
  <div class="login-binding"><strong>${storeName(b)}</strong><span>租户 ${b.tenant} · 门店 ${b.store && b.store.code}</span></div>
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
        return html`<button type="button" data-page="${id}"${active ? html` class="active" aria-current="page"` : ''}>${icon(p.icon)}<span>${t(p.title)}</span></button>`;
      });
    return html`<div class="shell">
  <aside class="sidebar">
    ${logo()}
    <p class="nav-label">工作空间</p>
    <nav class="nav" aria-label="工作空间">${nav}</nav>
    <div class="sidebar-bottom">
      <div class="account"><span class="avatar">${icon('user-round')}</span><div><strong>${who}</strong><span class="muted">${e.code ? e.code : ''}</span></div></div>
      <button type="button" data-logout>${icon('log-out')}<span>退出登录</span></button>
    </div>
  </aside>
  <div class="workspace">
    <header class="topbar">
      <nav class="breadcrumb" aria-label="位置"><span>管理控制台</span><span aria-hidden="true">/</span><strong>${t(PAGES[state.page].title)}</strong></nav>
      <span class="topbar-account"><span class="avatar">${icon('user-round')}</span><span>${who}</span></span>
      <div class="header-tools" data-header-tools>
        <span class="status-line">${icon('store')}<span>${storeName(b)}</span></span>
        <button type="button" class="icon" data-logout title="退出登录" aria-label="退出登录">${icon('log-out')}</button>
      </div>
    </header>
    <div class="content">${content}</div>
    <footer class="footer"><span>TAVO OpenAPI</span><span>${b.tenant} · ${storeName(b)} · :${servicePort()}</span></footer>
  </div>
</div>`;
  }

  // ---- partial redraws ----

  // Redraws only the counts, the refresh time and the table, so that the search field keeps focus.
  function updateDeviceList() {
    const summary = document.getElementById('device-summary');
    const table = document.getElementById('device-table');
    const updated = document.getElementById('device-updated');
    if (!summary || !table) return false;
    summary.innerHTML = Devices.summary();
    table.innerHTML = Devices.table();
    if (updated) updated.textContent = t('最近刷新 ') + formatTime(state.refreshed);
    renderIcons();
    markScrollRegions();
    return true;
  }

  // A table or command wider than its box scrolls sideways: the box then takes keyboard focus, is
  // named after its section and shows a shadow at the edge (see .table-wrap.scrolls).
  function markScrollRegions() {
    const names = new Map();
    for (const wrap of app.querySelectorAll('.table-wrap, pre.command')) {
      const scrolls = wrap.scrollWidth > wrap.clientWidth + 1;
      wrap.classList.toggle('scrolls', scrolls);
      if (scrolls) {
        const section = wrap.closest('section') || wrap.closest('.content');
        const heading = section && section.querySelector('h2, h1');
        let name = (heading ? heading.textContent.trim() + ' · ' : '') + t('可横向滚动');
        // Regions of one section are told apart by their order.
        const seen = (names.get(name) || 0) + 1;
        names.set(name, seen);
        if (seen > 1) name += ` (${seen})`;
        wrap.tabIndex = 0;
        wrap.setAttribute('role', 'region');
        wrap.setAttribute('aria-label', name);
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
      const pages = { devices: Devices.page, interfaces: Reference.interfacesPage, guide: Reference.guidePage, settings: Settings.page, system: System.page };
      app.innerHTML = workspaceFrame((pages[state.page] || Devices.page)());
    }
    addLanguagePicker();
    renderIcons();
    markScrollRegions();
  }

  function startFailure(error) {
    app.innerHTML = html`<section class="start-failure">
  <h1>TAVO OpenAPI</h1>
  <p class="inline-message error">${error && error.message ? error.message : t('请求失败')}</p>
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
    showNotice(t('已退出登录。OpenAPI 仍使用已保存的员工凭据查询，直到其他员工登录。'));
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
    ['copyExample', (b) => copyText(Reference.curlExample(state.interfaces.find((i) => i.id === b.dataset.copyExample)))],
    ['echo', (b, hadFocus) => echo(b.dataset.echo, hadFocus)],
    ['refresh', () => refreshDevices()],
    ['logout', () => logout()],
    ['copyField', (b) => {
      const input = document.getElementById(b.dataset.copyField);
      return copyText(input ? input.value : '');
    }],
    ['copyGuide', () => copyText(Reference.curlExample(state.interfaces.find((i) => i.id === 'retailorder')))],
    ['copyText', (b) => copyText(b.dataset.copyText)],
    ['downloadOpenapi', () => Reference.downloadOpenAPI()],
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
    setActingButton(button);
    try {
      await action[1](button, hadFocus);
    } catch (error) {
      showNotice(error && error.message ? error.message : t('请求失败'), true, button);
    } finally {
      setActingButton(null);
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

  // The pages read the console's state; the API client reports an ended session.
  for (const page of [Devices, Reference, Settings, System]) page.connect(state);
  window.tavoApi.onSignedOut(signedOut);

  // "Try it" on the reference pages (try-it.js) uses the device list, copying and notices.
  if (window.tavoTryIt) window.tavoTryIt.connect({ devices: () => state.devices, copyText, showNotice });

  reload().catch(startFailure);
})();
