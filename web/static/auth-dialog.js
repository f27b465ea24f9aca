// Sign-in dialog: sign in or create an account, from the lobby's header
// or when an action needs an account. What a sign-in changes (the
// workspace, the session, the companies) stays with the shell, which
// hands those steps over when it binds the dialog.
(function () {
  'use strict';
  var App = window.QuorvaneApp, Kit = window.QuorvaneKit, $ = Kit.$, apiJSON = Kit.apiJSON;
  var shell = null;

  function setAuthSubtitle(mode) {
    var has = App.getCompanies().length > 0;
    if (mode === 'login') {
      $('authCardSubtitle').textContent = 'Ingresa con tu cuenta Quorvane para sincronizar tus empresas y continuar trabajando.';
    } else if (has) {
      $('authCardSubtitle').textContent = 'Vincula tu correo y contraseña para respaldar y sincronizar tus contabilidades.';
      $('regPasswordHint').textContent = 'Al menos 6 caracteres. Conservaremos tus empresas actuales automáticamente.';
    } else {
      $('authCardSubtitle').textContent = 'Crea tu cuenta gratis en segundos; podrás agregar tus empresas una vez dentro.';
      $('regPasswordHint').textContent = 'Al menos 6 caracteres. No necesitas crear una empresa antes de registrarte.';
    }
  }
  function switchAuthMode(mode) {
    mode = mode === 'login' ? 'login' : 'register';
    var login = mode === 'login';
    $('loginForm').hidden = !login;
    $('registerForm').hidden = login;
    $('tabBtnLogin').classList.toggle('active', login);
    $('tabBtnRegister').classList.toggle('active', !login);
    $('tabBtnLogin').setAttribute('aria-selected', String(login));
    $('tabBtnRegister').setAttribute('aria-selected', String(!login));
    $('authCardTitle').textContent = login ? 'Iniciar sesión' : 'Crear cuenta';
    setAuthSubtitle(mode);
    (login ? $('loginUsername') : $('regEmail')).focus();
  }
  function openAuthModal(mode, reason) {
    var callout = $('authReasonCallout');
    callout.textContent = reason || '';
    callout.hidden = !reason;
    shell.refreshLobbyHeader();
    App.openDialog($('modalAuthAccount'));
    switchAuthMode(mode || 'register');
  }
  function resetPasswordField(input, btn) {
    input.value = '';
    input.type = 'password';
    btn.setAttribute('aria-label', 'Mostrar contraseña');
    btn.title = 'Mostrar contraseña';
  }
  function closeAuthModal() {
    var d = $('modalAuthAccount');
    if (d.open) d.close();
  }
  function bindAuthDialog() {
    var d = $('modalAuthAccount');
    d.addEventListener('close', function () {
      resetPasswordField($('loginPassword'), $('btnToggleLoginPass'));
      resetPasswordField($('regPassword'), $('btnToggleRegPass'));
    });
    d.addEventListener('click', function (e) { if (e.target === d && App.outsideBox(e, d)) d.close(); });
    $('btnCloseAuthModal').addEventListener('click', closeAuthModal);
    $('tabBtnLogin').addEventListener('click', function () { switchAuthMode('login'); });
    $('tabBtnRegister').addEventListener('click', function () { switchAuthMode('register'); });
    [['btnToggleLoginPass', 'loginPassword'], ['btnToggleRegPass', 'regPassword']].forEach(function (p) {
      $(p[0]).addEventListener('click', function () {
        var f = $(p[1]);
        var show = f.type === 'password';
        f.type = show ? 'text' : 'password';
        var label = show ? 'Ocultar contraseña' : 'Mostrar contraseña';
        $(p[0]).setAttribute('aria-label', label);
        $(p[0]).title = label;
      });
    });
    $('loginForm').addEventListener('submit', function (e) { e.preventDefault(); login(); });
    $('registerForm').addEventListener('submit', function (e) { e.preventDefault(); registerAccount(); });
    $('btnHeaderAccountAction').addEventListener('click', function () { openAuthModal('login'); });
    $('btnLobbyHeaderLogout').addEventListener('click', function () { App.logout(); });
    $('btnLogout').addEventListener('click', function () { App.logout(); });
  }

  function busy(btn, spinner, on) {
    btn.disabled = on;
    spinner.hidden = !on;
  }

  function login() {
    var user = $('loginUsername').value.trim();
    var pass = $('loginPassword').value;
    if (!user) { App.notifyWarning('Correo o usuario requerido', 'Ingresa tu correo electrónico o nombre de usuario.').then(function () { $('loginUsername').focus(); }); return Promise.resolve(); }
    if (!pass) { App.notifyWarning('Contraseña requerida', 'Ingresa tu contraseña para continuar.'); return Promise.resolve(); }
    var rememberBox = $('loginRemember');
    var remember = rememberBox ? rememberBox.checked : true;
    busy($('btnLogin'), $('loginSpinner'), true);
    return apiJSON('/api/session/login', { method: 'POST', pending: false, body: { username: user, password: pass, remember: remember } }).then(function (r) {
      if (!(r.httpOk && r.data.success === true)) {
        App.notifyError('Acceso Denegado', r.data.error || 'No se pudo iniciar sesión (código ' + r.status + ').');
        return;
      }
      if (remember) Kit.storageSet('localStorage', 'quorvane_user', user); else Kit.storageRemove('localStorage', 'quorvane_user');
      shell.resetWorkspaceAfterAuthChange();
      var name = r.data.username || user;
      return shell.completeAuthenticatedTransition(r.data, r.data.adopted_companies > 0
        ? 'Sesión iniciada (' + name + '). Se respaldó tu contabilidad actual.'
        : 'Sesión iniciada como ' + name + '.');
    }).finally(function () { busy($('btnLogin'), $('loginSpinner'), false); });
  }

  function registerAccount() {
    var email = $('regEmail').value.trim().toLowerCase();
    var pass = $('regPassword').value;
    if (!email || email.indexOf('@') < 0 || email.indexOf('.') < 0) { App.notifyWarning('Correo inválido', 'Por favor, ingresa un correo electrónico válido.'); return Promise.resolve(); }
    if (pass.length < 6) { App.notifyWarning('Contraseña corta', 'La contraseña debe tener al menos 6 caracteres.'); return Promise.resolve(); }
    var rememberBox = $('regRemember');
    var remember = rememberBox ? rememberBox.checked : true;
    busy($('btnRegister'), $('registerSpinner'), true);
    return apiJSON('/api/session/register', { method: 'POST', pending: false, body: { email: email, password: pass, remember: remember } }).then(function (r) {
      if (!(r.httpOk && r.data.success === true)) {
        App.notifyError('No se pudo crear la cuenta', r.data.error || 'No se pudo completar el registro');
        return;
      }
      if (remember) Kit.storageSet('localStorage', 'quorvane_user', email); else Kit.storageRemove('localStorage', 'quorvane_user');
      $('loginUsername').value = email;
      shell.resetWorkspaceAfterAuthChange();
      return shell.completeAuthenticatedTransition(r.data, r.data.adopted_companies > 0
        ? '¡Cuenta creada! Conservamos tu contabilidad y credenciales automáticamente.'
        : '¡Cuenta creada! Ya puedes registrar tu primera empresa cuando quieras.');
    }).finally(function () { busy($('btnRegister'), $('registerSpinner'), false); });
  }

  window.QuorvaneAuthDialog = {
    bind: function (ops) { shell = ops; bindAuthDialog(); },
    open: openAuthModal,
    close: closeAuthModal,
  };
})();
