// The sign-in form's pickers: a combobox for the calling code and the list of accounts that signed
// in before on this browser for this store. Keeps that list in local storage; never a password.
(() => {
  'use strict';

  const I = window.tavoI18n;
  const { renderIcons } = window.tavoFormat;
  const t = (text) => (I ? I.t(text) : String(text));
  const ZONE = /^\+?[1-9][0-9]{0,4}$/;
  const PHONE = /^[0-9]{3,20}$/;
  const CODE_QUERY = /^[1-9][0-9]{0,4}$/;
  const MAX_ENTRIES = 10;

  const storageKey = (binding) =>
    'tavo.login-history:' + ((binding && binding.tenant) || '') + ':' + ((binding && binding.store && binding.store.id) || '');

  function readHistory(binding) {
    let text = null;
    try {
      text = window.localStorage.getItem(storageKey(binding));
    } catch (_) {
      return [];
    }
    if (text === null) return [];
    let value;
    try {
      value = JSON.parse(text);
    } catch (_) {
      return [];
    }
    if (!Array.isArray(value)) return [];
    const entries = [];
    for (const entry of value) {
      if (!entry || typeof entry !== 'object' || Array.isArray(entry)) continue;
      if (typeof entry.zone !== 'string' || !ZONE.test(entry.zone)) continue;
      if (typeof entry.phone !== 'string' || !PHONE.test(entry.phone)) continue;
      entries.push({ zone: entry.zone, phone: entry.phone });
      if (entries.length === MAX_ENTRIES) break;
    }
    return entries;
  }

  function writeHistory(binding, entries) {
    try {
      window.localStorage.setItem(storageKey(binding), JSON.stringify(entries.slice(0, MAX_ENTRIES)));
    } catch (_) {
      // storage disabled or full: the history is simply not kept
    }
  }

  function save(binding, zone, phone) {
    const entries = readHistory(binding).filter((e) => !(e.zone === zone && e.phone === phone));
    entries.unshift({ zone, phone });
    writeHistory(binding, entries);
  }

  let controller = null;

  function mount(binding, getCodes) {
    if (controller) controller.abort();
    controller = new AbortController();
    const signal = controller.signal;

    const zone = document.getElementById('login-zone');
    const zoneToggle = document.getElementById('zone-toggle');
    const zoneList = document.getElementById('zone-options');
    const phone = document.getElementById('login-phone');
    const phoneToggle = document.getElementById('phone-toggle');
    const phoneList = document.getElementById('phone-options');
    const password = document.getElementById('login-password');
    if (!zone || !zoneList || !phone || !phoneList) return;

    let active = -1;

    const recent = readHistory(binding);
    if (recent.length) {
      zone.value = recent[0].zone;
      phone.value = recent[0].phone;
    }

    function close() {
      zoneList.hidden = true;
      phoneList.hidden = true;
      zone.setAttribute('aria-expanded', 'false');
      zone.removeAttribute('aria-activedescendant');
      if (zoneToggle) zoneToggle.setAttribute('aria-expanded', 'false');
      if (phoneToggle) phoneToggle.setAttribute('aria-expanded', 'false');
      active = -1;
    }

    const options = () => [...zoneList.querySelectorAll('[role="option"]')];

    function openCodes(filter) {
      phoneList.hidden = true;
      if (phoneToggle) phoneToggle.setAttribute('aria-expanded', 'false');
      zoneList.replaceChildren();
      zone.removeAttribute('aria-activedescendant');
      active = -1;
      let query = String(filter || '').trim();
      if (query.startsWith('+')) query = query.slice(1);
      const codes = (typeof getCodes === 'function' ? getCodes() : []) || [];
      const rows = codes.filter((code) => !query || code.includes(query));
      if (CODE_QUERY.test(query) && !rows.includes('+' + query)) rows.push('+' + query);
      rows.forEach((code, index) => {
        const option = document.createElement('button');
        option.type = 'button';
        option.id = 'zone-option-' + index;
        option.setAttribute('role', 'option');
        option.tabIndex = -1;
        option.textContent = code;
        option.setAttribute('aria-selected', code === zone.value ? 'true' : 'false');
        option.addEventListener(
          'click',
          () => {
            zone.value = code;
            close();
            zone.focus();
          },
          { signal },
        );
        zoneList.append(option);
      });
      zoneList.hidden = false;
      zone.setAttribute('aria-expanded', 'true');
      if (zoneToggle) zoneToggle.setAttribute('aria-expanded', 'true');
    }

    function highlight(step) {
      if (zoneList.hidden) openCodes('');
      const all = options();
      if (!all.length) return;
      if (active < 0) active = step > 0 ? 0 : all.length - 1;
      else active = (active + step + all.length) % all.length;
      all.forEach((option, index) => option.setAttribute('aria-selected', index === active ? 'true' : 'false'));
      zone.setAttribute('aria-activedescendant', all[active].id);
      all[active].scrollIntoView({ block: 'nearest' });
    }

    function openHistory() {
      close();
      phoneList.replaceChildren();
      const needle = phone.value.trim();
      const rows = readHistory(binding).filter((e) => !needle || e.phone.includes(needle));
      for (const entry of rows) {
        const row = document.createElement('div');
        row.className = 'login-history-row';
        row.setAttribute('role', 'presentation');
        const choose = document.createElement('button');
        choose.type = 'button';
        choose.setAttribute('role', 'option');
        choose.setAttribute('aria-selected', 'false');
        choose.textContent = entry.zone + ' ' + entry.phone;
        choose.addEventListener(
          'click',
          () => {
            zone.value = entry.zone;
            phone.value = entry.phone;
            if (password) password.value = '';
            close();
            if (password) password.focus();
          },
          { signal },
        );
        const remove = document.createElement('button');
        remove.type = 'button';
        remove.className = 'icon history-delete';
        remove.title = t('删除历史账号');
        remove.setAttribute('aria-label', t('删除历史账号') + ' ' + entry.phone);
        remove.innerHTML = '<i data-lucide="x" aria-hidden="true"></i>';
        remove.addEventListener(
          'click',
          () => {
            writeHistory(
              binding,
              readHistory(binding).filter((e) => !(e.zone === entry.zone && e.phone === entry.phone)),
            );
            openHistory();
            phone.focus();
          },
          { signal },
        );
        row.append(choose, remove);
        phoneList.append(row);
      }
      if (!rows.length) {
        const empty = document.createElement('div');
        empty.className = 'history-empty';
        empty.textContent = t('暂无匹配账号');
        phoneList.append(empty);
      }
      phoneList.hidden = false;
      if (phoneToggle) phoneToggle.setAttribute('aria-expanded', 'true');
      renderIcons();
    }

    zone.addEventListener('click', () => openCodes(''), { signal });
    zone.addEventListener('input', () => openCodes(zone.value), { signal });
    zone.addEventListener(
      'keydown',
      (event) => {
        switch (event.key) {
          case 'Escape':
            close();
            break;
          case 'ArrowDown':
            event.preventDefault();
            highlight(1);
            break;
          case 'ArrowUp':
            event.preventDefault();
            highlight(-1);
            break;
          case 'Enter':
            if (!zoneList.hidden && active >= 0) {
              const all = options();
              if (all[active]) {
                event.preventDefault();
                all[active].click();
              }
            }
            break;
          case 'Tab':
            close();
            break;
          default:
            break;
        }
      },
      { signal },
    );
    if (zoneToggle) {
      zoneToggle.addEventListener(
        'click',
        () => {
          if (zoneList.hidden) {
            zone.focus();
            openCodes('');
          } else {
            close();
          }
        },
        { signal },
      );
    }
    if (phoneToggle) {
      phoneToggle.addEventListener('click', () => (phoneList.hidden ? openHistory() : close()), { signal });
    }
    document.addEventListener(
      'click',
      (event) => {
        const path = event.composedPath();
        if (path.some((node) => node instanceof Element && node.classList.contains('account-picker'))) return;
        close();
      },
      { signal },
    );
    document.addEventListener(
      'keydown',
      (event) => {
        if (event.key === 'Escape') close();
      },
      { signal },
    );
  }

  window.tavoLogin = Object.freeze({ save, mount });
})();
