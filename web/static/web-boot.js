// Runs before the body is parsed: a page served from a loopback address is
// the desktop window; any other host is an ordinary browser.
(function () {
  'use strict';
  var host = String(location.hostname || '').toLowerCase();
  var loopback = host === '127.0.0.1' || host === 'localhost' || host === '::1' || host === '[::1]';
  if (!loopback && document.body) document.body.classList.add('is-web-browser');
  window.__quorvaneBootDesktop = loopback;
})();
