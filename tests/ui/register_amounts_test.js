#!/usr/bin/env node
// Browser test of the register screen's figures: amounts read as the server
// reads register amounts (the shared case table), rows whose amount does not
// read left out of the totals and named, never summed as 0, and the
// detraction count and filter comparing each row's total in soles at its
// own rate against the "> S/ 700" threshold.
'use strict';

const fs = require('fs');
const path = require('path');
const h = require('./harness');
const { check, eq, step } = h;

const PERIOD = '202502';
const OFFICE = { ruc: '20100000001', razon_social: 'Comercial Andina SAC', usuario_sol: 'MODDATOS', clave_sol: 'clave', client_id: 'cid-1', client_secret: 'sec-1', regimen: 'RER' };
const CASES = JSON.parse(fs.readFileSync(path.resolve(__dirname, '../../src/base/testdata/typed_amounts.json'), 'utf8'));

// Rows as answers carry them: their keys once, each row's values in that order.
function itemTable(rows) {
  const keys = [];
  rows.forEach((r) => Object.keys(r).forEach((k) => { if (!keys.includes(k)) keys.push(k); }));
  return { keys, rows: rows.map((r) => keys.map((k) => (k in r ? r[k] : null))) };
}

// Loads rows as the book's saved draft: the page's next draft request is
// answered with them.
async function loadRows(page, book, rows) {
  const ctx = await page.evaluate(() => ({ c: window.QuorvaneApp.getActiveCompany(), v: window.QuorvaneApp.getContextVersion() }));
  const answer = JSON.stringify({
    archivos_existentes: [], book, company_id: ctx.c.id, context_version: ctx.v,
    draft: { items: itemTable(rows), source_id: 's-' + rows.length, version: 1 }, found: true, period: PERIOD, ruc: ctx.c.ruc,
    source: { preview: { rows: [], total_rows: rows.length }, ticket: 'T' + rows.length }, success: true,
  });
  const loaded = await page.evaluate(([b, text]) => {
    const real = window.fetch;
    window.fetch = function (url, init) {
      if (String(url).indexOf('/api/sire/draft?') !== 0) return real.call(window, url, init);
      window.fetch = real;
      return Promise.resolve(new Response(text, { status: 200, headers: { 'Content-Type': 'application/json' } }));
    };
    return window.QuorvaneRegisters.loadSIRELocalDraft(b, true);
  }, [book, answer]);
  eq(loaded, true, 'borrador cargado');
}

function row(n, fields) {
  return Object.assign({ draft_row_id: 'r' + n, origin: 'proposal', comp_pago: '01 F001-' + n, tipo: '01', serie: 'F001', numero: String(n),
    ruc: '20555555' + String(100 + n), razon_social: 'PROVEEDOR ' + n, fecha: '15/02/2025', moneda: 'PEN' }, fields);
}

async function waitTotals(page, book, label) {
  await page.waitForFunction(([b, t]) => document.querySelector('#proposalTotals' + b + ' td').textContent === t, [book, label]);
}
const bodyCount = (page, book) => page.evaluate((b) => document.querySelectorAll('#proposalBody' + b + ' tr:not(.empty-row)').length, book);

