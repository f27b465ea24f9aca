// SIRE register screens, the screen: its markup and bindings, company
// changes, the work context, start-up and window.QuorvaneRegisters, the
// object the other scripts read (see registers.js).
(function () {
  'use strict';
  var App = window.QuorvaneApp, Kit = window.QuorvaneKit, el = Kit.el, $ = Kit.$;
  var P = window.QuorvaneRegisterParts;
  var AMOUNTS = P.AMOUNTS, BOOKS = P.BOOKS, COLUMN_WIDTHS = P.COLUMN_WIDTHS, SFX = P.SFX, amount = P.amount,
    clearBookView = P.clearBookView, company = P.company, contextOf = P.contextOf,
    downloadProposalForBook = P.downloadProposalForBook, emptyStatusMaps = P.emptyStatusMaps,
    errorText = P.errorText, fail = P.fail, fieldPeriod = P.fieldPeriod, fmt2 = P.fmt2,
    getCompKey = P.getCompKey, id = P.id, issuerOf = P.issuerOf, itemsOf = P.itemsOf,
    loadSIRELocalDraft = P.loadSIRELocalDraft, onPeriodChange = P.onPeriodChange, periodField = P.periodField,
    persistSIREProposalChanges = P.persistSIREProposalChanges, proposalStatus = P.proposalStatus,
    recordProposalResults = P.recordProposalResults, redraw = P.redraw, refreshDocCells = P.refreshDocCells,
    refreshDraftStatus = P.refreshDraftStatus, refreshSIREPeriodState = P.refreshSIREPeriodState,
    renderPeriodBadge = P.renderPeriodBadge, renderProposalTableGrid = P.renderProposalTableGrid,
    replaceSIREProposal = P.replaceSIREProposal, rowKey = P.rowKey, rowList = P.rowList,
    runSliced = P.runSliced, saveSIRELocalDraft = P.saveSIRELocalDraft, savedRowID = P.savedRowID,
    screens = P.screens, seriesOf = P.seriesOf, session = P.session, setItems = P.setItems,
    setPeriodValue = P.setPeriodValue, sireDraftStates = P.sireDraftStates,
    sirePeriodStates = P.sirePeriodStates, updateWorkContext = P.updateWorkContext, viewButton = P.viewButton,
    vouchersOf = P.vouchersOf;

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
        el('button', { type: 'button', class: 'seg-btn', dataset: { filter: 'spot' }, text: rce ? 'Detracción' : 'SPOT' }),
        el('button', { type: 'button', class: 'seg-btn', dataset: { filter: 'bank' }, text: 'Bancarización' }),
        el('button', { type: 'button', class: 'seg-btn', dataset: { filter: 'usd' }, text: 'Moneda USD' }),
        el('button', { type: 'button', class: 'seg-btn', dataset: { filter: 'nc' }, text: 'Notas de Crédito' })));
    viewBar.id = 'sireViewBar' + s;
    view.appendChild(viewBar);
    view.appendChild(el('p', { class: 'muted small sire-shown', id: 'proposalShown' + s, role: 'status', hidden: true }));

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
      ['avg', 'PROMEDIO CPE'], ['spot', 'SPOT / USD']].forEach(function (c) {
      calc.appendChild(el('div', { class: 'calc-cell' }, el('span', { class: 'calc-label', text: c[1] }),
        el('strong', { class: 'calc-value', id: 'calc_' + c[0] + s, text: '0' })));
    });
    view.appendChild(calc);
    // The thresholds are the server's: the labels name them once known.
    Kit.onTaxFacts(function () {
      var spot = Kit.taxThresholdText('spot_minimo_centavos'), bank = '> S/ ' + Kit.taxThresholdText('bancarizacion_soles_centavos');
      viewBar.querySelector('[data-filter="spot"]').textContent = (rce ? 'Detracción ' : '') + '> S/ ' + spot;
      viewBar.querySelector('[data-filter="bank"]').textContent = rce ? 'Bancarización ' + bank : bank;
      calc.querySelector('#calc_spot' + s).previousSibling.textContent = 'SPOT (>' + spot.replace(/,/g, '') + ') / USD';
      // Rows drawn before the figures came are marked and counted again.
      if (itemsOf(book).length) redraw(book);
    });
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
  // Company changes, leaving, work context

  function confirmWorkspaceChange(forLogout) {
    var closing = session.entry ? Promise.resolve(session.entry.close()) : Promise.resolve(true);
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
    session.company++;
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
    if (session.entry && session.entry.hasChanges()) return true;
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
      session.entry = window.createSIREEntry({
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
    setItems(book, rowList(draft.items));
    ds.base = P.savedBase(itemsOf(book));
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
    rowKey: rowKey,
    issuerOf: issuerOf,
    getStatusMaps: function (book) { return proposalStatus[book]; },
    refreshDocCells: refreshDocCells,
    runSliced: runSliced,
    viewButton: viewButton,
    amountColumns: AMOUNTS,
    // An amount that does not read comes back as written, marked: never 0.00.
    formatAmount: function (v) { var a = amount(v); return a === null ? '⚠ ' + String(v) : fmt2(a); },
    seriesOf: seriesOf,
    getProposalItems: function (book) { return itemsOf(book); },
    rowFields: P.rowFields,
    readAnswerLists: P.readAnswerLists,
    getProposalContext: function (book) { return contextOf(book); },
    // The saved draft the page's rows are, unchanged: its period, version
    // and company session; null while changes are unsaved or none is saved.
    savedDraft: function (book) {
      var ds = sireDraftStates[book], ctx = contextOf(book), c = company();
      if (!ds || !ds.version || ds.dirty || ds.saving || !ds.base || !ctx || !c || ctx.ruc !== c.ruc || ctx.contextVersion !== App.getContextVersion()) return null;
      // Every row as received or saved, none added or taken away.
      var rows = itemsOf(book);
      if (rows.length !== ds.base.rows.length) return null;
      for (var i = 0; i < rows.length; i++) if (!savedRowID(rows[i])) return null;
      return { period: ctx.period, version: ds.version, contextVersion: ctx.contextVersion };
    },
    getProposalVouchers: vouchersOf,
    savedRowID: savedRowID,
    searchRows: P.searchRows,
    getRegisterPeriod: fieldPeriod,
    confirmWorkspaceChange: confirmWorkspaceChange,
    resetCompanyWorkspace: resetCompanyWorkspace,
    hasUnsavedChanges: hasUnsavedChanges,
    onConnected: function () {
      var b = visibleBook();
      if (b) refreshSIREPeriodState(b, true).then(function () { return loadSIRELocalDraft(b, false); });
    },
    getEntry: function () { return session.entry; },
  };
  App.renderProposalTableGrid = renderProposalTableGrid;

  Kit.onReady(start);
})();
