// The file viewer, the archive screen and the dispatch-guide screen: vouchers
// filed in the downloads tree are listed by period and in pages, found by
// search, opened in the viewer (card, raw XML, PDF frame) and zipped by
// period; guides are searched in the fake GRE API and their XML is shown.
'use strict';

const fs = require('fs');
const path = require('path');
const h = require('./harness');

const { check, eq, startServer, openPage, openWithCompany, shot, bothThemes, zipEntries, step, alertShows, dismissAlert } = h;

const RUC = '20100066603';
const COMPANY = 'Archivo Andino S.A.C.';
const FOLDER = RUC + ' ARCHIVO ANDINO S.A.C.';
const ISSUER = '20555555501';
const FIXTURES = path.resolve(__dirname, '../../../shared/fixtures/sunat-xml');
const PURCHASES = 120;

const MINI_PDF = '%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n' +
  '3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 144]/Contents 4 0 R/Resources<</Font<</F1 5 0 R>>>>>>endobj\n' +
  '4 0 obj<</Length 44>>stream\nBT /F1 18 Tf 20 70 Td (Factura F001) Tj ET\nendstream endobj\n' +
  '5 0 obj<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n';

// Files a period folder as the downloads would: each voucher's XML, some
// PDFs and CDRs; the later number is the newer file.
function fileVouchers(dlRoot) {
  const invoice = fs.readFileSync(path.join(FIXTURES, '20505310072-01-F001-00019772.xml'));
  // SUNAT writes the receiver with its document type in front; the invoice
  // filed beside it names that party.
  const cdr = Buffer.from(fs.readFileSync(path.join(FIXTURES, 'R-20600995805-01-F001-1.xml'), 'utf8')
    .replace('<cbc:ID>20600995805</cbc:ID>', '<cbc:ID>6-20505310072</cbc:ID>'));
  const retention = fs.readFileSync(path.join(FIXTURES, '20000000001-20-R001-1.xml'));
  const company = path.join(dlRoot, 'APP DESCARGAS', 'CPE', FOLDER);
  const purchases = path.join(company, 'Compras', '202401');
  const sales = path.join(company, 'Ventas', '202402');
  fs.mkdirSync(purchases, { recursive: true });
  fs.mkdirSync(sales, { recursive: true });
  // Another company's folder never shows.
  fs.mkdirSync(path.join(dlRoot, 'APP DESCARGAS', 'CPE', '20999999999 OTRA SAC', 'Compras', '202401'), { recursive: true });
  fs.writeFileSync(path.join(dlRoot, 'APP DESCARGAS', 'CPE', '20999999999 OTRA SAC', 'Compras', '202401', ISSUER + '-01-F001-1.xml'), invoice);
  const base = Date.now() / 1000 - 100000;
  const names = [];
  const put = (dir, name, data, t) => {
    fs.writeFileSync(path.join(dir, name), data);
    fs.utimesSync(path.join(dir, name), t, t);
    if (dir === purchases) names.push(name);
  };
  for (let i = 1; i <= PURCHASES; i++) {
    const stem = ISSUER + '-01-F001-' + i;
    put(purchases, stem + '.xml', invoice, base + i * 10);
    if (i % 2 === 1) put(purchases, stem + '.pdf', MINI_PDF, base + i * 10);
    if (i % 3 === 0) put(purchases, 'R-' + stem + '.xml', cdr, base + i * 10);
  }
  put(purchases, ISSUER + '-01-E001-5.xml', invoice, base + 5000);
  put(purchases, ISSUER + '-20-R001-1.xml', retention, base + 5001);
  for (let i = 1; i <= 3; i++) put(sales, RUC + '-01-F002-' + i + '.xml', invoice, base + 6000 + i);
  return names;
}

const listStatus = (page) => page.textContent('#arcListStatus');
async function waitStatus(page, text) {
  await page.waitForFunction((t) => document.getElementById('arcListStatus').textContent === t, text);
}
function rowOf(page, serieNum) {
  return page.locator('#arcBody tr', { has: page.locator('td:nth-child(3) b', { hasText: new RegExp('^' + serieNum + '$') }) });
}

