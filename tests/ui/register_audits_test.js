#!/usr/bin/env node
// Both register audits of a register whose SUNAT text and audit rows each
// pass 64 MiB (80,000 purchases with suppliers' names of about 680 bytes):
// the register opens, the totals audit and the exchange-rate audit each
// reach their report from the saved draft, which the server reads (the
// page sends its version, not the rows), and each correction is applied
// and saved. A totals audit that fails says so in its dialog's footer.
'use strict';

// A register of this size takes minutes to obtain and audit against the
// sanitized build.
process.env.QV_UI_DEADLINE_MS = process.env.QV_UI_DEADLINE_MS || String(14 * 60 * 1000);
const h = require('./harness');
const { check, eq, step, alertShows, alertIs, dismissAlert } = h;

const PERIOD = '202504';
const ROWS = 80000;
const MIB = 1 << 20;
// Every 1000th row's total is a cent over its parts; every 7th row is in
// dollars at 3.700 where SUNAT's selling rate is 3.750.
const OFF = ROWS / 1000;
const DOLLARS = Math.floor(ROWS / 7);

async function flow(browser, fakes) {
  const srv = await h.startServer(fakes, false, {
    env: { QUORVANE_SUNAT_SIRE_URL: fakes.sire, QUORVANE_LOOKUP_URL: fakes.refdata.lookup },
  });
  const { page, problems } = await h.openPage(browser);
  await page.setViewportSize({ width: 1440, height: 900 });
  page.setDefaultTimeout(240000);
  const detects = await h.postedBodies(page, '/api/sire/cuadre/detect');
  const rates = await h.postedBodies(page, '/api/sire/validate-tc');
  const status = () => page.textContent('#sireDraftStatusRce');
  // What the request asked of the saved draft, and that it carried no rows.
  const askedDraft = (body) => {
    const sent = JSON.parse(body);
    check(!('items' in sent) && body.length < 1000, 'sin filas en el cuerpo: ' + body.length + ' bytes');
    return sent.book + ' ' + sent.period + ' v' + sent.draft_version;
  };

  await step('auditorías grandes: la propuesta de ' + ROWS + ' filas de nombres largos se obtiene', async () => {
    await h.obtainRegister(page, srv, fakes, PERIOD, 'TAUD', ROWS, 'long');
    await alertShows(page, 'Propuesta RCE');
    await dismissAlert(page);
    await page.waitForFunction((n) => window.QuorvaneRegisters.getProposalItems('RCE').length === n, ROWS);
    eq(await status(), 'Guardado · v1', 'versión');
    // SUNAT's text (the rows' fields as lines) and the rows the totals
    // audit would send each pass 64 MiB.
    const sizes = await page.evaluate(() => {
      const R = window.QuorvaneRegisters, rows = R.getProposalItems('RCE'), enc = new TextEncoder();
      let text = 0;
      for (const r of rows) text += enc.encode(R.rowFields(r).join('|')).length + 1;
      const keys = window.QuorvaneAuditParts.ROUTE_KEYS;
      return window.QuorvaneKit.rowTableBlob(rows, keys.cuadre).then((cuadre) =>
        window.QuorvaneKit.rowTableBlob(rows, keys.tc).then((tc) => [text, cuadre.size, tc.size]));
    });
    check(sizes.every((n) => n > 64 * MIB), 'texto y filas de las auditorías sobre 64 MiB: ' + sizes.map((n) => (n / MIB).toFixed(1)).join(', '));
  });

  await step('auditorías grandes: el cuadre lee el borrador guardado y se aplica', async () => {
    await page.evaluate(() => { window.QuorvaneAudits.openCuadreModal('RCE'); });
    await alertIs(page, 'Descuadre Detectado', 'Se detectaron ' + OFF + ' comprobante(s) con diferencias aritméticas respecto a su Importe Total.');
    eq(askedDraft(detects[detects.length - 1]), 'RCE ' + PERIOD + ' v1', 'el borrador pedido');
    eq(await page.textContent('#cuadreCntDesc'), String(OFF), 'descuadrados');
    check((await page.textContent('#modalCuadrarImportesFooter')).startsWith('⚠ Se detectaron ' + OFF), 'pie del informe');
    await page.click('#btnCuadreAplicar');
    await page.click('#alertConfirm');
    await alertIs(page, 'Importes Cuadrados', 'Se cuadraron exitosamente ' + OFF + ' comprobante(s) en la propuesta activa.');
    eq(await status(), 'Guardado · v2', 'versión guardada');
    const row = await page.evaluate(() => window.QuorvaneRegisters.getProposalItems('RCE')[999]);
    eq(row.importe_total + ' ' + row.bi_gravada, '1190.51 1000.01', 'la fila cuadrada absorbe el céntimo en su base');
  });

  await step('auditorías grandes: el tipo de cambio lee el borrador guardado y se aplica', async () => {
    await page.evaluate(() => { window.QuorvaneAudits.openTcModal('RCE'); });
    await page.waitForFunction(() => document.getElementById('btnTcAplicar').disabled === false);
    eq(askedDraft(rates[rates.length - 1]), 'RCE ' + PERIOD + ' v2', 'el borrador pedido, con el cuadre');
    eq(await page.textContent('#tcCntDif'), String(DOLLARS), 'tipos de cambio diferentes');
    eq(await page.textContent('#btnTcAplicar'), 'Cambiar T/C y Recalcular (' + DOLLARS + ')', 'las diferentes marcadas');
    await page.click('#btnTcAplicar');
    await page.click('#alertConfirm');
    await alertIs(page, 'Tipo de Cambio Aplicado', 'Se aplicaron las cotizaciones oficiales de SUNAT y se recalcularon los importes en ' + DOLLARS + ' comprobante(s).');
    eq(await status(), 'Guardado · v3', 'versión guardada');
    const rows = await page.evaluate(() => {
      const r = window.QuorvaneRegisters.getProposalItems('RCE');
      return [r.length, r[6].moneda, r[6].tipo_cambio, r[0].tipo_cambio, r[999].bi_gravada].join(' ');
    });
    eq(rows, ROWS + ' USD 3.750 1.000 1000.01', 'ambas correcciones en las filas guardadas');
  });

  await step('auditorías grandes: un cuadre que falla lo dice en su pie', async () => {
    await page.route('**/api/sire/cuadre/detect', (route) => route.fulfill({
      status: 409, contentType: 'application/json',
      body: JSON.stringify({ success: false, error: 'El borrador guardado cambió (versión 4); vuelva a abrir la auditoría' }),
    }));
    await page.evaluate(() => { window.QuorvaneAudits.openCuadreModal('RCE'); });
    await alertShows(page, 'Error en Cuadre');
    await dismissAlert(page);
    eq(await page.textContent('#modalCuadrarImportesFooter'), 'Error: El borrador guardado cambió (versión 4); vuelva a abrir la auditoría', 'pie tras el error');
    await page.unroute('**/api/sire/cuadre/detect');
    await page.click('#modalCuadrarImportes [data-close]');
  });

  eq(problems.join('\n'), '', 'errores de la página');
}

h.run(async (browser, fakes) => { await flow(browser, fakes); });
