// Core of the web interface: requests, alerts and toasts, theme, views,
// session, companies (lobby, dialog, exercises), window, backup and update
// notice. Publishes QuorvaneApp for the other scripts.
(function () {
  'use strict';

  // ---------------------------------------------------------------------
  // Small helpers

  var $ = function (id) { return document.getElementById(id); };

  var Kit = window.QuorvaneKit;
  var el = Kit.el;

  function storageGet(area, key) {
    try { return window[area].getItem(key); } catch (e) { return null; }
  }
  function storageSet(area, key, value) {
    try { window[area].setItem(key, value); } catch (e) { /* storage refused: defaults apply */ }
  }
  function storageRemove(area, key) {
    try { window[area].removeItem(key); } catch (e) { /* ignored */ }
  }
  function emit(name, detail) {
    window.dispatchEvent(new CustomEvent('quorvane:' + name, { detail: detail }));
  }
  function sleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
  function isBrowserMode() { return document.body.classList.contains('is-web-browser'); }

  var apiFetch = Kit.apiFetch, apiJSON = Kit.apiJSON, readJSON = Kit.readJSON;

  var work = { downloadRunning: false, proposalRunning: false, cpeValidationRunning: false };
  function isWorkRunning() {
    return Kit.pendingCount() > 0 || work.downloadRunning || work.proposalRunning || work.cpeValidationRunning;
  }

  // ---------------------------------------------------------------------
  // Toasts. The region is a manual popover so that it stands in the top
  // layer, above every open dialog; it is raised again whenever a dialog
  // opens.

  var toastRegion = $('toastRegion');
  var TOAST_ICONS = { info: 'ℹ', success: '✔', warning: '⚠', error: '✕' };

  // An open modal dialog makes the rest of the page inert, so the region
  // moves into the topmost one to keep its close buttons usable.
  function topDialog() {
    if ($('alertDialog').open) return $('alertDialog');
    var open = document.querySelectorAll('dialog[open]');
    return open.length ? open[open.length - 1] : null;
  }
  function raiseToasts() {
    if (!toastRegion || !toastRegion.showPopover) return;
    try {
      if (toastRegion.matches(':popover-open')) toastRegion.hidePopover();
      var host = topDialog() || document.body;
      if (toastRegion.parentNode !== host) host.appendChild(toastRegion);
      if (toastRegion.childElementCount > 0) toastRegion.showPopover();
    } catch (e) { /* no popover support */ }
  }

  function showToast(message, type) {
    var text = String(message === undefined || message === null ? '' : message).trim();
    if (!text) return;
    type = TOAST_ICONS[type] ? type : 'info';
    var closeBtn = el('button', { type: 'button', class: 'toast-close', 'aria-label': 'Cerrar notificación', title: 'Cerrar notificación', text: '×' });
    var toast = el('div', { class: 'toast toast-' + type, role: 'status' },
      el('span', { class: 'toast-icon', 'aria-hidden': 'true', text: TOAST_ICONS[type] }),
      el('span', { class: 'toast-text', text: text }), closeBtn);
    toastRegion.appendChild(toast);
    raiseToasts();
    var sr = $('srAnnounce');
    if (sr) { sr.textContent = ''; setTimeout(function () { sr.textContent = text; }, 30); }

    var timer = null, hovered = false, focused = false, gone = false;
    function arm(ms) {
      clearTimeout(timer);
      timer = setTimeout(function () {
        if (hovered || focused) { arm(1800); return; }
        remove();
      }, ms);
    }
    function remove() {
      if (gone) return;
      gone = true;
      clearTimeout(timer);
      var hadFocus = toast.contains(document.activeElement);
      var next = toast.nextElementSibling || toast.previousElementSibling;
      toast.classList.add('leaving');
      setTimeout(function () {
        toast.remove();
        if (hadFocus && next) { var b = next.querySelector('.toast-close'); if (b) b.focus(); }
        if (!toastRegion.childElementCount) { try { toastRegion.hidePopover(); } catch (e) { /* ignored */ } }
      }, 220);
    }
    toast.addEventListener('mouseenter', function () { hovered = true; clearTimeout(timer); });
    toast.addEventListener('mouseleave', function () { hovered = false; arm(2200); });
    toast.addEventListener('focusin', function () { focused = true; });
    toast.addEventListener('focusout', function () { focused = false; arm(2200); });
    closeBtn.addEventListener('click', remove);
    arm(4500);
  }

  // ---------------------------------------------------------------------
  // Alert dialog: one at a time, modal, above every other dialog.

  var alertState = null;
  var ALERT_ICONS = { success: '✔', error: '✕', warning: '⚠', info: 'ℹ', question: '?' };

  function showAlertDialog(title, text, type, confirmLabel, showCancel, cancelLabel, danger, downloadSummary) {
    var dlg = $('alertDialog');
    if (alertState) { var prev = alertState; alertState = null; prev.settle(false, true); }
    type = ALERT_ICONS[type] ? type : 'info';
    $('alertTitle').textContent = title || '';
    $('alertText').textContent = text === undefined || text === null ? '' : String(text);
    var icon = $('alertIcon');
    icon.textContent = ALERT_ICONS[type];
    icon.className = 'alert-icon alert-' + type;
    var extra = $('alertExtra');
    extra.textContent = '';
    if (downloadSummary) {
      icon.hidden = true;
      extra.appendChild(downloadSummary instanceof Node ? downloadSummary : el('div', { class: 'muted', text: String(downloadSummary) }));
    } else {
      icon.hidden = false;
    }
    var ok = $('alertConfirm'), cancel = $('alertCancel');
    ok.textContent = confirmLabel || 'Aceptar';
    ok.classList.toggle('btn-danger', !!danger);
    cancel.textContent = cancelLabel || 'Cancelar';
    cancel.hidden = !showCancel;
    if (dlg.open) dlg.close();
    dlg.showModal();
    raiseToasts();
    ok.focus();
    return new Promise(function (resolve) {
      var state = {
        settle: function (value, immediate) {
          if (state.done) return;
          state.done = true;
          if (alertState === state) alertState = null;
          if (!immediate) {
            dlg.classList.add('closing');
            setTimeout(function () {
              dlg.classList.remove('closing');
              if (!alertState && dlg.open) dlg.close();
              resolve(value);
            }, 180);
          } else {
            resolve(value);
          }
        }
      };
      alertState = state;
    });
  }
  // Enter and Escape are caught before any other handler while the alert
  // is open; Enter confirms even with the focus on the cancel button.
  window.addEventListener('keydown', function (e) {
    if (!alertState) return;
    if (e.key === 'Enter' || e.key === 'Escape') {
      e.preventDefault();
      e.stopImmediatePropagation();
      alertState.settle(e.key === 'Enter');
    }
  }, true);
  $('alertConfirm').addEventListener('click', function () { if (alertState) alertState.settle(true); });
  $('alertCancel').addEventListener('click', function () { if (alertState) alertState.settle(false); });
  $('alertDialog').addEventListener('cancel', function (e) { e.preventDefault(); if (alertState) alertState.settle(false); });
  $('alertDialog').addEventListener('click', function (e) {
    if (e.target === $('alertDialog') && alertState && outsideBox(e, $('alertDialog'))) alertState.settle(false);
  });

  function notifySuccess(title, text) { return showAlertDialog(title, text, 'success', 'Aceptar', false); }
  function notifyError(title, text) { return showAlertDialog(title, text, 'error', 'Entendido', false); }
  function notifyWarning(title, text) { return showAlertDialog(title, text, 'warning', 'Entendido', false); }
  function notifyInfo(title, text) { return showAlertDialog(title, text, 'info', 'Entendido', false); }
  function notifyConfirm(title, text, label, danger) {
    return showAlertDialog(title, text, danger ? 'warning' : 'question', label || 'Sí, continuar', true, 'Cancelar', !!danger);
  }

  function outsideBox(e, dlg) {
    var r = dlg.getBoundingClientRect();
    return e.clientX < r.left || e.clientX > r.right || e.clientY < r.top || e.clientY > r.bottom;
  }

  // Opens a dialog modally and keeps the toasts above it.
  function openDialog(dlg) {
    if (!dlg.open) dlg.showModal();
    raiseToasts();
  }
  function anyDialogOpen() {
    return !!document.querySelector('dialog[open]') || !!document.querySelector('.side-peek:not([hidden])');
  }
  document.addEventListener('close', function (e) {
    if (e.target && e.target.tagName === 'DIALOG') {
      e.target.returnValue = '';
      if (e.target.contains(toastRegion)) setTimeout(raiseToasts, 0);
    }
  }, true);
  document.addEventListener('click', function (e) {
    var t = e.target.closest && e.target.closest('[data-close-dialog]');
    if (t) { var d = t.closest('dialog'); if (d) d.close(); }
  });

  // ---------------------------------------------------------------------
  // Theme

  function applyTheme(theme) {
    theme = theme === 'dark' ? 'dark' : 'light';
    document.body.classList.toggle('dark', theme === 'dark');
    document.body.dataset.theme = theme;
    document.documentElement.dataset.theme = theme;
    var cs = document.querySelector('meta[name="color-scheme"]');
    if (cs) cs.setAttribute('content', theme);
    var tc = document.querySelector('meta[name="theme-color"]');
    if (tc) tc.setAttribute('content', theme === 'dark' ? '#191919' : '#ffffff');
  }
  function currentTheme() { return document.body.classList.contains('dark') ? 'dark' : 'light'; }
  function toggleTheme() {
    var next = currentTheme() === 'dark' ? 'light' : 'dark';
    applyTheme(next);
    storageSet('localStorage', 'quorvane_theme', next);
  }

  // ---------------------------------------------------------------------
  // Shared page state

  var state = {
    companies: [],
    activeCompany: null,      // {id, ruc, razon_social, regimen, ejercicio, ...}
    selectedId: 0,
    contextVersion: 0,
    contextEpoch: 0,
    connected: false,
    currentView: 'viewEmpresas',
    frameShown: false,
  };

  // ---------------------------------------------------------------------
  // Views

  var MODULE_NAMES = {
    viewEmpresas: 'Empresas',
    viewRce: 'Registro de compras · RCE',
    viewRvie: 'Registro de ventas · RVIE',
    viewTaxLiquidacion: 'Liquidación de impuestos',
    viewArchivador: 'Archivador Digital',
  };
  var UNAVAILABLE = 'Este módulo aún no está disponible en esta versión.';

  function refreshTitle() {
    if (!state.frameShown) return;
    var t = 'Quorvane · ' + (MODULE_NAMES[state.currentView] || 'Empresas');
    if (state.activeCompany && state.activeCompany.razon_social) t += ' · ' + state.activeCompany.razon_social;
    document.title = t;
  }

  // The work-context strip: company, RUC, period, module, a status and a
  // detail line of the visible screen, which supplies its own part.
  var workContextProviders = {};
  function registerWorkContext(viewId, fn) { workContextProviders[viewId] = fn; updateWorkContext(); }
  function updateWorkContext() {
    var strip = $('workContext');
    if (!strip) return;
    var c = state.activeCompany;
    var fn = workContextProviders[state.currentView];
    var part = {};
    try { part = (fn && fn()) || {}; } catch (e) { part = {}; }
    var status = part.status || '', detail = part.detail || '';
    if (isWorkRunning()) { status = 'Operación en curso'; detail = 'Espera a que termine antes de cerrar'; }
    $('wcCompany').textContent = c ? c.razon_social : 'Sin empresa';
    $('wcRuc').textContent = c ? 'RUC ' + c.ruc : '';
    $('wcPeriod').textContent = part.period ? 'Periodo ' + part.period : '';
    $('wcModule').textContent = part.module || MODULE_NAMES[state.currentView] || '';
    $('wcStatus').textContent = status;
    $('wcDetail').textContent = detail;
    var extra = $('wcExtra');
    extra.textContent = '';
    if (part.action) extra.appendChild(part.action);
  }

  // Modules whose screens are not in this build say so plainly.
  function fillPlaceholders() {
    document.querySelectorAll('.module-view').forEach(function (v) {
      if (v.childElementCount) return;
      v.appendChild(el('div', { class: 'module-placeholder' },
        el('h2', { text: v.dataset.title || 'Contabilidad' }),
        el('p', { text: UNAVAILABLE })));
    });
  }

  var telemetryTimer = null;
  function switchView(viewId) {
    var target = $(viewId);
    if (!target || !target.classList.contains('view')) return;
    document.querySelectorAll('.view.active').forEach(function (v) { if (v !== target) v.classList.remove('active'); });
    target.classList.add('active');
    state.currentView = viewId;
    document.body.classList.toggle('in-company-lobby', viewId === 'viewEmpresas');
    document.body.classList.toggle('in-corlix-newtab', viewId === 'viewCorlixNewTab');
    // The lobby and the new-tab page belong to no hub: no hub stays marked
    // and the module bar goes.
    if (window.CorlixHubNav) {
      if (viewId === 'viewEmpresas' || viewId === 'viewCorlixNewTab') window.CorlixHubNav.markHub('', '');
      else window.CorlixHubNav.syncFromNavId(viewId);
    }
    emit('view-changed', { viewId: viewId, company: state.activeCompany });
    updateWorkContext();
    clearTimeout(telemetryTimer);
    telemetryTimer = setTimeout(function () {
      apiFetch('/api/mvp/telemetry', {
        method: 'POST', pending: false,
        body: { event_type: 'module_opened', module_id: viewId, action_name: 'switch_view', metadata: { ruc: state.activeCompany ? state.activeCompany.ruc : '' } },
      }).catch(function () {});
    }, 450);
    refreshTitle();
  }

  // ---------------------------------------------------------------------
  // Sidebar

  function toggleSidebar(force) {
    var narrow = window.innerWidth <= 900;
    if (narrow) {
      document.body.classList.toggle('sidebar-drawer-open', force === undefined ? !document.body.classList.contains('sidebar-drawer-open') : !force);
      return;
    }
    var collapsed = force === undefined ? !document.body.classList.contains('is-sidebar-collapsed') : !!force;
    document.body.classList.toggle('is-sidebar-collapsed', collapsed);
    storageSet('localStorage', 'quorvane_sidebar_collapsed', collapsed ? 'true' : 'false');
    emit('sidebar-toggled', { collapsed: collapsed });
  }

  function companyInitial(name, ruc) {
    var m = String(name || '').match(/[A-Za-z0-9ÁÉÍÓÚÜÑáéíóúüñ]/);
    if (!m) m = String(ruc || '').match(/[0-9A-Za-z]/);
    return m ? m[0].toUpperCase() : 'E';
  }
  var INITIAL_COLORS = ['purple', 'blue', 'green', 'orange', 'pink', 'brown'];
  function initialColor(name) {
    var h = 0;
    var s = String(name || '');
    for (var i = 0; i < s.length; i++) h = (Math.imul(h, 31) + s.charCodeAt(i)) | 0;
    return INITIAL_COLORS[Math.abs(h) % 6];
  }

  function renderBrand() {
    var c = state.activeCompany;
    $('brandInitial').textContent = c ? companyInitial(c.razon_social, c.ruc) : 'A';
    $('brandName').textContent = c ? (c.razon_social || c.ruc) : 'Quorvane';
    $('brandSub').textContent = c ? 'RUC ' + c.ruc + ' · Ejercicio ' + (c.ejercicio || '') : '';
    var hdr = $('activeCompanyHeader');
    hdr.textContent = c ? c.razon_social : 'Selecciona una empresa';
    hdr.title = c ? c.ruc : '';
  }

  function pinnedIds() {
    return window.QuorvaneFavorites ? window.QuorvaneFavorites.list() : [];
  }
  // Favourites first, then by business name.
  function companiesForSwitcher() {
    var pins = pinnedIds();
    return state.companies.slice().sort(function (a, b) {
      var pa = pins.indexOf(a.id) >= 0 ? 0 : 1, pb = pins.indexOf(b.id) >= 0 ? 0 : 1;
      if (pa !== pb) return pa - pb;
      return String(a.razon_social || '').localeCompare(String(b.razon_social || ''), 'es');
    });
  }
  function renderCompanyList(container, onPick) {
    container.textContent = '';
    var list = companiesForSwitcher();
    if (!list.length) {
      container.appendChild(el('div', { class: 'muted empty', text: 'No hay empresas registradas aún.' }));
      return;
    }
    var pins = pinnedIds();
    list.forEach(function (c) {
      var open = state.activeCompany && state.activeCompany.id === c.id;
      container.appendChild(el('button', { type: 'button', class: 'switcher-item' + (open ? ' current' : ''), onclick: function () { onPick(c); } },
        el('span', { class: 'switcher-initials ini-' + initialColor(c.razon_social), text: String(c.razon_social || c.ruc || '').slice(0, 2).toUpperCase() }),
        el('span', { class: 'switcher-text' }, el('span', { class: 'switcher-name', text: c.razon_social || '' }), el('span', { class: 'switcher-ruc', text: 'RUC ' + c.ruc })),
        pins.indexOf(c.id) >= 0 ? el('span', { class: 'switcher-star', text: '★', title: 'Favorita' }) : null,
        open ? el('span', { class: 'switcher-check', text: '✓' }) : null));
    });
  }
  function toggleSwitcher(force) {
    var pop = $('companySwitcher');
    var show = force === undefined ? pop.hidden : force;
    if (show) renderCompanyList($('companySwitcherList'), function (c) { pop.hidden = true; selectCompany(c.id); });
    pop.hidden = !show;
  }

  // ---------------------------------------------------------------------
  // Periods

  var MONTHS = ['Ene', 'Feb', 'Mar', 'Abr', 'May', 'Jun', 'Jul', 'Ago', 'Set', 'Oct', 'Nov', 'Dic'];
  function fillPeriods() {
    var sel = $('lobbyPeriod');
    sel.textContent = '';
    var now = new Date();
    var y = now.getFullYear(), m = now.getMonth() + 1; // 1..12
    // From next month back to twelve months ago: 14 entries.
    var start = new Date(y, m, 1); // next month (0-based month index m)
    for (var i = 0; i < 14; i++) {
      var d = new Date(start.getFullYear(), start.getMonth() - i, 1);
      var val = d.getFullYear() + '-' + Kit.pad2(d.getMonth() + 1);
      sel.appendChild(el('option', { value: val, text: MONTHS[d.getMonth()] + '-' + d.getFullYear() }));
    }
    var prev = new Date(y, m - 2, 1);
    sel.value = prev.getFullYear() + '-' + Kit.pad2(prev.getMonth() + 1);
    updatePeriodNotice();
  }
  function selectedPeriod() { return $('lobbyPeriod').value || ''; }
  function selectedPeriodLabel() {
    var o = $('lobbyPeriod').selectedOptions[0];
    return o ? o.textContent : '';
  }
  function updatePeriodNotice() {
    $('periodNotice').textContent = 'Período tributario activo: ' + selectedPeriodLabel() +
      '. Las fechas mostradas provienen del cronograma y padrón oficial de SUNAT almacenados localmente.';
  }

  // ---------------------------------------------------------------------
  // Companies: list, table, state labels

  var lobby = { filter: 'all', search: '', sort: 'Nombre_asc', checked: new Set() };

  function parseDMY(s) {
    var m = /^(\d{1,2})\/(\d{1,2})\/(\d{4})$/.exec(String(s || '').trim());
    if (!m) return null;
    var d = new Date(+m[3], +m[2] - 1, +m[1]);
    if (d.getMonth() !== +m[2] - 1) return null;
    return d;
  }
  function daysUntil(d) {
    var t = new Date();
    var today = new Date(t.getFullYear(), t.getMonth(), t.getDate());
    return Math.round((d.getTime() - today.getTime()) / 86400000);
  }
  // The declaration state of a row, from its date and today.
  function declarationState(c) {
    var detail = c.detalle_declaracion || '';
    if (c.declarado) return { label: 'Presentado', tip: detail || 'Declaración del período presentada', cls: 'ok' };
    var date = parseDMY(c.vence_pdt || c.vence_sire);
    if (!date) return { label: c.estado || 'Sin fecha', tip: detail || 'Cronograma no disponible para este período (Clic para opciones)', cls: 'none' };
    var hint = detail ? ' · ' + detail : ' · Clic para consultar en SUNAT o marcar como presentado';
    var days = daysUntil(date);
    if (days < 0) return { label: 'Vencido · No presentado', tip: 'Venció hace ' + Math.abs(days) + ' día(s)' + hint, cls: 'alert' };
    if (days === 0) return { label: 'Vence hoy · Pendiente', tip: 'Hoy es el último día para declarar' + hint, cls: 'alert' };
    if (days <= 5) return { label: 'Por vencer (' + days + ' d)', tip: 'Alerta: faltan ' + days + ' día(s) para el vencimiento' + hint, cls: 'warn' };
    return { label: 'A tiempo', tip: 'En plazo (' + days + ' días restantes)' + hint, cls: 'ok-time' };
  }

  function dateKey(s) { var d = parseDMY(s); return d ? d.getTime() : Infinity; }
  var SORTERS = {
    Nombre_asc: function (a, b) { return String(a.razon_social || '').localeCompare(String(b.razon_social || ''), 'es'); },
    Nombre_desc: function (a, b) { return String(b.razon_social || '').localeCompare(String(a.razon_social || ''), 'es'); },
    VencePdt_asc: function (a, b) { return dateKey(a.vence_pdt) - dateKey(b.vence_pdt) || 0; },
    VenceSire_desc: function (a, b) {
      var ka = dateKey(a.vence_sire), kb = dateKey(b.vence_sire);
      if (ka === Infinity || kb === Infinity) return (ka === Infinity ? 1 : 0) - (kb === Infinity ? 1 : 0);
      return kb - ka;
    },
    UltDigito_asc: function (a, b) { return String(a.ult_digito || '').localeCompare(String(b.ult_digito || '')); },
    Ruc_asc: function (a, b) { return String(a.ruc || '').localeCompare(String(b.ruc || '')); },
    Token_desc: function (a, b) { return (a.estado_token || 0) - (b.estado_token || 0); },
  };
  function sortSafe(list, fn) {
    return list.map(function (c, i) { return [c, i]; }).sort(function (x, y) {
      var r = fn(x[0], y[0]);
      if (r !== r) r = 0; // NaN from Infinity - Infinity
      return r || x[1] - y[1];
    }).map(function (p) { return p[0]; });
  }

  function visibleCompanies() {
    var pins = pinnedIds();
    var list = state.companies.filter(function (c) {
      if (lobby.filter === 'fav') return pins.indexOf(c.id) >= 0;
      if (lobby.filter === 'on') return c.estado_token === 2;
      if (lobby.filter === 'off') return (c.estado_token || 0) < 2;
      return true;
    });
    var q = lobby.search.trim().toUpperCase();
    if (q) list = list.filter(function (c) { return String(c.razon_social || '').toUpperCase().indexOf(q) >= 0 || String(c.ruc || '').toUpperCase().indexOf(q) >= 0; });
    return sortSafe(list, SORTERS[lobby.sort] || SORTERS.Nombre_asc);
  }

  function defaultYear(c) {
    var cur = new Date().getFullYear();
    var years = (c.ejercicios || []).map(function (e) { return e.ejercicio; });
    if (years.indexOf(cur) >= 0) return cur;
    if (years.length) return years[0];
    return c.ejercicio || cur;
  }

  function renderEmpresasTable() {
    var body = $('empresasBody');
    body.textContent = '';
    var rows = visibleCompanies();
    $('empresasCount').textContent = rows.length + ' de ' + state.companies.length + ' empresa(s)';
    $('welcomeCanvas').hidden = state.companies.length > 0;
    if (!rows.length) {
      body.appendChild(el('tr', { class: 'empty-row' }, el('td', { colspan: 6, text: state.companies.length ? 'Sin resultados en esta vista.' : 'Aún no tienes empresas registradas.' })));
    }
    var pins = pinnedIds();
    rows.forEach(function (c) {
      var st = declarationState(c);
      var selected = c.id === state.selectedId;
      var nameBtn = el('button', { type: 'button', class: 'row-name', title: c.razon_social || '', text: c.razon_social || '(sin razón social)' });
      var tip = 'Vence SIRE: ' + (c.vence_sire || '—') + ' · Vence PDT: ' + (c.vence_pdt || '—');
      var pinned = pins.indexOf(c.id) >= 0;
      var star = el('button', { type: 'button', class: 'row-star' + (pinned ? ' on' : ''), text: pinned ? '★' : '☆', title: pinned ? 'Quitar de favoritas' : 'Agregar a favoritas', 'aria-label': pinned ? 'Quitar de favoritas' : 'Agregar a favoritas' });
      var peekBtn = el('button', { type: 'button', class: 'row-peek', text: '⤢ Abrir', title: 'Abrir en panel lateral' });
      var openBtn = el('button', { type: 'button', class: 'row-open', text: 'ABRIR' });
      var stateBtn = el('button', { type: 'button', class: 'state-btn state-' + st.cls, text: st.label, title: st.tip });
      var check = el('input', { type: 'checkbox', class: 'row-check', 'aria-label': 'Seleccionar ' + (c.razon_social || c.ruc) });
      check.checked = lobby.checked.has(c.id) || (selected && !lobby.checked.size);
      var tr = el('tr', { class: selected ? 'selected' : '', dataset: { id: String(c.id) } },
        el('td', { class: 'col-check' }, check),
        el('td', { class: 'col-name' }, star, nameBtn, openBtn, peekBtn),
        el('td', { class: 'col-ruc' }, el('span', { class: 'ini ini-' + initialColor(c.razon_social), text: companyInitial(c.razon_social, c.ruc) }), ' ', c.ruc),
        el('td', { class: 'col-sunat' }, el('span', { class: 'conn ' + (c.estado_token === 2 ? 'on' : 'off'), text: c.estado_token === 2 ? 'Conectado' : 'No conectado' })),
        el('td', { class: 'col-date' + (st.cls === 'alert' ? ' alert' : ''), title: tip, text: c.vence_pdt || c.vence_sire || '—' }),
        el('td', { class: 'col-state' }, stateBtn));
      tr.addEventListener('click', function (e) {
        if (e.target.closest('button,input')) return;
        setSelectedCompanyId(c.id);
      });
      tr.addEventListener('dblclick', function (e) { if (!e.target.closest('button,input')) selectCompany(c.id, defaultYear(c)); });
      tr.addEventListener('contextmenu', function (e) { e.preventDefault(); setSelectedCompanyId(c.id); openRowMenu(c, e.clientX, e.clientY); });
      nameBtn.addEventListener('click', function () { selectCompany(c.id, defaultYear(c)); });
      nameBtn.addEventListener('mouseenter', function () { showHoverCard(c, nameBtn); });
      nameBtn.addEventListener('mouseleave', hideHoverCard);
      openBtn.addEventListener('click', function () { selectCompany(c.id, defaultYear(c)); });
      peekBtn.addEventListener('click', function () { if (window.QuorvaneCorlix) window.QuorvaneCorlix.openCompanyPeek(c.id); });
      star.addEventListener('click', function () { if (window.QuorvaneFavorites) window.QuorvaneFavorites.toggle(c.id); renderEmpresasTable(); });
      stateBtn.addEventListener('click', function (e) { setSelectedCompanyId(c.id, true); var r = stateBtn.getBoundingClientRect(); openStateMenu(c, r.left, r.bottom + 4); e.stopPropagation(); });
      check.addEventListener('change', function () {
        if (check.checked) lobby.checked.add(c.id); else lobby.checked.delete(c.id);
      });
      body.appendChild(tr);
    });
    emit('companies-updated', { companies: state.companies, activeCompany: state.activeCompany, selectedId: state.selectedId });
  }

  function setSelectedCompanyId(id, quiet) {
    state.selectedId = id || 0;
    if (!quiet) renderEmpresasTable();
  }

  // The list, tried 3 times 600 ms apart.
  var loadSeq = 0;
  function loadCompanies(autoConnect) {
    var seq = ++loadSeq;
    var period = selectedPeriod().replace('-', '');
    var attempt = function (n) {
      return apiJSON('/api/companies?period=' + encodeURIComponent(period)).then(function (r) {
        if (r.ok) return r;
        if (n < 3) return sleep(600).then(function () { return attempt(n + 1); });
        return r;
      });
    };
    return attempt(1).then(function (r) {
      if (seq !== loadSeq) return;
      if (!r.ok) {
        var body = $('empresasBody');
        body.textContent = '';
        body.appendChild(el('tr', { class: 'error-row' }, el('td', { colspan: 6, text: 'Error al cargar empresas: ' + (r.data.error || r.message || ('HTTP ' + r.status)) })));
        return;
      }
      state.companies = Array.isArray(r.data.empresas) ? r.data.empresas : [];
      var sel = state.companies.filter(function (c) { return c.seleccionada; })[0];
      var quiet = null;
      if (sel) {
        state.selectedId = sel.id;
        if (autoConnect) quiet = connectQuietly(sel);
      } else if (state.companies.length) {
        if (!state.companies.some(function (c) { return c.id === state.selectedId; })) state.selectedId = state.companies[0].id;
      } else {
        state.selectedId = 0;
        if (state.activeCompany) clearActiveCompany();
      }
      if (state.activeCompany) {
        var fresh = state.companies.filter(function (c) { return c.id === state.activeCompany.id; })[0];
        if (fresh) { state.activeCompany.razon_social = fresh.razon_social; state.activeCompany.ruc = fresh.ruc; renderBrand(); }
      }
      renderEmpresasTable();
      return quiet;
    });
  }

  // The register screens and the tax screen, once their scripts ran.
  function registers() { return window.QuorvaneRegisters || null; }
  function liquidation() { return window.QuorvaneLiquidacion || null; }
  function applyConnection(answer) {
    var regs = registers();
    var was = state.connected;
    if (answer && (answer.sunat_connected || answer.has_credentials)) {
      $('connIndicator').textContent = answer.sunat_connected ? 'Conectado a SUNAT' : 'Credenciales registradas';
      $('connIndicator').className = 'conn-indicator on';
      state.connected = true;
      if (regs && !was) regs.onConnected();
    } else {
      var c = state.activeCompany;
      $('connIndicator').textContent = c ? 'Modo Contable Local · ' + c.razon_social + ' · RUC ' + c.ruc : 'Selecciona una empresa para conectar';
      $('connIndicator').className = 'conn-indicator';
      state.connected = false;
    }
    updateWorkContext();
  }

  function adoptCompany(c, answer) {
    state.activeCompany = {
      id: c.id,
      ruc: answer.ruc || c.ruc,
      razon_social: answer.razon_social || c.razon_social,
      regimen: answer.regimen || c.regimen || '',
      regimen_beneficios: answer.regimen_beneficios || c.regimen_beneficios || '',
      plan_contable: answer.plan_contable || c.plan_contable || '',
      ejercicio: answer.ejercicio || c.ejercicio || 0,
    };
    state.selectedId = c.id;
    state.contextVersion = answer.context_version || 0;
  }

  function connectQuietly(c) {
    var epoch = state.contextEpoch;
    return apiJSON('/api/companies/select', { method: 'POST', pending: false, body: { id: c.id } }).then(function (r) {
      if (epoch !== state.contextEpoch) return;
      if (!r.ok) { clearActiveCompany(); applyConnection(null); return; }
      adoptCompany(c, r.data);
      renderBrand();
      applyConnection(r.data);
      refreshTitle();
    });
  }

  function clearActiveCompany() {
    state.activeCompany = null;
    state.contextVersion = 0;
    clearCompanyScreens();
    renderBrand();
    applyConnection(null);
    refreshTitle();
  }

  // Asks the workspace to let go before a company switch or a sign-out.
  function workspaceMayChange(forLogout) {
    var regs = registers();
    var saved = regs ? regs.confirmWorkspaceChange(forLogout) : Promise.resolve(true);
    return Promise.resolve(saved).then(function (go) {
      if (!go) return false;
      if (isWorkRunning()) {
        notifyWarning('Operación en curso', 'Espera a que termine o cancélala desde su panel antes de cambiar de empresa o cerrar sesión.');
        return false;
      }
      var tax = liquidation();
      if (tax && tax.hasUnsavedChanges()) {
        return notifyConfirm('Cambios sin guardar', 'Hay ajustes de liquidación sin guardar. Puedes conservarlos con Guardar versión. ¿Deseas descartarlos y continuar?', 'Descartar y continuar', true);
      }
      return true;
    });
  }

  // Every change of the active company empties the screens' state; the
  // screens of the other scripts empty theirs on the event.
  function clearCompanyScreens() {
    state.connected = false;
    var regs = registers(), tax = liquidation();
    if (regs) regs.resetCompanyWorkspace();
    if (tax) tax.resetCompanyWorkspace();
    emit('company-screens-cleared', {});
    updateWorkContext();
  }

  function selectCompany(id, exercise) {
    var c = state.companies.filter(function (x) { return x.id === id; })[0];
    if (!c) return Promise.resolve(false);
    return workspaceMayChange(false).then(function (go) {
      if (!go) return false;
      clearCompanyScreens();
      var epoch = ++state.contextEpoch;
      return apiJSON('/api/companies/select', { method: 'POST', body: { id: id, ejercicio: exercise || 0 } }).then(function (r) {
        if (epoch !== state.contextEpoch) return false;
        if (!r.ok) {
          applyConnection(state.activeCompany ? { has_credentials: true } : null);
          notifyError('Error al Abrir Empresa', r.data.error || 'No se pudo abrir la empresa');
          return false;
        }
        adoptCompany(c, r.data);
        state.companies.forEach(function (x) { x.seleccionada = x.id === id; });
        renderBrand();
        applyConnection(r.data);
        emit('company-opened', { company: state.activeCompany });
        if (state.currentView === 'viewEmpresas') switchView('viewRce');
        refreshTitle();
        setTimeout(function () { loadCompanies(false); }, 350);
        return true;
      });
    });
  }

  function closeCompanyToLobby() {
    switchView('viewEmpresas');
  }

  // ---------------------------------------------------------------------
  // Row menus and hover card

  var floating = $('floatingMenu');
  function closeFloating() { floating.hidden = true; floating.textContent = ''; }
  function openFloating(x, y, items, heading) {
    hideHoverCard();
    floating.textContent = '';
    if (heading) floating.appendChild(el('div', { class: 'menu-heading', text: heading }));
    items.forEach(function (it) {
      if (!it) return;
      if (it.node) { floating.appendChild(it.node); return; }
      var b = el('button', { type: 'button', role: 'menuitem', class: it.danger ? 'danger' : '', text: it.label });
      if (it.disabled) b.disabled = true;
      b.addEventListener('click', function (e) {
        if (it.keepOpen) { e.stopPropagation(); it.run(b); return; }
        closeFloating(); it.run();
      });
      floating.appendChild(b);
    });
    floating.hidden = false;
    var w = floating.offsetWidth, h = floating.offsetHeight;
    floating.style.left = Math.max(8, Math.min(x, window.innerWidth - w - 8)) + 'px';
    floating.style.top = Math.max(8, Math.min(y, window.innerHeight - h - 8)) + 'px';
  }
  document.addEventListener('click', function (e) {
    if (!floating.hidden && !floating.contains(e.target)) closeFloating();
  });
  document.addEventListener('keydown', function (e) { if (e.key === 'Escape' && !floating.hidden) closeFloating(); });

  function planLabel(plan) { return plan === 'PCGE_2019' ? 'PCGE 2019' : 'PCGE 2026'; }

  function openRowMenu(c, x, y) {
    var year = defaultYear(c);
    var years = (c.ejercicios && c.ejercicios.length) ? c.ejercicios : [{ ejercicio: c.ejercicio || year, plan_contable: c.plan_contable }];
    var list = el('div', { class: 'menu-fold', hidden: true });
    years.forEach(function (e) {
      var b = el('button', { type: 'button', role: 'menuitem', text: e.ejercicio + ' · ' + planLabel(e.plan_contable) + (e.ejercicio === year ? ' · Actual' : '') });
      b.addEventListener('click', function () { closeFloating(); selectCompany(c.id, e.ejercicio); });
      list.appendChild(b);
    });
    openFloating(x, y, [
      { label: 'Abrir contabilidad (' + year + ')', run: function () { selectCompany(c.id, year); } },
      { label: 'Agregar ejercicio contable…', run: function () { openExerciseDialog(c); } },
      { label: 'Ver ejercicios contables (' + years.length + ')', keepOpen: true, run: function () { list.hidden = !list.hidden; } },
      { node: list },
      { label: 'Editar datos de empresa', run: function () { openModalEmpresa(true, c.id, 1); } },
      { label: 'Credenciales SUNAT', run: function () { openModalEmpresa(true, c.id, 2); } },
    ], c.razon_social);
  }

  function openStateMenu(c, x, y) {
    openFloating(x, y, [
      { label: 'Consultar estado en SUNAT', run: function () { verifyDeclarations(c); } },
      c.declarado
        ? { label: 'Marcar como Pendiente', run: function () { markDeclaration(c, false); } }
        : { label: 'Marcar como Presentado', run: function () { markDeclaration(c, true); } },
    ], c.razon_social);
  }

  var REGIME_LONG = { RMT: 'Régimen MYPE Tributario (RMT)', RG: 'Régimen General (RG)', RER: 'Régimen Especial de Renta (RER)', NRUS: 'Nuevo RUS (NRUS)' };
  var BENEFIT_LONG = {
    LEY_AMAZONICA: 'Ley de la Amazonía (Ley 27037)', SECTOR_AGRARIO: 'Régimen Agrario (Ley 31110)', ZONA_ALTOANDINA: 'Zonas Altoandinas (Ley 29482)',
    ZOFRATACNA_ZED: 'ZOFRATACNA / ZED', MYPE_IGV_8: 'Tasa Especial IGV 8% (Ley 31556)', EXONERADO_IGV: 'Exonerado / Inafecto de IGV',
  };
  function regimeLong(code) { code = code || 'RMT'; return REGIME_LONG[code] || code; }
  function benefitLong(code) { return BENEFIT_LONG[code] || 'Sin beneficio especial'; }

  function showHoverCard(c, anchor) {
    if (!floating.hidden) return;
    var card = $('hoverCard');
    var years = (c.ejercicios && c.ejercicios.length) ? c.ejercicios.map(function (e) { return e.ejercicio; }).join(', ') : String(c.ejercicio || 2026);
    var decl = c.declarado ? 'Presentado (' + (c.detalle_declaracion || 'Confirmado') + ')' : (c.detalle_declaracion || 'Pendiente de presentación');
    card.textContent = '';
    card.appendChild(el('strong', { text: c.razon_social }));
    [['RUC', c.ruc], ['Régimen', regimeLong(c.regimen)], ['Beneficio', benefitLong(c.regimen_beneficios)], ['Plan contable', planLabel(c.plan_contable)],
      ['Ejercicios', years], ['Vence SIRE / PDT', (c.vence_sire || '—') + ' / ' + (c.vence_pdt || '—')], ['Declaración', decl]].forEach(function (p) {
      card.appendChild(el('div', { class: 'hc-row' }, el('span', { class: 'muted', text: p[0] }), el('span', { text: p[1] })));
    });
    var r = anchor.getBoundingClientRect();
    card.hidden = false;
    card.style.left = Math.min(r.left, window.innerWidth - card.offsetWidth - 8) + 'px';
    card.style.top = Math.min(r.bottom + 6, window.innerHeight - card.offsetHeight - 8) + 'px';
  }
  function hideHoverCard() { $('hoverCard').hidden = true; }

  // ---------------------------------------------------------------------
  // Declaration marks and verification

  function markDeclaration(c, declared) {
    return apiJSON('/api/companies/declaration-status', {
      method: 'POST', body: { action: 'set', company_id: c.id, period: selectedPeriod(), declarado: declared },
    }).then(function (r) {
      if (!r.ok) { notifyError('Error al actualizar estado', r.data.error || 'No se pudo actualizar el estado'); return; }
      loadCompanies(false);
      notifySuccess('Estado actualizado', declared ? 'Marcado como Presentado para este período.' : 'Marcado como Pendiente.');
    });
  }

  function verifyDeclarations(c) {
    notifyInfo('Consultando en SUNAT', c ? 'Verificando estado de presentación en SUNAT SIRE…' : 'Verificando estado de declaraciones en SUNAT para las empresas conectadas…');
    return apiJSON('/api/companies/declaration-status', {
      method: 'POST', body: { action: 'verify_sunat', company_id: c ? c.id : 0, period: selectedPeriod() },
    }).then(function (r) {
      if (!r.ok) { notifyError('Consulta SUNAT', r.data.error || 'No se pudo consultar en SUNAT'); return; }
      loadCompanies(false);
      if (c) notifySuccess('Consulta SUNAT completada', r.data.detail || (r.data.declarado ? 'Declaración presentada en SUNAT.' : 'Aún figura pendiente en SUNAT.'));
      else notifySuccess('Verificación SUNAT completada', (r.data.verified || 0) + ' empresa(s) consultadas · ' + (r.data.presented_count || 0) + ' presentada(s).');
    });
  }

  // ---------------------------------------------------------------------
  // Settings menu actions

  function selectedCompany() {
    return state.companies.filter(function (c) { return c.id === state.selectedId; })[0] || null;
  }
  function needSelected() {
    var c = selectedCompany();
    if (!c) notifyWarning('Seleccione una Empresa', 'Seleccione una empresa de la lista para continuar.');
    return c;
  }

  function generateCompanyToken() {
    var c = needSelected();
    if (!c) return Promise.resolve();
    var isActive = state.activeCompany && state.activeCompany.id === c.id;
    var guard = isActive ? Promise.resolve(true) : workspaceMayChange(false);
    return guard.then(function (go) {
      if (!go) return;
      if (!isActive) clearCompanyScreens();
      return apiJSON('/api/companies/token', { method: 'POST', body: { id: c.id } }).then(function (r) {
        if (!r.ok) { notifyError('Error al Generar Token', r.data.error || 'Error generando token en SUNAT'); return; }
        state.contextVersion = r.data.context_version || state.contextVersion;
        loadCompanies(false);
        notifySuccess('Token Generado con Éxito', r.data.message || '');
      });
    });
  }

  function deleteCompany() {
    var ids = Array.from(lobby.checked);
    if (!ids.length && state.selectedId) ids = [state.selectedId];
    if (!ids.length) { notifyWarning('Selección Requerida', 'Marque o seleccione al menos una empresa para eliminar.'); return Promise.resolve(); }
    return notifyConfirm('¿Eliminar empresa(s)?', 'Se eliminarán ' + ids.length + ' empresa(s) con sus datos. Esta acción no se puede deshacer.', 'Sí, eliminar', true).then(function (ok) {
      if (!ok) return;
      return apiJSON('/api/companies/delete-multiple', { method: 'POST', body: { ids: ids } }).then(function (r) {
        if (!r.ok) { notifyError('Error al Eliminar', r.data.error || 'No se pudo eliminar'); return; }
        lobby.checked.clear();
        state.selectedId = 0;
        ++state.contextEpoch;
        clearActiveCompany();
        clearCompanyScreens();
        switchView('viewEmpresas');
        loadCompanies(false);
        notifySuccess('Empresas Eliminadas', ids.length + ' empresa(s) eliminada(s).');
      });
    });
  }

  function refreshTaxCalendar() {
    var btn = $('btnRefreshCalendar');
    btn.disabled = true;
    var year = parseInt(selectedPeriod().slice(0, 4), 10) || new Date().getFullYear();
    return apiJSON('/api/tax-calendar/refresh', { method: 'POST', body: { year: year } }).then(function (r) {
      if (!r.ok) { notifyError('Error al actualizar cronograma', r.data.error || 'No se pudo actualizar el cronograma'); return; }
      loadCompanies(false);
      notifySuccess('Cronograma SUNAT actualizado', r.data.entries + ' fechas y ' + r.data.good_taxpayers + ' Buenos Contribuyentes cargados.');
    }).finally(function () { btn.disabled = false; });
  }

  function runLobbyAction(act) {
    var c;
    switch (act) {
      case 'open': c = needSelected(); if (c) selectCompany(c.id, defaultYear(c)); break;
      case 'edit': c = needSelected(); if (c) openModalEmpresa(true, c.id, 1); break;
      case 'token': generateCompanyToken(); break;
      case 'batch': if (window.QuorvaneBatchSync) window.QuorvaneBatchSync.open(); break;
      case 'verify': verifyDeclarations(null); break;
      case 'calendar': refreshTaxCalendar(); break;
      case 'delete': deleteCompany(); break;
    }
  }

  // ---------------------------------------------------------------------
  // Company dialog

  var dlgEmp = { id: 0, step: 1, changed: false, saving: false, isNew: true, lookupBusy: false, lastLookup: '' };

  function yearOptions(select, taken) {
    select.textContent = '';
    for (var y = 2027; y >= 2020; y--) {
      var isTaken = taken && taken.indexOf(y) >= 0;
      select.appendChild(el('option', { value: y, text: y + (isTaken ? ' (Ya creado)' : ''), disabled: isTaken }));
    }
  }

  function setEmpresaStep(step) {
    dlgEmp.step = step;
    $('empresaStep1').hidden = step !== 1;
    $('empresaStep2').hidden = step !== 2;
    document.querySelectorAll('#empresaSteps .step-tab').forEach(function (b) { b.classList.toggle('active', +b.dataset.step === step); });
    if (!dlgEmp.isNew || dlgEmp.id) $('modalEmpresaTitle').textContent = dlgEmp.created ? 'Conectar con SUNAT y Validaciones' : (step === 1 ? 'Editar empresa' : 'Configurar conexión SUNAT');
    $('btnEmpresaSave').textContent = step === 1 && !dlgEmp.id ? 'Crear empresa' : (step === 2 ? 'Guardar y abrir empresa' : 'Guardar cambios');
    emit('empresa-modal-step', { step: step });
  }

  function resetEmpresaForm() {
    ['empRuc', 'empRazon', 'empDireccion', 'empEstado', 'empCondicion', 'empActividad', 'empWhatsapp', 'empSolUser', 'empSolPass', 'empClientId', 'empClientSecret', 'empCpeClientId', 'empCpeSecret'].forEach(function (id) {
      $(id).value = '';
    });
    ['empSolPass', 'empClientSecret', 'empCpeSecret'].forEach(function (id) { $(id).type = 'password'; $(id).placeholder = ''; });
    $('empRegimen').value = 'RMT';
    $('empBeneficios').value = 'NINGUNO';
    $('empPlan').value = 'PCGE_2026';
    yearOptions($('empEjercicio'));
    $('empEjercicio').value = String(new Date().getFullYear());
    if (!$('empEjercicio').value) $('empEjercicio').value = '2026';
    $('empMore').open = false;
    $('empCpeFold').open = false;
    $('empLookupBanner').hidden = true;
    $('empresaBanner').hidden = true;
    $('btnEmpresaSkip').hidden = true;
    dlgEmp.lastLookup = '';
    dlgEmp.created = false;
  }

  function openModalEmpresa(edit, id, step) {
    var dlg = $('modalEmpresa');
    resetEmpresaForm();
    dlgEmp.changed = false;
    dlgEmp.saving = false;
    if (!edit) {
      dlgEmp.id = 0;
      dlgEmp.isNew = true;
      $('modalEmpresaTitle').textContent = 'Nueva empresa';
      $('empresaSteps').hidden = true;
      setEmpresaStep(1);
      openDialog(dlg);
      setTimeout(function () { $('empRuc').focus(); }, 30);
      return Promise.resolve(true);
    }
    return apiJSON('/api/companies?id=' + encodeURIComponent(id), { noCache: true }).then(function (r) {
      if (!r.ok || !r.data.empresa) { notifyError('Error al Cargar Datos', r.data.error || 'No se pudieron leer los datos'); return false; }
      var e = r.data.empresa;
      dlgEmp.id = e.id;
      dlgEmp.isNew = false;
      $('empRuc').value = e.ruc || '';
      $('empRazon').value = e.razon_social || '';
      $('empSolUser').value = e.usuario_sol || '';
      $('empClientId').value = e.client_id || '';
      $('empCpeClientId').value = e.cpe_client_id || '';
      $('empRegimen').value = e.regimen || 'RMT';
      $('empBeneficios').value = e.regimen_beneficios || 'NINGUNO';
      $('empPlan').value = e.plan_contable || 'PCGE_2026';
      if (e.ejercicio) $('empEjercicio').value = String(e.ejercicio);
      $('empWhatsapp').value = e.whatsapp || '';
      if (e.usuario_sol) $('empSolPass').placeholder = '•••••••••••• (dejar vacío para conservar)';
      if (e.client_id) $('empClientSecret').placeholder = '•••••••••••••••• (dejar vacío para conservar)';
      if (e.cpe_client_id) { $('empCpeSecret').placeholder = '•••••••••••••••• (dejar vacío para conservar)'; $('empCpeFold').open = true; }
      $('empresaSteps').hidden = false;
      setEmpresaStep(step === 2 ? 2 : 1);
      openDialog(dlg);
      if (e.ruc && e.ruc.length === 11) lookupRucForModal(false);
      return true;
    });
  }

  function closeModalEmpresa(force) {
    var dlg = $('modalEmpresa');
    if (!dlg.open) return Promise.resolve(true);
    if (dlgEmp.saving) return Promise.resolve(false);
    if (dlgEmp.changed && !force) {
      return notifyConfirm('Cambios sin guardar', 'Tienes cambios sin guardar en esta empresa. ¿Deseas descartarlos?', 'Descartar cambios', true).then(function (ok) {
        if (ok) { dlgEmp.changed = false; dlg.close(); }
        return ok;
      });
    }
    dlg.close();
    return Promise.resolve(true);
  }

  function lookupRucForModal(forced) {
    var ruc = $('empRuc').value.replace(/\D/g, '');
    var banner = $('empLookupBanner');
    if (ruc.length !== 11) {
      if (forced) { banner.hidden = false; banner.className = 'lookup-banner warn'; banner.textContent = 'Ingrese los 11 dígitos numéricos del RUC para consultar en SUNAT.'; }
      return Promise.resolve();
    }
    if (dlgEmp.lookupBusy) return Promise.resolve();
    if (!forced && dlgEmp.lastLookup === ruc) return Promise.resolve();
    dlgEmp.lookupBusy = true;
    dlgEmp.lastLookup = ruc;
    $('btnEmpLookup').disabled = true;
    banner.hidden = false;
    banner.className = 'lookup-banner';
    banner.textContent = 'Consultando RUC ' + ruc + ' en SUNAT…';
    return apiJSON('/api/consulta/documento?numero=' + encodeURIComponent(ruc)).then(function (r) {
      if (!r.ok) {
        banner.className = 'lookup-banner warn';
        banner.textContent = sentenceCase(r.networkError ? (r.message || 'Error al consultar RUC') : (r.data.error || 'No se pudo consultar el RUC'));
        return;
      }
      var d = r.data;
      var text = function (v) { return String(v === undefined || v === null ? '' : v).trim(); };
      if (text(d.razon_social)) $('empRazon').value = text(d.razon_social);
      var addr = [d.direccion, d.distrito, d.provincia, d.departamento].map(text).filter(function (p) { return p && p !== '-'; }).join(' - ');
      $('empDireccion').value = addr;
      var estado = text(d.estado).toUpperCase() || 'ACTIVO', cond = text(d.condicion).toUpperCase() || 'HABIDO';
      $('empEstado').value = estado;
      $('empCondicion').value = cond;
      if (text(d.actividad_economica)) $('empActividad').value = text(d.actividad_economica);
      if (!$('empRegimen').value) $('empRegimen').value = 'RMT';
      banner.className = 'lookup-banner ok';
      banner.textContent = '✓ Datos obtenidos automáticamente de SUNAT (' + estado + ' · ' + cond + ')';
      $('empRazon').dispatchEvent(new Event('input', { bubbles: true }));
      $('empActividad').dispatchEvent(new Event('input', { bubbles: true }));
    }).finally(function () { dlgEmp.lookupBusy = false; $('btnEmpLookup').disabled = false; });
  }

  function empresaBody() {
    return {
      id: dlgEmp.id || 0,
      ruc: $('empRuc').value.trim(),
      razon_social: $('empRazon').value.trim(),
      usuario_sol: $('empSolUser').value.trim(),
      clave_sol: $('empSolPass').value,
      client_id: $('empClientId').value.trim(),
      client_secret: $('empClientSecret').value,
      cpe_client_id: $('empCpeClientId').value.trim(),
      cpe_client_secret: $('empCpeSecret').value,
      regimen: $('empRegimen').value || 'RMT',
      regimen_beneficios: $('empBeneficios').value || 'NINGUNO',
      plan_contable: $('empPlan').value || 'PCGE_2026',
      ejercicio: parseInt($('empEjercicio').value, 10) || new Date().getFullYear(),
      whatsapp: $('empWhatsapp').value.trim(),
    };
  }

  function saveEmpresa() {
    if (dlgEmp.saving) return Promise.resolve(false);
    var body = empresaBody();
    if (!/^\d{11}$/.test(body.ruc)) {
      setEmpresaStep(1);
      return notifyWarning('RUC Inválido', 'Ingrese un número de RUC válido de 11 dígitos.').then(function () { $('empRuc').focus(); return false; });
    }
    if (!body.razon_social) {
      setEmpresaStep(1);
      return notifyWarning('Razón Social Requerida', 'Ingrese o consulte el nombre o razón social de la empresa.').then(function () { $('empRazon').focus(); return false; });
    }
    var fromStep = dlgEmp.step;
    var wasNew = !dlgEmp.id;
    dlgEmp.saving = true;
    $('btnEmpresaSave').disabled = true;
    return apiJSON('/api/companies', { method: 'POST', body: body }).then(function (r) {
      dlgEmp.saving = false;
      $('btnEmpresaSave').disabled = false;
      if (!r.ok) { notifyError('Error al Guardar', r.data.error || 'No se pudo guardar la empresa'); return false; }
      var id = r.data.id;
      dlgEmp.changed = false;
      state.selectedId = id;
      return loadCompanies(false).then(function () {
        state.selectedId = id;
        renderEmpresasTable();
        if (wasNew && fromStep === 1) {
          dlgEmp.id = id;
          dlgEmp.created = true;
          $('empresaSteps').hidden = false;
          var banner = $('empresaBanner');
          banner.hidden = false;
          banner.textContent = '¡' + body.razon_social + ' creada con éxito! (' + (body.plan_contable === 'PCGE_2019' ? 'PCGE 2019' : 'Nuevo PCGE 2026') + ' · Ejercicio ' + body.ejercicio + ')';
          $('btnEmpresaSkip').hidden = false;
          setEmpresaStep(2);
          $('modalEmpresaTitle').textContent = 'Conectar con SUNAT y Validaciones';
          $('empSolUser').focus();
          return true;
        }
        if (fromStep === 2) {
          $('modalEmpresa').close();
          selectCompany(id, body.ejercicio);
          return true;
        }
        $('modalEmpresa').close();
        notifySuccess('Empresa Actualizada', r.data.message || 'Empresa guardada de forma segura');
        return true;
      });
    });
  }

  function skipEmpresa() {
    var id = dlgEmp.id;
    dlgEmp.changed = false;
    $('modalEmpresa').close();
    if (id) selectCompany(id, parseInt($('empEjercicio').value, 10) || 0);
  }

  function bindEmpresaDialog() {
    var dlg = $('modalEmpresa');
    $('formEmpresa').addEventListener('submit', function (e) { e.preventDefault(); saveEmpresa(); });
    $('formEmpresa').addEventListener('input', function () { dlgEmp.changed = true; refreshTitle(); });
    $('btnCloseEmpresa').addEventListener('click', function () { closeModalEmpresa(false); });
    $('btnEmpresaCancel').addEventListener('click', function () { closeModalEmpresa(false); });
    $('btnEmpresaSkip').addEventListener('click', skipEmpresa);
    dlg.addEventListener('cancel', function (e) { e.preventDefault(); closeModalEmpresa(false); });
    document.querySelectorAll('#empresaSteps .step-tab').forEach(function (b) {
      b.addEventListener('click', function () { setEmpresaStep(+b.dataset.step); });
    });
    var ruc = $('empRuc');
    ruc.addEventListener('input', function () {
      var digits = ruc.value.replace(/\D/g, '').slice(0, 11);
      if (digits !== ruc.value) ruc.value = digits;
      if (digits.length < 11) { dlgEmp.lastLookup = ''; $('empLookupBanner').hidden = true; }
      if (digits.length === 11 && (!dlgEmp.id || !$('empRazon').value.trim())) lookupRucForModal(false);
    });
    ruc.addEventListener('keydown', function (e) { if (e.key === 'Enter') { e.preventDefault(); lookupRucForModal(true); } });
    $('btnEmpLookup').addEventListener('click', function () { lookupRucForModal(true); });
    $('empSolUser').addEventListener('blur', function () {
      var u = $('empSolUser').value.trim(), r = $('empRuc').value.trim();
      if (/^\d{11}$/.test(r) && u.indexOf(r) === 0 && u.length > 11) {
        $('empSolUser').value = u.slice(11).trim();
        showToast('Quitamos el RUC inicial automáticamente de tu Usuario SOL', 'info');
      }
    });
    ['empClientId', 'empClientSecret'].forEach(function (id) {
      $(id).addEventListener('blur', function () { $(id).value = $(id).value.trim(); });
    });
    document.querySelectorAll('[data-reveal]').forEach(function (b) {
      b.addEventListener('click', function () {
        var f = $(b.dataset.reveal);
        f.type = f.type === 'password' ? 'text' : 'password';
        b.textContent = f.type === 'password' ? 'Ver' : 'Ocultar';
      });
    });
    document.querySelectorAll('[data-paste]').forEach(function (b) {
      b.addEventListener('click', function () {
        var f = $(b.dataset.paste);
        if (!navigator.clipboard || !navigator.clipboard.readText) { showToast('Pega el valor con Ctrl + V', 'info'); f.focus(); return; }
        navigator.clipboard.readText().then(function (t) {
          t = String(t || '').replace(/\s+/g, '');
          if (!t) { showToast('El portapapeles está vacío', 'warning'); return; }
          f.value = t;
          dlgEmp.changed = true;
        }, function () { showToast('Pega el valor con Ctrl + V', 'info'); f.focus(); });
      });
    });
    $('btnEmpresaHelp').addEventListener('click', function () {
      if (window.QuorvaneCorlix) window.QuorvaneCorlix.startOnboardingTour(dlgEmp.step === 2 ? 3 : 1);
    });
  }

  // ---------------------------------------------------------------------
  // Accounting year dialog

  var exerciseCompany = null;
  function openExerciseDialog(c) {
    exerciseCompany = c;
    var taken = (c.ejercicios || []).map(function (e) { return e.ejercicio; });
    var sel = $('ejercicioYear');
    yearOptions(sel, taken);
    var free = null;
    for (var y = 2027; y >= 2020; y--) if (taken.indexOf(y) < 0) { free = y; break; }
    sel.value = String(free || 2025);
    $('ejercicioPlan').value = (free || 2025) <= 2025 ? 'PCGE_2019' : 'PCGE_2026';
    $('ejercicioCompany').textContent = c.razon_social + ' · RUC ' + c.ruc;
    openDialog($('modalAgregarEjercicio'));
  }
  function bindExerciseDialog() {
    $('ejercicioYear').addEventListener('change', function () {
      $('ejercicioPlan').value = (+$('ejercicioYear').value) <= 2025 ? 'PCGE_2019' : 'PCGE_2026';
    });
    $('formEjercicio').addEventListener('submit', function (e) {
      e.preventDefault();
      var c = exerciseCompany;
      if (!c) return;
      apiJSON('/api/companies/exercises', { method: 'POST', body: { company_id: c.id, ejercicio: +$('ejercicioYear').value, plan_contable: $('ejercicioPlan').value } }).then(function (r) {
        if (!r.ok) { notifyError('Error al crear ejercicio', r.data.error || 'No se pudo agregar el ejercicio contable'); return; }
        $('modalAgregarEjercicio').close();
        loadCompanies(false);
        notifySuccess('Ejercicio contable creado', r.data.message || '');
      });
    });
  }

  // ---------------------------------------------------------------------
  // Session

  var sessionEpoch = 0;
  var isLoggingOut = false;
  window.__quorvaneSession = { authenticated: false, guest_mode: true, username: '', full_name: '' };

  function guestMeta() { return { authenticated: false, guest_mode: true, username: '', full_name: '' }; }

  function syncSessionMetadata(answer) {
    answer = answer || {};
    var prev = window.__quorvaneSession || guestMeta();
    var meta;
    if (answer.guest_mode === true || (answer.authenticated === false && answer.active === true)) {
      meta = guestMeta();
    } else if (answer.authenticated === true || answer.success === true) {
      var user = answer.username || prev.username || '';
      var same = !prev.username || !user || prev.username.toLowerCase() === user.toLowerCase();
      meta = {
        authenticated: true,
        guest_mode: false,
        username: user,
        email: answer.email || answer.username || prev.email || '',
        full_name: answer.full_name || (same ? prev.full_name || '' : ''),
      };
    } else {
      meta = { authenticated: false, guest_mode: true };
    }
    window.__quorvaneSession = meta;
    window.__quorvaneSessionKnown = true;
    refreshLobbyHeader();
    emit('session-changed', meta);
    return meta;
  }

  function isAccount() { var s = window.__quorvaneSession; return !!(s && s.authenticated && !s.guest_mode); }

  function refreshLobbyHeader() {
    var s = window.__quorvaneSession || guestMeta();
    var account = s.authenticated && !s.guest_mode;
    $('btnHeaderAccountAction').hidden = account;
    $('lobbyAccountBar').hidden = !account;
    if (!account) { $('welcomeAuthedNotice').hidden = true; return; }
    var who = s.email || s.username || s.full_name || '';
    $('lobbyAccountAvatar').textContent = String(s.full_name || s.username || s.email || 'A').charAt(0).toUpperCase() || 'A';
    $('lobbyAccountEmail').textContent = who;
    $('lobbyAccountEmail').title = who;
    $('welcomeAuthedText').textContent = 'Sesión iniciada como ' + who + ' · Crea tu primera empresa cuando quieras.';
    $('welcomeAuthedNotice').hidden = state.companies.length > 0;
  }

  function applyPlatformMode(answer) {
    if (answer && typeof answer.platform_mode === 'string') document.body.classList.toggle('is-web-browser', answer.platform_mode === 'web');
  }

  function showApplication() {
    document.body.classList.remove('in-auth-screen');
    $('appShell').hidden = false;
    if (!state.frameShown) { state.frameShown = true; refreshTitle(); }
    loadBackupStatus();
  }

  function readSession() {
    return apiFetch('/api/session', { noCache: true }).then(function (res) {
      return res.text().then(function (t) {
        var d = {};
        try { d = t ? JSON.parse(t) : {}; } catch (e) { d = {}; }
        return { ok: res.ok, status: res.status, data: d || {} };
      });
    });
  }

  function checkSession() {
    return readSession().then(function (r) {
      var data = r.data;
      applyPlatformMode(data);
      syncSessionMetadata(data);
      showApplication();
      return loadCompanies(true).then(function () {
        if (data.previous_session_notice) showToast(data.previous_session_notice, 'info');
      });
    }).catch(function () {
      syncSessionMetadata({ active: true, guest_mode: true, authenticated: false });
      showApplication();
      return loadCompanies(false);
    });
  }

  // A status answer applied as the heartbeat applies it.
  function applyStatusAnswer(data) {
    if (data.guest_mode === true || !data.username) syncSessionMetadata({ guest_mode: true });
    else syncSessionMetadata(Object.assign({}, data, { authenticated: true, guest_mode: false }));
  }

  function sessionHeartbeat() {
    if (isLoggingOut) return;
    var wasAccount = isAccount();
    var epoch = sessionEpoch;
    readSession().then(function (r) {
      if (epoch !== sessionEpoch || isLoggingOut) return;
      var d = r.data;
      if (d.transient_error) return;
      if (r.ok && (d.active === true || d.guest_mode === true)) applyStatusAnswer(d);
      if (r.ok && wasAccount && (d.guest_mode === true || !(d.active === true || d.guest_mode === true))) {
        resetWorkspaceAfterAuthChange();
        checkSession().then(function () {
          notifyInfo('Sesión finalizada', d.previous_session_notice || d.message || 'Tu sesión fue cerrada.');
        });
      }
    }).catch(function () { /* a failed heartbeat changes nothing */ });
  }

  function resetWorkspaceAfterAuthChange() {
    emit('workspace-reset', {});
    work.cpeValidationRunning = false;
    state.selectedId = 0;
    ++state.contextEpoch;
    state.activeCompany = null;
    state.contextVersion = 0;
    clearCompanyScreens();
    renderBrand();
    applyConnection(null);
    switchView('viewEmpresas');
  }

  // Sign-in dialog
  function setAuthSubtitle(mode) {
    var has = state.companies.length > 0;
    if (mode === 'login') {
      $('authCardSubtitle').textContent = 'Ingresa con tu cuenta Quorvane para sincronizar tus empresas y continuar trabajando.';
    } else if (has) {
      $('authCardSubtitle').textContent = 'Vincula tu correo y contraseña para respaldar y sincronizar tus contabilidades.';
      $('regPasswordHint').textContent = 'Al menos 6 caracteres. Conservaremos tus empresas actuales automáticamente.';
    } else {
      $('authCardSubtitle').textContent = 'Crea tu cuenta gratis en segundos; podrás agregar tus empresas una vez dentro.';
      $('regPasswordHint').textContent = 'Al menos 6 caracteres. No necesitas crear una empresa antes de registrarte.';
    }
  }
  function switchAuthMode(mode) {
    mode = mode === 'login' ? 'login' : 'register';
    var login = mode === 'login';
    $('loginForm').hidden = !login;
    $('registerForm').hidden = login;
    $('tabBtnLogin').classList.toggle('active', login);
    $('tabBtnRegister').classList.toggle('active', !login);
    $('tabBtnLogin').setAttribute('aria-selected', String(login));
    $('tabBtnRegister').setAttribute('aria-selected', String(!login));
    $('authCardTitle').textContent = login ? 'Iniciar sesión' : 'Crear cuenta';
    setAuthSubtitle(mode);
    (login ? $('loginUsername') : $('regEmail')).focus();
  }
  function openAuthModal(mode, reason) {
    var callout = $('authReasonCallout');
    callout.textContent = reason || '';
    callout.hidden = !reason;
    refreshLobbyHeader();
    openDialog($('modalAuthAccount'));
    switchAuthMode(mode || 'register');
  }
  function resetPasswordField(input, btn) {
    input.value = '';
    input.type = 'password';
    btn.setAttribute('aria-label', 'Mostrar contraseña');
    btn.title = 'Mostrar contraseña';
  }
  function closeAuthModal() {
    var d = $('modalAuthAccount');
    if (d.open) d.close();
  }
  function bindAuthDialog() {
    var d = $('modalAuthAccount');
    d.addEventListener('close', function () {
      resetPasswordField($('loginPassword'), $('btnToggleLoginPass'));
      resetPasswordField($('regPassword'), $('btnToggleRegPass'));
    });
    d.addEventListener('click', function (e) { if (e.target === d && outsideBox(e, d)) d.close(); });
    $('btnCloseAuthModal').addEventListener('click', closeAuthModal);
    $('tabBtnLogin').addEventListener('click', function () { switchAuthMode('login'); });
    $('tabBtnRegister').addEventListener('click', function () { switchAuthMode('register'); });
    [['btnToggleLoginPass', 'loginPassword'], ['btnToggleRegPass', 'regPassword']].forEach(function (p) {
      $(p[0]).addEventListener('click', function () {
        var f = $(p[1]);
        var show = f.type === 'password';
        f.type = show ? 'text' : 'password';
        var label = show ? 'Ocultar contraseña' : 'Mostrar contraseña';
        $(p[0]).setAttribute('aria-label', label);
        $(p[0]).title = label;
      });
    });
    $('loginForm').addEventListener('submit', function (e) { e.preventDefault(); login(); });
    $('registerForm').addEventListener('submit', function (e) { e.preventDefault(); registerAccount(); });
    $('btnHeaderAccountAction').addEventListener('click', function () { openAuthModal('login'); });
    $('btnLobbyHeaderLogout').addEventListener('click', function () { logout(); });
    $('btnLogout').addEventListener('click', function () { logout(); });
  }

  function busy(btn, spinner, on) {
    btn.disabled = on;
    spinner.hidden = !on;
  }

  function login() {
    var user = $('loginUsername').value.trim();
    var pass = $('loginPassword').value;
    if (!user) { notifyWarning('Correo o usuario requerido', 'Ingresa tu correo electrónico o nombre de usuario.').then(function () { $('loginUsername').focus(); }); return Promise.resolve(); }
    if (!pass) { notifyWarning('Contraseña requerida', 'Ingresa tu contraseña para continuar.'); return Promise.resolve(); }
    var rememberBox = $('loginRemember');
    var remember = rememberBox ? rememberBox.checked : true;
    busy($('btnLogin'), $('loginSpinner'), true);
    return apiJSON('/api/session/login', { method: 'POST', pending: false, body: { username: user, password: pass, remember: remember } }).then(function (r) {
      if (!(r.httpOk && r.data.success === true)) {
        notifyError('Acceso Denegado', r.data.error || 'No se pudo iniciar sesión (código ' + r.status + ').');
        return;
      }
      if (remember) storageSet('localStorage', 'quorvane_user', user); else storageRemove('localStorage', 'quorvane_user');
      resetWorkspaceAfterAuthChange();
      var name = r.data.username || user;
      return completeAuthenticatedTransition(r.data, r.data.adopted_companies > 0
        ? 'Sesión iniciada (' + name + '). Se respaldó tu contabilidad actual.'
        : 'Sesión iniciada como ' + name + '.');
    }).finally(function () { busy($('btnLogin'), $('loginSpinner'), false); });
  }

  function registerAccount() {
    var email = $('regEmail').value.trim().toLowerCase();
    var pass = $('regPassword').value;
    if (!email || email.indexOf('@') < 0 || email.indexOf('.') < 0) { notifyWarning('Correo inválido', 'Por favor, ingresa un correo electrónico válido.'); return Promise.resolve(); }
    if (pass.length < 6) { notifyWarning('Contraseña corta', 'La contraseña debe tener al menos 6 caracteres.'); return Promise.resolve(); }
    var rememberBox = $('regRemember');
    var remember = rememberBox ? rememberBox.checked : true;
    busy($('btnRegister'), $('registerSpinner'), true);
    return apiJSON('/api/session/register', { method: 'POST', pending: false, body: { email: email, password: pass, remember: remember } }).then(function (r) {
      if (!(r.httpOk && r.data.success === true)) {
        notifyError('No se pudo crear la cuenta', r.data.error || 'No se pudo completar el registro');
        return;
      }
      if (remember) storageSet('localStorage', 'quorvane_user', email); else storageRemove('localStorage', 'quorvane_user');
      $('loginUsername').value = email;
      resetWorkspaceAfterAuthChange();
      return completeAuthenticatedTransition(r.data, r.data.adopted_companies > 0
        ? '¡Cuenta creada! Conservamos tu contabilidad y credenciales automáticamente.'
        : '¡Cuenta creada! Ya puedes registrar tu primera empresa cuando quieras.');
    }).finally(function () { busy($('btnRegister'), $('registerSpinner'), false); });
  }

  function completeAuthenticatedTransition(answer, welcome) {
    sessionEpoch++;
    syncSessionMetadata(Object.assign({ authenticated: true }, answer));
    closeAuthModal();
    var epoch = sessionEpoch;
    return readSession().then(function (r) {
      if (epoch === sessionEpoch && r.ok && (r.data.active === true || r.data.guest_mode === true)) applyStatusAnswer(r.data);
    }).catch(function () {}).then(function () {
      return loadCompanies(true);
    }).then(function () {
      showToast(welcome, 'success');
    });
  }

  function logout() {
    if (isLoggingOut) return Promise.resolve();
    if (!isAccount()) { openAuthModal('login'); return Promise.resolve(); }
    return workspaceMayChange(true).then(function (go) {
      if (!go) return;
      isLoggingOut = true;
      sessionEpoch++;
      var btns = [$('btnLobbyHeaderLogout'), $('btnLogoutPopover'), $('btnLogout')];
      btns.forEach(function (b) { b.disabled = true; });
      return apiJSON('/api/session/logout', { method: 'POST', pending: false }).then(function (r) {
        if (!r.httpOk || r.data.success === false) {
          notifyError('No se pudo cerrar sesión', r.data.error || (r.networkError ? 'Inténtalo nuevamente.' : 'No se pudo cerrar la sesión en el servidor.'));
          return;
        }
        try { sessionStorage.clear(); } catch (e) { /* ignored */ }
        storageRemove('localStorage', 'quorvane_pinned_companies');
        state.companies = [];
        if ($('modalEmpresa').open) { dlgEmp.changed = false; $('modalEmpresa').close(); }
        resetWorkspaceAfterAuthChange();
        syncSessionMetadata({ guest_mode: true });
        return checkSession().then(function () { showToast('Sesión cerrada.', 'success'); });
      }).finally(function () {
        isLoggingOut = false;
        btns.forEach(function (b) { b.disabled = false; });
      });
    });
  }

  // ---------------------------------------------------------------------
  // Window (desktop only) and lifecycle

  var windowCodeActive = false;
  var dragging = false;
  function windowAction(op, extra) {
    return apiJSON('/api/window/action?op=' + op + (extra || ''), { method: 'POST', pending: false }).then(function (r) {
      if (r.httpOk && typeof r.data.maximized === 'boolean') applyMaximized(r.data.maximized);
      return r;
    });
  }
  function applyMaximized(max) {
    document.body.classList.toggle('window-maximized', max);
    var b = $('btnWinMax');
    b.title = max ? 'Restaurar tamaño' : 'Maximizar';
    b.setAttribute('aria-label', b.title);
    b.textContent = max ? '❐' : '☐';
  }
  function sendMetrics() {
    var dpr = window.devicePixelRatio || 1;
    var W = Math.round((window.outerWidth - window.innerWidth) * dpr);
    var H = Math.round((window.outerHeight - window.innerHeight) * dpr);
    if (H < 20 || H > 140 || W < 0 || W > 96) return;
    var l = Math.max(0, Math.round(W / 2)), r = Math.max(0, W - l), b = l, t = Math.max(0, H - b);
    windowAction('metrics', '&l=' + l + '&t=' + t + '&r=' + r + '&b=' + b);
  }
  function startWindowCode() {
    if (isBrowserMode()) return;
    windowCodeActive = true;
    $('btnWinMin').addEventListener('click', function () { windowAction('minimize'); });
    $('btnWinMax').addEventListener('click', function () { windowAction('maximize'); });
    $('btnWinClose').addEventListener('click', function () {
      windowAction('close').then(function (r) { if (!r.httpOk) window.close(); });
    });
    $('dragRegion').addEventListener('dblclick', function () { windowAction('maximize'); });
    document.addEventListener('mousedown', function (e) {
      if (e.button !== 0 || isBrowserMode()) return;
      var inRegion = e.target === $('dragRegion');
      if (!inRegion) {
        if (e.clientY > 36) return;
        if (e.target.closest('button,a,input,select,textarea,dialog,.window-buttons,.tab-zone,.feedback-menu-wrap,.status-card,.popover,.menu')) return;
      }
      dragging = true;
      windowAction('drag');
    });
    document.addEventListener('mouseup', function (e) {
      if (e.button === 0 && dragging) { dragging = false; windowAction('drag-end'); }
    });
    [80, 500, 1400].forEach(function (ms) { setTimeout(sendMetrics, ms); });
    window.addEventListener('resize', sendMetrics);
  }

  function hasUnsavedWork() {
    if (isWorkRunning()) return true;
    var tax = liquidation(), regs = registers();
    if (tax && tax.hasUnsavedChanges()) return true;
    if ($('modalEmpresa').open && dlgEmp.changed) return true;
    return !!(regs && regs.hasUnsavedChanges());
  }

  function startLifecycle() {
    setInterval(function () {
      if (!isBrowserMode()) apiFetch('/api/heartbeat', { method: 'POST', pending: false }).catch(function () {});
    }, 15000);
    window.addEventListener('pagehide', function () {
      if (isBrowserMode() || window.__quorvaneUpdating) return;
      if (navigator.sendBeacon) { try { if (navigator.sendBeacon('/api/shutdown')) return; } catch (e) { /* fall back */ } }
      apiFetch('/api/shutdown', { method: 'POST', pending: false, keepalive: true }).catch(function () {});
    });
    window.addEventListener('beforeunload', function (e) {
      if (window.__quorvaneUpdating) return;
      if (hasUnsavedWork()) { e.preventDefault(); e.returnValue = ''; }
    });
    setInterval(sessionHeartbeat, 25000);
    setInterval(function () { if (isWorkRunning()) refreshTitle(); }, 5000);
    setInterval(updateWorkContext, 1000);
  }

  // ---------------------------------------------------------------------
  // Backup panel

  var backupTimer = null;
  function loadBackupStatus() {
    if (!backupTimer) backupTimer = setInterval(loadBackupStatus, 60000);
    return apiJSON('/api/app/backup', { noCache: true }).then(function (r) {
      var status = $('backupStatus'), link = $('lnkBackupDownload');
      if (!r.httpOk) { status.textContent = 'No se pudo consultar el respaldo'; link.hidden = true; return; }
      var d = r.data;
      if (d.last_error) status.textContent = d.last_error;
      else if (d.name) status.textContent = 'Última copia: ' + Kit.limaShort(d.created_at);
      else status.textContent = 'Aún no hay respaldo';
      link.hidden = !d.name;
    });
  }
  // Server messages are written to be chained ("guardando: causa"); shown on
  // their own they start as a sentence.
  function sentenceCase(text) {
    var t = String(text || '');
    return t.charAt(0).toUpperCase() + t.slice(1);
  }
  function createBackup() {
    var btn = $('btnBackupCreate');
    btn.disabled = true;
    btn.textContent = 'Creando…';
    return apiJSON('/api/app/backup', { method: 'POST' }).then(function (r) {
      if (r.httpOk && r.data.success !== false) showToast('Respaldo de la base local creado. Puedes descargarlo para conservarlo fuera de este equipo.', 'success');
      else notifyError('Respaldo local', 'No se pudo crear la copia. Vuelve a intentarlo.');
    }).finally(function () {
      btn.disabled = false;
      btn.textContent = 'Crear copia';
      loadBackupStatus();
    });
  }

  // ---------------------------------------------------------------------
  // Update notice

  var appInfo = {};
  var updateTimer = null;
  var dismissedUpdateSequence = 0;  // in memory only: a reload forgets it

  // " (2.0.15 → 2.0.16)", " (2.0.16)" or "".
  function updateTransition(s) {
    var cur = appInfo.version || '', next = s.version || '';
    if (cur && next && cur !== next) return ' (' + cur + ' → ' + next + ')';
    if (next && !cur) return ' (' + next + ')';
    return '';
  }
  function showUpdatePanel() {
    var panel = $('updateNotice');
    panel.hidden = false;
    if (typeof panel.showPopover === 'function') {
      try { if (!panel.hasAttribute('popover')) panel.setAttribute('popover', 'manual'); } catch (e) {}
      try { if (panel.matches(':popover-open')) panel.hidePopover(); } catch (e) {}
      try { panel.showPopover(); } catch (e) {}
    }
    $('btnUpdateCheck').setAttribute('aria-expanded', 'true');
  }
  function hideUpdatePanel() {
    var panel = $('updateNotice');
    panel.hidden = true;
    try { if (typeof panel.hidePopover === 'function' && panel.matches(':popover-open')) panel.hidePopover(); } catch (e) {}
    $('btnUpdateCheck').setAttribute('aria-expanded', 'false');
  }
  function renderUpdateStatus(s) {
    var available = !!(s.available || s.ready);
    var transition = updateTransition(s);
    var heading;
    if (s.enabled === false) heading = 'Actualizador no configurado';
    else if (s.checking) heading = 'Comprobando actualizaciones…';
    else if (s.last_error) heading = 'No se pudo comprobar';
    else if (available) heading = '¡Hay una nueva versión de Quorvane disponible!' + transition;
    else heading = 'Quorvane está actualizado';
    var detail;
    if (available) detail = '¿Deseas instalarla ahora? Reabriremos tus ventanas y sesión automáticamente.';
    else if (s.last_error) detail = s.message || 'Revise su conexión y vuelva a intentarlo.';
    else detail = 'Estás utilizando la versión más reciente' + (appInfo.version ? ' (' + appInfo.version + ')' : '') + '.';
    $('updateStatusText').textContent = heading;
    $('updateDetail').textContent = detail;
    var label = available ? 'Nueva versión disponible' + transition : heading;
    $('btnUpdateCheck').title = label;
    $('btnUpdateCheck').setAttribute('aria-label', label);
    $('updateBadge').hidden = !available;
    $('btnUpdateInstall').hidden = !s.ready;
    var sequence = s.sequence || 0;
    $('updateNotice').dataset.sequence = String(sequence);
    if (available && sequence > dismissedUpdateSequence) showUpdatePanel();
  }
  // At page load and every minute; a failed poll (the host may be
  // restarting) changes nothing.
  function loadUpdateStatus() {
    return apiFetch('/api/app/update/status', { noCache: true }).then(function (res) {
      if (res.status !== 200) return;
      return res.json().then(function (s) {
        if (!s || typeof s !== 'object') return;
        if (s.enabled === false && updateTimer) { clearInterval(updateTimer); updateTimer = null; }
        renderUpdateStatus(s);
      });
    }).catch(function () {});
  }
  function dismissUpdate() {
    dismissedUpdateSequence = parseInt($('updateNotice').dataset.sequence || '0', 10) || 0;
    hideUpdatePanel();
  }
  function checkUpdate() {
    var btn = $('btnUpdateCheck');
    btn.disabled = true;
    showUpdatePanel();
    $('updateStatusText').textContent = 'Comprobando actualizaciones…';
    return apiFetch('/api/app/update/status', { noCache: true }).then(function (res) {
      if (res.status !== 200) return;
      return res.json().then(function (s) {
        if (s && s.enabled === false) throw new Error('Este ejecutable no tiene configurado el actualizador. Instale una vez la versión distribuida por el administrador para recibir futuras actualizaciones.');
      }, function () {});
    }).then(function () {
      return apiFetch('/api/app/update/check', { method: 'POST' });
    }).then(function (res) {
      if (res.status === 200) return loadUpdateStatus();
      return res.text().then(function (text) {
        var msg = (text || '').trim();
        try { var j = JSON.parse(msg); if (j && j.error) msg = j.error; } catch (e) {}
        throw new Error(msg || 'No se pudo comprobar la actualización. Vuelva a intentarlo.');
      });
    }).catch(function (err) {
      $('updateStatusText').textContent = 'No se pudo comprobar';
      $('updateDetail').textContent = err && err.message ? err.message : 'No se pudo comprobar la actualización. Vuelva a intentarlo.';
    }).finally(function () { btn.disabled = false; });
  }
  function installUpdate() {
    var btn = $('btnUpdateInstall');
    btn.disabled = true;
    window.__quorvaneUpdating = true;
    var failed = 'No se pudo reiniciar. Termine las descargas y guarde los cambios antes de reintentar.';
    return apiFetch('/api/app/update/install', { method: 'POST' }).then(function (res) {
      if (res.status !== 200) throw new Error(failed);
      $('updateDetail').textContent = 'Instalando. La aplicación volverá a abrirse.';
      setTimeout(function () { try { window.close(); } catch (e) {} }, 200);
    }).catch(function (err) {
      window.__quorvaneUpdating = false;
      showAlertDialog('Actualización', err && err.message ? err.message : failed, 'error', 'Entendido', false);
      btn.disabled = false;
    });
  }

  // ---------------------------------------------------------------------
  // Dropping files: the page shows where to drop and never opens a file.

  function bindDropOverlay() {
    var depth = 0;
    var overlay = $('dropOverlay');
    var hasFiles = function (e) { return e.dataTransfer && Array.prototype.indexOf.call(e.dataTransfer.types || [], 'Files') >= 0; };
    window.addEventListener('dragenter', function (e) { if (!hasFiles(e)) return; depth++; overlay.hidden = false; });
    window.addEventListener('dragleave', function (e) { if (!hasFiles(e)) return; depth = Math.max(0, depth - 1); if (!depth) overlay.hidden = true; });
    window.addEventListener('dragover', function (e) { if (hasFiles(e)) e.preventDefault(); });
    window.addEventListener('drop', function (e) {
      depth = 0;
      overlay.hidden = true;
      if (hasFiles(e) && !(e.target.closest && e.target.closest('[data-dropzone]'))) e.preventDefault();
    });
  }

  // ---------------------------------------------------------------------
  // Events of the lobby and the shell

  function bindEvents() {
    $('lobbyPeriod').addEventListener('change', function () { updatePeriodNotice(); loadCompanies(false); });
    $('lobbySearch').addEventListener('input', function () { lobby.search = $('lobbySearch').value; renderEmpresasTable(); });
    $('lobbySort').addEventListener('change', function () { lobby.sort = $('lobbySort').value; renderEmpresasTable(); });
    document.querySelectorAll('.pills .pill').forEach(function (p) {
      p.addEventListener('click', function () {
        document.querySelectorAll('.pills .pill').forEach(function (x) { x.classList.toggle('active', x === p); });
        lobby.filter = p.dataset.filter;
        renderEmpresasTable();
      });
    });
    document.querySelectorAll('#empresasTable th.sortable').forEach(function (th) {
      th.addEventListener('click', function () {
        var key = th.dataset.sort;
        if (key === 'Nombre') key = lobby.sort === 'Nombre_asc' ? 'Nombre_desc' : 'Nombre_asc';
        lobby.sort = key;
        if ($('lobbySort').querySelector('option[value="' + key + '"]')) $('lobbySort').value = key;
        renderEmpresasTable();
      });
    });
    $('chkAllEmpresas').addEventListener('change', function () {
      var on = $('chkAllEmpresas').checked;
      visibleCompanies().forEach(function (c) { if (on) lobby.checked.add(c.id); else lobby.checked.delete(c.id); });
      renderEmpresasTable();
    });
    $('btnNuevaEmpresa').addEventListener('click', function () { openModalEmpresa(false); });
    var settingsBtn = $('btnLobbySettings'), settingsMenu = $('lobbySettingsMenu');
    settingsBtn.addEventListener('click', function (e) {
      e.stopPropagation();
      settingsMenu.hidden = !settingsMenu.hidden;
      settingsBtn.setAttribute('aria-expanded', String(!settingsMenu.hidden));
    });
    settingsMenu.addEventListener('click', function (e) {
      var b = e.target.closest('button[data-act]');
      if (!b) return;
      settingsMenu.hidden = true;
      runLobbyAction(b.dataset.act);
    });
    document.addEventListener('click', function (e) {
      if (!settingsMenu.hidden && !settingsMenu.contains(e.target)) settingsMenu.hidden = true;
      var sw = $('companySwitcher');
      if (!sw.hidden && !sw.contains(e.target) && !$('btnBrand').contains(e.target)) sw.hidden = true;
    });
    $('btnBrand').addEventListener('click', function () { toggleSwitcher(); });
    $('btnCollapseSidebar').addEventListener('click', function () { toggleSidebar(); });
    $('btnShowSidebar').addEventListener('click', function () { toggleSidebar(); });
    $('sbResizer').addEventListener('click', function () { document.body.classList.remove('sidebar-drawer-open'); });
    $('btnThemeToggle').addEventListener('click', toggleTheme);
    $('btnBackupCreate').addEventListener('click', createBackup);
    $('btnUpdateClose').addEventListener('click', dismissUpdate);
    $('btnUpdateLater').addEventListener('click', dismissUpdate);
    $('btnUpdateInstall').addEventListener('click', installUpdate);
    $('btnUpdateCheck').addEventListener('click', checkUpdate);
    $('btnExitToLobby').addEventListener('click', function () { $('feedbackMenu').hidden = true; closeCompanyToLobby(); });
    // A change of any form field refreshes the title.
    document.addEventListener('change', function (e) { if (e.target.matches && e.target.matches('input,select,textarea')) refreshTitle(); });
    bindEmpresaDialog();
    bindExerciseDialog();
    bindAuthDialog();
    bindDropOverlay();
  }

  // ---------------------------------------------------------------------
  // Start

  function start() {
    applyTheme(storageGet('localStorage', 'quorvane_theme'));
    var remembered = storageGet('localStorage', 'quorvane_user');
    if (remembered) $('loginUsername').value = remembered;
    fillPeriods();
    fillPlaceholders();
    if (storageGet('localStorage', 'quorvane_sidebar_collapsed') === 'true' && window.innerWidth > 900) document.body.classList.add('is-sidebar-collapsed');
    bindEvents();
    renderBrand();
    apiJSON('/api/app/info', { noCache: true }).then(function (r) { if (r.httpOk) appInfo = r.data; }).then(function () {
      loadUpdateStatus();
      updateTimer = setInterval(loadUpdateStatus, 60000);
    });
    startWindowCode();
    startLifecycle();
    checkSession();
  }

  window.QuorvaneApp = {
    el: el,
    apiFetch: apiFetch,
    apiJSON: apiJSON,
    readJSON: readJSON,
    storageGet: storageGet,
    storageSet: storageSet,
    openDialog: openDialog,
    anyDialogOpen: anyDialogOpen,
    outsideBox: outsideBox,
    isBrowserMode: isBrowserMode,
    isWorkRunning: isWorkRunning,
    work: work,
    getCompanies: function () { return state.companies; },
    getActiveCompany: function () { return state.activeCompany; },
    getSelectedCompanyId: function () { return state.selectedId; },
    setSelectedCompanyId: setSelectedCompanyId,
    getContextVersion: function () { return state.contextVersion; },
    getContextEpoch: function () { return state.contextEpoch; },
    isConnected: function () { return !!(state.activeCompany && state.connected); },
    registerWorkContext: registerWorkContext,
    updateWorkContext: updateWorkContext,
    setContextVersion: function (v) { state.contextVersion = v || 0; },
    getSelectedPeriod: selectedPeriod,
    getSelectedPeriodLabel: selectedPeriodLabel,
    selectCompany: selectCompany,
    loadCompanies: loadCompanies,
    renderEmpresasTable: renderEmpresasTable,
    declarationState: declarationState,
    companyInitial: companyInitial,
    initialColor: initialColor,
    regimeLong: regimeLong,
    benefitLong: benefitLong,
    planLabel: planLabel,
    formatLima: Kit.limaShort,
    sentenceCase: sentenceCase,
    renderCompanyList: renderCompanyList,
    openModalEmpresa: openModalEmpresa,
    closeModalEmpresa: closeModalEmpresa,
    saveEmpresa: saveEmpresa,
    skipEmpresa: skipEmpresa,
    getEmpresaDialogState: function () { return { open: $('modalEmpresa').open, step: dlgEmp.step, id: dlgEmp.id }; },
    setEmpresaStep: setEmpresaStep,
    openAuthModal: openAuthModal,
    logout: logout,
    isAccount: isAccount,
    switchView: switchView,
    getCurrentView: function () { return state.currentView; },
    closeCompanyToLobby: closeCompanyToLobby,
    toggleSidebar: toggleSidebar,
    toggleTheme: toggleTheme,
    currentTheme: currentTheme,
    createBackup: createBackup,
    refreshTitle: refreshTitle,
    getAppInfo: function () { return appInfo; },
    // The archive and the file viewer live in their own scripts.
    openArchiveFiltered: function (book, period) {
      if (window.QuorvaneArchivador) return window.QuorvaneArchivador.openFiltered(book, period);
      switchView('viewArchivador');
    },
    openFilePreview: function (path, kind) { if (window.QuorvaneFileViewer) window.QuorvaneFileViewer.open(path, kind); },
    openMenu: openFloating,
    getProposalItems: function (book) {
      var regs = registers();
      return regs ? regs.getProposalItems(book) : [];
    },
    renderProposalTableGrid: function () {},
    showToast: showToast,
    showAlertDialog: showAlertDialog,
    notifySuccess: notifySuccess,
    notifyWarning: notifyWarning,
    notifyError: notifyError,
    notifyInfo: notifyInfo,
    notifyConfirm: notifyConfirm,
    UNAVAILABLE: UNAVAILABLE,
  };
  window.showAlertDialog = showAlertDialog;
  window.showToast = showToast;

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else setTimeout(start, 0);
})();

