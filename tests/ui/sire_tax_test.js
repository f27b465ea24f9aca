#!/usr/bin/env node
// Browser tests of the SIRE register screens and the tax liquidation screen
// against the running executable and the fake SUNAT and SIRE: the proposal
// and its local draft, the period state at SUNAT, search and the big table,
// the draft kept when a save fails, and the month's liquidation with its
// versions, declaration, payments and exports. Screenshots of both screens
// in light and dark themes.
'use strict';

const fs = require('fs');
const path = require('path');
const h = require('./harness');
const { check, eq, step, shot, alertShows, dismissAlert } = h;

const PERIOD = '202502';
const RUC = '20100000001';
const TAXDATA = path.resolve(__dirname, '../../src/taxes/testdata');
const GEN_PDF = path.resolve(__dirname, '../fixtures/gen/gen_pdf.py');

// A declaration or payment receipt with figures known only at run time.
function genPdf(file, kind, args) {
  require('child_process').execFileSync('python3', [GEN_PDF, kind, file].concat(args));
  return file;
}
const soles = (cents) => (cents / 100).toFixed(2);

// Counts the requests of the page whose path and method match.
function counter(page) {
  const seen = [];
  page.on('request', (r) => { const u = new URL(r.url()); seen.push({ method: r.method(), path: u.pathname, query: u.search, body: r.postData() }); });
  return (method, p) => seen.filter((x) => x.method === method && x.path === p);
}
async function alertText(page) { return page.textContent('#alertText'); }
async function expectAlert(page, title, text) {
  await alertShows(page, title);
  if (text !== undefined) eq(await alertText(page), text, 'texto de "' + title + '"');
  await dismissAlert(page);
}
const bodyRows = (page, book) => page.locator('#proposalBody' + book + ' tr:not(.empty-row)').count();
async function waitRows(page, book, n) {
  await page.waitForFunction(([b, count]) => document.querySelectorAll('#proposalBody' + b + ' tr:not(.empty-row)').length === count, [book, n]);
}
async function badge(page, book, text) {
  await page.waitForFunction(([b, t]) => document.getElementById('sireStateBadge' + b).textContent === t, [book, text]);
}
async function pickPeriod(page, book, value) {
  await page.fill('#proposalPeriod' + book, value);
}
// Loads the RVIE draft from an answer text served by the page itself, its
// body arriving in pieces of chunk bytes. With hold, only the text before
// it arrives at first; window.__qvSendRest(true) then sends the rest,
// window.__qvSendRest(false) ends the body there. The load's promise is
// window.__qvLoad.
function loadServedDraft(page, text, chunk, hold) {
  return page.evaluate(([t, size, at]) => {
    const cut = at ? t.indexOf(at) : t.length;
    const first = new TextEncoder().encode(t.slice(0, cut)), rest = new TextEncoder().encode(t.slice(cut));
    const send = (c, bytes) => { for (let i = 0; i < bytes.length; i += size) c.enqueue(bytes.slice(i, i + size)); };
    const real = window.fetch;
    window.fetch = function (url, init) {
      if (String(url).indexOf('/api/sire/draft?') !== 0) return real.call(window, url, init);
      window.fetch = real;
      const body = new ReadableStream({ start(c) {
        send(c, first);
        window.__qvSendRest = (whole) => { if (whole) send(c, rest); c.close(); };
        if (!at) c.close();
      } });
      return Promise.resolve(new Response(body, { status: 200, headers: { 'Content-Type': 'application/json' } }));
    };
    window.__qvLoad = window.QuorvaneRegisters.loadSIRELocalDraft('RVIE', true);
  }, [text, chunk, hold || '']);
}
// Rows as answers carry them: a table of their keys (once, in the order
// first met) and each row's values in that order.
function itemTable(rows) {
  const keys = [];
  rows.forEach((r) => Object.keys(r).forEach((k) => { if (!keys.includes(k)) keys.push(k); }));
  return { keys, rows: rows.map((r) => keys.map((k) => (k in r ? r[k] : null))) };
}
// Answers the page's next browser prompt or confirm box with value.
function answerNextDialog(page, value) {
  page.once('dialog', (d) => (value === null ? d.dismiss() : d.accept(value)));
}
// Answers the next browser boxes in order (null dismisses).
function answerDialogs(page, values) {
  const queue = values.slice();
  const handler = (d) => {
    const v = queue.shift();
    if (!queue.length) page.off('dialog', handler);
    return v === null ? d.dismiss() : d.accept(v);
  };
  page.on('dialog', handler);
}
// Every request the page has started so far has been seen: its requests go
// out in order, so once a marker request started after them is seen, so
// are they. What a test checks was not sent is checked after this.
let markers = 0;
async function settled(page) {
  const marker = 'settled=' + (++markers);
  const seen = page.waitForRequest((r) => r.url().endsWith('/api/session?' + marker));
  await page.evaluate((q) => { fetch('/api/session?' + q).catch(() => {}); }, marker);
  await seen;
}
async function hubSays(page, status) {
  await page.waitForFunction((t) => document.getElementById('sireHubStatusBadge').textContent === t, status);
}

async function openCompany(page, srv) {
  // The desktop window opens through the private start page.
  await page.goto('file://' + path.join(srv.data, 'abrir-quorvane.html'));
  await page.waitForURL(srv.base + '/');
  await page.waitForFunction(() => document.title === 'Quorvane · Empresas');
  const saved = await page.evaluate(async (ruc) => {
    const r = await fetch('/api/companies', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ ruc, razon_social: 'Comercial <b>Andina</b> SAC', usuario_sol: 'MODDATOS', clave_sol: 'clave', client_id: 'cid-1', client_secret: 'sec-1', regimen: 'RER' }),
    });
    return r.status;
  }, RUC);
  eq(saved, 200, 'empresa registrada');
  await page.reload();
  await page.locator('#empresasBody .row-name').first().click();
  await page.waitForSelector('#viewRce.active');
  await page.waitForFunction(() => document.getElementById('connIndicator').classList.contains('on'));
}

