// Feedback dialog: a bug report or a suggestion, with the module, an
// optional screenshot pasted or chosen, and the diagnostics of the
// workspace (the active tab, the theme, the viewport).
(function () {
  'use strict';
  var App = window.QuorvaneApp, Kit = window.QuorvaneKit, $ = Kit.$;

  // The tab the workspace shows, if any.
  function activeTab() {
    var tabs = window.QuorvaneCorlix.getTabs();
    return tabs.list.filter(function (t) { return t.id === tabs.activeId; })[0] || null;
  }

  var FB_TEXTS = {
    bug: { title: 'Reportar un error', sub: 'Cuéntanos qué falló para solucionarlo cuanto antes.', sumLabel: 'Resumen del problema', sumEx: 'Ej. Error al validar comprobantes en propuesta de octubre',
      detLabel: '¿Qué ocurrió? (pasos o detalle)', detEx: 'Describe brevemente qué estabas haciendo y qué mensaje o comportamiento apareció…', send: 'Enviar reporte' },
    feedback: { title: 'Enviar feedback', sub: 'Tus ideas y sugerencias nos ayudan a mejorar Quorvane.', sumLabel: 'Asunto o idea principal', sumEx: 'Ej. Agregar filtro rápido por proveedor en Libro Diario',
      detLabel: 'Cuéntanos tu sugerencia o experiencia', detEx: 'Escribe aquí tus comentarios, mejoras deseadas o impresiones de uso…', send: 'Enviar feedback' },
  };
  var fb = { mode: 'bug', rating: 5, shot: '' };
  function setFbMode(mode) {
    fb.mode = mode === 'feedback' ? 'feedback' : 'bug';
    var t = FB_TEXTS[fb.mode];
    $('fbTitle').textContent = t.title;
    $('fbSubtitle').textContent = t.sub;
    $('fbTitleLabel').textContent = t.sumLabel;
    $('fbSummary').placeholder = t.sumEx;
    $('fbDetailLabel').textContent = t.detLabel;
    $('fbDetail').placeholder = t.detEx;
    $('btnFbSend').textContent = t.send;
    $('fbSeverityWrap').hidden = fb.mode !== 'bug';
    $('fbCategoryWrap').hidden = fb.mode !== 'feedback';
    $('fbRatingWrap').hidden = fb.mode !== 'feedback';
    document.querySelectorAll('[data-fbmode]').forEach(function (b) { b.classList.toggle('active', b.dataset.fbmode === fb.mode); });
  }
  function setRating(n) {
    fb.rating = n;
    document.querySelectorAll('#fbRating button').forEach(function (b) { b.classList.toggle('active', +b.dataset.rating === n); });
  }
  function openFeedback(mode) {
    $('feedbackMenu').hidden = true;
    setFbMode(mode);
    var t = activeTab();
    var view = t && App.getActiveCompany() ? t.route.viewId : '';
    var sel = $('fbModule');
    sel.value = sel.querySelector('option[value="' + view + '"]') ? view : 'general';
    var c = App.getActiveCompany();
    $('fbContext').textContent = c ? c.razon_social + ' (RUC ' + c.ruc + ')' : 'Espacio contable activo';
    $('fbStatus').textContent = '';
    App.openDialog($('modalFeedback'));
    $('fbSummary').focus();
  }
  function attachImage(file, fromPaste) {
    if (!file) return;
    if (!/^image\//.test(file.type || '')) { if (!fromPaste) App.showToast('Imagen no válida', 'error'); return; }
    var reader = new FileReader();
    reader.onerror = function () { if (!fromPaste) App.showToast('No se pudo leer la imagen', 'error'); };
    reader.onload = function () {
      var url = String(reader.result || '');
      var img = new Image();
      img.onerror = function () { if (!fromPaste) App.showToast('Imagen no válida', 'error'); };
      img.onload = function () {
        var w = img.naturalWidth, h = img.naturalHeight;
        if (w > 1360 || h > 1360) {
          var k = Math.min(1360 / w, 1360 / h);
          w = Math.round(w * k);
          h = Math.round(h * k);
        }
        var canvas = document.createElement('canvas');
        canvas.width = w;
        canvas.height = h;
        var ctx = canvas.getContext && canvas.getContext('2d');
        var data = url;
        if (ctx) {
          ctx.fillStyle = '#ffffff';
          ctx.fillRect(0, 0, w, h);
          ctx.drawImage(img, 0, 0, w, h);
          data = canvas.toDataURL('image/jpeg', 0.84);
        }
        fb.shot = data;
        $('fbShotImg').src = data;
        $('fbShotImg').dataset.width = String(w);
        $('fbShotImg').dataset.height = String(h);
        $('fbShotPreview').hidden = false;
      };
      img.src = url;
    };
    reader.readAsDataURL(file);
  }
  function removeShot() {
    fb.shot = '';
    $('fbShotImg').removeAttribute('src');
    $('fbShotPreview').hidden = true;
  }
  function sendFeedback() {
    var title = $('fbSummary').value.trim();
    var detail = $('fbDetail').value.trim();
    var status = $('fbStatus');
    if (!title && !detail) {
      status.textContent = 'Por favor escribe una breve descripción antes de enviar.';
      $('fbDetail').focus();
      return Promise.resolve(false);
    }
    var btn = $('btnFbSend');
    btn.disabled = true;
    btn.textContent = 'Enviando…';
    var c = App.getActiveCompany();
    var t = activeTab();
    var runtime = window.WorkspaceSyncClient.getRuntimeInfo();
    var body = {
      report_type: fb.mode,
      company_ruc: c ? c.ruc : '',
      company_name: c ? c.razon_social : '',
      module_id: $('fbModule').value,
      severity: fb.mode === 'bug' ? ($('fbSeverity').value || 'media') : '',
      category: fb.mode === 'feedback' ? ($('fbCategory').value || 'mejora') : '',
      rating: fb.mode === 'feedback' ? fb.rating : 0,
      title: title,
      description: detail || title,
      screenshot_data: fb.shot || '',
      include_diagnostics: $('fbDiagnostics').checked,
      diagnostics: {
        active_tab: t && App.getActiveCompany() ? (t.route.viewId === 'viewCorlixNewTab' ? 'Nueva pestaña' : t.route.title) : 'Empresas',
        open_tabs_count: App.getActiveCompany() ? window.QuorvaneCorlix.getTabs().list.length : 0,
        platform_mode: runtime.platform_mode || '',
        regimen: c && c.regimen ? c.regimen : '',
        ejercicio: c && c.ejercicio ? c.ejercicio : 2026,
        theme: App.currentTheme() || 'light',
        viewport: window.innerWidth + 'x' + window.innerHeight,
      },
    };
    return App.apiJSON('/api/support/reports', { method: 'POST', body: body }).then(function (r) {
      if (!r.httpOk || r.data.success !== true) {
        status.textContent = r.networkError ? 'Error al enviar el reporte.' : (r.data.error || 'No se pudo enviar. Inténtalo nuevamente.');
        return false;
      }
      $('fbSummary').value = '';
      $('fbDetail').value = '';
      removeShot();
      $('modalFeedback').close();
      App.showToast(r.data.message || (fb.mode === 'bug' ? 'Reporte de error enviado correctamente.' : '¡Gracias! Tu feedback fue enviado.'), 'success');
      return true;
    }).finally(function () {
      btn.disabled = false;
      btn.textContent = FB_TEXTS[fb.mode].send;
    });
  }
  function bindFeedback() {
    var menu = $('feedbackMenu');
    $('btnFeedbackMenu').addEventListener('click', function (e) {
      e.stopPropagation();
      menu.hidden = !menu.hidden;
      $('btnFeedbackMenu').setAttribute('aria-expanded', String(!menu.hidden));
    });
    // The sidebar's help button opens the same menu beside the footer.
    $('btnSidebarHelp').addEventListener('click', function (e) {
      e.stopPropagation();
      if (!App.getActiveCompany() || App.getCurrentView() === 'viewEmpresas') { openFeedback('feedback'); return; }
      menu.hidden = !menu.hidden;
    });
    document.addEventListener('click', function (e) { if (!menu.hidden && !menu.contains(e.target)) menu.hidden = true; });
    menu.querySelectorAll('[data-feedback]').forEach(function (b) { b.addEventListener('click', function () { openFeedback(b.dataset.feedback); }); });
    document.querySelectorAll('[data-fbmode]').forEach(function (b) { b.addEventListener('click', function () { setFbMode(b.dataset.fbmode); }); });
    document.querySelectorAll('#fbRating button').forEach(function (b) { b.addEventListener('click', function () { setRating(+b.dataset.rating); }); });
    $('btnFbAttach').addEventListener('click', function () { $('fbFile').click(); });
    $('fbFile').addEventListener('change', function () { var f = $('fbFile').files[0]; attachImage(f, false); $('fbFile').value = ''; });
    $('btnFbRemoveShot').addEventListener('click', removeShot);
    $('modalFeedback').addEventListener('paste', function (e) {
      var items = (e.clipboardData && e.clipboardData.items) || [];
      for (var i = 0; i < items.length; i++) {
        if (items[i].kind === 'file' && /^image\//.test(items[i].type)) { attachImage(items[i].getAsFile(), true); e.preventDefault(); return; }
      }
    });
    $('formFeedback').addEventListener('submit', function (e) { e.preventDefault(); sendFeedback(); });
  }

  window.QuorvaneFeedback = { open: openFeedback };
  Kit.onReady(bindFeedback);
})();
