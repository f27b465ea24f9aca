#!/usr/bin/env node
// Benchmark of the register screen's table in headless Chromium against the
// optimised executable: a 50,000-row purchases draft (made here), and the
// draft of a 199,000-row proposal of normal rows (42 fields, each filled)
// obtained from the fake SUNAT, each timed from the draft's answer to the
// first 120 rows and to all 1000 drawn, the longest frame meanwhile, a
// search over every row, the longest frame while the table scrolls, and the
// tab's JavaScript heap once the draft is open. The draft answer is served
// from the page's memory, so only the page's work is measured. Targets:
// first rows within 100 ms (50,000) and 2 s (199,000), no frame over 50 ms,
// the search within 500 ms, the heap within 1 GB.
'use strict';

const path = require('path');
process.env.QV_SERVER_BIN = process.env.QV_SERVER_BIN || path.resolve(__dirname, '../build-release/bin/vantrel-server');
process.env.QV_UI_FAKES_BIN = process.env.QV_UI_FAKES_BIN || path.resolve(__dirname, '../build-release/bin/qv_ui_fakes');
process.env.QV_UI_SCREENSHOTS = process.env.QV_UI_SCREENSHOTS || path.resolve(__dirname, '../build-release/ui-screenshots');
const h = require('../tests/ui/harness');

const ROWS = 50000;
const PERIOD = '202502';

// The rows as the server sends them: a table of their keys and values.
function draftTable(rows) {
  const keys = [];
  rows.forEach((r) => Object.keys(r).forEach((k) => { if (!keys.includes(k)) keys.push(k); }));
  return { keys, rows: rows.map((r) => keys.map((k) => (k in r ? r[k] : ''))) };
}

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

const BIG = 199000;
const BIG_PERIOD = '202503';

async function bench(browser, fakes) {
  const srv = await h.startServer(fakes, false, { env: { QUORVANE_SUNAT_SIRE_URL: fakes.sire } });
  const { page } = await h.openPage(browser);
  page.setDefaultTimeout(60000);
  await page.goto('file://' + path.join(srv.data, 'abrir-quorvane.html'));
  await page.waitForURL(srv.base + '/');
  const status = await page.evaluate(async () => (await fetch('/api/companies', {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ ruc: '20100000001', razon_social: 'Comercial Andina SAC', regimen: 'RMT', usuario_sol: 'MODDATOS',
      clave_sol: 'clave', client_id: 'cid-1', client_secret: 'sec-1' }),
  })).status);
  h.eq(status, 200, 'empresa registrada');
  await page.reload();
  await page.locator('#empresasBody .row-name').first().click();
  await page.waitForSelector('#viewRce.active');
  await page.fill('#proposalPeriodRce', '2025-02');

  // The answer the page would get for this company and session, its
  // members in the server's order.
  const ctx = await page.evaluate(() => ({ c: window.QuorvaneApp.getActiveCompany(), v: window.QuorvaneApp.getContextVersion() }));
  const answer = JSON.stringify({
    archivos_existentes: [], book: 'RCE', company_id: ctx.c.id, context_version: ctx.v,
    draft: { version: 1, source_id: 's1', items: draftTable(draftRows(ROWS)), saved_at: '2025-03-01T10:00:00Z', reason: 'propuesta' },
    found: true, period: PERIOD, ruc: ctx.c.ruc, source: { ticket: 'T1', preview: { comprobantes: [] } }, success: true,
  });
  // Handed to the page once, untimed: the page's own fetch answers the draft
  // request from memory, so the 16 MB body costs no transport through the
  // browser's automation channel, which alone takes half a second here.
  await page.evaluate((text) => { window.__qvDraftAnswer = text; }, answer);
  const small = await measure(page, 'proveedor 37 ');
  await h.shot(page, 'ui-registers-' + ROWS);
  await page.evaluate(() => document.getElementById('proposalCalcRce').scrollIntoView());
  await h.shot(page, 'ui-registers-' + ROWS + '-totales');

  // The big register: obtained from the fake SUNAT once (untimed), then its
  // draft's answer, as the server wrote it, served from memory.
  await fakes.command('proposal RCE ' + BIG_PERIOD + ' TBIG ' + BIG + ' normal');
  await page.waitForFunction(() => document.getElementById('connIndicator').classList.contains('on'));
  const got = await page.evaluate(async ([period]) => {
    const d = await fetch('/api/sire/proposal/download', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ periodo: period, libro: 'RCE' }) });
    const downloaded = (await d.arrayBuffer()).byteLength;
    const r = await fetch('/api/sire/draft?book=RCE&period=' + period);
    window.__qvDraftBytes = null;
    window.__qvDraftAnswer = await r.text();
    return { status: d.status, downloaded, draft: window.__qvDraftAnswer.length };
  }, [BIG_PERIOD]);
  h.eq(got.status, 200, 'propuesta grande obtenida');
  // The period's draft is read from the server as the screen reads it.
  await page.fill('#proposalPeriodRce', BIG_PERIOD.slice(0, 4) + '-' + BIG_PERIOD.slice(4));
  await page.waitForFunction((n) => window.QuorvaneRegisters.getProposalItems('RCE').length === n, BIG, { timeout: 300000 });
  const big = await measure(page, 'f001-198765', true);
  await h.shot(page, 'ui-registers-' + BIG);
  const edits = await saveAndAudit(page);

  const ms = (v) => v.toFixed(1) + ' ms';
  const line = (label, a, b, target) => console.log('  ' + label.padEnd(34) + ms(a).padStart(10) + ms(b).padStart(12) + (target ? '   (meta ' + target + ')' : ''));
  console.log('ui_registers' + ''.padEnd(24) + (ROWS + ' filas').padStart(12) + (BIG + ' filas').padStart(14));
  line('respuesta -> primeras 120 filas:', small.first, big.first, '100 ms / 2 s');
  line('respuesta -> 1000 filas:', small.all, big.all);
  line('cuadro más largo al abrir:', small.longestFrame, big.longestFrame, '50 ms');
  line('  guion más largo:', small.longestScript, big.longestScript);
  line('  estilo y diseño más largos:', small.longestLayout, big.longestLayout);
  line('búsqueda sobre todas las filas:', small.search, big.search, '500 ms, sin la pausa de 120 ms');
  line('cuadro más largo al desplazar:', small.scrollFrame, big.scrollFrame, '50 ms');
  console.log('  ' + 'memoria JavaScript de la pestaña:'.padEnd(34) + (small.heap / 1e6).toFixed(0).padStart(7) + ' MB' +
    (big.heap / 1e6).toFixed(0).padStart(9) + ' MB   (meta 1 GB)');
  printSaveAndAudit(edits);
  console.log('  respuestas de ' + BIG + ' filas: descarga ' + (got.downloaded / BIG).toFixed(0) + ' bytes por fila, borrador ' +
    (got.draft / BIG).toFixed(0) + ' caracteres por fila (meta 1000)');
}

