// Audit dialogs, the register's own checks: totals with their corrections,
// numbering, exchange rates and SSCO (see audits.js).
(function () {
  'use strict';
  var App = window.QuorvaneApp, Kit = window.QuorvaneKit, el = Kit.el, text = Kit.text;
  var P = window.QuorvaneAuditParts;
  var ROUTE_KEYS = P.ROUTE_KEYS, badge = P.badge, bookLabel = P.bookLabel, bookRows = P.bookRows,
    contextChanged = P.contextChanged, counter = P.counter, drawRows = P.drawRows, fix2 = P.fix2,
    fmt2 = P.fmt2, makeDialog = P.makeDialog, noRowsWarning = P.noRowsWarning, num = P.num, oneRow = P.oneRow,
    openDlg = P.openDlg, part = P.part, persist = P.persist, plain = P.plain, postBookRows = P.postBookRows,
    postRows = P.postRows,
    proposalContext = P.proposalContext, quoted = P.quoted,
    redrawGrid = P.redrawGrid, rucCell = P.rucCell, sireValidationContexts = P.sireValidationContexts,
    tickedIndexes = P.tickedIndexes, todayUTC = P.todayUTC, writeCSV = P.writeCSV;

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
    if (!a.httpOk) return a.data.error || (!a.readable && a.status === 404 ? notFoundText : 'Error en servidor (' + a.status + ')');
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
    return postBookRows('/api/sire/cuadre/detect', 'cuadre', { book: book }, book).then(function (a) {
      var failure = auditFailure(a, 'El servicio de cuadre de importes no está disponible. Por favor reinicie el servidor vantrel-server.', 'Error al analizar cuadre de importes');
      if (failure) throw new Error(failure);
      // The report in a task of its own, after the answer's last piece read.
      return afterTask().then(function () { return showCuadreReport(a.data.report || a.data); });
    }).catch(function (err) {
      var msg = String(err && err.message || err);
      oneRow(document.getElementById('cuadreBody'), 9, 'Error al analizar consistencia: ' + msg);
      document.getElementById('modalCuadrarImportesFooter').textContent = 'Error: ' + msg;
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
    // Opening a modal alert restyles the whole page: not in the rows' task.
    return afterTask().then(function () { return App.notifyWarning('Descuadre Detectado', 'Se detectaron ' + desc + ' comprobante(s) con diferencias aritméticas respecto a su Importe Total.'); });
  }

  function afterTask() { return new Promise(function (go) { setTimeout(go, 0); }); }

  function beforeAfter(r) { return fix2(num(r.valor_actual)) + ' → ' + fix2(num(r.valor_ajustado)); }

  function renderCuadreTable() {
    var tbody = document.getElementById('cuadreBody');
    var q = cuadre.search.trim().toLowerCase();
    var filtered = cuadre.filter !== 'all' || q;
    // Unfiltered, the report's own list is drawn as it is: no pass over
    // every row before the first ones show. Filtered, the positions kept.
    var shown = cuadre.rows;
    if (filtered) {
      shown = [];
      cuadre.rows.forEach(function (r, pos) {
        var d = num(r.diferencia);
        if (cuadre.filter === 'exceso' && !(d > 0)) return;
        if (cuadre.filter === 'defecto' && !(d < 0)) return;
        if (q && !['ruc', 'razon_social', 'serie', 'numero', 'comp_pago'].some(function (k) { return text(r[k]).toLowerCase().indexOf(q) >= 0; })) return;
        shown.push(pos);
      });
    }
    if (!shown.length) return oneRow(tbody, 9, filtered ? 'No hay comprobantes que coincidan con los filtros aplicados.' : 'No hay comprobantes descuadrados.');
    drawRows(tbody, 9, shown, function (item, i) {
      var pos = filtered ? item : i, r = cuadre.rows[pos], d = num(r.diferencia);
      var select = el('select', { class: 'input input-sm' }, columnOptions(r.columna_ajuste || 'bi_gravada'));
      var cell = el('td', { class: 'cuadre-before-after', text: beforeAfter(r) });
      select.addEventListener('change', function () { recalculateCuadreItem(pos, select.value); cell.textContent = beforeAfter(r); });
      return el('tr', null,
        el('td', { text: String(pos + 1) }),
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
  // the page row keeps its other values and its draft identity. In slices:
  // a correction of every row of a register of 200,000 is no frozen tab.
  // Answers how many rows it corrected.
  function overlayRows(book, reportRows, route) {
    var rows = bookRows(book), keys = ROUTE_KEYS[route];
    var n = 0, at = 0;
    return Kit.runSliced(function (deadline) {
      for (; at < reportRows.length; at++) {
        if ((at & 255) === 255 && performance.now() > deadline) return false;
        var r = reportRows[at], i = Number(r.index), fixed = r.item_recalculado;
        if (!(i >= 0 && i < rows.length) || !fixed) continue;
        var merged = Object.assign({}, rows[i]);
        for (var k = 0; k < keys.length; k++) if (keys[k] in fixed) merged[keys[k]] = fixed[keys[k]];
        rows[i] = merged;
        n++;
      }
      return true;
    }).then(function () { return n; });
  }

  function applyCuadreAdjustments() {
    var book = cuadre.book;
    var count = cuadre.rows.length;
    return App.notifyConfirm('¿Cuadrar Importes?', 'Se actualizarán los montos de ' + count + ' comprobante(s) en la propuesta de ' + bookLabel(book) +
      '. La columna seleccionada absorberá la diferencia de redondeo y el Importe Total se mantendrá intacto.', 'Sí, aplicar cuadre').then(function (ok) {
      if (!ok) return;
      if (contextChanged(book, sireValidationContexts[book])) return App.notifyWarning('Propuesta diferente', 'Vuelve a validar la propuesta del periodo actual.');
      return overlayRows(book, cuadre.rows, 'cuadre').then(function (n) {
        redrawGrid(book);
        return persist(book).then(function (saved) {
          document.getElementById('modalCuadrarImportes').close();
          if (saved) return App.notifySuccess('Importes Cuadrados', 'Se cuadraron exitosamente ' + n + ' comprobante(s) en la propuesta activa.');
        });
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
    return postRows('/api/sire/correlativos/detect', 'correlativos', { book: 'RVIE' }, rows).then(function (a) {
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
        counter('tcCntDif', 'Diferentes'), counter('tcCntVacio', 'Sin T/C'), counter('tcCntErr', 'Con Error')),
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
    return postBookRows('/api/sire/validate-tc', 'tc', { book: tc.book, tc_type: tc.side }, tc.book).then(function (a) {
      if (!a.httpOk) throw new Error(a.data.error || a.data.message || 'Error en servidor: ' + a.status);
      if (a.data.success === false) throw new Error(a.data.error || 'No se pudo procesar la validación');
      var rep = a.data.report || {};
      tc.report = rep;
      tc.rows = (rep.items || []).slice();
      document.getElementById('tcCntUsd').textContent = Number(rep.total_usd || 0);
      document.getElementById('tcCntOk').textContent = Number(rep.total_ok || 0);
      document.getElementById('tcCntDif').textContent = Number(rep.total_diferente || 0);
      // Every row audited is in one counter: a row without the proposal's
      // rate and one without SUNAT's are both without a rate.
      var vacio = Number(rep.total_vacio || 0), sinTc = Number(rep.total_sin_tc || 0);
      document.getElementById('tcCntVacio').textContent = vacio + sinTc;
      document.getElementById('tcCntVacio').title = 'Sin T/C en la propuesta: ' + vacio + ' · Sin cotización SUNAT: ' + sinTc;
      document.getElementById('tcCntErr').textContent = Number(rep.total_error || 0);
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

  // The marked count on the apply button and the footer, and the head box.
  function showTcSelection(shown) {
    var n = Object.keys(tc.selected).length;
    var apply = document.getElementById('btnTcAplicar');
    apply.disabled = !n;
    apply.textContent = 'Cambiar T/C y Recalcular (' + n + ')';
    document.getElementById('modalValidarTcFooter').textContent = n ? n + ' comprobante(s) marcado(s) para actualizar importes.' : 'Seleccione los comprobantes que desea corregir y recalcular.';
    document.getElementById('tcHeadBox').checked = shown.length > 0 && shown.every(function (r) { return tc.selected[r.index]; });
  }

  function renderTcTable() {
    var tbody = document.getElementById('tcBody');
    var shown = shownTc();
    showTcSelection(shown);
    if (!shown.length) return oneRow(tbody, 11, tc.onlyDiff ? 'No hay comprobantes con discrepancias bajo el criterio seleccionado.' : 'No se encontraron comprobantes en moneda extranjera.');
    drawRows(tbody, 11, shown, function (r, i) {
      var box = el('input', { type: 'checkbox', class: 'tc-select', checked: !!tc.selected[r.index] });
      // One box changes the counts only: the table, drawn further as it
      // scrolled, stays as it is.
      box.addEventListener('change', function () { if (box.checked) tc.selected[r.index] = true; else delete tc.selected[r.index]; showTcSelection(shownTc()); });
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
      return overlayRows(book, picked, 'tc').then(function (n) {
        redrawGrid(book);
        return persist(book).then(function (saved) {
          document.getElementById('modalValidarTc').close();
          if (saved) return App.notifySuccess('Tipo de Cambio Aplicado', 'Se aplicaron las cotizaciones oficiales de SUNAT y se recalcularon los importes en ' + n + ' comprobante(s).');
        });
      });
    });
  }

  // ---- SSCO dialog ----

  // sent: the rows audited, in the order the answer's index counts them; an
  // answer names no currency, its rows' amounts are in theirs.
  var ssco = { results: [], report: null, filter: 'all', search: '', sent: [] };

  // An audited amount in its row's currency, and for a row in another
  // currency its soles at the row's rate (the IGV at risk is summed in
  // soles). own and soles are texts for the screen; plain and solesPlain
  // for the export ('' when there is no such amount).
  function sscoAmount(r, key) {
    var src = ssco.sent[r.index] || {}, v = r[key];
    var code = String(src.moneda || '').trim().toUpperCase() || 'PEN';
    var out = { code: code, own: '—', plain: '', soles: '', solesPlain: '' };
    if (v === null || v === undefined || !isFinite(Number(v))) return out;
    var cents = BigInt(Math.round(Number(v) * 100));
    out.own = Kit.currencyAmount(code, cents);
    out.plain = Kit.centsPlain(cents);
    if (code === 'PEN') { out.solesPlain = out.plain; return out; }
    var rate = Kit.rateMicros(src.tipo_cambio);
    if (rate === null) { out.soles = 'sin tipo de cambio'; return out; }
    var s = Kit.convertCents(cents, rate);
    out.soles = Kit.currencyAmount('PEN', s);
    out.solesPlain = Kit.centsPlain(s);
    return out;
  }
  function sscoCell(r, key) {
    var a = sscoAmount(r, key), td = el('td', { class: 'num', style: 'white-space:nowrap', text: a.own });
    if (a.soles) td.appendChild(el('div', { class: 'muted small', text: a.soles }));
    return td;
  }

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
    ssco.results = []; ssco.report = null; ssco.filter = 'all'; ssco.search = ''; ssco.sent = [];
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
    return postRows('/api/sire/validate-ssco', 'ssco', { book: 'RCE' }, items).then(function (a) {
      if (!a.httpOk) throw new Error(a.data.error || a.data.message || (!a.readable && a.status === 404 ? 'El servicio de validación SSCO no está disponible en este servidor. Por favor reinicie el servidor vantrel-server.' : 'Error en servidor (' + a.status + ')'));
      if (a.data.success === false) throw new Error(a.data.error || 'Error al procesar validación SSCO');
      var rep = a.data.report || a.data;
      ssco.report = rep;
      ssco.sent = items;
      ssco.results = (rep.items || []).slice();
      var nS = Number(rep.count_ssco || 0), nW = Number(rep.count_warning || 0), nO = Number(rep.count_ok || 0);
      document.getElementById('sscoCntTotal').textContent = Number(rep.total_items || 0);
      document.getElementById('sscoCntSsco').textContent = nS;
      document.getElementById('sscoCntWarn').textContent = nW;
      document.getElementById('sscoCntOk').textContent = nO;
      document.getElementById('sscoCntIgv').textContent = 'S/ ' + fmt2(num(rep.total_igv_riesgo));
      document.getElementById('sscoPillAll').textContent = 'Todos (' + Number(rep.total_items || 0) + ')';
      document.getElementById('sscoPillRisk').textContent = 'Solo con Riesgo SSCO (' + (nS + nW) + ')';
      document.getElementById('sscoPillOk').textContent = 'No Registrados (' + nO + ')';
      padronLine(rep.padron_total, rep.padron_fecha, rep.desde_cache);
      renderSscoTable();
      document.getElementById('btnSscoExport').hidden = false;
      if (nS + nW > 0) {
        document.getElementById('modalValidarSscoFooter').textContent = '⚠️ ALERTA: Se detectaron ' + nS + ' comprobante(s) con pérdida de crédito fiscal y ' + nW + ' por revisar.';
        return App.notifyWarning('Riesgo Fiscal SSCO Detectado', 'Se detectaron ' + nS + ' comprobante(s) de Sujetos Sin Capacidad Operativa con S/ ' + fmt2(num(rep.total_igv_riesgo)) + ' de crédito fiscal en riesgo (D.L. 1532).');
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
        el('td', { text: text(r.ruc) }), el('td', { text: text(r.razon_social) }), sscoCell(r, 'importe_total'),
        sscoCell(r, 'igv'), el('td', null, cap), el('td', { text: text(r.coincide_por) }), el('td', { text: text(r.detalle) }));
    });
  }

  function refreshSsco() {
    var btn = document.getElementById('btnSscoRefresh');
    btn.disabled = true;
    btn.textContent = 'Actualizando...';
    return Kit.sendJSON('/api/sire/ssco/refresh').then(function (a) {
      if (!a.httpOk) throw new Error(a.data.error || 'Error en servidor (' + a.status + ')');
      if (a.data.success === false) throw new Error(a.data.error || 'Error al actualizar padrón');
      padronLine(a.data.total_sujetos, a.data.fecha_actualizacion, a.data.desde_cache);
      return App.notifySuccess('Padrón Actualizado', 'Se sincronizó el padrón oficial de SUNAT con ' + a.data.total_sujetos + ' sujetos.');
    }).catch(function (err) { return App.notifyError('Actualización Fallida', String(err && err.message || err)); })
      .finally(function () { btn.disabled = false; btn.textContent = 'Actualizar Padrón'; });
  }

  function exportSsco() {
    if (!ssco.results.length) return App.notifyWarning('Sin Datos', 'No hay resultados auditados para exportar.');
    // Each amount in its row's currency, named beside it; a row in another
    // currency also in soles at its rate, the figures the IGV at risk adds.
    var header = ['N°', 'Comprobante', 'Fecha Emisión', 'RUC Proveedor', 'Razón Social Proveedor', 'Moneda', 'Importe Total', 'IGV (Crédito Fiscal)',
      'T.C.', 'Importe Total en S/', 'IGV en S/', 'Estado SSCO', 'Coincide Por', 'Resolución SUNAT', 'Fecha Firme', 'Fecha Publicación', 'Detalle', 'Riesgo Fiscal'];
    var lines = ssco.results.map(function (r, i) {
      var total = sscoAmount(r, 'importe_total'), igv = sscoAmount(r, 'igv'), src = ssco.sent[r.index] || {};
      return [String(i + 1), quoted(r.serie ? r.serie + '-' + text(r.numero) : r.comp_pago), plain(r.fecha), rucCell(r.ruc), quoted(r.razon_social),
        plain(Kit.currencySymbol(total.code)), total.plain, igv.plain, plain(total.code === 'PEN' ? '' : text(src.tipo_cambio).trim()),
        total.solesPlain, igv.solesPlain, plain(r.estado), plain(r.coincide_por), quoted(r.resolucion), plain(r.fecha_firme),
        plain(r.fecha_publicacion), quoted(r.detalle), plain(r.riesgo || 'OK')];
    });
    writeCSV('Auditoria_SSCO_Compras_RCE_' + todayUTC() + '.csv', header, lines);
    return App.notifySuccess('Reporte Descargado', 'Se descargó el reporte de auditoría SSCO en formato compatible con Excel.');
  }

  Object.assign(P, {
    openCuadreModal: openCuadreModal, recalculateCuadreItem: recalculateCuadreItem,
    applyCuadreAdjustments: applyCuadreAdjustments, exportCuadreToExcel: exportCuadreToExcel,
    openCorrelModal: openCorrelModal, completeCorrelAsAnulado: completeCorrelAsAnulado,
    exportCorrelToExcel: exportCorrelToExcel, openTcModal: openTcModal, openSscoModal: openSscoModal,
  });
})();
