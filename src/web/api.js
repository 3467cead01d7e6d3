// The service's JSON API as the console calls it: one request function that turns a failure into
// an error with a message in the chosen language, and the texts inside the answers translated.
// Publishes window.tavoApi; app.js tells it what to do when the session has ended.
(() => {
  'use strict';

  const I = window.tavoI18n;
  const t = (text) => I.t(text);

  let signedOut = () => {};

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


  // The Basic credential of the OpenAPI: Base64 of "user:password" in UTF-8.
  function basicToken(user, password) {
    const bytes = new TextEncoder().encode(`${user}:${password}`);
    let binary = '';
    for (const b of bytes) binary += String.fromCharCode(b);
    return btoa(binary);
  }

  // The session has ended (a sign-in elsewhere, expiry): app.js shows the sign-in screen at once.
  function onSignedOut(callback) {
    signedOut = callback;
  }

  window.tavoApi = Object.freeze({ RequestError, request, basicToken, onSignedOut });
})();
