// Screen "Guías GRE" (viewGre): the active company's electronic dispatch
// guides, issued or received, over a range of issue dates, searched in
// SUNAT's guide API; each guide's XML is shown in the file viewer or saved.
// Nothing is stored: the list lives in memory until the company changes.
(function () {
  'use strict';
  var App = window.QuorvaneApp, Kit = window.QuorvaneKit, el = Kit.el, $ = Kit.$, text = Kit.text;

  var state = { guias: [], searching: false, seq: 0, xmlSeq: 0 };

  var isoDay = Kit.localDay, readAnswer = Kit.readAnswer, accepted = Kit.accepted, answerError = Kit.answerError;
  function company() { return App.getActiveCompany(); }
  function contextNow() {
    var c = company();
    return { epoch: App.getContextEpoch(), version: App.getContextVersion(), ruc: c ? text(c.ruc) : '' };
  }
  function sameContext(ctx) {
    var now = contextNow();
    return now.epoch === ctx.epoch && now.version === ctx.version && now.ruc === ctx.ruc;
  }

  function writeCompanyLine() {
    var c = company();
    $('greCompanyLine').textContent = c
      ? 'Empresa: ' + text(c.ruc) + ' · ' + (text(c.razon_social) || 'Empresa activa') + ' · Consulta directa en la API GRE de SUNAT'
      : 'Selecciona una empresa con credenciales API SUNAT';
  }

  // The month so far, unless the user chose a range already.
  function defaultRange() {
    if ($('greFechaInicio').value && $('greFechaFin').value) return;
    var now = new Date();
    $('greFechaInicio').value = isoDay(new Date(now.getFullYear(), now.getMonth(), 1));
    $('greFechaFin').value = isoDay(now);
  }

  function weight(g) {
    var n = Number(g.peso_bruto_total);
    if (!isFinite(n) || n === 0) return '';
    return n.toLocaleString('es-PE', { maximumFractionDigits: 3 }) + (g.unidad_medida_peso ? ' ' + g.unidad_medida_peso : '');
  }
  function twoLines(main, sub) {
    return el('div', {}, el('div', { text: text(main) || '—' }), text(sub) ? el('div', { class: 'muted small', text: text(sub) }) : null);
  }

  function render() {
    var body = $('greBody');
    body.textContent = '';
    $('greSummary').textContent = state.guias.length + (state.guias.length === 1 ? ' guía' : ' guías');
    if (!state.guias.length) {
      body.appendChild(el('tr', { class: 'empty-row' }, el('td', { colspan: '10' },
        'Elige el tipo de consulta y el rango de emisión y haz clic en ', el('b', { text: 'Buscar en SUNAT' }), ' para listar tus guías de remisión.')));
      return;
    }
    var frag = document.createDocumentFragment();
    state.guias.forEach(function (g) {
      frag.appendChild(el('tr', { dataset: { codigo: text(g.gre_codigo) } },
        el('td', { class: 'nowrap', text: text(g.fec_emision) }),
        el('td', {}, el('b', { text: text(g.num_serie) + '-' + text(g.num_cpe) })),
        el('td', { text: text(g.tipo_guia_desc) }),
        el('td', {}, twoLines(g.razon_social_emisor, g.ruc_emisor)),
        el('td', {}, twoLines(g.nombre_destinatario, g.ruc_destinatario)),
        el('td', { text: text(g.motivo_traslado) }),
        el('td', { class: 'nowrap', text: text(g.fec_inicio_traslado) }),
        el('td', { class: 'num', text: weight(g) }),
        el('td', { text: text(g.estado_cpe) }),
        el('td', { class: 'nowrap' },
          el('button', { type: 'button', class: 'btn btn-sm', text: 'Ver XML', onclick: function () { viewXML(g); } }),
          ' ',
          el('button', { type: 'button', class: 'btn btn-sm btn-ghost', text: 'Guardar', onclick: function () { saveXML(g); } }))));
    });
    body.appendChild(frag);
  }

  function showWarnings(list) {
    var box = $('greWarnings');
    box.textContent = (list || []).map(function (w) { return '• ' + w; }).join('\n');
    box.hidden = !(list && list.length);
  }

  function search() {
    if (!company()) return App.notifyWarning('Empresa requerida', 'Selecciona una empresa activa antes de consultar guías de remisión.');
    var ini = $('greFechaInicio').value, fin = $('greFechaFin').value;
    if (!ini || !fin) return App.notifyWarning('Rango incompleto', 'Selecciona fecha inicial y fecha final.');
    var ctx = contextNow();
    var token = ++state.seq;
    var btn = $('btnGreBuscar');
    state.searching = true;
    btn.disabled = true;
    btn.textContent = 'Consultando SUNAT…';
    showWarnings([]);
    var body = { modo: $('greModo').value, fecha_inicio_str: ini, fecha_fin_str: fin };
    return Kit.sendJSON('/api/gre/search', body).then(function (r) {
      if (token !== state.seq || !sameContext(ctx)) return;
      if (!accepted(r)) {
        // The last list belongs to other dates: it does not stay under these.
        state.guias = [];
        render();
        return App.notifyError('Error consultando guías GRE', answerError(r, 'No se pudo consultar las guías en SUNAT'));
      }
      state.guias = (r.data.guias || []).filter(function (g) { return g && text(g.gre_codigo); });
      showWarnings(r.data.warnings || []);
      render();
      if (!state.guias.length) App.showToast('No se encontraron guías en el rango consultado.', 'info');
      else App.showToast('Se encontraron ' + state.guias.length + ' guía(s) de remisión.', 'success');
    }).finally(function () {
      if (token !== state.seq) return;
      state.searching = false;
      btn.disabled = false;
      btn.textContent = 'Buscar en SUNAT';
    });
  }

  function xmlURL(g) { return '/api/gre/download-xml?codigo=' + encodeURIComponent(text(g.gre_codigo)); }

  // The guide as the list row tells it, beside the XML SUNAT sent.
  function guideCard(g) {
    var f = function (label, value) {
      return text(value).trim() ? el('div', { class: 'fv-field' }, el('span', { class: 'fv-label', text: label }), el('span', { class: 'fv-value', text: text(value) })) : null;
    };
    var docs = (g.docs_relacionados || []).map(function (d) { return [text(d.tipo_documento), text(d.ruc), text(d.serie) + '-' + text(d.numero)].filter(Boolean).join(' · '); });
    return el('div', { class: 'fv-doc' },
      el('div', { class: 'fv-head' },
        el('div', { class: 'fv-party' }, el('span', { class: 'fv-label', text: 'EMISOR' }), el('strong', { text: text(g.razon_social_emisor) || '—' }),
          el('div', { class: 'fv-sub', text: 'RUC: ' + text(g.ruc_emisor) })),
        el('div', { class: 'fv-docbox' },
          el('div', { class: 'fv-doctype', text: (text(g.tipo_guia_desc) || 'Guía de remisión').toUpperCase() }),
          el('div', { class: 'fv-docnum', text: text(g.num_serie) + '-' + text(g.num_cpe) }),
          el('div', { class: 'fv-sub', text: 'Código SUNAT: ' + text(g.cod_cpe) }))),
      el('div', { class: 'fv-facts' },
        f('Fecha de emisión', g.fec_emision), f('Inicio de traslado', g.fec_inicio_traslado), f('Estado', g.estado_cpe),
        f('Motivo', g.motivo_traslado), f('Modalidad', g.modalidad_traslado), f('Peso bruto', weight(g)),
        f('Punto de partida', g.punto_partida), f('Punto de llegada', g.punto_llegada), f('Placa', g.placa_vehiculo)),
      el('section', { class: 'fv-section' }, el('h4', { class: 'fv-section-title', text: 'DESTINATARIO' }),
        el('div', { class: 'fv-party' }, el('strong', { text: text(g.nombre_destinatario) || '—' }),
          text(g.ruc_destinatario) ? el('div', { class: 'fv-sub', text: 'RUC / Doc.: ' + text(g.ruc_destinatario) }) : null)),
      docs.length ? el('section', { class: 'fv-section' }, el('h4', { class: 'fv-section-title', text: 'DOCUMENTOS RELACIONADOS' }),
        docs.reduce(function (ul, d) { ul.appendChild(el('li', { text: d })); return ul; }, el('ul', { class: 'fv-list' }))) : null);
  }

  function fetchXML(g) {
    return App.apiFetch(xmlURL(g), { noCache: true }).then(function (res) {
      if (res.ok) return res.text().then(function (t) { return { ok: true, xml: t, disposition: res.headers.get('Content-Disposition') || '' }; });
      return readAnswer(res).then(function (r) { return { ok: false, error: answerError(r, 'No se pudo descargar el XML de la guía') }; });
    }, function () { return { ok: false, error: 'No se pudo conectar con el servidor' }; });
  }

  function viewXML(g) {
    var ctx = contextNow();
    var token = ++state.xmlSeq;
    return fetchXML(g).then(function (r) {
      if (token !== state.xmlSeq || !sameContext(ctx)) return;
      if (!r.ok) return App.notifyError('Error descargando XML GRE', r.error);
      window.QuorvaneFileViewer.openXMLText('Guía de remisión · ' + text(g.num_serie) + '-' + text(g.num_cpe), r.xml, guideCard(g));
    });
  }

  function saveXML(g) {
    var ctx = contextNow();
    return fetchXML(g).then(function (r) {
      if (!sameContext(ctx)) return;
      if (!r.ok) return App.notifyError('Error descargando XML GRE', r.error);
      var name = Kit.dispositionName(r.disposition, text(g.gre_codigo) + '.xml');
      Kit.downloadText(r.xml, name, 'application/xml');
      App.showToast('XML guardado: ' + name, 'success');
    });
  }

  function reset() {
    state.seq++;
    state.xmlSeq++;
    state.guias = [];
    state.searching = false;
    $('btnGreBuscar').disabled = false;
    $('btnGreBuscar').textContent = 'Buscar en SUNAT';
    showWarnings([]);
    writeCompanyLine();
    render();
  }

  // The screen's markup, built once while the scripts load, before any
  // script's start looks up its elements.
  function buildView() {
    Kit.fill($('viewGre'),
      el('div', { class: 'module-head' },
        el('h1', { class: 'module-title', text: 'Guías de Remisión Electrónicas (GRE)' }),
        el('p', { class: 'muted', id: 'greCompanyLine', text: 'Selecciona una empresa con credenciales API SUNAT' })),
      el('div', { class: 'rxh-controls' },
        el('div', null,
          el('label', { class: 'field-label', for: 'greModo', text: 'Consulta' }),
          el('select', { id: 'greModo', class: 'input' },
            el('option', { value: 'RECIBIDAS', text: 'Recibidas (de terceros)' }),
            el('option', { value: 'EMITIDAS', text: 'Emitidas (por la empresa)' }),
            el('option', { value: 'AMBOS', text: 'Emitidas y recibidas' }))),
        el('div', null,
          el('label', { class: 'field-label', for: 'greFechaInicio', text: 'Rango de emisión' }),
          el('div', { class: 'input-group' },
            el('input', { type: 'date', id: 'greFechaInicio', class: 'input', 'aria-label': 'Fecha inicial' }),
            el('input', { type: 'date', id: 'greFechaFin', class: 'input', 'aria-label': 'Fecha final' }))),
        el('div', { class: 'rxh-actions' },
          el('button', { type: 'button', id: 'btnGreBuscar', class: 'btn btn-primary', text: 'Buscar en SUNAT' }))),
      el('div', { id: 'greWarnings', class: 'notice rxh-warnings', hidden: true }),
      el('div', { class: 'module-bar rxh-bar' }, el('span', { id: 'greSummary', class: 'table-count', text: '0 guías' })),
      el('div', { class: 'table-wrap' },
        el('table', { class: 'data-table gre-table' },
          el('thead', null,
            el('tr', null,
              el('th', { text: 'Emisión' }),
              el('th', { text: 'Guía' }),
              el('th', { text: 'Tipo' }),
              el('th', { text: 'Emisor' }),
              el('th', { text: 'Destinatario' }),
              el('th', { text: 'Motivo' }),
              el('th', { text: 'Inicio traslado' }),
              el('th', { class: 'num', text: 'Peso' }),
              el('th', { text: 'Estado' }),
              el('th', { text: 'XML' }))),
          el('tbody', { id: 'greBody' }))));
  }

  function start() {
    defaultRange();
    writeCompanyLine();
    render();
    $('btnGreBuscar').addEventListener('click', search);
    $('greModo').addEventListener('change', function () { state.guias = []; showWarnings([]); render(); });
    window.addEventListener('quorvane:view-changed', function (e) {
      if (e.detail && e.detail.viewId === 'viewGre') { defaultRange(); writeCompanyLine(); }
    });
    window.addEventListener('quorvane:company-opened', reset);
    window.addEventListener('quorvane:workspace-reset', reset);
  }

  window.QuorvaneGre = { search: search, reset: reset };

  buildView();
  Kit.onReady(start);
})();
