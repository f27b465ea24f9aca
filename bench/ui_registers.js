#!/usr/bin/env node
// Benchmark of the register screen's table in headless Chromium against the
// optimised executable: a 50,000-row purchases draft, timed from the draft's
// answer to the first 120 rows and to all 1000 drawn, the longest frame
// meanwhile, and a search over every row. The draft answer is served by the
// page's own request interception, whose delivery of the 16 MB body is timed
// apart: it is part of the time to the first rows. Targets: first rows within
// 100 ms, no frame over 50 ms.
'use strict';

const path = require('path');
process.env.QV_SERVER_BIN = process.env.QV_SERVER_BIN || path.resolve(__dirname, '../build-release/bin/vantrel-server');
process.env.QV_UI_FAKES_BIN = process.env.QV_UI_FAKES_BIN || path.resolve(__dirname, '../build-release/bin/qv_ui_fakes');
const h = require('../tests/ui/harness');

const ROWS = 50000;
const PERIOD = '202502';

function draftRows(n) {
  const rows = new Array(n);
  for (let i = 0; i < n; i++) {
    const base = 100 + (i % 13) * 75;
    rows[i] = {
      draft_row_id: 'r' + i, origin: i % 97 === 0 ? 'manual' : 'proposal', comp_pago: '01 F001-' + (i + 1), tipo: '01', serie: 'F001',
      numero: String(i + 1), tipo_doc_ident: '6', ruc: '2055555' + (5000 + (i % 700)), razon_social: 'PROVEEDOR ' + (i % 700) + ' SAC',
      fecha: '15/02/2025', moneda: i % 10 === 0 ? 'USD' : 'PEN', tipo_cambio: '1.000', bi_gravada: base.toFixed(2),
      igv: (base * 0.18).toFixed(2), importe_total: (base * 1.18).toFixed(2),
    };
  }
  return rows;
}

