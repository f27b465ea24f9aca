#!/usr/bin/env node
// Browser tests of a first use on a fresh data folder: due dates that SUNAT's
// schedule brings after the lobby is drawn, the build label with its notice,
// the hidden dispatch-guide entry found through the palette, the shortcut
// badges of the module cards, and a SOL password SUNAT refused as opening a
// company and checking every company's declarations show it.
'use strict';

const path = require('path');
const h = require('./harness');
const { check, eq, startServer, openPage, shot, step, alertShows, dismissAlert, api } = h;

// A RUC ending in 3 follows the "2 y 3" column (day 18 of the next month);
// the one the register lists follows the good taxpayers' (day 24).
const COMPANIES = [
  { ruc: '20100047213', razon_social: 'Comercial Andina S.A.C.' },
  { ruc: '20100047218', razon_social: 'Buen Contribuyente S.A.' },
];

// The lobby's default period, the month before today in Lima, and the
// dates the schedule gives for it.
function expectedDates() {
  const lima = new Date(Date.now() - 5 * 3600 * 1000);
  let y = lima.getUTCFullYear(), m = lima.getUTCMonth(); // the previous month, 1..12
  if (m === 0) { m = 12; y--; }
  const dueMonth = m === 12 ? 1 : m + 1, dueYear = m === 12 ? y + 1 : y;
  const on = (day) => day + '/' + String(dueMonth).padStart(2, '0') + '/' + dueYear;
  return { '20100047213': on(18), '20100047218': on(24) };
}

