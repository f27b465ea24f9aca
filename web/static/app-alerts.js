// Alerts, toasts and modal dialogs of the page: one alert at a time above
// every dialog, toasts that stay usable over an open modal. The shell
// (app.js) publishes them on QuorvaneApp for the screens.
(function () {
  'use strict';
  var Kit = window.QuorvaneKit, el = Kit.el, $ = Kit.$;

  // Toasts. The region is a manual popover so that it stands in the top
  // layer, above every open dialog; it is raised again whenever a dialog
  // opens.

  var toastRegion = $('toastRegion');
  var TOAST_ICONS = { info: 'ℹ', success: '✔', warning: '⚠', error: '✕' };

  // An open modal dialog makes the rest of the page inert, so the region
  // moves into the topmost one to keep its close buttons usable.
  function topDialog() {
    if ($('alertDialog').open) return $('alertDialog');
    var open = document.querySelectorAll('dialog:modal');
    return open.length ? open[open.length - 1] : null;
  }
  function raiseToasts() {
    if (!toastRegion || !toastRegion.showPopover) return;
    try {
      if (toastRegion.matches(':popover-open')) toastRegion.hidePopover();
      var host = topDialog() || document.body;
      if (toastRegion.parentNode !== host) host.appendChild(toastRegion);
      if (toastRegion.childElementCount > 0) toastRegion.showPopover();
    } catch (e) { /* no popover support */ }
  }

  function showToast(message, type) {
    var text = String(message === undefined || message === null ? '' : message).trim();
    if (!text) return;
    type = TOAST_ICONS[type] ? type : 'info';
    var closeBtn = el('button', { type: 'button', class: 'toast-close', 'aria-label': 'Cerrar notificación', title: 'Cerrar notificación', text: '×' });
    var toast = el('div', { class: 'toast toast-' + type, role: 'status' },
      el('span', { class: 'toast-icon', 'aria-hidden': 'true', text: TOAST_ICONS[type] }),
      el('span', { class: 'toast-text', text: text }), closeBtn);
    // The same notice again (a button clicked repeatedly) replaces the one
    // on screen instead of stacking copies of it.
    Array.prototype.slice.call(toastRegion.children).forEach(function (t) {
      if (t.replaceIfSame) t.replaceIfSame(type, text);
    });
    toastRegion.appendChild(toast);
    raiseToasts();
    var sr = $('srAnnounce');
    if (sr) { sr.textContent = ''; setTimeout(function () { sr.textContent = text; }, 30); }

    var timer = null, hovered = false, focused = false, gone = false;
    function arm(ms) {
      clearTimeout(timer);
      timer = setTimeout(function () {
        if (hovered || focused) { arm(1800); return; }
        remove();
      }, ms);
    }
    function remove() {
      if (gone) return;
      gone = true;
      clearTimeout(timer);
      var hadFocus = toast.contains(document.activeElement);
      var next = toast.nextElementSibling || toast.previousElementSibling;
      toast.classList.add('leaving');
      setTimeout(function () {
        toast.remove();
        if (hadFocus && next) { var b = next.querySelector('.toast-close'); if (b) b.focus(); }
        if (!toastRegion.childElementCount) { try { toastRegion.hidePopover(); } catch (e) { /* ignored */ } }
      }, 220);
    }
    toast.addEventListener('mouseenter', function () { hovered = true; clearTimeout(timer); });
    toast.addEventListener('mouseleave', function () { hovered = false; arm(2200); });
    toast.addEventListener('focusin', function () { focused = true; });
    toast.addEventListener('focusout', function () { focused = false; arm(2200); });
    closeBtn.addEventListener('click', remove);
    toast.replaceIfSame = function (otherType, otherText) {
      if (gone || otherType !== type || otherText !== text) return;
      gone = true;
      clearTimeout(timer);
      toast.remove();
    };
    arm(4500);
  }

  // ---------------------------------------------------------------------
  // Alert dialog: one at a time, modal, above every other dialog.

  var alertState = null;
  var ALERT_ICONS = { success: '✔', error: '✕', warning: '⚠', info: 'ℹ', question: '?' };

  function showAlertDialog(title, text, type, confirmLabel, showCancel, cancelLabel, danger, downloadSummary) {
    var dlg = $('alertDialog');
    if (alertState) { var prev = alertState; alertState = null; prev.settle(false, true); }
    type = ALERT_ICONS[type] ? type : 'info';
    $('alertTitle').textContent = title || '';
    $('alertText').textContent = text === undefined || text === null ? '' : String(text);
    var icon = $('alertIcon');
    icon.textContent = ALERT_ICONS[type];
    icon.className = 'alert-icon alert-' + type;
    var extra = $('alertExtra');
    extra.textContent = '';
    if (downloadSummary) {
      icon.hidden = true;
      extra.appendChild(downloadSummary instanceof Node ? downloadSummary : el('div', { class: 'muted', text: String(downloadSummary) }));
    } else {
      icon.hidden = false;
    }
    var ok = $('alertConfirm'), cancel = $('alertCancel');
    ok.textContent = confirmLabel || 'Aceptar';
    ok.classList.toggle('btn-danger', !!danger);
    cancel.textContent = cancelLabel || 'Cancelar';
    cancel.hidden = !showCancel;
    if (dlg.open) dlg.close();
    dlg.showModal();
    raiseToasts();
    ok.focus();
    return new Promise(function (resolve) {
      var state = {
        settle: function (value, immediate) {
          if (state.done) return;
          state.done = true;
          if (alertState === state) alertState = null;
          if (!immediate) {
            dlg.classList.add('closing');
            setTimeout(function () {
              dlg.classList.remove('closing');
              if (!alertState && dlg.open) dlg.close();
              resolve(value);
            }, 180);
          } else {
            resolve(value);
          }
        }
      };
      alertState = state;
    });
  }
  // Enter and Escape are caught before any other handler while the alert
  // is open; Enter confirms even with the focus on the cancel button.
  window.addEventListener('keydown', function (e) {
    if (!alertState) return;
    if (e.key === 'Enter' || e.key === 'Escape') {
      e.preventDefault();
      e.stopImmediatePropagation();
      alertState.settle(e.key === 'Enter');
    }
  }, true);
  $('alertConfirm').addEventListener('click', function () { if (alertState) alertState.settle(true); });
  $('alertCancel').addEventListener('click', function () { if (alertState) alertState.settle(false); });
  $('alertDialog').addEventListener('cancel', function (e) { e.preventDefault(); if (alertState) alertState.settle(false); });
  $('alertDialog').addEventListener('click', function (e) {
    if (e.target === $('alertDialog') && alertState && outsideBox(e, $('alertDialog'))) alertState.settle(false);
  });

  function notifySuccess(title, text) { return showAlertDialog(title, text, 'success', 'Aceptar', false); }
  function notifyError(title, text) { return showAlertDialog(title, text, 'error', 'Entendido', false); }
  function notifyWarning(title, text) { return showAlertDialog(title, text, 'warning', 'Entendido', false); }
  function notifyInfo(title, text) { return showAlertDialog(title, text, 'info', 'Entendido', false); }
  function notifyConfirm(title, text, label, danger) {
    return showAlertDialog(title, text, danger ? 'warning' : 'question', label || 'Sí, continuar', true, 'Cancelar', !!danger);
  }

  function outsideBox(e, dlg) {
    var r = dlg.getBoundingClientRect();
    return e.clientX < r.left || e.clientX > r.right || e.clientY < r.top || e.clientY > r.bottom;
  }

  // Opens a dialog modally and keeps the toasts above it.
  function openDialog(dlg) {
    if (!dlg.open) dlg.showModal();
    raiseToasts();
  }
  function anyDialogOpen() {
    return !!document.querySelector('dialog[open]') || !!document.querySelector('.side-peek:not([hidden])');
  }
  document.addEventListener('close', function (e) {
    if (e.target && e.target.tagName === 'DIALOG') {
      e.target.returnValue = '';
      if (e.target.contains(toastRegion)) setTimeout(raiseToasts, 0);
    }
  }, true);
  document.addEventListener('click', function (e) {
    var t = e.target.closest && e.target.closest('[data-close-dialog]');
    if (t) { var d = t.closest('dialog'); if (d) d.close(); }
  });

  window.QuorvaneAlerts = {
    showToast: showToast,
    showAlertDialog: showAlertDialog,
    notifySuccess: notifySuccess,
    notifyError: notifyError,
    notifyWarning: notifyWarning,
    notifyInfo: notifyInfo,
    notifyConfirm: notifyConfirm,
    openDialog: openDialog,
    anyDialogOpen: anyDialogOpen,
    outsideBox: outsideBox,
  };
})();
