#!/usr/bin/env node
// Browser test of the calculator screens: tax calculator, detractions,
// beneficial owners and fuel.
'use strict';

const fs = require('fs');
const path = require('path');
const h = require('./harness');
const { check, eq, startServer, openPage, openWithCompany, shot, step, waitToast, toastText, api } = h;

const RUC = '20123456789';

async function postJSON(page, url, body) {
  return page.evaluate(async (a) => {
    const r = await fetch(a.url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: a.body });
    return { status: r.status, body: await r.json().catch(() => ({})) };
  }, { url, body: typeof body === 'string' ? body : JSON.stringify(body) });
}

async function openView(page, view) {
  await page.evaluate((v) => window.QuorvaneModules.openModule(v), view);
  await page.waitForSelector('#' + view + '.active');
}

// The downloaded file and the API's answer to the very request the page sent.
async function downloadMatchesApi(page, srv, button, url) {
  const [request, download] = await Promise.all([
    page.waitForRequest((r) => r.url().endsWith(url) && r.method() === 'POST'),
    page.waitForEvent('download'),
    page.click(button),
  ]);
  const file = path.join(srv.dir, download.suggestedFilename());
  await download.saveAs(file);
  const again = await postJSON(page, url, request.postData());
  eq(again.status, 200, 'respuesta de ' + url);
  eq(download.suggestedFilename(), again.body.nombre_archivo, 'nombre de la descarga');
  check(fs.readFileSync(file).equals(Buffer.from(again.body.contenido, 'utf8')), 'la descarga difiere del contenido de la API');
  return again.body;
}

