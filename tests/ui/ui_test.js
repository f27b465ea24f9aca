#!/usr/bin/env node
// Browser tests of the embedded web interface. Starts the loopback fakes
// and the built executable on temporary data folders, drives Debian's
// headless Chromium through playwright-core and checks what a user sees.
// Screenshots of the lobby, the company dialog and a company workspace in
// both themes, the PDF consolidation and fee-receipt screens, go to QV_UI_SCREENSHOTS
// (build/ui-screenshots).
'use strict';

const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const readline = require('readline');

let chromium;
try {
  ({ chromium } = require('playwright-core'));
} catch (e) {
  console.error('FALLO: falta playwright-core en tests/ui/node_modules; ejecute scripts/bootstrap.sh');
  process.exit(1);
}

const SERVER_BIN = process.env.QV_SERVER_BIN || path.resolve(__dirname, '../../build/bin/vantrel-server');
const FAKES_BIN = process.env.QV_UI_FAKES_BIN || path.resolve(__dirname, '../../build/bin/qv_ui_fakes');
const SHOTS = process.env.QV_UI_SCREENSHOTS || path.resolve(__dirname, '../../build/ui-screenshots');
const CHROMIUM = process.env.QV_CHROMIUM || '/usr/bin/chromium';
const DEADLINE_MS = 240000;

const children = [];
const tempDirs = [];
const pages = [];
let failed = 0;
let passed = 0;

function cleanup() {
  for (const c of children) { try { c.kill('SIGTERM'); } catch (e) { /* gone */ } }
  for (const d of tempDirs) { try { fs.rmSync(d, { recursive: true, force: true }); } catch (e) { /* ignored */ } }
}
const deadline = setTimeout(() => {
  console.error('FALLO: las pruebas de interfaz superaron ' + DEADLINE_MS / 1000 + ' s');
  cleanup();
  process.exit(1);
}, DEADLINE_MS);

function check(cond, message) {
  if (!cond) throw new Error(message);
}
function eq(actual, expected, what) {
  if (actual !== expected) throw new Error(what + ': se esperaba ' + JSON.stringify(expected) + ', se obtuvo ' + JSON.stringify(actual));
}

