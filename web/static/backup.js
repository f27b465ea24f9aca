// The sidebar's backup panel: when the local database was last copied,
// asked again every minute once the application shows, and the button
// that makes a copy. The shell loads and binds it.
(function () {
  'use strict';
  var App = window.QuorvaneApp, Kit = window.QuorvaneKit, $ = Kit.$;

  var backupTimer = null;
  function loadBackupStatus() {
    if (!backupTimer) backupTimer = setInterval(loadBackupStatus, 60000);
    return Kit.apiJSON('/api/app/backup', { noCache: true }).then(function (r) {
      var status = $('backupStatus'), link = $('lnkBackupDownload');
      if (!r.httpOk) { status.textContent = 'No se pudo consultar el respaldo'; link.hidden = true; return; }
      var d = r.data;
      if (d.last_error) status.textContent = d.last_error;
      else if (d.name) status.textContent = 'Última copia: ' + Kit.limaShort(d.created_at);
      else status.textContent = 'Aún no hay respaldo';
      link.hidden = !d.name;
    });
  }
  function createBackup() {
    var btn = $('btnBackupCreate');
    btn.disabled = true;
    btn.textContent = 'Creando…';
    return Kit.apiJSON('/api/app/backup', { method: 'POST' }).then(function (r) {
      if (r.httpOk && r.data.success !== false) App.showToast('Respaldo de la base local creado. Puedes descargarlo para conservarlo fuera de este equipo.', 'success');
      else if (r.status === 507 && r.data.error) App.notifyError('Respaldo local', r.data.error);
      else App.notifyError('Respaldo local', 'No se pudo crear la copia. Vuelve a intentarlo.');
    }).finally(function () {
      btn.disabled = false;
      btn.textContent = 'Crear copia';
      loadBackupStatus();
    });
  }

  function bind() { $('btnBackupCreate').addEventListener('click', createBackup); }

  window.QuorvaneBackup = { load: loadBackupStatus, create: createBackup, bind: bind };
})();
