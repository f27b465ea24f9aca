// Audit dialogs, the overview: risk lights and the executive report over
// both books, and window.QuorvaneAudits (see audits.js).
(function () {
  'use strict';
  var App = window.QuorvaneApp, Kit = window.QuorvaneKit, el = Kit.el, text = Kit.text;
  var P = window.QuorvaneAuditParts;
  var abortCpeValidation = P.abortCpeValidation, applyCuadreAdjustments = P.applyCuadreAdjustments,
    badge = P.badge, bookRows = P.bookRows, completeCorrelAsAnulado = P.completeCorrelAsAnulado,
    exportCorrelToExcel = P.exportCorrelToExcel, exportCpeToExcel = P.exportCpeToExcel,
    exportCuadreToExcel = P.exportCuadreToExcel, fix2 = P.fix2, fmt2 = P.fmt2, makeDialog = P.makeDialog,
    num = P.num, openCorrelModal = P.openCorrelModal, openCuadreModal = P.openCuadreModal, openDlg = P.openDlg,
    openSscoModal = P.openSscoModal, openTcModal = P.openTcModal,
    openValidateCpeModal = P.openValidateCpeModal, part = P.part,
    recalculateCuadreItem = P.recalculateCuadreItem, safeText = P.safeText,
    startCpeValidation = P.startCpeValidation;

  // ---- risk lights ----

  var semaforo = { findings: [] };

  function rowCurrency(r) { return text(r.moneda).trim().toUpperCase() || 'PEN'; }

  // A threshold in cents as the rules name it: "700", "2,000".
  function wholeSoles(cents) { return Kit.formatWhole(cents / 100); }

  // The findings over both books, purchases first; at most one per rule
  // and row, against the server's figures f.
  function computeFindings(rce, rvie, f) {
    var spotFrom = f.spot_minimo_centavos / 100, spotRate = f.spot_porcentaje_estimado / 100;
    var spotRule = 'Sujeto a Detracción SPOT (> S/ ' + wholeSoles(f.spot_minimo_centavos) + ')';
    var bankSoles = f.bancarizacion_soles_centavos / 100, bankDollars = f.bancarizacion_dolares_centavos / 100;
    var igvRate = f.igv_porcentaje / 100, reducedRate = f.igv_reducido_porcentaje / 100;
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
        if (b[0] === 'RCE' && amount >= spotFrom) add('MEDIA', spotRule, 'detraccion', 'Verificar constancia de depósito SPOT (aprox. S/ ' + fix2(amount * spotRate) + ' al ' + f.spot_porcentaje_estimado + '%) para usar crédito fiscal.');
        if ((cur === 'PEN' && amount >= bankSoles) || (cur === 'USD' && amount >= bankDollars)) add('PREVENTIVA', 'Obligación de Bancarización (Ley N° 28194)', 'bancarizacion', 'Exige medio de pago bancario (transferencia, depósito en cuenta o cheque) para sustentar gasto y crédito fiscal.');
        var base = num(r.bi_gravada), igv = num(r.igv);
        if (base > 0 && Math.abs(igv - base * igvRate) > 0.06 && Math.abs(igv - base * reducedRate) > 0.06) add('ALTA', 'Descuadre Matemático de IGV', 'igv', 'Base ' + fix2(base) + ' vs IGV ' + fix2(igv) + ' (Esperado ' + f.igv_porcentaje + '%: ' + fix2(base * igvRate) + ').');
        if (cur !== 'PEN' && rate <= 1) add('ALTA', 'Moneda Extranjera sin Tipo de Cambio Válido', 'igv', 'Comprobante en ' + cur + ' presenta T.C. ' + (rate === 0 ? 'vacío' : String(rate)) + '.');
        if ((comp.indexOf('07') === 0 || amount < 0) && !text(r.nro_doc_ref).trim()) add('ALTA', 'Nota de Crédito sin Comprobante Referenciado', 'nc', 'Falta serie/número o fecha del comprobante original que modifica.');
      });
    });
    return { findings: findings, counts: counts };
  }

  function openSemaforo() {
    if (!App) return;
    Kit.taxFacts().then(function (f) {
      if (f) showSemaforo(f);
      else App.showToast('No se pudieron leer los parámetros tributarios del servidor', 'error');
    });
  }
  function showSemaforo(f) {
    var rce = bookRows('RCE'), rvie = bookRows('RVIE');
    var res = computeFindings(rce, rvie, f);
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
    else if (prev > 0) { light = 'amarillo'; title = 'SEMÁFORO PREVENTIVO · ' + prev + ' OPERACIONES SUJETAS A CONTROL'; msg = 'Revisa las constancias de detracción SPOT (> S/ ' + wholeSoles(f.spot_minimo_centavos) + ') y medios de pago bancarios (> S/ ' + wholeSoles(f.bancarizacion_soles_centavos) + ').'; }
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
