#!/usr/bin/env node
// Browser test of the update notice.
'use strict';

const path = require('path');
const h = require('./harness');
const {
  check, eq, startServer, openPage, shot, step, toastText, waitToast, alertShows, dismissAlert, api, lobbyNames, addCompany,
} = h;

// The update notice against scripted answers of the host's update routes;
// the page's clock is driven so that its minute-long polls come at once.
async function updateNoticeFlow(browser, fakes) {
  const srv = await startServer(fakes, false);
  const { page, problems, context } = await openPage(browser);
  let status = { available: true, last_error: false, enabled: true, checking: false, ready: false, applying: false,
    version: '2.0.16', sequence: 45, message: 'Descargando nueva versión 2.0.16…' };
  let polls = 0;
  await page.route('**/api/app/update/status*', (route) => {
    polls++;
    route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(status) });
  });
  await page.route('**/api/app/update/install', (route) => route.fulfill({ status: 409, contentType: 'text/plain; charset=utf-8', body: 'actualizador ocupado\n' }));
  await page.clock.install();
  // The minute's poll and, when it came, its answer drawn: every answer
  // rewrites the heading, cleared here beforehand.
  const nextPoll = async () => {
    const before = polls;
    await page.evaluate(() => { document.getElementById('updateStatusText').textContent = ''; });
    await page.clock.fastForward(60000);
    await page.waitForFunction(() => true);
    const until = Date.now() + 5000;
    while (polls === before && Date.now() < until) await new Promise((r) => setTimeout(r, 20));
    if (polls === before) return false;
    await page.waitForFunction(() => document.getElementById('updateStatusText').textContent !== '');
    return true;
  };
  const shown = () => page.evaluate(() => !document.getElementById('updateNotice').hidden);

  await step('actualización: el aviso muestra la versión 45 y su transición', async () => {
    await page.goto('file://' + path.join(srv.data, 'abrir-quorvane.html'));
    await page.waitForURL(srv.base + '/');
    await page.waitForFunction(() => !document.getElementById('updateNotice').hidden);
    eq(await page.textContent('#updateStatusText'), '¡Hay una nueva versión de Quorvane disponible! (2.0.0 → 2.0.16)', 'encabezado');
    eq(await page.textContent('#updateDetail'), '¿Deseas instalarla ahora? Reabriremos tus ventanas y sesión automáticamente.', 'detalle');
    eq(await page.getAttribute('#updateNotice', 'data-sequence'), '45', 'secuencia del aviso');
    check(!(await page.isVisible('#btnUpdateInstall')), 'sin descarga lista no se ofrece instalar');
    check(!(await page.isVisible('#btnUpdateCheck')), 'el botón de comprobar nunca se ve');
    await shot(page, 'aviso-actualizacion');
  });

  await step('actualización: "Recordarme más tarde" la oculta para 45 y vuelve para 46', async () => {
    await page.click('#btnUpdateLater');
    check(!(await shown()), 'oculto tras descartar');
    status = Object.assign({}, status, { available: false, ready: true, progress: 100 });
    check(await nextPoll(), 'la consulta de cada minuto');
    check(!(await shown()), 'la misma secuencia no vuelve a mostrarse');
    check(!(await page.isVisible('#btnUpdateInstall')) || !(await shown()), 'oculto');
    status = Object.assign({}, status, { sequence: 46, version: '2.0.17' });
    check(await nextPoll(), 'otra consulta');
    check(await shown(), 'una secuencia mayor se muestra otra vez');
    check(await page.isVisible('#btnUpdateInstall'), 'lista para instalar (ready sin available)');
    await shot(page, 'aviso-actualizacion-lista');
  });

  await step('actualización: una instalación rechazada (409) muestra el texto fijo y deja la ventana', async () => {
    await page.click('#btnUpdateInstall');
    await alertShows(page, 'Actualización');
    eq(await page.textContent('#alertText'), 'No se pudo reiniciar. Termine las descargas y guarde los cambios antes de reintentar.', 'texto del error');
    eq(await page.evaluate(() => window.__quorvaneUpdating), false, 'bandera de actualización');
    await shot(page, 'aviso-actualizacion-409');
    await dismissAlert(page);
    check(!(await page.isDisabled('#btnUpdateInstall')), 'el botón vuelve a estar disponible');
  });

  await step('actualización: un error sin mensaje y luego el actualizador apagado detienen la consulta', async () => {
    status = { available: false, last_error: true, enabled: true, checking: false, ready: false, applying: false, version: '', sequence: 0, message: '' };
    check(await nextPoll(), 'consulta con error');
    eq(await page.textContent('#updateStatusText'), 'No se pudo comprobar', 'encabezado de error');
    eq(await page.textContent('#updateDetail'), 'Revise su conexión y vuelva a intentarlo.', 'detalle de error');
    status = Object.assign({}, status, { enabled: false, last_error: false, message: 'Actualizador no configurado' });
    check(await nextPoll(), 'consulta que apaga');
    eq(await page.textContent('#updateStatusText'), 'Actualizador no configurado', 'encabezado sin actualizador');
    check(!(await nextPoll()), 'sin más consultas');
    check(problems.length === 0, problems.join('\n'));
  });
  await context.close();
}

h.run(updateNoticeFlow);