async function calcFlow(browser, fakes) {
  const srv = await startServer(fakes, false);
  const { page, problems, context } = await openPage(browser);

  await step('calculadoras: la empresa abierta', async () => {
    await openWithCompany(page, srv, { ruc: RUC, razon_social: 'Transportes Andinos S.A.C.' });
  });

  await step('calculadora: tributo con TIM y multa con gradualidad de la tabla', async () => {
    await openView(page, 'viewTaxCalc');
    await page.fill('#tcMonto', '0');
    await page.click('#btnTcLiquidar');
    await waitToast(page, 'Ingrese un monto insoluto o multa base mayor a cero');

    await page.fill('#tcMonto', '1000');
    await page.selectOption('#tcTributo', 'IGV');
    await page.fill('#tcVencimiento', '2025-01-15');
    await page.fill('#tcPago', '2025-02-14');
    await page.click('#btnTcLiquidar');
    await waitToast(page, 'Liquidación tributaria completada');
    eq(await page.textContent('#tcTasa'), 'TIM — Tasa de Interés Moratorio (Art. 33 C.T.)', 'tasa aplicable');
    eq(await page.textContent('#tcDias'), '30 días', 'días de mora');
    eq(await page.textContent('#tcInteres'), '+ S/ 9.00', 'interés');
    eq(await page.textContent('#tcTotal'), 'S/ ' + await page.evaluate(() => (1009).toLocaleString()), 'total');

    // A debt in dollars earns the foreign-currency TIM: US$ 1,000.00 from
    // 16/01/2005 to 14/02/2005, 30 days at 0.75 % a month = 7.50.
    await page.selectOption('#tcMoneda', 'USD');
    eq(await page.textContent('label[for="tcMonto"]'), 'Monto Insoluto (Dólares)', 'monto en dólares');
    await page.fill('#tcVencimiento', '2005-01-15');
    await page.fill('#tcPago', '2005-02-14');
    const dollarSent = page.waitForRequest((r) => r.url().endsWith('/api/taxcalc/calculate'));
    // The soles result's toast may still be up: wait for the new result
    // to be drawn rather than for a toast that was already there.
    await page.evaluate(() => { document.getElementById('tcBase').textContent = ''; });
    await page.click('#btnTcLiquidar');
    await page.waitForFunction(() => document.getElementById('tcBase').textContent !== '');
    eq(JSON.parse((await dollarSent).postData()).moneda, 'USD', 'la página envía la moneda');
    eq(await page.textContent('#tcDias'), '30 días', 'días de mora en dólares');
    eq(await page.textContent('#tcBase'), 'US$ 1,000.00', 'base en dólares, con separador de miles');
    eq(await page.textContent('#tcInteres'), '+ US$ 7.50', 'TIM en moneda extranjera');
    eq(await page.textContent('#tcTotal'), 'US$ 1,007.50', 'total en dólares al céntimo');
    // A fine is in soles: choosing one takes the choice back to soles.
    await page.selectOption('#tcTributo', 'MULTA_178');
    eq(await page.inputValue('#tcMoneda'), 'PEN', 'multa en soles');
    check(await page.isDisabled('#tcMoneda'), 'sin elección de moneda para multas');
    await page.selectOption('#tcTributo', 'IGV');
    check(!(await page.isDisabled('#tcMoneda')), 'tributo con elección de moneda');
    eq(await page.textContent('label[for="tcMonto"]'), 'Monto Insoluto (Soles)', 'monto en soles');

    // Both dates are asked for before any request (a date field holding an
    // impossible day reads empty); none is taken as today.
    let withoutDate = 0;
    const countCalc = (r) => { if (r.url().endsWith('/api/taxcalc/calculate')) withoutDate++; };
    page.on('request', countCalc);
    await page.fill('#tcVencimiento', '');
    await page.click('#btnTcLiquidar');
    await waitToast(page, 'Ingrese la fecha de vencimiento');
    await page.fill('#tcVencimiento', '2025-01-15');
    await page.fill('#tcPago', '');
    await page.click('#btnTcLiquidar');
    await waitToast(page, 'Ingrese la fecha de pago estimada');
    page.off('request', countCalc);
    eq(withoutDate, 0, 'sin liquidar con una fecha vacía');
    eq(await page.textContent('#tcDias'), '30 días', 'el resultado anterior no cambia');
    await page.fill('#tcPago', '2025-02-14');

    eq(await page.textContent('#tcTablaInfo'), 'Tabla I (Régimen General y RMT) — Régimen MYPE Tributario (RMT) de la empresa activa', 'tabla de la empresa');
    check(await page.locator('#tcTabla').isHidden(), 'con empresa activa no se elige la tabla');

    // Every reduction option of each fine: the label's percent is the one
    // applied. Due and paid on 15/01/2025: no interest; UIT 2025 = 5,350.
    // 176.1, Table I: 1 UIT = 5,350.00. 178.1: 50 % of 10,000 omitted = 5,000.00.
    // Rows the catalogue does not word read as the reference to look up.
    const NA13A = (n) => 'Art. 13-A de la R.S. 063-2007/SUNAT, art. 178 num. 1 del Código Tributario, supuesto ' + n;
    const NA07 = (n) => 'R.S. 000007-2025/SUNAT (ingresos hasta 19 UIT), art. 176 num. 1 del Código Tributario, supuesto ' + n;
    const fines = [
      { code: 'MULTA_176', amount: '1', base: 'S/ 5,350.00', options: [
        ['Subsanación voluntaria SIN pago de la multa (80 %)', '- S/ 4,280.00 (80%)', 1070],
        ['Subsanación voluntaria CON pago de la multa (90 %)', '- S/ 4,815.00 (90%)', 535],
        ['Subsanación inducida SIN pago de la multa (50 %)', '- S/ 2,675.00 (50%)', 2675],
        ['Subsanación inducida CON pago de la multa (60 %)', '- S/ 3,210.00 (60%)', 2140],
        [NA07(1) + ' (100 %)', '- S/ 5,350.00 (100%)', 0],
        [NA07(2) + ' (99 %)', '- S/ 5,296.50 (99%)', 54],
        [NA07(3) + ' (98 %)', '- S/ 5,243.00 (98%)', 107],
        [NA07(4) + ' (97 %)', '- S/ 5,189.50 (97%)', 161],
        [NA07(5) + ' (96 %)', '- S/ 5,136.00 (96%)', 214],
        ['Sin rebaja (0 %)', '- S/ 0.00 (0%)', 5350],
      ] },
      { code: 'MULTA_178', amount: '10000', base: 'S/ 5,000.00', options: [
        [NA13A(1) + ' (95 %)', '- S/ 4,750.00 (95%)', 250],
        [NA13A(2) + ' (95 %)', '- S/ 4,750.00 (95%)', 250],
        [NA13A(3) + ' (85 %)', '- S/ 4,250.00 (85%)', 750],
        [NA13A(4) + ' (70 %)', '- S/ 3,500.00 (70%)', 1500],
        [NA13A(5) + ' (60 %)', '- S/ 3,000.00 (60%)', 2000],
        [NA13A(6) + ' (40 %)', '- S/ 2,000.00 (40%)', 3000],
        [NA13A(7) + ' (0 %)', '- S/ 0.00 (0%)', 5000],
        ['Sin rebaja (0 %)', '- S/ 0.00 (0%)', 5000],
      ] },
    ];
    await page.fill('#tcVencimiento', '2025-01-15');
    await page.fill('#tcPago', '2025-01-15');
    for (const fine of fines) {
      await page.selectOption('#tcTributo', fine.code);
      await page.fill('#tcMonto', fine.amount);
      await page.waitForFunction((n) => document.querySelectorAll('#tcGradualidad option').length === n, fine.options.length);
      const options = await page.$$eval('#tcGradualidad option', (os) => os.map((o) => ({ value: o.value, label: o.textContent })));
      eq(JSON.stringify(options.map((o) => o.label)), JSON.stringify(fine.options.map((o) => o[0])), 'opciones de ' + fine.code);
      for (let i = 0; i < options.length; i++) {
        const [label, rebaja, total] = fine.options[i];
        await page.selectOption('#tcGradualidad', options[i].value);
        await page.evaluate(() => { document.getElementById('tcRebaja').textContent = ''; });
        await page.click('#btnTcLiquidar');
        await page.waitForFunction(() => document.getElementById('tcRebaja').textContent !== '');
        eq(await page.textContent('#tcRebaja'), rebaja, fine.code + ' «' + label + '»');
        eq(label.match(/\((\d+) %\)$/)[1], rebaja.match(/\((\d+)%\)$/)[1], 'porcentaje rotulado y aplicado');
        eq(await page.textContent('#tcBase'), fine.base, fine.code + ' multa de la tabla');
        eq(await page.textContent('#tcTotal'), 'S/ ' + await page.evaluate((t) => t.toLocaleString(), total), fine.code + ' total');
      }
    }
    eq(await page.textContent('#tcTablaUsada'), 'Tabla I del Código Tributario', 'tabla aplicada');
    eq(await page.textContent('#tcInteresLabel'), 'Interés Legal (TILE):', 'etiqueta del interés');
    eq(await page.locator('#tcNotas li').first().textContent(), 'UIT aplicable 2025: S/ 5350.00 (D.S. 260-2024-EF)', 'notas visibles');

    // A payment month the TILE table lacks: the page asks for the SBS rate
    // of that month and liquidates with it. One UIT of 2023 (4,950) from
    // 19/09/2023 to 18/09/2024, 366 days at 2.61 %:
    // 4950 × (1.0261^(366/360) − 1) = 131.38; total 5,081.38.
    check(await page.locator('#tcTileAsk').isHidden(), 'sin pedir TILE mientras la tabla la tiene');
    await page.selectOption('#tcTributo', 'MULTA_176');
    await page.waitForFunction(() => document.querySelectorAll('#tcGradualidad option').length === 10);
    await page.selectOption('#tcGradualidad', 'SIN_REBAJA');
    await page.fill('#tcMonto', '1');
    await page.fill('#tcVencimiento', '2023-09-18');
    await page.fill('#tcPago', '2024-09-18');
    await page.click('#btnTcLiquidar');
    await waitToast(page, 'La tabla no tiene la TILE de 09/2024: ingrese la tasa publicada por la SBS para ese mes (% efectiva anual)');
    await page.waitForSelector('#tcTileAsk:not([hidden])');
    eq(await page.textContent('#tcTileLabel'), 'TILE de Setiembre 2024 (% efectiva anual, publicada por la SBS)', 'mes pedido');
    check(await page.locator('#tcResult').isHidden() && await page.locator('#tcNotas').isHidden(), 'sin resultado con una tasa de otro mes');
    await shot(page, 'calculadora-tile-pedida');
    await page.fill('#tcTile', '2.61');
    await page.evaluate(() => { document.getElementById('tcInteres').textContent = ''; });
    await page.click('#btnTcLiquidar');
    await page.waitForFunction(() => document.getElementById('tcInteres').textContent !== '');
    eq(await page.textContent('#tcBase'), 'S/ 4,950.00', 'una UIT de 2023');
    eq(await page.textContent('#tcDias'), '366 días', 'días');
    eq(await page.textContent('#tcInteres'), '+ S/ 131.38', 'interés con la TILE ingresada');
    eq(await page.textContent('#tcTotal'), 'S/ ' + await page.evaluate(() => (5081).toLocaleString()), 'total');
    check((await page.textContent('#tcNotas')).includes('TILE de 09/2024 ingresada por el usuario (SBS): 2.6100% efectiva anual'), 'nota de la tasa');
    await shot(page, 'calculadora-tile-ingresada');
    await page.fill('#tcVencimiento', '2025-01-15');
    await page.fill('#tcPago', '2025-01-15');

    await page.fill('#tcMonto', '1000000000000');
    await page.click('#btnTcLiquidar');
    await waitToast(page, 'El monto supera el máximo admitido (S/ 999,999,999,999.99)');
    await page.fill('#tcMonto', '1000000000000000000000');
    await page.click('#btnTcLiquidar');
    await waitToast(page, 'Monto insoluto: el importe "1000000000000000000000" está fuera de rango');

    // An infraction the catalogue marks not in force is confirmed first.
    await page.fill('#tcMonto', '1');
    let asked = '';
    let calls = 0;
    await page.route('**/api/taxcalc/calculate', async (route) => {
      calls++;
      const sent = JSON.parse(route.request().postData());
      if (!sent.confirmar_no_vigente) {
        return route.fulfill({ status: 409, contentType: 'application/json',
          body: JSON.stringify({ success: false, error: 'La infracción 176.3 figura como no vigente en la Tabla I', requiere_confirmacion: true }) });
      }
      return route.continue();
    });
    page.once('dialog', (d) => { asked = d.message(); d.accept(); });
    await page.evaluate(() => { document.getElementById('tcRebaja').textContent = ''; });
    await page.click('#btnTcLiquidar');
    await page.waitForFunction(() => document.getElementById('tcRebaja').textContent !== '');
    await page.unroute('**/api/taxcalc/calculate');
    eq(calls, 2, 'liquidada tras confirmar');
    check(asked.startsWith('La infracción 176.3 figura como no vigente en la Tabla I'), 'confirmación: ' + asked);

    // The company's regime picks the table on the server: RER is Table II.
    const id = await page.evaluate(() => window.QuorvaneApp.getActiveCompany().id);
    const rer = await postJSON(page, '/api/companies', { id: id, ruc: RUC, razon_social: 'Transportes Andinos S.A.C.', regimen: 'RER' });
    eq(rer.status, 200, 'régimen RER guardado');
    await page.selectOption('#tcTributo', 'MULTA_176');
    await page.waitForFunction(() => document.querySelectorAll('#tcGradualidad option').length === 10);
    await page.selectOption('#tcGradualidad', 'SIN_REBAJA');
    await page.evaluate(() => { document.getElementById('tcRebaja').textContent = ''; });
    await page.click('#btnTcLiquidar');
    await page.waitForFunction(() => document.getElementById('tcRebaja').textContent !== '');
    eq(await page.textContent('#tcBase'), 'S/ 2,675.00', 'RER: 0.5 UIT de la Tabla II');
    eq(await page.textContent('#tcTablaUsada'), 'Tabla II del Código Tributario', 'tabla del RER');
    await shot(page, 'calculadora-tributaria');
  });

  await step('calculadora: fechas por omisión en hora de Perú', async () => {
    const late = await context.newPage();
    await late.clock.setFixedTime(new Date('2027-01-01T03:30:00Z')); // 22:30 of 31/12/2026 in Lima
    await late.goto(srv.base + '/');
    await late.waitForFunction(() => document.getElementById('tcPago').value !== '');
    eq(await late.inputValue('#tcPago'), '2026-12-31', 'fecha de pago: hoy en Lima');
    eq(await late.inputValue('#tcVencimiento'), '2026-11-15', 'vencimiento: el 15 del mes anterior');
    await late.close();
  });

  await step('detracciones: catálogo, lote desde RCE y archivo del Banco de la Nación', async () => {
    await openView(page, 'viewDetracciones');
    eq(await page.textContent('#detBody'), 'Sin facturas en el lote.', 'lote vacío');
    page.once('dialog', (d) => d.accept());
    const catalogue = page.waitForEvent('dialog');
    await page.click('#btnDetCatalogo');
    const alertText = (await catalogue).message();
    check(alertText.startsWith('Catálogo Oficial SPOT SUNAT (39 códigos activos):\n• [001] AZÚCAR Y MELAZA DE CAÑA: 10% (Mín. S/ 0)'), 'catálogo: ' + alertText);
    check(alertText.endsWith('\n...'), 'catálogo termina en ...');

    await page.click('#btnDetGenerarLote');
    await waitToast(page, 'Cargue primero las facturas desde RCE en el lote');
    await page.click('#btnDetCargarRce');
    await waitToast(page, 'No se encontraron comprobantes sujetos a detracción en la propuesta RCE activa');

    // The evaluation's answer over a recorded proposal (the server's own
    // evaluation is tested against the fake SIRE end to end).
    await page.route('**/api/detracciones/evaluate', (route) => route.fulfill({
      status: 200, contentType: 'application/json',
      body: JSON.stringify({ success: true, total: 2, lineas: [
        { tipo_doc_adquiriente: '6', doc_adquiriente: '20777777771', nombre_adquiriente: 'DISTRIBUIDORA <A&B> SA', cuenta_bn: '00000000000',
          monto: 142, codigo_bien: '022', periodo: '202501', tipo_cpe: '01', serie_cpe: 'F001', numero_cpe: '00000002', importe_factura: 1180.59, tasa: 12 },
        { tipo_doc_adquiriente: '6', doc_adquiriente: '20555555551', nombre_adquiriente: 'PROVEEDOR SAC', cuenta_bn: '00000000000',
          monto: 96, codigo_bien: '022', periodo: '202501', tipo_cpe: '01', serie_cpe: 'F001', numero_cpe: '9' },
      ] }),
    }));
    await page.click('#btnDetCargarRce');
    await waitToast(page, '2 comprobantes sujetos a detracción listos en el lote');
    await page.unroute('**/api/detracciones/evaluate');
    const cells = await page.locator('#detBody tr').first().locator('td').allTextContents();
    eq(JSON.stringify(cells), JSON.stringify(['DISTRIBUIDORA <A&B> SA20777777771', '01-F001-00000002', 'Código 022', '', 'S/ 1180.59', '12%', 'S/ 142.00']), 'fila del lote');
    eq(await page.locator('#detBody tr').nth(1).locator('td').nth(4).textContent(), 'S/ 960.00', 'importe ausente: diez veces la detracción');
    const accounts = page.locator('#detBody tr td:nth-child(4) input');
    eq(await accounts.first().inputValue(), '00000000000', 'cuenta por completar');
    await page.fill('#detLote', '');
    // The zeros the evaluation puts in place of the account are refused,
    // naming the supplier, until the accounts are typed in.
    await page.click('#btnDetGenerarLote');
    await waitToast(page, 'Lote inválido: Línea 1: Falta la cuenta del Banco de la Nación del proveedor 20777777771 (DISTRIBUIDORA <A&B> SA); ' +
      'Línea 2: Falta la cuenta del Banco de la Nación del proveedor 20555555551 (PROVEEDOR SAC)');
    await accounts.nth(0).fill('00-123-456789');
    await accounts.nth(1).fill('00987654321');
    const batch = await downloadMatchesApi(page, srv, '#btnDetGenerarLote', '/api/detracciones/batch');
    eq(batch.nombre_archivo, 'D' + RUC + '260001.txt', 'lote por omisión de la página');
    await waitToast(page, 'Lote Banco de la Nación generado: D' + RUC + '260001.txt');
    check(await page.locator('#detRefused').isHidden(), 'lote completo: nada que avisar');

    // Three deposits (106 + 99 + 84), the supplier's account typed for one:
    // the file holds one, and the page says so with every line left out.
    const line = (ruc, name, monto) => ({ tipo_doc_adquiriente: '6', doc_adquiriente: ruc, nombre_adquiriente: name, cuenta_bn: '00000000000',
      monto: monto, codigo_bien: '022', periodo: '202501', tipo_cpe: '01', serie_cpe: 'F001', numero_cpe: String(monto) });
    await page.route('**/api/detracciones/evaluate', (route) => route.fulfill({
      status: 200, contentType: 'application/json',
      body: JSON.stringify({ success: true, total: 3, lineas: [line('20100000001', 'UNO SAC', 106), line('20100000002', 'DOS SAC', 99), line('20100000003', 'TRES SAC', 84)] }),
    }));
    await page.click('#btnDetCargarRce');
    await waitToast(page, '3 comprobantes sujetos a detracción listos en el lote');
    await page.unroute('**/api/detracciones/evaluate');
    await accounts.nth(0).fill('00123456789');
    const successes = async () => (await toastText(page)).filter((t) => t.startsWith('Lote Banco de la Nación generado: ')).length;
    const before = await successes();
    const partial = await downloadMatchesApi(page, srv, '#btnDetGenerarLote', '/api/detracciones/batch');
    eq(partial.total_depositado, 106, 'total del archivo');
    eq(partial.contenido.split('\r\n').filter(Boolean).length, 2, 'cabecera y un depósito');
    await waitToast(page, 'Lote Banco de la Nación generado INCOMPLETO: D' + RUC + '260001.txt contiene 1 de 3 depósitos');
    await page.waitForSelector('#detRefused:not([hidden])');
    eq(await page.textContent('#detRefused strong'), 'El archivo contiene 1 de 3 depósitos y S/ 106.00 de S/ 289.00. Quedaron fuera:', 'resumen del lote');
    eq(JSON.stringify(await page.locator('#detRefused li').allTextContents()), JSON.stringify([
      'Línea 2: Falta la cuenta del Banco de la Nación del proveedor 20100000002 (DOS SAC)',
      'Línea 3: Falta la cuenta del Banco de la Nación del proveedor 20100000003 (TRES SAC)']), 'líneas rechazadas con su motivo');
    check(await successes() <= before, 'ningún aviso de éxito por un lote incompleto');
    await shot(page, 'detracciones');
  });

  await step('beneficiario final: obligación, lista y archivo FV 3800', async () => {
    await openView(page, 'viewBeneficiarioFinal');
    // The reference UIT is the server's latest published one.
    await page.waitForFunction(() => document.getElementById('bfUit').value === '5500');
    await page.fill('#bfIngresos', '2000000');
    await page.click('#btnBfEvaluar');
    await page.waitForSelector('#bfCallout:not([hidden])');
    eq(await page.textContent('#bfCallout'), '! OBLIGADO A PRESENTAR FV 3800: Equivalente a 363.64 UIT (Tramo III — Más de 300 UIT hasta 500 UIT — D.L. N° 1372 y R.S. N° 000041-2022/SUNAT (Formulario Virtual 3800))', 'evaluación');

    await page.click('#btnBfExportar');
    await waitToast(page, 'Agregue al menos un beneficiario final antes de exportar el FV 3800');
    await page.fill('#bfNumDoc', '44556677');
    await page.fill('#bfApePat', ' quispe ');
    await page.fill('#bfApeMat', 'mamani');
    await page.fill('#bfNombres', 'rosa');
    await page.fill('#bfNacimiento', '1975-07-09');
    await page.fill('#bfPorcentaje', '0');
    await page.click('#btnBfAgregar');
    await waitToast(page, 'Complete documento, apellido paterno, nombres, fecha de nacimiento y % válido (1-100)');
    await page.fill('#bfPorcentaje', '60');
    await page.click('#btnBfAgregar');
    await waitToast(page, 'Beneficiario final agregado');
    eq(JSON.stringify(await page.locator('#bfBody tr td').allTextContents()),
      JSON.stringify(['01', '44556677', 'QUISPE MAMANI, ROSA', 'PE', '60.00%', 'Criterio 01 - Propiedad Directa']), 'fila del beneficiario');
    const file = await downloadMatchesApi(page, srv, '#btnBfExportar', '/api/beneficiario-final/export');
    check(/^01\|44556677\|PE\|QUISPE\|MAMANI\|ROSA\|PE\|09\/07\/1975\|01\|01\|60\.00\|\d{2}\/\d{2}\/\d{4}\|\r\n$/.test(file.contenido), 'línea FV 3800: ' + JSON.stringify(file.contenido));
    await waitToast(page, 'Archivo FV 3800 descargado: ' + file.nombre_archivo);
    await shot(page, 'beneficiario-final');
    await page.click('#btnBfLimpiar');
    eq(await page.textContent('#bfBody'), 'Sin beneficiarios registrados. Agregue los titulares con control efectivo arriba.', 'lista vacía');
  });

  await step('combustible: escaneo sin XML y el reporte guardado redibujado', async () => {
    await openView(page, 'viewCombustible');
    await page.click('#btnCombScan');
    await waitToast(page, 'No se encontraron comprobantes XML de combustible descargados para este período');
    eq(await page.textContent('#combBody'), 'No se detectaron facturas XML de combustible con placa vehicular en este período.', 'tabla vacía');
    eq(await page.textContent('#combBadge'), 'Total Galones: 0.00 | Devolución Estimada ISC Diésel: S/ 0.00', 'totales');

    const report = await postJSON(page, '/api/combustible/report', { periodo: '202601', items: [
      { fecha_emision: '2026-01-05', serie: 'F001', numero: '88', placa: 'abc 123', tipo_combustible: 'Diesel B5', cantidad_galones: 10, precio_unitario: 15.2, isc: 0, total: 152 },
    ] });
    eq(report.status, 200, 'reporte');
    const snap = await api(page, '/api/workspace/snapshots?ruc=' + RUC + '&period=202601&module=COMBUSTIBLE');
    eq(snap.body.found, true, 'instantánea COMBUSTIBLE');
    await page.evaluate((p) => window.QuorvaneMacroHydrators.renderCombustibleTable(p), snap.body.snapshot.payload);
    eq(JSON.stringify(await page.locator('#combBody tr td').allTextContents()),
      JSON.stringify(['2026-01-05', 'F001-88', 'ABC-123', 'Diesel B5', '10.00', 'S/ 15.2', 'S/ 152', 'S/ 14.90']), 'fila redibujada');
    eq(await page.textContent('#combBadge'), 'Total Galones: 10.00 | Devolución Estimada ISC Diésel: S/ 10.43', 'totales redibujados');
    await shot(page, 'combustible');
  });

  await step('importes escritos: una sola lectura, la del servidor, y nunca mil veces otra', async () => {
    // The server's own table of cases (its base test reads the same file).
    const table = JSON.parse(fs.readFileSync(path.resolve(__dirname, '../../src/base/testdata/typed_amounts.json'), 'utf8')).cases;
    const read = await page.evaluate((cases) => cases.map((c) => window.QuorvaneKit.readAmount(c.text, 'Percepciones')), table);
    table.forEach((c, i) => {
      if (c.cents !== null) eq(read[i].cents, c.cents, 'lectura de "' + c.text + '"');
      else check(read[i].error && read[i].error.startsWith('Percepciones: ') && read[i].error.includes(c.says), '"' + c.text + '" rechazado: ' + JSON.stringify(read[i]));
    });
    // Amounts of register rows and files: plain decimals first, then as typed.
    const register = JSON.parse(fs.readFileSync(path.resolve(__dirname, '../../src/base/testdata/typed_amounts.json'), 'utf8')).register;
    check(register.length > 20, 'casos de registros');
    const regRead = await page.evaluate((cases) => cases.map((c) => window.QuorvaneKit.readRegisterAmount(c.text, 'Importe Total')), register);
    register.forEach((c, i) => {
      const r = regRead[i], what = '"' + c.text + '" en un registro: ' + JSON.stringify(r);
      if (c.cents !== null) eq(r.cents, c.cents, what);
      else check(!('cents' in r) && String(r.error || r.centsError).startsWith('Importe Total: ') && String(r.error || r.centsError).includes(c.says), what);
      if ('amount' in c) eq(r.value, c.amount, what);
      else if (c.cents !== null) eq(r.value, c.cents / 100, what);
      else check(r.error && !('value' in r), what);
    });
    // The cents a register's totals sum read the same, quick path or not.
    const cents = await page.evaluate((cases) => cases.map((c) => window.QuorvaneKit.registerCents(c.text)), register);
    register.forEach((c, i) => eq(cents[i], c.cents, 'centavos de "' + c.text + '" en un registro'));
    // On a screen: "1.234,56" is S/ 1,234.56 of base; "1,234" is refused.
    await openView(page, 'viewTaxCalc');
    await page.selectOption('#tcTributo', 'IGV');
    await page.fill('#tcMonto', '1,234');
    await page.click('#btnTcLiquidar');
    await waitToast(page, 'Monto insoluto: el importe "1,234" es ambiguo (¿miles o decimales?); escriba los decimales, como 1,234.00 o 1.234,00, o el número sin separador, como 1234');
    const sent = page.waitForRequest((r) => r.url().endsWith('/api/taxcalc/calculate'));
    await page.fill('#tcMonto', '1.234,56');
    await page.click('#btnTcLiquidar');
    eq(JSON.parse((await sent).postData()).monto_base, 1234.56, 'monto enviado');
  });

  await step('calculadoras: sin errores de script ni violaciones de CSP', async () => {
    check(problems.length === 0, problems.join('\n'));
  });
  await context.close();
}

h.run(calcFlow);
