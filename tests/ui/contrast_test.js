#!/usr/bin/env node
// Contrast of every text the main screens show, in the light and the dark
// theme: each text's colour, faded by the opacity of its ancestors, against
// the background it is drawn on (the backgrounds below it composited; a
// gradient taken at each of its colours) must reach 4.5:1, or 3:1 for large
// text (24 px, or 18.66 px bold), as WCAG AA asks. Disabled controls are
// exempt, as WCAG allows.
'use strict';

const path = require('path');
const h = require('./harness');
const { check, eq, startServer, openPage, shot, step, alertShows, dismissAlert } = h;

const PERIOD = '202502';
const RUC = '20100000001';

// Runs in the page: the texts under 4.5:1 (3:1 when large).
function lowContrast() {
  const parse = (s) => {
    let m = /rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)(?:,\s*([\d.]+))?\)/.exec(s);
    if (m) return { r: +m[1], g: +m[2], b: +m[3], a: m[4] === undefined ? 1 : +m[4] };
    m = /color\(srgb ([\d.]+) ([\d.]+) ([\d.]+)(?: \/ ([\d.]+))?\)/.exec(s);
    if (m) return { r: m[1] * 255, g: m[2] * 255, b: m[3] * 255, a: m[4] === undefined ? 1 : +m[4] };
    return { r: 0, g: 0, b: 0, a: 0 };
  };
  const over = (top, below) => ({
    r: top.r * top.a + below.r * (1 - top.a), g: top.g * top.a + below.g * (1 - top.a), b: top.b * top.a + below.b * (1 - top.a), a: 1,
  });
  const lum = (c) => {
    const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * f(c.r) + 0.7152 * f(c.g) + 0.0722 * f(c.b);
  };
  const ratio = (a, b) => { const x = lum(a), y = lum(b); return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05); };
  const hex = (c) => '#' + [c.r, c.g, c.b].map((v) => Math.round(v).toString(16).padStart(2, '0')).join('');
  // The colours an element's text may be drawn on.
  const backgrounds = (el) => {
    const layers = [];
    for (let n = el; n; n = n.parentElement) {
      const cs = getComputedStyle(n);
      const stops = /gradient/.test(cs.backgroundImage) ? (cs.backgroundImage.match(/rgba?\([^)]*\)/g) || []).map(parse) : [];
      const bg = parse(cs.backgroundColor);
      layers.push({ bg, stops });
      if (bg.a >= 1 && !stops.length) break;
    }
    let below = [{ r: 255, g: 255, b: 255, a: 1 }];
    for (let i = layers.length - 1; i >= 0; i--) {
      const l = layers[i];
      below = below.map((c) => over(l.bg, c));
      if (l.stops.length) below = [].concat(...below.map((c) => l.stops.map((s) => over(s, c))));
    }
    return below;
  };
  const out = [];
  const seen = new Set();
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  while (walker.nextNode()) {
    const el = walker.currentNode.parentElement;
    if (!el || seen.has(el) || !/[\p{L}\p{N}]/u.test(walker.currentNode.textContent)) continue;
    seen.add(el);
    if (el.closest('option, script, style, noscript')) continue;
    if (!el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true }) || !el.getClientRects().length) continue;
    if (el.closest(':disabled, [aria-disabled="true"]')) continue;
    const cs = getComputedStyle(el);
    let opacity = 1;
    for (let n = el; n; n = n.parentElement) opacity *= parseFloat(getComputedStyle(n).opacity);
    const fg = parse(cs.color);
    fg.a *= opacity;
    const size = parseFloat(cs.fontSize), bold = parseInt(cs.fontWeight, 10) >= 700;
    const need = size >= 24 || (bold && size >= 18.66) ? 3 : 4.5;
    let worst = Infinity, on = null;
    for (const bg of backgrounds(el)) {
      const r = ratio(over(fg, bg), bg);
      if (r < worst) { worst = r; on = bg; }
    }
    if (worst + 0.005 < need) {
      out.push('"' + walker.currentNode.textContent.trim().slice(0, 40) + '" ' + worst.toFixed(2) + ':1 (' + hex(over(fg, on)) + ' sobre ' + hex(on) + ', ' + el.tagName.toLowerCase() + '.' + String(el.className).split(' ')[0] + ')');
    }
  }
  return out;
}

