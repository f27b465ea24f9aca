#!/usr/bin/env node
// Browser test of the book screens: journal, inventory card, non-domiciled
// package and PLAME files.
'use strict';

const path = require('path');
const fs = require('fs');
const h = require('./harness');
const { check, eq, startServer, openPage, openWithCompany, shot, step, waitToast, alertShows, dismissAlert } = h;

async function post(page, url, body) {
  return page.evaluate(async (a) => {
    const r = await fetch(a.url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(a.body) });
    return { status: r.status, body: await r.json().catch(() => ({})) };
  }, { url, body });
}
async function open(page, view) {
  await page.evaluate((v) => window.QuorvaneModules.openModule(v), view);
  await page.waitForSelector('#' + view + '.active');
}
async function downloadOf(page, click) {
  const [d] = await Promise.all([page.waitForEvent('download'), click()]);
  return { name: d.suggestedFilename(), bytes: fs.readFileSync(await d.path()) };
}

async function booksFlow(browser, fakes) {
  const srv = await startServer(fakes, false);
  const { page, problems } = await openPage(browser);
  const ruc = fakes.sol.ruc;

  await step('libros: la empresa abierta llega a las cuatro pantallas', async () => {
    await openWithCompany(page, srv, { ruc: fakes.sol.ruc, razon_social: 'Libros Contables S.A.C.', usuario_sol: fakes.sol.user,
      clave_sol: fakes.sol.password, client_id: 'client-x', client_secret: 'secret-x' });
    await open(page, 'viewLibroDiario');
    eq(await page.textContent('#viewLibroDiario .module-title'), 'Libro Diario de Formato Simplificado (PLE 5.2 / 5.1)', 'título del diario');
  });

  await step('libros: el diario sin propuestas avisa; el resultado guardado se vuelve a dibujar', async () => {
    // A blank period is sent blank: the server takes the bound proposal's.
    const asked = page.waitForRequest('**/api/libro-diario/generate');
    await page.click('#btnLdSync');
    eq(JSON.parse((await asked).postData()).periodo, '', 'periodo en blanco');
    await waitToast(page, 'No se encontraron comprobantes en la propuesta SIRE activa; carga primero RCE o RVIE');
    eq(await page.textContent('#ldPill'), 'Balanceado: S/ 0.00', 'píldora vacía');
    await page.click('#btnLdExport');
    await waitToast(page, 'Primero genera el Libro Diario desde SIRE Activo');
    const docs = [{ libro: 'VENTAS', fecha_emision: '2024-03-15', tipo_cpe: '01', serie: 'F001', numero: '9', nombre_tercero: 'X', total: 100 },
      { libro: 'COMPRAS', fecha_emision: '2024-03-16', tipo_cpe: '01', serie: 'E001', numero: '4', base_imponible: 50, igv: 9, total: 59 }];
    const r = await post(page, '/api/libro-diario/generate', { periodo: '', formato: '5.2', documentos: docs });
    eq(r.status, 200, 'diario generado');
    await page.evaluate(() => window.dispatchEvent(new Event('quorvane:company-opened')));
    await page.waitForFunction(() => document.querySelectorAll('#ldTable tbody tr').length === 8);
    await open(page, 'viewLibroDiario');  // opening the company shows its home view
    eq(await page.textContent('#ldPill'), 'Partida Doble Cuadrada: Debe S/ 209.00 = Haber S/ 209.00', 'píldora cuadrada');
    const file = await downloadOf(page, () => page.click('#btnLdExport'));
    eq(file.name, r.body.nombre_archivo, 'nombre del PLE');
    eq(file.bytes.toString('utf8'), r.body.contenido, 'PLE igual al de la API');
    check(await page.locator('#ldRefused').isHidden(), 'nada omitido');
    eq(await page.locator('#ldCuentaVenta').count(), 0, 'sin un campo de cuenta de ventas que no se usa');
    await shot(page, 'libro-diario');

    // A US$ 4,000 sale without a usable rate stays out of the book and is
    // named beside the download; the one in soles is posted.
    const withDollars = [docs[1], { libro: 'VENTAS', fecha_emision: '2024-03-20', tipo_cpe: '01', serie: 'F001', numero: '10',
      moneda: 'USD', base_imponible: 3389.83, igv: 610.17, total: 4000 }];
    await page.route('**/api/libro-diario/generate', (route) => route.continue({
      postData: JSON.stringify({ periodo: '202403', formato: '5.2', documentos: withDollars }) }));
    await page.click('#btnLdSync');
    await waitToast(page, 'Libro Diario INCOMPLETO: 1 de 2 comprobantes registrados');
    await page.unroute('**/api/libro-diario/generate');
    await page.waitForSelector('#ldRefused:not([hidden])');
    eq(await page.textContent('#ldRefused strong'), 'El archivo contiene 1 de 2 comprobantes. Quedaron fuera:', 'resumen del diario');
    eq(JSON.stringify(await page.locator('#ldRefused li').allTextContents()),
      JSON.stringify(['Documento F001-10 en USD: sin tipo de cambio válido; no se registró']), 'comprobante omitido con su motivo');
    await shot(page, 'libro-diario-omitidos');
  });

  await step('libros: un resultado guardado que no se puede dibujar se dice y queda en la consola', async () => {
    const saved = '**/api/workspace/snapshots?*';
    await page.route(saved, (route) => route.fulfill({ contentType: 'application/json',
      body: JSON.stringify({ success: true, snapshots: [{ module_key: 'LIBRO_DIARIO', payload: { asientos: 5 } }] }) }));
    await page.evaluate(() => window.dispatchEvent(new Event('quorvane:company-opened')));
    await waitToast(page, 'No se pudo mostrar el resultado guardado del Libro Diario. Vuelve a generarlo desde su pantalla.');
    await page.unroute(saved);
    const logged = problems.findIndex((p) => p.startsWith('consola: No se pudo mostrar el resultado guardado LIBRO_DIARIO'));
    check(logged >= 0, 'el error llega a la consola');
    problems.splice(logged, 1);
  });

  await step('libros: el kárdex guardado se dibuja y exporta los libros del servidor', async () => {
    await open(page, 'viewKardex');
    eq(await page.textContent('#kxPill'), 'Stock: 0 unidades | Costo Promedio: S/ 0.00', 'píldora vacía');
    const movs = [{ fecha: '2024-03-01', tipo_operacion: 'COMPRA', codigo_producto: 'P1', descripcion: 'Tornillo', cantidad: 10, costo_unitario: 5 },
      { fecha: '2024-03-02', tipo_operacion: 'COMPRA', codigo_producto: 'P1', cantidad: 10, costo_unitario: 6 },
      { fecha: '2024-03-03', tipo_operacion: 'VENTA', codigo_producto: 'P1', cantidad: 15 }];
    const r = await post(page, '/api/kardex/calculate', { periodo: '', metodo: 'PEPS', docs: movs });
    eq(r.status, 200, 'kárdex calculado');
    await page.evaluate(() => window.dispatchEvent(new Event('quorvane:company-opened')));
    await page.waitForFunction(() => document.querySelectorAll('#kxTable tbody tr').length === 3);
    await open(page, 'viewKardex');
    eq(await page.textContent('#kxPill'), 'Stock Final: 5.00 NIU | Costo Promedio: S/ 6.00 | Valor Total Stock: S/ 30.00', 'píldora del producto');
    const file = await downloadOf(page, () => page.click('#btnKxExport'));
    check(/^LE_Kardex_Valorizado_13_1_\d{6}\.txt$/.test(file.name), 'nombre: ' + file.name);
    eq(file.bytes.toString('utf8'), r.body.contenido_ple_131, 'libro 13.1 igual al de la API');
    await shot(page, 'kardex');
  });

  await step('libros: no domiciliados arma la lista y descarga el ZIP de la API', async () => {
    await open(page, 'viewNoDomiciliados');
    await page.click('#btnNdExport');
    await waitToast(page, 'Agregue al menos un comprobante para exportar el Anexo 9');
    await page.click('#btnNdAdd');
    await waitToast(page, 'Complete fecha de emisión, número, razón social e importe válido');
    await page.fill('#ndPeriodo', '2024-03');
    await page.fill('#ndTipo', '91');
    await page.fill('#ndSerie', 'INV');
    await page.fill('#ndNumero', '77');
    await page.fill('#ndFecha', '2024-03-05');
    await page.fill('#ndRazon', 'CLOUD <INC>');
    await page.fill('#ndMoneda', 'eur');
    await page.fill('#ndTc', '4');
    await page.fill('#ndMonto', '100');
    await page.click('#btnNdAdd');
    await waitToast(page, 'Comprobante no domiciliado agregado');
    eq(await page.textContent('#ndSummary'), 'Total operaciones: 1 | Total Soles: S/ 400.00 | IGV Utilización (18%): S/ 72.00', 'resumen');
    check((await page.innerHTML('#ndTable tbody')).includes('CLOUD &lt;INC&gt;'), 'texto escapado');
    const items = [{ periodo: '202403', fecha_emision: '2024-03-05', tipo_cpe: '91', serie_cpe: 'INV', numero_cpe: '77', razon_social: 'CLOUD <INC>',
      pais_residencia: '9249', moneda: 'EUR', tipo_cambio: 4, valor_adquisicion: 100, importe_total: 100 }];
    const api = await post(page, '/api/sire/nodom/export', { periodo: '202403', tipo_cambio: 4, items });
    eq(api.status, 200, 'paquete de la API');
    const file = await downloadOf(page, () => page.click('#btnNdExport'));
    eq(file.name, api.body.nombre_zip, 'nombre del ZIP');
    eq(file.bytes.toString('base64'), api.body.zip_base64, 'ZIP igual al de la API');
    await waitToast(page, 'Paquete SIRE Anexo 9 generado: ' + api.body.nombre_zip);
    await shot(page, 'no-domiciliados');
  });

  await step('libros: no domiciliados muestra los soles y el IGV del Anexo 9, con separador de miles y fecha dd/mm/aaaa', async () => {
    // The shared table of hand figures, on the page's function.
    const table = JSON.parse(fs.readFileSync(path.resolve(__dirname, '../../src/nodomiciliados/testdata/utilizacion.json'), 'utf8')).cases;
    const got = await page.evaluate((cases) => cases.map((c) => {
      const u = window.QuorvaneBooks.utilizacion(c.amount, c.rate, c.currency);
      return [window.QuorvaneKit.centsPlain(u.soles), window.QuorvaneKit.centsPlain(u.igv)].join(' ');
    }), table);
    eq(JSON.stringify(got), JSON.stringify(table.map((c) => c.soles + ' ' + c.igv)), 'tabla compartida');

    // US$ 1,000.17 at 3.745: S/ 3,745.64 (3,745.63665), IGV 674.22 (not 674.21).
    await page.click('#btnNdClear');
    await page.fill('#ndPeriodo', '202511');
    await page.fill('#ndNumero', '1001');
    await page.fill('#ndFecha', '2025-11-10');
    await page.fill('#ndRazon', 'SOFTWARE LLC');
    await page.fill('#ndMoneda', 'USD');
    await page.fill('#ndTc', '3.745');
    await page.fill('#ndMonto', '1000.17');
    await page.click('#btnNdAdd');
    await waitToast(page, 'Comprobante no domiciliado agregado');
    const cells = await page.$$eval('#ndTable tbody tr td', (tds) => tds.map((td) => td.textContent));
    eq(JSON.stringify([cells[0], cells[5], cells[6], cells[7], cells[8]]), JSON.stringify(['10/11/2025', 'US$ 1,000.17', '3.745', 'S/ 3,745.64', 'S/ 674.22']), 'fila');
    eq(await page.textContent('#ndSummary'), 'Total operaciones: 1 | Total Soles: S/ 3,745.64 | IGV Utilización (18%): S/ 674.22', 'resumen');
    const answer = page.waitForResponse((r) => r.url().endsWith('/api/sire/nodom/export'));
    await downloadOf(page, () => page.click('#btnNdExport'));
    const line = (await (await answer).json()).contenido_txt.split('|');
    eq([line[3], line[7], line[14]].join(' '), '10/11/2025 3745.64 674.22', 'línea del Anexo 9');

    // 100,000 generated pairs: the page's function and the server's file.
    let seed = 20251110;
    const rnd = () => { seed = (seed + 0x6D2B79F5) | 0; let t = Math.imul(seed ^ (seed >>> 15), 1 | seed); t ^= t + Math.imul(t ^ (t >>> 7), 61 | t); return ((t ^ (t >>> 14)) >>> 0) / 4294967296; };
    const pairs = [];
    for (let i = 0; i < 100000; i++) {
      const cents = i % 2 ? 1 + Math.floor(rnd() * 100000) : 1 + Math.floor(rnd() * 1e11);
      const rate = i % 10 === 9 ? (2 + rnd() * 3).toFixed(6) : (2.5 + rnd() * 2).toFixed(3);
      pairs.push({ amount: cents / 100, rate: Number(rate), currency: i % 50 === 7 ? 'PEN' : 'USD' });
    }
    const pageSide = await page.evaluate((ps) => ps.map((p) => {
      const u = window.QuorvaneBooks.utilizacion(p.amount, p.rate, p.currency);
      return window.QuorvaneKit.centsPlain(u.soles) + ' ' + window.QuorvaneKit.centsPlain(u.igv);
    }), pairs);
    let differ = 0, first = '';
    for (let at = 0; at < pairs.length; at += 10000) {
      const items = pairs.slice(at, at + 10000).map((p, k) => ({ fecha_emision: '2025-11-10', numero_cpe: String(at + k + 1), razon_social: 'X',
        moneda: p.currency, tipo_cambio: p.rate, valor_adquisicion: p.amount }));
      const r = await post(page, '/api/sire/nodom/export', { periodo: '202511', items });
      eq(r.status, 200, 'lote ' + at);
      const lines = r.body.contenido_txt.split('\r\n').filter(Boolean);
      eq(lines.length, items.length, 'líneas del lote ' + at);
      lines.forEach((l, k) => {
        const f = l.split('|'), server = f[7] + ' ' + f[14];
        if (server !== pageSide[at + k]) { differ++; first = first || JSON.stringify(pairs[at + k]) + ': página ' + pageSide[at + k] + ', archivo ' + server; }
      });
    }
    eq(differ, 0, 'pares distintos entre la página y el archivo (' + first + ')');
  });

  await step('libros: PLAME consulta la instalación y pide la propuesta RCE', async () => {
    await open(page, 'viewPlame');
    eq(await page.textContent('#plStatus'), 'Verificando presencia de PDT PLAME en el sistema…', 'aviso inicial');
    await page.click('#btnPlameLaunch');
    await waitToast(page, 'Modo exportación directa activado');
    // This system cannot start the Windows program: the notice says so, not a C:\ folder.
    eq(await page.textContent('#plStatus'), 'Iniciar PDT PLAME requiere Windows; los archivos .4ta y .ps4 generados se descargan listos para importarlos en PDT PLAME.', 'aviso amarillo');
    await page.click('#btnPlGenerate');
    await waitToast(page, 'No se encontraron Recibos por Honorarios (tipo 02) en la propuesta RCE activa. Cargue primero Compras RCE del período.');
    await shot(page, 'plame');
  });

  await step('libros: PLAME declara en soles un recibo en dólares a su tipo de cambio y nombra el que no lo tiene', async () => {
    // US$ 1,000.00 at 3.750 is S/ 3,750.00 and its 8 % S/ 300.00; S/ 2,000.00
    // withhold 160.00; the dollar receipt without a rate stays out of both
    // files, named beside them. The withholding is where the register reader
    // puts it ("otros_conceptos"); "otros_tributos" it leaves at 0.
    const rhe = (numero, importe, retencion, moneda, tc) => ({ comp_pago: '02', ruc: '10412345678', razon_social: 'QUISPE MAMANI ANA',
      serie: 'E001', numero, fecha: '05/11/2025', importe_total: importe, otros_conceptos: retencion, otros_tributos: '0.00', moneda, tipo_cambio: tc });
    const was = await page.evaluate((rows) => {
      const regs = window.QuorvaneRegisters, saved = regs.getProposalItems;
      regs.getProposalItems = (book) => (book === 'RCE' ? rows : []);
      window.__qvSavedItems = saved;
      return true;
    }, [rhe('12', '1,000.00', '80.00', 'USD', '3.750'), rhe('13', '2000.00', '160.00', 'PEN', ''), rhe('14', '500.00', '40.00', 'USD', '')]);
    check(was, 'filas RCE de prueba');
    await page.fill('#plPeriodo', '202511');
    const sent = page.waitForRequest((r) => r.url().endsWith('/api/plame/generate'));
    const file = await downloadOf(page, () => page.click('#btnPlGenerate'));
    await waitToast(page, 'Archivos PLAME INCOMPLETOS: 2 de 3 recibos declarados');
    const api = await post(page, '/api/plame/generate', JSON.parse((await sent).postData()));
    eq(api.status, 200, 'PLAME de la API');
    const lines = '06|10412345678|R|E001|12|3750.00|05/11/2025|05/11/2025|1|||\r\n' +
      '06|10412345678|R|E001|13|2000.00|05/11/2025|05/11/2025|1|||\r\n';
    eq(api.body.contenido_4ta, lines, '.4ta en soles');
    eq(file.name, '0601202511' + ruc + '.4ta', 'nombre del .4ta');
    eq(file.bytes.toString('utf8'), lines, 'descarga igual a la API');
    eq(api.body.total_bruto, 5750, 'total bruto');
    eq(api.body.total_retenido, 460, 'total retenido');
    const table = await page.$$eval('#plTable tbody tr', (trs) => trs.map((tr) => Array.from(tr.cells).map((c) => c.textContent)));
    eq(JSON.stringify(table), JSON.stringify([
      ['10412345678', 'QUISPE MAMANI ANA', 'E001-12', '05/11/2025', '05/11/2025', 'S/ 3750.00', 'S/ 300.00'],
      ['10412345678', 'QUISPE MAMANI ANA', 'E001-13', '05/11/2025', '05/11/2025', 'S/ 2000.00', 'S/ 160.00']]), 'recibos declarados en soles');
    await page.waitForSelector('#plRefused:not([hidden])');
    eq(await page.textContent('#plRefused strong'), 'El archivo contiene 2 de 3 recibos. Quedaron fuera:', 'resumen de PLAME');
    eq(JSON.stringify(await page.locator('#plRefused li').allTextContents()),
      JSON.stringify(['Recibo E001-14 de 10412345678 en USD: sin tipo de cambio válido; no se declaró']), 'recibo omitido con su motivo');
    await shot(page, 'plame-dolares');
    await page.evaluate(() => { window.QuorvaneRegisters.getProposalItems = window.__qvSavedItems; });
  });

  await step('libros: PLAME toma los recibos de la pantalla RxH con su retención; ganan sobre el registro', async () => {
    // SUNAT's listing on the fee-receipt screen: E001-45 2,345.67 withheld
    // 187.65 (8 %: 187.65); E001-46 1,200.00 without withholding; E001-7
    // US$ 400.00 at the register's 3.750 = S/ 1,500.00, 8 % 120.00; E001-8
    // annulled, not declared. The register's copy of E001-46 says 96.00
    // withheld: the listing wins. E001-50 is only in the register.
    await open(page, 'viewRxh');
    await page.click('#btnRxhImportToggle');
    await page.click('#rxhTabArchivo');
    await page.setInputFiles('#rxhFile', path.resolve(__dirname, '../../src/rxh/testdata/sunat_listado_rxh_estados.txt'));
    await page.click('#btnRxhCargar');
    await alertShows(page, 'Listado RxH cargado');
    await dismissAlert(page);
    const reg = (ruc, numero, importe, retencion, moneda, tc) => ({ comp_pago: '02', ruc, razon_social: 'REGISTRO ' + numero,
      serie: 'E001', numero, fecha: '05/12/2025', importe_total: importe, otros_conceptos: retencion, otros_tributos: '0.00', moneda, tipo_cambio: tc });
    await page.evaluate((rows) => {
      const regs = window.QuorvaneRegisters;
      window.__qvSavedItems = regs.getProposalItems;
      regs.getProposalItems = (book) => (book === 'RCE' ? rows : []);
    }, [reg('10778899001', '7', '400.00', '32.00', 'USD', '3.750'), reg('10445566778', '46', '1200.00', '96.00', 'PEN', ''),
      reg('10412345678', '50', '2000.00', '160.00', 'PEN', '')]);
    await open(page, 'viewPlame');
    await page.fill('#plPeriodo', '202512');
    const sent = page.waitForRequest((r) => r.url().endsWith('/api/plame/generate'));
    const file = await downloadOf(page, () => page.click('#btnPlGenerate'));
    await waitToast(page, 'Archivos PLAME (0601202512' + ruc + '.4ta y 0601202512' + ruc + '.ps4) generados');
    const lines = '06|10412345678|R|E001|45|2345.67|03/12/2025|03/12/2025|1|||\r\n' +
      '06|10445566778|R|E001|46|1200.00|10/12/2025|10/12/2025|0|||\r\n' +
      '06|10778899001|R|E001|7|1500.00|15/12/2025|15/12/2025|1|||\r\n' +
      '06|10412345678|R|E001|50|2000.00|05/12/2025|05/12/2025|1|||\r\n';
    eq(file.bytes.toString('utf8'), lines, '.4ta con la retención del listado');
    const api = await post(page, '/api/plame/generate', JSON.parse((await sent).postData()));
    eq(api.body.contenido_4ta, lines, 'la API da el mismo .4ta');
    eq(api.body.total_retenido, 467.65, 'total retenido');
    const table = await page.$$eval('#plTable tbody tr', (trs) => trs.map((tr) => [tr.cells[2].textContent, tr.cells[5].textContent, tr.cells[6].textContent]));
    eq(JSON.stringify(table), JSON.stringify([['E001-45', 'S/ 2345.67', 'S/ 187.65'], ['E001-46', 'S/ 1200.00', 'S/ 0.00'],
      ['E001-7', 'S/ 1500.00', 'S/ 120.00'], ['E001-50', 'S/ 2000.00', 'S/ 160.00']]), 'tabla con la retención');
    await page.evaluate(() => { window.QuorvaneRegisters.getProposalItems = window.__qvSavedItems; });
  });

  eq(problems.join('\n'), '', 'la página no registró errores');
}

h.run(booksFlow);
