// Shared kit of the web interface, loaded before every other app script:
// the element builder, requests, file saving, money and dates, work in
// slices. Screens build their markup with el(); texts are always set as
// text, never parsed as HTML.
// Publishes QuorvaneKit; QuorvaneApp hands the same functions on.
(function () {
  'use strict';

  // ---------------------------------------------------------------------
  // Elements

  function $(id) { return document.getElementById(id); }
  // A value as text: nothing for undefined and null.
  function text(v) { return v === undefined || v === null ? '' : String(v); }
  // A RUC as written: eleven digits and nothing else.
  function isRUC(v) { return /^\d{11}$/.test(text(v)); }

  function append(node, c) {
    if (c === null || c === undefined || c === false) return;
    if (Array.isArray(c)) { c.forEach(function (x) { append(node, x); }); return; }
    node.appendChild(typeof c === 'string' || typeof c === 'number' ? document.createTextNode(String(c)) : c);
  }

  // el(tag, attrs, ...children): 'text' sets the text, 'class' the class,
  // 'dataset' the data- attributes, on* functions become listeners; a child
  // may be a node, a text, or a list of them.
  function el(tag, attrs) {
    var node = document.createElement(tag);
    if (attrs) {
      Object.keys(attrs).forEach(function (k) {
        var v = attrs[k];
        if (v === undefined || v === null || v === false) return;
        if (k === 'text') node.textContent = String(v);
        else if (k === 'class') node.className = v;
        else if (k === 'dataset') Object.keys(v).forEach(function (d) { node.dataset[d] = v[d]; });
        else if (k.slice(0, 2) === 'on' && typeof v === 'function') node.addEventListener(k.slice(2), v);
        else if (v === true) node.setAttribute(k, '');
        else node.setAttribute(k, String(v));
      });
    }
    for (var i = 2; i < arguments.length; i++) append(node, arguments[i]);
    return node;
  }

  // Announces a change of the page as the window event "quorvane:<name>".
  // A plain button of the page's style; kind adds its classes ("primary"...).
  function button(id, label, kind) {
    return el('button', { type: 'button', id: id, class: kind ? 'btn ' + kind : 'btn', text: label });
  }

  function emit(name, detail) {
    window.dispatchEvent(new CustomEvent('quorvane:' + name, { detail: detail }));
  }

  // Replaces a node's children with the given ones.
  function fill(node) {
    node.textContent = '';
    for (var i = 1; i < arguments.length; i++) append(node, arguments[i]);
    return node;
  }

  // ---------------------------------------------------------------------
  // Browser storage: a refused storage (private mode, quota) is no error.

  function storageGet(area, key) {
    try { return window[area].getItem(key); } catch (e) { return null; }
  }
  function storageSet(area, key, value) {
    try { window[area].setItem(key, value); } catch (e) { /* storage refused: defaults apply */ }
  }
  function storageRemove(area, key) {
    try { window[area].removeItem(key); } catch (e) { /* ignored */ }
  }

  // ---------------------------------------------------------------------
  // Requests: every request of the page goes through apiFetch. A request
  // that is not a GET counts as pending work unless the caller opts out
  // (pending: false); opts.signal aborts it.

  var pendingRequests = 0;

  // Who hears of answers that mean the page lost its server or its session:
  // "unreachable" (no answer at all) or the code of a 401 that ends the
  // page's session. The shell listens (onConnectionFault).
  var connectionListener = null;
  var ENDING_CODES = { DESKTOP_SESSION_ENDED: true, SESSION_ENDED_ELSEWHERE: true };
  function onConnectionFault(fn) { connectionListener = fn; }
  function reportFault(kind) {
    if (connectionListener) { try { connectionListener(kind); } catch (e) { /* the listener's own fault */ } }
  }
  function watchAnswer(res) {
    if (res.status === 401 && connectionListener) {
      res.clone().json().then(function (d) { if (d && ENDING_CODES[d.code]) reportFault(d.code); }, function () {});
    }
    return res;
  }

  function apiFetch(url, opts) {
    opts = opts || {};
    var method = (opts.method || 'GET').toUpperCase();
    var init = { method: method, credentials: 'same-origin', headers: {} };
    if (opts.body instanceof FormData) {
      init.body = opts.body; // the browser writes the multipart boundary
    } else if (opts.body instanceof Blob) {
      init.headers['Content-Type'] = opts.contentType || opts.body.type || 'application/octet-stream';
      init.body = opts.body;
    } else if (opts.body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = typeof opts.body === 'string' ? opts.body : JSON.stringify(opts.body);
    }
    if (opts.noCache) init.cache = 'no-store';
    if (opts.keepalive) init.keepalive = true;
    if (opts.signal) init.signal = opts.signal;
    var counted = method !== 'GET' && opts.pending !== false;
    if (counted) pendingRequests++;
    return fetch(url, init).then(watchAnswer, function (err) {
      if (!(err && err.name === 'AbortError')) reportFault('unreachable');
      throw err;
    }).finally(function () { if (counted) pendingRequests--; });
  }
  function pendingCount() { return pendingRequests; }

  // The one reading of a JSON answer: {ok, httpOk, status, data, readable,
  // empty}. ok means the server did what was asked: an HTTP success whose
  // body says "success": true. httpOk is the HTTP status alone. data is the
  // body's object (or array), {} when the body is none (readable false);
  // empty when the body has no text at all. A page that takes other answers
  // as done says so from httpOk and data (accepted, or its own test).
  function readAnswer(res) {
    return res.text().then(function (t) {
      var d = null;
      try { d = t ? JSON.parse(t) : null; } catch (e) { d = null; }
      var readable = !!d && typeof d === 'object';
      var data = readable ? d : {};
      return { ok: res.ok && data.success === true, httpOk: res.ok, status: res.status, data: data, readable: readable, empty: !t };
    });
  }

  // The one request helper of the screens: apiFetch, its answer read by
  // readAnswer, or by opts.read (a reader of the Response, for an answer
  // read another way: streamed, a file). A request that got no answer is
  // a failed answer like any other: status 0 and networkError set. An
  // aborted request rejects with its AbortError: nobody waits for it.
  function apiJSON(url, opts) {
    var read = (opts && opts.read) || readAnswer;
    return apiFetch(url, opts).then(read, function (err) {
      if (err && err.name === 'AbortError') throw err;
      return { ok: false, httpOk: false, status: 0, data: {}, readable: false, networkError: true, message: String(err && err.message || err) };
    });
  }
  // A read that changes nothing (never cached), and a request with a body
  // (POST unless method says otherwise): apiJSON with those options.
  function getJSON(url, opts) { return apiJSON(url, Object.assign({ noCache: true }, opts)); }
  function sendJSON(url, body, method, opts) {
    return apiJSON(url, Object.assign({ method: method || 'POST', body: body }, opts));
  }

  // Done, for answers that may omit "success": a readable body, an HTTP
  // success and no "success": false.
  function accepted(r) { return r.httpOk && r.readable && r.data.success !== false; }
  // The answer's "error", else fallback; "Error HTTP n" for an unreadable
  // body, and a sentence of its own for a request that got no answer.
  function answerError(r, fallback) {
    if (r.networkError) return 'No se pudo conectar con el servidor';
    return r.readable ? (r.data.error || fallback) : 'Error HTTP ' + r.status;
  }

  // ---------------------------------------------------------------------
  // Saving files: bytes handed to the browser as a download.

  function saveBlob(blob, name) {
    var url = URL.createObjectURL(blob);
    var a = el('a', { href: url, download: name, hidden: true });
    document.body.appendChild(a);
    a.click();
    a.remove();
    // Revoked late: some browsers read the URL after click() returns.
    setTimeout(function () { URL.revokeObjectURL(url); }, 30000);
  }
  // Text is saved exactly as given, as UTF-8.
  function downloadText(text, name, type) {
    saveBlob(new Blob([text], { type: type || 'text/plain;charset=utf-8' }), name);
  }
  function downloadBase64(b64, type, name) {
    var bin = atob(b64), bytes = new Uint8Array(bin.length);
    for (var i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    saveBlob(new Blob([bytes], { type: type }), name);
  }
  // The file name a Content-Disposition header gives, or the fallback.
  function dispositionName(header, fallback) {
    var m = /filename="?([^";]+)"?/.exec(header || '');
    return m ? m[1] : fallback;
  }

  // ---------------------------------------------------------------------
  // Money. Amounts on screen are grouped with two decimals ("1,234.50");
  // amounts in inputs and exported files carry two decimals, ungrouped.

  var grouped2 = new Intl.NumberFormat('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 });
  var grouped0 = new Intl.NumberFormat('en-US', { maximumFractionDigits: 0 });
  function finite(v) { var n = Number(v); return isFinite(n) ? n : 0; }
  // "1,234.50"; anything that is no number shows as 0.00, and so does -0.
  function formatAmount(v) { var n = finite(v); return n === 0 ? '0.00' : grouped2.format(n); }
  // "1,235": whole soles, rounded as the server rounds (roundWhole).
  function formatWhole(v) { return grouped0.format(roundWhole(v)); }
  // Whole soles by way of cents, halves away from zero, as the server does:
  // 2.5 is 3, -2.5 is -3, 120.4 is 120.
  function roundWhole(v) {
    var n = finite(v), cents = Math.round(Math.abs(n) * 100), units = Math.floor((cents + 50) / 100);
    return n < 0 && units !== 0 ? -units : units;
  }

  // The one reading of an amount a person types, the same as the server's:
  //  - blanks around are ignored; an empty text is 0;
  //  - an optional sign, then digits with "." and "," as separators;
  //    nothing else ("inf", "nan", "1e3", "S/ 5" are refused);
  //  - both separators: the last one is the decimal separator and appears
  //    once, the other groups thousands ("1.234,56" = "1,234.56" = 1234.56);
  //  - one separator several times: thousands, no decimals ("1.234.567");
  //  - one separator once: decimal ("12,5" = 12.5), unless it may as well
  //    group thousands (1 to 3 digits, not a lone 0, before it and exactly 3
  //    after: "1,234", "1.234"), which is refused as ambiguous;
  //  - thousands groups of exactly three digits; at most two decimals;
  //    at most 10^12 either way.
  // Gives { cents, value } or { error } with a Spanish message that starts
  // with the field's name.
  function readAmount(input, field) {
    var s = text(input).trim();
    if (s === '') return { cents: 0, value: 0 };
    var quoted = '"' + s + '"';
    var bad = { error: field + ': ' + quoted + ' no es un importe válido' };
    var negative = false;
    if (s[0] === '-' || s[0] === '+') { negative = s[0] === '-'; s = s.slice(1); }
    if (!/^[0-9.,]*$/.test(s) || !/[0-9]/.test(s)) return bad;
    var points = s.split('.').length - 1, commas = s.split(',').length - 1;
    var integer = s, fraction = '', thousands = '', decimal = false;
    if (points > 0 && commas > 0) {
      var last = Math.max(s.lastIndexOf('.'), s.lastIndexOf(','));
      var dec = s[last];
      if ((dec === '.' ? points : commas) !== 1) return bad;
      thousands = dec === '.' ? ',' : '.';
      integer = s.slice(0, last); fraction = s.slice(last + 1); decimal = true;
    } else if (points + commas > 1) {
      thousands = points > 0 ? '.' : ',';
    } else if (points + commas === 1) {
      var at = s.search(/[.,]/);
      integer = s.slice(0, at); fraction = s.slice(at + 1); decimal = true;
      if (fraction.length === 3 && integer.length >= 1 && integer.length <= 3 && integer !== '0') {
        return { error: field + ': el importe ' + quoted + ' es ambiguo (¿miles o decimales?); escriba los decimales, ' +
          'como 1,234.00 o 1.234,00, o el número sin separador, como 1234' };
      }
    }
    if (thousands) {
      var groups = integer.split(thousands);
      if (!groups[0].length || groups[0].length > 3) return bad;
      for (var i = 1; i < groups.length; i++) if (groups[i].length !== 3) return bad;
      integer = groups.join('');
    }
    if (decimal && !fraction.length) return bad;
    if (fraction.length > 2) return { error: field + ': use como máximo dos decimales en ' + quoted };
    integer = integer.replace(/^0+(?=\d)/, '');
    if (integer.length > 13 || (integer.length === 13 && integer !== '1000000000000') ||
        (integer === '1000000000000' && Number(fraction || 0) > 0)) {
      return { error: field + ': el importe ' + quoted + ' está fuera de rango' };
    }
    var cents = Number(integer || '0') * 100 + Number((fraction + '00').slice(0, 2));
    if (negative && cents !== 0) cents = -cents;
    return { cents: cents, value: cents / 100 };
  }
  // An amount of a register row or a file, read as the server reads it
  // (base::ParseRegisterAmount): SUNAT's plain decimals as written, "" and
  // "-" as 0, any other text as a typed amount (readAmount). Gives
  // { cents, value }; { value, centsError } for a plain decimal that reads
  // but not in cents (more than two decimals, past 10^12); or { error }.
  function readRegisterAmount(input, field) {
    var s = text(input).trim();
    if (s === '' || s === '-') return { cents: 0, value: 0 };
    var plain = /^([+-]?)(\d+)(?:\.(\d+))?$/.exec(s);
    if (!plain) return readAmount(s, field);
    var value = Number(s);
    if (!isFinite(value)) return { error: field + ': el importe "' + s + '" está fuera de rango' };
    var whole = plain[2].replace(/^0+(?=\d)/, ''), fraction = plain[3] || '';
    if (fraction.length > 2) return { value: value, centsError: readAmount(s, field).error };
    if (whole.length > 13 || (whole.length === 13 && whole !== '1000000000000')) {
      return { value: value, centsError: field + ': el importe "' + s + '" está fuera de rango' };
    }
    var cents = Number(whole) * 100 + Number((fraction + '00').slice(0, 2));
    if (plain[1] === '-' && cents !== 0) cents = -cents;
    return { cents: cents, value: value };
  }
  // An amount of a register row as whole cents, a Number (exact: an amount
  // reads at most 10^14 cents), as readRegisterAmount reads it; null when it
  // does not read in cents. The plain texts a register holds ("1234.5",
  // "-0.10", "": at most twelve whole digits and two decimals) are read by
  // hand, without a pattern or an object: a register's totals read millions.
  function registerCents(input) {
    if (input === undefined || input === null) return 0;
    if (typeof input === 'string') {
      var c = plainCents(input);
      if (c !== undefined) return c;
    }
    var r = readRegisterAmount(typeof input === 'number' ? String(input) : input, 'Importe');
    return r.error || r.cents === undefined ? null : r.cents;
  }
  // The cents of a plain amount's text; undefined for any other text.
  function plainCents(v) {
    var n = v.length, i = 0, whole = 0, c;
    if (!n) return 0;
    if (v.charCodeAt(0) === 45) i = 1;
    var start = i;
    for (; i < n; i++) {
      c = v.charCodeAt(i) - 48;
      if (c < 0 || c > 9) break;
      whole = whole * 10 + c;
    }
    if (i === start || i - start > 12) return undefined;
    var cents = whole * 100;
    if (i < n) {
      var f = n - i - 1;
      if (v.charCodeAt(i) !== 46 || f < 1 || f > 2) return undefined;
      for (var k = 1; k <= f; k++) {
        c = v.charCodeAt(i + k) - 48;
        if (c < 0 || c > 9) return undefined;
        cents += k === 1 ? c * 10 : c;
      }
    }
    return start && cents ? -cents : cents;
  }
  // "1234.50": for inputs and files.
  function plainAmount(v) { return finite(v).toFixed(2); }
  // Cents as "1234.50".
  function centsPlain(c) { return (Number(c || 0) / 100).toFixed(2); }
  // Cents as "1,234.50".
  function centsAmount(c) { return formatAmount(Number(c || 0) / 100); }

  // Currencies. A register row's amounts are in its own currency (PEN when
  // none is given); soles are reached at the row's own rate, in millionths.
  var SYMBOLS = { PEN: 'S/', USD: 'US$', EUR: '€' };
  // "S/", "US$"; the code itself for a currency without a symbol.
  function currencySymbol(code) {
    var c = String(code || '').trim().toUpperCase() || 'PEN';
    return SYMBOLS[c] || c;
  }
  // Cents in a currency: "US$ 1,234.50".
  function currencyAmount(code, cents) { return currencySymbol(code) + ' ' + centsAmount(cents); }
  // An exchange rate in millionths (BigInt): up to six whole and six decimal
  // digits, above zero; null otherwise.
  function rateMicros(v) {
    var m = /^(\d{1,6})(?:\.(\d{1,6}))?$/.exec(String(v === undefined || v === null ? '' : v).trim());
    if (!m) return null;
    var r = BigInt(m[1] + ((m[2] || '') + '000000').slice(0, 6));
    return r > 0n ? r : null;
  }
  // Cents (BigInt) times a rate in millionths, half away from zero, as the
  // server converts.
  function convertCents(c, micros) {
    var p = c * micros, a = (p < 0n ? -p : p) + 500000n, r = a / 1000000n;
    return p < 0n ? -r : r;
  }

  // ---------------------------------------------------------------------
  // Dates. Times the server sends are shown in Peru time; today's date and
  // the accounting month default follow the machine's own clock.

  function pad2(n) { return String(n).padStart(2, '0'); }
  // "16/12/26, 10:05" in Peru time; a text that is no date is shown as is.
  function limaShort(iso) {
    var d = new Date(iso);
    if (isNaN(d.getTime())) return String(iso || '');
    try { return d.toLocaleString('es-PE', { timeZone: 'America/Lima', dateStyle: 'short', timeStyle: 'short' }); } catch (e) { return d.toLocaleString(); }
  }
  // "16/12/2026, 10:05:07" in Peru time.
  function limaFull(iso) {
    var d = new Date(iso);
    if (isNaN(d.getTime())) return String(iso || '');
    return d.toLocaleString('es-PE', { timeZone: 'America/Lima' });
  }
  // Peru's calendar date (UTC-5, no daylight saving) as a Date whose UTC
  // fields read as Peru's.
  function limaNow() { return new Date(Date.now() - 5 * 3600 * 1000); }
  // "2026-12-16" of a local date.
  function localDay(d) { return d.getFullYear() + '-' + pad2(d.getMonth() + 1) + '-' + pad2(d.getDate()); }
  // "202612" of a local date.
  function localPeriod(d) { return String(d.getFullYear()) + pad2(d.getMonth() + 1); }
  // The month before the local one, "AAAAMM": the usual month to declare.
  function previousPeriod() {
    var now = new Date();
    return localPeriod(new Date(now.getFullYear(), now.getMonth() - 1, 1));
  }

  // ---------------------------------------------------------------------
  // Work in slices

  // Work over a whole register runs in slices of a few milliseconds, with the
  // page free to draw between them: a draft of tens of thousands of rows is
  // read, summed and searched while the screen keeps its frames. A slice
  // yields through a message, which the browser answers at once. A chain of
  // such messages may hold a due frame back (the browser lets tasks that are
  // waiting run first, for up to a tenth of a second, more on a busy
  // machine): once FRAME_DUE_MS passed since the last frame, the next slices
  // wait for one, so a click or a scroll meanwhile shows at once.

  var SLICE_MS = 8, FRAME_DUE_MS = 24;
  var sliceWaiters = [], sliceChannel = new MessageChannel();
  var lastFrame = 0, frameAsked = false, afterFrame = [];
  sliceChannel.port1.onmessage = function () { var go = sliceWaiters.shift(); if (go) go(); };
  function postSlice(go) { sliceWaiters.push(go); sliceChannel.port2.postMessage(0); }
  function nextSlice(go) {
    // A page the browser does not draw has no frames to wait for.
    if (document.hidden) return postSlice(go);
    if (!frameAsked) {
      frameAsked = true;
      lastFrame = performance.now();
      inNextFrame(function () {
        frameAsked = false;
        lastFrame = performance.now();
        var held = afterFrame;
        afterFrame = [];
        held.forEach(postSlice); // they run once the frame is drawn
      });
    }
    if (performance.now() - lastFrame > FRAME_DUE_MS) afterFrame.push(go); else postSlice(go);
  }

  // Calls step(deadline) until it answers true. The first slice runs at
  // once, so small lists finish before the caller returns to the browser.
  // Answers false as soon as isCurrent says the work is no longer wanted.
  function runSliced(step, isCurrent) {
    return new Promise(function (resolve, reject) {
      var go = function () {
        if (isCurrent && !isCurrent()) return resolve(false);
        try {
          if (step(performance.now() + SLICE_MS)) return resolve(true);
        } catch (err) { return reject(err); }
        nextSlice(go);
      };
      go();
    });
  }

  // A large request body is made in slices, and each slice's JSON text goes
  // at once into a Blob of its UTF-8 bytes; the body is one Blob of those
  // (jsonWith). fetch() handed one string of many megabytes encodes it in a
  // single task that holds the page for seconds; a Blob it sends as it is.

  // Register rows as the JSON text of a table holding only the keys given
  // ({"keys":[...],"rows":[[...],...]}, each value a text), built in slices,
  // as a Blob. A route that reads a few keys of every row gets those alone:
  // a register of 200,000 rows sent as whole objects would run to hundreds
  // of megabytes.
  // The JSON text of the elements of list from at on (make(element) in
  // place of each, when given), comma-separated, as far as the slice's
  // deadline allows, one run of them at least; answers the text and where
  // it stopped. The elements go to JSON.stringify a run at a time: one call
  // for each of a couple of hundred thousand short texts costs several
  // times more.
  var LIST_RUN = 512;
  function listPiece(list, from, deadline, make) {
    var text = '', i = from;
    while (i < list.length) {
      var end = Math.min(list.length, i + LIST_RUN), run = new Array(end - i);
      for (var k = i; k < end; k++) run[k - i] = make ? make(list[k]) : list[k];
      text += (i ? ',' : '') + JSON.stringify(run).slice(1, -1);
      i = end;
      if (performance.now() > deadline) break;
    }
    return { text: text, next: i };
  }
  function rowTableBlob(rows, keys) {
    var parts = ['{"keys":' + JSON.stringify(keys) + ',"rows":['], i = 0, n = keys.length;
    var values = function (r) {
      var out = new Array(n);
      for (var k = 0; k < n; k++) {
        var v = r[keys[k]];
        out[k] = v === undefined || v === null ? '' : String(v);
      }
      return out;
    };
    return runSliced(function (deadline) {
      var piece = listPiece(rows, i, deadline, values);
      i = piece.next;
      parts.push(new Blob([piece.text]));
      return i >= rows.length;
    }).then(function () {
      parts.push(']}');
      return new Blob(parts);
    });
  }
  // A request body, as a JSON Blob: body's members, then the member name
  // holding raw, JSON already written (a text or a Blob of it).
  function jsonWith(body, name, raw) {
    var head = JSON.stringify(body);
    return new Blob([head.slice(0, -1) + (head === '{}' ? '' : ',') + JSON.stringify(name) + ':', raw, '}'], { type: 'application/json' });
  }

  // ---------------------------------------------------------------------
  // Following a download batch. The event stream's first event is the whole
  // status ("completo": true); each later one carries the counters, the
  // results changed since the event before with their places in the
  // batch's list ("posiciones") and the new log lines. The follower keeps
  // the merged status and hands onSnapshot the latest, once per frame (or
  // after 100 ms on a page the browser does not draw), with the results
  // changed since its previous call (null: a whole status came, take them
  // all). Events are only queued as they arrive and read in that frame: a
  // busy page then reads what came meanwhile in one go, skipping what a
  // whole status that came after it replaces. The status route, which
  // answers the whole status, is polled every pollMs only while the stream
  // is down; the stream reconnects by itself and its return stops the
  // polling. The answer's stop() ends it.

  var LOG_LINES = 500;

  function readDownloadStatus() {
    return apiFetch('/api/download/status', { noCache: true }).then(readAnswer);
  }
  // Runs fn once in the next frame, or after 100 ms on a page the browser
  // does not draw (hidden): statuses arriving meanwhile are drawn once.
  function inNextFrame(fn) {
    var done = false, once = function () { if (!done) { done = true; fn(); } };
    setTimeout(once, 100);
    requestAnimationFrame(once);
  }

  // A whole status event, told without reading it: the server closes it
  // with its "completo" member.
  function wholeEvent(text) {
    return text.slice(-20).indexOf('"completo":true}') >= 0;
  }

  // onLost (optional) runs once when the stream has failed and the status
  // route fails too (no answer, or the session is gone): the follower stops.
  function followDownloadBatch(pollMs, onSnapshot, onLost) {
    var f = { stream: null, timer: null, stopped: false, status: null, logs: null, changed: [], all: false, drawing: false, events: [] };
    // The events queued since the last frame, from the last whole one on.
    var readEvents = function () {
      var events = f.events, from = 0;
      f.events = [];
      for (var i = events.length - 1; i > 0; i--) if (wholeEvent(events[i])) { from = i; break; }
      for (i = from; i < events.length; i++) {
        var d = null;
        try { d = JSON.parse(events[i]); } catch (e) { d = null; }
        take(d);
      }
    };
    var deliver = function () {
      f.drawing = false;
      if (f.stopped) return;
      readEvents();
      if (!f.status) return;
      var changed = f.all ? null : f.changed;
      f.changed = [];
      f.all = false;
      onSnapshot({ logs: f.logs, status: f.status }, changed);
    };
    var schedule = function () {
      if (f.drawing) return;
      f.drawing = true;
      inNextFrame(deliver);
    };
    var whole = function (d) {
      f.status = d.status;
      if (!Array.isArray(f.status.resultados)) f.status.resultados = [];
      f.logs = d.logs || null;
      f.all = true;
      f.changed = [];
    };
    // A later event merged into what the follower holds: the counters
    // replace the old ones, each changed result takes its place.
    var merge = function (d) {
      if (!f.status || f.status.batch_id !== d.status.batch_id) return;
      var list = f.status.resultados, got = d.status.resultados || [], at = d.posiciones || [];
      for (var i = 0; i < got.length && i < at.length; i++) {
        list[at[i]] = got[i];
        if (!f.all) f.changed.push(got[i]);
      }
      f.status = d.status;
      f.status.resultados = list;
      if (d.logs && d.logs.length) {
        var logs = (f.logs || []).concat(d.logs);
        f.logs = logs.length > LOG_LINES ? logs.slice(logs.length - LOG_LINES) : logs;
      }
    };
    var take = function (d) {
      if (f.stopped || !d || !d.status) return;
      if (d.completo === false) merge(d); else whole(d);
    };
    var stopPolling = function () {
      if (f.timer) { clearInterval(f.timer); f.timer = null; }
    };
    var poll = function () {
      if (f.timer || f.stopped) return;
      var busy = false;
      f.timer = setInterval(function () {
        if (busy) return;
        busy = true;
        readDownloadStatus().then(function (r) {
          if (r.httpOk && f.timer) { take(r.data); schedule(); }
          else if (r.status === 401) lost();
        }, lost).then(function () { busy = false; });
      }, pollMs);
    };
    f.stop = function () {
      f.stopped = true;
      f.events = [];
      if (f.stream) { f.stream.close(); f.stream = null; }
      stopPolling();
    };
    var lost = function () {
      if (f.stopped) return;
      f.stop();
      if (onLost) onLost();
    };
    if (window.EventSource) {
      var es = new EventSource('/api/download/events');
      f.stream = es;
      es.onmessage = function (ev) {
        if (f.stopped) return;
        f.events.push(ev.data);
        schedule();
      };
      es.onopen = stopPolling;
      es.onerror = function () { if (!f.stopped) poll(); };
    } else {
      poll();
    }
    return f;
  }

  // Runs a script's start once the page's markup is there, after the
  // scripts before it started.
  // Month names as SUNAT and the workbooks write them ("Setiembre").
  var MONTHS = ['Enero', 'Febrero', 'Marzo', 'Abril', 'Mayo', 'Junio', 'Julio', 'Agosto', 'Setiembre', 'Octubre', 'Noviembre', 'Diciembre'];
  // "Set": the first three letters of month m (1..12), as short labels write them.
  function monthShort(m) { return MONTHS[m - 1].slice(0, 3); }

  // What a file built from rows leaves out, shown beside its download and
  // kept until the next build: "El archivo contiene N de M ..." and every
  // row left out with its reason. o: { kept, total, noun, amountKept,
  // amountTotal, refused: [text] }; nothing refused empties the panel.
  function showRefused(node, o) {
    if (!node) return;
    fill(node);
    var refused = (o && o.refused) || [];
    node.hidden = !refused.length;
    if (!refused.length) return;
    var summary = 'El archivo contiene ' + o.kept + ' de ' + o.total + ' ' + o.noun;
    if (o.amountTotal !== undefined) summary += ' y S/ ' + formatAmount(o.amountKept) + ' de S/ ' + formatAmount(o.amountTotal);
    summary += '. Quedaron fuera:';
    node.className = 'callout callout-warn refused-panel';
    node.setAttribute('role', 'status');
    fill(node, el('strong', { text: summary }), el('ul', null, refused.map(function (r) { return el('li', { text: r }); })));
  }

  // The tax figures the page computes and checks with (the IGV rates, the
  // reference UIT, the detraction and bank-payment thresholds): the server
  // writes each once and the page none. Asked once; an answer that did not
  // come is asked for again next time. Resolves to the figures, or null.
  var taxFactsAsked = null, taxFactsKnown = null, taxFactsWaiting = [];
  function taxFacts() {
    if (!taxFactsAsked) {
      taxFactsAsked = getJSON('/api/taxcalc/parametros', { pending: false }).then(function (r) {
        if (!r.ok) { taxFactsAsked = null; return null; }
        taxFactsKnown = r.data;
        taxFactsWaiting.splice(0).forEach(function (fn) { fn(taxFactsKnown); });
        return taxFactsKnown;
      }, function () { taxFactsAsked = null; return null; });
    }
    return taxFactsAsked;
  }
  // The figures when their answer has come, else null.
  function knownTaxFacts() { return taxFactsKnown; }
  // A threshold of the figures, in cents; before they are known, one no
  // amount reaches.
  function taxThresholdCents(name) { return taxFactsKnown ? taxFactsKnown[name] : Infinity; }
  // A threshold as labels name it, "700", "2,000"; null before the figures
  // are known.
  function taxThresholdText(name) { return taxFactsKnown ? formatWhole(taxFactsKnown[name] / 100) : null; }
  // fn(figures) once they are known: now, or when their answer comes (a
  // screen built before sign-in draws its figures then).
  function onTaxFacts(fn) {
    if (taxFactsKnown) fn(taxFactsKnown);
    else taxFactsWaiting.push(fn);
  }
  // The IGV of a base in cents at a rate in percent, half away from zero,
  // as the server computes it (exact: a base reads at most 10^14 cents).
  function igvCents(baseCents, percent) {
    var t = baseCents * percent, a = Math.floor((Math.abs(t) + 50) / 100);
    return t < 0 ? -a : a;
  }

  function onReady(fn) {
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', fn);
    else setTimeout(fn, 0);
  }

  window.QuorvaneKit = {
    taxFacts: taxFacts,
    knownTaxFacts: knownTaxFacts,
    onTaxFacts: onTaxFacts,
    taxThresholdCents: taxThresholdCents,
    taxThresholdText: taxThresholdText,
    igvCents: igvCents,
    $: $,
    text: text,
    isRUC: isRUC,
    el: el,
    button: button,
    fill: fill,
    emit: emit,
    onReady: onReady,
    storageGet: storageGet,
    storageSet: storageSet,
    storageRemove: storageRemove,
    apiFetch: apiFetch,
    apiJSON: apiJSON,
    getJSON: getJSON,
    sendJSON: sendJSON,
    readAnswer: readAnswer,
    accepted: accepted,
    answerError: answerError,
    pendingCount: pendingCount,
    saveBlob: saveBlob,
    downloadText: downloadText,
    downloadBase64: downloadBase64,
    dispositionName: dispositionName,
    formatAmount: formatAmount,
    formatWhole: formatWhole,
    roundWhole: roundWhole,
    readAmount: readAmount,
    readRegisterAmount: readRegisterAmount, registerCents: registerCents,
    plainAmount: plainAmount,
    centsPlain: centsPlain,
    centsAmount: centsAmount,
    currencySymbol: currencySymbol,
    currencyAmount: currencyAmount,
    rateMicros: rateMicros,
    convertCents: convertCents,
    pad2: pad2,
    limaShort: limaShort,
    limaFull: limaFull,
    limaNow: limaNow,
    localDay: localDay,
    localPeriod: localPeriod,
    previousPeriod: previousPeriod,
    readDownloadStatus: readDownloadStatus,
    inNextFrame: inNextFrame,
    SLICE_MS: SLICE_MS,
    nextSlice: nextSlice,
    runSliced: runSliced,
    listPiece: listPiece,
    rowTableBlob: rowTableBlob,
    jsonWith: jsonWith,
    followDownloadBatch: followDownloadBatch,
    onConnectionFault: onConnectionFault,
    MONTHS: MONTHS,
    monthShort: monthShort,
    showRefused: showRefused,
  };
})();
