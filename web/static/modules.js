// Secondary modules: density, hub navigation, the command palette,
// favourites, the batch token check, the runtime-mode probe and the
// restoring of saved module results.
(function () {
  'use strict';
  var App = window.QuorvaneApp, Kit = window.QuorvaneKit, el = Kit.el, $ = Kit.$;

  // ---------------------------------------------------------------------
  // Density

  function readDensity() { return App.storageGet('localStorage', 'quorvane_ui_density') === 'comfortable' ? 'comfortable' : 'compact'; }
  function applyDensity(d) {
    document.body.dataset.density = d;
    document.documentElement.dataset.density = d;
    var lbl = $('densityLabel');
    if (lbl) lbl.textContent = d === 'comfortable' ? 'Vista: Estándar' : 'Vista: Compacta';
  }
  function toggleDensity() {
    var next = readDensity() === 'comfortable' ? 'compact' : 'comfortable';
    App.storageSet('localStorage', 'quorvane_ui_density', next);
    applyDensity(next);
    App.showToast(next === 'comfortable' ? 'Vista: Estándar' : 'Vista: Compacta', 'info');
  }

  // ---------------------------------------------------------------------
  // Favourites

  var PIN_KEY = 'quorvane_pinned_companies';
  var Favorites = {
    list: function () {
      try {
        var v = JSON.parse(App.storageGet('localStorage', PIN_KEY) || '[]');
        return Array.isArray(v) ? v.filter(function (x) { return typeof x === 'number'; }) : [];
      } catch (e) { return []; }
    },
    isPinned: function (id) { return Favorites.list().indexOf(id) >= 0; },
    toggle: function (id) {
      var l = Favorites.list();
      var i = l.indexOf(id);
      if (i >= 0) l.splice(i, 1); else l.push(id);
      App.storageSet('localStorage', PIN_KEY, JSON.stringify(l));
    },
  };
  window.QuorvaneFavorites = Favorites;

  // ---------------------------------------------------------------------
  // Hubs

  var HUBS = [
    { key: 'compras', label: 'Compras SIRE (RCE)', icon: '🛒', sidebar: true, tabs: [{ id: 'comp_sire', label: 'Propuesta SIRE Compras (RCE)', view: 'viewRce' }] },
    { key: 'ventas', label: 'Ventas SIRE (RVIE)', icon: '🧾', sidebar: true, tabs: [{ id: 'ven_sire', label: 'Propuesta SIRE Ventas (RVIE)', view: 'viewRvie' }] },
    { key: 'rxh', label: 'Recibos por Honorarios', icon: '📑', sidebar: true, tabs: [{ id: 'rxh_descarga', label: 'Descarga masiva XML y PDF (RxH)', view: 'viewRxh' }] },
    { key: 'archivador', label: 'Archivador y PDF', icon: '🗄', sidebar: true, tabs: [
      { id: 'arc_dig', label: 'Archivador digital XML / CDR / PDF', view: 'viewArchivador' },
      { id: 'arc_pdf', label: 'Consolidar y unir archivos PDF', view: 'viewPdfConsolidate' }] },
    { key: 'kardex_xml', label: 'Kárdex y Combustible XML', icon: '📦', sidebar: false, tabs: [
      { id: 'kx_val', label: 'Kárdex Valorizado y Físico (12.1 / 13.1)', view: 'viewKardex' },
      { id: 'kx_comb', label: 'Control de Combustible por Placa (XML)', view: 'viewCombustible' }] },
    { key: 'libros_ple', label: 'Libro Diario (5.2)', icon: '📒', sidebar: false, tabs: [{ id: 'lp_diario', label: 'Libro Diario Simplificado (PLE 5.2 / 5.1)', view: 'viewLibroDiario' }] },
    { key: 'impuestos', label: 'Impuestos y SPOT', icon: '🧮', sidebar: true, tabs: [
      { id: 'imp_621', label: 'Liquidación Mensual IGV - Renta (PDT 621)', view: 'viewTaxLiquidacion' },
      { id: 'imp_spot', label: 'Detracciones SPOT (Banco de la Nación)', view: 'viewDetracciones' },
      { id: 'imp_calc', label: 'Calculadora Tributaria y TIM', view: 'viewTaxCalc' }] },
    { key: 'plame', label: 'PLAME 4ta y Benef. Final', icon: '👥', sidebar: false, tabs: [
      { id: 'pla_4ta', label: 'PDT PLAME 0601 (.4ta y .ps4)', view: 'viewPlame' },
      { id: 'pla_bf', label: 'Declaración Beneficiario Final (FV 3800)', view: 'viewBeneficiarioFinal' }] },
    { key: 'consultas_sunat', label: 'Consultas SUNAT', icon: '🔎', sidebar: true, tabs: [
      { id: 'cs_ruc', label: 'Consulta RUC / DNI y Buenos Contribuyentes', view: 'viewConsultaRuc' },
      { id: 'cs_short', label: 'Accesos Directos y Estado SUNAT', view: 'viewSunatShortcuts' }] },
  ];
  // A hidden sidebar entry outside the hub table: it opens the dispatch
  // guides screen directly.
  var GRE_ENTRY = { key: 'gre_imp', label: 'Guías GRE y Aduanas', icon: '🚚', view: 'viewGre' };
  var hubState = { hubKey: '', tabId: '' };

  function hubByKey(key) { return HUBS.filter(function (h) { return h.key === key; })[0] || null; }
  function tabOf(hub, tabId) { return hub ? hub.tabs.filter(function (t) { return t.id === tabId; })[0] || null : null; }

  function renderHubNav() {
    var nav = $('hubNav');
    nav.textContent = '';
    HUBS.forEach(function (h) {
      var b = el('button', { type: 'button', class: 'sb-hub', dataset: { hub: h.key }, hidden: !h.sidebar },
        el('span', { class: 'sb-hub-icon', 'aria-hidden': 'true', text: h.icon }), el('span', { class: 'sb-hub-label', text: h.label }));
      // Hidden triggers name each hub tab's screen.
      h.tabs.forEach(function (t) { b.appendChild(el('span', { class: 'hub-trigger', hidden: true, dataset: { tab: t.id, view: t.view } })); });
      var open = function (e) {
        var forceNew = e.ctrlKey || e.metaKey || e.button === 1;
        if (e.button === 1) e.preventDefault();
        if (window.QuorvaneCorlix && App.getActiveCompany()) window.QuorvaneCorlix.openHubInNewTab(h.key, null, forceNew);
        else if (!App.getActiveCompany()) App.showToast('Abre una empresa para trabajar en ' + h.label + '.', 'info');
        else openHub(h.key);
        if (window.innerWidth <= 900) document.body.classList.remove('sidebar-drawer-open');
      };
      b.addEventListener('click', open);
      b.addEventListener('auxclick', function (e) { if (e.button === 1) open(e); });
      nav.appendChild(b);
    });
    var gre = el('button', { type: 'button', class: 'sb-hub', dataset: { hub: GRE_ENTRY.key }, hidden: true },
      el('span', { class: 'sb-hub-icon', 'aria-hidden': 'true', text: GRE_ENTRY.icon }), el('span', { class: 'sb-hub-label', text: GRE_ENTRY.label }),
      el('span', { class: 'hub-trigger', hidden: true, dataset: { view: GRE_ENTRY.view } }));
    gre.addEventListener('click', function () { openModule(GRE_ENTRY.view); });
    nav.appendChild(gre);
  }

  function markHub(hubKey, tabId) {
    hubState.hubKey = hubKey || '';
    hubState.tabId = tabId || '';
    document.querySelectorAll('#hubNav .sb-hub').forEach(function (b) { b.classList.toggle('active', b.dataset.hub === hubKey); });
    document.querySelectorAll('#hubNav .hub-trigger').forEach(function (t) { t.classList.toggle('active', t.dataset.tab === tabId && t.parentNode.dataset.hub === hubKey); });
    renderModuleBar();
  }

  function renderModuleBar() {
    var bar = $('moduleBar');
    var hub = hubByKey(hubState.hubKey);
    bar.textContent = '';
    var tab = tabOf(hub, hubState.tabId);
    $('workModuleLabel').textContent = hub && tab ? hub.label + ' · ' + tab.label : '';
    if (!hub || hub.tabs.length < 2 || !App.getActiveCompany()) { bar.hidden = true; return; }
    hub.tabs.forEach(function (t) {
      var b = el('button', { type: 'button', class: 'module-tab' + (t.id === hubState.tabId ? ' active' : ''), text: t.label });
      b.addEventListener('click', function () { activateTab(hub.key, t.id, true); });
      bar.appendChild(b);
    });
    bar.hidden = false;
  }

  // Switches to a hub's tab in place.
  function activateTab(hubKey, tabId, fromUser) {
    var hub = hubByKey(hubKey);
    if (!hub) return;
    var tab = tabOf(hub, tabId) || hub.tabs[0];
    markHub(hub.key, tab.id);
    App.switchView(tab.view);
    window.dispatchEvent(new CustomEvent('quorvane:hub-changed', { detail: { hubKey: hub.key, hubLabel: hub.label, tabId: tab.id, tabLabel: tab.label, navId: tab.view, viewId: tab.view, fromUser: !!fromUser } }));
  }
  function openHub(hubKey, tabId) {
    if (hubKey === 'empresas') { App.switchView('viewEmpresas'); markHub('', ''); return; }
    activateTab(hubKey, tabId);
  }
  // Marks the hub and tab that own a screen: the current hub's own tab
  // first, else the first hub that has one.
  function syncFromNavId(viewId) {
    var cur = hubByKey(hubState.hubKey);
    var t = cur && cur.tabs.filter(function (x) { return x.view === viewId; })[0];
    if (t) { markHub(cur.key, t.id); return; }
    for (var i = 0; i < HUBS.length; i++) {
      var tt = HUBS[i].tabs.filter(function (x) { return x.view === viewId; })[0];
      if (tt) { markHub(HUBS[i].key, tt.id); return; }
    }
    markHub('', '');
  }

  window.CorlixHubNav = {
    openHub: openHub,
    activateTab: activateTab,
    syncFromNavId: syncFromNavId,
    markHub: markHub,
    getState: function () { return { hubKey: hubState.hubKey, tabId: hubState.tabId }; },
    getHubConfig: function () { return HUBS; },
  };

  // ---------------------------------------------------------------------
  // Command palette

  var ACTIONS = [
    { title: 'Sincronizar Workspace con Servidor VPS (Push/Pull)', sub: 'Sincroniza empresas, declaraciones, notas y vistas Corlix entre SQLite local y nube', badge: 'Ctrl+Shift+S',
      run: function () { if (window.QuorvaneCorlix) window.QuorvaneCorlix.syncNow(); } },
    { title: 'Empresas · Cambiar a Vista Tablero Kanban', sub: 'Agrupa empresas por Estado de Declaración con soporte Drag & Drop', badge: 'Alt+2', run: function () { lobbyMode('kanban'); } },
    { title: 'Empresas · Cambiar a Vista Cronograma por Dígito RUC', sub: 'Visualiza vencimientos PDT 621 y Libros SIRE agrupados del dígito 0 al 9', badge: 'Alt+3', run: function () { lobbyMode('calendar'); } },
    { title: 'Empresas · Cambiar a Vista Tabla con Fórmulas Calculate', sub: 'Vista de base de datos en tabla con sumatorias y apertura lateral Side Peek', badge: 'Alt+1', run: function () { lobbyMode('table'); } },
    { title: 'Abrir Empresa Activa en Panel Lateral (Side Peek)', sub: 'Inspecciona propiedades, checklist de cierre mensual y notas de la empresa', badge: 'Alt+P',
      run: function () {
        var c = App.getActiveCompany();
        if (!c) { App.showToast('Abre una empresa para ver su panel lateral.', 'info'); return; }
        window.QuorvaneCorlix.openCompanyPeek(c.id);
      } },
    // The threshold is the server's, named once known.
    { title: 'Ejecutar Auditoría Preventiva (Semáforo Fiscal)', get sub() { var t = Kit.taxThresholdText('spot_minimo_centavos'); return 'Detecta detracciones' + (t ? ' > S/ ' + t : '') + ', bancarización, IGV y notas de crédito'; }, badge: 'Auditoría',
      run: function () { window.QuorvaneAudits.openSemaforo(); } },
    { title: 'Abrir Reporte Ejecutivo Mensual', sub: 'Consolidado Compras vs. Ventas, IGV proyectado y descarga Excel con =SUMA()', badge: 'Gerencia',
      run: function () { window.QuorvaneAudits.openReporteEjecutivo(); } },
    { title: 'Sincronizar y Validar Empresas en Lote', sub: 'Verifica tokens SOL/SIRE de múltiples empresas automáticamente', badge: 'Lote', run: function () { BatchSync.open(); } },
    { title: 'Alternar Densidad de Tablas (Compacta / Estándar)', sub: 'Ajusta el espaciado vertical de tablas y registros SIRE', badge: 'Vista', run: toggleDensity },
    { title: 'Alternar Tema Claro / Oscuro', sub: 'Cambia instantáneamente la paleta visual del espacio de trabajo', badge: 'Tema', run: function () { App.toggleTheme(); } },
    { title: 'Crear Copia de Respaldo Local', sub: 'Guarda una instantánea segura de la base de datos', badge: 'Backup', run: function () { App.createBackup(); } },
  ];
  // Module badges are display text: no key opens a module (in the lobby
  // Alt+1, Alt+2 and Alt+3 choose the board view).
  var ALL_MODULES = [
    { view: 'viewEmpresas', title: 'Empresas y Clientes', sub: 'Seleccionar empresa, credenciales SOL y tokens API SIRE', badge: 'Alt+1' },
    { view: 'viewRce', title: 'Compras SIRE (RCE)', sub: 'Descarga de propuesta SIRE Compras y comprobantes XML, CDR y PDF', badge: 'Alt+2' },
    { view: 'viewRvie', title: 'Ventas SIRE (RVIE)', sub: 'Descarga de propuesta SIRE Ventas y comprobantes XML, CDR y PDF', badge: 'Alt+3' },
    { view: 'viewRxh', title: 'Recibos por Honorarios (RxH)', sub: 'Descarga masiva XML y PDF de RxH Recibidos y Emitidos', badge: 'Módulo' },
    { view: 'viewArchivador', title: 'Archivador Digital de Comprobantes', sub: 'Repositorio estructurado de XML, CDR y PDF descargados', badge: 'Módulo' },
    { view: 'viewPdfConsolidate', title: 'Consolidación de Archivos PDF', sub: 'Unificación de representaciones impresas con carátula', badge: 'Módulo' },
    { view: 'viewTaxLiquidacion', title: 'Liquidación Mensual IGV - Renta (PDT 621)', sub: 'Determinación mensual de IGV y Pago a Cuenta de Renta', badge: 'Alt+4' },
    { view: 'viewDetracciones', title: 'Control de Detracciones SPOT', sub: 'Generación de archivo plano TXT para pago masivo en Banco de la Nación', badge: 'Módulo' },
    { view: 'viewTaxCalc', title: 'Calculadora Tributaria y TIM', sub: 'IGV, Renta 4ta, Retenciones, Percepciones y Multas', badge: 'Módulo' },
    { view: 'viewConsultaRuc', title: 'Consulta RUC / DNI y Padrones SUNAT', sub: 'Validación SUNAT en vivo y Padrón de Buenos Contribuyentes', badge: 'Módulo' },
    { view: 'viewSunatShortcuts', title: 'Accesos Directos y Estado SUNAT', sub: 'Medición de latencia SOL/SIRE/CPE en tiempo real', badge: 'Módulo' },
    // The hidden sidebar entry's screen, found here by name.
    { view: GRE_ENTRY.view, title: GRE_ENTRY.label, sub: 'Búsqueda y descarga de Guías de Remisión Electrónica emitidas y recibidas', badge: 'Módulo' },
  ];
  function moduleBadge(viewId) {
    var m = ALL_MODULES.filter(function (x) { return x.view === viewId; })[0];
    return m && m.badge !== 'Módulo' ? m.badge : '';
  }

  function lobbyMode(mode) {
    App.switchView('viewEmpresas');
    if (window.QuorvaneCorlix) window.QuorvaneCorlix.setEmpresasViewMode(mode);
  }

  function openModule(viewId) {
    if (viewId === 'viewEmpresas') { App.switchView('viewEmpresas'); markHub('', ''); return; }
    var owner = null, ownerTab = null;
    HUBS.some(function (h) { var t = h.tabs.filter(function (x) { return x.view === viewId; })[0]; if (t) { owner = h; ownerTab = t; } return !!t; });
    if (!App.getActiveCompany()) {
      App.showToast('Abre una empresa para trabajar en este módulo.', 'info');
      App.switchView('viewEmpresas');
      return;
    }
    if (owner && window.QuorvaneCorlix) window.QuorvaneCorlix.openHubInNewTab(owner.key, ownerTab.id, false);
    else App.switchView(viewId);
  }

  var palette = { items: [], index: 0 };

  var fmtAmount = Kit.formatAmount;

  function buildResults(query) {
    var q = String(query || '').trim().toLowerCase();
    var groups = [];
    var acts = ACTIONS.filter(function (a) { return !q || a.title.toLowerCase().indexOf(q) >= 0 || a.sub.toLowerCase().indexOf(q) >= 0; });
    if (acts.length) groups.push({ title: 'Superpoderes y Acciones Rápidas', items: acts.map(function (a) { return { title: a.title, sub: a.sub, badge: a.badge, run: a.run }; }) });
    var comps = App.getCompanies().filter(function (c) {
      return !q || String(c.razon_social || '').toLowerCase().indexOf(q) >= 0 || String(c.ruc || '').toLowerCase().indexOf(q) >= 0;
    }).slice(0, 8);
    if (comps.length) groups.push({ title: 'Empresas Registradas', items: comps.map(function (c) {
      return { title: c.razon_social, sub: 'RUC ' + c.ruc + ' · Conectar y activar empresa en SIRE', badge: 'Empresa', run: function () { App.selectCompany(c.id); } };
    }) });
    if (q.length >= 2) {
      var rows = [];
      [['RCE', 'viewRce'], ['RVIE', 'viewRvie']].forEach(function (b) {
        (App.getProposalItems(b[0]) || []).forEach(function (it) {
          if (rows.length >= 6) return;
          var hit = [it.comp_pago, it.ruc, it.razon_social].some(function (f) { return String(f || '').toLowerCase().indexOf(q) >= 0; });
          if (hit) rows.push({ book: b[0], view: b[1], it: it });
        });
      });
      if (rows.length) groups.push({ title: 'Comprobantes en Propuesta Activa', items: rows.map(function (r) {
        var it = r.it;
        return {
          title: (it.comp_pago || 'CPE') + ' — ' + (it.razon_social || ''),
          sub: r.book + ' · RUC ' + (it.ruc || '—') + ' · Fecha ' + (it.fecha || '—') + ' · Total ' + (it.moneda || 'PEN') + ' ' + fmtAmount(it.importe_total),
          badge: r.book,
          run: function () {
            openModule(r.view);
            var search = document.querySelector('#' + r.view + ' input[type="search"]');
            if (search) { search.value = it.comp_pago || it.ruc || ''; search.dispatchEvent(new Event('input', { bubbles: true })); }
          },
        };
      }) });
    }
    var mods = ALL_MODULES.filter(function (m) { return !q || m.title.toLowerCase().indexOf(q) >= 0 || m.sub.toLowerCase().indexOf(q) >= 0; });
    if (mods.length) groups.push({ title: 'Módulos y Herramientas Contables', items: mods.map(function (m) { return { title: m.title, sub: m.sub, badge: m.badge, run: function () { openModule(m.view); } }; }) });
    return groups;
  }

  function renderPalette() {
    var box = $('paletteResults');
    var query = $('paletteInput').value;
    var groups = buildResults(query);
    box.textContent = '';
    palette.items = [];
    palette.index = 0;
    if (!groups.length) {
      box.appendChild(el('div', { class: 'palette-empty' }, 'No se encontraron resultados para ', el('b', { text: '"' + query.trim() + '"' })));
      return;
    }
    groups.forEach(function (g) {
      box.appendChild(el('div', { class: 'palette-group', text: g.title }));
      g.items.forEach(function (it) {
        var idx = palette.items.length;
        var row = el('div', { class: 'palette-item', role: 'option', id: 'pal_' + idx },
          el('div', { class: 'palette-text' }, el('div', { class: 'palette-title', text: it.title }), el('div', { class: 'palette-sub', text: it.sub })),
          el('span', { class: 'palette-badge', text: it.badge }));
        row.addEventListener('mousemove', function () { if (palette.index !== idx) { palette.index = idx; highlight(); } });
        row.addEventListener('click', function () { runPalette(idx); });
        palette.items.push({ node: row, item: it });
        box.appendChild(row);
      });
    });
    highlight();
  }
  function highlight() {
    palette.items.forEach(function (p, i) {
      p.node.classList.toggle('active', i === palette.index);
      p.node.setAttribute('aria-selected', String(i === palette.index));
    });
    var cur = palette.items[palette.index];
    if (cur) cur.node.scrollIntoView({ block: 'nearest' });
  }
  function runPalette(i) {
    var p = palette.items[i];
    closePalette();
    if (p) setTimeout(function () { p.item.run(); }, 0);
  }
  function openPalette() {
    var d = $('modalPalette');
    $('paletteInput').value = '';
    renderPalette();
    App.openDialog(d);
    setTimeout(function () { $('paletteInput').focus(); }, 20);
  }
  function closePalette() { var d = $('modalPalette'); if (d.open) d.close(); }
  function bindPalette() {
    var d = $('modalPalette');
    $('paletteInput').addEventListener('input', renderPalette);
    $('paletteInput').addEventListener('keydown', function (e) {
      var n = palette.items.length;
      if (e.key === 'ArrowDown') { e.preventDefault(); if (n) { palette.index = (palette.index + 1) % n; highlight(); } }
      else if (e.key === 'ArrowUp') { e.preventDefault(); if (n) { palette.index = (palette.index - 1 + n) % n; highlight(); } }
      else if (e.key === 'Enter') { e.preventDefault(); runPalette(palette.index); }
    });
    d.addEventListener('click', function (e) { if (e.target === d && App.outsideBox(e, d)) d.close(); });
    $('btnQuickSearch').addEventListener('click', openPalette);
    $('btnOpenPalette').addEventListener('click', openPalette);
  }

  // ---------------------------------------------------------------------
  // Batch token check

  var BatchSync = {
    running: false,
    open: function () {
      var list = App.getCompanies();
      if (!list.length) { App.notifyWarning('Sin Empresas', 'Registra al menos una empresa para sincronizar en lote.'); return; }
      var body = $('batchBody');
      body.textContent = '';
      list.forEach(function (c) {
        body.appendChild(el('tr', { dataset: { id: String(c.id) } }, el('td', { text: c.ruc }), el('td', { class: 'batch-name', title: c.razon_social, text: c.razon_social }), el('td', { class: 'batch-state', text: 'En cola' })));
      });
      $('batchProgressBar').style.width = '0%';
      $('batchFooter').textContent = '';
      $('btnBatchStart').disabled = false;
      App.openDialog($('modalBatchSync'));
    },
    start: function () {
      if (BatchSync.running) return Promise.resolve();
      var list = App.getCompanies().slice();
      var total = list.length, ok = 0, spared = 0, i = 0;
      var opened = App.getActiveCompany();
      var touchedOther = false;
      BatchSync.running = true;
      $('btnBatchStart').disabled = true;
      var step = function () {
        if (i >= total) return Promise.resolve();
        var c = list[i];
        var cell = document.querySelector('#batchBody tr[data-id="' + c.id + '"] .batch-state');
        $('batchFooter').textContent = 'Procesando ' + (i + 1) + ' de ' + total + ': ' + c.ruc + '...';
        if (cell) { cell.textContent = 'Conectando…'; cell.className = 'batch-state busy'; }
        if (!opened || opened.id !== c.id) touchedOther = true;
        // A lot run is not a try on each company: the server spares the
        // passwords SUNAT refused and names them.
        return App.apiJSON('/api/companies/token', { method: 'POST', pending: false, body: { id: c.id, lote: true } }).then(function (r) {
          if (r.data && r.data.sol_rechazada) spared++;
          if (cell) {
            if (r.ok) { ok++; cell.textContent = '✓ Token Activo'; cell.className = 'batch-state ok'; }
            else if (r.networkError) { cell.textContent = 'Error de red'; cell.className = 'batch-state bad'; }
            else if (r.data.sol_rechazada) BatchSync.refused(cell, c, r.data.error || '');
            else { cell.textContent = 'Revisar Credencial'; cell.title = r.data.error || ''; cell.className = 'batch-state bad'; }
          }
          i++;
          $('batchProgressBar').style.width = Math.round(i / total * 100) + '%';
          return step();
        });
      };
      return step().then(function () {
        $('batchFooter').textContent = 'Finalizado: ' + ok + ' de ' + total + ' empresas con token activo.' +
          (spared ? ' ' + spared + ' empresa(s) con clave SOL rechazada por SUNAT no se consultaron: corríjalas con «Corregir».' : '');
        // Each token request made its company the server's active one: the
        // page re-selects the company it shows so both agree again.
        var cur = App.getActiveCompany();
        if (cur && touchedOther) {
          return App.apiJSON('/api/companies/select', { method: 'POST', pending: false, body: { id: cur.id, ejercicio: cur.ejercicio || 0 } }).then(function (r) {
            if (r.ok) App.setContextVersion(r.data.context_version);
          });
        }
      }).then(function () {
        return App.loadCompanies(false);
      }).finally(function () {
        BatchSync.running = false;
        $('btnBatchStart').disabled = false;
      });
    },
  };
  // SUNAT's reason, and the way to the credentials that fix it.
  BatchSync.refused = function (cell, c, reason) {
    cell.textContent = '';
    cell.title = reason;
    cell.className = 'batch-state bad';
    var fix = el('button', { type: 'button', class: 'btn btn-sm btn-danger batch-fix', text: 'Corregir', title: 'Abrir las credenciales SUNAT de ' + (c.razon_social || c.ruc) });
    fix.addEventListener('click', function () {
      $('modalBatchSync').close();
      App.openModalEmpresa(true, c.id, 2);
    });
    cell.append(el('span', { class: 'batch-reason', text: 'Clave SOL rechazada: ' + reason }), ' ', fix);
  };
  window.QuorvaneBatchSync = BatchSync;

  // ---------------------------------------------------------------------
  // Runtime mode and the desktop-only buttons in web mode

  var runtime = null;
  var guardsWired = false;
  function applyWebModeDesktopGuards() {
    if (guardsWired) return;
    guardsWired = true;
    [['btnPlameLaunch', 'Ejecutar el programa PDT PLAME instalado en tu PC requiere Quorvane de escritorio (/descargas). En Quorvane Web puedes generar y descargar tus archivos .ps4 y .4ta directamente.',
      'Disponible en la App de Escritorio (/descargas)'],
      ['btnOpenLocalFolder', 'Abrir carpetas en el administrador de archivos del sistema aplica en la App de Escritorio (/descargas). En Quorvane Web usa «Descargar ZIP» o abre cada comprobante en el visor.',
        'Disponible en la App de Escritorio (/descargas)']].forEach(function (p) {
      var b = $(p[0]);
      if (!b) return;
      b.title = p[2];
      b.addEventListener('click', function (e) {
        if (runtime && runtime.is_desktop === false) { e.stopImmediatePropagation(); e.preventDefault(); App.showToast(p[1], 'info'); }
      }, true);
    });
  }
  function checkRuntimeMode() {
    App.apiJSON('/api/app/mode').then(function (r) {
      if (!r.httpOk) return;
      runtime = r.data;
      document.body.classList.toggle('is-web-browser', r.data.is_desktop === false);
      if (r.data.is_desktop === false) applyWebModeDesktopGuards();
    });
  }

  // ---------------------------------------------------------------------
  // Restoring saved module results. The journal, inventory-card and fuel
  // endpoints store their results under these keys.

  var SNAPSHOT_NAMES = { LIBRO_DIARIO: 'del Libro Diario', KARDEX: 'del Kárdex', COMBUSTIBLE: 'del control de combustible' };
  // A saved result the screen cannot draw is said to the person and kept in
  // the console with its cause; the other results are still restored.
  function snapshotRenderFailed(key, period, err) {
    console.error('No se pudo mostrar el resultado guardado ' + key + ' del periodo ' + period + ':', err);
    App.showToast('No se pudo mostrar el resultado guardado ' + (SNAPSHOT_NAMES[key] || 'de un módulo') +
      '. Vuelve a generarlo desde su pantalla.', 'error');
  }

  var hydrateKey = '';
  function globalMonth() { var m = $('globalAccountingMonth'); return m ? m.value : ''; }
  function hydrateAccountSnapshots(force) {
    var c = App.getActiveCompany();
    var ruc = c ? c.ruc : '';
    if (!Kit.isRUC(ruc)) return;
    var period = globalMonth().replace('-', '');
    var key = ruc + ':' + period;
    if (!force && key === hydrateKey) return;
    hydrateKey = key;
    App.apiJSON('/api/workspace/snapshots?ruc=' + encodeURIComponent(ruc) + '&period=' + encodeURIComponent(period), { noCache: true }).then(function (r) {
      if (!r.httpOk) return;
      var H = window.QuorvaneMacroHydrators;
      if (!H) return;
      (r.data.snapshots || []).forEach(function (s) {
        var p = s && s.payload;
        if (!p) return;
        try {
          if (s.module_key === 'LIBRO_DIARIO' && H.renderDiarioResult) H.renderDiarioResult(p);
          else if (s.module_key === 'KARDEX' && H.renderKardexResult) {
            if (p.productos) H.renderKardexResult(p);
            else if (p.movimientos) {
              var stock = Number(p.stock_final) || 0, cost = Number(p.costo_final) || 0;
              H.renderKardexResult({ productos: [{ movimientos: p.movimientos, stock_final: stock, costo_unit_final: cost, unidad_medida: 'NIU' }], valor_total_stock: stock * cost });
            }
          } else if (s.module_key === 'COMBUSTIBLE' && H.renderCombustibleTable) H.renderCombustibleTable(p);
        } catch (e) { snapshotRenderFailed(s.module_key, period, e); }
      });
    });
  }

  // ---------------------------------------------------------------------
  // Start

  function start() {
    applyDensity(readDensity());
    renderHubNav();
    bindPalette();
    $('btnBatchStart').addEventListener('click', function () { BatchSync.start(); });
    $('btnDensity').addEventListener('click', toggleDensity);
    checkRuntimeMode();
    setTimeout(function () { hydrateAccountSnapshots(false); }, 600);
    window.addEventListener('quorvane:company-opened', function () { setTimeout(function () { hydrateAccountSnapshots(true); }, 200); });
    // Without a company the module bar has nothing to switch.
    window.addEventListener('quorvane:company-screens-cleared', renderModuleBar);
  }

  window.QuorvaneModules = {
    openPalette: openPalette,
    closePalette: closePalette,
    toggleDensity: toggleDensity,
    openModule: openModule,
    moduleBadge: moduleBadge,
    ALL_MODULES: ALL_MODULES,
  };

  Kit.onReady(start);
})();
