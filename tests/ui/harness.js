// Shared harness of the browser tests: starts the loopback fakes and the
// built executable on temporary data folders, drives Debian's headless
// Chromium through playwright-core and offers the checks every screen's test
// uses. Each test file calls run() with its flows; screenshots go to
// QV_UI_SCREENSHOTS (build/ui-screenshots).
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
// Below the 300 s ctest allows each file; a benchmark that runs longer sets
// its own.
const DEADLINE_MS = Number(process.env.QV_UI_DEADLINE_MS) || 280000;

const children = [];
const tempDirs = [];
const pages = [];
let failed = 0;
let passed = 0;

function cleanup() {
  const pids = [];
  for (const c of children) {
    try {
      if (c.exitCode === null && c.signalCode === null) pids.push(c.pid);
      c.kill('SIGTERM');
    } catch (e) { /* gone */ }
  }
  // A child still busy ten seconds after the stop asked is killed, so no
  // server outlives its test and loads the tests that follow.
  if (pids.length) {
    try {
      require('child_process').spawn('sh', ['-c', 'sleep 10; kill -9 ' + pids.join(' ') + ' 2>/dev/null'],
        { detached: true, stdio: 'ignore' }).unref();
    } catch (e) { /* best effort */ }
  }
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
  const fakes = JSON.parse(line);
  // Scripts the fakes with one line (see ui_fakes.cpp); resolves with its "ok" line.
  const waiting = [];
  rl.on('line', (l) => { const w = waiting.shift(); if (w) w(l); });
  fakes.command = (text) => new Promise((resolve) => { waiting.push(resolve); p.stdin.write(text + '\n'); });
  return fakes;
}

// A sanitizer build starting beside a full parallel test run can take tens of
// seconds; a server that dies is reported at once either way.
// The port of the skip+1-th start the log records (a restart on the same
// data folder finds the earlier ones).
function startsLogged(dataDir) {
  try {
    return Array.from(fs.readFileSync(path.join(dataDir, 'app.log'), 'utf8').matchAll(/Quorvane activo en http:\/\/[^:]+:(\d+)/g));
  } catch (e) {
    return [];
  }
}
async function waitForPort(dataDir, proc, timeoutMs = 90000, skip = 0) {
  const until = Date.now() + timeoutMs;
  while (Date.now() < until) {
    if (proc.exitCode !== null) throw new Error('el servidor terminó con estado ' + proc.exitCode);
    const m = startsLogged(dataDir)[skip];
    if (m) return +m[1];
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('el servidor no abrió su puerto a tiempo');
}

// opts.env adds settings (outside hosts of the screen under test), opts.args
// adds command-line flags.
async function startServer(fakes, serverMode, opts = {}) {
  check(fs.existsSync(SERVER_BIN), 'no existe ' + SERVER_BIN);
  // opts.restart: {dir, port} of a server that stopped, started again on
  // its folders and port.
  const again = opts.restart;
  const dir = again ? again.dir : fs.mkdtempSync(path.join(os.tmpdir(), 'qv-ui-'));
  if (!again) tempDirs.push(dir);
  const data = path.join(dir, 'data');
  const skip = startsLogged(data).length;
  const args = ['--port', String(again ? again.port : 0), '--data', data, '--downloads', path.join(dir, 'dl')];
  if (!opts.noCentral) args.push('--license-server', fakes.central);
  if (serverMode) args.unshift('--server-mode'); else args.unshift('--no-browser');
  args.push(...(opts.args || []));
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
  }, opts.env || {});
  // Without a central server neither the flag nor the setting names one.
  if (opts.noCentral) delete env.QUORVANE_CENTRAL_URL;
  const proc = spawn(SERVER_BIN, args, { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => { stderr += d; });
  children.push(proc);
  let port;
  try { port = await waitForPort(data, proc, 90000, skip); } catch (e) { throw new Error(e.message + '\n' + stderr); }
  return { dir, data, port, proc, base: 'http://127.0.0.1:' + port };
}