async function bench(browser, fakes) {
  const srv = await h.startServer(fakes, false, { env: { QUORVANE_SUNAT_SIRE_URL: fakes.sire } });
  const { page } = await h.openPage(browser);
  page.setDefaultTimeout(60000);
  await page.goto('file://' + path.join(srv.data, 'abrir-quorvane.html'));
  await page.waitForURL(srv.base + '/');
  const status = await page.evaluate(async () => (await fetch('/api/companies', {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ ruc: '20100000001', razon_social: 'Comercial Andina SAC', regimen: 'RMT' }),
  })).status);
  h.eq(status, 200, 'empresa registrada');
  await page.reload();
  await page.locator('#empresasBody .row-name').first().click();
  await page.waitForSelector('#viewRce.active');
  await page.fill('#proposalPeriodRce', '2025-02');

  // The answer the page would get for this company and session.
  const ctx = await page.evaluate(() => ({ c: window.QuorvaneApp.getActiveCompany(), v: window.QuorvaneApp.getContextVersion() }));
  const answer = JSON.stringify({
    success: true, found: true, company_id: ctx.c.id, ruc: ctx.c.ruc, context_version: ctx.v, book: 'RCE', period: PERIOD,
    draft: { version: 1, source_id: 's1', items: draftRows(ROWS) }, source: { ticket: 'T1', preview: { comprobantes: [] } }, archivos_existentes: [],
  });
  await page.route('**/api/sire/draft?*', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: answer }));

  // One untimed warm-up load first: the browser's first touches of fresh
  // memory are slow on this machine and would be measured otherwise.
  const result = await page.evaluate(async () => {
    const body = document.getElementById('proposalBodyRce');
    const input = document.getElementById('proposalSearchRce');
    const until = async (ok) => { while (!ok()) await new Promise((r) => setTimeout(r, 20)); };
    const once = async () => {
      const marks = {};
      const frames = [];
      let t0 = 0;
      const realFetch = window.fetch;
      window.fetch = function (url, init) {
        return realFetch.call(window, url, init).then((res) => {
          if (String(url).indexOf('/api/sire/draft?') === 0) t0 = performance.now();
          return res;
        });
      };
      const observer = new MutationObserver(() => {
        const n = body.rows.length;
        if (!marks.first && n >= 120) marks.first = performance.now();
        if (!marks.all && n >= 1000) marks.all = performance.now();
      });
      observer.observe(body, { childList: true });
      // Long frames split into the page's own work (tasks and animation
      // frame callbacks) and the browser's style and layout of what it drew.
      const loafs = [];
      const loafObserver = new PerformanceObserver((list) => loafs.push(...list.getEntries()));
      loafObserver.observe({ type: 'long-animation-frame' });
      let last = performance.now(), running = true;
      const tick = () => { const now = performance.now(); frames.push([last, now - last]); last = now; if (running) requestAnimationFrame(tick); };
      requestAnimationFrame(tick);
      await window.QuorvaneRegisters.loadSIRELocalDraft('RCE', true);
      await until(() => marks.all);
      await new Promise((r) => setTimeout(r, 100));
      // A search over every row, after its 120 ms pause.
      const searchStart = performance.now();
      const searchDone = new Promise((resolve) => {
        const o = new MutationObserver(() => { if (body.rows.length > 0) { o.disconnect(); resolve(performance.now()); } });
        o.observe(body, { childList: true });
      });
      input.value = 'proveedor 37 ';
      input.dispatchEvent(new Event('input'));
      const searchEnd = await searchDone;
      running = false;
      observer.disconnect();
      window.fetch = realFetch;
      const during = frames.filter((f) => f[0] >= t0 && f[0] <= marks.all + 50).map((f) => f[1]);
      loafObserver.disconnect();
      const loafDuring = loafs.filter((e) => e.startTime + e.duration >= t0 && e.startTime <= marks.all + 50);
      const longest = (f) => loafDuring.reduce((m, e) => Math.max(m, f(e)), 0);
      const out = {
        first: marks.first - t0, all: marks.all - t0, longestFrame: Math.max.apply(null, during),
        longestScript: longest((e) => e.styleAndLayoutStart - e.startTime),
        longestLayout: longest((e) => e.startTime + e.duration - e.styleAndLayoutStart), search: searchEnd - searchStart - 120,
        matches: body.rows.length,
      };
      // Back to every row for the next load.
      input.value = '';
      input.dispatchEvent(new Event('input'));
      await until(() => body.rows.length >= 1000);
      return out;
    };
    // What the interception itself costs: the answer's body arrives this
    // long after its headers, before the page can do anything with it.
    const delivery = [];
    for (let k = 0; k < 3; k++) {
      const res = await fetch('/api/sire/draft?book=RCE&period=' + window.QuorvaneRegisters.getRegisterPeriod('RCE'));
      const t = performance.now();
      await res.arrayBuffer();
      delivery.push(performance.now() - t);
    }
    await once();
    return Object.assign(await once(), { delivery: delivery.sort((a, b) => a - b)[1] });
  });
  const ms = (v) => v.toFixed(1) + ' ms';
  console.log('ui_registers (' + ROWS + ' filas)');
  console.log('  entrega del cuerpo (intercepción): ' + ms(result.delivery) + ' (incluida en las dos cifras siguientes)');
  console.log('  respuesta -> primeras 120 filas: ' + ms(result.first) + ' (meta 100 ms)');
  console.log('  respuesta -> 1000 filas:         ' + ms(result.all));
  console.log('  cuadro más largo:                ' + ms(result.longestFrame) + ' (meta 50 ms)');
  console.log('    su parte más larga de guion:   ' + ms(result.longestScript));
  console.log('    su parte más larga de diseño:  ' + ms(result.longestLayout) + ' (estilo y diseño de las filas dibujadas)');
  console.log('  búsqueda sobre todas las filas:  ' + ms(result.search) + ' (sin la pausa de 120 ms)');
}

h.run(async (browser, fakes) => { await h.step('ui_registers', () => bench(browser, fakes)); });
