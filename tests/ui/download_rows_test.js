#!/usr/bin/env node
// Browser test of a purchases register whose rows look alike, against the
// running executable and the fake SUNAT, at 1440 px: two suppliers with the
// same series and number (SUNAT has the CDR of one and not of the other,
// and a description of its own for each), a credit note and dollar rows.
// A cancelled XML batch is started again; then CDR, PDF and descriptions.
// Each row's cells, "Ver" buttons, side panel and descriptions show its own
// documents; the note's files carry its type 07; the archive counts the
// vouchers filed; the totals row says what it sums; cells and dialogs speak
// Spanish. Screenshots in light and dark themes.
'use strict';

const path = require('path');
const h = require('./harness');
const { check, eq, step, alertShows, dismissAlert } = h;

const PERIOD = '202503';
const RUC = '20100000001';
const GENERATED = 30;
const ROWS = GENERATED + 3;
const NO_CDR = '20294650467';   // its F200-123 has no CDR at SUNAT
const FILED = '20264626707';    // its F200-123 and its credit note have all
const RATE = 3.75;              // of the proposal's dollar rows

const rowsOf = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#proposalBodyRce tr:not(.empty-row)')).map((tr) => {
  const cell = (c) => {
    const td = tr.cells[c], view = td.querySelector('.doc-view');
    return {
      state: td.querySelector('.doc-ok') ? 'ok' : td.textContent === '—' ? (td.title ? 'bad' : 'none') : td.textContent,
      title: td.title || '', view: view ? decodeURIComponent(view.dataset.viewPath) : '',
    };
  };
  return { comp: tr.cells[4].textContent, ruc: tr.cells[7].textContent, xml: cell(1), cdr: cell(2), pdf: cell(3), desc: tr.cells[5].textContent };
}));
const base = (p) => path.basename(p || '');
const find = (rows, ruc, comp) => rows.find((r) => r.ruc === ruc && r.comp.includes(comp));
// Words of the libraries' English, and the marks of raw answers, that a
// user must never read in a cell or a dialog.
const RAW = /context|HTTP|\{|\b(canceled|cancelled|deadline|exceeded|not found|timeout|failed|unavailable|error:|the)\b/i;

async function finished(page, title) {
  await alertShows(page, title);
  const text = (await page.textContent('#alertTitle')) + '\n' + (await page.textContent('#alertText')) + '\n' + (await page.textContent('#alertExtra'));
  await dismissAlert(page);
  return text;
}
async function batch(page, button, title) {
  await page.click(button);
  return finished(page, title || 'Proceso terminado');
}
// Cents of an amount text, half away from zero.
function cents(v) {
  const n = Number(String(v || '0').replace(/,/g, '')) * 100;
  return Math.sign(n) * Math.round(Math.abs(n));
}

async function rowsFlow(browser, fakes) {
  const srv = await h.startServer(fakes, false, {
    env: { QUORVANE_SUNAT_SIRE_URL: fakes.sire, QUORVANE_SUNAT_WEB_URL: fakes.sunat_web, QUORVANE_SUNAT_DOWNLOAD_URL: fakes.sunat_web },
  });
  const { page, problems } = await h.openPage(browser);
  await page.setViewportSize({ width: 1440, height: 900 });
  page.setDefaultTimeout(60000);
  const texts = [];   // every dialog and cell text seen, checked at the end
  const results = async () => (await h.api(page, '/api/download/status')).body.status.resultados;

  await step('filas: la propuesta con series repetidas, una nota de crédito y filas en dólares', async () => {
    await fakes.command('periods RCE ' + PERIOD + ' No presentado');
    await fakes.command('proposal RCE ' + PERIOD + ' T700 ' + GENERATED + ' shared');
    await h.openWithCompany(page, srv, { ruc: RUC, razon_social: 'Distribuidora Comercial Andina del Sur SAC', usuario_sol: 'MODDATOS', clave_sol: 'clave', client_id: 'cid-1', client_secret: 'sec-1', regimen: 'RER' });
    await page.waitForSelector('#viewRce.active');
    await page.waitForFunction(() => document.getElementById('connIndicator').classList.contains('on'));
    await page.fill('#proposalPeriodRce', '2025-03');
    await page.click('#btnObtenerPropuestaRce');
    texts.push(await finished(page, 'Propuesta RCE'));
    await page.waitForFunction((n) => document.querySelectorAll('#proposalBodyRce tr:not(.empty-row)').length === n, ROWS);
  });

  await step('filas: el total en soles convierte cada fila en dólares a su tipo de cambio', async () => {
    const items = await page.evaluate(() => window.QuorvaneRegisters.getProposalItems('RCE'));
    const usd = items.filter((r) => String(r.moneda).toUpperCase() === 'USD');
    check(usd.length >= 3 && usd.every((r) => Number(r.tipo_cambio) === RATE), 'filas en dólares a ' + RATE + ': ' + usd.length);
    let want = 0;
    items.forEach((r) => { const c = cents(r.importe_total); want += usd.includes(r) ? Math.sign(c) * Math.round(Math.abs(c) * RATE) : c; });
    await page.waitForFunction(() => document.querySelector('#proposalTotalsRce .totals-row td.num') &&
      document.querySelector('#proposalTotalsRce .totals-row td.num').textContent !== '');
    const label = await page.textContent('#proposalTotalsRce .totals-row td:first-child');
    eq(label, 'TOTALES GENERALES EN SOLES (' + ROWS + '):', 'el rótulo');
    const heads = await page.locator('#proposalTableRce thead th').allTextContents();
    const col = heads.indexOf('Importe Total');
    const shown = await page.evaluate((c) => {
      const tr = document.querySelector('#proposalTotalsRce .totals-row');
      return tr.cells[c - tr.cells[0].colSpan + 1].textContent;
    }, col);
    eq(shown, (want / 100).toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 }), 'importe total en soles');
    // The calculation bar sums in soles too.
    eq(await page.textContent('#calc_totalRce'), shown, 'barra de cálculo en soles');
    // So does the supplier view: each dollar supplier's total in soles.
    await page.click('#viewRce [data-filter="usd"]');
    await page.click('#sireViewBarRce [data-view="group"]');
    await page.waitForSelector('#proposalGroupsRce table');
    const groups = await page.$$eval('#proposalGroupsRce tbody tr', (trs) => trs.map((tr) => [tr.cells[0].textContent, tr.cells[5].textContent]));
    const money = (c) => (c / 100).toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 });
    groups.forEach(([ruc, total]) => {
      const own = usd.filter((r) => r.ruc === ruc);
      const c = own.reduce((t, r) => t + Math.sign(cents(r.importe_total)) * Math.round(Math.abs(cents(r.importe_total)) * RATE), 0);
      const dollars = own.reduce((t, r) => t + cents(r.importe_total), 0);
      eq(total, 'S/ ' + money(c) + 'incluye US$ ' + money(dollars) + ' a su T.C.', 'total en soles de ' + ruc + ', con sus dólares');
    });
    await page.click('#sireViewBarRce [data-view="table"]');
    await page.click('#viewRce [data-filter="all"]');
    await page.waitForFunction((n) => document.querySelectorAll('#proposalBodyRce tr:not(.empty-row)').length === n, ROWS);
  });

  await step('filas: un lote XML cancelado y vuelto a empezar deja cada fila con su XML', async () => {
    await fakes.command('docdelay 250');
    await page.click('#btnDescargaXmlRce');
    await page.waitForFunction(() => { const d = document.getElementById('proposalDownloadDialog'); return d && d.open && +document.getElementById('pdDone').textContent > 0; });
    await page.click('#pdCancel');
    texts.push(await finished(page, 'Descarga detenida'));
    await fakes.command('docdelay 0');
    (await rowsOf(page)).forEach((r) => texts.push(r.xml.title));
    await h.bothThemes(page, 'filas-cancelado');
    texts.push(await batch(page, '#btnDescargaXmlRce'));
    const rows = await rowsOf(page);
    eq(rows.filter((r) => r.xml.state === 'ok').length, ROWS, 'XML de cada fila');
    rows.forEach((r) => check(base(r.xml.view).startsWith(r.ruc + '-'), 'el XML de ' + r.comp + ' es de su emisor ' + r.ruc + ': ' + base(r.xml.view)));
  });

  await step('filas: CDR, PDF y descripciones de dos proveedores con la misma serie y número', async () => {
    texts.push(await batch(page, '#btnDescargaCdrRce'));
    const cdrResults = await results();
    texts.push(await batch(page, '#btnDescargaPdfRce'));
    texts.push(await batch(page, '#btnDescargaDescRce'));
    const rows = await rowsOf(page);
    const a = find(rows, NO_CDR, 'F200-123'), b = find(rows, FILED, 'F200-123');
    check(a && b, 'las dos filas F200-123');
    eq(a.cdr.state, 'bad', 'sin CDR el de ' + NO_CDR);
    check(/sin CDR/.test(a.cdr.title), 'su ayuda dice por qué: ' + a.cdr.title);
    eq(b.cdr.state, 'ok', 'con CDR el de ' + FILED);
    eq(base(b.cdr.view), 'R-' + FILED + '-01-F200-123.xml', 'el CDR del otro proveedor');
    eq(base(a.pdf.view), NO_CDR + '-01-F200-123.pdf', 'el PDF de ' + NO_CDR);
    eq(base(b.pdf.view), FILED + '-01-F200-123.pdf', 'el PDF de ' + FILED);
    check(a.desc.startsWith('Papel bond A4') && b.desc.startsWith('Tóner HP 85A'), 'descripciones propias: ' + a.desc + ' | ' + b.desc);
    // The ticks drawn are the server's successes, one per row.
    const served = cdrResults.filter((r) => r.tipo === 'CDR' && r.exito).length;
    eq(rows.filter((r) => r.cdr.state === 'ok').length, served, 'CDR marcados como el servidor');
    rows.forEach((r) => texts.push(r.cdr.title, r.pdf.title, r.desc));
    // The two look-alike rows, and the dollar rows with their totals.
    await page.fill('#proposalSearchRce', 'F200');
    await page.waitForFunction(() => document.querySelectorAll('#proposalBodyRce tr:not(.empty-row)').length === 2);
    await h.bothThemes(page, 'filas-documentos');
    await page.fill('#proposalSearchRce', '');
    await page.click('#viewRce [data-filter="usd"]');
    await page.waitForFunction((n) => document.querySelectorAll('#proposalBodyRce tr:not(.empty-row)').length === n, GENERATED / 10);
    // Scrolled to the amounts: each dollar row and the totals in soles.
    await page.evaluate(() => {
      const th = Array.from(document.querySelectorAll('#proposalTableRce thead th')).find((t) => t.textContent === 'Moneda');
      const wrap = th.closest('.table-wrap') || th.closest('.sire-table-wrap');
      wrap.scrollLeft = th.offsetLeft - 40;
    });
    await h.bothThemes(page, 'filas-dolares');
    await page.evaluate(() => { document.querySelector('#proposalTableRce').closest('.table-wrap, .sire-table-wrap').scrollLeft = 0; });
    await page.click('#viewRce [data-filter="all"]');
    await page.waitForFunction((n) => document.querySelectorAll('#proposalBodyRce tr:not(.empty-row)').length === n, ROWS);
  });

  await step('filas: "Ver" y el panel lateral abren los documentos de su propia fila', async () => {
    const index = (await rowsOf(page)).findIndex((r) => r.ruc === FILED && r.comp.includes('F200-123'));
    const previews = [];
    const onRequest = (r) => { const u = new URL(r.url()); if (u.pathname === '/api/files/xml-preview') previews.push(u.searchParams.get('path')); };
    page.on('request', onRequest);
    await page.click('#proposalBodyRce tr:nth-child(' + (index + 1) + ') td:nth-child(3) .doc-view');
    await page.waitForFunction(() => document.getElementById('fileViewer').open && /^Visor CDR · /.test(document.getElementById('fileViewerTitle').textContent));
    eq(base(previews[0]), 'R-' + FILED + '-01-F200-123.xml', 'el CDR que se abre');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('fileViewer').open);
    page.off('request', onRequest);
    for (const [ruc, cdr, desc] of [[NO_CDR, 'sin CDR', 'Papel bond A4'], [FILED, 'R-' + FILED + '-01-F200-123.xml', 'Tóner HP 85A']]) {
      const i = (await rowsOf(page)).findIndex((r) => r.ruc === ruc && r.comp.includes('F200-123'));
      await page.click('#proposalBodyRce tr:nth-child(' + (i + 1) + ') td:last-child button');
      await page.waitForSelector('#voucherPeek:not([hidden])');
      eq(await page.textContent('#vpSub'), (ruc === NO_CDR ? 'PAPELERA DEL PACIFICO SAC' : 'SUMINISTROS DE OFICINA SAC') + ' · RUC ' + ruc, 'el proveedor del panel');
      check((await page.textContent('#vpFiles [data-kind="CDR"]')).includes(cdr), 'CDR del panel de ' + ruc);
      check((await page.textContent('#vpFiles [data-kind="XML"]')).includes(ruc + '-01-F200-123'), 'XML del panel de ' + ruc);
      check((await page.textContent('#vpProps')).includes(desc), 'descripción del panel de ' + ruc);
      texts.push(await page.textContent('#vpFiles'));
      if (ruc === NO_CDR) await h.bothThemes(page, 'filas-panel');
      await page.keyboard.press('Escape');
      await page.waitForSelector('#voucherPeek', { state: 'hidden' });
    }
    // Found by its key, which names the issuer.
    await page.evaluate((r) => window.QuorvaneCorlix.openVoucherPeekByKey('RCE', r + '|01-F200-123'), FILED);
    eq(await page.textContent('#vpSub'), 'SUMINISTROS DE OFICINA SAC · RUC ' + FILED, 'abierto por su clave');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#voucherPeek', { state: 'hidden' });
  });

  await step('filas: los documentos de la nota de crédito llevan su tipo 07', async () => {
    const rows = await rowsOf(page);
    const note = find(rows, FILED, 'FC01-84283');
    check(note, 'la fila de la nota');
    const stem = FILED + '-07-FC01-84283';
    eq(JSON.stringify([base(note.xml.view), base(note.cdr.view), base(note.pdf.view)]),
      JSON.stringify([stem + '.xml', 'R-' + stem + '.xml', stem + '.pdf']), 'nombres de la nota');
  });

  await step('filas: el archivador cuenta exactamente los comprobantes descargados', async () => {
    const files = (await h.api(page, '/api/archive/files?book=Compras&period=' + PERIOD + '&page_size=1000')).body;
    eq(files.total_vouchers, ROWS, 'comprobantes del período');
    check(files.vouchers.every((v) => v.ruc && v.tipo && v.has_xml && v.has_pdf), 'cada comprobante con su RUC, tipo, XML y PDF');
    const note = files.vouchers.find((v) => v.serie === 'FC01');
    eq(JSON.stringify([note.ruc, note.tipo, note.tipo_nombre, note.has_cdr]), JSON.stringify([FILED, '07', 'Nota Crédito', true]), 'la nota en el archivador');
    eq(files.vouchers.filter((v) => v.serie === 'F200').map((v) => v.ruc + ':' + v.has_cdr).sort().join(' '),
      [FILED + ':true', NO_CDR + ':false'].sort().join(' '), 'los dos F200-123');
    await page.evaluate((p) => window.QuorvaneApp.openArchiveFiltered('Compras', p), PERIOD);
    await page.waitForSelector('#viewArchivador.active');
    await page.waitForFunction(() => document.querySelectorAll('#arcCompany option').length > 0 && document.getElementById('arcCompany').value !== '');
    const options = await page.locator('#arcCompany option').allTextContents();
    check(options.every((o) => !/\(0 docs\)/.test(o)), 'sin carpetas vacías en el selector: ' + options.join(' | '));
    await page.click('#arcTabPeriods');
    const card = page.locator('.arc-card[data-book="Compras"][data-period="' + PERIOD + '"]');
    await card.waitFor();
    const tops = await card.locator('.arc-card-actions button').evaluateAll((bs) => bs.map((b) => Math.round(b.getBoundingClientRect().top)));
    eq(new Set(tops).size, 1, 'los botones de la tarjeta, ZIP incluido, en una línea: ' + tops.join(','));
    await h.bothThemes(page, 'filas-archivador');
  });

  await step('filas: a 1440 px los textos de la barra y del archivador caben', async () => {
    // A text fits when its width in its element's font is within the room
    // the element gives it.
    const fits = (sel, what) => page.evaluate(([s, w]) => {
      const n = document.querySelector(s);
      if (!n) return 'falta ' + s;
      const cs = getComputedStyle(n);
      const ctx = document.createElement('canvas').getContext('2d');
      ctx.font = cs.fontStyle + ' ' + cs.fontWeight + ' ' + cs.fontSize + ' ' + cs.fontFamily;
      if (w === 'placeholder') {
        // The hint as a value: the box scrolls when it does not fit.
        const keep = n.value;
        n.value = n.placeholder;
        const over = n.scrollWidth > n.clientWidth;
        n.value = keep;
        return over ? n.placeholder + ': ' + n.scrollWidth + ' > ' + n.clientWidth : '';
      }
      const text = w === 'option' ? n.options[n.selectedIndex].text : n.textContent;
      const room = n.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight) - (w === 'option' ? 20 : 0);
      return ctx.measureText(text).width <= room + 0.5 ? '' : text + ': ' + Math.ceil(ctx.measureText(text).width) + ' > ' + Math.floor(room);
    }, [sel, what]);
    eq(await fits('#arcFormat', 'option'), '', 'filtro de formato del archivador');
    eq(await fits('#arcCompany', 'option'), '', 'empresa del archivador');
    eq(await fits('#arcSearch', 'placeholder'), '', 'búsqueda del archivador');
    await page.click('#hubNav .sb-hub[data-hub="compras"]');
    await page.waitForSelector('#viewRce.active');
    eq(await fits('#proposalSearchRce', 'placeholder'), '', 'búsqueda del registro');
    eq(await fits('#wcCompany', 'text'), '', 'nombre de la empresa en la franja');
    eq(await page.evaluate(() => { const n = document.getElementById('brandName'); return n.scrollHeight <= n.clientHeight + 1 && n.scrollWidth <= n.clientWidth + 1; }),
      true, 'nombre de la empresa en la barra lateral entero');
    const tools = await page.locator('#viewRce .sire-toolbar > *:not([hidden])').evaluateAll((ns) => ns.filter((n) => n.offsetParent).map((n) => Math.round(n.getBoundingClientRect().top)));
    eq(new Set(tools).size, 1, 'la barra del registro en una línea: ' + tools.join(','));
    await h.bothThemes(page, 'filas-registro');
  });

  await step('filas: ninguna celda ni diálogo muestra textos de la programación ni en inglés', async () => {
    const bad = texts.filter((t) => t && RAW.test(t));
    eq(bad.slice(0, 5).join(' | '), '', 'textos crudos');
  });

  eq(problems.join('\n'), '', 'consola sin errores');
}

h.run(rowsFlow);
