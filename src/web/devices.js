// The device page: the store's POS devices with their state, address, latency and the last hour's
// calls. Publishes window.tavoDevices; app.js lends it the console's state.
(() => {
  'use strict';

  const I = window.tavoI18n;
  const t = (text) => I.t(text);
  const html = I.html;
  const { formatTime, recentTime, icon } = window.tavoFormat;

  let state = null;

  // The registry key of a device: host:port, an IPv6 host in brackets.
  const deviceKey = (d) => (String(d.ip).includes(':') ? `[${d.ip}]` : d.ip) + ':' + d.port;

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

  // The device's calls over the last hour, and its last failure with the reason. A device that
  // never answered in that hour has no median to show (its failed calls took no real time).
  function deviceHealth(h) {
    if (!h || (!h.calls && !h.lastFailure)) return '-';
    const median = h.calls > h.failures ? `${h.medianLatencyMs} ms` : '-';
    const calls = html`<span>${t('调用次数')} ${h.calls} · ${t('失败次数')} ${h.failures} · ${t('中位响应')} ${median}</span>`;
    let failure = '';
    if (h.lastFailure) {
      const reason = t(failureReasons[h.lastFailure] || '未知原因');
      const text = `${t('最近失败')} ${recentTime(h.lastFailedAt)} · ${reason}`;
      failure = html`<small class="device-error" title="${text}">${text}</small>`;
    }
    return html`<span class="device-health">${calls}${failure}</span>`;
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
        const code = d.deviceCode ? html`<strong>${d.deviceCode}</strong>` : html`<strong class="muted">待确认</strong>`;
        const badge = d.online
          ? html`<span class="badge online"><span class="dot"></span>在线</span>`
          : html`<span class="badge offline"><span class="dot"></span>离线</span>`;
        const latency = d.online ? `${d.latencyMs} ms` : '-';
        return html`<tr>
  <td>${code}<small>${d.deviceId}</small></td>
  <td data-label="${t('设备地址')}"><code>${deviceKey(d)}</code></td>
  <td><div class="device-state">${badge}${d.error ? html`<small class="device-error" title="${d.error}">${d.error}</small>` : ''}</div></td>
  <td data-label="${t('最近在线')}">${formatTime(d.lastSeen)}</td>
  <td data-label="${t('响应')}">${latency}</td>
  <td data-label="${t('近一小时')}">${deviceHealth(d.health)}</td>
  <td><button type="button" data-echo="${deviceKey(d)}" title="检测设备连接">${icon('radio')}<span>Echo</span></button></td>
</tr>`;
      });
    return html`<table class="device-table">
  <thead><tr><th scope="col">设备显示编号</th><th scope="col">设备地址</th><th scope="col">状态</th><th scope="col">最近在线</th><th scope="col">响应</th><th scope="col">近一小时</th><th scope="col">操作</th></tr></thead>
  <tbody>${body}</tbody>
</table>`;
  }

  function devicePage() {
    const s = state.status;
    const b = s.binding;
    const info = s.discoveryError ? html`<p class="inline-message warning">${s.discoveryError}</p>` : '';
    return html`<div class="page-head">
  <div><h1>设备列表</h1><p class="muted">${b.store && b.store.name ? b.store.name : t('当前门店')} / ${b.store && b.store.code}</p></div>
  <div class="head-actions"><button type="button" class="primary" data-refresh>${icon('refresh-cw')}<span>刷新设备</span></button></div>
</div>
<div class="summary" id="device-summary">${deviceSummary()}</div>
${info}
<div class="toolbar">
  <label class="search">${icon('search')}<span class="sr-only">搜索设备编号或 IP</span><input id="device-search" type="search" placeholder="搜索设备编号或 IP" autocomplete="off" value="${state.filter}"></label>
  <span class="updated" id="device-updated">最近刷新 ${formatTime(state.refreshed)}</span>
</div>
<div class="table-wrap" id="device-table">${deviceTable()}</div>`;
  }

  function connect(shared) {
    state = shared;
  }

  window.tavoDevices = Object.freeze({ connect, page: devicePage, summary: deviceSummary, table: deviceTable });
})();
