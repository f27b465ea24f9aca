// Shell of the web interface: shows the version and keeps the desktop
// process alive while the page is open.
(function () {
  'use strict';
  const estado = document.getElementById('estado');
  fetch('/api/app/info')
    .then((r) => r.json())
    .then((info) => { estado.textContent = 'Versión ' + info.version; })
    .catch(() => { estado.textContent = 'No se pudo contactar al servidor local.'; });
  setInterval(() => { fetch('/api/heartbeat', { method: 'POST' }).catch(() => {}); }, 15000);
})();
