#!/usr/bin/env node
// A register whose every row changes (as applying an exchange-rate or totals
// correction to the whole register does) saves in one request: each changed
// row goes as its identifier, its place and the value it changed, never
// whole, so a register whose whole rows would pass the route's 64 MiB fits
// in a few megabytes. The draft read back holds every change; a later edit
// of one cell sends that cell alone. A save the server refuses as too large leaves the
// edits on screen and is never sent again as it was: the next save sends
// what fits and holds the rest back for the saves after it.
'use strict';

// Its rows take minutes to obtain, save and read back several times against
// the sanitized build.
process.env.QV_UI_DEADLINE_MS = process.env.QV_UI_DEADLINE_MS || String(14 * 60 * 1000);
const h = require('./harness');
const { check, eq, step, alertShows, dismissAlert } = h;

const PERIOD = '202504';
const RUC = '20100000001';
// Normal 42-field rows: sent whole, as the page sent every changed row
// before, they make a body past 64 MiB (checked below).
const ROWS = 110000;
const MIB = 1 << 20;

async function flow(browser, fakes) {
  const srv = await h.startServer(fakes, false, { env: { QUORVANE_SUNAT_SIRE_URL: fakes.sire } });
  const { page, problems } = await h.openPage(browser);
  await page.setViewportSize({ width: 1440, height: 900 });
  page.setDefaultTimeout(240000);
  const saves = await h.postedBodies(page, '/api/sire/draft');
  const status = () => page.textContent('#sireDraftStatusRce');
  // Every row's values read back from the server, as the page holds them.
  const readBack = () => page.evaluate(() => window.QuorvaneRegisters.loadSIRELocalDraft('RCE', true));
  const rowsWhere = (key, pattern) => page.evaluate(([k, p]) => {
    const re = new RegExp(p);
    return window.QuorvaneRegisters.getProposalItems('RCE').filter((r, i) => re.test(r[k]) && r[k].endsWith('#' + i)).length;
  }, [key, pattern]);
  // Changes key on every row to a value naming the row, each row a new copy
  // as every editor of the page makes it.
  const changeEvery = (key, prefix) => page.evaluate(([k, p]) => {
    const rows = window.QuorvaneRegisters.getProposalItems('RCE');
    for (let i = 0; i < rows.length; i++) rows[i] = Object.assign({}, rows[i], { [k]: p + '#' + i });
  }, [key, prefix]);

  await step('guardar todo: la propuesta de ' + ROWS + ' filas se obtiene', async () => {
    await fakes.command('periods RCE ' + PERIOD + ' No presentado');
    await fakes.command('proposal RCE ' + PERIOD + ' TSAVE ' + ROWS + ' normal');
    await h.openWithCompany(page, srv, { ruc: RUC, razon_social: 'Comercial Andina SAC', usuario_sol: 'MODDATOS', clave_sol: 'clave', client_id: 'cid-1', client_secret: 'sec-1', regimen: 'RER' });
    await page.waitForSelector('#viewRce.active');
    await page.waitForFunction(() => document.getElementById('connIndicator').classList.contains('on'));
    await page.fill('#proposalPeriodRce', '2025-04');
    await page.click('#btnObtenerPropuestaRce');
    await alertShows(page, 'Propuesta RCE');
    await dismissAlert(page);
    await page.waitForFunction((n) => window.QuorvaneRegisters.getProposalItems('RCE').length === n, ROWS);
    eq(await status(), 'Guardado · v1', 'versión');
  });

  await step('guardar todo: un cambio en cada fila se guarda en un cuerpo corto', async () => {
    await changeEvery('razon_social', 'PROVEEDOR CORREGIDO ');
    const started = Date.now();
    eq(await page.evaluate(() => window.QuorvaneRegisters.persistSIREProposalChanges('RCE')), true, 'guardado');
    console.log('  guardado de ' + ROWS + ' filas cambiadas: ' + (Date.now() - started) + ' ms');
    eq(await status(), 'Guardado · v2', 'versión guardada');
    eq(saves.length, 1, 'un solo guardado');
    const body = saves[0];
    const sent = JSON.parse(body);
    eq(sent.changes.rows.length + ' ' + sent.changed_at.length + ' ' + sent.row_count, ROWS + ' ' + ROWS + ' ' + ROWS, 'filas enviadas');
    const changed = sent.changes.rows.filter((r) => r && typeof r === 'object' && !Array.isArray(r) &&
      Object.keys(r).join() === 'draft_row_id,razon_social').length;
    eq(changed, ROWS, 'cada fila va con su identificador y el valor cambiado');
    check(body.length < 16 * MIB, 'un cuerpo de pocos megabytes: ' + body.length + ' bytes');
    // The same rows sent whole, as before: past what the route admits.
    const whole = await page.evaluate((keys) => {
      let bytes = 0;
      for (const r of window.QuorvaneRegisters.getProposalItems('RCE')) {
        bytes += JSON.stringify(keys.map((k) => (k === 'excluded' ? !!r[k] : k === 'fields' ? window.QuorvaneRegisters.rowFields(r) : r[k] || ''))).length + 1;
      }
      return bytes;
    }, sent.changes.keys);
    check(whole > 64 * MIB, 'las filas enteras pasarían de 64 MiB: ' + whole + ' bytes');
  });

  await step('guardar todo: el borrador vuelve con cada cambio y otra edición se guarda', async () => {
    eq(await readBack(), true, 'borrador leído');
    eq(await status(), 'Guardado · v2', 'versión leída');
    eq(await rowsWhere('razon_social', '^PROVEEDOR CORREGIDO #'), ROWS, 'filas con su cambio');
    const kept = await page.evaluate(() => {
      const r = window.QuorvaneRegisters.getProposalItems('RCE')[2];
      return [r.comp_pago, r.bi_gravada, window.QuorvaneRegisters.rowFields(r).length].join(' ');
    });
    eq(kept, '01 F001-3 325.00 42', 'los demás valores de la fila siguen');
    await page.evaluate(() => {
      const rows = window.QuorvaneRegisters.getProposalItems('RCE');
      rows[5] = Object.assign({}, rows[5], { bi_gravada: '9.99' });
      return window.QuorvaneRegisters.persistSIREProposalChanges('RCE');
    });
    eq(await status(), 'Guardado · v3', 'otra versión');
    const last = JSON.parse(saves[saves.length - 1]);
    eq(last.changes.rows.map((r) => Object.keys(r).join()).join(' ') + ' en ' + last.changed_at.join(), 'draft_row_id,bi_gravada en 5', 'solo la celda editada');
    check(saves[saves.length - 1].length < 2048, 'un pedido del tamaño del cambio: ' + saves[saves.length - 1].length + ' bytes');
    eq(await readBack(), true, 'borrador leído');
    eq(await page.evaluate(() => window.QuorvaneRegisters.getProposalItems('RCE')[5].bi_gravada), '9.99', 'la celda guardada');
    eq(await rowsWhere('razon_social', '^PROVEEDOR CORREGIDO #'), ROWS, 'los cambios anteriores siguen');
  });

  await step('guardar todo: un guardado rechazado por grande no se repite igual', async () => {
    await changeEvery('tipo_cambio', '3.');
    let refused = 0;
    await page.route('**/api/sire/draft', (route) => {
      if (route.request().method() !== 'POST' || refused) return route.fallback();
      refused = (route.request().postData() || '').length;
      return route.fulfill({ status: 413, contentType: 'application/json',
        body: '{"success":false,"error":"El contenido enviado excede el tamaño máximo permitido (65 MiB)"}' });
    });
    const before = saves.length;
    const saved = page.evaluate(() => window.QuorvaneRegisters.persistSIREProposalChanges('RCE'));
    await alertShows(page, 'Borrador sin guardar');
    const said = await page.textContent('#alertText');
    check(said.includes('excede el tamaño máximo') && said.includes('Los cambios siguen en pantalla'), 'el aviso: ' + said);
    await dismissAlert(page);
    eq(await saved, false, 'no se guardó');
    eq(await status(), 'Cambios sin guardar', 'los cambios siguen');
    eq(await page.evaluate(() => window.QuorvaneRegisters.getProposalItems('RCE')[7].tipo_cambio), '3.#7', 'en pantalla');
    await page.unroute('**/api/sire/draft');
    // The next save sends part of the changes, then the rest: never what
    // was refused.
    eq(await page.evaluate(() => window.QuorvaneRegisters.saveSIRELocalDraft('RCE')), true, 'guardado por partes');
    const parts = saves.slice(before).map((b) => b.length);
    check(parts.length >= 2 && parts.every((n) => n < refused * 0.75),
      'partes menores que lo rechazado (' + refused + '): ' + parts.join(', '));
    eq(await status(), 'Guardado · v' + (3 + parts.length), 'una versión por parte');
    eq(await readBack(), true, 'borrador leído');
    eq(await rowsWhere('tipo_cambio', '^3\\.#'), ROWS, 'cada cambio guardado');
    eq(await rowsWhere('razon_social', '^PROVEEDOR CORREGIDO #'), ROWS, 'sin perder los anteriores');
  });

  eq(problems.join('\n'), '', 'errores de la página');
}

h.run(async (browser, fakes) => { await flow(browser, fakes); });
