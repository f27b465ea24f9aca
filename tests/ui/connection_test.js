#!/usr/bin/env node
// Browser tests of a page that outlives its server or its session: the
// desktop program stopped in the middle of a batch and started again, and,
// in server mode, an account that signs in on a second browser.
'use strict';

const path = require('path');
const h = require('./harness');
const { check, eq, step, shot, alertShows, dismissAlert } = h;

const PERIOD = '202502';

const banner = (page) => page.evaluate(() => {
  const b = document.getElementById('connectionBanner');
  return b.hidden ? '' : document.getElementById('connectionBannerTitle').textContent;
});

async function stoppedServerFlow(browser, fakes) {
  const env = { QUORVANE_SUNAT_SIRE_URL: fakes.sire, QUORVANE_SUNAT_WEB_URL: fakes.sunat_web, QUORVANE_SUNAT_DOWNLOAD_URL: fakes.sunat_web };
  const srv = await h.startServer(fakes, false, { env });
  const { page, problems, context } = await h.openPage(browser);
  page.setDefaultTimeout(30000);

  await step('conexión: el servidor se detiene a mitad de un lote; la página lo dice y libera el diálogo', async () => {
    await fakes.command('periods RCE ' + PERIOD + ' No presentado');
    await fakes.command('proposal RCE ' + PERIOD + ' T310 40');
    await h.openWithCompany(page, srv, { ruc: '20100000001', razon_social: 'Comercial Andina SAC', usuario_sol: 'MODDATOS',
      clave_sol: 'clave', client_id: 'cid-1', client_secret: 'sec-1', regimen: 'RER' });
    await page.waitForSelector('#viewRce.active');
    await page.waitForFunction(() => document.getElementById('connIndicator').textContent === 'Conectado a SUNAT');
    await page.fill('#proposalPeriodRce', '2025-02');
    await page.click('#btnObtenerPropuestaRce');
    await alertShows(page, 'Propuesta RCE');
    await dismissAlert(page);
    await page.waitForFunction(() => document.querySelectorAll('#proposalBodyRce tr:not(.empty-row)').length === 40 &&
      !document.getElementById('btnDescargaXmlRce').disabled);
    // SUNAT answers every document with 503: the user goes on anyway.
    await fakes.command('docdown 100000');
    await fakes.command('docdelay 200');
    await page.click('#btnDescargaXmlRce');
    await alertShows(page, 'SUNAT no responde');
    await dismissAlert(page);
    // The dialog appears once the server took the batch, and says why it
    // does not advance while the retries go on.
    await page.waitForFunction(() => (document.getElementById('proposalDownloadDialog') || {}).open === true &&
      !document.getElementById('pdWait').hidden);
    check(/^SUNAT no está respondiendo para \d+ documentos?; los reintentos continúan automáticamente\.$/.test(await page.textContent('#pdWait')),
      'aviso de reintentos: ' + await page.textContent('#pdWait'));
    await h.bothThemes(page, 'descargas-sunat-no-responde');
    srv.proc.kill('SIGKILL');
    await new Promise((r) => srv.proc.once('exit', r));
    // Cancelling now reaches nobody: the button does not stay "Cancelando…".
    await page.click('#pdCancel');
    await page.waitForFunction(() => !document.getElementById('proposalDownloadDialog').open);
    await page.waitForFunction(() => !document.getElementById('connectionBanner').hidden);
    eq(await banner(page), 'Se perdió la conexión con Quorvane', 'aviso');
    check((await page.textContent('#connectionBannerText')).includes('acceso directo'), 'cómo seguir');
    eq(await page.evaluate(() => window.QuorvaneApp.work.downloadRunning), false, 'la página queda libre');
    // The header no longer vouches for SUNAT, and downloads that would only
    // fail are held.
    await page.waitForFunction(() => document.getElementById('connIndicator').textContent !== 'Conectado a SUNAT');
    eq(await page.textContent('#connIndicator'), 'Sin conexión con Quorvane · no se puede consultar SUNAT', 'cabecera');
    eq(await page.evaluate(() => ['Xml', 'Cdr', 'Pdf', 'Desc'].every((k) => document.getElementById('btnDescarga' + k + 'Rce').disabled)),
      true, 'botones de descarga detenidos');
    await h.bothThemes(page, 'conexion-perdida');
  });

  await step('conexión: tras el reinicio la página dice que la sesión terminó y cómo abrir Quorvane', async () => {
    await fakes.command('docdelay 0');
    await fakes.command('docdown 0');
    const again = await h.startServer(fakes, false, { env, restart: { dir: srv.dir, port: srv.port } });
    eq(again.port, srv.port, 'mismo puerto');
    await page.waitForFunction(() => document.getElementById('connectionBannerTitle').textContent === 'La sesión de Quorvane terminó');
    check((await page.textContent('#connectionBannerText')).includes('abra Quorvane de nuevo desde su acceso directo'), 'cómo abrirlo');
    // Every call of this window is refused with that reason, never silently.
    const r = await h.api(page, '/api/companies');
    eq(JSON.stringify([r.status, r.body.code]), JSON.stringify([401, 'DESKTOP_SESSION_ENDED']), 'respuesta de la API');
    await shot(page, 'conexion-sesion-terminada');
    // The launcher file the new process wrote opens a working window.
    const fresh = await context.newPage();
    await fresh.goto('file://' + path.join(srv.data, 'abrir-quorvane.html'));
    await fresh.waitForURL(again.base + '/');
    await fresh.waitForFunction(() => window.__quorvaneSessionKnown === true);
    eq((await h.api(fresh, '/api/companies')).status, 200, 'la ventana nueva usa la API');
    eq(await banner(fresh), '', 'la ventana nueva no tiene aviso');
    await fresh.close();
    check(problems.filter((p) => !/ERR_CONNECTION_REFUSED|401/.test(p)).length === 0, problems.join('\n'));
  });
  await context.close();
}

