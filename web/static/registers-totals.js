// SIRE register screens, totals: the totals row and the calculation bar over
// every row of a list, and the grouped and card views (see registers.js).
(function () {
  'use strict';
  var App = window.QuorvaneApp, Kit = window.QuorvaneKit, el = Kit.el, $ = Kit.$;
  var P = window.QuorvaneRegisterParts;
  var AMOUNTS = P.AMOUNTS, MAX_ROWS = P.MAX_ROWS, SFX = P.SFX, amountCents = P.amountCents,
    compPago = P.compPago, convertCents = P.convertCents, fmt2 = P.fmt2, id = P.id, isUSD = P.isUSD,
    nextSlice = P.nextSlice, runSliced = P.runSliced, SLICE_MS = P.SLICE_MS, screens = P.screens, solesRate = P.solesRate,
    solesTotalCents = P.solesTotalCents, spotRow = P.spotRow, totalOf = P.totalOf;

  // The totals row's label: what it sums. Rows in another currency are
  // converted at their own rate; those without one are left out and said so.
  // Rows with an amount that does not read are left out too, each named.
  function totalsTitle(count, unconverted, unread) {
    var bad = unread || [];
    if (!unconverted && !bad.length) return 'TOTALES GENERALES EN SOLES (' + count + '):';
    var parts = [];
    if (unconverted) {
      parts.push(unconverted + (unconverted === 1 ? ' en moneda extranjera sin tipo de cambio no sumado' : ' en moneda extranjera sin tipo de cambio no sumados'));
    }
    if (bad.length) {
      var named = bad.slice(0, 5).join(', ') + (bad.length > 5 ? '…' : '');
      parts.push(bad.length + (bad.length === 1 ? ' con un importe ilegible no sumado: ' : ' con importes ilegibles no sumados: ') + named);
    }
    return 'TOTALES GENERALES EN SOLES (' + (count - unconverted - bad.length) + ' de ' + count + '; ' + parts.join('; ') + '):';
  }
  var BASE_FIELDS = ['bi_gravada', 'bi_gravada_10', 'bi_grav_y_no_grav'];
  var IGV_FIELDS = ['igv', 'igv_10', 'grav_y_no_grav_igv'];
  function fieldsCents(r, keys) {
    return keys.reduce(function (sum, k) { var c = amountCents(r[k]); return c === null ? sum : sum + c; }, 0n);
  }

  function amountAt(key) { return AMOUNTS.findIndex(function (a) { return a[0] === key; }); }
  var BASE_AT = BASE_FIELDS.map(amountAt), IGV_AT = IGV_FIELDS.map(amountAt), TOTAL_AT = amountAt('importe_total');
  // Every amount of a row in cents, in the order of AMOUNTS; null when one does not read.
  function rowCents(r) {
    var out = new Array(AMOUNTS.length);
    for (var j = 0; j < AMOUNTS.length; j++) {
      var c = amountCents(r[AMOUNTS[j][0]]);
      if (c === null) return null;
      out[j] = c;
    }
    return out;
  }

  // One pass over a list for the totals row and the calculation bar, in
  // slices; answers null when a newer render made it useless.
  // The sums of the last long list summed: a list drawn again with the
  // same rows (a search or a filter cleared, a view switched back) takes
  // them at once instead of going through a couple of hundred thousand rows
  // again while the table is scrolled. Rows are frozen and changed by
  // replacing them, so the same frozen rows in the same places give the
  // same sums; a list with any other row is summed anew. One list only: the
  // rows it holds stay in memory, and a draft read again brings new ones.
  var lastSums = null;
  function sameRows(a, b) {
    if (a.length !== b.length) return false;
    for (var i = 0; i < a.length; i++) {
      if (a[i] !== b[i] || !Object.isFrozen(a[i])) return false;
    }
    return true;
  }
  function sumRows(rows, isCurrent) {
    var g = growing;
    growing = null;
    if (!rows.length) lastSums = null; // a view cleared (another company, period) lets its rows go
    if (lastSums && sameRows(rows, lastSums.rows)) return Promise.resolve(lastSums.t);
    // The rows as they were when summed: the list given may be the book's
    // own, changed in place meanwhile (then its sums are not kept).
    var seen = rows.length > MAX_ROWS ? rows.slice() : null;
    return sumRowsAnew(rows, isCurrent, g).then(function (t) {
      if (t && seen && sameRows(rows, seen)) lastSums = { rows: seen, t: t };
      return t;
    });
  }
  // The quick path of the sums, for rows in soles: their cents are added as
  // Numbers, exact below 2^53, and carried into the BigInt sums every FLUSH
  // rows. An amount reads at most 10^14 cents (a trillion soles and its
  // cents), so FLUSH rows of three amounts stay far below that. A register
  // of two hundred thousand rows is then summed without millions of
  // BigInts, which kept the page's collector busy while the table scrolled.
  var FLUSH = 8;
  // A row's amounts in cents (Numbers) into out, in the order of AMOUNTS;
  // false when one does not read.
  function rowCentsInto(r, out) {
    for (var j = 0; j < AMOUNTS.length; j++) {
      var c = Kit.registerCents(r[AMOUNTS[j][0]]);
      if (c === null) return false;
      out[j] = c;
    }
    return true;
  }
  // The sums of a list, taken in order: step(deadline) sums the rows not
  // summed yet and answers false when the deadline came first. The list may
  // grow meanwhile (a draft being read) or be handed over (follow) for one
  // that starts with the same rows.
  function Sums(rows) {
    // sums: the totals row, in soles: every row at its own rate, a row in
    // another currency without a usable rate left out and counted.
    // The calculation bar sums the same way: base, IGV and total in soles.
    // unread: the rows (by their voucher, else their place) with an amount that does not read.
    var t = { sums: AMOUNTS.map(function () { return 0n; }), unconverted: 0, unread: [], base: 0n, igv: 0n, total: 0n, spot: 0, usd: 0 };
    var self = this, m = AMOUNTS.length;
    this.t = t;
    this.rows = rows;
    this.done = 0; // the rows summed
    // The quick path's Numbers not yet carried into t, and for how many rows.
    var cs = new Array(m), ns = new Array(m).fill(0), nb = 0, ng = 0, nt = 0, held = 0;
    var carry = function () {
      for (var j = 0; j < m; j++) {
        if (ns[j]) { t.sums[j] += BigInt(ns[j]); ns[j] = 0; }
      }
      t.base += BigInt(nb);
      t.igv += BigInt(ng);
      t.total += BigInt(nt);
      nb = ng = nt = held = 0;
    };
    this.step = function (deadline) {
      var rows = self.rows, i = self.done, spotFrom = Kit.taxThresholdCents('spot_minimo_centavos');
      for (; i < rows.length; i++) {
        // Every 32 rows: summing one takes tens of microseconds on a busy machine.
        if ((i & 31) === 31 && performance.now() > deadline) break;
        var r = rows[i], usd = isUSD(r);
        if (usd) t.usd++;
        var read = !usd && rowCentsInto(r, cs);
        if (read) {
          for (var k = 0; k < m; k++) ns[k] += cs[k];
          nb += cs[BASE_AT[0]] + cs[BASE_AT[1]] + cs[BASE_AT[2]];
          ng += cs[IGV_AT[0]] + cs[IGV_AT[1]] + cs[IGV_AT[2]];
          nt += cs[TOTAL_AT];
          if (cs[TOTAL_AT] > spotFrom) t.spot++;
          if (++held === FLUSH) carry();
          continue;
        }
        var rate = solesRate(r), cents = usd ? rowCents(r) : null;
        if (cents === null) t.unread.push(compPago(r) || 'fila ' + (i + 1));
        else if (rate === null) t.unconverted++;
        else {
          for (var j = 0; j < m; j++) t.sums[j] += convertCents(cents[j], rate);
          t.base += convertCents(cents[BASE_AT[0]] + cents[BASE_AT[1]] + cents[BASE_AT[2]], rate);
          t.igv += convertCents(cents[IGV_AT[0]] + cents[IGV_AT[1]] + cents[IGV_AT[2]], rate);
          t.total += convertCents(cents[TOTAL_AT], rate);
        }
        if (spotRow(r)) t.spot++;
      }
      carry();
      self.done = i;
      return i >= rows.length;
    };
  }
  // Hands the sums over to rows when it starts with the rows summed, each
  // frozen (so unchanged since); answers whether it did.
  Sums.prototype.follow = function (rows) {
    var had = this.rows;
    if (rows.length < this.done) return false;
    for (var k = 0; k < this.done; k++) {
      if (rows[k] !== had[k] || !Object.isFrozen(had[k])) return false;
    }
    this.rows = rows;
    return true;
  };

  // A list still growing (a draft's rows while its answer is read) is
  // summed as its rows come, in slices between the reading's, so its sums
  // are ready about when its last row is in: the list then drawn whole
  // carries on from there. One list at a time; summing any list ends it, and
  // so does a list that stops growing long before that (its rows let go).
  var growing = null;
  var GROWING_WAIT_MS = 20, GROWING_IDLE_LOOKS = 1500; // a look each 20 ms, 30 s at most
  function sumGrowing(rows) {
    var s = new Sums(rows), idle = 0;
    growing = s;
    var go = function () {
      if (growing !== s) return;
      var had = s.done;
      if (!s.step(performance.now() + SLICE_MS)) return nextSlice(go);
      idle = s.done > had ? 0 : idle + 1;
      if (idle < GROWING_IDLE_LOOKS) setTimeout(go, GROWING_WAIT_MS);
      else growing = null;
    };
    nextSlice(go);
  }
  // g: the sums of a growing list, carried on when rows starts with its rows.
  function sumRowsAnew(rows, isCurrent, g) {
    var s = g && g.follow(rows) ? g : new Sums(rows);
    // A long list lets its first rows reach the screen before it is summed.
    var ready = !s.done && rows.length > MAX_ROWS ? new Promise(function (go) { nextSlice(go); }) : Promise.resolve();
    return ready.then(function () { return runSliced(s.step, isCurrent); }).then(function (done) { return done ? s.t : null; });
  }

  function renderCalcBar(book, count, t) {
    var s = SFX[book];
    $('calc_count' + s).textContent = Kit.formatWhole(count) + ' CPE';
    // In soles, like the totals row; rows without a usable rate are left out
    // of the sums and of the average.
    var summed = count - t.unconverted - t.unread.length;
    $('calc_base' + s).textContent = Kit.centsAmount(t.base);
    $('calc_igv' + s).textContent = Kit.centsAmount(t.igv);
    $('calc_total' + s).textContent = Kit.centsAmount(t.total);
    $('calc_avg' + s).textContent = Kit.centsAmount(summed > 0 ? Number(t.total) / summed : 0);
    $('calc_spot' + s).textContent = t.spot + ' / ' + t.usd;
  }

  // What a card in another currency adds to its column's soles:
  // "S/ 887.36 a T.C. 3.760"; without a usable rate, that it is not summed.
  function solesNote(r) {
    if (solesRate(r) === null) return 'Sin tipo de cambio: no se suma en soles';
    var c = solesTotalCents(r);
    return c === null ? '' : Kit.currencyAmount('PEN', c) + ' a T.C. ' + String(r.tipo_cambio).trim();
  }

  function renderGroups(book, rows) {
    var box = id(book, 'proposalGroups');
    box.textContent = '';
    var groups = {}, order = [];
    rows.forEach(function (r) {
      var ruc = String(r.ruc || '').trim() || 'SIN-RUC', name = String(r.razon_social || '').trim() || 'VARIOS';
      var k = ruc + '|' + name;
      if (!groups[k]) { groups[k] = { ruc: ruc, name: name, count: 0, unconverted: 0, unread: 0, base: 0n, igv: 0n, total: 0n, foreign: {} }; order.push(k); }
      var g = groups[k];
      g.count++;
      if (rowCents(r) === null) { g.unread++; return; }
      // Summed in soles at each row's rate, like the totals row; a row
      // without a usable rate is counted apart. A foreign row's own total is
      // kept by currency, so the group says what it converted.
      var rate = solesRate(r);
      if (rate === null) { g.unconverted++; return; }
      g.base += convertCents(fieldsCents(r, BASE_FIELDS), rate);
      g.igv += convertCents(fieldsCents(r, IGV_FIELDS), rate);
      g.total += convertCents(fieldsCents(r, ['importe_total']), rate);
      if (isUSD(r)) {
        var code = String(r.moneda).trim().toUpperCase();
        g.foreign[code] = (g.foreign[code] || 0n) + fieldsCents(r, ['importe_total']);
      }
    });
    var list = order.map(function (k) { return groups[k]; }).sort(function (a, b) { return a.total < b.total ? 1 : a.total > b.total ? -1 : 0; });
    var positive = list.reduce(function (s, g) { return s + (g.total > 0n ? g.total : 0n); }, 0n);
    if (!list.length) { box.appendChild(el('p', { class: 'muted', text: 'No se encontraron comprobantes en la propuesta oficial.' })); return; }
    var table = el('table', { class: 'data-table' }, el('thead', null, el('tr', null,
      el('th', { text: 'RUC' }), el('th', { text: book === 'RCE' ? 'Proveedor' : 'Cliente' }), el('th', { text: 'CPE' }),
      el('th', { text: 'Base' }), el('th', { text: 'IGV' }), el('th', { text: 'Total' }), el('th', { text: '%' }), el('th'))));
    var tb = el('tbody');
    var soles = function (c) { return Kit.currencyAmount('PEN', c); };
    list.forEach(function (g) {
      var share = positive > 0n ? Math.min(100, Math.max(0, Number(g.total) / Number(positive) * 100)) : 0;
      var name = el('td', null, g.name);
      if (book === 'RCE' && g.total > Kit.taxThresholdCents('spot_minimo_centavos')) name.appendChild(el('span', { class: 'tag tag-warn', text: 'Revisar SPOT' }));
      if (g.unread) name.appendChild(el('span', { class: 'tag tag-warn', text: g.unread + ' con importe ilegible, no sumado' + (g.unread === 1 ? '' : 's') }));
      if (g.unconverted) name.appendChild(el('span', { class: 'tag tag-warn', text: g.unconverted + ' sin tipo de cambio, no sumado' + (g.unconverted === 1 ? '' : 's') }));
      var total = el('td', { class: 'num' }, soles(g.total));
      Object.keys(g.foreign).sort().forEach(function (code) {
        total.appendChild(el('div', { class: 'muted small', text: 'incluye ' + Kit.currencyAmount(code, g.foreign[code]) + ' a su T.C.' }));
      });
      tb.appendChild(el('tr', null, el('td', { text: g.ruc }), name, el('td', { class: 'num', text: String(g.count) }),
        el('td', { class: 'num', text: soles(g.base) }), el('td', { class: 'num', text: soles(g.igv) }),
        total, el('td', { class: 'num', text: share.toFixed(1) + ' %' }),
        el('td', null, el('button', { type: 'button', class: 'btn btn-sm', text: 'Filtrar CPE', onclick: function () {
          var sc = screens[book];
          sc.view = 'table';
          sc.query = g.ruc === 'SIN-RUC' ? '' : g.ruc;
          id(book, 'proposalSearch').value = sc.query;
          P.redraw(book);
        } }))));
    });
    table.appendChild(tb);
    box.appendChild(el('div', { class: 'table-wrap' }, table));
  }

  function cardColumn(r) {
    var c = compPago(r);
    if (c.indexOf('01') === 0 || c.indexOf('F') === 0 || c.indexOf('E001') === 0) return 0;
    if (c.indexOf('03') === 0 || c.indexOf('B') === 0 || c.indexOf('EB01') === 0) return 1;
    if (c.indexOf('07') === 0 || c.indexOf('08') === 0 || c.indexOf('NC') >= 0 || totalOf(r) < 0) return 2;
    return 3;
  }
  function renderCards(book, rows) {
    var box = id(book, 'proposalCards');
    box.textContent = '';
    var titles = ['01 · Facturas', '03 · Boletas de Venta', '07 / 08 · Notas Crédito/Débito', 'Otros Comprobantes'];
    var cols = titles.map(function () { return []; });
    rows.forEach(function (r) { cols[cardColumn(r)].push(r); });
    cols.forEach(function (list, i) {
      // In soles at each row's rate; a total that does not read (or has no rate) is counted apart, never as 0.
      var sum = 0n, apart = 0;
      list.forEach(function (r) { var c = solesTotalCents(r); if (c === null) apart++; else sum += c; });
      var col = el('div', { class: 'card-col' }, el('div', { class: 'card-col-head' },
        el('strong', { text: titles[i] }), el('span', { class: 'muted small',
          text: list.length + ' · S/ ' + Kit.centsAmount(sum) + (apart ? ' · ' + apart + ' sin sumar' : '') })));
      list.slice(0, 60).forEach(function (r) {
        // The voucher's own total in its currency; a foreign one says what it
        // adds to the column's soles.
        var t = totalOf(r);
        var card = el('div', { class: 'cpe-card' }, el('div', { class: 'cpe-card-title', text: compPago(r) || '—' }),
          el('div', { class: 'muted small', text: String(r.razon_social || '') }),
          el('div', { class: 'num', text: t === null ? '⚠ ' + String(r.importe_total) : Kit.currencySymbol(r.moneda) + ' ' + fmt2(t) }));
        var note = t !== null && isUSD(r) ? solesNote(r) : '';
        if (note) card.appendChild(el('div', { class: 'muted small num', text: note }));
        if (spotRow(r)) card.appendChild(el('span', { class: 'tag tag-warn', text: 'SPOT' }));
        col.appendChild(card);
      });
      box.appendChild(col);
    });
  }

  Object.assign(P, {
    totalsTitle: totalsTitle, sumRows: sumRows, sumGrowing: sumGrowing, renderCalcBar: renderCalcBar, renderGroups: renderGroups,
    renderCards: renderCards,
  });
})();