// A person's edits of the 199,000-row draft open in the page, each timed
// from the click to what the page shows once it is done: one edited amount
// saved (to "Guardado" and the next version), then, with one row in twenty
// given a total a cent off (saved, untimed), the totals audit (to its
// report) and applying its corrections (from the confirmation to their
// notice, the draft saved).
async function saveAndAudit(page) {
  return page.evaluate(async () => {
    const R = window.QuorvaneRegisters;
    const status = document.getElementById('sireDraftStatusRce');
    const alert = document.getElementById('alertDialog');
    const title = () => (alert.open ? document.getElementById('alertTitle').textContent : '');
    const until = async (ok) => { while (!ok()) await new Promise((r) => setTimeout(r, 5)); };
    const savedVersion = () => { const m = /^Guardado · v(\d+)/.exec(status.textContent); return m ? Number(m[1]) : 0; };
    const rows = R.getProposalItems('RCE');
    const edit = (i, key, value) => { rows[i] = Object.assign({}, rows[i], { [key]: value }); };
    const save = async () => {
      const before = savedVersion();
      const t0 = performance.now();
      const done = R.persistSIREProposalChanges('RCE');
      await until(() => savedVersion() > before);
      const ms = performance.now() - t0;
      if ((await done) !== true) throw new Error('borrador no guardado');
      return ms;
    };
    const out = { rows: rows.length };
    edit(123, 'bi_gravada', (Number(rows[123].bi_gravada) + 1).toFixed(2));
    out.save = await save();
    for (let i = 0; i < rows.length; i += 20) edit(i, 'importe_total', (Number(rows[i].importe_total) + 0.01).toFixed(2));
    out.saveMany = await save();

    let t0 = performance.now();
    window.QuorvaneAudits.openCuadreModal('RCE');
    await until(() => title() === 'Descuadre Detectado' || title() === 'Importes Cuadrados' || title() === 'Error en Cuadre');
    out.audit = performance.now() - t0;
    out.auditTitle = title();
    out.found = Number(document.getElementById('cuadreCntDesc').textContent);
    document.getElementById('alertConfirm').click();
    await until(() => !alert.open);

    const before = savedVersion();
    t0 = performance.now();
    document.getElementById('btnCuadreAplicar').click();
    await until(() => title() === '¿Cuadrar Importes?');
    document.getElementById('alertConfirm').click();
    await until(() => title() === 'Importes Cuadrados' || title() === 'Borrador sin guardar');
    out.apply = performance.now() - t0;
    out.applyTitle = title();
    out.applied = savedVersion() > before;
    document.getElementById('alertConfirm').click();
    return out;
  });
}

