// Workspace chrome: tabs per company with their history, the side peek,
// the account popover, the workspace sync client and the keyboard
// shortcuts.
(function () {
  'use strict';
  var App = window.QuorvaneApp, Kit = window.QuorvaneKit, el = Kit.el, $ = Kit.$;
  var dueOrSchedule = window.QuorvaneLobby.dueOrSchedule, boardPeriod = window.QuorvaneLobby.boardPeriod;
  function hubNav() { return window.CorlixHubNav; }

  // ---------------------------------------------------------------------
  // View table

  var VIEWS = {
    viewCorlixNewTab: { title: 'Nueva pestaña', icon: '+' },
    viewRce: { title: 'Compras SIRE (RCE)', hub: 'compras', tab: 'comp_sire', icon: '🛒' },
    viewRvie: { title: 'Ventas SIRE (RVIE)', hub: 'ventas', tab: 'ven_sire', icon: '🧾' },
    viewRxh: { title: 'Recibos por Honorarios', hub: 'rxh', tab: 'rxh_descarga', icon: '📑' },
    // Not in any hub: opened directly.
    viewNoDomiciliados: { title: 'No domiciliados (8.5)', icon: '🌐' },
    viewArchivador: { title: 'Archivador digital', hub: 'archivador', tab: 'arc_dig', icon: '🗄' },
    viewPdfConsolidate: { title: 'Consolidar PDF', hub: 'archivador', tab: 'arc_pdf', icon: '📎' },
    viewKardex: { title: 'Kárdex Valorizado XML', hub: 'kardex_xml', tab: 'kx_val', icon: '📦' },
    viewCombustible: { title: 'Control de Combustible', hub: 'kardex_xml', tab: 'kx_comb', icon: '⛽' },
    viewLibroDiario: { title: 'Libro Diario (5.1 / 5.2)', hub: 'libros_ple', tab: 'lp_diario', icon: '📒' },
    viewTaxLiquidacion: { title: 'Liquidación IGV - Renta', hub: 'impuestos', tab: 'imp_621', icon: '🧮' },
    viewDetracciones: { title: 'Detracciones SPOT', hub: 'impuestos', tab: 'imp_spot', icon: '🏦' },
    viewTaxCalc: { title: 'Calculadora Tributaria', hub: 'impuestos', tab: 'imp_calc', icon: '➗' },
    viewPlame: { title: 'PLAME 4ta Categoría', hub: 'plame', tab: 'pla_4ta', icon: '👥' },
    viewBeneficiarioFinal: { title: 'Beneficiario Final', hub: 'plame', tab: 'pla_bf', icon: '🏷' },
    viewConsultaRuc: { title: 'Consulta RUC SUNAT', hub: 'consultas_sunat', tab: 'cs_ruc', icon: '🔎' },
    viewSunatShortcuts: { title: 'Accesos SUNAT', hub: 'consultas_sunat', tab: 'cs_short', icon: '⚡' },
    viewBuenContrib: { title: 'Buenos Contribuyentes', hub: 'consultas_sunat', tab: 'cs_ruc', icon: '✅' },
    // Not in any hub: opened directly.
    viewGre: { title: 'Guías GRE', icon: '🚚' },
  };
  var NEWTAB_GROUPS = [
    { label: 'Operación SIRE', views: ['viewRce', 'viewRvie', 'viewRxh', 'viewNoDomiciliados'] },
    { label: 'Impuestos y Libros', views: ['viewTaxLiquidacion', 'viewDetracciones', 'viewTaxCalc', 'viewLibroDiario'] },
    { label: 'Herramientas y SUNAT', views: ['viewArchivador', 'viewPdfConsolidate', 'viewKardex', 'viewCombustible', 'viewPlame', 'viewBeneficiarioFinal', 'viewGre', 'viewConsultaRuc', 'viewSunatShortcuts'] },
  ];
  function viewTitle(v) { return VIEWS[v] ? VIEWS[v].title : 'Contabilidad'; }
  function routeFor(viewId, hubKey, tabId) {
    var v = VIEWS[viewId] || {};
    return { viewId: viewId, hubKey: hubKey || v.hub || '', hubTabId: tabId || v.tab || '', title: viewTitle(viewId) };
  }
  function hubTabView(hubKey, tabId) {
    var hub = (hubNav().getHubConfig() || []).filter(function (h) { return h.key === hubKey; })[0];
    if (!hub || !hub.tabs.length) return null;
    var t = hub.tabs.filter(function (x) { return x.id === tabId; })[0] || hub.tabs[0];
    return { hub: hub, tab: t, view: t.view || 'viewRce' };
  }

  // ---------------------------------------------------------------------
  // Tabs

  var tabs = { key: '', list: [], activeId: '', identity: null, applying: false };

  function newTabId() {
    var r = '';
    for (var i = 0; i < 4; i++) r += Math.floor(Math.random() * 36).toString(36);
    return 'ntab_' + Date.now().toString(36) + '_' + r;
  }
  function makeTab(route) { return { id: newTabId(), route: route, history: [route], index: 0, scroll: 0 }; }
  function companyKey(c) { return c ? (c.ruc || String(c.id)) : 'default'; }
  function storageKey(key) { return 'quorvane_corlix_tabs_v1_' + key; }
  function activeTab() { return tabs.list.filter(function (t) { return t.id === tabs.activeId; })[0] || null; }
  function mainScroller() { return $('mainArea'); }

  function saveTabs() {
    if (!tabs.key) return;
    try {
      sessionStorage.setItem(storageKey(tabs.key), JSON.stringify({ activeTabId: tabs.activeId, tabs: tabs.list.slice(0, 16) }));
    } catch (e) { /* storage refused */ }
  }
  function validRoute(r) { return r && typeof r.viewId === 'string' && VIEWS[r.viewId]; }
  function loadTabs(key) {
    tabs.key = key;
    tabs.list = [];
    tabs.activeId = '';
    try {
      var saved = JSON.parse(sessionStorage.getItem(storageKey(key)) || 'null');
      if (saved && Array.isArray(saved.tabs)) {
        saved.tabs.forEach(function (t) {
          if (!t || !validRoute(t.route)) return;
          var hist = Array.isArray(t.history) ? t.history.filter(validRoute) : [];
          if (!hist.length) hist = [t.route];
          var idx = Math.min(Math.max(0, t.index | 0), hist.length - 1);
          tabs.list.push({ id: String(t.id || newTabId()), route: t.route, history: hist, index: idx, scroll: +t.scroll || 0 });
        });
        if (tabs.list.some(function (t) { return t.id === saved.activeTabId; })) tabs.activeId = saved.activeTabId;
      }
    } catch (e) { tabs.list = []; }
    if (!tabs.list.length) tabs.list = [makeTab(routeFor('viewRce'))];
    if (!tabs.activeId) tabs.activeId = tabs.list[0].id;
  }
  function resetTabs() {
    tabs.list = [makeTab(routeFor('viewRce'))];
    tabs.activeId = tabs.list[0].id;
    saveTabs();
  }

  function applyRoute(route, scroll) {
    tabs.applying = true;
    try {
      if (route.viewId === 'viewCorlixNewTab') {
        renderNewTab();
        App.switchView('viewCorlixNewTab');
        hubNav().markHub('', '');
      } else if (route.hubKey && hubTabView(route.hubKey, route.hubTabId)) {
        hubNav().activateTab(route.hubKey, route.hubTabId);
      } else {
        App.switchView(route.viewId);
      }
    } finally { tabs.applying = false; }
    renderTabs();
    var s = mainScroller();
    if (s) s.scrollTop = scroll || 0;
  }

  function rememberScroll() { var t = activeTab(); if (t) t.scroll = mainScroller().scrollTop; }

  function activate(id) {
    rememberScroll();
    tabs.activeId = id;
    var t = activeTab();
    saveTabs();
    if (t) applyRoute(t.route, t.scroll);
  }
  function addNewTab() {
    if (!App.getActiveCompany()) return;
    rememberScroll();
    var t = makeTab(routeFor('viewCorlixNewTab'));
    tabs.list.push(t);
    tabs.activeId = t.id;
    saveTabs();
    applyRoute(t.route, 0);
  }
  // After tabs were removed: shows the tab that now stands active, or only
  // redraws the strip when the active tab survived.
  function settleTabs(nextActive) {
    if (nextActive && nextActive.id !== tabs.activeId) {
      tabs.activeId = nextActive.id;
      saveTabs();
      applyRoute(nextActive.route, nextActive.scroll);
    } else {
      saveTabs();
      renderTabs();
    }
  }
  function closeTab(id) {
    if (tabs.list.length <= 1) return;
    var i = tabs.list.findIndex(function (t) { return t.id === id; });
    if (i < 0) return;
    var wasActive = id === tabs.activeId;
    tabs.list.splice(i, 1);
    settleTabs(wasActive ? tabs.list[i] || tabs.list[tabs.list.length - 1] : null);
  }
  function duplicateTab(id) {
    var i = tabs.list.findIndex(function (t) { return t.id === id; });
    if (i < 0) return;
    rememberScroll();
    var src = tabs.list[i];
    var copy = { id: newTabId(), route: src.route, history: src.history.slice(), index: src.index, scroll: src.scroll };
    tabs.list.splice(i + 1, 0, copy);
    tabs.activeId = copy.id;
    saveTabs();
    applyRoute(copy.route, copy.scroll);
  }
  function closeOthers(id) {
    var t = tabs.list.filter(function (x) { return x.id === id; })[0];
    if (!t) return;
    tabs.list = [t];
    settleTabs(t);
  }
  function closeRight(id) {
    var i = tabs.list.findIndex(function (t) { return t.id === id; });
    if (i < 0) return;
    var removed = tabs.list.splice(i + 1);
    var lostActive = removed.some(function (t) { return t.id === tabs.activeId; });
    settleTabs(lostActive ? tabs.list[tabs.list.length - 1] : null);
  }
  function go(delta) {
    var t = activeTab();
    if (!t) return;
    var n = t.index + delta;
    if (n < 0 || n >= t.history.length) return;
    t.index = n;
    t.route = t.history[n];
    t.scroll = 0;
    saveTabs();
    applyRoute(t.route, 0);
  }
  function pushRoute(t, route) {
    t.history = t.history.slice(0, t.index + 1);
    t.history.push(route);
    if (t.history.length > 30) t.history.shift();
    t.index = t.history.length - 1;
    t.route = route;
  }

  // Opens a hub's screen in a tab.
  function openHubInNewTab(hubKey, tabId, forceNew) {
    if (!App.getActiveCompany()) return;
    var target = hubTabView(hubKey, tabId);
    if (!target) { addNewTab(); return; }
    var route = routeFor(target.view, target.hub.key, target.tab.id);
    if (!forceNew) {
      var existing = tabs.list.filter(function (t) {
        if (t.route.viewId === route.viewId) return true;
        if (tabId) return t.route.hubKey === hubKey && t.route.hubTabId === tabId;
        return t.route.hubKey === hubKey;
      })[0];
      if (existing) { activate(existing.id); return; }
      var cur = activeTab();
      if (cur && cur.route.viewId === 'viewCorlixNewTab') {
        pushRoute(cur, route);
        saveTabs();
        applyRoute(route, 0);
        return;
      }
    }
    rememberScroll();
    var t = makeTab(route);
    tabs.list.push(t);
    tabs.activeId = t.id;
    saveTabs();
    applyRoute(route, 0);
  }

  // A view switch made outside the tabs is recorded as a navigation.
  function recordNavigation(viewId, hubKey, tabId) {
    if (tabs.applying || viewId === 'viewEmpresas' || !App.getActiveCompany() || !VIEWS[viewId]) return;
    var t = activeTab();
    if (!t) return;
    if (t.route.viewId === viewId && (!tabId || t.route.hubTabId === tabId)) {
      if (hubKey && !t.route.hubKey) { t.route.hubKey = hubKey; t.route.hubTabId = tabId || ''; saveTabs(); }
      renderTabs();
      return;
    }
    var route = routeFor(viewId, hubKey, tabId);
    if (t.route.viewId === 'viewCorlixNewTab') {
      pushRoute(t, route);
      saveTabs();
      renderTabs();
      return;
    }
    rememberScroll();
    var same = tabs.list.filter(function (x) { return x.route.viewId === viewId && (!tabId || x.route.hubTabId === tabId); })[0];
    if (same) { tabs.activeId = same.id; saveTabs(); renderTabs(); return; }
    var nt = makeTab(route);
    tabs.list.push(nt);
    tabs.activeId = nt.id;
    saveTabs();
    renderTabs();
  }

  function renderTabs() {
    var strip = $('corlixTabStrip');
    strip.textContent = '';
    tabs.list.forEach(function (t) {
      var active = t.id === tabs.activeId;
      var close = el('button', { type: 'button', class: 'tab-close', title: 'Cerrar pestaña (Ctrl+W)', 'aria-label': 'Cerrar pestaña (Ctrl+W)', text: '×' });
      var node = el('div', { class: 'ws-tab' + (active ? ' active' : ''), role: 'tab', 'aria-selected': String(active), tabindex: '0', dataset: { id: t.id }, title: t.route.title },
        el('span', { class: 'tab-icon', 'aria-hidden': 'true', text: (VIEWS[t.route.viewId] || {}).icon || '📄' }),
        el('span', { class: 'tab-title', text: t.route.viewId === 'viewCorlixNewTab' ? 'Nueva pestaña' : t.route.title }), close);
      if (tabs.list.length <= 1) close.hidden = true;
      node.addEventListener('click', function (e) { if (e.target !== close && t.id !== tabs.activeId) activate(t.id); });
      node.addEventListener('auxclick', function (e) { if (e.button === 1) { e.preventDefault(); closeTab(t.id); } });
      node.addEventListener('mousedown', function (e) { if (e.button === 1) e.preventDefault(); });
      node.addEventListener('contextmenu', function (e) { e.preventDefault(); openTabMenu(t, e.clientX, e.clientY); });
      close.addEventListener('click', function (e) { e.stopPropagation(); closeTab(t.id); });
      strip.appendChild(node);
    });
    var a = activeTab();
    $('btnHistBack').disabled = !a || a.index <= 0;
    $('btnHistFwd').disabled = !a || a.index >= a.history.length - 1;
    renderBreadcrumb();
  }

  function openTabMenu(t, x, y) {
    var menu = $('floatingMenu');
    menu.textContent = '';
    var i = tabs.list.indexOf(t);
    var items = [
      ['Duplicar pestaña', function () { duplicateTab(t.id); }, false],
      ['Cerrar pestaña', function () { closeTab(t.id); }, tabs.list.length <= 1],
      ['Cerrar otras pestañas', function () { closeOthers(t.id); }, tabs.list.length <= 1],
      ['Cerrar pestañas a la derecha', function () { closeRight(t.id); }, i >= tabs.list.length - 1],
    ];
    items.forEach(function (it) {
      var b = el('button', { type: 'button', role: 'menuitem', text: it[0] });
      b.disabled = it[2];
      b.addEventListener('click', function () { menu.hidden = true; it[1](); });
      menu.appendChild(b);
    });
    menu.hidden = false;
    menu.style.left = Math.min(x, window.innerWidth - menu.offsetWidth - 8) + 'px';
    menu.style.top = Math.min(y, window.innerHeight - menu.offsetHeight - 8) + 'px';
  }

  function renderBreadcrumb() {
    var c = App.getActiveCompany();
    var t = activeTab();
    var route = t ? t.route : null;
    var onNewTab = App.getCurrentView() === 'viewCorlixNewTab';
    $('crumbIcon').textContent = route ? (VIEWS[route.viewId] || {}).icon || '📄' : '📄';
    $('crumbTitle').textContent = onNewTab ? (c ? c.razon_social : 'Espacio Contable') : (route ? route.title : viewTitle(App.getCurrentView()));
    $('companyBadge').textContent = c ? 'RUC ' + c.ruc : 'Privado';
  }

  function renderNewTab() {
    var c = App.getActiveCompany();
    $('newTabHeading').textContent = c ? c.razon_social : 'Espacio Contable';
    $('newTabLine').textContent = c
      ? 'RUC ' + c.ruc + ' · ' + (c.regimen ? App.regimeLong(c.regimen) : 'Régimen General / MYPE') + ' · Selecciona un módulo para esta pestaña'
      : 'Selecciona cualquier módulo o libro contable para abrirlo en esta pestaña.';
    renderNewTabGroups();
  }
  function renderNewTabGroups() {
    var box = $('newTabGroups');
    var raw = $('newTabFilter').value;
    var q = raw.trim().toLowerCase();
    box.textContent = '';
    var any = false;
    NEWTAB_GROUPS.forEach(function (g) {
      var views = g.views.filter(function (v) { return !q || viewTitle(v).toLowerCase().indexOf(q) >= 0; });
      if (!views.length) return;
      any = true;
      var grid = el('div', { class: 'newtab-grid' });
      views.forEach(function (v) {
        var b = el('button', { type: 'button', class: 'newtab-card' }, el('span', { class: 'newtab-icon', text: VIEWS[v].icon }), el('span', { class: 'newtab-title', text: viewTitle(v) }));
        var badge = window.QuorvaneModules.moduleBadge(v);
        if (badge) b.appendChild(el('kbd', { class: 'newtab-badge', text: badge }));
        b.addEventListener('click', function () { chooseModule(v); });
        grid.appendChild(b);
      });
      box.appendChild(el('section', { class: 'newtab-group' }, el('h3', { text: g.label }), grid));
    });
    if (!any) box.appendChild(el('p', { class: 'muted', text: 'No se encontraron módulos para "' + raw.trim() + '".' }));
  }
  function chooseModule(viewId) {
    var t = activeTab();
    if (!t) return;
    var route = routeFor(viewId);
    pushRoute(t, route);
    saveTabs();
    applyRoute(route, 0);
  }

  function identityKey(meta) {
    return meta && meta.authenticated && !meta.guest_mode && meta.username ? String(meta.username).toLowerCase() : 'guest';
  }

  function bindTabs() {
    $('btnNewTabBar').addEventListener('click', addNewTab);
    $('btnSidebarNewPage').addEventListener('click', addNewTab);
    $('lnkHome').addEventListener('click', addNewTab);
    $('lnkNewPage').addEventListener('click', addNewTab);
    $('btnHistBack').addEventListener('click', function () { go(-1); });
    $('btnHistFwd').addEventListener('click', function () { go(1); });
    $('newTabFilter').addEventListener('input', renderNewTabGroups);

    window.addEventListener('quorvane:company-opened', function (e) {
      var c = e.detail && e.detail.company;
      loadTabs(companyKey(c));
      // Applied at once: the saved active tab wins over the shell's own
      // switch to the purchases register.
      var t = activeTab();
      applyRoute(t.route, t.scroll);
    });
    window.addEventListener('quorvane:session-changed', function (e) {
      var id = identityKey(e.detail);
      if (tabs.identity !== null && tabs.identity !== id) {
        tabs.list = [];
        if (App.getActiveCompany()) resetTabs(); else { tabs.key = ''; tabs.activeId = ''; }
        renderTabs();
      }
      tabs.identity = id;
      refreshAccountMenu();
    });
    window.addEventListener('quorvane:view-changed', function (e) {
      var d = e.detail || {};
      if (d.viewId === 'viewEmpresas') { renderBreadcrumb(); return; }
      var v = VIEWS[d.viewId];
      if (!tabs.applying) recordNavigation(d.viewId, v && v.hub, v && v.tab);
      renderBreadcrumb();
    });
    window.addEventListener('quorvane:hub-changed', function (e) {
      var d = e.detail || {};
      if (!tabs.applying) recordNavigation(d.viewId, d.hubKey, d.tabId);
    });
    window.addEventListener('quorvane:workspace-reset', function () {
      tabs.key = '';
      tabs.list = [];
      tabs.activeId = '';
      renderTabs();
    });
  }

  // ---------------------------------------------------------------------
  // Workspace sync client

  var WorkspaceSyncClient = (function () {
    var runtime = {
      success: true, version: '2.0.1', is_desktop: true, platform_mode: 'desktop', desktop_priority: false, local_execution_only: false,
      desktop_exclusive_modules: ['open_local_folder', 'plame_local_exe'], account_username: 'admin', vps_server_url: '',
      postgres_configured: false, philosophy: 'hybrid-web-desktop-cloud-sync',
    };
    var syncState = 'synced';
    var lastSynced = new Date().toISOString();
    var listeners = [];
    function setState(s) {
      syncState = s;
      if (s === 'synced') lastSynced = new Date().toISOString();
      listeners.forEach(function (fn) { try { fn(syncState, runtime, lastSynced); } catch (e) { /* ignored */ } });
    }
    function noDash(p) { return String(p || '').replace('-', ''); }
    return {
      detectRuntimeMode: function () {
        return App.apiJSON('/api/workspace/mode', { noCache: true }).then(function (r) {
          if (r.networkError) { setState('offline'); return runtime; }
          if (r.httpOk) {
            runtime = r.data;
            document.body.classList.toggle('is-web-browser', r.data.is_desktop === false);
            setState('synced');
          }
          return runtime;
        });
      },
      syncWorkspaceNow: function () {
        setState('syncing');
        return App.apiJSON('/api/workspace/sync', { method: 'POST', pending: false, body: '' }).then(function (r) {
          if (r.httpOk) { setState('synced'); return r.data; }
          setState('offline');
          return null;
        });
      },
      saveSnapshot: function (ruc, period, moduleKey, payload) {
        setState('syncing');
        return App.apiJSON('/api/workspace/snapshots', { method: 'POST', pending: false, body: { ruc: ruc, period: noDash(period), module_key: moduleKey, payload: payload } }).then(function (r) {
          setState(r.httpOk ? 'synced' : 'offline');
          return r.httpOk;
        });
      },
      getSnapshot: function (ruc, period, moduleKey) {
        return App.apiJSON('/api/workspace/snapshots?ruc=' + encodeURIComponent(ruc) + '&period=' + encodeURIComponent(noDash(period)) + '&module=' + encodeURIComponent(moduleKey), { noCache: true }).then(function (r) {
          return r.httpOk && r.data.found === true && r.data.snapshot && r.data.snapshot.payload ? r.data.snapshot.payload : null;
        });
      },
      saveViewConfig: function (moduleKey, viewId, viewName, viewType, config) {
        setState('syncing');
        return App.apiJSON('/api/workspace/views', { method: 'POST', pending: false, body: { module_key: moduleKey, view_id: viewId, view_name: viewName, view_type: viewType, config: config } }).then(function (r) {
          setState(r.httpOk ? 'synced' : 'offline');
          return r.httpOk;
        });
      },
      loadViews: function (moduleKey) {
        return App.apiJSON('/api/workspace/views?module=' + encodeURIComponent(moduleKey), { noCache: true }).then(function (r) {
          return r.httpOk && Array.isArray(r.data.views) ? r.data.views : [];
        });
      },
      updateDeclarationStatus: function (companyId, period, declared, detail) {
        setState('syncing');
        return App.apiJSON('/api/companies/declaration-status', {
          method: 'POST',
          body: { action: 'set', company_id: companyId, period: period, declarado: !!declared, detail: detail || 'Actualizado desde Vista Corlix', source: 'CORLIX_BOARD' },
        }).then(function (r) {
          setState(r.ok ? 'synced' : 'offline');
          return r.ok;
        });
      },
      getRuntimeInfo: function () { return runtime; },
      getSyncState: function () { return { state: syncState, lastSynced: lastSynced }; },
      onSyncStateChange: function (fn) { listeners.push(fn); },
    };
  })();
  window.WorkspaceSyncClient = WorkspaceSyncClient;

  // Sync now, then say what the central server answered: "synchronised"
  // only when a pull or a push went through. A refused request (a guest)
  // stays silent.
  function syncNowAndReport() {
    return WorkspaceSyncClient.syncWorkspaceNow().then(function (ans) {
      if (!ans || ans.success !== true) return ans;
      if (!ans.vps_error && (ans.pulled_from_vps === true || ans.pushed_to_vps === true)) App.showToast('Sincronizado con el servidor central', 'success');
      else App.showToast(ans.message || 'No se pudo sincronizar con el servidor central.', 'warning');
      showSyncReport(ans);
      afterSync(ans);
      return ans;
    });
  }

  // The company list after a sync: a removed company goes, a renamed one
  // shows its new name.
  function afterSync(ans) {
    if (!ans || ans.vps_error) return;
    App.loadCompanies(false);
  }

  function listOf(ans, key) { return Array.isArray(ans[key]) ? ans[key] : []; }

  // The report of a sync the page did not ask for (the sign-in's, or one in
  // the background that changed something here), shown when it arrives.
  var reportPoll = { timer: null, busy: false };
  function takeSyncReport() {
    if (reportPoll.busy) return;
    var s = window.__quorvaneSession || {};
    if (!s.authenticated || s.guest_mode) return;
    reportPoll.busy = true;
    App.apiJSON('/api/workspace/sync/report', { noCache: true, pending: false }).then(function (r) {
      reportPoll.busy = false;
      var rep = r && r.httpOk && r.data ? r.data.report : null;
      if (!rep) return;
      if (rep.sign_in && !rep.vps_error) App.showToast('Sincronizado con el servidor central', 'success');
      else if (rep.vps_error) App.showToast(rep.message, 'warning');
      showSyncReport(rep);
      afterSync(rep);
    }, function () { reportPoll.busy = false; });
  }
  function startReportPoll() {
    if (reportPoll.timer) return;
    reportPoll.timer = setInterval(takeSyncReport, 2000);
    takeSyncReport();
  }

  // What a sync changed here that the person did not do: kept on screen
  // until the person closes it.
  function showSyncReport(ans) {
    var replaced = listOf(ans, 'replaced_fields');
    var unreadable = listOf(ans, 'credentials_unreadable');
    var records = listOf(ans, 'records_replaced');
    var companies = [];
    listOf(ans, 'companies_removed').forEach(function (c) { companies.push(['Se quitó', c]); });
    listOf(ans, 'companies_restored').forEach(function (c) { companies.push(['Se conservó', c]); });
    listOf(ans, 'deletions_deferred').forEach(function (c) { companies.push(['Sigue en este equipo', c]); });
    if (!replaced.length && !unreadable.length && !records.length && !companies.length) return;
    // Fills a list (tag "tr": a table body, cells as [text, class]; tag
    // "li": texts) and shows its section only when it has rows.
    function fill(id, section, tag, rows) {
      var box = $(id);
      box.textContent = '';
      rows.forEach(function (cells) {
        var row = document.createElement(tag);
        if (tag === 'li') row.textContent = cells;
        else cells.forEach(function (c) {
          var td = document.createElement('td');
          td.textContent = c[0];
          if (c[1]) td.className = c[1];
          row.appendChild(td);
        });
        box.appendChild(row);
      });
      $(section).hidden = !rows.length;
    }
    function named(c) { return (c.razon_social || c.ruc) + ' (RUC ' + c.ruc + ')'; }
    // A reason after a colon: no sentence capital, one full stop.
    function afterColon(reason) {
      var r = String(reason || '').replace(/[.\s]+$/, '');
      if (/^[A-ZÁÉÍÓÚÑ][a-záéíóúñ]/.test(r)) r = r.charAt(0).toLowerCase() + r.slice(1);
      return r + '.';
    }
    function company(c) { return [(c.razon_social || c.ruc) + ' · RUC ' + c.ruc]; }
    // The lists below say each change once: above them only the summary.
    $('syncReportMessage').textContent = ans.summary || ans.message || '';
    fill('syncReportBody', 'syncReportReplaced', 'tr', replaced.map(function (r) {
      var secret = r.replaced_value === '' && r.value === '' && /clave|secret/.test(r.field);
      return [company(r), [r.field_label || r.field], [secret ? '(oculto)' : r.replaced_value, 'sync-replaced-old'],
        [secret ? '(oculto)' : r.value, 'sync-replaced-new']];
    }));
    fill('syncReportCompanyList', 'syncReportCompanies', 'li', companies.map(function (e) {
      return e[0] + ' ' + named(e[1]) + ': ' + afterColon(e[1].reason);
    }));
    fill('syncReportRecordBody', 'syncReportRecords', 'tr', records.map(function (r) {
      return [company(r), [r.record === 'nota' ? 'Nota' : 'Estado de declaración'], [r.period],
        [r.replaced_value, 'sync-replaced-old'], [r.value, 'sync-replaced-new']];
    }));
    fill('syncReportCredList', 'syncReportCredentials', 'li', unreadable.map(function (u) {
      var why = afterColon(u.reason);
      return named(u) + ': ' + (u.kept_local ? why.slice(0, -1) + '; este equipo sigue usando las suyas.' : why);
    }));
    var dlg = $('modalSyncReport');
    if (!dlg.open) dlg.showModal();
  }

  // ---------------------------------------------------------------------
  // Account popover

  function refreshAccountMenu() {
    var s = window.__quorvaneSession || {};
    var account = s.authenticated && !s.guest_mode;
    var local = String(s.username || '').split('@')[0];
    var shown, title, avatar;
    if (!account) {
      shown = 'Espacio local';
      title = 'Espacio Contable Local';
      avatar = 'A';
      $('apLine1').textContent = 'Empresas en este dispositivo';
      // Cloud sync is offered only where a central server is configured;
      // until the runtime answer arrives nothing is promised.
      var central = WorkspaceSyncClient.getRuntimeInfo().sync_configured;
      $('apLine2').textContent = central ? 'Sincronización en la nube disponible al iniciar sesión'
        : 'Sin servidor central: todo queda en este equipo';
      $('apLine2').hidden = central === undefined;
    } else {
      shown = s.full_name || local || 'Mi cuenta';
      title = s.full_name ? s.full_name + ' · Quorvane' : (local ? 'Espacio Contable (' + local + ')' : 'Espacio Contable Quorvane');
      avatar = String(s.full_name || s.username || 'A').charAt(0).toUpperCase() || 'A';
      $('apLine1').textContent = s.username || 'Sesión activa';
      $('apLine2').hidden = true;
    }
    $('accountName').textContent = shown;
    $('accountAvatar').textContent = avatar;
    $('apAvatar').textContent = avatar;
    $('apTitle').textContent = title;
    $('btnAccountMenu').title = account ? shown + ' · Cuenta y Espacios de Trabajo' : 'Espacio local · Cuenta y Espacios de Trabajo';
    $('btnApSignIn').hidden = account;
    $('btnApSettings').hidden = !account;
    $('btnApSwitch').hidden = !account;
    $('btnLogoutPopover').hidden = !account;
  }
  function toggleAccountPopover(force) {
    var pop = $('accountPopover');
    var show = force === undefined ? pop.hidden : force;
    if (show) {
      refreshAccountMenu();
      App.renderCompanyList($('apCompanyList'), function (c) { pop.hidden = true; App.selectCompany(c.id); });
    }
    pop.hidden = !show;
  }
  function bindAccountPopover() {
    $('btnAccountMenu').addEventListener('click', function (e) { e.stopPropagation(); toggleAccountPopover(); });
    document.addEventListener('click', function (e) {
      var pop = $('accountPopover');
      if (!pop.hidden && !pop.contains(e.target) && !$('btnAccountMenu').contains(e.target)) pop.hidden = true;
    });
    $('btnApSignIn').addEventListener('click', function () { toggleAccountPopover(false); App.openAuthModal('login'); });
    $('btnApSettings').addEventListener('click', function () {
      toggleAccountPopover(false);
      var id = App.getActiveCompany() ? App.getActiveCompany().id : App.getSelectedCompanyId();
      if (id) App.openModalEmpresa(true, id, 2);
      else App.notifyWarning('Seleccione una Empresa', 'Seleccione una empresa de la lista para continuar.');
    });
    $('btnApSwitch').addEventListener('click', function () {
      toggleAccountPopover(false);
      var p = App.isAccount() ? App.logout() : Promise.resolve();
      p.then(function () { if (!App.isAccount()) App.openAuthModal('login'); });
    });
    $('btnLogoutPopover').addEventListener('click', function () { toggleAccountPopover(false); $('btnLogout').click(); });
    $('btnApNewWorkspace').addEventListener('click', function () { toggleAccountPopover(false); App.switchView('viewEmpresas'); App.openModalEmpresa(false); });
  }

  // ---------------------------------------------------------------------
  // Side peek

  var CHECKLIST = [
    { id: 'chk_rce', text: 'Descargar y validar Propuesta SIRE Compras (RCE)' },
    { id: 'chk_rvie', text: 'Descargar y validar Propuesta SIRE Ventas (RVIE)' },
    // The threshold is the server's, named once known.
    { id: 'chk_spot', get text() { var t = Kit.taxThresholdText('spot_minimo_centavos'); return 'Verificar constancias de Detracción SPOT' + (t ? ' (> S/ ' + t + ')' : '') + ' y Bancarización'; } },
    { id: 'chk_621', text: 'Aprobar Liquidación Preliminar IGV-Renta (Formulario Virtual 621)' },
  ];
  var peek = { company: null, timer: null, seq: 0 };
  function openCompanyPeek(id) {
    var c = App.getCompanies().filter(function (x) { return x.id === id; })[0];
    if (!c) return;
    peek.company = c;
    var seq = ++peek.seq;
    var last = String(c.ruc || '').slice(-1);
    $('peekCrumbRuc').textContent = c.ruc;
    $('peekName').textContent = c.razon_social;
    $('peekSub').textContent = 'RUC ' + c.ruc + ' · Último dígito ' + last;
    $('btnPeekMark').textContent = c.declarado ? 'Marcar como Pendiente' : '✓ Marcar Presentado';
    var props = $('peekProps');
    props.textContent = '';
    var conn = c.sol_rechazada ? 'SUNAT rechazó las credenciales SOL'
      : c.estado_token === 2 ? 'Conectado API + SOL' : (c.estado_token === 1 ? 'Conexión Parcial' : 'Sin conectar');
    [['Declaración (' + boardPeriod() + ')', c.declarado ? 'Presentado PDT 621' : 'Pendiente de declarar'], ['Conexión SUNAT', conn],
      ['Régimen', App.regimeLong(c.regimen)], ['Régimen de beneficios', App.benefitLong(c.regimen_beneficios)],
      ['Vence PDT 621', dueOrSchedule(c.vence_pdt)], ['Vence SIRE', dueOrSchedule(c.vence_sire)],
      ['Plan contable y ejercicio', App.planLabel(c.plan_contable) + ' · ' + (c.ejercicio || '')], ['Usuario SOL', c.usuario_sol || 'No configurado']].forEach(function (p) {
      props.appendChild(el('dt', { text: p[0] }));
      props.appendChild(el('dd', { text: p[1] }));
    });
    var list = $('peekChecklist');
    list.textContent = '';
    CHECKLIST.forEach(function (item) {
      var box = el('input', { type: 'checkbox', id: 'peek_' + item.id, dataset: { chk: item.id } });
      box.addEventListener('change', scheduleNotesSave);
      list.appendChild(el('label', { class: 'check' }, box, ' ' + item.text));
    });
    $('peekNotes').value = '';
    $('peekSaveState').textContent = 'Guardado en este equipo';
    $('sidePeek').hidden = false;
    $('sidePeekBackdrop').hidden = false;
    WorkspaceSyncClient.getSnapshot(c.ruc, boardPeriod(), 'CORLIX_COMPANY_NOTES').then(function (p) {
      if (!p || seq !== peek.seq) return;
      if (typeof p.notes === 'string') $('peekNotes').value = p.notes;
      (Array.isArray(p.checklist) ? p.checklist : []).forEach(function (it) {
        var b = it && document.querySelector('#peekChecklist input[data-chk="' + String(it.id).replace(/[^a-z0-9_]/gi, '') + '"]');
        if (b && it.done === true) b.checked = true;
      });
    });
  }
  function closeSidePeek() {
    flushNotes();
    $('sidePeek').hidden = true;
    $('sidePeekBackdrop').hidden = true;
  }
  function scheduleNotesSave() {
    $('peekSaveState').textContent = 'Guardando…';
    clearTimeout(peek.timer);
    peek.timer = setTimeout(saveNotes, 350);
  }
  function flushNotes() { if (peek.timer) { clearTimeout(peek.timer); saveNotes(); } }
  function saveNotes() {
    peek.timer = null;
    var c = peek.company;
    if (!c) return;
    var payload = {
      notes: $('peekNotes').value,
      checklist: CHECKLIST.map(function (it) { var b = $('peek_' + it.id); return { id: it.id, text: it.text, done: !!(b && b.checked) }; }),
      updatedAt: new Date().toISOString(),
    };
    WorkspaceSyncClient.saveSnapshot(c.ruc, boardPeriod(), 'CORLIX_COMPANY_NOTES', payload).then(function (ok) {
      // Saved here; the central copy follows with the account's next push.
      if (peek.company === c) $('peekSaveState').textContent = ok ? '✓ Guardado en este equipo' : 'No se pudo guardar';
    });
  }
  function bindPeek() {
    $('btnClosePeek').addEventListener('click', closeSidePeek);
    $('sidePeekBackdrop').addEventListener('click', closeSidePeek);
    $('peekNotes').addEventListener('input', scheduleNotesSave);
    var openIt = function () { var c = peek.company; closeSidePeek(); if (c) App.selectCompany(c.id); };
    $('btnPeekOpen').addEventListener('click', openIt);
    $('btnPeekWorkspace').addEventListener('click', openIt);
    $('btnPeekEdit').addEventListener('click', function () { var c = peek.company; closeSidePeek(); if (c) App.openModalEmpresa(true, c.id, 1); });
    $('btnPeekMark').addEventListener('click', function () {
      var c = peek.company;
      if (!c) return;
      var declared = !c.declarado;
      var period = boardPeriod();
      WorkspaceSyncClient.updateDeclarationStatus(c.id, period, declared, declared ? 'Marcado Presentado desde Side Peek Corlix' : 'Reabierto desde Side Peek Corlix').then(function (ok) {
        if (!ok) { App.notifyError('Error al actualizar estado', 'No se pudo actualizar el estado'); return; }
        App.showToast('Empresa ' + c.razon_social + (declared ? ' marcada como Presentada (' : ' marcada como Pendiente (') + period + ')', 'success');
        App.loadCompanies(false).then(function () { if (!$('sidePeek').hidden && peek.company && peek.company.id === c.id) openCompanyPeek(c.id); });
      });
    });
  }

  // ---------------------------------------------------------------------
  // Keyboard shortcuts and light dismiss

  function signInShown() { return document.body.classList.contains('in-auth-screen') || $('modalAuthAccount').open; }
  function companyOpen() { return !!App.getActiveCompany() && App.getCurrentView() !== 'viewEmpresas' && !signInShown(); }
  function bindKeys() {
    window.addEventListener('keydown', function (e) {
      var mod = e.ctrlKey || e.metaKey;
      var key = e.key;
      var dialogOpen = App.anyDialogOpen();
      if (mod && key === '\\') { e.preventDefault(); App.toggleSidebar(); return; }
      if ((mod && (key === 'k' || key === 'K')) || key === 'F1') {
        e.preventDefault();
        if (!$('modalPalette').open) window.QuorvaneModules.openPalette();
        return;
      }
      if (dialogOpen || signInShown()) return;
      if (mod && e.shiftKey && (key === 's' || key === 'S')) {
        e.preventDefault();
        syncNowAndReport();
        return;
      }
      if (mod && !e.shiftKey && (key === 't' || key === 'T') && companyOpen()) { e.preventDefault(); addNewTab(); return; }
      if (mod && !e.shiftKey && (key === 'w' || key === 'W') && companyOpen() && tabs.list.length > 1) { e.preventDefault(); closeTab(tabs.activeId); return; }
      if (e.altKey && !mod && key === 'ArrowLeft' && companyOpen()) { e.preventDefault(); go(-1); return; }
      if (e.altKey && !mod && key === 'ArrowRight' && companyOpen()) { e.preventDefault(); go(1); return; }
      if (e.altKey && !mod && App.getCurrentView() === 'viewEmpresas' && ['1', '2', '3'].indexOf(e.code.replace('Digit', '')) >= 0) {
        e.preventDefault();
        window.QuorvaneLobby.setBoardMode({ 1: 'table', 2: 'kanban', 3: 'calendar' }[e.code.replace('Digit', '')], true);
        return;
      }
      if (e.altKey && !mod && (e.code === 'KeyP')) {
        var c = App.getActiveCompany();
        if (c) { e.preventDefault(); openCompanyPeek(c.id); }
      }
    });
    // The side peek closes on Escape.
    window.addEventListener('keydown', function (e) {
      if (e.key === 'Escape' && !$('sidePeek').hidden && !document.querySelector('dialog[open]')) closeSidePeek();
    });
  }

  // ---------------------------------------------------------------------
  // Start

  function start() {
    bindTabs();
    bindAccountPopover();
    bindPeek();
    bindKeys();
    // Dialogs that also close on a click outside their box.
    ['modalFeedback'].forEach(function () { /* the feedback dialog keeps its texts: no light dismiss */ });
    WorkspaceSyncClient.detectRuntimeMode();
    window.addEventListener('quorvane:session-changed', function () { WorkspaceSyncClient.detectRuntimeMode(); startReportPoll(); });
    startReportPoll();
    refreshAccountMenu();
    renderTabs();
  }

  window.QuorvaneCorlix = {
    openCompanyPeek: openCompanyPeek,
    // The voucher panel lives with the register downloads, whose results it shows.
    openVoucherPeek: function (book, pos) { return window.QuorvaneDownloads.openVoucherPeek(book, pos); },
    openVoucherPeekByKey: function (book, key) { return window.QuorvaneDownloads.openVoucherPeekByKey(book, key); },
    closeSidePeek: closeSidePeek,
    // The lobby's board views live with the lobby.
    setEmpresasViewMode: function (mode) { window.QuorvaneLobby.setBoardMode(mode, true); },
    getEmpresasViewMode: function () { return window.QuorvaneLobby.getBoardMode(); },
    syncNow: syncNowAndReport,
    openHubInNewTab: openHubInNewTab,
    addNewTab: addNewTab,
    closeTab: closeTab,
    getTabs: function () { return { activeId: tabs.activeId, list: tabs.list.slice() }; },
    // The feedback dialog has a script of its own.
    openBugReportModal: function () { window.QuorvaneFeedback.open('bug'); },
    openFeedbackModal: function () { window.QuorvaneFeedback.open('feedback'); },
    // The onboarding coach has a script of its own.
    startOnboardingTour: function (step) { return window.QuorvaneOnboarding.start(step); },
    endOnboardingTour: function () { return window.QuorvaneOnboarding.end(); },
    getOnboardingStep: function () { return window.QuorvaneOnboarding.step(); },
  };

  Kit.onReady(start);
})();
