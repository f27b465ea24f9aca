// Reference data screens: the RUC / DNI lookup card and the good-taxpayer
// register card ("Consulta RUC / DNI y Padrones SUNAT"), and the status
// monitor of SUNAT's sites with the shortcut cards ("Accesos Directos y
// Estado de Servicios SUNAT"). Texts from the server are set as text.
(function () {
  'use strict';
  var App = window.QuorvaneApp, Kit = window.QuorvaneKit, el = Kit.el, $ = Kit.$;

  function notifyError(text) { return App.notifyError('Error', App.sentenceCase(text)); }
  function notifySuccess(text) { return App.notifySuccess('Listo', text); }
  // A failed request or an unreadable answer rejects.
  function getJSON(url, method) {
    return Kit.getJSON(url, { method: method || 'GET' }).then(function (r) {
      if (!r.readable) throw new Error(r.message || 'Error HTTP ' + r.status);
      return r;
    });
  }
  function row(label, valueId) {
    return el('div', { class: 'ref-row' }, el('span', { class: 'ref-label', text: label }), el('span', { id: valueId, class: 'ref-value' }));
  }

  // ---- lookup and register cards ----

  function buildConsulta(view) {
    if ($('consultaDocInput')) return;
    view.appendChild(el('div', { class: 'ref-head', id: 'consultaHead' },
      el('h2', { text: 'Consulta RUC / DNI y Padrones SUNAT' }),
      el('button', { type: 'button', id: 'btnActualizarPadron', class: 'btn', text: '↻ Actualizar Padrón Buenos Contribuyentes' })));
    view.appendChild(el('section', { class: 'ref-card' },
      el('h3', { text: 'Consulta de Contribuyente' }),
      el('div', { class: 'input-group' },
        el('input', { type: 'text', id: 'consultaDocInput', class: 'input', autocomplete: 'off', inputmode: 'numeric',
          placeholder: 'Ingrese número de RUC (11 dígitos) o DNI (8 dígitos)…' }),
        el('button', { type: 'button', id: 'btnEjecutarConsultaDoc', class: 'btn btn-primary', text: 'Consultar Contribuyente' })),
      el('div', { id: 'cardResultadoConsulta', class: 'ref-card ref-result', hidden: true },
        el('h3', { id: 'consultaNombre' }),
        el('div', { id: 'consultaDocLine', class: 'muted' }),
        el('span', { id: 'consultaEstado', class: 'badge' }),
        row('Condición de Domicilio:', 'consultaCondicion'),
        row('Dirección Fiscal:', 'consultaDireccion'),
        row('Departamento / Provincia / Distrito:', 'consultaUbicacion'),
        row('Actividad Económica Principal:', 'consultaActividad'),
        row('Comprobantes Autorizados:', 'consultaComprobantes'),
        row('Sistema de Emisión:', 'consultaFuente'))));
    view.appendChild(el('section', { class: 'ref-card', id: 'padronCard' },
      el('h3', { text: 'Padrón de Buenos Contribuyentes' }),
      el('div', { id: 'padronInfoStatus', class: 'muted', text: 'Registros en memoria: 0 | Sincronizable con SUNAT' }),
      el('div', { class: 'input-group' },
        el('input', { type: 'text', id: 'padronRucInput', class: 'input', autocomplete: 'off', inputmode: 'numeric',
          placeholder: 'Ingrese RUC de 11 dígitos para verificar si es Buen Contribuyente…' }),
        el('button', { type: 'button', id: 'btnVerificarEnPadron', class: 'btn', text: 'Comprobar en Padrón' })),
      el('div', { id: 'padronCheckResult' })));

    // Documents are digits: anything else typed or pasted is dropped.
    ['consultaDocInput', 'padronRucInput'].forEach(function (id) {
      $(id).addEventListener('input', function (e) {
        var digits = e.target.value.replace(/\D/g, '').slice(0, 11);
        if (digits !== e.target.value) e.target.value = digits;
      });
    });
    $('btnEjecutarConsultaDoc').addEventListener('click', consultarDocumento);
    $('consultaDocInput').addEventListener('keydown', function (e) { if (e.key === 'Enter') { e.preventDefault(); consultarDocumento(); } });
    $('btnActualizarPadron').addEventListener('click', actualizarPadron);
    $('btnVerificarEnPadron').addEventListener('click', verificarEnPadron);
  }

  // "Buenos Contribuyentes" is the register card on a screen of its own: the
  // one card (and the header button that downloads the register) moves to
  // whichever of the two views is shown, so its state is shared and its
  // ids stay unique.
  function buildBuenContrib(view) {
    if ($('padronHeadSlot')) return;
    view.appendChild(el('div', { class: 'ref-head', id: 'padronHeadSlot' }, el('h2', { text: 'Buenos Contribuyentes' })));
    view.appendChild(el('div', { id: 'padronCardSlot' }));
  }
  function placeRegisterCard(viewId) {
    var card = $('padronCard'), btn = $('btnActualizarPadron');
    if (!card || !btn || !$('padronHeadSlot')) return;
    if (viewId === 'viewBuenContrib') {
      $('padronHeadSlot').appendChild(btn);
      $('padronCardSlot').appendChild(card);
    } else if (viewId === 'viewConsultaRuc') {
      $('consultaHead').appendChild(btn);
      $('viewConsultaRuc').appendChild(card);
    }
  }

  function consultarDocumento() {
    var numero = $('consultaDocInput').value.trim();
    if (numero.length !== 8 && !Kit.isRUC(numero)) return notifyError('Ingrese un RUC de 11 dígitos o un DNI de 8 dígitos');
    return getJSON('/api/consulta/documento?numero=' + encodeURIComponent(numero)).then(function (r) {
      var d = r.data || {};
      if (!r.httpOk || d.success === false) {
        $('cardResultadoConsulta').hidden = true;
        return notifyError(d.error || 'No se pudo consultar el documento en este momento');
      }
      $('consultaNombre').textContent = d.razon_social || 'Sin nombre registrado';
      $('consultaDocLine').textContent = (d.tipo_documento || (Kit.isRUC(numero) ? 'RUC' : 'DNI')) + ': ' + (d.documento || numero);
      $('consultaEstado').textContent = d.estado || 'No verificado';
      $('consultaCondicion').textContent = d.condicion || 'No verificado';
      $('consultaDireccion').textContent = d.direccion || '—';
      $('consultaUbicacion').textContent = [d.departamento, d.provincia, d.distrito].filter(Boolean).join(' / ') || '—';
      $('consultaActividad').textContent = d.actividad_economica || '—';
      $('consultaComprobantes').textContent = d.es_agente_retencion === true ? 'Agente de Retención' : 'Estándar';
      $('consultaFuente').textContent = 'Fuente: ' + (d.fuente || 'Consulta en línea');
      $('cardResultadoConsulta').hidden = false;
      return notifySuccess('Datos del contribuyente obtenidos');
    }, function () { return notifyError('Error al consultar el documento'); });
  }

  // Another company or a sign-out: the looked-up taxpayer goes.
  function clearResults() {
    if (!$('consultaDocInput')) return;
    $('consultaDocInput').value = '';
    $('padronRucInput').value = '';
    $('cardResultadoConsulta').hidden = true;
    $('padronCheckResult').replaceChildren();
  }

  function actualizarPadron() {
    var btn = $('btnActualizarPadron');
    var label = btn.textContent;
    btn.disabled = true;
    btn.textContent = 'Sincronizando padrón SUNAT…';
    return getJSON('/api/buen-contribuyente/check?sync=1', 'POST').then(function (r) {
      var d = r.data || {};
      if (d.synced === true) {
        $('padronInfoStatus').textContent = 'Registros oficiales cargados en memoria: ' + Number(d.total_padron || 0).toLocaleString() + ' | Sincronizado con SUNAT';
        return notifySuccess('Padrón actualizado (' + d.total_padron + ' registros)');
      }
      return notifyError(d.error || 'No se pudo descargar el padrón desde SUNAT');
    }, function () { return notifyError('Error de red al descargar padrón de SUNAT'); }).finally(function () {
      btn.disabled = false;
      btn.textContent = label;
    });
  }

  function verificarEnPadron() {
    var ruc = $('padronRucInput').value.trim();
    if (!Kit.isRUC(ruc)) return notifyError('Ingrese un RUC válido de 11 dígitos');
    return getJSON('/api/buen-contribuyente/check?ruc=' + encodeURIComponent(ruc)).then(function (r) {
      var d = r.data || {};
      var yes = d.es_buen_contribuyente === true;
      var det = d.detalle && typeof d.detalle === 'object' ? d.detalle : {};
      var strong = el('strong', { text: yes ? 'SÍ ES BUEN CONTRIBUYENTE' : 'NO REGISTRADO EN EL PADRÓN DE BUENOS CONTRIBUYENTES' });
      var box = el('div', { class: 'callout ' + (yes ? 'callout-ok' : 'callout-muted') }, el('span', { class: 'callout-icon', text: yes ? '⭐' : 'ℹ' }), ' ', strong);
      if (Object.keys(det).length) {
        box.appendChild(document.createTextNode(' — ' + (det.razon_social || '') + ' (Res. ' + (det.resolucion || '') + ' desde ' + (det.fecha_vigente || '') + ')'));
      }
      $('padronCheckResult').replaceChildren(box);
      $('padronInfoStatus').textContent = 'Registros en memoria: ' + Number(d.total_padron || 0).toLocaleString();
    }, function () { return notifyError('Error al verificar RUC en padrón'); });
  }

  // ---- status monitor and shortcuts ----

  var MONITOR = ['SUNAT Operaciones en Línea', 'API SIRE (Servicios Web)', 'Facturación Electrónica (CPE)',
    'Portal Mis Declaraciones y Pagos'];
  var FIXED_SHORTCUTS = [
    ['Operaciones en Línea (SOL)', 'SUNAT Operaciones en Línea (SOL)', 'Ingreso directo con Clave SOL', 'https://e-menu.sunat.gob.pe/cl-ti-itmenu/MenuInternet.htm'],
    ['Consultas Públicas', 'Consulta RUC Oficial', 'Verificación pública de contribuyentes', 'https://e-consultaruc.sunat.gob.pe/cl-ti-itmrconsruc/FrameCriterioBusquedaWeb.jsp'],
    ['Declaraciones y Pagos', 'Declara Fácil 621 (IGV - Renta)', 'Presentación y pago mensual', 'https://www.sunat.gob.pe/declaracion/'],
    ['Detracciones y Padrones', 'Pago de Detracciones SPOT', 'Pago individual y masivo BN', 'https://e-menu.sunat.gob.pe/cl-ti-itmenu/MenuInternet.htm'],
  ];

  function shortcutCard(categoria, titulo, descripcion, url) {
    return el('a', { class: 'shortcut-card ref-card', href: url, target: '_blank', rel: 'noopener noreferrer' },
      el('span', { class: 'pill pill-muted', text: categoria }),
      el('strong', { class: 'shortcut-title', text: titulo }),
      el('span', { class: 'shortcut-desc', text: descripcion }),
      el('span', { class: 'shortcut-ext', 'aria-hidden': 'true', text: '↗' }));
  }

  function buildShortcuts(view) {
    if ($('shortcutsGrid')) return;
    // Nothing was measured yet: no state and no latency to show.
    var cards = MONITOR.map(function (name, i) {
      return el('div', { class: 'ref-card monitor-card' }, el('strong', { text: name }),
        el('span', { id: 'sunatPill' + i, class: 'pill pill-muted', text: 'Sin verificar' }),
        el('span', { id: 'sunatLat' + i, class: 'muted', text: '—' }));
    });
    view.appendChild(el('div', { class: 'ref-head' }, el('h2', { text: 'Accesos Directos y Estado de Servicios SUNAT' })));
    view.appendChild(el('section', { class: 'ref-card' },
      el('div', { class: 'ref-head' }, el('h3', { text: 'Monitor de Servicios SUNAT en Tiempo Real' }),
        el('button', { type: 'button', id: 'btnRefrescarEstadoSunat', class: 'btn', text: 'Verificar Latencia de Servicios' })),
      el('div', { id: 'sunatMonitor', class: 'grid-4' }, cards)));
    view.appendChild(el('section', { class: 'ref-card' }, el('h3', { text: 'Accesos Rápidos a Trámites Frecuentes' }),
      el('div', { id: 'shortcutsGrid', class: 'grid-4' }, FIXED_SHORTCUTS.map(function (s) { return shortcutCard(s[0], s[1], s[2], s[3]); }))));
    $('btnRefrescarEstadoSunat').addEventListener('click', verificarLatencia);
  }

  function verificarLatencia() {
    var btn = $('btnRefrescarEstadoSunat');
    var label = btn.textContent;
    btn.disabled = true;
    btn.textContent = 'Midiendo latencia…';
    return getJSON('/api/sunat/status-check').then(function (r) {
      if (Array.isArray(r.data)) {
        r.data.slice(0, 4).forEach(function (s, i) {
          var pill = $('sunatPill' + i);
          // A site that gave no answer at all is not answering; one that
          // answered with a failure (5xx) is unstable.
          pill.textContent = s.online === true ? 'Operativo' : Number(s.status_code) > 0 ? 'Inestable' : 'Sin respuesta';
          pill.className = 'pill ' + (s.online === true ? 'pill-ok' : 'pill-bad');
          $('sunatLat' + i).textContent = s.latencia_ms + ' ms';
        });
      }
      return notifySuccess('Latencia de servicios SUNAT verificada en vivo');
    }, function () { return notifyError('Error al verificar latencia de SUNAT'); }).finally(function () {
      btn.disabled = false;
      btn.textContent = label;
    });
  }

  var shortcutsAsked = false;
  function loadShortcuts() {
    if (shortcutsAsked) return;
    shortcutsAsked = true;
    App.apiFetch('/api/sunat/shortcuts', { noCache: true }).then(function (res) {
      return res.ok ? res.json() : [];
    }).then(function (list) {
      if (!Array.isArray(list) || !list.length) return;
      var cards = list.filter(function (s) { return s && /^https:\/\//i.test(String(s.url || '')); }).map(function (s) {
        return shortcutCard(String(s.categoria || ''), String(s.titulo || ''), String(s.descripcion || ''), String(s.url));
      });
      var grid = $('shortcutsGrid');
      if (grid) grid.replaceChildren.apply(grid, cards);
    }).catch(function () { /* the fixed cards stay */ });
  }

  function start() {
    var builders = { viewConsultaRuc: buildConsulta, viewBuenContrib: buildBuenContrib, viewSunatShortcuts: buildShortcuts };
    Object.keys(builders).forEach(function (id) {
      var view = $(id);
      if (!view) return;
      builders[id](view);
    });
    window.addEventListener('quorvane:view-changed', function (e) { placeRegisterCard(e.detail && e.detail.viewId); });
    window.addEventListener('quorvane:company-screens-cleared', clearResults);
    if (window.__quorvaneSession) loadShortcuts();
    else window.addEventListener('quorvane:session-changed', loadShortcuts, { once: true });
  }

  window.QuorvaneRefData = { consultarDocumento: consultarDocumento, actualizarPadron: actualizarPadron,
    verificarEnPadron: verificarEnPadron, verificarLatencia: verificarLatencia, loadShortcuts: loadShortcuts };

  // The views are in the markup already: built now, before the shell marks
  // the empty ones as unavailable.
  start();
})();
