// Screen "Recibos por Honorarios (RxH)": lists the active company's issued
// or received fee receipts for a month or a date range, from SUNAT's SOL
// site, a file, pasted text or manual entry; downloads their XML and PDF
// through the download engine, reads their concepts and exports the list.
// Its state lives in memory only.
(function () {
  'use strict';
  var App = window.QuorvaneApp, Kit = window.QuorvaneKit, el = Kit.el, $ = Kit.$, text = Kit.text;
  var MONTHS = Kit.MONTHS;
  var MAX_RANGE = 500;

  var state = {
    modo: 'RECIBIDOS',
    queryMode: 'PERIODO',
    periodo: '',
    items: [],
    totals: [],
    selection: {},
    existing: {},
    rowErrors: {},
    pendingFile: null,
    batchId: '',
    searching: false,
    concepts: false,
    downloading: false,
    follow: null,
  };

  var pad2 = Kit.pad2, readAnswer = Kit.readAnswer, accepted = Kit.accepted, answerError = Kit.answerError;
  function company() { return App.getActiveCompany ? App.getActiveCompany() : null; }
  function todayISO() { return Kit.localDay(new Date()); }
  function thisMonth() { return Kit.localPeriod(new Date()); }
  function startPeriod() {
    var g = $('globalAccountingMonth');
    var digits = g ? String(g.value || g.textContent || '').replace(/\D/g, '') : '';
    return digits.length === 6 ? digits : thisMonth();
  }
  function notify(kind, title, msg) {
    var fn = App['notify' + kind];
    return fn ? fn(title, msg) : Promise.resolve();
  }

  // The period of every request: the range's month, else the selectors.
  function currentPeriodo() {
    if (state.queryMode === 'RANGO') {
      var m = /^(\d{4})-(\d{2})-\d{2}$/.exec($('rxhFechaInicio').value);
      if (m) return m[1] + m[2];
    }
    var y = $('rxhAnio').value, mo = $('rxhMes').value;
    if (y && mo) { state.periodo = y + mo; return state.periodo; }
    return state.periodo;
  }

  function rangeFromMonth() {
    var p = currentPeriodo();
    var y = +p.slice(0, 4), m = +p.slice(4, 6);
    var last = new Date(y, m, 0).getDate();
    var first = y + '-' + pad2(m) + '-01';
    var end = y + '-' + pad2(m) + '-' + pad2(last);
    var today = todayISO();
    if (p === thisMonth() && today < end) end = today;
    $('rxhFechaInicio').value = first;
    $('rxhFechaFin').value = end;
  }

  function fillSelectors() {
    var years = $('rxhAnio'), months = $('rxhMes');
    if (!years.options.length) {
      for (var y = new Date().getFullYear() + 1; y >= 2018; y--) years.appendChild(el('option', { value: String(y), text: String(y) }));
      MONTHS.forEach(function (name, i) { months.appendChild(el('option', { value: pad2(i + 1), text: pad2(i + 1) + ' - ' + name })); });
    }
    if (!state.periodo) state.periodo = startPeriod();
    years.value = state.periodo.slice(0, 4);
    months.value = state.periodo.slice(4, 6);
    if (state.queryMode === 'PERIODO') rangeFromMonth();
  }

  function writeCompanyLine() {
    var comp = company();
    $('rxhCompanyLine').textContent = comp
      ? 'Empresa: ' + (comp.ruc || '') + ' · ' + (comp.razon_social || 'Empresa activa') + ' · Consulta directa en SUNAT SOL'
      : 'Selecciona una empresa con Clave SOL configurada';
  }

  // ---- rows ----

  function rowId(c) {
    return [text(c.ruc), text(c.tipo) || '02', text(c.serie), text(c.numero)].join('-');
  }
  // The currency code of a receipt's currency as SUNAT or a workbook writes
  // it ("PEN", "SOLES", "USD", "DÓLARES", "dolares"), read without accents
  // or case.
  var LABELS = { PEN: 'SOLES', USD: 'DÓLARES', EUR: 'EUROS' };
  function currencyCode(m) {
    var t = text(m).normalize('NFD').replace(/[\u0300-\u036f]/g, '').trim().toUpperCase();
    if (!t || t === 'PEN' || t.indexOf('SOL') >= 0) return 'PEN';
    if (t === 'USD' || t.indexOf('DOLAR') >= 0) return 'USD';
    if (t === 'EUR' || t.indexOf('EURO') >= 0) return 'EUR';
    return t;
  }
  function monedaLabel(m) { var c = currencyCode(m); return LABELS[c] || c; }
  function isAnulado(estado) {
    var e = text(estado).toUpperCase();
    return /ANULAD|REVERTID/.test(e) && e.indexOf('NO ANULA') < 0;
  }
  function completeVoucher(c) {
    var comp = company();
    c = Object.assign({}, c);
    c.tipo = c.tipo || '02';
    c.sheet_name = 'rxh';
    c.libro = state.modo === 'EMITIDOS' ? '1' : '2';
    if (comp) {
      c.empresa_ruc = comp.ruc || c.empresa_ruc;
      c.empresa_razon_social = comp.razon_social || c.empresa_razon_social;
      if (state.modo === 'EMITIDOS' && comp.ruc) c.ruc = comp.ruc;
    }
    if (!c.periodo) c.periodo = currentPeriodo();
    c.id = rowId(c);
    return c;
  }
  // What a list says of a receipt besides its voucher row: SUNAT's listing
  // gives them all, a pasted line none (then the receipt counts as valid,
  // without withholding, its net equal to its gross).
  var LISTED = ['estado', 'impuesto_renta', 'renta_neta', 'monto_pendiente'];
  function recordOf(c) {
    var v = completeVoucher(c);
    LISTED.forEach(function (k) { delete v[k]; });
    // Amounts read as the server reads a file's amounts; one that does not
    // read stays null and names the row, never 0.
    var bad = [];
    function amount(value, field, absent) {
      if (value === undefined || value === null) return absent;
      var r = Kit.readRegisterAmount(value, field);
      if (r.error) { bad.push(r.error); return null; }
      return r.value;
    }
    var bruta = amount(v.monto, 'Renta bruta', 0);
    var rec = {
      id: v.id, fecha_emision: text(v.fecha_emision), periodo: v.periodo || currentPeriodo(), tipo_documento: v.tipo || '02',
      serie: text(v.serie), numero: text(v.numero), estado: c.estado !== undefined ? text(c.estado) : 'NO ANULADO', tipo_identificacion: 'RUC',
      numero_identificacion: text(v.ruc), nombre: text(v.razon_social) || (state.modo === 'EMITIDOS' ? 'Recibo emitido' : 'Prestador 4ta'),
      moneda: monedaLabel(v.moneda), renta_bruta: bruta, impuesto_renta: amount(c.impuesto_renta, 'Impuesto a la renta', 0),
      renta_neta: amount(c.renta_neta, 'Renta neta', bruta), monto_pendiente: amount(c.monto_pendiente, 'Monto pendiente', 0),
      descripcion: '', observacion: '', comprobante: v,
    };
    if (bad.length) rec.importe_error = bad.join(' · ');
    return rec;
  }
  // A search row whose amount SUNAT's listing gave unreadable comes as null.
  var AMOUNTS = ['renta_bruta', 'impuesto_renta', 'renta_neta', 'monto_pendiente'];
  function markUnreadable(rec) {
    var bad = AMOUNTS.filter(function (k) { return rec[k] === null; });
    if (bad.length) rec.importe_error = 'Importe ilegible en el listado de SUNAT: ' + bad.join(', ');
    return rec;
  }

  // Merges rows into the list; returns how many were new.
  function mergeRows(rows, fromSearch) {
    var added = 0;
    var index = {};
    state.items.forEach(function (r, i) { index[r.id] = i; });
    (rows || []).forEach(function (row) {
      var rec = fromSearch ? markUnreadable(row) : recordOf(row);
      rec.comprobante = completeVoucher(rec.comprobante || {});
      if (!rec.comprobante.ruc || !rec.comprobante.serie || !rec.comprobante.numero) return;
      rec.id = rec.comprobante.id;
      if (index[rec.id] !== undefined) state.items[index[rec.id]] = rec;
      else { index[rec.id] = state.items.length; state.items.push(rec); added++; }
      state.selection[rec.id] = true;
    });
    return added;
  }

  function localTotals() {
    var groups = [], by = {};
    state.items.forEach(function (r) {
      var estado = text(r.estado || 'NO ANULADO').toUpperCase();
      if (estado.indexOf('NO ANULA') < 0) return;
      // Left out and said so under the totals: its amount is not known.
      if (r.importe_error) return;
      var code = currencyCode(r.moneda);
      var key = monedaLabel(code);
      if (!by[key]) {
        by[key] = { moneda: key, simbolo: Kit.currencySymbol(code), cantidad: 0,
          renta_bruta: 0, impuesto_renta: 0, renta_neta: 0, monto_pendiente: 0 };
        groups.push(by[key]);
      }
      var t = by[key];
      t.cantidad++;
      t.renta_bruta += +r.renta_bruta || 0;
      t.impuesto_renta += +r.impuesto_renta || 0;
      t.renta_neta += +r.renta_neta || 0;
      t.monto_pendiente += +r.monto_pendiente || 0;
    });
    state.totals = groups;
  }

  // ---- drawing ----

  var money = Kit.formatAmount;
  function busy() { return state.searching || state.concepts || state.downloading; }
  function targets() {
    var sel = state.items.filter(function (r) { return state.selection[r.id]; });
    return sel.length ? sel : state.items.slice();
  }

  function fileCell(rec, kind) {
    var ex = state.existing[rec.id] || {};
    var path = kind === 'XML' ? ex.xml_path : ex.pdf_path;
    var has = kind === 'XML' ? ex.has_xml : ex.has_pdf;
    if (has && path) return el('button', { type: 'button', class: 'btn btn-sm', text: 'Ver ' + kind, onclick: function () { viewFile(path, kind); } });
    var err = state.rowErrors[rec.id + '|' + kind];
    return el('button', {
      type: 'button', class: 'btn btn-sm' + (err ? ' btn-danger' : ''), text: err ? 'Reintentar ' + kind : kind,
      title: err || null, disabled: state.downloading, onclick: function () { downloadOne(rec, kind); },
    });
  }

  function render() {
    var body = $('rxhBody');
    body.textContent = '';
    if (!state.items.length) {
      body.appendChild(el('tr', { class: 'empty-row' }, el('td', { colspan: '13' },
        'Elige el período o rango de fechas y haz clic en ', el('b', { text: 'Buscar en SUNAT' }), ' para consultar tus Recibos por Honorarios.')));
    }
    state.items.forEach(function (rec) {
      var code = currencyCode(rec.moneda);
      var estado = rec.estado || 'NO ANULADO';
      var concept = rec.descripcion ? rec.descripcion + (rec.observacion ? ' (' + rec.observacion + ')' : '') : '—';
      var box = el('input', { type: 'checkbox', 'aria-label': 'Seleccionar ' + rec.serie + '-' + rec.numero, onchange: function (e) {
        if (e.target.checked) state.selection[rec.id] = true; else delete state.selection[rec.id];
        renderSummary();
      } });
      box.checked = !!state.selection[rec.id];
      body.appendChild(el('tr', { class: state.selection[rec.id] ? 'selected' : null, dataset: { id: rec.id } },
        el('td', { class: 'col-check' }, box),
        el('td', { text: text(rec.fecha_emision) }),
        el('td', {}, el('b', { text: text(rec.serie) + '-' + text(rec.numero) })),
        el('td', { class: isAnulado(estado) ? 'anulado' : null, text: estado }),
        el('td', { text: text(rec.numero_identificacion) || text(rec.comprobante && rec.comprobante.ruc) }),
        el('td', { text: text(rec.nombre) }),
        el('td', { text: code }),
        amountCell(rec, rec.renta_bruta),
        amountCell(rec, rec.impuesto_renta),
        amountCell(rec, rec.renta_neta),
        el('td', { class: 'rxh-concept', title: concept, text: concept }),
        el('td', {}, fileCell(rec, 'PDF')),
        el('td', {}, fileCell(rec, 'XML'))));
    });
    renderSummary();
    renderTotals();
  }

  function amountCell(rec, v) {
    if (v === null || v === undefined) return el('td', { class: 'num rxh-ilegible', title: rec.importe_error || null, text: 'ilegible' });
    return el('td', { class: 'num', text: money(v) });
  }
  function unreadableRows() {
    return state.items.filter(function (r) { return r.importe_error; }).map(function (r) {
      return r.serie + '-' + r.numero + ' de ' + (text(r.numero_identificacion) || text(r.comprobante && r.comprobante.ruc)) + ': ' + r.importe_error;
    });
  }

  function renderSummary() {
    var total = state.items.length;
    var selected = state.items.filter(function (r) { return state.selection[r.id]; }).length;
    var xml = 0, pdf = 0;
    state.items.forEach(function (r) { var ex = state.existing[r.id] || {}; if (ex.has_xml) xml++; if (ex.has_pdf) pdf++; });
    var selInfo = selected > 0 && selected < total ? ' (' + selected + ' sel.)' : '';
    $('rxhSummary').textContent = total + ' registro' + (total === 1 ? '' : 's') + selInfo + ' · ' + xml + ' XML · ' + pdf + ' PDF en disco';
    var all = $('rxhSelectAll');
    all.checked = total > 0 && selected === total;
    all.indeterminate = selected > 0 && selected < total;
    var idle = total > 0 && !busy();
    ['btnRxhPdf', 'btnRxhXml', 'btnRxhAmbos', 'btnRxhConceptos', 'btnRxhLimpiar', 'btnRxhExcel'].forEach(function (id) { $(id).disabled = !idle; });
    $('btnRxhZip').disabled = !(company() && (xml + pdf) > 0);
  }

  function renderTotals() {
    var box = $('rxhTotals');
    box.textContent = '';
    var unreadable = unreadableRows();
    if (!state.items.length || (!state.totals.length && !unreadable.length)) { box.hidden = true; return; }
    box.hidden = false;
    state.totals.forEach(function (t) {
      var s = t.simbolo || 'S/';
      box.appendChild(el('div', { class: 'rxh-total' },
        el('b', { text: t.moneda + ' (' + t.cantidad + ' vig.)' }),
        ' Bruta: ' + s + ' ' + money(t.renta_bruta) + ' · Imp. Renta: ' + s + ' ' + money(t.impuesto_renta) + ' · Neta: ' + s + ' ' + money(t.renta_neta)));
    });
    if (unreadable.length) {
      box.appendChild(el('div', { class: 'rxh-total rxh-ilegible' },
        unreadable.length + ' recibo(s) con importe ilegible fuera de los totales: ' + unreadable.join(' · ')));
    }
  }

  function showWarnings(list) {
    var box = $('rxhWarnings');
    box.textContent = (list || []).map(function (w) { return '• ' + w; }).join('\n');
    box.hidden = !(list && list.length);
  }

  function clearList() {
    state.items = [];
    state.totals = [];
    state.selection = {};
    state.existing = {};
    state.rowErrors = {};
    showWarnings([]);
    $('rxhProgress').hidden = true;
    render();
  }

  // ---- requests ----

  // Every answer read defensively: one that is not JSON is a failure.
  var postJSON = Kit.sendJSON;
  function refreshExisting() {
    if (!state.items.length || !company()) return Promise.resolve();
    return postJSON('/api/rxh/check-existing', { items: state.items.map(function (r) { return completeVoucher(r.comprobante); }) })
      .then(function (r) { if (accepted(r) && r.data.existing_files) state.existing = r.data.existing_files; }, function () {})
      .then(render);
  }

  function search() {
    if (!company()) return notify('Warning', 'Empresa requerida', 'Selecciona una empresa activa con Clave SOL antes de buscar en SUNAT.');
    var body = { modo: state.modo, periodo: currentPeriodo() };
    if (state.queryMode === 'RANGO') {
      if (!$('rxhFechaInicio').value || !$('rxhFechaFin').value) return notify('Warning', 'Rango incompleto', 'Selecciona fecha inicial y fecha final.');
      body.fecha_inicio = $('rxhFechaInicio').value;
      body.fecha_fin = $('rxhFechaFin').value;
    }
    var btn = $('btnRxhBuscar');
    state.searching = true;
    btn.disabled = true;
    btn.textContent = 'Consultando SUNAT…';
    showWarnings([]);
    renderSummary();
    return postJSON('/api/rxh/search', body).then(function (r) {
      if (!accepted(r)) return notify('Error', 'Error consultando RxH en SUNAT', answerError(r, 'No se pudo consultar RxH en SUNAT SOL'));
      state.items = [];
      state.selection = {};
      state.rowErrors = {};
      state.existing = r.data.existing_files || {};
      mergeRows(r.data.items || [], true);
      showWarnings(r.data.advertencias || []);
      localTotals();
      if (r.data.totales && r.data.totales.length) state.totals = r.data.totales;
      render();
      if (!r.data.total) return notify('Info', 'Sin resultados', 'No se encontraron recibos (' + state.modo.toLowerCase() + ') en el rango consultado.');
      return notify('Success', 'Consulta SUNAT completada', 'Se encontraron ' + r.data.total + ' recibo(s) por honorarios.');
    }, function () {
      return notify('Error', 'Error consultando RxH en SUNAT', 'No se pudo consultar RxH en SUNAT SOL');
    }).finally(function () {
      state.searching = false;
      btn.disabled = false;
      btn.textContent = 'Buscar en SUNAT';
      renderSummary();
    });
  }

  function afterImport(r, title, successTitle, successText) {
    if (!accepted(r)) return notify('Error', title, answerError(r, title === 'Error al importar RxH' ? 'No se pudo procesar el archivo' : 'No se pudo interpretar el texto'));
    showWarnings(r.data.advertencias || []);
    var added = mergeRows(r.data.items || [], false);
    Object.assign(state.existing, r.data.existing_files || {});
    localTotals();
    render();
    return notify('Success', successTitle, successText(r.data, added));
  }

  function importFile() {
    if (!company()) return notify('Warning', 'Empresa requerida', 'Selecciona una empresa activa antes de cargar el archivo.');
    if (!state.pendingFile) return notify('Warning', 'Archivo requerido', 'Selecciona primero un TXT, CSV o Excel de RxH.');
    var form = new FormData();
    form.append('file', state.pendingFile);
    form.append('modo', state.modo);
    form.append('periodo', currentPeriodo());
    var btn = $('btnRxhCargar');
    btn.disabled = true;
    return postJSON('/api/rxh/import', form).then(function (r) {
      return afterImport(r, 'Error al importar RxH', 'Listado RxH cargado', function (d, added) { return d.total + ' recibos procesados (' + added + ' nuevos en la lista).'; });
    }, function () {
      return notify('Error', 'Error al importar RxH', 'No se pudo procesar el archivo');
    }).finally(function () { btn.disabled = !state.pendingFile; });
  }

  function importText() {
    if (!company()) return notify('Warning', 'Empresa requerida', 'Selecciona una empresa activa antes de procesar recibos.');
    var texto = $('rxhTexto').value;
    if (!texto.trim()) return notify('Warning', 'Texto vacío', 'Pega al menos un recibo (ej. 10445566778|E001-123).');
    return postJSON('/api/rxh/import', { texto: texto, modo: state.modo, periodo: currentPeriodo() }).then(function (r) {
      return afterImport(r, 'Error procesando texto', 'Recibos agregados', function (d, added) { return d.total + ' recibos procesados (' + added + ' nuevos).'; });
    }, function () {
      return notify('Error', 'Error procesando texto', 'No se pudo interpretar el texto');
    });
  }

  function addManual() {
    var comp = company();
    if (!comp) return notify('Warning', 'Empresa requerida', 'Selecciona una empresa activa antes de agregar recibos.');
    var ruc = state.modo === 'EMITIDOS' ? text(comp.ruc) : $('rxhManualRuc').value.replace(/\D/g, '');
    if (!Kit.isRUC(ruc)) return notify('Warning', 'RUC inválido', 'Ingresa un RUC emisor de 11 dígitos.');
    var serie = $('rxhManualSerie').value.trim().toUpperCase();
    if (!serie) return notify('Warning', 'Serie requerida', 'Ingresa la serie del recibo (ej. E001).');
    var raw = $('rxhManualNumero').value.trim();
    var numbers = [];
    var range = /^(\d{1,10})\s*-\s*(\d{1,10})$/.exec(raw);
    if (range) {
      var a = +range[1], b = +range[2];
      if (b < a || b - a + 1 > MAX_RANGE) return notify('Warning', 'Rango inválido', 'El rango debe tener hasta 500 números consecutivos.');
      for (var n = a; n <= b; n++) numbers.push(String(n));
    } else if (/^\d{1,12}$/.test(raw)) {
      numbers.push(raw.replace(/^0+(?=\d)/, ''));
    } else {
      return notify('Warning', 'Número inválido', 'Ingresa un número (ej. 123) o un rango (ej. 1-20).');
    }
    var f = /^(\d{4})-(\d{2})-(\d{2})$/.exec($('rxhManualFecha').value);
    var fecha = f ? f[3] + '/' + f[2] + '/' + f[1] : '';
    // The amount is read as every typed amount is ("1.500,00" and
    // "1,500.00" alike) and kept as "1500.00"; a receipt carries no
    // negative amount.
    var read = Kit.readAmount($('rxhManualMonto').value, 'Monto');
    if (read.error || read.cents < 0 || read.cents > 99999999999999) {
      return notify('Warning', 'Monto inválido', read.error || 'Ingresa un monto entre 0 y 999,999,999,999.99 con hasta dos decimales (ej. 1500.00).');
    }
    var monto = $('rxhManualMonto').value.trim() ? Kit.centsPlain(read.cents) : '';
    var rows = numbers.map(function (num) {
      return { id: ruc + '-02-' + serie + '-' + num, ruc: ruc, tipo: '02', serie: serie, numero: num,
        libro: state.modo === 'EMITIDOS' ? '1' : '2', periodo: currentPeriodo(), empresa_ruc: comp.ruc,
        empresa_razon_social: comp.razon_social, fecha_emision: fecha, monto: monto, moneda: monto ? 'PEN' : '', sheet_name: 'rxh' };
    });
    mergeRows(rows, false);
    localTotals();
    $('rxhManualNumero').value = '';
    render();
    return refreshExisting();
  }

  function readConcepts() {
    if (!company()) return notify('Warning', 'Empresa requerida', 'Selecciona una empresa activa.');
    if (!state.items.length) return notify('Warning', 'Sin recibos', 'Primero busca o carga recibos por honorarios.');
    var list = targets();
    var btn = $('btnRxhConceptos');
    state.concepts = true;
    btn.textContent = 'Leyendo conceptos…';
    renderSummary();
    return postJSON('/api/rxh/concepts', { items: list.map(function (r) { return completeVoucher(r.comprobante); }) }).then(function (r) {
      if (!accepted(r)) return notify('Error', 'Error obteniendo conceptos', answerError(r, 'No se pudieron obtener los conceptos'));
      var concepts = r.data.concepts || {};
      state.items.forEach(function (rec) {
        var c = concepts[rec.id];
        if (!c) return;
        if (c.descripcion) rec.descripcion = c.descripcion;
        if (c.observacion) rec.observacion = c.observacion;
        if (c.xml_path) state.existing[rec.id] = Object.assign({}, state.existing[rec.id], { has_xml: true, xml_path: c.xml_path });
      });
      render();
      return notify('Success', 'Conceptos actualizados', Number(r.data.ok_xml || 0) + ' desde XML, ' + Number(r.data.ok_api || 0) + ' desde API.');
    }, function () {
      return notify('Error', 'Error obteniendo conceptos', 'No se pudieron obtener los conceptos');
    }).finally(function () {
      state.concepts = false;
      btn.textContent = 'Obtener conceptos';
      renderSummary();
    });
  }

  // ---- downloads ----

  function viewFile(path, kind) {
    if (App.openFilePreview && App.openFilePreview !== undefined) {
      try { return App.openFilePreview(path, kind); } catch (e) { /* falls back */ }
    }
    window.open('/api/files/view?path=' + encodeURIComponent(path), '_blank', 'noopener');
  }

  function stopFollowing() {
    if (state.follow) { state.follow.stop(); state.follow = null; }
  }

  function setProgress(msg, done, total, pct, stats) {
    $('rxhProgress').hidden = false;
    $('btnRxhCancelar').hidden = !state.downloading;
    $('rxhProgressMsg').textContent = msg;
    $('rxhProgressCount').textContent = done + ' / ' + total + ' (' + pct + '%)';
    $('rxhProgressBar').style.width = pct + '%';
    $('rxhProgressStats').textContent = stats || '';
  }

  function applyStatus(status) {
    if (!status || !state.downloading || status.batch_id !== state.batchId) return;
    var done = Number(status.procesados || 0), total = Number(status.total_items || 0);
    var pct = total > 0 ? Math.min(100, Math.round(done / total * 100)) : Math.round(Number(status.porcentaje || 0));
    setProgress(status.mensaje || 'Procesando…', done, total, pct,
      'Exitosos: ' + Number(status.exitosos || 0) + ' · Errores: ' + Number(status.errores || 0));
    (status.resultados || []).forEach(function (res) {
      var c = res.comprobante || {};
      var id = c.id || rowId(c);
      if (res.exito && res.ruta_local) {
        var patch = res.tipo === 'PDF' ? { has_pdf: true, pdf_path: res.ruta_local } : { has_xml: true, xml_path: res.ruta_local };
        state.existing[id] = Object.assign({}, state.existing[id], patch);
        delete state.rowErrors[id + '|' + res.tipo];
      } else if (res.error) {
        state.rowErrors[id + '|' + res.tipo] = res.error;
      }
    });
    if (status.estado === 'iniciando' || status.estado === 'procesando') { render(); return; }
    stopFollowing();
    state.downloading = false;
    App.work.downloadRunning = false;
    $('btnRxhCancelar').hidden = true;
    refreshExisting();
    if (status.estado === 'completado') notify('Success', 'Descarga RxH completada', (status.exitosos || 0) + ' archivo(s) descargados en RxH/' + currentPeriodo() + '.');
    else if (status.estado === 'detenido') notify('Warning', 'Descarga RxH detenida', status.mensaje || 'El lote fue cancelado.');
    else notify('Error', 'Descarga RxH finalizada con errores', status.mensaje || 'Revisa el detalle por fila.');
  }

  // The batch's statuses from the event stream, or polled when it fails.
  function follow() {
    state.follow = Kit.followDownloadBatch(1500, function (snap) {
      if (!state.downloading) return stopFollowing();
      applyStatus(snap.status);
    });
  }

  function startBatch(tipos) {
    var comp = company();
    if (!comp) return notify('Warning', 'Empresa requerida', 'Selecciona una empresa activa para descargar.');
    var list = targets().map(function (r) { return completeVoucher(r.comprobante); });
    if (!list.length) return notify('Warning', 'Sin recibos', 'Consulta en SUNAT o carga al menos un recibo por honorarios.');
    state.rowErrors = {};
    state.downloading = true;
    App.work.downloadRunning = true;
    setProgress('Conectando con SUNAT API CPE…', 0, list.length * tipos.length, 0, '');
    render();
    var body = { comprobantes: list, tipos: tipos, owner_ruc: comp.ruc, continue_on_sunat_outage: false };
    var end = function () { state.downloading = false; App.work.downloadRunning = false; $('rxhProgress').hidden = true; render(); };
    var attempt = function (first) {
      return postJSON('/api/download/start', body).then(function (r) {
        if (r.status === 503 && r.data.code === 'SUNAT_UNAVAILABLE' && first) {
          $('rxhProgress').hidden = true;
          var ask = App.notifyConfirm
            ? App.notifyConfirm('SUNAT no respondió al sondeo inicial', (r.data.detail || 'Servicio lento o intermitente.') + '\n¿Deseas continuar de todos modos?')
            : Promise.resolve(window.confirm('SUNAT no respondió al sondeo inicial. ¿Deseas continuar de todos modos?'));
          return ask.then(function (ok) {
            if (!ok) { end(); return; }
            body.continue_on_sunat_outage = true;
            $('rxhProgress').hidden = false;
            return attempt(false);
          });
        }
        if (!accepted(r) || !r.data.batch_id) { end(); return notify('Error', 'Error de descarga RxH', answerError(r, 'No se pudo iniciar la descarga')); }
        state.batchId = r.data.batch_id;
        follow();
      }, function () { end(); return notify('Error', 'Error de descarga RxH', 'No se pudo iniciar la descarga'); });
    };
    return attempt(true);
  }

  function downloadOne(rec, tipo) {
    var c = completeVoucher(rec.comprobante);
    return postJSON('/api/download/item', { comprobante: c, tipo: tipo }).then(function (r) {
      if (accepted(r) && r.data.result) {
        var patch = tipo === 'PDF' ? { has_pdf: true, pdf_path: r.data.result.ruta_local } : { has_xml: true, xml_path: r.data.result.ruta_local };
        state.existing[rec.id] = Object.assign({}, state.existing[rec.id], patch);
        delete state.rowErrors[rec.id + '|' + tipo];
        render();
        return notify('Success', tipo + ' descargado', rec.serie + '-' + rec.numero + ' guardado en RxH.');
      }
      state.rowErrors[rec.id + '|' + tipo] = answerError(r, 'No se pudo descargar ' + tipo);
      render();
      return notify('Error', 'Error descargando ' + tipo, answerError(r, 'No se pudo descargar ' + tipo));
    });
  }

  function exportExcel() {
    if (!state.items.length) return notify('Warning', 'Sin datos', 'No hay recibos cargados para exportar.');
    var unreadable = unreadableRows();
    if (unreadable.length) return notify('Error', 'Importes ilegibles', 'Corrige estos recibos antes de exportar: ' + unreadable.join(' · '));
    var btn = $('btnRxhExcel');
    btn.disabled = true;
    return App.apiFetch('/api/rxh/export-excel', { method: 'POST', body: { modo: state.modo, periodo: currentPeriodo(), items: state.items } }).then(function (res) {
      if (!res.ok) return readAnswer(res).then(function (r) { return notify('Error', 'Error exportando Excel', answerError(r, 'No se pudo generar el Excel')); });
      var name = Kit.dispositionName(res.headers.get('Content-Disposition'), 'RECIBOS_HONORARIOS_' + currentPeriodo() + '.xlsx');
      return res.blob().then(function (blob) {
        Kit.saveBlob(blob, name);
        return notify('Success', 'Excel generado', name);
      });
    }, function () {
      return notify('Error', 'Error exportando Excel', 'No se pudo generar el Excel');
    }).finally(function () { renderSummary(); });
  }

  // ---- controls ----

  function setFile(file) {
    state.pendingFile = file || null;
    $('rxhDropText').textContent = file ? 'Archivo seleccionado: ' + file.name : 'Arrastra aquí el archivo o';
    $('btnRxhCargar').disabled = !file;
  }

  function setMode(modo) {
    if (modo === state.modo) return;
    state.modo = modo;
    $('rxhManualRucBox').hidden = modo === 'EMITIDOS';
    $('rxhTextoHint').textContent = modo === 'EMITIDOS' ? 'Un recibo por línea: E001-123' : 'Un recibo por línea: RUC|E001-123';
    clearList();
  }

  // The screen's markup, built once while the scripts load, before any
  // script's start looks up its elements.
  function buildView() {
    Kit.fill($('viewRxh'),
      el('div', { class: 'module-head' },
        el('h1', { class: 'module-title', text: 'Recibos por Honorarios (RxH)' }),
        el('p', { class: 'muted', id: 'rxhCompanyLine', text: 'Selecciona una empresa con Clave SOL configurada' })),
      el('div', { class: 'rxh-controls' },
        el('div', null,
          el('label', { class: 'field-label', for: 'rxhModo', text: 'Consulta' }),
          el('select', { id: 'rxhModo', class: 'input' },
            el('option', { value: 'RECIBIDOS', text: 'Recibidos (de terceros)' }),
            el('option', { value: 'EMITIDOS', text: 'Emitidos (por la empresa)' }))),
        el('div', null,
          el('label', { class: 'field-label', for: 'rxhQueryMode', text: 'Buscar por' }),
          el('select', { id: 'rxhQueryMode', class: 'input' },
            el('option', { value: 'PERIODO', text: 'Período' }),
            el('option', { value: 'RANGO', text: 'Rango de fechas' }))),
        el('div', { class: 'rxh-period' },
          el('label', { class: 'field-label', for: 'rxhMes', text: 'Período' }),
          el('div', { class: 'input-group' },
            el('select', { id: 'rxhMes', class: 'input' }),
            el('select', { id: 'rxhAnio', class: 'input' }))),
        el('div', { class: 'rxh-range', id: 'rxhRange', hidden: true },
          el('label', { class: 'field-label', for: 'rxhFechaInicio', text: 'Rango' }),
          el('div', { class: 'input-group' },
            el('input', { type: 'date', id: 'rxhFechaInicio', class: 'input' }),
            el('input', { type: 'date', id: 'rxhFechaFin', class: 'input' }))),
        el('div', { class: 'rxh-actions' },
          el('button', { type: 'button', id: 'btnRxhBuscar', class: 'btn btn-primary', text: 'Buscar en SUNAT' }),
          el('button', { type: 'button', id: 'btnRxhImportToggle', class: 'btn', text: 'Importar TXT / Excel / Manual ▾' }))),
      el('div', { id: 'rxhImportPanel', class: 'rxh-import', hidden: true },
        el('div', { class: 'step-tabs' },
          el('button', { type: 'button', class: 'step-tab active', id: 'rxhTabArchivo', text: 'Importar TXT / CSV SUNAT SOL o Excel' }),
          el('button', { type: 'button', class: 'step-tab', id: 'rxhTabManual', text: 'Agregar manual o pegar lista' }),
          el('button', { type: 'button', class: 'btn btn-sm btn-ghost', id: 'btnRxhPlantilla', text: 'Descargar plantilla Excel' })),
        el('div', { id: 'rxhPaneArchivo' },
          el('div', { id: 'rxhDrop', class: 'drop-card rxh-drop' },
            el('span', { id: 'rxhDropText', text: 'Arrastra aquí el archivo o' }),
            el('button', { type: 'button', id: 'btnRxhElegir', class: 'btn btn-sm', text: 'Seleccionar archivo' }),
            el('input', { type: 'file', id: 'rxhFile', accept: '.txt,.csv,.xlsx,.xlsm', hidden: true })),
          el('button', { type: 'button', id: 'btnRxhCargar', class: 'btn btn-primary', disabled: true, text: 'Cargar listado' })),
        el('div', { id: 'rxhPaneManual', hidden: true },
          el('div', { class: 'rxh-manual' },
            el('div', { id: 'rxhManualRucBox' },
              el('label', { class: 'field-label', for: 'rxhManualRuc', text: 'RUC emisor' }),
              el('input', { id: 'rxhManualRuc', class: 'input', maxlength: '11', inputmode: 'numeric' })),
            el('div', null,
              el('label', { class: 'field-label', for: 'rxhManualSerie', text: 'Serie' }),
              el('input', { id: 'rxhManualSerie', class: 'input', maxlength: '6', value: 'E001' })),
            el('div', null,
              el('label', { class: 'field-label', for: 'rxhManualNumero', text: 'Número o rango' }),
              el('input', { id: 'rxhManualNumero', class: 'input', placeholder: '123 o 1-20' })),
            el('div', null,
              el('label', { class: 'field-label', for: 'rxhManualFecha', text: 'Fecha' }),
              el('input', { type: 'date', id: 'rxhManualFecha', class: 'input' })),
            el('div', null,
              el('label', { class: 'field-label', for: 'rxhManualMonto', text: 'Monto' }),
              el('input', { id: 'rxhManualMonto', class: 'input', inputmode: 'decimal' })),
            el('button', { type: 'button', id: 'btnRxhAgregar', class: 'btn', text: 'Agregar' })),
          el('label', { class: 'field-label', for: 'rxhTexto', text: 'Pegar lista' }),
          el('textarea', { id: 'rxhTexto', class: 'input rxh-text', rows: '4' }),
          el('p', { class: 'muted small', id: 'rxhTextoHint', text: 'Un recibo por línea: RUC|E001-123' }),
          el('button', { type: 'button', id: 'btnRxhProcesarTexto', class: 'btn', text: 'Procesar texto' }))),
      el('div', { id: 'rxhWarnings', class: 'notice rxh-warnings', hidden: true }),
      el('div', { class: 'module-bar rxh-bar' },
        el('span', { id: 'rxhSummary', class: 'table-count', text: '0 registros · 0 XML · 0 PDF en disco' }),
        el('div', { class: 'module-actions' },
          el('button', { type: 'button', id: 'btnRxhPdf', class: 'btn btn-sm', disabled: true, text: 'Descargar PDF' }),
          el('button', { type: 'button', id: 'btnRxhXml', class: 'btn btn-sm', disabled: true, text: 'Descargar XML' }),
          el('button', { type: 'button', id: 'btnRxhAmbos', class: 'btn btn-sm', disabled: true, text: 'Descargar XML y PDF' }),
          el('button', { type: 'button', id: 'btnRxhConceptos', class: 'btn btn-sm', disabled: true, text: 'Obtener conceptos' }),
          el('button', { type: 'button', id: 'btnRxhExcel', class: 'btn btn-sm', disabled: true, text: 'Exportar Excel' }),
          el('button', { type: 'button', id: 'btnRxhZip', class: 'btn btn-sm', disabled: true, text: 'Descargar ZIP' }),
          el('button', { type: 'button', id: 'btnRxhArchivador', class: 'btn btn-sm btn-ghost', text: 'Abrir en Archivador' }),
          el('button', { type: 'button', id: 'btnRxhLimpiar', class: 'btn btn-sm btn-ghost', disabled: true, text: 'Limpiar' }))),
      el('div', { id: 'rxhProgress', class: 'rxh-progress', hidden: true },
        el('div', { class: 'rxh-progress-head' },
          el('span', { id: 'rxhProgressMsg', text: 'Procesando…' }),
          el('span', { id: 'rxhProgressCount' }),
          el('button', { type: 'button', id: 'btnRxhCancelar', class: 'btn btn-sm btn-danger', text: 'Cancelar' })),
        el('div', { class: 'progress' }, el('div', { class: 'progress-bar', id: 'rxhProgressBar' })),
        el('div', { class: 'muted small', id: 'rxhProgressStats' })),
      el('div', { class: 'table-wrap' },
        el('table', { class: 'data-table rxh-table' },
          el('thead', null,
            el('tr', null,
              el('th', { class: 'col-check' },
                el('input', { type: 'checkbox', id: 'rxhSelectAll', 'aria-label': 'Seleccionar todos' })),
              el('th', { text: 'Fecha' }),
              el('th', { text: 'Serie - N°' }),
              el('th', { text: 'Estado' }),
              el('th', { text: 'N° Ident.' }),
              el('th', { text: 'Nombre o Razón Social' }),
              el('th', { text: 'Mon.' }),
              el('th', { class: 'num', text: 'Renta Bruta' }),
              el('th', { class: 'num', text: 'Imp. Renta' }),
              el('th', { class: 'num', text: 'Renta Neta' }),
              el('th', { text: 'Concepto' }),
              el('th', { text: 'PDF' }),
              el('th', { text: 'XML' }))),
          el('tbody', { id: 'rxhBody' }))),
      el('div', { id: 'rxhTotals', class: 'rxh-totals', hidden: true }));
  }

  function start() {
    fillSelectors();
    writeCompanyLine();
    render();
    $('rxhModo').addEventListener('change', function (e) { setMode(e.target.value); });
    $('rxhQueryMode').addEventListener('change', function (e) {
      state.queryMode = e.target.value;
      $('rxhRange').hidden = state.queryMode !== 'RANGO';
      if (state.queryMode === 'PERIODO') rangeFromMonth();
    });
    ['rxhMes', 'rxhAnio'].forEach(function (id) { $(id).addEventListener('change', function () { currentPeriodo(); rangeFromMonth(); }); });
    $('btnRxhBuscar').addEventListener('click', search);
    $('btnRxhImportToggle').addEventListener('click', function () { $('rxhImportPanel').hidden = !$('rxhImportPanel').hidden; });
    $('rxhTabArchivo').addEventListener('click', function () {
      $('rxhPaneArchivo').hidden = false; $('rxhPaneManual').hidden = true;
      $('rxhTabArchivo').classList.add('active'); $('rxhTabManual').classList.remove('active');
    });
    $('rxhTabManual').addEventListener('click', function () {
      $('rxhPaneArchivo').hidden = true; $('rxhPaneManual').hidden = false;
      $('rxhTabManual').classList.add('active'); $('rxhTabArchivo').classList.remove('active');
    });
    $('btnRxhPlantilla').addEventListener('click', function () { window.location.href = '/api/rxh/template?modo=' + encodeURIComponent(state.modo); });
    $('btnRxhElegir').addEventListener('click', function () { $('rxhFile').click(); });
    $('rxhFile').addEventListener('change', function (e) { setFile(e.target.files && e.target.files[0]); });
    var drop = $('rxhDrop');
    drop.addEventListener('dragover', function (e) { e.preventDefault(); drop.classList.add('dragging'); });
    drop.addEventListener('dragleave', function () { drop.classList.remove('dragging'); });
    drop.addEventListener('drop', function (e) {
      e.preventDefault();
      drop.classList.remove('dragging');
      if (e.dataTransfer && e.dataTransfer.files && e.dataTransfer.files[0]) setFile(e.dataTransfer.files[0]);
    });
    $('btnRxhCargar').addEventListener('click', importFile);
    $('btnRxhProcesarTexto').addEventListener('click', importText);
    $('btnRxhAgregar').addEventListener('click', addManual);
    $('btnRxhPdf').addEventListener('click', function () { startBatch(['PDF']); });
    $('btnRxhXml').addEventListener('click', function () { startBatch(['XML']); });
    $('btnRxhAmbos').addEventListener('click', function () { startBatch(['XML', 'PDF']); });
    $('btnRxhConceptos').addEventListener('click', readConcepts);
    $('btnRxhExcel').addEventListener('click', exportExcel);
    $('btnRxhZip').addEventListener('click', function () { window.location.href = '/api/rxh/zip?periodo=' + encodeURIComponent(currentPeriodo()); });
    $('btnRxhArchivador').addEventListener('click', function () { App.openArchiveFiltered('RxH', currentPeriodo()); });
    $('btnRxhLimpiar').addEventListener('click', clearList);
    $('btnRxhCancelar').addEventListener('click', function () { App.apiFetch('/api/download/cancel', { method: 'POST', body: {} }).catch(function () {}); });
    $('rxhSelectAll').addEventListener('change', function (e) {
      state.selection = {};
      if (e.target.checked) state.items.forEach(function (r) { state.selection[r.id] = true; });
      render();
    });
    window.addEventListener('quorvane:view-changed', function (e) { if (e.detail && e.detail.viewId === 'viewRxh') onActivated(); });
    window.addEventListener('quorvane:company-opened', resetForCompany);
    window.addEventListener('quorvane:workspace-reset', resetForCompany);
    window.addEventListener('quorvane:company-screens-cleared', resetForCompany);
  }

  function onActivated() {
    fillSelectors();
    writeCompanyLine();
    refreshExisting();
  }

  // A new active company: the batch being followed is left to the server.
  function resetForCompany() {
    stopFollowing();
    state.searching = state.concepts = state.downloading = false;
    state.batchId = '';
    writeCompanyLine();
    clearList();
  }

  // The received receipts listed here, for the PLAME files: each with its
  // issuer, state, gross fee and income tax withheld in its own currency
  // (a currency code, "PEN" for soles). Issued receipts are the company's
  // own income and are never declared as payments.
  function receivedReceipts() {
    if (state.modo !== 'RECIBIDOS') return [];
    return state.items.map(function (r) {
      return {
        ruc: text(r.comprobante && r.comprobante.ruc) || text(r.numero_identificacion), nombre: text(r.nombre),
        serie: text(r.serie), numero: text(r.numero), fecha: text(r.fecha_emision), periodo: text(r.periodo),
        moneda: currencyCode(r.moneda), anulado: isAnulado(r.estado), importe_error: r.importe_error || '',
        renta_bruta: r.renta_bruta, impuesto_renta: r.impuesto_renta,
      };
    });
  }

  window.QuorvaneRxh = { onActivated: onActivated, resetForCompany: resetForCompany, currentPeriodo: currentPeriodo,
    receivedReceipts: receivedReceipts };

  buildView();
  Kit.onReady(start);
})();
