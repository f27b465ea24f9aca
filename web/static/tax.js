// Tax liquidation screen (viewTaxLiquidacion): the month's preliminary PDT
// 0621 as two editable tables, recalculated by the server, its versions,
// declarations and payments, exports, and the RER dossier panel below.
(function () {
  'use strict';
  var App = window.QuorvaneApp, Kit = window.QuorvaneKit, el = Kit.el, $ = Kit.$;

  var currentPreliminar = null;
  var currentRERClosure = null;
  var currentRERLimits = null;
  var currentTaxVersions = [];
  var currentPresentedPdt = null;
  var currentTaxPayments = [];
  var taxDraftDirty = false;
  var taxViewedPeriod = '';
  var taxLoadGeneration = 0;
  var taxCalculationGeneration = 0, taxCalculationTimer = null;

  // Box rows: [box, label, key, computed]; pairs carry two boxes.
  var IGV_SECTIONS = [
    ['VENTAS — Débito Fiscal del Periodo', [
      { boxes: ['100', '101'], label: 'Ventas gravadas 18 %', keys: ['vta_base_18', 'vta_igv_18'] },
      { boxes: ['154', '155'], label: 'Ventas tasa reducida', keys: ['vta_base_red', 'vta_igv_red'], reduced: true },
      { boxes: ['102', '103'], label: '(−) Descuentos y devoluciones', keys: ['dscto_102', 'dscto_igv_103'] },
      { boxes: ['105'], label: 'Ventas no gravadas', keys: ['vta_no_gravadas'] },
      { boxes: ['106'], label: 'Exportaciones', keys: ['exportacion'] },
      { boxes: ['131'], label: 'Débito fiscal', keys: ['debito_fiscal'], computed: true },
    ]],
    ['COMPRAS — Crédito Fiscal del Periodo', [
      { boxes: ['107', '108'], label: 'Compras gravadas 18 %', keys: ['comp_base_18', 'comp_igv_18'] },
      { boxes: ['156', '157'], label: 'Compras tasa reducida', keys: ['comp_base_red', 'comp_igv_red'], reduced: true },
      { boxes: ['110', '111'], label: 'Compras gravadas y no gravadas', keys: ['base_dgng_110', 'igv_dgng_111'] },
      { boxes: ['113'], label: 'Compras destinadas a operaciones no gravadas', keys: ['base_dng_113'] },
      { boxes: ['120'], label: 'Compras internas no gravadas', keys: ['valor_adq_ng_120'] },
      { boxes: ['178'], label: 'Crédito fiscal', keys: ['credito_fiscal'], computed: true },
    ]],
    ['DETERMINACIÓN DE LA DEUDA — IGV', [
      { boxes: ['140'], label: 'Impuesto resultante o saldo a favor', keys: ['impuesto_resultante_igv'], computed: true },
      { boxes: ['145'], label: '(−) Saldo a favor del periodo anterior', keys: ['saldo_favor_ant_igv'] },
      { boxes: ['184'], label: 'Tributo a pagar o saldo a favor', keys: ['tributo_igv_184'], computed: true },
      { boxes: ['171'], label: '(−) Percepciones declaradas en el periodo', keys: ['percepciones'] },
      { boxes: ['168'], label: '(−) Saldo de percepciones de periodos anteriores', keys: ['saldo_percep_ant'] },
      { boxes: ['164'], label: 'Saldo de percepciones no aplicadas', keys: ['saldo_percep_no_apl'], computed: true },
      { boxes: ['179'], label: '(−) Retenciones declaradas en el periodo', keys: ['retenciones'] },
      { boxes: ['176'], label: '(−) Saldo de retenciones de periodos anteriores', keys: ['saldo_retenc_ant'] },
      { boxes: ['165'], label: 'Saldo de retenciones no aplicadas', keys: ['saldo_retenc_no_apl'], computed: true },
      { boxes: ['681'], label: 'Sub total IGV', keys: ['sub_total_igv_681'], computed: true },
      { boxes: ['185'], label: '(−) Pagos previos', keys: ['pagos_previos_igv'] },
      { boxes: ['187'], label: '(+) Interés moratorio', keys: ['interes_igv'] },
      { boxes: ['188'], label: 'IGV a pagar', keys: ['igv188'], computed: true, igv188: true },
    ]],
  ];
  var RENTA_SECTIONS = [
    ['PAGO A CUENTA DEL IMPUESTO A LA RENTA', [
      { boxes: ['301'], label: 'Ingresos netos', keys: ['ingresos_netos'] },
      { boxes: ['312'], label: 'Impuesto calculado', keys: ['impuesto_renta'], computed: true },
      { boxes: ['315'], label: 'Tasa o coeficiente (%)', keys: ['tasa_renta_pct'], rate: true },
      { boxes: ['336'], label: '(−) Pagos a cuenta en exceso', keys: ['pagos_cuenta_exceso'] },
      { boxes: ['302'], label: 'Impuesto resultante o saldo a favor', keys: ['resultante_renta_302'], computed: true },
      { boxes: ['303'], label: '(−) Saldo a favor del periodo anterior', keys: ['saldo_favor_ant_renta'] },
      { boxes: ['304'], label: 'Tributo a pagar o saldo a favor', keys: ['tributo_renta_304'], computed: true },
      { boxes: ['326'], label: '(−) Retenciones de tercera del periodo', keys: ['retenc_3ra'] },
      { boxes: ['327'], label: '(−) Retenciones de tercera de periodos anteriores', keys: ['retenc_3ra_ant'] },
      { boxes: ['305'], label: '(−) Compensación del saldo a favor del exportador', keys: ['comp_saldo_exp_305'] },
      { boxes: ['328'], label: '(−) ITAN', keys: ['itan_328'] },
      { boxes: ['682'], label: 'Sub total renta', keys: ['sub_total_renta_682'], computed: true },
      { boxes: ['317'], label: '(−) Pagos previos', keys: ['pagos_previos_renta'] },
      { boxes: ['319'], label: '(+) Interés moratorio', keys: ['interes_renta'] },
      { boxes: ['324'], label: 'Renta a pagar', keys: ['renta_a_pagar'], computed: true },
    ]],
  ];

  var whole = Kit.formatWhole, cents2 = Kit.centsPlain;
  function money(v) { return 'S/ ' + whole(v); }
  function errorText(err, fallback) { return (err && err.message) || fallback; }
  function fail(message) { return new Error(message); }
  function closed() { return !!(currentRERClosure && currentRERClosure.status === 'CERRADO'); }
  function newestVersion() { return currentTaxVersions.length ? currentTaxVersions[0] : null; }

  // A request's answer is used only while the company and the view's load
  // are the ones it started under.
  function taxRequestGuard() {
    var epoch = App.getContextEpoch(), gen = taxLoadGeneration;
    return function () { return epoch === App.getContextEpoch() && gen === taxLoadGeneration; };
  }
  var postJSON = Kit.sendJSON, getJSON = Kit.getJSON;
  function succeeded(r) { return r.httpOk && r.data.success !== false; }
  function failure(r, fallback) {
    return fail(r.data.error || fallback || ('Error en servidor: ' + r.status));
  }

  function periodOf(value) {
    var p = String(value || '').replace(/-/g, '').slice(0, 6);
    return /^\d{6}$/.test(p) ? p : '';
  }
  function currentMonth() {
    var now = new Date(Date.now() - 5 * 3600 * 1000);
    var m = now.getUTCMonth() + 1;
    return now.getUTCFullYear() + (m < 10 ? '0' : '') + m;
  }
  function pickerValue(p) { return p ? p.slice(0, 4) + '-' + p.slice(4, 6) : ''; }
  function registerPeriod(book) {
    var regs = window.QuorvaneRegisters;
    return regs ? periodOf(regs.getRegisterPeriod(book)) : '';
  }

  // -------------------------------------------------------------------------
  // Opening the view

  function openTaxLiquidationPage(opts) {
    opts = opts || {};
    if (taxDraftDirty && !window.confirm('Hay cambios sin guardar. ¿Descartarlos y volver a cargar la versión persistida?')) {
      $('taxPeriodPicker').value = pickerValue(taxViewedPeriod);
      if (App.getCurrentView() !== 'viewTaxLiquidacion') App.switchView('viewTaxLiquidacion');
      return Promise.resolve(false);
    }
    var period = '';
    if (opts.fromBook === 'RVIE') period = registerPeriod('RVIE');
    else if (opts.fromBook === 'RCE') period = registerPeriod('RCE');
    else period = periodOf($('taxPeriodPicker').value) || registerPeriod('RCE') || registerPeriod('RVIE');
    if (!period) period = currentMonth();
    taxLoadGeneration++;
    taxDraftDirty = false;
    if (period !== taxViewedPeriod) {
      forgetPeriod();
      ['rerLimitSales', 'rerLimitPurchases', 'rerLimitAssets', 'rerLimitWorkers', 'rerLimitExcluded', 'taxProrrataStart', 'taxProrrataReference']
        .forEach(function (id) { if ($(id)) $(id).value = ''; });
    }
    taxViewedPeriod = period;
    $('taxPeriodPicker').value = pickerValue(period);
    if (App.getCurrentView() !== 'viewTaxLiquidacion') App.switchView('viewTaxLiquidacion');
    var rer = window.QuorvaneRERPanel;
    return Promise.all([loadTaxPreliminar(), rer ? rer.loadClosure() : null, rer ? rer.loadLimits() : null]).then(function () {
      return Promise.all([loadTaxRecords(), rer ? rer.loadClosure() : null]);
    }).then(function () { App.updateWorkContext(); return true; });
  }

  function forgetPeriod() {
    currentPreliminar = null;
    currentRERClosure = null;
    currentRERLimits = null;
    currentTaxVersions = [];
    currentPresentedPdt = null;
    currentTaxPayments = [];
  }

  // -------------------------------------------------------------------------
  // The liquidation

  function tablesMessage(text, isError) {
    ['tbodyTaxIgv', 'tbodyTaxRenta'].forEach(function (id) {
      var body = $(id);
      body.textContent = '';
      var td = el('td', { colspan: 4, class: isError === 'notice' ? 'tax-notice' : isError ? 'tax-error' : 'tax-loading' });
      if (!isError) td.appendChild(el('span', { class: 'spinner spinner-dark' }));
      td.appendChild(document.createTextNode(text));
      body.appendChild(el('tr', null, td));
    });
  }

  function loadTaxPreliminar() {
    var ok = taxRequestGuard();
    tablesMessage('Calculando liquidación preliminar...', false);
    // Bound books are read by the server from the proposals it recorded.
    return postJSON('/api/taxes/preliminar', { period: taxViewedPeriod, rvie_items: [], rce_items: [] }).then(function (r) {
      if (!ok()) return;
      // The Nuevo RUS files no form 0621: the server says so instead of boxes.
      if (!r.httpOk && r.data.regimen === 'NRUS') {
        currentPreliminar = null;
        renderCurrencyWarning(null);
        renderMetrics({ igv_a_pagar: 0, renta_a_pagar: 0, total_a_pagar: 0, debito_fiscal: 0, credito_fiscal: 0 });
        tablesMessage(r.data.error, 'notice');
        return;
      }
      if (!r.httpOk) { tablesMessage('⚠️ Error: ' + (r.data.error || ('Error en servidor: ' + r.status)), true); return; }
      currentPreliminar = r.data.preliminar || r.data;
      renderTaxTable();
    }, function (err) {
      if (!ok()) return;
      tablesMessage('⚠️ Error: ' + errorText(err, 'Error en servidor: 0'), true);
    });
  }

  function boxPill(box) { return el('span', { class: 'box-pill', text: box }); }
  function igv188Name(p) { return p.es_saldo_favor_igv ? 'Saldo a favor IGV' : 'IGV a pagar'; }
  function igvShown(p) { return p.es_saldo_favor_igv ? p.saldo_favor_igv : p.igv_a_pagar; }
  function valueOf(p, key) {
    if (key === 'igv188') return igvShown(p);
    if (key === 'tasa_renta_pct') return Math.round(Number(p.tasa_renta || 0) * 10000) / 100;
    return p[key];
  }

  // Amount boxes take text read by the page kit's one reading of typed
  // amounts ("1.234,56" and "1,234.56" alike); the form holds whole soles,
  // so the box shows its rounded figure once the person leaves it.
  // The rate box (315) is a percent read the same way, with two decimals.
  function cellInput(p, key, rate, field) {
    var input = el('input', { class: rate ? 'input tax-input tax-rate' : 'input tax-input', type: 'text', inputmode: 'decimal',
      autocomplete: 'off', dataset: { key: key, field: field }, 'aria-label': field, value: boxText(p, key) });
    input.addEventListener('input', handleTaxCellInput);
    input.addEventListener('change', handleTaxCellChange);
    return input;
  }
  function boxText(p, key) {
    var v = valueOf(p, key);
    return key === 'tasa_renta_pct' ? Number(v || 0).toFixed(2) : String(Kit.roundWhole(v));
  }

  // Boxes the server refuses below zero (balances, deductions, payments,
  // interest, net income): a negative figure is refused at the box.
  var NOT_NEGATIVE = ['saldo_favor_ant_igv', 'percepciones', 'saldo_percep_ant', 'retenciones', 'saldo_retenc_ant',
    'pagos_previos_igv', 'interes_igv', 'ingresos_netos', 'pagos_cuenta_exceso', 'saldo_favor_ant_renta', 'retenc_3ra',
    'retenc_3ra_ant', 'comp_saldo_exp_305', 'itan_328', 'pagos_previos_renta', 'interes_renta'];
  // A monthly advance rate cannot pass the general regime's annual 29.5 %.
  var MAX_RATE_BASIS_POINTS = 2950;

  // What a box holds: { value } (whole soles; the rate as a fraction, as the
  // server takes it) or { error } naming the box.
  function readBox(input) {
    var key = input.dataset.key, field = input.dataset.field, typed = input.value.trim();
    var read = Kit.readAmount(typed, field);
    if (key === 'tasa_renta_pct') {
      if (read.error) return { error: field + ': "' + typed + '" no es una tasa válida; escriba el porcentaje con coma o punto decimal, como 1,5 o 1.5' };
      // Percent with two decimals: its cents are basis points.
      if (read.cents < 0 || read.cents > MAX_RATE_BASIS_POINTS) return { error: field + ': la tasa debe estar entre 0 % y 29.5 %' };
      return { value: read.cents / 10000 };
    }
    if (read.error) return read;
    if (read.cents < 0 && NOT_NEGATIVE.indexOf(key) >= 0) return { error: field + ': el importe "' + typed + '" no puede ser negativo' };
    return { value: Kit.roundWhole(read.value) };
  }

  function drawSections(body, sections, p) {
    body.textContent = '';
    sections.forEach(function (sec) {
      body.appendChild(el('tr', { class: 'tax-section' }, el('td', { colspan: 4, text: sec[0] })));
      sec[1].forEach(function (row) {
        var label = row.reduced && p.tasa_reducida_label ? row.label + ' (' + p.tasa_reducida_label + ')' : row.label;
        var labelCell = el('td', { class: 'tax-label' });
        row.boxes.forEach(function (b) { labelCell.appendChild(boxPill(b)); });
        var name = el('span', { class: 'tax-name', text: row.igv188 ? igv188Name(p) : label });
        if (row.igv188) name.id = 'taxName188';
        labelCell.appendChild(name);
        var tr = el('tr', { class: row.computed ? 'tax-computed' : '' }, labelCell);
        row.keys.forEach(function (k, i) {
          if (row.computed) {
            tr.appendChild(el('td', { class: 'num tax-value', dataset: { computed: k }, text: money(valueOf(p, k)) }));
          } else {
            var field = 'Casilla ' + (row.boxes[i] || row.boxes[0]) + ' (' + row.label.replace(/^\([−+]\) /, '') + ')';
            tr.appendChild(el('td', { class: 'num' }, cellInput(p, k, row.rate, field)));
          }
        });
        if (row.keys.length === 1) tr.appendChild(el('td'));
        body.appendChild(tr);
      });
    });
  }

  function renderMetrics(p) {
    var igv = igvShown(p);
    $('taxKpiIgvLabel').textContent = p.es_saldo_favor_igv ? 'Saldo a Favor IGV' : 'IGV a Pagar (188)';
    $('taxKpiIgv').textContent = money(igv);
    $('taxHeaderIgvBadge').textContent = money(igv);
    $('taxSummaryIgvVal').textContent = money(igv);
    $('taxKpiRenta').textContent = money(p.renta_a_pagar);
    $('taxHeaderRentaBadge').textContent = money(p.renta_a_pagar);
    $('taxSummaryRentaVal').textContent = money(p.renta_a_pagar);
    $('taxKpiTotal').textContent = money(p.total_a_pagar);
    $('taxVal_total_a_pagar').textContent = money(p.total_a_pagar);
    $('taxKpiDebito').textContent = money(p.debito_fiscal);
    $('taxKpiCredito').textContent = money(p.credito_fiscal);
  }

  // Foreign-currency vouchers without a usable rate are not in the boxes
  // and keep the liquidation from being approved.
  function renderCurrencyWarning(p) {
    var box = $('taxCurrencyWarning');
    var text = p && p.moneda_advertencia;
    box.hidden = !text;
    box.textContent = text ? '⚠️ Sin aprobar: ' + text + '. Corrija el tipo de cambio en el registro y regenere la liquidación.' : '';
  }

  function renderTaxTable() {
    var p = currentPreliminar;
    if (!p) return;
    renderCurrencyWarning(p);
    if (p.periodo_raw) $('taxPeriodPicker').value = pickerValue(p.periodo_raw);
    $('modalTaxSubtitle').textContent = p.vencimiento
      ? 'PDT 621 vence ' + p.vencimiento + ' · SIRE vence ' + (p.vencimiento_sire || 'por confirmar') + ' · cronograma oficial SUNAT.'
      : 'Vencimiento no confirmado: ' + (p.vencimiento_advertencia || 'consulte el cronograma oficial SUNAT');
    var saldos = $('taxBadgeSaldos');
    saldos.hidden = !p.saldos_de_previo;
    saldos.textContent = '✓ Saldos PDT ' + (p.periodo_previo || 'anterior');
    renderMetrics(p);
    drawSections($('tbodyTaxIgv'), IGV_SECTIONS, p);
    drawSections($('tbodyTaxRenta'), RENTA_SECTIONS, p);
    applyLocks();
    renderProrrataWorksheet();
  }

  // Inputs and writing buttons follow the month's closure.
  function applyLocks() {
    var shut = closed();
    var p = currentPreliminar;
    document.querySelectorAll('#viewTaxLiquidacion .tax-input').forEach(function (i) {
      i.disabled = shut || (i.dataset.key === 'tasa_renta_pct' && p && p.regimen === 'RER');
    });
    ['btnTaxSaveVersion', 'btnTaxApproveVersion', 'btnTaxRegenerate', 'btnTaxPresentedPdt', 'btnTaxPayment', 'btnTaxApplyProrrata']
      .forEach(function (id) { if ($(id)) $(id).disabled = shut; });
    if (window.QuorvaneRERPanel) window.QuorvaneRERPanel.applyLocks(shut);
  }

  // Only computed cells and figures change: inputs keep the user's focus.
  function refreshComputed() {
    var p = currentPreliminar;
    document.querySelectorAll('#viewTaxLiquidacion [data-computed]').forEach(function (td) {
      td.textContent = money(valueOf(p, td.dataset.computed));
    });
    var n = $('taxName188');
    if (n) n.textContent = igv188Name(p);
    // The rate box shows the rate the figures used: an empty or zero rate
    // is computed at the regime's own, and the box says which once the
    // person has left it.
    document.querySelectorAll('#viewTaxLiquidacion .tax-input.tax-rate').forEach(function (i) {
      if (i !== document.activeElement && !i.classList.contains('tax-input-invalid')) i.value = boxText(p, i.dataset.key);
    });
    renderMetrics(p);
    renderProrrataResult();
  }

  function handleTaxCellInput(e) {
    if (!currentPreliminar || closed()) return;
    // A text refused leaves the liquidation as it was: never a guess.
    var input = e.target, key = input.dataset.key, read = readBox(input);
    input.classList.toggle('tax-input-invalid', !!read.error);
    input.title = read.error || '';
    if (read.error) return;
    currentPreliminar[key === 'tasa_renta_pct' ? 'tasa_renta' : key] = read.value;
    taxDraftDirty = true;
    renderTaxHistory();
    recalculateTaxClientSide();
  }
  // Leaving a box: the figure it holds, or why the text was refused.
  function handleTaxCellChange(e) {
    if (!currentPreliminar) return;
    var input = e.target, read = readBox(input);
    if (read.error) return App.notifyWarning(input.dataset.key === 'tasa_renta_pct' ? 'Tasa no válida' : 'Importe no válido', read.error);
    input.value = boxText(currentPreliminar, input.dataset.key);
  }

  function cancelRecalculation() {
    taxCalculationGeneration++;
    clearTimeout(taxCalculationTimer);
    taxCalculationTimer = null;
  }

  function recalculateTaxClientSide() {
    cancelRecalculation();
    var gen = taxCalculationGeneration;
    taxCalculationTimer = setTimeout(function () {
      taxCalculationTimer = null;
      var ok = taxRequestGuard();
      postJSON('/api/taxes/recalculate', { preliminar: currentPreliminar }).then(function (r) {
        if (!ok() || gen !== taxCalculationGeneration) return;
        if (!succeeded(r)) throw failure(r, 'No se pudo recalcular la liquidación');
        currentPreliminar = r.data.preliminar || currentPreliminar;
        refreshComputed();
      }).catch(function (err) {
        if (!ok() || gen !== taxCalculationGeneration) return;
        App.notifyError('Cálculo 621', errorText(err, 'No se pudo recalcular la liquidación'));
      });
    }, 200);
  }

  // -------------------------------------------------------------------------
  // Pro-rata worksheet

  // A period "AAAAMM" moved n months back (forward when n is negative),
  // across years: 202412 and one forward is 202501.
  function monthsBack(period, n) {
    var at = (+period.slice(0, 4)) * 12 + (+period.slice(4, 6) - 1) - n;
    var y = Math.floor(at / 12), m = at - y * 12 + 1;
    return y + (m < 10 ? '0' : '') + m;
  }
  function validPeriod(p) { return /^20\d{2}(0[1-9]|1[0-2])$/.test(p); }
  function periodName(p) { return p.slice(4) + '/' + p.slice(0, 4); }

  // The months of the window, oldest first: the twelve ending with the
  // period, or fewer from the start of activities; why not, when it cannot
  // be built.
  function prorrataWindow(period, start) {
    if (!start) return { why: 'Indique el inicio/reinicio de actividades para construir la ventana.' };
    if (!validPeriod(start)) return { why: 'El inicio de actividades «' + start + '» no es un periodo válido: escriba año y mes como AAAAMM (mes 01 a 12).' };
    if (!validPeriod(period)) return { why: 'El periodo de la liquidación no es válido; vuelva a elegirlo.' };
    if (start > period) return { why: 'El inicio de actividades (' + periodName(start) + ') es posterior al periodo ' + periodName(period) + '.' };
    var from = monthsBack(period, 11), months = [];
    if (start > from) from = start;
    // Twelve months at most, whatever the texts were.
    for (var cur = from; months.length < 12 && cur <= period; cur = monthsBack(cur, -1)) months.push(cur);
    return { months: months };
  }

  function renderProrrataWorksheet() {
    var p = currentPreliminar;
    var pr = (p && p.prorrata) || {};
    var start = $('taxProrrataStart'), ref = $('taxProrrataReference');
    if (!start.value && pr.activity_start_period) start.value = pr.activity_start_period;
    if (!ref.value && pr.reference) ref.value = pr.reference;
    var body = $('tbodyTaxProrrata');
    body.textContent = '';
    var win = prorrataWindow(String((p && p.periodo_raw) || taxViewedPeriod || ''), start.value.trim());
    if (win.why) {
      body.appendChild(el('tr', null, el('td', { colspan: 3, class: 'muted', text: win.why })));
    } else {
      var stored = {};
      (pr.months || []).forEach(function (m) { stored[m.period] = m; });
      win.months.forEach(function (cur) {
        var m = stored[cur];
        body.appendChild(el('tr', { dataset: { period: cur } }, el('td', { text: periodName(cur) }),
          el('td', null, el('input', { class: 'input prorrata-taxed', inputmode: 'decimal', value: m ? cents2(m.taxable_exports_cents) : '' })),
          el('td', null, el('input', { class: 'input prorrata-untaxed', inputmode: 'decimal', value: m ? cents2(m.non_taxable_cents) : '' }))));
      });
    }
    renderProrrataResult();
  }
  function renderProrrataResult() {
    var p = currentPreliminar;
    var out = $('taxProrrataResult');
    if (!p) { out.textContent = ''; return; }
    out.textContent = p.prorrata_warning ? p.prorrata_warning
      : 'Porcentaje: ' + (Number(p.prorrata_basis_points || 0) / 100).toFixed(2) + '% · crédito mixto S/ ' + whole(p.credito_dgng);
  }
  function applyProrrataWorksheet() {
    if (!currentPreliminar || closed()) return;
    var rows = Array.prototype.slice.call(document.querySelectorAll('#tbodyTaxProrrata tr[data-period]'));
    var reference = $('taxProrrataReference').value.trim();
    var win = prorrataWindow(String(currentPreliminar.periodo_raw || taxViewedPeriod || ''), $('taxProrrataStart').value.trim());
    if (win.why) return App.notifyWarning('Prorrata incompleta', win.why);
    var months = [], complete = rows.length > 0 && !!reference, refused = '';
    rows.forEach(function (tr) {
      var a = tr.querySelector('.prorrata-taxed').value.trim(), b = tr.querySelector('.prorrata-untaxed').value.trim();
      var month = tr.dataset.period.slice(4) + '/' + tr.dataset.period.slice(0, 4);
      var x = Kit.readAmount(a, 'Gravadas y exportaciones ' + month), y = Kit.readAmount(b, 'No gravadas ' + month);
      refused = refused || x.error || y.error || '';
      if (a === '' || b === '' || x.error || y.error || x.cents < 0 || y.cents < 0) { complete = false; return; }
      months.push({ period: tr.dataset.period, taxable_exports_cents: x.cents, non_taxable_cents: y.cents });
    });
    if (refused) return App.notifyWarning('Importe no válido', refused);
    if (!complete) {
      return App.notifyWarning('Prorrata incompleta', 'Complete todos los meses y la referencia. Cero es distinto de un mes ausente.');
    }
    currentPreliminar.prorrata = { activity_start_period: $('taxProrrataStart').value.trim(), reference: reference, months: months };
    taxDraftDirty = true;
    renderTaxHistory();
    recalculateTaxClientSide();
  }

  // -------------------------------------------------------------------------
  // History, versions, payments

  function loadTaxRecords() {
    var ok = taxRequestGuard();
    return getJSON('/api/taxes/records?period=' + encodeURIComponent(taxViewedPeriod)).then(function (r) {
      if (!ok()) return;
      if (!succeeded(r)) throw failure(r, 'No se pudo cargar el historial');
      var rec = r.data.records || {};
      currentTaxVersions = Array.isArray(rec.versions) ? rec.versions.slice().sort(function (a, b) { return b.number - a.number; }) : [];
      currentPresentedPdt = rec.current_declaration || null;
      currentTaxPayments = Array.isArray(rec.payments) ? rec.payments : [];
      renderTaxHistory();
    }).catch(function (err) {
      if (!ok()) return;
      App.notifyError('Historial 621', errorText(err, 'No se pudo cargar el historial'));
    });
  }

  function versionDiff(v, older) {
    var a = (older && older.amounts_cents) || {}, b = v.amounts_cents || {};
    var items = Object.keys(b).filter(function (k) { return k in a && a[k] !== b[k]; }).map(function (k) {
      return k + ': ' + cents2(a[k]) + ' → ' + cents2(b[k]);
    });
    return items.length ? items.join(' · ') : 'Instantánea inicial o sin cambios de importes';
  }

  function renderTaxHistory() {
    var box = $('taxVersionHistory');
    box.textContent = '';
    var list = currentTaxVersions.slice(0, 20);
    list.forEach(function (v, i) {
      var older = currentTaxVersions[i + 1];
      box.appendChild(el('details', { class: 'tax-version' },
        el('summary', { text: 'v' + v.number + ' · ' + (v.approved ? 'Aprobada' : 'Borrador') + ' · ' + (v.reason || '') + ' · ' + (v.created_at ? App.formatLima(v.created_at) : '') }),
        el('div', { class: 'small', text: versionDiff(v, older) }),
        el('div', { class: 'small muted mono', text: 'SHA-256: ' + (v.snapshot_hash || '') })));
    });
    var decl = currentPresentedPdt;
    box.appendChild(el('p', { class: 'small', text: 'Declaración seleccionada: ' + ((decl && decl.num_orden) || 'sin importar') + ' · ' +
      currentTaxPayments.length + ' pago(s) persistido(s). La selección prioriza fecha y orden de las constancias importadas; confirme la eficacia de rectificatorias en SUNAT.' }));
    currentTaxPayments.forEach(function (pay) {
      box.appendChild(el('div', { class: 'tax-payment small' },
        el('span', { text: 'Pago ' + pay.order_number + ' · ' + pay.tax_code + ' · S/ ' + cents2(pay.amount_cents) +
          ' · Declaración: ' + (pay.declaration_order || 'sin asignar') }),
        el('button', { type: 'button', class: 'btn btn-sm', text: 'Asignar a declaración seleccionada', disabled: !decl || closed(),
          onclick: function () { linkPayment(pay); } })));
    });
    var ind = $('taxStatusIndicator');
    var nv = newestVersion();
    if (taxDraftDirty) { ind.textContent = 'Cambios sin guardar'; ind.className = 'tone-warning'; }
    else { ind.textContent = nv ? (nv.approved ? 'Aprobada v' : 'Borrador v') + nv.number : '—'; ind.className = nv && nv.approved ? 'tone-ok' : ''; }
    App.updateWorkContext();
  }

  function linkPayment(pay) {
    var decl = currentPresentedPdt;
    if (!decl) return;
    var reason = window.prompt('Se asignará el importe completo del pago ' + pay.order_number + ' (' + pay.tax_code + ') a la declaración ' +
      decl.num_orden + '. No asigne pagos ya descontados en las casillas 185/317. Motivo de asignación:');
    if (!reason || !reason.trim()) return;
    var ok = taxRequestGuard();
    return postJSON('/api/taxes/payment-link', {
      period: taxViewedPeriod, order_number: pay.order_number, tax_code: pay.tax_code, declaration_order: decl.num_orden, reason: reason.trim(),
    }).then(function (r) {
      if (!ok()) return;
      if (!succeeded(r)) throw failure(r, 'No se pudo asignar el pago');
      return loadTaxRecords().then(reconcile);
    }).catch(function (err) { if (ok()) App.notifyError('Asignación de pago', errorText(err, 'No se pudo asignar el pago')); });
  }

  function saveTaxVersion(approved) {
    var nv = newestVersion();
    if (!currentPreliminar || !nv || closed()) return Promise.resolve();
    if (approved && taxDraftDirty) {
      return App.notifyWarning('Cambios sin guardar', 'Guarde primero el borrador; se aprueba la versión persistida.');
    }
    var reason = window.prompt(approved ? 'Motivo de aprobación de la versión guardada:' : 'Motivo de esta versión y de sus ajustes:');
    if (!reason || !reason.trim()) return Promise.resolve();
    cancelRecalculation();
    var ok = taxRequestGuard();
    return postJSON('/api/taxes/version', {
      preliminar: currentPreliminar, expected_version: nv.number, approved: !!approved, reason: reason.trim(),
    }).then(function (r) {
      if (!ok()) return;
      if (!succeeded(r)) throw failure(r, 'No se pudo guardar la versión');
      currentPreliminar = r.data.preliminar || currentPreliminar;
      taxDraftDirty = false;
      renderTaxTable();
      var number = r.data.version && r.data.version.number;
      var rer = window.QuorvaneRERPanel;
      return Promise.all([loadTaxRecords(), rer ? rer.loadClosure() : null]).then(function () {
        return App.notifySuccess(approved ? 'Liquidación aprobada' : 'Versión guardada', 'Versión ' + number + '.');
      });
    }).catch(function (err) { if (ok()) App.notifyError('Liquidación 621', errorText(err, 'No se pudo guardar la versión')); });
  }

  function regenerateTaxVersion() {
    if (closed()) return Promise.resolve();
    var reason = window.prompt('Se creará una nueva versión desde RCE y RVIE descargados del mismo periodo; no se copiarán los ajustes manuales. Motivo:');
    if (!reason || !reason.trim()) return Promise.resolve();
    cancelRecalculation();
    var nv = newestVersion();
    var ok = taxRequestGuard();
    return postJSON('/api/taxes/preliminar', {
      period: taxViewedPeriod, regenerate: true, expected_version: nv ? nv.number : 0, reason: reason.trim(),
    }).then(function (r) {
      if (!ok()) return;
      if (!succeeded(r)) throw failure(r, 'No se pudo regenerar la liquidación');
      currentPreliminar = r.data.preliminar || r.data;
      taxDraftDirty = false;
      renderTaxTable();
      var rer = window.QuorvaneRERPanel;
      return Promise.all([loadTaxRecords(), rer ? rer.loadClosure() : null]).then(function () {
        return App.notifySuccess('Nueva versión generada', 'Las versiones anteriores siguen en el historial. Revise y apruebe el nuevo borrador.');
      });
    }).catch(function (err) { if (ok()) App.notifyError('Regeneración 621', errorText(err, 'No se pudo regenerar la liquidación')); });
  }

  // -------------------------------------------------------------------------
  // Declarations and payments

  var round = Kit.roundWhole;

  function handleUploadPdtPdf(file) {
    if (!file || !currentPreliminar) return Promise.resolve();
    var ok = taxRequestGuard();
    App.notifyInfo('Analizando PDF', 'Extrayendo casillas de la declaración anterior…');
    var form = new FormData();
    form.append('file', file);
    return postJSON('/api/taxes/upload-pdt', form).then(function (r) {
      if (!ok()) return;
      if (!succeeded(r)) throw failure(r, 'No se pudo procesar el archivo PDF');
      var pdt = r.data.pdt;
      if (!pdt || !pdt.casillas) throw fail('No se extrajeron casillas del archivo');
      if (pdt.periodo_raw !== currentPreliminar.periodo_previo) throw fail('El PDF debe ser del periodo anterior a la liquidación');
      var c = function (k) { return Number(pdt.casillas[k] || 0); };
      var p = currentPreliminar;
      p.saldo_favor_ant_igv = c('184') < 0 ? round(-c('184')) : 0;
      p.saldo_percep_ant = round(Math.abs(c('164')));
      p.saldo_retenc_ant = round(Math.abs(c('165')));
      p.saldo_favor_ant_renta = c('304') < 0 ? round(-c('304')) : 0;
      p.saldos_de_previo = true;
      taxDraftDirty = true;
      renderTaxTable();
      renderTaxHistory();
      recalculateTaxClientSide();
      return App.notifySuccess('Saldos Actualizados', 'Se extrajeron correctamente los saldos del PDT ' + pdt.periodo_raw + '.');
    }).catch(function (err) { if (ok()) App.notifyError('Error PDT PDF', errorText(err, 'No se pudo procesar el archivo PDF')); });
  }

  function uploadPresented(file) {
    if (!file) return Promise.resolve();
    var ok = taxRequestGuard();
    var form = new FormData();
    form.append('file', file);
    form.append('purpose', 'presented');
    form.append('period', taxViewedPeriod);
    return postJSON('/api/taxes/upload-pdt', form).then(function (r) {
      if (!ok()) return;
      if (!succeeded(r)) throw failure(r, 'No se pudo archivar la declaración');
      currentPresentedPdt = r.data.pdt || currentPresentedPdt;
      if (r.data.closure) setClosure(r.data.closure);
      return loadTaxRecords().then(function () {
        var d = currentPresentedPdt || {};
        return App.notifySuccess('FV 621 archivado', 'Declaración ' + d.num_orden + ' del periodo ' + d.periodo_raw + '.');
      }).then(reconcile);
    }).catch(function (err) { if (ok()) App.notifyError('FV 621 presentado', errorText(err, 'No se pudo archivar la declaración')); });
  }

  function uploadPayments(files) {
    files = Array.prototype.slice.call(files || []);
    if (!files.length) return Promise.resolve();
    var ok = taxRequestGuard();
    var chain = Promise.resolve();
    files.forEach(function (file) {
      chain = chain.then(function () {
        if (!ok()) return;
        var form = new FormData();
        form.append('file', file);
        form.append('period', taxViewedPeriod);
        return postJSON('/api/taxes/upload-payment', form).then(function (r) {
          if (!succeeded(r)) throw failure(r, 'No se pudo archivar la constancia');
          var pay = r.data.payment;
          if (pay && !currentTaxPayments.some(function (x) { return x.order_number === pay.order_number && x.tax_code === pay.tax_code; })) {
            currentTaxPayments.push(pay);
          }
        });
      });
    });
    return chain.then(function () {
      if (!ok()) return;
      return App.notifySuccess('Pagos archivados', files.length + ' constancia(s) incorporada(s) para conciliación.')
        .then(loadTaxRecords).then(reconcile);
    }).catch(function (err) { if (ok()) App.notifyError('Constancias de pago', errorText(err, 'No se pudo archivar la constancia')); });
  }

  function reconcile() {
    if (!currentPresentedPdt) return Promise.resolve();
    var ok = taxRequestGuard();
    return postJSON('/api/taxes/reconcile', { period: taxViewedPeriod }).then(function (r) {
      if (!ok()) return;
      if (!succeeded(r)) throw failure(r, 'No se pudo conciliar');
      if (r.data.closure) setClosure(r.data.closure);
      var rec = r.data.reconciliation || {};
      if (rec.completed) {
        var taxes = (rec.taxes || []).map(function (t) { return t.tax_code + ': ' + t.status; }).join(' · ');
        return App.notifySuccess('Declaración conciliada', taxes || 'Sin deuda pendiente.');
      }
      return App.notifyWarning('Conciliación pendiente', 'Faltan pagos o existe una diferencia.');
    }).catch(function (err) { if (ok()) App.notifyError('Conciliación 621', errorText(err, 'No se pudo conciliar')); });
  }

  // -------------------------------------------------------------------------
  // Exports

  function exportFile(kind) {
    if (!currentPreliminar) return Promise.resolve();
    var excel = kind === 'excel';
    return App.apiFetch('/api/taxes/export/' + kind, { method: 'POST', body: { preliminar: currentPreliminar }, pending: false }).then(function (res) {
      if (!res.ok) throw fail('Error en servidor: ' + res.status);
      return res.blob().then(function (blob) {
        Kit.saveBlob(blob, 'PRELIMINAR_0621_' + (currentPreliminar.periodo_raw || 'PERIODO') + (excel ? '.xlsx' : '.pdf'));
        return excel ? App.notifySuccess('Excel Generado', 'Se descargó el reporte Preliminar de Impuestos en Excel.')
          : App.notifySuccess('PDF Generado', 'Se descargó el reporte Preliminar de Impuestos en PDF.');
      });
    }).catch(function (err) { return App.notifyError('Error de Exportación', errorText(err, 'Error en servidor: 0')); });
  }

  function sendWhatsApp() {
    if (!currentPreliminar) return Promise.resolve();
    return postJSON('/api/taxes/whatsapp', { preliminar: currentPreliminar }).then(function (r) {
      if (!r.httpOk) throw failure(r, 'No se pudo generar el mensaje de WhatsApp');
      var s = r.data.summary;
      if (!r.data.success || !s) return App.notifyError('WhatsApp', 'Respuesta inválida');
      var line = new Array(31).join('─');
      return App.showAlertDialog('Enviar Resumen por WhatsApp', 'Se enviará el siguiente mensaje a (+' + (s.telefono || 'cliente') + '):\n' +
        line + '\n' + s.mensaje + '\n' + line + '\n¿Deseas abrir WhatsApp?', 'question', 'Abrir WhatsApp', true, 'Cancelar').then(function (go) {
        if (go && s.url) window.open(s.url, '_blank', 'noopener');
      });
    }).catch(function (err) { return App.notifyError('WhatsApp', errorText(err, 'No se pudo generar el mensaje de WhatsApp')); });
  }

  // -------------------------------------------------------------------------
  // Closure state shared with the RER panel

  function setClosure(c) {
    currentRERClosure = c || null;
    applyLocks();
    renderTaxHistory();
    if (window.QuorvaneRERPanel) window.QuorvaneRERPanel.render();
  }

  function resetCompanyWorkspace() {
    forgetPeriod();
    cancelRecalculation();
    taxDraftDirty = false;
    taxViewedPeriod = '';
    taxLoadGeneration++;
    ['tbodyTaxIgv', 'tbodyTaxRenta', 'tbodyTaxProrrata', 'taxVersionHistory'].forEach(function (id) { if ($(id)) $(id).textContent = ''; });
    if (window.QuorvaneRERPanel) window.QuorvaneRERPanel.clear();
  }

  function workContext() {
    var nv = newestVersion();
    if (taxDraftDirty) return { module: 'Liquidación de impuestos', period: taxViewedPeriod, status: 'Cambios sin guardar', detail: 'Usa Guardar versión para conservar los ajustes' };
    if (nv) {
      return {
        module: 'Liquidación de impuestos', period: taxViewedPeriod, status: (nv.approved ? 'Aprobada' : 'Guardado') + ' · v' + nv.number,
        detail: nv.created_at ? App.formatLima(nv.created_at) : '',
        action: el('button', { type: 'button', class: 'btn btn-sm btn-ghost', id: 'wcTaxHistory', text: 'Historial', onclick: function () {
          var h = $('taxHistorySection');
          h.open = true;
          h.scrollIntoView({ block: 'start' });
        } }),
      };
    }
    return { module: 'Liquidación de impuestos', period: taxViewedPeriod, status: 'Sin liquidación guardada', detail: 'Selecciona el período para consultar' };
  }

  // The screen's markup, built once before bind() looks anything up; the
  // RER panel (rer.js, loaded next) appends itself below.
  function buildScreen() {
    var button = Kit.button;
    function pdfPicker(id, multiple) { return el('input', { type: 'file', id: id, accept: '.pdf,application/pdf', multiple: multiple, hidden: true }); }
    // [label, value id, extra class, label id, initial text]
    function kpi(k) {
      return el('div', { class: k[2] ? 'tax-kpi ' + k[2] : 'tax-kpi' },
        el('span', { class: 'tax-kpi-label', id: k[3] || null, text: k[0] }), el('strong', { id: k[1], text: k[4] || 'S/ 0' }));
    }
    function cardHead(title, badgeId) {
      return el('div', { class: 'tax-card-head' }, el('h2', { text: title }), el('span', { id: badgeId, class: 'badge', text: 'S/ 0' }));
    }
    function boxTable(bodyId) { return el('table', { class: 'data-table tax-table' }, el('tbody', { id: bodyId })); }
    function figure(label, id, cls) { return el('div', { class: cls }, el('span', { text: label }), el('strong', { id: id, text: 'S/ 0' })); }
    function prorrataField(id, label, attrs) {
      return el('div', null, el('label', { class: 'field-label', for: id, text: label }), el('input', Object.assign({ id: id, class: 'input' }, attrs)));
    }
    Kit.fill($('viewTaxLiquidacion'),
      el('div', { class: 'module-head tax-head' },
        el('div', null,
          el('h1', { class: 'module-title', text: 'Liquidación de Impuestos' }),
          el('p', { class: 'muted', id: 'modalTaxSubtitle', text: 'Determinación preliminar del PDT 0621 con las propuestas oficiales SIRE.' }),
          el('span', { id: 'taxBadgeSaldos', class: 'badge badge-ok', hidden: true }),
          el('p', { id: 'taxCurrencyWarning', class: 'tax-warning', role: 'alert', hidden: true })),
        el('div', { class: 'tax-period' },
          el('label', { class: 'field-label', for: 'taxPeriodPicker', text: 'Periodo' }),
          el('input', { type: 'month', id: 'taxPeriodPicker', class: 'input' }))),
      el('div', { class: 'module-actions tax-actions' },
        button('btnTaxRefresh', 'Actualizar'), button('btnTaxUploadPdtTrigger', 'PDF PDT'),
        button('btnTaxPresentedPdt', '621 presentado'), button('btnTaxPayment', 'Pagos'),
        button('btnTaxRecargarSaldos', '⟳ Saldos'), button('btnTaxSaveVersion', 'Guardar versión', 'btn-primary'),
        button('btnTaxApproveVersion', 'Aprobar versión guardada'), button('btnTaxRegenerate', 'Regenerar desde propuestas descargadas'),
        el('span', { class: 'tax-actions-sep' }),
        button('btnTaxExportExcel', 'Excel'), button('btnTaxExportPDF', 'PDF'), button('btnTaxWhatsApp', 'WhatsApp'),
        pdfPicker('fileTaxPdtUpload'), pdfPicker('fileTaxPresentedPdt'), pdfPicker('fileTaxPayment', true)),
      el('div', { class: 'tax-kpis' }, [
        ['Total Deuda a Pagar (180)', 'taxKpiTotal', 'tax-kpi-main'], ['IGV a Pagar (188)', 'taxKpiIgv', '', 'taxKpiIgvLabel'],
        ['Renta a Pagar (324)', 'taxKpiRenta'], ['Débito Fiscal (131)', 'taxKpiDebito'], ['Crédito Fiscal (178)', 'taxKpiCredito'],
        ['Estado Declaración', 'taxStatusIndicator', '', '', '—'],
      ].map(kpi)),
      el('div', { class: 'tax-grid' },
        el('div', { class: 'tax-card' }, cardHead('IGV · Impuesto General a las Ventas', 'taxHeaderIgvBadge'), boxTable('tbodyTaxIgv')),
        el('div', { class: 'tax-card' }, cardHead('Renta · Pago a cuenta', 'taxHeaderRentaBadge'), boxTable('tbodyTaxRenta'),
          el('div', { class: 'tax-summary' }, figure('IGV', 'taxSummaryIgvVal'), figure('Renta', 'taxSummaryRentaVal'),
            figure('Total a pagar', 'taxVal_total_a_pagar', 'tax-summary-total')))),
      el('details', { class: 'tax-card tax-prorrata', id: 'taxProrrataSection' },
        el('summary', { text: 'Prorrata del crédito fiscal (últimos 12 meses)' }),
        el('div', { class: 'grid-2' },
          prorrataField('taxProrrataStart', 'Inicio o reinicio de actividades (AAAAMM)', { maxlength: '6', inputmode: 'numeric', placeholder: '202401' }),
          prorrataField('taxProrrataReference', 'Referencia del sustento', { maxlength: '200' })),
        el('table', { class: 'data-table tax-prorrata-table' },
          el('thead', null, el('tr', null, ['Periodo', 'Gravadas + exportaciones (S/)', 'No gravadas computables (S/)'].map(function (h) {
            return el('th', { text: h });
          }))),
          el('tbody', { id: 'tbodyTaxProrrata' })),
        el('div', { class: 'tax-prorrata-foot' }, button('btnTaxApplyProrrata', 'Aplicar prorrata'),
          el('span', { id: 'taxProrrataResult', class: 'muted' }))),
      el('details', { class: 'tax-card', id: 'taxHistorySection' },
        el('summary', { text: 'Historial de versiones y pagos' }),
        el('div', { id: 'taxVersionHistory', class: 'tax-history' })));
  }

  function bind() {
    buildScreen();
    var on = function (id, fn) { $(id).addEventListener('click', fn); };
    on('btnTaxRefresh', function () { openTaxLiquidationPage(); });
    $('taxPeriodPicker').addEventListener('change', function () { openTaxLiquidationPage(); });
    on('btnTaxSaveVersion', function () { saveTaxVersion(false); });
    on('btnTaxApproveVersion', function () { saveTaxVersion(true); });
    on('btnTaxRegenerate', regenerateTaxVersion);
    on('btnTaxUploadPdtTrigger', function () { $('fileTaxPdtUpload').click(); });
    on('btnTaxPresentedPdt', function () { $('fileTaxPresentedPdt').click(); });
    on('btnTaxPayment', function () { $('fileTaxPayment').click(); });
    $('fileTaxPdtUpload').addEventListener('change', function (e) { var f = e.target.files[0]; e.target.value = ''; handleUploadPdtPdf(f); });
    $('fileTaxPresentedPdt').addEventListener('change', function (e) { var f = e.target.files[0]; e.target.value = ''; uploadPresented(f); });
    $('fileTaxPayment').addEventListener('change', function (e) { var f = Array.prototype.slice.call(e.target.files); e.target.value = ''; uploadPayments(f); });
    on('btnTaxRecargarSaldos', function () { if (currentPreliminar) loadTaxPreliminar(); else openTaxLiquidationPage(); });
    on('btnTaxExportExcel', function () { exportFile('excel'); });
    on('btnTaxExportPDF', function () { exportFile('pdf'); });
    on('btnTaxWhatsApp', sendWhatsApp);
    on('btnTaxApplyProrrata', applyProrrataWorksheet);
    $('taxProrrataStart').addEventListener('change', renderProrrataWorksheet);
    window.addEventListener('quorvane:view-changed', function (e) {
      if (e.detail && e.detail.viewId === 'viewTaxLiquidacion' && !opening) {
        opening = true;
        openTaxLiquidationPage().finally(function () { opening = false; });
      }
    });
    App.registerWorkContext('viewTaxLiquidacion', workContext);
  }
  var opening = false;

  window.QuorvaneLiquidacion = {
    open: function (opts) {
      opening = true;
      return openTaxLiquidationPage(opts).finally(function () { opening = false; });
    },
    hasUnsavedChanges: function () { return taxDraftDirty; },
    resetCompanyWorkspace: resetCompanyWorkspace,
    getPeriod: function () { return taxViewedPeriod; },
    getClosure: function () { return currentRERClosure; },
    setClosure: setClosure,
    setLimits: function (l) { currentRERLimits = l; },
    getLimits: function () { return currentRERLimits; },
    isClosed: closed,
    requestGuard: taxRequestGuard,
    getPreliminar: function () { return currentPreliminar; },
    reloadRecords: loadTaxRecords,
  };

  Kit.onReady(bind);
})();
