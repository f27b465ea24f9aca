// Lobby (viewEmpresas): the tax period, the companies table with its
// filters, sorting and declaration states, the row and state menus, the
// hover card, the kanban and calendar boards, and the settings menu's
// actions (open, edit, token, batch, verify, calendar, delete). The shell owns the company state and the
// active company; it hands both to the lobby when it starts.
(function () {
  'use strict';
  var App = window.QuorvaneApp, Kit = window.QuorvaneKit, el = Kit.el, $ = Kit.$, apiJSON = Kit.apiJSON;
  var state = null;  // the shell's company state: companies, selectedId, activeCompany, context
  var shell = null;  // the shell's operations on the active company and the menu

  // ---------------------------------------------------------------------
  // Periods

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
      sel.appendChild(el('option', { value: val, text: Kit.monthShort(d.getMonth() + 1) + '-' + d.getFullYear() }));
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

  // Complete credentials that SUNAT has not refused.
  function connected(c) { return c.estado_token === 2 && !c.sol_rechazada; }

  function visibleCompanies() {
    var pins = shell.pinnedIds();
    var list = state.companies.filter(function (c) {
      if (lobby.filter === 'fav') return pins.indexOf(c.id) >= 0;
      if (lobby.filter === 'on') return connected(c);
      if (lobby.filter === 'off') return !connected(c);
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

  // What the table was last drawn from, and its first row then. The list is
  // asked again while SUNAT's due dates arrive: an answer that changes
  // nothing keeps the rows, so a click pressed on a row as the answer comes
  // is not lost with the row it was pressed on (nor a hover card left open).
  var drawn = { key: '', first: null };

  function renderEmpresasTable() {
    var body = $('empresasBody');
    var rows = visibleCompanies();
    var pins = shell.pinnedIds();
    var today = new Date();
    var key = JSON.stringify([rows, state.companies.length, state.selectedId, pins, Array.from(lobby.checked), today.toDateString()]);
    if (key === drawn.key && body.firstChild && body.firstChild === drawn.first) {
      Kit.emit('companies-updated', { companies: state.companies, activeCompany: state.activeCompany, selectedId: state.selectedId });
      return;
    }
    body.textContent = '';
    $('empresasCount').textContent = rows.length + ' de ' + state.companies.length + ' empresa(s)';
    $('welcomeCanvas').hidden = state.companies.length > 0;
    if (!rows.length) {
      body.appendChild(el('tr', { class: 'empty-row' }, el('td', { colspan: 6, text: state.companies.length ? 'Sin resultados en esta vista.' : 'Aún no tienes empresas registradas.' })));
    }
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
        el('td', { class: 'col-ruc' }, el('span', { class: 'ini ini-' + App.initialColor(c.razon_social), text: App.companyInitial(c.razon_social, c.ruc) }), ' ', c.ruc),
        el('td', { class: 'col-sunat' }, c.sol_rechazada
          ? el('span', { class: 'conn bad', title: 'SUNAT rechazó las credenciales SOL de esta empresa. Corríjalas en «Credenciales SUNAT».', text: 'Clave SOL rechazada' })
          : el('span', { class: 'conn ' + (connected(c) ? 'on' : 'off'), text: connected(c) ? 'Conectado' : 'No conectado' })),
        el('td', { class: 'col-date' + (st.cls === 'alert' ? ' alert' : ''), title: tip, text: c.vence_pdt || c.vence_sire || '—' }),
        el('td', { class: 'col-state' }, stateBtn));
      tr.addEventListener('click', function (e) {
        if (e.target.closest('button,input')) return;
        App.setSelectedCompanyId(c.id);
      });
      tr.addEventListener('dblclick', function (e) { if (!e.target.closest('button,input')) App.selectCompany(c.id, defaultYear(c)); });
      tr.addEventListener('contextmenu', function (e) { e.preventDefault(); App.setSelectedCompanyId(c.id); openRowMenu(c, e.clientX, e.clientY); });
      nameBtn.addEventListener('click', function () { App.selectCompany(c.id, defaultYear(c)); });
      nameBtn.addEventListener('mouseenter', function () { showHoverCard(c, nameBtn); });
      nameBtn.addEventListener('mouseleave', hideHoverCard);
      openBtn.addEventListener('click', function () { App.selectCompany(c.id, defaultYear(c)); });
      peekBtn.addEventListener('click', function () { if (window.QuorvaneCorlix) window.QuorvaneCorlix.openCompanyPeek(c.id); });
      star.addEventListener('click', function () { if (window.QuorvaneFavorites) window.QuorvaneFavorites.toggle(c.id); renderEmpresasTable(); });
      stateBtn.addEventListener('click', function (e) { App.setSelectedCompanyId(c.id, true); var r = stateBtn.getBoundingClientRect(); openStateMenu(c, r.left, r.bottom + 4); e.stopPropagation(); });
      check.addEventListener('change', function () {
        if (check.checked) lobby.checked.add(c.id); else lobby.checked.delete(c.id);
      });
      body.appendChild(tr);
    });
    drawn = { key: key, first: body.firstChild };
    Kit.emit('companies-updated', { companies: state.companies, activeCompany: state.activeCompany, selectedId: state.selectedId });
  }

  function openRowMenu(c, x, y) {
    var year = defaultYear(c);
    var years = (c.ejercicios && c.ejercicios.length) ? c.ejercicios : [{ ejercicio: c.ejercicio || year, plan_contable: c.plan_contable }];
    var list = el('div', { class: 'menu-fold', hidden: true });
    years.forEach(function (e) {
      var b = el('button', { type: 'button', role: 'menuitem', text: e.ejercicio + ' · ' + App.planLabel(e.plan_contable) + (e.ejercicio === year ? ' · Actual' : '') });
      b.addEventListener('click', function () { shell.closeMenu(); App.selectCompany(c.id, e.ejercicio); });
      list.appendChild(b);
    });
    App.openMenu(x, y, [
      { label: 'Abrir contabilidad (' + year + ')', run: function () { App.selectCompany(c.id, year); } },
      { label: 'Agregar ejercicio contable…', run: function () { window.QuorvaneCompanyDialog.openExercise(c); } },
      { label: 'Ver ejercicios contables (' + years.length + ')', keepOpen: true, run: function () { list.hidden = !list.hidden; } },
      { node: list },
      { label: 'Editar datos de empresa', run: function () { App.openModalEmpresa(true, c.id, 1); } },
      { label: 'Credenciales SUNAT', run: function () { App.openModalEmpresa(true, c.id, 2); } },
    ], c.razon_social);
  }

  function openStateMenu(c, x, y) {
    App.openMenu(x, y, [
      { label: 'Consultar estado en SUNAT', run: function () { verifyDeclarations(c); } },
      c.declarado
        ? { label: 'Marcar como Pendiente', run: function () { markDeclaration(c, false); } }
        : { label: 'Marcar como Presentado', run: function () { markDeclaration(c, true); } },
    ], c.razon_social);
  }

  function showHoverCard(c, anchor) {
    if (!$('floatingMenu').hidden) return;
    var card = $('hoverCard');
    var years = (c.ejercicios && c.ejercicios.length) ? c.ejercicios.map(function (e) { return e.ejercicio; }).join(', ') : String(c.ejercicio || 2026);
    var decl = c.declarado ? 'Presentado (' + (c.detalle_declaracion || 'Confirmado') + ')' : (c.detalle_declaracion || 'Pendiente de presentación');
    card.textContent = '';
    card.appendChild(el('strong', { text: c.razon_social }));
    [['RUC', c.ruc], ['Régimen', App.regimeLong(c.regimen)], ['Beneficio', App.benefitLong(c.regimen_beneficios)], ['Plan contable', App.planLabel(c.plan_contable)],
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
      if (!r.ok) { App.notifyError('Error al actualizar estado', r.data.error || 'No se pudo actualizar el estado'); return; }
      App.loadCompanies(false);
      App.notifySuccess('Estado actualizado', declared ? 'Marcado como Presentado para este período.' : 'Marcado como Pendiente.');
    });
  }

  function verifyDeclarations(c) {
    App.notifyInfo('Consultando en SUNAT', c ? 'Verificando estado de presentación en SUNAT SIRE…' : 'Verificando estado de declaraciones en SUNAT para las empresas conectadas…');
    return apiJSON('/api/companies/declaration-status', {
      method: 'POST', body: { action: 'verify_sunat', company_id: c ? c.id : 0, period: selectedPeriod() },
    }).then(function (r) {
      if (!r.ok) { App.notifyError('Consulta SUNAT', r.data.error || 'No se pudo consultar en SUNAT'); return; }
      App.loadCompanies(false);
      if (c) App.notifySuccess('Consulta SUNAT completada', r.data.detail || (r.data.declarado ? 'Declaración presentada en SUNAT.' : 'Aún figura pendiente en SUNAT.'));
      else {
        var summary = (r.data.verified || 0) + ' empresa(s) consultadas · ' + (r.data.presented_count || 0) + ' presentada(s).';
        var missed = Array.isArray(r.data.not_verified) ? r.data.not_verified : [];
        if (!missed.length) { App.notifySuccess('Verificación SUNAT completada', summary); return; }
        // Each company left out is named with SUNAT's reason: one never told would be tried again and again.
        var lines = missed.map(function (m) { return '• ' + m.razon_social + ' (RUC ' + m.ruc + '): ' + m.error; });
        if (missed.some(function (m) { return m.sol_rechazada; })) {
          lines.push('Las claves que SUNAT rechazó no se vuelven a enviar hasta que las corrija en «Editar datos de empresa».');
        }
        App.notifyWarning('Verificación SUNAT incompleta', summary + '\n' + missed.length + ' empresa(s) sin verificar:\n' + lines.join('\n'));
      }
    });
  }

  // ---------------------------------------------------------------------
  // Settings menu actions

  function selectedCompany() {
    return state.companies.filter(function (c) { return c.id === state.selectedId; })[0] || null;
  }
  function needSelected() {
    var c = selectedCompany();
    if (!c) App.notifyWarning('Seleccione una Empresa', 'Seleccione una empresa de la lista para continuar.');
    return c;
  }

  function generateCompanyToken() {
    var c = needSelected();
    if (!c) return Promise.resolve();
    var isActive = state.activeCompany && state.activeCompany.id === c.id;
    var guard = isActive ? Promise.resolve(true) : shell.workspaceMayChange(false);
    return guard.then(function (go) {
      if (!go) return;
      if (!isActive) shell.clearCompanyScreens();
      return apiJSON('/api/companies/token', { method: 'POST', body: { id: c.id } }).then(function (r) {
        if (!r.ok) { App.notifyError('Error al Generar Token', r.data.error || 'Error generando token en SUNAT'); return; }
        state.contextVersion = r.data.context_version || state.contextVersion;
        // SUNAT issued a token: the open company is connected, whatever it said before.
        if (isActive) shell.applyConnection({ sunat_connected: true });
        App.loadCompanies(false);
        App.notifySuccess('Token Generado con Éxito', r.data.message || '');
      });
    });
  }

  function deleteCompany() {
    var ids = Array.from(lobby.checked);
    if (!ids.length && state.selectedId) ids = [state.selectedId];
    if (!ids.length) { App.notifyWarning('Selección Requerida', 'Marque o seleccione al menos una empresa para eliminar.'); return Promise.resolve(); }
    return App.notifyConfirm('¿Eliminar empresa(s)?', 'Se eliminarán ' + ids.length + ' empresa(s) con sus datos. Esta acción no se puede deshacer.', 'Sí, eliminar', true).then(function (ok) {
      if (!ok) return;
      return apiJSON('/api/companies/delete-multiple', { method: 'POST', body: { ids: ids } }).then(function (r) {
        if (!r.ok) { App.notifyError('Error al Eliminar', r.data.error || 'No se pudo eliminar'); return; }
        lobby.checked.clear();
        state.selectedId = 0;
        ++state.contextEpoch;
        shell.clearActiveCompany();
        shell.clearCompanyScreens();
        App.switchView('viewEmpresas');
        App.loadCompanies(false);
        App.notifySuccess('Empresas Eliminadas', ids.length + ' empresa(s) eliminada(s).');
      });
    });
  }

  function refreshTaxCalendar() {
    var btn = $('btnRefreshCalendar');
    btn.disabled = true;
    var year = parseInt(selectedPeriod().slice(0, 4), 10) || new Date().getFullYear();
    return apiJSON('/api/tax-calendar/refresh', { method: 'POST', body: { year: year } }).then(function (r) {
      if (!r.ok) { App.notifyError('Error al actualizar cronograma', r.data.error || 'No se pudo actualizar el cronograma'); return; }
      App.loadCompanies(false);
      App.notifySuccess('Cronograma SUNAT actualizado', r.data.entries + ' fechas y ' + r.data.good_taxpayers + ' Buenos Contribuyentes cargados.');
    }).finally(function () { btn.disabled = false; });
  }

  function runLobbyAction(act) {
    var c;
    switch (act) {
      case 'open': c = needSelected(); if (c) App.selectCompany(c.id, defaultYear(c)); break;
      case 'edit': c = needSelected(); if (c) App.openModalEmpresa(true, c.id, 1); break;
      case 'token': generateCompanyToken(); break;
      case 'batch': if (window.QuorvaneBatchSync) window.QuorvaneBatchSync.open(); break;
      case 'verify': verifyDeclarations(null); break;
      case 'calendar': refreshTaxCalendar(); break;
      case 'delete': deleteCompany(); break;
    }
  }

  // ---------------------------------------------------------------------
  // Board views: kanban by declaration state, calendar by the RUC's last
  // digit, and the footer figures under the table.

  var board = { mode: 'table' };
  function boardPeriod() {
    var p = App.getSelectedPeriod();
    if (!p) { var g = $('globalAccountingMonth'); p = g ? g.value : ''; }
    return p || '2026-10';
  }
  function setMode(mode, save) {
    if (['table', 'kanban', 'calendar'].indexOf(mode) < 0) return;
    board.mode = mode;
    document.querySelectorAll('#boardSwitch button').forEach(function (b) { b.classList.toggle('active', b.dataset.mode === mode); });
    $('empresasTableWrap').hidden = mode !== 'table';
    $('empresasCount').hidden = mode !== 'table';
    $('boardKanban').hidden = mode !== 'kanban';
    $('boardCalendar').hidden = mode !== 'calendar';
    renderBoards();
    if (save) window.WorkspaceSyncClient.saveViewConfig('EMPRESAS', 'empresas_main', 'Vista Principal Empresas', mode, { mode: mode });
  }
  function renderFooter() {
    var list = App.getCompanies();
    var n = list.length;
    var connectedCount = list.filter(connected).length;
    var declared = list.filter(function (c) { return c.declarado; }).length;
    var f = $('empresasFooter');
    f.textContent = '';
    [['CONTAR', n + (n === 1 ? ' empresa' : ' empresas')], ['CONECTADAS SUNAT', connectedCount + ' / ' + n], ['PRESENTADAS', String(declared)],
      ['PENDIENTES', String(Math.max(0, n - declared))], ['AVANCE DEL PERÍODO', (n ? Math.round(declared / n * 100) : 0) + '%']].forEach(function (p) {
      f.appendChild(el('div', { class: 'calc' }, el('span', { class: 'calc-label', text: p[0] }), el('span', { class: 'calc-value', text: p[1] })));
    });
  }
  function renderBoards() {
    renderFooter();
    if (board.mode === 'kanban') renderKanban();
    else if (board.mode === 'calendar') renderCalendar();
  }
  function renderKanban() {
    var box = $('boardKanban');
    box.textContent = '';
    var period = boardPeriod();
    var cols = [
      { key: 'pending', title: '⏳ Pendiente / Sin Conectar', declared: false, test: function (c) { return !c.declarado && !connected(c); } },
      { key: 'progress', title: '⚡ En Proceso SIRE (Conectado)', declared: false, test: function (c) { return !c.declarado && connected(c); } },
      { key: 'done', title: '✅ Declarado / Presentado PDT 621', declared: true, test: function (c) { return !!c.declarado; } },
    ];
    cols.forEach(function (col) {
      var items = App.getCompanies().filter(col.test);
      var body = el('div', { class: 'kanban-body' });
      var column = el('section', { class: 'kanban-col', dataset: { col: col.key } },
        el('header', { class: 'kanban-head' }, el('span', { text: col.title }), el('span', { class: 'badge', text: String(items.length) })), body);
      if (!items.length) body.appendChild(el('div', { class: 'kanban-empty muted', text: 'Arrastra una empresa aquí para actualizar su estado en el período ' + period }));
      items.forEach(function (c) {
        var peek = el('button', { type: 'button', class: 'btn btn-ghost btn-sm', text: '⤢', title: 'Abrir en panel lateral' });
        var open = el('button', { type: 'button', class: 'btn btn-sm', text: 'Abrir →' });
        var card = el('article', { class: 'kanban-card', draggable: 'true', dataset: { id: String(c.id) } },
          el('div', { class: 'kc-name', title: c.razon_social, text: c.razon_social }),
          el('div', { class: 'kc-meta muted', text: 'RUC ' + c.ruc + ' · Dígito ' + String(c.ruc || '').slice(-1) }),
          el('div', { class: 'kc-meta', text: '📅 Vence: ' + (c.vence_pdt || '—') }),
          el('div', { class: 'kc-actions' }, peek, open));
        card.addEventListener('click', function (e) { if (!e.target.closest('button')) window.QuorvaneCorlix.openCompanyPeek(c.id); });
        peek.addEventListener('click', function () { window.QuorvaneCorlix.openCompanyPeek(c.id); });
        open.addEventListener('click', function () { App.selectCompany(c.id); });
        card.addEventListener('dragstart', function (e) { e.dataTransfer.setData('text/plain', String(c.id)); e.dataTransfer.effectAllowed = 'move'; });
        body.appendChild(card);
      });
      column.addEventListener('dragover', function (e) { e.preventDefault(); column.classList.add('drop'); });
      column.addEventListener('dragleave', function () { column.classList.remove('drop'); });
      column.addEventListener('drop', function (e) {
        e.preventDefault();
        e.stopPropagation();
        column.classList.remove('drop');
        var id = parseInt(e.dataTransfer.getData('text/plain'), 10);
        if (!id) return;
        var detail = col.declared ? 'Movido a Declarado en Tablero Kanban Corlix' : 'Movido a Pendiente/En Proceso en Tablero Kanban Corlix';
        // The change reaches the central server only when one is configured
        // and an account is signed in to push it; the push runs shortly
        // after the save, so the page says it will be sent and then how
        // the sending went.
        var s = window.__quorvaneSession || {};
        var synced = window.WorkspaceSyncClient.getRuntimeInfo().sync_configured === true && s.authenticated && !s.guest_mode;
        var before = synced ? pushStatus() : Promise.resolve(null);
        before.then(function (base) {
          return window.WorkspaceSyncClient.updateDeclarationStatus(id, period, col.declared, detail).then(function (ok) {
            if (!ok) { App.notifyError('Error al actualizar estado', 'No se pudo actualizar el estado'); return; }
            App.loadCompanies(false);
            if (!synced) { App.showToast('Estado actualizado en Kanban (' + period + ')', 'success'); return; }
            App.showToast('Estado guardado en Kanban (' + period + '); se enviará al servidor central', 'success');
            followPush(base);
          });
        });
      });
      column.setAttribute('data-dropzone', '');
      box.appendChild(column);
    });
  }
  // How the account's last push to the central server went.
  function pushStatus() {
    return App.apiJSON('/api/workspace/sync/status', { noCache: true, pending: false }).then(function (r) {
      return r.httpOk && r.data && r.data.success ? r.data : null;
    }, function () { return null; });
  }
  // Watches for the push that follows a saved change (a minute at most) and
  // says when it went through or failed.
  function followPush(base) {
    var pushed = base ? base.last_push_at : '', pulled = base ? base.last_pull_at : '', left = 60;
    var look = function () {
      pushStatus().then(function (st) {
        // A push first reads the central copy when it owes it: a failed
        // reading is the push failing too.
        var pushDone = st && st.last_push_at && st.last_push_at !== pushed;
        var pullFailed = st && st.last_pull_at && st.last_pull_at !== pulled && !st.last_pull_ok;
        // A failed try leaves the change owed (pending) and retried: it is
        // told at once; success only once nothing is owed.
        var failed = (pushDone && !st.last_push_ok) || pullFailed;
        if (failed) {
          App.showToast('No se pudo enviar el cambio al servidor central; queda guardado en este equipo y se enviará cuando vuelva a responder', 'warning');
          return;
        }
        if (st && !st.pending && pushDone) {
          App.showToast('Cambio enviado al servidor central', 'success');
          return;
        }
        if (--left > 0) setTimeout(look, 1000);
      });
    };
    setTimeout(look, 1000);
  }
  // The list writes "—" for a date it does not know.
  function isDate(v) { return /^\d{1,2}\/\d{1,2}\/\d{4}$/.test(String(v || '').trim()); }
  function dueOrSchedule(v) { return isDate(v) ? String(v).trim() : 'Según cronograma'; }
  function renderCalendar() {
    var box = $('boardCalendar');
    box.textContent = '';
    var buckets = {};
    var order = ['0', '1', '2', '3', '4', '5', '6', '7', '8', '9'];
    App.getCompanies().forEach(function (c) {
      var d = String(c.ruc || '').slice(-1);
      if (!buckets[d]) { buckets[d] = []; if (order.indexOf(d) < 0) order.push(d); }
      buckets[d].push(c);
    });
    order.forEach(function (d) {
      var list = buckets[d] || [];
      var withDates = list.filter(function (c) { return isDate(c.vence_pdt) || isDate(c.vence_sire); })[0];
      var body = el('div', { class: 'cal-body' });
      if (!list.length) body.appendChild(el('div', { class: 'muted', text: 'Sin empresas con dígito ' + d }));
      list.forEach(function (c) {
        var b = el('button', { type: 'button', class: 'cal-company', title: c.razon_social }, el('span', { class: 'cal-name', text: c.razon_social }),
          el('span', { class: 'tag ' + (c.declarado ? 'ok' : 'pending'), text: c.declarado ? '✓ Presentado' : 'Pendiente' }));
        b.addEventListener('click', function () { window.QuorvaneCorlix.openCompanyPeek(c.id); });
        body.appendChild(b);
      });
      box.appendChild(el('section', { class: 'cal-bucket' },
        el('header', { class: 'cal-head' }, el('span', { text: 'Último Dígito RUC: ' + d }), el('span', { class: 'badge', text: String(list.length) })),
        el('div', { class: 'cal-dates muted' }, 'PDT 621: ' + dueOrSchedule(withDates && withDates.vence_pdt) + ' · SIRE: ' + dueOrSchedule(withDates && withDates.vence_sire)),
        body));
    });
  }
  function bindBoards() {
    document.querySelectorAll('#boardSwitch button').forEach(function (b) {
      b.addEventListener('click', function () { setMode(b.dataset.mode, true); });
    });
    window.addEventListener('quorvane:companies-updated', renderBoards);
    // Saved mode, once the session is known.
    var restored = false;
    var restore = function () {
      if (restored) return;
      restored = true;
      window.WorkspaceSyncClient.loadViews('EMPRESAS').then(function (views) {
        var v = views.filter(function (x) { return x && x.view_id === 'empresas_main'; })[0];
        if (v && ['table', 'kanban', 'calendar'].indexOf(v.view_type) >= 0) setMode(v.view_type, false);
      });
    };
    if (window.__quorvaneSession && window.__quorvaneSessionKnown) restore();
    else window.addEventListener('quorvane:session-changed', restore, { once: true });
  }

  // ---------------------------------------------------------------------
  // Events

  function bind() {
    bindBoards();
    $('lobbyPeriod').addEventListener('change', function () { updatePeriodNotice(); App.loadCompanies(false); });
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
    $('btnNuevaEmpresa').addEventListener('click', function () { App.openModalEmpresa(false); });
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
    });
  }

  window.QuorvaneLobby = {
    start: function (shellState, ops) { state = shellState; shell = ops; fillPeriods(); },
    bind: bind,
    render: renderEmpresasTable,
    selectedPeriod: selectedPeriod,
    selectedPeriodLabel: selectedPeriodLabel,
    declarationState: declarationState,
    setBoardMode: setMode,
    getBoardMode: function () { return board.mode; },
    dueOrSchedule: dueOrSchedule,
    boardPeriod: boardPeriod,
  };
})();