async function signInAndWait(page) {
  await page.waitForFunction(() => !document.getElementById('lobbyAccountBar').hidden);
}

async function secondBrowserFlow(browser, fakes) {
  const srv = await h.startServer(fakes, true);
  const first = await h.openPage(browser);
  const second = await h.openPage(browser);
  const a = first.page, b = second.page;
  const EMAIL = 'eva@example.com', PASSWORD = 'secreto-largo';
  const saves = []; // statuses of the first browser's company saves

  await step('sesión: iniciar sesión en otro navegador cierra esta sesión y la página lo dice antes de guardar', async () => {
    await a.goto(srv.base + '/');
    await a.waitForFunction(() => document.title === 'Quorvane · Empresas');
    await a.click('#btnAccountMenu');
    await a.click('#btnApSignIn');
    await a.waitForSelector('#modalAuthAccount[open]');
    await a.click('#tabBtnRegister');
    await a.fill('#regEmail', EMAIL);
    await a.fill('#regPassword', PASSWORD);
    await a.click('#btnRegister');
    await signInAndWait(a);

    await b.goto(srv.base + '/');
    await b.waitForFunction(() => document.title === 'Quorvane · Empresas');
    await b.click('#btnHeaderAccountAction');
    await b.waitForSelector('#modalAuthAccount[open]');
    await b.fill('#loginUsername', EMAIL);
    await b.fill('#loginPassword', PASSWORD);
    await b.click('#btnLogin');
    await signInAndWait(b);

    // The first browser begins a company: its first request finds the
    // session ended, and it asks for a sign-in before anything is saved.
    a.on('response', (r) => { if (new URL(r.url()).pathname === '/api/companies' && r.request().method() === 'POST') saves.push(r.status()); });
    // The page's own look for a sync report may find the ended session first
    // and ask for a sign-in over everything before the click lands.
    try {
      await a.click('#btnNuevaEmpresa', { timeout: 5000 });
      await a.waitForSelector('#modalEmpresa[open]', { timeout: 5000 });
      await a.fill('#empRuc', '20601234562', { timeout: 5000 });
    } catch (e) {
      check(await a.evaluate(() => document.getElementById('modalAuthAccount').open), 'sin aviso de sesión: ' + e.message);
    }
    await a.waitForFunction(() => document.getElementById('modalAuthAccount').open &&
      !document.getElementById('authReasonCallout').hidden);
    check((await a.textContent('#authReasonCallout')).startsWith('Su sesión se cerró porque la cuenta inició sesión en otro navegador'),
      'motivo: ' + await a.textContent('#authReasonCallout'));
    eq(await a.evaluate(() => document.getElementById('alertDialog').open), false, 'sin otro aviso encima');
    await h.bothThemes(a, 'sesion-otro-navegador');
    // A save sent anyway is refused with that reason, not taken as a guest's.
    const refused = await a.evaluate(async () => {
      const r = await fetch('/api/companies', { method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ ruc: '20601234562', razon_social: 'Estudio Ríos E.I.R.L.' }) });
      return [r.status, (await r.json()).code];
    });
    eq(JSON.stringify(refused), JSON.stringify([401, 'SESSION_ENDED_ELSEWHERE']), 'guardado rechazado');
    // Nothing landed in a guest workspace nor in the account.
    const listed = await h.api(b, '/api/companies');
    eq(listed.body.empresas.length, 0, 'empresas de la cuenta');
  });

  await step('sesión: al recargar lo vuelve a pedir; al iniciar sesión se guarda en la cuenta', async () => {
    eq(JSON.stringify(saves), '[401]', 'ningún guardado aceptado');
    await a.reload();
    await a.waitForFunction(() => document.getElementById('modalAuthAccount').open &&
      document.getElementById('authReasonCallout').textContent.startsWith('Su sesión se cerró porque la cuenta inició sesión en otro navegador'));
    await a.fill('#loginUsername', EMAIL);
    await a.fill('#loginPassword', PASSWORD);
    await a.click('#btnLogin');
    await signInAndWait(a);
    await h.saveCompanies(a, [{ ruc: '20601234562', razon_social: 'Estudio Ríos E.I.R.L.' }]);
    await a.waitForFunction(() => document.querySelectorAll('#empresasBody .row-name').length === 1);
    // The second browser's session ended in turn; leaving the dialog goes on as a guest by choice.
    await b.evaluate(() => window.QuorvaneApp.loadCompanies(false));
    await b.waitForFunction(() => document.getElementById('modalAuthAccount').open);
    const left = b.waitForResponse((r) => new URL(r.url()).pathname === '/api/session/logout');
    await b.click('#btnCloseAuthModal');
    eq((await left).status(), 200, 'la sesión terminada se suelta');
    await b.waitForFunction(() => !document.getElementById('btnHeaderAccountAction').hidden && !document.getElementById('modalAuthAccount').open);
    eq((await h.api(b, '/api/companies')).status, 200, 'invitado nuevo');
    const problems = first.problems.concat(second.problems).filter((p) => !/401/.test(p));
    check(problems.length === 0, problems.join('\n'));
  });
  await first.context.close();
  await second.context.close();
}