async function registersFlow(browser, fakes) {
  const srv = await h.startServer(fakes, false, {
    env: { QUORVANE_SUNAT_SIRE_URL: fakes.sire, QUORVANE_SUNAT_WEB_URL: fakes.sunat_web, QUORVANE_SUNAT_DOWNLOAD_URL: fakes.sunat_web },
  });
  const { page, problems } = await h.openPage(browser);
  page.setDefaultTimeout(30000);
  const requests = counter(page);

  await step('registros: un periodo sin borrador muestra la tabla vacía y no vuelve a preguntar', async () => {
    await fakes.command('periods RCE ' + PERIOD + ' No presentado');
    await openCompany(page, srv);
    await pickPeriod(page, 'Rce', '2025-02');
    eq(await page.textContent('#proposalPeriodTextRce'), 'Febrero de 2025', 'mes visible');
    await badge(page, 'Rce', 'No presentado');
    eq(await page.textContent('#proposalBodyRce'), 'No se encontraron comprobantes en la propuesta oficial.', 'tabla vacía');
    check((await page.getAttribute('#sireStateBadgeRce', 'title')).includes('Código 1 · No presentado'), 'detalle del estado');
    const reads = () => requests('GET', '/api/sire/draft').filter((r) => r.query.includes('book=RCE&period=' + PERIOD)).length;
    eq(reads(), 1, 'una lectura del borrador del periodo');
    await h.openScreen(page, 'viewRvie');
    await h.openScreen(page, 'viewRce');
    await settled(page);
    eq(reads(), 1, 'volver a la pantalla no vuelve a preguntar');
    check(await page.isHidden('#btnReplaceSireRce'), 'el reemplazo queda oculto');
    check(await page.isHidden('#btnAddSireVoucherRce'), 'agregar comprobante queda oculto');
    check(await page.isHidden('#btnSireHubRce'), 'el centro SIRE queda oculto');
  });

  await step('registros: la propuesta se descarga y se dibuja, sin ejecutar el marcado de SUNAT', async () => {
    await fakes.command('proposal RCE ' + PERIOD + ' R1 3 hostile');
    await page.click('#btnObtenerPropuestaRce');
    await expectAlert(page, 'Propuesta RCE', 'Propuesta obtenida. El borrador está guardado en este equipo.');
    await waitRows(page, 'Rce', 3);
    const names = await page.locator('#proposalBodyRce td.wrap-name').allTextContents();
    eq(names[0], '<img src=x onerror="window.__xss=1">', 'razón social como texto');
    eq(await page.evaluate(() => window.__xss), undefined, 'nada se ejecutó');
    eq(await page.locator('#proposalBodyRce img').count(), 0, 'sin imágenes inyectadas');
    eq(await page.textContent('#proposalTotalsRce td'), 'TOTALES GENERALES EN SOLES (3):', 'fila de totales');
    eq(await page.textContent('#calc_countRce'), '3 CPE', 'barra de cálculo');
    eq(await page.textContent('#wcStatus'), 'Propuesta cargada', 'contexto de trabajo');
    eq(await page.textContent('#wcDetail'), 'Ticket R1 · Archivos en Archivador Digital', 'detalle del contexto');
  });

  await step('registros: el estado pasa de "No presentado" a "Presentado"', async () => {
    await fakes.command('periods RCE ' + PERIOD + ' Presentado');
    await page.click('#btnSireStateRefreshRce');
    await badge(page, 'Rce', 'Presentado');
    check(await page.isDisabled('#btnReplaceSireRce'), 'sin reemplazo para un registro presentado');
  });

  await step('registros: "Nueva propuesta disponible" conserva el borrador o crea una versión', async () => {
    await fakes.command('proposal RCE ' + PERIOD + ' R2 5');
    await page.click('#btnObtenerPropuestaRce');
    await alertShows(page, 'Nueva propuesta disponible');
    eq(await alertText(page), 'Hay un borrador guardado con 3 comprobantes. La nueva propuesta tiene 5. Puedes conservar el borrador o crear una nueva versión desde SUNAT.', 'pregunta');
    await page.click('#alertCancel');
    await expectAlert(page, 'Propuesta RCE', 'El borrador y sus versiones se conservaron.');
    await waitRows(page, 'Rce', 3);
    await fakes.command('proposal RCE ' + PERIOD + ' R3 5');
    await page.click('#btnObtenerPropuestaRce');
    await alertShows(page, 'Nueva propuesta disponible');
    await page.click('#alertConfirm');
    await expectAlert(page, 'Propuesta RCE', 'El borrador y sus versiones se conservaron.');
    await waitRows(page, 'Rce', 5);
    eq(await page.textContent('#sireDraftStatusRce'), 'Guardado · v2', 'versión nueva del borrador');
  });

  await step('registros: con 1500 filas la tabla dibuja 1000 y los totales cuentan 1500; búsqueda y filtros', async () => {
    await h.openScreen(page, 'viewRvie');
    await pickPeriod(page, 'Rvie', '2025-02');
    await fakes.command('proposal RVIE ' + PERIOD + ' V1 1500');
    await page.click('#btnObtenerPropuestaRvie');
    // The sanitized build takes seconds to file and read a big proposal.
    await page.waitForFunction(() => document.getElementById('alertDialog').open &&
      document.getElementById('alertTitle').textContent === 'Propuesta RVIE', null, { timeout: 120000 });
    await dismissAlert(page);
    await waitRows(page, 'Rvie', 1000);
    eq(await page.textContent('#proposalTotalsRvie td'), 'TOTALES GENERALES EN SOLES (1500):', 'totales de todas las filas');
    eq(await page.textContent('#calc_countRvie'), '1,500 CPE', 'la barra cuenta todas, con separador de miles');
    await page.fill('#proposalSearchRvie', 'proveedor 3');
    await waitRows(page, 'Rvie', 214);
    eq(await page.textContent('#calc_countRvie'), '214 CPE', 'la barra sigue a la búsqueda');
    // A row's open button gives its place in the whole book, not in the
    // filtered list.
    const opened = await page.evaluate(() => {
      const got = [], c = window.QuorvaneCorlix, real = c.openVoucherPeek;
      c.openVoucherPeek = (book, pos) => got.push([book, pos]);
      const tr = document.getElementById('proposalBodyRvie').rows[2];
      tr.querySelector('button').click();
      c.openVoucherPeek = real;
      const items = window.QuorvaneRegisters.getProposalItems('RVIE');
      return { got, expected: items.findIndex((r) => String(r.comp_pago || '').trim() === tr.cells[4].firstChild.textContent) };
    });
    eq(JSON.stringify(opened.got), JSON.stringify([['RVIE', opened.expected]]), 'abre la fila de su lugar en el libro');
    check(opened.expected > 2, 'la fila filtrada no está en su lugar del libro');
    await page.fill('#proposalSearchRvie', '');
    await waitRows(page, 'Rvie', 1000);
    await page.click('#sireViewBarRvie [data-filter="usd"]');
    await waitRows(page, 'Rvie', 150);
    await page.click('#sireViewBarRvie [data-view="group"]');
    await page.waitForSelector('#proposalGroupsRvie table');
    await page.click('#sireViewBarRvie [data-view="cards"]');
    eq(await page.locator('#proposalCardsRvie .card-col').count(), 4, 'cuatro columnas de tarjetas');
    await page.click('#sireViewBarRvie [data-view="table"]');
    await page.click('#sireViewBarRvie [data-filter="all"]');
    await waitRows(page, 'Rvie', 1000);
  });

  await step('registros: un borrador grande se lee por partes sin perder ni alterar filas', async () => {
    // Texts that look like the answer's own structure (a row boundary among
    // them), escapes and non-ASCII, in an answer written compact as the
    // server writes it, its members in the server's order (rows before
    // success), its body arriving in pieces of a few hundred bytes, cut
    // anywhere.
    const tricky = ['"}],"items":[{"x":1}', 'a\\', '\\"', 'ñ€😀 SAC', '{[,]}', 'PROVEEDOR', 'x},{y', 'x"],["y'];
    const rows = [];
    for (let i = 0; i < 1234; i++) {
      rows.push({ draft_row_id: 'g' + i, origin: 'proposal', comp_pago: '01 F001-' + (i + 1), tipo: '01', serie: 'F001', numero: String(i + 1),
        ruc: '20555555' + String(100 + (i % 900)), razon_social: tricky[i % tricky.length] + ' ' + i, fecha: '15/02/2025', moneda: 'PEN',
        importe_total: i % 2 ? '1,000.50' : '10.25', nested: { items: [i, '"]'] },
        ...(i % 50 ? {} : { bi_gravada: '987654321098.75', serie_doc_ref: 'WWWWWWWWWWWWWW' }) });
    }
    const ctx = await page.evaluate(() => ({ c: window.QuorvaneApp.getActiveCompany(), v: window.QuorvaneApp.getContextVersion() }));
    // Documents already filed for the first rows, before the rows; a sale's
    // voucher names the company as its issuer.
    const filed = [];
    for (let i = 0; i < 40; i++) filed.push({ comprobante: { ruc: ctx.c.ruc, tipo: '01', serie: 'F001', numero: String(i + 1) }, tipo: 'XML', exito: true, nom_archivo: 'F001-' + (i + 1) + '.xml' });
    // The rows once, as a table; the source's preview after them, without rows.
    const answer = JSON.stringify({
      archivos_existentes: filed, book: 'RVIE', company_id: ctx.c.id, context_version: ctx.v,
      draft: { items: itemTable(rows), source_id: 'big', version: 7 }, found: true, period: PERIOD, ruc: ctx.c.ruc,
      source: { preview: { rows: [['},{'], [']']], total_rows: 1234 }, ticket: 'TB' }, success: true,
    });
    await loadServedDraft(page, answer, 331);
    eq(await page.evaluate(() => window.__qvLoad), true, 'borrador aplicado');
    const got = await page.evaluate(() => window.QuorvaneRegisters.getProposalItems('RVIE'));
    eq(got.length, rows.length, 'todas las filas');
    eq(rows.findIndex((r, i) => Object.keys(r).some((k) => JSON.stringify(r[k]) !== JSON.stringify(got[i][k]))), -1, 'primera fila distinta de como llegó');
    // The vouchers are made from the rows.
    const v = await page.evaluate(() => window.QuorvaneRegisters.getProposalVouchers('RVIE'));
    eq(v.length + ' ' + v[5].serie + '-' + v[5].numero + ' ' + v[5].periodo + ' ' + v[5].libro, '1234 F001-6 ' + PERIOD + ' 1', 'comprobantes de las filas');
    eq(await page.evaluate(() => window.QuorvaneRegisters.getProposalContext('RVIE').ticket), 'TB', 'ticket tras las listas');
    eq(await page.textContent('#sireDraftStatusRvie'), 'Guardado · v7', 'versión del borrador');
    await waitRows(page, 'Rvie', 1000);
    eq(await page.locator('#proposalBodyRvie td.wrap-name').first().textContent(), '"}],"items":[{"x":1} 0', 'texto como llegó');
    eq(await page.locator('#proposalBodyRvie tr').nth(39).locator('td.doc-cell').first().textContent(), '✓', 'XML archivado de la fila 40');
    eq(await page.locator('#proposalBodyRvie tr').nth(40).locator('td.doc-cell').first().textContent(), '—', 'fila 41 sin XML');
    // Only cells whose text may not fit are clipped: in either density every
    // cell in view either is clipped, ending in an ellipsis, or holds its text.
    const density0 = await page.evaluate(() => document.body.dataset.density);
    for (const density of ['compact', 'comfortable']) {
      const spill = await page.evaluate((d) => {
        document.body.dataset.density = d;
        const out = [];
        for (const tr of Array.from(document.querySelectorAll('#proposalBodyRvie tr')).slice(0, 12)) {
          for (const td of tr.cells) {
            const cut = getComputedStyle(td).overflowX === 'hidden' && getComputedStyle(td).textOverflow === 'ellipsis';
            if (!cut && td.scrollWidth > td.clientWidth) out.push(td.textContent);
          }
        }
        return { out, cut: document.querySelectorAll('#proposalBodyRvie td.cut').length, all: document.querySelectorAll('#proposalBodyRvie td').length };
      }, density);
      eq(spill.out.join(' | '), '', 'celdas que desbordan sin recortar (' + density + ')');
      check(spill.cut > 0 && spill.cut < spill.all / 2, 'solo algunas celdas recortadas: ' + spill.cut + ' de ' + spill.all);
    }
    await page.evaluate((d) => { document.body.dataset.density = d; }, density0);
    eq(await page.textContent('#proposalTotalsRvie td'), 'TOTALES GENERALES EN SOLES (1234):', 'totales de todas las filas');
    await page.waitForFunction(() => document.querySelectorAll('#proposalTotalsRvie td')[10].textContent !== '');
    eq(await page.locator('#proposalTotalsRvie td').nth(10).textContent(), '623,632.75', 'importe total de todas las filas');
    eq(await page.textContent('#calc_totalRvie'), '623,632.75', 'barra de cálculo');
    await page.fill('#proposalSearchRvie', '{[,]}');
    await waitRows(page, 'Rvie', rows.filter((r) => r.razon_social.includes('{[,]}')).length);
    await page.fill('#proposalSearchRvie', '');
    await page.evaluate(() => window.QuorvaneRegisters.loadSIRELocalDraft('RVIE', true));
    await waitRows(page, 'Rvie', 1000);
    eq(await page.evaluate(() => window.QuorvaneRegisters.getProposalItems('RVIE').length), 1500, 'el borrador del servidor vuelve');
  });

  await step('registros: las primeras filas se ven antes de leer todo el borrador; una respuesta fallida deja las filas que había', async () => {
    const ctx = await page.evaluate(() => ({ c: window.QuorvaneApp.getActiveCompany(), v: window.QuorvaneApp.getContextVersion() }));
    // In the server's member order: the rows come before the period, and
    // the vouchers after them are a list of objects too.
    const answer = (name, period, version, count = 300) => {
      const rows = [];
      for (let i = 0; i < count; i++) {
        rows.push({ draft_row_id: 's' + i, origin: 'proposal', comp_pago: '01 F002-' + (i + 1), ruc: '20666666' + String(100 + i),
          razon_social: name + ' ' + i, fecha: '15/02/2025', moneda: 'PEN', importe_total: '1.00' });
      }
      return JSON.stringify({
        archivos_existentes: [], book: 'RVIE', company_id: ctx.c.id, context_version: ctx.v,
        draft: { items: itemTable(rows), source_id: 'st', version }, found: true, period, ruc: ctx.c.ruc,
        source: { ticket: 'TS', preview: { total_rows: count } }, success: true,
      });
    };
    // The answer's body arrives up to the middle of row 200; the rest (or
    // nothing more) when the test sends it.
    const load = (text) => loadServedDraft(page, text, 65536, '"s200"');
    const firstName = (name) => page.waitForFunction((n) => {
      const rows = document.querySelectorAll('#proposalBodyRvie tr');
      return rows.length >= 120 && rows[0].querySelector('td.wrap-name').textContent === n;
    }, name);
    const items = () => page.evaluate(() => window.QuorvaneRegisters.getProposalItems('RVIE').length);

    await load(answer('CLIENTE', PERIOD, 8));
    await firstName('CLIENTE 0');
    eq(await items(), 1500, 'el libro conserva sus filas mientras se lee el borrador');
    await page.evaluate(() => window.__qvSendRest(true));
    eq(await page.evaluate(() => window.__qvLoad), true, 'borrador aplicado');
    await waitRows(page, 'Rvie', 300);
    eq(await items(), 300, 'filas del borrador');
    eq(await page.evaluate(() => window.QuorvaneRegisters.getProposalVouchers('RVIE').length), 300, 'comprobantes de las filas');
    eq(await page.textContent('#proposalTotalsRvie td'), 'TOTALES GENERALES EN SOLES (300):', 'totales del borrador');
    eq(await page.locator('#proposalBodyRvie td.wrap-name').nth(299).textContent(), 'CLIENTE 299', 'última fila');

    for (const [what, text, whole, message] of [
      ['de otro periodo', answer('OTRO', '202503', 9), true, 'El borrador pertenece a otro contexto. Vuelve a cargar el periodo.'],
      ['cortada', answer('OTRO', PERIOD, 9), false, 'No se pudo recuperar el borrador.'],
    ]) {
      await load(text);
      await firstName('OTRO 0');
      await page.evaluate((w) => window.__qvSendRest(w), whole);
      await expectAlert(page, 'Borrador local', message);
      eq(await page.evaluate(() => window.__qvLoad), false, 'respuesta ' + what + ' no aplicada');
      await firstName('CLIENTE 0');
      await waitRows(page, 'Rvie', 300);
      eq(await page.textContent('#sireDraftStatusRvie'), 'No se pudo recuperar el borrador', 'estado tras la respuesta ' + what);
    }
    // A draft without rows: its list ends before any row is drawn.
    await loadServedDraft(page, answer('VACIO', PERIOD, 10, 0), 65536);
    eq(await page.evaluate(() => window.__qvLoad), true, 'borrador sin filas aplicado');
    eq(await page.textContent('#proposalBodyRvie tr.empty-row td'), 'No se encontraron comprobantes en la propuesta oficial.', 'tabla vacía');
    await page.evaluate(() => window.QuorvaneRegisters.loadSIRELocalDraft('RVIE', true));
    await waitRows(page, 'Rvie', 1000);
  });

  await step('registros: capturas en tema claro y oscuro', async () => {
    await h.openScreen(page, 'viewRce');
    await shot(page, 'registro-compras-claro');
    await page.evaluate(() => window.QuorvaneApp.toggleTheme());
    await shot(page, 'registro-compras-oscuro');
    await h.openScreen(page, 'viewRvie');
    await shot(page, 'registro-ventas-oscuro');
    await page.evaluate(() => window.QuorvaneApp.toggleTheme());
    await shot(page, 'registro-ventas-claro');
  });

  await step('registros: un borrador que no se guarda deja el mes anterior en el periodo', async () => {
    await h.openScreen(page, 'viewRce');
    await page.route('**/api/sire/draft', (route) => (route.request().method() === 'POST'
      ? route.fulfill({ status: 500, contentType: 'application/json', body: '{"success":false,"error":"Disco lleno"}' })
      : route.continue()));
    const saved = page.evaluate(() => window.QuorvaneRegisters.persistSIREProposalChanges('RCE'));
    await expectAlert(page, 'Borrador sin guardar', 'Disco lleno');
    eq(await saved, false, 'el guardado falla');
    await pickPeriod(page, 'Rce', '2025-03');
    await expectAlert(page, 'Borrador sin guardar', 'Disco lleno');
    eq(await page.inputValue('#proposalPeriodRce'), '2025-02', 'vuelve el mes anterior');
    await waitRows(page, 'Rce', 5);
    await page.unroute('**/api/sire/draft');
    eq(await page.evaluate(() => window.QuorvaneRegisters.saveSIRELocalDraft('RCE')), true, 'el guardado se repite');
    eq(await page.textContent('#sireDraftStatusRce'), 'Guardado · v3', 'versión guardada');
  });

  await operationsFlow(page, requests, fakes);
  await taxFlow(page, requests, fakes);
  await rerFlow(page, requests, srv);
  eq(problems.join('\n'), '', 'consola sin errores');
}