// A browser page that records what the console says about the page.
async function openPage(browser) {
  const context = await browser.newContext({ viewport: { width: 1366, height: 820 }, locale: 'es-PE', timezoneId: 'America/Lima' });
  const page = await context.newPage();
  // Generous: the browser tests run beside the others, and a busy machine
  // can hold a page's answer for seconds. A wait only ends this late when
  // the test fails.
  page.setDefaultTimeout(30000);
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

// Fonts loaded, no finite transition or animation still running, and a
// frame drawn after that: the screen as a person would see it.
async function settled(page) {
  await page.waitForFunction(() => document.fonts.status === 'loaded' && document.getAnimations().every((a) =>
    a.playState !== 'running' || !Number.isFinite(a.effect && a.effect.getComputedTiming().endTime)), null, { polling: 'raf' });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

async function shot(page, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  await settled(page);
  await page.screenshot({ path: path.join(SHOTS, name + '.png') });
}

// The same screen in the light theme, then the dark one; leaves it light.
async function bothThemes(page, name) {
  const theme = (dark) => page.evaluate((d) => {
    if ((window.QuorvaneApp.currentTheme() === 'dark') !== d) window.QuorvaneApp.toggleTheme();
  }, dark);
  await theme(false);
  await shot(page, name + '-claro');
  await theme(true);
  await shot(page, name + '-oscuro');
  await theme(false);
}

// The entry names of a ZIP, from its central directory.
function zipEntries(buf) {
  let eocd = -1;
  for (let i = buf.length - 22; i >= 0; i--) if (buf.readUInt32LE(i) === 0x06054b50) { eocd = i; break; }
  check(eocd >= 0, 'el ZIP no tiene directorio central');
  const count = buf.readUInt16LE(eocd + 10);
  let at = buf.readUInt32LE(eocd + 16);
  const names = [];
  for (let n = 0; n < count; n++) {
    check(buf.readUInt32LE(at) === 0x02014b50, 'entrada del directorio central');
    const len = buf.readUInt16LE(at + 28), extra = buf.readUInt16LE(at + 30), comment = buf.readUInt16LE(at + 32);
    names.push(buf.slice(at + 46, at + 46 + len).toString('utf8'));
    at += 46 + len + extra + comment;
  }
  return names;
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
// The alert titled title shows text; then it is dismissed.
async function alertIs(page, title, text) {
  await alertShows(page, title);
  eq(await page.textContent('#alertText'), text, 'texto de «' + title + '»');
  await dismissAlert(page);
}
// Waits for the dialog's close event rather than for it to be closed: an
// alert the page shows during the closing one's fade takes the dialog over
// without it ever being seen closed (showing it closes the dialog first).
async function dismissAlert(page) {
  await page.evaluate(() => {
    const d = document.getElementById('alertDialog');
    d.qvClosed = false;
    d.addEventListener('close', () => { d.qvClosed = true; }, { once: true });
  });
  await page.click('#alertConfirm');
  await page.waitForFunction(() => document.getElementById('alertDialog').qvClosed);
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

// Saves the companies by the API (each the body of POST /api/companies)
// and reloads the page to list them.
async function saveCompanies(page, companies) {
  for (const company of companies) {
    const saved = await page.evaluate(async (c) => {
      const r = await fetch('/api/companies', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(c) });
      return r.status;
    }, company);
    check(saved === 200 || saved === 201, 'empresa guardada: ' + saved);
  }
  await page.reload();
}

// Has SIRE offer a purchases register of the period (YYYYMM) under ticket,
// of rows of the fakes' kind ('normal', 'long', ...), opens the company
// 20100000001 on its purchases screen and asks for the proposal, as a
// person does; what the page then shows is the caller's to wait for.
async function obtainRegister(page, srv, fakes, period, ticket, rows, kind) {
  await fakes.command('periods RCE ' + period + ' No presentado');
  await fakes.command('proposal RCE ' + period + ' ' + ticket + ' ' + rows + ' ' + kind);
  await openWithCompany(page, srv, { ruc: '20100000001', razon_social: 'Comercial Andina SAC', usuario_sol: 'MODDATOS', clave_sol: 'clave', client_id: 'cid-1', client_secret: 'sec-1', regimen: 'RER' });
  await page.waitForSelector('#viewRce.active');
  await page.waitForFunction(() => document.getElementById('connIndicator').classList.contains('on'));
  await page.fill('#proposalPeriodRce', period.slice(0, 4) + '-' + period.slice(4));
  await page.click('#btnObtenerPropuestaRce');
}

// Opens the page through the launcher file, saves one company by the API and
// opens it from the lobby; company is the body of POST /api/companies.
async function openWithCompany(page, srv, company) {
  await page.goto('file://' + path.join(srv.data, 'abrir-quorvane.html'));
  await page.waitForURL(srv.base + '/');
  await page.waitForFunction(() => document.title === 'Quorvane · Empresas');
  await saveCompanies(page, [company]);
  await page.waitForFunction(() => document.querySelectorAll('#empresasBody .row-name').length === 1);
  await page.locator('#empresasBody .row-name').first().click();
  await page.waitForFunction((name) => document.title.includes(name), company.razon_social);
}

// The screens a user reaches with a company open from a hub of the sidebar,
// and the hub's tab in the module bar when it has several.
const HUB_SCREENS = {
  viewRce: ['compras'],
  viewRvie: ['ventas'],
  viewRxh: ['rxh'],
  viewArchivador: ['archivador', 'Archivador digital XML / CDR / PDF'],
  viewPdfConsolidate: ['archivador', 'Consolidar y unir archivos PDF'],
  viewTaxLiquidacion: ['impuestos', 'Liquidación Mensual IGV - Renta (PDT 621)'],
  viewDetracciones: ['impuestos', 'Detracciones SPOT (Banco de la Nación)'],
  viewTaxCalc: ['impuestos', 'Calculadora Tributaria y TIM'],
  viewConsultaRuc: ['consultas_sunat', 'Consulta RUC / DNI y Buenos Contribuyentes'],
  viewSunatShortcuts: ['consultas_sunat', 'Accesos Directos y Estado SUNAT'],
};
// Goes to a screen as a user does: the lobby through "Salir a Empresas",
// a hub's screen through the sidebar and the module bar, any other one
// through its card on a new tab (card: the card's title).
async function openScreen(page, view, card) {
  if (view === 'viewEmpresas') {
    await page.click('#btnFeedbackMenu');
    await page.click('#btnExitToLobby');
  } else if (HUB_SCREENS[view]) {
    const [hub, tab] = HUB_SCREENS[view];
    await page.click('#hubNav .sb-hub[data-hub="' + hub + '"]');
    if (tab && !(await page.locator('#' + view + '.active').count())) {
      await page.locator('#moduleBar .module-tab', { hasText: tab }).click();
    }
  } else {
    check(card, 'falta la tarjeta de ' + view);
    await page.click('#btnNewTabBar');
    await page.waitForSelector('#viewCorlixNewTab.active');
    await page.fill('#newTabFilter', card);
    await page.locator('.newtab-card', { hasText: card }).first().click();
  }
  await page.waitForSelector('#' + view + '.active');
}

// The bodies of the POSTs the page sends to pathname, in order: their text,
// or what read makes of it. They are read where the request is routed: the
// request's own event has no body when the page sends a Blob, as it does for
// large bodies.
async function postedBodies(page, pathname, read = (text) => text) {
  const bodies = [];
  await page.route((url) => url.pathname === pathname, (route) => {
    const r = route.request();
    if (r.method() === 'POST') bodies.push(read(r.postData() || ''));
    return route.fallback();
  });
  return bodies;
}

// The rows an audit dialog's table body (selector) has drawn, without the
// empty last row that asks for more.
async function drawnRows(page, body) {
  return page.evaluate((b) => document.querySelectorAll(b + ' tr:not(.audit-more)').length, body);
}

// Scrolls the dialog around an audit table body to its end, again each
// time it has drawn more rows, until none is left to draw, the rows stop
// growing or it has scrolled `times` times; the rows then drawn.
async function scrollRows(page, body, times = Infinity) {
  return page.evaluate(async ([b, times]) => {
    const box = document.querySelector(b).closest('.modal-body');
    const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const count = () => document.querySelectorAll(b + ' tr:not(.audit-more)').length;
    for (let k = 0; k < times && document.querySelector(b + ' tr.audit-more'); k++) {
      const last = count();
      box.scrollTop = box.scrollHeight;
      for (let f = 0; f < 100 && count() === last; f++) await frame();
      if (count() === last) break;
    }
    return count();
  }, [body, times === Infinity ? 1e9 : times]);
}

// Runs the given flows, one after the other, in one headless Chromium against
// one set of fakes; exits 0 only when every step passed.
function run(...flows) {
  async function main() {
    check(fs.existsSync(CHROMIUM), 'no existe ' + CHROMIUM + ' (instale el paquete chromium con scripts/bootstrap.sh)');
    const fakes = await startFakes();
    const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ['--no-sandbox', '--disable-gpu', '--no-proxy-server', '--allow-file-access-from-files'] });
    try {
      for (const flow of flows) await flow(browser, fakes);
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
}

module.exports = {
  SHOTS, check, eq, startFakes, startServer, openPage, shot, bothThemes, zipEntries, step, toastText, waitToast,
  alertShows, alertIs, dismissAlert, drawnRows, scrollRows, api, lobbyNames, addCompany, saveCompanies, openWithCompany, obtainRegister, openScreen, postedBodies, run, tempDirs, children,
};
