// Onboarding: the lobby's welcome canvas (stages, quick RUC) and the coach
// that walks a first company through the company dialog step by step.
(function () {
  'use strict';
  var App = window.QuorvaneApp, Kit = window.QuorvaneKit, el = Kit.el, $ = Kit.$;

  var coach = { step: -1, timer: null, placeTimer: null };
  var STEPS = [
    { title: 'Crea tu primera empresa', text: 'Haz clic en el botón azul «Nueva empresa» para abrir el registro rápido.', button: 'Abrir formulario →',
      target: function () { return visible($('btnNuevaEmpresa')) ? $('btnNuevaEmpresa') : $('btnWelcomeStart'); },
      run: function () { App.openModalEmpresa(false); later(160, function () { showStep(1); }); } },
    { title: 'Escribe los 11 dígitos del RUC', text: 'Al completar los 11 números, Quorvane consulta SUNAT y llena la Razón Social debajo automáticamente.', button: 'Siguiente →',
      target: function () { return $('empRuc'); },
      run: function () {
        if (Kit.isRUC($('empRuc').value)) showStep(2);
        else { $('empRuc').focus(); App.showToast('Escribe los 11 dígitos del RUC para continuar', 'warning'); }
      } },
    { title: 'Continúa a la conexión SUNAT', text: 'Verifica el régimen y ejercicio contable, y pulsa aquí en «Crear empresa».', button: 'Continuar →',
      target: function () { return $('btnEmpresaSave'); }, placement: 'right',
      run: function () {
        if (Kit.isRUC($('empRuc').value) && $('empRazon').value.trim().length >= 2) App.saveEmpresa();
        else showStep(1);
      } },
    { title: 'Ingresa tu Usuario y Clave SOL', text: 'Escribe tu usuario secundario o MODDATOS (sin poner el RUC delante) y al costado tu Clave SOL.', button: 'Ver paso API SIRE →',
      target: function () { return $('empSolUser'); }, placement: 'right', run: function () { showStep(4); } },
    { title: 'Genera y pega tu Client ID y Secret', text: 'Recorre las 5 pestañas para crear tus credenciales en SUNAT, usa «Pegar» abajo y pulsa «Guardar y abrir empresa» (u «Omitir por ahora»).', button: 'Omitir por ahora →',
      target: function () { return $('empCredStepper') || $('empClientId'); }, placement: 'right',
      run: function () {
        if ($('empClientId').value.trim()) App.saveEmpresa();
        else if (!$('btnEmpresaSkip').hidden) $('btnEmpresaSkip').click();
        else { App.closeModalEmpresa(true); }
      } },
    { title: '¡Todo listo para trabajar!', text: 'Selecciona el período contable y haz clic aquí en «Obtener propuesta SUNAT» para revisar tus registros y descargar XML, PDF y CDR.', button: 'Finalizar guía ✓',
      target: function () { var b = $('btnObtenerPropuestaRce'); return visible(b) ? b : $('corlixTabStrip'); },
      run: function () { endCoach(); App.showToast('¡Guía completada! Puedes volver a abrirla desde «Tour guiado».', 'success'); } },
  ];
  function visible(n) { return !!(n && n.getClientRects().length && !n.closest('[hidden]')); }
  function later(ms, fn) { clearTimeout(coach.timer); coach.timer = setTimeout(fn, ms); }
  function coachRunning() { return coach.step >= 0; }

  function showStep(i) {
    coach.step = i;
    var s = STEPS[i];
    $('coachStep').textContent = 'Paso ' + (i + 1) + ' de ' + STEPS.length;
    var dots = $('coachDots');
    dots.textContent = '';
    STEPS.forEach(function (_, k) { dots.appendChild(el('span', { class: 'coach-dot' + (k === i ? ' on' : k < i ? ' done' : '') })); });
    $('coachTitle').textContent = s.title;
    $('coachText').textContent = s.text;
    $('btnCoachNext').textContent = s.button;
    $('btnCoachPrev').hidden = i < 1;
    var card = $('coachCard');
    // An open modal dialog makes the rest of the page inert: the card lives
    // inside it while it is open.
    var host = document.querySelector('dialog[open]:not(#alertDialog)') || document.body;
    try { if (card.matches(':popover-open')) card.hidePopover(); } catch (e) { /* no popover support */ }
    if (card.parentNode !== host) host.appendChild(card);
    if ($('coachSpot').parentNode !== host) host.appendChild($('coachSpot'));
    try { card.showPopover(); } catch (e) { card.hidden = false; }
    placeCoach();
    var t = s.target();
    if (t && t.tagName === 'INPUT' && !t.value) t.focus();
  }
  function placeCoach() {
    if (!coachRunning()) return;
    var card = $('coachCard');
    var spot = $('coachSpot');
    var s = STEPS[coach.step];
    var t = s.target();
    var cw = card.offsetWidth || 320, ch = card.offsetHeight || 180;
    var x, y;
    if (!visible(t)) {
      spot.hidden = true;
      x = window.innerWidth - cw - 12;
      y = window.innerHeight - ch - 12;
    } else {
      var r = t.getBoundingClientRect();
      spot.hidden = false;
      spot.style.left = (r.left - 4) + 'px';
      spot.style.top = (r.top - 4) + 'px';
      spot.style.width = (r.width + 8) + 'px';
      spot.style.height = (r.height + 8) + 'px';
      var dlg = t.closest('dialog');
      if (s.placement === 'right' && dlg) {
        var dr = dlg.getBoundingClientRect();
        x = dr.right + 12;
        if (x + cw > window.innerWidth - 12) x = dr.left - cw - 12;
        y = r.top;
      } else {
        x = r.left;
        y = r.bottom + 10;
        if (y + ch > window.innerHeight - 12 || s.placement === 'above') y = r.top - ch - 10;
      }
    }
    x = Math.max(12, Math.min(x, window.innerWidth - cw - 12));
    y = Math.max(12, Math.min(y, window.innerHeight - ch - 12));
    card.style.left = x + 'px';
    card.style.top = y + 'px';
  }
  function endCoach() {
    coach.step = -1;
    clearTimeout(coach.timer);
    $('coachSpot').hidden = true;
    var card = $('coachCard');
    try { card.hidePopover(); } catch (e) { /* ignored */ }
  }
  function startOnboardingTour(step) {
    if (typeof step === 'number') {
      var idx = Math.max(0, Math.min(STEPS.length - 1, step));
      later(0, function () { showStep(idx); });
      return;
    }
    var d = App.getEmpresaDialogState();
    if (d.open) { showStep(d.step === 2 ? 3 : 1); return; }
    if (App.getActiveCompany() && App.getCurrentView() !== 'viewEmpresas') { showStep(5); return; }
    var list = App.getCompanies();
    if (list.length) {
      var id = App.getSelectedCompanyId() || list[0].id;
      App.openModalEmpresa(true, id, 2).then(function (ok) { if (ok) later(120, function () { showStep(3); }); });
      return;
    }
    showStep(0);
  }
  function prevStep() {
    var i = coach.step;
    if (i <= 0) return;
    if (i === 1) { App.closeModalEmpresa(true); endCoach(); showStep(0); return; }
    if (i === 3) { App.setEmpresaStep(1); }
    showStep(i - 1);
  }

  var canvasTimer = null;
  var canvasStopped = false;
  function bindOnboarding() {
    $('btnCoachClose').addEventListener('click', endCoach);
    $('btnCoachPrev').addEventListener('click', prevStep);
    $('btnCoachNext').addEventListener('click', function () { if (coachRunning()) STEPS[coach.step].run(); });
    $('btnTourGuiado').addEventListener('click', function () { startOnboardingTour(); });
    window.addEventListener('scroll', placeCoach, true);
    window.addEventListener('resize', placeCoach);

    $('btnNuevaEmpresa').addEventListener('click', function () { if (coach.step === 0) later(160, function () { showStep(1); }); });
    $('empRazon').addEventListener('input', function () {
      if (coach.step === 1 && Kit.isRUC($('empRuc').value) && $('empRazon').value.trim().length >= 3) later(380, function () { showStep(2); });
    });
    $('empClientId').addEventListener('focus', function () { if (coach.step === 3) showStep(4); });
    window.addEventListener('quorvane:empresa-modal-step', function (e) {
      var step = e.detail && e.detail.step;
      if (!coachRunning()) return;
      if (step === 2 && (coach.step === 1 || coach.step === 2)) later(100, function () { showStep(3); });
      else if (step === 1 && (coach.step === 3 || coach.step === 4)) later(100, function () { showStep(1); });
    });
    window.addEventListener('quorvane:company-opened', function () { if (coachRunning()) later(320, function () { showStep(5); }); });
    $('modalEmpresa').addEventListener('close', function () {
      if (!coachRunning()) return;
      if (App.getActiveCompany() && App.getCurrentView() !== 'viewEmpresas') later(260, function () { showStep(5); });
      else if (coach.step >= 1 && coach.step <= 4 && App.getCurrentView() === 'viewEmpresas') {
        // Saving from step 2 opens the company right after the close.
        later(260, function () { if (App.getCurrentView() === 'viewEmpresas') endCoach(); else showStep(5); });
      }
    });

    // Welcome canvas
    var quick = $('welcomeQuickRuc');
    var stages = document.querySelectorAll('.wc-stage');
    var stage = 0;
    var stop = function () { canvasStopped = true; clearInterval(canvasTimer); };
    var fromCanvas = function (ruc) {
      stop();
      App.openModalEmpresa(false).then(function () {
        if (ruc) { $('empRuc').value = ruc; $('empRuc').dispatchEvent(new Event('input', { bubbles: true })); }
        setTimeout(function () { showStep(1); }, 80);
      });
    };
    stages.forEach(function (s) {
      s.addEventListener('click', function (e) {
        stop();
        stages.forEach(function (x) { x.classList.toggle('active', x === s); });
        if (e.target === quick) return;
      });
      s.addEventListener('mouseenter', stop);
    });
    quick.addEventListener('focus', stop);
    quick.addEventListener('input', function () {
      var d = quick.value.replace(/\D/g, '').slice(0, 11);
      if (d !== quick.value) quick.value = d;
      if (Kit.isRUC(d)) { quick.value = ''; fromCanvas(d); }
    });
    quick.addEventListener('keydown', function (e) { if (e.key === 'Enter') { e.preventDefault(); var d = quick.value; quick.value = ''; fromCanvas(d); } });
    quick.addEventListener('click', function (e) { e.stopPropagation(); });
    $('btnWelcomeQuickRuc').addEventListener('click', function (e) { e.stopPropagation(); var d = quick.value; quick.value = ''; fromCanvas(d); });
    $('btnWelcomeStart').addEventListener('click', function () { fromCanvas(''); });
    var reduced = window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
    canvasTimer = setInterval(function () {
      if (canvasStopped || reduced || !visible($('welcomeCanvas')) || App.anyDialogOpen()) return;
      stage = (stage + 1) % stages.length;
      stages.forEach(function (x, k) { x.classList.toggle('active', k === stage); });
    }, 4600);
  }

  window.QuorvaneOnboarding = {
    start: startOnboardingTour,
    end: endCoach,
    step: function () { return coach.step; },
  };
  Kit.onReady(bindOnboarding);
})();
