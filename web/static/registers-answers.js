// SIRE register screens, answers: the draft and proposal answers, which may
// carry a couple of hundred thousand rows, read piece by piece as they come,
// and the rows' table form both ways (see registers.js).
(function () {
  'use strict';
  var App = window.QuorvaneApp, Kit = window.QuorvaneKit, el = Kit.el, $ = Kit.$;
  var P = window.QuorvaneRegisterParts;
  var FIRST_SLICE = P.FIRST_SLICE, SLICE_MS = P.SLICE_MS, isAbort = P.isAbort,
    nextSlice = P.nextSlice, runSliced = P.runSliced;

  // isCurrent and onRows: see readDraftJSON.
  function post(url, body, isCurrent, onRows, onRowsEnd) {
    return Kit.sendJSON(url, body, 'POST', { read: function (res) { return readDraftJSON(res, isCurrent, onRows, onRowsEnd); } });
  }
  // Local reads and the SUNAT status: they change nothing, so they are never
  // pending work.
  function quietFetch(url, opts, controller, isCurrent, onRows, onRowsEnd) {
    var init = Object.assign({ noCache: true, pending: false, signal: controller.signal }, opts || {});
    init.read = function (res) { return readDraftJSON(res, isCurrent, onRows, onRowsEnd); };
    return Kit.apiJSON(url, init);
  }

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
  // A row known unchanged carries this mark, not enumerable, so a copy
  // (Object.assign, spread) is a new row without it, and no text or key
  // list shows it. A set of a couple of hundred thousand rows on the side
  // would hold the page for a fifth of a second each time it grew, and
  // lengthen every collection of the page's memory.
  var PRISTINE = Symbol('guardada');
  function markPristine(o) {
    Object.defineProperty(o, PRISTINE, { value: true });
    return Object.freeze(o);
  }
  function isPristine(r) { return !!r && r[PRISTINE] === true; }
  // A row of the server's own keys in their order, with nothing before its
  // named values but its identifier and fields (a proposal's row): made as
  // one literal, several times quicker than key by key over a register's
  // rows. Any other row takes the general way.
  function sameKeys(keys) {
    if (keys.length !== ROW_KEYS.length) return false;
    for (var k = 0; k < keys.length; k++) if (keys[k] !== ROW_KEYS[k]) return false;
    return true;
  }
  function plainLeading(v) {
    return !!v[0] && v[1] === '' && v[2] === false && v[3] === '' && v[4] === '' && v[5] === '' && v[6] === '' &&
      (typeof v[7] === 'string' ? v[7] !== '' : Array.isArray(v[7]) && v[7].length > 0);
  }
  function proposalRow(v) {
    return {
      draft_row_id: v[0], fields: v[7], comp_pago: v[8], tipo_doc_ident: v[9], ruc: v[10], razon_social: v[11],
      fecha: v[12], tipo_doc_ref: v[13], serie_doc_ref: v[14], nro_doc_ref: v[15], fecha_ref: v[16], bi_gravada: v[17],
      descuento_base: v[18], descuento_igv: v[19], bi_gravada_10: v[20], bi_grav_y_no_grav: v[21], bi_no_gravada: v[22],
      adq_no_gravada: v[23], icbper: v[24], igv: v[25], grav_y_no_grav_igv: v[26], igv_10: v[27], importe_total: v[28],
      isc: v[29], no_grav_igv: v[30], otros_conceptos: v[31], otros_tributos: v[32], valor_adquisiciones: v[33],
      moneda: v[34], tipo_cambio: v[35], tipo: v[36], serie: v[37], numero: v[38],
    };
  }
  function rowMaker(keys) {
    var own = sameKeys(keys);
    return function (v) {
      if (!Array.isArray(v)) return v;
      if (own && v.length === ROW_KEYS.length && plainLeading(v)) return markPristine(proposalRow(v));
      var o = {};
      for (var k = 0; k < keys.length; k++) {
        var x = v[k], key = keys[k];
        if (LEADING_KEYS[key] === 1 && (x === '' || x === false || x === null || x === undefined || (Array.isArray(x) && !x.length))) continue;
        o[key] = x;
      }
      // Marked as a spread copy: an object built key by key is held by the
      // browser as a dictionary of its keys, and once frozen each read of it
      // takes a slow path, several times slower over a register's rows
      // (search, totals, saves); the copy is laid out as a plain object.
      return markPristine({ ...o });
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
  function saveRow(r) {
    if (r.draft_row_id && isPristine(r)) return r.draft_row_id;
    return ROW_KEYS.map(function (k) { return sentValue(r, k); });
  }
  function saveTable(rows) { return { keys: ROW_KEYS, rows: rows.map(saveRow) }; }

  // The rows as last saved (or read): what the server holds, for sending a
  // changed row as its identifier and the values it changed alone. ids,
  // when given, are the rows' identifiers as saved (a row sent without one
  // got it from the server); a lookup by identifier off its place builds
  // an index once.
  function savedBase(rows, ids) { return { rows: rows.slice(), ids: ids || null, byId: null }; }
  function baseRowOf(base, r, i) {
    var id = r && r.draft_row_id;
    if (!base || !id) return null;
    var rows = base.rows, ids = base.ids;
    var idAt = function (k) { return ids ? ids[k] : rows[k] && rows[k].draft_row_id; };
    if (i < rows.length && idAt(i) === id) return rows[i];
    if (!base.byId) {
      base.byId = new Map();
      for (var k = 0; k < rows.length; k++) base.byId.set(idAt(k), rows[k]);
    }
    return base.byId.get(id) || null;
  }
  // A row's value of key k as a save sends it.
  function sentValue(r, k) {
    var v = r[k];
    if (k === 'excluded') return !!v;
    if (k === 'fields') return P.rowFields(r).map(function (f) { return String(f === null || f === undefined ? '' : f); });
    return v === undefined || v === null ? '' : String(v);
  }
  function sameFields(a, b) {
    if (a === b) return true;
    if (typeof a === 'string' && typeof b === 'string') return false;
    var x = sentValue({ fields: a }, 'fields'), y = sentValue({ fields: b }, 'fields');
    if (x.length !== y.length) return false;
    for (var i = 0; i < x.length; i++) if (x[i] !== y[i]) return false;
    return true;
  }
  // The values of r that differ from its saved row b, with r's identifier
  // ({"draft_row_id": ..., key: value, ...}); null when none does.
  function changeOf(r, b) {
    var out = null;
    for (var k = 1; k < ROW_KEYS.length; k++) {
      var key = ROW_KEYS[k];
      if (key === 'fields' ? sameFields(r.fields, b.fields) : sentValue(r, key) === sentValue(b, key)) continue;
      if (!out) out = { draft_row_id: String(r.draft_row_id) };
      out[key] = sentValue(r, key);
    }
    return out;
  }
  function utf8Bytes(s) {
    var n = s.length;
    for (var i = 0; i < s.length; i++) {
      var c = s.charCodeAt(i);
      if (c > 0x7f) n += c > 0x7ff && (c < 0xd800 || c > 0xdfff) ? 2 : 1;
    }
    return n;
  }
  // What a save sends of its rows: at most budget bytes of them.
  var SAVE_BUDGET = 48 << 20;
  // The JSON text of the rows to save, as a table made in slices into a
  // Blob of its UTF-8 bytes (see Kit.jsonWith): a register of a couple of
  // hundred thousand rows is not encoded in one long task. A row unchanged
  // since it was saved goes as its identifier alone; a changed row that
  // base holds, as its identifier and the values it changed; any other
  // whole. Past budget bytes, changed rows that base holds go as their
  // saved identifier, unchanged (held back: a later save sends them), so a
  // save never grows past what it may send; the first change always goes.
  // Answers {blob, bytes, held (how many were held back), stands (the row
  // the server holds at each place once saved), sent (1 at each place whose
  // row the save brings up to date)}, or null when isCurrent says stop.
  function saveTableBlob(rows, isCurrent, base, budget) {
    var head = '{"keys":' + JSON.stringify(ROW_KEYS) + ',"rows":[';
    var parts = [head], i = 0, bytes = head.length, held = 0, changes = 0;
    var stands = new Array(rows.length), sent = new Uint8Array(rows.length);
    budget = budget || SAVE_BUDGET;
    return runSliced(function (deadline) {
      var text = '';
      for (; i < rows.length; i++) {
        if ((i & 511) === 511 && performance.now() > deadline) break;
        var r = rows[i], b = null, piece;
        stands[i] = r; sent[i] = 1;
        if (r.draft_row_id && isPristine(r)) {
          piece = JSON.stringify(r.draft_row_id);
        } else if ((b = baseRowOf(base, r, i))) {
          var change = changeOf(r, b);
          piece = JSON.stringify(change || String(r.draft_row_id));
          if (change) {
            if (changes > 0 && bytes + utf8Bytes(piece) + 1 > budget) {
              piece = JSON.stringify(String(r.draft_row_id));
              stands[i] = b; sent[i] = 0; held++;
            } else {
              changes++;
            }
          }
        } else {
          piece = JSON.stringify(saveRow(r));
          changes++;
        }
        if (i > 0) piece = ',' + piece;
        bytes += utf8Bytes(piece);
        text += piece;
      }
      parts.push(new Blob([text]));
      return i >= rows.length;
    }, isCurrent).then(function (done) {
      if (!done) return null;
      parts.push(']}');
      return { blob: new Blob(parts), bytes: bytes + 2, held: held, stands: stands, sent: sent };
    });
  }
  // The rows to save as changes in place: when rows are the saved rows of
  // base in their places (none added, removed or moved), each changed row
  // goes as its identifier and the values it changed, with its place, so a
  // save of one cell sends, and the server reads and stores, that cell
  // alone. Answers {blob (the table of changes), at (their places), bytes,
  // held, stands and sent (as saveTableBlob)}, or {inPlace: false} when
  // the rows moved, or null when isCurrent says stop. Past budget bytes
  // later changes are held back, as saveTableBlob holds them.
  function changesBlob(rows, isCurrent, base, budget) {
    var saved = base && base.rows, ids = base && base.ids;
    if (!saved || saved.length !== rows.length) return Promise.resolve({ inPlace: false });
    var head = '{"keys":' + JSON.stringify(ROW_KEYS) + ',"rows":[';
    var parts = [head], i = 0, bytes = head.length, held = 0, moved = false;
    var at = [], stands = [];
    budget = budget || SAVE_BUDGET;
    return runSliced(function (deadline) {
      var text = '';
      for (; i < rows.length; i++) {
        if ((i & 1023) === 1023 && performance.now() > deadline) break;
        var r = rows[i], b = saved[i];
        if (r === b) continue;
        var id = ids ? ids[i] : b && b.draft_row_id;
        if (!r || !r.draft_row_id || !b || String(r.draft_row_id) !== String(id)) { moved = true; return true; }
        if (isPristine(r)) continue;
        var change = changeOf(r, b);
        if (!change) continue;
        var piece = JSON.stringify(change), size = utf8Bytes(piece) + 1;
        if (at.length > 0 && bytes + size > budget) { held++; continue; }
        if (at.length > 0) piece = ',' + piece;
        bytes += size;
        text += piece;
        at.push(i); stands.push(r);
      }
      parts.push(new Blob([text]));
      return i >= rows.length;
    }, isCurrent).then(function (done) {
      if (moved) return { inPlace: false };
      if (!done) return null;
      parts.push(']}');
      return { inPlace: true, blob: new Blob(parts), bytes: bytes + 2, held: held, at: at, stands: stands };
    });
  }
  // The identifier of a row unchanged since it was received or saved: the
  // saved draft holds it as shown. Empty otherwise.
  function savedRowID(r) { return r && r.draft_row_id && isPristine(r) ? String(r.draft_row_id) : ''; }
  // A row as saved, with the identifier given: frozen and known unchanged
  // from now on (a frozen row that must take an identifier or the mark is
  // copied).
  function keepRow(r, id) {
    var renamed = !!id && id !== r.draft_row_id;
    if (!renamed && isPristine(r)) return r;
    if (!Object.isExtensible(r)) r = Object.assign({}, r);
    if (renamed) r.draft_row_id = id;
    return markPristine(r);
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
  // answers. onRowsEnd, when given, is called with the draft's rows once
  // their list has closed (the members after them may come much later: a
  // first opening's answer ends when its rows are stored).
  var LONG_LISTS = [['draft', 'items', 'rows'], ['preview', 'items', 'rows']];
  // paths and asIs: see readAnswerLists.
  function DraftReader(onRows, paths, asIs, onRowsEnd) {
    this.onRows = onRows || null;
    this.onRowsEnd = onRowsEnd || null;
    this.paths = paths || LONG_LISTS;
    this.asIs = !!asIs;
    this.finder = new JSONPathFinder(this.paths);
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
    if (this.asIs) {
      this.make = function (v) { return v; };
    } else {
      // The table's keys come just before its rows.
      var tail = this.before.slice(-4).join(''), k = tail.lastIndexOf('"keys":[');
      var keys = k >= 0 ? JSON.parse(tail.slice(k + 7, tail.indexOf(']', k) + 1)) : [];
      this.make = rowMaker(keys);
    }
    this.items = [];
    this.lists.push([this.paths[finder.found], this.items]);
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
    var text = this.pending, cut = last ? -1 : text.lastIndexOf(this.asIs ? '},{' : '],['), rows = this.items, ended = false;
    // The last row and the list's end are walked at once, not left for a
    // next piece: the answer may stop after them until the rows are stored.
    if (cut >= 0 && this.parseRows(text.slice(0, cut + 1), false)) text = this.pending = text.slice(cut + 2);
    var w = walkArray(text);
    if (w.end >= 0) {
      this.parseRows(text.slice(0, w.end), true);
      this.pending = text.slice(w.end); // the closing bracket, walked as the rest
      this.items = null;
      ended = this.onRowsEnd && this.lists[this.lists.length - 1][0] === this.paths[0];
    } else if (w.lastComma >= 0) {
      this.parseRows(text.slice(0, w.lastComma), true);
      this.pending = text.slice(w.lastComma + 1);
    }
    var wait = null;
    if (this.rowsHead && this.onRows && (rows.length >= FIRST_SLICE || !this.items)) {
      var onRows = this.onRows, head = this.rowsHead;
      this.onRows = null;
      this.rowsHead = null;
      wait = onRows(JSON.parse(head), rows);
    }
    if (ended) {
      var onRowsEnd = this.onRowsEnd;
      this.onRowsEnd = null;
      onRowsEnd(rows);
    }
    return wait;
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
    // A table becomes the list of its rows; a list read as it is goes
    // back in its place.
    var depth = this.asIs ? 1 : 2;
    this.lists.forEach(function (l) {
      var path = l[0], at = data;
      for (var k = 0; k < path.length - depth; k++) at = at[path[k]];
      at[path[path.length - depth]] = l[1];
    });
    return data;
  };

  // Reads an answer as {ok, status, data}, ok the HTTP status alone,
  // through DraftReader; isCurrent stops the work of an answer nobody waits
  // for any more. onRows (see
  // DraftReader) hears of the first rows of a successful answer.
  function readDraftJSON(res, isCurrent, onRows, onRowsEnd) {
    var answer = function (d) { return { ok: res.ok, status: res.status, data: d && typeof d === 'object' ? d : {} }; };
    var reader = new DraftReader(res.ok ? onRows : null, null, false, res.ok ? onRowsEnd : null);
    // cut: the body broke off (the server stopped, the connection fell), or
    // ended before its text did.
    var broken = function () { var a = answer(null); a.cut = true; return a; };
    return readTextPieces(res, function (piece) { return reader.push(piece); }, isCurrent).then(function (done) {
      if (!done) return { ok: false, status: 0, data: {}, stale: true };
      var data = null;
      try { data = reader.finish(); } catch (err) { data = null; }
      return data === null && res.ok ? broken() : answer(data);
    }, function (err) {
      if (isAbort(err)) throw err;
      return broken();
    });
  }

  // Reads an answer as Kit.apiJSON reads one ({ok, httpOk, status, data,
  // readable}), the lists at paths (member names from the top object, each
  // list's elements read as they are) parsed in slices as the body comes:
  // an audit's answer over a register of 200,000 rows, read as one text and
  // parsed at once, holds the page for most of a second.
  function readAnswerLists(res, paths) {
    var reader = new DraftReader(null, paths, true);
    return readTextPieces(res, function (piece) { return reader.push(piece); }).then(function () {
      var d = null;
      try { d = reader.finish(); } catch (err) { d = null; }
      var readable = !!d && typeof d === 'object', data = readable ? d : {};
      return { ok: res.ok && data.success === true, httpOk: res.ok, status: res.status, data: data, readable: readable, empty: !d };
    });
  }

  Object.assign(P, {
    readAnswerLists: readAnswerLists,
    post: post, quietFetch: quietFetch, rowList: rowList, saveTable: saveTable, saveTableBlob: saveTableBlob,
    changesBlob: changesBlob, savedBase: savedBase,
    savedRowID: savedRowID,
    keepRow: keepRow,
  });
})();
