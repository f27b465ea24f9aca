// Shell of the web interface: theme, views, sidebar, the company state and
// the active company, session and sign-in dialog. Publishes QuorvaneApp for
// the other scripts; the alerts and toasts, the company switcher, the
// desktop window frame, the backup panel, the lobby, the company dialogs
// and the screens have scripts of their own.
(function () {
  'use strict';

  // ---------------------------------------------------------------------
  // Small helpers

  var Kit = window.QuorvaneKit, el = Kit.el, $ = Kit.$;

  var storageGet = Kit.storageGet, storageSet = Kit.storageSet, storageRemove = Kit.storageRemove;
  var emit = Kit.emit;
  function sleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
  function isBrowserMode() { return document.body.classList.contains('is-web-browser'); }

  var apiFetch = Kit.apiFetch, apiJSON = Kit.apiJSON, readAnswer = Kit.readAnswer;

  var work = { downloadRunning: false, proposalRunning: false, cpeValidationRunning: false };
  function isWorkRunning() {
    return Kit.pendingCount() > 0 || work.downloadRunning || work.proposalRunning || work.cpeValidationRunning;
  }

  // Alerts, toasts and dialogs: app-alerts.js.
  var Alerts = window.QuorvaneAlerts;
  var showToast = Alerts.showToast, showAlertDialog = Alerts.showAlertDialog, notifySuccess = Alerts.notifySuccess,
    notifyError = Alerts.notifyError, notifyWarning = Alerts.notifyWarning, notifyInfo = Alerts.notifyInfo,
    notifyConfirm = Alerts.notifyConfirm, openDialog = Alerts.openDialog, anyDialogOpen = Alerts.anyDialogOpen,
    outsideBox = Alerts.outsideBox;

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
    $('brandName').title = c ? (c.razon_social || c.ruc) : '';
    $('brandSub').textContent = c ? 'RUC ' + c.ruc + ' · Ejercicio ' + (c.ejercicio || '') : '';
    var hdr = $('activeCompanyHeader');
    hdr.textContent = c ? c.razon_social : 'Selecciona una empresa';
    hdr.title = c ? c.ruc : '';
  }

  function pinnedIds() {
    return window.QuorvaneFavorites ? window.QuorvaneFavorites.list() : [];
  }
  // The company switcher under the brand lives in company-switcher.js.
  function companySwitcher() { return window.QuorvaneCompanySwitcher; }

  // ---------------------------------------------------------------------
  // The lobby's table, periods, row menus and settings actions live in
  // lobby.js; the shell hands it the company state and the operations on
  // the active company when it starts.

  function lobbyScreen() { return window.QuorvaneLobby; }
  function renderEmpresasTable() { lobbyScreen().render(); }
  function selectedPeriod() { return lobbyScreen().selectedPeriod(); }
  function selectedPeriodLabel() { return lobbyScreen().selectedPeriodLabel(); }

  function setSelectedCompanyId(id, quiet) {
    state.selectedId = id || 0;
    if (!quiet) renderEmpresasTable();
  }

  // Due dates the server is still fetching from SUNAT: the list is asked
  // again 1, 2, 4, 8 and then every 15 s, at most 10 times for one period.
  var DATES_POLL_MAX = 10;
  var datesPoll = { timer: null, period: '', tries: 0 };
  function followPendingDates(period, pending) {
    clearTimeout(datesPoll.timer);
    datesPoll.timer = null;
    if (datesPoll.period !== period || !pending) { datesPoll.period = period; datesPoll.tries = 0; }
    if (!pending || datesPoll.tries >= DATES_POLL_MAX) return;
    var wait = Math.min(1000 * Math.pow(2, datesPoll.tries), 15000);
    datesPoll.tries++;
    datesPoll.timer = setTimeout(function () { datesPoll.timer = null; loadCompanies(false); }, wait);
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
      // The invitation to create a first company is only for an empty list.
      if (isAccount()) $('welcomeAuthedNotice').hidden = state.companies.length > 0;
      followPendingDates(period, r.data.cronograma_pendiente === true);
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
  // Complete credentials are not a connection: whether SUNAT accepts them
  // is known once the token request that opening the company started has
  // answered. Until then the indicator says it is checking; a refusal shows
  // with the button that opens the company's credentials.
  var IDENTITY_TEXTS = {
    connected: 'Conectado a SUNAT', checking: 'Verificando credenciales con SUNAT…',
    refused: 'SUNAT rechazó las credenciales SOL', unanswered: 'Credenciales registradas · SUNAT aún no emite el token',
    unreachable: 'SUNAT no responde · se reintenta la conexión cada 30 s',
  };
  var SUNAT_RETRY_MS = 30000;
  var identityWatch = 0;
  function showIdentity(kind) {
    if (connection && connection.header) return;  // the server is gone: its answers are stale
    $('connIndicator').textContent = IDENTITY_TEXTS[kind];
    $('connIndicator').title = IDENTITY_TEXTS[kind];
    $('connIndicator').className = 'conn-indicator' + (kind === 'connected' ? ' on' : kind === 'refused' ? ' bad' : '');
    $('btnFixSolCredentials').hidden = kind !== 'refused';
  }
  // SUNAT not answering at all is said at once, and the token is asked for
  // again every 30 s (the server does it in the background) until it comes.
  function watchIdentity() {
    var watch = ++identityWatch, epoch = state.contextEpoch, tries = 0, quick = 0;
    var look = function (retry) {
      if (retry) quick = 4;  // the new request's outcome is looked at shortly after
      if (watch !== identityWatch || epoch !== state.contextEpoch || !state.activeCompany) return;
      apiJSON('/api/auth/status' + (retry ? '?reintentar=1' : ''), { noCache: true, pending: false }).then(function (r) {
        if (watch !== identityWatch || epoch !== state.contextEpoch) return;
        var d = r.httpOk ? r.data : {};  // a bare object, without "success"
        if (d.active === true) showIdentity('connected');
        else if (d.credentials_refused === true) showIdentity('refused');
        else if (d.sunat_unanswered === true) {
          showIdentity('unreachable');
          tries = 0;
          if (quick > 0) { quick--; setTimeout(function () { look(false); }, 1500); }
          else setTimeout(function () { look(true); }, SUNAT_RETRY_MS);
        } else if (++tries >= 14) showIdentity('unanswered');
        else setTimeout(function () { look(false); }, 1500);
      });
    };
    setTimeout(function () { look(false); }, 500);
  }
  function applyConnection(answer) {
    var regs = registers();
    var was = state.connected;
    if (answer && (answer.sunat_connected || answer.has_credentials)) {
      if (answer.sunat_connected) { identityWatch++; showIdentity('connected'); }
      else if (answer.credentials_refused) {
        // Opening the company sent nothing: SUNAT's refusal stands until the credentials are corrected.
        identityWatch++;
        showIdentity('refused');
        if (answer.sunat_warning) $('connIndicator').title = answer.sunat_warning;
      } else { showIdentity('checking'); watchIdentity(); }
      state.connected = true;
      if (regs && !was) regs.onConnected();
    } else {
      identityWatch++;
      $('btnFixSolCredentials').hidden = true;
      var c = state.activeCompany;
      $('connIndicator').textContent = c ? 'Modo Contable Local · ' + c.razon_social + ' · RUC ' + c.ruc : 'Selecciona una empresa para conectar';
      $('connIndicator').title = $('connIndicator').textContent;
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
        if (r.data.credentials_refused && r.data.sunat_warning) showToast(r.data.sunat_warning, 'warning');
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
  // Floating menu

  var floating = $('floatingMenu');
  function closeFloating() { floating.hidden = true; floating.textContent = ''; }
  function openFloating(x, y, items, heading) {
    $('hoverCard').hidden = true;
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

  var REGIME_LONG = { RMT: 'Régimen MYPE Tributario (RMT)', RG: 'Régimen General (RG)', RER: 'Régimen Especial de Renta (RER)', NRUS: 'Nuevo RUS (NRUS)' };
  var BENEFIT_LONG = {
    LEY_AMAZONICA: 'Ley de la Amazonía (Ley 27037)', SECTOR_AGRARIO: 'Régimen Agrario (Ley 31110)', ZONA_ALTOANDINA: 'Zonas Altoandinas (Ley 29482)',
    ZOFRATACNA_ZED: 'ZOFRATACNA / ZED', MYPE_IGV_8: 'Tasa Especial IGV 8% (Ley 31556)', EXONERADO_IGV: 'Exonerado / Inafecto de IGV',
  };
  function regimeLong(code) { code = code || 'RMT'; return REGIME_LONG[code] || code; }
  function benefitLong(code) { return BENEFIT_LONG[code] || 'Sin beneficio especial'; }

  // ---------------------------------------------------------------------
  // Company and accounting-year dialogs live in company-dialog.js.

  function companyDialog() { return window.QuorvaneCompanyDialog; }
  function openModalEmpresa(edit, id, step) { return companyDialog().open(edit, id, step); }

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
    backupPanel().load();
    Kit.taxFacts();
  }

  function readSession() {
    return apiFetch('/api/session', { noCache: true }).then(readAnswer);
  }

  function checkSession() {
    return readSession().then(function (r) {
      var data = r.data;
      applyPlatformMode(data);
      if (data.session_ended === true) { showApplication(); sessionEndedElsewhere(data.message); return; }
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
      if (d.session_ended === true) { sessionEndedElsewhere(d.message); return; }
      if (r.httpOk && (d.active === true || d.guest_mode === true)) applyStatusAnswer(d);
      if (r.httpOk && wasAccount && (d.guest_mode === true || !(d.active === true || d.guest_mode === true))) {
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

  // The sign-in dialog lives in auth-dialog.js; the shell hands it what
  // a sign-in changes when it binds.
  function authDialog() { return window.QuorvaneAuthDialog; }
  function openAuthModal(mode, reason) { authDialog().open(mode, reason); }

  function completeAuthenticatedTransition(answer, welcome) {
    sessionEpoch++;
    syncSessionMetadata(Object.assign({ authenticated: true }, answer));
    authDialog().close();
    var epoch = sessionEpoch;
    return readSession().then(function (r) {
      if (epoch === sessionEpoch && r.httpOk && (r.data.active === true || r.data.guest_mode === true)) applyStatusAnswer(r.data);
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
        companyDialog().discard();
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
  // The account signed in on another browser: this page's session ended.
  // Nothing it sends is taken as a guest's; it asks for a sign-in, and
  // leaving the dialog without one goes on as a new guest by choice.

  var ENDED_ELSEWHERE = 'Su sesión se cerró porque la cuenta inició sesión en otro navegador';
  var endedElsewhereAsking = false;
  function sessionEndedElsewhere(message) {
    if (endedElsewhereAsking) return;
    endedElsewhereAsking = true;
    sessionEpoch++;
    resetWorkspaceAfterAuthChange();
    state.companies = [];
    syncSessionMetadata({ active: false, authenticated: false, guest_mode: false });
    renderEmpresasTable();
    openAuthModal('login', (message || ENDED_ELSEWHERE) + '. Inicie sesión de nuevo para seguir trabajando con su cuenta.');
    var dlg = $('modalAuthAccount');
    dlg.addEventListener('close', function onClose() {
      dlg.removeEventListener('close', onClose);
      endedElsewhereAsking = false;
      if (isAccount()) return;
      apiJSON('/api/session/logout', { method: 'POST', pending: false }).then(function () { return checkSession(); });
    });
  }

  // ---------------------------------------------------------------------
  // The server gone: a request that got no answer is checked once more; a
  // server that answers no more is said so, and watched until it answers
  // again or a restarted one refuses this window's session.

  var CONNECTION_TEXTS = {
    lost: ['Se perdió la conexión con Quorvane',
      'El programa dejó de responder: se cerró o se detuvo. Lo que estaba en curso no continúa en esta ventana; si Quorvane no vuelve en unos segundos, ábralo de nuevo desde su acceso directo.'],
    ended: ['La sesión de Quorvane terminó',
      'Quorvane se reinició y esta ventana ya no tiene acceso. Ciérrela y abra Quorvane de nuevo desde su acceso directo.'],
  };
  var connection = { state: 'ok', timer: null, header: null };
  // While the server is gone the header says so instead of the SUNAT state
  // it can no longer vouch for, and the download buttons, which would only
  // fail, are held; both come back as they were when it answers again.
  function holdWhileDisconnected() {
    var ind = $('connIndicator');
    if (!connection.header) connection.header = { text: ind.textContent, title: ind.title, cls: ind.className, fix: $('btnFixSolCredentials').hidden };
    ind.textContent = 'Sin conexión con Quorvane · no se puede consultar SUNAT';
    ind.title = ind.textContent;
    ind.className = 'conn-indicator bad';
    $('btnFixSolCredentials').hidden = true;
    document.querySelectorAll('button[id^="btnDescarga"]').forEach(function (b) {
      if (b.disabled) return;
      b.disabled = true;
      b.dataset.heldOffline = '1';
    });
  }
  function releaseAfterReconnect() {
    var h = connection.header;
    connection.header = null;
    if (h) {
      var ind = $('connIndicator');
      ind.textContent = h.text;
      ind.title = h.title;
      ind.className = h.cls;
      $('btnFixSolCredentials').hidden = h.fix;
    }
    document.querySelectorAll('button[data-held-offline]').forEach(function (b) {
      delete b.dataset.heldOffline;
      b.disabled = false;
    });
  }
  function showConnection(kind) {
    connection.state = kind;
    holdWhileDisconnected();
    $('connectionBannerTitle').textContent = CONNECTION_TEXTS[kind][0];
    $('connectionBannerText').textContent = CONNECTION_TEXTS[kind][1];
    $('connectionBanner').hidden = false;
    document.body.classList.add('is-disconnected');
    if (kind === 'ended' && connection.timer) { clearInterval(connection.timer); connection.timer = null; }
    if (kind === 'lost' && !connection.timer) connection.timer = setInterval(probeServer, 3000);
  }
  function connectionBack() {
    if (connection.timer) { clearInterval(connection.timer); connection.timer = null; }
    connection.state = 'ok';
    $('connectionBanner').hidden = true;
    document.body.classList.remove('is-disconnected');
    releaseAfterReconnect();
  }
  // A plain request, outside apiFetch: its answer decides, nothing else.
  function probeServer() {
    var answered = function () { if (connection.state !== 'ended') connectionBack(); };
    return fetch('/api/app/info', { cache: 'no-store', credentials: 'same-origin' }).then(function (res) {
      if (res.status !== 401) { answered(); return; }
      return res.json().then(function (d) {
        var code = d && d.code;
        if (code === 'DESKTOP_SESSION_ENDED') { showConnection('ended'); return; }
        answered();
        if (code) connectionFault(code);
      }, answered);
    }, function () { if (connection.state !== 'ended') showConnection('lost'); });
  }
  function connectionFault(kind) {
    if (kind === 'SESSION_ENDED_ELSEWHERE') sessionEndedElsewhere();
    else if (kind === 'DESKTOP_SESSION_ENDED') showConnection('ended');
    else if (kind === 'unreachable' && connection.state === 'ok') { connection.state = 'checking'; probeServer(); }
  }

  // ---------------------------------------------------------------------
  // Lifecycle. The desktop window's own buttons and dragging live in
  // desktop-window.js.

  function desktopWindow() { return window.QuorvaneDesktopWindow; }

  function hasUnsavedWork() {
    if (isWorkRunning()) return true;
    var tax = liquidation(), regs = registers();
    if (tax && tax.hasUnsavedChanges()) return true;
    if (companyDialog().hasChanges()) return true;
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
  // Text

  // Server messages are written to be chained ("guardando: causa"); shown on
  // their own they start as a sentence.
  function sentenceCase(text) {
    var t = String(text || '');
    return t.charAt(0).toUpperCase() + t.slice(1);
  }

  // ---------------------------------------------------------------------
  // The sidebar's backup panel lives in backup.js.

  function backupPanel() { return window.QuorvaneBackup; }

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
    lobbyScreen().bind();
    companySwitcher().bind(state, { pinnedIds: pinnedIds, initialColor: initialColor, selectCompany: selectCompany });
    $('btnCollapseSidebar').addEventListener('click', function () { toggleSidebar(); });
    $('btnShowSidebar').addEventListener('click', function () { toggleSidebar(); });
    $('sbResizer').addEventListener('click', function () { document.body.classList.remove('sidebar-drawer-open'); });
    $('btnThemeToggle').addEventListener('click', toggleTheme);
    backupPanel().bind();
    $('btnExitToLobby').addEventListener('click', function () { $('feedbackMenu').hidden = true; closeCompanyToLobby(); });
    $('btnFixSolCredentials').addEventListener('click', function () {
      if (state.activeCompany) openModalEmpresa(true, state.activeCompany.id, 2);
    });
    // A change of any form field refreshes the title.
    document.addEventListener('change', function (e) { if (e.target.matches && e.target.matches('input,select,textarea')) refreshTitle(); });
    authDialog().bind({
      refreshLobbyHeader: refreshLobbyHeader,
      resetWorkspaceAfterAuthChange: resetWorkspaceAfterAuthChange,
      completeAuthenticatedTransition: completeAuthenticatedTransition,
    });
    bindDropOverlay();
  }

  // ---------------------------------------------------------------------
  // Start

  var appInfo = {};  // the running version, from /api/app/info

  // The build label at the foot of the sidebar: the running version, the
  // author and build time on hover, an "about" notice on click.
  function renderBuildLabel(known) {
    var label = $('buildLabel');
    if (!known) {
      label.textContent = 'Versión local no identificada';
      label.title = '';
    } else {
      var version = appInfo.version || 'dev';
      label.textContent = 'Quorvane · v' + version;
      label.title = 'Acerca de Quorvane\n' + (appInfo.author || 'De contadores para contadores') + '\nEjecutable v' + version +
        ' compilado ' + (appInfo.built_at ? Kit.limaFull(appInfo.built_at) : 'sin fecha');
    }
    label.hidden = false;
  }
  function showAbout() {
    notifyInfo('Acerca de Quorvane', 'Versión ' + (appInfo.version || 'sin identificar') + '\nAutor: ' + (appInfo.author || 'Equipo Quorvane'));
  }

  function start() {
    applyTheme(storageGet('localStorage', 'quorvane_theme'));
    var remembered = storageGet('localStorage', 'quorvane_user');
    if (remembered) $('loginUsername').value = remembered;
    lobbyScreen().start(state, {
      pinnedIds: pinnedIds,
      closeMenu: closeFloating,
      workspaceMayChange: workspaceMayChange,
      clearActiveCompany: clearActiveCompany,
      clearCompanyScreens: clearCompanyScreens,
      applyConnection: applyConnection,
    });
    if (storageGet('localStorage', 'quorvane_sidebar_collapsed') === 'true' && window.innerWidth > 900) document.body.classList.add('is-sidebar-collapsed');
    bindEvents();
    renderBrand();
    // The update notice (update.js) starts once the version is known.
    $('buildLabel').addEventListener('click', showAbout);
    apiJSON('/api/app/info', { noCache: true }).then(function (r) {
      if (r.httpOk) appInfo = r.data;
      renderBuildLabel(r.httpOk);
    }).then(function () {
      emit('app-info', appInfo);
    });
    desktopWindow().start();
    Kit.onConnectionFault(connectionFault);
    startLifecycle();
    checkSession();
  }

  window.QuorvaneApp = {
    el: el,
    apiFetch: apiFetch,
    apiJSON: apiJSON,
    readAnswer: readAnswer,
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
    declarationState: function (c) { return lobbyScreen().declarationState(c); },
    companyInitial: companyInitial,
    initialColor: initialColor,
    regimeLong: regimeLong,
    benefitLong: benefitLong,
    planLabel: planLabel,
    formatLima: Kit.limaShort,
    sentenceCase: sentenceCase,
    renderCompanyList: function (container, onPick) { return companySwitcher().renderList(container, onPick); },
    openModalEmpresa: openModalEmpresa,
    closeModalEmpresa: function (force) { return companyDialog().close(force); },
    saveEmpresa: function () { return companyDialog().save(); },
    skipEmpresa: function () { return companyDialog().skip(); },
    getEmpresaDialogState: function () { return companyDialog().state(); },
    setEmpresaStep: function (step) { return companyDialog().setStep(step); },
    openAuthModal: openAuthModal,
    logout: logout,
    isAccount: isAccount,
    switchView: switchView,
    getCurrentView: function () { return state.currentView; },
    closeCompanyToLobby: closeCompanyToLobby,
    toggleSidebar: toggleSidebar,
    toggleTheme: toggleTheme,
    currentTheme: currentTheme,
    createBackup: function () { return backupPanel().create(); },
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
  };
  window.showAlertDialog = showAlertDialog;
  window.showToast = showToast;

  Kit.onReady(start);
})();
