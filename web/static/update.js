// Update notice of the top bar: the state of the updater, polled every
// minute once the shell knows the running version, the manual check and
// the install that restarts the application.
(function () {
  'use strict';
  var App = window.QuorvaneApp, Kit = window.QuorvaneKit, $ = Kit.$;

  var updateTimer = null;
  var dismissedUpdateSequence = 0;  // in memory only: a reload forgets it

  // " (2.0.15 → 2.0.16)", " (2.0.16)" or "".
  function updateTransition(s) {
    var cur = App.getAppInfo().version || '', next = s.version || '';
    if (cur && next && cur !== next) return ' (' + cur + ' → ' + next + ')';
    if (next && !cur) return ' (' + next + ')';
    return '';
  }
  function showUpdatePanel() {
    var panel = $('updateNotice');
    panel.hidden = false;
    if (typeof panel.showPopover === 'function') {
      try { if (!panel.hasAttribute('popover')) panel.setAttribute('popover', 'manual'); } catch (e) {}
      try { if (panel.matches(':popover-open')) panel.hidePopover(); } catch (e) {}
      try { panel.showPopover(); } catch (e) {}
    }
    $('btnUpdateCheck').setAttribute('aria-expanded', 'true');
  }
  function hideUpdatePanel() {
    var panel = $('updateNotice');
    panel.hidden = true;
    try { if (typeof panel.hidePopover === 'function' && panel.matches(':popover-open')) panel.hidePopover(); } catch (e) {}
    $('btnUpdateCheck').setAttribute('aria-expanded', 'false');
  }
  function renderUpdateStatus(s) {
    var available = !!(s.available || s.ready);
    var transition = updateTransition(s);
    var heading;
    if (s.enabled === false) heading = 'Actualizador no configurado';
    else if (s.checking) heading = 'Comprobando actualizaciones…';
    else if (s.last_error) heading = 'No se pudo comprobar';
    else if (available) heading = '¡Hay una nueva versión de Quorvane disponible!' + transition;
    else heading = 'Quorvane está actualizado';
    var detail;
    if (available) detail = '¿Deseas instalarla ahora? Reabriremos tus ventanas y sesión automáticamente.';
    else if (s.last_error) detail = s.message || 'Revise su conexión y vuelva a intentarlo.';
    else detail = 'Estás utilizando la versión más reciente' + (App.getAppInfo().version ? ' (' + App.getAppInfo().version + ')' : '') + '.';
    $('updateStatusText').textContent = heading;
    $('updateDetail').textContent = detail;
    var label = available ? 'Nueva versión disponible' + transition : heading;
    $('btnUpdateCheck').title = label;
    $('btnUpdateCheck').setAttribute('aria-label', label);
    $('updateBadge').hidden = !available;
    $('btnUpdateInstall').hidden = !s.ready;
    var sequence = s.sequence || 0;
    $('updateNotice').dataset.sequence = String(sequence);
    if (available && sequence > dismissedUpdateSequence) showUpdatePanel();
  }
  // At page load and every minute; a failed poll (the host may be
  // restarting) changes nothing.
  function loadUpdateStatus() {
    return Kit.getJSON('/api/app/update/status').then(function (r) {
      if (r.status !== 200 || !r.readable) return;
      var s = r.data;
      if (s.enabled === false && updateTimer) { clearInterval(updateTimer); updateTimer = null; }
      renderUpdateStatus(s);
    }).catch(function () {});
  }
  function dismissUpdate() {
    dismissedUpdateSequence = parseInt($('updateNotice').dataset.sequence || '0', 10) || 0;
    hideUpdatePanel();
  }
  function checkUpdate() {
    var btn = $('btnUpdateCheck');
    btn.disabled = true;
    showUpdatePanel();
    $('updateStatusText').textContent = 'Comprobando actualizaciones…';
    return Kit.getJSON('/api/app/update/status').then(function (r) {
      if (r.status === 200 && r.readable && r.data.enabled === false) {
        throw new Error('Este ejecutable no tiene configurado el actualizador. Instale una vez la versión distribuida por el administrador para recibir futuras actualizaciones.');
      }
    }).then(function () {
      return Kit.sendJSON('/api/app/update/check');
    }).then(function (r) {
      if (r.status === 200) return loadUpdateStatus();
      throw new Error(r.data.error || 'No se pudo comprobar la actualización. Vuelva a intentarlo.');
    }).catch(function (err) {
      $('updateStatusText').textContent = 'No se pudo comprobar';
      $('updateDetail').textContent = err && err.message ? err.message : 'No se pudo comprobar la actualización. Vuelva a intentarlo.';
    }).finally(function () { btn.disabled = false; });
  }
  function installUpdate() {
    var btn = $('btnUpdateInstall');
    btn.disabled = true;
    window.__quorvaneUpdating = true;
    var failed = 'No se pudo reiniciar. Termine las descargas y guarde los cambios antes de reintentar.';
    return Kit.sendJSON('/api/app/update/install').then(function (r) {
      if (r.status !== 200) throw new Error(failed);
      $('updateDetail').textContent = 'Instalando. La aplicación volverá a abrirse.';
      setTimeout(function () { try { window.close(); } catch (e) {} }, 200);
    }).catch(function (err) {
      window.__quorvaneUpdating = false;
      App.showAlertDialog('Actualización', err && err.message ? err.message : failed, 'error', 'Entendido', false);
      btn.disabled = false;
    });
  }

  function wire() {
    $('btnUpdateClose').addEventListener('click', dismissUpdate);
    $('btnUpdateLater').addEventListener('click', dismissUpdate);
    $('btnUpdateInstall').addEventListener('click', installUpdate);
    $('btnUpdateCheck').addEventListener('click', checkUpdate);
  }
  window.addEventListener('quorvane:app-info', function () {
    loadUpdateStatus();
    updateTimer = setInterval(loadUpdateStatus, 60000);
  });
  Kit.onReady(wire);
})();