// ---------------------------------------------------------------------------
// SIRE register screens: purchases (viewRce, book RCE) and sales (viewRvie,
// book RVIE), built from the same functions with the book as parameter.
// They keep the rows of the book's current draft, which the audits, the
// download batches, the voucher panel and the tax screen read.
(function () {
  'use strict';
  var App = window.QuorvaneApp;
  var $ = function (id) { return document.getElementById(id); };
  var Kit = window.QuorvaneKit;
  var el = Kit.el;

  var BOOKS = ['RCE', 'RVIE'];
  var SFX = { RCE: 'Rce', RVIE: 'Rvie' };
  var DOC_KINDS = ['XML', 'CDR', 'PDF', 'DESC'];
  var PERIOD_STATES = ['loading', 'generated', 'not_generated', 'not_found', 'unknown'];
  var MAX_ROWS = 1000, FIRST_SLICE = 120, NEXT_SLICE = 220;
  var AMOUNTS = [
    ['bi_gravada', 'B.I. Gravada'], ['bi_gravada_10', 'B.I. Gravada 10%'], ['bi_grav_y_no_grav', 'B.I. Grav y no Grav.'],
    ['bi_no_gravada', 'B.I. No Gravada'], ['adq_no_gravada', 'Adq. No Gravada'], ['icbper', 'ICBPER'], ['igv', 'IGV'],
    ['grav_y_no_grav_igv', 'Grav. y no Grav. IGV'], ['igv_10', 'IGV 10%'], ['importe_total', 'Importe Total'], ['isc', 'ISC'],
    ['no_grav_igv', 'no Grav. IGV'], ['otros_conceptos', 'Otros Conceptos y Cargos'], ['otros_tributos', 'Otros Tributos'],
    ['valor_adquisiciones', 'Valor Adquisiciones'],
  ];
  var TEXT_COLUMNS = [
    ['descripcion', 'Descripción'], ['tipo_doc_ident', 'Tipo Doc. Ident.'], ['ruc', 'RUC'], ['razon_social', 'Razon Social'],
    ['fecha', 'Fecha'], ['moneda', 'Moneda'], ['tipo_cambio', 'T.C.'], ['tipo_doc_ref', 'Tipo Doc. Ref'],
    ['serie_doc_ref', 'Serie Doc. Ref.'], ['nro_doc_ref', 'Nro doc. Ref.'], ['fecha_ref', 'Fecha Ref.'],
  ];
  // Columns of codes of a fixed width (RUC, dates, currency, series...) fit
  // their values whole at the larger font and padding of the two densities;
  // headings wrap on their words.
  var COLUMN_WIDTHS = [['N°', 52], ['XML', 74], ['CDR', 74], ['PDF', 74], ['Comp. Pago', 190], ['Descripción', 200],
    ['Tipo Doc. Ident.', 76], ['RUC', 124], ['Razon Social', 250], ['Fecha', 104], ['Moneda', 86], ['T.C.', 68],
    ['Tipo Doc. Ref', 76], ['Serie Doc. Ref.', 84], ['Nro doc. Ref.', 96], ['Fecha Ref.', 104]]
    .concat(AMOUNTS.map(function (a) { return [a[1], 124]; })).concat([['', 96]]);
  var PERIOD_TEXT = {
    idle: 'Sin consultar', loading: 'Consultando…', generated: 'Presentado', not_generated: 'No presentado',
    unknown: 'Sin confirmar', not_found: 'Sin confirmar', error: 'Sin confirmar',
  };
  var PERIOD_HINT = {
    idle: 'Selecciona una empresa conectada a SUNAT y un periodo.',
    loading: 'Consultando el estado oficial del periodo en SUNAT.',
    generated: 'Consulta el registro generado en SUNAT. El reemplazo de propuesta está deshabilitado.',
    not_generated: 'SUNAT informa que el registro no está presentado. Puedes revisar y preparar la propuesta.',
    unknown: 'La respuesta no permite confirmar el estado. Actualiza o verifica el periodo en SOL.',
    not_found: 'SUNAT no incluyó este periodo en su respuesta. Verifica el periodo en SOL.',
    error: 'No se pudo consultar SUNAT. Vuelve a actualizar.',
  };

  // Rows and contexts of each book, as the other scripts know them.
  var currentProposalItemsRce = [], currentProposalItemsRvie = [];
  var currentProposalContextRce = null, currentProposalContextRvie = null;
  function itemsOf(book) { return book === 'RCE' ? currentProposalItemsRce : currentProposalItemsRvie; }
  function setItems(book, items) { if (book === 'RCE') currentProposalItemsRce = items; else currentProposalItemsRvie = items; }
  function contextOf(book) { return book === 'RCE' ? currentProposalContextRce : currentProposalContextRvie; }
  function setContext(book, ctx) { if (book === 'RCE') currentProposalContextRce = ctx; else currentProposalContextRvie = ctx; }

  function emptyStatusMaps() { return { XML: {}, CDR: {}, PDF: {}, DESC: {} }; }
  var proposalVouchers = { RCE: [], RVIE: [] };
  var proposalStatus = { RCE: emptyStatusMaps(), RVIE: emptyStatusMaps() };
  var sirePeriodStates = {}, sireDraftStates = {}, screens = {};
  BOOKS.forEach(function (b) {
    sirePeriodStates[b] = { generation: 0, controller: null, key: '', answer: null, state: 'idle', busy: false, error: '' };
    sireDraftStates[b] = { version: 0, sourceId: '', dirty: false, saving: null, loadGeneration: 0, editGeneration: 0, controller: null, checkedEmptyKey: '' };
    screens[b] = { built: false, view: 'table', filter: 'all', query: '', searchTimer: null, filterToken: 0, renderToken: 0, early: null, replacing: false, previousPeriod: '', downloading: false };
  });
  var companyCounter = 0; // raised on every company change, part of the context key
  var entry = null;       // the manual voucher dialog, once created

  function id(book, name) { return $(name + SFX[book]); }
  function company() { return App.getActiveCompany(); }
  function periodField(book) { return id(book, 'proposalPeriod'); }
  function fieldPeriod(book) {
    var f = periodField(book);
    return f ? String(f.value || '').replace(/-/g, '').slice(0, 6) : '';
  }
  function validPeriod(p) { return /^\d{6}$/.test(p); }
  function sirePeriodContextKey(book) {
    var c = company();
    return [companyCounter, App.getContextVersion(), c ? c.id : '', c ? c.ruc : '', book, fieldPeriod(book)].join('|');
  }
  function bookWord(book) { return book === 'RCE' ? 'compras' : 'ventas'; }
  function errorText(err, fallback) { return (err && err.message) || fallback; }
  function fail(message, extra) { var e = new Error(message); if (extra) Object.assign(e, extra); return e; }
  function isAbort(err) { return err && (err.name === 'AbortError' || err.aborted); }

  function post(url, body) {
    return App.apiFetch(url, { method: 'POST', body: body }).then(function (res) { return readDraftJSON(res); });
  }
  // Local reads and the SUNAT status: they change nothing, so they are never
  // pending work.
  function quietFetch(url, opts, controller, isCurrent, onRows) {
    var init = Object.assign({ noCache: true, pending: false, signal: controller.signal }, opts || {});
    return App.apiFetch(url, init).then(function (res) { return readDraftJSON(res, isCurrent, onRows); });
  }

  // -------------------------------------------------------------------------
  // Work over a whole register runs in slices of a few milliseconds, with the
  // page free to draw between them: a draft of tens of thousands of rows is
  // read, summed and searched while the screen keeps its frames. A slice
  // yields through a message, which the browser answers at once, drawing
  // first when a frame is due.

  var SLICE_MS = 8;
  var sliceWaiters = [], sliceChannel = new MessageChannel();
  sliceChannel.port1.onmessage = function () { var go = sliceWaiters.shift(); if (go) go(); };
  function nextSlice(go) { sliceWaiters.push(go); sliceChannel.port2.postMessage(0); }

  // Calls step(deadline) until it answers true. The first slice runs at
  // once, so small lists finish before the caller returns to the browser.
  // Answers false as soon as isCurrent says the work is no longer wanted.
  function runSliced(step, isCurrent) {
    return new Promise(function (resolve, reject) {
      var go = function () {
        if (isCurrent && !isCurrent()) return resolve(false);
        try {
          if (step(performance.now() + SLICE_MS)) return resolve(true);
        } catch (err) { return reject(err); }
        nextSlice(go);
      };
      go();
    });
  }

  // Hands the text of an answer's body to push, piece by piece as it is
  // received, decoding and pushing in slices: the whole text of a big answer
  // is never made at once (on this kind of machine, the first touch of a
  // fresh string of many megabytes alone stalls the page for a frame or
  // more). When push answers a promise, the reading waits for it. Answers
  // true at the end of the body, false as soon as isCurrent says the work is
  // no longer wanted.
  var PIECE_BYTES = 1 << 16;
  function readTextPieces(res, push, isCurrent) {
    if (!res.body) {
      return res.text().then(function (text) {
        var at = 0;
        return runSliced(function (deadline) {
          for (; at < text.length; at += PIECE_BYTES) {
            if (performance.now() > deadline) return false;
            push(text.slice(at, at + PIECE_BYTES));
          }
          return true;
        }, isCurrent);
      });
    }
    var reader = res.body.getReader(), decoder = new TextDecoder();
    return new Promise(function (resolve, reject) {
      var chunk = null, at = 0, deadline = 0;
      var quit = function (err) {
        reader.cancel().catch(function () {});
        if (err) reject(err); else resolve(false);
      };
      var received = function (r) {
        if (r.done) {
          try { push(decoder.decode()); } catch (err) { return quit(err); }
          return resolve(true);
        }
        chunk = r.value; at = 0;
        work();
      };
      var work = function () {
        if (isCurrent && !isCurrent()) return quit(null);
        try {
          while (chunk) {
            if (performance.now() > deadline) { nextSlice(function () { deadline = performance.now() + SLICE_MS; work(); }); return; }
            var end = Math.min(chunk.length, at + PIECE_BYTES);
            var wait = push(decoder.decode(chunk.subarray(at, end), { stream: true }));
            at = end;
            if (at >= chunk.length) chunk = null;
            if (wait) { wait.then(function () { deadline = performance.now() + SLICE_MS; work(); }); return; }
          }
        } catch (err) { return quit(err); }
        reader.read().then(received, reject);
      };
      deadline = performance.now() + SLICE_MS;
      reader.read().then(received, reject);
    });
  }

  // Where the string starting at text[i] ends (its closing quote), or -1
  // when text ends first.
  function closingQuote(text, i) {
    for (var q = i;;) {
      q = text.indexOf('"', q + 1);
      if (q < 0) return -1;
      var b = q - 1;
      while (text.charCodeAt(b) === 92) b--;
      if (((q - 1 - b) & 1) === 0) return q;
    }
  }

  // Walks a JSON text received in pieces, aware of strings and nesting, to
  // find the arrays reached by the member names of paths (each from the top
  // object). walk(text) carries on from where the previous text stopped: it
  // answers the offset just past such an array's opening bracket, with found
  // set to its path's index, or -1 with stop set where it stopped (the end,
  // or a string the text cuts off, which the next text must start with).
  // After an array, the walk goes on from its closing bracket.
  function JSONPathFinder(paths) {
    this.paths = paths; this.stack = []; this.name = null; this.stop = 0; this.found = -1;
    this.shallow = Math.max.apply(null, paths.map(function (p) { return p.length; }));
  }
  JSONPathFinder.prototype.onPath = function () {
    var st = this.stack;
    for (var j = 0; j < this.paths.length; j++) {
      var p = this.paths[j], k = 0;
      if (st.length !== p.length + 1) continue;
      while (k < p.length && !st[k].array && st[k].key === p[k]) k++;
      if (k === p.length) return j;
    }
    return -1;
  };
  JSONPathFinder.prototype.walk = function (text) {
    var st = this.stack, shallow = this.shallow, i = 0, n = text.length;
    while (i < n) {
      var c = text.charCodeAt(i);
      if (c === 34) {
        var q = closingQuote(text, i);
        if (q < 0) break;
        if (st.length <= shallow) this.name = text.slice(i, q + 1); // maybe a member name on a path
        i = q + 1;
        continue;
      }
      if (c === 123 || c === 91) {
        st.push({ array: c === 91, key: null });
        if (c === 91 && (this.found = this.onPath()) >= 0) return i + 1;
      } else if (c === 125 || c === 93) {
        st.pop();
      } else if (c === 58 && st.length && st.length <= shallow) {
        st[st.length - 1].key = JSON.parse(this.name);
      }
      i++;
    }
    this.stop = i;
    return -1;
  };
  // The brackets that close what is open where the array was found.
  JSONPathFinder.prototype.closers = function () {
    return this.stack.map(function (s) { return s.array ? ']' : '}'; }).reverse().join('');
  };

  // Walks text that starts at an element of a JSON array (or at its end),
  // aware of strings and nesting: answers where the array ends (-1 when not
  // in text) and the last comma between two of its elements before that (-1
  // when none). A string that text cuts off stops the walk.
  function walkArray(text) {
    var depth = 0, lastComma = -1, i = 0, n = text.length;
    while (i < n) {
      var c = text.charCodeAt(i);
      if (c === 34) {
        var q = closingQuote(text, i);
        if (q < 0) break;
        i = q + 1;
        continue;
      }
      if (c === 123 || c === 91) depth++;
      else if (c === 125 || c === 93) {
        if (depth === 0) return { end: i, lastComma: lastComma };
        depth--;
      } else if (c === 44 && depth === 0) lastComma = i;
      i++;
    }
    return { end: -1, lastComma: lastComma };
  }

  // Reads the text of an answer whose long lists (the draft's rows,
  // draft.items, and the proposal's vouchers and items in source.preview)
  // may run to tens of thousands of elements, piece by piece as it is
  // received (push), never holding its whole text; finish() gives the
  // answer. The elements of those lists are parsed in batches, one per
  // received piece, cut where one element's closing brace is followed by a
  // comma and the next one's opening brace. A cut inside a string or a
  // nested value leaves the text before it unparseable, so a batch that
  // parses proves its cut; where none does (or the text is laid out another
  // way), walkArray finds the element boundaries and the list's end. The
  // rest of the answer is parsed as one text with those lists empty, the
  // lists then put back. Once the draft's first rows are parsed
  // (FIRST_SLICE, or all when fewer), onRows is called with the answer's
  // members that come before them (its lists empty there) and the rows read
  // so far, a list that keeps growing as the reading goes on; what onRows
  // answers, push answers.
  var LONG_LISTS = [['draft', 'items'], ['source', 'preview', 'comprobantes'], ['source', 'preview', 'items']];
  function DraftReader(onRows) {
    this.onRows = onRows || null;
    this.finder = new JSONPathFinder(LONG_LISTS);
    this.before = [];     // the text read, without the long lists' elements
    this.pending = '';    // text received and not consumed yet
    this.lists = [];      // [path, elements] of each long list met
    this.items = null;    // the elements of the list being read, if any
    this.rowsHead = null; // the text before the draft's rows, closed
  }
  DraftReader.prototype.push = function (piece) {
    if (!piece) return null;
    this.pending += piece;
    return this.read(false);
  };
  DraftReader.prototype.read = function (last) {
    var wait = null;
    for (;;) {
      if (!this.items && !this.readHead()) return wait;
      wait = this.readRows(last) || wait;
      if (this.items) return wait;
    }
  };
  // Walks the text outside the long lists; answers true when one starts.
  DraftReader.prototype.readHead = function () {
    var text = this.pending, finder = this.finder, at = finder.walk(text);
    if (at < 0) {
      this.before.push(text.slice(0, finder.stop));
      this.pending = text.slice(finder.stop);
      return false;
    }
    this.before.push(text.slice(0, at));
    this.pending = text.slice(at);
    this.items = [];
    this.lists.push([LONG_LISTS[finder.found], this.items]);
    if (finder.found === 0 && this.onRows) this.rowsHead = this.before.join('') + finder.closers();
    return true;
  };
  // Parses the elements of text (whole elements and the commas between
  // them); answers false when they do not parse and sure is false.
  DraftReader.prototype.parseRows = function (text, sure) {
    var rows;
    try { rows = JSON.parse('[' + text + ']'); } catch (err) { if (sure) throw err; return false; }
    for (var k = 0; k < rows.length; k++) this.items.push(rows[k]);
    return true;
  };
  DraftReader.prototype.readRows = function (last) {
    var text = this.pending, cut = last ? -1 : text.lastIndexOf('},{'), rows = this.items;
    if (cut >= 0 && this.parseRows(text.slice(0, cut + 1), false)) {
      this.pending = text.slice(cut + 2);
    } else {
      var w = walkArray(text);
      if (w.end >= 0) {
        this.parseRows(text.slice(0, w.end), true);
        this.pending = text.slice(w.end); // the closing bracket, walked as the rest
        this.items = null;
      } else if (w.lastComma >= 0) {
        this.parseRows(text.slice(0, w.lastComma), true);
        this.pending = text.slice(w.lastComma + 1);
      }
    }
    if (this.rowsHead && this.onRows && (rows.length >= FIRST_SLICE || !this.items)) {
      var onRows = this.onRows, head = this.rowsHead;
      this.onRows = null;
      this.rowsHead = null;
      return onRows(JSON.parse(head), rows);
    }
    return null;
  };
  DraftReader.prototype.finish = function () {
    for (;;) {
      var left = this.pending.length, met = this.lists.length;
      this.read(true);
      if (!this.items) break;
      if (this.pending.length === left && this.lists.length === met) throw new SyntaxError('lista sin cerrar');
    }
    var text = this.before.join('') + this.pending;
    if (!text) return {};
    var data = JSON.parse(text);
    this.lists.forEach(function (l) {
      var path = l[0], at = data;
      for (var k = 0; k < path.length - 1; k++) at = at[path[k]];
      at[path[path.length - 1]] = l[1];
    });
    return data;
  };

  // Reads an answer as readJSON does, through DraftReader; isCurrent stops
  // the work of an answer nobody waits for any more. onRows (see
  // DraftReader) hears of the first rows of a successful answer.
  function readDraftJSON(res, isCurrent, onRows) {
    var answer = function (d) { return { ok: res.ok, status: res.status, data: d && typeof d === 'object' ? d : {} }; };
    var reader = new DraftReader(res.ok ? onRows : null);
    return readTextPieces(res, function (piece) { return reader.push(piece); }, isCurrent).then(function (done) {
      if (!done) return { ok: false, status: 0, data: {}, stale: true };
      var data = null;
      try { data = reader.finish(); } catch (err) { data = null; }
      return answer(data);
    }, function (err) {
      if (isAbort(err)) throw err;
      return answer(null);
    });
  }

  // -------------------------------------------------------------------------
  // Voucher keys and amounts

  function getCompKey(rec) {
    rec = rec || {};
    var tipo = String(rec.tipo || rec.tipo_comprobante || '').trim();
    var serie = String(rec.serie || '').trim();
    var numero = String(rec.numero || '').trim();
    if (!serie && rec.comp_pago) {
      var text = String(rec.comp_pago).trim();
      var m = /^(\S+)\s+(\S+?)-(\S+)$/.exec(text);
      if (m) { tipo = m[1]; serie = m[2]; numero = m[3]; } else {
        var n = /^(\S+?)-(\S+)$/.exec(text);
        if (n) { serie = n[1]; numero = n[2]; }
      }
    }
    if (tipo.length < 2) tipo = ('00' + tipo).slice(-2);
    serie = serie.toUpperCase().trim();
    numero = numero.replace(/[\s,]/g, '');
    if (/^\d+$/.test(numero)) numero = String(parseInt(numero, 10));
    return [tipo, serie, numero].join('-');
  }
  function seriesOf(row) {
    var s = String(row.serie || '').trim();
    if (!s && row.comp_pago) {
      var parts = String(row.comp_pago).trim().split(/\s+/);
      var sn = parts[parts.length - 1] || '';
      s = sn.split('-')[0] || '';
    }
    return s.toUpperCase();
  }
  function amount(v) {
    if (v === undefined || v === null || v === '') return 0;
    var t = typeof v === 'number' ? v : String(v);
    var n = typeof t === 'number' ? t : parseFloat(t.indexOf(',') >= 0 ? t.replace(/,/g, '') : t);
    return isFinite(n) ? n : 0;
  }
  var fmt2 = Kit.formatAmount;
  function totalOf(row) { return amount(row.importe_total); }
  function isUSD(row) { return String(row.moneda || 'PEN').trim().toUpperCase() !== 'PEN'; }
  function compPago(row) { return String(row.comp_pago || '').trim(); }

  // -------------------------------------------------------------------------
  // Status maps of downloaded documents

  function recordProposalResults(book, results) { recordResults(proposalStatus[book], results); }
  function recordResults(maps, results) {
    (results || []).forEach(function (r) {
      if (!r || !maps[r.tipo]) return;
      var key = getCompKey(r.comprobante);
      maps[r.tipo][key] = {
        success: !!r.exito, error: r.error || '', file: r.nom_archivo || '', path: r.ruta_local || '',
        description: r.descripcion || '', plate: r.placa || '', cdrState: r.estado_cdr || '',
        cdrCode: r.codigo_cdr || '', cdrMessage: r.mensaje_cdr || '',
      };
      if (r.tipo === 'DESC' && r.exito && r.xml_ruta) {
        maps.XML[key] = { success: true, error: '', file: r.xml_nombre || 'XML', path: r.xml_ruta };
      }
    });
  }

  // -------------------------------------------------------------------------
  // Markup of one screen

  function periodLabel(value) {
    var m = /^(\d{4})-(\d{2})$/.exec(value || '');
    if (!m) return 'Seleccionar mes';
    var d = new Date(+m[1], +m[2] - 1, 1);
    var t = d.toLocaleDateString('es-PE', { month: 'long', year: 'numeric' });
    return t.charAt(0).toUpperCase() + t.slice(1);
  }
  function hiddenControl(node) {
    node.hidden = true;
    node.classList.add('sire-held');
    return node;
  }
  function heldByStyle(node) {
    node.hidden = true;
    node.setAttribute('style', 'display:none !important');
    return node;
  }

  // The audits menu of a book: the dialogs live in the audits script.
  function openAuditMenu(book, button) {
    var audits = window.QuorvaneAudits;
    if (!audits) return App.notifyInfo('Validaciones', App.UNAVAILABLE);
    var rce = book === 'RCE';
    var r = button.getBoundingClientRect();
    App.openMenu(r.left, r.bottom + 4, [
      { label: 'Validar CPE', run: function () { audits.openValidateCpeModal(book); } },
      { label: 'Cuadrar Importes', run: function () { audits.openCuadreModal(book); } },
      rce ? null : { label: 'Validar Correlativos', run: function () { audits.openCorrelModal(book); } },
      { label: 'Validar T.Cambio', run: function () { audits.openTcModal(book); } },
      rce ? { label: 'Validar SSCO', run: function () { audits.openSscoModal(book); } } : null,
    ]);
  }

  function buildScreen(book) {
    var s = SFX[book], view = $('view' + s);
    if (!view || screens[book].built) return;
    screens[book].built = true;
    view.textContent = '';
    var rce = book === 'RCE';
    var title = rce ? 'Registro de Compras · RCE' : 'Registro de Ventas · RVIE';
    var periodInput = el('input', { type: 'month', id: 'proposalPeriod' + s, class: 'period-native', 'aria-label': 'Periodo Tributario' });
    var periodText = el('span', { id: 'proposalPeriodText' + s, class: 'period-text', text: 'Seleccionar mes' });
    var hubQuick = el('div', { class: 'sire-quick' },
      heldByStyle(el('button', { type: 'button', class: 'btn btn-sm', id: 'btnSireAccept' + s, text: '✓ Aceptar Propuesta' })),
      heldByStyle(el('button', { type: 'button', class: 'btn btn-sm', id: 'btnSireRegister' + s, text: '★ Registrar Preliminar' })),
      heldByStyle(el('button', { type: 'button', class: 'btn btn-sm', id: 'btnSireSummary' + s, text: '⬇ Resumen Oficial' })),
      heldByStyle(el('button', { type: 'button', class: 'btn btn-sm', id: 'btnSireHub' + s, text: '⚙ Centro SIRE (4 Etapas)' })));
    view.appendChild(el('div', { class: 'module-head sire-head' },
      el('div', null, el('h1', { class: 'module-title', text: title }),
        el('p', { class: 'muted', text: 'Propuesta oficial SUNAT SIRE y borrador local del periodo.' })),
      hubQuick));
    var spinner = el('span', { class: 'spinner', id: 'proposalSpinner' + s, hidden: true });
    view.appendChild(el('div', { class: 'sire-controls' },
      el('div', { class: 'sire-period' },
        el('label', { class: 'field-label', for: 'proposalPeriod' + s, text: 'Periodo Tributario' }),
        el('div', { class: 'period-picker input', id: 'proposalPeriodBox' + s }, periodText, periodInput)),
      el('div', { class: 'sire-state' },
        el('span', { class: 'field-label', text: 'Estado SUNAT' }),
        el('div', { class: 'sire-state-row' },
          el('span', { class: 'badge sire-badge', id: 'sireStateBadge' + s, tabindex: '0', text: 'Sin consultar' }),
          el('button', { type: 'button', class: 'btn btn-sm btn-ghost', id: 'btnSireStateRefresh' + s, title: 'Actualizar estado SUNAT', 'aria-label': 'Actualizar estado SUNAT', text: '⟳' }))),
      el('label', { class: 'check sire-reuse' },
        el('input', { type: 'checkbox', id: 'chkReuseProposal' + s, checked: true }),
        el('span', { text: 'Reutilizar última propuesta si SUNAT demora' })),
      el('button', { type: 'button', class: 'btn btn-primary', id: 'btnObtenerPropuesta' + s }, spinner,
        el('span', { text: 'Generar y Visualizar ' + book }))));

    // The batches run in the downloads script, loaded after this one.
    var download = function (kind) {
      return function () { window.QuorvaneDownloads.startProposalDownload(book, kind); };
    };
    view.appendChild(el('div', { class: 'sire-toolbar' },
      el('input', { type: 'search', class: 'input sire-search', id: 'proposalSearch' + s, placeholder: 'Filtrar por RUC, cliente o comprobante...', 'aria-label': 'Filtrar comprobantes' }),
      el('button', { type: 'button', class: 'btn', id: 'btnValidaciones' + s, text: 'Validaciones ▾', 'aria-haspopup': 'menu',
        onclick: function (e) { e.stopPropagation(); openAuditMenu(book, e.currentTarget); } }),
      el('button', { type: 'button', class: 'btn', id: 'btnDescargaXml' + s, text: 'Descarga XML', onclick: download('XML') }),
      el('button', { type: 'button', class: 'btn', id: 'btnDescargaCdr' + s, text: 'Descarga CDR', onclick: download('CDR') }),
      el('button', { type: 'button', class: 'btn', id: 'btnDescargaPdf' + s, text: 'Descarga PDF', onclick: download('PDF') }),
      el('button', { type: 'button', class: 'btn', id: 'btnDescargaDesc' + s, text: 'Descarga Descripción', onclick: download('DESC') }),
      el('button', { type: 'button', class: 'btn', id: 'btnLiquidacionImpuestos' + s, text: 'Liquidación Impuestos' }),
      hiddenControl(el('button', { type: 'button', class: 'btn btn-danger', id: 'btnReplaceSire' + s, disabled: true, title: 'Primero confirma el estado oficial del periodo', text: 'Reemplazar en SIRE' })),
      hiddenControl(el('button', { type: 'button', class: 'btn', id: 'btnAddSireVoucher' + s, text: '+ Agregar comprobante' })),
      hiddenControl(el('button', { type: 'button', class: 'btn', id: 'btnSaveDraft' + s, text: 'Guardar borrador' })),
      hiddenControl(el('span', { class: 'muted small', id: 'sireDraftStatus' + s, role: 'status' }))));

    var viewBar = el('div', { class: 'sire-viewbar' },
      el('div', { class: 'seg', role: 'group', 'aria-label': 'Vista' },
        el('button', { type: 'button', class: 'seg-btn active', dataset: { view: 'table' }, text: 'Vista Tabla' }),
        el('button', { type: 'button', class: 'seg-btn', dataset: { view: 'group' }, text: rce ? 'Por Proveedor' : 'Por Cliente' }),
        el('button', { type: 'button', class: 'seg-btn', dataset: { view: 'cards' }, text: 'Tarjetas CPE' })),
      el('div', { class: 'seg', role: 'group', 'aria-label': 'Filtros rápidos' },
        el('button', { type: 'button', class: 'seg-btn active', dataset: { filter: 'all' }, text: 'Todos' }),
        el('button', { type: 'button', class: 'seg-btn', dataset: { filter: 'spot' }, text: rce ? 'Detracción > S/ 700' : '> S/ 700' }),
        el('button', { type: 'button', class: 'seg-btn', dataset: { filter: 'bank' }, text: rce ? 'Bancarización > S/ 2,000' : '> S/ 2,000' }),
        el('button', { type: 'button', class: 'seg-btn', dataset: { filter: 'usd' }, text: 'Moneda USD' }),
        el('button', { type: 'button', class: 'seg-btn', dataset: { filter: 'nc' }, text: 'Notas de Crédito' })));
    viewBar.id = 'sireViewBar' + s;
    view.appendChild(viewBar);

    // Fixed column widths, given to every row's grid (see the stylesheet):
    // the layout of a growing table never depends on the rows already drawn.
    var head = el('tr'), tracks = [], width = 0;
    COLUMN_WIDTHS.forEach(function (c) {
      head.appendChild(el('th', { text: c[0], title: c[0] }));
      tracks.push(c[1] + 'px');
      width += c[1];
    });
    view.appendChild(el('div', { class: 'table-wrap sire-table-wrap', id: 'proposalTableWrap' + s },
      el('table', { class: 'data-table sire-table', id: 'proposalTable' + s,
        style: 'width:' + width + 'px;--sire-cols:' + tracks.join(' ') },
        el('thead', null, head),
        el('tbody', { id: 'proposalBody' + s }),
        el('tfoot', { id: 'proposalTotals' + s }))));
    view.appendChild(el('div', { class: 'sire-alt', id: 'proposalGroups' + s, hidden: true }));
    view.appendChild(el('div', { class: 'sire-cards', id: 'proposalCards' + s, hidden: true }));
    var calc = el('div', { class: 'table-footer sire-calc', id: 'proposalCalc' + s });
    [['count', 'CONTAR'], ['base', 'SUMA BASE IMPONIBLE'], ['igv', 'SUMA IGV'], ['total', 'SUMA IMPORTE TOTAL'],
      ['avg', 'PROMEDIO CPE'], ['spot', 'SPOT (≥700) / USD']].forEach(function (c) {
      calc.appendChild(el('div', { class: 'calc-cell' }, el('span', { class: 'calc-label', text: c[1] }),
        el('strong', { class: 'calc-value', id: 'calc_' + c[0] + s, text: '0' })));
    });
    view.appendChild(calc);
    bindScreen(book);
    renderProposalTableGrid(book === 'RCE', []);
    renderPeriodBadge(book);
    refreshDraftStatus(book);
  }

  function bindScreen(book) {
    var input = periodField(book);
    var box = id(book, 'proposalPeriodBox');
    box.addEventListener('click', function (e) {
      if (e.target !== input) { try { input.showPicker(); } catch (err) { input.focus(); } }
    });
    input.addEventListener('focus', function () { screens[book].previousPeriod = input.value; });
    input.addEventListener('change', function () { onPeriodChange(book); });
    id(book, 'btnSireStateRefresh').addEventListener('click', function () { refreshSIREPeriodState(book, true); });
    id(book, 'btnObtenerPropuesta').addEventListener('click', function () { downloadProposalForBook(book); });
    id(book, 'btnReplaceSire').addEventListener('click', function () { replaceSIREProposal(book); });
    id(book, 'btnSaveDraft').addEventListener('click', function () {
      saveSIRELocalDraft(book).catch(function (err) { App.notifyError('Borrador sin guardar', errorText(err, 'No se pudo guardar el borrador.')); });
    });
    id(book, 'btnLiquidacionImpuestos').addEventListener('click', function () {
      if (window.QuorvaneLiquidacion) window.QuorvaneLiquidacion.open({ fromBook: book });
    });
    id(book, 'proposalSearch').addEventListener('input', function () {
      var sc = screens[book];
      clearTimeout(sc.searchTimer);
      sc.searchTimer = setTimeout(function () { sc.query = id(book, 'proposalSearch').value; redraw(book); }, 120);
    });
    id(book, 'sireViewBar').addEventListener('click', function (e) {
      var b = e.target.closest('button');
      if (!b) return;
      var sc = screens[book];
      if (b.dataset.view) sc.view = b.dataset.view;
      if (b.dataset.filter) sc.filter = b.dataset.filter;
      redraw(book);
    });
  }

  // -------------------------------------------------------------------------
  // The table

  var FILTERS = {
    all: function () { return true; },
    spot: function (r) { return totalOf(r) >= 700; },
    bank: function (r) { return totalOf(r) >= (isUSD(r) ? 500 : 2000); },
    usd: isUSD,
    nc: function (r) { var c = compPago(r); return c.indexOf('07') === 0 || c.indexOf('NC') >= 0 || totalOf(r) < 0; },
  };
  function textHas(v, q) { return !!v && String(v).toLowerCase().indexOf(q) >= 0; }
  function rowMatches(r, f, q) {
    if (!f(r)) return false;
    return !q || textHas(r.comp_pago, q) || textHas(r.ruc, q) || textHas(r.razon_social, q) || textHas(r.fecha, q);
  }
  // Draws the book's current view with its filter and search. The filter
  // runs in slices over the rows; a newer redraw of the book drops an older
  // one still filtering. early: see renderProposalTableGrid.
  function redraw(book, early) {
    var sc = screens[book];
    var bar = id(book, 'sireViewBar');
    if (bar) bar.querySelectorAll('.seg-btn').forEach(function (b) {
      b.classList.toggle('active', b.dataset.view ? b.dataset.view === sc.view : b.dataset.filter === sc.filter);
    });
    var items = itemsOf(book), q = String(sc.query || '').trim().toLowerCase();
    var f = FILTERS[sc.filter] || FILTERS.all;
    var token = ++sc.filterToken;
    if (f === FILTERS.all && !q) { renderProposalTableGrid(book === 'RCE', items.slice(), early); return; }
    var rows = [], i = 0;
    runSliced(function (deadline) {
      for (; i < items.length; i++) {
        if ((i & 255) === 255 && performance.now() > deadline) return false;
        if (rowMatches(items[i], f, q)) rows.push(items[i]);
      }
      return true;
    }, function () { return token === sc.filterToken && items === itemsOf(book); }).then(function (done) {
      if (done) renderProposalTableGrid(book === 'RCE', rows);
    });
  }

  function docCell(maps, kind, row, key) {
    var td = el('td', { class: 'doc-cell' });
    if (kind === 'CDR' && seriesOf(row).charAt(0) === 'E') {
      td.textContent = 'N/A';
      td.title = 'Los comprobantes de serie E no tienen CDR';
      return td;
    }
    var res = maps[kind][key];
    if (!res) { td.textContent = '—'; return td; }
    if (!res.success) {
      td.textContent = '—';
      td.title = res.error || ('No se pudo obtener ' + kind + ' de SUNAT');
      td.classList.add('doc-bad');
      return td;
    }
    td.appendChild(el('span', { class: 'doc-ok', title: res.file || kind, text: '✓' }));
    if (res.path) td.appendChild(viewButton(res.path, kind, res.file));
    return td;
  }
  // "Ver": opens a file the server named in the viewer. The button carries
  // the path as the viewer's buttons do; its own handler opens it once.
  function viewButton(path, kind, file) {
    return el('button', { type: 'button', class: 'btn-link doc-view', title: 'Ver ' + (file || kind), text: 'Ver',
      dataset: { viewPath: encodeURIComponent(path), viewType: kind },
      onclick: function (e) { e.stopPropagation(); App.openFilePreview(path, kind); } });
  }
  function descCell(maps, key) {
    var td = el('td', { class: 'desc-cell' });
    var res = maps.DESC[key];
    if (!res) { td.textContent = '—'; return td; }
    if (!res.success) { td.textContent = 'Sin información'; td.title = res.error || 'SUNAT no devolvió una descripción'; return td; }
    td.textContent = res.description || 'Sin descripción';
    if (res.plate) td.appendChild(el('span', { class: 'muted small', text: ' · Placa: ' + res.plate }));
    return td;
  }
  // The plain cells of a row, made directly: a drawn slice has thousands.
  function textCell(cls, text, col) {
    var td = document.createElement('td');
    td.className = mayOverflow(col, text) ? cls + ' cut' : cls;
    td.textContent = text;
    return td;
  }
  // A clipped cell costs the browser a clip of its own to paint, and a frame
  // shows over a thousand cells: only the cells whose text may not fit their
  // column are clipped (class cut, ending in an ellipsis); the others, whose
  // text surely fits, are drawn as they are and look the same. cellRoom
  // holds, per column, the width its text may take, in ems of the table's
  // font; a text is measured at each character's widest glyph in the usual
  // fonts (digits and their separators at most 0.65 em, other letters 1 em,
  // symbols, emoji and wide scripts 2 em per UTF-16 unit). The room is taken
  // at the larger font and padding of the two densities, so a switch of
  // density needs no redraw.
  var cellRoom = [];
  function measureCellRoom(table) {
    var rem = parseFloat(getComputedStyle(document.documentElement).fontSize) || 16;
    var cs = getComputedStyle(table.tHead.rows[0].cells[0]);
    var em = Math.max(parseFloat(cs.fontSize) || 0, 0.8125 * rem, 13);
    var pad = Math.max((parseFloat(cs.paddingLeft) || 0) + (parseFloat(cs.paddingRight) || 0), 24);
    cellRoom = COLUMN_WIDTHS.map(function (c) { return (c[1] - pad - 2) / em; });
  }
  function mayOverflow(col, text) {
    var room = cellRoom[col] || 0, w = 0;
    for (var i = 0; i < text.length; i++) {
      var c = text.charCodeAt(i);
      w += (c >= 48 && c <= 57) || c === 32 || c === 44 || c === 45 || c === 46 || c === 47 || c === 58 ? 0.65 : c < 0x2000 ? 1 : 2;
      if (w > room) return true;
    }
    return false;
  }
  // A cell with more than its text (a tag, a button) is always clipped.
  function fitCell(td, col) {
    if (td.firstElementChild || mayOverflow(col, td.textContent)) td.classList.add('cut');
    return td;
  }
  // A row of the table, its document cells from the status maps given.
  function rowNode(book, maps, row, index) {
    var key = getCompKey(row);
    var tr = el('tr', null, textCell('num', String(index + 1), 0),
      fitCell(docCell(maps, 'XML', row, key), 1), fitCell(docCell(maps, 'CDR', row, key), 2), fitCell(docCell(maps, 'PDF', row, key), 3));
    tr.dataset.key = key;
    var cp = el('td', { class: 'nowrap' }, compPago(row) || '—');
    if (row.origin === 'manual') cp.appendChild(el('span', { class: 'tag tag-manual', text: 'Agregado manualmente' }));
    tr.appendChild(fitCell(cp, 4));
    tr.appendChild(fitCell(descCell(maps, key), 5));
    for (var i = 1; i < TEXT_COLUMNS.length; i++) {
      var k = TEXT_COLUMNS[i][0], v = row[k];
      if (k === 'moneda') v = v || 'PEN';
      tr.appendChild(textCell(k === 'razon_social' ? 'wrap-name' : 'nowrap', v === undefined || v === null || v === '' ? '—' : String(v), 5 + i));
    }
    var col = 5 + TEXT_COLUMNS.length;
    for (var j = 0; j < AMOUNTS.length; j++) tr.appendChild(textCell('num', fmt2(amount(row[AMOUNTS[j][0]])), col + j));
    // The row's place in the book is looked up when it is opened: drawing
    // stays linear, and edits made meanwhile are followed.
    tr.appendChild(el('td', { class: 'cut' }, el('button', { type: 'button', class: 'btn btn-sm btn-ghost', text: '⤢ Abrir',
      onclick: function () { openVoucher(book, itemsOf(book).indexOf(row)); } })));
    return tr;
  }
  // Draws again the document cells of the drawn rows whose voucher key is
  // in keys (an object used as a set), from the book's status maps.
  function refreshDocCells(book, keys) {
    var body = id(book, 'proposalBody'), maps = proposalStatus[book];
    if (!body) return;
    for (var i = 0; i < body.rows.length; i++) {
      var tr = body.rows[i], key = tr.dataset.key;
      if (!key || !keys[key] || tr.cells.length < 6) continue;
      var row = { serie: key.split('-')[1] || '' };
      tr.replaceChild(fitCell(docCell(maps, 'XML', row, key), 1), tr.cells[1]);
      tr.replaceChild(fitCell(docCell(maps, 'CDR', row, key), 2), tr.cells[2]);
      tr.replaceChild(fitCell(docCell(maps, 'PDF', row, key), 3), tr.cells[3]);
      tr.replaceChild(fitCell(descCell(maps, key), 5), tr.cells[5]);
    }
  }
  function openVoucher(book, pos) {
    var c = window.QuorvaneCorlix;
    if (c && c.openVoucherPeek) c.openVoucherPeek(book, pos);
  }

  // Draws the rows of a list into a table body, at most MAX_ROWS: the first
  // FIRST_SLICE at once, then NEXT_SLICE per frame. The second slice waits
  // one frame more, so the first rows' style and layout, the costliest of
  // all, get a frame of their own. The list may still be growing (a draft
  // being read): the frames then draw what has come, until whole is set.
  // Stops as soon as isCurrent says a newer drawing took the table.
  function drawRows(book, body, maps, rows, whole, isCurrent) {
    var d = { maps: maps, rows: rows, whole: whole, drawn: 0 };
    measureCellRoom(id(book, 'proposalTable'));
    var pending = function () { return !d.whole || d.drawn < Math.min(d.rows.length, MAX_ROWS); };
    // Of the first slice, the rows past the table's visible height (its
    // scroll box is at most that high; style only, no layout) are held back
    // from the first frame (class later) and shown in the next: the first
    // frame then lays out only the rows that can be in view, not all the
    // browser would draw ahead around them.
    var boxHigh = parseFloat(getComputedStyle(body.closest('.table-wrap') || body).maxHeight);
    var shown = Math.ceil(Math.min(window.innerHeight, boxHigh > 0 ? boxHigh : Infinity) / 30), held = [];
    var slice = function (n, first) {
      var end = Math.min(d.rows.length, MAX_ROWS, d.drawn + n);
      if (end <= d.drawn) return;
      var frag = document.createDocumentFragment();
      for (var i = d.drawn; i < end; i++) {
        var tr = rowNode(book, d.maps, d.rows[i], i);
        if (first && i >= shown) { tr.classList.add('later'); held.push(tr); }
        frag.appendChild(tr);
      }
      d.drawn = end;
      body.appendChild(frag);
    };
    var more = function () {
      if (!isCurrent()) return;
      slice(NEXT_SLICE);
      if (pending()) requestAnimationFrame(more);
    };
    slice(FIRST_SLICE, true);
    if (held.length) requestAnimationFrame(function () { held.forEach(function (tr) { tr.classList.remove('later'); }); });
    if (pending()) requestAnimationFrame(function () { if (isCurrent()) requestAnimationFrame(more); });
    return d;
  }

  // A fresh, empty table body for the book in place of the old one: the old
  // rows go with their tbody in one step, as removing a thousand rows one by
  // one costs the browser far more.
  function freshBody(book) {
    var old = id(book, 'proposalBody'), body = el('tbody', { id: old.id });
    old.replaceWith(body);
    id(book, 'proposalTotals').textContent = '';
    return body;
  }

  // Draws the first rows of a draft answer still being read (see
  // DraftReader), once the members read before them show that it belongs to
  // this screen; those that come after the rows are checked when the draft
  // is applied. The plain table view only. Applying the draft takes the
  // drawing over; a load that ends otherwise puts the book's rows back
  // (dropDraftStart). Without the answer's document results among the
  // members read, the rows are drawn with none: applying a draft that has
  // some draws them again. Answers, when it drew, a promise for the moment
  // the reading may go on: once the browser has laid the rows out and shown
  // them, the costliest frame of all, which the reading then stays out of.
  function drawDraftStart(book, owner, head, rows) {
    var sc = screens[book], c = company();
    if (!sc.built || !c || !rows.length || sc.view !== 'table' || sc.filter !== 'all' || String(sc.query || '').trim()) return null;
    if (head.success === false || head.found === false) return null;
    var expect = { company_id: c.id, ruc: c.ruc, context_version: App.getContextVersion(), book: book, period: fieldPeriod(book) };
    for (var k in expect) {
      if (Object.prototype.hasOwnProperty.call(head, k) && head[k] !== expect[k]) return null;
    }
    var maps = emptyStatusMaps(), results = Array.isArray(head.archivos_existentes);
    if (results) recordResults(maps, head.archivos_existentes);
    var token = ++sc.renderToken;
    sc.filterToken++;
    var drawer = drawRows(book, freshBody(book), maps, rows, false, function () { return token === sc.renderToken; });
    sc.early = { owner: owner, token: token, rows: rows, results: results, drawer: drawer };
    return afterNextFrame();
  }
  // Resolves in a task after the next frame is drawn, or after 100 ms on a
  // page the browser does not draw (hidden).
  function afterNextFrame() {
    return new Promise(function (go) {
      var done = false, once = function () { if (!done) { done = true; nextSlice(go); } };
      setTimeout(once, 100);
      requestAnimationFrame(function () { requestAnimationFrame(once); });
    });
  }
  function dropDraftStart(book, owner) {
    var sc = screens[book], e = sc.early;
    if (!e || e.owner !== owner) return;
    sc.early = null;
    if (e.token === sc.renderToken) redraw(book);
  }
  // The drawing of the draft start that applying draft d can carry on.
  function takeDraftStart(book, owner, d) {
    var sc = screens[book], e = sc.early, draft = d.draft || {};
    if (!e || e.owner !== owner) return null;
    sc.early = null;
    var results = Array.isArray(d.archivos_existentes) && d.archivos_existentes.length > 0;
    return e.rows === draft.items && (e.results || !results) ? e : null;
  }

  // Draws a list in the book's current view. early, the drawing of a draft
  // start whose rows begin this list, is carried on when no other drawing
  // took the table since.
  function renderProposalTableGrid(isRce, rows, early) {
    var book = isRce ? 'RCE' : 'RVIE';
    if (!screens[book].built) return;
    rows = Array.isArray(rows) ? rows : [];
    var sc = screens[book];
    var carry = early && early.token === sc.renderToken && sc.view === 'table' && rows.length ? early.drawer : null;
    var token = carry ? sc.renderToken : ++sc.renderToken;
    sc.filterToken++; // a filter still running would draw an older list over this one
    var current = function () { return token === sc.renderToken; };
    var foot = id(book, 'proposalTotals');
    id(book, 'proposalTableWrap').hidden = sc.view !== 'table';
    id(book, 'proposalGroups').hidden = sc.view !== 'group';
    id(book, 'proposalCards').hidden = sc.view !== 'cards';
    if (carry) {
      carry.maps = proposalStatus[book];
      carry.rows = rows;
      carry.whole = true;
    } else {
      var body = freshBody(book);
      if (!rows.length) {
        var cols = 5 + TEXT_COLUMNS.length + AMOUNTS.length + 1;
        body.appendChild(el('tr', { class: 'empty-row' }, el('td', { colspan: cols, text: 'No se encontraron comprobantes en la propuesta oficial.' })));
      } else {
        drawRows(book, body, proposalStatus[book], rows, true, current);
      }
    }
    // The totals row and the calculation bar cover every row of the list,
    // drawn or not; their sums fill in once the pass over the list ends.
    var totalsCells = [];
    if (rows.length) {
      var span = 5 + TEXT_COLUMNS.length;
      var tr = el('tr', { class: 'totals-row' }, el('td', { colspan: span, style: 'grid-column:span ' + span, text: 'TOTALES GENERALES EN SOLES (' + rows.length + '):' }));
      AMOUNTS.forEach(function () { var td = el('td', { class: 'num' }); totalsCells.push(td); tr.appendChild(td); });
      tr.appendChild(el('td'));
      foot.appendChild(tr);
    }
    $('calc_count' + SFX[book]).textContent = rows.length + ' CPE';
    sumRows(rows, current).then(function (t) {
      if (!t) return;
      totalsCells.forEach(function (td, j) { td.textContent = fmt2(t.sums[j]); });
      renderCalcBar(book, rows.length, t);
    });
    if (sc.view === 'group') renderGroups(book, rows);
    if (sc.view === 'cards') renderCards(book, rows);
    window.dispatchEvent(new CustomEvent('quorvane:proposal-rendered', { detail: { isRce: isRce, items: rows } }));
  }

  function baseOf(r) { return amount(r.bi_gravada) + amount(r.bi_gravada_10) + amount(r.bi_grav_y_no_grav); }
  function igvOf(r) { return amount(r.igv) + amount(r.igv_10) + amount(r.grav_y_no_grav_igv); }

  // One pass over a list for the totals row and the calculation bar, in
  // slices; answers null when a newer render made it useless.
  function sumRows(rows, isCurrent) {
    var t = { sums: AMOUNTS.map(function () { return 0; }), base: 0, igv: 0, total: 0, spot: 0, usd: 0 };
    var i = 0, m = AMOUNTS.length;
    var step = function (deadline) {
      for (; i < rows.length; i++) {
        if ((i & 255) === 255 && performance.now() > deadline) return false;
        var r = rows[i];
        for (var j = 0; j < m; j++) t.sums[j] += amount(r[AMOUNTS[j][0]]);
        t.base += baseOf(r); t.igv += igvOf(r);
        var total = totalOf(r);
        t.total += total;
        if (total >= 700) t.spot++;
        if (isUSD(r)) t.usd++;
      }
      return true;
    };
    // A long list lets its first rows reach the screen before it is summed.
    var ready = rows.length > MAX_ROWS ? new Promise(function (go) { nextSlice(go); }) : Promise.resolve();
    return ready.then(function () { return runSliced(step, isCurrent); }).then(function (done) { return done ? t : null; });
  }

  function renderCalcBar(book, count, t) {
    var s = SFX[book];
    $('calc_count' + s).textContent = count + ' CPE';
    $('calc_base' + s).textContent = fmt2(t.base);
    $('calc_igv' + s).textContent = fmt2(t.igv);
    $('calc_total' + s).textContent = fmt2(t.total);
    $('calc_avg' + s).textContent = fmt2(count ? t.total / count : 0);
    $('calc_spot' + s).textContent = t.spot + ' / ' + t.usd;
  }

  function renderGroups(book, rows) {
    var box = id(book, 'proposalGroups');
    box.textContent = '';
    var groups = {}, order = [];
    rows.forEach(function (r) {
      var ruc = String(r.ruc || '').trim() || 'SIN-RUC', name = String(r.razon_social || '').trim() || 'VARIOS';
      var k = ruc + '|' + name;
      if (!groups[k]) { groups[k] = { ruc: ruc, name: name, count: 0, base: 0, igv: 0, total: 0 }; order.push(k); }
      var g = groups[k];
      g.count++; g.base += baseOf(r); g.igv += igvOf(r); g.total += totalOf(r);
    });
    var list = order.map(function (k) { return groups[k]; }).sort(function (a, b) { return b.total - a.total; });
    var positive = list.reduce(function (s, g) { return s + (g.total > 0 ? g.total : 0); }, 0);
    if (!list.length) { box.appendChild(el('p', { class: 'muted', text: 'No se encontraron comprobantes en la propuesta oficial.' })); return; }
    var table = el('table', { class: 'data-table' }, el('thead', null, el('tr', null,
      el('th', { text: 'RUC' }), el('th', { text: book === 'RCE' ? 'Proveedor' : 'Cliente' }), el('th', { text: 'CPE' }),
      el('th', { text: 'Base' }), el('th', { text: 'IGV' }), el('th', { text: 'Total' }), el('th', { text: '%' }), el('th'))));
    var tb = el('tbody');
    list.forEach(function (g) {
      var share = positive > 0 ? Math.min(100, Math.max(0, g.total / positive * 100)) : 0;
      var name = el('td', null, g.name);
      if (book === 'RCE' && g.total >= 700) name.appendChild(el('span', { class: 'tag tag-warn', text: 'Revisar SPOT' }));
      tb.appendChild(el('tr', null, el('td', { text: g.ruc }), name, el('td', { class: 'num', text: String(g.count) }),
        el('td', { class: 'num', text: fmt2(g.base) }), el('td', { class: 'num', text: fmt2(g.igv) }),
        el('td', { class: 'num', text: fmt2(g.total) }), el('td', { class: 'num', text: share.toFixed(1) + ' %' }),
        el('td', null, el('button', { type: 'button', class: 'btn btn-sm', text: 'Filtrar CPE', onclick: function () {
          var sc = screens[book];
          sc.view = 'table';
          sc.query = g.ruc === 'SIN-RUC' ? '' : g.ruc;
          id(book, 'proposalSearch').value = sc.query;
          redraw(book);
        } }))));
    });
    table.appendChild(tb);
    box.appendChild(el('div', { class: 'table-wrap' }, table));
  }

  function cardColumn(r) {
    var c = compPago(r);
    if (c.indexOf('01') === 0 || c.indexOf('F') === 0 || c.indexOf('E001') === 0) return 0;
    if (c.indexOf('03') === 0 || c.indexOf('B') === 0 || c.indexOf('EB01') === 0) return 1;
    if (c.indexOf('07') === 0 || c.indexOf('08') === 0 || c.indexOf('NC') >= 0 || totalOf(r) < 0) return 2;
    return 3;
  }
  function renderCards(book, rows) {
    var box = id(book, 'proposalCards');
    box.textContent = '';
    var titles = ['01 · Facturas', '03 · Boletas de Venta', '07 / 08 · Notas Crédito/Débito', 'Otros Comprobantes'];
    var cols = titles.map(function () { return []; });
    rows.forEach(function (r) { cols[cardColumn(r)].push(r); });
    cols.forEach(function (list, i) {
      var sum = list.reduce(function (s, r) { return s + totalOf(r); }, 0);
      var col = el('div', { class: 'card-col' }, el('div', { class: 'card-col-head' },
        el('strong', { text: titles[i] }), el('span', { class: 'muted small', text: list.length + ' · S/ ' + fmt2(sum) })));
      list.slice(0, 60).forEach(function (r) {
        var card = el('div', { class: 'cpe-card' }, el('div', { class: 'cpe-card-title', text: compPago(r) || '—' }),
          el('div', { class: 'muted small', text: String(r.razon_social || '') }),
          el('div', { class: 'num', text: 'S/ ' + fmt2(totalOf(r)) }));
        if (totalOf(r) >= 700) card.appendChild(el('span', { class: 'tag tag-warn', text: 'SPOT' }));
        col.appendChild(card);
      });
      box.appendChild(col);
    });
  }

  // -------------------------------------------------------------------------
  // Period state at SUNAT

  function periodReplaceable(ps) {
    return ps.state === 'not_generated' && !!(ps.answer && ps.answer.can_replace_proposal === true);
  }
  function renderPeriodBadge(book) {
    if (!screens[book].built) return;
    var ps = sirePeriodStates[book];
    var badge = id(book, 'sireStateBadge');
    badge.textContent = PERIOD_TEXT[ps.state] || 'Sin confirmar';
    badge.className = 'badge sire-badge state-' + ps.state;
    var lines = [ps.state === 'error' && ps.error ? ps.error : PERIOD_HINT[ps.state]];
    var st = ps.answer && ps.answer.status;
    if (st) {
      var parts = [st.book, st.period];
      if (st.status_code) parts.push('Código ' + st.status_code);
      if (st.description) parts.push(st.description);
      if (st.conflict) parts.push('SUNAT devolvió estados contradictorios');
      if (st.queried_at) parts.push('Consultado: ' + Kit.limaFull(st.queried_at));
      lines.push(parts.filter(Boolean).join(' · '));
    }
    badge.title = lines.join('\n');
    var c = company();
    id(book, 'btnSireStateRefresh').disabled = !(App.isConnected() && c && validPeriod(fieldPeriod(book)) && ps.state !== 'loading');
    var replace = id(book, 'btnReplaceSire');
    var ready = ps.key === sirePeriodContextKey(book) && ps.state === 'not_generated' && st && st.confirmed === true &&
      periodReplaceable(ps) && !screens[book].replacing;
    replace.disabled = !ready;
    replace.title = ready ? 'Validar y reemplazar la propuesta ' + book + ' completa en SUNAT'
      : 'Primero confirma que el registro no está presentado en SUNAT';
  }

  function refreshSIREPeriodState(book, force) {
    var ps = sirePeriodStates[book];
    var key = sirePeriodContextKey(book);
    if (!force && key === ps.key && PERIOD_STATES.indexOf(ps.state) >= 0) {
      renderPeriodBadge(book);
      return Promise.resolve(periodReplaceable(ps));
    }
    if (ps.controller) ps.controller.abort();
    var gen = ++ps.generation;
    ps.key = key; ps.answer = null; ps.state = 'idle'; ps.error = ''; ps.controller = null;
    var c = company(), period = fieldPeriod(book);
    if (!c || !App.isConnected() || !validPeriod(period)) { renderPeriodBadge(book); return Promise.resolve(false); }
    var controller = new AbortController();
    ps.controller = controller;
    ps.state = 'loading';
    renderPeriodBadge(book);
    var request = { book: book, period: period, companyId: c.id, ruc: c.ruc, version: App.getContextVersion() };
    var current = function () { return gen === ps.generation && key === sirePeriodContextKey(book); };
    return quietFetch('/api/sire/period-state', { method: 'POST', body: { book: book, period: period } }, controller).then(function (r) {
      if (!current()) return false;
      if (!r.ok || r.data.success !== true) throw fail(r.data.error || 'No se pudo confirmar el estado en SUNAT.');
      var d = r.data, st = d.status || {};
      if (d.company_id !== request.companyId || d.ruc !== request.ruc || d.context_version !== request.version ||
          st.book !== request.book || st.period !== request.period) {
        throw fail('La empresa o el periodo cambió. Vuelve a actualizar el estado.');
      }
      var cls = st.classification;
      var stateName = PERIOD_STATES.indexOf(cls) >= 1 ? cls : 'unknown';
      if ((stateName === 'generated' || stateName === 'not_generated') && !st.confirmed) stateName = 'unknown';
      ps.answer = d;
      ps.state = stateName;
      renderPeriodBadge(book);
      return periodReplaceable(ps);
    }).catch(function (err) {
      if (isAbort(err) || !current()) return false;
      ps.state = 'error';
      ps.error = errorText(err, '');
      renderPeriodBadge(book);
      return false;
    }).finally(function () { if (ps.controller === controller) ps.controller = null; });
  }

  // -------------------------------------------------------------------------
  // The local draft

  function refreshDraftStatus(book) {
    if (!screens[book].built) return;
    var ds = sireDraftStates[book];
    var line = id(book, 'sireDraftStatus');
    line.textContent = ds.saving ? 'Guardando…' : ds.dirty ? 'Cambios sin guardar' : ds.version > 0 ? 'Guardado · v' + ds.version : '';
    var off = !ds.version || !!ds.saving;
    id(book, 'btnSaveDraft').disabled = off;
    id(book, 'btnAddSireVoucher').disabled = off;
  }

  function clearBookView(book) {
    var ds = sireDraftStates[book];
    if (ds.controller) ds.controller.abort();
    ds.controller = null;
    ds.loadGeneration++;
    ds.version = 0; ds.sourceId = ''; ds.dirty = false; ds.checkedEmptyKey = '';
    setItems(book, []);
    setContext(book, null);
    proposalVouchers[book] = [];
    renderProposalTableGrid(book === 'RCE', []);
    refreshDraftStatus(book);
    updateWorkContext();
  }

  function newContext(book, ticket, period) {
    var c = company();
    return { companyId: c ? c.id : 0, ruc: c ? c.ruc : '', period: period, book: book, ticket: ticket || '', contextVersion: App.getContextVersion() };
  }

  // Applies a draft answer ({draft, source, archivos_existentes}) to the book.
  // owner: the load that read it, whose drawing of the first rows (see
  // drawDraftStart) the table carries on.
  function applyDraft(book, d, owner) {
    var c = company();
    if (!c || d.company_id !== c.id || d.ruc !== c.ruc || d.context_version !== App.getContextVersion() ||
        d.book !== book || d.period !== fieldPeriod(book)) {
      throw fail('El borrador pertenece a otro contexto. Vuelve a cargar el periodo.');
    }
    var draft = d.draft || {}, source = d.source || {};
    var ds = sireDraftStates[book];
    ds.version = draft.version || 0;
    ds.sourceId = draft.source_id || '';
    ds.dirty = false;
    ds.checkedEmptyKey = '';
    ds.editGeneration++;
    setContext(book, newContext(book, source.ticket, d.period));
    proposalVouchers[book] = (source.preview && source.preview.comprobantes) || [];
    proposalStatus[book] = emptyStatusMaps();
    recordProposalResults(book, d.archivos_existentes);
    setItems(book, Array.isArray(draft.items) ? draft.items : []);
    redraw(book, owner ? takeDraftStart(book, owner, d) : null);
    refreshDraftStatus(book);
    renderPeriodBadge(book);
    updateWorkContext();
  }

  function loadSIRELocalDraft(book, force) {
    var ds = sireDraftStates[book];
    var c = company(), period = fieldPeriod(book);
    if (!c || !validPeriod(period)) return Promise.resolve(false);
    var key = sirePeriodContextKey(book);
    var ctx = contextOf(book);
    if (!force && ((ctx && ctx.period === period && ctx.ruc === c.ruc && ds.version > 0) || ds.checkedEmptyKey === key)) {
      return Promise.resolve(false);
    }
    if (ds.dirty) return Promise.resolve(false);
    if (ds.controller) ds.controller.abort();
    var controller = new AbortController();
    ds.controller = controller;
    var gen = ++ds.loadGeneration;
    var current = function () { return gen === ds.loadGeneration && key === sirePeriodContextKey(book); };
    var url = '/api/sire/draft?book=' + encodeURIComponent(book) + '&period=' + encodeURIComponent(period);
    // The first rows are drawn while the rest of a big draft is still read.
    var early = function (head, rows) { return current() ? drawDraftStart(book, gen, head, rows) : null; };
    return quietFetch(url, { method: 'GET' }, controller, current, early).then(function (r) {
      if (!current()) return false;
      if (!r.ok || r.data.success !== true) throw fail(r.data.error || 'No se pudo recuperar el borrador.');
      if (r.data.found === false) {
        clearBookView(book);
        ds.checkedEmptyKey = key;
        return false;
      }
      applyDraft(book, r.data, gen);
      return true;
    }).catch(function (err) {
      if (isAbort(err) || !current()) return false;
      if (screens[book].built) id(book, 'sireDraftStatus').textContent = 'No se pudo recuperar el borrador';
      App.notifyError('Borrador local', errorText(err, 'No se pudo recuperar el borrador.'));
      return false;
    }).finally(function () {
      if (ds.controller === controller) ds.controller = null;
      dropDraftStart(book, gen);
    });
  }

  function saveSIRELocalDraft(book) {
    var ds = sireDraftStates[book];
    if (ds.saving) {
      return ds.saving.catch(function () {}).then(function () { return ds.dirty ? saveSIRELocalDraft(book) : true; });
    }
    if (!ds.dirty) { refreshDraftStatus(book); return Promise.resolve(true); }
    var ctx = contextOf(book);
    if (!ctx || !ds.version) return Promise.reject(fail('Obtén la propuesta para inicializar el borrador antes de guardar cambios.'));
    var edit = ds.editGeneration;
    var rows = itemsOf(book).slice();
    var run = post('/api/sire/draft', {
      action: 'save', book: book, period: ctx.period, context_version: ctx.contextVersion,
      expected_version: ds.version, items: rows,
    }).then(function (r) {
      if (!r.ok || r.data.success !== true) throw fail(r.data.error || 'No se pudo guardar el borrador. Los cambios siguen en pantalla.');
      var c = company();
      if (contextOf(book) !== ctx || !c || c.ruc !== ctx.ruc || r.data.ruc !== ctx.ruc || r.data.context_version !== ctx.contextVersion) return false;
      var draft = r.data.draft || {};
      ds.version = draft.version || ds.version;
      if (ds.editGeneration === edit) {
        var saved = Array.isArray(draft.items) ? draft.items : [];
        var live = itemsOf(book);
        for (var i = 0; i < saved.length && i < live.length; i++) {
          if (saved[i] && saved[i].draft_row_id !== undefined) live[i].draft_row_id = saved[i].draft_row_id;
        }
        ds.dirty = false;
      }
      return true;
    });
    ds.saving = run;
    refreshDraftStatus(book);
    return run.finally(function () {
      if (ds.saving === run) ds.saving = null;
      refreshDraftStatus(book);
      updateWorkContext();
    }).then(function () { return ds.dirty ? saveSIRELocalDraft(book) : true; });
  }

  function persistSIREProposalChanges(book) {
    var ds = sireDraftStates[book];
    ds.dirty = true;
    ds.editGeneration++;
    refreshDraftStatus(book);
    return saveSIRELocalDraft(book).then(function () { return true; }, function (err) {
      App.notifyError('Borrador sin guardar', errorText(err, 'No se pudo guardar el borrador.'));
      return false;
    });
  }

  function entryRefusesClose(book) {
    if (!entry || !entry.isOpenFor(book)) return Promise.resolve(false);
    return Promise.resolve(entry.close()).then(function (closed) { return !closed; });
  }

  function onPeriodChange(book) {
    var input = periodField(book), sc = screens[book];
    var previous = sc.previousPeriod;
    var label = id(book, 'proposalPeriodText');
    var back = function () { input.value = previous; label.textContent = periodLabel(previous); };
    label.textContent = periodLabel(input.value);
    return entryRefusesClose(book).then(function (refused) {
      if (refused) { back(); return; }
      return saveSIRELocalDraft(book).then(function () {
        sc.previousPeriod = input.value;
        clearBookView(book);
        // The local read first: it never waits behind a SUNAT query.
        return loadSIRELocalDraft(book, false).then(function () { return refreshSIREPeriodState(book, true); });
      }, function (err) {
        back();
        App.notifyError('Borrador sin guardar', errorText(err, 'No se pudo guardar el borrador.'));
      });
    }).then(function () { updateWorkContext(); });
  }

  function setPeriodValue(book, value) {
    var input = periodField(book);
    if (!input) return;
    input.value = value;
    screens[book].previousPeriod = value;
    id(book, 'proposalPeriodText').textContent = periodLabel(value);
  }

  // -------------------------------------------------------------------------
  // The proposal from SUNAT

  function setDownloading(book, on) {
    screens[book].downloading = on;
    App.work.proposalRunning = BOOKS.some(function (b) { return screens[b].downloading; });
    var btn = id(book, 'btnObtenerPropuesta');
    if (btn) btn.disabled = on;
    var sp = id(book, 'proposalSpinner');
    if (sp) sp.hidden = !on;
    updateWorkContext();
  }

  function downloadProposalForBook(book) {
    if (screens[book].downloading) return Promise.resolve();
    return entryRefusesClose(book).then(function (refused) {
      if (refused) return;
      return saveSIRELocalDraft(book).then(function () { return fetchProposal(book); }, function (err) {
        App.notifyError('Borrador sin guardar', errorText(err, 'No se pudo guardar el borrador.'));
      });
    });
  }

  function fetchProposal(book) {
    var ds = sireDraftStates[book];
    var counter = companyCounter;
    if (ds.controller) ds.controller.abort();
    var gen = ++ds.loadGeneration;
    var period = fieldPeriod(book);
    if (!validPeriod(period)) {
      return App.notifyWarning('Período Requerido', 'Selecciona el período tributario para consultar la propuesta ' + book + '.');
    }
    var stale = function () { return counter !== companyCounter || gen !== ds.loadGeneration || fieldPeriod(book) !== period; };
    setDownloading(book, true);
    return post('/api/sire/proposal/download', {
      periodo: period, libro: book, reutilizar_existente: id(book, 'chkReuseProposal').checked,
    }).then(function (r) {
      if (!r.ok || r.data.success !== true) throw fail(r.data.error || 'No se pudo descargar la propuesta ' + book);
      if (stale()) return;
      var d = r.data;
      if (d.draft && d.draft_source) return applyDownloadedDraft(book, d, stale);
      // A preview without a draft: nothing can be saved.
      var c = company();
      clearBookView(book);
      proposalVouchers[book] = (d.preview && d.preview.comprobantes) || [];
      setContext(book, newContext(book, d.ticket, d.periodo || period));
      proposalStatus[book] = emptyStatusMaps();
      recordProposalResults(book, d.archivos_existentes);
      setItems(book, (d.preview && d.preview.items) || []);
      redraw(book);
      updateWorkContext();
      return App.notifySuccess('Propuesta ' + book + ' Obtenida', 'Se procesaron exitosamente ' + proposalVouchers[book].length +
        ' comprobantes de ' + bookWord(book) + '.').then(function () { return c; });
    }).catch(function (err) {
      if (isAbort(err)) return;
      return App.notifyError('Error en Propuesta ' + book, errorText(err, 'No se pudo descargar la propuesta ' + book));
    }).finally(function () { setDownloading(book, false); });
  }

  function applyDownloadedDraft(book, d, stale) {
    var draft = d.draft, source = d.draft_source;
    var c = company();
    var differs = draft.source_id !== source.id;
    var step;
    if (differs) {
      var oldCount = Array.isArray(draft.items) ? draft.items.length : 0;
      var newCount = d.preview && Array.isArray(d.preview.items) ? d.preview.items.length : 0;
      step = App.showAlertDialog('Nueva propuesta disponible', 'Hay un borrador guardado con ' + oldCount +
        ' comprobantes. La nueva propuesta tiene ' + newCount +
        '. Puedes conservar el borrador o crear una nueva versión desde SUNAT.', 'question', 'Usar nueva propuesta', true, 'Conservar borrador')
        .then(function (useNew) {
          if (stale()) return false;
          if (!useNew) return loadSIRELocalDraft(book, true).then(function () { return true; });
          var ctxVersion = App.getContextVersion();
          return post('/api/sire/draft', {
            action: 'use_source', book: book, period: d.periodo, expected_version: draft.version,
            source_id: source.id, context_version: ctxVersion,
          }).then(function (r) {
            if (!r.ok || r.data.success !== true) throw fail(r.data.error || 'No se pudo crear la nueva versión.');
            if (stale()) return false;
            applyDraft(book, r.data);
            return true;
          });
        });
    } else {
      applyDraft(book, {
        company_id: c ? c.id : 0, ruc: c ? c.ruc : '', context_version: App.getContextVersion(), book: book,
        period: d.periodo, draft: draft, source: source, archivos_existentes: d.archivos_existentes,
      });
      step = Promise.resolve(true);
    }
    return step.then(function (done) {
      if (!done) return;
      return App.notifySuccess('Propuesta ' + book, differs ? 'El borrador y sus versiones se conservaron.'
        : 'Propuesta obtenida. El borrador está guardado en este equipo.');
    });
  }

  // -------------------------------------------------------------------------
  // Replacing the proposal at SUNAT

  function replaceSIREProposal(book) {
    var sc = screens[book];
    if (sc.replacing) return Promise.resolve();
    var period = fieldPeriod(book);
    return saveSIRELocalDraft(book).then(function () {
      var ctx = contextOf(book), rows = itemsOf(book);
      if (!rows.length || !ctx || ctx.period !== period) {
        return App.notifyWarning('Propuesta requerida', 'Primero genere y visualice la propuesta ' + book + ' del mismo periodo.');
      }
      sc.replacing = true;
      renderPeriodBadge(book);
      var key = sirePeriodContextKey(book);
      var changed = 'La empresa o el periodo cambió. Vuelve a preparar el reemplazo.';
      var artifact = null;
      return refreshSIREPeriodState(book, true).then(function (ok) {
        if (!ok || key !== sirePeriodContextKey(book)) {
          return App.notifyWarning('Estado del periodo', 'Confirma que el registro no está presentado en SUNAT antes de reemplazar la propuesta.');
        }
        return post('/api/sire/replacement', { action: 'prepare', book: book, period: period, items: rows }).then(function (r) {
          if (!r.ok || r.data.success !== true) {
            var issues = (r.data.artifact && r.data.artifact.issues) || r.data.issues || [];
            var msg = r.data.error || 'El reemplazo no pasó la validación.';
            if (issues.length) {
              msg += '\n\n' + issues.slice(0, 6).map(function (i) { return 'Fila ' + i.row + ', ' + i.name + ': ' + i.message; }).join('\n');
            }
            throw fail(msg);
          }
          if (key !== sirePeriodContextKey(book)) throw fail(changed);
          artifact = r.data.artifact || {};
          var phrase = r.data.confirmation_required || '';
          var go = window.confirm('Vas a reemplazar por completo ' + book + ' del periodo ' + period + ' en SUNAT con ' +
            artifact.rows + ' comprobante(s).\n\nZIP: ' + artifact.zip_name + '\nSHA-256: ' + artifact.sha256 +
            '\n\nEsta operación es difícil de revertir. ¿Deseas continuar?');
          if (!go) return;
          var typed = window.prompt('Confirmación final. Escribe exactamente:\n\n' + phrase);
          if (typed !== phrase) {
            return App.notifyWarning('Envío cancelado', 'La frase no coincidió. No se envió nada a SUNAT.');
          }
          if (key !== sirePeriodContextKey(book)) throw fail(changed);
          return post('/api/sire/replacement', {
            action: 'submit', book: book, period: period, items: rows, confirmation: typed, expected_sha256: artifact.sha256,
          }).then(function (s) {
            if (!s.ok || s.data.success !== true) throw fail(s.data.error || 'SUNAT no confirmó la carga del reemplazo.');
            var ticket = s.data.result && s.data.result.ticket;
            refreshSIREPeriodState(book, true);
            return App.notifySuccess('Reemplazo enviado a SUNAT', 'Ticket: ' + (ticket || 'aún no publicado') +
              '. Consulte el estado SIRE antes de cerrar el periodo.');
          });
        });
      }).catch(function (err) {
        return App.notifyError('Reemplazo SIRE', errorText(err, 'SUNAT no confirmó la carga del reemplazo.'));
      }).finally(function () {
        sc.replacing = false;
        renderPeriodBadge(book);
      });
    }, function (err) {
      return App.notifyError('Borrador sin guardar', errorText(err, 'No se pudo guardar el borrador.'));
    });
  }

  // -------------------------------------------------------------------------
  // Company changes, leaving, work context

  function confirmWorkspaceChange(forLogout) {
    var closing = entry ? Promise.resolve(entry.close()) : Promise.resolve(true);
    return closing.then(function (closed) {
      if (!closed) return false;
      return Promise.all(BOOKS.map(function (b) {
        return saveSIRELocalDraft(b).then(function () { return null; }, function (err) { return errorText(err, 'No se pudo guardar el borrador.'); });
      })).then(function (errors) {
        var err = errors.filter(Boolean)[0];
        if (!err) return true;
        if (!forLogout) { App.notifyError('Borrador sin guardar', err); return false; }
        return App.notifyConfirm('Borrador sin guardar', err + '\n\n¿Deseas cerrar sesión igualmente?', 'Cerrar sesión igualmente', true);
      });
    });
  }

  function resetCompanyWorkspace() {
    companyCounter++;
    BOOKS.forEach(function (b) {
      var ps = sirePeriodStates[b];
      if (ps.controller) ps.controller.abort();
      ps.generation++;
      ps.controller = null; ps.key = ''; ps.answer = null; ps.state = 'idle'; ps.error = '';
      proposalStatus[b] = emptyStatusMaps();
      clearBookView(b);
      renderPeriodBadge(b);
    });
  }

  function hasUnsavedChanges() {
    if (entry && entry.hasChanges()) return true;
    return BOOKS.some(function (b) { return sireDraftStates[b].dirty || !!sireDraftStates[b].saving; });
  }

  function previousMonth() {
    var now = new Date(Date.now() - 5 * 3600 * 1000); // Lima
    var y = now.getUTCFullYear(), m = now.getUTCMonth(); // m is the previous month, 1-based
    if (m === 0) { y--; m = 12; }
    return y + '-' + (m < 10 ? '0' : '') + m;
  }

  function visibleBook() {
    var v = App.getCurrentView();
    return v === 'viewRce' ? 'RCE' : v === 'viewRvie' ? 'RVIE' : '';
  }

  function workContextFor(book) {
    var ctx = contextOf(book), c = company(), period = fieldPeriod(book);
    var loaded = ctx && c && ctx.ruc === c.ruc && ctx.period === period;
    return {
      module: book === 'RCE' ? 'Registro de compras · RCE' : 'Registro de ventas · RVIE',
      period: period,
      status: loaded ? 'Propuesta cargada' : 'Sin propuesta cargada',
      detail: loaded ? 'Ticket ' + (ctx.ticket || '—') + ' · Archivos en Archivador Digital' : 'Obtén la propuesta del período seleccionado',
    };
  }
  function updateWorkContext() { if (App.updateWorkContext) App.updateWorkContext(); }

  function enterScreen(book) {
    buildScreen(book);
    if (!fieldPeriod(book) && company()) setPeriodValue(book, previousMonth());
    loadSIRELocalDraft(book, false).then(function () { return refreshSIREPeriodState(book, false); });
    updateWorkContext();
  }

  window.addEventListener('quorvane:view-changed', function (e) {
    var v = e.detail && e.detail.viewId;
    if (v === 'viewRce') enterScreen('RCE');
    if (v === 'viewRvie') enterScreen('RVIE');
  });
  window.addEventListener('quorvane:company-opened', function () {
    BOOKS.forEach(function (b) { buildScreen(b); if (!fieldPeriod(b)) setPeriodValue(b, previousMonth()); });
  });

  function start() {
    BOOKS.forEach(buildScreen);
    if (window.createSIREEntry) {
      entry = window.createSIREEntry({
        getContext: function (book) {
          var ctx = contextOf(book), c = company();
          if (!ctx || !c || ctx.ruc !== c.ruc || ctx.contextVersion !== App.getContextVersion()) return null;
          return Object.assign({}, ctx, { identity: ctx, version: sireDraftStates[book].version, companyName: c.razon_social });
        },
        flush: saveSIRELocalDraft,
        request: App.apiFetch,
        success: App.notifySuccess,
        error: App.notifyError,
        confirm: function (title, text, label) { return App.notifyConfirm(title, text, label, true); },
        commit: commitManualVoucher,
      });
    }
    App.registerWorkContext('viewRce', function () { return workContextFor('RCE'); });
    App.registerWorkContext('viewRvie', function () { return workContextFor('RVIE'); });
  }

  function commitManualVoucher(book, answer) {
    var ctx = contextOf(book), c = company();
    if (!ctx || !c || answer.ruc !== ctx.ruc || answer.context_version !== ctx.contextVersion || answer.period !== ctx.period ||
        answer.company_id !== c.id) {
      throw fail('El comprobante se guardó en su periodo original. Vuelve a cargar el borrador.');
    }
    var ds = sireDraftStates[book];
    var draft = answer.draft || {};
    ds.version = draft.version || ds.version;
    ds.dirty = false;
    ds.editGeneration++;
    setItems(book, Array.isArray(draft.items) ? draft.items : []);
    redraw(book);
    refreshDraftStatus(book);
    updateWorkContext();
  }

  window.QuorvaneRegisters = {
    saveSIRELocalDraft: saveSIRELocalDraft,
    persistSIREProposalChanges: persistSIREProposalChanges,
    loadSIRELocalDraft: loadSIRELocalDraft,
    refreshSIREPeriodState: refreshSIREPeriodState,
    downloadProposalForBook: downloadProposalForBook,
    replaceSIREProposal: replaceSIREProposal,
    recordProposalResults: recordProposalResults,
    getCompKey: getCompKey,
    getStatusMaps: function (book) { return proposalStatus[book]; },
    refreshDocCells: refreshDocCells,
    viewButton: viewButton,
    amountColumns: AMOUNTS,
    formatAmount: function (v) { return fmt2(amount(v)); },
    seriesOf: seriesOf,
    getProposalItems: function (book) { return itemsOf(book); },
    getProposalContext: function (book) { return contextOf(book); },
    getProposalVouchers: function (book) { return proposalVouchers[book]; },
    getRegisterPeriod: fieldPeriod,
    confirmWorkspaceChange: confirmWorkspaceChange,
    resetCompanyWorkspace: resetCompanyWorkspace,
    hasUnsavedChanges: hasUnsavedChanges,
    onConnected: function () {
      var b = visibleBook();
      if (b) refreshSIREPeriodState(b, true).then(function () { return loadSIRELocalDraft(b, false); });
    },
    getEntry: function () { return entry; },
    debugState: function (book) {
      var ps = sirePeriodStates[book], ds = sireDraftStates[book];
      return { period: ps.state, version: ds.version, dirty: ds.dirty, rows: itemsOf(book).length, emptyKey: ds.checkedEmptyKey };
    },
  };
  App.renderProposalTableGrid = renderProposalTableGrid;

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else setTimeout(start, 0);
})();

