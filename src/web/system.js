// The system page: version, uptime, addresses, file locations and multicast discovery; and the
// addresses other computers of the store reach this service at. Publishes window.tavoSystem.
(() => {
  'use strict';

  const I = window.tavoI18n;
  const t = (text) => I.t(text);
  const html = I.html;
  const { formatTime, servicePort, icon } = window.tavoFormat;

  let state = null;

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
    const items = urls.map((u) => html`<li class="endpoint"><code>${u}</code><button type="button" class="icon" data-copy-text="${u}" title="${t('复制地址')}" aria-label="${t('复制地址')} ${u}">${icon('copy')}</button></li>`);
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

  const valueList = (values) => html`<ul class="value-list">${values.map((v) => html`<li><code>${v}</code></li>`)}</ul>`;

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
      <dt class="muted">服务版本</dt><dd class="settings-value"><code>${sys.version}</code></dd>
      <dt class="muted">运行时间</dt><dd class="settings-value">${formatUptime(sys.uptimeSeconds)}</dd>
      <dt class="muted">启动时间</dt><dd class="settings-value">${formatTime(sys.startedAt)}</dd>
      <dt class="muted">监听地址</dt><dd class="settings-value">${valueList(sys.listen || [])}</dd>
    </dl>
  </section>
  <section class="settings-section" aria-labelledby="system-files">
    <h2 id="system-files">文件位置</h2>
    <dl class="settings-grid">
      <dt class="muted">状态文件</dt><dd class="settings-value"><code>${sys.statePath}</code></dd>
      <dt class="muted">进程日志</dt><dd class="settings-value">${sys.processLog ? html`<code>${sys.processLog}</code>` : t(/^[A-Za-z]:|\\/.test(sys.statePath || '') ? '标准错误输出（程序的控制台窗口）' : '标准错误输出（由服务管理器收集，例如 systemd 日志）')}</dd>
      <dt class="muted">访问日志</dt><dd class="settings-value">${sys.accessLog ? html`<code>${sys.accessLog}</code>` : t('未开启（使用 -access-log 开启）')}</dd>
    </dl>
  </section>
  <section class="settings-section" aria-labelledby="system-network">
    <h2 id="system-network">网络与发现</h2>
    <dl class="settings-grid">
      <dt class="muted">本机局域网地址</dt><dd class="settings-value">${(sys.privateAddresses || []).length ? valueList(sys.privateAddresses) : t('未找到局域网 IPv4 地址')}</dd>
      <dt class="muted">组播发现</dt><dd class="settings-value">${discoveryState(d)}</dd>
      <dt class="muted">指定网卡</dt><dd class="settings-value">${d.interface ? html`<code>${d.interface}</code>` : t('未指定，使用所有可用的局域网网卡')}</dd>
      <dt class="muted">监听网卡</dt><dd class="settings-value">${listening.length ? valueList(listening) : '-'}</dd>
    </dl>
    ${d.error ? html`<p class="inline-message warning">${d.error}</p>` : ''}
    <p class="input-note">组播发现使用 UDP 7506（组 230.1.2.3）；其他电脑调用 OpenAPI 需要放行 TCP 入站端口 ${splitAddress((sys.listen || [])[0]).port || servicePort()}。</p>
  </section>
</div>`;
  }

  function connect(shared) {
    state = shared;
  }

  window.tavoSystem = Object.freeze({ connect, page: systemPage, lanAddresses });
})();
