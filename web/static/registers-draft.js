// SIRE register screens, the period: its state at SUNAT, the local draft,
// the proposal from SUNAT and its replacement (see registers.js).
(function () {
  'use strict';
  var App = window.QuorvaneApp, Kit = window.QuorvaneKit, el = Kit.el, $ = Kit.$;
  var P = window.QuorvaneRegisterParts;
  var BOOKS = P.BOOKS, PERIOD_HINT = P.PERIOD_HINT, PERIOD_STATES = P.PERIOD_STATES,
    PERIOD_TEXT = P.PERIOD_TEXT, bookWord = P.bookWord, company = P.company, contextOf = P.contextOf,
    drawDraftStart = P.drawDraftStart, drawDraftTotals = P.drawDraftTotals, dropDraftStart = P.dropDraftStart, emptyStatusMaps = P.emptyStatusMaps,
    errorText = P.errorText, fail = P.fail, fieldPeriod = P.fieldPeriod, id = P.id, isAbort = P.isAbort,
    itemsOf = P.itemsOf, keepRow = P.keepRow, periodField = P.periodField, periodLabel = P.periodLabel,
    post = P.post, proposalStatus = P.proposalStatus, quietFetch = P.quietFetch,
    recordProposalResults = P.recordProposalResults, redraw = P.redraw,
    renderProposalTableGrid = P.renderProposalTableGrid, rowList = P.rowList, runSliced = P.runSliced, saveTable = P.saveTable,
    saveTableBlob = P.saveTableBlob, changesBlob = P.changesBlob, savedBase = P.savedBase,
    screens = P.screens, session = P.session, setContext = P.setContext, setItems = P.setItems,
    setVouchersPeriod = P.setVouchersPeriod, sireDraftStates = P.sireDraftStates,
    sirePeriodContextKey = P.sirePeriodContextKey, sirePeriodStates = P.sirePeriodStates,
    takeDraftStart = P.takeDraftStart, updateWorkContext = P.updateWorkContext, validPeriod = P.validPeriod;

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
    ds.version = 0; ds.sourceId = ''; ds.dirty = false; ds.checkedEmptyKey = ''; ds.base = null;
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
    ds.base = savedBase(itemsOf(book));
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
    var read = function (rows) { if (current()) drawDraftTotals(book, gen, rows); };
    return quietFetch(url, { method: 'GET' }, controller, current, early, read).then(function (r) {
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
    var head = { action: 'save', book: book, period: ctx.period, context_version: ctx.contextVersion, expected_version: ds.version };
    var sending = null;
    var tooLarge = function (r) {
      // Too much for one save: the next one sends half as much, and holds
      // the other changes back for the saves after it.
      ds.budget = Math.max(1 << 20, Math.floor(sending.bytes / 2));
      throw fail((r.data.error || 'El borrador es demasiado grande para un guardado.') +
        '. Los cambios siguen en pantalla; el próximo guardado los enviará por partes.');
    };
    var accepted = function (r) {
      if (!r.ok || r.data.success !== true) {
        if (r.status === 413) tooLarge(r);
        throw fail(r.data.error || 'No se pudo guardar el borrador. Los cambios siguen en pantalla.');
      }
      var c = company();
      return !(contextOf(book) !== ctx || !c || c.ruc !== ctx.ruc || r.data.ruc !== ctx.ruc || r.data.context_version !== ctx.contextVersion);
    };
    // Marks the rows sent (those whose place sent gives) as saved, with the
    // identifier at(i) gives, in slices; an edit meanwhile stops the marking
    // (its row is a new, unmarked one, and the draft is dirty again). Rows
    // held back stay changed, for the next save.
    var mark = function (count, place, idOf) {
      var live = itemsOf(book), k = 0;
      return runSliced(function (deadline) {
        for (; k < count; k++) {
          if ((k & 1023) === 1023 && performance.now() > deadline) return false;
          var i = place(k);
          if (i >= 0) live[i] = keepRow(live[i], idOf(k));
        }
        return true;
      }, function () { return ds.editGeneration === edit && itemsOf(book) === live; }).then(function (done) {
        if (done) ds.dirty = sending.held > 0;
        return true;
      });
    };
    // Rows changed in their places go as those changes alone, and the
    // answer says the version only: the wait follows the change.
    var inPlace = function (changes) {
      sending = changes;
      var body = Object.assign({ row_count: rows.length, changed_at: changes.at }, head);
      return post('/api/sire/draft', Kit.jsonWith(body, 'changes', changes.blob)).then(function (r) {
        if (!accepted(r)) return false;
        ds.version = (r.data.draft && r.data.draft.version) || ds.version;
        // The server now holds these rows in their places: the next save
        // sends changes against them.
        var base = ds.base, at = changes.at;
        for (var k = 0; k < at.length; k++) {
          base.rows[at[k]] = changes.stands[k];
          if (base.byId) base.byId.set(base.ids ? base.ids[at[k]] : changes.stands[k].draft_row_id, changes.stands[k]);
        }
        if (ds.editGeneration !== edit) return true;
        return mark(at.length, function (k) { return at[k]; }, function () { return null; });
      });
    };
    var whole = function () {
      return saveTableBlob(rows, null, ds.base, ds.budget).then(function (table) {
        sending = table;
        return post('/api/sire/draft', Kit.jsonWith(head, 'items', table.blob));
      }).then(function (r) {
        if (!accepted(r)) return false;
        var draft = r.data.draft || {};
        ds.version = draft.version || ds.version;
        // The server now holds the rows as this save left them, whatever
        // was edited meanwhile: the next save sends changes against those.
        var saved = rowList(draft.items);
        ds.base = savedBase(sending.stands, saved.map(function (s) { return s && s.draft_row_id; }));
        if (ds.editGeneration !== edit) return true;
        var sent = sending.sent;
        return mark(rows.length, function (i) { return sent[i] ? i : -1; }, function (i) { return saved[i] && saved[i].draft_row_id; });
      });
    };
    var run = changesBlob(rows, null, ds.base, ds.budget).then(function (changes) {
      return changes && changes.inPlace ? inPlace(changes) : whole();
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
    if (!session.entry || !session.entry.isOpenFor(book)) return Promise.resolve(false);
    return Promise.resolve(session.entry.close()).then(function (closed) { return !closed; });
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
    var counter = session.company;
    if (ds.controller) ds.controller.abort();
    var gen = ++ds.loadGeneration;
    var period = fieldPeriod(book);
    if (!validPeriod(period)) {
      return App.notifyWarning('Período Requerido', 'Selecciona el período tributario para consultar la propuesta ' + book + '.');
    }
    var stale = function () { return counter !== session.company || gen !== ds.loadGeneration || fieldPeriod(book) !== period; };
    var current = function () { return !stale(); };
    // The answer is read in pieces as it comes, and the draft's first rows
    // are drawn while the rest of a big register is still read.
    var early = function (head, rows) { return current() ? drawDraftStart(book, gen, head, rows) : null; };
    // Its totals once every row is read: the answer ends only when they
    // are stored.
    var read = function (rows) { if (current()) drawDraftTotals(book, gen, rows); };
    setDownloading(book, true);
    return post('/api/sire/proposal/download', {
      periodo: period, libro: book, reutilizar_existente: id(book, 'chkReuseProposal').checked,
    }, current, early, read).then(function (r) {
      if (r.stale || stale()) return;
      // The server stopped before its answer ended: what it stored shows
      // when the register is opened again, never nothing nor half of it.
      if (r.cut || r.networkError) {
        throw fail('Se cortó la respuesta del servidor mientras obtenía la propuesta ' + book + '. ' +
          'Vuelve a abrir el registro para ver lo que se alcanzó a guardar.');
      }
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

  Object.assign(P, {
    renderPeriodBadge: renderPeriodBadge, refreshSIREPeriodState: refreshSIREPeriodState,
    refreshDraftStatus: refreshDraftStatus, clearBookView: clearBookView,
    loadSIRELocalDraft: loadSIRELocalDraft, saveSIRELocalDraft: saveSIRELocalDraft,
    persistSIREProposalChanges: persistSIREProposalChanges, onPeriodChange: onPeriodChange,
    setPeriodValue: setPeriodValue, downloadProposalForBook: downloadProposalForBook,
    replaceSIREProposal: replaceSIREProposal,
  });
})();
