// The desktop window's frame: minimise, maximise and close buttons, dragging
// by the title strip, and the frame sizes the native window needs. The
// shell starts it; in a browser tab it does nothing.
(function () {
  'use strict';
  var App = window.QuorvaneApp, Kit = window.QuorvaneKit, $ = Kit.$;

  var dragging = false;
  function windowAction(op, extra) {
    return Kit.apiJSON('/api/window/action?op=' + op + (extra || ''), { method: 'POST', pending: false }).then(function (r) {
      if (r.httpOk && typeof r.data.maximized === 'boolean') applyMaximized(r.data.maximized);
      return r;
    });
  }
  function applyMaximized(max) {
    document.body.classList.toggle('window-maximized', max);
    var b = $('btnWinMax');
    b.title = max ? 'Restaurar tamaño' : 'Maximizar';
    b.setAttribute('aria-label', b.title);
    b.textContent = max ? '❐' : '☐';
  }
  function sendMetrics() {
    var dpr = window.devicePixelRatio || 1;
    var W = Math.round((window.outerWidth - window.innerWidth) * dpr);
    var H = Math.round((window.outerHeight - window.innerHeight) * dpr);
    if (H < 20 || H > 140 || W < 0 || W > 96) return;
    var l = Math.max(0, Math.round(W / 2)), r = Math.max(0, W - l), b = l, t = Math.max(0, H - b);
    windowAction('metrics', '&l=' + l + '&t=' + t + '&r=' + r + '&b=' + b);
  }
  function start() {
    if (App.isBrowserMode()) return;
    $('btnWinMin').addEventListener('click', function () { windowAction('minimize'); });
    $('btnWinMax').addEventListener('click', function () { windowAction('maximize'); });
    $('btnWinClose').addEventListener('click', function () {
      windowAction('close').then(function (r) { if (!r.httpOk) window.close(); });
    });
    $('dragRegion').addEventListener('dblclick', function () { windowAction('maximize'); });
    document.addEventListener('mousedown', function (e) {
      if (e.button !== 0 || App.isBrowserMode()) return;
      var inRegion = e.target === $('dragRegion');
      if (!inRegion) {
        if (e.clientY > 36) return;
        if (e.target.closest('button,a,input,select,textarea,dialog,.window-buttons,.tab-zone,.feedback-menu-wrap,.status-card,.popover,.menu')) return;
      }
      dragging = true;
      windowAction('drag');
    });
    document.addEventListener('mouseup', function (e) {
      if (e.button === 0 && dragging) { dragging = false; windowAction('drag-end'); }
    });
    [80, 500, 1400].forEach(function (ms) { setTimeout(sendMetrics, ms); });
    window.addEventListener('resize', sendMetrics);
  }

  window.QuorvaneDesktopWindow = { start: start };
})();
