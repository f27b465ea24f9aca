// SIRE register screens: purchases (viewRce, book RCE) and sales (viewRvie,
// book RVIE), built from the same functions with the book as parameter.
// They keep the rows of the book's current draft, which the audits, the
// download batches, the voucher panel and the tax screen read.
//
// The screens are written in parts, loaded in this order, that share their
// state and helpers through window.QuorvaneRegisterParts:
//   registers.js          books, columns, per-book state, voucher keys, amounts
//   registers-answers.js  reading long draft answers in pieces; rows as tables
//   registers-totals.js   totals row, calculation bar, groups and cards
//   registers-table.js    the table: filters, drawing in slices, document cells
//   registers-draft.js    period state at SUNAT, the local draft, the proposal
//   registers-screen.js   markup, company changes, start and the public object
(function () {
  'use strict';
  var App = window.QuorvaneApp, Kit = window.QuorvaneKit, el = Kit.el, $ = Kit.$;
  var P = window.QuorvaneRegisterParts = {};

  var BOOKS = ['RCE', 'RVIE'];
  var SFX = { RCE: 'Rce', RVIE: 'Rvie' };
  var DOC_KINDS = ['XML', 'CDR', 'PDF', 'DESC'];
  var PERIOD_STATES = ['loading', 'generated', 'not_generated', 'not_found', 'unknown'];
  var MAX_ROWS = 1000, FIRST_SLICE = 120, NEXT_SLICE = 20;
  var AMOUNTS = [
    ['bi_gravada', 'B.I. Gravada'], ['bi_gravada_10', 'B.I. Gravada 10%'], ['bi_grav_y_no_grav', 'B.I. Grav y no Grav.'],
    ['bi_no_gravada', 'B.I. No Gravada'], ['adq_no_gravada', 'Adq. No Gravada'], ['icbper', 'ICBPER'], ['igv', 'IGV'],
    ['grav_y_no_grav_igv', 'Grav. y no Grav. IGV'], ['igv_10', 'IGV 10%'], ['importe_total', 'Importe Total'], ['isc', 'ISC'],
    ['no_grav_igv', 'no Grav. IGV'], ['otros_conceptos', 'Otros Conceptos y Cargos'], ['otros_tributos', 'Otros Tributos'],
    ['valor_adquisiciones', 'Valor Adquisiciones'],
  ];
  var TEXT_COLUMNS = [
    ['descripcion', 'Descripción'], ['tipo_doc_ident', 'Tipo Doc. Ident.'], ['ruc', 'RUC'], ['razon_social', 'Razon Social'],
    ['fecha', 'Fecha'], ['moneda', 'Moneda'], ['tipo_cambio', 'T.C.'], ['tipo_doc_ref', 'Tipo Doc. Ref'],
    ['serie_doc_ref', 'Serie Doc. Ref.'], ['nro_doc_ref', 'Nro doc. Ref.'], ['fecha_ref', 'Fecha Ref.'],
  ];
  // Columns of codes of a fixed width (RUC, dates, currency, series...) fit
  // their values whole at the larger font and padding of the two densities;
  // headings wrap on their words.
  var COLUMN_WIDTHS = [['N°', 52], ['XML', 74], ['CDR', 74], ['PDF', 74], ['Comp. Pago', 190], ['Descripción', 200],
    ['Tipo Doc. Ident.', 76], ['RUC', 124], ['Razon Social', 250], ['Fecha', 104], ['Moneda', 86], ['T.C.', 68],
    ['Tipo Doc. Ref', 76], ['Serie Doc. Ref.', 84], ['Nro doc. Ref.', 96], ['Fecha Ref.', 104]]
    .concat(AMOUNTS.map(function (a) { return [a[1], 124]; })).concat([['', 96]]);
  var PERIOD_TEXT = {
    idle: 'Sin consultar', loading: 'Consultando…', generated: 'Presentado', not_generated: 'No presentado',
    unknown: 'Sin confirmar', not_found: 'Sin confirmar', error: 'Sin confirmar',
  };
  var PERIOD_HINT = {
    idle: 'Selecciona una empresa conectada a SUNAT y un periodo.',
    loading: 'Consultando el estado oficial del periodo en SUNAT.',
    generated: 'Consulta el registro generado en SUNAT. El reemplazo de propuesta está deshabilitado.',
    not_generated: 'SUNAT informa que el registro no está presentado. Puedes revisar y preparar la propuesta.',
    unknown: 'La respuesta no permite confirmar el estado. Actualiza o verifica el periodo en SOL.',
    not_found: 'SUNAT no incluyó este periodo en su respuesta. Verifica el periodo en SOL.',
    error: 'No se pudo consultar SUNAT. Vuelve a actualizar.',
  };

  // Rows and contexts of each book, as the other scripts know them.
  var currentProposalItemsRce = [], currentProposalItemsRvie = [];
  var currentProposalContextRce = null, currentProposalContextRvie = null;
  function itemsOf(book) { return book === 'RCE' ? currentProposalItemsRce : currentProposalItemsRvie; }
  function setItems(book, items) { if (book === 'RCE') currentProposalItemsRce = items; else currentProposalItemsRvie = items; }
  function contextOf(book) { return book === 'RCE' ? currentProposalContextRce : currentProposalContextRvie; }
  function setContext(book, ctx) { if (book === 'RCE') currentProposalContextRce = ctx; else currentProposalContextRvie = ctx; }

  function emptyStatusMaps() { return { XML: {}, CDR: {}, PDF: {}, DESC: {} }; }
  // The vouchers of the proposal, made from its rows when first asked for
  // (the answers do not repeat them): the period they belong to, and the
  // list made for the rows it was made from.
  var proposalVouchers = { RCE: { period: '', rows: null, list: [] }, RVIE: { period: '', rows: null, list: [] } };
  function setVouchersPeriod(book, period) { proposalVouchers[book] = { period: period || '', rows: null, list: [] }; }
  // A row's fields (the row as SUNAT's file gave it): a list, or, as the
  // server sends a proposal's rows, one text of them joined by '|' (its
  // file's separator, which none of them holds), kept so until they are
  // asked for: a register's rows are read several times quicker that way.
  function rowFields(row) {
    var f = row && row.fields;
    return typeof f === 'string' ? f.split('|') : Array.isArray(f) ? f : [];
  }
  function firstField(row) {
    var f = row && row.fields;
    return String((typeof f === 'string' ? f.split('|', 1)[0] : Array.isArray(f) && f[0]) || '');
  }
  // A row's voucher, as the server makes a proposal's: the issuer (the
  // supplier in purchases, the company in sales), type, series without
  // blanks, number, counterpart, amount, currency (PEN when none) and date.
  function voucherOf(book, row, i, period) {
    var rce = book === 'RCE';
    var ruc = rce ? String(row.ruc || '') : firstField(row);
    var tipo = String(row.tipo || ''), serie = String(row.serie || '').replace(/ /g, ''), numero = String(row.numero || '');
    return {
      id: [ruc, tipo, serie, numero, i].join('-'), ruc: ruc, tipo: tipo, serie: serie, numero: numero,
      libro: rce ? '2' : '1', periodo: period, razon_social: String(row.razon_social || ''),
      fecha_emision: String(row.fecha || ''), monto: String(row.importe_total || ''), moneda: String(row.moneda || '') || 'PEN',
      row_index: 0, sheet_name: rce ? 'cpe' : 'rvie',
    };
  }
  function vouchersOf(book) {
    var v = proposalVouchers[book], rows = itemsOf(book);
    if (v.rows !== rows) {
      v.rows = rows;
      v.list = rows.map(function (r, i) { return voucherOf(book, r, i, v.period); });
    }
    return v.list;
  }
  var proposalStatus = { RCE: emptyStatusMaps(), RVIE: emptyStatusMaps() };
  var sirePeriodStates = {}, sireDraftStates = {}, screens = {};
  BOOKS.forEach(function (b) {
    sirePeriodStates[b] = { generation: 0, controller: null, key: '', answer: null, state: 'idle', busy: false, error: '' };
    sireDraftStates[b] = { version: 0, sourceId: '', dirty: false, saving: null, loadGeneration: 0, editGeneration: 0, controller: null, checkedEmptyKey: '',
      base: null, budget: 0 };
    screens[b] = { built: false, view: 'table', filter: 'all', query: '', searchTimer: null, filterToken: 0, renderToken: 0, early: null, replacing: false, previousPeriod: '', downloading: false };
  });

  // The company generation (raised on every company change, part of the
  // context key) and the manual voucher dialog, once created.
  var session = { company: 0, entry: null };
  function id(book, name) { return $(name + SFX[book]); }
  function company() { return App.getActiveCompany(); }
  function periodField(book) { return id(book, 'proposalPeriod'); }
  function fieldPeriod(book) {
    var f = periodField(book);
    return f ? String(f.value || '').replace(/-/g, '').slice(0, 6) : '';
  }
  function validPeriod(p) { return /^\d{6}$/.test(p); }
  function sirePeriodContextKey(book) {
    var c = company();
    return [session.company, App.getContextVersion(), c ? c.id : '', c ? c.ruc : '', book, fieldPeriod(book)].join('|');
  }
  function bookWord(book) { return book === 'RCE' ? 'compras' : 'ventas'; }
  function errorText(err, fallback) { return (err && err.message) || fallback; }
  function fail(message, extra) { var e = new Error(message); if (extra) Object.assign(e, extra); return e; }
  function isAbort(err) { return err && (err.name === 'AbortError' || err.aborted); }

  // Work over a whole register runs in slices (the kit's slicer).
  var SLICE_MS = Kit.SLICE_MS, nextSlice = Kit.nextSlice, runSliced = Kit.runSliced;

  // -------------------------------------------------------------------------
  // Voucher keys and amounts

  // A voucher's key: its issuer's RUC, then type, series and number. The
  // issuer takes part because, in a purchases register, two suppliers often
  // use the same series and number; the server files their documents apart
  // and the page keeps their results apart likewise. A voucher record
  // (a batch result's voucher, a proposal voucher) names its issuer in ruc;
  // a register row does not (a sales row's ruc is the customer): rowKey.
  function getCompKey(rec, issuer) {
    rec = rec || {};
    var tipo = String(rec.tipo || rec.tipo_comprobante || '').trim();
    var serie = String(rec.serie || '').trim();
    var numero = String(rec.numero || '').trim();
    if (!serie && rec.comp_pago) {
      var text = String(rec.comp_pago).trim();
      var m = /^(\S+)\s+(\S+?)-(\S+)$/.exec(text);
      if (m) { tipo = m[1]; serie = m[2]; numero = m[3]; } else {
        var n = /^(\S+?)-(\S+)$/.exec(text);
        if (n) { serie = n[1]; numero = n[2]; }
      }
    }
    if (tipo.length < 2) tipo = ('00' + tipo).slice(-2);
    serie = serie.toUpperCase().trim();
    numero = numero.replace(/[\s,]/g, '');
    if (/^\d+$/.test(numero)) numero = String(parseInt(numero, 10));
    var ruc = String(issuer === undefined ? rec.ruc || '' : issuer || '').trim();
    return ruc + '|' + [tipo, serie, numero].join('-');
  }
  // The issuer of a register row: the supplier in purchases; in sales the
  // company, whose RUC the row's first field carries.
  function issuerOf(book, row) {
    if (book === 'RCE') return String(row.ruc || '').trim();
    var first = firstField(row);
    var ctx = contextOf(book), c = company();
    return String(first || (ctx && ctx.ruc) || (c && c.ruc) || '').trim();
  }
  function rowKey(book, row) { return getCompKey(row, issuerOf(book, row || {})); }
  // The series of a key made by getCompKey.
  function keySeries(key) { return (String(key).split('|')[1] || '').split('-')[1] || ''; }
  function seriesOf(row) {
    var s = String(row.serie || '').trim();
    if (!s && row.comp_pago) {
      var parts = String(row.comp_pago).trim().split(/\s+/);
      var sn = parts[parts.length - 1] || '';
      s = sn.split('-')[0] || '';
    }
    return s.toUpperCase();
  }
  // A row's amount, read as the server reads register amounts
  // (Kit.readRegisterAmount); null when it does not read, never 0.
  function amount(v) {
    if (typeof v === 'number') return isFinite(v) ? v : null;
    var r = Kit.readRegisterAmount(v, 'Importe');
    return r.error ? null : r.value;
  }
  var fmt2 = Kit.formatAmount;
  // An amount's text as whole cents (BigInt), read as the server reads it;
  // null when it does not read in cents. Exact, as the totals in soles must
  // match the liquidation's.
  function amountCents(v) {
    var c = Kit.registerCents(v);
    return c === null ? null : BigInt(c);
  }
  // The first amount of a row that does not read, as "campo: motivo"; '' when all do.
  function unreadableAmount(r) {
    for (var j = 0; j < AMOUNTS.length; j++) {
      var v = r[AMOUNTS[j][0]];
      var got = Kit.readRegisterAmount(typeof v === 'number' ? String(v) : v, AMOUNTS[j][1]);
      if (got.error || got.cents === undefined) return got.error || got.centsError;
    }
    return '';
  }
  var rateMicros = Kit.rateMicros, convertCents = Kit.convertCents;
  // The rate that turns a row's amounts into soles: 1 for soles, the row's
  // own rate otherwise, null when it has none usable.
  function solesRate(row) { return isUSD(row) ? rateMicros(row.tipo_cambio) : 1000000n; }
  function totalOf(row) { return amount(row.importe_total); }
  // The row's total in cents of soles at its own rate; null without a usable
  // rate or when the total does not read.
  function solesTotalCents(row) {
    var rate = solesRate(row), c = amountCents(row.importe_total);
    return rate === null || c === null ? null : convertCents(c, rate);
  }
  // Subject to detraction: above the server's threshold in soles, a row in
  // another currency at its own rate.
  function spotRow(row) { var c = solesTotalCents(row); return c !== null && c > Kit.taxThresholdCents('spot_minimo_centavos'); }
  function isUSD(row) { return String(row.moneda || 'PEN').trim().toUpperCase() !== 'PEN'; }
  function compPago(row) { return String(row.comp_pago || '').trim(); }

  // -------------------------------------------------------------------------
  // Status maps of downloaded documents

  function recordProposalResults(book, results) { recordResults(proposalStatus[book], results); }
  function recordResults(maps, results) {
    (results || []).forEach(function (r) {
      if (!r || !maps[r.tipo]) return;
      var key = getCompKey(r.comprobante);
      maps[r.tipo][key] = {
        success: !!r.exito, error: r.error || '', file: r.nom_archivo || '', path: r.ruta_local || '',
        description: r.descripcion || '', plate: r.placa || '', cdrState: r.estado_cdr || '',
        cdrCode: r.codigo_cdr || '', cdrMessage: r.mensaje_cdr || '', origin: r.origen || '',
      };
      if (r.tipo === 'DESC' && r.exito && r.xml_ruta) {
        maps.XML[key] = { success: true, error: '', file: r.xml_nombre || 'XML', path: r.xml_ruta };
      }
    });
  }

  function periodLabel(value) {
    var m = /^(\d{4})-(\d{2})$/.exec(value || '');
    if (!m) return 'Seleccionar mes';
    var d = new Date(+m[1], +m[2] - 1, 1);
    var t = d.toLocaleDateString('es-PE', { month: 'long', year: 'numeric' });
    return t.charAt(0).toUpperCase() + t.slice(1);
  }

  function updateWorkContext() { if (App.updateWorkContext) App.updateWorkContext(); }

  Object.assign(P, {
    BOOKS: BOOKS, SFX: SFX, DOC_KINDS: DOC_KINDS, PERIOD_STATES: PERIOD_STATES, FIRST_SLICE: FIRST_SLICE,
    MAX_ROWS: MAX_ROWS, NEXT_SLICE: NEXT_SLICE, AMOUNTS: AMOUNTS, TEXT_COLUMNS: TEXT_COLUMNS, rowFields: rowFields,
    COLUMN_WIDTHS: COLUMN_WIDTHS, PERIOD_TEXT: PERIOD_TEXT, PERIOD_HINT: PERIOD_HINT, itemsOf: itemsOf,
    setItems: setItems, contextOf: contextOf, setContext: setContext, emptyStatusMaps: emptyStatusMaps,
    setVouchersPeriod: setVouchersPeriod, vouchersOf: vouchersOf, proposalStatus: proposalStatus,
    sirePeriodStates: sirePeriodStates, screens: screens, sireDraftStates: sireDraftStates, company: company,
    session: session, id: id, periodField: periodField, fieldPeriod: fieldPeriod, validPeriod: validPeriod,
    sirePeriodContextKey: sirePeriodContextKey, bookWord: bookWord, errorText: errorText, fail: fail,
    isAbort: isAbort, runSliced: runSliced, nextSlice: nextSlice, SLICE_MS: SLICE_MS, getCompKey: getCompKey,
    issuerOf: issuerOf, rowKey: rowKey, keySeries: keySeries, seriesOf: seriesOf, amount: amount, fmt2: fmt2,
    amountCents: amountCents, unreadableAmount: unreadableAmount, convertCents: convertCents, isUSD: isUSD,
    solesRate: solesRate, totalOf: totalOf, solesTotalCents: solesTotalCents, spotRow: spotRow,
    compPago: compPago, recordResults: recordResults, recordProposalResults: recordProposalResults,
    periodLabel: periodLabel, updateWorkContext: updateWorkContext,
  });
})();
