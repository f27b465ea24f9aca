// Company dialogs of the lobby: the company's data and SUNAT credentials
// in two steps (create, edit, look up the RUC at SUNAT), and a new
// accounting year of a company. The shell reaches them through
// QuorvaneCompanyDialog and hands them on as QuorvaneApp members.
(function () {
  'use strict';
  var App = window.QuorvaneApp, Kit = window.QuorvaneKit, el = Kit.el, $ = Kit.$, apiJSON = Kit.apiJSON;

  var dlgEmp = { id: 0, step: 1, changed: false, saving: false, isNew: true, lookupBusy: false, lastLookup: '' };

  function yearOptions(select, taken) {
    select.textContent = '';
    for (var y = 2027; y >= 2020; y--) {
      var isTaken = taken && taken.indexOf(y) >= 0;
      select.appendChild(el('option', { value: y, text: y + (isTaken ? ' (Ya creado)' : ''), disabled: isTaken }));
    }
  }

  function setEmpresaStep(step) {
    dlgEmp.step = step;
    $('empresaStep1').hidden = step !== 1;
    $('empresaStep2').hidden = step !== 2;
    document.querySelectorAll('#empresaSteps .step-tab').forEach(function (b) { b.classList.toggle('active', +b.dataset.step === step); });
    if (!dlgEmp.isNew || dlgEmp.id) $('modalEmpresaTitle').textContent = dlgEmp.created ? 'Conectar con SUNAT y Validaciones' : (step === 1 ? 'Editar empresa' : 'Configurar conexión SUNAT');
    $('btnEmpresaSave').textContent = step === 1 && !dlgEmp.id ? 'Crear empresa' : (step === 2 ? 'Guardar y abrir empresa' : 'Guardar cambios');
    Kit.emit('empresa-modal-step', { step: step });
  }

  function resetEmpresaForm() {
    ['empRuc', 'empRazon', 'empDireccion', 'empEstado', 'empCondicion', 'empActividad', 'empWhatsapp', 'empSolUser', 'empSolPass', 'empClientId', 'empClientSecret', 'empCpeClientId', 'empCpeSecret'].forEach(function (id) {
      $(id).value = '';
    });
    ['empSolPass', 'empClientSecret', 'empCpeSecret'].forEach(function (id) { $(id).type = 'password'; $(id).placeholder = ''; });
    $('empRegimen').value = 'RMT';
    $('empBeneficios').value = 'NINGUNO';
    $('empPlan').value = 'PCGE_2026';
    yearOptions($('empEjercicio'));
    $('empEjercicio').value = String(new Date().getFullYear());
    if (!$('empEjercicio').value) $('empEjercicio').value = '2026';
    $('empMore').open = false;
    $('empCpeFold').open = false;
    $('empLookupBanner').hidden = true;
    $('empresaBanner').hidden = true;
    $('btnEmpresaSkip').hidden = true;
    dlgEmp.lastLookup = '';
    dlgEmp.created = false;
  }

  function openModalEmpresa(edit, id, step) {
    var dlg = $('modalEmpresa');
    resetEmpresaForm();
    dlgEmp.changed = false;
    dlgEmp.saving = false;
    if (!edit) {
      dlgEmp.id = 0;
      dlgEmp.isNew = true;
      $('modalEmpresaTitle').textContent = 'Nueva empresa';
      $('empresaSteps').hidden = true;
      setEmpresaStep(1);
      App.openDialog(dlg);
      setTimeout(function () { $('empRuc').focus(); }, 30);
      return Promise.resolve(true);
    }
    return apiJSON('/api/companies?id=' + encodeURIComponent(id), { noCache: true }).then(function (r) {
      if (!r.ok || !r.data.empresa) { App.notifyError('Error al Cargar Datos', r.data.error || 'No se pudieron leer los datos'); return false; }
      var e = r.data.empresa;
      dlgEmp.id = e.id;
      dlgEmp.isNew = false;
      $('empRuc').value = e.ruc || '';
      $('empRazon').value = e.razon_social || '';
      $('empSolUser').value = e.usuario_sol || '';
      $('empClientId').value = e.client_id || '';
      $('empCpeClientId').value = e.cpe_client_id || '';
      $('empRegimen').value = e.regimen || 'RMT';
      $('empBeneficios').value = e.regimen_beneficios || 'NINGUNO';
      $('empPlan').value = e.plan_contable || 'PCGE_2026';
      if (e.ejercicio) $('empEjercicio').value = String(e.ejercicio);
      $('empWhatsapp').value = e.whatsapp || '';
      if (e.usuario_sol) $('empSolPass').placeholder = '•••••••••••• (dejar vacío para conservar)';
      if (e.client_id) $('empClientSecret').placeholder = '•••••••••••••••• (dejar vacío para conservar)';
      if (e.cpe_client_id) { $('empCpeSecret').placeholder = '•••••••••••••••• (dejar vacío para conservar)'; $('empCpeFold').open = true; }
      $('empresaSteps').hidden = false;
      setEmpresaStep(step === 2 ? 2 : 1);
      App.openDialog(dlg);
      if (Kit.isRUC(e.ruc)) lookupRucForModal(false);
      return true;
    });
  }

  function closeModalEmpresa(force) {
    var dlg = $('modalEmpresa');
    if (!dlg.open) return Promise.resolve(true);
    if (dlgEmp.saving) return Promise.resolve(false);
    if (dlgEmp.changed && !force) {
      return App.notifyConfirm('Cambios sin guardar', 'Tienes cambios sin guardar en esta empresa. ¿Deseas descartarlos?', 'Descartar cambios', true).then(function (ok) {
        if (ok) { dlgEmp.changed = false; dlg.close(); }
        return ok;
      });
    }
    dlg.close();
    return Promise.resolve(true);
  }

  function lookupRucForModal(forced) {
    var ruc = $('empRuc').value.replace(/\D/g, '');
    var banner = $('empLookupBanner');
    if (!Kit.isRUC(ruc)) {
      if (forced) { banner.hidden = false; banner.className = 'lookup-banner warn'; banner.textContent = 'Ingrese los 11 dígitos numéricos del RUC para consultar en SUNAT.'; }
      return Promise.resolve();
    }
    if (dlgEmp.lookupBusy) return Promise.resolve();
    if (!forced && dlgEmp.lastLookup === ruc) return Promise.resolve();
    dlgEmp.lookupBusy = true;
    dlgEmp.lastLookup = ruc;
    $('btnEmpLookup').disabled = true;
    banner.hidden = false;
    banner.className = 'lookup-banner';
    banner.textContent = 'Consultando RUC ' + ruc + ' en SUNAT…';
    return apiJSON('/api/consulta/documento?numero=' + encodeURIComponent(ruc)).then(function (r) {
      if (!r.ok) {
        banner.className = 'lookup-banner warn';
        banner.textContent = App.sentenceCase(r.networkError ? (r.message || 'Error al consultar RUC') : (r.data.error || 'No se pudo consultar el RUC'));
        return;
      }
      var d = r.data;
      var text = function (v) { return String(v === undefined || v === null ? '' : v).trim(); };
      if (text(d.razon_social)) $('empRazon').value = text(d.razon_social);
      var addr = [d.direccion, d.distrito, d.provincia, d.departamento].map(text).filter(function (p) { return p && p !== '-'; }).join(' - ');
      $('empDireccion').value = addr;
      var estado = text(d.estado).toUpperCase() || 'ACTIVO', cond = text(d.condicion).toUpperCase() || 'HABIDO';
      $('empEstado').value = estado;
      $('empCondicion').value = cond;
      if (text(d.actividad_economica)) $('empActividad').value = text(d.actividad_economica);
      if (!$('empRegimen').value) $('empRegimen').value = 'RMT';
      banner.className = 'lookup-banner ok';
      banner.textContent = '✓ Datos obtenidos automáticamente de SUNAT (' + estado + ' · ' + cond + ')';
      $('empRazon').dispatchEvent(new Event('input', { bubbles: true }));
      $('empActividad').dispatchEvent(new Event('input', { bubbles: true }));
    }).finally(function () { dlgEmp.lookupBusy = false; $('btnEmpLookup').disabled = false; });
  }

  function empresaBody() {
    return {
      id: dlgEmp.id || 0,
      ruc: $('empRuc').value.trim(),
      razon_social: $('empRazon').value.trim(),
      usuario_sol: $('empSolUser').value.trim(),
      clave_sol: $('empSolPass').value,
      client_id: $('empClientId').value.trim(),
      client_secret: $('empClientSecret').value,
      cpe_client_id: $('empCpeClientId').value.trim(),
      cpe_client_secret: $('empCpeSecret').value,
      regimen: $('empRegimen').value || 'RMT',
      regimen_beneficios: $('empBeneficios').value || 'NINGUNO',
      plan_contable: $('empPlan').value || 'PCGE_2026',
      ejercicio: parseInt($('empEjercicio').value, 10) || new Date().getFullYear(),
      whatsapp: $('empWhatsapp').value.trim(),
    };
  }

  function saveEmpresa() {
    if (dlgEmp.saving) return Promise.resolve(false);
    var body = empresaBody();
    if (!Kit.isRUC(body.ruc)) {
      setEmpresaStep(1);
      return App.notifyWarning('RUC Inválido', 'Ingrese un número de RUC válido de 11 dígitos.').then(function () { $('empRuc').focus(); return false; });
    }
    if (!body.razon_social) {
      setEmpresaStep(1);
      return App.notifyWarning('Razón Social Requerida', 'Ingrese o consulte el nombre o razón social de la empresa.').then(function () { $('empRazon').focus(); return false; });
    }
    var fromStep = dlgEmp.step;
    var wasNew = !dlgEmp.id;
    dlgEmp.saving = true;
    $('btnEmpresaSave').disabled = true;
    return apiJSON('/api/companies', { method: 'POST', body: body }).then(function (r) {
      dlgEmp.saving = false;
      $('btnEmpresaSave').disabled = false;
      // A session ended elsewhere: the shell asks for a sign-in over this
      // dialog, which keeps what was typed for the save after it.
      if (r.data.code === 'SESSION_ENDED_ELSEWHERE') return false;
      if (!r.ok) { App.notifyError('Error al Guardar', r.data.error || 'No se pudo guardar la empresa'); return false; }
      var id = r.data.id;
      dlgEmp.changed = false;
      App.setSelectedCompanyId(id, true);
      return App.loadCompanies(false).then(function () {
        App.setSelectedCompanyId(id);
        if (wasNew && fromStep === 1) {
          dlgEmp.id = id;
          dlgEmp.created = true;
          $('empresaSteps').hidden = false;
          var banner = $('empresaBanner');
          banner.hidden = false;
          banner.textContent = '¡' + body.razon_social + ' creada con éxito! (' + (body.plan_contable === 'PCGE_2019' ? 'PCGE 2019' : 'Nuevo PCGE 2026') + ' · Ejercicio ' + body.ejercicio + ')';
          $('btnEmpresaSkip').hidden = false;
          setEmpresaStep(2);
          $('modalEmpresaTitle').textContent = 'Conectar con SUNAT y Validaciones';
          $('empSolUser').focus();
          return true;
        }
        if (fromStep === 2) {
          $('modalEmpresa').close();
          App.selectCompany(id, body.ejercicio);
          return true;
        }
        $('modalEmpresa').close();
        App.notifySuccess('Empresa Actualizada', r.data.message || 'Empresa guardada de forma segura');
        return true;
      });
    });
  }

  function skipEmpresa() {
    var id = dlgEmp.id;
    dlgEmp.changed = false;
    $('modalEmpresa').close();
    if (id) App.selectCompany(id, parseInt($('empEjercicio').value, 10) || 0);
  }

  function bindEmpresaDialog() {
    var dlg = $('modalEmpresa');
    $('formEmpresa').addEventListener('submit', function (e) { e.preventDefault(); saveEmpresa(); });
    $('formEmpresa').addEventListener('input', function () { dlgEmp.changed = true; App.refreshTitle(); });
    $('btnCloseEmpresa').addEventListener('click', function () { closeModalEmpresa(false); });
    $('btnEmpresaCancel').addEventListener('click', function () { closeModalEmpresa(false); });
    $('btnEmpresaSkip').addEventListener('click', skipEmpresa);
    dlg.addEventListener('cancel', function (e) { e.preventDefault(); closeModalEmpresa(false); });
    document.querySelectorAll('#empresaSteps .step-tab').forEach(function (b) {
      b.addEventListener('click', function () { setEmpresaStep(+b.dataset.step); });
    });
    var ruc = $('empRuc');
    ruc.addEventListener('input', function () {
      var digits = ruc.value.replace(/\D/g, '').slice(0, 11);
      if (digits !== ruc.value) ruc.value = digits;
      if (digits.length < 11) { dlgEmp.lastLookup = ''; $('empLookupBanner').hidden = true; }
      if (Kit.isRUC(digits) && (!dlgEmp.id || !$('empRazon').value.trim())) lookupRucForModal(false);
    });
    ruc.addEventListener('keydown', function (e) { if (e.key === 'Enter') { e.preventDefault(); lookupRucForModal(true); } });
    $('btnEmpLookup').addEventListener('click', function () { lookupRucForModal(true); });
    $('empSolUser').addEventListener('blur', function () {
      var u = $('empSolUser').value.trim(), r = $('empRuc').value.trim();
      if (Kit.isRUC(r) && u.indexOf(r) === 0 && u.length > 11) {
        $('empSolUser').value = u.slice(11).trim();
        App.showToast('Quitamos el RUC inicial automáticamente de tu Usuario SOL', 'info');
      }
    });
    ['empClientId', 'empClientSecret'].forEach(function (id) {
      $(id).addEventListener('blur', function () { $(id).value = $(id).value.trim(); });
    });
    document.querySelectorAll('[data-reveal]').forEach(function (b) {
      b.addEventListener('click', function () {
        var f = $(b.dataset.reveal);
        f.type = f.type === 'password' ? 'text' : 'password';
        b.textContent = f.type === 'password' ? 'Ver' : 'Ocultar';
      });
    });
    document.querySelectorAll('[data-paste]').forEach(function (b) {
      b.addEventListener('click', function () {
        var f = $(b.dataset.paste);
        if (!navigator.clipboard || !navigator.clipboard.readText) { App.showToast('Pega el valor con Ctrl + V', 'info'); f.focus(); return; }
        navigator.clipboard.readText().then(function (t) {
          t = String(t || '').replace(/\s+/g, '');
          if (!t) { App.showToast('El portapapeles está vacío', 'warning'); return; }
          f.value = t;
          dlgEmp.changed = true;
        }, function () { App.showToast('Pega el valor con Ctrl + V', 'info'); f.focus(); });
      });
    });
    $('btnEmpresaHelp').addEventListener('click', function () {
      if (window.QuorvaneCorlix) window.QuorvaneCorlix.startOnboardingTour(dlgEmp.step === 2 ? 3 : 1);
    });
  }

  // ---------------------------------------------------------------------
  // Accounting year dialog

  var exerciseCompany = null;
  function openExerciseDialog(c) {
    exerciseCompany = c;
    var taken = (c.ejercicios || []).map(function (e) { return e.ejercicio; });
    var sel = $('ejercicioYear');
    yearOptions(sel, taken);
    var free = null;
    for (var y = 2027; y >= 2020; y--) if (taken.indexOf(y) < 0) { free = y; break; }
    sel.value = String(free || 2025);
    $('ejercicioPlan').value = (free || 2025) <= 2025 ? 'PCGE_2019' : 'PCGE_2026';
    $('ejercicioCompany').textContent = c.razon_social + ' · RUC ' + c.ruc;
    App.openDialog($('modalAgregarEjercicio'));
  }
  function bindExerciseDialog() {
    $('ejercicioYear').addEventListener('change', function () {
      $('ejercicioPlan').value = (+$('ejercicioYear').value) <= 2025 ? 'PCGE_2019' : 'PCGE_2026';
    });
    $('formEjercicio').addEventListener('submit', function (e) {
      e.preventDefault();
      var c = exerciseCompany;
      if (!c) return;
      apiJSON('/api/companies/exercises', { method: 'POST', body: { company_id: c.id, ejercicio: +$('ejercicioYear').value, plan_contable: $('ejercicioPlan').value } }).then(function (r) {
        if (!r.ok) { App.notifyError('Error al crear ejercicio', r.data.error || 'No se pudo agregar el ejercicio contable'); return; }
        $('modalAgregarEjercicio').close();
        App.loadCompanies(false);
        App.notifySuccess('Ejercicio contable creado', r.data.message || '');
      });
    });
  }

  window.QuorvaneCompanyDialog = {
    open: openModalEmpresa,
    close: closeModalEmpresa,
    save: saveEmpresa,
    skip: skipEmpresa,
    setStep: setEmpresaStep,
    state: function () { return { open: $('modalEmpresa').open, step: dlgEmp.step, id: dlgEmp.id }; },
    hasChanges: function () { return $('modalEmpresa').open && dlgEmp.changed; },
    // A sign-out drops what the dialog holds without asking.
    discard: function () { if ($('modalEmpresa').open) { dlgEmp.changed = false; $('modalEmpresa').close(); } },
    openExercise: openExerciseDialog,
  };

  function wire() {
    bindEmpresaDialog();
    bindExerciseDialog();
  }
  Kit.onReady(wire);
})();
