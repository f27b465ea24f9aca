// Screen "Archivador Digital" (viewArchivador): browses what the downloads
// filed for the active company, by period cards and by detailed vouchers,
// with filters, a search, pages of 50, folder opening and period ZIPs.
// It only reads; answers of another company or context version are dropped
// or refused. Publishes QuorvaneArchivador; QuorvaneApp.openArchiveFiltered
// opens it with a book and a period chosen.
(function () {
  'use strict';
  var App = window.QuorvaneApp, Kit = window.QuorvaneKit, el = Kit.el, $ = Kit.$, text = Kit.text;

  var PAGE_SIZE = 50;
  var SEARCH_PAUSE_MS = 250;
  var TYPE_NAMES = { '01': 'Factura', '03': 'Boleta', '07': 'Nota Crédito', '08': 'Nota Débito' };
  var NO_COMPANY_TREE = 'Selecciona y conecta una empresa antes de abrir el archivador';
  var NO_COMPANY_FILES = 'Selecciona y conecta una empresa antes de consultar comprobantes';
  var MSG_OTHER_COMPANY = 'El archivador respondió con el contexto de otra empresa';
  var MSG_STALE = 'El contexto del archivador quedó desactualizado; vuelve a abrir la empresa';

  var state = {
    tree: null,
    tab: 'periods',
    page: 1,
    totalPages: 1,
    treeSeq: 0,
    filesSeq: 0,
    pending: null, // {book, period} chosen by openFiltered, applied after the tree
    searchTimer: null,
  };

  function activeRuc() { var c = App.getActiveCompany(); return c ? text(c.ruc) : ''; }
  function contextNow() { return { epoch: App.getContextEpoch(), version: App.getContextVersion(), ruc: activeRuc() }; }
  function sameContext(ctx) {
    var now = contextNow();
    return now.ruc && now.epoch === ctx.epoch && now.version === ctx.version && now.ruc === ctx.ruc;
  }

  function formatBytes(n) {
    n = Number(n) || 0;
    var units = ['B', 'KB', 'MB', 'GB', 'TB'];
    var i = 0;
    while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
    return i === 0 ? n + ' B' : n.toFixed(1) + ' ' + units[i];
  }
  // 202608 gives "Ago-2026 (202608)"; VARIOS stays VARIOS.
  function periodOptionLabel(p) {
    p = text(p);
    var m = /^(\d{4})(\d{2})$/.exec(p);
    var mm = m ? +m[2] : 0;
    return m && mm >= 1 && mm <= 12 ? Kit.monthShort(mm) + '-' + m[1] + ' (' + p + ')' : p;
  }
  function bookBadgeCard(book) {
    var b = text(book).toLowerCase();
    if (b === 'rxh') return 'RxH · Honorarios';
    if (b.indexOf('comp') >= 0) return 'Compras · RCE';
    return 'Ventas · RVIE';
  }
  function bookBadgeRow(book) {
    var b = text(book).toLowerCase();
    if (b.indexOf('comp') >= 0) return 'Compras';
    if (b.indexOf('vent') >= 0) return 'Ventas';
    return text(book);
  }

  // An archive answer, as the kit reads it, as {ok, data, error}; offline:
  // the text for a request that got no answer.
  function archiveAnswer(r, fallback, offline) {
    if (r.networkError) return { ok: false, error: offline };
    if (r.empty) return { ok: false, error: fallback + ': el servidor devolvió una respuesta vacía' };
    if (!r.readable) {
      if (r.status === 404) return { ok: false, error: 'El servidor activo no incluye las rutas del Archivador Digital. Actualiza y reinicia el ejecutable.' };
      return { ok: false, error: fallback + ' (respuesta HTTP ' + (r.status || 'inválida') + ')' };
    }
    if (!r.httpOk || r.data.success === false) return { ok: false, error: r.data.error || fallback + ' (HTTP ' + r.status + ')' };
    return { ok: true, data: r.data };
  }
  function getArchive(url, fallback) {
    return Kit.getJSON(url).then(function (r) { return archiveAnswer(r, fallback, fallback + ' (respuesta HTTP inválida)'); });
  }
  // Refuses an answer that belongs to another company or context version.
  function contextError(data, ctx) {
    if (text(data.active_ruc) !== ctx.ruc) return MSG_OTHER_COMPANY;
    if (Number(data.context_version) !== Number(ctx.version)) return MSG_STALE;
    return '';
  }

  // ---- counters and notice ----

  function setCounters(total, xml, cdr, pdf, bytes) {
    $('arcKpiTotal').textContent = String(total || 0);
    $('arcKpiXml').textContent = String(xml || 0);
    $('arcKpiCdr').textContent = String(cdr || 0);
    $('arcKpiPdf').textContent = String(pdf || 0);
    $('arcKpiSize').textContent = formatBytes(bytes);
  }
  function showNotice(msg) { $('arcNotice').textContent = msg || ''; $('arcNotice').hidden = !msg; }

  // ---- tree, selectors and cards ----

  function keptTree(data, ruc) {
    var companies = (data.companies || []).filter(function (c) { return text(c.ruc) === ruc; });
    var periods = (data.periods || []).filter(function (p) { return text(p.company_ruc) === ruc; });
    var total = 0, bytes = 0;
    companies.forEach(function (c) { total += Number(c.total_files) || 0; bytes += Number(c.total_bytes) || 0; });
    return { companies: companies, periods: periods, total_files: total, total_bytes: bytes };
  }

  function treeCounters() {
    var t = state.tree;
    if (!t) { setCounters(0, 0, 0, 0, 0); return; }
    var xml = 0, cdr = 0, pdf = 0;
    t.periods.forEach(function (p) { xml += Number(p.xml_count) || 0; cdr += Number(p.cdr_count) || 0; pdf += Number(p.pdf_count) || 0; });
    setCounters(t.total_files, xml, cdr, pdf, t.total_bytes);
  }

  function fillCompanies() {
    var sel = $('arcCompany');
    var prev = sel.value;
    sel.textContent = '';
    var companies = state.tree ? state.tree.companies : [];
    // A folder of the RUC without documents (the bare-RUC folder where SIRE
    // and tax evidence is kept) is no choice while another one has some.
    var withDocs = companies.filter(function (c) { return (Number(c.total_files) || 0) > 0; });
    if (withDocs.length) companies = withDocs;
    companies.forEach(function (c) {
      sel.appendChild(el('option', { value: text(c.folder), text: text(c.ruc) + ' - ' + text(c.name) + ' (' + (Number(c.total_files) || 0) + ' docs)' }));
    });
    if (!companies.length) { sel.appendChild(el('option', { value: '', text: '(Sin carpetas de la empresa)' })); return; }
    var keep = companies.some(function (c) { return c.folder === prev; });
    if (keep) { sel.value = prev; return; }
    // Of the RUC's folders the fullest one: the tree lists first a bare-RUC
    // folder (the RER dossier's), which holds no vouchers.
    var ruc = activeRuc(), match = null;
    companies.forEach(function (c) {
      if (text(c.folder).indexOf(ruc) !== 0) return;
      if (!match || (Number(c.total_files) || 0) > (Number(match.total_files) || 0)) match = c;
    });
    sel.value = match ? match.folder : companies[0].folder;
  }

  function fillPeriods() {
    var sel = $('arcPeriod');
    var prev = sel.value;
    var book = $('arcBook').value.toLowerCase();
    var folder = $('arcCompany').value;
    var seen = {};
    var list = [];
    (state.tree ? state.tree.companies : []).forEach(function (c) {
      if (c.folder !== folder) return;
      (c.books || []).forEach(function (b) {
        if (book && text(b.name).toLowerCase().indexOf(book) < 0) return;
        (b.periods || []).forEach(function (p) { if (!seen[p.period]) { seen[p.period] = true; list.push(text(p.period)); } });
      });
    });
    list.sort(function (a, b) { return a < b ? 1 : a > b ? -1 : 0; });
    sel.textContent = '';
    sel.appendChild(el('option', { value: '', text: '(Todos los periodos)' }));
    list.forEach(function (p) { sel.appendChild(el('option', { value: p, text: periodOptionLabel(p) })); });
    sel.value = seen[prev] ? prev : '';
  }

  function periodCard(p) {
    var label = text(p.period_label) || text(p.period);
    return el('article', { class: 'arc-card', dataset: { period: text(p.period), book: text(p.book) } },
      el('div', { class: 'arc-card-head' },
        el('strong', { class: 'arc-card-period', text: label }),
        el('span', { class: 'badge arc-book-badge', text: bookBadgeCard(p.book) })),
      el('div', { class: 'arc-card-company', text: text(p.company_ruc) + ' · ' + text(p.company_name) }),
      el('div', { class: 'arc-card-counts' },
        el('span', { class: 'arc-count' }, el('b', { text: String(Number(p.xml_count) || 0) }), ' XML'),
        el('span', { class: 'arc-count' }, el('b', { text: String(Number(p.cdr_count) || 0) }), ' CDR'),
        el('span', { class: 'arc-count' }, el('b', { text: String(Number(p.pdf_count) || 0) }), ' PDF')),
      el('div', { class: 'arc-card-total muted small', text: 'Total: ' + (Number(p.total_files) || 0) + ' archivos · ' + formatBytes(p.total_bytes) }),
      el('div', { class: 'arc-card-actions' },
        el('button', { type: 'button', class: 'btn btn-sm btn-primary', text: 'Ver Comprobantes', onclick: function () { showCardVouchers(p); } }),
        el('button', { type: 'button', class: 'btn btn-sm', text: 'Abrir carpeta', onclick: function () { openFolder(text(p.path)); } }),
        el('button', { type: 'button', class: 'btn btn-sm', text: 'ZIP', onclick: function () { downloadZip(p); } })));
  }

  function renderCards() {
    var box = $('arcPanePeriods');
    box.textContent = '';
    var periods = state.tree ? state.tree.periods : [];
    if (!periods.length) {
      box.appendChild(el('div', { class: 'arc-empty' },
        el('strong', { text: 'No se encontraron descargas organizadas por período.' }),
        el('p', { class: 'muted', text: 'Las descargas de XML, CDR y PDF realizadas desde las propuestas SIRE aparecerán agrupadas por período en esta sección.' })));
      return;
    }
    periods.forEach(function (p) { box.appendChild(periodCard(p)); });
  }

  function ensureBookOption(book) {
    var sel = $('arcBook');
    var opt = Array.prototype.filter.call(sel.options, function (o) { return o.value.toLowerCase() === text(book).toLowerCase(); })[0];
    if (!opt && book) { opt = el('option', { value: text(book), text: text(book) }); sel.appendChild(opt); }
    sel.value = opt ? opt.value : '';
  }

  function showCardVouchers(p) {
    $('arcCompany').value = text(p.company_folder);
    ensureBookOption(p.book);
    fillPeriods();
    $('arcPeriod').value = text(p.period);
    state.page = 1;
    setTab('vouchers');
  }

  function loadTree() {
    var token = ++state.treeSeq;
    var ctx = contextNow();
    if (!ctx.ruc) {
      clearScreen();
      showNotice('No se pudo cargar el archivador: ' + NO_COMPANY_TREE);
      return Promise.resolve(false);
    }
    return getArchive('/api/archive/tree?_=' + Date.now(), 'No se pudo leer el archivador').then(function (r) {
      if (token !== state.treeSeq || !sameContext(ctx)) return false;
      var err = r.ok ? contextError(r.data, ctx) : r.error;
      if (err) { showNotice('No se pudo cargar el archivador: ' + err); return false; }
      showNotice('');
      state.tree = keptTree(r.data, ctx.ruc);
      fillCompanies();
      if (state.pending) {
        ensureBookOption(state.pending.book);
        fillPeriods();
        var want = text(state.pending.period);
        if (want && !Array.prototype.some.call($('arcPeriod').options, function (o) { return o.value === want; })) {
          $('arcPeriod').appendChild(el('option', { value: want, text: periodOptionLabel(want) }));
        }
        $('arcPeriod').value = want;
        state.pending = null;
      } else {
        fillPeriods();
      }
      treeCounters();
      renderCards();
      if (state.tab === 'vouchers') return loadFiles();
      return true;
    });
  }

  // ---- detailed vouchers ----

  function typeName(v) {
    if (text(v.tipo_nombre)) return text(v.tipo_nombre);
    return TYPE_NAMES[text(v.tipo)] || 'Tipo ' + text(v.tipo);
  }

  function docButton(file, kind) {
    return el('button', { type: 'button', class: 'btn btn-sm arc-doc arc-doc-' + kind.toLowerCase(), text: '✓ ' + kind,
      title: text(file.name), onclick: function () { App.openFilePreview(text(file.path), kind); } });
  }

  // The folder of a row: its XML, else its receipt, else its PDF; without any,
  // the folder the selectors name, all of whose parts the server listed.
  function rowFolderPath(v) {
    var f = v.xml_file || v.cdr_file || v.pdf_file;
    if (f && f.path) return text(f.path);
    if (v.path) return text(v.path);
    var company = $('arcCompany').value;
    if (!company) return '';
    var p = 'APP DESCARGAS/CPE/' + company;
    var book = $('arcBook').value, period = $('arcPeriod').value;
    if (book) { p += '/' + book; if (period) p += '/' + period; }
    return p;
  }

  function voucherRow(v, n) {
    var serieNum = text(v.serie) || text(v.numero) ? text(v.serie) + '-' + text(v.numero) : text(v.key || v.name);
    var cdrCell;
    if (v.cdr_file) cdrCell = docButton(v.cdr_file, 'CDR');
    else if (/^E/i.test(text(v.serie))) cdrCell = el('span', { class: 'badge', title: 'Comprobantes de serie E no tienen CDR', text: 'N/A' });
    else cdrCell = el('span', { class: 'muted', text: '—' });
    return el('tr', { dataset: { key: text(v.key || v.name) } },
      el('td', { class: 'num', text: String(n) }),
      el('td', { text: typeName(v) }),
      el('td', {}, el('b', { text: serieNum })),
      el('td', { text: text(v.ruc) }),
      el('td', {}, el('span', { class: 'badge', text: bookBadgeRow(v.book) })),
      el('td', { text: periodOptionLabel(v.period) }),
      el('td', {}, v.xml_file ? docButton(v.xml_file, 'XML') : el('span', { class: 'muted', text: '—' })),
      el('td', {}, cdrCell),
      el('td', {}, v.pdf_file ? docButton(v.pdf_file, 'PDF') : el('span', { class: 'muted', text: '—' })),
      el('td', {}, el('button', { type: 'button', class: 'btn btn-sm btn-ghost', text: 'Carpeta', title: 'Abrir carpeta',
        onclick: function () { openFolder(rowFolderPath(v)); } })));
  }

  // A file row (when the page has files but no vouchers) links its own file.
  function fileAsVoucher(f) {
    var v = Object.assign({}, f, { key: f.name });
    var info = { name: f.name, path: f.path };
    if (f.format === 'XML') v.xml_file = info;
    else if (f.format === 'CDR') v.cdr_file = info;
    else if (f.format === 'PDF') v.pdf_file = info;
    return v;
  }

  function listMessage(msg) {
    var body = $('arcBody');
    body.textContent = '';
    body.appendChild(el('tr', { class: 'empty-row' }, el('td', { colspan: '10', text: msg })));
  }

  function setPager(page, totalPages) {
    state.totalPages = Math.max(1, totalPages || 1);
    $('arcPageInfo').textContent = 'Pág. ' + page + ' / ' + state.totalPages;
    $('btnArcPrev').disabled = page <= 1;
    $('btnArcNext').disabled = page >= state.totalPages;
  }

  function loadFiles() {
    var token = ++state.filesSeq;
    var ctx = contextNow();
    if (!ctx.ruc) {
      listMessage('Error consultando archivos: ' + NO_COMPANY_FILES);
      return Promise.resolve(false);
    }
    var q = new URLSearchParams();
    q.set('company', $('arcCompany').value);
    q.set('book', $('arcBook').value);
    q.set('period', $('arcPeriod').value);
    q.set('format', $('arcFormat').value || 'TODOS');
    q.set('search', $('arcSearch').value.trim());
    q.set('page', String(state.page));
    q.set('page_size', String(PAGE_SIZE));
    q.set('_', String(Date.now()));
    $('arcListStatus').textContent = 'Consultando archivador digital...';
    listMessage('Consultando archivador digital...');
    return getArchive('/api/archive/files?' + q.toString(), 'No se pudieron listar los comprobantes').then(function (r) {
      if (token !== state.filesSeq || !sameContext(ctx)) return false;
      var err = r.ok ? contextError(r.data, ctx) : r.error;
      if (err) {
        $('arcListStatus').textContent = '';
        listMessage('Error consultando archivos: ' + err);
        return false;
      }
      var d = r.data;
      var ruc = ctx.ruc;
      var mine = function (x) { return text(x.company).indexOf(ruc) === 0; };
      var vouchers = (d.vouchers || []).filter(mine);
      var files = (d.files || []).filter(mine);
      var rows = vouchers.length ? vouchers : files.map(fileAsVoucher);
      var page = Number(d.page) || state.page;
      var size = Number(d.page_size) || PAGE_SIZE;
      var s = d.summary || {};
      setCounters(s.total_files, s.xml_count, s.cdr_count, s.pdf_count, s.total_bytes);
      var found = d.total_vouchers !== undefined ? d.total_vouchers : d.total;
      $('arcListStatus').textContent = (Number(found) || 0) + ' comprobante(s) encontrado(s) (' + rows.length + ' en pág. ' + page + ')';
      setPager(page, Number(d.total_pages) || 1);
      var body = $('arcBody');
      body.textContent = '';
      if (!rows.length) {
        listMessage('No se encontraron comprobantes con los filtros seleccionados en este almacenamiento local.');
        return true;
      }
      var frag = document.createDocumentFragment();
      rows.forEach(function (v, i) { frag.appendChild(voucherRow(v, (page - 1) * size + i + 1)); });
      body.appendChild(frag);
      return true;
    });
  }

  // ---- actions ----

  function openFolder(path) {
    // A browser (server mode) says so, and the route refuses as it must.
    var q = new URLSearchParams();
    if (path) q.set('path', path);
    if (App.isBrowserMode()) q.set('client', 'web');
    var url = '/api/archive/open' + (q.toString() ? '?' + q.toString() : '');
    return Kit.sendJSON(url).then(function (r) { return archiveAnswer(r, 'No se pudo abrir la carpeta', 'No se pudo abrir la carpeta'); }).then(function (r) {
      if (!r.ok) return App.notifyError('Error abriendo carpeta', r.error);
      App.showToast(r.data.message || 'Carpeta abierta', 'success');
    });
  }

  function downloadZip(p) {
    var q = new URLSearchParams();
    q.set('company', text(p.company_folder));
    q.set('book', text(p.book));
    q.set('period', text(p.period));
    window.QuorvaneFileViewer.saveURL('/api/archive/zip?' + q.toString(), 'Error descargando ZIP', 'No se pudo generar el ZIP del período');
  }

  // ---- tabs, filters, lifecycle ----

  function setTab(tab, noLoad) {
    state.tab = tab;
    var vouchers = tab === 'vouchers';
    $('arcTabPeriods').classList.toggle('active', !vouchers);
    $('arcTabVouchers').classList.toggle('active', vouchers);
    $('arcTabPeriods').setAttribute('aria-selected', vouchers ? 'false' : 'true');
    $('arcTabVouchers').setAttribute('aria-selected', vouchers ? 'true' : 'false');
    $('arcPanePeriods').hidden = vouchers;
    $('arcPaneVouchers').hidden = !vouchers;
    if (noLoad) return Promise.resolve(true);
    if (vouchers) return loadFiles();
    treeCounters();
    return Promise.resolve(true);
  }

  function filtersChanged() {
    state.page = 1;
    if (state.tab === 'vouchers') loadFiles();
  }

  function clearScreen() {
    state.treeSeq++;
    state.filesSeq++;
    state.tree = null;
    state.page = 1;
    clearTimeout(state.searchTimer);
    $('arcCompany').textContent = '';
    fillPeriods();
    $('arcSearch').value = '';
    setCounters(0, 0, 0, 0, 0);
    renderCards();
    $('arcListStatus').textContent = '';
    $('arcBody').textContent = '';
    setPager(1, 1);
    showNotice('');
    writeCompanyLine();
  }

  function writeCompanyLine() {
    var c = App.getActiveCompany();
    $('arcCompanyLine').textContent = c
      ? 'Empresa: ' + text(c.ruc) + ' · ' + text(c.razon_social) + ' · XML, CDR y PDF descargados, organizados por libro y período'
      : 'Selecciona una empresa para consultar su archivador';
  }

  function onActivated() {
    writeCompanyLine();
    return loadTree();
  }

  function refresh() {
    return loadTree().then(function (ok) { if (ok) App.showToast('Archivador digital actualizado', 'success'); });
  }

  // Opens the archive with a book and a period chosen, on the voucher tab.
  function openFiltered(book, period) {
    state.pending = { book: text(book), period: text(period) };
    state.page = 1;
    state.tab = 'vouchers';
    $('arcFormat').value = 'TODOS';
    $('arcSearch').value = '';
    setTab('vouchers', true);
    if (App.getCurrentView() === 'viewArchivador') return onActivated();
    App.switchView('viewArchivador'); // the view change loads the tree
  }

  // The screen's markup, built once while the scripts load, before any
  // script's start looks up its elements.
  function buildView() {
    Kit.fill($('viewArchivador'),
      el('div', { class: 'module-head arc-head' },
        el('div', null,
          el('h1', { class: 'module-title', text: 'Archivador Digital' }),
          el('p', { class: 'muted', id: 'arcCompanyLine', text: 'XML, CDR y PDF descargados de la empresa activa, organizados por libro y período' })),
        el('button', { type: 'button', id: 'btnArcRefresh', class: 'btn btn-sm', text: '↻ Refrescar' })),
      el('div', { id: 'arcNotice', class: 'notice notice-error', role: 'alert', hidden: true }),
      el('div', { class: 'arc-kpis' }, [['Total Archivos', 'arcKpiTotal', '0'], ['XMLs UBL', 'arcKpiXml', '0'],
        ['CDRs Validados', 'arcKpiCdr', '0'], ['PDFs Representación', 'arcKpiPdf', '0'], ['Espacio en Disco', 'arcKpiSize', '0 B']].map(function (k) {
        return el('div', { class: 'arc-kpi' }, el('span', { class: 'arc-kpi-label', text: k[0] }), el('strong', { id: k[1], text: k[2] }));
      })),
      el('div', { class: 'arc-filters' },
        el('div', null,
          el('label', { class: 'field-label', for: 'arcCompany', text: 'Empresa' }),
          el('select', { id: 'arcCompany', class: 'input' })),
        el('div', null,
          el('label', { class: 'field-label', for: 'arcBook', text: 'Libro' }),
          el('select', { id: 'arcBook', class: 'input' },
            el('option', { value: '', text: '(Todos los libros)' }),
            el('option', { value: 'Compras', text: 'Compras (RCE)' }),
            el('option', { value: 'Ventas', text: 'Ventas (RVIE)' }),
            el('option', { value: 'RxH', text: 'Recibos por Honorarios (RxH)' }))),
        el('div', null,
          el('label', { class: 'field-label', for: 'arcPeriod', text: 'Periodo' }),
          el('select', { id: 'arcPeriod', class: 'input' }, el('option', { value: '', text: '(Todos los periodos)' }))),
        el('div', null,
          el('label', { class: 'field-label', for: 'arcFormat', text: 'Formato' }),
          el('select', { id: 'arcFormat', class: 'input' },
            el('option', { value: 'TODOS', text: 'Todos los comprobantes' }),
            el('option', { value: 'XML', text: 'Solo con XML' }),
            el('option', { value: 'CDR', text: 'Solo con CDR' }),
            el('option', { value: 'PDF', text: 'Solo con PDF' }))),
        el('div', { class: 'arc-search' },
          el('label', { class: 'field-label', for: 'arcSearch', text: 'Buscar' }),
          el('input', { id: 'arcSearch', class: 'input', type: 'search', placeholder: 'Buscar por RUC, serie, correlativo...', autocomplete: 'off' }))),
      el('div', { class: 'step-tabs', role: 'tablist' },
        el('button', { type: 'button', id: 'arcTabPeriods', class: 'step-tab active', role: 'tab', 'aria-selected': 'true', text: 'Descargas por período' }),
        el('button', { type: 'button', id: 'arcTabVouchers', class: 'step-tab', role: 'tab', 'aria-selected': 'false', text: 'Comprobantes detallados' })),
      el('div', { id: 'arcPanePeriods', class: 'arc-cards' }),
      el('div', { id: 'arcPaneVouchers', hidden: true },
        el('div', { class: 'arc-listbar' },
          el('span', { id: 'arcListStatus', class: 'table-count' }),
          el('div', { class: 'arc-pager' },
            el('button', { type: 'button', id: 'btnArcPrev', class: 'btn btn-sm', disabled: true, text: 'Anterior' }),
            el('span', { id: 'arcPageInfo', class: 'muted small', text: 'Pág. 1 / 1' }),
            el('button', { type: 'button', id: 'btnArcNext', class: 'btn btn-sm', disabled: true, text: 'Siguiente' }))),
        el('div', { class: 'table-wrap' },
          el('table', { class: 'data-table arc-table' },
            el('thead', null,
              el('tr', null,
                el('th', { text: 'N°' }),
                el('th', { text: 'Tipo' }),
                el('th', { text: 'Serie - Número' }),
                el('th', { text: 'RUC Emisor' }),
                el('th', { text: 'Libro' }),
                el('th', { text: 'Periodo' }),
                el('th', { text: 'XML' }),
                el('th', { text: 'CDR' }),
                el('th', { text: 'PDF' }),
                el('th', { text: 'Carpeta' }))),
            el('tbody', { id: 'arcBody' })))));
  }

  function start() {
    $('arcTabPeriods').addEventListener('click', function () { setTab('periods'); });
    $('arcTabVouchers').addEventListener('click', function () { state.page = 1; setTab('vouchers'); });
    $('arcCompany').addEventListener('change', function () { fillPeriods(); filtersChanged(); });
    $('arcBook').addEventListener('change', function () { fillPeriods(); filtersChanged(); });
    $('arcPeriod').addEventListener('change', filtersChanged);
    $('arcFormat').addEventListener('change', filtersChanged);
    $('arcSearch').addEventListener('input', function () {
      clearTimeout(state.searchTimer);
      state.searchTimer = setTimeout(function () {
        state.page = 1;
        if (state.tab !== 'vouchers') setTab('vouchers'); else loadFiles();
      }, SEARCH_PAUSE_MS);
    });
    $('btnArcPrev').addEventListener('click', function () { if (state.page > 1) { state.page--; loadFiles(); } });
    $('btnArcNext').addEventListener('click', function () { if (state.page < state.totalPages) { state.page++; loadFiles(); } });
    $('btnArcRefresh').addEventListener('click', refresh);
    setPager(1, 1);
    renderCards();
    window.addEventListener('quorvane:view-changed', function (e) { if (e.detail && e.detail.viewId === 'viewArchivador') onActivated(); });
    window.addEventListener('quorvane:company-opened', function () {
      clearScreen();
      if (App.getCurrentView() === 'viewArchivador') onActivated();
    });
    window.addEventListener('quorvane:workspace-reset', clearScreen);
  }

  window.QuorvaneArchivador = { onActivated: onActivated, openFiltered: openFiltered, refresh: refresh, formatBytes: formatBytes };

  buildView();
  Kit.onReady(start);
})();