// SUNAT's token service not answering at all: the header says so at once
// and that the program keeps trying, instead of "checking" for 21 s.
async function unreachableSunatFlow(browser, fakes) {
  const srv = await h.startServer(fakes, false, { env: { QUORVANE_SUNAT_SECURITY_URL: 'http://127.0.0.1:9' } });
  const { page, context, problems } = await h.openPage(browser);
  page.setDefaultTimeout(30000);
  await step('conexión: con SUNAT sin responder la cabecera lo dice y que se reintenta', async () => {
    const started = Date.now();
    await h.openWithCompany(page, srv, { ruc: '20100000001', razon_social: 'Comercial Andina SAC', usuario_sol: 'MODDATOS',
      clave_sol: 'clave', client_id: 'cid-1', client_secret: 'sec-1', regimen: 'RER' });
    await page.waitForFunction(() => document.getElementById('connIndicator').textContent.startsWith('SUNAT no responde'));
    eq(await page.textContent('#connIndicator'), 'SUNAT no responde · se reintenta la conexión cada 30 s', 'cabecera');
    check(Date.now() - started < 20000, 'dicho sin esperar los 21 s');
    const st = await h.api(page, '/api/auth/status');
    eq(JSON.stringify([st.body.active, st.body.sunat_unanswered]), '[false,true]', 'estado del token');
    await h.bothThemes(page, 'conexion-sunat-no-responde');
    check(problems.length === 0, problems.join('\n'));
  });
  await context.close();
}

h.run(stoppedServerFlow, secondBrowserFlow, unreachableSunatFlow);
