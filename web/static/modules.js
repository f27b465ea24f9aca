// Secondary modules: density, hub navigation, the command palette,
// favourites, the batch token check, the runtime-mode probe and the
// restoring of saved module results.
(function () {
  'use strict';
  var App = window.QuorvaneApp;
  var el = App.el;
  var $ = function (id) { return document.getElementById(id); };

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
    { title: 'Ejecutar Auditoría Preventiva (Semáforo Fiscal)', sub: 'Detecta detracciones > S/ 700, bancarización, IGV y notas de crédito', badge: 'Auditoría',
      run: function () { window.QuorvaneAudits.openSemaforo(); } },
    { title: 'Abrir Reporte Ejecutivo Mensual', sub: 'Consolidado Compras vs. Ventas, IGV proyectado y descarga Excel con =SUMA()', badge: 'Gerencia',
      run: function () { window.QuorvaneAudits.openReporteEjecutivo(); } },
    { title: 'Sincronizar y Validar Empresas en Lote', sub: 'Verifica tokens SOL/SIRE de múltiples empresas automáticamente', badge: 'Lote', run: function () { BatchSync.open(); } },
    { title: 'Alternar Densidad de Tablas (Compacta / Estándar)', sub: 'Ajusta el espaciado vertical de tablas y registros SIRE', badge: 'Vista', run: toggleDensity },
    { title: 'Alternar Tema Claro / Oscuro', sub: 'Cambia instantáneamente la paleta visual del espacio de trabajo', badge: 'Tema', run: function () { App.toggleTheme(); } },
    { title: 'Crear Copia de Respaldo Local', sub: 'Guarda una instantánea segura de la base de datos', badge: 'Backup', run: function () { App.createBackup(); } },
  ];
  // Module badges are display text: only the three lobby keys are bound.
  var ALL_MODULES = [
    { view: 'viewEmpresas', title: 'Empresas y Clientes', sub: 'Seleccionar empresa, credenciales SOL y tokens API SIRE', badge: 'Módulo' },
    { view: 'viewRce', title: 'Compras SIRE (RCE)', sub: 'Descarga de propuesta SIRE Compras y comprobantes XML, CDR y PDF', badge: 'Módulo' },
    { view: 'viewRvie', title: 'Ventas SIRE (RVIE)', sub: 'Descarga de propuesta SIRE Ventas y comprobantes XML, CDR y PDF', badge: 'Módulo' },
    { view: 'viewRxh', title: 'Recibos por Honorarios (RxH)', sub: 'Descarga masiva XML y PDF de RxH Recibidos y Emitidos', badge: 'Módulo' },
    { view: 'viewArchivador', title: 'Archivador Digital de Comprobantes', sub: 'Repositorio estructurado de XML, CDR y PDF descargados', badge: 'Módulo' },
    { view: 'viewPdfConsolidate', title: 'Consolidación de Archivos PDF', sub: 'Unificación de representaciones impresas con carátula', badge: 'Módulo' },
    { view: 'viewTaxLiquidacion', title: 'Liquidación Mensual IGV - Renta (PDT 621)', sub: 'Determinación mensual de IGV y Pago a Cuenta de Renta', badge: 'Módulo' },
    { view: 'viewDetracciones', title: 'Control de Detracciones SPOT', sub: 'Generación de archivo plano TXT para pago masivo en Banco de la Nación', badge: 'Módulo' },
    { view: 'viewTaxCalc', title: 'Calculadora Tributaria y TIM', sub: 'IGV, Renta 4ta, Retenciones, Percepciones y Multas', badge: 'Módulo' },
    { view: 'viewConsultaRuc', title: 'Consulta RUC / DNI y Padrones SUNAT', sub: 'Validación SUNAT en vivo y Padrón de Buenos Contribuyentes', badge: 'Módulo' },
    { view: 'viewSunatShortcuts', title: 'Accesos Directos y Estado SUNAT', sub: 'Medición de latencia SOL/SIRE/CPE en tiempo real', badge: 'Módulo' },
  ];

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

  var fmtAmount = window.QuorvaneKit.formatAmount;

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
      var total = list.length, ok = 0, i = 0;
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
        return App.apiJSON('/api/companies/token', { method: 'POST', pending: false, body: { id: c.id } }).then(function (r) {
          if (cell) {
            if (r.ok) { ok++; cell.textContent = '✓ Token Activo'; cell.className = 'batch-state ok'; }
            else if (r.networkError) { cell.textContent = 'Error de red'; cell.className = 'batch-state bad'; }
            else { cell.textContent = 'Revisar Credencial'; cell.title = r.data.error || ''; cell.className = 'batch-state bad'; }
          }
          i++;
          $('batchProgressBar').style.width = Math.round(i / total * 100) + '%';
          return step();
        });
      };
      return step().then(function () {
        $('batchFooter').textContent = 'Finalizado: ' + ok + ' de ' + total + ' empresas con token activo.';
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
  window.QuorvaneBatchSync = BatchSync;

  // ---------------------------------------------------------------------
  // Runtime mode and the desktop-only buttons in web mode

  var runtime = null;
  var guardsWired = false;
  function applyWebModeDesktopGuards() {
    if (guardsWired) return;
    guardsWired = true;
    [['btnPlameLaunch', 'Ejecutar el programa PDT PLAME instalado en tu PC requiere Quorvane para Windows (/descargas). En Quorvane Web puedes generar y descargar tus archivos .ps4 y .4ta directamente.'],
      ['btnOpenLocalFolder', 'Abrir carpetas en el Explorador de Windows aplica en la App de Escritorio (/descargas). En Quorvane Web usa «Descargar ZIP» o abre cada comprobante en el visor.']].forEach(function (p) {
      var b = $(p[0]);
      if (!b) return;
      b.title = 'Disponible en Quorvane para Windows (/descargas)';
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

  var hydrateKey = '';
  function globalMonth() { var m = $('globalAccountingMonth'); return m ? m.value : ''; }
  function hydrateAccountSnapshots(force) {
    var c = App.getActiveCompany();
    var ruc = c ? c.ruc : '';
    if (!/^\d{11}$/.test(ruc || '')) return;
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
        } catch (e) { /* silent */ }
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
    ALL_MODULES: ALL_MODULES,
  };

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else setTimeout(start, 0);
})();

// Calculators: the tax calculator, detractions, beneficial owners and the
// fuel report. Figures come from the server; the page only formats them.
(function () {
  'use strict';
  var App = window.QuorvaneApp;
  var Kit = window.QuorvaneKit;
  var el = Kit.el;
  var $ = function (id) { return document.getElementById(id); };

  var pad2 = Kit.pad2, money = Kit.plainAmount, downloadText = Kit.downloadText;
  function ok(msg) { App.showToast(msg, 'success'); }
  function fail(msg) { App.showToast(msg, 'error'); }
  function post(url, body) { return App.apiJSON(url, { method: 'POST', body: body }); }
  function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); }
  function emptyRow(body, cols, text) {
    body.appendChild(el('tr', null, el('td', { colspan: String(cols), class: 'muted', text: text })));
  }


  // The global accounting month when it reads as six digits, else the
  // month before the current one.
  function workPeriod() {
    var g = $('globalAccountingMonth');
    var digits = g ? String(g.value || g.textContent || '').replace(/\D/g, '') : '';
    return digits.length === 6 ? digits : Kit.previousPeriod();
  }

  function answerErrors(data, fallback) {
    if (Array.isArray(data.errores) && data.errores.length) return data.errores.join(', ');
    return data.error || fallback;
  }

  // ---- tax calculator ----

  var FINE_KEYS = { MULTA_178: '178.1', MULTA_176: '176.1' };
  // The reduction schemes of the catalogue, as the option groups read.
  var SCHEMES = {
    R63A2: 'Régimen de gradualidad (Anexo II, R.S. 063-2007/SUNAT)',
    'R63-13A': 'Gradualidad del art. 13-A (R.S. 063-2007/SUNAT)',
    'R07-2025': 'R.S. 000007-2025/SUNAT (ingresos hasta 19 UIT)',
  };
  var TABLES = { I: 'Tabla I (Régimen General y RMT)', II: 'Tabla II (RER)', III: 'Tabla III (Nuevo RUS)' };
  var TABLE_OF_REGIME = { RER: 'II', NRUS: 'III' };
  // The server refuses larger amounts; the page says so before asking.
  var MAX_AMOUNT = 999999999999.99;
  var gradRows = null;
  var gradOptions = {};

  function catalogueRows() {
    if (gradRows) return Promise.resolve(gradRows);
    return App.apiJSON('/api/taxcalc/catalogos').then(function (r) {
      if (!r.ok) return [];
      gradRows = r.data.gradualidades || [];
      return gradRows;
    });
  }

  function percentText(p) { return String(Number(p) || 0) + ' %'; }

  // One option per reduction row of the fine's infraction, bound to the row
  // by its key, scheme and order; the label shows the percent applied.
  function fillGradualidad() {
    var sel = $('tcGradualidad');
    var key = FINE_KEYS[$('tcTributo').value] || '';
    clear(sel);
    gradOptions = {};
    if (!key) {
      sel.appendChild(el('option', { value: '', text: 'No aplica a tributos' }));
      sel.disabled = true;
      return Promise.resolve();
    }
    sel.disabled = false;
    return catalogueRows().then(function (rows) {
      if (FINE_KEYS[$('tcTributo').value] !== key) return;
      clear(sel);
      gradOptions = {};
      var groups = {};
      rows.forEach(function (row, i) {
        if (row.clave_infraccion !== key) return;
        var scheme = row.regimen || '';
        if (!groups[scheme]) groups[scheme] = sel.appendChild(el('optgroup', { label: SCHEMES[scheme] || scheme }));
        var value = 'row-' + i;
        gradOptions[value] = row;
        groups[scheme].appendChild(el('option', { value: value, text: row.escenario + ' (' + percentText(row.rebaja_pct) + ')' }));
      });
      sel.appendChild(el('option', { value: 'SIN_REBAJA', text: 'Sin rebaja (0 %)' }));
    });
  }

  // With a company open its regime decides the table; without one, the
  // table chosen here.
  function showTableChoice() {
    var c = App.getActiveCompany();
    var pick = $('tcTabla');
    var info = $('tcTablaInfo');
    if (c) {
      var regime = c.regimen || 'RMT';
      pick.hidden = true;
      info.hidden = false;
      info.textContent = TABLES[TABLE_OF_REGIME[regime] || 'I'] + ' — ' + App.regimeLong(regime) + ' de la empresa activa';
    } else {
      pick.hidden = false;
      info.hidden = true;
    }
  }

  // Today and the 15th of the previous month, in Peru (UTC-5).
  function tcDefaults() {
    var lima = Kit.limaNow();
    var y = lima.getUTCFullYear(), m = lima.getUTCMonth(); // m: the previous month, 1-based
    if (m === 0) { y--; m = 12; }
    $('tcVencimiento').value = y + '-' + pad2(m) + '-15';
    $('tcPago').value = lima.toISOString().slice(0, 10);
  }

  function liquidate() {
    var amount = Number($('tcMonto').value);
    if (!(amount > 0)) { fail('Ingrese un monto insoluto o multa base mayor a cero'); return; }
    if (amount > MAX_AMOUNT) { fail('El monto supera el máximo admitido (S/ 999,999,999,999.99)'); return; }
    var code = $('tcTributo').value;
    var isFine = code.indexOf('MULTA') === 0;
    var due = $('tcVencimiento').value;
    var pay = $('tcPago').value;
    var key = isFine ? FINE_KEYS[code] : '';
    var body = {
      tipo_deuda: isFine ? 'MULTA' : 'TRIBUTO',
      codigo: code,
      periodo: due.slice(0, 4) + due.slice(5, 7),
      monto_base: amount,
      moneda: 'PEN',
      fecha_vencimiento: due ? due + 'T00:00:00.000Z' : '',
      fecha_liquidacion: pay ? pay + 'T00:00:00.000Z' : '',
    };
    if (key) {
      var row = gradOptions[$('tcGradualidad').value];
      body.clave_infraccion = key;
      body.anio_infraccion = Number(due.slice(0, 4)) || 0;
      // No row: an order no row has, so the fine is not reduced.
      body.orden_gradualidad = row ? row.orden : -1;
      body.regimen_gradualidad = row ? row.regimen : '';
      if (!App.getActiveCompany()) body.tabla = $('tcTabla').value;
    }
    send(body);
  }

  function send(body) {
    post('/api/taxcalc/calculate', body).then(function (r) {
      if (r.status === 409 && r.data.requiere_confirmacion) {
        if (window.confirm(r.data.error + '\n\n¿Desea liquidarla de todos modos?')) {
          body.confirmar_no_vigente = true;
          send(body);
        }
        return;
      }
      if (!r.ok || r.data.error) { fail(r.data.error || 'Error al calcular liquidación tributaria'); return; }
      showLiquidation(r.data);
      ok('Liquidación tributaria completada');
    }).catch(function () { fail('Error al calcular liquidación tributaria'); });
  }

  function showLiquidation(d) {
    var regime = d.regimen_actualizacion || '';
    $('tcTasa').textContent = regime || '0.030% diario (0.90% mensual - TIM Vigente)';
    $('tcDias').textContent = (d.dias_mora || 0) + ' días';
    $('tcTablaUsada').textContent = d.tabla ? 'Tabla ' + d.tabla + ' del Código Tributario' : 'No aplica';
    $('tcBase').textContent = 'S/ ' + money(d.capital_inicial);
    $('tcRebaja').textContent = '- S/ ' + money(d.rebaja_gradualidad) + ' (' + (Number(d.rebaja_pct) || 0) + '%)';
    $('tcInteresLabel').textContent = regime.indexOf('TILE') === 0 ? 'Interés Legal (TILE):' : 'Interés Moratorio (TIM):';
    $('tcInteres').textContent = '+ S/ ' + money(d.interes_acumulado);
    $('tcTotal').textContent = 'S/ ' + Kit.formatWhole(d.total_deuda_pagar);
    var notes = $('tcNotas');
    clear(notes);
    (d.notas || []).forEach(function (n) { notes.appendChild(el('li', { text: n })); });
    $('tcResult').hidden = false;
    notes.hidden = !notes.firstChild;
  }

  // ---- detractions ----

  var detLines = [];

  function renderDetLines() {
    var body = $('detBody');
    clear(body);
    if (!detLines.length) { emptyRow(body, 7, 'Sin facturas en el lote.'); return; }
    detLines.forEach(function (l) {
      var monto = Number(l.monto) || 0;
      var importe = l.importe_factura === undefined || l.importe_factura === null ? monto * 10 : l.importe_factura;
      var tasa = l.tasa === undefined || l.tasa === null ? 12 : l.tasa;
      body.appendChild(el('tr', null,
        el('td', null, el('strong', { text: l.nombre_adquiriente || '' }), el('br'), el('span', { class: 'muted', text: l.doc_adquiriente || '' })),
        el('td', { text: [l.tipo_cpe, l.serie_cpe, l.numero_cpe].join('-') }),
        el('td', { text: 'Código ' + (l.codigo_bien || '') }),
        el('td', null, accountInput(l)),
        el('td', { class: 'num', text: 'S/ ' + money(importe) }),
        el('td', { class: 'num', text: tasa + '%' }),
        el('td', { class: 'num', text: 'S/ ' + money(monto) })));
    });
  }

  // The evaluation leaves zeros for the supplier's account, which the bank
  // refuses: it is typed in here before the batch is built.
  function accountInput(line) {
    var input = el('input', { type: 'text', class: 'input input-sm', inputmode: 'numeric', autocomplete: 'off',
      'aria-label': 'Cuenta Banco de la Nación de ' + (line.nombre_adquiriente || line.doc_adquiriente || 'proveedor') });
    input.value = line.cuenta_bn || '';
    input.addEventListener('input', function () { line.cuenta_bn = input.value.trim(); });
    return input;
  }

  function showCatalogue() {
    App.apiJSON('/api/detracciones/catalogos').then(function (r) {
      if (!r.httpOk || !Array.isArray(r.data)) { fail('Error al consultar catálogo SPOT'); return; }
      var lines = ['Catálogo Oficial SPOT SUNAT (' + r.data.length + ' códigos activos):'];
      r.data.slice(0, 12).forEach(function (t) {
        lines.push('• [' + t.codigo + '] ' + t.descripcion + ': ' + t.porcentaje + '% (Mín. S/ ' + t.monto_minimo + ')');
      });
      lines.push('...');
      window.alert(lines.join('\n'));
    });
  }

  function loadFromRce() {
    post('/api/detracciones/evaluate', { import_from_rce: true, codigo_bien: '022' }).then(function (r) {
      if (r.networkError || !r.ok) { fail(r.data.error || 'Error al evaluar facturas para detracción'); return; }
      detLines = Array.isArray(r.data.lineas) ? r.data.lineas : [];
      renderDetLines();
      if (detLines.length) ok(detLines.length + ' comprobantes sujetos a detracción listos en el lote');
      else fail('No se encontraron comprobantes sujetos a detracción en la propuesta RCE activa');
      var notes = Array.isArray(r.data.avisos) ? r.data.avisos : [];
      if (notes.length) {
        fail('Comprobantes no evaluados: ' + notes.slice(0, 3).join(' · ') + (notes.length > 3 ? ' (y ' + (notes.length - 3) + ' más)' : ''));
      }
    });
  }

  function generateBatch() {
    if (!detLines.length) { fail('Cargue primero las facturas desde RCE en el lote'); return; }
    var lote = $('detLote').value.trim() || '260001';
    post('/api/detracciones/batch', { numero_lote: lote, modo: $('detModo').value || 'INTERNET', lineas: detLines }).then(function (r) {
      if (r.networkError) { fail('Error al generar archivo plano BN'); return; }
      if (r.ok && r.data.contenido) {
        var name = r.data.nombre_archivo || 'D' + lote + '.txt';
        downloadText(r.data.contenido, name);
        ok('Lote Banco de la Nación generado: ' + name);
        return;
      }
      fail(answerErrors(r.data, 'Error al generar lote BN'));
    });
  }

  // ---- beneficial owners ----

  var owners = [];

  function evaluateOwner() {
    post('/api/beneficiario-final/evaluate', {
      ingresos_netos: Number($('bfIngresos').value) || 0,
      valor_uit: Number($('bfUit').value) || 0,
    }).then(function (r) {
      if (!r.ok) { fail('Error al evaluar obligación de Beneficiario Final'); return; }
      var d = r.data;
      var box = $('bfCallout');
      clear(box);
      box.className = 'callout ' + (d.es_obligado ? 'callout-warn' : 'callout-ok');
      box.appendChild(el('strong', { text: d.es_obligado ? '! OBLIGADO A PRESENTAR FV 3800' : '✓ NO OBLIGADO POR TRAMO DE INGRESOS' }));
      box.appendChild(document.createTextNode(': Equivalente a '));
      box.appendChild(el('strong', { text: d.ingresos_en_uit + ' UIT' }));
      box.appendChild(document.createTextNode(' (' + d.tramo + ' — ' + d.base_legal + ')'));
      box.hidden = false;
    });
  }

  function renderOwners() {
    var body = $('bfBody');
    clear(body);
    if (!owners.length) { emptyRow(body, 6, 'Sin beneficiarios registrados. Agregue los titulares con control efectivo arriba.'); return; }
    owners.forEach(function (o) {
      body.appendChild(el('tr', null,
        el('td', { text: o.tipo_doc }),
        el('td', { text: o.num_doc }),
        el('td', { text: o.apellido_paterno + ' ' + o.apellido_materno + ', ' + o.nombres }),
        el('td', { text: o.nacionalidad }),
        el('td', { class: 'num', text: money(o.porcentaje_participacion) + '%' }),
        el('td', { text: 'Criterio ' + o.criterio + ' - Propiedad Directa' })));
    });
  }

  function addOwner() {
    var doc = $('bfNumDoc').value.trim();
    var apePat = $('bfApePat').value.trim().toUpperCase();
    var nombres = $('bfNombres').value.trim().toUpperCase();
    var birth = $('bfNacimiento').value;
    var pct = Number($('bfPorcentaje').value);
    if (!doc || !apePat || !nombres || !birth || !(pct > 0 && pct <= 100)) {
      fail('Complete documento, apellido paterno, nombres, fecha de nacimiento y % válido (1-100)');
      return;
    }
    owners.push({
      tipo_doc: $('bfTipoDoc').value,
      num_doc: doc,
      apellido_paterno: apePat,
      apellido_materno: $('bfApeMat').value.trim().toUpperCase(),
      nombres: nombres,
      fecha_nacimiento: birth,
      pais_residencia: 'PE',
      nacionalidad: 'PE',
      criterio: '01',
      porcentaje_participacion: pct,
      fecha_determinacion: new Date().toISOString().slice(0, 10),
    });
    renderOwners();
    ok('Beneficiario final agregado');
  }

  function exportOwners() {
    if (!owners.length) { fail('Agregue al menos un beneficiario final antes de exportar el FV 3800'); return; }
    var c = App.getActiveCompany();
    post('/api/beneficiario-final/export', { ruc: (c && c.ruc) || '', periodo: workPeriod(), beneficiarios: owners }).then(function (r) {
      if (r.ok && r.data.contenido) {
        var name = r.data.nombre_archivo || 'RP_BeneficiarioFinal.txt';
        downloadText(r.data.contenido, name);
        ok('Archivo FV 3800 descargado: ' + name);
        return;
      }
      fail(answerErrors(r.data, 'Error al exportar FV 3800'));
    });
  }

  // ---- fuel ----

  function renderCombustibleTable(d) {
    d = d || {};
    var body = $('combBody');
    if (!body) return;
    clear(body);
    var rows = 0;
    (d.placas || []).forEach(function (p) {
      (p.comprobantes || []).forEach(function (c) {
        rows++;
        body.appendChild(el('tr', null,
          el('td', { text: c.fecha_emision || '' }),
          el('td', { text: (c.serie || '') + '-' + (c.numero || '') }),
          el('td', { text: c.placa || p.placa || 'SIN PLACA' }),
          el('td', { text: c.tipo_combustible || '' }),
          el('td', { class: 'num', text: money(c.cantidad_galones) }),
          el('td', { class: 'num', text: 'S/ ' + (c.precio_unitario === undefined ? '' : c.precio_unitario) }),
          el('td', { class: 'num', text: 'S/ ' + (c.total === undefined ? '' : c.total) }),
          el('td', { class: 'num', text: 'S/ ' + money(c.isc) })));
      });
    });
    if (!rows) emptyRow(body, 8, 'No se detectaron facturas XML de combustible con placa vehicular en este período.');
    $('combBadge').textContent = 'Total Galones: ' + money(d.total_general_galones) +
      ' | Devolución Estimada ISC Diésel: S/ ' + money(d.total_devolucion_isc_est);
  }

  function scanFuel() {
    post('/api/combustible/report', { periodo: workPeriod(), items: [] }).then(function (r) {
      if (!r.ok) { fail('Error al procesar reporte de combustible'); return; }
      renderCombustibleTable(r.data);
      if (Number(r.data.total_general_galones) > 0) ok('Reporte de combustible por placa e ISC consolidado desde XML');
      else fail('No se encontraron comprobantes XML de combustible descargados para este período');
    });
  }

  window.QuorvaneMacroHydrators = window.QuorvaneMacroHydrators || {};
  window.QuorvaneMacroHydrators.renderCombustibleTable = renderCombustibleTable;

  // Another company or a sign-out keeps nothing of the previous company.
  function resetCompanyScreens() {
    detLines = [];
    renderDetLines();
    owners = [];
    renderOwners();
    var box = $('bfCallout');
    clear(box);
    box.hidden = true;
    $('bfIngresos').value = '';
    renderCombustibleTable({});
  }

  function wire() {
    if (!$('viewTaxCalc') || !$('btnTcLiquidar')) return;
    tcDefaults();
    $('btnTcLiquidar').addEventListener('click', liquidate);
    $('tcTributo').addEventListener('change', fillGradualidad);
    window.addEventListener('quorvane:view-changed', function (e) {
      if (!e.detail || e.detail.viewId !== 'viewTaxCalc') return;
      showTableChoice();
      fillGradualidad();
    });
    window.addEventListener('quorvane:company-opened', showTableChoice);
    showTableChoice();
    fillGradualidad();
    $('btnDetCatalogo').addEventListener('click', showCatalogue);
    $('btnDetCargarRce').addEventListener('click', loadFromRce);
    $('btnDetGenerarLote').addEventListener('click', generateBatch);
    $('btnBfEvaluar').addEventListener('click', evaluateOwner);
    $('btnBfAgregar').addEventListener('click', addOwner);
    $('btnBfLimpiar').addEventListener('click', function () { owners = []; renderOwners(); });
    $('btnBfExportar').addEventListener('click', exportOwners);
    $('btnCombScan').addEventListener('click', scanFuel);
    renderDetLines();
    renderOwners();
    renderCombustibleTable({});
    window.addEventListener('quorvane:company-screens-cleared', resetCompanyScreens);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', wire);
  else setTimeout(wire, 0);
})();

// Book screens: non-domiciled purchases, the simplified journal, the
// inventory card and the PLAME files. Each posts to its endpoint, draws the
// answer and downloads the files the server built.
(function () {
  'use strict';
  var App = window.QuorvaneApp;
  var Kit = window.QuorvaneKit;
  var $ = function (id) { return document.getElementById(id); };
  var esc = function (v) {
    return String(v == null ? '' : v).replace(/[&<>"']/g, function (c) {
      return { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c];
    });
  };
  var num = function (v) { var n = Number(v); return isFinite(n) ? n : 0; };
  var f2 = Kit.plainAmount;
  var dash = function (v) { return num(v) > 0 ? f2(v) : '-'; };
  function toastOk(m) { App.showToast(m, 'success'); }
  function toastErr(m) { App.showToast(m, 'error'); }

  function digits(v) { return String(v || '').replace(/\D/g, ''); }
  function currentPeriod() {
    var g = $('globalAccountingMonth');
    var d = digits(g ? g.value : '');
    return d.length === 6 ? d : Kit.previousPeriod();
  }
  var downloadText = Kit.downloadText, downloadBase64 = Kit.downloadBase64;
  function post(url, body) { return App.apiJSON(url, { method: 'POST', body: body }); }
  function answerErrors(d, fallback) {
    if (Array.isArray(d.errores) && d.errores.length) return d.errores.join(', ');
    return d.error || fallback;
  }
  function field(id, label, attrs) {
    return '<div><label class="field-label" for="' + id + '">' + label + '</label><input id="' + id + '" class="input" ' + (attrs || '') + '></div>';
  }
  function table(id, heads) {
    return '<div class="table-wrap"><table class="data-table" id="' + id + '"><thead><tr>' +
      heads.map(function (h) { return '<th>' + h + '</th>'; }).join('') + '</tr></thead><tbody></tbody></table></div>';
  }
  function fill(tableId, rows, emptyText, cols) {
    var tb = $(tableId).querySelector('tbody');
    tb.innerHTML = rows.length ? rows.join('') : '<tr class="empty-row"><td colspan="' + cols + '">' + esc(emptyText) + '</td></tr>';
  }

  // ---- Non-domiciled purchases ----

  var nodomList = [];
  function renderNoDom() {
    var soles = 0, igv = 0;
    var rows = nodomList.map(function (v) {
      soles += num(v.total_soles); igv += num(v.monto_igv_utilizacion);
      return '<tr><td>' + esc(v.fecha_emision) + '</td><td>' + esc([v.tipo_cpe, v.serie_cpe, v.numero_cpe].join('-')) +
        '</td><td>' + esc(v.razon_social) + '</td><td>' + esc(v.pais_residencia) + '</td><td>' + esc(v.moneda) +
        '</td><td class="num">' + f2(v.valor_adquisicion) + '</td><td class="num">' + num(v.tipo_cambio).toFixed(3) +
        '</td><td class="num">S/ ' + f2(v.total_soles) + '</td><td class="num">S/ ' + f2(v.monto_igv_utilizacion) + '</td></tr>';
    });
    fill('ndTable', rows, 'No hay comprobantes no domiciliados agregados.', 9);
    $('ndSummary').textContent = nodomList.length
      ? 'Total operaciones: ' + nodomList.length + ' | Total Soles: S/ ' + soles.toFixed(2) + ' | IGV Utilización (18%): S/ ' + igv.toFixed(2)
      : 'Total operaciones: 0 | Total Soles: S/ 0.00 | IGV Utilización: S/ 0.00';
  }
  function ndRate() { var v = $('ndTc').value.trim(); return v === '' ? 3.75 : num(v); }
  function addNoDom() {
    var amount = $('ndMonto').value.trim() === '' ? 0 : num($('ndMonto').value);
    var moneda = ($('ndMoneda').value.trim() || 'USD').toUpperCase();
    var numero = $('ndNumero').value.trim(), nombre = $('ndRazon').value.trim(), fecha = $('ndFecha').value;
    if (!(amount > 0) || !numero || !nombre || !fecha) { toastErr('Complete fecha de emisión, número, razón social e importe válido'); return; }
    var rate = ndRate();
    // Every currency but soles is converted with the rate, as the file is.
    var soles = moneda === 'PEN' ? amount : amount * rate;
    nodomList.push({
      periodo: digits($('ndPeriodo').value) || currentPeriod(),
      fecha_emision: fecha,
      tipo_cpe: $('ndTipo').value.trim().slice(0, 2).trim() || '00',
      serie_cpe: $('ndSerie').value.trim() || '0001',
      numero_cpe: numero,
      razon_social: nombre,
      pais_residencia: $('ndPais').value.trim().slice(0, 4).trim() || '9249',
      moneda: moneda,
      tipo_cambio: rate,
      valor_adquisicion: amount,
      importe_total: amount,
      monto_igv_utilizacion: Math.round(soles * 0.18 * 100) / 100,
      total_soles: soles,
    });
    renderNoDom();
    toastOk('Comprobante no domiciliado agregado');
  }
  function exportNoDom() {
    if (!nodomList.length) { toastErr('Agregue al menos un comprobante para exportar el Anexo 9'); return; }
    var periodo = digits($('ndPeriodo').value) || nodomList[0].periodo || currentPeriod();
    post('/api/sire/nodom/export', { periodo: periodo, tipo_cambio: ndRate(), items: nodomList }).then(function (r) {
      if (r.networkError) { toastErr('Error al exportar paquete No Domiciliados'); return; }
      var d = r.data;
      if (!r.ok) { toastErr(answerErrors(d, 'Error al generar Anexo 9')); return; }
      if (!d.zip_base64 && !d.contenido_txt) { toastErr(answerErrors(d, 'Error al generar Anexo 9')); return; }
      if (d.zip_base64) {
        downloadBase64(d.zip_base64, 'application/zip', d.nombre_zip || 'LE_NoDomiciliados_Anexo9.zip');
        toastOk('Paquete SIRE Anexo 9 generado: ' + (d.nombre_zip || 'LE_NoDomiciliados_Anexo9.zip'));
      } else {
        downloadText(d.contenido_txt, d.nombre_txt || 'Anexo9.txt');
        toastOk('Archivo TXT Anexo 9 descargado');
      }
    });
  }
  function buildNoDom() {
    var s = $('viewNoDomiciliados');
    s.innerHTML = '<div class="module-head"><h1 class="module-title">No Domiciliados (Libro 8.5 SIRE)</h1></div>' +
      '<div class="books-form">' + field('ndPeriodo', 'Periodo (AAAAMM)', 'maxlength="7"') + field('ndTipo', 'Tipo Comprobante') +
      field('ndSerie', 'Serie Comprobante') + field('ndNumero', 'Número') + field('ndFecha', 'Fecha Emisión', 'type="date"') +
      field('ndRazon', 'Razón Social Proveedor') + field('ndPais', 'País del Proveedor') + field('ndMoneda', 'Moneda', 'value="USD"') +
      field('ndTc', 'Tipo de Cambio', 'type="number" step="0.001" value="3.750"') + field('ndMonto', 'Base Imponible / Adquisición', 'type="number" step="0.01"') +
      '</div><div class="module-actions"><button class="btn" id="btnNdAdd">Agregar comprobante a la lista</button>' +
      '<button class="btn btn-ghost" id="btnNdClear">Limpiar campos</button>' +
      '<button class="btn btn-primary" id="btnNdExport">Generar Archivo ZIP Anexo 9</button></div>' +
      table('ndTable', ['F. Emisión', 'Tipo / Serie / Nro', 'Proveedor No Domiciliado', 'País', 'Moneda', 'Importe Orig.', 'T.C.', 'Total Soles', 'IGV Utiliz. (18%)']) +
      '<p class="muted" id="ndSummary"></p>';
    $('btnNdAdd').addEventListener('click', addNoDom);
    $('btnNdClear').addEventListener('click', function () { nodomList = []; renderNoDom(); });
    $('btnNdExport').addEventListener('click', exportNoDom);
    renderNoDom();
  }

  // ---- Journal ----

  var DIARIO_EMPTY = 'Presione «Sincronizar desde SIRE Activo» para generar los asientos del período.';
  var lastDiario = null;
  function pill(id, ok, text) {
    var p = $(id);
    p.textContent = text;
    p.className = 'books-pill ' + (ok ? 'is-ok' : 'is-bad');
  }
  // Draws an answer of the endpoint or the saved result ("asientos" with
  // "cuo" or "numero_asiento").
  function renderDiarioResult(d) {
    var rows = [];
    (d.asientos || []).forEach(function (a) {
      (a.lineas || []).forEach(function (l) {
        rows.push('<tr><td>' + esc(a.cuo || a.numero_asiento) + '</td><td>' + esc(a.fecha) + '</td><td><b>' + esc(l.cuenta) +
          '</b></td><td>' + esc(l.glosa) + '</td><td class="num">' + (num(l.debe) > 0 ? 'S/ ' + f2(l.debe) : '-') +
          '</td><td class="num">' + (num(l.haber) > 0 ? 'S/ ' + f2(l.haber) : '-') + '</td></tr>');
      });
    });
    fill('ldTable', rows, 'Sin asientos generados en este período.', 6);
    if (!rows.length) { pill('ldPill', true, 'Balanceado: S/ 0.00'); return; }
    var debe = num(d.total_debe), haber = num(d.total_haber);
    if (Math.abs(debe - haber) < 0.01) pill('ldPill', true, 'Partida Doble Cuadrada: Debe S/ ' + f2(debe) + ' = Haber S/ ' + f2(haber));
    else pill('ldPill', false, 'Descuadre: Debe S/ ' + f2(debe) + ' ≠ Haber S/ ' + f2(haber));
  }
  function syncDiario() {
    var body = { periodo: digits($('ldPeriodo').value) || currentPeriod(), formato: '5.2', cuenta_gasto: $('ldCuentaGasto').value.trim() || '60111', documentos: [] };
    post('/api/libro-diario/generate', body).then(function (r) {
      if (r.networkError) { toastErr('Error al generar Libro Diario Simplificado'); return; }
      var d = r.data;
      if (!r.ok) { toastErr(answerErrors(d, 'Error al generar Libro Diario Simplificado')); return; }
      lastDiario = d;
      renderDiarioResult(d);
      if (!d.asientos || !d.asientos.length) {
        toastErr(Array.isArray(d.errores) && d.errores.length ? d.errores.join(', ') : 'No se encontraron comprobantes en la propuesta SIRE activa; carga primero RCE o RVIE');
        return;
      }
      toastOk('Se generaron ' + d.total_asientos + ' asientos (' + d.total_lineas + ' líneas contables) y se guardaron en tu cuenta');
      // Vouchers left out (no exchange rate, parts that do not make the total) are named.
      if (Array.isArray(d.errores) && d.errores.length) toastErr(d.errores.join(' · '));
    });
  }
  function exportDiario() {
    var text = lastDiario && (lastDiario.contenido || lastDiario.contenido_ple);
    if (!text) { toastErr('Primero genera el Libro Diario desde SIRE Activo'); return; }
    var name = lastDiario.nombre_archivo || 'LE_LibroDiario_Simplificado_5_2.txt';
    downloadText(text, name);
    toastOk('Archivo PLE descargado: ' + name);
  }
  function buildDiario() {
    var s = $('viewLibroDiario');
    s.innerHTML = '<div class="module-head"><h1 class="module-title">Libro Diario de Formato Simplificado (PLE 5.2 / 5.1)</h1></div>' +
      '<div class="books-form">' + field('ldPeriodo', 'Periodo Tributario (AAAAMM)', 'maxlength="7"') +
      field('ldCuentaGasto', 'Cuenta Gasto / Compra por Defecto', 'value="60111"') + field('ldCuentaVenta', 'Cuenta Ventas por Defecto', 'value="70111"') +
      field('ldCuentasCxC', 'Cuentas por Cobrar / Pagar', 'value="1212 / 4212" readonly') + '</div>' +
      '<div class="module-actions"><button class="btn btn-primary" id="btnLdSync" title="Generar asientos contables desde las propuestas RCE y RVIE activas">Sincronizar desde SIRE Activo</button>' +
      '<button class="btn" id="btnLdExport">Exportar PLE TXT</button><span id="ldPill" class="books-pill"></span></div>' +
      table('ldTable', ['CUO / Asiento', 'Fecha', 'Cuenta PCGE', 'Glosa / Comprobante', 'Debe (S/)', 'Haber (S/)']);
    $('btnLdSync').addEventListener('click', syncDiario);
    $('btnLdExport').addEventListener('click', exportDiario);
    fill('ldTable', [], DIARIO_EMPTY, 6);
  }

  // ---- Inventory card ----

  var lastKardex = null;
  function renderKardexResult(d) {
    lastKardex = d;
    var p = (d.productos || [])[0];
    var rows = p ? (p.movimientos || []).map(function (m) {
      return '<tr><td>' + esc(m.fecha) + '</td><td>' + esc([m.tipo_cpe, m.serie_cpe, m.numero_cpe].join('-')) +
        '</td><td class="num">' + dash(m.cantidad_entrada) + '</td><td class="num">' + dash(m.costo_unit_entrada) +
        '</td><td class="num">' + dash(m.costo_total_entrada) + '</td><td class="num">' + dash(m.cantidad_salida) +
        '</td><td class="num">' + dash(m.costo_unit_salida) + '</td><td class="num">' + dash(m.costo_total_salida) +
        '</td><td class="num">' + f2(m.saldo_cantidad) + '</td><td class="num">' + f2(m.saldo_costo_unit) +
        '</td><td class="num">S/ ' + f2(m.saldo_costo_total) + '</td></tr>';
    }) : [];
    fill('kxTable', rows, 'Sin movimientos registrados en los XML del período.', 11);
    $('kxPill').textContent = p
      ? 'Stock Final: ' + f2(p.stock_final) + ' ' + (p.unidad_medida || 'NIU') + ' | Costo Promedio: S/ ' + f2(p.costo_unit_final) + ' | Valor Total Stock: S/ ' + f2(d.valor_total_stock)
      : 'Stock: 0 unidades | Costo Promedio: S/ 0.00';
  }
  function syncKardex() {
    post('/api/kardex/calculate', { periodo: currentPeriod(), metodo: $('kxMetodo').value || 'PROMEDIO', docs: [] }).then(function (r) {
      if (r.networkError) { toastErr('Error al calcular Kárdex'); return; }
      var d = r.data;
      renderKardexResult(d);
      if (d.productos && d.productos.length) toastOk('Kárdex valorizado: ' + d.total_productos + ' productos procesados desde XML');
      else toastErr('No se encontraron ítems inventariables en los XML descargados del período');
    });
  }
  // The server's own books are downloaded, so the file matches the answer.
  function exportKardex() {
    var d = lastKardex;
    if (!d || !d.contenido_ple_131) { toastErr('Genere primero el cálculo de Kárdex desde los XML descargados'); return; }
    var period = currentPeriod();
    downloadText(d.contenido_ple_131, 'LE_Kardex_Valorizado_13_1_' + period + '.txt');
    if (d.contenido_ple_121) setTimeout(function () { downloadText(d.contenido_ple_121, 'LE_Kardex_Fisico_12_1_' + period + '.txt'); }, 400);
    toastOk('Archivo PLE Formato 13.1 descargado');
  }
  function buildKardex() {
    var s = $('viewKardex');
    s.innerHTML = '<div class="module-head"><h1 class="module-title">Kárdex Valorizado y Físico (Formatos 12.1 y 13.1)</h1></div>' +
      '<div class="books-form">' + field('kxCodigo', 'Código Producto') + field('kxDesc', 'Descripción') +
      field('kxUnidad', 'Unidad de Medida', 'value="NIU (Unidades)"') + field('kxTipo', 'Tipo de Existencia', 'value="01 (Mercaderías)"') +
      '<div><label class="field-label" for="kxMetodo">Método de Valuación</label><select id="kxMetodo" class="input">' +
      '<option value="PROMEDIO">1 - Promedio Ponderado Móvil</option><option value="PEPS">2 - Primeras Entradas Primeras Salidas (PEPS)</option></select></div></div>' +
      '<div class="module-actions"><button class="btn btn-primary" id="btnKxSync">Sincronizar desde XML descargados</button>' +
      '<button class="btn" id="btnKxExport">Exportar TXT Oficial</button><span id="kxPill" class="books-pill"></span></div>' +
      table('kxTable', ['Fecha', 'Documento', 'Ent. Cant.', 'Ent. C.U.', 'Ent. Total', 'Sal. Cant.', 'Sal. C.U.', 'Sal. Total', 'Saldo Cant.', 'Saldo C.U.', 'Saldo Valor']);
    $('btnKxSync').addEventListener('click', syncKardex);
    $('btnKxExport').addEventListener('click', exportKardex);
    renderKardexResult({});
    lastKardex = null;
  }

  // Another company or a sign-out keeps nothing of the previous company.
  function resetCompanyScreens() {
    nodomList = [];
    renderNoDom();
    lastDiario = null;
    fill('ldTable', [], DIARIO_EMPTY, 6);
    $('ldPill').textContent = '';
    $('ldPill').className = 'books-pill';
    renderKardexResult({});
    lastKardex = null;
    fill('plTable', [], PLAME_EMPTY, 7);
  }

  // ---- PLAME ----

  var PLAME_EMPTY = 'Genere los archivos para ver los recibos incluidos.';
  function parseAmt(v) { var n = parseFloat(String(v == null ? '' : v).replace(/,/g, '')); return isFinite(n) ? Math.abs(n) : 0; }
  function plameItems() {
    var rows = (App.getProposalItems && App.getProposalItems('RCE')) || [];
    var out = [];
    rows.forEach(function (row) {
      var comp = String(row.comp_pago || row.tipo || '').trim().toUpperCase();
      if (!(comp.indexOf('02') === 0 || comp.indexOf('RHE') >= 0 || String(row.serie || '').toUpperCase().indexOf('E') === 0)) return;
      var parts = String(row.comp_pago || '').split('-');
      var ruc = String(row.ruc || '').trim();
      var it = {
        tipo_doc_proveedor: ruc.length === 11 ? '06' : '01',
        num_doc_proveedor: ruc,
        nombre_completo: String(row.razon_social || '').trim(),
        tipo_comprobante: '02',
        serie: row.serie || (parts.length >= 2 ? parts[parts.length - 2] : 'E001'),
        numero: row.numero || (parts.length >= 2 ? parts[parts.length - 1] : '1'),
        monto_total: parseAmt(row.importe_total),
        fecha_emision: String(row.fecha || '').trim(),
        fecha_pago: String(row.fecha || '').trim(),
        monto_retencion: parseAmt(row.otros_tributos),
        tiene_convenio: '0',
        tiene_exoneracion: '0',
      };
      if (it.num_doc_proveedor && it.monto_total > 0) out.push(it);
    });
    return out;
  }
  function checkPlame() {
    App.apiJSON('/api/plame/status').then(function (r) {
      if (!r.httpOk) { toastErr('Error al consultar estado de PLAME'); return; }
      var c = $('plStatus');
      if (r.data.instalado) {
        c.className = 'books-callout is-ok';
        c.textContent = 'PDT PLAME detectado en: ' + r.data.ruta_exe;
        toastOk('PDT PLAME detectado');
      } else {
        c.className = 'books-callout is-warn';
        c.textContent = 'PDT PLAME no detectado en C:\\SUNAT\\PDT. Los archivos .4ta y .ps4 generados se descargarán listos para importar.';
        toastOk('Modo exportación directa activado');
      }
    });
  }
  function generatePlame() {
    var items = plameItems();
    if (!items.length) { toastErr('No se encontraron Recibos por Honorarios (tipo 02) en la propuesta RCE activa. Cargue primero Compras RCE del período.'); return; }
    var period = digits($('plPeriodo').value) || currentPeriod();
    post('/api/plame/generate', { periodo: period, items: items }).then(function (r) {
      if (r.networkError) { toastErr('Error al generar archivos PLAME'); return; }
      var d = r.data;
      if (!r.ok) { toastErr(d.error || 'Error al generar archivos PLAME'); return; }
      fill('plTable', items.map(function (it) {
        return '<tr><td>' + esc(it.num_doc_proveedor) + '</td><td>' + esc(it.nombre_completo) + '</td><td>' + esc(it.serie + '-' + it.numero) +
          '</td><td>' + esc(it.fecha_emision) + '</td><td>' + esc(it.fecha_pago) + '</td><td class="num">S/ ' + f2(it.monto_total) +
          '</td><td class="num">S/ ' + f2(it.monto_retencion) + '</td></tr>';
      }), '', 7);
      var n4 = d.nombre_archivo_4ta || ('0601' + period + '.4ta'), nps = d.nombre_archivo_ps4 || ('0601' + period + '.ps4');
      downloadText(d.contenido_4ta || '', n4);
      setTimeout(function () { downloadText(d.contenido_ps4 || '', nps); }, 400);
      toastOk('Archivos PLAME (' + n4 + ' y ' + nps + ') generados');
    });
  }
  function buildPlame() {
    var s = $('viewPlame');
    s.innerHTML = '<div class="module-head"><h1 class="module-title">PDT PLAME 0601 — Prestadores de 4ta Categoría</h1></div>' +
      '<div class="books-callout" id="plStatus">Verificando presencia de PDT PLAME en el sistema…</div>' +
      '<div class="books-form">' + field('plPeriodo', 'Periodo PLAME (AAAAMM)', 'maxlength="7"') +
      '<div><label class="field-label" for="plOrigen">Origen de Datos</label><select id="plOrigen" class="input">' +
      '<option>Recibos por Honorarios de Compras SIRE</option><option>Carga manual / Muestra</option></select></div></div>' +
      '<div class="module-actions"><button class="btn" id="btnPlameLaunch">Verificar instalación PDT</button>' +
      '<button class="btn btn-primary" id="btnPlGenerate">Generar Archivos .4ta y .ps4 (PLAME)</button></div>' +
      table('plTable', ['Doc. Identidad', 'Apellidos y Nombres', 'N° Recibo', 'Fecha Emisión', 'Fecha Pago', 'Monto Total', 'Retención 8%']);
    $('btnPlameLaunch').addEventListener('click', checkPlame);
    $('btnPlGenerate').addEventListener('click', generatePlame);
    fill('plTable', [], PLAME_EMPTY, 7);
  }

  function start() {
    if (!$('viewNoDomiciliados')) return;
    buildNoDom();
    buildDiario();
    buildKardex();
    buildPlame();
    var H = window.QuorvaneMacroHydrators = window.QuorvaneMacroHydrators || {};
    H.renderDiarioResult = function (p) { lastDiario = p; renderDiarioResult(p); };
    H.renderKardexResult = renderKardexResult;
    window.addEventListener('quorvane:company-screens-cleared', resetCompanyScreens);
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else setTimeout(start, 0);
})();
