// Calculators: the tax calculator, detractions, beneficial owners and the
// fuel report. Figures come from the server; the page only formats them.
(function () {
  'use strict';
  var App = window.QuorvaneApp, Kit = window.QuorvaneKit, el = Kit.el, $ = Kit.$;

  var pad2 = Kit.pad2, money = Kit.plainAmount, downloadText = Kit.downloadText;
  function ok(msg) { App.showToast(msg, 'success'); }
  function fail(msg) { App.showToast(msg, 'error'); }
  var post = Kit.sendJSON;
  function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); }
  function emptyRow(body, cols, text) {
    body.appendChild(el('tr', null, el('td', { colspan: String(cols), class: 'muted', text: text })));
  }


  // The global accounting month when it reads as six digits, else the
  // month before the current one.
  function workPeriod() {
    var g = $('globalAccountingMonth');
    var digits = g ? String(g.value || g.textContent || '').replace(/\D/g, '') : '';
    return digits.length === 6 ? digits : Kit.previousPeriod();
  }

  function answerErrors(data, fallback) {
    if (Array.isArray(data.errores) && data.errores.length) return data.errores.join(', ');
    return data.error || fallback;
  }

  // ---- markup helpers: a screen's head, labelled fields, tables ----

  function screenHead(title, summary) {
    return el('div', { class: 'module-head' }, el('h1', { class: 'module-title', text: title }), el('p', { class: 'muted', text: summary }));
  }
  // A label over its control; extra nodes follow the control.
  function labelled(id, label, control, extra) {
    return el('div', null, el('label', { class: 'field-label', for: id, text: label }), control, extra);
  }
  function input(id, attrs) { return el('input', Object.assign({ id: id, class: 'input' }, attrs)); }
  function textInput(id, attrs) { return input(id, Object.assign({ type: 'text', autocomplete: 'off' }, attrs)); }
  // An option is [value, text].
  function select(id, options) {
    return el('select', { id: id, class: 'input' }, options.map(function (o) { return el('option', { value: o[0], text: o[1] }); }));
  }
  var button = Kit.button;
  function actions() { return el('div', { class: 'module-actions' }, Array.prototype.slice.call(arguments)); }
  // A heading is a text, or [text, class].
  function dataTable(bodyId, heads) {
    return el('div', { class: 'table-wrap' }, el('table', { class: 'data-table' },
      el('thead', null, el('tr', null, heads.map(function (h) {
        return Array.isArray(h) ? el('th', { class: h[1], text: h[0] }) : el('th', { text: h });
      }))),
      el('tbody', { id: bodyId })));
  }

  // ---- tax calculator ----

  var FINE_KEYS = { MULTA_178: '178.1', MULTA_176: '176.1' };
  // The reduction schemes of the catalogue, as the option groups read.
  var SCHEMES = {
    R63A2: 'Régimen de gradualidad (Anexo II, R.S. 063-2007/SUNAT)',
    'R63-13A': 'Gradualidad del art. 13-A (R.S. 063-2007/SUNAT)',
    'R07-2025': 'R.S. 000007-2025/SUNAT (ingresos hasta 19 UIT)',
  };
  var TABLES = { I: 'Tabla I (Régimen General y RMT)', II: 'Tabla II (RER)', III: 'Tabla III (Nuevo RUS)' };
  var TABLE_OF_REGIME = { RER: 'II', NRUS: 'III' };
  // The server refuses larger amounts; the page says so before asking.
  var MAX_AMOUNT = 999999999999.99;
  var gradRows = null;
  var gradOptions = {};

  function catalogueRows() {
    if (gradRows) return Promise.resolve(gradRows);
    return App.apiJSON('/api/taxcalc/catalogos').then(function (r) {
      if (!r.ok) return [];
      gradRows = r.data.gradualidades || [];
      return gradRows;
    });
  }

  function percentText(p) { return String(Number(p) || 0) + ' %'; }

  // One option per reduction row of the fine's infraction, bound to the row
  // by its key, scheme and order; the label shows the percent applied.
  function fillGradualidad() {
    var sel = $('tcGradualidad');
    var key = FINE_KEYS[$('tcTributo').value] || '';
    clear(sel);
    gradOptions = {};
    if (!key) {
      sel.appendChild(el('option', { value: '', text: 'No aplica a tributos' }));
      sel.disabled = true;
      return Promise.resolve();
    }
    sel.disabled = false;
    return catalogueRows().then(function (rows) {
      if (FINE_KEYS[$('tcTributo').value] !== key) return;
      clear(sel);
      gradOptions = {};
      var groups = {};
      rows.forEach(function (row, i) {
        if (row.clave_infraccion !== key) return;
        var scheme = row.regimen || '';
        if (!groups[scheme]) groups[scheme] = sel.appendChild(el('optgroup', { label: SCHEMES[scheme] || scheme }));
        var value = 'row-' + i;
        gradOptions[value] = row;
        groups[scheme].appendChild(el('option', { value: value, text: row.escenario + ' (' + percentText(row.rebaja_pct) + ')' }));
      });
      sel.appendChild(el('option', { value: 'SIN_REBAJA', text: 'Sin rebaja (0 %)' }));
    });
  }

  // With a company open its regime decides the table; without one, the
  // table chosen here.
  function showTableChoice() {
    var c = App.getActiveCompany();
    var pick = $('tcTabla');
    var info = $('tcTablaInfo');
    if (c) {
      var regime = c.regimen || 'RMT';
      pick.hidden = true;
      info.hidden = false;
      info.textContent = TABLES[TABLE_OF_REGIME[regime] || 'I'] + ' — ' + App.regimeLong(regime) + ' de la empresa activa';
    } else {
      pick.hidden = false;
      info.hidden = true;
    }
  }

  // Today and the 15th of the previous month, in Peru (UTC-5).
  function tcDefaults() {
    var lima = Kit.limaNow();
    var y = lima.getUTCFullYear(), m = lima.getUTCMonth(); // m: the previous month, 1-based
    if (m === 0) { y--; m = 12; }
    $('tcVencimiento').value = y + '-' + pad2(m) + '-15';
    $('tcPago').value = lima.toISOString().slice(0, 10);
  }

  function liquidate() {
    var read = Kit.readAmount($('tcMonto').value, 'Monto insoluto');
    if (read.error) { fail(read.error); return; }
    var amount = read.value;
    if (!(amount > 0)) { fail('Ingrese un monto insoluto o multa base mayor a cero'); return; }
    if (amount > MAX_AMOUNT) { fail('El monto supera el máximo admitido (S/ 999,999,999,999.99)'); return; }
    var code = $('tcTributo').value;
    var isFine = code.indexOf('MULTA') === 0;
    // A tax debt may be owed in dollars (TIM in foreign currency); a fine
    // is always in soles.
    var moneda = isFine ? 'PEN' : $('tcMoneda').value;
    // A date field holding an impossible day reads empty: neither is ever
    // taken as today, which would show a debt without interest.
    var due = $('tcVencimiento').value;
    var pay = $('tcPago').value;
    if (!due) { fail('Ingrese la fecha de vencimiento'); return; }
    if (!pay) { fail('Ingrese la fecha de pago estimada'); return; }
    var key = isFine ? FINE_KEYS[code] : '';
    var body = {
      tipo_deuda: isFine ? 'MULTA' : 'TRIBUTO',
      codigo: code,
      periodo: due.slice(0, 4) + due.slice(5, 7),
      monto_base: amount,
      moneda: moneda,
      fecha_vencimiento: due + 'T00:00:00.000Z',
      fecha_liquidacion: pay + 'T00:00:00.000Z',
    };
    if (isFine && tileMonth && $('tcTile').value.trim() !== '' && !tileRates()) {
      fail('Ingrese la TILE en % efectiva anual con punto decimal, por ejemplo 2.61');
      return;
    }
    if (isFine) {
      var rates = tileRates();
      if (rates) body.tasas_tile = rates;
    }
    if (key) {
      var row = gradOptions[$('tcGradualidad').value];
      body.clave_infraccion = key;
      body.anio_infraccion = Number(due.slice(0, 4)) || 0;
      // No row: an order no row has, so the fine is not reduced.
      body.orden_gradualidad = row ? row.orden : -1;
      body.regimen_gradualidad = row ? row.regimen : '';
      if (!App.getActiveCompany()) body.tabla = $('tcTabla').value;
    }
    send(body);
  }

  // Fines are in soles: the currency choice is for tax debts only.
  function syncMoneda() {
    var isFine = $('tcTributo').value.indexOf('MULTA') === 0;
    var pick = $('tcMoneda');
    if (isFine) pick.value = 'PEN';
    pick.disabled = isFine;
    var label = document.querySelector('label[for="tcMonto"]');
    if (label) label.textContent = pick.value === 'USD' ? 'Monto Insoluto (Dólares)' : 'Monto Insoluto (Soles)';
  }

  // The TILE of a month the table lacks, as the user read it from the SBS:
  // the server names the month, the page asks for it and sends it back.
  var tileMonth = '';
  function tileRates() {
    var v = $('tcTile').value.trim();
    if (!tileMonth || v === '' || !(Number(v) > 0 && Number(v) < 100)) return null;
    var out = {};
    out[tileMonth] = Number(v);
    return out;
  }
  function askTile(month, message) {
    if (month !== tileMonth) $('tcTile').value = '';
    tileMonth = month;
    $('tcTileLabel').textContent = 'TILE de ' + Kit.MONTHS[Number(month.slice(5, 7)) - 1] + ' ' + month.slice(0, 4) +
      ' (% efectiva anual, publicada por la SBS)';
    $('tcTileHelp').textContent = message;
    $('tcTileAsk').hidden = false;
    // No figure of an earlier liquidation stays beside the question.
    $('tcResult').hidden = true;
    $('tcNotas').hidden = true;
    $('tcTile').focus();
  }

  function send(body) {
    post('/api/taxcalc/calculate', body).then(function (r) {
      if (r.status === 400 && r.data.tile_faltante) {
        askTile(String(r.data.tile_faltante), r.data.error);
        fail(r.data.error);
        return;
      }
      if (r.status === 409 && r.data.requiere_confirmacion) {
        if (window.confirm(r.data.error + '\n\n¿Desea liquidarla de todos modos?')) {
          body.confirmar_no_vigente = true;
          send(body);
        }
        return;
      }
      if (!r.ok || r.data.error) { fail(r.data.error || 'Error al calcular liquidación tributaria'); return; }
      showLiquidation(r.data, body.moneda === 'USD');
      ok('Liquidación tributaria completada');
    }).catch(function () { fail('Error al calcular liquidación tributaria'); });
  }

  // A dollar debt is shown in dollars, its total to the cent: only soles
  // are paid in whole units.
  function showLiquidation(d, dollars) {
    var cur = dollars ? 'US$ ' : 'S/ ';
    var regime = d.regimen_actualizacion || '';
    $('tcTasa').textContent = regime || '0.030% diario (0.90% mensual - TIM Vigente)';
    $('tcDias').textContent = (d.dias_mora || 0) + ' días';
    $('tcTablaUsada').textContent = d.tabla ? 'Tabla ' + d.tabla + ' del Código Tributario' : 'No aplica';
    $('tcBase').textContent = cur + Kit.formatAmount(d.capital_inicial);
    $('tcRebaja').textContent = '- ' + cur + Kit.formatAmount(d.rebaja_gradualidad) + ' (' + (Number(d.rebaja_pct) || 0) + '%)';
    $('tcInteresLabel').textContent = regime.indexOf('TILE') === 0 ? 'Interés Legal (TILE):' : 'Interés Moratorio (TIM):';
    $('tcInteres').textContent = '+ ' + cur + Kit.formatAmount(d.interes_acumulado);
    $('tcTotal').textContent = dollars ? cur + Kit.formatAmount(d.total_deuda_pagar) : cur + Kit.formatWhole(d.total_deuda_pagar);
    var notes = $('tcNotas');
    clear(notes);
    (d.notas || []).forEach(function (n) { notes.appendChild(el('li', { text: n })); });
    $('tcResult').hidden = false;
    notes.hidden = !notes.firstChild;
  }

  function buildTaxCalc() {
    Kit.fill($('viewTaxCalc'),
      screenHead('Calculadora tributaria', 'Liquidación de tributos con interés moratorio (TIM) y de multas con gradualidad e interés legal.'),
      el('div', { class: 'grid-2' },
        labelled('tcTributo', 'Tributo / Multa', select('tcTributo', [
          ['IGV', '1011 - IGV Cuenta Propia'], ['RENTA_CUENTA', '3031 - Renta Régimen General / MYPE'],
          ['ESSALUD', '5210 - Essalud Ley 26790'], ['ONP', '5310 - ONP Ley 19990'],
          ['MULTA_178', 'Multa Art. 178 Num. 1 (Declaración inexacta)'], ['MULTA_176', 'Multa Art. 176 Num. 1 (No presentar DJ)']])),
        labelled('tcMoneda', 'Moneda de la deuda', select('tcMoneda', [['PEN', 'Soles (S/)'], ['USD', 'Dólares (US$)']])),
        labelled('tcMonto', 'Monto Insoluto (Soles)',
          input('tcMonto', { type: 'text', inputmode: 'decimal', autocomplete: 'off' })),
        labelled('tcVencimiento', 'Fecha de Vencimiento', input('tcVencimiento', { type: 'date' })),
        labelled('tcPago', 'Fecha de Pago Estimada', input('tcPago', { type: 'date' })),
        labelled('tcGradualidad', 'Subsanación / Gradualidad', select('tcGradualidad', [])),
        labelled('tcTabla', 'Tabla de sanciones (Código Tributario)',
          select('tcTabla', Object.keys(TABLES).map(function (k) { return [k, TABLES[k]]; })),
          el('p', { id: 'tcTablaInfo', class: 'muted', hidden: true })),
        el('div', { id: 'tcTileAsk', hidden: true },
          el('label', { id: 'tcTileLabel', class: 'field-label', for: 'tcTile' }),
          input('tcTile', { type: 'text', inputmode: 'decimal', autocomplete: 'off', placeholder: 'Ej. 2.61' }),
          el('p', { id: 'tcTileHelp', class: 'muted' }))),
      actions(button('btnTcLiquidar', 'Liquidar Deuda con Intereses', 'btn-primary')),
      el('dl', { id: 'tcResult', class: 'calc-result', hidden: true }, [
        ['Tasa Interés Aplicable:', 'tcTasa'], ['Días de Mora:', 'tcDias'], ['Tabla de Sanciones:', 'tcTablaUsada'],
        ['Monto Insoluto / Multa Base:', 'tcBase'], ['Descuento por Gradualidad:', 'tcRebaja'],
        ['Interés Moratorio (TIM):', 'tcInteres', 'tcInteresLabel'], ['TOTAL A PAGAR (SUNAT):', 'tcTotal'],
      ].map(function (r) { return [el('dt', { id: r[2], text: r[0] }), el('dd', { id: r[1] })]; })),
      el('ul', { id: 'tcNotas', class: 'calc-notes muted', hidden: true }));
  }

  // ---- detractions ----

  function buildDetracciones() {
    Kit.fill($('viewDetracciones'),
      screenHead('Detracciones SPOT', 'Facturas de la propuesta RCE sujetas a detracción y archivo plano de pago masivo del Banco de la Nación.'),
      el('div', { class: 'grid-2' },
        labelled('detLote', 'Número de Lote (6 dígitos)', textInput('detLote', { value: '000001', maxlength: '6' })),
        labelled('detCuenta', 'Cuenta Banco de la Nación', textInput('detCuenta')),
        labelled('detModo', 'Modalidad de Pago', select('detModo', [
          ['INTERNET', 'Internet (SUNAT Virtual / BN)'], ['VENTANILLA', 'Ventanilla Presencial BN']])),
        labelled('detPeriodo', 'Periodo Tributario', textInput('detPeriodo', { placeholder: 'AAAAMM' }))),
      actions(button('btnDetCatalogo', 'Ver Catálogo de Bienes y Servicios'),
        button('btnDetCargarRce', 'Cargar facturas sujetas a detracción desde RCE'),
        button('btnDetGenerarLote', 'Generar Lote Banco Nación (TXT)', 'btn-primary')),
      el('div', { id: 'detRefused', hidden: true }),
      dataTable('detBody', ['Proveedor', 'Factura', 'Código Bien/Servicio', 'Cuenta BN Proveedor',
        ['Importe Factura', 'num'], ['% Tasa', 'num'], ['Monto Detracción', 'num']]));
  }

  var detLines = [];

  function renderDetLines() {
    var body = $('detBody');
    clear(body);
    if (!detLines.length) { emptyRow(body, 7, 'Sin facturas en el lote.'); return; }
    detLines.forEach(function (l) {
      var monto = Number(l.monto) || 0;
      var importe = l.importe_factura === undefined || l.importe_factura === null ? monto * 10 : l.importe_factura;
      var tasa = l.tasa === undefined || l.tasa === null ? 12 : l.tasa;
      body.appendChild(el('tr', null,
        el('td', null, el('strong', { text: l.nombre_adquiriente || '' }), el('br'), el('span', { class: 'muted', text: l.doc_adquiriente || '' })),
        el('td', { text: [l.tipo_cpe, l.serie_cpe, l.numero_cpe].join('-') }),
        el('td', { text: 'Código ' + (l.codigo_bien || '') }),
        el('td', null, accountInput(l)),
        el('td', { class: 'num', text: 'S/ ' + money(importe) }),
        el('td', { class: 'num', text: tasa + '%' }),
        el('td', { class: 'num', text: 'S/ ' + money(monto) })));
    });
  }

  // The evaluation leaves zeros for the supplier's account, which the bank
  // refuses: it is typed in here before the batch is built.
  function accountInput(line) {
    var input = el('input', { type: 'text', class: 'input input-sm', inputmode: 'numeric', autocomplete: 'off',
      'aria-label': 'Cuenta Banco de la Nación de ' + (line.nombre_adquiriente || line.doc_adquiriente || 'proveedor') });
    input.value = line.cuenta_bn || '';
    input.addEventListener('input', function () { line.cuenta_bn = input.value.trim(); });
    return input;
  }

  function showCatalogue() {
    App.apiJSON('/api/detracciones/catalogos').then(function (r) {
      if (!r.httpOk || !Array.isArray(r.data)) { fail('Error al consultar catálogo SPOT'); return; }
      var lines = ['Catálogo Oficial SPOT SUNAT (' + r.data.length + ' códigos activos):'];
      r.data.slice(0, 12).forEach(function (t) {
        lines.push('• [' + t.codigo + '] ' + t.descripcion + ': ' + t.porcentaje + '% (Mín. S/ ' + t.monto_minimo + ')');
      });
      lines.push('...');
      window.alert(lines.join('\n'));
    });
  }

  function loadFromRce() {
    post('/api/detracciones/evaluate', { import_from_rce: true, codigo_bien: '022' }).then(function (r) {
      if (r.networkError || !r.ok) { fail(r.data.error || 'Error al evaluar facturas para detracción'); return; }
      detLines = Array.isArray(r.data.lineas) ? r.data.lineas : [];
      renderDetLines();
      if (detLines.length) ok(detLines.length + ' comprobantes sujetos a detracción listos en el lote');
      else fail('No se encontraron comprobantes sujetos a detracción en la propuesta RCE activa');
      var notes = Array.isArray(r.data.avisos) ? r.data.avisos : [];
      if (notes.length) {
        fail('Comprobantes no evaluados: ' + notes.slice(0, 3).join(' · ') + (notes.length > 3 ? ' (y ' + (notes.length - 3) + ' más)' : ''));
      }
    });
  }

  function generateBatch() {
    if (!detLines.length) { fail('Cargue primero las facturas desde RCE en el lote'); return; }
    var lote = $('detLote').value.trim() || '260001';
    Kit.showRefused($('detRefused'), null);
    post('/api/detracciones/batch', { numero_lote: lote, modo: $('detModo').value || 'INTERNET', lineas: detLines }).then(function (r) {
      if (r.networkError) { fail('Error al generar archivo plano BN'); return; }
      if (r.ok && r.data.contenido) {
        var d = r.data;
        var name = d.nombre_archivo || 'D' + lote + '.txt';
        var refused = Array.isArray(d.errores) ? d.errores : [];
        var total = Number(d.cantidad_lineas) || detLines.length;
        var kept = d.cantidad_aceptadas === undefined ? total - refused.length : Number(d.cantidad_aceptadas);
        // Deposits left out are told before anything reads as done.
        Kit.showRefused($('detRefused'), { kept: kept, total: total, noun: 'depósitos', amountKept: d.total_depositado,
          amountTotal: d.total_solicitado === undefined ? d.total_depositado : d.total_solicitado, refused: refused });
        downloadText(d.contenido, name);
        if (refused.length) fail('Lote Banco de la Nación generado INCOMPLETO: ' + name + ' contiene ' + kept + ' de ' + total + ' depósitos');
        else ok('Lote Banco de la Nación generado: ' + name);
        return;
      }
      fail(answerErrors(r.data, 'Error al generar lote BN'));
    });
  }

  // ---- beneficial owners ----

  function buildBeneficiarioFinal() {
    Kit.fill($('viewBeneficiarioFinal'),
      screenHead('Beneficiario final (FV 3800)', 'Obligación de declarar por tramo de ingresos y archivo plano de beneficiarios finales.'),
      el('div', { class: 'grid-2' },
        labelled('bfIngresos', 'Ingresos Netos del Ejercicio Anterior (S/)',
          input('bfIngresos', { type: 'text', inputmode: 'decimal', autocomplete: 'off' })),
        labelled('bfUit', 'UIT Referencial (S/)', input('bfUit', { type: 'text', inputmode: 'decimal' }))),
      actions(button('btnBfEvaluar', 'Evaluar Obligación')),
      el('div', { id: 'bfCallout', class: 'callout', hidden: true }),
      el('div', { class: 'grid-2' },
        labelled('bfTipoDoc', 'Tipo Doc.', select('bfTipoDoc', [['01', 'DNI'], ['04', 'C.E.'], ['07', 'Pasaporte']])),
        labelled('bfNumDoc', 'N° Documento', textInput('bfNumDoc')),
        labelled('bfApePat', 'Apellido Paterno', textInput('bfApePat')),
        labelled('bfApeMat', 'Apellido Materno', textInput('bfApeMat')),
        labelled('bfNombres', 'Nombres', textInput('bfNombres')),
        labelled('bfNacimiento', 'F. Nacimiento', input('bfNacimiento', { type: 'date' })),
        labelled('bfPorcentaje', '% Participación', input('bfPorcentaje', { type: 'number', min: '0', max: '100', step: '0.01' }))),
      actions(button('btnBfAgregar', '+ Agregar beneficiario'), button('btnBfLimpiar', 'Limpiar lista', 'btn-ghost'),
        button('btnBfExportar', 'Generar Archivo Plano FV 3800', 'btn-primary')),
      el('div', { id: 'bfRefused', hidden: true }),
      dataTable('bfBody', ['Tipo Doc.', 'N° Documento', 'Apellidos y Nombres', 'Nacionalidad', ['% Participación', 'num'], 'Criterio']));
    // The field starts at the server's latest UIT; left empty, the server
    // evaluates with that same UIT.
    Kit.taxFacts().then(function (f) {
      var uit = $('bfUit');
      if (f && uit && uit.value === '') uit.value = String(f.uit_referencial);
    });
  }

  var owners = [];

  function evaluateOwner() {
    var income = Kit.readAmount($('bfIngresos').value, 'Ingresos netos'), uit = Kit.readAmount($('bfUit').value, 'UIT referencial');
    if (income.error || uit.error) { fail(income.error || uit.error); return; }
    post('/api/beneficiario-final/evaluate', {
      ingresos_netos: income.value,
      valor_uit: uit.value,
    }).then(function (r) {
      if (!r.ok) { fail('Error al evaluar obligación de Beneficiario Final'); return; }
      var d = r.data;
      var box = $('bfCallout');
      clear(box);
      box.className = 'callout ' + (d.es_obligado ? 'callout-warn' : 'callout-ok');
      box.appendChild(el('strong', { text: d.es_obligado ? '! OBLIGADO A PRESENTAR FV 3800' : '✓ NO OBLIGADO POR TRAMO DE INGRESOS' }));
      box.appendChild(document.createTextNode(': Equivalente a '));
      box.appendChild(el('strong', { text: d.ingresos_en_uit + ' UIT' }));
      box.appendChild(document.createTextNode(' (' + d.tramo + ' — ' + d.base_legal + ')'));
      box.hidden = false;
    });
  }

  function renderOwners() {
    var body = $('bfBody');
    clear(body);
    if (!owners.length) { emptyRow(body, 6, 'Sin beneficiarios registrados. Agregue los titulares con control efectivo arriba.'); return; }
    owners.forEach(function (o) {
      body.appendChild(el('tr', null,
        el('td', { text: o.tipo_doc }),
        el('td', { text: o.num_doc }),
        el('td', { text: o.apellido_paterno + ' ' + o.apellido_materno + ', ' + o.nombres }),
        el('td', { text: o.nacionalidad }),
        el('td', { class: 'num', text: money(o.porcentaje_participacion) + '%' }),
        el('td', { text: 'Criterio ' + o.criterio + ' - Propiedad Directa' })));
    });
  }

  function addOwner() {
    var doc = $('bfNumDoc').value.trim();
    var apePat = $('bfApePat').value.trim().toUpperCase();
    var nombres = $('bfNombres').value.trim().toUpperCase();
    var birth = $('bfNacimiento').value;
    var pct = Number($('bfPorcentaje').value);
    if (!doc || !apePat || !nombres || !birth || !(pct > 0 && pct <= 100)) {
      fail('Complete documento, apellido paterno, nombres, fecha de nacimiento y % válido (1-100)');
      return;
    }
    owners.push({
      tipo_doc: $('bfTipoDoc').value,
      num_doc: doc,
      apellido_paterno: apePat,
      apellido_materno: $('bfApeMat').value.trim().toUpperCase(),
      nombres: nombres,
      fecha_nacimiento: birth,
      pais_residencia: 'PE',
      nacionalidad: 'PE',
      criterio: '01',
      porcentaje_participacion: pct,
      fecha_determinacion: new Date().toISOString().slice(0, 10),
    });
    renderOwners();
    ok('Beneficiario final agregado');
  }

  function exportOwners() {
    if (!owners.length) { fail('Agregue al menos un beneficiario final antes de exportar el FV 3800'); return; }
    var c = App.getActiveCompany();
    post('/api/beneficiario-final/export', { ruc: (c && c.ruc) || '', periodo: workPeriod(), beneficiarios: owners }).then(function (r) {
      if (r.ok && r.data.contenido) {
        var name = r.data.nombre_archivo || 'RP_BeneficiarioFinal.txt';
        var refused = Array.isArray(r.data.errores) ? r.data.errores : [];
        var kept = Number(r.data.total_filas) || 0;
        Kit.showRefused($('bfRefused'), { kept: kept, total: owners.length, noun: 'beneficiarios', refused: refused });
        downloadText(r.data.contenido, name);
        if (refused.length) fail('Archivo FV 3800 INCOMPLETO: ' + name + ' contiene ' + kept + ' de ' + owners.length + ' beneficiarios');
        else ok('Archivo FV 3800 descargado: ' + name);
        return;
      }
      fail(answerErrors(r.data, 'Error al exportar FV 3800'));
    });
  }

  // ---- fuel ----

  function buildCombustible() {
    Kit.fill($('viewCombustible'),
      screenHead('Control de combustible', 'Consumo por placa vehicular y devolución estimada del ISC del diésel, desde los comprobantes XML de compra del período.'),
      actions(button('btnCombScan', 'Escanear Comprobantes de Combustible', 'btn-primary'), el('span', { id: 'combBadge', class: 'badge' })),
      dataTable('combBody', ['Fecha', 'Factura', 'Placa Vehicular', 'Tipo Combustible', ['Galones', 'num'],
        ['Precio Galón', 'num'], ['Total Pagado', 'num'], ['Devolución Estimada ISC', 'num']]));
  }

  function renderCombustibleTable(d) {
    d = d || {};
    var body = $('combBody');
    if (!body) return;
    clear(body);
    var rows = 0;
    (d.placas || []).forEach(function (p) {
      (p.comprobantes || []).forEach(function (c) {
        rows++;
        body.appendChild(el('tr', null,
          el('td', { text: c.fecha_emision || '' }),
          el('td', { text: (c.serie || '') + '-' + (c.numero || '') }),
          el('td', { text: c.placa || p.placa || 'SIN PLACA' }),
          el('td', { text: c.tipo_combustible || '' }),
          el('td', { class: 'num', text: money(c.cantidad_galones) }),
          el('td', { class: 'num', text: 'S/ ' + (c.precio_unitario === undefined ? '' : c.precio_unitario) }),
          el('td', { class: 'num', text: 'S/ ' + (c.total === undefined ? '' : c.total) }),
          el('td', { class: 'num', text: 'S/ ' + money(c.isc) })));
      });
    });
    if (!rows) emptyRow(body, 8, 'No se detectaron facturas XML de combustible con placa vehicular en este período.');
    $('combBadge').textContent = 'Total Galones: ' + money(d.total_general_galones) +
      ' | Devolución Estimada ISC Diésel: S/ ' + money(d.total_devolucion_isc_est);
  }

  function scanFuel() {
    post('/api/combustible/report', { periodo: workPeriod(), items: [] }).then(function (r) {
      if (!r.ok) { fail('Error al procesar reporte de combustible'); return; }
      renderCombustibleTable(r.data);
      if (Number(r.data.total_general_galones) > 0) ok('Reporte de combustible por placa e ISC consolidado desde XML');
      else fail('No se encontraron comprobantes XML de combustible descargados para este período');
    });
  }

  window.QuorvaneMacroHydrators = window.QuorvaneMacroHydrators || {};
  window.QuorvaneMacroHydrators.renderCombustibleTable = renderCombustibleTable;

  // Another company or a sign-out keeps nothing of the previous company.
  function resetCompanyScreens() {
    Kit.showRefused($('detRefused'), null);
    Kit.showRefused($('bfRefused'), null);
    detLines = [];
    renderDetLines();
    owners = [];
    renderOwners();
    var box = $('bfCallout');
    clear(box);
    box.hidden = true;
    $('bfIngresos').value = '';
    renderCombustibleTable({});
  }

  function wire() {
    if (!$('viewTaxCalc')) return;
    buildTaxCalc();
    buildDetracciones();
    buildBeneficiarioFinal();
    buildCombustible();
    tcDefaults();
    $('btnTcLiquidar').addEventListener('click', liquidate);
    $('tcTributo').addEventListener('change', function () { syncMoneda(); fillGradualidad(); });
    $('tcMoneda').addEventListener('change', syncMoneda);
    window.addEventListener('quorvane:view-changed', function (e) {
      if (!e.detail || e.detail.viewId !== 'viewTaxCalc') return;
      showTableChoice();
      fillGradualidad();
    });
    window.addEventListener('quorvane:company-opened', showTableChoice);
    showTableChoice();
    fillGradualidad();
    $('btnDetCatalogo').addEventListener('click', showCatalogue);
    $('btnDetCargarRce').addEventListener('click', loadFromRce);
    $('btnDetGenerarLote').addEventListener('click', generateBatch);
    $('btnBfEvaluar').addEventListener('click', evaluateOwner);
    $('btnBfAgregar').addEventListener('click', addOwner);
    $('btnBfLimpiar').addEventListener('click', function () { owners = []; renderOwners(); });
    $('btnBfExportar').addEventListener('click', exportOwners);
    $('btnCombScan').addEventListener('click', scanFuel);
    renderDetLines();
    renderOwners();
    renderCombustibleTable({});
    window.addEventListener('quorvane:company-screens-cleared', resetCompanyScreens);
  }

  Kit.onReady(wire);
})();
