#!/usr/bin/env node
// Browser test of the download road of a register against the running
// executable and the fake SUNAT: the RCE proposal of 320 vouchers, its XML,
// PDF (some rendered from the XML) and CDR (some missing at SUNAT) batches
// filling the table's cells, the "Ver" buttons opening the server-given
// files in the file viewer, the voucher side panel with the viewer over it,
// the archive finding and zipping what was downloaded, a batch followed by
// polling alone and a cancelled batch of the searched rows. Screenshots in
// light and dark themes.
'use strict';

const path = require('path');
const h = require('./harness');
const { check, eq, step, shot, alertShows, dismissAlert } = h;

const PERIOD = '202502';
const RUC = '20100000001';
const ROWS = 320;

async function expectAlert(page, title) {
  await alertShows(page, title);
  const text = await page.textContent('#alertText');
  return text;
}
async function waitRows(page, n) {
  await page.waitForFunction((count) => document.querySelectorAll('#proposalBodyRce tr:not(.empty-row)').length === count, n);
}
// The state of one document column of every drawn row: "ok" (a tick),
// "bad" (a dash with its tooltip), "none" (a dash) or the cell's text.
function column(page, col) {
  return page.evaluate((c) => Array.from(document.querySelectorAll('#proposalBodyRce tr:not(.empty-row)')).map((tr) => {
    const td = tr.cells[c];
    if (td.querySelector('.doc-ok')) return 'ok';
    if (td.textContent === '—') return td.title ? 'bad' : 'none';
    return td.textContent;
  }), col);
}
const MASS_ROWS = 310;

// A voucher list workbook (sheet "CPE": type, series, number, issuer) of
// invoices F001-1..n, the first one of series E001, written with Python's
// standard library.
function workbook(file, n) {
  const script = `
import sys, zipfile
path, n = sys.argv[1], int(sys.argv[2])
def cell(ref, v):
    return '<c r="%s" t="inlineStr"><is><t>%s</t></is></c>' % (ref, v)
rows = ['<row r="1">' + cell('A1', 'Tipo') + cell('B1', 'Serie') + cell('C1', 'Número') + cell('D1', 'RUC Emisor') + '</row>']
for i in range(1, n + 1):
    r = i + 1
    rows.append('<row r="%d">%s%s%s%s</row>' % (r, cell('A%d' % r, '01'), cell('B%d' % r, 'E001' if i == 1 else 'F001'),
                                                 cell('C%d' % r, str(i)), cell('D%d' % r, '20555555017')))
main = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main'
rel = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('[Content_Types].xml', '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
        '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/>'
        '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
        '<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>')
    z.writestr('_rels/.rels', '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        '<Relationship Id="rId1" Type="' + rel + '/officeDocument" Target="xl/workbook.xml"/></Relationships>')
    z.writestr('xl/workbook.xml', '<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="' + main + '" xmlns:r="' + rel + '">'
        '<sheets><sheet name="CPE" sheetId="1" r:id="rId1"/></sheets></workbook>')
    z.writestr('xl/_rels/workbook.xml.rels', '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        '<Relationship Id="rId1" Type="' + rel + '/worksheet" Target="worksheets/sheet1.xml"/></Relationships>')
    z.writestr('xl/worksheets/sheet1.xml', '<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="' + main + '"><sheetData>' + ''.join(rows) + '</sheetData></worksheet>')
`;
  require('child_process').execFileSync('python3', ['-c', script, file, String(n)]);
  return file;
}
// Waits until Chromium's PDF viewer inside the viewer's frame has loaded,
// so the screenshots show the document.
async function pdfDrawn(page) {
  const until = Date.now() + 10000;
  let viewer;
  while (!(viewer = page.frames().find((f) => f.url().startsWith('chrome-extension://'))) && Date.now() < until) await page.waitForTimeout(50);
  if (viewer) await viewer.waitForLoadState();
}
const countOf = (list, v) => list.filter((x) => x === v).length;
// The bodies the page posted to start batches, in order.
function startBodies(page) {
  return h.postedBodies(page, '/api/download/start', JSON.parse);
}
async function summary(page) {
  return page.evaluate(() => {
    const out = {};
    document.querySelectorAll('#alertExtra dd[data-category]').forEach((d) => { out[d.dataset.category] = +d.textContent; });
    return out;
  });
}