async function startFakes() {
  check(fs.existsSync(FAKES_BIN), 'no existe ' + FAKES_BIN);
  const p = spawn(FAKES_BIN, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  children.push(p);
  const rl = readline.createInterface({ input: p.stdout });
  const line = await new Promise((resolve, reject) => {
    rl.once('line', resolve);
    p.once('exit', (code) => reject(new Error('los servidores falsos terminaron (' + code + ')')));
  });
  return JSON.parse(line);
}

async function waitForPort(dataDir, proc, timeoutMs = 20000) {
  const log = path.join(dataDir, 'app.log');
  const until = Date.now() + timeoutMs;
  while (Date.now() < until) {
    if (proc.exitCode !== null) throw new Error('el servidor terminó con estado ' + proc.exitCode);
    try {
      const m = /Quorvane activo en http:\/\/[^:]+:(\d+)/.exec(fs.readFileSync(log, 'utf8'));
      if (m) return +m[1];
    } catch (e) { /* not yet */ }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('el servidor no abrió su puerto a tiempo');
}

async function startServer(fakes, serverMode) {
  check(fs.existsSync(SERVER_BIN), 'no existe ' + SERVER_BIN);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-ui-'));
  tempDirs.push(dir);
  const data = path.join(dir, 'data');
  const args = ['--port', '0', '--data', data, '--downloads', path.join(dir, 'dl'), '--license-server', fakes.central];
  if (serverMode) args.unshift('--server-mode'); else args.unshift('--no-browser');
  const env = Object.assign({}, process.env, {
    XDG_CONFIG_HOME: path.join(dir, 'config'),
    QUORVANE_SUNAT_SECURITY_URL: fakes.sunat_security,
    QUORVANE_SUNAT_API_URL: fakes.sunat_api,
    QUORVANE_SUNAT_SOL_LOGIN_URL: fakes.sol.login,
    QUORVANE_SUNAT_SOL_MENU_URL: fakes.sol.menu,
    QUORVANE_SUNAT_SOL_RXH_URL: fakes.sol.rxh,
    QUORVANE_SOL_CLIENT_ID: fakes.sol.client_id,
    QUORVANE_SOL_STATE: 'c3RhdGU=',
    QUORVANE_SOL_RESOLVE: fakes.sol.resolve,
  });
  const proc = spawn(SERVER_BIN, args, { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => { stderr += d; });
  children.push(proc);
  let port;
  try { port = await waitForPort(data, proc); } catch (e) { throw new Error(e.message + '\n' + stderr); }
  return { dir, data, port, proc, base: 'http://127.0.0.1:' + port };
}

// A browser page that records what the console says about the page.
async function openPage(browser) {
  const context = await browser.newContext({ viewport: { width: 1366, height: 820 }, locale: 'es-PE', timezoneId: 'America/Lima' });
  const page = await context.newPage();
  page.setDefaultTimeout(10000);
  pages.push(page);
  const problems = [];
  page.on('pageerror', (err) => problems.push('error de script: ' + err.message));
  page.on('console', (msg) => {
    const t = msg.text();
    if (/Content Security Policy|Refused to/i.test(t)) problems.push('CSP: ' + t);
    else if (msg.type() === 'error' && !/Failed to load resource/.test(t)) problems.push('consola: ' + t);
  });
  return { context, page, problems };
}

async function shot(page, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.waitForTimeout(250); // let transitions settle
  await page.screenshot({ path: path.join(SHOTS, name + '.png') });
}

async function step(name, fn) {
  const t0 = Date.now();
  try {
    await fn();
    passed++;
    console.log('ok   ' + name + ' (' + (Date.now() - t0) + ' ms)');
  } catch (e) {
    failed++;
    console.log('FALLO ' + name + ': ' + (e && e.stack || e));
    // The screen at the failure, for the person reading the log.
    for (let i = 0; i < pages.length; i++) {
      try { await shot(pages[i], 'fallo-' + i); } catch (err) { /* page gone */ }
    }
    throw e;
  }
}

const toastText = (page) => page.locator('#toastRegion .toast-text').allTextContents();
async function waitToast(page, text) {
  await page.waitForFunction((t) => Array.from(document.querySelectorAll('#toastRegion .toast-text')).some((n) => n.textContent === t), text);
}
async function alertShows(page, title) {
  await page.waitForFunction((t) => document.getElementById('alertDialog').open && document.getElementById('alertTitle').textContent === t, title);
}
async function dismissAlert(page) {
  await page.click('#alertConfirm');
  await page.waitForFunction(() => !document.getElementById('alertDialog').open);
}
async function api(page, url) {
  return page.evaluate(async (u) => { const r = await fetch(u, { cache: 'no-store' }); return { status: r.status, body: await r.json().catch(() => ({})) }; }, url);
}
async function lobbyNames(page) {
  return page.locator('#empresasBody .row-name').allTextContents();
}

async function addCompany(page, ruc, name, openAfter) {
  await page.click('#btnNuevaEmpresa');
  await page.waitForSelector('#modalEmpresa[open]');
  eq(await page.textContent('#modalEmpresaTitle'), 'Nueva empresa', 'título del diálogo');
  await page.fill('#empRuc', ruc.replace(/^(\d{3})/, '$1-') + 'x'); // non-digits and the 12th char are dropped
  eq(await page.inputValue('#empRuc'), ruc, 'RUC solo con dígitos');
  await page.fill('#empRazon', name);
  await page.click('#btnEmpresaSave');
  await page.waitForFunction(() => !document.getElementById('empresaStep2').hidden);
  eq(await page.textContent('#modalEmpresaTitle'), 'Conectar con SUNAT y Validaciones', 'título tras crear');
  const banner = await page.textContent('#empresaBanner');
  check(banner.startsWith('¡' + name + ' creada con éxito! (Nuevo PCGE 2026 · Ejercicio '), 'aviso de creación: ' + banner);
  if (openAfter) {
    await page.click('#btnEmpresaSkip');
  } else {
    await page.click('#btnCloseEmpresa');
  }
  await page.waitForFunction(() => !document.getElementById('modalEmpresa').open);
}

async function desktopFlow(browser, fakes) {
  const srv = await startServer(fakes, false);
  const { page, problems, context } = await openPage(browser);

  await step('escritorio: la página privada de inicio abre el lobby como invitado', async () => {
    await page.goto('file://' + path.join(srv.data, 'abrir-quorvane.html'));
    await page.waitForURL(srv.base + '/');
    await page.waitForFunction(() => document.title === 'Quorvane · Empresas');
    check(!(await page.evaluate(() => document.body.classList.contains('is-web-browser'))), 'en 127.0.0.1 la página es la ventana de escritorio');
    check(await page.isVisible('#welcomeCanvas'), 'sin empresas se muestra la bienvenida');
    eq(await page.textContent('#empresasBody td'), 'Aún no tienes empresas registradas.', 'tabla vacía');
    eq(await page.textContent('#accountName'), 'Espacio local', 'nombre del invitado');
    check(await page.isVisible('#btnHeaderAccountAction'), 'el invitado ve "Iniciar sesión"');
    await shot(page, 'lobby-vacio-claro');
  });

  await step('escritorio: el diálogo valida el RUC y crea la empresa', async () => {
    await page.click('#btnNuevaEmpresa');
    await page.fill('#empRuc', '2010');
    await page.fill('#empRazon', 'X');
    await page.click('#btnEmpresaSave');
    await alertShows(page, 'RUC Inválido');
    await shot(page, 'dialogo-empresa-alerta-claro');
    await page.keyboard.press('Enter'); // Enter confirms the alert, caught before the form
    await page.waitForFunction(() => !document.getElementById('alertDialog').open);
    check(await page.evaluate(() => document.getElementById('modalEmpresa').open), 'el diálogo de empresa sigue abierto');
    await page.fill('#empRuc', '20100047213');
    await page.fill('#empRazon', 'Comercial <b>Andina</b> & Cía S.A.C.');
    await page.waitForSelector('#empLookupBanner:not([hidden])');
    await shot(page, 'dialogo-empresa-claro');
    await page.click('#btnEmpresaSave');
    await page.waitForFunction(() => !document.getElementById('empresaStep2').hidden);
    await page.click('#btnCloseEmpresa');
    await page.waitForFunction(() => !document.getElementById('modalEmpresa').open);
    // Company names are text, never markup.
    eq((await lobbyNames(page))[0], 'Comercial <b>Andina</b> & Cía S.A.C.', 'nombre en la tabla');
    eq(await page.locator('#empresasBody b').count(), 0, 'el nombre no se interpreta como HTML');
    eq(await page.textContent('#empresasCount'), '1 de 1 empresa(s)', 'contador');
    check(!(await page.isVisible('#welcomeCanvas')), 'con empresas no hay bienvenida');
  });

  await step('escritorio: una segunda empresa, favoritas y filtros', async () => {
    await addCompany(page, '20555555551', 'Bodega Zeta E.I.R.L.', false);
    eq(JSON.stringify(await lobbyNames(page)), JSON.stringify(['Bodega Zeta E.I.R.L.', 'Comercial <b>Andina</b> & Cía S.A.C.']), 'orden por nombre');
    await page.locator('#empresasBody tr', { hasText: 'Comercial' }).locator('.row-star').click();
    await page.click('.pill[data-filter="fav"]');
    eq(JSON.stringify(await lobbyNames(page)), JSON.stringify(['Comercial <b>Andina</b> & Cía S.A.C.']), 'filtro de favoritas');
    await page.click('.pill[data-filter="all"]');
    await page.fill('#lobbySearch', '5555');
    eq(await page.textContent('#empresasCount'), '1 de 2 empresa(s)', 'búsqueda por parte del RUC');
    await page.fill('#lobbySearch', '');
    await shot(page, 'lobby-claro');
  });

  await step('escritorio: abrir la empresa lleva a su espacio de trabajo con pestañas', async () => {
    await page.locator('#empresasBody .row-name', { hasText: 'Bodega Zeta' }).click();
    await page.waitForFunction(() => document.title === 'Quorvane · Registro de compras · RCE · Bodega Zeta E.I.R.L.');
    check(!(await page.evaluate(() => document.body.classList.contains('in-company-lobby'))), 'fuera del lobby');
    eq(await page.locator('#corlixTabStrip .ws-tab').count(), 1, 'una pestaña');
    eq(await page.textContent('#brandName'), 'Bodega Zeta E.I.R.L.', 'marca de la barra lateral');
    check((await page.textContent('#viewRce')).includes('Este módulo aún no está disponible en esta versión.'), 'el módulo dice que no está disponible');
    await shot(page, 'espacio-claro');
  });

  await step('escritorio: nueva pestaña, módulo, atrás y adelante', async () => {
    await page.keyboard.press('Control+t');
    await page.waitForSelector('#viewCorlixNewTab.active');
    eq(await page.locator('#corlixTabStrip .ws-tab').count(), 2, 'dos pestañas');
    await page.fill('#newTabFilter', 'zzz');
    eq(await page.textContent('#newTabGroups'), 'No se encontraron módulos para "zzz".', 'filtro sin resultados');
    await page.fill('#newTabFilter', 'liquid');
    await page.click('.newtab-card');
    await page.waitForSelector('#viewTaxLiquidacion.active');
    eq(await page.textContent('#workModuleLabel'), 'Impuestos y SPOT · Liquidación Mensual IGV - Renta (PDT 621)', 'módulo de trabajo');
    check(await page.isVisible('#moduleBar'), 'el hub con varias pestañas muestra su barra');
    await page.click('#btnHistBack');
    await page.waitForSelector('#viewCorlixNewTab.active');
    await page.keyboard.press('Alt+ArrowRight');
    await page.waitForSelector('#viewTaxLiquidacion.active');
    // A hub from the sidebar that already has a tab activates it.
    await page.click('#hubNav .sb-hub[data-hub="compras"]');
    await page.waitForSelector('#viewRce.active');
    eq(await page.locator('#corlixTabStrip .ws-tab').count(), 2, 'el hub abierto reusa su pestaña');
    await page.keyboard.press('Control+w');
    eq(await page.locator('#corlixTabStrip .ws-tab').count(), 1, 'Ctrl+W cierra la pestaña activa');
    await page.keyboard.press('Control+w');
    eq(await page.locator('#corlixTabStrip .ws-tab').count(), 1, 'la última pestaña no se cierra');
  });

  await step('escritorio: tema oscuro guardado', async () => {
    await page.click('#btnThemeToggle');
    check(await page.evaluate(() => document.body.classList.contains('dark') && localStorage.getItem('quorvane_theme') === 'dark'), 'tema oscuro');
    eq(await page.getAttribute('meta[name="theme-color"]', 'content'), '#191919', 'color de tema');
    await shot(page, 'espacio-oscuro');
    await page.reload();
    await page.waitForFunction(() => document.body.classList.contains('dark'));
  });

  await step('escritorio: la paleta ejecuta una acción y abre una empresa', async () => {
    await page.waitForFunction(() => window.QuorvaneApp.getCompanies().length === 2);
    await page.keyboard.press('Control+k');
    await page.waitForSelector('#modalPalette[open]');
    await page.keyboard.type('densidad');
    eq(await page.textContent('.palette-item.active .palette-title'), 'Alternar Densidad de Tablas (Compacta / Estándar)', 'primera coincidencia');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.body.dataset.density === 'comfortable' && localStorage.getItem('quorvane_ui_density') === 'comfortable');
    await page.keyboard.press('F1');
    await page.waitForSelector('#modalPalette[open]');
    await page.keyboard.type('no existe nada');
    eq(await page.textContent('.palette-empty'), 'No se encontraron resultados para "no existe nada"', 'sin resultados');
    await page.fill('#paletteInput', '20100047213');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => /Comercial/.test(document.title));
    await shot(page, 'espacio-paleta-oscuro');
  });

  await step('escritorio: etiquetas de vencimiento según la fecha de hoy', async () => {
    const labels = await page.evaluate(() => {
      const fmt = (days) => {
        const d = new Date();
        d.setDate(d.getDate() + days);
        return String(d.getDate()).padStart(2, '0') + '/' + String(d.getMonth() + 1).padStart(2, '0') + '/' + d.getFullYear();
      };
      const st = (row) => window.QuorvaneApp.declarationState(row).label;
      return [
        st({ vence_pdt: fmt(3) }), st({ vence_pdt: fmt(6) }), st({ vence_pdt: fmt(0) }), st({ vence_pdt: fmt(-2) }),
        st({ vence_pdt: fmt(-2), declarado: true }), st({ estado: 'No confirmado' }), st({}),
      ];
    });
    eq(JSON.stringify(labels), JSON.stringify(['Por vencer (3 d)', 'A tiempo', 'Vence hoy · Pendiente', 'Vencido · No presentado', 'Presentado', 'No confirmado', 'Sin fecha']), 'etiquetas');
  });

  await step('escritorio: ↓ en la última entrada de la paleta vuelve a la primera; un carácter no busca comprobantes', async () => {
    await page.keyboard.press('Control+k');
    await page.waitForSelector('#modalPalette[open]');
    const n = await page.locator('.palette-item').count();
    for (let i = 0; i < n; i++) await page.keyboard.press('ArrowDown');
    eq(await page.locator('.palette-item').first().getAttribute('aria-selected'), 'true', 'la selección da la vuelta');
    await page.keyboard.press('ArrowUp');
    eq(await page.locator('.palette-item').last().getAttribute('aria-selected'), 'true', 'hacia arriba también');
    await page.keyboard.type('b');
    eq(await page.locator('.palette-group', { hasText: 'Comprobantes en Propuesta Activa' }).count(), 0, 'sin grupo de comprobantes');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('modalPalette').open);
  });

  await step('escritorio: las pestañas de cada empresa vuelven tras recargar y al cambiar de empresa', async () => {
    await page.keyboard.press('Control+t');
    await page.waitForSelector('#viewCorlixNewTab.active');
    await page.fill('#newTabFilter', 'Guías');
    await page.click('.newtab-card');
    await page.waitForSelector('#viewGre.active');
    eq(await page.locator('#corlixTabStrip .ws-tab').count(), 2, 'dos pestañas en Comercial');
    // After a reload the lobby shows; opening the company brings its tabs back.
    await page.reload();
    await page.waitForFunction(() => document.title === 'Quorvane · Empresas · Comercial <b>Andina</b> & Cía S.A.C.');
    await page.locator('#empresasBody .row-name', { hasText: 'Comercial' }).click();
    await page.waitForFunction(() => /Comercial/.test(document.title) && document.querySelectorAll('#corlixTabStrip .ws-tab').length === 2);
    await page.waitForSelector('#viewGre.active');
    await page.click('#btnBrand');
    await page.locator('#companySwitcherList .switcher-item', { hasText: 'Bodega' }).click();
    await page.waitForFunction(() => /Bodega/.test(document.title));
    eq(await page.locator('#corlixTabStrip .ws-tab').count(), 1, 'Bodega tiene su propia pestaña');
    await page.click('#btnBrand');
    await page.locator('#companySwitcherList .switcher-item', { hasText: 'Comercial' }).click();
    await page.waitForFunction(() => /Comercial/.test(document.title) && document.querySelectorAll('#corlixTabStrip .ws-tab').length === 2);
    await page.waitForSelector('#viewGre.active');
  });

  await step('escritorio: lobby y diálogo en tema oscuro', async () => {
    await page.click('#btnFeedbackMenu');
    await page.click('#btnExitToLobby');
    await page.waitForSelector('#viewEmpresas.active');
    await shot(page, 'lobby-oscuro');
    await page.keyboard.press('Alt+2');
    await page.waitForSelector('#boardKanban:not([hidden])');
    await shot(page, 'lobby-kanban-oscuro');
    await page.keyboard.press('Alt+1');
    await page.click('#btnNuevaEmpresa');
    await page.waitForSelector('#modalEmpresa[open]');
    await page.fill('#empRuc', '20600000001');
    await shot(page, 'dialogo-empresa-oscuro');
    await page.keyboard.press('Escape');
    await alertShows(page, 'Cambios sin guardar');
    await dismissAlert(page);
    await page.waitForFunction(() => !document.getElementById('modalEmpresa').open);
    await page.click('#btnThemeToggle');
  });

  await step('escritorio: el feedback se valida y se envía', async () => {
    await page.locator('#empresasBody .row-name', { hasText: 'Comercial' }).click();
    await page.waitForSelector('#viewGre.active'); // its saved active tab
    await page.click('#hubNav .sb-hub[data-hub="compras"]');
    await page.waitForSelector('#viewRce.active');
    await page.click('#btnFeedbackMenu');
    await page.click('#feedbackMenu [data-feedback="bug"]');
    await page.waitForSelector('#modalFeedback[open]');
    eq(await page.inputValue('#fbModule'), 'viewRce', 'módulo preseleccionado');
    eq(await page.textContent('#fbContext'), 'Comercial <b>Andina</b> & Cía S.A.C. (RUC 20100047213)', 'contexto');
    await page.click('#btnFbSend');
    eq(await page.textContent('#fbStatus'), 'Por favor escribe una breve descripción antes de enviar.', 'envío vacío rechazado');
    // A 5000 × 2000 screenshot is sent as a 1360 × 544 JPEG.
    await page.evaluate(async () => {
      const c = document.createElement('canvas');
      c.width = 5000;
      c.height = 2000;
      c.getContext('2d').fillRect(0, 0, 10, 10);
      const blob = await new Promise((r) => c.toBlob(r, 'image/png'));
      const dt = new DataTransfer();
      dt.items.add(new File([blob], 'captura.png', { type: 'image/png' }));
      const input = document.getElementById('fbFile');
      input.files = dt.files;
      input.dispatchEvent(new Event('change'));
    });
    await page.waitForSelector('#fbShotPreview:not([hidden])');
    eq(await page.getAttribute('#fbShotImg', 'data-width') + 'x' + await page.getAttribute('#fbShotImg', 'data-height'), '1360x544', 'captura reducida');
    check((await page.getAttribute('#fbShotImg', 'src')).startsWith('data:image/jpeg'), 'captura en JPEG');
    await page.fill('#fbSummary', 'La tabla no ordena por fecha');
    await page.click('#btnFbSend');
    await page.waitForFunction(() => !document.getElementById('modalFeedback').open);
    const list = await api(page, '/api/support/reports');
    eq(list.status, 200, 'lista de reportes');
    const rep = list.body.reports[0];
    eq(rep.title, 'La tabla no ordena por fecha', 'título del reporte');
    eq(rep.description, 'La tabla no ordena por fecha', 'el título sirve de descripción');
    eq(rep.report_type, 'bug', 'tipo de reporte');
  });

  await step('escritorio: consolidación PDF sin propuestas, luego con filas RCE y RVIE', async () => {
    await page.click('#hubNav .sb-hub[data-hub="archivador"]');
    await page.locator('#moduleBar .module-tab', { hasText: 'Consolidar y unir archivos PDF' }).click();
    await page.waitForSelector('#viewPdfConsolidate.active');
    eq(await page.inputValue('#pdfTomoTitulo'), 'REGISTRO DE COMPRAS Y VENTAS', 'título inicial del tomo');
    await page.click('#btnCargarPdfsPeriodo');
    await waitToast(page, 'Cargue primero la propuesta RCE o RVIE del período activo');
    eq(JSON.stringify(await page.locator('#pdfConsolidateList li').allTextContents()), JSON.stringify(['Cargue primero la propuesta RCE o RVIE del período activo.']), 'lista sin propuestas');

    // A dollar purchase with its breakdown, and a sale that carries only its
    // total and names itself in comp_pago.
    await page.evaluate(() => {
      const rows = {
        RCE: [{ comp_pago: '01 F001-15', tipo: '01', serie: 'F001', numero: '15', fecha: '05/11/2026', ruc: '20555555551', razon_social: 'Proveedor Dólar S.A.C.',
          moneda: 'USD', tipo_cambio: '3.750', bi_gravada: '100.00', igv: '18.00', adq_no_gravada: '20.00', importe_total: '138.00' }],
        RVIE: [{ comp_pago: '03-B001-77', fecha: '07/11/2026', ruc: '10412345678', razon_social: 'Cliente Final', importe_total: '1,180.00' }],
      };
      window.QuorvaneSireHub.getProposalItems = (book) => rows[book] || [];
    });
    await page.click('#btnCargarPdfsPeriodo');
    await waitToast(page, '2 comprobantes del período preparados para consolidación');
    const items = await page.locator('#pdfConsolidateList li').evaluateAll((lis) => lis.map((li) => Array.from(li.children).map((c) => c.textContent)));
    eq(JSON.stringify(items), JSON.stringify([
      ['1', 'F001-15.pdf', 'Factura Electrónica', 'Proveedor Dólar S.A.C.', 'S/ 138.00'],
      ['2', 'B001-77.pdf', 'Boleta de Venta', 'Cliente Final', 'S/ 1180.00'],
    ]), 'documentos preparados');
    await shot(page, 'consolidacion-pdf-claro');

    await page.fill('#pdfTomoPeriodo', '2026-11');
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#btnEjecutarConsolidacionPdf')]);
    eq(download.suggestedFilename(), 'LIBRO_VENTAS_20100047213_202611.pdf', 'nombre de la descarga');
    await waitToast(page, 'Libro PDF consolidado descargado: LIBRO_VENTAS_20100047213_202611.pdf');
    const file = path.join(srv.dir, 'libro.pdf');
    await download.saveAs(file);
    const text = require('child_process').execFileSync('pdftotext', ['-layout', file, '-'], { encoding: 'utf8' });
    // Purchases and sales print as their own books; the dollar purchase in
    // soles at its rate, the bare sale split into base and IGV.
    for (const want of ['REGISTRO DE COMPRAS (FORMATO 8.1)', 'REGISTRO DE VENTAS E INGRESOS (FORMATO 14.1)', 'PERÍODO: 2026-11',
      '375.00', '67.50', '75.00', '517.50', 'B001', '1000.00', '180.00', '1180.00']) {
      check(text.includes(want), 'el libro PDF no contiene ' + JSON.stringify(want) + ':\n' + text);
    }
  });

  await step('escritorio: registro, la empresa pasa a la cuenta; salir y volver a entrar', async () => {
    await page.click('#btnFeedbackMenu');
    await page.click('#btnExitToLobby');
    await authFlow(page, 'ana@example.com', 'secreto-ana', 2);
  });

  await step('escritorio: sin errores de script ni violaciones de CSP', async () => {
    check(problems.length === 0, problems.join('\n'));
  });
  await context.close();
}

