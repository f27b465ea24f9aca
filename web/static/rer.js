// RER dossier panel of the tax screen: the month's checklist, annual
// limits, evidence, audit history, SIRE status, RCE registration, closing,
// and the dossier ZIP's export and verification.
(function () {
  'use strict';
  var App = window.QuorvaneApp, Kit = window.QuorvaneKit, el = Kit.el, $ = Kit.$;
  var Tax = function () { return window.QuorvaneLiquidacion; };
  var MAX_BUNDLE = 100 * 1024 * 1024;

  function fail(message) { return new Error(message); }
  function errorText(err, fallback) { return (err && err.message) || fallback; }
  function closure() { return Tax().getClosure(); }
  function isClosed() { return Tax().isClosed(); }
  function period() { return Tax().getPeriod(); }
  function succeeded(r) { return r.httpOk && r.data.success !== false; }
  var send = Kit.sendJSON, get = Kit.getJSON;
  function solesText(cents) { return 'S/ ' + Kit.centsAmount(cents); }
  function spaced(s) { return String(s || '').replace(/_/g, ' '); }

  function checklistMessage(text, isError) {
    var body = $('tbodyRERClosure');
    body.textContent = '';
    body.appendChild(el('tr', null, el('td', { colspan: 5, class: isError ? 'tax-error' : 'muted', text: text })));
  }

  // The Nuevo RUS has no RER dossier: the panel is not offered to it.
  function offered() {
    var c = App.getActiveCompany && App.getActiveCompany();
    var shown = !(c && String(c.regimen || '').toUpperCase() === 'NRUS');
    var panel = $('rerPanel');
    if (panel) panel.hidden = !shown;
    return shown;
  }

  function loadClosure() {
    if (!offered()) return Promise.resolve();
    var ok = Tax().requestGuard();
    checklistMessage('Cargando expediente RER…', false);
    return send('/api/rer/closure', { period: period() }).then(function (r) {
      if (!ok()) return;
      if (!succeeded(r)) throw fail(r.data.error || 'No se pudo cargar el expediente RER');
      Tax().setClosure(r.data.closure || null);
    }).catch(function (err) {
      if (ok()) checklistMessage(errorText(err, 'No se pudo cargar el expediente RER'), true);
    });
  }

  function render() {
    var c = closure();
    if (!c) return;
    var shut = isClosed();
    $('rerClosureBadge').textContent = spaced(c.status);
    $('rerClosureBadge').className = 'badge rer-' + String(c.status || '').toLowerCase();
    $('rerClosureProgress').textContent = c.required_done + ' de ' + c.required_total + ' obligaciones obligatorias completas · versión ' + c.version;
    var body = $('tbodyRERClosure');
    body.textContent = '';
    (c.obligations || []).forEach(function (o) { body.appendChild(obligationRow(o, shut)); });
    $('btnRERClosePeriod').disabled = c.status !== 'LISTO_PARA_CERRAR';
    if ($('rerAuditDetails').open) loadEvents();
  }

  function obligationRow(o, shut) {
    var conditional = !o.required;
    var name = el('td', null, el('div', { text: o.name || o.code }),
      el('div', { class: 'muted small', text: o.code + (o.required ? ' · obligatoria' : ' · condicional') + (o.evidence_hash ? ' · evidencia archivada' : '') }));
    var applies;
    if (conditional) {
      applies = el('select', { class: 'input input-sm rer-applicable', disabled: shut, 'aria-label': 'Aplica ' + o.code },
        el('option', { value: '', text: 'Definir' }), el('option', { value: 'true', text: 'Sí' }), el('option', { value: 'false', text: 'No' }));
      applies.value = o.applicable === true ? 'true' : o.applicable === false ? 'false' : '';
    } else {
      applies = el('span', { class: 'tag', text: 'Sí' });
    }
    var status = el('select', { class: 'input input-sm rer-status', disabled: shut || !conditional, 'aria-label': 'Estado ' + o.code });
    var fillStatus = function () {
      status.textContent = '';
      if (conditional && applies.value === 'false') {
        status.appendChild(el('option', { value: 'NO_APLICA', text: 'No aplica' }));
      } else {
        [['PENDIENTE', 'PENDIENTE'], ['EN_PROCESO', 'EN PROCESO'], ['COMPLETADO', 'COMPLETADO']].forEach(function (s) {
          status.appendChild(el('option', { value: s[0], text: s[1] }));
        });
        status.value = o.status === 'NO_APLICA' ? 'PENDIENTE' : (o.status || 'PENDIENTE');
      }
    };
    fillStatus();
    if (conditional) applies.addEventListener('change', fillStatus);
    var ref = el('input', { class: 'input input-sm rer-reference', placeholder: 'N° orden, ticket, constancia…', value: o.reference || '', disabled: shut, 'aria-label': 'Referencia ' + o.code });
    var action = o.required ? el('span', { class: 'muted small', text: 'Flujo verificado' })
      : el('button', { type: 'button', class: 'btn btn-sm', text: 'Guardar revisión', disabled: shut,
        onclick: function () { updateRERObligation(o, applies.value, status.value, ref.value); } });
    return el('tr', { dataset: { code: o.code } }, name, el('td', null, applies), el('td', null, status), el('td', null, ref), el('td', null, action));
  }

  function updateRERObligation(o, applicable, status, reference) {
    if (isClosed()) return Promise.resolve();
    if (applicable === '') return App.notifyWarning('Aplicabilidad pendiente', 'Indique si la obligación aplica a la empresa.');
    if (applicable === 'false') status = 'NO_APLICA';
    var notes = window.prompt('Motivo de la revisión o de la no aplicabilidad:');
    if (notes === null) return Promise.resolve();
    notes = notes.trim();
    if (!notes && (status === 'COMPLETADO' || status === 'NO_APLICA')) return Promise.resolve();
    var ok = Tax().requestGuard();
    return send('/api/rer/obligation', {
      period: period(), code: o.code, status: status, applicable: applicable === 'true', reference: reference.trim(), notes: notes, version: closure().version,
    }, 'PUT').then(function (r) {
      if (!ok()) return;
      if (!succeeded(r)) throw fail(r.data.error || 'No se pudo guardar la obligación');
      Tax().setClosure(r.data.closure || closure());
      return App.notifySuccess('Expediente actualizado', 'La obligación se guardó con trazabilidad.');
    }).catch(function (err) { if (ok()) App.notifyError('Expediente RER', errorText(err, 'No se pudo guardar la obligación')); });
  }

  // -------------------------------------------------------------------------
  // Limits

  function loadLimits() {
    if (!offered()) return Promise.resolve();
    var ok = Tax().requestGuard();
    return get('/api/rer/limits?period=' + encodeURIComponent(period())).then(function (r) {
      if (!ok()) return;
      if (!succeeded(r)) throw fail(r.data.error || 'No se pudieron cargar los límites');
      applyLimits(r.data.limits || null, true);
    }).catch(function (err) {
      if (ok()) $('rerLimitsSummary').textContent = errorText(err, 'No se pudieron cargar los límites');
    });
  }
  function applyLimits(l, fill) {
    Tax().setLimits(l);
    if (!l) { $('rerLimitsSummary').textContent = ''; return; }
    var m = l.current_month;
    if (fill && m) {
      $('rerLimitSales').value = Kit.centsPlain(m.sales_cents);
      $('rerLimitPurchases').value = Kit.centsPlain(m.purchases_cents);
      $('rerLimitAssets').value = Kit.centsPlain(m.fixed_assets_cents);
      $('rerLimitWorkers').value = String(m.workers_per_shift || 0);
      $('rerLimitExcluded').value = m.excluded_activity === true ? 'SI' : m.excluded_activity === false ? 'NO' : '';
    }
    var text = spaced(l.level) + ' · Ventas ' + solesText(l.sales_cents) + ' · Compras ' + solesText(l.purchases_cents) +
      ' · Activos ' + solesText(l.fixed_assets_cents) + ' · Máx. trabajadores ' + (l.max_workers_per_shift || 0);
    if (l.reasons && l.reasons.length) text += ' · ' + l.reasons.join('; ');
    if (l.missing_months && l.missing_months.length) text += ' · Meses ausentes: ' + l.missing_months.join(', ');
    $('rerLimitsSummary').textContent = text;
  }
  function saveLimits() {
    if (isClosed()) return Promise.resolve();
    var ids = ['rerLimitSales', 'rerLimitPurchases', 'rerLimitAssets', 'rerLimitWorkers'];
    var values = ids.map(function (id) { return $(id).value.trim(); });
    var excluded = $('rerLimitExcluded').value;
    if (values.some(function (v) { return v === ''; }) || !isFinite(Number(values[3])) || (excluded !== 'SI' && excluded !== 'NO')) {
      return App.notifyWarning('Datos incompletos', 'Complete todos los importes (incluso cero), trabajadores y actividad. No se asumen valores vacíos.');
    }
    // Amounts read as every typed amount is; an ambiguous one is refused.
    var amounts = [['Ventas', values[0]], ['Adquisiciones sin activos fijos', values[1]], ['Activos fijos computables', values[2]]].map(function (a) {
      return Kit.readAmount(a[1], a[0]);
    });
    var refused = amounts.filter(function (a) { return a.error; })[0];
    if (refused) return App.notifyWarning('Importe no válido', refused.error);
    var reference = window.prompt('Referencia del sustento de ingresos, adquisiciones sin activos fijos, activos computables y personal:');
    if (!reference || !reference.trim()) return Promise.resolve();
    var cents = function (a) { return Math.max(0, a.cents); };
    var ok = Tax().requestGuard();
    return send('/api/rer/limits', {
      period: period(), sales_cents: cents(amounts[0]), purchases_cents: cents(amounts[1]), fixed_assets_cents: cents(amounts[2]),
      workers_per_shift: Math.max(0, Math.round(Number(values[3]))), excluded_activity: excluded === 'SI',
      source: 'REVISION_DOCUMENTAL', reference: reference.trim(),
    }, 'PUT').then(function (r) {
      if (!ok()) return;
      if (!succeeded(r)) throw fail(r.data.error || 'No se pudieron verificar los límites');
      applyLimits(r.data.limits || null, false);
      if (r.data.closure) Tax().setClosure(r.data.closure);
      return App.notifySuccess('Límites RER verificados', spaced(r.data.limits && r.data.limits.level));
    }).catch(function (err) { if (ok()) App.notifyError('Límites RER', errorText(err, 'No se pudieron verificar los límites')); });
  }

  // -------------------------------------------------------------------------
  // Evidence, audit, export, verification

  function uploadEvidence(file) {
    var c = closure();
    if (!file || !c || isClosed()) return Promise.resolve();
    var reference = window.prompt('Referencia de la evidencia:');
    if (reference === null) return Promise.resolve();
    var form = new FormData();
    form.append('file', file);
    form.append('period', c.period || period());
    form.append('version', String(c.version));
    form.append('code', $('rerEvidenceCode').value);
    form.append('reference', reference.trim());
    var ok = Tax().requestGuard();
    return App.apiFetch('/api/rer/evidence', { method: 'POST', body: form }).then(App.readAnswer).then(function (r) {
      if (!ok()) return;
      if (!succeeded(r)) throw fail(r.data.error || 'No se pudo archivar la evidencia');
      Tax().setClosure(r.data.closure || closure());
      return App.notifySuccess('Evidencia archivada', 'Revise su contenido antes de completar la obligación.');
    }).catch(function (err) { if (ok()) App.notifyError('Evidencia RER', errorText(err, 'No se pudo archivar la evidencia')); });
  }

  function loadEvents() {
    var ok = Tax().requestGuard();
    return get('/api/rer/events?period=' + encodeURIComponent(period())).then(function (r) {
      if (!ok()) return;
      var box = $('rerAuditHistory');
      box.textContent = '';
      if (!succeeded(r)) { box.appendChild(el('p', { class: 'tax-error', text: r.data.error || 'No se pudo cargar el historial' })); return; }
      var events = r.data.events || [];
      if (!events.length) { box.appendChild(el('p', { class: 'muted', text: 'Sin eventos registrados.' })); return; }
      events.forEach(function (e) {
        box.appendChild(el('details', { class: 'tax-version' },
          el('summary', { text: [e.created_at, e.kind, e.actor].join(' · ') }),
          el('pre', { class: 'rer-payload', text: JSON.stringify(e.payload, null, 2) })));
      });
    });
  }

  function exportBundle() {
    var c = closure();
    if (!c) return Promise.resolve();
    var ok = Tax().requestGuard();
    var company = App.getActiveCompany();
    return App.apiFetch('/api/rer/export', { method: 'POST', body: { period: period(), version: c.version } }).then(function (res) {
      if (!res.ok) return App.readAnswer(res).then(function (r) { throw fail(r.data.error || 'No se pudo generar el expediente'); });
      var complete = res.headers.get('X-Expediente-Completo') === 'true';
      return res.blob().then(function (blob) {
        if (!ok()) return;
        Kit.saveBlob(blob, 'RER_' + (company ? company.ruc : '') + '_' + period() + '.zip');
        return loadClosure().then(function () {
          return complete ? App.notifySuccess('Expediente generado', 'El ZIP incluye evidencias y manifiesto verificado.')
            : App.notifyWarning('Expediente parcial', 'El ZIP es válido, pero todavía hay obligaciones o una liquidación por aprobar.');
        });
      });
    }).catch(function (err) { if (ok()) App.notifyError('Expediente ZIP', errorText(err, 'No se pudo generar el expediente')); });
  }

  function verifyBundle(file) {
    if (!file) return Promise.resolve();
    if (file.size > MAX_BUNDLE) return App.notifyError('Verificación ZIP', 'El ZIP supera el límite de 100 MB.');
    return send('/api/rer/verify-bundle', file, 'POST', { contentType: 'application/zip' }).then(function (r) {
      if (!succeeded(r)) throw fail(r.data.error || 'ZIP no válido');
      return App.notifySuccess('ZIP íntegro · ' + ((r.data.manifest && r.data.manifest.period) || ''), r.data.message || '');
    }).catch(function (err) { return App.notifyError('Verificación ZIP', errorText(err, 'ZIP no válido')); });
  }

  // -------------------------------------------------------------------------
  // SIRE status, RCE registration, closing

  function syncSIREStatus() {
    var btn = $('btnSyncSIREStatus');
    btn.disabled = true;
    var ok = Tax().requestGuard();
    return send('/api/sire/period-status', { period: period() }).then(function (r) {
      if (!ok()) return;
      if (!succeeded(r)) throw fail(r.data.error || 'No se pudo consultar SUNAT');
      if (r.data.closure) Tax().setClosure(r.data.closure);
      var lines = (r.data.statuses || []).map(function (s) { return s.book + ': ' + (s.description || s.status_code); }).join(' · ');
      return App.notifySuccess('Estado SIRE verificado', lines || 'La evidencia oficial quedó archivada.');
    }).catch(function (err) { if (ok()) App.notifyError('Consulta SIRE', errorText(err, 'No se pudo consultar SUNAT')); })
      .finally(function () { btn.disabled = isClosed(); });
  }

  function registerRCE() {
    if (isClosed()) return Promise.resolve();
    var phrase = 'REGISTRAR RCE ' + period();
    var typed = window.prompt('Esta operación registra el RCE en SUNAT. Escribe exactamente:\n\n' + phrase);
    if (typed === null) return Promise.resolve();
    if (typed.trim() !== phrase) return App.notifyWarning('Operación cancelada', 'La frase de confirmación no coincide.');
    var ok = Tax().requestGuard();
    return send('/api/sire/rce/register-preliminary', { period: period(), confirmation: typed.trim() }).then(function (r) {
      if (!ok()) return;
      if (!succeeded(r)) throw fail(r.data.error || 'No se pudo registrar el RCE');
      if (r.data.closure) Tax().setClosure(r.data.closure);
      var ticket = r.data.result && r.data.result.ticket;
      var text = ticket ? 'Ticket ' + ticket + '. Consulte el estado SIRE.' : 'SUNAT recibió la solicitud. Consulte el estado antes de repetir.';
      if (r.data.warning) text += '\n\n' + r.data.warning;
      return App.notifySuccess('RCE enviado a registro', text);
    }).catch(function (err) { if (ok()) App.notifyError('Registro RCE', errorText(err, 'No se pudo registrar el RCE')); });
  }

  function closePeriod() {
    var c = closure();
    if (!c || c.status !== 'LISTO_PARA_CERRAR') return Promise.resolve();
    var ok = Tax().requestGuard();
    return send('/api/rer/close', { period: period(), version: c.version }).then(function (r) {
      if (!ok()) return;
      if (!succeeded(r)) throw fail(r.data.error || 'No se pudo cerrar el periodo');
      Tax().setClosure(r.data.closure || closure());
      return App.notifySuccess('Periodo RER cerrado', 'El expediente quedó bloqueado para preservar su trazabilidad.');
    }).catch(function (err) { if (ok()) App.notifyError('Cierre RER', errorText(err, 'No se pudo cerrar el periodo')); });
  }

  function applyLocks(shut) {
    ['btnREREvidence', 'btnSaveRERLimits', 'btnSyncSIREStatus', 'btnRegisterRCE', 'rerLimitSales', 'rerLimitPurchases',
      'rerLimitAssets', 'rerLimitWorkers', 'rerLimitExcluded', 'rerEvidenceCode'].forEach(function (id) { $(id).disabled = shut; });
  }

  function clear() {
    ['tbodyRERClosure', 'rerAuditHistory', 'rerLimitsSummary', 'rerClosureProgress'].forEach(function (id) { $(id).textContent = ''; });
    $('rerClosureBadge').textContent = '—';
    $('rerClosureBadge').className = 'badge';
  }

  // The panel's markup, appended to the tax screen that tax.js (loaded
  // before) has built.
  function buildPanel() {
    function button(id, label, kind) { return Kit.button(id, label, 'btn-sm' + (kind ? ' ' + kind : '')); }
    function limit(id, label, control) {
      return el('div', null, el('label', { class: 'field-label', for: id, text: label }), control);
    }
    function amount(id, label, mode) { return limit(id, label, el('input', { id: id, class: 'input', inputmode: mode })); }
    function options(values) { return values.map(function (v) { return el('option', { value: v, text: v }); }); }
    return el('section', { class: 'tax-card rer-panel', id: 'rerPanel', 'aria-labelledby': 'rerPanelTitle' },
      el('div', { class: 'tax-card-head' },
        el('h2', { id: 'rerPanelTitle', text: 'Expediente RER del periodo' }),
        el('span', { id: 'rerClosureBadge', class: 'badge', text: '—' })),
      el('p', { id: 'rerClosureProgress', class: 'muted small' }),
      el('div', { class: 'rer-limits' },
        amount('rerLimitSales', 'Ventas del mes (S/)', 'decimal'),
        amount('rerLimitPurchases', 'Adquisiciones sin activos fijos (S/)', 'decimal'),
        amount('rerLimitAssets', 'Activos fijos computables (S/)', 'decimal'),
        amount('rerLimitWorkers', 'Trabajadores por turno', 'numeric'),
        limit('rerLimitExcluded', 'Actividad excluida', el('select', { id: 'rerLimitExcluded', class: 'input' }, options(['', 'NO', 'SI']))),
        el('div', { class: 'rer-limits-action' }, el('button', { type: 'button', id: 'btnSaveRERLimits', class: 'btn', text: 'Verificar límites' }))),
      el('p', { id: 'rerLimitsSummary', class: 'small muted' }),
      el('div', { class: 'table-wrap' },
        el('table', { class: 'data-table rer-table' },
          el('thead', null, el('tr', null, ['Obligación', 'Aplica', 'Estado', 'Referencia', ''].map(function (h) { return el('th', { text: h }); }))),
          el('tbody', { id: 'tbodyRERClosure' }))),
      el('div', { class: 'module-actions rer-actions' },
        el('select', { id: 'rerEvidenceCode', class: 'input input-sm', 'aria-label': 'Obligación de la evidencia' },
          options(['DETRACCIONES', 'PERCEPCIONES', 'RETENCIONES', 'BANCARIZACION', 'PLANILLA', 'OPERACIONES_ESPECIALES'])),
        button('btnREREvidence', 'Archivar evidencia'), button('btnSyncSIREStatus', 'Consultar estado SIRE'),
        button('btnRegisterRCE', 'Registrar RCE'), button('btnRERExport', 'Exportar expediente ZIP'),
        button('btnRERVerify', 'Verificar ZIP'), button('btnRERClosePeriod', 'Cerrar periodo RER', 'btn-danger'),
        el('input', { type: 'file', id: 'fileREREvidence', accept: '.pdf,.xml,.txt,.csv,.json,.zip', hidden: true }),
        el('input', { type: 'file', id: 'fileRERVerify', accept: '.zip', hidden: true })),
      el('details', { id: 'rerAuditDetails', class: 'rer-audit' },
        el('summary', { text: 'Historial de auditoría' }),
        el('div', { id: 'rerAuditHistory', class: 'tax-history' })));
  }

  function bind() {
    var view = $('viewTaxLiquidacion');
    if (!view) return;
    view.appendChild(buildPanel());
    offered();
    window.addEventListener('quorvane:company-opened', offered);
    $('btnSaveRERLimits').addEventListener('click', saveLimits);
    $('btnREREvidence').addEventListener('click', function () { $('fileREREvidence').click(); });
    $('fileREREvidence').addEventListener('change', function (e) { var f = e.target.files[0]; e.target.value = ''; uploadEvidence(f); });
    $('btnRERExport').addEventListener('click', exportBundle);
    $('btnRERVerify').addEventListener('click', function () { $('fileRERVerify').click(); });
    $('fileRERVerify').addEventListener('change', function (e) { var f = e.target.files[0]; e.target.value = ''; verifyBundle(f); });
    $('btnSyncSIREStatus').addEventListener('click', syncSIREStatus);
    $('btnRegisterRCE').addEventListener('click', registerRCE);
    $('btnRERClosePeriod').addEventListener('click', closePeriod);
    $('rerAuditDetails').addEventListener('toggle', function () { if ($('rerAuditDetails').open) loadEvents(); });
  }

  window.QuorvaneRERPanel = {
    loadClosure: loadClosure, loadLimits: loadLimits, render: render, applyLocks: applyLocks, clear: clear,
  };
  Kit.onReady(bind);
})();