function printSaveAndAudit(e) {
  const ms = (v) => (v / 1000).toFixed(2) + ' s';
  console.log('  ediciones del borrador de ' + e.rows + ' filas:');
  console.log('    un importe editado -> "Guardado":'.padEnd(44) + ms(e.save).padStart(10) + '   (meta 3 s)');
  console.log('    ' + (Math.ceil(e.rows / 20) + ' totales editados -> "Guardado":').padEnd(40) + ms(e.saveMany).padStart(10));
  console.log('    cuadre de importes -> su informe:'.padEnd(44) + ms(e.audit).padStart(10) + '   (meta 10 s; ' +
    e.found + ' descuadrados, "' + e.auditTitle + '")');
  console.log('    aplicar el cuadre -> borrador guardado:'.padEnd(44) + ms(e.apply).padStart(10) + '   (meta 10 s; "' +
    e.applyTitle + '"' + (e.applied ? '' : ', SIN GUARDAR') + ')');
}

// Loads the draft answer held in window.__qvDraftAnswer as the page loads a
// draft (the draft of the period field), twice (the first one untimed: the
// browser's first touches of fresh memory are slow on this machine), then
// searches, scrolls and measures the heap.
async function measure(page, query, dropAnswer) {
  const result = await page.evaluate(async ([query]) => {
    // The table's body is replaced on each draw: rows are counted in the
    // current one, changes watched on the whole table.
    const table = document.getElementById('proposalTableRce');
    const rowCount = () => document.getElementById('proposalBodyRce').rows.length;
    const watch = { childList: true, subtree: true };
    const input = document.getElementById('proposalSearchRce');
    const until = async (ok) => { while (!ok()) await new Promise((r) => setTimeout(r, 20)); };
    const once = async () => {
      const marks = {};
      const frames = [];
      let t0 = 0;
      // Made before the timed part: the answer as it stands once received,
      // its body the UTF-8 bytes in the pieces a network read gives. (A body
      // made from a string would be encoded by the browser when read: work
      // of the benchmark, not of the page, which costs a tenth of a second.)
      const bytes = window.__qvDraftBytes || (window.__qvDraftBytes = new TextEncoder().encode(window.__qvDraftAnswer));
      const body = new ReadableStream({ start(c) { for (let at = 0; at < bytes.length; at += 65536) c.enqueue(bytes.slice(at, at + 65536)); c.close(); } });
      const res = new Response(body, { status: 200, headers: { 'Content-Type': 'application/json' } });
      await new Promise((r) => setTimeout(r, 200));
      const realFetch = window.fetch;
      window.fetch = function (url, init) {
        if (String(url).indexOf('/api/sire/draft?') !== 0) return realFetch.call(window, url, init);
        return new Promise((resolve) => setTimeout(resolve, 0)).then(() => { t0 = performance.now(); return res; });
      };
      // Changes before the answer (the sums of the previous drawing still
      // filling in) are not this load's.
      const observer = new MutationObserver(() => {
        if (!t0) return;
        const n = rowCount();
        if (!marks.first && n >= 120) marks.first = performance.now();
        if (!marks.all && n >= 1000) marks.all = performance.now();
      });
      observer.observe(table, watch);
      // Of the long frames: the longest run of the page's own script (a task
      // or an animation frame callback, with its microtasks) and the longest
      // style and layout of what it drew.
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
        const o = new MutationObserver(() => { if (rowCount() > 0) { o.disconnect(); resolve(performance.now()); } });
        o.observe(table, watch);
      });
      input.value = query;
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
        longestScript: longest((e) => e.scripts.reduce((m, x) => Math.max(m, x.duration), 0)),
        longestLayout: longest((e) => e.startTime + e.duration - e.styleAndLayoutStart), search: searchEnd - searchStart - 120,
        matches: rowCount(),
      };
      // Back to every row for the next load.
      input.value = '';
      input.dispatchEvent(new Event('input'));
      await until(() => rowCount() >= 1000);
      return out;
    };
    await once();
    const out = await once();
    // Scrolling the table through its rows, a frame's step at a time.
    const wrap = document.getElementById('proposalTableWrapRce');
    wrap.scrollIntoView();
    let worst = 0, prev = performance.now();
    for (let k = 0; k < 90; k++) {
      wrap.scrollTop += 240;
      window.scrollBy(0, 40);
      await new Promise((r) => requestAnimationFrame(r));
      const now = performance.now();
      if (k > 0) worst = Math.max(worst, now - prev);
      prev = now;
    }
    out.scrollFrame = worst;
    return out;
  }, [query]);
  // The tab's heap with the draft open, without the benchmark's own copies
  // of the answer, after a collection.
  if (dropAnswer) await page.evaluate(() => { window.__qvDraftAnswer = null; window.__qvDraftBytes = null; });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage');
  result.heap = (await cdp.send('Runtime.getHeapUsage')).usedSize;
  await cdp.detach();
  return result;
}

h.run(async (browser, fakes) => { await h.step('ui_registers', () => bench(browser, fakes)); });
