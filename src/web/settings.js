// The settings page: the store this service is bound to and its HTTPS listener.
// Publishes window.tavoSettings.
(() => {
  'use strict';

  const I = window.tavoI18n;
  const html = I.html;
  const { storeName } = window.tavoFormat;
  const { httpsOrigin } = window.tavoReference;

  let state = null;

  function httpsSettings() {
    const h = state.https;
    if (!h) return '';
    return html`<section class="settings-section">
    <h2>HTTPS</h2>
    <div class="settings-grid">
      <span class="muted">HTTPS 地址</span><span class="settings-value"><code>${httpsOrigin()}</code></span>
      <span class="muted">证书文件</span><span class="settings-value"><code>${h.certificateFile}</code></span>
      <span class="muted">证书 SHA-256 指纹</span><span class="settings-value"><code>${h.fingerprint}</code></span>
      <span class="muted">有效期至</span><span class="settings-value">${h.validUntil}</span>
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
      <span class="muted">租户 / 门店</span><span class="settings-value">${b.tenant} / ${storeName(b)}</span>
      <span class="muted">门店编码</span><span class="settings-value">${b.store && b.store.code}</span>
      <span class="muted">本机标识</span><span class="settings-value"><code>${s.deviceSN}</code></span>
    </div>
    <p class="input-note">更换门店请停止服务后使用 tavo-openapi-bind 重新绑定。</p>
  </section>
  ${httpsSettings()}
</div>`;
  }

  function connect(shared) {
    state = shared;
  }

  window.tavoSettings = Object.freeze({ connect, page: settingsPage });
})();
