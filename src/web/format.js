// The console's small helpers: times, icons, the service's port, notices and copying.
// Publishes window.tavoFormat.
(() => {
  'use strict';

  const I = window.tavoI18n;
  const t = (text) => I.t(text);
  const html = I.html;
  const { RequestError } = window.tavoApi;
  const app = document.getElementById('app');
  const notice = document.getElementById('notice');
  const NOTICE_MS = 4200;
  let noticeTimer = null;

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

  const storeName = (b) => (b && b.store && (b.store.name || b.store.code)) || '';

  function renderIcons() {
    if (window.lucide && typeof window.lucide.createIcons === 'function') {
      try {
        window.lucide.createIcons({ attrs: { 'aria-hidden': 'true' } });
      } catch (_) {
        // the console works without icons
      }
    }
  }

  const icon = (name) => html`<i data-lucide="${name}" aria-hidden="true"></i>`;

  // A time within the last hour: the clock time alone when it is today.
  function recentTime(value) {
    const d = new Date(value);
    if (Number.isNaN(d.getTime()) || d.toDateString() !== new Date().toDateString()) return formatTime(value);
    return d.toLocaleTimeString(I.language === 'en' ? 'en-GB' : 'zh-CN', { hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false });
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
    const covers = (el) => {
      const a = el.getBoundingClientRect();
      const n = notice.getBoundingClientRect();
      return a.width > 0 && a.left < n.right && n.left < a.right && a.top < n.bottom && n.top < a.bottom;
    };
    const hasAnchor = anchor instanceof Element && anchor !== document.body && anchor.isConnected;
    const coversRow = () => [...app.querySelectorAll('tbody tr')].some(covers);
    if (hasAnchor && covers(anchor)) notice.classList.add('top');
    else if (coversRow()) {
      // A list whose end is in view stays readable when the top of the window is free.
      notice.classList.add('top');
      if ((hasAnchor && covers(anchor)) || coversRow()) notice.classList.remove('top');
    }
    clearTimeout(noticeTimer);
    noticeTimer = setTimeout(hideNotice, NOTICE_MS);
  }

  function hideNotice() {
    clearTimeout(noticeTimer);
    noticeTimer = null;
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

  // The button whose action is running, while it runs.
  function setActingButton(button) {
    actingButton = button;
  }

  window.tavoFormat = Object.freeze({
    formatTime, recentTime, servicePort, storeName, renderIcons, icon, showNotice, hideNotice, copyText, setActingButton,
  });
})();
