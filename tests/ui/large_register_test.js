#!/usr/bin/env node
// A register of tens of thousands of normal rows (42 fields, each filled)
// obtained from SUNAT, through the table of items the answers carry: its
// rows and totals, a search over all of them, an edit saved as the value it
// changed and its place alone, the saved draft read back,
// the totals audit of the saved draft and of rows changed on the page, and
// its report drawn as it scrolls.
'use strict';

const h = require('./harness');
const { check, eq, step, alertShows, dismissAlert } = h;

const PERIOD = '202504';
const ROWS = 20000;

async function flow(browser, fakes) {
  const srv = await h.startServer(fakes, false, { env: { QUORVANE_SUNAT_SIRE_URL: fakes.sire } });
  const { page, problems } = await h.openPage(browser);
  await page.setViewportSize({ width: 1440, height: 900 });
  page.setDefaultTimeout(120000);
  const saves = await h.postedBodies(page, '/api/sire/draft');
  const detects = await h.postedBodies(page, '/api/sire/cuadre/detect');

  await step('registro grande: la propuesta de ' + ROWS + ' filas se obtiene y se dibuja', async () => {
    await h.obtainRegister(page, srv, fakes, PERIOD, 'TBIG', ROWS, 'normal');
    await alertShows(page, 'Propuesta RCE');
    eq(await page.textContent('#alertText'), 'Propuesta obtenida. El borrador está guardado en este equipo.', 'aviso');
    await dismissAlert(page);
    await page.waitForFunction(() => document.querySelectorAll('#proposalBodyRce tr:not(.empty-row)').length === 1000);
    eq(await page.evaluate(() => window.QuorvaneRegisters.getProposalItems('RCE').length), ROWS, 'filas del borrador');
    eq(await page.textContent('#proposalTotalsRce .totals-row td:first-child'), 'TOTALES GENERALES EN SOLES (' + ROWS + '):', 'totales de todas las filas');
    // The bar's sums, taken while the rows were still being read, against a
    // sum by hand of every row read (all in soles, amounts written "175.00").
    const want = await page.evaluate(() => {
      const cents = (v) => {
        const m = /^(-?)(\d+)\.(\d\d)$/.exec(String(v || '0.00'));
        if (!m) throw new Error('importe inesperado: ' + v);
        return (m[1] ? -1n : 1n) * BigInt(m[2] + m[3]);
      };
      const shown = (c) => (c < 0n ? '-' : '') + String(c < 0n ? -c : c).padStart(3, '0').replace(/(\d\d)$/, '.$1').replace(/\B(?=(\d{3})+\.)/g, ',');
      let base = 0n, igv = 0n, total = 0n;
      for (const r of window.QuorvaneRegisters.getProposalItems('RCE')) {
        if (String(r.moneda || 'PEN').trim() !== 'PEN') throw new Error('fila en ' + r.moneda);
        base += cents(r.bi_gravada) + cents(r.bi_gravada_10) + cents(r.bi_grav_y_no_grav);
        igv += cents(r.igv) + cents(r.igv_10) + cents(r.grav_y_no_grav_igv);
        total += cents(r.importe_total);
      }
      return [shown(base), shown(igv), shown(total)].join(' ');
    });
    await page.waitForFunction(() => !['', '0.00'].includes(document.getElementById('calc_totalRce').textContent));
    const bar = await Promise.all(['#calc_baseRce', '#calc_igvRce', '#calc_totalRce'].map((s) => page.textContent(s)));
    eq(bar.join(' '), want, 'barra de cálculo de todas las filas');
    const first = await page.evaluate(() => {
      const R = window.QuorvaneRegisters, r = R.getProposalItems('RCE')[0];
      return Object.assign({}, r, { fields: R.rowFields(r) });
    });
    eq(first.comp_pago + ' ' + first.bi_gravada + ' ' + first.fields.length, '01 F001-1 175.00 42', 'primera fila');
    const v = await page.evaluate(() => window.QuorvaneRegisters.getProposalVouchers('RCE'));
    eq(v.length + ' ' + v[1].serie + '-' + v[1].numero + ' ' + v[1].libro + ' ' + v[1].periodo, ROWS + ' F001-2 2 ' + PERIOD, 'comprobantes de las filas');
    eq(await page.textContent('#sireDraftStatusRce'), 'Guardado · v1', 'versión');
  });

  await step('registro grande: la búsqueda recorre todas las filas', async () => {
    await page.fill('#proposalSearchRce', 'F001-19999');
    await page.waitForFunction(() => document.querySelectorAll('#proposalBodyRce tr:not(.empty-row)').length === 1);
    eq(await page.textContent('#proposalBodyRce tr td.nowrap'), '01 F001-19999', 'la fila hallada');
    await page.fill('#proposalSearchRce', '');
    await page.waitForFunction(() => document.querySelectorAll('#proposalBodyRce tr:not(.empty-row)').length === 1000);
  });

  await step('registro grande: una edición se guarda enviando solo su cambio y su lugar', async () => {
    const ok = await page.evaluate(() => {
      const rows = window.QuorvaneRegisters.getProposalItems('RCE');
      rows[0] = Object.assign({}, rows[0], { bi_gravada: '1.00' });
      return window.QuorvaneRegisters.persistSIREProposalChanges('RCE');
    });
    eq(ok, true, 'guardado');
    eq(await page.textContent('#sireDraftStatusRce'), 'Guardado · v2', 'versión guardada');
    const sent = JSON.parse(saves[saves.length - 1]);
    eq(sent.row_count + ' ' + sent.changed_at.join(), ROWS + ' 0', 'filas del registro y lugar del cambio');
    eq(sent.changes.rows.map((r) => Object.keys(r).join()).join(' '), 'draft_row_id,bi_gravada',
      'solo la fila editada va, con el valor que cambió');
    check(saves[saves.length - 1].length < 2048, 'un cuerpo corto: ' + saves[saves.length - 1].length + ' bytes');
    // The rows saved stand as saved: a second edit sends only itself.
    await page.evaluate(() => {
      const rows = window.QuorvaneRegisters.getProposalItems('RCE');
      rows[1] = Object.assign({}, rows[1], { razon_social: 'PROVEEDOR EDITADO SAC' });
      return window.QuorvaneRegisters.persistSIREProposalChanges('RCE');
    });
    eq(await page.textContent('#sireDraftStatusRce'), 'Guardado · v3', 'otra versión');
    eq(JSON.parse(saves[saves.length - 1]).changed_at.join(), '1', 'solo la nueva edición');
  });

  await step('registro grande: el borrador guardado vuelve del servidor con sus ediciones', async () => {
    eq(await page.evaluate(() => window.QuorvaneRegisters.loadSIRELocalDraft('RCE', true)), true, 'borrador leído');
    const got = await page.evaluate(() => {
      const rows = window.QuorvaneRegisters.getProposalItems('RCE');
      return [rows.length, rows[0].bi_gravada, rows[1].razon_social, rows[2].bi_gravada, rows[rows.length - 1].comp_pago].join(' | ');
    });
    eq(got, ROWS + ' | 1.00 | PROVEEDOR EDITADO SAC | 325.00 | 01 F001-' + ROWS, 'filas guardadas');
    eq(await page.textContent('#sireDraftStatusRce'), 'Guardado · v3', 'versión leída');
    await page.waitForFunction(() => document.querySelectorAll('#proposalBodyRce tr:not(.empty-row)').length === 1000);
  });

  await step('registro grande: el cuadre de importes lee el borrador guardado', async () => {
    await page.evaluate(() => { window.QuorvaneAudits.openCuadreModal('RCE'); });
    await alertShows(page, 'Descuadre Detectado');
    await dismissAlert(page);
    const body = detects[detects.length - 1];
    const sent = JSON.parse(body);
    eq(sent.draft_version + ' ' + sent.period + ' ' + ('items' in sent), '3 ' + PERIOD + ' false', 'la versión guardada, sin sus filas');
    check(body.length < 1000, 'un cuerpo corto: ' + body.length + ' bytes');
    eq(await page.textContent('#cuadreCntDesc'), '1', 'descuadrados');
    eq(await page.textContent('#cuadreBody .cuadre-before-after'), '1.00 → 175.00', 'la fila editada');
    await page.click('#modalCuadrarImportes [data-close]');
  });

  await step('registro grande: el informe del cuadre dibuja sus primeras filas y más al desplazarse', async () => {
    // Every row's total a cent off, in the page only: the rows go as a table.
    await page.evaluate(() => {
      const rows = window.QuorvaneRegisters.getProposalItems('RCE');
      for (let i = 0; i < rows.length; i++) rows[i] = Object.assign({}, rows[i], { importe_total: (Number(rows[i].importe_total) + 0.01).toFixed(2) });
    });
    await page.evaluate(() => { window.QuorvaneAudits.openCuadreModal('RCE'); });
    await alertShows(page, 'Descuadre Detectado');
    await dismissAlert(page);
    const table = JSON.parse(detects[detects.length - 1]).items;
    eq(table.rows.length + ' ' + table.keys.indexOf('fields'), ROWS + ' -1', 'todas las filas, sin sus campos');
    eq(await page.textContent('#cuadreCntDesc'), String(ROWS), 'descuadrados');
    eq(await h.drawnRows(page, '#cuadreBody'), 100, 'filas dibujadas al abrir');
    eq(await h.scrollRows(page, '#cuadreBody', 2), 500, 'más filas con cada desplazamiento');
    eq(await page.textContent('#cuadreBody tr:nth-last-child(2) td:first-child'), '500', 'en su orden');
    // The filters and the search go through every row, each keeping its number.
    await page.click('#cuadrePillDefecto');
    eq(await page.textContent('#cuadreBody'), 'No hay comprobantes que coincidan con los filtros aplicados.', 'ninguno por defecto');
    await page.click('#cuadrePillExceso');
    eq(await h.drawnRows(page, '#cuadreBody'), 100, 'por exceso, las primeras');
    await page.fill('#cuadreSearch', 'F001-19999');
    eq(await page.textContent('#cuadreBody tr td:first-child'), '19999', 'la fila hallada');
    eq(await h.drawnRows(page, '#cuadreBody'), 1, 'sola');
    await page.click('#modalCuadrarImportes [data-close]');
  });

  eq(problems.join('\n'), '', 'errores de la página');
}

h.run(async (browser, fakes) => { await flow(browser, fakes); });
