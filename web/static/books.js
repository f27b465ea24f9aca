// Book screens: non-domiciled purchases, the simplified journal, the
// inventory card and the PLAME files. Each posts to its endpoint, draws the
// answer and downloads the files the server built.
(function () {
  'use strict';
  var App = window.QuorvaneApp, Kit = window.QuorvaneKit, el = Kit.el, $ = Kit.$, text = Kit.text;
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
  var post = Kit.sendJSON;
  function answerErrors(d, fallback) {
    if (Array.isArray(d.errores) && d.errores.length) return d.errores.join(', ');
    return d.error || fallback;
  }
  // A labelled input or select of a screen's form; an option is [text, value].
  function field(id, label, attrs) {
    return el('div', null, el('label', { class: 'field-label', for: id, text: label }),
      el('input', Object.assign({ id: id, class: 'input' }, attrs)));
  }
  function select(id, label, options) {
    return el('div', null, el('label', { class: 'field-label', for: id, text: label }),
      el('select', { id: id, class: 'input' }, options.map(function (o) {
        return el('option', { value: o[1], text: o[0] });
      })));
  }
  function table(id, heads) {
    return el('div', { class: 'table-wrap' }, el('table', { class: 'data-table', id: id },
      el('thead', null, el('tr', null, heads.map(function (h) { return el('th', { text: h }); }))), el('tbody')));
  }
  function head(title) { return el('div', { class: 'module-head' }, el('h1', { class: 'module-title', text: title })); }
  function button(id, label, cls, onclick, title) {
    return el('button', { class: cls ? 'btn ' + cls : 'btn', id: id, title: title, text: label, onclick: onclick });
  }
  // A row of cells: a text, or [text, class].
  function row(cells) {
    return el('tr', null, cells.map(function (c) {
      return Array.isArray(c) ? el('td', { class: c[1], text: c[0] }) : el('td', null, c);
    }));
  }
  function num$(v) { return ['S/ ' + f2(v), 'num']; }
  function fill(tableId, rows, emptyText, cols) {
    Kit.fill($(tableId).querySelector('tbody'),
      rows.length ? rows : el('tr', { class: 'empty-row' }, el('td', { colspan: cols, text: emptyText })));
  }

  // ---- Non-domiciled purchases ----

  var nodomList = [];
  // The soles of a purchase and the IGV on its use, in cents (BigInt), as
  // the Annex 9 file carries them: the amount at its rate rounded to cents
  // first, then the IGV rate of those soles, both half away from zero.
  // Soles are never converted. The server's test runs the same table of
  // cases. The rate is the server's, known once signed in.
  function igvPercent() { var f = Kit.knownTaxFacts(); return f ? f.igv_porcentaje : null; }
  function utilizacion(amount, rate, moneda) {
    var cents = BigInt(Math.round(num(amount) * 100));
    var micros = String(moneda || '').toUpperCase() === 'PEN' || !(num(rate) > 0) ? 1000000n : BigInt(Math.round(num(rate) * 1e6));
    var soles = Kit.convertCents(cents, micros), t = soles * BigInt(igvPercent());
    var igv = (t < 0n ? -t : t) + 50n;
    igv /= 100n;
    return { soles: soles, igv: t < 0n ? -igv : igv };
  }
  // "2025-11-10" as the page shows dates, "10/11/2025".
  function dmy(iso) {
    var m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(iso || ''));
    return m ? m[3] + '/' + m[2] + '/' + m[1] : text(iso);
  }
  function renderNoDom() {
    var soles = 0n, igv = 0n;
    var rows = nodomList.map(function (v) {
      var u = utilizacion(v.valor_adquisicion, v.tipo_cambio, v.moneda);
      soles += u.soles; igv += u.igv;
      return row([dmy(v.fecha_emision), [v.tipo_cpe, v.serie_cpe, v.numero_cpe].join('-'), text(v.razon_social),
        text(v.pais_residencia), text(v.moneda), [Kit.currencyAmount(v.moneda, BigInt(Math.round(num(v.valor_adquisicion) * 100))), 'num'],
        [num(v.tipo_cambio).toFixed(3), 'num'], [Kit.currencyAmount('PEN', u.soles), 'num'], [Kit.currencyAmount('PEN', u.igv), 'num']]);
    });
    fill('ndTable', rows, 'No hay comprobantes no domiciliados agregados.', 9);
    var pct = igvPercent();
    $('ndTable').querySelector('thead th:last-child').textContent = pct === null ? 'IGV Utiliz.' : 'IGV Utiliz. (' + pct + '%)';
    $('ndSummary').textContent = 'Total operaciones: ' + nodomList.length + ' | Total Soles: ' + Kit.currencyAmount('PEN', soles) +
      ' | IGV Utilización' + (pct === null ? '' : ' (' + pct + '%)') + ': ' + Kit.currencyAmount('PEN', igv);
  }
  function ndRate() { var v = $('ndTc').value.trim(); return v === '' ? 3.75 : num(v); }
  function addNoDom() {
    var amount = $('ndMonto').value.trim() === '' ? 0 : num($('ndMonto').value);
    var moneda = ($('ndMoneda').value.trim() || 'USD').toUpperCase();
    var numero = $('ndNumero').value.trim(), nombre = $('ndRazon').value.trim(), fecha = $('ndFecha').value;
    if (!(amount > 0) || !numero || !nombre || !fecha) { toastErr('Complete fecha de emisión, número, razón social e importe válido'); return; }
    if (igvPercent() === null) { Kit.taxFacts(); toastErr('No se pudo leer la tasa del IGV del servidor; intente de nuevo'); return; }
    var rate = ndRate(), u = utilizacion(amount, rate, moneda);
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
      // The page's own figures, which the server does not read.
      monto_igv_utilizacion: Number(u.igv) / 100,
      total_soles: Number(u.soles) / 100,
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
    Kit.fill($('viewNoDomiciliados'), head('No Domiciliados (Libro 8.5 SIRE)'),
      el('div', { class: 'books-form' }, field('ndPeriodo', 'Periodo (AAAAMM)', { maxlength: 7 }), field('ndTipo', 'Tipo Comprobante'),
        field('ndSerie', 'Serie Comprobante'), field('ndNumero', 'Número'), field('ndFecha', 'Fecha Emisión', { type: 'date' }),
        field('ndRazon', 'Razón Social Proveedor'), field('ndPais', 'País del Proveedor'), field('ndMoneda', 'Moneda', { value: 'USD' }),
        field('ndTc', 'Tipo de Cambio', { type: 'number', step: '0.001', value: '3.750' }),
        field('ndMonto', 'Base Imponible / Adquisición', { type: 'number', step: '0.01' })),
      el('div', { class: 'module-actions' }, button('btnNdAdd', 'Agregar comprobante a la lista', '', addNoDom),
        button('btnNdClear', 'Limpiar campos', 'btn-ghost', function () { nodomList = []; renderNoDom(); }),
        button('btnNdExport', 'Generar Archivo ZIP Anexo 9', 'btn-primary', exportNoDom)),
      table('ndTable', ['F. Emisión', 'Tipo / Serie / Nro', 'Proveedor No Domiciliado', 'País', 'Moneda', 'Importe Orig.', 'T.C.', 'Total Soles', 'IGV Utiliz.']),
      el('p', { class: 'muted', id: 'ndSummary' }));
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
        rows.push(row([text(a.cuo || a.numero_asiento), text(a.fecha), el('b', { text: l.cuenta }), text(l.glosa),
          num(l.debe) > 0 ? num$(l.debe) : ['-', 'num'], num(l.haber) > 0 ? num$(l.haber) : ['-', 'num']]));
      });
    });
    fill('ldTable', rows, 'Sin asientos generados en este período.', 6);
    if (!rows.length) { pill('ldPill', true, 'Balanceado: S/ 0.00'); return; }
    var debe = num(d.total_debe), haber = num(d.total_haber);
    if (Math.abs(debe - haber) < 0.01) pill('ldPill', true, 'Partida Doble Cuadrada: Debe S/ ' + f2(debe) + ' = Haber S/ ' + f2(haber));
    else pill('ldPill', false, 'Descuadre: Debe S/ ' + f2(debe) + ' ≠ Haber S/ ' + f2(haber));
  }
  function diarioLeftOut(d) { return Array.isArray(d.omitidos) ? d.omitidos : []; }
  function showDiarioLeftOut(d) {
    var left = d ? diarioLeftOut(d) : [];
    var kept = d ? num(d.total_asientos) : 0;
    Kit.showRefused($('ldRefused'), { kept: kept, total: kept + left.length, noun: 'comprobantes', refused: left });
  }
  function syncDiario() {
    // A blank period is the bound proposal's: the server files the book under
    // its vouchers' period and refuses one that is not theirs.
    var body = { periodo: digits($('ldPeriodo').value), formato: '5.2', cuenta_gasto: $('ldCuentaGasto').value.trim() || '60111', documentos: [] };
    showDiarioLeftOut(null);
    post('/api/libro-diario/generate', body).then(function (r) {
      if (r.networkError) { toastErr('Error al generar Libro Diario Simplificado'); return; }
      var d = r.data;
      if (!r.ok) { toastErr(answerErrors(d, 'Error al generar Libro Diario Simplificado')); return; }
      lastDiario = d;
      renderDiarioResult(d);
      showDiarioLeftOut(d);
      if (!d.asientos || !d.asientos.length) {
        toastErr(Array.isArray(d.errores) && d.errores.length ? d.errores.join(', ') : 'No se encontraron comprobantes en la propuesta SIRE activa; carga primero RCE o RVIE');
        return;
      }
      // Vouchers left out (no exchange rate, parts that do not make the
      // total) stay named beside the download until the next build.
      var left = diarioLeftOut(d);
      if (left.length) {
        toastErr('Libro Diario INCOMPLETO: ' + d.total_asientos + ' de ' + (d.total_asientos + left.length) + ' comprobantes registrados');
      } else {
        toastOk('Se generaron ' + d.total_asientos + ' asientos (' + d.total_lineas + ' líneas contables) y se guardaron en tu cuenta');
      }
      var notes = (Array.isArray(d.errores) ? d.errores : []).filter(function (e) { return left.indexOf(e) < 0; });
      if (notes.length) toastErr(notes.join(' · '));
    });
  }
  function exportDiario() {
    var text = lastDiario && (lastDiario.contenido || lastDiario.contenido_ple);
    if (!text) { toastErr('Primero genera el Libro Diario desde SIRE Activo'); return; }
    var name = lastDiario.nombre_archivo || 'LE_LibroDiario_Simplificado_5_2.txt';
    downloadText(text, name);
    var left = diarioLeftOut(lastDiario);
    if (left.length) toastErr('Archivo PLE descargado SIN ' + left.length + ' comprobante(s): ' + name);
    else toastOk('Archivo PLE descargado: ' + name);
  }
  function buildDiario() {
    Kit.fill($('viewLibroDiario'), head('Libro Diario de Formato Simplificado (PLE 5.2 / 5.1)'),
      el('div', { class: 'books-form' }, field('ldPeriodo', 'Periodo Tributario (AAAAMM)', { maxlength: 7 }),
        field('ldCuentaGasto', 'Cuenta Gasto / Compra por Defecto', { value: '60111' }),
        field('ldCuentasCxC', 'Cuentas por Cobrar / Pagar', { value: '1212 / 4212', readonly: true })),
      el('div', { class: 'module-actions' },
        button('btnLdSync', 'Sincronizar desde SIRE Activo', 'btn-primary', syncDiario, 'Generar asientos contables desde las propuestas RCE y RVIE activas'),
        button('btnLdExport', 'Exportar PLE TXT', '', exportDiario), el('span', { id: 'ldPill', class: 'books-pill' })),
      el('div', { id: 'ldRefused', hidden: true }),
      table('ldTable', ['CUO / Asiento', 'Fecha', 'Cuenta PCGE', 'Glosa / Comprobante', 'Debe (S/)', 'Haber (S/)']));
    fill('ldTable', [], DIARIO_EMPTY, 6);
  }

  // ---- Inventory card ----

  var lastKardex = null;
  function renderKardexResult(d) {
    lastKardex = d;
    var p = (d.productos || [])[0];
    var rows = p ? (p.movimientos || []).map(function (m) {
      return row([text(m.fecha), [m.tipo_cpe, m.serie_cpe, m.numero_cpe].join('-')].concat(
        [m.cantidad_entrada, m.costo_unit_entrada, m.costo_total_entrada, m.cantidad_salida, m.costo_unit_salida, m.costo_total_salida]
          .map(function (v) { return [dash(v), 'num']; }),
        [[f2(m.saldo_cantidad), 'num'], [f2(m.saldo_costo_unit), 'num'], num$(m.saldo_costo_total)]));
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
    Kit.fill($('viewKardex'), head('Kárdex Valorizado y Físico (Formatos 12.1 y 13.1)'),
      el('div', { class: 'books-form' }, field('kxCodigo', 'Código Producto'), field('kxDesc', 'Descripción'),
        field('kxUnidad', 'Unidad de Medida', { value: 'NIU (Unidades)' }), field('kxTipo', 'Tipo de Existencia', { value: '01 (Mercaderías)' }),
        select('kxMetodo', 'Método de Valuación', [['1 - Promedio Ponderado Móvil', 'PROMEDIO'], ['2 - Primeras Entradas Primeras Salidas (PEPS)', 'PEPS']])),
      el('div', { class: 'module-actions' }, button('btnKxSync', 'Sincronizar desde XML descargados', 'btn-primary', syncKardex),
        button('btnKxExport', 'Exportar TXT Oficial', '', exportKardex), el('span', { id: 'kxPill', class: 'books-pill' })),
      table('kxTable', ['Fecha', 'Documento', 'Ent. Cant.', 'Ent. C.U.', 'Ent. Total', 'Sal. Cant.', 'Sal. C.U.', 'Sal. Total', 'Saldo Cant.', 'Saldo C.U.', 'Saldo Valor']));
    renderKardexResult({});
    lastKardex = null;
  }

  // Another company or a sign-out keeps nothing of the previous company.
  function resetCompanyScreens() {
    nodomList = [];
    renderNoDom();
    lastDiario = null;
    showDiarioLeftOut(null);
    fill('ldTable', [], DIARIO_EMPTY, 6);
    $('ldPill').textContent = '';
    $('ldPill').className = 'books-pill';
    renderKardexResult({});
    lastKardex = null;
    fill('plTable', [], PLAME_EMPTY, 7);
    showPlameLeftOut(null);
  }

  // ---- PLAME ----

  var PLAME_EMPTY = 'Genere los archivos para ver los recibos incluidos.';
  // Receipts whose amount does not read stay out of the files and are named
  // beside them, never declared as 0.
  var plameUnreadable = [];
  function receiptKey(ruc, serie, numero) {
    return [String(ruc || '').trim(), String(serie || '').trim().toUpperCase(), String(numero || '').trim().replace(/^0+(?=\d)/, '')].join('-');
  }
  function plameItem(ruc, nombre, serie, numero, fecha, moneda, rate) {
    return {
      tipo_doc_proveedor: Kit.isRUC(ruc) ? '06' : '01',
      num_doc_proveedor: ruc,
      nombre_completo: nombre,
      tipo_comprobante: '02',
      serie: serie,
      numero: numero,
      monto_total: 0,
      fecha_emision: fecha,
      fecha_pago: fecha,
      monto_retencion: 0,
      tiene_convenio: '0',
      tiene_exoneracion: '0',
      // The server declares another currency in soles at the row's rate.
      moneda: moneda,
      tipo_cambio: rate,
    };
  }
  // Fee receipts of the purchases register: the withholding is where the
  // register reader puts it, in "otros_conceptos".
  function rceReceipts() {
    var rows = (App.getProposalItems && App.getProposalItems('RCE')) || [];
    var out = [];
    rows.forEach(function (row) {
      var comp = String(row.comp_pago || row.tipo || '').trim().toUpperCase();
      if (!(comp.indexOf('02') === 0 || comp.indexOf('RHE') >= 0 || String(row.serie || '').toUpperCase().indexOf('E') === 0)) return;
      var parts = String(row.comp_pago || '').split('-');
      var ruc = String(row.ruc || '').trim();
      var it = plameItem(ruc, String(row.razon_social || '').trim(),
        row.serie || (parts.length >= 2 ? parts[parts.length - 2] : 'E001'),
        row.numero || (parts.length >= 2 ? parts[parts.length - 1] : '1'),
        String(row.fecha || '').trim(), text(row.moneda).trim(), text(row.tipo_cambio).trim());
      var total = Kit.readRegisterAmount(row.importe_total, 'Importe total');
      var retention = Kit.readRegisterAmount(row.otros_conceptos, 'Otros tributos y cargos');
      var bad = total.error || retention.error;
      if (bad) {
        plameUnreadable.push((it.serie + '-' + it.numero) + ' de ' + (ruc || 'sin RUC') + ': ' + bad);
        return;
      }
      it.monto_total = Math.abs(total.value);
      it.monto_retencion = Math.abs(retention.value);
      out.push(it);
    });
    return out;
  }
  // Received fee receipts of the month listed on the fee-receipt screen,
  // with the income tax SUNAT's listing says was withheld; listed gets the
  // key of each, the annulled ones included.
  function rxhReceipts(period, listed) {
    var rxh = window.QuorvaneRxh;
    var rows = rxh && rxh.receivedReceipts ? rxh.receivedReceipts() : [];
    var out = [];
    rows.forEach(function (r) {
      // The month of its issue date (DD/MM/YYYY) when it reads; a list
      // imported on the screen carries the screen's month as its period.
      var f = /^(\d{2})\/(\d{2})\/(\d{4})/.exec(r.fecha);
      if ((f ? f[3] + f[2] : digits(r.periodo)) !== period) return;
      listed[receiptKey(r.ruc, r.serie, r.numero)] = true;
      var name = r.serie + '-' + r.numero + ' de ' + (r.ruc || 'sin RUC');
      // An annulled receipt was never paid: there is nothing to declare.
      if (r.anulado) return;
      if (r.importe_error) { plameUnreadable.push(name + ': ' + r.importe_error); return; }
      var it = plameItem(r.ruc, r.nombre, r.serie, r.numero, r.fecha, r.moneda, '');
      it.monto_total = Math.abs(Number(r.renta_bruta) || 0);
      it.monto_retencion = Math.abs(Number(r.impuesto_renta) || 0);
      out.push(it);
    });
    return out;
  }
  // Both sources, one line per receipt. A receipt on the fee-receipt screen
  // wins over the same receipt in the purchases register: its state and
  // withholding are SUNAT's own listing of fee receipts, which the register
  // does not carry; the register row only lends its exchange rate.
  function plameItems(period) {
    plameUnreadable = [];
    var listed = {}, rateOf = {};
    var rce = rceReceipts(), rxh = rxhReceipts(period, listed);
    rce.forEach(function (it) {
      var key = receiptKey(it.num_doc_proveedor, it.serie, it.numero);
      if (!(key in rateOf)) rateOf[key] = { moneda: String(it.moneda).toUpperCase(), tc: it.tipo_cambio };
    });
    var out = [];
    rxh.forEach(function (it) {
      var key = receiptKey(it.num_doc_proveedor, it.serie, it.numero);
      var reg = rateOf[key];
      if (reg && it.moneda !== 'PEN' && reg.moneda === it.moneda) it.tipo_cambio = reg.tc;
      out.push(it);
    });
    rce.forEach(function (it) { if (!listed[receiptKey(it.num_doc_proveedor, it.serie, it.numero)]) out.push(it); });
    return out.filter(function (it) { return it.num_doc_proveedor && it.monto_total > 0; });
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
        // The server knows where it looked and on which system it runs.
        c.textContent = r.data.message || 'PDT PLAME no detectado. Los archivos .4ta y .ps4 generados se descargarán listos para importar.';
        toastOk('Modo exportación directa activado');
      }
    });
  }
  function generatePlame() {
    var period = digits($('plPeriodo').value) || currentPeriod();
    var items = plameItems(period);
    if (!items.length) { toastErr('No se encontraron Recibos por Honorarios (tipo 02) en la propuesta RCE activa. Cargue primero Compras RCE del período.'); return; }
    showPlameLeftOut(null);
    post('/api/plame/generate', { periodo: period, items: items }).then(function (r) {
      if (r.networkError) { toastErr('Error al generar archivos PLAME'); return; }
      var d = r.data;
      if (!r.ok) { toastErr(d.error || 'Error al generar archivos PLAME'); return; }
      // The receipts as the files declare them: amounts in soles.
      var declared = Array.isArray(d.recibos) ? d.recibos : [];
      fill('plTable', declared.map(function (x) {
        var it = items[x.fila - 1] || {};
        return row([it.num_doc_proveedor, it.nombre_completo, it.serie + '-' + it.numero, it.fecha_emision, it.fecha_pago,
          num$(x.monto_total), num$(x.monto_retencion)]);
      }), PLAME_EMPTY, 7);
      showPlameLeftOut(d);
      var n4 = d.nombre_archivo_4ta || ('0601' + period + '.4ta'), nps = d.nombre_archivo_ps4 || ('0601' + period + '.ps4');
      downloadText(d.contenido_4ta || '', n4);
      setTimeout(function () { downloadText(d.contenido_ps4 || '', nps); }, 400);
      var left = plameLeftOut(d);
      if (left.length) toastErr('Archivos PLAME INCOMPLETOS: ' + declared.length + ' de ' + (declared.length + left.length) + ' recibos declarados');
      else toastOk('Archivos PLAME (' + n4 + ' y ' + nps + ') generados');
    });
  }
  // Receipts in another currency without a usable rate, and those whose
  // amount does not read, stay out of the files and are named beside them
  // until the next build.
  function plameLeftOut(d) { return plameUnreadable.concat(Array.isArray(d.omitidos) ? d.omitidos : []); }
  function showPlameLeftOut(d) {
    var left = d ? plameLeftOut(d) : [];
    var kept = d && Array.isArray(d.recibos) ? d.recibos.length : 0;
    Kit.showRefused($('plRefused'), { kept: kept, total: kept + left.length, noun: 'recibos', refused: left });
  }
  function buildPlame() {
    Kit.fill($('viewPlame'), head('PDT PLAME 0601 — Prestadores de 4ta Categoría'),
      el('div', { class: 'books-callout', id: 'plStatus', text: 'Verificando presencia de PDT PLAME en el sistema…' }),
      el('div', { class: 'books-form' }, field('plPeriodo', 'Periodo PLAME (AAAAMM)', { maxlength: 7 }),
        select('plOrigen', 'Origen de Datos', [['Recibos por Honorarios de Compras SIRE'], ['Carga manual / Muestra']])),
      el('div', { class: 'module-actions' }, button('btnPlameLaunch', 'Verificar instalación PDT', '', checkPlame),
        button('btnPlGenerate', 'Generar Archivos .4ta y .ps4 (PLAME)', 'btn-primary', generatePlame)),
      el('div', { id: 'plRefused', hidden: true }),
      table('plTable', ['Doc. Identidad', 'Apellidos y Nombres', 'N° Recibo', 'Fecha Emisión', 'Fecha Pago', 'Monto Total', 'Retención 8%']));
    fill('plTable', [], PLAME_EMPTY, 7);
  }

  function start() {
    if (!$('viewNoDomiciliados')) return;
    buildNoDom();
    Kit.onTaxFacts(renderNoDom);
    buildDiario();
    buildKardex();
    buildPlame();
    var H = window.QuorvaneMacroHydrators = window.QuorvaneMacroHydrators || {};
    H.renderDiarioResult = function (p) { lastDiario = p; renderDiarioResult(p); };
    H.renderKardexResult = renderKardexResult;
    window.QuorvaneBooks = { utilizacion: utilizacion };
    window.addEventListener('quorvane:company-screens-cleared', resetCompanyScreens);
  }
  Kit.onReady(start);
})();