// Registration adopts the guest's companies; signing out shows an empty
// guest workspace; signing in brings the companies back.
async function authFlow(page, email, password, companies) {
  await page.click('#btnAccountMenu');
  await page.click('#btnApSignIn');
  await page.waitForSelector('#modalAuthAccount[open]');
  eq(await page.textContent('#authCardTitle'), 'Iniciar sesión', 'pestaña de ingreso');
  await page.click('#tabBtnRegister');
  eq(await page.textContent('#regPasswordHint'), 'Al menos 6 caracteres. Conservaremos tus empresas actuales automáticamente.', 'pista con empresas');
  await page.fill('#regEmail', 'ana@sinpunto');
  await page.fill('#regPassword', 'secreto');
  await page.click('#btnRegister');
  await alertShows(page, 'Correo inválido');
  await dismissAlert(page);
  await page.fill('#regEmail', '  ' + email.toUpperCase() + ' ');
  await page.fill('#regPassword', '12345');
  await page.click('#btnRegister');
  await alertShows(page, 'Contraseña corta');
  await dismissAlert(page);
  await page.fill('#regPassword', password);
  await page.click('#btnRegister');
  await waitToast(page, '¡Cuenta creada! Conservamos tu contabilidad y credenciales automáticamente.');
  await page.waitForFunction(() => !document.getElementById('lobbyAccountBar').hidden);
  eq(await page.textContent('#lobbyAccountEmail'), email, 'correo en el lobby');
  await page.waitForFunction((n) => document.querySelectorAll('#empresasBody .row-name').length === n, companies);
  eq(await page.evaluate(() => localStorage.getItem('quorvane_user')), email, 'usuario recordado');

  await page.click('#btnLobbyHeaderLogout');
  await waitToast(page, 'Sesión cerrada.');
  await page.waitForFunction(() => !document.getElementById('btnHeaderAccountAction').hidden);
  await page.waitForFunction(() => document.querySelector('#empresasBody td').textContent === 'Aún no tienes empresas registradas.');
  eq(await page.textContent('#accountName'), 'Espacio local', 'de vuelta como invitado');

  await page.click('#btnHeaderAccountAction');
  await page.waitForSelector('#modalAuthAccount[open]');
  eq(await page.inputValue('#loginUsername'), email, 'usuario recordado en el formulario');
  await page.fill('#loginPassword', 'incorrecta');
  await page.click('#btnLogin');
  await alertShows(page, 'Acceso Denegado');
  await dismissAlert(page);
  await page.fill('#loginUsername', '  ' + email + '  ');
  await page.fill('#loginPassword', password);
  await page.click('#btnLogin');
  await waitToast(page, 'Sesión iniciada como ' + email + '.');
  await page.waitForFunction((n) => document.querySelectorAll('#empresasBody .row-name').length === n, companies);
  eq(await page.textContent('#accountName'), email.split('@')[0], 'nombre de la cuenta en la barra lateral');
}

