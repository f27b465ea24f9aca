// SIRE register screens: purchases (viewRce, book RCE) and sales (viewRvie,
// book RVIE), built from the same functions with the book as parameter.
// They keep the rows of the book's current draft, which the audits, the
// download batches, the voucher panel and the tax screen read.
(function () {
  'use strict';
  var App = window.QuorvaneApp, Kit = window.QuorvaneKit, el = Kit.el, $ = Kit.$;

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
  // A row's voucher, as the server makes a proposal's: the issuer (the
  // supplier in purchases, the company in sales), type, series without
  // blanks, number, counterpart, amount, currency (PEN when none) and date.
  function voucherOf(book, row, i, period) {
    var rce = book === 'RCE';
    var ruc = rce ? String(row.ruc || '') : String((Array.isArray(row.fields) && row.fields[0]) || '');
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
    sireDraftStates[b] = { version: 0, sourceId: '', dirty: false, saving: null, loadGeneration: 0, editGeneration: 0, controller: null, checkedEmptyKey: '' };
    screens[b] = { built: false, view: 'table', filter: 'all', query: '', searchTimer: null, filterToken: 0, renderToken: 0, early: null, replacing: false, previousPeriod: '', downloading: false };
  });
  var companyCounter = 0; // raised on every company change, part of the context key
  var entry = null;       // the manual voucher dialog, once created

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
    return [companyCounter, App.getContextVersion(), c ? c.id : '', c ? c.ruc : '', book, fieldPeriod(book)].join('|');
  }
  function bookWord(book) { return book === 'RCE' ? 'compras' : 'ventas'; }
  function errorText(err, fallback) { return (err && err.message) || fallback; }
  function fail(message, extra) { var e = new Error(message); if (extra) Object.assign(e, extra); return e; }
  function isAbort(err) { return err && (err.name === 'AbortError' || err.aborted); }

  // isCurrent and onRows: see readDraftJSON.
  function post(url, body, isCurrent, onRows) {
    return App.apiFetch(url, { method: 'POST', body: body }).then(function (res) { return readDraftJSON(res, isCurrent, onRows); });
  }
  // Local reads and the SUNAT status: they change nothing, so they are never
  // pending work.
  function quietFetch(url, opts, controller, isCurrent, onRows) {
    var init = Object.assign({ noCache: true, pending: false, signal: controller.signal }, opts || {});
    return App.apiFetch(url, init).then(function (res) { return readDraftJSON(res, isCurrent, onRows); });
  }

  // Work over a whole register runs in slices (the kit's slicer).
  var SLICE_MS = Kit.SLICE_MS, nextSlice = Kit.nextSlice, runSliced = Kit.runSliced;

  // Hands the text of an answer's body to push, piece by piece as it is
  // received, decoding and pushing in slices: the whole text of a big answer
  // is never made at once (on this kind of machine, the first touch of a
  // fresh string of many megabytes alone stalls the page for a frame or
  // more). When push answers a promise, the reading waits for it. Answers
  // true at the end of the body, false as soon as isCurrent says the work is
  // no longer wanted.
  var PIECE_BYTES = 1 << 16;
  function readTextPieces(res, push, isCurrent) {
    if (!res.body) {
      return res.text().then(function (text) {
        var at = 0;
        return runSliced(function (deadline) {
          for (; at < text.length; at += PIECE_BYTES) {
            if (performance.now() > deadline) return false;
            push(text.slice(at, at + PIECE_BYTES));
          }
          return true;
        }, isCurrent);
      });
    }
    var reader = res.body.getReader(), decoder = new TextDecoder();
    return new Promise(function (resolve, reject) {
      var chunk = null, at = 0, deadline = 0;
      var quit = function (err) {
        reader.cancel().catch(function () {});
        if (err) reject(err); else resolve(false);
      };
      var received = function (r) {
        if (r.done) {
          try { push(decoder.decode()); } catch (err) { return quit(err); }
          return resolve(true);
        }
        chunk = r.value; at = 0;
        work();
      };
      var work = function () {
        if (isCurrent && !isCurrent()) return quit(null);
        try {
          while (chunk) {
            if (performance.now() > deadline) { nextSlice(function () { deadline = performance.now() + SLICE_MS; work(); }); return; }
            var end = Math.min(chunk.length, at + PIECE_BYTES);
            var wait = push(decoder.decode(chunk.subarray(at, end), { stream: true }));
            at = end;
            if (at >= chunk.length) chunk = null;
            if (wait) { wait.then(function () { deadline = performance.now() + SLICE_MS; work(); }); return; }
          }
        } catch (err) { return quit(err); }
        reader.read().then(received, reject);
      };
      deadline = performance.now() + SLICE_MS;
      reader.read().then(received, reject);
    });
  }

  // Where the string starting at text[i] ends (its closing quote), or -1
  // when text ends first.
  function closingQuote(text, i) {
    for (var q = i;;) {
      q = text.indexOf('"', q + 1);
      if (q < 0) return -1;
      var b = q - 1;
      while (text.charCodeAt(b) === 92) b--;
      if (((q - 1 - b) & 1) === 0) return q;
    }
  }

  // Walks a JSON text received in pieces, aware of strings and nesting, to
  // find the arrays reached by the member names of paths (each from the top
  // object). walk(text) carries on from where the previous text stopped: it
  // answers the offset just past such an array's opening bracket, with found
  // set to its path's index, or -1 with stop set where it stopped (the end,
  // or a string the text cuts off, which the next text must start with).
  // After an array, the walk goes on from its closing bracket.
  function JSONPathFinder(paths) {
    this.paths = paths; this.stack = []; this.name = null; this.stop = 0; this.found = -1;
    this.shallow = Math.max.apply(null, paths.map(function (p) { return p.length; }));
  }
  JSONPathFinder.prototype.onPath = function () {
    var st = this.stack;
    for (var j = 0; j < this.paths.length; j++) {
      var p = this.paths[j], k = 0;
      if (st.length !== p.length + 1) continue;
      while (k < p.length && !st[k].array && st[k].key === p[k]) k++;
      if (k === p.length) return j;
    }
    return -1;
  };
  JSONPathFinder.prototype.walk = function (text) {
    var st = this.stack, shallow = this.shallow, i = 0, n = text.length;
    while (i < n) {
      var c = text.charCodeAt(i);
      if (c === 34) {
        var q = closingQuote(text, i);
        if (q < 0) break;
        if (st.length <= shallow) this.name = text.slice(i, q + 1); // maybe a member name on a path
        i = q + 1;
        continue;
      }
      if (c === 123 || c === 91) {
        st.push({ array: c === 91, key: null });
        if (c === 91 && (this.found = this.onPath()) >= 0) return i + 1;
      } else if (c === 125 || c === 93) {
        st.pop();
      } else if (c === 58 && st.length && st.length <= shallow) {
        st[st.length - 1].key = JSON.parse(this.name);
      }
      i++;
    }
    this.stop = i;
    return -1;
  };
  // The brackets that close what is open where the array was found.
  JSONPathFinder.prototype.closers = function () {
    return this.stack.map(function (s) { return s.array ? ']' : '}'; }).reverse().join('');
  };

  // Walks text that starts at an element of a JSON array (or at its end),
  // aware of strings and nesting: answers where the array ends (-1 when not
  // in text) and the last comma between two of its elements before that (-1
  // when none). A string that text cuts off stops the walk.
  function walkArray(text) {
    var depth = 0, lastComma = -1, i = 0, n = text.length;
    while (i < n) {
      var c = text.charCodeAt(i);
      if (c === 34) {
        var q = closingQuote(text, i);
        if (q < 0) break;
        i = q + 1;
        continue;
      }
      if (c === 123 || c === 91) depth++;
      else if (c === 125 || c === 93) {
        if (depth === 0) return { end: i, lastComma: lastComma };
        depth--;
      } else if (c === 44 && depth === 0) lastComma = i;
      i++;
    }
    return { end: -1, lastComma: lastComma };
  }

  // The rows of a register travel as a table: {"keys": [...], "rows":
  // [[values in the keys' order], ...]}, the keys once. The page keeps each
  // row as an object of its keys (those before the named values left out
  // when empty, as a row object always had them), frozen: a row is changed
  // by putting a changed copy in its place, so a row that is still the
  // object received is known unchanged, and a save sends it as its
  // identifier alone (pristine).
  var ROW_KEYS = ['draft_row_id', 'origin', 'excluded', 'excluded_reason', 'excluded_at', 'bi_ivap',
    'clasif_bienes_servicios', 'fields', 'comp_pago', 'tipo_doc_ident', 'ruc', 'razon_social', 'fecha', 'tipo_doc_ref',
    'serie_doc_ref', 'nro_doc_ref', 'fecha_ref', 'bi_gravada', 'descuento_base', 'descuento_igv', 'bi_gravada_10',
    'bi_grav_y_no_grav', 'bi_no_gravada', 'adq_no_gravada', 'icbper', 'igv', 'grav_y_no_grav_igv', 'igv_10',
    'importe_total', 'isc', 'no_grav_igv', 'otros_conceptos', 'otros_tributos', 'valor_adquisiciones', 'moneda',
    'tipo_cambio', 'tipo', 'serie', 'numero'];
  var LEADING_KEYS = { draft_row_id: 1, origin: 1, excluded: 1, excluded_reason: 1, excluded_at: 1, bi_ivap: 1, clasif_bienes_servicios: 1, fields: 1 };
  var pristine = new WeakSet();
  function rowMaker(keys) {
    return function (v) {
      if (!Array.isArray(v)) return v;
      var o = {};
      for (var k = 0; k < keys.length; k++) {
        var x = v[k], key = keys[k];
        if (LEADING_KEYS[key] === 1 && (x === '' || x === false || x === null || x === undefined || (Array.isArray(x) && !x.length))) continue;
        o[key] = x;
      }
      pristine.add(o);
      return Object.freeze(o);
    };
  }
  // The rows of a list as an answer gives it: a table, or rows already made.
  function rowList(items) {
    if (Array.isArray(items)) return items;
    if (!items || !Array.isArray(items.rows)) return [];
    var make = rowMaker(Array.isArray(items.keys) ? items.keys : []);
    return items.rows.map(function (r) { return make(r); });
  }
  // The rows to save, as a table; a row unchanged since it was received or
  // saved is its identifier alone.
  function saveTable(rows) {
    return {
      keys: ROW_KEYS,
      rows: rows.map(function (r) {
        if (r.draft_row_id && pristine.has(r)) return r.draft_row_id;
        return ROW_KEYS.map(function (k) {
          var v = r[k];
          if (k === 'excluded') return !!v;
          if (k === 'fields') return Array.isArray(v) ? v.map(function (f) { return String(f === null || f === undefined ? '' : f); }) : [];
          return v === undefined || v === null ? '' : String(v);
        });
      }),
    };
  }
  // The identifier of a row unchanged since it was received or saved: the
  // saved draft holds it as shown. Empty otherwise.
  function savedRowID(r) { return r && r.draft_row_id && pristine.has(r) ? String(r.draft_row_id) : ''; }
  // A row as saved, with the identifier given: frozen and known unchanged
  // from now on (a frozen row given another identifier is copied).
  function keepRow(r, id) {
    if (id && id !== r.draft_row_id) {
      if (Object.isFrozen(r)) r = Object.assign({}, r);
      r.draft_row_id = id;
    }
    Object.freeze(r);
    pristine.add(r);
    return r;
  }

  // Reads the text of an answer whose long lists (the rows of the draft,
  // draft.items, or of a preview without a draft, preview.items) may run to
  // a couple of hundred thousand rows, piece by piece as it is received
  // (push), never holding its whole text; finish() gives the answer, with
  // those tables as lists of row objects. The rows are parsed in batches,
  // one per received piece, cut where one row's closing bracket is followed
  // by a comma and the next one's opening bracket. A cut inside a string or
  // a nested value leaves the text before it unparseable, so a batch that
  // parses proves its cut; where none does (or the text is laid out another
  // way), walkArray finds the row boundaries and the list's end. The rest of
  // the answer is parsed as one text with those lists empty, the lists then
  // put back. Once the draft's first rows are parsed (FIRST_SLICE, or all
  // when fewer), onRows is called with the answer's members that come
  // before them (its lists empty there) and the rows read so far, a list
  // that keeps growing as the reading goes on; what onRows answers, push
  // answers.
  var LONG_LISTS = [['draft', 'items', 'rows'], ['preview', 'items', 'rows']];
  function DraftReader(onRows) {
    this.onRows = onRows || null;
    this.finder = new JSONPathFinder(LONG_LISTS);
    this.before = [];     // the text read, without the long lists' elements
    this.pending = '';    // text received and not consumed yet
    this.lists = [];      // [path, elements] of each long list met
    this.items = null;    // the elements of the list being read, if any
    this.make = null;     // its rows' maker
    this.rowsHead = null; // the text before the draft's rows, closed
  }
  DraftReader.prototype.push = function (piece) {
    if (!piece) return null;
    this.pending += piece;
    return this.read(false);
  };
  DraftReader.prototype.read = function (last) {
    var wait = null;
    for (;;) {
      if (!this.items && !this.readHead()) return wait;
      wait = this.readRows(last) || wait;
      if (this.items) return wait;
    }
  };
  // Walks the text outside the long lists; answers true when one starts.
  DraftReader.prototype.readHead = function () {
    var text = this.pending, finder = this.finder, at = finder.walk(text);
    if (at < 0) {
      this.before.push(text.slice(0, finder.stop));
      this.pending = text.slice(finder.stop);
      return false;
    }
    this.before.push(text.slice(0, at));
    this.pending = text.slice(at);
    // The table's keys come just before its rows.
    var tail = this.before.slice(-4).join(''), k = tail.lastIndexOf('"keys":[');
    var keys = k >= 0 ? JSON.parse(tail.slice(k + 7, tail.indexOf(']', k) + 1)) : [];
    this.make = rowMaker(keys);
    this.items = [];
    this.lists.push([LONG_LISTS[finder.found], this.items]);
    if (finder.found === 0 && this.onRows) this.rowsHead = this.before.join('') + finder.closers();
    return true;
  };
  // Parses the elements of text (whole elements and the commas between
  // them); answers false when they do not parse and sure is false.
  DraftReader.prototype.parseRows = function (text, sure) {
    var rows;
    try { rows = JSON.parse('[' + text + ']'); } catch (err) { if (sure) throw err; return false; }
    for (var k = 0; k < rows.length; k++) this.items.push(this.make(rows[k]));
    return true;
  };
  DraftReader.prototype.readRows = function (last) {
    var text = this.pending, cut = last ? -1 : text.lastIndexOf('],['), rows = this.items;
    if (cut >= 0 && this.parseRows(text.slice(0, cut + 1), false)) {
      this.pending = text.slice(cut + 2);
    } else {
      var w = walkArray(text);
      if (w.end >= 0) {
        this.parseRows(text.slice(0, w.end), true);
        this.pending = text.slice(w.end); // the closing bracket, walked as the rest
        this.items = null;
      } else if (w.lastComma >= 0) {
        this.parseRows(text.slice(0, w.lastComma), true);
        this.pending = text.slice(w.lastComma + 1);
      }
    }
    if (this.rowsHead && this.onRows && (rows.length >= FIRST_SLICE || !this.items)) {
      var onRows = this.onRows, head = this.rowsHead;
      this.onRows = null;
      this.rowsHead = null;
      return onRows(JSON.parse(head), rows);
    }
    return null;
  };
  DraftReader.prototype.finish = function () {
    for (;;) {
      var left = this.pending.length, met = this.lists.length;
      this.read(true);
      if (!this.items) break;
      if (this.pending.length === left && this.lists.length === met) throw new SyntaxError('lista sin cerrar');
    }
    var text = this.before.join('') + this.pending;
    if (!text) return {};
    var data = JSON.parse(text);
    // A table becomes the list of its rows.
    this.lists.forEach(function (l) {
      var path = l[0], at = data;
      for (var k = 0; k < path.length - 2; k++) at = at[path[k]];
      at[path[path.length - 2]] = l[1];
    });
    return data;
  };

  // Reads an answer as {ok, status, data}, ok the HTTP status alone,
  // through DraftReader; isCurrent stops the work of an answer nobody waits
  // for any more. onRows (see
  // DraftReader) hears of the first rows of a successful answer.
  function readDraftJSON(res, isCurrent, onRows) {
    var answer = function (d) { return { ok: res.ok, status: res.status, data: d && typeof d === 'object' ? d : {} }; };
    var reader = new DraftReader(res.ok ? onRows : null);
    return readTextPieces(res, function (piece) { return reader.push(piece); }, isCurrent).then(function (done) {
      if (!done) return { ok: false, status: 0, data: {}, stale: true };
      var data = null;
      try { data = reader.finish(); } catch (err) { data = null; }
      return answer(data);
    }, function (err) {
      if (isAbort(err)) throw err;
      return answer(null);
    });
  }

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
    var first = Array.isArray(row.fields) ? row.fields[0] : '';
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
    var r = Kit.readRegisterAmount(typeof v === 'number' ? String(v) : v, 'Importe');
    return r.error || r.cents === undefined ? null : BigInt(r.cents);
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
  // An exchange rate in millionths (BigInt): up to six whole and six decimal
  // digits, above zero; null otherwise.
  function rateMicros(v) {
    var m = /^(\d{1,6})(?:\.(\d{1,6}))?$/.exec(String(v === undefined || v === null ? '' : v).trim());
    if (!m) return null;
    var r = BigInt(m[1] + ((m[2] || '') + '000000').slice(0, 6));
    return r > 0n ? r : null;
  }
  // Cents times a rate in millionths, half away from zero.
  function convertCents(c, micros) {
    var p = c * micros, a = (p < 0n ? -p : p) + 500000n, r = a / 1000000n;
    return p < 0n ? -r : r;
  }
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
  // Subject to detraction: above S/ 700 in soles, a row in another currency
  // at its own rate.
  function spotRow(row) { var c = solesTotalCents(row); return c !== null && c > 70000n; }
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

  // -------------------------------------------------------------------------
  // Markup of one screen

  function periodLabel(value) {
    var m = /^(\d{4})-(\d{2})$/.exec(value || '');
    if (!m) return 'Seleccionar mes';
    var d = new Date(+m[1], +m[2] - 1, 1);
    var t = d.toLocaleDateString('es-PE', { month: 'long', year: 'numeric' });
    return t.charAt(0).toUpperCase() + t.slice(1);
  }
  function hiddenControl(node) {
    node.hidden = true;
    node.classList.add('sire-held');
    return node;
  }
  function heldByStyle(node) {
    node.hidden = true;
    node.setAttribute('style', 'display:none !important');
    return node;
  }

  // The audits menu of a book: the dialogs live in the audits script.
  function openAuditMenu(book, button) {
    var audits = window.QuorvaneAudits;
    var rce = book === 'RCE';
    var r = button.getBoundingClientRect();
    App.openMenu(r.left, r.bottom + 4, [
      { label: 'Validar CPE', run: function () { audits.openValidateCpeModal(book); } },
      { label: 'Cuadrar Importes', run: function () { audits.openCuadreModal(book); } },
      rce ? null : { label: 'Validar Correlativos', run: function () { audits.openCorrelModal(book); } },
      { label: 'Validar T.Cambio', run: function () { audits.openTcModal(book); } },
      rce ? { label: 'Validar SSCO', run: function () { audits.openSscoModal(book); } } : null,
    ]);
  }

  function buildScreen(book) {
    var s = SFX[book], view = $('view' + s);
    if (!view || screens[book].built) return;
    screens[book].built = true;
    view.textContent = '';
    var rce = book === 'RCE';
    var title = rce ? 'Registro de Compras · RCE' : 'Registro de Ventas · RVIE';
    var periodInput = el('input', { type: 'month', id: 'proposalPeriod' + s, class: 'period-native', 'aria-label': 'Periodo Tributario' });
    var periodText = el('span', { id: 'proposalPeriodText' + s, class: 'period-text', text: 'Seleccionar mes' });
    var hubQuick = el('div', { class: 'sire-quick' },
      heldByStyle(el('button', { type: 'button', class: 'btn btn-sm', id: 'btnSireAccept' + s, text: '✓ Aceptar Propuesta' })),
      heldByStyle(el('button', { type: 'button', class: 'btn btn-sm', id: 'btnSireRegister' + s, text: '★ Registrar Preliminar' })),
      heldByStyle(el('button', { type: 'button', class: 'btn btn-sm', id: 'btnSireSummary' + s, text: '⬇ Resumen Oficial' })),
      heldByStyle(el('button', { type: 'button', class: 'btn btn-sm', id: 'btnSireHub' + s, text: '⚙ Centro SIRE (4 Etapas)' })));
    view.appendChild(el('div', { class: 'module-head sire-head' },
      el('div', null, el('h1', { class: 'module-title', text: title }),
        el('p', { class: 'muted', text: 'Propuesta oficial SUNAT SIRE y borrador local del periodo.' })),
      hubQuick));
    var spinner = el('span', { class: 'spinner', id: 'proposalSpinner' + s, hidden: true });
    view.appendChild(el('div', { class: 'sire-controls' },
      el('div', { class: 'sire-period' },
        el('label', { class: 'field-label', for: 'proposalPeriod' + s, text: 'Periodo Tributario' }),
        el('div', { class: 'period-picker input', id: 'proposalPeriodBox' + s }, periodText, periodInput)),
      el('div', { class: 'sire-state' },
        el('span', { class: 'field-label', text: 'Estado SUNAT' }),
        el('div', { class: 'sire-state-row' },
          el('span', { class: 'badge sire-badge', id: 'sireStateBadge' + s, tabindex: '0', text: 'Sin consultar' }),
          el('button', { type: 'button', class: 'btn btn-sm btn-ghost', id: 'btnSireStateRefresh' + s, title: 'Actualizar estado SUNAT', 'aria-label': 'Actualizar estado SUNAT', text: '⟳' }))),
      el('label', { class: 'check sire-reuse' },
        el('input', { type: 'checkbox', id: 'chkReuseProposal' + s, checked: true }),
        el('span', { text: 'Reutilizar última propuesta si SUNAT demora' })),
      el('button', { type: 'button', class: 'btn btn-primary', id: 'btnObtenerPropuesta' + s }, spinner,
        el('span', { text: 'Generar y Visualizar ' + book }))));

    // The batches run in the downloads script, loaded after this one.
    var download = function (kind) {
      return function () { window.QuorvaneDownloads.startProposalDownload(book, kind); };
    };
    view.appendChild(el('div', { class: 'sire-toolbar' },
      el('input', { type: 'search', class: 'input sire-search', id: 'proposalSearch' + s, placeholder: 'Filtrar por RUC, cliente o comprobante...', 'aria-label': 'Filtrar comprobantes' }),
      el('button', { type: 'button', class: 'btn', id: 'btnValidaciones' + s, text: 'Validaciones ▾', 'aria-haspopup': 'menu',
        onclick: function (e) { e.stopPropagation(); openAuditMenu(book, e.currentTarget); } }),
      el('button', { type: 'button', class: 'btn', id: 'btnDescargaXml' + s, text: 'Descarga XML', onclick: download('XML') }),
      el('button', { type: 'button', class: 'btn', id: 'btnDescargaCdr' + s, text: 'Descarga CDR', onclick: download('CDR') }),
      el('button', { type: 'button', class: 'btn', id: 'btnDescargaPdf' + s, text: 'Descarga PDF', onclick: download('PDF') }),
      el('button', { type: 'button', class: 'btn', id: 'btnDescargaDesc' + s, text: 'Descarga Descripción', onclick: download('DESC') }),
      el('button', { type: 'button', class: 'btn', id: 'btnLiquidacionImpuestos' + s, text: 'Liquidación Impuestos' }),
      hiddenControl(el('button', { type: 'button', class: 'btn btn-danger', id: 'btnReplaceSire' + s, disabled: true, title: 'Primero confirma el estado oficial del periodo', text: 'Reemplazar en SIRE' })),
      hiddenControl(el('button', { type: 'button', class: 'btn', id: 'btnAddSireVoucher' + s, text: '+ Agregar comprobante' })),
      hiddenControl(el('button', { type: 'button', class: 'btn', id: 'btnSaveDraft' + s, text: 'Guardar borrador' })),
      hiddenControl(el('span', { class: 'muted small', id: 'sireDraftStatus' + s, role: 'status' }))));

    var viewBar = el('div', { class: 'sire-viewbar' },
      el('div', { class: 'seg', role: 'group', 'aria-label': 'Vista' },
        el('button', { type: 'button', class: 'seg-btn active', dataset: { view: 'table' }, text: 'Vista Tabla' }),
        el('button', { type: 'button', class: 'seg-btn', dataset: { view: 'group' }, text: rce ? 'Por Proveedor' : 'Por Cliente' }),
        el('button', { type: 'button', class: 'seg-btn', dataset: { view: 'cards' }, text: 'Tarjetas CPE' })),
      el('div', { class: 'seg', role: 'group', 'aria-label': 'Filtros rápidos' },
        el('button', { type: 'button', class: 'seg-btn active', dataset: { filter: 'all' }, text: 'Todos' }),
        el('button', { type: 'button', class: 'seg-btn', dataset: { filter: 'spot' }, text: rce ? 'Detracción > S/ 700' : '> S/ 700' }),
        el('button', { type: 'button', class: 'seg-btn', dataset: { filter: 'bank' }, text: rce ? 'Bancarización > S/ 2,000' : '> S/ 2,000' }),
        el('button', { type: 'button', class: 'seg-btn', dataset: { filter: 'usd' }, text: 'Moneda USD' }),
        el('button', { type: 'button', class: 'seg-btn', dataset: { filter: 'nc' }, text: 'Notas de Crédito' })));
    viewBar.id = 'sireViewBar' + s;
    view.appendChild(viewBar);
    view.appendChild(el('p', { class: 'muted small sire-shown', id: 'proposalShown' + s, role: 'status', hidden: true }));

    // Fixed column widths, given to every row's grid (see the stylesheet):
    // the layout of a growing table never depends on the rows already drawn.
    var head = el('tr'), tracks = [], width = 0;
    COLUMN_WIDTHS.forEach(function (c) {
      head.appendChild(el('th', { text: c[0], title: c[0] }));
      tracks.push(c[1] + 'px');
      width += c[1];
    });
    view.appendChild(el('div', { class: 'table-wrap sire-table-wrap', id: 'proposalTableWrap' + s },
      el('table', { class: 'data-table sire-table', id: 'proposalTable' + s,
        style: 'width:' + width + 'px;--sire-cols:' + tracks.join(' ') },
        el('thead', null, head),
        el('tbody', { id: 'proposalBody' + s }),
        el('tfoot', { id: 'proposalTotals' + s }))));
    view.appendChild(el('div', { class: 'sire-alt', id: 'proposalGroups' + s, hidden: true }));
    view.appendChild(el('div', { class: 'sire-cards', id: 'proposalCards' + s, hidden: true }));
    var calc = el('div', { class: 'table-footer sire-calc', id: 'proposalCalc' + s });
    [['count', 'CONTAR'], ['base', 'SUMA BASE IMPONIBLE'], ['igv', 'SUMA IGV'], ['total', 'SUMA IMPORTE TOTAL'],
      ['avg', 'PROMEDIO CPE'], ['spot', 'SPOT (≥700) / USD']].forEach(function (c) {
      calc.appendChild(el('div', { class: 'calc-cell' }, el('span', { class: 'calc-label', text: c[1] }),
        el('strong', { class: 'calc-value', id: 'calc_' + c[0] + s, text: '0' })));
    });
    view.appendChild(calc);
    bindScreen(book);
    renderProposalTableGrid(book === 'RCE', []);
    renderPeriodBadge(book);
    refreshDraftStatus(book);
  }

  function bindScreen(book) {
    var input = periodField(book);
    var box = id(book, 'proposalPeriodBox');
    box.addEventListener('click', function (e) {
      if (e.target !== input) { try { input.showPicker(); } catch (err) { input.focus(); } }
    });
    input.addEventListener('focus', function () { screens[book].previousPeriod = input.value; });
    input.addEventListener('change', function () { onPeriodChange(book); });
    id(book, 'btnSireStateRefresh').addEventListener('click', function () { refreshSIREPeriodState(book, true); });
    id(book, 'btnObtenerPropuesta').addEventListener('click', function () { downloadProposalForBook(book); });
    id(book, 'btnReplaceSire').addEventListener('click', function () { replaceSIREProposal(book); });
    id(book, 'btnSaveDraft').addEventListener('click', function () {
      saveSIRELocalDraft(book).catch(function (err) { App.notifyError('Borrador sin guardar', errorText(err, 'No se pudo guardar el borrador.')); });
    });
    id(book, 'btnLiquidacionImpuestos').addEventListener('click', function () {
      if (window.QuorvaneLiquidacion) window.QuorvaneLiquidacion.open({ fromBook: book });
    });
    id(book, 'proposalSearch').addEventListener('input', function () {
      var sc = screens[book];
      clearTimeout(sc.searchTimer);
      sc.searchTimer = setTimeout(function () { sc.query = id(book, 'proposalSearch').value; redraw(book); }, 120);
    });
    id(book, 'sireViewBar').addEventListener('click', function (e) {
      var b = e.target.closest('button');
      if (!b) return;
      var sc = screens[book];
      if (b.dataset.view) sc.view = b.dataset.view;
      if (b.dataset.filter) sc.filter = b.dataset.filter;
      redraw(book);
    });
  }

  // -------------------------------------------------------------------------
  // The table

  var FILTERS = {
    all: function () { return true; },
    spot: spotRow,
    bank: function (r) { return totalOf(r) >= (isUSD(r) ? 500 : 2000); },
    usd: isUSD,
    nc: function (r) { var c = compPago(r); return c.indexOf('07') === 0 || c.indexOf('NC') >= 0 || totalOf(r) < 0; },
  };
  function textHas(v, q) { return !!v && String(v).toLowerCase().indexOf(q) >= 0; }
  function rowMatches(r, f, q) {
    if (!f(r)) return false;
    return !q || textHas(r.comp_pago, q) || textHas(r.ruc, q) || textHas(r.razon_social, q) || textHas(r.fecha, q);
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
    if (f === FILTERS.all && !q) { renderProposalTableGrid(book === 'RCE', items.slice(), early); return; }
    var rows = [], i = 0;
    runSliced(function (deadline) {
      for (; i < items.length; i++) {
        if ((i & 63) === 63 && performance.now() > deadline) return false;
        if (rowMatches(items[i], f, q)) rows.push(items[i]);
      }
      return true;
    }, function () { return token === sc.filterToken && items === itemsOf(book); }).then(function (done) {
      if (done) renderProposalTableGrid(book === 'RCE', rows);
    });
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
    var pending = function () { return !d.whole || d.drawn < Math.min(d.rows.length, MAX_ROWS); };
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
    var foot = id(book, 'proposalTotals');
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
    // The totals row and the calculation bar cover every row of the list,
    // drawn or not; their sums fill in once the pass over the list ends.
    var totalsCells = [], totalsLabel = null;
    if (rows.length) {
      var span = 5 + TEXT_COLUMNS.length;
      totalsLabel = el('td', { colspan: span, style: 'grid-column:span ' + span, text: totalsTitle(rows.length, 0) });
      var tr = el('tr', { class: 'totals-row' }, totalsLabel);
      AMOUNTS.forEach(function () { var td = el('td', { class: 'num' }); totalsCells.push(td); tr.appendChild(td); });
      tr.appendChild(el('td'));
      foot.appendChild(tr);
    }
    showRowCount(book, rows.length);
    $('calc_count' + SFX[book]).textContent = rows.length + ' CPE';
    sumRows(rows, current).then(function (t) {
      if (!t) return;
      totalsCells.forEach(function (td, j) { td.textContent = Kit.centsAmount(t.sums[j]); });
      if (totalsLabel) totalsLabel.textContent = totalsTitle(rows.length, t.unconverted, t.unread);
      renderCalcBar(book, rows.length, t);
    });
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
        : (count === 1 ? 'Se muestra la única fila' : 'Se muestran las ' + groupDigits(count) + ' filas') +
          ' que coinciden con la búsqueda o el filtro, de ' + groupDigits(total) + ' en total.';
    } else if (count) {
      text = count > MAX_ROWS ? 'Se muestran las primeras ' + groupDigits(shown) + ' de ' + groupDigits(count) + ' filas.'
        : count === 1 ? 'Se muestra la única fila.' : 'Se muestran las ' + groupDigits(count) + ' filas.';
    }
    if (text && total > MAX_ROWS) text += ' La búsqueda y los filtros recorren las ' + groupDigits(total) + ' filas.';
    line.textContent = text;
    line.hidden = !text || screens[book].view !== 'table';
  }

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
  // A row's amounts of keys in soles, at its own rate; null without a usable rate.
  function solesOf(r, keys) {
    var rate = solesRate(r);
    return rate === null ? null : Number(convertCents(fieldsCents(r, keys), rate)) / 100;
  }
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
  function sumRows(rows, isCurrent) {
    // sums: the totals row, in soles: every row at its own rate, a row in
    // another currency without a usable rate left out and counted.
    // The calculation bar sums the same way: base, IGV and total in soles.
    // unread: the rows (by their voucher, else their place) with an amount that does not read.
    var t = { sums: AMOUNTS.map(function () { return 0n; }), unconverted: 0, unread: [], base: 0n, igv: 0n, total: 0n, spot: 0, usd: 0 };
    var i = 0, m = AMOUNTS.length;
    var step = function (deadline) {
      for (; i < rows.length; i++) {
        // Every 32 rows: summing one takes tens of microseconds on a busy machine.
        if ((i & 31) === 31 && performance.now() > deadline) return false;
        var r = rows[i];
        var rate = solesRate(r), cents = rowCents(r);
        if (cents === null) t.unread.push(compPago(r) || 'fila ' + (i + 1));
        else if (rate === null) t.unconverted++;
        else {
          for (var j = 0; j < m; j++) t.sums[j] += convertCents(cents[j], rate);
          t.base += convertCents(cents[BASE_AT[0]] + cents[BASE_AT[1]] + cents[BASE_AT[2]], rate);
          t.igv += convertCents(cents[IGV_AT[0]] + cents[IGV_AT[1]] + cents[IGV_AT[2]], rate);
          t.total += convertCents(cents[TOTAL_AT], rate);
        }
        if (spotRow(r)) t.spot++;
        if (isUSD(r)) t.usd++;
      }
      return true;
    };
    // A long list lets its first rows reach the screen before it is summed.
    var ready = rows.length > MAX_ROWS ? new Promise(function (go) { nextSlice(go); }) : Promise.resolve();
    return ready.then(function () { return runSliced(step, isCurrent); }).then(function (done) { return done ? t : null; });
  }

  function renderCalcBar(book, count, t) {
    var s = SFX[book];
    $('calc_count' + s).textContent = count + ' CPE';
    // In soles, like the totals row; rows without a usable rate are left out
    // of the sums and of the average.
    var summed = count - t.unconverted - t.unread.length;
    $('calc_base' + s).textContent = Kit.centsAmount(t.base);
    $('calc_igv' + s).textContent = Kit.centsAmount(t.igv);
    $('calc_total' + s).textContent = Kit.centsAmount(t.total);
    $('calc_avg' + s).textContent = Kit.centsAmount(summed > 0 ? Number(t.total) / summed : 0);
    $('calc_spot' + s).textContent = t.spot + ' / ' + t.usd;
  }

  function renderGroups(book, rows) {
    var box = id(book, 'proposalGroups');
    box.textContent = '';
    var groups = {}, order = [];
    rows.forEach(function (r) {
      var ruc = String(r.ruc || '').trim() || 'SIN-RUC', name = String(r.razon_social || '').trim() || 'VARIOS';
      var k = ruc + '|' + name;
      if (!groups[k]) { groups[k] = { ruc: ruc, name: name, count: 0, unconverted: 0, unread: 0, base: 0, igv: 0, total: 0 }; order.push(k); }
      var g = groups[k];
      g.count++;
      if (rowCents(r) === null) { g.unread++; return; }
      // Summed in soles, like the totals row; a row without a usable rate is counted apart.
      var base = solesOf(r, BASE_FIELDS);
      if (base === null) { g.unconverted++; return; }
      g.base += base; g.igv += solesOf(r, IGV_FIELDS); g.total += solesOf(r, ['importe_total']);
    });
    var list = order.map(function (k) { return groups[k]; }).sort(function (a, b) { return b.total - a.total; });
    var positive = list.reduce(function (s, g) { return s + (g.total > 0 ? g.total : 0); }, 0);
    if (!list.length) { box.appendChild(el('p', { class: 'muted', text: 'No se encontraron comprobantes en la propuesta oficial.' })); return; }
    var table = el('table', { class: 'data-table' }, el('thead', null, el('tr', null,
      el('th', { text: 'RUC' }), el('th', { text: book === 'RCE' ? 'Proveedor' : 'Cliente' }), el('th', { text: 'CPE' }),
      el('th', { text: 'Base' }), el('th', { text: 'IGV' }), el('th', { text: 'Total' }), el('th', { text: '%' }), el('th'))));
    var tb = el('tbody');
    list.forEach(function (g) {
      var share = positive > 0 ? Math.min(100, Math.max(0, g.total / positive * 100)) : 0;
      var name = el('td', null, g.name);
      if (book === 'RCE' && g.total > 700) name.appendChild(el('span', { class: 'tag tag-warn', text: 'Revisar SPOT' }));
      if (g.unread) name.appendChild(el('span', { class: 'tag tag-warn', text: g.unread + ' con importe ilegible, no sumado' + (g.unread === 1 ? '' : 's') }));
      if (g.unconverted) name.appendChild(el('span', { class: 'tag tag-warn', text: g.unconverted + ' sin tipo de cambio, no sumado' + (g.unconverted === 1 ? '' : 's') }));
      tb.appendChild(el('tr', null, el('td', { text: g.ruc }), name, el('td', { class: 'num', text: String(g.count) }),
        el('td', { class: 'num', text: fmt2(g.base) }), el('td', { class: 'num', text: fmt2(g.igv) }),
        el('td', { class: 'num', text: fmt2(g.total) }), el('td', { class: 'num', text: share.toFixed(1) + ' %' }),
        el('td', null, el('button', { type: 'button', class: 'btn btn-sm', text: 'Filtrar CPE', onclick: function () {
          var sc = screens[book];
          sc.view = 'table';
          sc.query = g.ruc === 'SIN-RUC' ? '' : g.ruc;
          id(book, 'proposalSearch').value = sc.query;
          redraw(book);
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
        var t = totalOf(r);
        var card = el('div', { class: 'cpe-card' }, el('div', { class: 'cpe-card-title', text: compPago(r) || '—' }),
          el('div', { class: 'muted small', text: String(r.razon_social || '') }),
          el('div', { class: 'num', text: t === null ? '⚠ ' + String(r.importe_total) : 'S/ ' + fmt2(t) }));
        if (spotRow(r)) card.appendChild(el('span', { class: 'tag tag-warn', text: 'SPOT' }));
        col.appendChild(card);
      });
      box.appendChild(col);
    });
  }

  // -------------------------------------------------------------------------
  // Period state at SUNAT

  function periodReplaceable(ps) {
    return ps.state === 'not_generated' && !!(ps.answer && ps.answer.can_replace_proposal === true);
  }
  function renderPeriodBadge(book) {
    if (!screens[book].built) return;
    var ps = sirePeriodStates[book];
    var badge = id(book, 'sireStateBadge');
    badge.textContent = PERIOD_TEXT[ps.state] || 'Sin confirmar';
    badge.className = 'badge sire-badge state-' + ps.state;
    var lines = [ps.state === 'error' && ps.error ? ps.error : PERIOD_HINT[ps.state]];
    var st = ps.answer && ps.answer.status;
    if (st) {
      var parts = [st.book, st.period];
      if (st.status_code) parts.push('Código ' + st.status_code);
      if (st.description) parts.push(st.description);
      if (st.conflict) parts.push('SUNAT devolvió estados contradictorios');
      if (st.queried_at) parts.push('Consultado: ' + Kit.limaFull(st.queried_at));
      lines.push(parts.filter(Boolean).join(' · '));
    }
    badge.title = lines.join('\n');
    var c = company();
    id(book, 'btnSireStateRefresh').disabled = !(App.isConnected() && c && validPeriod(fieldPeriod(book)) && ps.state !== 'loading');
    var replace = id(book, 'btnReplaceSire');
    var ready = ps.key === sirePeriodContextKey(book) && ps.state === 'not_generated' && st && st.confirmed === true &&
      periodReplaceable(ps) && !screens[book].replacing;
    replace.disabled = !ready;
    replace.title = ready ? 'Validar y reemplazar la propuesta ' + book + ' completa en SUNAT'
      : 'Primero confirma que el registro no está presentado en SUNAT';
  }

  function refreshSIREPeriodState(book, force) {
    var ps = sirePeriodStates[book];
    var key = sirePeriodContextKey(book);
    if (!force && key === ps.key && PERIOD_STATES.indexOf(ps.state) >= 0) {
      renderPeriodBadge(book);
      return Promise.resolve(periodReplaceable(ps));
    }
    if (ps.controller) ps.controller.abort();
    var gen = ++ps.generation;
    ps.key = key; ps.answer = null; ps.state = 'idle'; ps.error = ''; ps.controller = null;
    var c = company(), period = fieldPeriod(book);
    if (!c || !App.isConnected() || !validPeriod(period)) { renderPeriodBadge(book); return Promise.resolve(false); }
    var controller = new AbortController();
    ps.controller = controller;
    ps.state = 'loading';
    renderPeriodBadge(book);
    var request = { book: book, period: period, companyId: c.id, ruc: c.ruc, version: App.getContextVersion() };
    var current = function () { return gen === ps.generation && key === sirePeriodContextKey(book); };
    return quietFetch('/api/sire/period-state', { method: 'POST', body: { book: book, period: period } }, controller).then(function (r) {
      if (!current()) return false;
      if (!r.ok || r.data.success !== true) throw fail(r.data.error || 'No se pudo confirmar el estado en SUNAT.');
      var d = r.data, st = d.status || {};
      if (d.company_id !== request.companyId || d.ruc !== request.ruc || d.context_version !== request.version ||
          st.book !== request.book || st.period !== request.period) {
        throw fail('La empresa o el periodo cambió. Vuelve a actualizar el estado.');
      }
      var cls = st.classification;
      var stateName = PERIOD_STATES.indexOf(cls) >= 1 ? cls : 'unknown';
      if ((stateName === 'generated' || stateName === 'not_generated') && !st.confirmed) stateName = 'unknown';
      ps.answer = d;
      ps.state = stateName;
      renderPeriodBadge(book);
      return periodReplaceable(ps);
    }).catch(function (err) {
      if (isAbort(err) || !current()) return false;
      ps.state = 'error';
      ps.error = errorText(err, '');
      renderPeriodBadge(book);
      return false;
    }).finally(function () { if (ps.controller === controller) ps.controller = null; });
  }

  // -------------------------------------------------------------------------
  // The local draft

  function refreshDraftStatus(book) {
    if (!screens[book].built) return;
    var ds = sireDraftStates[book];
    var line = id(book, 'sireDraftStatus');
    line.textContent = ds.saving ? 'Guardando…' : ds.dirty ? 'Cambios sin guardar' : ds.version > 0 ? 'Guardado · v' + ds.version : '';
    var off = !ds.version || !!ds.saving;
    id(book, 'btnSaveDraft').disabled = off;
    id(book, 'btnAddSireVoucher').disabled = off;
  }

  function clearBookView(book) {
    var ds = sireDraftStates[book];
    if (ds.controller) ds.controller.abort();
    ds.controller = null;
    ds.loadGeneration++;
    ds.version = 0; ds.sourceId = ''; ds.dirty = false; ds.checkedEmptyKey = '';
    setItems(book, []);
    setContext(book, null);
    setVouchersPeriod(book, '');
    renderProposalTableGrid(book === 'RCE', []);
    refreshDraftStatus(book);
    updateWorkContext();
  }

  function newContext(book, ticket, period) {
    var c = company();
    return { companyId: c ? c.id : 0, ruc: c ? c.ruc : '', period: period, book: book, ticket: ticket || '', contextVersion: App.getContextVersion() };
  }

  // Applies a draft answer ({draft, source, archivos_existentes}) to the book.
  // owner: the load that read it, whose drawing of the first rows (see
  // drawDraftStart) the table carries on.
  function applyDraft(book, d, owner) {
    var c = company();
    if (!c || d.company_id !== c.id || d.ruc !== c.ruc || d.context_version !== App.getContextVersion() ||
        d.book !== book || d.period !== fieldPeriod(book)) {
      throw fail('El borrador pertenece a otro contexto. Vuelve a cargar el periodo.');
    }
    var draft = d.draft || {}, source = d.source || {};
    var ds = sireDraftStates[book];
    ds.version = draft.version || 0;
    ds.sourceId = draft.source_id || '';
    ds.dirty = false;
    ds.checkedEmptyKey = '';
    ds.editGeneration++;
    setContext(book, newContext(book, source.ticket, d.period));
    setVouchersPeriod(book, d.period);
    proposalStatus[book] = emptyStatusMaps();
    recordProposalResults(book, d.archivos_existentes);
    setItems(book, rowList(draft.items));
    redraw(book, owner ? takeDraftStart(book, owner, d) : null);
    refreshDraftStatus(book);
    renderPeriodBadge(book);
    updateWorkContext();
  }

  function loadSIRELocalDraft(book, force) {
    var ds = sireDraftStates[book];
    var c = company(), period = fieldPeriod(book);
    if (!c || !validPeriod(period)) return Promise.resolve(false);
    var key = sirePeriodContextKey(book);
    var ctx = contextOf(book);
    if (!force && ((ctx && ctx.period === period && ctx.ruc === c.ruc && ds.version > 0) || ds.checkedEmptyKey === key)) {
      return Promise.resolve(false);
    }
    if (ds.dirty) return Promise.resolve(false);
    if (ds.controller) ds.controller.abort();
    var controller = new AbortController();
    ds.controller = controller;
    var gen = ++ds.loadGeneration;
    var current = function () { return gen === ds.loadGeneration && key === sirePeriodContextKey(book); };
    var url = '/api/sire/draft?book=' + encodeURIComponent(book) + '&period=' + encodeURIComponent(period);
    // The first rows are drawn while the rest of a big draft is still read.
    var early = function (head, rows) { return current() ? drawDraftStart(book, gen, head, rows) : null; };
    return quietFetch(url, { method: 'GET' }, controller, current, early).then(function (r) {
      if (!current()) return false;
      if (!r.ok || r.data.success !== true) throw fail(r.data.error || 'No se pudo recuperar el borrador.');
      if (r.data.found === false) {
        clearBookView(book);
        ds.checkedEmptyKey = key;
        return false;
      }
      applyDraft(book, r.data, gen);
      return true;
    }).catch(function (err) {
      if (isAbort(err) || !current()) return false;
      if (screens[book].built) id(book, 'sireDraftStatus').textContent = 'No se pudo recuperar el borrador';
      App.notifyError('Borrador local', errorText(err, 'No se pudo recuperar el borrador.'));
      return false;
    }).finally(function () {
      if (ds.controller === controller) ds.controller = null;
      dropDraftStart(book, gen);
    });
  }

  function saveSIRELocalDraft(book) {
    var ds = sireDraftStates[book];
    if (ds.saving) {
      return ds.saving.catch(function () {}).then(function () { return ds.dirty ? saveSIRELocalDraft(book) : true; });
    }
    if (!ds.dirty) { refreshDraftStatus(book); return Promise.resolve(true); }
    var ctx = contextOf(book);
    if (!ctx || !ds.version) return Promise.reject(fail('Obtén la propuesta para inicializar el borrador antes de guardar cambios.'));
    var edit = ds.editGeneration;
    var rows = itemsOf(book).slice();
    var run = post('/api/sire/draft', {
      action: 'save', book: book, period: ctx.period, context_version: ctx.contextVersion,
      expected_version: ds.version, items: saveTable(rows),
    }).then(function (r) {
      if (!r.ok || r.data.success !== true) throw fail(r.data.error || 'No se pudo guardar el borrador. Los cambios siguen en pantalla.');
      var c = company();
      if (contextOf(book) !== ctx || !c || c.ruc !== ctx.ruc || r.data.ruc !== ctx.ruc || r.data.context_version !== ctx.contextVersion) return false;
      var draft = r.data.draft || {};
      ds.version = draft.version || ds.version;
      if (ds.editGeneration === edit) {
        // The rows now stand as saved, with the identifiers given.
        var saved = rowList(draft.items);
        var live = itemsOf(book);
        for (var i = 0; i < live.length; i++) {
          live[i] = keepRow(live[i], saved[i] && saved[i].draft_row_id);
        }
        ds.dirty = false;
      }
      return true;
    });
    ds.saving = run;
    refreshDraftStatus(book);
    return run.finally(function () {
      if (ds.saving === run) ds.saving = null;
      refreshDraftStatus(book);
      updateWorkContext();
    }).then(function () { return ds.dirty ? saveSIRELocalDraft(book) : true; });
  }

  function persistSIREProposalChanges(book) {
    var ds = sireDraftStates[book];
    ds.dirty = true;
    ds.editGeneration++;
    refreshDraftStatus(book);
    return saveSIRELocalDraft(book).then(function () { return true; }, function (err) {
      App.notifyError('Borrador sin guardar', errorText(err, 'No se pudo guardar el borrador.'));
      return false;
    });
  }

  function entryRefusesClose(book) {
    if (!entry || !entry.isOpenFor(book)) return Promise.resolve(false);
    return Promise.resolve(entry.close()).then(function (closed) { return !closed; });
  }

  function onPeriodChange(book) {
    var input = periodField(book), sc = screens[book];
    var previous = sc.previousPeriod;
    var label = id(book, 'proposalPeriodText');
    var back = function () { input.value = previous; label.textContent = periodLabel(previous); };
    label.textContent = periodLabel(input.value);
    return entryRefusesClose(book).then(function (refused) {
      if (refused) { back(); return; }
      return saveSIRELocalDraft(book).then(function () {
        sc.previousPeriod = input.value;
        clearBookView(book);
        // The local read first: it never waits behind a SUNAT query.
        return loadSIRELocalDraft(book, false).then(function () { return refreshSIREPeriodState(book, true); });
      }, function (err) {
        back();
        App.notifyError('Borrador sin guardar', errorText(err, 'No se pudo guardar el borrador.'));
      });
    }).then(function () { updateWorkContext(); });
  }

  function setPeriodValue(book, value) {
    var input = periodField(book);
    if (!input) return;
    input.value = value;
    screens[book].previousPeriod = value;
    id(book, 'proposalPeriodText').textContent = periodLabel(value);
  }

  // -------------------------------------------------------------------------
  // The proposal from SUNAT

  function setDownloading(book, on) {
    screens[book].downloading = on;
    App.work.proposalRunning = BOOKS.some(function (b) { return screens[b].downloading; });
    var btn = id(book, 'btnObtenerPropuesta');
    if (btn) btn.disabled = on;
    var sp = id(book, 'proposalSpinner');
    if (sp) sp.hidden = !on;
    updateWorkContext();
  }

  function downloadProposalForBook(book) {
    if (screens[book].downloading) return Promise.resolve();
    return entryRefusesClose(book).then(function (refused) {
      if (refused) return;
      return saveSIRELocalDraft(book).then(function () { return fetchProposal(book); }, function (err) {
        App.notifyError('Borrador sin guardar', errorText(err, 'No se pudo guardar el borrador.'));
      });
    });
  }

  function fetchProposal(book) {
    var ds = sireDraftStates[book];
    var counter = companyCounter;
    if (ds.controller) ds.controller.abort();
    var gen = ++ds.loadGeneration;
    var period = fieldPeriod(book);
    if (!validPeriod(period)) {
      return App.notifyWarning('Período Requerido', 'Selecciona el período tributario para consultar la propuesta ' + book + '.');
    }
    var stale = function () { return counter !== companyCounter || gen !== ds.loadGeneration || fieldPeriod(book) !== period; };
    var current = function () { return !stale(); };
    // The answer is read in pieces as it comes, and the draft's first rows
    // are drawn while the rest of a big register is still read.
    var early = function (head, rows) { return current() ? drawDraftStart(book, gen, head, rows) : null; };
    setDownloading(book, true);
    return post('/api/sire/proposal/download', {
      periodo: period, libro: book, reutilizar_existente: id(book, 'chkReuseProposal').checked,
    }, current, early).then(function (r) {
      if (r.stale || stale()) return;
      if (!r.ok || r.data.success !== true) throw fail(r.data.error || 'No se pudo descargar la propuesta ' + book);
      var d = r.data;
      if (d.draft && d.draft_source) return applyDownloadedDraft(book, d, stale, gen);
      // A preview without a draft: nothing can be saved.
      var c = company();
      clearBookView(book);
      setVouchersPeriod(book, d.periodo || period);
      setContext(book, newContext(book, d.ticket, d.periodo || period));
      proposalStatus[book] = emptyStatusMaps();
      recordProposalResults(book, d.archivos_existentes);
      setItems(book, rowList(d.preview && d.preview.items));
      redraw(book);
      updateWorkContext();
      return App.notifySuccess('Propuesta ' + book + ' Obtenida', 'Se procesaron exitosamente ' + itemsOf(book).length +
        ' comprobantes de ' + bookWord(book) + '.').then(function () { return c; });
    }).catch(function (err) {
      if (isAbort(err)) return;
      return App.notifyError('Error en Propuesta ' + book, errorText(err, 'No se pudo descargar la propuesta ' + book));
    }).finally(function () {
      setDownloading(book, false);
      dropDraftStart(book, gen);
    });
  }

  // owner: the load whose drawing of the first rows the table carries on.
  function applyDownloadedDraft(book, d, stale, owner) {
    var draft = d.draft, source = d.draft_source;
    var c = company();
    var differs = draft.source_id !== source.id;
    var step;
    if (differs) {
      var oldCount = rowList(draft.items).length;
      var newCount = d.preview ? Number(d.preview.total_rows) || 0 : 0;
      step = App.showAlertDialog('Nueva propuesta disponible', 'Hay un borrador guardado con ' + oldCount +
        ' comprobantes. La nueva propuesta tiene ' + newCount +
        '. Puedes conservar el borrador o crear una nueva versión desde SUNAT.', 'question', 'Usar nueva propuesta', true, 'Conservar borrador')
        .then(function (useNew) {
          if (stale()) return false;
          if (!useNew) return loadSIRELocalDraft(book, true).then(function () { return true; });
          var ctxVersion = App.getContextVersion();
          return post('/api/sire/draft', {
            action: 'use_source', book: book, period: d.periodo, expected_version: draft.version,
            source_id: source.id, context_version: ctxVersion,
          }).then(function (r) {
            if (!r.ok || r.data.success !== true) throw fail(r.data.error || 'No se pudo crear la nueva versión.');
            if (stale()) return false;
            applyDraft(book, r.data);
            return true;
          });
        });
    } else {
      applyDraft(book, {
        company_id: c ? c.id : 0, ruc: c ? c.ruc : '', context_version: App.getContextVersion(), book: book,
        period: d.periodo, draft: draft, source: source, archivos_existentes: d.archivos_existentes,
      }, owner);
      step = Promise.resolve(true);
    }
    return step.then(function (done) {
      if (!done) return;
      return App.notifySuccess('Propuesta ' + book, differs ? 'El borrador y sus versiones se conservaron.'
        : 'Propuesta obtenida. El borrador está guardado en este equipo.');
    });
  }

  // -------------------------------------------------------------------------
  // Replacing the proposal at SUNAT

  function replaceSIREProposal(book) {
    var sc = screens[book];
    if (sc.replacing) return Promise.resolve();
    var period = fieldPeriod(book);
    return saveSIRELocalDraft(book).then(function () {
      var ctx = contextOf(book), rows = itemsOf(book);
      if (!rows.length || !ctx || ctx.period !== period) {
        return App.notifyWarning('Propuesta requerida', 'Primero genere y visualice la propuesta ' + book + ' del mismo periodo.');
      }
      sc.replacing = true;
      renderPeriodBadge(book);
      var key = sirePeriodContextKey(book);
      var changed = 'La empresa o el periodo cambió. Vuelve a preparar el reemplazo.';
      var artifact = null;
      return refreshSIREPeriodState(book, true).then(function (ok) {
        if (!ok || key !== sirePeriodContextKey(book)) {
          return App.notifyWarning('Estado del periodo', 'Confirma que el registro no está presentado en SUNAT antes de reemplazar la propuesta.');
        }
        // The draft was just saved: its rows go by identifier, as the save
        // path sends them (a register of 200,000 whole rows would not fit).
        var sent = saveTable(rows);
        return post('/api/sire/replacement', { action: 'prepare', book: book, period: period, items: sent }).then(function (r) {
          if (!r.ok || r.data.success !== true) {
            var issues = (r.data.artifact && r.data.artifact.issues) || r.data.issues || [];
            var msg = r.data.error || 'El reemplazo no pasó la validación.';
            if (issues.length) {
              msg += '\n\n' + issues.slice(0, 6).map(function (i) { return 'Fila ' + i.row + ', ' + i.name + ': ' + i.message; }).join('\n');
            }
            throw fail(msg);
          }
          if (key !== sirePeriodContextKey(book)) throw fail(changed);
          artifact = r.data.artifact || {};
          var phrase = r.data.confirmation_required || '';
          var go = window.confirm('Vas a reemplazar por completo ' + book + ' del periodo ' + period + ' en SUNAT con ' +
            artifact.rows + ' comprobante(s).\n\nZIP: ' + artifact.zip_name + '\nSHA-256: ' + artifact.sha256 +
            '\n\nEsta operación es difícil de revertir. ¿Deseas continuar?');
          if (!go) return;
          var typed = window.prompt('Confirmación final. Escribe exactamente:\n\n' + phrase);
          if (typed !== phrase) {
            return App.notifyWarning('Envío cancelado', 'La frase no coincidió. No se envió nada a SUNAT.');
          }
          if (key !== sirePeriodContextKey(book)) throw fail(changed);
          return post('/api/sire/replacement', {
            action: 'submit', book: book, period: period, items: sent, confirmation: typed, expected_sha256: artifact.sha256,
          }).then(function (s) {
            if (!s.ok || s.data.success !== true) throw fail(s.data.error || 'SUNAT no confirmó la carga del reemplazo.');
            var ticket = s.data.result && s.data.result.ticket;
            refreshSIREPeriodState(book, true);
            return App.notifySuccess('Reemplazo enviado a SUNAT', 'Ticket: ' + (ticket || 'aún no publicado') +
              '. Consulte el estado SIRE antes de cerrar el periodo.');
          });
        });
      }).catch(function (err) {
        return App.notifyError('Reemplazo SIRE', errorText(err, 'SUNAT no confirmó la carga del reemplazo.'));
      }).finally(function () {
        sc.replacing = false;
        renderPeriodBadge(book);
      });
    }, function (err) {
      return App.notifyError('Borrador sin guardar', errorText(err, 'No se pudo guardar el borrador.'));
    });
  }

  // -------------------------------------------------------------------------
  // Company changes, leaving, work context

  function confirmWorkspaceChange(forLogout) {
    var closing = entry ? Promise.resolve(entry.close()) : Promise.resolve(true);
    return closing.then(function (closed) {
      if (!closed) return false;
      return Promise.all(BOOKS.map(function (b) {
        return saveSIRELocalDraft(b).then(function () { return null; }, function (err) { return errorText(err, 'No se pudo guardar el borrador.'); });
      })).then(function (errors) {
        var err = errors.filter(Boolean)[0];
        if (!err) return true;
        if (!forLogout) { App.notifyError('Borrador sin guardar', err); return false; }
        return App.notifyConfirm('Borrador sin guardar', err + '\n\n¿Deseas cerrar sesión igualmente?', 'Cerrar sesión igualmente', true);
      });
    });
  }

  function resetCompanyWorkspace() {
    companyCounter++;
    BOOKS.forEach(function (b) {
      var ps = sirePeriodStates[b];
      if (ps.controller) ps.controller.abort();
      ps.generation++;
      ps.controller = null; ps.key = ''; ps.answer = null; ps.state = 'idle'; ps.error = '';
      proposalStatus[b] = emptyStatusMaps();
      clearBookView(b);
      renderPeriodBadge(b);
    });
  }

  function hasUnsavedChanges() {
    if (entry && entry.hasChanges()) return true;
    return BOOKS.some(function (b) { return sireDraftStates[b].dirty || !!sireDraftStates[b].saving; });
  }

  function previousMonth() {
    var now = new Date(Date.now() - 5 * 3600 * 1000); // Lima
    var y = now.getUTCFullYear(), m = now.getUTCMonth(); // m is the previous month, 1-based
    if (m === 0) { y--; m = 12; }
    return y + '-' + (m < 10 ? '0' : '') + m;
  }

  function visibleBook() {
    var v = App.getCurrentView();
    return v === 'viewRce' ? 'RCE' : v === 'viewRvie' ? 'RVIE' : '';
  }

  function workContextFor(book) {
    var ctx = contextOf(book), c = company(), period = fieldPeriod(book);
    var loaded = ctx && c && ctx.ruc === c.ruc && ctx.period === period;
    return {
      module: book === 'RCE' ? 'Registro de compras · RCE' : 'Registro de ventas · RVIE',
      period: period,
      status: loaded ? 'Propuesta cargada' : 'Sin propuesta cargada',
      detail: loaded ? 'Ticket ' + (ctx.ticket || '—') + ' · Archivos en Archivador Digital' : 'Obtén la propuesta del período seleccionado',
    };
  }
  function updateWorkContext() { if (App.updateWorkContext) App.updateWorkContext(); }

  function enterScreen(book) {
    buildScreen(book);
    if (!fieldPeriod(book) && company()) setPeriodValue(book, previousMonth());
    loadSIRELocalDraft(book, false).then(function () { return refreshSIREPeriodState(book, false); });
    updateWorkContext();
  }

  window.addEventListener('quorvane:view-changed', function (e) {
    var v = e.detail && e.detail.viewId;
    if (v === 'viewRce') enterScreen('RCE');
    if (v === 'viewRvie') enterScreen('RVIE');
  });
  window.addEventListener('quorvane:company-opened', function () {
    BOOKS.forEach(function (b) { buildScreen(b); if (!fieldPeriod(b)) setPeriodValue(b, previousMonth()); });
  });

  function start() {
    BOOKS.forEach(buildScreen);
    if (window.createSIREEntry) {
      entry = window.createSIREEntry({
        getContext: function (book) {
          var ctx = contextOf(book), c = company();
          if (!ctx || !c || ctx.ruc !== c.ruc || ctx.contextVersion !== App.getContextVersion()) return null;
          return Object.assign({}, ctx, { identity: ctx, version: sireDraftStates[book].version, companyName: c.razon_social });
        },
        flush: saveSIRELocalDraft,
        request: App.apiFetch,
        success: App.notifySuccess,
        error: App.notifyError,
        confirm: function (title, text, label) { return App.notifyConfirm(title, text, label, true); },
        commit: commitManualVoucher,
      });
    }
    App.registerWorkContext('viewRce', function () { return workContextFor('RCE'); });
    App.registerWorkContext('viewRvie', function () { return workContextFor('RVIE'); });
  }

  function commitManualVoucher(book, answer) {
    var ctx = contextOf(book), c = company();
    if (!ctx || !c || answer.ruc !== ctx.ruc || answer.context_version !== ctx.contextVersion || answer.period !== ctx.period ||
        answer.company_id !== c.id) {
      throw fail('El comprobante se guardó en su periodo original. Vuelve a cargar el borrador.');
    }
    var ds = sireDraftStates[book];
    var draft = answer.draft || {};
    ds.version = draft.version || ds.version;
    ds.dirty = false;
    ds.editGeneration++;
    setItems(book, rowList(draft.items));
    redraw(book);
    refreshDraftStatus(book);
    updateWorkContext();
  }

  window.QuorvaneRegisters = {
    saveSIRELocalDraft: saveSIRELocalDraft,
    persistSIREProposalChanges: persistSIREProposalChanges,
    loadSIRELocalDraft: loadSIRELocalDraft,
    refreshSIREPeriodState: refreshSIREPeriodState,
    downloadProposalForBook: downloadProposalForBook,
    replaceSIREProposal: replaceSIREProposal,
    recordProposalResults: recordProposalResults,
    getCompKey: getCompKey,
    rowKey: rowKey,
    issuerOf: issuerOf,
    getStatusMaps: function (book) { return proposalStatus[book]; },
    refreshDocCells: refreshDocCells,
    runSliced: runSliced,
    viewButton: viewButton,
    amountColumns: AMOUNTS,
    // An amount that does not read comes back as written, marked: never 0.00.
    formatAmount: function (v) { var a = amount(v); return a === null ? '⚠ ' + String(v) : fmt2(a); },
    seriesOf: seriesOf,
    getProposalItems: function (book) { return itemsOf(book); },
    getProposalContext: function (book) { return contextOf(book); },
    getProposalVouchers: vouchersOf,
    savedRowID: savedRowID,
    getRegisterPeriod: fieldPeriod,
    confirmWorkspaceChange: confirmWorkspaceChange,
    resetCompanyWorkspace: resetCompanyWorkspace,
    hasUnsavedChanges: hasUnsavedChanges,
    onConnected: function () {
      var b = visibleBook();
      if (b) refreshSIREPeriodState(b, true).then(function () { return loadSIRELocalDraft(b, false); });
    },
    getEntry: function () { return entry; },
  };
  App.renderProposalTableGrid = renderProposalTableGrid;

  Kit.onReady(start);
})();