async function registersFlow(browser, fakes) {
  const srv = await h.startServer(fakes, false);
  const { page, problems } = await h.openPage(browser);

  await step('registro: detracción en soles a la tasa de cada fila, > S/ 700', async () => {
    await h.openWithCompany(page, srv, OFFICE);
    await h.openScreen(page, 'viewRce');
    await page.fill('#proposalPeriodRce', '2025-02');
    // Totals by hand, in soles: 887.36 + 700.00 + 700.01 + 562.50 + 1,000.00 + 12.50 = 3,862.37.
    const rows = [
      row(1, { moneda: 'USD', tipo_cambio: '3.760', bi_gravada: '200.00', igv: '36.00', importe_total: '236.00' }),  // S/ 887.36
      row(2, { bi_gravada: '593.22', igv: '106.78', importe_total: '700.00' }),  // exactly 700: not above
      row(3, { bi_gravada: '593.23', igv: '106.78', importe_total: '700.01' }),
      row(4, { moneda: 'USD', tipo_cambio: '3.750', importe_total: '150.00', bi_gravada: '150.00' }),  // S/ 562.50
      row(5, { bi_gravada: '847,46', igv: '152,54', importe_total: '1.000,00' }),  // typed into the draft
      row(6, { bi_gravada: '10,59', igv: '1,91', importe_total: '12,50' }),  // 12.50, never 1,250.00
      row(7, { bi_gravada: '1,234', importe_total: '1,234' }),  // ambiguous: out, named
    ];
    await loadRows(page, 'RCE', rows);
    await waitTotals(page, 'Rce', 'TOTALES GENERALES EN SOLES (6 de 7; 1 con un importe ilegible no sumado: 01 F001-7):');
    eq(await page.textContent('#calc_totalRce'), '3,862.37', 'suma del importe total en soles');
    eq(await page.textContent('#calc_baseRce'), '3,359.00', 'suma de bases en soles');  // 752 + 593.22 + 593.23 + 562.50 + 847.46 + 10.59
    eq(await page.textContent('#calc_igvRce'), '503.37', 'suma de IGV en soles');  // 135.36 + 106.78 + 106.78 + 152.54 + 1.91
    eq(await page.textContent('#calc_spotRce'), '3 / 2', 'detracción (887.36, 700.01, 1,000.00) / USD');
    const cells = await page.evaluate(() => Array.from(document.querySelectorAll('#proposalBodyRce tr')).map((tr) => tr.textContent));
    check(cells[6].includes('⚠ 1,234'), 'el importe ilegible se muestra como se escribió: ' + cells[6]);
    check(!cells[6].includes('1,234.00'), 'el importe ilegible no se lee como miles');
    check(cells[5].includes('12.50') && !cells[5].includes('1,250.00'), 'la coma decimal: ' + cells[5]);

    await page.click('#sireViewBarRce [data-filter="spot"]');
    await page.waitForFunction(() => document.getElementById('calc_countRce').textContent === '3 CPE');
    eq(await bodyCount(page, 'Rce'), 3, 'filas sujetas a detracción');
    const shown = await page.evaluate(() => Array.from(document.querySelectorAll('#proposalBodyRce tr')).map((tr) => tr.cells[4].textContent.trim()));
    eq(shown.join(' '), '01 F001-1 01 F001-3 01 F001-5', 'la factura en dólares entra; la de S/ 700.00 no');
    eq(await page.textContent('#calc_totalRce'), '2,587.37', 'suma de las filtradas');  // 887.36 + 700.01 + 1,000.00
    await page.click('#sireViewBarRce [data-filter="all"]');
    await page.waitForFunction(() => document.getElementById('calc_countRce').textContent === '7 CPE');
  });

  await step('registro: los importes se leen como la tabla de casos compartida', async () => {
    const rows = CASES.register.map((c, i) => row(100 + i, { importe_total: c.text }));
    await loadRows(page, 'RCE', rows);
    const unread = CASES.register.map((c, i) => (c.cents === null ? i : -1)).filter((i) => i >= 0);
    const named = unread.slice(0, 5).map((i) => '01 F001-' + (100 + i)).join(', ') + (unread.length > 5 ? '…' : '');
    await waitTotals(page, 'Rce', 'TOTALES GENERALES EN SOLES (' + (rows.length - unread.length) + ' de ' + rows.length + '; ' +
      unread.length + ' con importes ilegibles no sumados: ' + named + '):');
    const cents = CASES.register.reduce((s, c) => s + (c.cents === null ? 0 : c.cents), 0);
    const want = await page.evaluate((c) => window.QuorvaneKit.centsAmount(c), cents);
    eq(await page.textContent('#calc_totalRce'), want, 'total de los casos que se leen');
    // Rows past the table's height are drawn in the frames that follow.
    await page.waitForFunction((n) => document.querySelectorAll('#proposalBodyRce tr:not(.empty-row)').length === n, rows.length);
    const shown = await page.evaluate(() => Array.from(document.querySelectorAll('#proposalBodyRce tr')).map((tr) => tr.cells[tr.cells.length - 7].textContent));
    const expected = await page.evaluate((cases) => cases.map((c) => {
      if (c.cents !== null) return window.QuorvaneKit.formatAmount(c.cents / 100);
      if ('amount' in c) return window.QuorvaneKit.formatAmount(c.amount);
      return '⚠ ' + c.text;
    }), CASES.register);
    eq(JSON.stringify(shown), JSON.stringify(expected), 'celdas del importe total');
  });

  eq(problems.length, 0, 'errores de la página: ' + problems.join(' | '));
  await page.close();
}

h.run(registersFlow);