// The fee-receipt screen against the fake SOL portal: search of the
// current month, pasted and manual rows, totals and the workbook export.
async function rxhFlow(browser, fakes) {
  const srv = await startServer(fakes, false);
  const { page, problems, context } = await openPage(browser);

  await step('recibos: la empresa con Clave SOL abre la pantalla de RxH', async () => {
    await page.goto('file://' + path.join(srv.data, 'abrir-quorvane.html'));
    await page.waitForURL(srv.base + '/');
    await page.waitForFunction(() => document.title === 'Quorvane · Empresas');
    const saved = await page.evaluate(async (f) => {
      const r = await fetch('/api/companies', { method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ ruc: f.ruc, razon_social: 'Estudio Contable Sol S.A.C.', usuario_sol: f.user, clave_sol: f.password,
          client_id: 'client-x', client_secret: 'secret-x' }) });
      return r.status;
    }, fakes.sol);
    check(saved === 200 || saved === 201, 'empresa guardada: ' + saved);
    await page.reload();
    await page.waitForFunction(() => document.querySelectorAll('#empresasBody .row-name').length === 1);
    await page.locator('#empresasBody .row-name').first().click();
    await page.waitForFunction(() => /Estudio Contable Sol/.test(document.title));
    await page.keyboard.press('Control+t');
    await page.waitForSelector('#viewCorlixNewTab.active');
    await page.fill('#newTabFilter', 'Honorarios');
    await page.click('.newtab-card');
    await page.waitForSelector('#viewRxh.active');
    eq(await page.textContent('#rxhCompanyLine'), 'Empresa: ' + fakes.sol.ruc + ' · Estudio Contable Sol S.A.C. · Consulta directa en SUNAT SOL', 'línea de empresa');
    check((await page.textContent('#rxhBody')).includes('para consultar tus Recibos por Honorarios.'), 'tabla vacía con su guía');
  });

  await step('recibos: la búsqueda del mes lista, totaliza y marca los anulados', async () => {
    await page.click('#btnRxhBuscar');
    await alertShows(page, 'Consulta SUNAT completada');
    eq(await page.textContent('#alertText'), 'Se encontraron 23 recibo(s) por honorarios.', 'mensaje de la búsqueda');
    await dismissAlert(page);
    eq(await page.locator('#rxhBody tr').count(), 23, 'filas de la búsqueda');
    eq(await page.textContent('#rxhSummary'), '23 registros · 0 XML · 0 PDF en disco', 'resumen');
    eq(await page.locator('#rxhBody td.anulado').count(), 1, 'un anulado');
    check((await page.textContent('#rxhTotals')).includes('SOLES (22 vig.)'), 'totales sin el anulado: ' + await page.textContent('#rxhTotals'));
    await shot(page, 'rxh-busqueda-claro');
  });

  await step('recibos: texto pegado y un rango manual se suman a la lista', async () => {
    await page.click('#btnRxhImportToggle');
    await page.click('#rxhTabManual');
    await page.fill('#rxhTexto', '10445566778|E001-000001\n10778899001|E009-7');
    await page.click('#btnRxhProcesarTexto');
    await alertShows(page, 'Recibos agregados');
    eq(await page.textContent('#alertText'), '2 recibos procesados (1 nuevos).', 'el repetido no se agrega');
    await dismissAlert(page);
    await page.fill('#rxhManualRuc', '10445566778');
    await page.fill('#rxhManualNumero', '1-501');
    await page.click('#btnRxhAgregar');
    await alertShows(page, 'Rango inválido');
    await dismissAlert(page);
    await page.fill('#rxhManualSerie', 'e050');
    await page.fill('#rxhManualNumero', '1-3');
    await page.fill('#rxhManualMonto', '150.00');
    await page.click('#btnRxhAgregar');
    await page.waitForFunction(() => document.querySelectorAll('#rxhBody tr').length === 27);
    check(await page.isVisible('#rxhBody tr[data-id="10445566778-02-E050-3"]'), 'fila manual con su id');
    await shot(page, 'rxh-lista-claro');
  });

  await step('recibos: exportar descarga el libro con su nombre', async () => {
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#btnRxhExcel')]);
    check(/^RECIBOS_HONORARIOS_20100066603_recibidos_\d{6}\.xlsx$/.test(download.suggestedFilename()), 'nombre: ' + download.suggestedFilename());
    await alertShows(page, 'Excel generado');
    await dismissAlert(page);
  });

  await step('recibos: sin errores de script ni violaciones de CSP', async () => {
    check(problems.length === 0, problems.join('\n'));
  });
  await context.close();
}

