// Audit dialogs over the SIRE proposal rows the register views hold: the
// voucher validity audit (streamed), the totals audit with its corrections
// and the numbering audit of the sales register. The register views open
// them through window.QuorvaneAudits; corrections are written back into the
// book's rows and saved as the book's draft. Server texts are set as text.
(function () {
  'use strict';
  var App = window.QuorvaneApp, Kit = window.QuorvaneKit, el = Kit.el, text = Kit.text;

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
    tbody.replaceChildren(el('tr', null, el('td', { colspan: String(cols), class: 'muted', text: message })));
  }
  // A dialog's table draws its first MAX_DRAWN rows, and a last one telling
  // how many more there are: the rows of a register of 200,000 vouchers
  // would hold the page for seconds. Searches and filters go through all.
  var MAX_DRAWN = 500;
  function drawRows(tbody, cols, shown, make) {
    var drawn = shown.slice(0, MAX_DRAWN).map(make);
    if (shown.length > MAX_DRAWN) {
      drawn.push(el('tr', null, el('td', { colspan: String(cols), class: 'muted',
        text: 'Se muestran los primeros ' + MAX_DRAWN + ' de ' + shown.length + ' comprobantes; use la búsqueda o los filtros para ver los demás.' })));
    }
    tbody.replaceChildren.apply(tbody, drawn);
  }
  function counter(id, label) {
    return el('div', { class: 'audit-counter' }, el('span', { class: 'muted', text: label }), el('strong', { id: id, text: '0' }));
  }
  // Reads an answer: {ok, status, data, hasJSON}.
  function readAnswer(res) {
    return res.text().then(function (t) {
      var data = null;
      try { data = t ? JSON.parse(t) : null; } catch (e) { data = null; }
      return { ok: res.ok, status: res.status, data: data && typeof data === 'object' ? data : {}, hasJSON: !!data };
    });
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
    ssco: VOUCHER_KEYS.concat(['importe_total', 'igv', 'moneda', 'tipo_cambio']),
  };
  // Posts body with the rows as the route's table in "items".
  function postRows(url, route, body, rows, signal) {
    return Kit.rowTableText(rows, ROUTE_KEYS[route]).then(function (table) {
      return App.apiFetch(url, { method: 'POST', body: Kit.jsonWith(body, 'items', table), signal: signal });
    });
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
    return postRows('/api/sire/validate-cpe', 'cpe', { book: book, stream: true }, items, controller.signal).then(function (res) {
      if (!res.ok) {
        return readAnswer(res).then(function (a) { throw new Error(a.data.error || a.data.message || 'Error en servidor: ' + res.status); });
      }
      if ((res.headers.get('Content-Type') || '').indexOf('application/x-ndjson') >= 0) return readCpeStream(res);
      return readAnswer(res).then(function (a) {
        if (a.data.success === false) throw new Error(a.data.error || 'Error al validar comprobantes');
        cpe.report = a.data.report || {};
        cpe.results = (cpe.report.items || []).slice();
      });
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

  // ---- totals dialog ----

  var CUADRE_COLUMNS = ['bi_gravada', 'igv', 'adq_no_gravada', 'bi_grav_y_no_grav', 'bi_no_gravada', 'otros_conceptos'];
  var cuadre = { book: 'RCE', report: null, rows: [], columns: [], filter: 'all', search: '' };

  function buildCuadreDialog() {
    var id = 'modalCuadrarImportes';
    if (document.getElementById(id)) return document.getElementById(id);
    var dlg = makeDialog(id);
    part(id, 'Body').append(
      el('div', { class: 'audit-counters' }, counter('cuadreCntDesc', 'Descuadrados'), counter('cuadreCntNeta', 'Diferencia Neta'),
        counter('cuadreCntExceso', 'Por Exceso (+)'), counter('cuadreCntDefecto', 'Por Defecto (-)')),
      el('div', { class: 'audit-filters' },
        el('button', { type: 'button', class: 'pill', id: 'cuadrePillAll', dataset: { filter: 'all' } }),
        el('button', { type: 'button', class: 'pill', id: 'cuadrePillExceso', dataset: { filter: 'exceso' } }),
        el('button', { type: 'button', class: 'pill', id: 'cuadrePillDefecto', dataset: { filter: 'defecto' } }),
        el('input', { type: 'search', id: 'cuadreSearch', class: 'input', placeholder: 'Buscar RUC, razón social, serie o número…' }),
        el('label', null, 'Ajustar diferencia en: ', el('select', { id: 'cuadreColumnaGlobal', class: 'input' })),
        el('button', { type: 'button', id: 'btnCuadreAplicarTodas', class: 'btn', text: 'Aplicar a todas las filas' })),
      el('div', { class: 'table-wrap' }, el('table', { class: 'table' },
        el('thead', null, el('tr', null, ['N°', 'Comprobante', 'Fecha', 'Proveedor / Cliente', 'Suma Comp.', 'Importe Total', 'Diferencia', 'Columna a Ajustar', 'Antes → Ajustado'].map(function (h) { return el('th', { text: h }); }))),
        el('tbody', { id: 'cuadreBody' }))));
    part(id, 'Actions').append(
      el('button', { type: 'button', id: 'btnCuadreExport', class: 'btn', text: 'Exportar a Excel', hidden: true }),
      el('button', { type: 'button', id: 'btnCuadreAplicar', class: 'btn btn-primary', text: 'Cuadrar y Aplicar Ajustes', disabled: true }));
    dlg.querySelectorAll('.audit-filters .pill').forEach(function (p) {
      p.addEventListener('click', function () { cuadre.filter = p.dataset.filter; renderCuadreTable(); });
    });
    document.getElementById('cuadreSearch').addEventListener('input', function (e) { cuadre.search = e.target.value; renderCuadreTable(); });
    document.getElementById('btnCuadreAplicarTodas').addEventListener('click', applyColumnToAll);
    document.getElementById('btnCuadreAplicar').addEventListener('click', applyCuadreAdjustments);
    document.getElementById('btnCuadreExport').addEventListener('click', exportCuadreToExcel);
    return dlg;
  }

  // The failure text of an audit answer (totals and numbering dialogs).
  function auditFailure(a, notFoundText, fallback) {
    if (!a.ok) return a.data.error || (!a.hasJSON && a.status === 404 ? notFoundText : 'Error en servidor (' + a.status + ')');
    if (a.data.success === false) return a.data.error || fallback;
    return '';
  }

  function openCuadreModal(book) {
    book = book === 'RVIE' ? 'RVIE' : 'RCE';
    sireValidationContexts[book] = proposalContext(book);
    var rows = bookRows(book);
    if (!rows.length) return noRowsWarning(book);
    var dlg = buildCuadreDialog();
    cuadre.book = book; cuadre.report = null; cuadre.rows = []; cuadre.filter = 'all'; cuadre.search = '';
    document.getElementById('modalCuadrarImportesTitle').textContent = 'Cuadre de Importes - ' + bookLabel(book);
    document.getElementById('cuadreSearch').value = '';
    ['cuadreCntDesc', 'cuadreCntExceso', 'cuadreCntDefecto'].forEach(function (i) { document.getElementById(i).textContent = '0'; });
    document.getElementById('cuadreCntNeta').textContent = 'S/ 0.00';
    document.getElementById('btnCuadreExport').hidden = true;
    var apply = document.getElementById('btnCuadreAplicar');
    apply.disabled = true;
    apply.textContent = 'Cuadrar y Aplicar Ajustes';
    oneRow(document.getElementById('cuadreBody'), 9, 'Analizando consistencia de importes en ' + rows.length + ' comprobante(s)...');
    document.getElementById('modalCuadrarImportesFooter').textContent = 'Verificando ' + rows.length + ' comprobante(s)...';
    openDlg(dlg);
    return postRows('/api/sire/cuadre/detect', 'cuadre', { book: book }, rows).then(readAnswer).then(function (a) {
      var failure = auditFailure(a, 'El servicio de cuadre de importes no está disponible. Por favor reinicie el servidor vantrel-server.', 'Error al analizar cuadre de importes');
      if (failure) throw new Error(failure);
      showCuadreReport(a.data.report || a.data);
    }).catch(function (err) {
      var msg = String(err && err.message || err);
      oneRow(document.getElementById('cuadreBody'), 9, 'Error al analizar consistencia: ' + msg);
      return App.notifyError('Error en Cuadre', msg);
    });
  }

  function columnName(id) {
    var c = cuadre.columns.filter(function (x) { return x.id === id; })[0];
    return c ? c.nombre : id;
  }
  function columnOptions(selected) {
    var cols = cuadre.columns.length ? cuadre.columns : [{ id: 'bi_gravada', nombre: 'Base Imponible Gravada' }];
    return cols.map(function (c) { return el('option', { value: c.id, text: c.nombre, selected: c.id === selected }); });
  }

  function showCuadreReport(rep) {
    cuadre.report = rep;
    cuadre.rows = (rep.items || []).slice();
    cuadre.columns = Array.isArray(rep.columnas_disponibles) ? rep.columnas_disponibles : [];
    var sel = document.getElementById('cuadreColumnaGlobal');
    sel.replaceChildren.apply(sel, columnOptions(rep.columna_default || 'bi_gravada'));
    var desc = Number(rep.total_descuadres || 0);
    document.getElementById('cuadreCntDesc').textContent = desc;
    document.getElementById('cuadreCntNeta').textContent = 'S/ ' + fmt2(num(rep.diferencia_neta));
    document.getElementById('cuadreCntExceso').textContent = Number(rep.total_por_exceso || 0);
    document.getElementById('cuadreCntDefecto').textContent = Number(rep.total_por_defecto || 0);
    document.getElementById('cuadrePillAll').textContent = 'Todos (' + desc + ')';
    document.getElementById('cuadrePillExceso').textContent = 'Exceso (' + Number(rep.total_por_exceso || 0) + ')';
    document.getElementById('cuadrePillDefecto').textContent = 'Defecto (' + Number(rep.total_por_defecto || 0) + ')';
    var count = bookRows(cuadre.book).length;
    if (!desc) {
      document.getElementById('cuadreBody').replaceChildren(el('tr', null, el('td', { colspan: '9' },
        el('strong', { text: 'Todos los importes están cuadrados' }),
        el('div', { class: 'muted', text: 'Los ' + count + ' comprobante(s) coinciden exactamente entre su Importe Total y la suma de sus componentes.' }))));
      document.getElementById('modalCuadrarImportesFooter').textContent = '✓ Conforme: Todos los comprobantes (' + count + ') cuadran al 100%.';
      return App.notifySuccess('Importes Cuadrados', 'Todos los comprobantes de la propuesta cuadran exactamente.');
    }
    renderCuadreTable();
    document.getElementById('btnCuadreExport').hidden = false;
    document.getElementById('btnCuadreAplicar').disabled = false;
    document.getElementById('modalCuadrarImportesFooter').textContent = '⚠ Se detectaron ' + desc + ' comprobante(s) descuadrado(s) por un neto de S/ ' + fix2(num(rep.diferencia_neta)) + '.';
    return App.notifyWarning('Descuadre Detectado', 'Se detectaron ' + desc + ' comprobante(s) con diferencias aritméticas respecto a su Importe Total.');
  }

  function beforeAfter(r) { return fix2(num(r.valor_actual)) + ' → ' + fix2(num(r.valor_ajustado)); }

  function renderCuadreTable() {
    var tbody = document.getElementById('cuadreBody');
    var q = cuadre.search.trim().toLowerCase();
    var filtered = cuadre.filter !== 'all' || q;
    var shown = [];
    cuadre.rows.forEach(function (r, pos) {
      var d = num(r.diferencia);
      if (cuadre.filter === 'exceso' && !(d > 0)) return;
      if (cuadre.filter === 'defecto' && !(d < 0)) return;
      if (q && !['ruc', 'razon_social', 'serie', 'numero', 'comp_pago'].some(function (k) { return text(r[k]).toLowerCase().indexOf(q) >= 0; })) return;
      shown.push({ r: r, pos: pos });
    });
    if (!shown.length) return oneRow(tbody, 9, filtered ? 'No hay comprobantes que coincidan con los filtros aplicados.' : 'No hay comprobantes descuadrados.');
    drawRows(tbody, 9, shown, function (s) {
      var r = s.r, d = num(r.diferencia);
      var select = el('select', { class: 'input input-sm' }, columnOptions(r.columna_ajuste || 'bi_gravada'));
      var cell = el('td', { class: 'cuadre-before-after', text: beforeAfter(r) });
      select.addEventListener('change', function () { recalculateCuadreItem(s.pos, select.value); cell.textContent = beforeAfter(r); });
      return el('tr', null,
        el('td', { text: String(s.pos + 1) }),
        el('td', null, el('span', { class: 'tag', text: r.tipo || '01' }), ' ', r.serie ? text(r.serie) + '-' + text(r.numero) : text(r.comp_pago)),
        el('td', { text: text(r.fecha) }),
        el('td', null, el('div', { text: text(r.razon_social) }), el('div', { class: 'muted', text: 'RUC: ' + text(r.ruc) })),
        el('td', { text: 'S/ ' + fix2(num(r.suma_componentes)) }),
        el('td', { text: 'S/ ' + fix2(num(r.importe_total)) }),
        el('td', { text: r.observacion ? String(r.observacion) : (d > 0 ? '+' : '') + fix2(d) }),
        el('td', null, select),
        cell);
    });
  }

  function recalculateCuadreItem(pos, column) {
    var r = cuadre.rows[pos];
    var page = bookRows(cuadre.book)[r ? r.index : -1];
    if (!r || !page) return;
    if (CUADRE_COLUMNS.indexOf(column) < 0) column = 'bi_gravada';
    var current = num(page[column]);
    var adjusted = Math.round((current + num(r.diferencia)) * 100) / 100;
    var copy = Object.assign({}, page);
    copy[column] = adjusted.toFixed(2);
    r.columna_ajuste = column;
    r.valor_actual = current;
    r.valor_ajustado = adjusted;
    r.item_recalculado = copy;
  }

  function applyColumnToAll() {
    var column = document.getElementById('cuadreColumnaGlobal').value;
    cuadre.rows.forEach(function (r, pos) { recalculateCuadreItem(pos, column); });
    renderCuadreTable();
    return App.notifySuccess('Columna Aplicada', 'Se asignó la columna "' + column + '" como objetivo de ajuste para todas las filas.');
  }

  // Overlays each corrected row on the page row at its index, by the keys
  // the route was sent (the rest of a corrected row was never seen by it);
  // the page row keeps its other values and its draft identity.
  function overlayRows(book, reportRows, route) {
    var rows = bookRows(book), keys = ROUTE_KEYS[route];
    var n = 0;
    reportRows.forEach(function (r) {
      var i = Number(r.index), fixed = r.item_recalculado;
      if (!(i >= 0 && i < rows.length) || !fixed) return;
      var merged = Object.assign({}, rows[i]);
      keys.forEach(function (k) { if (k in fixed) merged[k] = fixed[k]; });
      rows[i] = merged;
      n++;
    });
    return n;
  }

  function applyCuadreAdjustments() {
    var book = cuadre.book;
    var count = cuadre.rows.length;
    return App.notifyConfirm('¿Cuadrar Importes?', 'Se actualizarán los montos de ' + count + ' comprobante(s) en la propuesta de ' + bookLabel(book) +
      '. La columna seleccionada absorberá la diferencia de redondeo y el Importe Total se mantendrá intacto.', 'Sí, aplicar cuadre').then(function (ok) {
      if (!ok) return;
      if (contextChanged(book, sireValidationContexts[book])) return App.notifyWarning('Propuesta diferente', 'Vuelve a validar la propuesta del periodo actual.');
      var n = overlayRows(book, cuadre.rows, 'cuadre');
      redrawGrid(book);
      return persist(book).then(function (saved) {
        document.getElementById('modalCuadrarImportes').close();
        if (saved) return App.notifySuccess('Importes Cuadrados', 'Se cuadraron exitosamente ' + n + ' comprobante(s) en la propuesta activa.');
      });
    });
  }

  function exportCuadreToExcel() {
    if (!cuadre.rows.length) return App.notifyWarning('Sin Datos', 'No hay comprobantes descuadrados para exportar.');
    var header = ['N°', 'Comprobante', 'Tipo', 'Serie', 'Número', 'Fecha Emisión', 'RUC', 'Razón Social', 'Suma Componentes', 'Importe Total',
      'Diferencia', 'Tipo Descuadre', 'Columna Ajustada', 'Valor Anterior', 'Valor Ajustado'];
    var lines = cuadre.rows.map(function (r, i) {
      var d = num(r.diferencia);
      return [String(i + 1), quoted(r.serie ? text(r.serie) + '-' + text(r.numero) : r.comp_pago), plain(r.tipo), plain(r.serie), plain(r.numero),
        plain(r.fecha), rucCell(r.ruc), quoted(r.razon_social), fix2(num(r.suma_componentes)), fix2(num(r.importe_total)), fix2(d),
        d > 0 ? 'Exceso (+)' : 'Defecto (-)', quoted(columnName(r.columna_ajuste || 'bi_gravada')), fix2(num(r.valor_actual)), fix2(num(r.valor_ajustado))];
    });
    writeCSV('Cuadre_Importes_' + cuadre.book + '_' + todayUTC() + '.csv', header, lines);
    return App.notifySuccess('Reporte Descargado', 'Se descargó el reporte de cuadre de importes en formato compatible con Excel.');
  }

  // ---- numbering dialog ----

  var correl = { report: null, rows: [], selected: {}, serie: '', search: '' };

  function buildCorrelDialog() {
    var id = 'modalValidarCorrelativos';
    if (document.getElementById(id)) return document.getElementById(id);
    makeDialog(id);
    part(id, 'Body').append(
      el('div', { class: 'audit-counters' }, counter('correlCntFaltantes', 'Faltantes'), counter('correlCntSeries', 'Series con Huecos'),
        counter('correlCntRevisadas', 'Series Revisadas'), counter('correlCntDocs', 'Documentos Leídos')),
      el('div', { class: 'audit-filters' },
        el('select', { id: 'correlSerie', class: 'input' }),
        el('input', { type: 'search', id: 'correlSearch', class: 'input', placeholder: 'Buscar serie, número o tipo…' }),
        el('button', { type: 'button', id: 'btnCorrelMarcar', class: 'btn', text: 'Marcar todos' }),
        el('button', { type: 'button', id: 'btnCorrelDesmarcar', class: 'btn', text: 'Desmarcar todos' })),
      el('div', { class: 'table-wrap' }, el('table', { class: 'table' },
        el('thead', null, el('tr', null, el('th', null, el('input', { type: 'checkbox', id: 'correlHeadBox' })),
          ['N°', 'Tipo Doc.', 'Serie', 'N° Faltante', 'Fecha Referencial', 'Estado a Registrar', 'Importe Total'].map(function (h) { return el('th', { text: h }); }))),
        el('tbody', { id: 'correlBody' }))));
    part(id, 'Actions').append(
      el('button', { type: 'button', id: 'btnCorrelExport', class: 'btn', text: 'Exportar a Excel', hidden: true }),
      el('button', { type: 'button', id: 'btnCorrelCompletar', class: 'btn btn-primary', text: 'Completar Seleccionados como ANULADO', disabled: true }));
    document.getElementById('correlSerie').addEventListener('change', function (e) { correl.serie = e.target.value; renderCorrelTable(); });
    document.getElementById('correlSearch').addEventListener('input', function (e) { correl.search = e.target.value; renderCorrelTable(); });
    document.getElementById('btnCorrelMarcar').addEventListener('click', function () { correl.rows.forEach(function (r, i) { correl.selected[i] = true; }); renderCorrelTable(); });
    document.getElementById('btnCorrelDesmarcar').addEventListener('click', function () { correl.selected = {}; renderCorrelTable(); });
    document.getElementById('correlHeadBox').addEventListener('change', function (e) {
      shownCorrel().forEach(function (s) { if (e.target.checked) correl.selected[s.pos] = true; else delete correl.selected[s.pos]; });
      renderCorrelTable();
    });
    document.getElementById('btnCorrelCompletar').addEventListener('click', completeCorrelAsAnulado);
    document.getElementById('btnCorrelExport').addEventListener('click', exportCorrelToExcel);
    return document.getElementById(id);
  }

  function openCorrelModal(book) {
    book = book || 'RVIE';
    sireValidationContexts.RVIE = proposalContext('RVIE');
    if (book !== 'RVIE') {
      return App.notifyWarning('Validación de Ventas', 'La validación de correlativos aplica exclusivamente a las VENTAS (RVIE), donde la empresa emisora está obligada a declarar numeración correlativa estricta sin saltos.');
    }
    var rows = bookRows('RVIE');
    if (!rows.length) return App.notifyWarning('Sin Comprobantes', 'Primero debes generar y previsualizar la propuesta de Ventas (RVIE).');
    var dlg = buildCorrelDialog();
    correl.report = null; correl.rows = []; correl.selected = {}; correl.serie = ''; correl.search = '';
    document.getElementById('modalValidarCorrelativosTitle').textContent = 'Validación de Correlativos - Ventas (RVIE)';
    document.getElementById('correlSearch').value = '';
    document.getElementById('correlSerie').replaceChildren();
    ['correlCntFaltantes', 'correlCntSeries', 'correlCntRevisadas', 'correlCntDocs'].forEach(function (i) { document.getElementById(i).textContent = '0'; });
    document.getElementById('btnCorrelExport').hidden = true;
    updateCorrelButton();
    oneRow(document.getElementById('correlBody'), 8, 'Analizando correlatividad de numeración en ' + rows.length + ' comprobante(s)...');
    document.getElementById('modalValidarCorrelativosFooter').textContent = 'Auditando ' + rows.length + ' comprobante(s) de Ventas (RVIE)...';
    openDlg(dlg);
    return postRows('/api/sire/correlativos/detect', 'correlativos', { book: 'RVIE' }, rows).then(readAnswer).then(function (a) {
      var failure = auditFailure(a, 'El servicio de validación de correlativos no está disponible en este servidor. Por favor reinicie el servidor vantrel-server.', 'Error al analizar correlativos');
      if (failure) throw new Error(failure);
      return showCorrelReport(a.data.report || a.data);
    }).catch(function (err) {
      var msg = String(err && err.message || err);
      oneRow(document.getElementById('correlBody'), 8, 'Error al analizar correlativos: ' + msg);
      return App.notifyError('Error en Correlativos', msg);
    });
  }

  function showCorrelReport(rep) {
    correl.report = rep;
    correl.rows = (rep.faltantes || []).slice();
    correl.selected = {};
    correl.rows.forEach(function (r, i) { correl.selected[i] = true; });
    var faltan = Number(rep.total_faltantes || 0), conHuecos = Number(rep.series_con_faltantes || 0);
    document.getElementById('correlCntFaltantes').textContent = faltan;
    document.getElementById('correlCntSeries').textContent = conHuecos;
    document.getElementById('correlCntRevisadas').textContent = Number(rep.total_series || 0);
    document.getElementById('correlCntDocs').textContent = Number(rep.total_documentos || 0);
    var series = Array.from(new Set(correl.rows.map(function (r) { return text(r.tipo) + ' - ' + text(r.serie); }))).sort();
    var sel = document.getElementById('correlSerie');
    sel.replaceChildren.apply(sel, [el('option', { value: '', text: 'Todas las series (' + conHuecos + ' con huecos)' })].concat(series.map(function (s) { return el('option', { value: s, text: s }); })));
    var warn = Promise.resolve();
    if (!faltan) {
      document.getElementById('correlBody').replaceChildren(el('tr', null, el('td', { colspan: '8' },
        el('strong', { text: 'Sin huecos en la numeración' }),
        el('div', { class: 'muted', text: 'Se revisaron ' + Number(rep.total_series || 0) + ' series (' + Number(rep.total_documentos || 0) + ' documentos). Todas las series son correlativas y continuas.' }))));
      document.getElementById('modalValidarCorrelativosFooter').textContent = '✓ Conforme: Ninguna serie de ventas presenta saltos de numeración.';
      updateCorrelButton();
      warn = App.notifySuccess('Correlativos Conformes', 'Todas las series de ventas están correlativas y completas.');
    } else {
      renderCorrelTable();
      document.getElementById('btnCorrelExport').hidden = false;
      document.getElementById('modalValidarCorrelativosFooter').textContent = '⚠ Se detectaron ' + faltan + ' correlativo(s) faltante(s) en ' + conHuecos + ' serie(s).';
      warn = App.notifyWarning('Saltos de Correlativo Detectados', 'Se detectaron ' + faltan + ' comprobante(s) faltante(s) en la propuesta de Ventas. Puede completarlos como ANULADOS para evitar observaciones de SUNAT.');
    }
    var notes = Array.isArray(rep.advertencias) ? rep.advertencias : [];
    if (notes.length) warn = warn.then(function () { return App.notifyWarning('Aviso de Correlativos', notes.join(' ')); });
    return warn;
  }

  function shownCorrel() {
    var q = correl.search.trim().toLowerCase();
    var out = [];
    correl.rows.forEach(function (r, pos) {
      if (correl.serie && text(r.tipo) + ' - ' + text(r.serie) !== correl.serie) return;
      if (q && !['serie', 'numero', 'tipo'].some(function (k) { return text(r[k]).toLowerCase().indexOf(q) >= 0; })) return;
      out.push({ r: r, pos: pos });
    });
    return out;
  }
  function selectedCount() { return Object.keys(correl.selected).length; }
  function updateCorrelButton() {
    var n = selectedCount();
    var b = document.getElementById('btnCorrelCompletar');
    b.disabled = !n;
    b.textContent = n ? 'Completar ' + n + ' Seleccionado(s) como ANULADO' : 'Completar Seleccionados como ANULADO';
  }

  function renderCorrelTable() {
    var tbody = document.getElementById('correlBody');
    var shown = shownCorrel();
    var head = document.getElementById('correlHeadBox');
    head.checked = shown.length > 0 && shown.every(function (s) { return correl.selected[s.pos]; });
    updateCorrelButton();
    if (!shown.length) return oneRow(tbody, 8, correl.serie || correl.search.trim() ? 'No hay correlativos faltantes que coincidan con los filtros aplicados.' : 'No hay correlativos faltantes.');
    drawRows(tbody, 8, shown, function (s, i) {
      var box = el('input', { type: 'checkbox', class: 'correl-select', checked: !!correl.selected[s.pos], dataset: { pos: String(s.pos) } });
      box.addEventListener('change', function () {
        if (box.checked) correl.selected[s.pos] = true; else delete correl.selected[s.pos];
        head.checked = shownCorrel().every(function (x) { return correl.selected[x.pos]; });
        updateCorrelButton();
      });
      return el('tr', null, el('td', null, box), el('td', { text: String(i + 1) }), el('td', { text: s.r.tipo || '01' }),
        el('td', { text: text(s.r.serie) }), el('td', { text: text(s.r.numero) }), el('td', { text: s.r.fecha_referencia || '-' }),
        el('td', null, badge('ANULADO', 'badge-bad')), el('td', { text: 'S/ 0.00' }));
    });
  }

  function numberOf(v) { var n = parseInt(String(v || '').trim(), 10); return isFinite(n) ? n : 0; }
  function compareRows(a, b) {
    var ta = text(a.tipo).trim(), tb = text(b.tipo).trim();
    if (ta !== tb) return ta < tb ? -1 : 1;
    var sa = text(a.serie).trim(), sb = text(b.serie).trim();
    if (sa !== sb) return sa < sb ? -1 : 1;
    return numberOf(a.numero) - numberOf(b.numero);
  }

  function completeCorrelAsAnulado() {
    var picked = correl.rows.filter(function (r, i) { return correl.selected[i]; });
    if (!picked.length) return App.notifyWarning('Sin Selección', 'Marque al menos un correlativo faltante para completar como ANULADO.');
    return App.notifyConfirm('¿Completar como ANULADO?', 'Se insertarán ' + picked.length + ' comprobante(s) en la propuesta de Ventas (RVIE) con estado ANULADO (importes en S/ 0.00, identidad 0 / 0001) para asegurar la correlatividad completa ante SUNAT.', 'Sí, completar correlativos').then(function (ok) {
      if (!ok) return;
      if (contextChanged('RVIE', sireValidationContexts.RVIE)) return App.notifyWarning('Propuesta diferente', 'Vuelve a validar la propuesta del periodo actual.');
      var rows = bookRows('RVIE');
      picked.forEach(function (r) { if (r.item_propuesto) rows.push(Object.assign({}, r.item_propuesto)); });
      rows.sort(compareRows);
      redrawGrid('RVIE');
      return persist('RVIE').then(function (saved) {
        document.getElementById('modalValidarCorrelativos').close();
        if (saved) return App.notifySuccess('Correlativos Completados', 'Se insertaron exitosamente ' + picked.length + ' comprobante(s) ANULADOS en la propuesta de Ventas (RVIE).');
      });
    });
  }

  function exportCorrelToExcel() {
    if (!correl.rows.length) return App.notifyWarning('Sin Datos', 'No hay correlativos faltantes para exportar.');
    var header = ['N°', 'Tipo Doc.', 'Serie', 'Número Faltante', 'Fecha Referencial', 'Tipo Doc Identidad', 'Nro Doc Identidad', 'Razón Social Propuesta', 'Importe Total'];
    var lines = correl.rows.map(function (r, i) {
      return [String(i + 1), quoted(r.tipo), quoted(r.serie), quoted(r.numero), plain(r.fecha_referencia), '"0"', '"0001"', '"ANULADO"', '0.00'];
    });
    writeCSV('Correlativos_Faltantes_RVIE_' + todayUTC() + '.csv', header, lines);
    return App.notifySuccess('Reporte Descargado', 'Se descargó el reporte de correlativos faltantes en formato compatible con Excel.');
  }

  // ---- exchange-rate dialog ----

  var tc = { book: 'RCE', report: null, rows: [], selected: {}, side: 'Venta', onlyDiff: false };
  var TC_BADGE = { DIFERENTE: 'DIFERENTE', VACIO: 'SIN T/C', SIN_TC: 'SIN COTIZACIÓN', ERROR_FECHA: 'ERROR FECHA', ERROR_IMPORTE: 'IMPORTE ILEGIBLE' };

  function buildTcDialog() {
    var id = 'modalValidarTc';
    if (document.getElementById(id)) return document.getElementById(id);
    makeDialog(id);
    part(id, 'Body').append(
      el('div', { class: 'audit-filters' },
        el('label', null, 'Tipo de cambio: ', el('select', { id: 'tcSide', class: 'input' },
          el('option', { value: 'Venta', text: 'Venta (Recomendado RCE)' }), el('option', { value: 'Compra', text: 'Compra' }))),
        el('label', null, el('input', { type: 'checkbox', id: 'tcOnlyDiff' }), ' Ver sólo discrepancias'),
        el('button', { type: 'button', id: 'btnTcMarcarDif', class: 'btn', text: '✓ Marcar con Diferencia' }),
        el('button', { type: 'button', id: 'btnTcMarcarTodos', class: 'btn', text: 'Marcar todos' }),
        el('button', { type: 'button', id: 'btnTcDesmarcar', class: 'btn', text: 'Desmarcar' })),
      el('div', { class: 'audit-counters' }, counter('tcCntUsd', 'Total USD'), counter('tcCntOk', 'Coincidentes'),
        counter('tcCntDif', 'Diferentes'), counter('tcCntVacio', 'Sin T/C')),
      el('div', { class: 'table-wrap' }, el('table', { class: 'table' },
        el('thead', null, el('tr', null, el('th', null, el('input', { type: 'checkbox', id: 'tcHeadBox' })),
          ['N°', 'Comprobante', 'Fecha Ref./Emisión', 'Moneda', 'T/C Propuesta', 'T/C SUNAT', 'Diferencia', 'Estado', 'Total Propuesta', 'Total Recalculado'].map(function (h) { return el('th', { text: h }); }))),
        el('tbody', { id: 'tcBody' }))));
    part(id, 'Actions').append(el('button', { type: 'button', id: 'btnTcAplicar', class: 'btn btn-primary', text: 'Cambiar T/C y Recalcular (0)', disabled: true }));
    document.getElementById('tcSide').addEventListener('change', function (e) { tc.side = e.target.value; runTcAudit(); });
    document.getElementById('tcOnlyDiff').addEventListener('change', function (e) { tc.onlyDiff = e.target.checked; renderTcTable(); });
    document.getElementById('btnTcMarcarDif').addEventListener('click', function () { selectTcDifferent(); renderTcTable(); });
    document.getElementById('btnTcMarcarTodos').addEventListener('click', function () { tc.rows.forEach(function (r) { tc.selected[r.index] = true; }); renderTcTable(); });
    document.getElementById('btnTcDesmarcar').addEventListener('click', function () { tc.selected = {}; renderTcTable(); });
    document.getElementById('tcHeadBox').addEventListener('change', function (e) {
      shownTc().forEach(function (r) { if (e.target.checked) tc.selected[r.index] = true; else delete tc.selected[r.index]; });
      renderTcTable();
    });
    document.getElementById('btnTcAplicar').addEventListener('click', applyTc);
    return document.getElementById(id);
  }

  function openTcModal(book) {
    book = book === 'RVIE' ? 'RVIE' : 'RCE';
    sireValidationContexts[book] = proposalContext(book);
    var rows = bookRows(book);
    if (!rows.length) return noRowsWarning(book);
    var foreign = rows.some(function (r) { var m = text(r.moneda).trim().toUpperCase(); return m && m !== 'PEN'; });
    if (!foreign) {
      return App.notifyInfo('Sin Comprobantes en Moneda Extranjera', 'Todos los comprobantes de la propuesta ' + book + ' están en Soles (PEN). No hay operaciones en dólares u otra moneda para auditar.');
    }
    var dlg = buildTcDialog();
    tc.book = book; tc.side = 'Venta'; tc.onlyDiff = false; tc.report = null; tc.rows = []; tc.selected = {};
    document.getElementById('modalValidarTcTitle').textContent = 'Validación de Tipo de Cambio — ' + bookLabel(book);
    document.getElementById('tcSide').value = 'Venta';
    document.getElementById('tcOnlyDiff').checked = false;
    openDlg(dlg);
    return runTcAudit();
  }

  function selectTcDifferent() {
    tc.selected = {};
    tc.rows.forEach(function (r) { if (r.estado === 'DIFERENTE' || r.estado === 'VACIO') tc.selected[r.index] = true; });
  }

  function runTcAudit() {
    oneRow(document.getElementById('tcBody'), 11, 'Sincronizando cotizaciones oficiales de SUNAT y auditando comprobantes…');
    document.getElementById('btnTcAplicar').disabled = true;
    document.getElementById('modalValidarTcFooter').textContent = 'Consultando cotizaciones de SUNAT…';
    return postRows('/api/sire/validate-tc', 'tc', { book: tc.book, tc_type: tc.side }, bookRows(tc.book)).then(readAnswer).then(function (a) {
      if (!a.ok) throw new Error(a.data.error || a.data.message || 'Error en servidor: ' + a.status);
      if (a.data.success === false) throw new Error(a.data.error || 'No se pudo procesar la validación');
      var rep = a.data.report || {};
      tc.report = rep;
      tc.rows = (rep.items || []).slice();
      document.getElementById('tcCntUsd').textContent = Number(rep.total_usd || 0);
      document.getElementById('tcCntOk').textContent = Number(rep.total_ok || 0);
      document.getElementById('tcCntDif').textContent = Number(rep.total_diferente || 0);
      document.getElementById('tcCntVacio').textContent = Number(rep.total_vacio || 0);
      selectTcDifferent();
      renderTcTable();
    }).catch(function (err) {
      oneRow(document.getElementById('tcBody'), 11, '⚠️ Error al validar tipo de cambio: ' + String(err && err.message || err));
      document.getElementById('modalValidarTcFooter').textContent = 'Ocurrió un error al consultar SUNAT.';
    });
  }

  function shownTc() {
    return tc.rows.filter(function (r) { return !tc.onlyDiff || r.estado === 'DIFERENTE' || r.estado === 'VACIO' || r.estado === 'SIN_TC' || r.estado === 'ERROR_IMPORTE'; });
  }
  function rate4(v) { var n = num(v); return n > 0 ? n.toFixed(4) : '—'; }

  function renderTcTable() {
    var tbody = document.getElementById('tcBody');
    var shown = shownTc();
    var n = Object.keys(tc.selected).length;
    var apply = document.getElementById('btnTcAplicar');
    apply.disabled = !n;
    apply.textContent = 'Cambiar T/C y Recalcular (' + n + ')';
    document.getElementById('modalValidarTcFooter').textContent = n ? n + ' comprobante(s) marcado(s) para actualizar importes.' : 'Seleccione los comprobantes que desea corregir y recalcular.';
    document.getElementById('tcHeadBox').checked = shown.length > 0 && shown.every(function (r) { return tc.selected[r.index]; });
    if (!shown.length) return oneRow(tbody, 11, tc.onlyDiff ? 'No hay comprobantes con discrepancias bajo el criterio seleccionado.' : 'No se encontraron comprobantes en moneda extranjera.');
    drawRows(tbody, 11, shown, function (r, i) {
      var box = el('input', { type: 'checkbox', class: 'tc-select', checked: !!tc.selected[r.index] });
      box.addEventListener('change', function () { if (box.checked) tc.selected[r.index] = true; else delete tc.selected[r.index]; renderTcTable(); });
      var d = num(r.diferencia);
      var fecha = el('td', { text: r.fecha_usada || '—' });
      if (r.es_nota_credito && r.fecha_origen) fecha.append(el('div', { class: 'muted', text: '[NC Ref: ' + r.fecha_origen + ']' }));
      return el('tr', null, el('td', null, box), el('td', { text: String(i + 1) }), el('td', { text: r.comp_pago || '—' }), fecha,
        el('td', { text: r.moneda || 'USD' }), el('td', { text: rate4(r.tc_archivo) }), el('td', { text: rate4(r.tc_sunat) }),
        el('td', { class: d ? 'cell-diff' : '', text: d > 0 ? '+' + d.toFixed(4) : d ? d.toFixed(4) : '0.0000' }),
        // The server's observation names an amount that did not read.
        el('td', { title: r.observacion || '' }, badge(TC_BADGE[r.estado] || 'COINCIDE', TC_BADGE[r.estado] ? 'badge-bad' : 'badge-ok')),
        el('td', { text: fix2(num(r.importe_original)) }),
        el('td', { class: num(r.importe_recalculado) !== num(r.importe_original) ? 'cell-diff' : '', text: fix2(num(r.importe_recalculado)) }));
    });
  }

  function applyTc() {
    var book = tc.book;
    var picked = tc.rows.filter(function (r) { return tc.selected[r.index]; });
    return App.notifyConfirm('¿Aplicar Tipo de Cambio SUNAT?', 'Se actualizará el tipo de cambio oficial y se recalcularán los montos de ' + picked.length + ' comprobante(s) en la propuesta activa.', 'Sí, aplicar cambios').then(function (ok) {
      if (!ok) return;
      if (contextChanged(book, sireValidationContexts[book])) return App.notifyWarning('Propuesta diferente', 'Vuelve a validar la propuesta del periodo actual.');
      var n = overlayRows(book, picked, 'tc');
      redrawGrid(book);
      return persist(book).then(function (saved) {
        document.getElementById('modalValidarTc').close();
        if (saved) return App.notifySuccess('Tipo de Cambio Aplicado', 'Se aplicaron las cotizaciones oficiales de SUNAT y se recalcularon los importes en ' + n + ' comprobante(s).');
      });
    });
  }

  // ---- SSCO dialog ----

  var ssco = { results: [], report: null, filter: 'all', search: '' };

  function buildSscoDialog() {
    var id = 'modalValidarSsco';
    if (document.getElementById(id)) return document.getElementById(id);
    var dlg = makeDialog(id);
    part(id, 'Body').append(
      el('div', { class: 'audit-scope' },
        el('label', null, el('input', { type: 'radio', name: 'sscoScope', id: 'sscoScopeAll' }), el('span', { id: 'sscoScopeAllLabel' })),
        el('label', { id: 'sscoScopeSelWrap' }, el('input', { type: 'radio', name: 'sscoScope', id: 'sscoScopeSel' }), el('span', { id: 'sscoScopeSelLabel' }))),
      el('div', { class: 'audit-filters' }, el('span', { id: 'sscoPadronInfo', class: 'muted' }),
        el('button', { type: 'button', id: 'btnSscoRefresh', class: 'btn', text: 'Actualizar Padrón' })),
      el('div', { class: 'audit-counters' }, counter('sscoCntTotal', 'Auditados'), counter('sscoCntSsco', 'Sin Capacidad'),
        counter('sscoCntWarn', 'Alerta Nombre'), counter('sscoCntOk', 'No Registrado'), counter('sscoCntIgv', 'IGV en Riesgo')),
      el('div', { class: 'audit-filters' },
        el('button', { type: 'button', class: 'pill', id: 'sscoPillAll', dataset: { filter: 'all' } }),
        el('button', { type: 'button', class: 'pill', id: 'sscoPillRisk', dataset: { filter: 'risk' } }),
        el('button', { type: 'button', class: 'pill', id: 'sscoPillOk', dataset: { filter: 'ok' } }),
        el('input', { type: 'search', id: 'sscoSearch', class: 'input', placeholder: 'Buscar RUC, razón social, serie, número o resolución…' })),
      el('div', { class: 'table-wrap' }, el('table', { class: 'table' },
        el('thead', null, el('tr', null, ['N°', 'Comprobante', 'Fecha', 'RUC Proveedor', 'Razón Social Proveedor', 'Total', 'IGV', 'Cap. Operativa', 'Coincide', 'Resolución / Detalle SUNAT'].map(function (h) { return el('th', { text: h }); }))),
        el('tbody', { id: 'sscoBody' }))));
    part(id, 'Actions').append(
      el('button', { type: 'button', id: 'btnSscoExport', class: 'btn', text: 'Exportar a Excel', hidden: true }),
      el('button', { type: 'button', id: 'btnSscoStart', class: 'btn btn-primary', text: 'Iniciar Validación SSCO' }));
    dlg.querySelectorAll('.audit-filters .pill').forEach(function (p) { p.addEventListener('click', function () { ssco.filter = p.dataset.filter; renderSscoTable(); }); });
    document.getElementById('sscoSearch').addEventListener('input', function (e) { ssco.search = e.target.value; renderSscoTable(); });
    document.getElementById('btnSscoStart').addEventListener('click', startSsco);
    document.getElementById('btnSscoRefresh').addEventListener('click', refreshSsco);
    document.getElementById('btnSscoExport').addEventListener('click', exportSsco);
    return dlg;
  }

  function openSscoModal(book) {
    if (book && book !== 'RCE') {
      return App.notifyWarning('Validación de Compras', 'La validación contra el padrón de SSCO (D.L. 1532) aplica a las COMPRAS (RCE), ya que afecta el crédito fiscal y la deducción de costos/gastos.');
    }
    var rows = bookRows('RCE');
    if (!rows.length) return App.notifyWarning('Sin Comprobantes', 'Primero debes generar y previsualizar la propuesta de Compras (RCE).');
    var dlg = buildSscoDialog();
    document.getElementById('modalValidarSscoTitle').textContent = 'Validación SSCO — Compras (RCE)';
    var ticked = tickedIndexes('RCE').filter(function (i) { return i < rows.length; });
    document.getElementById('sscoScopeAllLabel').textContent = 'Validar todos (' + rows.length + ')';
    document.getElementById('sscoScopeSelLabel').textContent = 'Solo seleccionados (' + ticked.length + ')';
    document.getElementById('sscoScopeSelWrap').hidden = !ticked.length;
    document.getElementById('sscoScopeAll').checked = true;
    ssco.results = []; ssco.report = null; ssco.filter = 'all'; ssco.search = '';
    document.getElementById('sscoSearch').value = '';
    ['sscoCntTotal', 'sscoCntSsco', 'sscoCntWarn', 'sscoCntOk'].forEach(function (i) { document.getElementById(i).textContent = '0'; });
    document.getElementById('sscoCntIgv').textContent = 'S/ 0.00';
    document.getElementById('btnSscoExport').hidden = true;
    document.getElementById('modalValidarSscoFooter').textContent = rows.length + ' comprobante(s) listos para auditar contra padrón SUNAT.';
    renderSscoTable();
    openDlg(dlg);
  }

  function padronLine(total, fecha, cache) {
    document.getElementById('sscoPadronInfo').textContent = 'Sujetos registrados: ' + total + ' | Actualizado al: ' + (fecha || 'Reciente') + (cache ? ' (Copia local)' : '');
  }

  function startSsco() {
    var rows = bookRows('RCE');
    var items = document.getElementById('sscoScopeSel').checked ? tickedIndexes('RCE').filter(function (i) { return i < rows.length; }).map(function (i) { return rows[i]; }) : rows;
    if (!items.length) return App.notifyWarning('Sin Comprobantes', 'No hay comprobantes seleccionados para validar.');
    var btn = document.getElementById('btnSscoStart');
    btn.disabled = true;
    btn.textContent = 'Auditando compras...';
    document.getElementById('modalValidarSscoFooter').textContent = 'Cruzando ' + items.length + ' comprobante(s) contra el padrón oficial SSCO...';
    return postRows('/api/sire/validate-ssco', 'ssco', { book: 'RCE' }, items).then(readAnswer).then(function (a) {
      if (!a.ok) throw new Error(a.data.error || a.data.message || (!a.hasJSON && a.status === 404 ? 'El servicio de validación SSCO no está disponible en este servidor. Por favor reinicie el servidor vantrel-server.' : 'Error en servidor (' + a.status + ')'));
      if (a.data.success === false) throw new Error(a.data.error || 'Error al procesar validación SSCO');
      var rep = a.data.report || a.data;
      ssco.report = rep;
      ssco.results = (rep.items || []).slice();
      var nS = Number(rep.count_ssco || 0), nW = Number(rep.count_warning || 0), nO = Number(rep.count_ok || 0);
      document.getElementById('sscoCntTotal').textContent = Number(rep.total_items || 0);
      document.getElementById('sscoCntSsco').textContent = nS;
      document.getElementById('sscoCntWarn').textContent = nW;
      document.getElementById('sscoCntOk').textContent = nO;
      document.getElementById('sscoCntIgv').textContent = 'S/ ' + fix2(num(rep.total_igv_riesgo));
      document.getElementById('sscoPillAll').textContent = 'Todos (' + Number(rep.total_items || 0) + ')';
      document.getElementById('sscoPillRisk').textContent = 'Solo con Riesgo SSCO (' + (nS + nW) + ')';
      document.getElementById('sscoPillOk').textContent = 'No Registrados (' + nO + ')';
      padronLine(rep.padron_total, rep.padron_fecha, rep.desde_cache);
      renderSscoTable();
      document.getElementById('btnSscoExport').hidden = false;
      if (nS + nW > 0) {
        document.getElementById('modalValidarSscoFooter').textContent = '⚠️ ALERTA: Se detectaron ' + nS + ' comprobante(s) con pérdida de crédito fiscal y ' + nW + ' por revisar.';
        return App.notifyWarning('Riesgo Fiscal SSCO Detectado', 'Se detectaron ' + nS + ' comprobante(s) de Sujetos Sin Capacidad Operativa con S/ ' + fix2(num(rep.total_igv_riesgo)) + ' de crédito fiscal en riesgo (D.L. 1532).');
      }
      document.getElementById('modalValidarSscoFooter').textContent = '✓ Conforme: Ningún proveedor auditado figura en el padrón de SSCO.';
      return App.notifySuccess('Auditoría Conforme', 'Ninguno de sus proveedores de compras figura como Sujeto Sin Capacidad Operativa.');
    }).catch(function (err) {
      var msg = String(err && err.message || err);
      document.getElementById('modalValidarSscoFooter').textContent = 'Error: ' + msg;
      oneRow(document.getElementById('sscoBody'), 10, msg);
      return App.notifyError('Error de Validación', msg);
    }).finally(function () { btn.disabled = false; btn.textContent = 'Iniciar Validación SSCO'; });
  }

  function renderSscoTable() {
    var tbody = document.getElementById('sscoBody');
    if (!ssco.report) return oneRow(tbody, 10, 'No hay resultados disponibles.');
    var q = ssco.search.trim().toLowerCase();
    var shown = ssco.results.filter(function (r) {
      if (ssco.filter === 'risk' && r.riesgo !== 'CRITICAL' && r.riesgo !== 'WARNING') return false;
      if (ssco.filter === 'ok' && r.riesgo !== 'OK') return false;
      return !q || ['ruc', 'razon_social', 'serie', 'numero', 'resolucion'].some(function (k) { return text(r[k]).toLowerCase().indexOf(q) >= 0; });
    });
    if (!shown.length) return oneRow(tbody, 10, 'No se encontraron comprobantes que coincidan con el filtro actual.');
    drawRows(tbody, 10, shown, function (r, i) {
      var cap = r.riesgo === 'CRITICAL' ? badge('⚠️ SIN CAPACIDAD', 'badge-bad') : r.riesgo === 'WARNING' ? badge('🔍 REVISAR NOMBRE', 'badge-warn') : badge('✓ NO REGISTRADO', 'badge-ok');
      return el('tr', { class: r.riesgo === 'CRITICAL' ? 'row-risk' : '' }, el('td', { text: String(i + 1) }),
        el('td', { text: r.serie && r.numero ? r.serie + '-' + r.numero : text(r.comp_pago) }), el('td', { text: text(r.fecha) }),
        el('td', { text: text(r.ruc) }), el('td', { text: text(r.razon_social) }), el('td', { text: fix2(num(r.importe_total)) }),
        el('td', { text: fix2(num(r.igv)) }), el('td', null, cap), el('td', { text: text(r.coincide_por) }), el('td', { text: text(r.detalle) }));
    });
  }

  function refreshSsco() {
    var btn = document.getElementById('btnSscoRefresh');
    btn.disabled = true;
    btn.textContent = 'Actualizando...';
    return App.apiFetch('/api/sire/ssco/refresh', { method: 'POST' }).then(readAnswer).then(function (a) {
      if (!a.ok) throw new Error(a.data.error || 'Error en servidor (' + a.status + ')');
      if (a.data.success === false) throw new Error(a.data.error || 'Error al actualizar padrón');
      padronLine(a.data.total_sujetos, a.data.fecha_actualizacion, a.data.desde_cache);
      return App.notifySuccess('Padrón Actualizado', 'Se sincronizó el padrón oficial de SUNAT con ' + a.data.total_sujetos + ' sujetos.');
    }).catch(function (err) { return App.notifyError('Actualización Fallida', String(err && err.message || err)); })
      .finally(function () { btn.disabled = false; btn.textContent = 'Actualizar Padrón'; });
  }

  function exportSsco() {
    if (!ssco.results.length) return App.notifyWarning('Sin Datos', 'No hay resultados auditados para exportar.');
    var header = ['N°', 'Comprobante', 'Fecha Emisión', 'RUC Proveedor', 'Razón Social Proveedor', 'Importe Total', 'IGV (Crédito Fiscal)', 'Estado SSCO',
      'Coincide Por', 'Resolución SUNAT', 'Fecha Firme', 'Fecha Publicación', 'Detalle', 'Riesgo Fiscal'];
    var lines = ssco.results.map(function (r, i) {
      return [String(i + 1), quoted(r.serie ? r.serie + '-' + text(r.numero) : r.comp_pago), plain(r.fecha), rucCell(r.ruc), quoted(r.razon_social),
        fix2(num(r.importe_total)), fix2(num(r.igv)), plain(r.estado), plain(r.coincide_por), quoted(r.resolucion), plain(r.fecha_firme),
        plain(r.fecha_publicacion), quoted(r.detalle), plain(r.riesgo || 'OK')];
    });
    writeCSV('Auditoria_SSCO_Compras_RCE_' + todayUTC() + '.csv', header, lines);
    return App.notifySuccess('Reporte Descargado', 'Se descargó el reporte de auditoría SSCO en formato compatible con Excel.');
  }

  // ---- risk lights ----

  var semaforo = { findings: [] };

  function rowCurrency(r) { return text(r.moneda).trim().toUpperCase() || 'PEN'; }

  // The findings over both books, purchases first; at most one per rule
  // and row.
  function computeFindings(rce, rvie) {
    var findings = [];
    var counts = { detraccion: 0, bancarizacion: 0, igv: 0, nc: 0, duplicados: 0 };
    [['RCE', rce], ['RVIE', rvie]].forEach(function (b) {
      var seen = {};
      b[1].forEach(function (r) {
        var comp = text(r.comp_pago).trim() || 'S/N';
        var amount = num(r.importe_total), cur = rowCurrency(r), rate = num(r.tipo_cambio);
        function add(sev, rule, counter, detail) {
          counts[counter]++;
          findings.push({ libro: b[0], severidad: sev, regla: rule, comprobante: comp, ruc: text(r.ruc), razon: text(r.razon_social), importe: amount, detalle: detail });
        }
        var key = text(r.ruc) + '|' + comp;
        if (seen[key]) add('ALTA', 'Comprobante Duplicado', 'duplicados', 'El mismo RUC y serie-número aparece más de una vez en la propuesta.');
        seen[key] = true;
        if (b[0] === 'RCE' && amount >= 700) add('MEDIA', 'Sujeto a Detracción SPOT (> S/ 700)', 'detraccion', 'Verificar constancia de depósito SPOT (aprox. S/ ' + fix2(amount * 0.10) + ' al 10%) para usar crédito fiscal.');
        if ((cur === 'PEN' && amount >= 2000) || (cur === 'USD' && amount >= 500)) add('PREVENTIVA', 'Obligación de Bancarización (Ley N° 28194)', 'bancarizacion', 'Exige medio de pago bancario (transferencia, depósito en cuenta o cheque) para sustentar gasto y crédito fiscal.');
        var base = num(r.bi_gravada), igv = num(r.igv);
        if (base > 0 && Math.abs(igv - base * 0.18) > 0.06 && Math.abs(igv - base * 0.10) > 0.06) add('ALTA', 'Descuadre Matemático de IGV', 'igv', 'Base ' + fix2(base) + ' vs IGV ' + fix2(igv) + ' (Esperado 18%: ' + fix2(base * 0.18) + ').');
        if (cur !== 'PEN' && rate <= 1) add('ALTA', 'Moneda Extranjera sin Tipo de Cambio Válido', 'igv', 'Comprobante en ' + cur + ' presenta T.C. ' + (rate === 0 ? 'vacío' : String(rate)) + '.');
        if ((comp.indexOf('07') === 0 || amount < 0) && !text(r.nro_doc_ref).trim()) add('ALTA', 'Nota de Crédito sin Comprobante Referenciado', 'nc', 'Falta serie/número o fecha del comprobante original que modifica.');
      });
    });
    return { findings: findings, counts: counts };
  }

  function openSemaforo() {
    if (!App) return;
    var rce = bookRows('RCE'), rvie = bookRows('RVIE');
    var res = computeFindings(rce, rvie);
    semaforo.findings = res.findings;
    var c = res.counts;
    var id = 'modalSemaforoFiscal';
    var dlg = document.getElementById(id);
    if (!dlg) {
      dlg = makeDialog(id);
      part(id, 'Actions').append(el('button', { type: 'button', id: 'btnSemaforoExport', class: 'btn', text: 'Exportar Hallazgos (CSV/Excel)' }));
      document.getElementById('btnSemaforoExport').addEventListener('click', exportSemaforo);
    }
    document.getElementById(id + 'Title').textContent = 'Semáforo Fiscal · Auditoría Preventiva';
    var high = c.duplicados + c.igv + c.nc, prev = c.detraccion + c.bancarizacion;
    var light, title, msg;
    if (high > 0) { light = 'rojo'; title = 'SEMÁFORO EN ROJO · ' + high + ' OBSERVACIÓN(ES) DE ALTO RIESGO'; msg = 'Se detectaron descuadres de IGV, tipos de cambio faltantes, duplicados o notas de crédito sin referencia.'; }
    else if (prev > 0) { light = 'amarillo'; title = 'SEMÁFORO PREVENTIVO · ' + prev + ' OPERACIONES SUJETAS A CONTROL'; msg = 'Revisa las constancias de detracción SPOT (> S/ 700) y medios de pago bancarios (> S/ 2,000).'; }
    else { light = 'verde'; title = 'SEMÁFORO EN VERDE · SIN CONTINGENCIAS CRÍTICAS'; msg = 'Las propuestas revisadas cumplen con las reglas de consistencia matemática y correlatividad.'; }
    var company = App.getActiveCompany && App.getActiveCompany();
    var card = function (label, n, redWhenAny) { return el('div', { class: 'audit-counter ' + (redWhenAny ? (n ? 'badge-bad' : 'badge-ok') : '') }, el('span', { class: 'muted', text: label }), el('strong', { text: String(n) })); };
    var rows = semaforo.findings.map(function (f) {
      return el('tr', null, el('td', { text: f.libro }), el('td', null, badge(f.severidad, f.severidad === 'ALTA' ? 'badge-bad' : f.severidad === 'MEDIA' ? 'badge-warn' : 'badge-info')),
        el('td', { text: f.regla }), el('td', { text: f.comprobante }), el('td', { text: f.ruc }), el('td', { text: f.razon }),
        el('td', { text: fmt2(f.importe) }), el('td', { text: f.detalle }));
    });
    if (!rows.length) {
      rows = [el('tr', null, el('td', { colspan: '8', class: 'muted', text: !rce.length && !rvie.length
        ? 'Carga primero una propuesta RCE (Compras) o RVIE (Ventas) para auditar sus comprobantes en vivo.'
        : '¡Excelente! No se encontraron observaciones ni contingencias en los comprobantes cargados.' }))];
    }
    part(id, 'Body').replaceChildren(
      el('div', { id: 'semaforoLight', class: 'callout semaforo-' + light }, el('strong', { id: 'semaforoTitle', text: title }), el('div', { text: msg })),
      el('div', { class: 'muted', id: 'semaforoScope', text: ((company && company.razon_social) || 'General') + ' · ' + rce.length + ' compras y ' + rvie.length + ' ventas analizadas' }),
      el('div', { class: 'audit-counters' }, card('Detracciones SPOT', c.detraccion), card('Bancarización', c.bancarizacion),
        card('IGV y Tipo de Cambio', c.igv), card('NC huérfanas y duplicados', c.nc + c.duplicados, true)),
      el('div', { class: 'table-wrap' }, el('table', { class: 'table' },
        el('thead', null, el('tr', null, ['Libro', 'Severidad', 'Regla de Auditoría', 'Comprobante', 'RUC', 'Proveedor / Cliente', 'Importe', 'Recomendación / Hallazgo'].map(function (t) { return el('th', { text: t }); }))),
        el('tbody', { id: 'semaforoBody' }, rows))));
    openDlg(dlg);
  }

  function exportSemaforo() {
    if (!semaforo.findings.length) { App.showToast('No hay observaciones para exportar', 'info'); return; }
    var q = function (v) { return '"' + safeText(v).replace(/"/g, '""') + '"'; };
    var lines = ['Libro,Severidad,Regla,Comprobante,RUC,Razon Social,Importe,Detalle'].concat(semaforo.findings.map(function (f) {
      return [q(f.libro), q(f.severidad), q(f.regla), q(f.comprobante), q(f.ruc), q(f.razon), fix2(f.importe), q(f.detalle)].join(',');
    }));
    Kit.downloadText('\uFEFF' + lines.join('\n') + '\n', 'Hallazgos_Semaforo_Fiscal_SUNAT.csv', 'text/csv;charset=utf-8');
  }

  // ---- executive report ----

  function bookFigures(rows) {
    var f = { count: rows.length, base: 0, igv: 0, total: 0, top: [] };
    var groups = {};
    rows.forEach(function (r) {
      f.base += num(r.bi_gravada) + num(r.bi_gravada_10) + num(r.bi_grav_y_no_grav);
      f.igv += num(r.igv) + num(r.igv_10) + num(r.grav_y_no_grav_igv);
      f.total += num(r.importe_total);
      var key = text(r.ruc) + ' - ' + (text(r.razon_social) || 'VARIOS');
      groups[key] = (groups[key] || 0) + num(r.importe_total);
    });
    f.top = Object.keys(groups).map(function (k) { return { name: k, total: groups[k] }; })
      .sort(function (a, b) { return b.total - a.total; }).slice(0, 5);
    return f;
  }

  function reportFigures() {
    var rce = bookRows('RCE'), rvie = bookRows('RVIE');
    var compras = bookFigures(rce), ventas = bookFigures(rvie);
    var igvPagar = ventas.igv - compras.igv;
    var renta = Math.max(0, ventas.base * 0.015);
    var company = App.getActiveCompany && App.getActiveCompany();
    return { rce: rce, compras: compras, ventas: ventas, igvPagar: igvPagar, renta: renta,
      proyeccion: Math.max(0, igvPagar) + renta,
      name: (company && company.razon_social) || 'EMPRESA ACTIVA', ruc: (company && company.ruc) || '20000000000', hasCompany: !!company };
  }

  function openReporteEjecutivo() {
    var f = reportFigures();
    var id = 'modalReporteEjecutivo';
    var dlg = document.getElementById(id);
    if (!dlg) {
      dlg = makeDialog(id);
      part(id, 'Actions').append(
        el('button', { type: 'button', id: 'btnReporteExcel', class: 'btn', text: 'Descargar Excel con Fórmulas (=SUMA)' }),
        el('button', { type: 'button', id: 'btnReportePrint', class: 'btn btn-primary', text: 'Imprimir / Guardar PDF Ejecutivo' }));
      document.getElementById('btnReporteExcel').addEventListener('click', downloadReporteExcel);
      document.getElementById('btnReportePrint').addEventListener('click', function () { window.print(); });
    }
    document.getElementById(id + 'Title').textContent = f.name + ' · RUC ' + f.ruc;
    function bookCard(label, b) {
      return el('div', { class: 'audit-counter' }, el('span', { class: 'muted', text: label }), el('span', { text: b.count + ' CPE' }),
        el('strong', { text: 'S/ ' + fmt2(b.total) }), el('span', { class: 'muted', text: 'Base S/ ' + fmt2(b.base) + ' · IGV S/ ' + fmt2(b.igv) }));
    }
    function topTable(title, list, empty, bodyId) {
      var rows = list.length ? list.map(function (t, i) { return el('tr', null, el('td', { text: String(i + 1) }), el('td', { text: t.name }), el('td', { text: 'S/ ' + fmt2(t.total) })); })
        : [el('tr', null, el('td', { colspan: '3', class: 'muted', text: empty }))];
      return el('div', null, el('h3', { text: title }), el('table', { class: 'table' }, el('tbody', { id: bodyId }, rows)));
    }
    part(id, 'Body').replaceChildren(
      el('div', { class: 'muted', text: 'Resumen Ejecutivo Mensual de Operaciones, Impuesto General a las Ventas (IGV) y Pago a Cuenta de Renta' }),
      el('span', { class: 'tag', text: 'Reporte Gerencial' }),
      el('div', { class: 'audit-counters' },
        bookCard('Total Ventas (RVIE)', f.ventas), bookCard('Total Compras (RCE)', f.compras),
        el('div', { class: 'audit-counter' }, el('span', { class: 'muted', text: 'IGV Neto del Mes' }),
          el('span', { id: 'reporteIgvTag', class: 'tag', text: f.igvPagar > 0 ? 'A Pagar' : 'Saldo a Favor' }),
          el('strong', { id: 'reporteIgvNeto', text: 'S/ ' + fmt2(Math.abs(f.igvPagar)) })),
        el('div', { class: 'audit-counter' }, el('span', { class: 'muted', text: 'Proyección Total SUNAT' }), el('span', { class: 'tag', text: 'PDT 0621' }),
          el('strong', { id: 'reporteProyeccion', text: 'S/ ' + fmt2(f.proyeccion) }), el('span', { class: 'muted', text: 'Renta estimada S/ ' + fmt2(f.renta) }))),
      topTable('Top 5 Proveedores del Período (RCE)', f.compras.top, 'Sin compras cargadas', 'reporteTopProveedores'),
      topTable('Top 5 Clientes del Período (RVIE)', f.ventas.top, 'Sin ventas cargadas', 'reporteTopClientes'));
    openDlg(dlg);
  }

  // The workbook as HTML a spreadsheet opens: every value escaped, text
  // cells neutralised as in the CSVs, the books' totals written as numbers;
  // only the difference row keeps formulas.
  function downloadReporteExcel() {
    var f = reportFigures();
    var esc = function (v) { return text(v).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&#39;'); };
    var numFmt = ' style="mso-number-format:\'\\#\\,\\#\\#0\\.00\'"';
    var cellN = function (v) { return '<td x:num="' + fix2(v) + '"' + numFmt + '>' + fix2(v) + '</td>'; };
    var cellF = function (formula, v) { return '<td x:num="' + fix2(v) + '" x:fmla="' + formula + '"' + numFmt + '>' + fix2(v) + '</td>'; };
    var cellT = function (v) { return '<td style="mso-number-format:\'\\@\'">' + esc(safeText(v)) + '</td>'; };
    var v = f.ventas, c = f.compras;
    var html = '<html xmlns:o="urn:schemas-microsoft-com:office:office" xmlns:x="urn:schemas-microsoft-com:office:excel"><head><meta charset="utf-8"></head><body>' +
      '<h2>' + esc('REPORTE EJECUTIVO CONTABLE - ' + safeText(f.name) + ' (RUC ' + f.ruc + ')') + '</h2>' +
      '<table border="1"><tr><th>Concepto</th><th>Base Imponible (S/)</th><th>IGV (S/)</th><th>Total General (S/)</th></tr>' +
      '<tr>' + cellT('Ventas del Mes (RVIE)') + cellN(v.base) + cellN(v.igv) + cellN(v.total) + '</tr>' +
      '<tr>' + cellT('Compras del Mes (RCE)') + cellN(c.base) + cellN(c.igv) + cellN(c.total) + '</tr>' +
      '<tr>' + cellT('Diferencia / Liquidación IGV') + cellF('=B2-B3', v.base - c.base) + cellF('=C2-C3', v.igv - c.igv) + cellF('=D2-D3', v.total - c.total) + '</tr></table><br>' +
      '<table border="1"><tr><th colspan="9">' + esc('DETALLE DE COMPRAS (RCE) (' + f.rce.length + ' registros)') + '</th></tr>' +
      '<tr><th>N°</th><th>Comprobante</th><th>RUC</th><th>Razón Social</th><th>Fecha</th><th>Moneda</th><th>Base Gravada</th><th>IGV</th><th>Importe Total</th></tr>' +
      f.rce.map(function (r, i) {
        return '<tr><td>' + (i + 1) + '</td>' + cellT(r.comp_pago) + cellT(r.ruc) + cellT(r.razon_social) + cellT(r.fecha) + cellT(r.moneda || 'PEN') +
          cellN(num(r.bi_gravada)) + cellN(num(r.igv)) + cellN(num(r.importe_total)) + '</tr>';
      }).join('') + '</table></body></html>';
    Kit.downloadText(html, 'Reporte_Ejecutivo_' + (f.hasCompany ? f.ruc : 'Quorvane') + '.xls', 'application/vnd.ms-excel;charset=utf-8');
    App.showToast('Excel Ejecutivo con fórmulas descargado', 'success');
  }

  // The page header's shortcuts to the two dialogs computed in the page.
  [['btnSemaforoFiscal', function () { openSemaforo(); }], ['btnReporteEjecutivo', function () { openReporteEjecutivo(); }]].forEach(function (b) {
    var node = document.getElementById(b[0]);
    if (node) node.addEventListener('click', b[1]);
  });

  window.QuorvaneAudits = {
    openValidateCpeModal: openValidateCpeModal, startCpeValidation: startCpeValidation, abortCpeValidation: abortCpeValidation,
    exportCpeToExcel: exportCpeToExcel,
    openCuadreModal: openCuadreModal, recalculateCuadreItem: recalculateCuadreItem, applyCuadreAdjustments: applyCuadreAdjustments,
    exportCuadreToExcel: exportCuadreToExcel,
    openCorrelModal: openCorrelModal, completeCorrelAsAnulado: completeCorrelAsAnulado, exportCorrelToExcel: exportCorrelToExcel,
    openTcModal: openTcModal, openSscoModal: openSscoModal,
    openSemaforo: openSemaforo, exportSemaforo: exportSemaforo, openReporteEjecutivo: openReporteEjecutivo,
    downloadReporteExcel: downloadReporteExcel,
  };
})();
