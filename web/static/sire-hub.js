// SIRE operations hub: one dialog with SUNAT's guarded SIRE operations in
// four stages, for the book and period picked. It keeps no state beyond its
// fields and shows every server answer as it came in its console.
(function () {
  'use strict';
  var Kit = window.QuorvaneKit, $ = Kit.$;
  function app() { return window.QuorvaneApp; }

  function field(id) { var n = $(id); return n ? String(n.value || '') : ''; }
  function currentBook() { var b = $('sireHubBook'); return b ? b.value : 'RCE'; }
  function thisMonth() {
    var d = new Date();
    var m = d.getMonth() + 1;
    return d.getFullYear() + (m < 10 ? '0' : '') + m;
  }
  function registerPeriod(book) {
    var v = field(book === 'RVIE' ? 'proposalPeriodRvie' : 'proposalPeriodRce').replace('-', '').trim();
    return v || thisMonth();
  }
  function currentPeriod() {
    var v = field('sireHubPeriod').replace('-', '').trim();
    return v || registerPeriod(currentBook());
  }
  function query(params) {
    return Object.keys(params).map(function (k) { return encodeURIComponent(k) + '=' + encodeURIComponent(params[k]); }).join('&');
  }

  // -------------------------------------------------------------------------
  // Console

  function say(status, note, failed) {
    var badge = $('sireHubStatusBadge');
    badge.textContent = status;
    badge.classList.toggle('failed', !!failed);
    $('sireHubOutput').textContent = typeof note === 'string' ? note : JSON.stringify(note, null, 2);
  }

  // An answer as the hub's log shows it: the body, or the failure as its
  // "error"; ok when the server did what was asked.
  function hubAnswer(r) {
    var data = r.readable ? r.data : { error: r.networkError ? r.message : 'HTTP ' + r.status };
    return { ok: r.httpOk && data.success !== false, data: data, message: data.error || data.message || ('Error HTTP ' + r.status) };
  }

  function postOp(endpoint, body) {
    say('Ejecutando en SUNAT SIRE...', { endpoint: endpoint, request: body });
    return Kit.sendJSON(endpoint, body).then(hubAnswer).then(function (r) {
      say(r.ok ? 'Operación completada con éxito' : 'Error en operación SIRE', r.data, !r.ok);
      return r;
    });
  }
  function getOp(endpoint, params) {
    var url = endpoint + '?' + query(params);
    say('Consultando SUNAT SIRE...', { endpoint: url });
    return Kit.getJSON(url).then(hubAnswer).then(function (r) {
      say(r.ok ? 'Consulta completada' : 'Error en consulta SIRE', r.data, !r.ok);
      return r;
    });
  }
  // The server's attachment (or its JSON error) opens in a new window.
  function downloadOp(endpoint, params) {
    var url = endpoint + '?' + query(params);
    say('Iniciando descarga desde SUNAT SIRE...', { download_url: url });
    window.open(url, '_blank', 'noopener');
  }
  function needs(value, message) {
    if (String(value).trim()) return true;
    say(message, message, true);
    return false;
  }

  // -------------------------------------------------------------------------
  // The two confirmed operations

  var CONFIRMED = {
    accept: {
      verb: 'ACEPTAR', route: '/api/sire/proposal/accept',
      line: function (b, p) { return 'Para aceptar oficialmente la propuesta ' + b + ' del periodo ' + p + ', escribe exactamente:'; },
      done: function (b, p) { return 'Propuesta ' + b + ' ' + p + ' aceptada en SUNAT.'; },
      failed: 'No se pudo aceptar la propuesta: ', title: 'Aceptar propuesta',
    },
    register: {
      verb: 'REGISTRAR', route: '/api/sire/preliminary/register',
      line: function (b, p) { return 'Para registrar el Preliminar definitivo ' + b + ' del periodo ' + p + ', escribe exactamente:'; },
      done: function (b, p) { return 'Preliminar ' + b + ' ' + p + ' registrado en SUNAT.'; },
      failed: 'No se pudo registrar el preliminar: ', title: 'Registrar preliminar',
    },
  };
  function confirmedOp(kind, book, period) {
    var c = CONFIRMED[kind];
    var phrase = c.verb + ' ' + book + ' ' + period;
    var typed = window.prompt('Confirmación de seguridad SUNAT SIRE:\n' + c.line(book, period) + '\n\n' + phrase);
    if (typed === null || !typed.trim()) return Promise.resolve(null);
    return postOp(c.route, { book: book, period: period, confirmation: typed.trim() }).then(function (r) {
      if (!r.ok) return app().notifyError(c.title, c.failed + r.message);
      var ticket = r.data.result && r.data.result.ticket;
      var text = c.done(book, period) + '\nTicket: ' + (ticket || 'Generado');
      if (r.data.warning) text += '\n\n' + r.data.warning;
      return app().notifySuccess(c.title, text);
    });
  }

  // -------------------------------------------------------------------------
  // Stage buttons

  function voucherRef() {
    return {
      codCar: field('sireHubCarInput').trim(),
      codTipoCDP: field('sireHubTipoCdp').trim() || '01',
      numSerieCDP: field('sireHubSerieCdp').trim(),
      numCDP: field('sireHubNumCdp').trim(),
    };
  }
  function ticket(book, period, kind) { return postOp('/api/sire/tickets', { book: book, period: period, report_kind: kind }); }
  function stage2(body) { return postOp('/api/sire/stage2/operations', body); }

  var OPS = {
    accept: function (B, P) { return confirmedOp('accept', B, P); },
    register: function (B, P) { return confirmedOp('register', B, P); },
    deleteElaboration: function (B, P) {
      return postOp('/api/sire/preliminaries', { action: 'delete_elaboration', book: B, period: P, ind_eliminar: field('sireHubIndEliminar') || '1' });
    },
    listPreliminaries: function (B, P) { return getOp('/api/sire/preliminaries', { per_ini: P, per_fin: P }); },
    deleteRegistered: function (B, P) {
      var id = field('sireHubRegPrelimId').trim();
      if (!needs(id, 'Ingresa el ID del preliminar registrado a eliminar.')) return;
      return postOp('/api/sire/preliminaries', { action: 'delete_registered', book: B, period: P, id: id });
    },
    summary: function (B, P) {
      return downloadOp('/api/sire/summary', { book: B, period: P, tipo_resumen: field('sireHubTipoResumen') || '1', tipo_archivo: 0 });
    },
    ticketPreliminar: function (B, P) { return ticket(B, P, 'preliminar'); },
    ticketPreliminarNd: function (B, P) { return ticket('RCE', P, 'preliminar_nd'); },
    listTickets: function (B, P) { return getOp('/api/sire/tickets', { per_ini: P, per_fin: P, book: B }); },
    excludeRvie: function (B, P) {
      return stage2({ action: 'exclude_rvie_voucher', book: 'RVIE', period: P, cod_car: voucherRef().codCar, cod_situacion: '0' });
    },
    deleteProposalVouchers: function (B, P) { return stage2({ action: 'delete_proposal_vouchers', book: B, period: P, vouchers: [voucherRef()] }); },
    deletePreliminaryVouchers: function (B, P) { return stage2({ action: 'delete_preliminary_vouchers', book: B, period: P, vouchers: [voucherRef()] }); },
    deleteNodom: function (B, P) { return stage2({ action: 'delete_nodom_vouchers', book: 'RCE', period: P, vouchers: [voucherRef()] }); },
    ticketExcluidos: function (B, P) { return ticket(B, P, 'excluidos'); },
    bulkTc: function (B, P) {
      return stage2({ action: 'bulk_tc_rvie', book: 'RVIE', period: P, mass_tc: [{
        fecEmision: field('sireHubTcFecha'), codMoneda: 'USD', mtoTipoCambio: field('sireHubTcValor').trim(), mtoCambioMonedaExt: '',
      }] });
    },
    tcSummary: function (B, P) { return stage2({ action: 'query_tc_summary_rce', book: 'RCE', period: P }); },
    fv0621Save: function (B, P) {
      return stage2({ action: 'update_fv0621_rce', book: 'RCE', period: P, fv0621_field: field('sireHubFv0621Field') || 'rcf',
        fv0621_value: parseFloat(field('sireHubFv0621Val') || '0') || 0 });
    },
    fv0621Query: function (B, P) { return stage2({ action: 'query_fv0621_rce', book: 'RCE', period: P }); },
    tusStage2: function (B, P) {
      return postOp('/api/sire/tus/upload', { book: B, period: P, upload_kind: field('sireHubTusStage2Kind') || 'propuesta_nuevos',
        correlativo: '01', txt_content: field('sireHubTusStage2Txt') });
    },
    tusStage3: function (B, P) {
      return postOp('/api/sire/tus/upload', { book: B, period: P, upload_kind: field('sireHubTusStage3Kind') || 'ajuste_sire_domiciliado',
        ple_regime: field('sireHubPleRegime') || 'G', correlativo: '01', txt_content: field('sireHubTusStage3Txt') });
    },
    listAdjustments: function (B, P) { return getOp('/api/sire/adjustments/manage', { period: P }); },
    registerAdjustment: function (B, P) {
      return postOp('/api/sire/adjustments/manage', { action: 'register_rce', period: P, sub_type: field('sireHubAdjSubType') || 'domiciliado',
        num_ajuste_posterior: field('sireHubAdjNum') || '01', num_ticket: field('sireHubAdjTicket') });
    },
    downloadAdjustment: function (B, P) {
      return downloadOp('/api/sire/adjustments/manage', { download: 1, period: P, sub_type: field('sireHubAdjSubType') || 'domiciliado', tipo_archivo: 0 });
    },
    ticketAdjustmentRvie: function (B, P) {
      return postOp('/api/sire/adjustments/manage', { action: 'request_rvie_ticket', period: P, cod_proceso: '18', cod_tipo_archivo: '0' });
    },
    inconsistencySummary: function (B, P) { return getOp('/api/sire/reports', { type: 'inconsistency_summary', book: B, period: P, tipo_resumen: 1 }); },
    ticketInconsistencias: function (B, P) { return ticket(B, P, 'inconsistencias_comprobante'); },
    ticketInconsistenciasTotales: function (B, P) { return ticket('RCE', P, 'inconsistencias_totales'); },
    casillasTxt: function (B, P) { return downloadOp('/api/sire/reports', { type: 'casillas', period: P, tipo_reporte: 1, tipo_descarga: 'txt' }); },
    casillasXls: function (B, P) { return downloadOp('/api/sire/reports', { type: 'casillas', period: P, tipo_reporte: 1, tipo_descarga: 'xls' }); },
    casillaInconsistencies: function (B, P) { return downloadOp('/api/sire/reports', { type: 'casilla_inconsistencies', period: P, tipo_descarga: 'txt' }); },
    constancia: function (B) {
      var name = field('sireHubConstanciaName').trim();
      if (!needs(name, 'Ingresa el nombre del archivo de Constancia de Recepción.')) return;
      return downloadOp('/api/sire/reports', { type: 'constancia_pdf', book: B, nom_archivo: name });
    },
    cumplimiento: function (B, P) { return downloadOp('/api/sire/reports', { type: 'cumplimiento_pdf', book: B, period: P }); },
    ticketLibro: function (B, P) { return ticket(B, P, 'libro_periodo'); },
    ticketConsolidado: function (B, P) { return ticket(B, P, 'consolidado'); },
    ticketCar: function (B, P) { return ticket(B, P, 'reporte_car'); },
    statistics: function (B, P) {
      return downloadOp('/api/sire/reports', { type: 'estadistico', book: B, period: P, tipo_reporte: field('sireHubStatType') || '1', tipo_archivo: 0 });
    },
    exporters: function (B, P) {
      var code = field('sireHubCodRegLibro').trim();
      if (!needs(code, 'Ingresa el codRegistroLibro para el reporte de exportadores DAM.')) return;
      return downloadOp('/api/sire/reports', { type: 'exportadores', period: P, cod_registro_libro: code });
    },
    ticketFile: function (B, P) {
      var num = field('sireHubDownloadTicketNum').trim();
      if (!needs(num, 'Ingresa el número de ticket a descargar.')) return;
      return downloadOp('/api/sire/tickets', { download: 1, book: B, period: P, num_ticket: num });
    },
    catalog: function () { return getOp('/api/sire/capabilities', {}); },
  };

  // -------------------------------------------------------------------------
  // Opening, stages, wiring

  function showStage(n) {
    for (var i = 1; i <= 4; i++) $('sireHubStage' + i).hidden = i !== n;
    document.querySelectorAll('#modalSireFullHub [data-hub-stage]').forEach(function (b) {
      b.classList.toggle('btn-primary', +b.dataset.hubStage === n);
    });
  }
  function openHub(book) {
    book = book === 'RVIE' ? 'RVIE' : 'RCE';
    $('sireHubBook').value = book;
    $('sireHubPeriod').value = registerPeriod(book);
    var dlg = $('modalSireFullHub');
    if (!dlg.open) dlg.showModal();
  }
  function closeHub() { var dlg = $('modalSireFullHub'); if (dlg.open) dlg.close(); }
  function run(op) {
    var fn = OPS[op];
    return fn ? fn(currentBook(), currentPeriod()) : undefined;
  }

  function wire() {
    var dlg = $('modalSireFullHub');
    if (!dlg) return;
    showStage(1);
    dlg.querySelectorAll('[data-hub-stage]').forEach(function (b) {
      b.addEventListener('click', function () { showStage(+b.dataset.hubStage); });
    });
    dlg.addEventListener('click', function (e) {
      var b = e.target.closest && e.target.closest('[data-op]');
      if (b && dlg.contains(b)) run(b.dataset.op);
    });
    $('btnSireHubClose').addEventListener('click', closeHub);
    $('btnSireHubX').addEventListener('click', closeHub);
    // The register headers' hidden openers and quick buttons.
    [['RCE', 'Rce'], ['RVIE', 'Rvie']].forEach(function (pair) {
      var book = pair[0], s = pair[1];
      var on = function (id, fn) { var b = $(id + s); if (b) b.addEventListener('click', fn); };
      on('btnSireHub', function () { openHub(book); });
      on('btnSireAccept', function () { confirmedOp('accept', book, registerPeriod(book)); });
      on('btnSireRegister', function () { confirmedOp('register', book, registerPeriod(book)); });
      on('btnSireSummary', function () {
        downloadOp('/api/sire/summary', { book: book, period: registerPeriod(book), tipo_resumen: 1, tipo_archivo: 0 });
      });
    });
  }

  window.modalSireFullHub = { open: openHub, close: closeHub, run: run };
  // The register headers are built by registers-screen.js when the page loads.
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', function () { setTimeout(wire, 0); });
  else setTimeout(wire, 0);
})();