async function operationsFlow(page, requests, fakes) {
  await step('registros: el diálogo agrega un comprobante manual y marca el duplicado junto a su campo', async () => {
    await h.openScreen(page, 'viewRce');
    const open = () => page.evaluate(() => window.QuorvaneRegisters.getEntry().open('RCE'));
    const fillDocument = async () => {
      await page.selectOption('#sireEntryField7', '01');
      await page.fill('#sireEntryField5', '2025-02-20');
      await page.fill('#sireEntryField8', 'F002');
      await page.fill('#sireEntryField10', '77');
      await page.fill('#sireEntryField13', '20100047218');
      await page.fill('#sireEntryField14', 'Proveedor <img src=x onerror="window.__xss=2">');
    };
    await open();
    await page.waitForSelector('#modalSireEntry[open]');
    eq(await page.textContent('#sireEntryTitle'), 'Agregar comprobante · Compras', 'título del diálogo');
    await fillDocument();
    await page.selectOption('#sireEntryField12', '0');
    eq(await page.evaluate(() => document.getElementById('sireEntryField13').required), false, 'sin documento, el número no es obligatorio');
    await page.selectOption('#sireEntryField12', '6');
    await page.click('#btnSireEntrySubmit');
    await page.waitForFunction(() => !document.querySelector('#modalSireEntry [data-panel="1"]').hidden);
    check(await page.isHidden('#sireEntryField27'), 'en soles el tipo de cambio no aparece');
    // The form's IGV of a base is the server's: its base test runs the same table.
    const igvCases = JSON.parse(fs.readFileSync(path.resolve(__dirname, '../../src/base/testdata/igv_cases.json'), 'utf8')).cases;
    for (const c of igvCases) {
      await page.fill('#sireEntryField15', c.base);
      await page.click('#btnSireEntryIgv');
      await page.waitForFunction(() => document.getElementById('sireEntryField16').value !== '');
      eq(await page.inputValue('#sireEntryField16'), (c.igv_cents / 100).toFixed(2), 'IGV de la base ' + c.base + ' (' + c.why + ')');
      await page.fill('#sireEntryField16', '');
    }
    await page.fill('#sireEntryField15', '100.00');
    await page.click('#btnSireEntryIgv');
    eq(await page.inputValue('#sireEntryField16'), '18.00', 'IGV al 18 %');
    await page.click('#btnSireEntrySum');
    eq(await page.inputValue('#sireEntryField25'), '118.00', 'total sumado');
    eq(await page.textContent('#sireEntryBalance'), 'Suma de importes: S/ 118.00', 'línea de balance');
    await shot(page, 'comprobante-manual-claro');
    await page.click('#btnSireEntrySubmit');
    await page.waitForFunction(() => !document.querySelector('#modalSireEntry [data-panel="2"]').hidden);
    eq(await page.textContent('#btnSireEntrySubmit'), 'Agregar al borrador', 'botón final');
    await page.click('#btnSireEntrySubmit');
    await expectAlert(page, 'Comprobante agregado', 'Guardado en el borrador de este periodo.');
    await waitRows(page, 'Rce', 6);
    check((await page.textContent('#proposalBodyRce')).includes('Agregado manualmente'), 'marca de fila manual');
    eq(await page.evaluate(() => window.__xss), undefined, 'el nombre no se ejecutó');

    await open();
    await page.waitForSelector('#modalSireEntry[open]');
    await fillDocument();
    await page.click('#btnSireEntrySubmit');
    await page.fill('#sireEntryField15', '100.00');
    await page.click('#btnSireEntryIgv');
    await page.click('#btnSireEntrySum');
    await page.click('#btnSireEntrySubmit');
    await page.waitForFunction(() => document.getElementById('sireEntryField7Error').textContent !== '');
    eq(await page.textContent('#sireEntryField7Error'), 'Este comprobante ya está en el borrador. Revísalo antes de guardarlo.', 'duplicado junto al tipo');
    check(!(await page.isHidden('#sireEntryError')), 'mensaje general');
    await page.evaluate(() => window.QuorvaneApp.toggleTheme());
    await shot(page, 'comprobante-manual-oscuro');
    await page.evaluate(() => window.QuorvaneApp.toggleTheme());
    await page.click('#btnSireEntryCancel');
    await alertShows(page, 'Descartar comprobante');
    await page.click('#alertConfirm');
    await page.waitForFunction(() => !document.getElementById('modalSireEntry').open);
  });

  await step('registros: el reemplazo pide la frase exacta y se envía al receptor de SIRE', async () => {
    await fakes.command('periods RCE ' + PERIOD + ' No presentado');
    await page.click('#btnSireStateRefreshRce');
    await badge(page, 'Rce', 'No presentado');
    await page.evaluate(() => { const b = document.getElementById('btnReplaceSireRce'); b.hidden = false; b.classList.remove('sire-held'); });
    await page.waitForFunction(() => !document.getElementById('btnReplaceSireRce').disabled);
    const submits = () => requests('POST', '/api/sire/replacement').filter((r) => JSON.parse(r.body).action === 'submit').length;
    answerDialogs(page, ['', 'reemplazar rce ' + PERIOD]);
    await page.click('#btnReplaceSireRce');
    await expectAlert(page, 'Envío cancelado', 'La frase no coincidió. No se envió nada a SUNAT.');
    eq(submits(), 0, 'nada enviado');
    answerDialogs(page, ['', 'REEMPLAZAR RCE ' + PERIOD]);
    await page.click('#btnReplaceSireRce');
    await alertShows(page, 'Reemplazo enviado a SUNAT');
    check((await alertText(page)).endsWith('. Consulte el estado SIRE antes de cerrar el periodo.'), 'aviso del reemplazo');
    await dismissAlert(page);
    eq(submits(), 1, 'un envío');
    // The draft was saved just before: every row goes by its identifier.
    const prepared = JSON.parse(requests('POST', '/api/sire/replacement').find((r) => JSON.parse(r.body).action === 'prepare').body);
    const ids = prepared.items.rows.filter((r) => typeof r === 'string');
    eq(ids.length + ' ' + prepared.items.rows.length, '6 6', 'filas enviadas por su identificador');
    eq(ids.join(','), (await page.evaluate(() => window.QuorvaneRegisters.getProposalItems('RCE').map((r) => r.draft_row_id))).join(','), 'en el orden del borrador');
  });

  await step('centro SIRE: acepta con la frase, corre una acción de la etapa 2 y un reporte', async () => {
    await page.evaluate(() => window.modalSireFullHub.open('RCE'));
    await page.waitForSelector('#modalSireFullHub[open]');
    eq(await page.inputValue('#sireHubPeriod'), PERIOD, 'periodo del registro');
    const accepts = () => requests('POST', '/api/sire/proposal/accept').length;
    answerDialogs(page, [null]);
    const asked = page.waitForEvent('dialog');
    await page.click('#modalSireFullHub [data-op="accept"]');
    await asked;
    await settled(page);
    eq(accepts(), 0, 'cancelar no envía nada');
    answerDialogs(page, ['  ACEPTAR RCE ' + PERIOD + '  ']);
    await page.click('#modalSireFullHub [data-op="accept"]');
    await alertShows(page, 'Aceptar propuesta');
    check((await alertText(page)).startsWith('Propuesta RCE ' + PERIOD + ' aceptada en SUNAT.\nTicket: '), 'aviso: ' + await alertText(page));
    await dismissAlert(page);
    eq(JSON.parse(requests('POST', '/api/sire/proposal/accept')[0].body).confirmation, 'ACEPTAR RCE ' + PERIOD, 'frase recortada');
    await page.click('#modalSireFullHub [data-hub-stage="2"]');
    await page.click('#modalSireFullHub [data-op="tcSummary"]');
    await hubSays(page, 'Operación completada con éxito');
    eq(JSON.parse(requests('POST', '/api/sire/stage2/operations').pop().body).book, 'RCE', 'el resumen de TC va siempre a RCE');
    await page.click('#modalSireFullHub [data-hub-stage="4"]');
    await page.click('#modalSireFullHub [data-op="inconsistencySummary"]');
    await hubSays(page, 'Consulta completada');
    await shot(page, 'centro-sire-claro');
    await page.evaluate(() => window.QuorvaneApp.toggleTheme());
    await shot(page, 'centro-sire-oscuro');
    await page.evaluate(() => window.QuorvaneApp.toggleTheme());
    await page.click('#btnSireHubClose');
  });
}