async function setTheme(page, theme) {
  await page.evaluate((t) => { if (window.QuorvaneApp.currentTheme() !== t) window.QuorvaneApp.toggleTheme(); }, theme);
  await page.waitForFunction((t) => document.body.classList.contains('dark') === (t === 'dark'), theme);
}

// Measures the screen as it stands in both themes, with a screenshot of each.
async function measure(page, name) {
  const failures = [];
  for (const theme of ['light', 'dark']) {
    await setTheme(page, theme);
    // Colours are measured once the theme's transitions have run.
    await page.waitForFunction(() => document.getAnimations().every((a) => !(a instanceof CSSTransition) || a.playState !== 'running'));
    for (const f of await page.evaluate(lowContrast)) failures.push(theme + ': ' + f);
    await shot(page, 'contraste-' + name + '-' + (theme === 'light' ? 'claro' : 'oscuro'));
  }
  await setTheme(page, 'light');
  check(!failures.length, 'textos sin contraste suficiente en ' + name + ':\n' + failures.join('\n'));
}

async function contrastFlow(browser, fakes) {
  const srv = await startServer(fakes, false, {
    env: { QUORVANE_SUNAT_SIRE_URL: fakes.sire, QUORVANE_SUNAT_WEB_URL: fakes.sunat_web, QUORVANE_SUNAT_DOWNLOAD_URL: fakes.sunat_web },
  });
  const { page, problems, context } = await openPage(browser);
  page.setDefaultTimeout(20000);

  await step('contraste: lobby en tabla, tablero y cronograma', async () => {
    await page.goto('file://' + path.join(srv.data, 'abrir-quorvane.html'));
    await page.waitForURL(srv.base + '/');
    await page.waitForFunction(() => document.title === 'Quorvane · Empresas');
    // Names whose initials take each of the six colours, one company
    // declared for the period and one with SUNAT credentials.
    const names = await page.evaluate(() => {
      const byColour = {};
      for (let i = 0; Object.keys(byColour).length < 6 && i < 500; i++) {
        const n = 'Empresa ' + String.fromCharCode(65 + (i % 26)) + i + ' S.A.C.';
        const c = window.QuorvaneApp.initialColor(n);
        if (!byColour[c]) byColour[c] = n;
      }
      return Object.values(byColour);
    });
    eq(names.length, 6, 'un nombre por color de inicial');
    const companies = names.map((n, i) => ({ ruc: '2055555550' + (i + 1), razon_social: n }));
    companies.push({ ruc: RUC, razon_social: 'Comercial Andina SAC', usuario_sol: 'MODDATOS', clave_sol: 'clave', client_id: 'cid-1', client_secret: 'sec-1', regimen: 'RER' });
    await h.saveCompanies(page, companies);
    await page.waitForFunction(() => document.querySelectorAll('#empresasBody .row-name').length === 7);
    const declared = await page.evaluate(async () => {
      const c = window.QuorvaneApp.getCompanies()[0];
      const r = await fetch('/api/companies/declaration-status', { method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ action: 'set', company_id: c.id, period: window.QuorvaneApp.getSelectedPeriod().replace('-', ''), declarado: true }) });
      await window.QuorvaneApp.loadCompanies(false);
      return r.status;
    });
    eq(declared, 200, 'una empresa presentada');
    await page.locator('#empresasBody tr').nth(1).click();
    await page.locator('#empresasBody tr').nth(1).hover();
    await measure(page, 'lobby-tabla');
    await page.click('#boardSwitch button[data-mode="kanban"]');
    await page.waitForSelector('#boardKanban:not([hidden])');
    await measure(page, 'lobby-kanban');
    await page.click('#boardSwitch button[data-mode="calendar"]');
    await page.waitForSelector('#boardCalendar:not([hidden])');
    await measure(page, 'lobby-cronograma');
    await page.click('#boardSwitch button[data-mode="table"]');
  });

  await step('contraste: diálogo de empresa y panel lateral', async () => {
    await page.click('#btnNuevaEmpresa');
    await page.waitForSelector('#modalEmpresa[open]');
    await measure(page, 'dialogo-empresa');
    await page.click('#btnCloseEmpresa');
    await page.waitForFunction(() => !document.getElementById('modalEmpresa').open);
    await page.locator('#empresasBody .row-peek').first().click();
    await page.waitForSelector('.side-peek');
    await measure(page, 'panel-lateral');
    await page.keyboard.press('Escape');
  });

  await step('contraste: registro de compras con su propuesta, centro SIRE y semáforo', async () => {
    await fakes.command('periods RCE ' + PERIOD + ' No presentado');
    await fakes.command('proposal RCE ' + PERIOD + ' R1 12');
    await page.locator('#empresasBody .row-name', { hasText: 'Comercial Andina SAC' }).click();
    await page.waitForSelector('#viewRce.active');
    await page.waitForFunction(() => document.getElementById('connIndicator').classList.contains('on'));
    await page.fill('#proposalPeriodRce', '2025-02');
    await page.waitForFunction(() => document.getElementById('sireStateBadgeRce').textContent === 'No presentado');
    await page.click('#btnObtenerPropuestaRce');
    await alertShows(page, 'Propuesta RCE');
    await dismissAlert(page);
    await page.waitForFunction(() => document.querySelectorAll('#proposalBodyRce tr:not(.empty-row)').length === 12);
    eq(await page.textContent('#wcStatus'), 'Propuesta cargada', 'contexto de trabajo');
    await measure(page, 'registro-compras');
    await page.evaluate(() => window.modalSireFullHub.open('RCE'));
    await page.waitForSelector('#modalSireFullHub[open]');
    await measure(page, 'centro-sire');
    await page.keyboard.press('Escape');
    await page.evaluate(() => window.QuorvaneAudits.openSemaforo());
    await page.waitForFunction(() => Array.from(document.querySelectorAll('.badge-warn')).some((b) => b.textContent === 'MEDIA' && b.offsetParent));
    await measure(page, 'semaforo');
    await page.keyboard.press('Escape');
  });

  await step('contraste: nueva pestaña, recibos, detracciones, consulta RUC y liquidación', async () => {
    await page.keyboard.press('Control+t');
    await page.waitForSelector('#viewCorlixNewTab.active');
    await measure(page, 'nueva-pestana');
    await h.openScreen(page, 'viewRxh');
    await page.click('#btnRxhImportToggle');
    await page.click('#rxhTabManual');
    await page.fill('#rxhManualRuc', '10445566778');
    await page.fill('#rxhManualNumero', '1-3');
    await page.fill('#rxhManualMonto', '150.00');
    await page.click('#btnRxhAgregar');
    await page.waitForFunction(() => document.querySelectorAll('#rxhBody tr[data-id]').length === 3);
    await measure(page, 'recibos');
    await h.openScreen(page, 'viewRce');
    await page.click('#btnLiquidacionImpuestosRce');
    await page.waitForSelector('#viewTaxLiquidacion.active');
    // Without the sales register the screen says what is missing.
    await page.waitForFunction(() => document.getElementById('viewTaxLiquidacion').textContent.includes('Descargue RCE y RVIE'));
    await measure(page, 'liquidacion');
    await page.locator('#moduleBar .module-tab', { hasText: 'Detracciones SPOT' }).click();
    await page.waitForSelector('#viewDetracciones.active');
    await measure(page, 'detracciones');
    await h.openScreen(page, 'viewConsultaRuc');
    await measure(page, 'consulta-ruc');
  });

  await step('contraste: sin errores de script ni violaciones de CSP', async () => {
    check(problems.length === 0, problems.join('\n'));
  });
  await context.close();
}

h.run(contrastFlow);