async function serverModeFlow(browser, fakes) {
  const srv = await startServer(fakes, true);
  const { page, problems, context } = await openPage(browser);

  await step('servidor: un visitante entra como invitado en modo web', async () => {
    await page.goto(srv.base + '/');
    await page.waitForFunction(() => document.title === 'Quorvane · Empresas');
    await page.waitForFunction(() => document.body.classList.contains('is-web-browser'));
    check(!(await page.isVisible('#windowButtons')), 'sin botones de ventana en el navegador');
  });

  await step('servidor: la guía empieza en el paso 1 y el RUC rápido abre el diálogo', async () => {
    await page.click('#btnTourGuiado');
    await page.waitForFunction(() => document.getElementById('coachTitle').textContent === 'Crea tu primera empresa');
    eq(await page.textContent('#coachStep'), 'Paso 1 de 6', 'paso inicial');
    await page.click('#btnCoachClose');
    await page.fill('#welcomeQuickRuc', '20-1000-4721');
    eq(await page.inputValue('#welcomeQuickRuc'), '2010004721', 'solo dígitos');
    await page.type('#welcomeQuickRuc', '3');
    await page.waitForSelector('#modalEmpresa[open]');
    eq(await page.inputValue('#empRuc'), '20100047213', 'RUC traído del lienzo');
    await page.waitForFunction(() => document.getElementById('coachTitle').textContent === 'Escribe los 11 dígitos del RUC');
    await page.click('#btnCoachNext');
    await page.waitForFunction(() => document.getElementById('coachTitle').textContent === 'Continúa a la conexión SUNAT');
    // Closing the dialog with a typed RUC asks first; in the lobby the guide ends.
    await page.click('#btnCloseEmpresa');
    await alertShows(page, 'Cambios sin guardar');
    await dismissAlert(page);
    await page.waitForFunction(() => !document.getElementById('modalEmpresa').open);
    await page.waitForFunction(() => window.QuorvaneCorlix.getOnboardingStep() === -1);
  });

  await step('servidor: el invitado crea una empresa y la lleva a su cuenta', async () => {
    await addCompany(page, '20100047213', 'Servicios Web S.A.', false);
    await authFlow(page, 'bob@example.com', 'secreto-bob', 1);
  });

  await step('servidor: otro visitante no ve la empresa de la cuenta', async () => {
    const other = await openPage(browser);
    await other.page.goto(srv.base + '/');
    await other.page.waitForFunction(() => document.title === 'Quorvane · Empresas');
    await other.page.waitForFunction(() => document.querySelector('#empresasBody td') && document.querySelector('#empresasBody td').textContent === 'Aún no tienes empresas registradas.');
    check(other.problems.length === 0, other.problems.join('\n'));
    await other.context.close();
  });

  await step('servidor: sin errores de script ni violaciones de CSP', async () => {
    check(problems.length === 0, problems.join('\n'));
  });
  await context.close();
}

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
  const nextPoll = async () => {
    const before = polls;
    await page.clock.fastForward(60000);
    await page.waitForFunction(() => true);
    const until = Date.now() + 5000;
    while (polls === before && Date.now() < until) await new Promise((r) => setTimeout(r, 20));
    await page.waitForTimeout(100);
    return polls > before;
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

async function main() {
  check(fs.existsSync(CHROMIUM), 'no existe ' + CHROMIUM + ' (instale el paquete chromium con scripts/bootstrap.sh)');
  const fakes = await startFakes();
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ['--no-sandbox', '--disable-gpu', '--no-proxy-server', '--allow-file-access-from-files'] });
  try {
    await desktopFlow(browser, fakes);
    await rxhFlow(browser, fakes);
    await serverModeFlow(browser, fakes);
    await updateNoticeFlow(browser, fakes);
  } finally {
    await browser.close();
  }
}

main().then(() => {
  console.log(passed + ' passed, ' + failed + ' failed');
  clearTimeout(deadline);
  cleanup();
  process.exit(failed ? 1 : 0);
}, (e) => {
  if (!failed) console.log('FALLO: ' + (e && e.stack || e));
  console.log(passed + ' passed, ' + Math.max(failed, 1) + ' failed');
  clearTimeout(deadline);
  cleanup();
  process.exit(1);
});