async function taxFlow(page, requests, fakes) {
  await step('impuestos: la liquidación carga de las propuestas y recalcula una vez tras varias ediciones', async () => {
    await h.openScreen(page, 'viewRce');
    await page.click('#btnLiquidacionImpuestosRce');
    await page.waitForSelector('#viewTaxLiquidacion.active');
    await page.waitForSelector('#tbodyTaxIgv input[data-key="percepciones"]');
    eq(await page.inputValue('#taxPeriodPicker'), '2025-02', 'periodo del registro');
    eq(await page.textContent('#taxStatusIndicator'), 'Borrador v1', 'versión 1 guardada');
    const before = requests('POST', '/api/taxes/recalculate').length;
    const recalculated = page.waitForResponse((r) => r.url().endsWith('/api/taxes/recalculate'));
    // Three quick edits, well within the 200 ms the page waits.
    await page.evaluate(() => {
      for (const [key, v] of [['percepciones', '10'], ['interes_igv', '5'], ['interes_renta', '7']]) {
        const input = document.querySelector('#viewTaxLiquidacion input[data-key="' + key + '"]');
        input.value = v;
        input.dispatchEvent(new Event('input', { bubbles: true }));
      }
    });
    await recalculated;
    await settled(page);
    const sent = requests('POST', '/api/taxes/recalculate').slice(before);
    eq(sent.length, 1, 'una sola recalculación');
    const body = JSON.parse(sent[0].body).preliminar;
    eq([body.percepciones, body.interes_igv, body.interes_renta].join(','), '10,5,7', 'con los últimos valores');
    eq(await page.textContent('#taxStatusIndicator'), 'Cambios sin guardar', 'cambios sin guardar');
    await shot(page, 'impuestos-claro');
    await page.evaluate(() => window.QuorvaneApp.toggleTheme());
    await shot(page, 'impuestos-oscuro');
    await page.evaluate(() => window.QuorvaneApp.toggleTheme());
  });

  await step('impuestos: el PDF PDT debe ser del mes anterior; el correcto trae sus saldos', async () => {
    await page.setInputFiles('#fileTaxPdtUpload', path.join(TAXDATA, 'DET_0621_202502.pdf'));
    await alertShows(page, 'Error PDT PDF');
    eq(await alertText(page), 'El PDF debe ser del periodo anterior a la liquidación', 'periodo equivocado');
    await dismissAlert(page);
    eq(await page.isHidden('#taxBadgeSaldos'), true, 'sin saldos importados');
    await page.setInputFiles('#fileTaxPdtUpload', path.join(TAXDATA, 'DET_0621_202501_original.pdf'));
    await expectAlert(page, 'Saldos Actualizados', 'Se extrajeron correctamente los saldos del PDT 202501.');
    eq(await page.textContent('#taxBadgeSaldos'), '✓ Saldos PDT 202501', 'insignia de saldos');
  });

  await step('impuestos: aprobar con cambios sin guardar se niega; guardar y aprobar crean versiones', async () => {
    await page.click('#btnTaxApproveVersion');
    await expectAlert(page, 'Cambios sin guardar', 'Guarde primero el borrador; se aprueba la versión persistida.');
    // The RER advance takes no balance of another regime.
    const recalculated = page.waitForResponse((r) => r.url().endsWith('/api/taxes/recalculate'));
    await page.fill('#tbodyTaxRenta input[data-key="saldo_favor_ant_renta"]', '0');
    await recalculated;
    await settled(page);
    answerNextDialog(page, 'Ajuste de percepciones');
    await page.click('#btnTaxSaveVersion');
    await expectAlert(page, 'Versión guardada', 'Versión 2.');
    eq(await page.textContent('#taxStatusIndicator'), 'Borrador v2', 'versión 2');
    // The saved version's time reads as the rest of the page does: Peru time.
    const saved = await page.textContent('#wcDetail');
    check(/^\d{1,2}\/\d{1,2}\/\d{2,4},? \d{1,2}:\d{2}/.test(saved) && !/T\d|Z$/.test(saved), 'fecha de la versión en el contexto: ' + saved);
    check(/\d{1,2}\/\d{1,2}\/\d{2,4},? \d{1,2}:\d{2}/.test(await page.textContent('#taxVersionHistory .tax-version summary')), 'fecha en el historial');
    // Approval needs both registers presented at SUNAT.
    await fakes.command('periods RCE ' + PERIOD + ' Presentado');
    await fakes.command('periods RVIE ' + PERIOD + ' Presentado');
    await page.click('#btnSyncSIREStatus');
    await expectAlert(page, 'Estado SIRE verificado', 'RCE: Presentado · RVIE: Presentado');
    answerNextDialog(page, 'Revisada');
    await page.click('#btnTaxApproveVersion');
    await expectAlert(page, 'Liquidación aprobada', 'Versión 3.');
    eq(await page.textContent('#taxStatusIndicator'), 'Aprobada v3', 'versión 3 aprobada');
    eq(await page.locator('#taxVersionHistory .tax-version').count(), 3, 'tres versiones en el historial');
  });

  await step('impuestos: archiva la declaración presentada y los pagos, y concilia', async () => {
    await page.setInputFiles('#fileTaxPresentedPdt', path.join(TAXDATA, 'DET_0621_202502.pdf'));
    await alertShows(page, 'FV 621 archivado');
    check((await alertText(page)).endsWith(' del periodo 202502.'), 'declaración archivada');
    await dismissAlert(page);
    await page.waitForFunction(() => ['Conciliación pendiente', 'Declaración conciliada'].includes(document.getElementById('alertTitle').textContent) && document.getElementById('alertDialog').open);
    await dismissAlert(page);
    await page.setInputFiles('#fileTaxPayment', path.join(TAXDATA, 'pago_igv.pdf'));
    await expectAlert(page, 'Pagos archivados', '1 constancia(s) incorporada(s) para conciliación.');
    await page.waitForFunction(() => ['Conciliación pendiente', 'Declaración conciliada'].includes(document.getElementById('alertTitle').textContent) && document.getElementById('alertDialog').open);
    await dismissAlert(page);
    check((await page.textContent('#taxVersionHistory')).includes('1 pago(s) persistido(s)'), 'pago en el historial');
  });

  await step('impuestos: exporta Excel y PDF y abre el diálogo de WhatsApp', async () => {
    for (const [btn, name, title] of [['#btnTaxExportExcel', 'PRELIMINAR_0621_202502.xlsx', 'Excel Generado'], ['#btnTaxExportPDF', 'PRELIMINAR_0621_202502.pdf', 'PDF Generado']]) {
      const [download] = await Promise.all([page.waitForEvent('download'), page.click(btn)]);
      eq(download.suggestedFilename(), name, 'nombre del archivo');
      const file = await download.path();
      check(fs.statSync(file).size > 100, 'archivo con contenido');
      await expectAlert(page, title);
    }
    await page.click('#btnTaxWhatsApp');
    await alertShows(page, 'Enviar Resumen por WhatsApp');
    check((await alertText(page)).startsWith('Se enviará el siguiente mensaje a (+'), 'mensaje de WhatsApp');
    eq(await page.textContent('#alertConfirm'), 'Abrir WhatsApp', 'botón de WhatsApp');
    await page.click('#alertCancel');
    await page.waitForFunction(() => !document.getElementById('alertDialog').open);
  });

  await step('impuestos: cada casilla en soles enteros, la misma en pantalla, API, Excel, PDF y WhatsApp', async () => {
    // Typed as a person types them: 1.460,00 of IGV, perceptions 120,40 and
    // 30.10. The form holds whole soles: 120 + 30 = 150 applied, so
    // 681 = 188 = total = 1,460 - 150 = 1,310 (summing the cents first gave
    // 150.50 -> 151 and 1,309 under boxes that read 120 and 30).
    const typed = { vta_igv_18: '1.460,00', percepciones: '120,40', saldo_percep_ant: '30.10' };
    const recalculated = page.waitForResponse((r) => r.url().endsWith('/api/taxes/recalculate') &&
      JSON.parse(r.request().postData()).preliminar.saldo_percep_ant === 30);
    await page.evaluate((t) => {
      document.querySelectorAll('#viewTaxLiquidacion input.tax-input:not(.tax-rate)').forEach((input) => {
        input.value = t[input.dataset.key] || '0';
        input.dispatchEvent(new Event('input', { bubbles: true }));
        input.dispatchEvent(new Event('change', { bubbles: true }));
      });
    }, typed);
    const api = (await (await recalculated).json()).preliminar;
    await settled(page);
    const want = { vta_igv_18: 1460, percepciones: 120, saldo_percep_ant: 30, saldo_percep_no_apl: 0, tributo_igv_184: 1460,
      sub_total_igv_681: 1310, igv_a_pagar: 1310, renta_a_pagar: 0, total_a_pagar: 1310 };
    for (const [k, v] of Object.entries(want)) eq(api[k], v, 'API ' + k);
    const money = (v) => 'S/ ' + Math.round(v).toLocaleString('en-US');
    // The screen, box by box against the API: inputs show their whole soles
    // once left, computed boxes their figure.
    const screen = await page.evaluate(() => ({
      inputs: Array.from(document.querySelectorAll('#viewTaxLiquidacion input.tax-input:not(.tax-rate)')).map((i) => [i.dataset.key, i.value]),
      computed: Array.from(document.querySelectorAll('#viewTaxLiquidacion [data-computed]')).map((c) => [c.dataset.computed, c.textContent]),
      total: document.getElementById('taxVal_total_a_pagar').textContent,
    }));
    for (const [k, v] of screen.inputs) eq(v, String(api[k]), 'casilla en pantalla ' + k);
    for (const [k, v] of screen.computed) eq(v, money(k === 'igv188' ? api.igv_a_pagar : api[k]), 'cálculo en pantalla ' + k);
    eq(screen.total, 'S/ 1,310', 'total en pantalla');
    await shot(page, 'impuestos-soles-enteros');

    // The workbook (read back with openpyxl) and the PDF (pdftotext): rows
    // 101, 171, 168, 164, 681, 188 and the total.
    const rows = [['C7', 'vta_igv_18', '101'], ['C24', 'percepciones', '171'], ['C25', 'saldo_percep_ant', '168'],
      ['C26', 'saldo_percep_no_apl', '164'], ['C30', 'sub_total_igv_681', '681'], ['C33', 'igv_a_pagar', '188'],
      ['C50', 'total_a_pagar', 'TOTAL A PAGAR']];
    const [xlsx] = await Promise.all([page.waitForEvent('download'), page.click('#btnTaxExportExcel')]);
    await expectAlert(page, 'Excel Generado');
    const book = path.join(require('os').tmpdir(), 'qv-0621-' + process.pid + '.xlsx');  // openpyxl goes by the extension
    await xlsx.saveAs(book);
    const cells = JSON.parse(require('child_process').execFileSync('/usr/bin/python3', ['-c',
      'import json,sys,openpyxl\nws=openpyxl.load_workbook(sys.argv[1]).active\nprint(json.dumps({c: ws[c].value for c in sys.argv[2:]}))',
      book].concat(rows.map((r) => r[0]))).toString());
    fs.unlinkSync(book);
    for (const [cell, key] of rows) eq(cells[cell], api[key], 'Excel ' + cell + ' ' + key);
    const [pdf] = await Promise.all([page.waitForEvent('download'), page.click('#btnTaxExportPDF')]);
    await expectAlert(page, 'PDF Generado');
    const lines = require('child_process').execFileSync('pdftotext', ['-layout', '-enc', 'UTF-8', await pdf.path(), '-']).toString()
      .split('\n').map((l) => l.replace(/\s+/g, ' ').trim());
    for (const [, key, box] of rows) {
      const line = lines.find((l) => l.startsWith(box + ' ') && !l.startsWith(box + ' / ')) ||
        lines.find((l) => l.startsWith(box + ' / ') || l.startsWith('100 / ' + box));
      check(line && line.endsWith(money(api[key])), 'PDF ' + box + ': ' + line + ' termina en ' + money(api[key]));
    }
    await page.click('#btnTaxWhatsApp');
    await alertShows(page, 'Enviar Resumen por WhatsApp');
    const message = await alertText(page);
    check(message.includes('IGV — Oper. Int. Cta. Propia:  S/ 1,310') && message.includes('*TOTAL A PAGAR:  S/ 1,310*'), 'WhatsApp: ' + message);
    await page.click('#alertCancel');
    await page.waitForFunction(() => !document.getElementById('alertDialog').open);

    // A text that may be thousands or decimals is refused, naming the box,
    // and the box keeps its figure.
    const before = requests('POST', '/api/taxes/recalculate').length;
    await page.fill('#tbodyTaxIgv input[data-key="percepciones"]', '1,234');
    await page.locator('#tbodyTaxIgv input[data-key="percepciones"]').blur();
    await expectAlert(page, 'Importe no válido', 'Casilla 171 (Percepciones declaradas en el periodo): el importe "1,234" es ambiguo ' +
      '(¿miles o decimales?); escriba los decimales, como 1,234.00 o 1.234,00, o el número sin separador, como 1234');
    check(await page.$eval('#tbodyTaxIgv input[data-key="percepciones"]', (i) => i.classList.contains('tax-input-invalid')), 'casilla marcada');
    await shot(page, 'impuestos-importe-ambiguo');
    await settled(page);
    eq(requests('POST', '/api/taxes/recalculate').length, before, 'sin recalcular con un importe ambiguo');

    // Back to the stored version for the steps that follow.
    answerNextDialog(page, '');
    await page.click('#btnTaxRefresh');
    await page.waitForFunction(() => document.getElementById('taxStatusIndicator').textContent === 'Aprobada v3');
  });

  await step('impuestos: la tasa 315 se lee con coma o punto y se niega fuera de 0 a 29.5 %; un saldo negativo en 145 se niega en la casilla', async () => {
    // The company goes to the general regime and the page is shown a March
    // without versions (the server then takes the company's regime): 301 =
    // 24,000 at 2 %. Recalculations are the server's own.
    const setRegime = (regimen) => page.evaluate(async (a) => (await fetch('/api/companies', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ ruc: a.ruc, razon_social: 'Comercial <b>Andina</b> SAC', usuario_sol: 'MODDATOS', clave_sol: 'clave',
        client_id: 'cid-1', client_secret: 'sec-1', regimen: a.regimen }),
    })).status, { ruc: RUC, regimen });
    eq(await setRegime('RG'), 200, 'régimen general');
    await page.route('**/api/taxes/preliminar', async (route) => {
      const res = await route.fetch();
      const body = await res.json();
      Object.assign(body.preliminar, { periodo_raw: '202503', regimen: 'RG', ingresos_netos: 24000, tasa_renta: 0.02 });
      await route.fulfill({ response: res, json: body });
    });
    await page.click('#btnTaxRefresh');
    const rate = '#tbodyTaxRenta input[data-key="tasa_renta_pct"]';
    await page.waitForSelector(rate + ':not([disabled])');
    eq(await page.inputValue(rate), '2.00', 'tasa mostrada en %');
    const box312 = () => page.textContent('#tbodyTaxRenta [data-computed="impuesto_renta"]');

    // Read as typed, comma or point: 24,000 x 1.5 % = 360; x 10 % = 2,400;
    // x 29.5 % = 7,080 (the largest rate taken).
    for (const [typed, fraction, box, shown] of [['1,5', 0.015, 360, '1.50'], ['10', 0.1, 2400, '10.00'], ['29.5', 0.295, 7080, '29.50'], ['10,00', 0.1, 2400, '10.00']]) {
      const answer = page.waitForResponse((r) => r.url().endsWith('/api/taxes/recalculate') &&
        JSON.parse(r.request().postData()).preliminar.tasa_renta === fraction);
      await page.fill(rate, typed);
      const p = (await (await answer).json()).preliminar;
      eq(p.impuesto_renta, box, 'API 312 con ' + typed);
      await page.waitForFunction((t) => document.querySelector('#tbodyTaxRenta [data-computed="impuesto_renta"]').textContent === t,
        'S/ ' + box.toLocaleString('en-US'));
      await page.locator(rate).blur();
      eq(await page.inputValue(rate), shown, 'tasa mostrada tras ' + typed);
    }
    await shot(page, 'impuestos-tasa-coma');

    // Box 315 cleared: the figures use the regime's rate, and the box says
    // which once left, never a 0.00 beside a computed 312.
    {
      const answer = page.waitForResponse((r) => r.url().endsWith('/api/taxes/recalculate') &&
        JSON.parse(r.request().postData()).preliminar.tasa_renta === 0);
      await page.fill(rate, '');
      const p = (await (await answer).json()).preliminar;
      check(p.tasa_renta > 0, 'tasa del régimen: ' + p.tasa_renta);
      await page.locator(rate).blur();
      const used = (p.tasa_renta * 100).toFixed(2);
      await page.waitForFunction((a) => document.querySelector(a.sel).value === a.used, { sel: rate, used });
      eq(await box312(), 'S/ ' + Math.round(24000 * p.tasa_renta).toLocaleString('en-US'), '312 con la tasa mostrada ' + used);
      await shot(page, 'impuestos-tasa-vacia');
      const back = page.waitForResponse((r) => r.url().endsWith('/api/taxes/recalculate') &&
        JSON.parse(r.request().postData()).preliminar.tasa_renta === 0.1);
      await page.fill(rate, '10');
      await back;
      await page.waitForFunction(() => document.querySelector('#tbodyTaxRenta [data-computed="impuesto_renta"]').textContent === 'S/ 2,400');
      await page.locator(rate).blur();
    }

    // Refused at the box, naming it: box 312 keeps 2,400 and nothing is sent.
    const before = requests('POST', '/api/taxes/recalculate').length;
    const field = 'Casilla 315 (Tasa o coeficiente (%)): ';
    for (const [typed, why] of [
      ['1e3', '"1e3" no es una tasa válida; escriba el porcentaje con coma o punto decimal, como 1,5 o 1.5'],
      ['1000', 'la tasa debe estar entre 0 % y 29.5 %'],
      ['29,51', 'la tasa debe estar entre 0 % y 29.5 %'],
      ['-1', 'la tasa debe estar entre 0 % y 29.5 %']]) {
      await page.fill(rate, typed);
      await page.locator(rate).blur();
      await expectAlert(page, 'Tasa no válida', field + why);
      check(await page.$eval(rate, (i) => i.classList.contains('tax-input-invalid')), 'tasa marcada: ' + typed);
      eq(await box312(), 'S/ 2,400', '312 sin cambio con ' + typed);
    }
    await shot(page, 'impuestos-tasa-negada');

    // A negative carried balance is refused at box 145 like unreadable text:
    // 184 keeps its figure beside it.
    const box145 = '#tbodyTaxIgv input[data-key="saldo_favor_ant_igv"]';
    const box184 = await page.textContent('#tbodyTaxIgv [data-computed="tributo_igv_184"]');
    await page.fill(box145, '-500');
    await page.locator(box145).blur();
    await expectAlert(page, 'Importe no válido', 'Casilla 145 (Saldo a favor del periodo anterior): el importe "-500" no puede ser negativo');
    check(await page.$eval(box145, (i) => i.classList.contains('tax-input-invalid')), 'casilla 145 marcada');
    eq(await page.textContent('#tbodyTaxIgv [data-computed="tributo_igv_184"]'), box184, '184 sin cambio');
    await shot(page, 'impuestos-145-negativo');
    await settled(page);
    eq(requests('POST', '/api/taxes/recalculate').length, before, 'sin recalcular con una tasa o un saldo negados');

    // The server refuses the same figures from any client: 10 sent as the
    // fraction is 1000 %, and a negative balance.
    const last = JSON.parse(requests('POST', '/api/taxes/recalculate').slice(-1)[0].body).preliminar;
    for (const [edit, error] of [[{ tasa_renta: 10 }, 'la tasa de la casilla 315 debe estar entre 0 % y 29.5 %; se recibió 1000.00 %'],
      [{ saldo_favor_ant_igv: -500 }, 'saldos, deducciones, pagos e intereses no pueden ser negativos']]) {
      const r = await page.evaluate(async (body) => {
        const res = await fetch('/api/taxes/recalculate', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
        return { status: res.status, body: await res.json() };
      }, { preliminar: Object.assign({}, last, edit) });
      eq(r.status, 409, 'servidor niega ' + JSON.stringify(edit));
      eq(r.body.error, error, 'mensaje del servidor');
    }

    await page.unroute('**/api/taxes/preliminar');
    eq(await setRegime('RER'), 200, 'régimen RER de vuelta');
    // The picker followed the March shown; February's stored version comes back.
    await page.evaluate(() => { document.getElementById('taxPeriodPicker').value = '2025-02'; });
    answerNextDialog(page, '');
    await page.click('#btnTaxRefresh');
    await page.waitForFunction(() => document.getElementById('taxStatusIndicator').textContent === 'Aprobada v3');
  });

  await step('impuestos: la ventana de prorrata cruza el año en cada mes y dibuja sus meses en menos de 1 s', async () => {
    // Each month of 2025 shown with a version saved years back (start
    // 202001, its twelve months stored); then every start from twelve
    // months before the period up to the period itself, typed.
    const shift = (p, n) => { const at = Number(p.slice(0, 4)) * 12 + Number(p.slice(4)) - 1 + n; return String(Math.floor(at / 12)) + String(at % 12 + 1).padStart(2, '0'); };
    const window = (period, start) => { const out = []; for (let k = 11; k >= 0; k--) { const m = shift(period, -k); if (m >= start) out.push(m); } return out; };
    const shown = (months) => months.map((m) => m.slice(4) + '/' + m.slice(0, 4));
    const within = (what, promise) => Promise.race([promise, new Promise((_, no) => setTimeout(() => no(new Error(what + ': más de 1 s')), 1000))]);
    const template = await page.evaluate(async () => (await (await fetch('/api/taxes/preliminar', { method: 'POST',
      headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ period: '202502', rvie_items: [], rce_items: [] }) })).json()).preliminar);
    check(template && template.periodo_raw === '202502', 'liquidación de febrero');
    let period = '';
    await page.route('**/api/taxes/preliminar', async (route) => {
      const months = window(period, '202001').map((m, i) => ({ period: m, taxable_exports_cents: 100000 + i, non_taxable_cents: 50000 }));
      const preliminar = Object.assign({}, template, { periodo_raw: period, vta_igv_18: 9000, vta_igv_red: 0, dscto_igv_103: 0, comp_igv_18: 1000,
        comp_igv_red: 0, igv_dgng_111: 1800, prorrata: { activity_start_period: '202001', reference: 'HT-1', months } });
      await route.fulfill({ contentType: 'application/json', body: JSON.stringify({ success: true, preliminar }) });
    });
    await page.evaluate(() => { document.getElementById('taxProrrataSection').open = true; });
    const rows = () => page.evaluate(() => Array.from(document.querySelectorAll('#tbodyTaxProrrata tr[data-period]')).map((tr) => tr.cells[0].textContent));
    for (let m = 1; m <= 12; m++) {
      period = '2025' + String(m).padStart(2, '0');
      await page.evaluate((v) => { document.getElementById('taxPeriodPicker').value = v; }, period.slice(0, 4) + '-' + period.slice(4));
      const answered = page.waitForResponse((r) => r.url().endsWith('/api/taxes/preliminar'));
      await page.click('#btnTaxRefresh');
      await answered;
      const saved = shown(window(period, '202001'));
      await within('versión guardada ' + period, page.waitForFunction((want) => Array.from(document.querySelectorAll('#tbodyTaxProrrata tr[data-period]'))
        .map((tr) => tr.cells[0].textContent).join() === want, saved.join(), { timeout: 1000 }));
      eq(await page.inputValue('#tbodyTaxProrrata tr[data-period] .prorrata-taxed'), '1000.00', 'mes guardado ' + period);
      for (let back = 12; back >= 0; back--) {
        const start = shift(period, -back);
        const drawn = await within('inicio ' + start + ' en ' + period, page.evaluate((v) => {
          const box = document.getElementById('taxProrrataStart');
          box.value = v;
          box.dispatchEvent(new Event('change'));
          return Array.from(document.querySelectorAll('#tbodyTaxProrrata tr[data-period]')).map((tr) => tr.cells[0].textContent);
        }, start));
        eq(drawn.join(), shown(window(period, start)).join(), 'meses de ' + period + ' desde ' + start);
      }
    }
    await shot(page, 'impuestos-prorrata-diciembre');

    // Impossible starts are said, never drawn.
    for (const [start, why] of [['202413', 'El inicio de actividades «202413» no es un periodo válido: escriba año y mes como AAAAMM (mes 01 a 12).'],
      ['202601', 'El inicio de actividades (01/2026) es posterior al periodo 12/2025.']]) {
      await page.fill('#taxProrrataStart', start);
      await page.dispatchEvent('#taxProrrataStart', 'change');
      eq(await page.textContent('#tbodyTaxProrrata td'), why, 'inicio ' + start);
    }

    // Box 140 by hand, January 2025 from a start in March 2024 (eleven
    // months across the year): taxable 10 x 500 + 1,500 = 6,500 of
    // 10 x 1,000 + 1,500 = 11,500, 56.52 %; 111 = 1,800 gives 1,017.36, the
    // whole 1,017; credit 1,000 + 1,017 = 2,017; 140 = 9,000 - 2,017 = 6,983.
    period = '202501';
    await page.evaluate(() => { document.getElementById('taxPeriodPicker').value = '2025-01'; });
    await page.click('#btnTaxRefresh');
    await page.waitForFunction(() => document.querySelectorAll('#tbodyTaxProrrata tr[data-period]').length === 12);
    // Leaving the box redraws the window, as a person does.
    await page.fill('#taxProrrataStart', '202403');
    await page.locator('#taxProrrataStart').blur();
    eq((await rows()).join(), shown(window('202501', '202403')).join(), 'once meses');
    const inputs = await page.$$('#tbodyTaxProrrata tr[data-period]');
    for (let i = 0; i < inputs.length; i++) {
      await (await inputs[i].$('.prorrata-taxed')).fill(i === inputs.length - 1 ? '1,500.00' : '500');
      await (await inputs[i].$('.prorrata-untaxed')).fill(i === inputs.length - 1 ? '0' : '500');
    }
    await page.fill('#taxProrrataReference', 'Hoja de trabajo 2025');
    const applied = page.waitForResponse((r) => r.url().endsWith('/api/taxes/recalculate') && !!JSON.parse(r.request().postData()).preliminar.prorrata &&
      JSON.parse(r.request().postData()).preliminar.prorrata.activity_start_period === '202403');
    await page.click('#btnTaxApplyProrrata');
    const p = (await (await applied).json()).preliminar;
    eq([p.prorrata_basis_points, p.credito_dgng, p.impuesto_resultante_igv].join(' '), '5652 1017 6983', 'API');
    await page.waitForFunction(() => document.querySelector('#tbodyTaxIgv [data-computed="impuesto_resultante_igv"]').textContent === 'S/ 6,983');
    eq(await page.textContent('#taxProrrataResult'), 'Porcentaje: 56.52% · crédito mixto S/ 1,017', 'resultado de la prorrata');
    await shot(page, 'impuestos-prorrata-140');

    await page.unroute('**/api/taxes/preliminar');
    await page.evaluate(() => { document.getElementById('taxPeriodPicker').value = '2025-02'; });
    page.once('dialog', (d) => d.accept());
    await page.click('#btnTaxRefresh');
    await page.waitForFunction(() => document.getElementById('taxStatusIndicator').textContent === 'Aprobada v3');
  });

  await step('impuestos: un comprobante en dólares sin T.C. se nombra y la aprobación negada lo dice', async () => {
    const warning = 'comprobantes en moneda extranjera sin tipo de cambio válido, no sumados en las casillas: RVIE 01 F001-12 (USD)';
    const refusal = 'No se puede aprobar: ' + warning + '. Corrija el tipo de cambio en el registro y regenere la liquidación';
    await page.route('**/api/taxes/preliminar', async (route) => {
      const res = await route.fetch();
      const body = await res.json();
      body.preliminar.moneda_advertencia = warning;
      await route.fulfill({ response: res, json: body });
    });
    await page.route('**/api/taxes/version', (route) => route.fulfill({ status: 409, contentType: 'application/json', body: JSON.stringify({ success: false, error: refusal }) }));
    await page.click('#btnTaxRefresh');
    await page.waitForSelector('#taxCurrencyWarning:not([hidden])');
    eq(await page.textContent('#taxCurrencyWarning'), '⚠️ Sin aprobar: ' + warning + '. Corrija el tipo de cambio en el registro y regenere la liquidación.', 'aviso de moneda');
    answerNextDialog(page, 'Revisada');
    await page.click('#btnTaxApproveVersion');
    await expectAlert(page, 'Liquidación 621', refusal);
    await shot(page, 'impuestos-moneda-sin-tc');
    await page.unroute('**/api/taxes/version');
    await page.unroute('**/api/taxes/preliminar');
  });

  await step('impuestos: el Nuevo RUS no presenta el 0621 y la página lo dice en lugar de las casillas', async () => {
    const text = 'La empresa está en el Nuevo RUS: no presenta el PDT 0621, por lo que no se liquida IGV ni renta; paga su cuota mensual del Nuevo RUS';
    await page.route('**/api/taxes/preliminar', (route) => route.fulfill({ status: 409, contentType: 'application/json', body: JSON.stringify({ success: false, error: text, regimen: 'NRUS' }) }));
    await page.click('#btnTaxRefresh');
    await page.waitForSelector('#tbodyTaxIgv .tax-notice');
    eq(await page.textContent('#tbodyTaxIgv .tax-notice'), text, 'aviso del Nuevo RUS');
    eq(await page.isHidden('#taxCurrencyWarning'), true, 'sin aviso de moneda');
    eq(await page.textContent('#taxKpiTotal'), 'S/ 0', 'nada que pagar por el 0621');
    await shot(page, 'impuestos-nrus');
    // Nor is the RER dossier offered to a Nuevo RUS company.
    const regime = await page.evaluate(() => {
      const c = window.QuorvaneApp.getActiveCompany();
      const was = c.regimen;
      c.regimen = 'NRUS';
      window.dispatchEvent(new Event('quorvane:company-opened'));
      return was;
    });
    await h.openScreen(page, 'viewTaxLiquidacion');
    eq(await page.evaluate(() => document.getElementById('rerPanel').hidden), true, 'sin panel RER para el Nuevo RUS');
    await shot(page, 'impuestos-nrus-sin-rer');
    await page.evaluate((was) => {
      window.QuorvaneApp.getActiveCompany().regimen = was;
      window.dispatchEvent(new Event('quorvane:company-opened'));
    }, regime);
    await h.openScreen(page, 'viewTaxLiquidacion');
    eq(await page.evaluate(() => document.getElementById('rerPanel').hidden), false, 'panel RER de vuelta');
    eq(await page.textContent('label[for="rerLimitSales"]'), 'Ventas del mes (S/)', 'las ventas del campo son las del mes');
    await page.unroute('**/api/taxes/preliminar');
    await page.click('#btnTaxRefresh');
    await page.waitForSelector('#tbodyTaxIgv input[data-key="percepciones"]');
  });
}