// ---------------------------------------------------------------------------
// Tax liquidation screen (viewTaxLiquidacion): the month's preliminary PDT
// 0621 as two editable tables, recalculated by the server, its versions,
// declarations and payments, exports, and the RER dossier panel below.
(function () {
  'use strict';
  var App = window.QuorvaneApp;
  var $ = function (id) { return document.getElementById(id); };
  var Kit = window.QuorvaneKit;
  var el = Kit.el;

  var currentPreliminar = null;
  var currentRERClosure = null;
  var currentRERLimits = null;
  var currentTaxVersions = [];
  var currentPresentedPdt = null;
  var currentTaxPayments = [];
  var taxDraftDirty = false;
  var taxViewedPeriod = '';
  var taxLoadGeneration = 0;
  var taxCalculationGeneration = 0, taxCalculationTimer = null;

  // Box rows: [box, label, key, computed]; pairs carry two boxes.
  var IGV_SECTIONS = [
    ['VENTAS — Débito Fiscal del Periodo', [
      { boxes: ['100', '101'], label: 'Ventas gravadas 18 %', keys: ['vta_base_18', 'vta_igv_18'] },
      { boxes: ['154', '155'], label: 'Ventas tasa reducida', keys: ['vta_base_red', 'vta_igv_red'], reduced: true },
      { boxes: ['102', '103'], label: '(−) Descuentos y devoluciones', keys: ['dscto_102', 'dscto_igv_103'] },
      { boxes: ['105'], label: 'Ventas no gravadas', keys: ['vta_no_gravadas'] },
      { boxes: ['106'], label: 'Exportaciones', keys: ['exportacion'] },
      { boxes: ['131'], label: 'Débito fiscal', keys: ['debito_fiscal'], computed: true },
    ]],
    ['COMPRAS — Crédito Fiscal del Periodo', [
      { boxes: ['107', '108'], label: 'Compras gravadas 18 %', keys: ['comp_base_18', 'comp_igv_18'] },
      { boxes: ['156', '157'], label: 'Compras tasa reducida', keys: ['comp_base_red', 'comp_igv_red'], reduced: true },
      { boxes: ['110', '111'], label: 'Compras gravadas y no gravadas', keys: ['base_dgng_110', 'igv_dgng_111'] },
      { boxes: ['113'], label: 'Compras destinadas a operaciones no gravadas', keys: ['base_dng_113'] },
      { boxes: ['120'], label: 'Compras internas no gravadas', keys: ['valor_adq_ng_120'] },
      { boxes: ['178'], label: 'Crédito fiscal', keys: ['credito_fiscal'], computed: true },
    ]],
    ['DETERMINACIÓN DE LA DEUDA — IGV', [
      { boxes: ['140'], label: 'Impuesto resultante o saldo a favor', keys: ['impuesto_resultante_igv'], computed: true },
      { boxes: ['145'], label: '(−) Saldo a favor del periodo anterior', keys: ['saldo_favor_ant_igv'] },
      { boxes: ['184'], label: 'Tributo a pagar o saldo a favor', keys: ['tributo_igv_184'], computed: true },
      { boxes: ['171'], label: '(−) Percepciones declaradas en el periodo', keys: ['percepciones'] },
      { boxes: ['168'], label: '(−) Saldo de percepciones de periodos anteriores', keys: ['saldo_percep_ant'] },
      { boxes: ['164'], label: 'Saldo de percepciones no aplicadas', keys: ['saldo_percep_no_apl'], computed: true },
      { boxes: ['179'], label: '(−) Retenciones declaradas en el periodo', keys: ['retenciones'] },
      { boxes: ['176'], label: '(−) Saldo de retenciones de periodos anteriores', keys: ['saldo_retenc_ant'] },
      { boxes: ['165'], label: 'Saldo de retenciones no aplicadas', keys: ['saldo_retenc_no_apl'], computed: true },
      { boxes: ['681'], label: 'Sub total IGV', keys: ['sub_total_igv_681'], computed: true },
      { boxes: ['185'], label: '(−) Pagos previos', keys: ['pagos_previos_igv'] },
      { boxes: ['187'], label: '(+) Interés moratorio', keys: ['interes_igv'] },
      { boxes: ['188'], label: 'IGV a pagar', keys: ['igv188'], computed: true, igv188: true },
    ]],
  ];
  var RENTA_SECTIONS = [
    ['PAGO A CUENTA DEL IMPUESTO A LA RENTA', [
      { boxes: ['301'], label: 'Ingresos netos', keys: ['ingresos_netos'] },
      { boxes: ['312'], label: 'Impuesto calculado', keys: ['impuesto_renta'], computed: true },
      { boxes: ['315'], label: 'Tasa o coeficiente (%)', keys: ['tasa_renta_pct'], rate: true },
      { boxes: ['336'], label: '(−) Pagos a cuenta en exceso', keys: ['pagos_cuenta_exceso'] },
      { boxes: ['302'], label: 'Impuesto resultante o saldo a favor', keys: ['resultante_renta_302'], computed: true },
      { boxes: ['303'], label: '(−) Saldo a favor del periodo anterior', keys: ['saldo_favor_ant_renta'] },
      { boxes: ['304'], label: 'Tributo a pagar o saldo a favor', keys: ['tributo_renta_304'], computed: true },
      { boxes: ['326'], label: '(−) Retenciones de tercera del periodo', keys: ['retenc_3ra'] },
      { boxes: ['327'], label: '(−) Retenciones de tercera de periodos anteriores', keys: ['retenc_3ra_ant'] },
      { boxes: ['305'], label: '(−) Compensación del saldo a favor del exportador', keys: ['comp_saldo_exp_305'] },
      { boxes: ['328'], label: '(−) ITAN', keys: ['itan_328'] },
      { boxes: ['682'], label: 'Sub total renta', keys: ['sub_total_renta_682'], computed: true },
      { boxes: ['317'], label: '(−) Pagos previos', keys: ['pagos_previos_renta'] },
      { boxes: ['319'], label: '(+) Interés moratorio', keys: ['interes_renta'] },
      { boxes: ['324'], label: 'Renta a pagar', keys: ['renta_a_pagar'], computed: true },
    ]],
  ];

  var whole = Kit.formatWhole, cents2 = Kit.centsPlain;
  function money(v) { return 'S/ ' + whole(v); }
  function errorText(err, fallback) { return (err && err.message) || fallback; }
  function fail(message) { return new Error(message); }
  function closed() { return !!(currentRERClosure && currentRERClosure.status === 'CERRADO'); }
  function newestVersion() { return currentTaxVersions.length ? currentTaxVersions[0] : null; }

  // A request's answer is used only while the company and the view's load
  // are the ones it started under.
  function taxRequestGuard() {
    var epoch = App.getContextEpoch(), gen = taxLoadGeneration;
    return function () { return epoch === App.getContextEpoch() && gen === taxLoadGeneration; };
  }
  var readJSON = App.readJSON;
  function postJSON(url, body, method) {
    return App.apiFetch(url, { method: method || 'POST', body: body }).then(readJSON);
  }
  function getJSON(url) { return App.apiFetch(url, { noCache: true }).then(readJSON); }
  function postForm(url, form) {
    return App.apiFetch(url, { method: 'POST', body: form }).then(readJSON);
  }
  function succeeded(r) { return r.ok && r.data.success !== false; }
  function failure(r, fallback) {
    return fail(r.data.error || fallback || ('Error en servidor: ' + r.status));
  }

  function periodOf(value) {
    var p = String(value || '').replace(/-/g, '').slice(0, 6);
    return /^\d{6}$/.test(p) ? p : '';
  }
  function currentMonth() {
    var now = new Date(Date.now() - 5 * 3600 * 1000);
    var m = now.getUTCMonth() + 1;
    return now.getUTCFullYear() + (m < 10 ? '0' : '') + m;
  }
  function pickerValue(p) { return p ? p.slice(0, 4) + '-' + p.slice(4, 6) : ''; }
  function registerPeriod(book) {
    var regs = window.QuorvaneRegisters;
    return regs ? periodOf(regs.getRegisterPeriod(book)) : '';
  }

  // -------------------------------------------------------------------------
  // Opening the view

  function openTaxLiquidationPage(opts) {
    opts = opts || {};
    if (taxDraftDirty && !window.confirm('Hay cambios sin guardar. ¿Descartarlos y volver a cargar la versión persistida?')) {
      $('taxPeriodPicker').value = pickerValue(taxViewedPeriod);
      if (App.getCurrentView() !== 'viewTaxLiquidacion') App.switchView('viewTaxLiquidacion');
      return Promise.resolve(false);
    }
    var period = '';
    if (opts.fromBook === 'RVIE') period = registerPeriod('RVIE');
    else if (opts.fromBook === 'RCE') period = registerPeriod('RCE');
    else period = periodOf($('taxPeriodPicker').value) || registerPeriod('RCE') || registerPeriod('RVIE');
    if (!period) period = currentMonth();
    taxLoadGeneration++;
    taxDraftDirty = false;
    if (period !== taxViewedPeriod) {
      forgetPeriod();
      ['rerLimitSales', 'rerLimitPurchases', 'rerLimitAssets', 'rerLimitWorkers', 'rerLimitExcluded', 'taxProrrataStart', 'taxProrrataReference']
        .forEach(function (id) { if ($(id)) $(id).value = ''; });
    }
    taxViewedPeriod = period;
    $('taxPeriodPicker').value = pickerValue(period);
    if (App.getCurrentView() !== 'viewTaxLiquidacion') App.switchView('viewTaxLiquidacion');
    var rer = window.QuorvaneRERPanel;
    return Promise.all([loadTaxPreliminar(), rer ? rer.loadClosure() : null, rer ? rer.loadLimits() : null]).then(function () {
      return Promise.all([loadTaxRecords(), rer ? rer.loadClosure() : null]);
    }).then(function () { App.updateWorkContext(); return true; });
  }

  function forgetPeriod() {
    currentPreliminar = null;
    currentRERClosure = null;
    currentRERLimits = null;
    currentTaxVersions = [];
    currentPresentedPdt = null;
    currentTaxPayments = [];
  }

  // -------------------------------------------------------------------------
  // The liquidation

  function tablesMessage(text, isError) {
    ['tbodyTaxIgv', 'tbodyTaxRenta'].forEach(function (id) {
      var body = $(id);
      body.textContent = '';
      var td = el('td', { colspan: 4, class: isError === 'notice' ? 'tax-notice' : isError ? 'tax-error' : 'tax-loading' });
      if (!isError) td.appendChild(el('span', { class: 'spinner spinner-dark' }));
      td.appendChild(document.createTextNode(text));
      body.appendChild(el('tr', null, td));
    });
  }

  function loadTaxPreliminar() {
    var ok = taxRequestGuard();
    tablesMessage('Calculando liquidación preliminar...', false);
    // Bound books are read by the server from the proposals it recorded.
    return postJSON('/api/taxes/preliminar', { period: taxViewedPeriod, rvie_items: [], rce_items: [] }).then(function (r) {
      if (!ok()) return;
      // The Nuevo RUS files no form 0621: the server says so instead of boxes.
      if (!r.ok && r.data.regimen === 'NRUS') {
        currentPreliminar = null;
        renderCurrencyWarning(null);
        renderMetrics({ igv_a_pagar: 0, renta_a_pagar: 0, total_a_pagar: 0, debito_fiscal: 0, credito_fiscal: 0 });
        tablesMessage(r.data.error, 'notice');
        return;
      }
      if (!r.ok) { tablesMessage('⚠️ Error: ' + (r.data.error || ('Error en servidor: ' + r.status)), true); return; }
      currentPreliminar = r.data.preliminar || r.data;
      renderTaxTable();
    }, function (err) {
      if (!ok()) return;
      tablesMessage('⚠️ Error: ' + errorText(err, 'Error en servidor: 0'), true);
    });
  }

  function boxPill(box) { return el('span', { class: 'box-pill', text: box }); }
  function igv188Name(p) { return p.es_saldo_favor_igv ? 'Saldo a favor IGV' : 'IGV a pagar'; }
  function igvShown(p) { return p.es_saldo_favor_igv ? p.saldo_favor_igv : p.igv_a_pagar; }
  function valueOf(p, key) {
    if (key === 'igv188') return igvShown(p);
    if (key === 'tasa_renta_pct') return Math.round(Number(p.tasa_renta || 0) * 10000) / 100;
    return p[key];
  }

  function cellInput(p, key, rate) {
    var v = valueOf(p, key);
    var input = el('input', {
      class: 'input tax-input' + (rate ? ' tax-rate' : ''), type: 'number', step: rate ? '0.1' : '1',
      dataset: { key: key }, 'aria-label': key,
      value: rate ? Number(v || 0).toFixed(2) : String(Math.round(Number(v || 0))),
    });
    input.addEventListener('input', handleTaxCellInput);
    return input;
  }

  function drawSections(body, sections, p) {
    body.textContent = '';
    sections.forEach(function (sec) {
      body.appendChild(el('tr', { class: 'tax-section' }, el('td', { colspan: 4, text: sec[0] })));
      sec[1].forEach(function (row) {
        var label = row.reduced && p.tasa_reducida_label ? row.label + ' (' + p.tasa_reducida_label + ')' : row.label;
        var labelCell = el('td', { class: 'tax-label' });
        row.boxes.forEach(function (b) { labelCell.appendChild(boxPill(b)); });
        var name = el('span', { class: 'tax-name', text: row.igv188 ? igv188Name(p) : label });
        if (row.igv188) name.id = 'taxName188';
        labelCell.appendChild(name);
        var tr = el('tr', { class: row.computed ? 'tax-computed' : '' }, labelCell);
        row.keys.forEach(function (k) {
          if (row.computed) {
            tr.appendChild(el('td', { class: 'num tax-value', dataset: { computed: k }, text: money(valueOf(p, k)) }));
          } else {
            tr.appendChild(el('td', { class: 'num' }, cellInput(p, k, row.rate)));
          }
        });
        if (row.keys.length === 1) tr.appendChild(el('td'));
        body.appendChild(tr);
      });
    });
  }

  function renderMetrics(p) {
    var igv = igvShown(p);
    $('taxKpiIgvLabel').textContent = p.es_saldo_favor_igv ? 'Saldo a Favor IGV' : 'IGV a Pagar (188)';
    $('taxKpiIgv').textContent = money(igv);
    $('taxHeaderIgvBadge').textContent = money(igv);
    $('taxSummaryIgvVal').textContent = money(igv);
    $('taxKpiRenta').textContent = money(p.renta_a_pagar);
    $('taxHeaderRentaBadge').textContent = money(p.renta_a_pagar);
    $('taxSummaryRentaVal').textContent = money(p.renta_a_pagar);
    $('taxKpiTotal').textContent = money(p.total_a_pagar);
    $('taxVal_total_a_pagar').textContent = money(p.total_a_pagar);
    $('taxKpiDebito').textContent = money(p.debito_fiscal);
    $('taxKpiCredito').textContent = money(p.credito_fiscal);
  }

  // Foreign-currency vouchers without a usable rate are not in the boxes
  // and keep the liquidation from being approved.
  function renderCurrencyWarning(p) {
    var box = $('taxCurrencyWarning');
    var text = p && p.moneda_advertencia;
    box.hidden = !text;
    box.textContent = text ? '⚠️ Sin aprobar: ' + text + '. Corrija el tipo de cambio en el registro y regenere la liquidación.' : '';
  }

  function renderTaxTable() {
    var p = currentPreliminar;
    if (!p) return;
    renderCurrencyWarning(p);
    if (p.periodo_raw) $('taxPeriodPicker').value = pickerValue(p.periodo_raw);
    $('modalTaxSubtitle').textContent = p.vencimiento
      ? 'PDT 621 vence ' + p.vencimiento + ' · SIRE vence ' + (p.vencimiento_sire || 'por confirmar') + ' · cronograma oficial SUNAT.'
      : 'Vencimiento no confirmado: ' + (p.vencimiento_advertencia || 'consulte el cronograma oficial SUNAT');
    var saldos = $('taxBadgeSaldos');
    saldos.hidden = !p.saldos_de_previo;
    saldos.textContent = '✓ Saldos PDT ' + (p.periodo_previo || 'anterior');
    renderMetrics(p);
    drawSections($('tbodyTaxIgv'), IGV_SECTIONS, p);
    drawSections($('tbodyTaxRenta'), RENTA_SECTIONS, p);
    applyLocks();
    renderProrrataWorksheet();
  }

  // Inputs and writing buttons follow the month's closure.
  function applyLocks() {
    var shut = closed();
    var p = currentPreliminar;
    document.querySelectorAll('#viewTaxLiquidacion .tax-input').forEach(function (i) {
      i.disabled = shut || (i.dataset.key === 'tasa_renta_pct' && p && p.regimen === 'RER');
    });
    ['btnTaxSaveVersion', 'btnTaxApproveVersion', 'btnTaxRegenerate', 'btnTaxPresentedPdt', 'btnTaxPayment', 'btnTaxApplyProrrata']
      .forEach(function (id) { if ($(id)) $(id).disabled = shut; });
    if (window.QuorvaneRERPanel) window.QuorvaneRERPanel.applyLocks(shut);
  }

  // Only computed cells and figures change: inputs keep the user's focus.
  function refreshComputed() {
    var p = currentPreliminar;
    document.querySelectorAll('#viewTaxLiquidacion [data-computed]').forEach(function (td) {
      td.textContent = money(valueOf(p, td.dataset.computed));
    });
    var n = $('taxName188');
    if (n) n.textContent = igv188Name(p);
    renderMetrics(p);
    renderProrrataResult();
  }

  function handleTaxCellInput(e) {
    if (!currentPreliminar || closed()) return;
    var input = e.target, key = input.dataset.key;
    var n = parseFloat(input.value);
    if (!isFinite(n)) n = 0;
    if (key === 'tasa_renta_pct') currentPreliminar.tasa_renta = n / 100;
    else currentPreliminar[key] = Math.round(n);
    taxDraftDirty = true;
    renderTaxHistory();
    recalculateTaxClientSide();
  }

  function cancelRecalculation() {
    taxCalculationGeneration++;
    clearTimeout(taxCalculationTimer);
    taxCalculationTimer = null;
  }

  function recalculateTaxClientSide() {
    cancelRecalculation();
    var gen = taxCalculationGeneration;
    taxCalculationTimer = setTimeout(function () {
      taxCalculationTimer = null;
      var ok = taxRequestGuard();
      postJSON('/api/taxes/recalculate', { preliminar: currentPreliminar }).then(function (r) {
        if (!ok() || gen !== taxCalculationGeneration) return;
        if (!succeeded(r)) throw failure(r, 'No se pudo recalcular la liquidación');
        currentPreliminar = r.data.preliminar || currentPreliminar;
        refreshComputed();
      }).catch(function (err) {
        if (!ok() || gen !== taxCalculationGeneration) return;
        App.notifyError('Cálculo 621', errorText(err, 'No se pudo recalcular la liquidación'));
      });
    }, 200);
  }

  // -------------------------------------------------------------------------
  // Pro-rata worksheet

  function monthsBack(period, n) {
    var y = +period.slice(0, 4), m = +period.slice(4, 6) - n;
    while (m < 1) { m += 12; y--; }
    return y + (m < 10 ? '0' : '') + m;
  }
  function validStart(p) { return /^20\d{2}(0[1-9]|1[0-2])$/.test(p); }

  function renderProrrataWorksheet() {
    var p = currentPreliminar;
    var pr = (p && p.prorrata) || {};
    var start = $('taxProrrataStart'), ref = $('taxProrrataReference');
    if (!start.value && pr.activity_start_period) start.value = pr.activity_start_period;
    if (!ref.value && pr.reference) ref.value = pr.reference;
    var body = $('tbodyTaxProrrata');
    body.textContent = '';
    var period = (p && p.periodo_raw) || taxViewedPeriod;
    var s = start.value.trim();
    if (!validStart(s) || !period || s > period) {
      body.appendChild(el('tr', null, el('td', { colspan: 3, class: 'muted', text: 'Indique el inicio/reinicio de actividades para construir la ventana.' })));
    } else {
      var from = monthsBack(period, 11);
      if (s > from) from = s;
      var stored = {};
      (pr.months || []).forEach(function (m) { stored[m.period] = m; });
      for (var cur = from; cur <= period; cur = monthsBack(cur, -1)) {
        var m = stored[cur];
        body.appendChild(el('tr', { dataset: { period: cur } }, el('td', { text: cur.slice(4) + '/' + cur.slice(0, 4) }),
          el('td', null, el('input', { class: 'input prorrata-taxed', inputmode: 'decimal', value: m ? cents2(m.taxable_exports_cents) : '' })),
          el('td', null, el('input', { class: 'input prorrata-untaxed', inputmode: 'decimal', value: m ? cents2(m.non_taxable_cents) : '' }))));
      }
    }
    renderProrrataResult();
  }
  function renderProrrataResult() {
    var p = currentPreliminar;
    var out = $('taxProrrataResult');
    if (!p) { out.textContent = ''; return; }
    out.textContent = p.prorrata_warning ? p.prorrata_warning
      : 'Porcentaje: ' + (Number(p.prorrata_basis_points || 0) / 100).toFixed(2) + '% · crédito mixto S/ ' + whole(p.credito_dgng);
  }
  function applyProrrataWorksheet() {
    if (!currentPreliminar || closed()) return;
    var rows = Array.prototype.slice.call(document.querySelectorAll('#tbodyTaxProrrata tr[data-period]'));
    var reference = $('taxProrrataReference').value.trim();
    var months = [], complete = rows.length > 0 && !!reference;
    rows.forEach(function (tr) {
      var a = tr.querySelector('.prorrata-taxed').value.trim(), b = tr.querySelector('.prorrata-untaxed').value.trim();
      var x = Number(a), y = Number(b);
      if (a === '' || b === '' || !isFinite(x) || !isFinite(y) || x < 0 || y < 0) { complete = false; return; }
      months.push({ period: tr.dataset.period, taxable_exports_cents: Math.round(x * 100), non_taxable_cents: Math.round(y * 100) });
    });
    if (!complete) {
      return App.notifyWarning('Prorrata incompleta', 'Complete todos los meses y la referencia. Cero es distinto de un mes ausente.');
    }
    currentPreliminar.prorrata = { activity_start_period: $('taxProrrataStart').value.trim(), reference: reference, months: months };
    taxDraftDirty = true;
    renderTaxHistory();
    recalculateTaxClientSide();
  }

  // -------------------------------------------------------------------------
  // History, versions, payments

  function loadTaxRecords() {
    var ok = taxRequestGuard();
    return getJSON('/api/taxes/records?period=' + encodeURIComponent(taxViewedPeriod)).then(function (r) {
      if (!ok()) return;
      if (!succeeded(r)) throw failure(r, 'No se pudo cargar el historial');
      var rec = r.data.records || {};
      currentTaxVersions = Array.isArray(rec.versions) ? rec.versions.slice().sort(function (a, b) { return b.number - a.number; }) : [];
      currentPresentedPdt = rec.current_declaration || null;
      currentTaxPayments = Array.isArray(rec.payments) ? rec.payments : [];
      renderTaxHistory();
    }).catch(function (err) {
      if (!ok()) return;
      App.notifyError('Historial 621', errorText(err, 'No se pudo cargar el historial'));
    });
  }

  function versionDiff(v, older) {
    var a = (older && older.amounts_cents) || {}, b = v.amounts_cents || {};
    var items = Object.keys(b).filter(function (k) { return k in a && a[k] !== b[k]; }).map(function (k) {
      return k + ': ' + cents2(a[k]) + ' → ' + cents2(b[k]);
    });
    return items.length ? items.join(' · ') : 'Instantánea inicial o sin cambios de importes';
  }

  function renderTaxHistory() {
    var box = $('taxVersionHistory');
    box.textContent = '';
    var list = currentTaxVersions.slice(0, 20);
    list.forEach(function (v, i) {
      var older = currentTaxVersions[i + 1];
      box.appendChild(el('details', { class: 'tax-version' },
        el('summary', { text: 'v' + v.number + ' · ' + (v.approved ? 'Aprobada' : 'Borrador') + ' · ' + (v.reason || '') + ' · ' + (v.created_at ? App.formatLima(v.created_at) : '') }),
        el('div', { class: 'small', text: versionDiff(v, older) }),
        el('div', { class: 'small muted mono', text: 'SHA-256: ' + (v.snapshot_hash || '') })));
    });
    var decl = currentPresentedPdt;
    box.appendChild(el('p', { class: 'small', text: 'Declaración seleccionada: ' + ((decl && decl.num_orden) || 'sin importar') + ' · ' +
      currentTaxPayments.length + ' pago(s) persistido(s). La selección prioriza fecha y orden de las constancias importadas; confirme la eficacia de rectificatorias en SUNAT.' }));
    currentTaxPayments.forEach(function (pay) {
      box.appendChild(el('div', { class: 'tax-payment small' },
        el('span', { text: 'Pago ' + pay.order_number + ' · ' + pay.tax_code + ' · S/ ' + cents2(pay.amount_cents) +
          ' · Declaración: ' + (pay.declaration_order || 'sin asignar') }),
        el('button', { type: 'button', class: 'btn btn-sm', text: 'Asignar a declaración seleccionada', disabled: !decl || closed(),
          onclick: function () { linkPayment(pay); } })));
    });
    var ind = $('taxStatusIndicator');
    var nv = newestVersion();
    if (taxDraftDirty) { ind.textContent = 'Cambios sin guardar'; ind.className = 'tone-warning'; }
    else { ind.textContent = nv ? (nv.approved ? 'Aprobada v' : 'Borrador v') + nv.number : '—'; ind.className = nv && nv.approved ? 'tone-ok' : ''; }
    App.updateWorkContext();
  }

  function linkPayment(pay) {
    var decl = currentPresentedPdt;
    if (!decl) return;
    var reason = window.prompt('Se asignará el importe completo del pago ' + pay.order_number + ' (' + pay.tax_code + ') a la declaración ' +
      decl.num_orden + '. No asigne pagos ya descontados en las casillas 185/317. Motivo de asignación:');
    if (!reason || !reason.trim()) return;
    var ok = taxRequestGuard();
    return postJSON('/api/taxes/payment-link', {
      period: taxViewedPeriod, order_number: pay.order_number, tax_code: pay.tax_code, declaration_order: decl.num_orden, reason: reason.trim(),
    }).then(function (r) {
      if (!ok()) return;
      if (!succeeded(r)) throw failure(r, 'No se pudo asignar el pago');
      return loadTaxRecords().then(reconcile);
    }).catch(function (err) { if (ok()) App.notifyError('Asignación de pago', errorText(err, 'No se pudo asignar el pago')); });
  }

  function saveTaxVersion(approved) {
    var nv = newestVersion();
    if (!currentPreliminar || !nv || closed()) return Promise.resolve();
    if (approved && taxDraftDirty) {
      return App.notifyWarning('Cambios sin guardar', 'Guarde primero el borrador; se aprueba la versión persistida.');
    }
    var reason = window.prompt(approved ? 'Motivo de aprobación de la versión guardada:' : 'Motivo de esta versión y de sus ajustes:');
    if (!reason || !reason.trim()) return Promise.resolve();
    cancelRecalculation();
    var ok = taxRequestGuard();
    return postJSON('/api/taxes/version', {
      preliminar: currentPreliminar, expected_version: nv.number, approved: !!approved, reason: reason.trim(),
    }).then(function (r) {
      if (!ok()) return;
      if (!succeeded(r)) throw failure(r, 'No se pudo guardar la versión');
      currentPreliminar = r.data.preliminar || currentPreliminar;
      taxDraftDirty = false;
      renderTaxTable();
      var number = r.data.version && r.data.version.number;
      var rer = window.QuorvaneRERPanel;
      return Promise.all([loadTaxRecords(), rer ? rer.loadClosure() : null]).then(function () {
        return App.notifySuccess(approved ? 'Liquidación aprobada' : 'Versión guardada', 'Versión ' + number + '.');
      });
    }).catch(function (err) { if (ok()) App.notifyError('Liquidación 621', errorText(err, 'No se pudo guardar la versión')); });
  }

  function regenerateTaxVersion() {
    if (closed()) return Promise.resolve();
    var reason = window.prompt('Se creará una nueva versión desde RCE y RVIE descargados del mismo periodo; no se copiarán los ajustes manuales. Motivo:');
    if (!reason || !reason.trim()) return Promise.resolve();
    cancelRecalculation();
    var nv = newestVersion();
    var ok = taxRequestGuard();
    return postJSON('/api/taxes/preliminar', {
      period: taxViewedPeriod, regenerate: true, expected_version: nv ? nv.number : 0, reason: reason.trim(),
    }).then(function (r) {
      if (!ok()) return;
      if (!succeeded(r)) throw failure(r, 'No se pudo regenerar la liquidación');
      currentPreliminar = r.data.preliminar || r.data;
      taxDraftDirty = false;
      renderTaxTable();
      var rer = window.QuorvaneRERPanel;
      return Promise.all([loadTaxRecords(), rer ? rer.loadClosure() : null]).then(function () {
        return App.notifySuccess('Nueva versión generada', 'Las versiones anteriores siguen en el historial. Revise y apruebe el nuevo borrador.');
      });
    }).catch(function (err) { if (ok()) App.notifyError('Regeneración 621', errorText(err, 'No se pudo regenerar la liquidación')); });
  }

  // -------------------------------------------------------------------------
  // Declarations and payments

  function round(v) { return Math.round(Number(v || 0)); }

  function handleUploadPdtPdf(file) {
    if (!file || !currentPreliminar) return Promise.resolve();
    var ok = taxRequestGuard();
    App.notifyInfo('Analizando PDF', 'Extrayendo casillas de la declaración anterior…');
    var form = new FormData();
    form.append('file', file);
    return postForm('/api/taxes/upload-pdt', form).then(function (r) {
      if (!ok()) return;
      if (!succeeded(r)) throw failure(r, 'No se pudo procesar el archivo PDF');
      var pdt = r.data.pdt;
      if (!pdt || !pdt.casillas) throw fail('No se extrajeron casillas del archivo');
      if (pdt.periodo_raw !== currentPreliminar.periodo_previo) throw fail('El PDF debe ser del periodo anterior a la liquidación');
      var c = function (k) { return Number(pdt.casillas[k] || 0); };
      var p = currentPreliminar;
      p.saldo_favor_ant_igv = c('184') < 0 ? round(-c('184')) : 0;
      p.saldo_percep_ant = round(Math.abs(c('164')));
      p.saldo_retenc_ant = round(Math.abs(c('165')));
      p.saldo_favor_ant_renta = c('304') < 0 ? round(-c('304')) : 0;
      p.saldos_de_previo = true;
      taxDraftDirty = true;
      renderTaxTable();
      renderTaxHistory();
      recalculateTaxClientSide();
      return App.notifySuccess('Saldos Actualizados', 'Se extrajeron correctamente los saldos del PDT ' + pdt.periodo_raw + '.');
    }).catch(function (err) { if (ok()) App.notifyError('Error PDT PDF', errorText(err, 'No se pudo procesar el archivo PDF')); });
  }

  function uploadPresented(file) {
    if (!file) return Promise.resolve();
    var ok = taxRequestGuard();
    var form = new FormData();
    form.append('file', file);
    form.append('purpose', 'presented');
    form.append('period', taxViewedPeriod);
    return postForm('/api/taxes/upload-pdt', form).then(function (r) {
      if (!ok()) return;
      if (!succeeded(r)) throw failure(r, 'No se pudo archivar la declaración');
      currentPresentedPdt = r.data.pdt || currentPresentedPdt;
      if (r.data.closure) setClosure(r.data.closure);
      return loadTaxRecords().then(function () {
        var d = currentPresentedPdt || {};
        return App.notifySuccess('FV 621 archivado', 'Declaración ' + d.num_orden + ' del periodo ' + d.periodo_raw + '.');
      }).then(reconcile);
    }).catch(function (err) { if (ok()) App.notifyError('FV 621 presentado', errorText(err, 'No se pudo archivar la declaración')); });
  }

  function uploadPayments(files) {
    files = Array.prototype.slice.call(files || []);
    if (!files.length) return Promise.resolve();
    var ok = taxRequestGuard();
    var chain = Promise.resolve();
    files.forEach(function (file) {
      chain = chain.then(function () {
        if (!ok()) return;
        var form = new FormData();
        form.append('file', file);
        form.append('period', taxViewedPeriod);
        return postForm('/api/taxes/upload-payment', form).then(function (r) {
          if (!succeeded(r)) throw failure(r, 'No se pudo archivar la constancia');
          var pay = r.data.payment;
          if (pay && !currentTaxPayments.some(function (x) { return x.order_number === pay.order_number && x.tax_code === pay.tax_code; })) {
            currentTaxPayments.push(pay);
          }
        });
      });
    });
    return chain.then(function () {
      if (!ok()) return;
      return App.notifySuccess('Pagos archivados', files.length + ' constancia(s) incorporada(s) para conciliación.')
        .then(loadTaxRecords).then(reconcile);
    }).catch(function (err) { if (ok()) App.notifyError('Constancias de pago', errorText(err, 'No se pudo archivar la constancia')); });
  }

  function reconcile() {
    if (!currentPresentedPdt) return Promise.resolve();
    var ok = taxRequestGuard();
    return postJSON('/api/taxes/reconcile', { period: taxViewedPeriod }).then(function (r) {
      if (!ok()) return;
      if (!succeeded(r)) throw failure(r, 'No se pudo conciliar');
      if (r.data.closure) setClosure(r.data.closure);
      var rec = r.data.reconciliation || {};
      if (rec.completed) {
        var taxes = (rec.taxes || []).map(function (t) { return t.tax_code + ': ' + t.status; }).join(' · ');
        return App.notifySuccess('Declaración conciliada', taxes || 'Sin deuda pendiente.');
      }
      return App.notifyWarning('Conciliación pendiente', 'Faltan pagos o existe una diferencia.');
    }).catch(function (err) { if (ok()) App.notifyError('Conciliación 621', errorText(err, 'No se pudo conciliar')); });
  }

  // -------------------------------------------------------------------------
  // Exports

  function exportFile(kind) {
    if (!currentPreliminar) return Promise.resolve();
    var excel = kind === 'excel';
    return App.apiFetch('/api/taxes/export/' + kind, { method: 'POST', body: { preliminar: currentPreliminar }, pending: false }).then(function (res) {
      if (!res.ok) throw fail('Error en servidor: ' + res.status);
      return res.blob().then(function (blob) {
        Kit.saveBlob(blob, 'PRELIMINAR_0621_' + (currentPreliminar.periodo_raw || 'PERIODO') + (excel ? '.xlsx' : '.pdf'));
        return excel ? App.notifySuccess('Excel Generado', 'Se descargó el reporte Preliminar de Impuestos en Excel.')
          : App.notifySuccess('PDF Generado', 'Se descargó el reporte Preliminar de Impuestos en PDF.');
      });
    }).catch(function (err) { return App.notifyError('Error de Exportación', errorText(err, 'Error en servidor: 0')); });
  }

  function sendWhatsApp() {
    if (!currentPreliminar) return Promise.resolve();
    return postJSON('/api/taxes/whatsapp', { preliminar: currentPreliminar }).then(function (r) {
      if (!r.ok) throw failure(r, 'No se pudo generar el mensaje de WhatsApp');
      var s = r.data.summary;
      if (!r.data.success || !s) return App.notifyError('WhatsApp', 'Respuesta inválida');
      var line = new Array(31).join('─');
      return App.showAlertDialog('Enviar Resumen por WhatsApp', 'Se enviará el siguiente mensaje a (+' + (s.telefono || 'cliente') + '):\n' +
        line + '\n' + s.mensaje + '\n' + line + '\n¿Deseas abrir WhatsApp?', 'question', 'Abrir WhatsApp', true, 'Cancelar').then(function (go) {
        if (go && s.url) window.open(s.url, '_blank', 'noopener');
      });
    }).catch(function (err) { return App.notifyError('WhatsApp', errorText(err, 'No se pudo generar el mensaje de WhatsApp')); });
  }

  // -------------------------------------------------------------------------
  // Closure state shared with the RER panel

  function setClosure(c) {
    currentRERClosure = c || null;
    applyLocks();
    renderTaxHistory();
    if (window.QuorvaneRERPanel) window.QuorvaneRERPanel.render();
  }

  function resetCompanyWorkspace() {
    forgetPeriod();
    cancelRecalculation();
    taxDraftDirty = false;
    taxViewedPeriod = '';
    taxLoadGeneration++;
    ['tbodyTaxIgv', 'tbodyTaxRenta', 'tbodyTaxProrrata', 'taxVersionHistory'].forEach(function (id) { if ($(id)) $(id).textContent = ''; });
    if (window.QuorvaneRERPanel) window.QuorvaneRERPanel.clear();
  }

  function workContext() {
    var nv = newestVersion();
    if (taxDraftDirty) return { module: 'Liquidación de impuestos', period: taxViewedPeriod, status: 'Cambios sin guardar', detail: 'Usa Guardar versión para conservar los ajustes' };
    if (nv) {
      return {
        module: 'Liquidación de impuestos', period: taxViewedPeriod, status: (nv.approved ? 'Aprobada' : 'Guardado') + ' · v' + nv.number,
        detail: nv.created_at ? App.formatLima(nv.created_at) : '',
        action: el('button', { type: 'button', class: 'btn btn-sm btn-ghost', id: 'wcTaxHistory', text: 'Historial', onclick: function () {
          var h = $('taxHistorySection');
          h.open = true;
          h.scrollIntoView({ block: 'start' });
        } }),
      };
    }
    return { module: 'Liquidación de impuestos', period: taxViewedPeriod, status: 'Sin liquidación guardada', detail: 'Selecciona el período para consultar' };
  }

  function bind() {
    var on = function (id, fn) { $(id).addEventListener('click', fn); };
    on('btnTaxRefresh', function () { openTaxLiquidationPage(); });
    $('taxPeriodPicker').addEventListener('change', function () { openTaxLiquidationPage(); });
    on('btnTaxSaveVersion', function () { saveTaxVersion(false); });
    on('btnTaxApproveVersion', function () { saveTaxVersion(true); });
    on('btnTaxRegenerate', regenerateTaxVersion);
    on('btnTaxUploadPdtTrigger', function () { $('fileTaxPdtUpload').click(); });
    on('btnTaxPresentedPdt', function () { $('fileTaxPresentedPdt').click(); });
    on('btnTaxPayment', function () { $('fileTaxPayment').click(); });
    $('fileTaxPdtUpload').addEventListener('change', function (e) { var f = e.target.files[0]; e.target.value = ''; handleUploadPdtPdf(f); });
    $('fileTaxPresentedPdt').addEventListener('change', function (e) { var f = e.target.files[0]; e.target.value = ''; uploadPresented(f); });
    $('fileTaxPayment').addEventListener('change', function (e) { var f = Array.prototype.slice.call(e.target.files); e.target.value = ''; uploadPayments(f); });
    on('btnTaxRecargarSaldos', function () { if (currentPreliminar) loadTaxPreliminar(); else openTaxLiquidationPage(); });
    on('btnTaxExportExcel', function () { exportFile('excel'); });
    on('btnTaxExportPDF', function () { exportFile('pdf'); });
    on('btnTaxWhatsApp', sendWhatsApp);
    on('btnTaxApplyProrrata', applyProrrataWorksheet);
    $('taxProrrataStart').addEventListener('change', renderProrrataWorksheet);
    window.addEventListener('quorvane:view-changed', function (e) {
      if (e.detail && e.detail.viewId === 'viewTaxLiquidacion' && !opening) {
        opening = true;
        openTaxLiquidationPage().finally(function () { opening = false; });
      }
    });
    App.registerWorkContext('viewTaxLiquidacion', workContext);
  }
  var opening = false;

  window.QuorvaneLiquidacion = {
    open: function (opts) {
      opening = true;
      return openTaxLiquidationPage(opts).finally(function () { opening = false; });
    },
    hasUnsavedChanges: function () { return taxDraftDirty; },
    resetCompanyWorkspace: resetCompanyWorkspace,
    getPeriod: function () { return taxViewedPeriod; },
    getClosure: function () { return currentRERClosure; },
    setClosure: setClosure,
    setLimits: function (l) { currentRERLimits = l; },
    getLimits: function () { return currentRERLimits; },
    isClosed: closed,
    requestGuard: taxRequestGuard,
    getPreliminar: function () { return currentPreliminar; },
    reloadRecords: loadTaxRecords,
  };

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', bind);
  else setTimeout(bind, 0);
})();

