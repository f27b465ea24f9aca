#!/usr/bin/env node
// Browser test of the register screen's figures: amounts read as the server
// reads register amounts (the shared case table), rows whose amount does not
// read left out of the totals and named, never summed as 0, and the
// detraction count and filter comparing each row's total in soles at its
// own rate against the "> S/ 700" threshold, and every view of the register
// (table, cards, grouped, the SSCO dialog and its export) showing each
// amount in its own currency and summing soles at each row's rate.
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
  // SUNAT's web site is the fake's: the SSCO list comes from it.
  const srv = await h.startServer(fakes, false, { env: { QUORVANE_SUNAT_WEB_URL: fakes.sunat_web } });
  const { context, page, problems } = await h.openPage(browser);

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

  await step('registro: cada importe en su moneda en tabla, tarjetas, agrupado y SSCO; soles a la tasa de cada fila', async () => {
    // By hand, in soles: US$ 200.00 / 36.00 / 236.00 at 3.760 is 752.00 / 135.36 / 887.36;
    // US$ -500.00 / -90.00 / -590.00 at 3.750 is -1,875.00 / -337.50 / -2,212.50;
    // the soles invoice is 2,000.00 / 360.00 / 2,360.00.
    // Sums: base 877.00, IGV 157.86, total 1,034.86. PROVEEDOR 1 (both
    // invoices) is on the SSCO list: IGV at risk 135.36 + 360.00 = 495.36.
    const P1 = { ruc: '20555555101', razon_social: 'PROVEEDOR 1' };
    const rows = [
      row(1, Object.assign({ moneda: 'USD', tipo_cambio: '3.760', bi_gravada: '200.00', igv: '36.00', importe_total: '236.00' }, P1)),
      row(2, { comp_pago: '07 FC01-2', tipo: '07', serie: 'FC01', moneda: 'USD', tipo_cambio: '3.750', bi_gravada: '-500.00', igv: '-90.00', importe_total: '-590.00' }),
      row(3, Object.assign({ bi_gravada: '2000.00', igv: '360.00', importe_total: '2360.00' }, P1)),
    ];
    await loadRows(page, 'RCE', rows);
    await waitTotals(page, 'Rce', 'TOTALES GENERALES EN SOLES (3):');

    // Table: each row's amounts as written beside its currency and rate;
    // the totals row and the calculation bar in soles.
    const table = await page.evaluate(() => {
      const heads = Array.from(document.querySelectorAll('#viewRce thead th')).map((th) => th.textContent.trim());
      const at = (name) => heads.indexOf(name);
      const cells = (tr) => Array.from(tr.cells).map((td) => td.textContent.trim());
      const body = Array.from(document.querySelectorAll('#proposalBodyRce tr')).map(cells);
      const foot = Array.from(document.querySelector('#proposalTotalsRce tr').cells).map((td) => td.textContent.trim());
      const span = Number(document.querySelector('#proposalTotalsRce td').colSpan);
      const pick = (r) => [r[at('Moneda')], r[at('T.C.')], r[at('B.I. Gravada')], r[at('IGV')], r[at('Importe Total')]].join(' ');
      const sum = (name) => foot[at(name) - span + 1];
      return { rows: body.map(pick), sums: [sum('B.I. Gravada'), sum('IGV'), sum('Importe Total')].join(' ') };
    });
    eq(JSON.stringify(table.rows), JSON.stringify(['USD 3.760 200.00 36.00 236.00', 'USD 3.750 -500.00 -90.00 -590.00', 'PEN — 2,000.00 360.00 2,360.00']), 'filas de la tabla');
    eq(table.sums, '877.00 157.86 1,034.86', 'totales en soles');
    const bar = await page.evaluate(() => Array.from(document.querySelectorAll('#proposalCalcRce .calc-cell')).map((c) => c.textContent).join(' | '));
    eq(bar, 'CONTAR3 CPE | SUMA BASE IMPONIBLE877.00 | SUMA IGV157.86 | SUMA IMPORTE TOTAL1,034.86 | PROMEDIO CPE344.95 | SPOT (>700) / USD2 / 2', 'barra de cálculo');
    await page.fill('#proposalSearchRce', 'FC01');
    await page.waitForFunction(() => document.getElementById('calc_countRce').textContent === '1 CPE');
    eq(await page.textContent('#proposalShownRce'), 'Se muestra la única fila que coincide con la búsqueda o el filtro, de 3 en total.', 'una fila');
    await page.fill('#proposalSearchRce', '');
    await page.waitForFunction(() => document.getElementById('calc_countRce').textContent === '3 CPE');

    // Cards: each voucher in its currency, a dollar one with its soles at its
    // rate; the columns sum soles.
    await page.click('#sireViewBarRce [data-view="cards"]');
    await page.waitForSelector('#proposalCardsRce .cpe-card');
    const cards = await page.evaluate(() => Array.from(document.querySelectorAll('#proposalCardsRce .card-col')).map((col) =>
      [col.querySelector('.card-col-head').textContent].concat(Array.from(col.querySelectorAll('.cpe-card')).map((c) =>
        Array.from(c.children).map((n) => n.textContent).join(' / ')))));
    eq(JSON.stringify(cards), JSON.stringify([
      ['01 · Facturas2 · S/ 3,247.36',
        '01 F001-1 / PROVEEDOR 1 / US$ 236.00 / S/ 887.36 a T.C. 3.760 / SPOT', '01 F001-3 / PROVEEDOR 1 / S/ 2,360.00 / SPOT'],
      ['03 · Boletas de Venta0 · S/ 0.00'],
      ['07 / 08 · Notas Crédito/Débito1 · S/ -2,212.50', '07 FC01-2 / PROVEEDOR 2 / US$ -590.00 / S/ -2,212.50 a T.C. 3.750'],
      ['Otros Comprobantes0 · S/ 0.00']]), 'tarjetas');
    await h.shot(page, 'registro-tarjetas-monedas');

    // Grouped: sums in soles at each row's rate, naming the dollars they hold.
    await page.click('#sireViewBarRce [data-view="group"]');
    await page.waitForSelector('#proposalGroupsRce tbody tr');
    const groups = await page.evaluate(() => Array.from(document.querySelectorAll('#proposalGroupsRce tbody tr')).map((tr) =>
      Array.from(tr.cells).slice(0, 7).map((td) => td.textContent).join(' | ')));
    eq(JSON.stringify(groups), JSON.stringify([
      '20555555101 | PROVEEDOR 1Revisar SPOT | 2 | S/ 2,752.00 | S/ 495.36 | S/ 3,247.36incluye US$ 236.00 a su T.C. | 100.0 %',
      '20555555102 | PROVEEDOR 2 | 1 | S/ -1,875.00 | S/ -337.50 | S/ -2,212.50incluye US$ -590.00 a su T.C. | 0.0 %']), 'grupos');
    await h.shot(page, 'registro-grupos-monedas');
    await page.click('#sireViewBarRce [data-view="table"]');

    // SSCO: the list (the fake's) names PROVEEDOR 1; the counter adds IGV in
    // soles at each row's rate; each row shows its amounts in its currency.
    await page.click('#btnValidacionesRce');
    await page.click('#floatingMenu button:text-is("Validar SSCO")');
    await page.waitForSelector('#modalValidarSsco[open]');
    await page.click('#btnSscoStart');
    await h.alertShows(page, 'Riesgo Fiscal SSCO Detectado');
    eq(await page.textContent('#alertText'), 'Se detectaron 2 comprobante(s) de Sujetos Sin Capacidad Operativa con S/ 495.36 de crédito fiscal en riesgo (D.L. 1532).', 'aviso SSCO');
    await h.dismissAlert(page);
    eq(await page.textContent('#sscoCntIgv'), 'S/ 495.36', 'IGV en riesgo en soles');
    const ssco = await page.evaluate(() => Array.from(document.querySelectorAll('#sscoBody tr')).map((tr) =>
      [1, 5, 6].map((i) => Array.from(tr.cells[i].childNodes).map((n) => n.textContent).join(' + ')).join(' | ')));
    eq(JSON.stringify(ssco), JSON.stringify([
      'F001-1 | US$ 236.00 + S/ 887.36 | US$ 36.00 + S/ 135.36',
      'FC01-2 | US$ -590.00 + S/ -2,212.50 | US$ -90.00 + S/ -337.50',
      'F001-3 | S/ 2,360.00 | S/ 360.00']), 'filas SSCO');
    await h.shot(page, 'registro-ssco-monedas');
    const dl = page.waitForEvent('download');
    await page.click('#btnSscoExport');
    const csv = fs.readFileSync(await (await dl).path(), 'utf8').split('\r\n');
    eq(csv[0], '\uFEFFN°,Comprobante,Fecha Emisión,RUC Proveedor,Razón Social Proveedor,Moneda,Importe Total,IGV (Crédito Fiscal),T.C.,' +
      'Importe Total en S/,IGV en S/,Estado SSCO,Coincide Por,Resolución SUNAT,Fecha Firme,Fecha Publicación,Detalle,Riesgo Fiscal', 'cabecera del Excel');
    eq(JSON.stringify(csv.slice(1, 4).map((l) => l.split(',').slice(0, 13).join(','))), JSON.stringify([
      '1,"F001-1",15/02/2025,="20555555101","PROVEEDOR 1",US$,236.00,36.00,3.760,887.36,135.36,SIN CAPACIDAD OPERATIVA,RUC',
      '2,"FC01-2",15/02/2025,="20555555102","PROVEEDOR 2",US$,-590.00,-90.00,3.750,-2212.50,-337.50,NO REGISTRADO,\'-',
      '3,"F001-3",15/02/2025,="20555555101","PROVEEDOR 1",S/,2360.00,360.00,,2360.00,360.00,SIN CAPACIDAD OPERATIVA,RUC']), 'filas del Excel');
    await h.alertShows(page, 'Reporte Descargado');
    await h.dismissAlert(page);
    await page.click('#modalValidarSsco [data-close]');
  });

  await step('registro: el IGV en riesgo SSCO suma cada columna de IGV, en soles a la tasa de cada fila', async () => {
    // By hand: 972.95 + 180.00 (mixed destination) = 1,152.95; US$ 100.00 of
    // mixed destination at 3.750 = 375.00; 50.00 at 10 %; the 18.00 destined
    // to non-taxed sales never was credit; US$ 36.00 + 10.00 at 10 % = US$ 46.00
    // at 3.760 = 172.96. PROVEEDOR 2 is not listed. IGV at risk: 1,750.91.
    const P1 = { ruc: '20555555101', razon_social: 'PROVEEDOR 1' };
    const rows = [
      row(11, Object.assign({ bi_gravada: '5405.28', igv: '972.95', bi_grav_y_no_grav: '1000.00', grav_y_no_grav_igv: '180.00', importe_total: '7558.23' }, P1)),
      row(12, Object.assign({ moneda: 'USD', tipo_cambio: '3.750', bi_grav_y_no_grav: '555.56', grav_y_no_grav_igv: '100.00', importe_total: '655.56' }, P1)),
      row(13, Object.assign({ bi_gravada_10: '500.00', igv_10: '50.00', importe_total: '550.00' }, P1)),
      row(14, Object.assign({ bi_no_gravada: '100.00', no_grav_igv: '18.00', importe_total: '118.00' }, P1)),
      row(15, Object.assign({ moneda: 'USD', tipo_cambio: '3.760', bi_gravada: '200.00', igv: '36.00', bi_gravada_10: '100.00', igv_10: '10.00', importe_total: '346.00' }, P1)),
      row(16, { ruc: '20555555102', razon_social: 'PROVEEDOR 2', bi_grav_y_no_grav: '2777.78', grav_y_no_grav_igv: '500.00', importe_total: '3277.78' }),
    ];
    await loadRows(page, 'RCE', rows);
    await waitTotals(page, 'Rce', 'TOTALES GENERALES EN SOLES (6):');
    await page.click('#btnValidacionesRce');
    await page.click('#floatingMenu button:text-is("Validar SSCO")');
    await page.waitForSelector('#modalValidarSsco[open]');
    await page.click('#btnSscoStart');
    await h.alertShows(page, 'Riesgo Fiscal SSCO Detectado');
    eq(await page.textContent('#alertText'), 'Se detectaron 5 comprobante(s) de Sujetos Sin Capacidad Operativa con S/ 1,750.91 de crédito fiscal en riesgo (D.L. 1532).', 'aviso SSCO');
    await h.dismissAlert(page);
    eq(await page.textContent('#sscoCntIgv'), 'S/ 1,750.91', 'IGV en riesgo');
    const igv = await page.evaluate(() => Array.from(document.querySelectorAll('#sscoBody tr')).map((tr) =>
      Array.from(tr.cells[6].childNodes).map((n) => n.textContent).join(' + ')));
    eq(JSON.stringify(igv), JSON.stringify(['S/ 1,152.95', 'US$ 100.00 + S/ 375.00', 'S/ 50.00', 'S/ 0.00', 'US$ 46.00 + S/ 172.96', 'S/ 500.00']), 'IGV de cada fila');
    const dl = page.waitForEvent('download');
    await page.click('#btnSscoExport');
    const csv = fs.readFileSync(await (await dl).path(), 'utf8').split('\r\n');
    eq(JSON.stringify(csv.slice(1, 7).map((l) => l.split(',').slice(7, 11).join(','))), JSON.stringify([
      '1152.95,,7558.23,1152.95', '100.00,3.750,2458.35,375.00', '50.00,,550.00,50.00', '0.00,,118.00,0.00',
      '46.00,3.760,1300.96,172.96', '500.00,,3277.78,500.00']), 'IGV del Excel en su moneda y en soles');
    await h.alertShows(page, 'Reporte Descargado');
    await h.dismissAlert(page);
    await page.click('#modalValidarSsco [data-close]');
  });

  await step('registro: los contadores de tipo de cambio suman las filas', async () => {
    // One row of each state the audit gives; the answer is SUNAT's side.
    const states = ['OK', 'DIFERENTE', 'VACIO', 'SIN_TC', 'SIN_TC', 'ERROR_FECHA', 'ERROR_IMPORTE'];
    const rows = states.map((_, i) => row(21 + i, { moneda: 'USD', tipo_cambio: '3.750', bi_gravada: '100.00', igv: '18.00', importe_total: '118.00' }));
    await loadRows(page, 'RCE', rows);
    await waitTotals(page, 'Rce', 'TOTALES GENERALES EN SOLES (7):');
    const report = { book: 'RCE', tc_type: 'Venta', total_usd: 7, total_ok: 1, total_diferente: 1, total_vacio: 1, total_sin_tc: 2, total_error: 2,
      items: states.map((estado, i) => ({ index: i, comp_pago: '01 F001-' + (21 + i), fecha_usada: '15/02/2025', moneda: 'USD', tc_archivo: 3.75,
        tc_sunat: estado === 'OK' ? 3.75 : estado === 'DIFERENTE' ? 3.76 : 0, diferencia: 0, estado, observacion: '', importe_original: 118, importe_recalculado: 118 })) };
    await page.route('**/api/sire/validate-tc', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify({ success: true, report }) }));
    await page.click('#btnValidacionesRce');
    await page.click('#floatingMenu button:text-is("Validar T.Cambio")');
    await page.waitForFunction(() => document.querySelectorAll('#tcBody input.tc-select').length === 7);
    const counts = await page.evaluate(() => ['tcCntUsd', 'tcCntOk', 'tcCntDif', 'tcCntVacio', 'tcCntErr'].map((id) => Number(document.getElementById(id).textContent)));
    eq(counts.join(' '), '7 1 1 3 2', 'contadores');
    eq(counts.slice(1).reduce((a, b) => a + b, 0), counts[0], 'los contadores suman el total');
    eq(counts[0], await page.locator('#tcBody tr').count(), 'el total son las filas mostradas');
    eq(await page.locator('#tcBody td:has-text("SIN COTIZACIÓN")').count(), 2, 'filas sin cotización');
    await page.unroute('**/api/sire/validate-tc');
    await page.click('#modalValidarTc [data-close]');
  });

  await step('registro: filas dibujadas antes de conocer los umbrales se marcan al llegar', async () => {
    // A second tab of the same session whose tax figures answer only
    // after its rows are drawn. It opens the company again, so it runs
    // after every step of the first tab.
    const late = { page: await context.newPage(), problems: [] };
    late.page.setDefaultTimeout(60000);
    late.page.on('pageerror', (err) => late.problems.push('error de script: ' + err.message));
    let release;
    const held = new Promise((r) => { release = r; });
    await late.page.route('**/api/taxcalc/parametros', async (route) => { await held; await route.continue(); });
    await late.page.goto(srv.base + '/');
    await late.page.waitForFunction((name) => document.title.includes(name), OFFICE.razon_social);
    await h.openScreen(late.page, 'viewRce');
    await late.page.fill('#proposalPeriodRce', '2025-02');
    await loadRows(late.page, 'RCE', [
      row(1, { moneda: 'USD', tipo_cambio: '3.760', bi_gravada: '200.00', igv: '36.00', importe_total: '236.00' }),
      row(2, { bi_gravada: '593.22', igv: '106.78', importe_total: '700.00' }),
      row(3, { bi_gravada: '593.23', igv: '106.78', importe_total: '700.01' }),
    ]);
    await waitTotals(late.page, 'Rce', 'TOTALES GENERALES EN SOLES (3):');
    eq(await late.page.textContent('#calc_spotRce'), '0 / 1', 'sin umbral aún, nada marcado');
    release();
    await late.page.waitForFunction(() => document.getElementById('calc_spotRce').textContent === '2 / 1');
    eq(await late.page.textContent('#sireViewBarRce [data-filter="spot"]'), 'Detracción > S/ 700', 'la etiqueta nombra el umbral');
    eq(late.problems.join('\n'), '', 'errores de la página');
    await late.page.close();
  });

  eq(problems.length, 0, 'errores de la página: ' + problems.join(' | '));
  await page.close();
}

h.run(registersFlow);