async function flow(browser, fakes) {
  const srv = await startServer(fakes, false, { env: { QUORVANE_SUNAT_API_URL: fakes.gre, QUORVANE_SUNAT_SIRE_URL: fakes.sire } });
  const { page, problems } = await openPage(browser);
  let purchases = [];

  await step('archivo: abre la empresa y archiva sus comprobantes', async () => {
    await openWithCompany(page, srv, { ruc: RUC, razon_social: COMPANY, usuario_sol: fakes.sol.user,
      clave_sol: fakes.sol.password, client_id: 'client-x', client_secret: 'secret-x' });
    purchases = fileVouchers(path.join(srv.dir, 'dl'));
  });

  await step('archivo: la nueva pestaña abre el Archivador Digital con sus tarjetas por período', async () => {
    await page.keyboard.press('Control+t');
    await page.waitForSelector('#viewCorlixNewTab.active');
    await page.fill('#newTabFilter', 'archivador');
    await page.click('.newtab-card');
    await page.waitForSelector('#viewArchivador.active');
    await page.waitForFunction(() => document.querySelectorAll('#arcPanePeriods .arc-card').length === 2);
    const cards = await page.locator('.arc-card-period').allTextContents();
    eq(cards.join(','), 'Feb-2024,Ene-2024', 'tarjetas, la más reciente primero');
    const total = purchases.length + 3;
    eq(await page.textContent('#arcKpiTotal'), String(total), 'total de archivos');
    eq(await page.textContent('#arcKpiCdr'), String(PURCHASES / 3), 'CDR');
    eq(await page.textContent('#arcKpiPdf'), String(PURCHASES / 2), 'PDF');
    const first = page.locator('.arc-card').nth(1);
    eq(await first.locator('.arc-book-badge').textContent(), 'Compras · RCE', 'libro de la tarjeta');
    check((await first.locator('.arc-card-total').textContent()).startsWith('Total: ' + purchases.length + ' archivos · '), 'total de la tarjeta');
    const companies = await page.locator('#arcCompany option').allTextContents();
    eq(companies.join('|'), RUC + ' - ARCHIVO ANDINO S.A.C. (' + total + ' docs)', 'solo la carpeta de la empresa activa');
    check(!(await page.textContent('#viewArchivador')).includes(srv.dir), 'la pantalla no muestra rutas del servidor');
    await bothThemes(page, 'archivador-periodos');
  });

  await step('archivo: comprobantes detallados en páginas de 50', async () => {
    await page.locator('.arc-card').nth(1).locator('button', { hasText: 'Ver Comprobantes' }).click();
    await waitStatus(page, (PURCHASES + 2) + ' comprobante(s) encontrado(s) (50 en pág. 1)');
    eq(await page.inputValue('#arcBook'), 'Compras', 'libro elegido');
    eq(await page.inputValue('#arcPeriod'), '202401', 'período elegido');
    eq(await page.textContent('#arcPageInfo'), 'Pág. 1 / 3', 'indicador');
    check(await page.isDisabled('#btnArcPrev'), 'Anterior desactivado en la primera');
    eq(await page.textContent('#arcBody tr:first-child td:nth-child(2)'), 'Retención', 'el más reciente primero');
    await page.click('#btnArcNext');
    await waitStatus(page, (PURCHASES + 2) + ' comprobante(s) encontrado(s) (50 en pág. 2)');
    eq(await page.textContent('#arcBody tr:first-child td:first-child'), '51', 'numeración continua');
    await page.click('#btnArcNext');
    await waitStatus(page, (PURCHASES + 2) + ' comprobante(s) encontrado(s) (22 en pág. 3)');
    check(await page.isDisabled('#btnArcNext'), 'Siguiente desactivado en la última');
    eq(await page.textContent('#arcPageInfo'), 'Pág. 3 / 3', 'última página');
  });

  await step('archivo: la búsqueda espera la pausa y encuentra por serie y correlativo', async () => {
    await page.fill('#arcSearch', 'F001-7');
    await waitStatus(page, '11 comprobante(s) encontrado(s) (11 en pág. 1)');
    eq(await page.textContent('#arcPageInfo'), 'Pág. 1 / 1', 'una página');
    const row = rowOf(page, 'F001-7');
    eq(await row.locator('td:nth-child(7)').textContent(), '✓ XML', 'XML presente');
    eq(await row.locator('td:nth-child(9)').textContent(), '✓ PDF', 'PDF presente');
    eq(await row.locator('td:nth-child(8)').textContent(), '—', 'sin CDR');
    eq(await row.locator('td:nth-child(5)').textContent(), 'Compras', 'libro');
    eq(await row.locator('td:nth-child(6)').textContent(), 'Ene-2024 (202401)', 'período');
    await page.fill('#arcSearch', 'e001');
    await waitStatus(page, '1 comprobante(s) encontrado(s) (1 en pág. 1)');
    const na = page.locator('#arcBody tr td:nth-child(8) .badge');
    eq(await na.textContent(), 'N/A', 'serie E sin CDR');
    eq(await na.getAttribute('title'), 'Comprobantes de serie E no tienen CDR', 'pista');
    await page.fill('#arcSearch', 'no-existe');
    await waitStatus(page, '0 comprobante(s) encontrado(s) (0 en pág. 1)');
    eq(await page.textContent('#arcBody'), 'No se encontraron comprobantes con los filtros seleccionados en este almacenamiento local.', 'sin filas');
    await page.fill('#arcSearch', 'F001-7');
    await waitStatus(page, '11 comprobante(s) encontrado(s) (11 en pág. 1)');
    await bothThemes(page, 'archivador-comprobantes');
  });

  await step('visor: un XML se ve como factura y como XML original re-indentado', async () => {
    await rowOf(page, 'F001-7').locator('button', { hasText: '✓ XML' }).click();
    await page.waitForSelector('#fileViewer[open]');
    await page.waitForFunction(() => document.getElementById('fileViewerTitle').textContent === 'Factura electrónica · F001-00019772');
    check(await page.isHidden('#fileViewerLoading'), 'la marca de carga se va');
    eq(await page.textContent('#fileViewerTabDoc'), 'Comprobante', 'primera pestaña');
    const card = await page.textContent('#fileViewerHtml');
    for (const t of ['EMISOR', 'FACTURA ELECTRÓNICA', 'Código SUNAT: 01', 'CLIENTE / ADQUIRIENTE', 'Importe total', 'S/']) {
      check(card.includes(t), 'la tarjeta muestra ' + t + ': ' + card.slice(0, 300));
    }
    await bothThemes(page, 'visor-factura');
    await page.click('#fileViewerTabRaw');
    check(await page.isVisible('#fileViewerText'), 'el texto original se ve');
    const raw = await page.textContent('#fileViewerText');
    const lines = raw.split('\n');
    check(lines.length > 20, 'una etiqueta por línea');
    check(/^<Invoice\b/.test(lines.find((l) => /<Invoice\b/.test(l)).trimEnd()), 'la raíz sin sangría');
    check(lines.some((l) => /^ {2}<cbc:UBLVersionID>2\.0<\/cbc:UBLVersionID>$/.test(l)), 'hijo a dos espacios con su texto: ' + lines.slice(0, 8).join(' / '));
    await shot(page, 'visor-xml-original');
    await page.click('#btnFileViewerClose');
    await page.waitForFunction(() => !document.getElementById('fileViewer').open &&
      document.getElementById('fileViewerTitle').textContent === 'Visor de Archivo');
  });

  await step('visor: CDR y retención con sus tarjetas', async () => {
    await page.fill('#arcSearch', 'F001-9');
    await waitStatus(page, '11 comprobante(s) encontrado(s) (11 en pág. 1)');
    await rowOf(page, 'F001-9').locator('button', { hasText: '✓ CDR' }).click();
    await page.waitForFunction(() => /^Visor CDR · /.test(document.getElementById('fileViewerTitle').textContent));
    eq(await page.textContent('#fileViewerTabDoc'), 'Constancia', 'pestaña de la constancia');
    const card = await page.textContent('#fileViewerHtml');
    check(card.includes('CONSTANCIA DE RECEPCIÓN'), 'tarjeta de constancia');
    check(/ACEPTADO|RECHAZADO|OBSERVADO|PROCESADO|SIN ESTADO/.test(card), 'estado de la respuesta');
    // The parties by name, the receiver's RUC without its type prefix.
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#fileViewerHtml .fv-party-name'))
      .map((n) => n.textContent).join('|') === 'SUNAT|MANGUIFAJAS INDUSTRIALES S.A.C.');
    const ids = await page.locator('#fileViewerHtml .fv-parties .fv-sub').allTextContents();
    eq(ids.join('|'), 'RUC / Doc.: 20131312955|RUC / Doc.: 20505310072', 'RUC sin el tipo de documento');
    await bothThemes(page, 'visor-cdr');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('fileViewer').open);
    await page.fill('#arcSearch', 'R001');
    await waitStatus(page, '1 comprobante(s) encontrado(s) (1 en pág. 1)');
    await page.click('#arcBody button:has-text("✓ XML")');
    await page.waitForFunction(() => document.getElementById('fileViewerTitle').textContent.startsWith('Comprobante de retención · '));
    check((await page.textContent('#fileViewerHtml')).includes('DOCUMENTOS RELACIONADOS'), 'tabla de documentos relacionados');
    await shot(page, 'visor-retencion-claro');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('fileViewer').open);
  });

  await step('visor: un PDF va al marco; la respuesta de un archivo anterior se descarta', async () => {
    await page.fill('#arcSearch', 'F001-7');
    await waitStatus(page, '11 comprobante(s) encontrado(s) (11 en pág. 1)');
    await rowOf(page, 'F001-7').locator('button', { hasText: '✓ PDF' }).click();
    // The title names the voucher the PDF shows.
    await page.waitForFunction((t) => document.getElementById('fileViewerTitle').textContent === t, 'PDF · Factura F001-7 · RUC ' + ISSUER);
    check(await page.isHidden('#fileViewerTabs'), 'sin pestañas para el PDF');
    const src = await page.getAttribute('#fileViewerFrame', 'src');
    check(src.startsWith('/api/files/view?path='), 'el marco pide el archivo: ' + src);
    const served = await page.evaluate(async (u) => { const r = await fetch(u); return r.status + ' ' + r.headers.get('Content-Type'); }, src);
    eq(served, '200 application/pdf', 'el PDF se sirve');
    await bothThemes(page, 'visor-pdf');
    // An XML asked for just before the PDF: its answer arrives late and is dropped.
    const late = page.waitForResponse((r) => r.url().includes('/api/files/xml-preview'));
    const xmlURL = await page.evaluate((src) => {
      const pdf = decodeURIComponent(src.split('path=')[1]);
      window.QuorvaneApp.openFilePreview(pdf.replace(/\.pdf$/, '.xml'), 'XML');
      window.QuorvaneApp.openFilePreview(pdf, 'PDF');
      return '/api/files/xml-preview?path=' + encodeURIComponent(pdf.replace(/\.pdf$/, '.xml'));
    }, src);
    await (await late).finished();
    // One more round trip: the late answer has been read by the page by then.
    await page.evaluate(async (u) => { await (await fetch(u)).text(); }, xmlURL);
    eq(await page.textContent('#fileViewerTitle'), 'PDF · Factura F001-7 · RUC ' + ISSUER, 'la vista previa tardía no reemplaza al PDF');
    check(await page.isHidden('#fileViewerHtml'), 'sin tarjeta');
    // A click on the backdrop closes it.
    await page.mouse.click(5, 5);
    // The dialog's close event empties the frame.
    await page.waitForFunction(() => !document.getElementById('fileViewer').open &&
      document.getElementById('fileViewerFrame').getAttribute('src') === 'about:blank');
  });

  await step('visor: el XML original de un comprobante Latin-1 se lee con sus tildes', async () => {
    // A voucher written in ISO-8859-1, filed beside the others.
    const text = fs.readFileSync(path.join(FIXTURES, '20505310072-01-F001-00019772.xml'), 'utf8')
      .replace('encoding="UTF-8"', 'encoding="ISO-8859-1"')
      .replace('<cbc:ID>F001-00019772</cbc:ID>', '<cbc:ID>F001-00019772</cbc:ID><cbc:Note>Peña Acuña: cañería</cbc:Note>');
    const file = path.join(srv.dir, 'dl', 'APP DESCARGAS', 'CPE', FOLDER, 'Ventas', '202402', RUC + '-01-F009-1.xml');
    fs.writeFileSync(file, Buffer.from(text, 'latin1'));
    const rawShown = async () => {
      await page.click('#fileViewerTabRaw');
      await page.waitForFunction(() => /Peña|\uFFFD|No se pudo/.test(document.getElementById('fileViewerText').textContent));
      return page.textContent('#fileViewerText');
    };
    // The preview has not answered yet: the tab reads the file as the server sends it.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route('**/api/files/xml-preview**', async (route) => { await held; await route.continue(); });
    await page.evaluate((f) => window.QuorvaneApp.openFilePreview(f, 'XML'), file);
    let raw = await rawShown();
    check(raw.includes('<cbc:Note>Peña Acuña: cañería</cbc:Note>'), 'tildes del archivo: ' + raw.slice(0, 400));
    check(!raw.includes('\uFFFD'), 'sin caracteres de reemplazo');
    check(raw.includes('encoding="UTF-8"') && !raw.includes('ISO-8859-1'), 'la declaración dice UTF-8: ' + raw.slice(0, 80));
    await shot(page, 'visor-xml-latin1');
    release();
    await page.waitForFunction(() => document.getElementById('fileViewerTitle').textContent === 'Factura electrónica · F001-00019772');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('fileViewer').open);
    await page.unroute('**/api/files/xml-preview**');
    // With the preview: its raw text says the same.
    await page.evaluate((f) => window.QuorvaneApp.openFilePreview(f, 'XML'), file);
    await page.waitForFunction(() => document.getElementById('fileViewerTitle').textContent === 'Factura electrónica · F001-00019772');
    raw = await rawShown();
    check(raw.includes('<cbc:Note>Peña Acuña: cañería</cbc:Note>'), 'tildes de la vista previa');
    check(raw.includes('encoding="UTF-8"') && !raw.includes('ISO-8859-1'), 'la vista previa declara UTF-8');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('fileViewer').open);
    fs.unlinkSync(file);
  });

  await step('archivo: ZIP del período con todas sus entradas', async () => {
    await page.click('#arcTabPeriods');
    const dl = page.waitForEvent('download');
    await page.locator('.arc-card').nth(1).locator('button', { hasText: 'ZIP' }).click();
    const d = await dl;
    eq(d.suggestedFilename(), 'Archivador_' + FOLDER + '_Compras_202401.zip', 'nombre del ZIP');
    const entries = zipEntries(fs.readFileSync(await d.path()));
    eq(entries.slice().sort().join('\n'), purchases.slice().sort().join('\n'), 'entradas del ZIP');
  });

  await step('archivo: abrir carpeta desde el navegador se rechaza con el aviso del servidor', async () => {
    await page.evaluate(() => document.body.classList.add('is-web-browser'));
    await page.locator('.arc-card').nth(1).locator('button', { hasText: 'Abrir carpeta' }).click();
    await alertShows(page, 'Error abriendo carpeta');
    check((await page.textContent('#alertText')).startsWith('Abrir carpeta en el administrador de archivos del sistema solo aplica en el aplicativo de escritorio.'), 'mensaje del servidor');
    await dismissAlert(page);
    await page.evaluate(() => document.body.classList.remove('is-web-browser'));
  });

  await step('archivo: Refrescar relee el archivador', async () => {
    fs.writeFileSync(path.join(srv.dir, 'dl', 'APP DESCARGAS', 'CPE', FOLDER, 'Ventas', '202402', RUC + '-01-F002-9.pdf'), MINI_PDF);
    await page.click('#btnArcRefresh');
    await h.waitToast(page, 'Archivador digital actualizado');
    eq(await page.textContent('#arcKpiTotal'), String(purchases.length + 4), 'el archivo nuevo cuenta');
  });

  await step('archivo: abierto desde otra pantalla con libro y período elegidos', async () => {
    await page.evaluate(() => window.QuorvaneApp.openArchiveFiltered('Ventas', '202402'));
    await waitStatus(page, '4 comprobante(s) encontrado(s) (4 en pág. 1)');
    eq(await page.inputValue('#arcBook'), 'Ventas', 'libro');
    eq(await page.inputValue('#arcPeriod'), '202402', 'período');
    check(await page.isVisible('#arcPaneVouchers'), 'pestaña de comprobantes');
  });

  await step('GRE: la nueva pestaña abre Guías GRE; lista las recibidas y muestra el XML de una', async () => {
    await page.keyboard.press('Control+t');
    await page.waitForSelector('#viewCorlixNewTab.active');
    await page.fill('#newTabFilter', 'GRE');
    await page.click('.newtab-card');
    await page.waitForSelector('#viewGre.active');
    check(!(await page.textContent('#viewGre')).includes('aún no está disponible'), 'sin aviso de módulo no disponible');
    await page.click('#btnGreBuscar');
    await page.waitForFunction(() => document.querySelectorAll('#greBody tr[data-codigo]').length === 2);
    eq(await page.textContent('#greSummary'), '2 guías', 'resumen');
    const codes = await page.locator('#greBody tr[data-codigo]').evaluateAll((rows) => rows.map((r) => r.dataset.codigo).sort());
    eq(codes.join(','), '20100000001-09-T001-41,20100000002-31-V002-7', 'guías recibidas');
    await bothThemes(page, 'gre-lista');
    await page.locator('#greBody tr[data-codigo="20100000001-09-T001-41"] button', { hasText: 'Ver XML' }).click();
    await page.waitForFunction(() => document.getElementById('fileViewer').open &&
      document.getElementById('fileViewerTitle').textContent === 'Guía de remisión · T001-41');
    check((await page.textContent('#fileViewerHtml')).includes('GRE REMITENTE'), 'tarjeta de la guía');
    await page.click('#fileViewerTabRaw');
    const raw = await page.textContent('#fileViewerText');
    check(raw.includes('\n  <cbc:Note>Traslado de mercadería · almacén</cbc:Note>'), 'XML re-indentado: ' + raw);
    await bothThemes(page, 'gre-xml');
    await page.click('#btnFileViewerClose');
    const dl = page.waitForEvent('download');
    await page.locator('#greBody tr[data-codigo="20100000001-09-T001-41"] button', { hasText: 'Guardar' }).click();
    const d = await dl;
    eq(d.suggestedFilename(), '20100000001-09-T001-41.xml', 'nombre del XML');
    check(fs.readFileSync(await d.path(), 'utf8').includes('<cbc:ID>T001-41</cbc:ID>'), 'XML guardado');
    await page.selectOption('#greModo', 'EMITIDAS');
    await page.click('#btnGreBuscar');
    await page.waitForFunction(() => document.querySelectorAll('#greBody tr[data-codigo]').length === 1);
    // A guide whose XML SUNAT does not give: the error is told.
    await page.click('#greBody button:has-text("Ver XML")');
    await alertShows(page, 'Error descargando XML GRE');
    eq(await page.textContent('#alertText'), "SUNAT no devolvió el campo 'xml' para esta guía", 'mensaje');
    await dismissAlert(page);
    // A search that fails leaves no list of other dates under the new ones.
    await page.fill('#greFechaInicio', '2020-01-01');
    await page.fill('#greFechaFin', '2020-01-10');
    await page.click('#btnGreBuscar');
    await alertShows(page, 'Error consultando guías GRE');
    check((await page.textContent('#alertText')).startsWith('2020-01-01..2020-01-10: SUNAT no está atendiendo'), 'motivo');
    await dismissAlert(page);
    eq(await page.locator('#greBody tr[data-codigo]').count(), 0, 'sin la lista anterior');
  });

  await step('sin avisos de consola', async () => {
    eq(problems.join('\n'), '', 'problemas de la página');
  });
}

h.run(flow);