async function firstUseFlow(browser, fakes) {
  // SUNAT's schedule answers every year, three seconds after it is asked.
  await fakes.command('schedule 3000');
  const srv = await startServer(fakes, false, {
    env: { QUORVANE_SUNAT_WEB_URL: fakes.sunat_web, QUORVANE_SUNAT_DOWNLOAD_URL: fakes.sunat_web, QUORVANE_SUNAT_SIRE_URL: fakes.sire },
  });
  const { page, problems, context } = await openPage(browser);
  const lists = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/companies' && r.method() === 'GET') lists.push(r.url()); });

  await step('primer uso: la etiqueta de compilación, su descripción y el aviso "Acerca de Quorvane"', async () => {
    await page.goto('file://' + path.join(srv.data, 'abrir-quorvane.html'));
    await page.waitForURL(srv.base + '/');
    await page.waitForFunction(() => document.title === 'Quorvane · Empresas');
    const info = (await api(page, '/api/app/info')).body;
    check(info.version, 'versión del ejecutable');
    await page.waitForSelector('#buildLabel:not([hidden])');
    eq(await page.textContent('#buildLabel'), 'Quorvane · v' + info.version, 'etiqueta');
    const built = await page.evaluate((at) => new Date(at).toLocaleString('es-PE', { timeZone: 'America/Lima' }), info.built_at);
    eq(await page.getAttribute('#buildLabel', 'title'),
      'Acerca de Quorvane\n' + info.author + '\nEjecutable v' + info.version + ' compilado ' + built, 'descripción emergente');
    await page.hover('#buildLabel');
    await shot(page, 'etiqueta-compilacion');
    await page.click('#buildLabel');
    await alertShows(page, 'Acerca de Quorvane');
    eq(await page.textContent('#alertText'), 'Versión ' + info.version + '\nAutor: ' + info.author, 'aviso');
    await shot(page, 'acerca-de-quorvane');
    await dismissAlert(page);
  });

  await step('primer uso: las fechas de vencimiento llegan al lobby y al cronograma sin recargar', async () => {
    await h.saveCompanies(page, COMPANIES); // reloads the page
    await page.waitForFunction(() => document.querySelectorAll('#empresasBody .row-name').length === 2);
    await page.evaluate(() => { window.__samePage = true; });
    // Before SUNAT answers: no date, not confirmed.
    eq((await page.locator('#empresasBody .col-date').allTextContents()).join(','), '—,—', 'sin fechas todavía');
    eq((await page.locator('#empresasBody .state-btn').allTextContents()).join(','), 'No confirmado,No confirmado', 'sin confirmar');
    await page.click('#boardSwitch [data-mode="calendar"]');
    await page.waitForSelector('#boardCalendar:not([hidden])');
    const dates = () => page.locator('.cal-bucket').evaluateAll((bs) => bs.filter((b) => b.querySelector('.cal-company'))
      .map((b) => b.querySelector('.cal-head span').textContent + ': ' + b.querySelector('.cal-dates').textContent));
    eq((await dates()).join(' | '), 'Último Dígito RUC: 3: PDT 621: Según cronograma · SIRE: Según cronograma | ' +
      'Último Dígito RUC: 8: PDT 621: Según cronograma · SIRE: Según cronograma', 'cronograma sin fechas');
    await shot(page, 'cronograma-sin-fechas');
    const want = expectedDates();
    // The calendar redraws once the schedule is stored.
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#boardCalendar .cal-bucket'))
      .filter((b) => b.querySelector('.cal-company'))
      .every((b) => !b.querySelector('.cal-dates').textContent.includes('Según cronograma')), null, { timeout: 30000 });
    const shown = await dates();
    check(shown[0].startsWith('Último Dígito RUC: 3: PDT 621: ' + want['20100047213'] + ' · SIRE: '), 'fechas del dígito 3: ' + shown[0]);
    check(shown[1].startsWith('Último Dígito RUC: 8: PDT 621: ' + want['20100047218'] + ' · SIRE: '), 'fechas del dígito 8: ' + shown[1]);
    await shot(page, 'cronograma-con-fechas');
    await page.click('#boardSwitch [data-mode="table"]');
    const rows = await page.locator('#empresasBody tr').evaluateAll((trs) => trs.map((tr) =>
      [tr.querySelector('.col-ruc').textContent.slice(-11), tr.querySelector('.col-date').textContent, tr.querySelector('.state-btn').textContent]));
    for (const [ruc, date, state] of rows) {
      eq(date, want[ruc], 'fecha de ' + ruc);
      check(state !== 'No confirmado' && state !== 'Sin fecha', 'estado de ' + ruc + ': ' + state);
    }
    eq(await page.evaluate(() => window.__samePage), true, 'la página no se recargó');
    const asked = lists.length;
    check(asked >= 2 && asked <= 8, 'listas pedidas: ' + asked);
    await shot(page, 'lobby-con-fechas');
    // With the dates in place the page stops asking.
    await page.waitForTimeout(2500);
    eq(lists.length, asked, 'no vuelve a pedir la lista');
  });

  await step('primer uso: "Guías GRE y Aduanas" se encuentra en la paleta y abre las guías', async () => {
    await page.locator('#empresasBody .row-name', { hasText: 'Comercial Andina' }).click();
    await page.waitForSelector('#viewRce.active');
    const entry = page.locator('#hubNav .sb-hub[data-hub="gre_imp"]');
    eq(await entry.count(), 1, 'entrada de la barra lateral');
    check(await entry.isHidden(), 'la entrada está oculta');
    eq(await entry.textContent(), '🚚Guías GRE y Aduanas', 'texto de la entrada');
    await page.keyboard.press('Control+k');
    await page.waitForSelector('#modalPalette[open]');
    await page.keyboard.type('guías gre');
    const item = page.locator('.palette-item.active');
    eq(await item.locator('.palette-title').textContent(), 'Guías GRE y Aduanas', 'primera coincidencia');
    eq(await item.locator('.palette-badge').textContent(), 'Módulo', 'distintivo');
    await shot(page, 'paleta-guias');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#viewGre.active');
    eq(await page.locator('#corlixTabStrip .ws-tab').count(), 2, 'las guías abren en su pestaña');
    eq(await page.textContent('#crumbTitle'), 'Guías GRE', 'miga de pan');
  });

  await step('primer uso: los distintivos de atajo en las tarjetas de la nueva pestaña y en la paleta', async () => {
    await page.keyboard.press('Control+t');
    await page.waitForSelector('#viewCorlixNewTab.active');
    const cards = await page.locator('.newtab-card').evaluateAll((cs) => cs.map((c) =>
      c.querySelector('.newtab-title').textContent + (c.querySelector('.newtab-badge') ? ' [' + c.querySelector('.newtab-badge').textContent + ']' : '')));
    eq(cards.filter((c) => c.includes('[')).join(', '),
      'Compras SIRE (RCE) [Alt+2], Ventas SIRE (RVIE) [Alt+3], Liquidación IGV - Renta [Alt+4]', 'tarjetas con distintivo');
    check(cards.length >= 15, 'tarjetas: ' + cards.length);
    await shot(page, 'nueva-pestana-distintivos');
    await page.keyboard.press('Control+k');
    await page.waitForSelector('#modalPalette[open]');
    const badges = await page.locator('.palette-group:text-is("Módulos y Herramientas Contables") ~ .palette-item').evaluateAll((items) =>
      items.map((i) => i.querySelector('.palette-title').textContent + ' [' + i.querySelector('.palette-badge').textContent + ']'));
    for (const want of ['Empresas y Clientes [Alt+1]', 'Compras SIRE (RCE) [Alt+2]', 'Ventas SIRE (RVIE) [Alt+3]',
      'Liquidación Mensual IGV - Renta (PDT 621) [Alt+4]', 'Recibos por Honorarios (RxH) [Módulo]']) {
      check(badges.includes(want), 'módulo de la paleta ' + want + ': ' + badges.join(', '));
    }
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('modalPalette').open);
  });

  await step('primer uso: sin la información del ejecutable la etiqueta lo dice', async () => {
    await page.route('**/api/app/info', (route) => route.abort());
    await page.reload();
    await page.waitForFunction(() => document.getElementById('buildLabel').textContent === 'Versión local no identificada');
    eq(await page.getAttribute('#buildLabel', 'title'), '', 'sin descripción');
    await page.click('#buildLabel');
    await alertShows(page, 'Acerca de Quorvane');
    eq(await page.textContent('#alertText'), 'Versión sin identificar\nAutor: Equipo Quorvane', 'aviso sin información');
    await shot(page, 'etiqueta-sin-version');
    await dismissAlert(page);
    await page.unroute('**/api/app/info');
  });

  await step('primer uso: una clave SOL que SUNAT rechaza se ve en la empresa, que abre sus credenciales', async () => {
    await h.saveCompanies(page, [{ ruc: '20601234562', razon_social: 'Estudio Ríos E.I.R.L.', usuario_sol: 'USUARIO1',
      clave_sol: 'clave-rechazada', client_id: 'cid-rios', client_secret: 'sec-rios' }]);
    await page.locator('#empresasBody .row-name', { hasText: 'Estudio Ríos' }).click();
    await page.waitForFunction(() => document.title.includes('Estudio Ríos'));
    // Never "connected" on complete credentials alone: SUNAT's refusal shows.
    await page.waitForFunction(() => document.getElementById('connIndicator').textContent === 'SUNAT rechazó las credenciales SOL');
    check(!(await page.getAttribute('#connIndicator', 'class')).includes(' on'), 'sin marca de conectado');
    const status = (await api(page, '/api/auth/status')).body;
    eq(JSON.stringify([status.active, status.credentials_refused]), JSON.stringify([false, true]), 'estado del token');
    await h.bothThemes(page, 'sol-rechazada-empresa');
    // The lobby says it too, and does not count the company as connected.
    await page.evaluate(() => window.QuorvaneApp.loadCompanies(false));
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#empresasBody tr'))
      .some((tr) => tr.textContent.includes('Estudio Ríos') && tr.querySelector('.col-sunat').textContent === 'Clave SOL rechazada'));
    // The company's own screen opens its credentials.
    await page.click('#btnFixSolCredentials');
    await page.waitForSelector('#modalEmpresa[open]');
    eq(await page.textContent('#modalEmpresaTitle'), 'Configurar conexión SUNAT', 'diálogo de credenciales');
    check(await page.isVisible('#empSolPass'), 'la clave SOL a la vista');
    await shot(page, 'sol-rechazada-credenciales');
    // A corrected password: the company connects.
    await page.fill('#empSolPass', 'clave-correcta');
    await page.click('#btnEmpresaSave');
    await page.waitForFunction(() => !document.getElementById('modalEmpresa').open);
    await page.waitForFunction(() => document.getElementById('connIndicator').textContent === 'Conectado a SUNAT');
    check(await page.isHidden('#btnFixSolCredentials'), 'sin botón de corrección');
  });

  await step('primer uso: abrir otra vez una empresa con la clave rechazada lo dice sin volver a enviarla; la verificación de todas la nombra', async () => {
    await h.saveCompanies(page, [{ ruc: '20601234571', razon_social: 'Transportes Sur S.A.C.', usuario_sol: 'USUARIO1',
      clave_sol: 'clave-rechazada', client_id: 'cid-sur', client_secret: 'sec-sur' }]);
    const open = async () => {
      await page.locator('#empresasBody .row-name', { hasText: 'Transportes Sur' }).click();
      await page.waitForFunction(() => document.title.includes('Transportes Sur'));
    };
    await open();
    await page.waitForFunction(() => document.getElementById('connIndicator').textContent === 'SUNAT rechazó las credenciales SOL');
    await h.openScreen(page, 'viewEmpresas');
    const selects = await h.postedBodies(page, '/api/companies/select', JSON.parse);
    await open();
    // The answer itself carries the refusal: shown at once, with the button that corrects it.
    const warning = 'SUNAT rechazó el usuario SOL o la clave SOL de esta empresa y no se volverán a enviar: corríjalos con el botón ' +
      '«Corregir», junto al estado de la conexión, y guárdelos para volver a conectarse';
    await h.waitToast(page, warning);
    eq(await page.textContent('#connIndicator'), 'SUNAT rechazó las credenciales SOL', 'estado al abrir');
    eq(await page.getAttribute('#connIndicator', 'title'), warning, 'motivo en el estado');
    check(await page.isVisible('#btnFixSolCredentials'), 'botón «Corregir» a la vista');
    eq(selects.length, 1, 'una apertura');
    await shot(page, 'sol-rechazada-al-abrir');
    await page.unroute((url) => url.pathname === '/api/companies/select');

    // SUNAT has both registers of the lobby's month presented.
    const lima = new Date(Date.now() - 5 * 3600 * 1000);
    let y = lima.getUTCFullYear(), m = lima.getUTCMonth();
    if (m === 0) { m = 12; y--; }
    for (const book of ['RVIE', 'RCE']) await fakes.command('periods ' + book + ' ' + y + String(m).padStart(2, '0') + ' Presentado');
    await h.openScreen(page, 'viewEmpresas');
    await page.click('#btnLobbySettings');
    await page.click('#lobbySettingsMenu [data-act="verify"]');
    await alertShows(page, 'Verificación SUNAT incompleta');
    const text = await page.textContent('#alertText');
    check(text.includes('• Transportes Sur S.A.C. (RUC 20601234571): Usuario o clave SOL incorrectos'), 'empresa nombrada: ' + text);
    check(text.startsWith('1 empresa(s) consultadas · 1 presentada(s).\n1 empresa(s) sin verificar:\n'), 'resumen: ' + text);
    check(text.includes('no se vuelven a enviar'), 'aviso de clave no reenviada: ' + text);
    await shot(page, 'verificacion-sol-rechazada');
    await dismissAlert(page);
  });

  await step('primer uso: sin errores de script ni violaciones de CSP', async () => {
    check(problems.length === 0, problems.join('\n'));
  });
  await context.close();
}

h.run(firstUseFlow);
