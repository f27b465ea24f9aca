// SIRE register screens, the table: filters and search, rows drawn in
// slices, the document cells a batch brings up to date (see registers.js).
(function () {
  'use strict';
  var App = window.QuorvaneApp, Kit = window.QuorvaneKit, el = Kit.el, $ = Kit.$;
  var P = window.QuorvaneRegisterParts;
  var AMOUNTS = P.AMOUNTS, COLUMN_WIDTHS = P.COLUMN_WIDTHS, DOC_KINDS = P.DOC_KINDS,
    FIRST_SLICE = P.FIRST_SLICE, MAX_ROWS = P.MAX_ROWS, NEXT_SLICE = P.NEXT_SLICE, SFX = P.SFX,
    SLICE_MS = P.SLICE_MS, TEXT_COLUMNS = P.TEXT_COLUMNS, amount = P.amount, compPago = P.compPago,
    company = P.company, emptyStatusMaps = P.emptyStatusMaps, fieldPeriod = P.fieldPeriod, fmt2 = P.fmt2,
    id = P.id, isUSD = P.isUSD, itemsOf = P.itemsOf, keySeries = P.keySeries, nextSlice = P.nextSlice,
    proposalStatus = P.proposalStatus, recordResults = P.recordResults, renderCalcBar = P.renderCalcBar,
    renderCards = P.renderCards, renderGroups = P.renderGroups, rowKey = P.rowKey, runSliced = P.runSliced,
    screens = P.screens, seriesOf = P.seriesOf, spotRow = P.spotRow, sumGrowing = P.sumGrowing, sumRows = P.sumRows, totalOf = P.totalOf,
    totalsTitle = P.totalsTitle, unreadableAmount = P.unreadableAmount;

  var FILTERS = {
    all: function () { return true; },
    spot: spotRow,
    bank: function (r) {
      return totalOf(r) >= Kit.taxThresholdCents(isUSD(r) ? 'bancarizacion_dolares_centavos' : 'bancarizacion_soles_centavos') / 100;
    },
    usd: isUSD,
    nc: function (r) { var c = compPago(r); return c.indexOf('07') === 0 || c.indexOf('NC') >= 0 || totalOf(r) < 0; },
  };
  // The search looks for its text, lower-cased, in four texts of a row.
  // Those texts are kept lower-cased, by book and the row's place, beside
  // the values they came from: a search over two hundred thousand rows
  // then lowers only the rows changed since, and the texts are made while
  // the page is idle after the table is drawn (warmSearch).
  var searchTexts = {};
  function lowText(v) { return v ? String(v).toLowerCase() : ''; }
  // The book's texts, lower-cased: row i's four at i * 4 to i * 4 + 3.
  function searchTextsAt(book, rows, i) {
    var c = searchTexts[book] || (searchTexts[book] = { src: [], low: [] });
    var r = rows[i], b = i * 4, s = c.src, low = c.low;
    var v0 = r.comp_pago, v1 = r.ruc, v2 = r.razon_social, v3 = r.fecha;
    if (low[b] === undefined || s[b] !== v0 || s[b + 1] !== v1 || s[b + 2] !== v2 || s[b + 3] !== v3) {
      s[b] = v0; s[b + 1] = v1; s[b + 2] = v2; s[b + 3] = v3;
      low[b] = lowText(v0); low[b + 1] = lowText(v1); low[b + 2] = lowText(v2); low[b + 3] = lowText(v3);
    }
    return low;
  }
  // Whether row i of the book's rows holds q (lower-cased, trimmed; empty
  // lets every row through).
  function rowHas(book, rows, i, q) {
    if (!q) return true;
    var low = searchTextsAt(book, rows, i), b = i * 4;
    return low[b].indexOf(q) >= 0 || low[b + 1].indexOf(q) >= 0 || low[b + 2].indexOf(q) >= 0 || low[b + 3].indexOf(q) >= 0;
  }
  // The rows of the book's list that filter f (all when not given) and the
  // search q let through, gone through in slices; false when isCurrent says
  // the search is no longer wanted.
  function searchRows(book, rows, q, f, isCurrent) {
    var out = [], i = 0;
    return runSliced(function (deadline) {
      for (; i < rows.length; i++) {
        if ((i & 255) === 255 && performance.now() > deadline) return false;
        if ((!f || f(rows[i])) && rowHas(book, rows, i, q)) out.push(rows[i]);
      }
      return true;
    }, isCurrent).then(function (done) { return done ? out : false; });
  }
  // Makes the search texts of the book's rows while the page is idle.
  function warmSearch(book) {
    var rows = itemsOf(book), i = 0, c = searchTexts[book];
    if (c && c.low.length > rows.length * 4) c.src.length = c.low.length = rows.length * 4;
    if (!window.requestIdleCallback || !rows.length) return;
    var step = function (idle) {
      if (itemsOf(book) !== rows) return;
      while (i < rows.length && idle.timeRemaining() > 2) {
        for (var end = Math.min(rows.length, i + 256); i < end; i++) searchTextsAt(book, rows, i);
      }
      if (i < rows.length) requestIdleCallback(step);
    };
    requestIdleCallback(step);
  }
  // Draws the book's current view with its filter and search. The filter
  // runs in slices over the rows; a newer redraw of the book drops an older
  // one still filtering. early: see renderProposalTableGrid.
  function redraw(book, early) {
    var sc = screens[book];
    var bar = id(book, 'sireViewBar');
    if (bar) bar.querySelectorAll('.seg-btn').forEach(function (b) {
      b.classList.toggle('active', b.dataset.view ? b.dataset.view === sc.view : b.dataset.filter === sc.filter);
    });
    var items = itemsOf(book), q = String(sc.query || '').trim().toLowerCase();
    var f = FILTERS[sc.filter] || FILTERS.all;
    var token = ++sc.filterToken;
    if (f === FILTERS.all && !q) {
      renderProposalTableGrid(book === 'RCE', items.slice(), early);
      warmSearch(book);
      return;
    }
    searchRows(book, items, q, f === FILTERS.all ? null : f, function () { return token === sc.filterToken && items === itemsOf(book); })
      .then(function (rows) { if (rows) renderProposalTableGrid(book === 'RCE', rows); });
  }

  function docCell(maps, kind, row, key) {
    var td = el('td', { class: 'doc-cell' });
    if (kind === 'CDR' && seriesOf(row).charAt(0) === 'E') {
      td.textContent = 'N/A';
      td.title = 'Los comprobantes de serie E no tienen CDR';
      return td;
    }
    var res = maps[kind][key];
    if (!res) { td.textContent = '—'; return td; }
    if (!res.success) {
      td.textContent = '—';
      td.title = res.error || ('No se pudo obtener ' + kind + ' de SUNAT');
      td.classList.add('doc-bad');
      return td;
    }
    // A PDF printed here from the XML is not SUNAT's: the cell says so.
    var generated = String(res.origin).trim().toLowerCase() === 'generado desde xml';
    td.appendChild(el('span', { class: 'doc-ok', title: generated ? 'PDF generado desde XML: ' + (res.file || kind) : res.file || kind, text: '✓' }));
    if (generated) td.appendChild(el('span', { class: 'doc-generated', text: 'generado desde XML' }));
    if (res.path) td.appendChild(viewButton(res.path, kind, res.file));
    return td;
  }
  // "Ver": opens a file the server named in the viewer. The button carries
  // the path as the viewer's buttons do; its own handler opens it once.
  function viewButton(path, kind, file) {
    return el('button', { type: 'button', class: 'btn-link doc-view', title: 'Ver ' + (file || kind), text: 'Ver',
      dataset: { viewPath: encodeURIComponent(path), viewType: kind },
      onclick: function (e) { e.stopPropagation(); App.openFilePreview(path, kind); } });
  }
  function descCell(maps, key) {
    var td = el('td', { class: 'desc-cell' });
    var res = maps.DESC[key];
    if (!res) { td.textContent = '—'; return td; }
    if (!res.success) { td.textContent = 'Sin información'; td.title = res.error || 'SUNAT no devolvió una descripción'; return td; }
    td.textContent = res.description || 'Sin descripción';
    if (res.plate) td.appendChild(el('span', { class: 'muted small', text: ' · Placa: ' + res.plate }));
    return td;
  }
  // The plain cells of a row, made directly: a drawn slice has thousands.
  function textCell(cls, text, col) {
    var td = document.createElement('td');
    td.className = mayOverflow(col, text) ? cls + ' cut' : cls;
    td.textContent = text;
    return td;
  }
  // A clipped cell costs the browser a clip of its own to paint, and a frame
  // shows over a thousand cells: only the cells whose text may not fit their
  // column are clipped (class cut, ending in an ellipsis); the others, whose
  // text surely fits, are drawn as they are and look the same. cellRoom
  // holds, per column, the width its text may take, in ems of the table's
  // font; a text is measured at each character's widest glyph in the usual
  // fonts (digits and their separators at most 0.65 em, other letters 1 em,
  // symbols, emoji and wide scripts 2 em per UTF-16 unit). The room is taken
  // at the larger font and padding of the two densities, so a switch of
  // density needs no redraw.
  var cellRoom = [];
  function measureCellRoom(table) {
    var rem = parseFloat(getComputedStyle(document.documentElement).fontSize) || 16;
    var cs = getComputedStyle(table.tHead.rows[0].cells[0]);
    var em = Math.max(parseFloat(cs.fontSize) || 0, 0.8125 * rem, 13);
    var pad = Math.max((parseFloat(cs.paddingLeft) || 0) + (parseFloat(cs.paddingRight) || 0), 24);
    cellRoom = COLUMN_WIDTHS.map(function (c) { return (c[1] - pad - 2) / em; });
  }
  function mayOverflow(col, text) {
    var room = cellRoom[col] || 0, w = 0;
    for (var i = 0; i < text.length; i++) {
      var c = text.charCodeAt(i);
      w += (c >= 48 && c <= 57) || c === 32 || c === 44 || c === 45 || c === 46 || c === 47 || c === 58 ? 0.65 : c < 0x2000 ? 1 : 2;
      if (w > room) return true;
    }
    return false;
  }
  // A cell with more than its text (a tag, a button) is always clipped.
  function fitCell(td, col) {
    if (td.firstElementChild || mayOverflow(col, td.textContent)) td.classList.add('cut');
    return td;
  }
  // A row of the table, its document cells from the status maps given.
  function rowNode(book, maps, row, index) {
    var key = rowKey(book, row);
    var tr = el('tr', null, textCell('num', String(index + 1), 0),
      fitCell(docCell(maps, 'XML', row, key), 1), fitCell(docCell(maps, 'CDR', row, key), 2), fitCell(docCell(maps, 'PDF', row, key), 3));
    tr.dataset.key = key;
    var cp = el('td', { class: 'nowrap' }, compPago(row) || '—');
    if (row.origin === 'manual') cp.appendChild(el('span', { class: 'tag tag-manual', text: 'Agregado manualmente' }));
    tr.appendChild(fitCell(cp, 4));
    tr.appendChild(fitCell(descCell(maps, key), 5));
    for (var i = 1; i < TEXT_COLUMNS.length; i++) {
      var k = TEXT_COLUMNS[i][0], v = row[k];
      if (k === 'moneda') v = v || 'PEN';
      tr.appendChild(textCell(k === 'razon_social' ? 'wrap-name' : 'nowrap', v === undefined || v === null || v === '' ? '—' : String(v), 5 + i));
    }
    var col = 5 + TEXT_COLUMNS.length;
    for (var j = 0; j < AMOUNTS.length; j++) {
      // An amount that does not read is shown as written and marked, never as 0.00.
      var a = amount(row[AMOUNTS[j][0]]);
      var cell = textCell('num', a === null ? '⚠ ' + String(row[AMOUNTS[j][0]]) : fmt2(a), col + j);
      if (a === null) { cell.classList.add('amount-unread'); cell.title = unreadableAmount(row); }
      tr.appendChild(cell);
    }
    // The row's place in the book is looked up when it is opened: drawing
    // stays linear, and edits made meanwhile are followed.
    tr.appendChild(el('td', { class: 'cut' }, el('button', { type: 'button', class: 'btn btn-sm btn-ghost', text: '⤢ Abrir',
      onclick: function () { openVoucher(book, itemsOf(book).indexOf(row)); } })));
    return tr;
  }
  // The drawn rows of a table body by voucher key, kept on the body and
  // brought up to date with the rows appended since: a body only grows, and
  // a new drawing takes a fresh one (freshBody). A batch then touches only
  // the rows of the results it received, however many rows are drawn.
  function drawnRowsByKey(body) {
    var ix = body.qvByKey || (body.qvByKey = { map: new Map(), done: 0 });
    for (var rows = body.rows; ix.done < rows.length; ix.done++) {
      var tr = rows[ix.done], key = tr.dataset.key;
      if (!key) continue;
      var list = ix.map.get(key);
      if (list) list.push(tr); else ix.map.set(key, [tr]);
    }
    return ix.map;
  }
  var DOC_COLUMNS = { XML: 1, CDR: 2, PDF: 3, DESC: 5 };
  // Draws again the document cells of the drawn rows whose voucher key is
  // in keys (an object used as a set), from the book's status maps: the
  // cells of kinds (a list of "XML", "CDR", "PDF", "DESC"), or all four.
  function refreshDocCells(book, keys, kinds) {
    var body = id(book, 'proposalBody'), maps = proposalStatus[book];
    if (!body) return;
    kinds = kinds || DOC_KINDS;
    var drawn = drawnRowsByKey(body);
    for (var key in keys) {
      var list = drawn.get(key);
      if (!list) continue;
      var row = { serie: keySeries(key) };
      for (var i = 0; i < list.length; i++) {
        var tr = list[i];
        if (tr.cells.length < 6) continue;
        for (var k = 0; k < kinds.length; k++) {
          var col = DOC_COLUMNS[kinds[k]];
          tr.replaceChild(fitCell(kinds[k] === 'DESC' ? descCell(maps, key) : docCell(maps, kinds[k], row, key), col), tr.cells[col]);
        }
      }
    }
  }
  function openVoucher(book, pos) {
    var c = window.QuorvaneCorlix;
    if (c && c.openVoucherPeek) c.openVoucherPeek(book, pos);
  }

  // Draws the rows of a list into a table body, at most MAX_ROWS: those that
  // can be in view at once (FIRST_SLICE at most), then, per frame, slices of
  // NEXT_SLICE for SLICE_MS at most (a frame must still lay them out and
  // paint). The second slice waits
  // one frame more, so the first rows' style and layout, the costliest of
  // all, get a frame of their own. The list may still be growing (a draft
  // being read): the frames then draw what has come, until whole is set.
  // Stops as soon as isCurrent says a newer drawing took the table.
  function drawRows(book, body, maps, rows, whole, isCurrent) {
    var d = { maps: maps, rows: rows, whole: whole, drawn: 0 };
    measureCellRoom(id(book, 'proposalTable'));
    // Frames are asked for while rows are left to draw, or may still come;
    // once the table holds all it shows, a growing list asks for none.
    var pending = function () { return d.drawn < MAX_ROWS && (!d.whole || d.drawn < d.rows.length); };
    // Of the first slice, the rows past the table's visible height (its
    // scroll box is at most that high; style only, no layout) are held back
    // from the first frame (class later) and shown in the next: the first
    // frame then lays out only the rows that can be in view, not all the
    // browser would draw ahead around them.
    var boxHigh = parseFloat(getComputedStyle(body.closest('.table-wrap') || body).maxHeight);
    var shown = Math.ceil(Math.min(window.innerHeight, boxHigh > 0 ? boxHigh : Infinity) / 30), held = [];
    var slice = function (n, first) {
      var end = Math.min(d.rows.length, MAX_ROWS, d.drawn + n);
      if (end <= d.drawn) return;
      var frag = document.createDocumentFragment();
      for (var i = d.drawn; i < end; i++) {
        var tr = rowNode(book, d.maps, d.rows[i], i);
        if (first && i >= shown) { tr.classList.add('later'); held.push(tr); }
        frag.appendChild(tr);
      }
      d.drawn = end;
      body.appendChild(frag);
    };
    var more = function () {
      if (!isCurrent()) return;
      var stop = performance.now() + SLICE_MS;
      do slice(NEXT_SLICE); while (d.drawn < Math.min(d.rows.length, MAX_ROWS) && performance.now() < stop);
      if (pending()) requestAnimationFrame(more);
    };
    // At once only the rows that can be in view (and a few for a scroll
    // meanwhile): the others follow, frame by frame.
    slice(Math.min(FIRST_SLICE, shown + 8), true);
    if (held.length) requestAnimationFrame(function () { held.forEach(function (tr) { tr.classList.remove('later'); }); });
    if (pending()) requestAnimationFrame(function () { if (isCurrent()) requestAnimationFrame(more); });
    return d;
  }

  // A fresh, empty table body for the book in place of the old one: the old
  // rows go with their tbody in one step, as removing a thousand rows one by
  // one costs the browser far more.
  function freshBody(book) {
    var old = id(book, 'proposalBody'), body = el('tbody', { id: old.id });
    old.replaceWith(body);
    id(book, 'proposalTotals').textContent = '';
    return body;
  }

  // Draws the first rows of a draft answer still being read (see
  // DraftReader), once the members read before them show that it belongs to
  // this screen; those that come after the rows are checked when the draft
  // is applied. The plain table view only. Applying the draft takes the
  // drawing over; a load that ends otherwise puts the book's rows back
  // (dropDraftStart). Without the answer's document results among the
  // members read, the rows are drawn with none: applying a draft that has
  // some draws them again. Answers, when it drew, a promise for the moment
  // the reading may go on: once the browser has laid the rows out and shown
  // them, the costliest frame of all, which the reading then stays out of.
  function drawDraftStart(book, owner, head, rows) {
    var sc = screens[book], c = company();
    if (!sc.built || !c || !rows.length || sc.view !== 'table' || sc.filter !== 'all' || String(sc.query || '').trim()) return null;
    if (head.success === false || head.found === false) return null;
    // A draft's answer names its book and period in English, the proposal's
    // download in Spanish.
    var expect = { company_id: c.id, ruc: c.ruc, context_version: App.getContextVersion(), book: book, period: fieldPeriod(book),
      libro: book, periodo: fieldPeriod(book) };
    for (var k in expect) {
      if (Object.prototype.hasOwnProperty.call(head, k) && head[k] !== expect[k]) return null;
    }
    var maps = emptyStatusMaps(), results = Array.isArray(head.archivos_existentes);
    if (results) recordResults(maps, head.archivos_existentes);
    var token = ++sc.renderToken;
    sc.filterToken++;
    var drawer = drawRows(book, freshBody(book), maps, rows, false, function () { return token === sc.renderToken; });
    sumGrowing(rows); // the totals of the rows read so far, ready when the last comes
    sc.early = { owner: owner, token: token, rows: rows, results: results, drawer: drawer };
    return afterNextFrame();
  }
  // Resolves in a task after the next frame is drawn, or after 100 ms on a
  // page the browser does not draw (hidden).
  function afterNextFrame() {
    return new Promise(function (go) {
      var done = false, once = function () { if (!done) { done = true; nextSlice(go); } };
      setTimeout(once, 100);
      requestAnimationFrame(function () { requestAnimationFrame(once); });
    });
  }
  function dropDraftStart(book, owner) {
    var sc = screens[book], e = sc.early;
    if (!e || e.owner !== owner) return;
    sc.early = null;
    if (e.token === sc.renderToken) redraw(book);
  }
  // The drawing of the draft start that applying draft d can carry on.
  function takeDraftStart(book, owner, d) {
    var sc = screens[book], e = sc.early, draft = d.draft || {};
    if (!e || e.owner !== owner) return null;
    sc.early = null;
    var results = Array.isArray(d.archivos_existentes) && d.archivos_existentes.length > 0;
    return e.rows === draft.items && (e.results || !results) ? e : null;
  }

  // The totals row and the calculation bar cover every row of the list,
  // drawn or not; their sums fill in once the pass over the list ends.
  function drawTotals(book, rows, current) {
    var foot = id(book, 'proposalTotals');
    foot.textContent = '';
    var totalsCells = [], totalsLabel = null;
    if (rows.length) {
      var span = 5 + TEXT_COLUMNS.length;
      totalsLabel = el('td', { colspan: span, style: 'grid-column:span ' + span, text: totalsTitle(rows.length, 0) });
      var tr = el('tr', { class: 'totals-row' }, totalsLabel);
      AMOUNTS.forEach(function () { var td = el('td', { class: 'num' }); totalsCells.push(td); tr.appendChild(td); });
      tr.appendChild(el('td'));
      foot.appendChild(tr);
    }
    $('calc_count' + SFX[book]).textContent = Kit.formatWhole(rows.length) + ' CPE';
    sumRows(rows, current).then(function (t) {
      if (!t) return;
      totalsCells.forEach(function (td, j) { td.textContent = Kit.centsAmount(t.sums[j]); });
      if (totalsLabel) totalsLabel.textContent = totalsTitle(rows.length, t.unconverted, t.unread);
      renderCalcBar(book, rows.length, t);
    });
  }
  // The totals of a draft start whose rows have all been read: drawn now,
  // not when the answer ends (a first opening's ends when its rows are
  // stored, seconds later). Applying the draft draws them again, at once.
  function drawDraftTotals(book, owner, rows) {
    var sc = screens[book], e = sc.early;
    if (!e || e.owner !== owner || e.rows !== rows || e.token !== sc.renderToken) return;
    drawTotals(book, rows, function () { return e.token === sc.renderToken; });
  }

  // Draws a list in the book's current view. early, the drawing of a draft
  // start whose rows begin this list, is carried on when no other drawing
  // took the table since.
  function renderProposalTableGrid(isRce, rows, early) {
    var book = isRce ? 'RCE' : 'RVIE';
    if (!screens[book].built) return;
    rows = Array.isArray(rows) ? rows : [];
    var sc = screens[book];
    var carry = early && early.token === sc.renderToken && sc.view === 'table' && rows.length ? early.drawer : null;
    var token = carry ? sc.renderToken : ++sc.renderToken;
    sc.filterToken++; // a filter still running would draw an older list over this one
    var current = function () { return token === sc.renderToken; };
    id(book, 'proposalTableWrap').hidden = sc.view !== 'table';
    id(book, 'proposalGroups').hidden = sc.view !== 'group';
    id(book, 'proposalCards').hidden = sc.view !== 'cards';
    if (carry) {
      carry.maps = proposalStatus[book];
      carry.rows = rows;
      carry.whole = true;
    } else {
      var body = freshBody(book);
      if (!rows.length) {
        var cols = 5 + TEXT_COLUMNS.length + AMOUNTS.length + 1;
        body.appendChild(el('tr', { class: 'empty-row' }, el('td', { colspan: cols, text: 'No se encontraron comprobantes en la propuesta oficial.' })));
      } else {
        drawRows(book, body, proposalStatus[book], rows, true, current);
      }
    }
    drawTotals(book, rows, current);
    showRowCount(book, rows.length);
    if (sc.view === 'group') renderGroups(book, rows);
    if (sc.view === 'cards') renderCards(book, rows);
    window.dispatchEvent(new CustomEvent('quorvane:proposal-rendered', { detail: { isRce: isRce, items: rows } }));
  }

  // The line over the table: how many rows it shows of how many, and that
  // the search and the filters go through every row, drawn or not.
  function groupDigits(n) { return String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ','); }
  function showRowCount(book, count) {
    var line = id(book, 'proposalShown'), total = itemsOf(book).length, shown = Math.min(count, MAX_ROWS);
    var text = '';
    if (total && count < total) {
      text = !count ? 'Ninguna de las ' + groupDigits(total) + ' filas coincide con la búsqueda o el filtro.'
        : count > MAX_ROWS ? 'Se muestran las primeras ' + groupDigits(shown) + ' de las ' + groupDigits(count) +
          ' filas que coinciden con la búsqueda o el filtro, de ' + groupDigits(total) + ' en total.'
        : (count === 1 ? 'Se muestra la única fila que coincide' : 'Se muestran las ' + groupDigits(count) + ' filas que coinciden') +
          ' con la búsqueda o el filtro, de ' + groupDigits(total) + ' en total.';
    } else if (count) {
      text = count > MAX_ROWS ? 'Se muestran las primeras ' + groupDigits(shown) + ' de ' + groupDigits(count) + ' filas.'
        : count === 1 ? 'Se muestra la única fila.' : 'Se muestran las ' + groupDigits(count) + ' filas.';
    }
    if (text && total > MAX_ROWS) text += ' La búsqueda y los filtros recorren las ' + groupDigits(total) + ' filas.';
    line.textContent = text;
    line.hidden = !text || screens[book].view !== 'table';
  }

  Object.assign(P, {
    redraw: redraw, searchRows: searchRows, viewButton: viewButton, refreshDocCells: refreshDocCells, drawDraftStart: drawDraftStart,
    drawDraftTotals: drawDraftTotals, dropDraftStart: dropDraftStart, takeDraftStart: takeDraftStart,
    renderProposalTableGrid: renderProposalTableGrid,
  });
})();
