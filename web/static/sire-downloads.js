// Voucher downloads of the page: the proposal-bound batches of the register
// screens ("Descarga XML", "CDR", "PDF", "Descripción") with their progress
// dialog, the mass-download panel of a voucher workbook (present but kept
// hidden) and the voucher side panel of a register row. The batch itself
// belongs to the server: the page starts it, follows its statuses and files
// the results into the register's status maps.
(function () {
  'use strict';
  var App = window.QuorvaneApp, Kit = window.QuorvaneKit, el = Kit.el, $ = Kit.$;
  function regs() { return window.QuorvaneRegisters; }

  var FINAL = { completado: true, detenido: true, error: true };
  var KIND_LABEL = { XML: 'XML', CDR: 'CDR', PDF: 'PDF', DESC: 'Descripción' };
  var CATEGORIES = [
    ['descargado', 'Descargados ahora'], ['generado_desde_xml', 'PDF generados desde XML'], ['ya_existente', 'Ya existentes'],
    ['no_disponible_sunat', 'No disponibles en SUNAT'], ['fallo_tecnico_recuperable', 'Fallos técnicos recuperables'],
    ['consulta_no_admitida', 'Consultas no admitidas'], ['credenciales_rechazadas', 'No pedidos: credenciales SOL rechazadas'],
    ['cancelado', 'Cancelados'],
  ];
  var TIMEOUT_NOTE = 'SUNAT no respondió dentro del tiempo disponible. Puedes reintentar; los archivos existentes se reutilizarán.';
  var CELLS_PER_FRAME = 250;   // register rows whose cells are drawn again per frame
  var MASS_RESULTS = 300;      // results the mass panel lists

  function noop() {}
  function hasVoucherFields(c) {
    return ['ruc', 'tipo', 'serie', 'numero'].every(function (k) { return String(c[k] === undefined || c[k] === null ? '' : c[k]).trim() !== ''; });
  }
  var readStatus = Kit.readDownloadStatus, inNextFrame = Kit.inNextFrame, followBatch = Kit.followDownloadBatch;

  // A batch's body as a JSON Blob, its long lists (the vouchers, or the
  // saved draft's rows by identifier) encoded in slices, each slice's text
  // made into UTF-8 bytes at once (see Kit.jsonWith): a list of thousands is
  // never encoded in one long task.
  var LONG_LISTS = ['comprobantes', 'draft_rows'];
  function encodeBatch(body) {
    var rest = Object.assign({}, body), parts = [], piece = '{', opened = false, k = 0, i = 0;
    LONG_LISTS.forEach(function (key) { delete rest[key]; });
    return regs().runSliced(function (deadline) {
      for (; k < LONG_LISTS.length; k++, i = 0) {
        var list = body[LONG_LISTS[k]];
        if (!list) continue;
        if (i === 0) {
          piece += (opened ? '],' : '') + JSON.stringify(LONG_LISTS[k]) + ':[';
          opened = true;
        }
        var run = Kit.listPiece(list, i, deadline);
        piece += run.text;
        i = run.next;
        if (i < list.length) {
          parts.push(new Blob([piece]));
          piece = '';
          return false;
        }
      }
      return true;
    }).then(function () {
      var tail = JSON.stringify(rest);
      parts.push(!opened ? tail : piece + (tail === '{}' ? ']}' : '],' + tail.slice(1)));
      return new Blob(parts, { type: 'application/json' });
    });
  }

  // Posts a batch; a first refusal because SUNAT did not answer the probe
  // asks whether to go on anyway and, on yes, sends it again with
  // continue_on_sunat_outage. Answers as Kit.readAnswer, or null when the
  // user declined.
  function postBatch(body) {
    var send = function (first) {
      return encodeBatch(body).then(function (blob) {
        return Kit.sendJSON('/api/download/start', blob);
      }).then(function (r) {
        if (first && r.status === 503 && r.data.code === 'SUNAT_UNAVAILABLE') {
          var text = (r.data.error || 'SUNAT no está respondiendo en este momento') + (r.data.detail ? '\n' + r.data.detail : '') +
            '\n\n¿Deseas continuar de todos modos?';
          return App.notifyConfirm('SUNAT no responde', text, 'Continuar de todos modos').then(function (yes) {
            if (!yes) return null;
            body.continue_on_sunat_outage = true;
            return send(false);
          });
        }
        return r;
      }, function () { return { ok: false, httpOk: false, status: 0, data: {}, readable: false }; });
    };
    return send(true);
  }

  // The five result categories of a finished batch: the server's summary,
  // or, when that counts nothing while results exist, the page's own count.
  function categoryOf(r) {
    for (var i = 0; i < CATEGORIES.length; i++) if (r.categoria === CATEGORIES[i][0]) return r.categoria;
    if (r.exito) {
      var origin = String(r.origen || '').trim().toLowerCase();
      return origin === 'archivo existente' ? 'ya_existente' : origin === 'generado desde xml' ? 'generado_desde_xml' : 'descargado';
    }
    var e = String(r.error || '').toLowerCase();
    if (/"coderror"\s*:\s*"301"/.test(e) || /no se encontr[oó] el xml/.test(e) || e.indexOf('http 404') >= 0) return 'no_disponible_sunat';
    if (/"coderror"\s*:\s*"302"/.test(e) || /consulta inv[aá]lida/.test(e) || e.indexOf('http 400') >= 0 || e.indexOf('http 403') >= 0) {
      return 'consulta_no_admitida';
    }
    return 'fallo_tecnico_recuperable';
  }
  function countCategories(st) {
    var counts = {}, sum = 0, given = st.resumen_categorias || {};
    CATEGORIES.forEach(function (c) { counts[c[0]] = Number(given[c[0]]) || 0; sum += counts[c[0]]; });
    var results = st.resultados || [];
    if (sum === 0 && results.length) results.forEach(function (r) { if (r) counts[categoryOf(r)]++; });
    return counts;
  }

  // ---------------------------------------------------------------------
  // Proposal-bound batches of the register screens

  var run = null; // the running batch: {book, kind, company, period, ruc, contextVersion, epoch, batchId, follower, keys, finished}

  function bookLabel(book) { return book === 'RCE' ? 'Compras SIRE (RCE)' : 'Ventas SIRE (RVIE)'; }
  function sfx(book) { return book === 'RCE' ? 'Rce' : 'Rvie'; }

  function setDownloadButtons(disabled) {
    // While the server is gone the buttons stay held; the page frees them when it answers again.
    var offline = document.body.classList.contains('is-disconnected');
    ['Rce', 'Rvie'].forEach(function (s) {
      ['Xml', 'Cdr', 'Pdf', 'Desc'].forEach(function (k) {
        var b = $('btnDescarga' + k + s);
        if (!b) return;
        b.disabled = disabled || offline;
        if (offline && !disabled) b.dataset.heldOffline = '1';
      });
    });
    refreshMassButtons();
  }
  function setRunning(on) {
    App.work.downloadRunning = on;
    setDownloadButtons(on);
    App.updateWorkContext();
  }

  // The rows the table's search lets through, as the table filters them; a
  // promise, as a register of thousands of rows is gone through in slices.
  function searchedRows(book) {
    var rows = regs().getProposalItems(book) || [];
    var box = $('proposalSearch' + sfx(book));
    var q = String(box ? box.value : '').trim().toLowerCase();
    if (!q) return Promise.resolve(rows.slice());
    return regs().searchRows(book, rows, q);
  }

  // The rows of a batch as the saved draft holds them: their identifiers,
  // with the count of rows left out for lacking RUC, type, series or number;
  // null when a row is not as last saved (no draft, or an edit since).
  function savedRows(book, rows) {
    var R = regs(), ids = [], omitted = 0, i = 0, whole = true;
    var filled = function (v) { return String(v === undefined || v === null ? '' : v).trim() !== ''; };
    return R.runSliced(function (deadline) {
      for (; i < rows.length; i++) {
        if ((i & 255) === 255 && performance.now() > deadline) return false;
        var row = rows[i], id = R.savedRowID(row);
        if (!id) { whole = false; return true; }
        if (filled(R.issuerOf(book, row)) && filled(row.tipo) && filled(row.serie) && filled(row.numero)) ids.push(id);
        else omitted++;
      }
      return true;
    }).then(function () { return whole ? { ids: ids, omitted: omitted } : null; });
  }

  // The voucher of a row: the row's issuer, type, series and number (the
  // audits edit rows in place), over the proposal's voucher of the same
  // key when there is one. Answers a promise: a register of thousands of
  // rows is gone through in slices.
  function vouchersOf(book, rows) {
    var R = regs(), rce = book === 'RCE';
    var byKey = new Map(), vouchers = R.getProposalVouchers(book) || [], out = [], i = 0, j = 0;
    return R.runSliced(function (deadline) {
      for (; i < vouchers.length; i++) {
        if ((i & 255) === 255 && performance.now() > deadline) return false;
        if (vouchers[i]) byKey.set(R.getCompKey(vouchers[i]), vouchers[i]);
      }
      for (; j < rows.length; j++) {
        if ((j & 255) === 255 && performance.now() > deadline) return false;
        var row = rows[j], issuer = R.issuerOf(book, row);
        var base = byKey.get(R.getCompKey(row, issuer)) || {};
        var pick = function (k) { return String((k in row ? row[k] : base[k]) || '').trim(); };
        out.push(Object.assign({}, base, {
          ruc: issuer, tipo: pick('tipo'), serie: pick('serie'), numero: pick('numero'),
          razon_social: row.razon_social || base.razon_social || '',
          // A row added by hand has no proposal voucher: its book files it.
          libro: base.libro || (rce ? '2' : '1'),
        }));
      }
      return true;
    }).then(function () { return out; });
  }

  function startProposalDownload(book, kind) {
    if (run || App.work.downloadRunning) {
      return App.notifyWarning('Descarga en curso', 'Espera a que termine la descarga actual o cancélala antes de iniciar otra.');
    }
    var R = regs(), c = App.getActiveCompany(), ctx = R.getProposalContext(book), period = R.getRegisterPeriod(book);
    if (!ctx || !c || ctx.companyId !== c.id || ctx.ruc !== c.ruc || ctx.period !== period || ctx.contextVersion !== App.getContextVersion()) {
      return App.notifyWarning('Propuesta Desactualizada',
        'Obtén la propuesta ' + book + ' del periodo seleccionado para la empresa activa antes de descargar sus comprobantes.');
    }
    if (!(R.getProposalItems(book) || []).length) return App.notifyWarning('Sin comprobantes', 'La tabla no tiene comprobantes para descargar.');
    // Held from the click on: a second click while the list is prepared
    // starts nothing.
    run = { preparing: true };
    setRunning(true);
    var release = function () { run = null; setRunning(false); };
    // Meanwhile another company or proposal may have come: the list is not its own.
    var moved = function () {
      var now = App.getActiveCompany();
      return !now || now.id !== c.id || R.getProposalContext(book) !== ctx;
    };
    // Said, never dropped without a word: the person clicked and waits.
    var movedAway = function () {
      release();
      return App.notifyWarning('Propuesta Desactualizada',
        'La empresa o la propuesta cambió mientras se preparaba la descarga. Vuelve a intentarlo con la propuesta mostrada.');
    };
    // The draft is saved first: its rows then go by identifier, and the
    // server reads the rest from it (a register's vouchers sent whole would
    // run to tens of megabytes).
    return R.saveSIRELocalDraft(book).then(function () { return searchedRows(book); }).then(function (rows) {
      if (moved()) return movedAway();
      if (!rows.length) { release(); return App.notifyWarning('Sin comprobantes', 'La tabla no tiene comprobantes para descargar.'); }
      return savedRows(book, rows).then(function (saved) {
        if (saved) return { count: saved.ids.length, omitted: saved.omitted, body: { comprobantes: [], draft_rows: saved.ids } };
        // Rows of no saved draft go as their vouchers, with only what
        // identifies and files each one.
        return vouchersOf(book, rows).then(function (all) {
          var list = [];
          all.forEach(function (v, i) {
            if (!hasVoucherFields(v)) return;
            list.push({
              id: v.id || [v.ruc, v.tipo, v.serie, v.numero, i].join('-'), ruc: v.ruc, tipo: v.tipo, serie: v.serie,
              numero: v.numero, libro: v.libro, periodo: ctx.period, row_index: v.row_index || i, sheet_name: v.sheet_name || '',
              empresa_ruc: ctx.ruc, empresa_razon_social: c.razon_social || '',
            });
          });
          return { count: list.length, omitted: all.length - list.length, body: { comprobantes: list } };
        });
      }).then(function (batch) {
        if (moved()) return movedAway();
        release();
        var go = function () { return batch.count ? begin(book, kind, ctx, c, batch.body, batch.count) : null; };
        var omitted = batch.omitted;
        if (!omitted) return go();
        return App.notifyWarning('Filas Omitidas', omitted + (omitted === 1 ? ' fila no tiene' : ' filas no tienen') +
          ' RUC, tipo, serie o número y no se ' + (omitted === 1 ? 'descargará.' : 'descargarán.')).then(go);
      });
    }, function (err) {
      release();
      return App.notifyError('Borrador sin guardar', (err && err.message) || 'No se pudo guardar el borrador.');
    }).catch(function (err) {
      // A fault of the page while the list is made or sent: the person is
      // told, and the buttons are free again.
      if (run && run.preparing) release();
      else if (run && !run.batchId && !run.finished) end(run);
      console.error('preparando la descarga:', err);
      return App.notifyError('Error de Descarga', 'No se pudo preparar la descarga de los comprobantes. Vuelve a intentarlo.');
    });
  }

  // lists: the batch's vouchers ({comprobantes}) or its rows of the saved
  // draft ({comprobantes: [], draft_rows}); count: how many.
  function begin(book, kind, ctx, company, lists, count) {
    var r = {
      book: book, kind: kind, companyId: company.id, ruc: ctx.ruc, period: ctx.period, contextVersion: ctx.contextVersion,
      epoch: App.getContextEpoch(), batchId: '', follower: null, keys: new Set(), drawing: false, finished: false,
      total: count,
    };
    run = r;
    setRunning(true);
    var body = Object.assign({}, lists, {
      tipos: [kind], concurrency: kind === 'DESC' ? 8 : 6,
      proposal_ticket: ctx.ticket, proposal_book: book, proposal_period: ctx.period, owner_ruc: ctx.ruc,
      document_timeout_seconds: 20, continue_on_sunat_outage: false,
    });
    return postBatch(body).then(function (ans) {
      if (run !== r) return;
      if (!ans) { end(r); return; }
      if (!ans.httpOk || !ans.data.batch_id) {
        end(r);
        var msg = ans.data.error || 'No se pudo iniciar la descarga.';
        if (ans.status === 409) return App.notifyWarning('Propuesta Desactualizada', msg);
        return App.notifyError('Error de Descarga', msg);
      }
      r.batchId = ans.data.batch_id;
      openProgress(r, ans.data.included_count || count);
      r.follower = followBatch(1200, function (snap, changed) { applySnapshot(r, snap.status, changed); }, function () {
        // The server went away (the shell says so): the dialog stops
        // following a batch nobody reports on.
        if (run === r) end(r);
      });
    });
  }

  // True while the answers of the batch still belong to what the page
  // shows: the same company, session version and period of the book.
  function stillCurrent(r) {
    var c = App.getActiveCompany(), ctx = regs().getProposalContext(r.book);
    return !!c && c.id === r.companyId && c.ruc === r.ruc && App.getContextEpoch() === r.epoch &&
      App.getContextVersion() === r.contextVersion && !!ctx && ctx.ruc === r.ruc && ctx.period === r.period;
  }

  function end(r) {
    if (r.follower) r.follower.stop();
    r.finished = true;
    if (run === r) run = null;
    closeProgress();
    setRunning(false);
  }

  // changed: the results changed since the last status applied, or none
  // given (a whole status) to look at them all.
  function applySnapshot(r, st, changed) {
    if (run !== r || r.finished || !st || st.batch_id !== r.batchId) return;
    // Another company or session: its answers are not this page's; the
    // batch goes on at the server.
    if (!stillCurrent(r)) { end(r); return; }
    showProgress(st);
    fileResults(r, changed || st.resultados || []);
    if (FINAL[st.estado]) finish(r, st);
  }

  // Files the results whose document state changed into the status maps,
  // then draws their rows' cells, a bounded number per frame. A long list
  // (a whole status, thousands of results) is filed in slices; the lists
  // that come meanwhile are filed after it, in order.
  var FILE_AT_ONCE = 500;
  function fileResults(r, results) {
    if (!r.filing && results.length <= FILE_AT_ONCE) { fileSome(r, results, 0, results.length); return; }
    var at = 0, step = function (deadline) {
      while (at < results.length) {
        var end = Math.min(results.length, at + 64);
        fileSome(r, results, at, end);
        at = end;
        if (performance.now() > deadline) return false;
      }
      return true;
    };
    var mine = (r.filing || Promise.resolve()).then(function () { return regs().runSliced(step); })
      .then(function () { if (r.filing === mine) r.filing = null; });
    r.filing = mine;
  }
  function fileSome(r, results, from, to) {
    var R = regs(), maps = R.getStatusMaps(r.book), changed = [], peeked = false;
    for (var i = from; i < to; i++) {
      var res = results[i];
      if (!res || !maps[res.tipo]) continue;
      var key = R.getCompKey(res.comprobante), cur = maps[res.tipo][key];
      if (cur && cur.success === !!res.exito && cur.path === (res.ruta_local || '') && cur.error === (res.error || '') &&
          cur.description === (res.descripcion || '')) continue;
      changed.push(res);
      if (key === peek.key) peeked = true;
      r.keys.add(key);
    }
    if (!changed.length) return;
    R.recordProposalResults(r.book, changed);
    drawCells(r);
    // The side panel is drawn again only when its own voucher changed.
    if (peeked) refreshPeek(r.book);
  }
  // The cells a batch of a kind changes: a description's result also files
  // the voucher's XML.
  var CELLS_OF = { XML: ['XML'], CDR: ['CDR'], PDF: ['PDF'], DESC: ['DESC', 'XML'] };
  function drawCells(r) {
    if (r.drawing) return;
    r.drawing = true;
    inNextFrame(function () {
      r.drawing = false;
      // The keys waiting are a set, taken from its front: a batch of a
      // couple of hundred thousand vouchers (its cancellation files them
      // all) is not enumerated whole each frame for a few hundred of them.
      var batch = {}, n = 0, waiting = r.keys.values();
      for (var next = waiting.next(); !next.done && n < CELLS_PER_FRAME; next = waiting.next(), n++) {
        batch[next.value] = true;
        r.keys.delete(next.value);
      }
      if (!n || !stillCurrent(r)) return;
      regs().refreshDocCells(r.book, batch, CELLS_OF[r.kind]);
      if (r.keys.size > 0) drawCells(r);
    });
  }

  function finish(r, st) {
    if (r.finished) return;
    end(r);
    var counts = countCategories(st);
    var summary = el('dl', { class: 'dl-summary' });
    CATEGORIES.forEach(function (cat) {
      summary.appendChild(el('dt', { text: cat[1] }));
      summary.appendChild(el('dd', { dataset: { category: cat[0] }, text: String(counts[cat[0]]) }));
    });
    var text = st.mensaje || '';
    if (/presupuesto|deadline|límite de tiempo/i.test(text)) text += (text ? '\n\n' : '') + TIMEOUT_NOTE;
    var stopped = st.estado === 'detenido', refused = counts.credenciales_rechazadas > 0;
    App.showAlertDialog(stopped ? 'Descarga detenida' : refused ? 'Credenciales SOL rechazadas' : 'Proceso terminado', text,
      stopped || refused ? 'warning' : 'success',
      'Aceptar', false, null, false, el('div', { class: 'dl-closing' },
        el('p', { class: 'dl-closing-head', text: 'Descarga ' + KIND_LABEL[r.kind] + ' · ' + r.book + ' ' + r.period }), summary));
  }

  // ---- progress dialog ----

  function progressDialog() {
    var dlg = $('proposalDownloadDialog');
    if (dlg) return dlg;
    var counter = function (id, label) {
      return el('div', { class: 'dl-counter' }, el('span', { class: 'dl-counter-label', text: label }), el('strong', { id: id, text: '0' }));
    };
    dlg = el('dialog', { id: 'proposalDownloadDialog', class: 'modal modal-wide dl-dialog', 'aria-labelledby': 'pdTitle' },
      el('div', { class: 'modal-head' },
        el('div', null, el('h2', { id: 'pdTitle', text: 'Descarga' }), el('p', { id: 'pdSub', class: 'muted small' }))),
      el('div', { class: 'dl-bar-row' },
        el('div', { class: 'progress dl-progress' }, el('div', { class: 'progress-bar', id: 'pdBar' })),
        el('strong', { id: 'pdPct', class: 'dl-pct', text: '0.0%' })),
      el('p', { id: 'pdMsg', class: 'dl-msg', role: 'status', text: 'Iniciando…' }),
      el('div', { class: 'dl-counters' },
        counter('pdTotal', 'Total'), counter('pdDone', 'Procesados'), counter('pdOk', 'Exitosos'),
        counter('pdRetry', 'Pendientes de reintento'), counter('pdFailed', 'Fallidos')),
      el('p', { id: 'pdWait', class: 'callout callout-warn small', role: 'status', hidden: true }),
      el('div', { class: 'dl-speed-row' },
        el('p', { id: 'pdSpeed', class: 'muted small' }),
        el('button', { type: 'button', id: 'pdCancel', class: 'btn btn-sm btn-danger', text: 'Cancelar descarga', onclick: cancelProposalDownload })));
    // The batch is the server's: Escape does not hide its progress.
    dlg.addEventListener('cancel', function (e) { e.preventDefault(); });
    document.body.appendChild(dlg);
    return dlg;
  }
  function openProgress(r, count) {
    var dlg = progressDialog();
    $('pdTitle').textContent = 'Descarga ' + KIND_LABEL[r.kind] + ' · ' + r.book;
    $('pdSub').textContent = bookLabel(r.book) + ' · Periodo ' + r.period + ' · ' + count + ' comprobantes';
    $('pdCancel').disabled = false;
    $('pdCancel').textContent = 'Cancelar descarga';
    showProgress({ total_items: count, mensaje: 'Iniciando descarga…' });
    // Not modal: a batch may run for minutes, and the register stays usable
    // meanwhile (its download buttons wait for the batch).
    if (!dlg.open) dlg.show();
  }
  function closeProgress() {
    var dlg = $('proposalDownloadDialog');
    if (dlg && dlg.open) dlg.close();
  }
  // Sets a text only when it changed: a status arrives every frame or so,
  // and an unchanged counter need not be laid out again.
  function setText(id, text) {
    var n = $(id);
    if (n && n.textContent !== text) n.textContent = text;
  }
  function showProgress(st) {
    if (!$('pdBar')) return;
    var pct = Math.max(0, Math.min(100, Number(st.porcentaje) || 0));
    var width = pct + '%';
    if ($('pdBar').style.width !== width) $('pdBar').style.width = width;
    setText('pdPct', pct.toFixed(1) + '%');
    setText('pdMsg', st.mensaje || '');
    if ($('pdMsg').title !== (st.mensaje || '')) $('pdMsg').title = st.mensaje || ''; // the line may be cut
    setText('pdTotal', String(st.total_items || 0));
    setText('pdDone', String(st.procesados || 0));
    setText('pdOk', String(st.exitosos || 0));
    setText('pdRetry', String(st.pendientes_reintento || 0));
    setText('pdFailed', String(st.fallidos_definitivos || 0));
    // Documents waiting for SUNAT hold the bar below 100%: say why, and that
    // the batch is still trying.
    var waiting = st.estado === 'procesando' ? Number(st.pendientes_reintento) || 0 : 0;
    if ($('pdWait').hidden !== !waiting) $('pdWait').hidden = !waiting;
    setText('pdWait', waiting ? 'SUNAT no está respondiendo para ' + waiting + (waiting === 1 ? ' documento' : ' documentos') +
      '; los reintentos continúan automáticamente.' : '');
    setText('pdSpeed', 'Velocidad: ' + (Number(st.velocidad_items_seg) || 0).toFixed(1) + ' docs/s' +
      (st.tiempo_restante ? ' · Tiempo restante: ' + st.tiempo_restante : ''));
  }

  function cancelProposalDownload() {
    var r = run;
    if (!r || !r.batchId) return;
    $('pdCancel').disabled = true;
    $('pdCancel').textContent = 'Cancelando…';
    var again = function () { if (run === r && $('pdCancel')) { $('pdCancel').disabled = false; $('pdCancel').textContent = 'Cancelar descarga'; } };
    Kit.sendJSON('/api/download/cancel').then(function (ans) {
      if (ans.networkError) { again(); return; }
      if (!ans.httpOk && run === r) {
        // Refused: the batch goes on and may be cancelled again; a session
        // that ended ends the dialog through the shell.
        if (ans.status === 401) end(r);
        else { App.showToast(ans.data.error || 'No se pudo cancelar la descarga', 'warning'); again(); }
        return;
      }
      setTimeout(function () {
        readStatus().then(function (s) { if (s.httpOk && s.data.status) applySnapshot(r, s.data.status); }, noop);
      }, 300);
    }, again);
  }

  // ---------------------------------------------------------------------
  // Mass-download panel: a voucher list read from a workbook, downloaded as
  // one batch per kind. Present with its handlers, never shown.

  var mass = { list: [], maps: { XML: {}, CDR: {}, PDF: {} }, loading: false, running: false, batchId: '', epoch: 0, follower: null };

  function massPanel() {
    var file = el('input', { type: 'file', id: 'massExcelInput', accept: '.xlsx,.xls', hidden: true });
    var drop = el('div', { id: 'massDropZone', class: 'dl-drop', tabindex: '0', role: 'button' },
      el('span', { text: 'Arrastra tu archivo Excel aquí o ' }), el('a', { href: '#', class: 'dl-browse', text: 'explorar' }), file);
    var slider = el('input', { type: 'range', id: 'massThreads', min: '1', max: '12', value: '6', 'aria-label': 'Hilos de descarga' });
    var kindButton = function (kind) {
      return el('button', { type: 'button', class: 'btn dl-kind', id: 'btnMass' + kind, disabled: true, dataset: { kind: kind } },
        el('strong', { text: kind }), el('span', { class: 'small muted', text: 'Descargar todos' }));
    };
    var panel = el('section', { id: 'sireSharedDownloads', class: 'dl-mass', 'aria-label': 'Descarga Masiva de Comprobantes' },
      el('div', { class: 'module-head' }, el('h2', { text: 'Descarga Masiva de Comprobantes' }),
        el('button', { type: 'button', class: 'btn btn-sm', id: 'btnMassTemplate', text: 'Plantilla Excel' })),
      drop,
      el('dl', { id: 'massSummary', class: 'dl-summary', hidden: true }),
      el('div', { class: 'table-wrap dl-mass-list' }, el('table', { class: 'data-table' },
        el('thead', null, el('tr', null, el('th', { text: 'Tipo' }), el('th', { text: 'Serie-Número' }), el('th', { text: 'RUC' }),
          el('th', { text: 'Fecha de emisión' }), el('th', { text: 'Archivos' }))),
        el('tbody', { id: 'massList' }))),
      el('div', { class: 'dl-mass-actions' },
        el('label', { class: 'field-label', for: 'massThreads' }, 'Hilos: ', el('span', { id: 'massThreadsValue', text: '6' })), slider,
        kindButton('PDF'), kindButton('XML'), kindButton('CDR'),
        el('button', { type: 'button', class: 'btn btn-danger', id: 'btnMassCancel', disabled: true, text: 'Cancelar' })),
      el('div', { class: 'dl-mass-status' },
        el('h3', { text: 'Estado de Descarga Masiva' }),
        el('div', { class: 'dl-bar-row' }, el('div', { class: 'progress dl-progress' }, el('div', { class: 'progress-bar', id: 'massBar' })),
          el('strong', { id: 'massPct', class: 'dl-pct', text: '0.0%' })),
        el('p', { id: 'massMsg', class: 'dl-msg', text: 'Sin descargas recientes' }),
        el('p', { id: 'massCounters', class: 'muted small' }),
        el('p', { id: 'massSpeed', class: 'muted small' }),
        el('div', { class: 'dl-mass-actions' },
          el('button', { type: 'button', class: 'btn btn-sm', id: 'btnMassOpenFolder', text: 'Abrir Carpeta' }),
          el('button', { type: 'button', class: 'btn btn-sm', id: 'btnMassZip', text: 'Descargar Lote (ZIP)' })),
        el('div', { class: 'table-wrap dl-mass-list' }, el('table', { class: 'data-table' },
          el('thead', null, el('tr', null, el('th', { text: 'Comprobante' }), el('th', { text: 'Tipo' }), el('th', { text: 'Estado' }),
            el('th', { text: 'Detalle' }), el('th', { text: '' }))),
          el('tbody', { id: 'massResults' }))),
        el('pre', { id: 'massConsole', class: 'dl-console' })));
    return panel;
  }
  function hideMassPanel() {
    var p = $('sireSharedDownloads');
    if (!p) return;
    p.hidden = true;
    p.setAttribute('style', 'display:none !important');
  }

  function bindMassPanel() {
    var drop = $('massDropZone'), file = $('massExcelInput');
    drop.addEventListener('click', function (e) { e.preventDefault(); if (!mass.loading) file.click(); });
    drop.addEventListener('keydown', function (e) { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); file.click(); } });
    drop.addEventListener('dragover', function (e) { e.preventDefault(); drop.classList.add('over'); });
    drop.addEventListener('dragleave', function () { drop.classList.remove('over'); });
    drop.addEventListener('drop', function (e) {
      e.preventDefault();
      drop.classList.remove('over');
      var f = e.dataTransfer && e.dataTransfer.files && e.dataTransfer.files[0];
      if (f) uploadWorkbook(f);
    });
    file.addEventListener('click', function (e) { e.stopPropagation(); });
    file.addEventListener('change', function () { if (file.files && file.files[0]) uploadWorkbook(file.files[0]); file.value = ''; });
    $('btnMassTemplate').addEventListener('click', function () { window.location.href = '/api/excel/template'; });
    $('massThreads').addEventListener('input', function () { $('massThreadsValue').textContent = $('massThreads').value; });
    ['PDF', 'XML', 'CDR'].forEach(function (k) { $('btnMass' + k).addEventListener('click', function () { startMassDownload(k); }); });
    $('btnMassCancel').addEventListener('click', cancelMassDownload);
    $('btnMassOpenFolder').addEventListener('click', function () {
      Kit.sendJSON('/api/files/open-folder').then(function (r) {
        if (r.httpOk) App.showToast(r.data.message || 'Carpeta abierta', 'success');
        else App.notifyError('Abrir Carpeta', 'No se pudo abrir la carpeta de descargas.' + (r.data.error ? '\n' + r.data.error : ''));
      });
    });
    $('btnMassZip').addEventListener('click', function () { window.location.href = '/api/files/download-zip'; });
  }

  function refreshMassButtons() {
    var busy = mass.running || mass.loading || !!run || App.work.downloadRunning;
    ['PDF', 'XML', 'CDR'].forEach(function (k) { var b = $('btnMass' + k); if (b) b.disabled = busy || !mass.list.length; });
    var c = $('btnMassCancel');
    if (c) c.disabled = !mass.running;
  }

  function uploadWorkbook(f) {
    var drop = $('massDropZone');
    var form = new FormData();
    form.append('excel', f);
    mass.loading = true;
    drop.classList.add('dimmed');
    refreshMassButtons();
    return Kit.sendJSON('/api/excel/upload', form).then(function (r) {
      if (!r.ok) throw new Error(r.data.error || 'No se pudo leer el Excel');
      var md = r.data.metadata || {};
      mass.list = Array.isArray(r.data.comprobantes) ? r.data.comprobantes : [];
      mass.maps = { XML: {}, CDR: {}, PDF: {} };
      var sum = $('massSummary');
      sum.textContent = '';
      [['Hoja', md.hoja || 'Detectada'], ['Periodo', md.periodo || 'No especificado'],
        ['Empresa', md.ruc || md.razon_social ? [md.ruc, md.razon_social].filter(Boolean).join(' · ') : 'General'],
        ['Total Comprobantes', String(r.data.total || 0)]].forEach(function (p) {
        sum.appendChild(el('dt', { text: p[0] }));
        sum.appendChild(el('dd', { text: p[1] }));
      });
      sum.hidden = false;
      renderMassList();
    }).catch(function (err) {
      App.notifyError('Error al Procesar Excel', (err && err.message) || 'No se pudo leer el Excel');
    }).then(function () {
      mass.loading = false;
      drop.classList.remove('dimmed');
      refreshMassButtons();
    });
  }

  // The key of a listed voucher as its results will come back: the server
  // files a sales voucher (book 1), or one without issuer, under the
  // company's RUC.
  function massKey(c) {
    var co = App.getActiveCompany(), ruc = String(c.ruc || '').trim();
    if ((!ruc || c.libro === '1') && co) ruc = co.ruc;
    return regs().getCompKey(c, ruc);
  }
  function renderMassList() {
    var body = $('massList');
    body.textContent = '';
    var frag = document.createDocumentFragment(), R = regs();
    mass.list.slice(0, 1000).forEach(function (c) {
      var key = massKey(c), files = el('td');
      ['PDF', 'XML', 'CDR'].forEach(function (k) {
        var res = mass.maps[k][key];
        if (res && res.success && res.path) files.appendChild(R.viewButton(res.path, k, k));
      });
      frag.appendChild(el('tr', null, el('td', { text: c.tipo || '' }), el('td', { text: (c.serie || '') + '-' + (c.numero || '') }),
        el('td', { text: c.ruc || '' }), el('td', { text: c.fecha_emision || '' }), files));
    });
    body.appendChild(frag);
  }

  function startMassDownload(kind) {
    if (mass.running || run || App.work.downloadRunning) return;
    var list = mass.list.filter(function (c) {
      return hasVoucherFields(c) && !(kind === 'CDR' && String(c.serie || '').trim().toUpperCase().charAt(0) === 'E');
    });
    if (!list.length) {
      return App.notifyWarning('Comprobantes no Admitidos', 'Ningún comprobante de la lista tiene los datos necesarios para descargar ' + kind + '.');
    }
    var epoch = App.getContextEpoch();
    mass.running = true;
    App.work.downloadRunning = true;
    setDownloadButtons(true);
    var body = {
      comprobantes: list, tipos: [kind], concurrency: Math.max(1, Math.min(12, Number($('massThreads').value) || 6)),
      document_timeout_seconds: 20, continue_on_sunat_outage: false,
    };
    return postBatch(body).then(function (ans) {
      if (ans && ans.httpOk && ans.data.batch_id) {
        mass.batchId = ans.data.batch_id;
        mass.epoch = epoch;
        mass.follower = followBatch(900, applyMassSnapshot);
        refreshMassButtons();
        return;
      }
      endMass();
      if (ans) App.notifyError('Error de Descarga', ans.data.error || 'No se pudo iniciar la descarga.');
    });
  }
  function endMass() {
    if (mass.follower) mass.follower.stop();
    mass.follower = null;
    mass.running = false;
    App.work.downloadRunning = false;
    setDownloadButtons(false);
    App.updateWorkContext();
  }

  function applyMassSnapshot(snap) {
    var st = snap.status;
    if (!mass.running || st.batch_id !== mass.batchId) return;
    // The list was downloaded for the company then open: after a switch its
    // results are not this page's any more; the batch goes on at the server.
    if (App.getContextEpoch() !== mass.epoch) { endMass(); return; }
    var pct = Math.max(0, Math.min(100, Number(st.porcentaje) || 0));
    $('massBar').style.width = pct + '%';
    $('massPct').textContent = pct.toFixed(1) + '%';
    $('massMsg').textContent = st.mensaje || '';
    $('massCounters').textContent = 'Total ' + (st.total_items || 0) + ' · Procesados ' + (st.procesados || 0) + ' · Exitosos ' +
      (st.exitosos || 0) + ' · Pendientes ' + (st.pendientes_reintento || 0) + ' · Fallidos ' + (st.fallidos_definitivos || 0);
    $('massSpeed').textContent = (Number(st.velocidad_items_seg) || 0).toFixed(1) + ' docs/s · ' + (st.tiempo_restante || '—');
    var results = st.resultados || [], R = regs();
    results.forEach(function (res) {
      if (!res || !mass.maps[res.tipo]) return;
      mass.maps[res.tipo][R.getCompKey(res.comprobante)] = { success: !!res.exito, path: res.ruta_local || '' };
    });
    var body = $('massResults'), frag = document.createDocumentFragment();
    body.textContent = '';
    for (var i = results.length - 1, n = 0; i >= 0 && n < MASS_RESULTS; i--, n++) {
      var res = results[i] || {}, c = res.comprobante || {};
      var action = el('td');
      if (res.exito && res.ruta_local) action.appendChild(R.viewButton(res.ruta_local, res.tipo, res.nom_archivo));
      frag.appendChild(el('tr', null, el('td', { text: [c.ruc, c.serie + '-' + c.numero].join(' ') }), el('td', { text: res.tipo || '' }),
        el('td', { class: res.exito ? 'tone-ok' : 'tone-warning', text: res.exito ? 'Descargado' : 'Fallido' }),
        el('td', { text: res.exito ? (res.nom_archivo || '') : (res.error || '') }), action));
    }
    body.appendChild(frag);
    $('massConsole').textContent = (snap.logs || []).join('\n');
    renderMassList();
    if (FINAL[st.estado]) endMass();
  }

  function cancelMassDownload() {
    if (!mass.running) return;
    App.notifyConfirm('¿Cancelar Descarga?', 'Los documentos ya descargados se conservan.', 'Cancelar descarga', true).then(function (yes) {
      if (!yes) return;
      Kit.sendJSON('/api/download/cancel').then(function (r) {
        if (!r.httpOk && !r.networkError) App.showToast(r.data.error || 'No se pudo cancelar la descarga', 'warning');
      }, noop);
    });
  }

  // ---------------------------------------------------------------------
  // Voucher side panel of a register row: the voucher, its amounts and its
  // local files, each openable in the viewer.

  var peek = { book: '', key: '', pos: -1 };

  function peekPanel() {
    if ($('voucherPeek')) return $('voucherPeek');
    var backdrop = el('div', { id: 'voucherPeekBackdrop', class: 'peek-backdrop', hidden: true, onclick: closeVoucherPeek });
    var panel = el('aside', { id: 'voucherPeek', class: 'side-peek voucher-peek', hidden: true, 'aria-label': 'Panel lateral de comprobante' },
      el('div', { class: 'peek-head' }, el('div', { class: 'peek-crumb', id: 'vpCrumb' }),
        el('button', { type: 'button', class: 'icon-btn', id: 'btnCloseVoucherPeek', 'aria-label': 'Cerrar panel', text: '✕', onclick: closeVoucherPeek })),
      el('h2', { id: 'vpTitle', class: 'peek-name' }),
      el('div', { id: 'vpSub', class: 'muted' }),
      el('dl', { id: 'vpProps', class: 'peek-props' }),
      el('h3', { class: 'vp-section', text: 'Importes' }),
      el('dl', { id: 'vpAmounts', class: 'peek-props vp-amounts' }),
      el('h3', { class: 'vp-section', text: 'Archivos locales' }),
      el('div', { id: 'vpFiles', class: 'vp-files' }),
      el('div', { class: 'peek-actions' },
        el('button', { type: 'button', class: 'btn btn-sm', id: 'btnVoucherArchive', text: 'Ver en Archivador Digital', onclick: function () {
          // The archive names a book by its folder in the downloads tree.
          var b = peek.book, p = regs().getRegisterPeriod(b);
          closeVoucherPeek();
          App.openArchiveFiltered(b === 'RCE' ? 'Compras' : 'Ventas', p);
        } })));
    document.body.appendChild(backdrop);
    document.body.appendChild(panel);
    document.addEventListener('keydown', function (e) {
      if (e.key === 'Escape' && !panel.hidden && !document.querySelector('dialog:modal')) closeVoucherPeek();
    });
    return panel;
  }

  function closeVoucherPeek() {
    var p = $('voucherPeek');
    if (!p) return;
    p.hidden = true;
    $('voucherPeekBackdrop').hidden = true;
    peek.book = '';
    peek.key = '';
  }

  function openVoucherPeek(book, pos) {
    var R = regs(), rows = R.getProposalItems(book) || [], row = rows[pos];
    if (!row) return;
    var panel = peekPanel();
    peek.book = book;
    peek.pos = pos;
    peek.key = R.rowKey(book, row);
    renderPeek(row);
    panel.hidden = false;
    $('voucherPeekBackdrop').hidden = false;
    $('btnCloseVoucherPeek').focus();
  }
  function openVoucherPeekByKey(book, key) {
    var R = regs(), rows = R.getProposalItems(book) || [];
    for (var i = 0; i < rows.length; i++) if (R.rowKey(book, rows[i]) === key) return openVoucherPeek(book, i);
    return App.notifyWarning('Comprobante', 'El comprobante ya no está en la propuesta cargada.');
  }
  function refreshPeek(book) {
    var p = $('voucherPeek');
    if (!p || p.hidden || peek.book !== book) return;
    var rows = regs().getProposalItems(book) || [], row = rows[peek.pos];
    if (row && regs().rowKey(book, row) === peek.key) renderPeek(row);
  }

  function renderPeek(row) {
    var R = regs(), book = peek.book, key = peek.key, maps = R.getStatusMaps(book);
    var dash = function (v) { return v === undefined || v === null || String(v).trim() === '' ? '—' : String(v); };
    $('vpCrumb').textContent = (book === 'RCE' ? 'Registro de compras · RCE' : 'Registro de ventas · RVIE') + ' / ' + dash(row.comp_pago);
    $('vpTitle').textContent = dash(row.comp_pago);
    $('vpSub').textContent = dash(row.razon_social) + ' · RUC ' + dash(row.ruc);
    var props = $('vpProps');
    props.textContent = '';
    var desc = maps.DESC[key];
    var ref = [row.tipo_doc_ref, [row.serie_doc_ref, row.nro_doc_ref].filter(Boolean).join('-'), row.fecha_ref].filter(Boolean).join(' · ');
    [['Fecha de emisión', dash(row.fecha)], ['Tipo Doc. Ident.', dash(row.tipo_doc_ident)], ['RUC', dash(row.ruc)],
      ['Razón social', dash(row.razon_social)], ['Moneda', row.moneda || 'PEN'], ['T.C.', dash(row.tipo_cambio)],
      ['Documento de referencia', dash(ref)],
      ['Descripción', desc ? (desc.success ? (desc.description || 'Sin descripción') + (desc.plate ? ' · Placa: ' + desc.plate : '') : 'Sin información') : '—'],
    ].forEach(function (p) {
      props.appendChild(el('dt', { text: p[0] }));
      props.appendChild(el('dd', { text: p[1] }));
    });
    if (row.origin === 'manual') props.appendChild(el('dd', { class: 'vp-tag' }, el('span', { class: 'tag tag-manual', text: 'Agregado manualmente' })));
    var amounts = $('vpAmounts');
    amounts.textContent = '';
    R.amountColumns.forEach(function (a) {
      var shown = R.formatAmount(row[a[0]]);
      if (shown === '0.00' && a[0] !== 'importe_total') return;
      var total = a[0] === 'importe_total';
      amounts.appendChild(el('dt', { class: total ? 'vp-total' : null, text: a[1] }));
      amounts.appendChild(el('dd', { class: total ? 'num vp-total' : 'num', text: shown }));
    });
    var files = $('vpFiles');
    files.textContent = '';
    ['XML', 'CDR', 'PDF'].forEach(function (kind) {
      var line = el('div', { class: 'vp-file', dataset: { kind: kind } }, el('strong', { class: 'vp-kind', text: kind }));
      var res = maps[kind][key];
      if (kind === 'CDR' && R.seriesOf(row).charAt(0) === 'E') {
        line.appendChild(el('span', { class: 'muted', text: 'N/A · Los comprobantes de serie E no tienen CDR' }));
      } else if (!res) {
        line.appendChild(el('span', { class: 'muted', text: 'Sin descargar' }));
      } else if (!res.success) {
        line.appendChild(el('span', { class: 'tone-warning', text: res.error || ('No se pudo obtener ' + kind + ' de SUNAT') }));
      } else {
        line.appendChild(el('span', { class: 'vp-name', text: res.file || kind }));
        if (res.path) line.appendChild(R.viewButton(res.path, kind, res.file));
      }
      files.appendChild(line);
    });
  }

  // ---------------------------------------------------------------------

  function start() {
    var host = document.querySelector('main') || document.body;
    host.appendChild(massPanel());
    hideMassPanel();
    bindMassPanel();
    window.addEventListener('quorvane:view-changed', function () { hideMassPanel(); closeVoucherPeek(); });
    window.addEventListener('quorvane:company-opened', closeVoucherPeek);
  }

  window.QuorvaneDownloads = {
    startProposalDownload: startProposalDownload,
    cancelProposalDownload: cancelProposalDownload,
    openVoucherPeek: openVoucherPeek,
    openVoucherPeekByKey: openVoucherPeekByKey,
    closeVoucherPeek: closeVoucherPeek,
  };

  Kit.onReady(start);
})();