async function roadFlow(browser, fakes) {
  const srv = await h.startServer(fakes, false, {
    env: { QUORVANE_SUNAT_SIRE_URL: fakes.sire, QUORVANE_SUNAT_WEB_URL: fakes.sunat_web, QUORVANE_SUNAT_DOWNLOAD_URL: fakes.sunat_web },
  });
  const { page, problems } = await h.openPage(browser);
  page.setDefaultTimeout(60000);
  const bodies = await startBodies(page);
  // The paths the file viewer asked the server to preview.
  const previews = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname === '/api/files/xml-preview') previews.push(u.searchParams.get('path'));
  });
  // What each batch filed: its results, and the names of the files.
  let xmlResults = [], pdfResults = [];
  const downloaded = [];
  const filed = async () => {
    const res = (await h.api(page, '/api/download/status')).body.status.resultados.filter((r) => r.exito);
    res.forEach((r) => downloaded.push(path.basename(r.ruta_local)));
    return res;
  };
  const downloads = path.join(srv.dir, 'dl');

  await step('descargas: sin propuesta cargada no se inicia ninguna descarga', async () => {
    await fakes.command('periods RCE ' + PERIOD + ' No presentado');
    await h.openWithCompany(page, srv, { ruc: RUC, razon_social: 'Comercial Andina SAC', usuario_sol: 'MODDATOS', clave_sol: 'clave', client_id: 'cid-1', client_secret: 'sec-1', regimen: 'RER' });
    await page.waitForSelector('#viewRce.active');
    await page.waitForFunction(() => document.getElementById('connIndicator').classList.contains('on'));
    await page.fill('#proposalPeriodRce', '2025-02');
    await page.click('#btnDescargaXmlRce');
    await expectAlert(page, 'Propuesta Desactualizada');
    await dismissAlert(page);
    eq(bodies.length, 0, 'lotes iniciados');
    const panel = await page.evaluate(() => {
      const p = document.getElementById('sireSharedDownloads');
      return p && { shown: p.offsetParent !== null, drop: document.getElementById('massDropZone').textContent, template: document.getElementById('btnMassTemplate').textContent };
    });
    check(panel && !panel.shown, 'el panel de descarga masiva existe y está oculto');
    eq(panel.drop, 'Arrastra tu archivo Excel aquí o explorar', 'zona de arrastre');
    eq(panel.template, 'Plantilla Excel', 'botón de plantilla');
  });

  await step('descargas: la propuesta RCE de 320 comprobantes se obtiene sin documentos', async () => {
    await fakes.command('proposal RCE ' + PERIOD + ' T300 ' + ROWS);
    await page.click('#btnObtenerPropuestaRce');
    await expectAlert(page, 'Propuesta RCE');
    await dismissAlert(page);
    await waitRows(page, ROWS);
    eq(countOf(await column(page, 1), 'none'), ROWS, 'celdas XML vacías');
  });

  await step('descargas: "Descarga XML" omite la fila incompleta y marca las demás', async () => {
    // An audit left the second row without series or number.
    await page.evaluate(() => { const rows = window.QuorvaneRegisters.getProposalItems('RCE'); rows[1] = Object.assign({}, rows[1], { serie: '', numero: '' }); });
    await page.click('#btnDescargaXmlRce');
    eq(await expectAlert(page, 'Filas Omitidas'), '1 fila no tiene RUC, tipo, serie o número y no se descargará.', 'aviso de filas omitidas');
    await dismissAlert(page);
    await expectAlert(page, 'Proceso terminado');
    eq((await summary(page)).descargado, ROWS - 1, 'descargados ahora');
    await shot(page, 'descargas-cierre-claro');
    await page.evaluate(() => window.QuorvaneApp.toggleTheme());
    await shot(page, 'descargas-cierre-oscuro');
    await page.evaluate(() => window.QuorvaneApp.toggleTheme());
    await dismissAlert(page);
    const b = bodies[0];
    eq(b.comprobantes.length, ROWS - 1, 'comprobantes enviados');
    eq(JSON.stringify([b.tipos, b.concurrency, b.proposal_ticket, b.proposal_book, b.proposal_period, b.owner_ruc, b.document_timeout_seconds, b.continue_on_sunat_outage]),
      JSON.stringify([['XML'], 6, 'T300', 'RCE', PERIOD, RUC, 20, false]), 'campos del lote');
    const c = b.comprobantes[1];
    eq(JSON.stringify([+c.numero, c.periodo, c.empresa_ruc, c.empresa_razon_social, c.row_index]),
      JSON.stringify([3, PERIOD, RUC, 'Comercial Andina SAC', 2]), 'datos del comprobante');
    check(/^\d{11}-01-F001-0*3-2$/.test(c.id), 'id del comprobante: ' + c.id);
    const xml = await column(page, 1);
    eq(countOf(xml, 'ok'), ROWS - 1, 'XML descargados');
    eq(xml[1], 'none', 'la fila omitida sigue sin XML');
    eq(await page.evaluate(() => window.QuorvaneApp.work.downloadRunning), false, 'sin trabajo pendiente');
    await page.evaluate(() => { const r = window.QuorvaneRegisters.getProposalItems('RCE')[1]; r.serie = 'F001'; r.numero = '2'; });
    xmlResults = await filed();
  });

  await step('descargas: "Descarga PDF" muestra su avance y genera desde el XML los PDF que SUNAT no tiene', async () => {
    await fakes.command('docdelay 60');
    // Followed by the event stream alone: no status polls while it is open.
    const polls = [];
    const onPoll = (r) => { if (new URL(r.url()).pathname === '/api/download/status') polls.push(r.url()); };
    page.on('request', onPoll);
    await page.click('#btnDescargaPdfRce');
    await page.waitForFunction(() => document.getElementById('proposalDownloadDialog').open &&
      +document.getElementById('pdDone').textContent > 0);
    eq(await page.isDisabled('#btnDescargaCdrRce'), true, 'los botones esperan al lote');
    check(/^\d+\.\d%$/.test(await page.textContent('#pdPct')), 'porcentaje con un decimal');
    await shot(page, 'descargas-avance-claro');
    await page.evaluate(() => window.QuorvaneApp.toggleTheme());
    await shot(page, 'descargas-avance-oscuro');
    await page.evaluate(() => window.QuorvaneApp.toggleTheme());
    await expectAlert(page, 'Proceso terminado');
    page.off('request', onPoll);
    eq(polls.length, 0, 'consultas del estado con el flujo abierto');
    // The PDFs printed here from the XML are counted apart from SUNAT's.
    const counts = await summary(page);
    eq(JSON.stringify([counts.descargado, counts.generado_desde_xml]), JSON.stringify([ROWS - ROWS / 4, ROWS / 4]), 'descargados y generados');
    await dismissAlert(page);
    await fakes.command('docdelay 0');
    eq(countOf(await column(page, 3), 'ok'), ROWS, 'PDF descargados');
    const st = (await h.api(page, '/api/download/status')).body.status;
    eq(st.resultados.filter((r) => r.origen === 'generado desde XML').length, ROWS / 4, 'PDF generados desde el XML');
    // ...and marked so in their cells.
    const marks = await page.evaluate(() => Array.from(document.querySelectorAll('#proposalBodyRce tr:not(.empty-row)'))
      .map((tr) => (tr.cells[3].querySelector('.doc-generated') || {}).textContent || ''));
    eq(countOf(marks, 'generado desde XML'), ROWS / 4, 'celdas marcadas como generadas');
    await page.locator('#proposalBodyRce .doc-generated').first().scrollIntoViewIfNeeded();
    await h.bothThemes(page, 'descargas-pdf-generado');
    pdfResults = await filed();
  });

  await step('descargas: "Descarga CDR" pese a la caída de SUNAT, seguida solo por consulta, marca los faltantes con su error', async () => {
    // The event stream fails at once: the page follows the batch by polling.
    await page.evaluate(() => {
      window.EventSource = function () { const es = { close() {} }; setTimeout(() => es.onerror && es.onerror(new Event('error')), 0); return es; };
    });
    // SUNAT fails the first probe: the user goes on anyway.
    await fakes.command('docdown 1');
    const before = bodies.length;
    await page.click('#btnDescargaCdrRce');
    check((await expectAlert(page, 'SUNAT no responde')).includes('¿Deseas continuar de todos modos?'), 'pregunta por la caída de SUNAT');
    await dismissAlert(page);
    await expectAlert(page, 'Proceso terminado');
    eq(JSON.stringify(bodies.slice(before).map((b) => b.continue_on_sunat_outage)), JSON.stringify([false, true]), 'segundo envío sin sondeo');
    const st = (await h.api(page, '/api/download/status')).body.status;
    const missing = Math.floor(ROWS / 6);
    eq(st.resultados.filter((r) => !r.exito).length, missing, 'CDR sin publicar');
    await filed();
    const s = await summary(page);
    const counted = s.descargado + s.ya_existente + s.no_disponible_sunat + s.fallo_tecnico_recuperable + s.consulta_no_admitida;
    eq(counted, ROWS, 'cada resultado en una categoría');
    await dismissAlert(page);
    const cdr = await column(page, 2);
    eq(countOf(cdr, 'ok'), ROWS - missing, 'CDR descargados');
    eq(countOf(cdr, 'bad'), missing, 'CDR fallidos');
    eq(cdr[5], 'bad', 'el comprobante 6 no tiene CDR');
    const tip = await page.getAttribute('#proposalBodyRce tr:nth-child(6) td:nth-child(3)', 'title');
    check(/CDR/.test(tip) && tip.indexOf(downloads) < 0, 'el error del CDR como ayuda: ' + tip);
    await shot(page, 'descargas-celdas-claro');
    await page.evaluate(() => window.QuorvaneApp.toggleTheme());
    await shot(page, 'descargas-celdas-oscuro');
    await page.evaluate(() => window.QuorvaneApp.toggleTheme());
  });

  await step('visor: "Ver" abre el CDR y el XML con la ruta que dio el servidor, en tarjeta y como XML original', async () => {
    const before = previews.length;
    await page.click('#proposalBodyRce tr:nth-child(1) td:nth-child(3) .doc-view');
    await page.waitForFunction(() => document.getElementById('fileViewer').open &&
      /^Visor CDR · /.test(document.getElementById('fileViewerTitle').textContent));
    const st = (await h.api(page, '/api/download/status')).body.status;
    const cdr = st.resultados.filter((r) => r.exito && r.comprobante.numero === '1')[0];
    // The CDR once, with the server's path; then the voucher filed beside it,
    // which names the CDR's parties.
    for (let i = 0; i < 200 && previews.length < before + 2; i++) await page.waitForTimeout(50);
    eq(JSON.stringify(previews.slice(before)), JSON.stringify([cdr.ruta_local, cdr.ruta_local.replace(/R-([^/]+)$/, '$1')]),
      'el CDR se pide una vez, con la ruta del servidor');
    check((await page.textContent('#fileViewerHtml')).includes('CONSTANCIA DE RECEPCIÓN'), 'tarjeta de la constancia');
    await h.bothThemes(page, 'descargas-visor-cdr');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('fileViewer').open);

    await page.click('#proposalBodyRce tr:nth-child(1) td:nth-child(2) .doc-view');
    await page.waitForFunction(() => document.getElementById('fileViewer').open && document.getElementById('fileViewerHtml').textContent.includes('EMISOR'));
    eq(previews.length, before + 3, 'un pedido por clic');
    const xml = previews[before + 2];
    check(xml.startsWith(downloads) && xml.includes(RUC) && xml.includes(path.sep + 'Compras' + path.sep + PERIOD + path.sep),
      'ruta del XML en las compras de la empresa: ' + xml);
    eq(decodeURIComponent(await page.getAttribute('#proposalBodyRce tr:nth-child(1) td:nth-child(2) .doc-view', 'data-view-path')), xml, 'la ruta del botón');
    eq(await page.getAttribute('#proposalBodyRce tr:nth-child(1) td:nth-child(2) .doc-view', 'data-view-type'), 'XML', 'tipo del botón');
    eq(await page.textContent('#fileViewerTitle'), 'Factura electrónica · F001-00019772', 'título del comprobante');
    const card = await page.textContent('#fileViewerHtml');
    for (const t of ['FACTURA ELECTRÓNICA', 'CLIENTE / ADQUIRIENTE', 'Importe total']) check(card.includes(t), 'la tarjeta muestra ' + t);
    await h.bothThemes(page, 'descargas-visor-xml');
    await page.click('#fileViewerTabRaw');
    const raw = await page.textContent('#fileViewerText');
    check(raw.split('\n').some((l) => /^ {2}<cbc:UBLVersionID>2\.0<\/cbc:UBLVersionID>$/.test(l)), 'XML re-indentado: ' + raw.slice(0, 200));
    await h.bothThemes(page, 'descargas-visor-xml-original');
    check(!(await page.textContent('#fileViewer')).includes(srv.dir), 'el visor no muestra rutas del servidor');
    await page.click('#btnFileViewerClose');
    await page.waitForFunction(() => !document.getElementById('fileViewer').open);
  });

  await step('visor: "Ver" del PDF generado desde el XML lo muestra en el marco', async () => {
    const pdf = pdfResults.filter((r) => r.comprobante.numero === '4')[0];
    eq(pdf.origen, 'generado desde XML', 'el PDF 4 salió del XML');
    await page.click('#proposalBodyRce tr:nth-child(4) td:nth-child(4) .doc-view');
    await page.waitForFunction(() => document.getElementById('fileViewer').open && document.getElementById('fileViewerTitle').textContent.startsWith('PDF · Factura '));
    const src = await page.getAttribute('#fileViewerFrame', 'src');
    eq(src, '/api/files/view?path=' + encodeURIComponent(pdf.ruta_local), 'el marco pide el PDF del servidor');
    const served = await page.evaluate(async (u) => { const r = await fetch(u); return r.status + ' ' + r.headers.get('Content-Type'); }, src);
    eq(served, '200 application/pdf', 'el PDF se sirve');
    await pdfDrawn(page);
    await h.bothThemes(page, 'descargas-visor-pdf');
    await page.mouse.click(5, 5);
    await page.waitForFunction(() => !document.getElementById('fileViewer').open &&
      document.getElementById('fileViewerFrame').getAttribute('src') === 'about:blank');
  });

  await step('descargas: el panel lateral muestra el comprobante, sus importes y sus archivos, que abre en el visor sobre él', async () => {
    await page.click('#proposalBodyRce tr:nth-child(1) td:last-child button');
    await page.waitForSelector('#voucherPeek:not([hidden])');
    const row = await page.evaluate(() => window.QuorvaneRegisters.getProposalItems('RCE')[0]);
    eq(await page.textContent('#vpTitle'), row.comp_pago, 'comprobante');
    const amounts = await page.locator('#vpAmounts dt').allTextContents();
    check(amounts.includes('Importe Total') && amounts.includes('IGV'), 'importes: ' + amounts.join(', '));
    eq(await page.locator('#vpFiles .doc-view').count(), 3, 'XML, CDR y PDF con "Ver"');
    await h.bothThemes(page, 'descargas-panel');
    await page.click('#vpFiles [data-kind="PDF"] .doc-view');
    await page.waitForFunction(() => document.getElementById('fileViewer').open && document.getElementById('fileViewerTitle').textContent.startsWith('PDF · Factura '));
    const src = decodeURIComponent((await page.getAttribute('#fileViewerFrame', 'src')).split('path=')[1]);
    eq(src, pdfResults.filter((r) => r.comprobante.numero === '1')[0].ruta_local, 'el PDF del comprobante');
    // The viewer is drawn over the panel, which stays open beneath it.
    const onTop = await page.evaluate(() => {
      const r = document.getElementById('fileViewer').getBoundingClientRect();
      const p = document.getElementById('voucherPeek').getBoundingClientRect();
      const x = Math.max(r.left, p.left) + 20, y = r.top + 20;
      const hit = document.elementFromPoint(x, y);
      return { over: r.right > p.left + 20, hit: !!hit && !!hit.closest('#fileViewer') };
    });
    check(onTop.over && onTop.hit, 'el visor tapa el panel: ' + JSON.stringify(onTop));
    await pdfDrawn(page);
    await h.bothThemes(page, 'descargas-panel-visor');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('fileViewer').open);
    check(await page.isVisible('#voucherPeek'), 'Escape cierra solo el visor');
    await page.click('#vpFiles [data-kind="XML"] .doc-view');
    await page.waitForFunction(() => document.getElementById('fileViewer').open && document.getElementById('fileViewerHtml').textContent.includes('EMISOR'));
    await page.click('#btnFileViewerClose');
    await page.waitForFunction(() => !document.getElementById('fileViewer').open);
    await page.keyboard.press('Escape');
    await page.waitForSelector('#voucherPeek', { state: 'hidden' });
    // A voucher without CDR at SUNAT shows why, and is found by its key.
    await page.evaluate(() => window.QuorvaneCorlix.openVoucherPeekByKey('RCE', '20555555068|01-F001-6'));
    check((await page.textContent('#vpFiles [data-kind="CDR"]')).includes('sin CDR'), 'error del CDR en el panel');
    await page.click('#voucherPeekBackdrop');
    await page.waitForSelector('#voucherPeek', { state: 'hidden' });
  });

  await step('archivo: "Ver en Archivador Digital" abre las compras del período; la búsqueda halla los comprobantes descargados', async () => {
    await page.click('#proposalBodyRce tr:nth-child(7) td:last-child button');
    await page.waitForSelector('#voucherPeek:not([hidden])');
    await page.click('#btnVoucherArchive');
    await page.waitForSelector('#viewArchivador.active');
    check(await page.isHidden('#voucherPeek'), 'el panel se cierra');
    await page.waitForFunction(() => / comprobante\(s\) encontrado\(s\) \(50 en pág\. 1\)$/.test(document.getElementById('arcListStatus').textContent));
    eq(JSON.stringify([await page.inputValue('#arcCompany'), await page.inputValue('#arcBook'), await page.inputValue('#arcPeriod')]),
      JSON.stringify([RUC + ' Comercial Andina SAC', 'Compras', PERIOD]), 'carpeta de la empresa, libro y período');
    eq(await page.textContent('#arcListStatus'), ROWS + ' comprobante(s) encontrado(s) (50 en pág. 1)', 'todos los comprobantes del período');
    await page.fill('#arcSearch', 'F001-7');
    await page.waitForFunction(() => /^\d+ comprobante\(s\) encontrado\(s\) \(\d+ en pág\. 1\)$/.test(document.getElementById('arcListStatus').textContent) &&
      document.querySelectorAll('#arcBody tr[data-key]').length > 0 && document.getElementById('arcSearch').value === 'F001-7' &&
      Array.from(document.querySelectorAll('#arcBody td:nth-child(3) b')).every((b) => b.textContent.startsWith('F001-7')));
    const found = (await page.locator('#arcBody td:nth-child(3) b').allTextContents()).sort();
    const want = xmlResults.filter((r) => ('F001-' + r.comprobante.numero).startsWith('F001-7')).map((r) => 'F001-' + r.comprobante.numero).sort();
    eq(found.join(','), want.join(','), 'los comprobantes hallados');
    await h.bothThemes(page, 'descargas-archivador');
    // The row's XML is the very file the register's cell opens.
    const cell = decodeURIComponent(await page.evaluate(() => {
      const tr = document.querySelectorAll('#proposalBodyRce tr')[6];
      return tr.cells[1].querySelector('.doc-view').dataset.viewPath;
    }));
    const before = previews.length;
    await page.locator('#arcBody tr', { has: page.locator('td:nth-child(3) b', { hasText: /^F001-7$/ }) }).locator('button', { hasText: '✓ XML' }).click();
    await page.waitForFunction(() => document.getElementById('fileViewer').open && document.getElementById('fileViewerHtml').textContent.includes('EMISOR'));
    eq(JSON.stringify(previews.slice(before)), JSON.stringify([cell]), 'el mismo XML');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('fileViewer').open);
    check(!(await page.textContent('#viewArchivador')).includes(srv.dir), 'la pantalla no muestra rutas del servidor');
  });

  await step('archivo: el ZIP del período trae lo descargado', async () => {
    await page.click('#arcTabPeriods');
    const card = page.locator('.arc-card[data-book="Compras"][data-period="' + PERIOD + '"]');
    await h.bothThemes(page, 'descargas-archivador-periodos');
    const dl = page.waitForEvent('download');
    await card.locator('button', { hasText: 'ZIP' }).click();
    const d = await dl;
    const entries = h.zipEntries(require('fs').readFileSync(await d.path()));
    const got = [...new Set(downloaded)].sort();
    eq(entries.slice().sort().join('\n'), got.join('\n'), 'entradas del ZIP');
    // Back to the register by the sidebar, its proposal still loaded.
    await page.click('#hubNav .sb-hub[data-hub="compras"]');
    await page.waitForSelector('#viewRce.active');
    await waitRows(page, ROWS);
  });

  await step('descargas: "Descarga Descripción" toma las filas buscadas y se puede cancelar', async () => {
    // Slow enough that the batch is still running when the cancel arrives,
    // even on a loaded machine.
    await fakes.command('docdelay 1500');
    await page.fill('#proposalSearchRce', 'proveedor 3');
    await page.click('#btnDescargaDescRce');
    await page.waitForFunction(() => document.getElementById('proposalDownloadDialog').open);
    const b = bodies[bodies.length - 1];
    // The rows found are as saved: they go by their identifiers in the draft.
    eq(b.comprobantes.length + ' ' + b.draft_rows.length, '0 ' + Math.floor((ROWS + 4) / 7), 'solo las filas buscadas');
    eq(b.concurrency, 8, 'hilos de descripciones');
    await page.click('#pdCancel');
    const closing = await expectAlert(page, 'Descarga detenida');
    // Documents the cancel stopped are counted apart, never as failures.
    // "de N" is the batch's size: the cancelled ones were never processed.
    const m = /^Descarga detenida: (\d+) exitosos, (\d+) fallidos y (\d+) cancelados de (\d+)$/.exec(closing);
    check(m, 'cierre del lote cancelado: ' + closing);
    const sent = b.comprobantes.length + b.draft_rows.length;
    eq(+m[4], sent, 'de cuántos');
    eq(+m[1] + +m[2] + +m[3], sent, 'exitosos, fallidos y cancelados suman el lote');
    const counts = await summary(page);
    check(counts.cancelado > 0 && counts.cancelado === +m[3], 'cancelados: ' + JSON.stringify(counts));
    eq(JSON.stringify([+m[2], counts.fallo_tecnico_recuperable]), JSON.stringify([0, 0]), 'sin fallos por la cancelación');
    await h.bothThemes(page, 'descargas-cancelada');
    await dismissAlert(page);
    await fakes.command('docdelay 0');
    // The documents the cancel left unfetched say so in Spanish.
    const tips = await page.evaluate(() => Array.from(document.querySelectorAll('#proposalBodyRce tr:not(.empty-row)'))
      .map((tr) => tr.cells[5].title).filter(Boolean));
    check(tips.includes('Descarga cancelada'), 'descripciones canceladas: ' + tips.slice(0, 3).join(' | '));
    check(tips.every((t) => !/context|HTTP|\{/.test(t)), 'textos para personas: ' + tips.filter((t) => /context|HTTP|\{/.test(t)).slice(0, 3).join(' | '));
    eq(await page.isDisabled('#btnDescargaXmlRce'), false, 'botones libres otra vez');
    eq(await page.evaluate(() => document.getElementById('sireSharedDownloads').offsetParent), null, 'el panel masivo sigue oculto');
  });

  await step('descargas: las respuestas de otra sesión de empresa se descartan y el lote sigue en el servidor', async () => {
    await fakes.command('docdelay 400');
    await page.fill('#proposalSearchRce', 'proveedor 5');
    await page.click('#btnDescargaDescRce');
    await page.waitForFunction(() => document.getElementById('proposalDownloadDialog').open);
    const version = await page.evaluate(() => window.QuorvaneApp.getContextVersion());
    await page.evaluate((v) => window.QuorvaneApp.setContextVersion(v + 1), version);
    await page.waitForFunction(() => !document.getElementById('proposalDownloadDialog').open);
    await page.evaluate((v) => window.QuorvaneApp.setContextVersion(v), version);
    eq(await page.evaluate(() => document.getElementById('alertDialog').open), false, 'sin cierre del lote ajeno');
    eq(await page.evaluate(() => window.QuorvaneApp.work.downloadRunning), false, 'la página queda libre');
    await page.waitForFunction(async () => {
      const r = await fetch('/api/download/status', { cache: 'no-store' });
      return (await r.json()).status.estado === 'completado';
    }, null, { polling: 200 });
    await fakes.command('docdelay 0');
    const desc = await page.evaluate(() => Array.from(document.querySelectorAll('#proposalBodyRce tr:not(.empty-row)')).map((tr) => tr.cells[5].textContent));
    check(desc.length > 0 && desc.every((t) => t === '—'), 'las descripciones del lote descartado no se dibujan: ' + desc.slice(0, 3).join(' | '));
    await page.fill('#proposalSearchRce', '');
  });

  await step('descargas: al volver a cargar el borrador los archivos existentes se marcan', async () => {
    await page.evaluate(() => window.QuorvaneRegisters.loadSIRELocalDraft('RCE', true));
    await waitRows(page, ROWS);
    await page.waitForFunction(() => document.querySelectorAll('#proposalBodyRce .doc-ok').length > 0);
    const missing = Math.floor(ROWS / 6);
    eq(countOf(await column(page, 3), 'ok'), ROWS, 'PDF existentes');
    const cdr = await column(page, 2);
    eq(countOf(cdr, 'ok'), ROWS - missing, 'CDR existentes');
    eq(cdr[5], 'none', 'sin CDR no hay archivo');
  });

  await step('descargas: la propuesta vuelta a leer mientras se prepara el lote se avisa y libera los botones', async () => {
    const before = bodies.length;
    // The draft is read again between the click and the batch: the list
    // made is no longer the table's.
    await page.evaluate(() => {
      const R = window.QuorvaneRegisters, save = R.saveSIRELocalDraft;
      R.saveSIRELocalDraft = (book) => { R.saveSIRELocalDraft = save; return save(book).then(() => R.loadSIRELocalDraft(book, true)); };
      document.getElementById('btnDescargaXmlRce').click();
    });
    await expectAlert(page, 'Propuesta Desactualizada');
    await dismissAlert(page);
    eq(bodies.length, before, 'lotes iniciados');
    await page.waitForFunction(() => !document.getElementById('btnDescargaXmlRce').disabled);
    await waitRows(page, ROWS);
  });

  await step('descargas: el panel masivo oculto descarga una lista de Excel siguiendo el lote por consulta', async () => {
    const file = workbook(path.join(srv.dir, 'lista.xlsx'), MASS_ROWS);
    await page.setInputFiles('#massExcelInput', file);
    await page.waitForFunction(() => !document.getElementById('massSummary').hidden && !document.getElementById('btnMassXML').disabled);
    const sum = await page.locator('#massSummary dd').allTextContents();
    eq(JSON.stringify([sum[0], sum[3]]), JSON.stringify(['CPE', String(MASS_ROWS)]), 'hoja y total');
    eq(await page.locator('#massList tr').count(), MASS_ROWS, 'comprobantes listados');
    // No event stream: the panel polls the status every 900 ms.
    const polls = [];
    page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/download/status') polls.push(Date.now()); });
    await page.evaluate(() => {
      window.EventSource = function () { const es = { close() {} }; setTimeout(() => es.onerror && es.onerror(new Event('error')), 0); return es; };
      document.getElementById('btnMassCDR').click();
    });
    await page.waitForFunction(() => document.getElementById('massMsg').textContent.startsWith('Lote completado'));
    eq(bodies[bodies.length - 1].comprobantes.length, MASS_ROWS - 1, 'la serie E no pide CDR');
    eq(bodies[bodies.length - 1].concurrency, 6, 'hilos por omisión');
    check(polls.length >= 1, 'consultas del estado');
    eq(await page.isDisabled('#btnMassCancel'), true, 'cancelar sin lote');
    await page.evaluate(() => document.getElementById('btnMassXML').click());
    await page.waitForFunction(() => document.getElementById('massMsg').textContent.startsWith('Lote completado') &&
      !document.getElementById('btnMassXML').disabled);
    eq(await page.locator('#massResults tr').count(), 300, 'los últimos 300 resultados');
    const first = await page.textContent('#massResults tr:first-child td:first-child');
    const results = (await h.api(page, '/api/download/status')).body.status.resultados;
    eq(first, '20555555017 F001-' + results[results.length - 1].comprobante.numero, 'el más reciente primero');
    eq(await page.locator('#massList tr:nth-child(2) .doc-view').count(), 2, '"Ver" del XML y del CDR descargados');
    check((await page.textContent('#massConsole')).length > 0, 'consola de eventos');
    eq(await page.evaluate(() => document.getElementById('sireSharedDownloads').offsetParent), null, 'el panel masivo sigue oculto');
  });

  await step('descargas: con la clave SOL rechazada por SUNAT el lote no la reenvía y su cierre dice cómo corregirla', async () => {
    const id = (await h.api(page, '/api/companies')).body.empresas[0].id;
    const saved = await page.evaluate(async (c) => (await fetch('/api/companies', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(c) })).status,
    { id, ruc: RUC, razon_social: 'Comercial Andina SAC', usuario_sol: 'MODDATOS', clave_sol: 'clave-rechazada', client_id: 'cid-1', client_secret: 'sec-1', regimen: 'RER' });
    eq(saved, 200, 'credenciales guardadas');
    // The CDRs SUNAT had none of are still to ask for; the rest are filed.
    await page.click('#btnDescargaCdrRce');
    const text = await expectAlert(page, 'Credenciales SOL rechazadas');
    const m = /^SUNAT rechazó el usuario SOL o la clave SOL de la empresa, así que (\d+) documentos no se pidieron: corríjalos con el botón «Corregir», junto al estado de la conexión, guárdelos y vuelva a iniciar la descarga\.$/.exec(text);
    check(m, 'cierre del lote: ' + text);
    const counts = await summary(page);
    eq(JSON.stringify([counts.credenciales_rechazadas, counts.fallo_tecnico_recuperable]), JSON.stringify([+(m && m[1]), 0]), 'categorías');
    check(counts.credenciales_rechazadas > 0 && counts.ya_existente > 0, 'rechazados y existentes: ' + JSON.stringify(counts));
    await h.bothThemes(page, 'descargas-credenciales-rechazadas');
    await dismissAlert(page);
    eq((await h.api(page, '/api/auth/status')).body.credentials_refused, true, 'estado del token');
  });

  eq(problems.join('\n'), '', 'consola sin errores');
}

h.run(roadFlow);