async function rerFlow(page, requests, srv) {
  await step('RER: límites, evidencia, revisión, exportación y verificación del expediente', async () => {
    await page.waitForSelector('#tbodyRERClosure tr[data-code="PLANILLA"]');
    // January's figures, recorded earlier in the year, complete the annual control.
    const january = await page.evaluate(async () => {
      const r = await fetch('/api/rer/limits', { method: 'PUT', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ period: '202501', sales_cents: 120000, purchases_cents: 80000, fixed_assets_cents: 0, workers_per_shift: 2,
          excluded_activity: false, source: 'REVISION_DOCUMENTAL', reference: 'Registro de ventas enero' }) });
      return r.status;
    });
    eq(january, 200, 'límites de enero');
    // Amounts as a person types them, read as every typed amount is.
    await page.fill('#rerLimitSales', '1,234');
    await page.fill('#rerLimitPurchases', '900');
    await page.fill('#rerLimitAssets', '0');
    await page.fill('#rerLimitWorkers', '2');
    await page.selectOption('#rerLimitExcluded', 'NO');
    await page.click('#btnSaveRERLimits');
    await expectAlert(page, 'Importe no válido', 'Ventas: el importe "1,234" es ambiguo (¿miles o decimales?); escriba los decimales, ' +
      'como 1,234.00 o 1.234,00, o el número sin separador, como 1234');
    await page.fill('#rerLimitSales', '1.500,00');
    answerDialogs(page, ['Registro de ventas y planilla']);
    const limitsSent = page.waitForRequest((r) => r.url().endsWith('/api/rer/limits') && r.method() === 'PUT');
    await page.click('#btnSaveRERLimits');
    eq(JSON.parse((await limitsSent).postData()).sales_cents, 150000, 'ventas enviadas en céntimos');
    await alertShows(page, 'Límites RER verificados');
    await dismissAlert(page);
    check((await page.textContent('#rerLimitsSummary')).includes(' · Ventas S/ '), 'resumen de límites');

    await page.selectOption('#rerEvidenceCode', 'PLANILLA');
    answerDialogs(page, ['PLAME ' + PERIOD]);
    await page.setInputFiles('#fileREREvidence', { name: 'planilla.pdf', mimeType: 'application/pdf', buffer: Buffer.from('%PDF planilla') });
    await expectAlert(page, 'Evidencia archivada', 'Revise su contenido antes de completar la obligación.');
    check((await page.textContent('#tbodyRERClosure tr[data-code="PLANILLA"]')).includes(' · evidencia archivada'), 'evidencia en la fila');
    const row = '#tbodyRERClosure tr[data-code="PLANILLA"] ';
    await page.selectOption(row + '.rer-applicable', 'true');
    await page.selectOption(row + '.rer-status', 'COMPLETADO');
    answerDialogs(page, ['planilla revisada']);
    await page.click(row + 'button');
    await expectAlert(page, 'Expediente actualizado', 'La obligación se guardó con trazabilidad.');
    for (const code of ['DETRACCIONES', 'PERCEPCIONES', 'RETENCIONES', 'BANCARIZACION', 'OPERACIONES_ESPECIALES']) {
      const r = '#tbodyRERClosure tr[data-code="' + code + '"] ';
      await page.selectOption(r + '.rer-applicable', 'false');
      answerDialogs(page, ['sin operaciones en el mes']);
      await page.click(r + 'button');
      await expectAlert(page, 'Expediente actualizado');
    }

    // The month rectified with the approved version's figures and paid in full.
    const approved = await page.evaluate(async (p) => {
      const r = await (await fetch('/api/taxes/records?period=' + p)).json();
      return r.records.versions[0];
    }, PERIOD);
    check(approved.approved, 'última versión aprobada');
    const igv = approved.amounts_cents.igv_a_pagar || 0, renta = approved.amounts_cents.renta_a_pagar || 0;
    const order = '1000000030';
    await page.setInputFiles('#fileTaxPresentedPdt', genPdf(path.join(srv.dir, 'DET_0621_rect.pdf'), 'declaration',
      [RUC, PERIOD, order, '20/03/2025', '188=' + soles(igv), '324=' + soles(renta)]));
    await expectAlert(page, 'FV 621 archivado', 'Declaración ' + order + ' del periodo ' + PERIOD + '.');
    const receipts = [['1011', igv, '8800003001'], ['3111', renta, '8800003002']].filter((x) => x[1] > 0)
      .map(([tax, cents, n]) => genPdf(path.join(srv.dir, 'pago_' + tax + '.pdf'), 'receipt', [RUC, PERIOD, n, tax, soles(cents), '21/03/2025', order]));
    if (receipts.length) {
      await expectAlert(page, 'Conciliación pendiente');
      await page.setInputFiles('#fileTaxPayment', receipts);
      await expectAlert(page, 'Pagos archivados');
    }
    await expectAlert(page, 'Declaración conciliada');

    const exported = page.waitForResponse((r) => r.url().endsWith('/api/rer/export'));
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#btnRERExport')]);
    eq(download.suggestedFilename(), 'RER_' + RUC + '_' + PERIOD + '.zip', 'nombre del expediente');
    eq((await exported).headers()['x-expediente-completo'], 'true', 'expediente completo');
    await expectAlert(page, 'Expediente generado', 'El ZIP incluye evidencias y manifiesto verificado.');
    eq(await page.textContent('#rerClosureBadge'), 'LISTO PARA CERRAR', 'listo para cerrar');
    const zip = path.join(srv.dir, 'expediente.zip');
    await download.saveAs(zip);
    await page.setInputFiles('#fileRERVerify', zip);
    await alertShows(page, 'ZIP íntegro · ' + PERIOD);
    await dismissAlert(page);

    const big = path.join(srv.dir, 'grande.zip');
    fs.closeSync(fs.openSync(big, 'w'));
    fs.truncateSync(big, 101 * 1024 * 1024);
    const before = requests('POST', '/api/rer/verify-bundle').length;
    await page.setInputFiles('#fileRERVerify', big);
    await expectAlert(page, 'Verificación ZIP', 'El ZIP supera el límite de 100 MB.');
    eq(requests('POST', '/api/rer/verify-bundle').length, before, 'nada enviado');
    await page.locator('#rerPanel').scrollIntoViewIfNeeded();
    await shot(page, 'impuestos-rer-claro');
    await page.evaluate(() => window.QuorvaneApp.toggleTheme());
    await shot(page, 'impuestos-rer-oscuro');
    await page.evaluate(() => window.QuorvaneApp.toggleTheme());
  });

  await step('RER: el cierre bloquea el expediente y cada control que escribe', async () => {
    await page.click('#btnRERClosePeriod');
    await expectAlert(page, 'Periodo RER cerrado', 'El expediente quedó bloqueado para preservar su trazabilidad.');
    eq(await page.textContent('#rerClosureBadge'), 'CERRADO', 'estado cerrado');
    const open = await page.evaluate(() => {
      const ids = ['btnREREvidence', 'btnSaveRERLimits', 'btnSyncSIREStatus', 'btnRegisterRCE', 'btnRERClosePeriod', 'rerLimitSales',
        'rerLimitPurchases', 'rerLimitAssets', 'rerLimitWorkers', 'rerLimitExcluded', 'rerEvidenceCode'];
      const rows = Array.from(document.querySelectorAll('#tbodyRERClosure select, #tbodyRERClosure input, #tbodyRERClosure button'));
      return ids.map((id) => document.getElementById(id)).concat(rows).filter((n) => !n.disabled).map((n) => n.id || n.className);
    });
    eq(open.join(', '), '', 'controles habilitados tras el cierre');
    await page.locator('#rerPanel').scrollIntoViewIfNeeded();
    await shot(page, 'impuestos-rer-cerrado-claro');
    await page.evaluate(() => window.QuorvaneApp.toggleTheme());
    await shot(page, 'impuestos-rer-cerrado-oscuro');
    await page.evaluate(() => window.QuorvaneApp.toggleTheme());
  });
}

h.run(registersFlow);
