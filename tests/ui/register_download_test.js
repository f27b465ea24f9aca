#!/usr/bin/env node
// A purchases register of 50,000 normal rows (42 fields, each filled) from
// the fake SUNAT: the line over the table says how many rows it shows and
// that the search and the filters go through all of them; "Descarga XML"
// starts a batch of every voucher, the rows going by their identifiers in
// the saved draft (their vouchers sent whole would not fit the route's
// 16 MiB), and the batch holds each row's voucher as saved, an edited one
// included.
'use strict';

const h = require('./harness');
const { check, eq, step, alertShows, dismissAlert } = h;

const PERIOD = '202505';
const RUC = '20100000001';
const ROWS = 50000;

async function flow(browser, fakes) {
  const srv = await h.startServer(fakes, false, { env: { QUORVANE_SUNAT_SIRE_URL: fakes.sire } });
  const { page, problems } = await h.openPage(browser);
  await page.setViewportSize({ width: 1440, height: 900 });
  page.setDefaultTimeout(200000);
  const starts = await h.postedBodies(page, '/api/download/start');
  const shown = () => page.textContent('#proposalShownRce');

  await step('registro de ' + ROWS + ' filas: la tabla dice cuántas muestra', async () => {
    await fakes.command('proposal RCE ' + PERIOD + ' TDL ' + ROWS + ' normal');
    await h.openWithCompany(page, srv, { ruc: RUC, razon_social: 'Comercial Andina SAC', usuario_sol: 'MODDATOS', clave_sol: 'clave', client_id: 'cid-1', client_secret: 'sec-1', regimen: 'RER' });
    await page.waitForSelector('#viewRce.active');
    await page.waitForFunction(() => document.getElementById('connIndicator').classList.contains('on'));
    await page.fill('#proposalPeriodRce', '2025-05');
    await page.click('#btnObtenerPropuestaRce');
    await alertShows(page, 'Propuesta RCE');
    await dismissAlert(page);
    await page.waitForFunction(() => document.querySelectorAll('#proposalBodyRce tr:not(.empty-row)').length === 1000);
    eq(await page.evaluate(() => window.QuorvaneRegisters.getProposalItems('RCE').length), ROWS, 'filas del borrador');
    eq(await shown(), 'Se muestran las primeras 1,000 de 50,000 filas. La búsqueda y los filtros recorren las 50,000 filas.', 'filas mostradas');
    check(await page.isVisible('#proposalShownRce'), 'la línea se ve');
    // F001-4999 and F001-49990 to F001-49999.
    await page.fill('#proposalSearchRce', 'F001-4999');
    await page.waitForFunction(() => document.querySelectorAll('#proposalBodyRce tr:not(.empty-row)').length === 11);
    eq(await shown(), 'Se muestran las 11 filas que coinciden con la búsqueda o el filtro, de 50,000 en total. ' +
      'La búsqueda y los filtros recorren las 50,000 filas.', 'filas halladas');
    await page.fill('#proposalSearchRce', 'no-existe');
    await page.waitForFunction(() => document.querySelector('#proposalBodyRce tr.empty-row'));
    eq(await shown(), 'Ninguna de las 50,000 filas coincide con la búsqueda o el filtro. La búsqueda y los filtros recorren las 50,000 filas.', 'ninguna');
    await page.fill('#proposalSearchRce', '');
    await page.waitForFunction(() => document.querySelectorAll('#proposalBodyRce tr:not(.empty-row)').length === 1000);
    await h.shot(page, 'registro-50000-filas');
  });

  await step('registro de ' + ROWS + ' filas: la descarga XML lleva todos los comprobantes por su fila guardada', async () => {
    // The second row's number edited and saved.
    eq(await page.evaluate(() => {
      const rows = window.QuorvaneRegisters.getProposalItems('RCE');
      rows[1] = Object.assign({}, rows[1], { numero: '777777' });
      return window.QuorvaneRegisters.persistSIREProposalChanges('RCE');
    }), true, 'edición guardada');
    await page.click('#btnDescargaXmlRce');
    await page.waitForFunction(() => { const d = document.getElementById('proposalDownloadDialog'); return d && d.open; });
    eq(await page.textContent('#pdTotal'), String(ROWS), 'comprobantes del lote');
    eq(starts.length, 1, 'un inicio');
    const sent = JSON.parse(starts[0]);
    eq(sent.comprobantes.length + ' ' + sent.draft_rows.length + ' ' + sent.proposal_book + ' ' + sent.proposal_period, '0 ' + ROWS + ' RCE ' + PERIOD, 'filas enviadas');
    check(starts[0].length < 40 * ROWS, 'un cuerpo corto: ' + starts[0].length + ' bytes');
    eq(sent.draft_rows.join(','), (await page.evaluate(() => window.QuorvaneRegisters.getProposalItems('RCE').map((r) => r.draft_row_id))).join(','), 'en el orden de la tabla');

    // The vouchers done so far (the first ones, the edited row among them)
    // are their rows', as saved, each at its place in the list.
    const got = await page.evaluate(async ([period, ruc]) => {
      let st;
      for (;;) {
        st = (await (await fetch('/api/download/status', { cache: 'no-store' })).json()).status;
        if (st.resultados.length >= 60) break;
        await new Promise((r) => setTimeout(r, 200));
      }
      const rows = window.QuorvaneRegisters.getProposalItems('RCE');
      let wrong = 0;
      st.resultados.forEach((res) => {
        const c = res.comprobante, r = rows[c.row_index], v = [r.ruc, r.tipo, r.serie, r.numero].join('-');
        if ([c.ruc, c.tipo, c.serie, c.numero].join('-') !== v || c.id !== v + '-' + c.row_index || c.libro !== '2' ||
          c.periodo !== period || c.empresa_ruc !== ruc) wrong++;
      });
      const edited = st.resultados.find((res) => res.comprobante.row_index === 1);
      return [st.batch_id !== '', st.total_items, wrong, edited ? edited.comprobante.serie + '-' + edited.comprobante.numero : 'ninguna'].join(' ');
    }, [PERIOD, RUC]);
    eq(got, ['true', ROWS, 0, 'F001-777777'].join(' '), 'lote, total, comprobantes errados, la fila editada');
    // Cancelled: the server ends it on its own.
    await page.click('#pdCancel');
    await page.waitForFunction(() => document.getElementById('pdCancel').textContent === 'Cancelando…' || !document.getElementById('proposalDownloadDialog').open);
  });

  eq(problems.join('\n'), '', 'errores de la página');
}

h.run(async (browser, fakes) => { await flow(browser, fakes); });
