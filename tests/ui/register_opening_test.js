#!/usr/bin/env node
// The first opening of a register whose answer ends late or not at all: its
// totals row shows as soon as every row is read, while the answer still
// waits for the rows to be stored; an answer that breaks off says so and
// that reopening the register shows what was kept (the draft whole). The
// totals audit's net is in soles, each dollar row's difference at its rate.
'use strict';

const h = require('./harness');
const { check, eq, step, alertShows, dismissAlert } = h;

const RUC = '20100000001';
const ROWS = 3000;

// Put in the page before its scripts: the answer of a first opening goes
// through as it comes up to the end of the draft's rows; the rest is held
// until __qvOpening.release() (the store still running), or the body breaks
// off there when __qvOpening.cut is set (the server gone).
function holdOpening() {
  const O = window.__qvOpening = { cut: false, holding: false, go: null };
  O.release = () => { if (O.go) O.go(); };
  const realFetch = window.fetch;
  window.fetch = async function (url, init) {
    const res = await realFetch.call(window, url, init);
    if (String(url).split('?')[0] !== '/api/sire/proposal/download') return res;
    const bytes = new Uint8Array(await res.arrayBuffer());
    const text = new TextDecoder().decode(bytes);
    const rows = text.indexOf('"items":{"keys"', text.indexOf('"draft"'));
    check(rows > 0);
    const at = new TextEncoder().encode(text.slice(0, text.indexOf(',"saved_at"', rows))).length;
    const body = new ReadableStream({
      async start(c) {
        c.enqueue(bytes.slice(0, at));
        if (O.cut) { c.error(new TypeError('network error')); return; }
        O.holding = true;
        await new Promise((r) => { O.go = r; });
        O.holding = false;
        c.enqueue(bytes.slice(at));
        c.close();
      },
    });
    function check(ok) { if (!ok) throw new Error('respuesta sin filas de borrador'); }
    return new Response(body, { status: res.status, headers: res.headers });
  };
}

