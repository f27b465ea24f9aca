// Audit dialogs over the SIRE proposal rows the register views hold: the
// voucher validity audit (streamed), the totals audit with its corrections
// and the numbering audit of the sales register. The register views open
// them through window.QuorvaneAudits; corrections are written back into the
// book's rows and saved as the book's draft. Server texts are set as text.
//
// In three parts, loaded in this order and sharing their helpers through
// window.QuorvaneAuditParts:
//   audits.js           shared helpers and the voucher validity dialog
//   audits-register.js  the totals, numbering, exchange-rate and SSCO dialogs
//   audits-overview.js  the risk lights, the executive report, the public object
(function () {
  'use strict';
  var App = window.QuorvaneApp, Kit = window.QuorvaneKit, el = Kit.el, text = Kit.text;
  var P = window.QuorvaneAuditParts = {};

  // ---- shared helpers ----

  function bookLabel(book) { return book === 'RVIE' ? 'Ventas (RVIE)' : 'Compras (RCE)'; }
  function gridKey(book) { return book === 'RVIE' ? 'currentProposalItemsRvie' : 'currentProposalItemsRce'; }
  function registers() { return window.QuorvaneRegisters || null; }
  // The book's live list of rows: corrections are written into it.
  function bookRows(book) {
    var held = window[gridKey(book)];
    if (Array.isArray(held)) return held;
    var regs = registers();
    if (regs && regs.getProposalItems) return regs.getProposalItems(book) || [];
    return (App.getProposalItems && App.getProposalItems(book)) || [];
  }
  function proposalContext(book) {
    if (typeof window.sireProposalContext === 'function') return window.sireProposalContext(book);
    var regs = registers();
    return regs && regs.getProposalContext ? regs.getProposalContext(book) : null;
  }
  function redrawGrid(book) {
    var rows = bookRows(book);
    if (typeof window.renderProposalTableGrid === 'function') window.renderProposalTableGrid(book === 'RCE', rows);
    else if (App.renderProposalTableGrid) App.renderProposalTableGrid(book === 'RCE', rows);
  }
  function persist(book) {
    var regs = registers();
    var fn = typeof window.persistSIREProposalChanges === 'function' ? window.persistSIREProposalChanges : regs && regs.persistSIREProposalChanges;
    if (!fn) return Promise.resolve(false);
    return Promise.resolve(fn(book)).then(function (ok) { return ok === true; });
  }
  // Grid positions of the rows ticked in the book's register view.
  function tickedIndexes(book) {
    var view = document.getElementById(book === 'RVIE' ? 'viewRvie' : 'viewRce');
    if (!view) return [];
    return Array.prototype.map.call(view.querySelectorAll('input.row-select:checked'), function (c) { return +c.dataset.index; })
      .filter(function (i) { return i >= 0; });
  }
  // An amount of a register row or an answer, read as the server reads it;
  // 0 for one that does not read (the audits' answers name such rows).
  function num(v) {
    var r = Kit.readRegisterAmount(v, 'importe');
    return 'value' in r ? r.value : 0;
  }
  var fmt2 = Kit.formatAmount, fix2 = Kit.plainAmount;
  function todayUTC() { return new Date().toISOString().slice(0, 10).replace(/-/g, ''); }

  // CSV as spreadsheets read it: a byte-order mark, CR LF line ends. A text
  // from outside data that would start a formula gets a leading quote mark.
  function safeText(v) {
    var s = text(v);
    return /^[=+\-@\t\r]/.test(s) ? "'" + s : s;
  }
  function quoted(v) { return '"' + safeText(v).replace(/"/g, '""') + '"'; }
  function rucCell(v) {
    var s = text(v).trim();
    return /^\d+$/.test(s) ? '="' + s + '"' : quoted(s);
  }
  function plain(v) {
    var s = safeText(v);
    return /[",\r\n]/.test(s) ? '"' + s.replace(/"/g, '""') + '"' : s;
  }
  function writeCSV(name, header, lines) {
    Kit.downloadText('\uFEFF' + [header.join(',')].concat(lines.map(function (l) { return l.join(','); })).join('\r\n') + '\r\n', name, 'text/csv;charset=utf-8');
  }

  // A dialog with a head (title, ×), a body and a footer (text, buttons,
  // "Cerrar"); closes from ×, "Cerrar" and the backdrop.
  function makeDialog(id, onClose) {
    var existing = document.getElementById(id);
    if (existing) return existing;
    var title = el('h2', { id: id + 'Title' });
    var dlg = el('dialog', { id: id, class: 'modal modal-wide audit-modal', 'aria-labelledby': id + 'Title' },
      el('div', { class: 'modal-head' }, title, el('button', { type: 'button', class: 'icon-btn', 'aria-label': 'Cerrar', dataset: { close: '1' }, text: '✕' })),
      el('div', { id: id + 'Body', class: 'modal-body' }),
      el('div', { class: 'modal-foot' }, el('span', { id: id + 'Footer', class: 'muted audit-footer' }),
        el('span', { id: id + 'Actions', class: 'audit-actions' }),
        el('button', { type: 'button', class: 'btn', dataset: { close: '1' }, text: 'Cerrar' })));
    document.body.appendChild(dlg);
    function close() { if (onClose) onClose(); if (dlg.open) dlg.close(); }
    dlg.addEventListener('click', function (e) {
      if (e.target === dlg || (e.target.dataset && e.target.dataset.close)) close();
    });
    dlg.addEventListener('cancel', function (e) { e.preventDefault(); close(); });
    return dlg;
  }
  function part(id, suffix) { return document.getElementById(id + suffix); }
  function openDlg(dlg) { if (!dlg.open) { if (App.openDialog) App.openDialog(dlg); else dlg.showModal(); } }
  function oneRow(tbody, cols, message) {
    stopWatching(tbody);
    tbody.replaceChildren(el('tr', null, el('td', { colspan: String(cols), class: 'muted', text: message })));
  }
  // A dialog's table draws its first FIRST_DRAWN rows at once, then
  // NEXT_DRAWN more each time its last row comes near the view, until all
  // are drawn: the rows of a register of 200,000 vouchers drawn in one go
  // would hold the page for seconds. The watcher is the tbody's and goes
  // with its next drawing. Searches and filters go through all.
  var FIRST_DRAWN = 100, NEXT_DRAWN = 200;
  var tableWatchers = new WeakMap();
  function stopWatching(tbody) {
    var old = tableWatchers.get(tbody);
    if (old) old.disconnect();
    tableWatchers.delete(tbody);
  }
  function drawRows(tbody, cols, shown, make) {
    stopWatching(tbody);
    var drawn = 0, end = null;
    var more = function (n) {
      var stop = Math.min(shown.length, drawn + n), frag = document.createDocumentFragment();
      for (; drawn < stop; drawn++) frag.appendChild(make(shown[drawn], drawn));
      if (end) tbody.insertBefore(frag, end); else tbody.replaceChildren(frag);
    };
    more(FIRST_DRAWN);
    if (drawn >= shown.length || typeof IntersectionObserver !== 'function') return;
    // An empty last row: once it nears the view, the next rows go before it.
    end = el('tr', { class: 'audit-more' }, el('td', { colspan: String(cols) }));
    tbody.appendChild(end);
    var watcher = new IntersectionObserver(function (entries) {
      if (!entries.some(function (e) { return e.isIntersecting; })) return;
      more(NEXT_DRAWN);
      watcher.unobserve(end);
      if (drawn < shown.length) return watcher.observe(end); // heard again at once while still near
      stopWatching(tbody);
      end.remove();
    }, { root: tbody.closest('.modal-body'), rootMargin: '600px 0px' });
    watcher.observe(end);
    tableWatchers.set(tbody, watcher);
  }
  function counter(id, label) {
    return el('div', { class: 'audit-counter' }, el('span', { class: 'muted', text: label }), el('strong', { id: id, text: '0' }));
  }
  // The keys of a row each audit route reads: a register goes to it as a
  // table of those alone (a register of 200,000 rows as whole objects runs
  // to hundreds of megabytes). A route's answer names or rebuilds rows from
  // these keys only, so a corrected row is laid over its page row by them.
  var VOUCHER_KEYS = ['comp_pago', 'tipo', 'serie', 'numero', 'fecha', 'ruc', 'razon_social'];
  var AMOUNT_KEYS = ['bi_ivap', 'bi_gravada', 'descuento_base', 'descuento_igv', 'bi_gravada_10', 'bi_grav_y_no_grav',
    'bi_no_gravada', 'adq_no_gravada', 'icbper', 'igv', 'grav_y_no_grav_igv', 'igv_10', 'importe_total', 'isc',
    'no_grav_igv', 'otros_conceptos', 'otros_tributos', 'valor_adquisiciones'];
  var ROUTE_KEYS = {
    cpe: VOUCHER_KEYS.concat(['moneda', 'importe_total', 'tipo_cambio']),
    cuadre: VOUCHER_KEYS.concat(AMOUNT_KEYS),
    correlativos: ['comp_pago', 'tipo', 'serie', 'numero', 'fecha', 'moneda', 'tipo_cambio'],
    tc: VOUCHER_KEYS.concat(['moneda', 'tipo_cambio', 'tipo_doc_ref', 'fecha_ref'], AMOUNT_KEYS),
    // Every column that can carry IGV: a listed supplier's credit is lost in all.
    ssco: VOUCHER_KEYS.concat(['importe_total', 'igv', 'grav_y_no_grav_igv', 'no_grav_igv', 'igv_10', 'moneda', 'tipo_cambio']),
  };
  // The lists of an audit's report, one entry per row found: read in
  // slices as the answer comes, never as one text.
  var REPORT_LISTS = [['report', 'items'], ['report', 'faltantes']];
  // Posts body with the rows as the route's table in "items"; opts as
  // Kit.apiJSON's.
  function postRows(url, route, body, rows, opts) {
    var regs = registers();
    if (!(opts && opts.read) && regs && regs.readAnswerLists) {
      opts = Object.assign({}, opts, { read: function (res) { return regs.readAnswerLists(res, REPORT_LISTS); } });
    }
    return Kit.rowTableBlob(rows, ROUTE_KEYS[route]).then(function (table) {
      return Kit.sendJSON(url, Kit.jsonWith(body, 'items', table), 'POST', opts);
    });
  }
  // The book's rows for an audit: of a saved draft the page holds as
  // saved, its version, which the server reads the rows of (a long
  // register's rows pass any body's cap); else the rows themselves.
  function postBookRows(url, route, body, book) {
    var regs = registers();
    var saved = regs && regs.savedDraft ? regs.savedDraft(book) : null;
    if (!saved) return postRows(url, route, body, bookRows(book));
    var opts = regs.readAnswerLists ? { read: function (res) { return regs.readAnswerLists(res, REPORT_LISTS); } } : undefined;
    return Kit.sendJSON(url, Object.assign({}, body, {
      period: saved.period, draft_version: saved.version, context_version: saved.contextVersion,
    }), 'POST', opts);
  }
  function noRowsWarning(book) {
    return App.notifyWarning('Sin Comprobantes', 'Primero debes generar y previsualizar la propuesta de ' + bookLabel(book) + '.');
  }
  function contextChanged(book, recorded) { return proposalContext(book) !== recorded; }
  var sireValidationContexts = {};

  // ---- validity dialog ----

  var cpe = { book: 'RCE', results: [], byIndex: {}, progress: null, drawAsked: false, report: null, filter: 'all', search: '', abort: null, sent: 0 };

  function buildCpeDialog() {
    var id = 'modalValidarCpe';
    if (document.getElementById(id)) return document.getElementById(id);
    var dlg = makeDialog(id, abortCpeValidation);
    var body = part(id, 'Body');
    body.append(
      el('div', { class: 'audit-scope' },
        el('label', null, el('input', { type: 'radio', name: 'cpeScope', id: 'cpeScopeAll', value: 'all' }), el('span', { id: 'cpeScopeAllLabel' })),
        el('label', { id: 'cpeScopeSelWrap' }, el('input', { type: 'radio', name: 'cpeScope', id: 'cpeScopeSel', value: 'sel' }), el('span', { id: 'cpeScopeSelLabel' }))),
      el('div', { class: 'audit-counters' }, counter('cpeCntAuditados', 'Auditados'), counter('cpeCntAceptados', 'Aceptados'),
        counter('cpeCntAnulados', 'Anulados'), counter('cpeCntNoExiste', 'No Existe'), counter('cpeCntAlerta', 'Alerta RUC')),
      el('div', { id: 'cpeProgressWrap', class: 'audit-progress', hidden: true },
        el('progress', { id: 'cpeProgress', max: '100', value: '0' }), el('span', { id: 'cpeProgressText' })),
      el('div', { class: 'audit-filters' },
        el('button', { type: 'button', class: 'pill', dataset: { filter: 'all' }, id: 'cpePillAll' }),
        el('button', { type: 'button', class: 'pill', dataset: { filter: 'risk' }, id: 'cpePillRisk' }),
        el('button', { type: 'button', class: 'pill', dataset: { filter: 'ok' }, id: 'cpePillOk' }),
        el('input', { type: 'search', id: 'cpeSearch', class: 'input', placeholder: 'Buscar RUC, razón social, serie, número o estado…' })),
      el('div', { class: 'table-wrap' }, el('table', { class: 'table' },
        el('thead', null, el('tr', null, ['N°', 'Comprobante', 'Fecha', 'RUC Emisor / Razón Social', 'Monto Orig.', 'Estado CPE', 'Estado RUC', 'Cond. Domicilio', 'Observaciones SUNAT'].map(function (h) { return el('th', { text: h }); }))),
        el('tbody', { id: 'cpeBody' }))));
    part(id, 'Actions').append(
      el('button', { type: 'button', id: 'btnCpeExport', class: 'btn', text: 'Exportar a Excel', hidden: true }),
      el('span', { id: 'cpeSpinner', class: 'spinner', hidden: true }),
      el('button', { type: 'button', id: 'btnCpeStop', class: 'btn btn-danger', text: 'Detener', hidden: true }),
      el('button', { type: 'button', id: 'btnCpeStart', class: 'btn btn-primary', text: 'Iniciar Validación' }));
    document.getElementById('btnCpeStart').addEventListener('click', startCpeValidation);
    document.getElementById('btnCpeStop').addEventListener('click', abortCpeValidation);
    document.getElementById('btnCpeExport').addEventListener('click', exportCpeToExcel);
    dlg.querySelectorAll('.audit-filters .pill').forEach(function (p) {
      p.addEventListener('click', function () { cpe.filter = p.dataset.filter; renderCpeTable(); });
    });
    document.getElementById('cpeSearch').addEventListener('input', function (e) { cpe.search = e.target.value; renderCpeTable(); });
    return dlg;
  }

  function cpeIdle() {
    document.getElementById('btnCpeStart').hidden = false;
    document.getElementById('btnCpeStop').hidden = true;
    document.getElementById('cpeSpinner').hidden = true;
    if (App.work) App.work.cpeValidationRunning = false;
  }

  function openValidateCpeModal(book) {
    book = book === 'RVIE' ? 'RVIE' : 'RCE';
    var rows = bookRows(book);
    if (!rows.length) return noRowsWarning(book);
    var dlg = buildCpeDialog();
    cpe.book = book;
    document.getElementById('modalValidarCpeTitle').textContent = 'Validación de Comprobantes — ' + bookLabel(book);
    var ticked = tickedIndexes(book).filter(function (i) { return i < rows.length; });
    document.getElementById('cpeScopeAllLabel').textContent = 'Validar todos (' + rows.length + ')';
    document.getElementById('cpeScopeSelLabel').textContent = 'Solo seleccionados (' + ticked.length + ')';
    document.getElementById('cpeScopeSelWrap').hidden = !ticked.length;
    document.getElementById('cpeScopeAll').checked = true;
    resetCpe();
    document.getElementById('btnCpeExport').hidden = true;
    cpeIdle();
    document.getElementById('modalValidarCpeFooter').textContent = rows.length + ' comprobante(s) listos para auditar en SUNAT.';
    oneRow(document.getElementById('cpeBody'), 9, 'Pulse "Iniciar Validación" para consultar el estado oficial en SUNAT.');
    openDlg(dlg);
  }

  function resetCpe() {
    cpe.results = []; cpe.byIndex = {}; cpe.progress = null; cpe.report = null; cpe.filter = 'all'; cpe.search = '';
    document.getElementById('cpeSearch').value = '';
    document.getElementById('cpeProgressWrap').hidden = true;
    document.getElementById('cpeProgress').value = 0;
    document.getElementById('cpeProgressText').textContent = '';
    updateCpeCounters(false);
  }

  function upper(v) { return text(v).trim().toUpperCase(); }
  function isAccepted(r) { var s = upper(r.estado_cp); return s === 'ACEPTADO' || s === 'AUTORIZADO'; }
  function rucAlert(r) {
    var e = upper(r.estado_ruc), c = upper(r.cond_domicilio);
    return e.indexOf('BAJA') >= 0 || e === 'SUSPENSION TEMPORAL' || c === 'NO HABIDO' || c === 'NO HALLADO';
  }
  function updateCpeCounters(final) {
    var rows = cpe.results;
    var counts = { aud: rows.length, ok: 0, anu: 0, no: 0, alert: 0, risk: 0 };
    rows.forEach(function (r) {
      var s = upper(r.estado_cp);
      if (isAccepted(r)) counts.ok++;
      if (s === 'ANULADO') counts.anu++;
      if (s === 'NO EXISTE' || s === 'NO AUTORIZADO') counts.no++;
      if (rucAlert(r)) counts.alert++;
      if (r.es_riesgo) counts.risk++;
    });
    var rep = final && cpe.report ? cpe.report : null;
    function pick(key, counted) { return rep && Number(rep[key]) ? Number(rep[key]) : counted; }
    var alertFinal = rep ? Number(rep.total_baja || 0) + Number(rep.total_no_habido || 0) : 0;
    document.getElementById('cpeCntAuditados').textContent = pick('total_auditados', counts.aud);
    document.getElementById('cpeCntAceptados').textContent = pick('total_aceptados', counts.ok);
    document.getElementById('cpeCntAnulados').textContent = pick('total_anulados', counts.anu);
    document.getElementById('cpeCntNoExiste').textContent = pick('total_no_existe', counts.no);
    document.getElementById('cpeCntAlerta').textContent = alertFinal || counts.alert;
    document.getElementById('cpePillAll').textContent = 'Todos (' + counts.aud + ')';
    document.getElementById('cpePillRisk').textContent = 'Solo con Riesgo (' + counts.risk + ')';
    document.getElementById('cpePillOk').textContent = 'Aceptados (' + counts.ok + ')';
  }

  function badge(t, cls) { return el('span', { class: 'badge ' + (cls || ''), text: t }); }
  function renderCpeTable() {
    var tbody = document.getElementById('cpeBody');
    var q = cpe.search.trim().toLowerCase();
    var shown = cpe.results.filter(function (r) {
      if (cpe.filter === 'risk' && !r.es_riesgo) return false;
      if (cpe.filter === 'ok' && !isAccepted(r)) return false;
      if (!q) return true;
      return ['ruc_emisor', 'razon_social', 'serie', 'numero', 'comp_pago', 'estado_cp'].some(function (k) { return text(r[k]).toLowerCase().indexOf(q) >= 0; });
    });
    if (!shown.length) return oneRow(tbody, 9, 'No hay comprobantes que coincidan con el filtro seleccionado.');
    drawRows(tbody, 9, shown, function (r, i) {
      return el('tr', { class: r.es_riesgo ? 'row-risk' : '' },
        el('td', { text: String(i + 1) }),
        el('td', { text: (r.tipo ? r.tipo + '-' : '') + text(r.serie) + '-' + text(r.numero) }),
        el('td', { text: text(r.fecha) }),
        el('td', null, el('div', { text: text(r.ruc_emisor) }), el('div', { class: 'muted', text: text(r.razon_social) })),
        el('td', { text: (r.moneda || 'PEN') + ' ' + fmt2(num(r.monto_original)) }),
        el('td', null, badge(r.estado_cp || 'SIN DATOS', isAccepted(r) ? 'badge-ok' : 'badge-bad')),
        el('td', null, badge(r.estado_ruc || '—')),
        el('td', null, badge(r.cond_domicilio || '—')),
        el('td', { text: r.observaciones || '—' }));
    });
  }

  function startCpeValidation() {
    var book = cpe.book;
    var rows = bookRows(book);
    var items = rows;
    if (document.getElementById('cpeScopeSel').checked) {
      items = tickedIndexes(book).filter(function (i) { return i < rows.length; }).map(function (i) { return rows[i]; });
    }
    if (!items.length) return App.notifyWarning('Sin Comprobantes', 'No hay comprobantes seleccionados para validar.');
    resetCpe();
    cpe.sent = items.length;
    document.getElementById('btnCpeStart').hidden = true;
    document.getElementById('btnCpeStop').hidden = false;
    document.getElementById('cpeSpinner').hidden = false;
    document.getElementById('btnCpeExport').hidden = true;
    document.getElementById('cpeProgressWrap').hidden = false;
    document.getElementById('cpeProgressText').textContent = 'Iniciando consulta de ' + items.length + ' comprobante(s) en SUNAT...';
    document.getElementById('modalValidarCpeFooter').textContent = 'Conectando con la API de validación de SUNAT...';
    oneRow(document.getElementById('cpeBody'), 9, 'Consultando estado oficial en SUNAT en tiempo real...');
    var controller = new AbortController();
    cpe.abort = controller;
    if (App.work) App.work.cpeValidationRunning = true;
    // The answer streams its lines as SUNAT answers; an older server answers
    // the whole report at once.
    var read = function (res) {
      if (!res.ok) {
        return Kit.readAnswer(res).then(function (a) { throw new Error(a.data.error || a.data.message || 'Error en servidor: ' + res.status); });
      }
      if ((res.headers.get('Content-Type') || '').indexOf('application/x-ndjson') >= 0) return readCpeStream(res);
      return Kit.readAnswer(res).then(function (a) {
        if (a.data.success === false) throw new Error(a.data.error || 'Error al validar comprobantes');
        cpe.report = a.data.report || {};
        cpe.results = (cpe.report.items || []).slice();
      });
    };
    return postRows('/api/sire/validate-cpe', 'cpe', { book: book, stream: true }, items, { signal: controller.signal, read: read }).then(function (a) {
      if (a && a.networkError) throw new Error(a.message);
    }).then(function () {
      if (cpe.abort !== controller) return;
      cpe.abort = null;
      finishCpe();
    }, function (err) {
      if (cpe.abort !== controller) return;  // stopped by the user
      cpe.abort = null;
      failCpe(String(err && err.message || err));
    });
  }

  // The lines of a long stream come by the hundred: each is kept at once,
  // what they changed drawn once a frame.
  function storeCpeItem(line) {
    var item = line.item || {};
    var key = String(line.index !== undefined ? line.index : item.index);
    if (key in cpe.byIndex) cpe.results[cpe.byIndex[key]] = item;
    else { cpe.byIndex[key] = cpe.results.length; cpe.results.push(item); }
    cpe.progress = { total: Number(line.total) || cpe.sent, current: Number(line.current) || cpe.results.length };
    if (!cpe.drawAsked) { cpe.drawAsked = true; Kit.inNextFrame(drawCpeProgress); }
  }
  function drawCpeProgress() {
    cpe.drawAsked = false;
    if (!cpe.abort || !cpe.progress) return;  // finished, failed or stopped: drawn by then
    var p = cpe.progress;
    document.getElementById('cpeProgress').value = Math.round(p.current / p.total * 100);
    document.getElementById('cpeProgressText').textContent = 'Validando comprobante ' + p.current + ' de ' + p.total + '...';
    updateCpeCounters(false);
    renderCpeTable();
  }

  // Reads the stream's lines, looking for line ends in each piece received
  // alone: the last line (the report) may run to tens of megabytes.
  function readCpeStream(res) {
    var reader = res.body.getReader();
    var decoder = new TextDecoder();
    var pending = [];
    function handle(lineText) {
      if (!lineText.trim()) return;
      var line;
      try { line = JSON.parse(lineText); } catch (e) { console.warn('Línea ndjson no parseable:', lineText); return; }
      if (line.type === 'item') storeCpeItem(line);
      else if (line.type === 'report') { cpe.report = line.report || {}; cpe.results = (cpe.report.items || []).slice(); }
      else if (line.type === 'error') throw new Error(line.error || 'Error reportado por el servidor');
    }
    function pump() {
      return reader.read().then(function (r) {
        if (r.done) { handle(pending.join('') + decoder.decode()); return; }
        var piece = decoder.decode(r.value, { stream: true });
        var end = piece.lastIndexOf('\n');
        if (end < 0) { pending.push(piece); return pump(); }
        var lines = (pending.join('') + piece.slice(0, end)).split(/\r?\n/);
        pending = [piece.slice(end + 1)];
        try { lines.forEach(handle); } catch (e) { reader.cancel().catch(function () {}); throw e; }
        return pump();
      });
    }
    return pump();
  }

  function finishCpe() {
    cpeIdle();
    var count = cpe.results.length;
    document.getElementById('cpeProgress').value = 100;
    document.getElementById('cpeProgressText').textContent = 'Validación completada (' + count + ' comprobantes)';
    updateCpeCounters(true);
    renderCpeTable();
    document.getElementById('btnCpeExport').hidden = false;
    var risk = cpe.report && Number(cpe.report.total_con_riesgo) ? Number(cpe.report.total_con_riesgo) : cpe.results.filter(function (r) { return r.es_riesgo; }).length;
    var footer = 'Validación finalizada. ' + count + ' comprobante(s) procesados.';
    if (risk) {
      document.getElementById('modalValidarCpeFooter').textContent = footer + ' (' + risk + ' con riesgo fiscal detectado)';
      return App.notifyWarning('Validación Finalizada con Observaciones', 'Se auditaron ' + count + ' comprobantes. Se detectaron ' + risk + ' con observaciones o riesgo fiscal.');
    }
    document.getElementById('modalValidarCpeFooter').textContent = footer + ' (Todos conformes)';
    return App.notifySuccess('Validación Conforme', 'Todos los ' + count + ' comprobantes fueron validados y se encuentran conformes en SUNAT.');
  }

  function failCpe(message) {
    cpeIdle();
    if (/network error/i.test(message)) message = 'Se interrumpió la conexión con el servidor o con SUNAT durante la validación.';
    if (!cpe.results.length) {
      oneRow(document.getElementById('cpeBody'), 9, '⚠️ Error al validar comprobantes: ' + message);
    } else {
      renderCpeTable();
      document.getElementById('modalValidarCpeFooter').textContent = 'Validación interrumpida. Se lograron auditar ' + cpe.results.length + ' comprobante(s).';
    }
    return App.notifyError('Error al Validar CPE', message);
  }

  function abortCpeValidation() {
    if (!cpe.abort) return;
    var c = cpe.abort;
    cpe.abort = null;
    c.abort();
    cpeIdle();
    document.getElementById('cpeProgressText').textContent = 'Validación detenida';
    renderCpeTable();
    App.notifyInfo('Validación Cancelada', 'La auditoría de comprobantes fue interrumpida por el usuario.');
  }

  function exportCpeToExcel() {
    if (!cpe.results.length) return App.notifyWarning('Sin Datos', 'No hay resultados auditados para exportar.');
    var header = ['N°', 'Tipo Comp.', 'Serie', 'Número', 'Fecha Emisión', 'RUC Emisor', 'Razón Social', 'Moneda', 'Monto Original',
      'Estado Comprobante SUNAT', 'Estado RUC', 'Condición Domicilio', 'Observaciones SUNAT', 'Riesgo Fiscal'];
    var lines = cpe.results.map(function (r, i) {
      return [String(i + 1), plain(r.tipo), plain(r.serie), plain(r.numero), plain(r.fecha), rucCell(r.ruc_emisor), quoted(r.razon_social),
        plain(r.moneda || 'PEN'), fix2(num(r.monto_original)), plain(r.estado_cp), plain(r.estado_ruc), plain(r.cond_domicilio),
        quoted(r.observaciones), r.es_riesgo ? 'SI' : 'NO'];
    });
    writeCSV('Validacion_CPE_SUNAT_' + cpe.book + '_' + todayUTC() + '.csv', header, lines);
    return App.notifySuccess('Reporte Descargado', 'Se descargó el reporte de auditoría en formato CSV (compatible con Excel).');
  }

  Object.assign(P, {
    bookLabel: bookLabel, bookRows: bookRows, proposalContext: proposalContext, redrawGrid: redrawGrid,
    persist: persist, tickedIndexes: tickedIndexes, num: num, fmt2: fmt2, fix2: fix2, todayUTC: todayUTC,
    safeText: safeText, quoted: quoted, rucCell: rucCell, plain: plain, writeCSV: writeCSV,
    makeDialog: makeDialog, part: part, openDlg: openDlg, oneRow: oneRow, drawRows: drawRows, counter: counter,
    ROUTE_KEYS: ROUTE_KEYS, postRows: postRows, postBookRows: postBookRows, noRowsWarning: noRowsWarning,
    contextChanged: contextChanged, sireValidationContexts: sireValidationContexts,
    openValidateCpeModal: openValidateCpeModal, badge: badge, startCpeValidation: startCpeValidation,
    abortCpeValidation: abortCpeValidation, exportCpeToExcel: exportCpeToExcel,
  });
})();