// ---------------------------------------------------------------------------
// RER dossier panel of the tax screen: the month's checklist, annual
// limits, evidence, audit history, SIRE status, RCE registration, closing,
// and the dossier ZIP's export and verification.
(function () {
  'use strict';
  var App = window.QuorvaneApp;
  var $ = function (id) { return document.getElementById(id); };
  var Kit = window.QuorvaneKit;
  var el = Kit.el;
  var Tax = function () { return window.QuorvaneLiquidacion; };
  var MAX_BUNDLE = 100 * 1024 * 1024;

  function fail(message) { return new Error(message); }
  function errorText(err, fallback) { return (err && err.message) || fallback; }
  function closure() { return Tax().getClosure(); }
  function isClosed() { return Tax().isClosed(); }
  function period() { return Tax().getPeriod(); }
  function succeeded(r) { return r.ok && r.data.success !== false; }
  function send(url, body, method) {
    return App.apiFetch(url, { method: method || 'POST', body: body }).then(App.readJSON);
  }
  function get(url) { return App.apiFetch(url, { noCache: true }).then(App.readJSON); }
  function solesText(cents) { return 'S/ ' + Kit.centsAmount(cents); }
  function spaced(s) { return String(s || '').replace(/_/g, ' '); }

  function checklistMessage(text, isError) {
    var body = $('tbodyRERClosure');
    body.textContent = '';
    body.appendChild(el('tr', null, el('td', { colspan: 5, class: isError ? 'tax-error' : 'muted', text: text })));
  }

  function loadClosure() {
    var ok = Tax().requestGuard();
    checklistMessage('Cargando expediente RER…', false);
    return send('/api/rer/closure', { period: period() }).then(function (r) {
      if (!ok()) return;
      if (!succeeded(r)) throw fail(r.data.error || 'No se pudo cargar el expediente RER');
      Tax().setClosure(r.data.closure || null);
    }).catch(function (err) {
      if (ok()) checklistMessage(errorText(err, 'No se pudo cargar el expediente RER'), true);
    });
  }

  function render() {
    var c = closure();
    if (!c) return;
    var shut = isClosed();
    $('rerClosureBadge').textContent = spaced(c.status);
    $('rerClosureBadge').className = 'badge rer-' + String(c.status || '').toLowerCase();
    $('rerClosureProgress').textContent = c.required_done + ' de ' + c.required_total + ' obligaciones obligatorias completas · versión ' + c.version;
    var body = $('tbodyRERClosure');
    body.textContent = '';
    (c.obligations || []).forEach(function (o) { body.appendChild(obligationRow(o, shut)); });
    $('btnRERClosePeriod').disabled = c.status !== 'LISTO_PARA_CERRAR';
    if ($('rerAuditDetails').open) loadEvents();
  }

  function obligationRow(o, shut) {
    var conditional = !o.required;
    var name = el('td', null, el('div', { text: o.name || o.code }),
      el('div', { class: 'muted small', text: o.code + (o.required ? ' · obligatoria' : ' · condicional') + (o.evidence_hash ? ' · evidencia archivada' : '') }));
    var applies;
    if (conditional) {
      applies = el('select', { class: 'input input-sm rer-applicable', disabled: shut, 'aria-label': 'Aplica ' + o.code },
        el('option', { value: '', text: 'Definir' }), el('option', { value: 'true', text: 'Sí' }), el('option', { value: 'false', text: 'No' }));
      applies.value = o.applicable === true ? 'true' : o.applicable === false ? 'false' : '';
    } else {
      applies = el('span', { class: 'tag', text: 'Sí' });
    }
    var status = el('select', { class: 'input input-sm rer-status', disabled: shut || !conditional, 'aria-label': 'Estado ' + o.code });
    var fillStatus = function () {
      status.textContent = '';
      if (conditional && applies.value === 'false') {
        status.appendChild(el('option', { value: 'NO_APLICA', text: 'No aplica' }));
      } else {
        [['PENDIENTE', 'PENDIENTE'], ['EN_PROCESO', 'EN PROCESO'], ['COMPLETADO', 'COMPLETADO']].forEach(function (s) {
          status.appendChild(el('option', { value: s[0], text: s[1] }));
        });
        status.value = o.status === 'NO_APLICA' ? 'PENDIENTE' : (o.status || 'PENDIENTE');
      }
    };
    fillStatus();
    if (conditional) applies.addEventListener('change', fillStatus);
    var ref = el('input', { class: 'input input-sm rer-reference', placeholder: 'N° orden, ticket, constancia…', value: o.reference || '', disabled: shut, 'aria-label': 'Referencia ' + o.code });
    var action = o.required ? el('span', { class: 'muted small', text: 'Flujo verificado' })
      : el('button', { type: 'button', class: 'btn btn-sm', text: 'Guardar revisión', disabled: shut,
        onclick: function () { updateRERObligation(o, applies.value, status.value, ref.value); } });
    return el('tr', { dataset: { code: o.code } }, name, el('td', null, applies), el('td', null, status), el('td', null, ref), el('td', null, action));
  }

  function updateRERObligation(o, applicable, status, reference) {
    if (isClosed()) return Promise.resolve();
    if (applicable === '') return App.notifyWarning('Aplicabilidad pendiente', 'Indique si la obligación aplica a la empresa.');
    if (applicable === 'false') status = 'NO_APLICA';
    var notes = window.prompt('Motivo de la revisión o de la no aplicabilidad:');
    if (notes === null) return Promise.resolve();
    notes = notes.trim();
    if (!notes && (status === 'COMPLETADO' || status === 'NO_APLICA')) return Promise.resolve();
    var ok = Tax().requestGuard();
    return send('/api/rer/obligation', {
      period: period(), code: o.code, status: status, applicable: applicable === 'true', reference: reference.trim(), notes: notes, version: closure().version,
    }, 'PUT').then(function (r) {
      if (!ok()) return;
      if (!succeeded(r)) throw fail(r.data.error || 'No se pudo guardar la obligación');
      Tax().setClosure(r.data.closure || closure());
      return App.notifySuccess('Expediente actualizado', 'La obligación se guardó con trazabilidad.');
    }).catch(function (err) { if (ok()) App.notifyError('Expediente RER', errorText(err, 'No se pudo guardar la obligación')); });
  }

  // -------------------------------------------------------------------------
  // Limits

  function loadLimits() {
    var ok = Tax().requestGuard();
    return get('/api/rer/limits?period=' + encodeURIComponent(period())).then(function (r) {
      if (!ok()) return;
      if (!succeeded(r)) throw fail(r.data.error || 'No se pudieron cargar los límites');
      applyLimits(r.data.limits || null, true);
    }).catch(function (err) {
      if (ok()) $('rerLimitsSummary').textContent = errorText(err, 'No se pudieron cargar los límites');
    });
  }
  function applyLimits(l, fill) {
    Tax().setLimits(l);
    if (!l) { $('rerLimitsSummary').textContent = ''; return; }
    var m = l.current_month;
    if (fill && m) {
      $('rerLimitSales').value = Kit.centsPlain(m.sales_cents);
      $('rerLimitPurchases').value = Kit.centsPlain(m.purchases_cents);
      $('rerLimitAssets').value = Kit.centsPlain(m.fixed_assets_cents);
      $('rerLimitWorkers').value = String(m.workers_per_shift || 0);
      $('rerLimitExcluded').value = m.excluded_activity === true ? 'SI' : m.excluded_activity === false ? 'NO' : '';
    }
    var text = spaced(l.level) + ' · Ventas ' + solesText(l.sales_cents) + ' · Compras ' + solesText(l.purchases_cents) +
      ' · Activos ' + solesText(l.fixed_assets_cents) + ' · Máx. trabajadores ' + (l.max_workers_per_shift || 0);
    if (l.reasons && l.reasons.length) text += ' · ' + l.reasons.join('; ');
    if (l.missing_months && l.missing_months.length) text += ' · Meses ausentes: ' + l.missing_months.join(', ');
    $('rerLimitsSummary').textContent = text;
  }
  function saveLimits() {
    if (isClosed()) return Promise.resolve();
    var ids = ['rerLimitSales', 'rerLimitPurchases', 'rerLimitAssets', 'rerLimitWorkers'];
    var values = ids.map(function (id) { return $(id).value.trim(); });
    var excluded = $('rerLimitExcluded').value;
    if (values.some(function (v) { return v === '' || !isFinite(Number(v)); }) || (excluded !== 'SI' && excluded !== 'NO')) {
      return App.notifyWarning('Datos incompletos', 'Complete todos los importes (incluso cero), trabajadores y actividad. No se asumen valores vacíos.');
    }
    var reference = window.prompt('Referencia del sustento de ingresos, adquisiciones sin activos fijos, activos computables y personal:');
    if (!reference || !reference.trim()) return Promise.resolve();
    var cents = function (v) { return Math.max(0, Math.round(Number(v) * 100)); };
    var ok = Tax().requestGuard();
    return send('/api/rer/limits', {
      period: period(), sales_cents: cents(values[0]), purchases_cents: cents(values[1]), fixed_assets_cents: cents(values[2]),
      workers_per_shift: Math.max(0, Math.round(Number(values[3]))), excluded_activity: excluded === 'SI',
      source: 'REVISION_DOCUMENTAL', reference: reference.trim(),
    }, 'PUT').then(function (r) {
      if (!ok()) return;
      if (!succeeded(r)) throw fail(r.data.error || 'No se pudieron verificar los límites');
      applyLimits(r.data.limits || null, false);
      if (r.data.closure) Tax().setClosure(r.data.closure);
      return App.notifySuccess('Límites RER verificados', spaced(r.data.limits && r.data.limits.level));
    }).catch(function (err) { if (ok()) App.notifyError('Límites RER', errorText(err, 'No se pudieron verificar los límites')); });
  }

  // -------------------------------------------------------------------------
  // Evidence, audit, export, verification

  function uploadEvidence(file) {
    var c = closure();
    if (!file || !c || isClosed()) return Promise.resolve();
    var reference = window.prompt('Referencia de la evidencia:');
    if (reference === null) return Promise.resolve();
    var form = new FormData();
    form.append('file', file);
    form.append('period', c.period || period());
    form.append('version', String(c.version));
    form.append('code', $('rerEvidenceCode').value);
    form.append('reference', reference.trim());
    var ok = Tax().requestGuard();
    return App.apiFetch('/api/rer/evidence', { method: 'POST', body: form }).then(App.readJSON).then(function (r) {
      if (!ok()) return;
      if (!succeeded(r)) throw fail(r.data.error || 'No se pudo archivar la evidencia');
      Tax().setClosure(r.data.closure || closure());
      return App.notifySuccess('Evidencia archivada', 'Revise su contenido antes de completar la obligación.');
    }).catch(function (err) { if (ok()) App.notifyError('Evidencia RER', errorText(err, 'No se pudo archivar la evidencia')); });
  }

  function loadEvents() {
    var ok = Tax().requestGuard();
    return get('/api/rer/events?period=' + encodeURIComponent(period())).then(function (r) {
      if (!ok()) return;
      var box = $('rerAuditHistory');
      box.textContent = '';
      if (!succeeded(r)) { box.appendChild(el('p', { class: 'tax-error', text: r.data.error || 'No se pudo cargar el historial' })); return; }
      var events = r.data.events || [];
      if (!events.length) { box.appendChild(el('p', { class: 'muted', text: 'Sin eventos registrados.' })); return; }
      events.forEach(function (e) {
        box.appendChild(el('details', { class: 'tax-version' },
          el('summary', { text: [e.created_at, e.kind, e.actor].join(' · ') }),
          el('pre', { class: 'rer-payload', text: JSON.stringify(e.payload, null, 2) })));
      });
    });
  }

  function exportBundle() {
    var c = closure();
    if (!c) return Promise.resolve();
    var ok = Tax().requestGuard();
    var company = App.getActiveCompany();
    return App.apiFetch('/api/rer/export', { method: 'POST', body: { period: period(), version: c.version } }).then(function (res) {
      if (!res.ok) return App.readJSON(res).then(function (r) { throw fail(r.data.error || 'No se pudo generar el expediente'); });
      var complete = res.headers.get('X-Expediente-Completo') === 'true';
      return res.blob().then(function (blob) {
        if (!ok()) return;
        Kit.saveBlob(blob, 'RER_' + (company ? company.ruc : '') + '_' + period() + '.zip');
        return loadClosure().then(function () {
          return complete ? App.notifySuccess('Expediente generado', 'El ZIP incluye evidencias y manifiesto verificado.')
            : App.notifyWarning('Expediente parcial', 'El ZIP es válido, pero todavía hay obligaciones o una liquidación por aprobar.');
        });
      });
    }).catch(function (err) { if (ok()) App.notifyError('Expediente ZIP', errorText(err, 'No se pudo generar el expediente')); });
  }

  function verifyBundle(file) {
    if (!file) return Promise.resolve();
    if (file.size > MAX_BUNDLE) return App.notifyError('Verificación ZIP', 'El ZIP supera el límite de 100 MB.');
    return App.apiFetch('/api/rer/verify-bundle', { method: 'POST', body: file, contentType: 'application/zip' }).then(App.readJSON).then(function (r) {
      if (!succeeded(r)) throw fail(r.data.error || 'ZIP no válido');
      return App.notifySuccess('ZIP íntegro · ' + ((r.data.manifest && r.data.manifest.period) || ''), r.data.message || '');
    }).catch(function (err) { return App.notifyError('Verificación ZIP', errorText(err, 'ZIP no válido')); });
  }

  // -------------------------------------------------------------------------
  // SIRE status, RCE registration, closing

  function syncSIREStatus() {
    var btn = $('btnSyncSIREStatus');
    btn.disabled = true;
    var ok = Tax().requestGuard();
    return send('/api/sire/period-status', { period: period() }).then(function (r) {
      if (!ok()) return;
      if (!succeeded(r)) throw fail(r.data.error || 'No se pudo consultar SUNAT');
      if (r.data.closure) Tax().setClosure(r.data.closure);
      var lines = (r.data.statuses || []).map(function (s) { return s.book + ': ' + (s.description || s.status_code); }).join(' · ');
      return App.notifySuccess('Estado SIRE verificado', lines || 'La evidencia oficial quedó archivada.');
    }).catch(function (err) { if (ok()) App.notifyError('Consulta SIRE', errorText(err, 'No se pudo consultar SUNAT')); })
      .finally(function () { btn.disabled = isClosed(); });
  }

  function registerRCE() {
    if (isClosed()) return Promise.resolve();
    var phrase = 'REGISTRAR RCE ' + period();
    var typed = window.prompt('Esta operación registra el RCE en SUNAT. Escribe exactamente:\n\n' + phrase);
    if (typed === null) return Promise.resolve();
    if (typed.trim() !== phrase) return App.notifyWarning('Operación cancelada', 'La frase de confirmación no coincide.');
    var ok = Tax().requestGuard();
    return send('/api/sire/rce/register-preliminary', { period: period(), confirmation: typed.trim() }).then(function (r) {
      if (!ok()) return;
      if (!succeeded(r)) throw fail(r.data.error || 'No se pudo registrar el RCE');
      if (r.data.closure) Tax().setClosure(r.data.closure);
      var ticket = r.data.result && r.data.result.ticket;
      var text = ticket ? 'Ticket ' + ticket + '. Consulte el estado SIRE.' : 'SUNAT recibió la solicitud. Consulte el estado antes de repetir.';
      if (r.data.warning) text += '\n\n' + r.data.warning;
      return App.notifySuccess('RCE enviado a registro', text);
    }).catch(function (err) { if (ok()) App.notifyError('Registro RCE', errorText(err, 'No se pudo registrar el RCE')); });
  }

  function closePeriod() {
    var c = closure();
    if (!c || c.status !== 'LISTO_PARA_CERRAR') return Promise.resolve();
    var ok = Tax().requestGuard();
    return send('/api/rer/close', { period: period(), version: c.version }).then(function (r) {
      if (!ok()) return;
      if (!succeeded(r)) throw fail(r.data.error || 'No se pudo cerrar el periodo');
      Tax().setClosure(r.data.closure || closure());
      return App.notifySuccess('Periodo RER cerrado', 'El expediente quedó bloqueado para preservar su trazabilidad.');
    }).catch(function (err) { if (ok()) App.notifyError('Cierre RER', errorText(err, 'No se pudo cerrar el periodo')); });
  }

  function applyLocks(shut) {
    ['btnREREvidence', 'btnSaveRERLimits', 'btnSyncSIREStatus', 'btnRegisterRCE', 'rerLimitSales', 'rerLimitPurchases',
      'rerLimitAssets', 'rerLimitWorkers', 'rerLimitExcluded', 'rerEvidenceCode'].forEach(function (id) { $(id).disabled = shut; });
  }

  function clear() {
    ['tbodyRERClosure', 'rerAuditHistory', 'rerLimitsSummary', 'rerClosureProgress'].forEach(function (id) { $(id).textContent = ''; });
    $('rerClosureBadge').textContent = '—';
    $('rerClosureBadge').className = 'badge';
  }

  function bind() {
    if (!$('rerPanel')) return;
    $('btnSaveRERLimits').addEventListener('click', saveLimits);
    $('btnREREvidence').addEventListener('click', function () { $('fileREREvidence').click(); });
    $('fileREREvidence').addEventListener('change', function (e) { var f = e.target.files[0]; e.target.value = ''; uploadEvidence(f); });
    $('btnRERExport').addEventListener('click', exportBundle);
    $('btnRERVerify').addEventListener('click', function () { $('fileRERVerify').click(); });
    $('fileRERVerify').addEventListener('change', function (e) { var f = e.target.files[0]; e.target.value = ''; verifyBundle(f); });
    $('btnSyncSIREStatus').addEventListener('click', syncSIREStatus);
    $('btnRegisterRCE').addEventListener('click', registerRCE);
    $('btnRERClosePeriod').addEventListener('click', closePeriod);
    $('rerAuditDetails').addEventListener('toggle', function () { if ($('rerAuditDetails').open) loadEvents(); });
  }

  window.QuorvaneRERPanel = {
    loadClosure: loadClosure, loadLimits: loadLimits, render: render, applyLocks: applyLocks, clear: clear,
  };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', bind);
  else setTimeout(bind, 0);
})();
