#!/usr/bin/env node
// Browser test of the fee-receipt screen.
'use strict';

const path = require('path');
const h = require('./harness');
const {
  check, eq, startServer, openPage, shot, step, toastText, waitToast, alertShows, dismissAlert, api, lobbyNames, addCompany, openWithCompany,
} = h;

// The fee-receipt screen against the fake SOL portal: search of the
// current month, pasted and manual rows, totals and the workbook export.
async function rxhFlow(browser, fakes) {
  const srv = await startServer(fakes, false);
  const { page, problems, context } = await openPage(browser);

  await step('recibos: la empresa con Clave SOL abre la pantalla de RxH', async () => {
    await openWithCompany(page, srv, { ruc: fakes.sol.ruc, razon_social: 'Estudio Contable Sol S.A.C.', usuario_sol: fakes.sol.user,
      clave_sol: fakes.sol.password, client_id: 'client-x', client_secret: 'secret-x' });
    await page.keyboard.press('Control+t');
    await page.waitForSelector('#viewCorlixNewTab.active');
    await page.fill('#newTabFilter', 'Honorarios');
    await page.click('.newtab-card');
    await page.waitForSelector('#viewRxh.active');
    eq(await page.textContent('#rxhCompanyLine'), 'Empresa: ' + fakes.sol.ruc + ' · Estudio Contable Sol S.A.C. · Consulta directa en SUNAT SOL', 'línea de empresa');
    check((await page.textContent('#rxhBody')).includes('para consultar tus Recibos por Honorarios.'), 'tabla vacía con su guía');
    eq(await page.textContent('#rxhMes option[value="09"]'), '09 - Setiembre', 'el mes como lo escribe SUNAT');
  });

  await step('recibos: la búsqueda del mes lista, totaliza y marca los anulados', async () => {
    await page.click('#btnRxhBuscar');
    await alertShows(page, 'Consulta SUNAT completada');
    eq(await page.textContent('#alertText'), 'Se encontraron 23 recibo(s) por honorarios.', 'mensaje de la búsqueda');
    await dismissAlert(page);
    eq(await page.locator('#rxhBody tr').count(), 23, 'filas de la búsqueda');
    eq(await page.textContent('#rxhSummary'), '23 registros · 0 XML · 0 PDF en disco', 'resumen');
    eq(await page.locator('#rxhBody td.anulado').count(), 1, 'un anulado');
    const totals = await page.textContent('#rxhTotals');
    check(totals.includes('SOLES (21 vig.)'), 'totales sin el anulado: ' + totals);
    // A receipt in dollars, written "DÓLARES" by SUNAT, reads as USD with its own total.
    check(totals.includes('DÓLARES (1 vig.)'), 'total en dólares: ' + totals);
    const currencies = await page.$$eval('#rxhBody tr', (rows) => rows.map((r) => r.children[6].textContent));
    eq(currencies.filter((c) => c === 'USD').length, 1, 'una fila en USD');
    eq(currencies.filter((c) => c === 'PEN').length, 22, 'las demás en PEN');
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

  await step('recibos: el listado de SUNAT entra por su renta bruta y la línea con coma de miles se lee', async () => {
    // 1,000.00 gross, 80.00 withheld, paid: the pending amount after it is 0.00.
    const listing = path.resolve(__dirname, '../../src/rxh/testdata/sunat_listado_rxh.txt');
    const bruta = async (id) => (await page.locator('#rxhBody tr[data-id="' + id + '"] td').nth(7).textContent());
    await page.click('#rxhTabArchivo');
    await page.setInputFiles('#rxhFile', listing);
    await page.click('#btnRxhCargar');
    await alertShows(page, 'Listado RxH cargado');
    check((await page.textContent('#alertText')).startsWith('3 recibos procesados'), await page.textContent('#alertText'));
    await dismissAlert(page);
    eq(await bruta('10412345678-02-E001-12'), '1,000.00', 'renta bruta del recibo pagado');
    eq(await bruta('10445566778-02-E001-3'), '1,500.00', 'renta bruta del recibo pendiente');

    await page.click('#rxhTabManual');
    await page.fill('#rxhTexto', '10412345678 E001-12 05/11/2025 1,000.00\n1041234567 E001-13 06/11/2025 50.00');
    await page.click('#btnRxhProcesarTexto');
    await alertShows(page, 'Recibos agregados');
    eq(await page.textContent('#alertText'), '1 recibos procesados (0 nuevos).', 'la línea con coma de miles se lee');
    await dismissAlert(page);
    eq(await bruta('10412345678-02-E001-12'), '1,000.00', 'monto de la línea pegada');
    eq(await page.textContent('#rxhWarnings'), '• Se omitieron 1 fila(s) sin RUC emisor de 11 dígitos (fila 2).', 'la línea rechazada dice por qué');
  });

  await step('recibos: exportar descarga el libro con su nombre', async () => {
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#btnRxhExcel')]);
    check(/^RECIBOS_HONORARIOS_20100066603_recibidos_\d{6}\.xlsx$/.test(download.suggestedFilename()), 'nombre: ' + download.suggestedFilename());
    await alertShows(page, 'Excel generado');
    await dismissAlert(page);
  });

  await step('recibos: el listado de SUNAT trae estado, impuesto y neto hasta los totales y el Excel', async () => {
    // Soles: 2,345.67 + 1,200.00 gross, 187.65 + 0.00 tax, 2,158.02 + 1,200.00
    // net; E001-8 (900.00) is annulled and stays out. Dollars: 400.00 / 32.00 / 368.00.
    await page.click('#btnRxhLimpiar');
    await page.click('#rxhTabArchivo');
    await page.setInputFiles('#rxhFile', path.resolve(__dirname, '../../src/rxh/testdata/sunat_listado_rxh_estados.txt'));
    await page.click('#btnRxhCargar');
    await alertShows(page, 'Listado RxH cargado');
    eq(await page.textContent('#alertText'), '4 recibos procesados (4 nuevos en la lista).', 'cuatro recibos');
    await dismissAlert(page);
    const cells = (id) => page.$$eval('#rxhBody tr[data-id="' + id + '"] td', (tds) => tds.slice(3, 10).map((td) => td.textContent));
    eq(JSON.stringify(await cells('10412345678-02-E001-45')),
      JSON.stringify(['NO ANULADO', '10412345678', 'QUISPE MAMANI ROSA', 'PEN', '2,345.67', '187.65', '2,158.02']), 'E001-45');
    eq(JSON.stringify(await cells('10778899001-02-E001-7')),
      JSON.stringify(['NO ANULADO', '10778899001', 'TORRES VEGA ANA', 'USD', '400.00', '32.00', '368.00']), 'E001-7');
    eq((await cells('10412345678-02-E001-8'))[0], 'ANULADO', 'E001-8 anulado');
    check(await page.isVisible('#rxhBody tr[data-id="10412345678-02-E001-8"] td.anulado'), 'E001-8 en el color de anulado');
    const totals = await page.$$eval('#rxhTotals .rxh-total', (ds) => ds.map((d) => d.textContent));
    eq(JSON.stringify(totals), JSON.stringify([
      'SOLES (2 vig.) Bruta: S/ 3,545.67 · Imp. Renta: S/ 187.65 · Neta: S/ 3,358.02',
      'DÓLARES (1 vig.) Bruta: US$ 400.00 · Imp. Renta: US$ 32.00 · Neta: US$ 368.00']), 'totales por moneda');

    const sent = page.waitForRequest((r) => r.url().endsWith('/api/rxh/export-excel'));
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#btnRxhExcel')]);
    check(download.suggestedFilename().endsWith('.xlsx'), download.suggestedFilename());
    await alertShows(page, 'Excel generado');
    await dismissAlert(page);
    const items = JSON.parse((await sent).postData()).items;
    const byId = {};
    items.forEach((r) => { byId[r.id] = [r.estado, r.renta_bruta, r.impuesto_renta, r.renta_neta, r.monto_pendiente]; });
    eq(JSON.stringify(byId), JSON.stringify({
      '10412345678-02-E001-45': ['NO ANULADO', 2345.67, 187.65, 2158.02, 2158.02],
      '10445566778-02-E001-46': ['NO ANULADO', 1200, 0, 1200, 0],
      '10778899001-02-E001-7': ['NO ANULADO', 400, 32, 368, 368],
      '10412345678-02-E001-8': ['ANULADO', 900, 72, 828, 0]}), 'el Excel recibe estado y montos del listado');
  });

  await step('recibos: un importe ilegible se nombra y no se suma ni se exporta como 0', async () => {
    await page.click('#rxhTabManual');
    await page.fill('#rxhTexto', 'RUC;Serie;Numero;Renta Bruta;Impuesto a la Renta\n10445566778;E001;99;1,000;80.00');
    await page.click('#btnRxhProcesarTexto');
    await alertShows(page, 'Recibos agregados');
    await dismissAlert(page);
    const warnings = await page.textContent('#rxhWarnings');
    check(warnings.includes('Fila 2 (E001-99): Renta bruta:'), 'el aviso nombra la fila: ' + warnings);
    eq(await page.textContent('#rxhBody tr[data-id="10445566778-02-E001-99"] td:nth-child(8)'), 'ilegible', 'sin 0 en la tabla');
    const totals = await page.textContent('#rxhTotals');
    check(totals.includes('SOLES (2 vig.) Bruta: S/ 3,545.67'), 'los totales no lo suman: ' + totals);
    check(totals.includes('1 recibo(s) con importe ilegible fuera de los totales: E001-99 de 10445566778'), 'los totales lo nombran: ' + totals);
    let exported = 0;
    const count = (r) => { if (r.url().endsWith('/api/rxh/export-excel')) exported++; };
    page.on('request', count);
    await page.click('#btnRxhExcel');
    await alertShows(page, 'Importes ilegibles');
    check((await page.textContent('#alertText')).includes('E001-99 de 10445566778'), await page.textContent('#alertText'));
    await dismissAlert(page);
    page.off('request', count);
    eq(exported, 0, 'no se exporta con un importe ilegible');
  });

  await step('recibos: sin errores de script ni violaciones de CSP', async () => {
    check(problems.length === 0, problems.join('\n'));
  });
  await context.close();
}

h.run(rxhFlow);