async function flow(browser, fakes) {
  const srv = await h.startServer(fakes, false, { env: { QUORVANE_SUNAT_SIRE_URL: fakes.sire } });
  const { page, problems } = await h.openPage(browser);
  await page.setViewportSize({ width: 1440, height: 900 });
  page.setDefaultTimeout(60000);
  await page.addInitScript(holdOpening);
  const items = () => page.evaluate(() => window.QuorvaneRegisters.getProposalItems('RCE').length);
  const open = async (period, ticket) => {
    await fakes.command('periods RCE ' + period + ' No presentado');
    await fakes.command('proposal RCE ' + period + ' ' + ticket + ' ' + ROWS + ' normal');
    await page.fill('#proposalPeriodRce', period.slice(0, 4) + '-' + period.slice(4));
    await page.click('#btnObtenerPropuestaRce');
  };

  await h.openWithCompany(page, srv, { ruc: RUC, razon_social: 'Comercial Andina SAC', usuario_sol: 'MODDATOS', clave_sol: 'clave', client_id: 'cid-1', client_secret: 'sec-1', regimen: 'RER' });
  await page.waitForSelector('#viewRce.active');
  await page.waitForFunction(() => document.getElementById('connIndicator').classList.contains('on'));

  await step('primera apertura: los totales se dibujan con las filas, antes de que termine el guardado', async () => {
    await open('202503', 'THOLD');
    await page.waitForFunction(() => window.__qvOpening.holding);
    await page.waitForFunction(() => document.getElementById('calc_baseRce').textContent !== '' &&
      !/^(S\/ )?0\.00$/.test(document.getElementById('calc_baseRce').textContent));
    const shown = await page.evaluate(() => ({
      label: document.querySelector('#proposalTotalsRce .totals-row td:first-child').textContent,
      cells: [...document.querySelectorAll('#proposalTotalsRce .totals-row td.num')].map((td) => td.textContent),
      base: document.getElementById('calc_baseRce').textContent,
      holding: window.__qvOpening.holding,
      alert: document.getElementById('alertDialog').open,
    }));
    check(shown.holding && !shown.alert, 'la respuesta sigue retenida');
    eq(shown.label, 'TOTALES GENERALES EN SOLES (' + ROWS + '):', 'fila de totales');
    await page.evaluate(() => window.__qvOpening.release());
    await alertShows(page, 'Propuesta RCE');
    await dismissAlert(page);
    eq(await items(), ROWS, 'filas del borrador');
    // The base as summed by hand over every row, in cents.
    const want = await page.evaluate(() => {
      let cents = 0;
      for (const r of window.QuorvaneRegisters.getProposalItems('RCE')) cents += Math.round(Number(r.bi_gravada) * 100);
      return window.QuorvaneKit.centsAmount(cents);
    });
    eq(shown.base, want, 'base sumada antes del guardado');
    const after = await page.evaluate(() => [...document.querySelectorAll('#proposalTotalsRce .totals-row td.num')].map((td) => td.textContent));
    eq(after.join(' '), shown.cells.join(' '), 'los mismos totales al terminar');
    eq(await page.locator('#proposalTotalsRce .totals-row').count(), 1, 'una fila de totales');
  });

  await step('primera apertura cortada: el aviso dice que la respuesta se cortó y que reabrir muestra lo guardado', async () => {
    await page.evaluate(() => { window.__qvOpening.cut = true; });
    await open('202504', 'TCUT');
    await alertShows(page, 'Error en Propuesta RCE');
    eq(await page.textContent('#alertText'), 'Se cortó la respuesta del servidor mientras obtenía la propuesta RCE. ' +
      'Vuelve a abrir el registro para ver lo que se alcanzó a guardar.', 'aviso');
    await dismissAlert(page);
    await page.evaluate(() => { window.__qvOpening.cut = false; });
    // The server stored the draft whole before its answer broke off.
    eq(await page.evaluate(() => window.QuorvaneRegisters.loadSIRELocalDraft('RCE', true)), true, 'borrador reabierto');
    eq(await items(), ROWS, 'filas guardadas');
    eq(await page.textContent('#sireDraftStatusRce'), 'Guardado · v1', 'versión');
  });

  await step('cuadre de importes: el neto va en soles, cada fila en dólares a su tipo de cambio', async () => {
    // Edited and saved as a person's edits are: the audit reads them either way.
    eq(await page.evaluate(() => {
      const rows = window.QuorvaneRegisters.getProposalItems('RCE');
      const off = (r, by, extra) => Object.assign({}, r, extra, { importe_total: (Number(r.importe_total) + by).toFixed(2) });
      rows[0] = off(rows[0], 1, {});
      rows[1] = off(rows[1], 1, { moneda: 'USD', tipo_cambio: '3.750' });
      rows[2] = off(rows[2], -0.01, { moneda: 'USD', tipo_cambio: '3.801' });
      return window.QuorvaneRegisters.persistSIREProposalChanges('RCE');
    }), true, 'ediciones guardadas');
    await page.evaluate(() => { window.QuorvaneAudits.openCuadreModal('RCE'); });
    await alertShows(page, 'Descuadre Detectado');
    await dismissAlert(page);
    // 1.00 + 1.00 x 3.750 - 0.01 x 3.801 (0.038 -> 0.04) = 4.71 soles.
    eq(await page.textContent('#cuadreCntDesc'), '3', 'descuadrados');
    eq(await page.textContent('#cuadreCntNeta'), 'S/ 4.71', 'neto');
    eq(await page.textContent('#modalCuadrarImportesFooter'), '⚠ Se detectaron 3 comprobante(s) descuadrado(s) por un neto de S/ 4.71.', 'pie');
    await page.click('#modalCuadrarImportes [data-close]');
  });

  eq(problems.join('\n'), '', 'errores de la página');
}

h.run(async (browser, fakes) => { await flow(browser, fakes); });
