#!/usr/bin/env node
// Browser test of the reference data screens (RUC / DNI lookup, the
// good-taxpayer register, SUNAT's status and shortcuts, the company dialog's
// RUC autocomplete) and of the audit dialogs the register views open.
'use strict';

const childProcess = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const h = require('./harness');
const { check, eq, startServer, openPage, shot, step, alertShows, alertIs, dismissAlert, drawnRows, scrollRows } = h;

async function readDownload(download) {
  const file = await download.path();
  return { name: download.suggestedFilename(), bytes: fs.readFileSync(file) };
}

// The accountant's own office, open while the reference screens are used.
const OFFICE = { ruc: '20100000001', razon_social: 'Estudio Contable S.A.C.' };

async function refdataFlow(browser, fakes) {
  const site = fakes.refdata.site;
  const srv = await startServer(fakes, false, { env: {
    QUORVANE_LOOKUP_URL: fakes.refdata.lookup,
    QUORVANE_SUNAT_DOWNLOAD_URL: site,
    QUORVANE_SUNAT_SOL_MENU_URL: site + '/sol',
    QUORVANE_SUNAT_SECURITY_URL: site + '/api',
    QUORVANE_SUNAT_CONSULTA_URL: site + '/cpe',
    QUORVANE_SUNAT_CONSULTA_RUC_URL: site + '/ruc',
    // Links only, never opened by the test.
    QUORVANE_SUNAT_EFACT_PORTAL_URL: 'https://127.0.0.1:9',
    QUORVANE_SUNAT_APPS_URL: 'https://127.0.0.1:9',
  } });
  const { page, problems } = await openPage(browser);
  const lookups = [];
  page.on('request', (r) => { if (r.url().includes('/api/consulta/documento')) lookups.push(r.url()); });

  await step('consulta: RUC, DNI y números cortos en la tarjeta de consulta', async () => {
    await h.openWithCompany(page, srv, OFFICE);
    await h.openScreen(page, 'viewConsultaRuc');
    await page.fill('#consultaDocInput', '2060123456');
    await page.press('#consultaDocInput', 'Enter');
    await alertIs(page, 'Error', 'Ingrese un RUC de 11 dígitos o un DNI de 8 dígitos');
    eq(lookups.length, 0, 'un número corto no consulta');

    await page.fill('#consultaDocInput', ' 20601234567 ');
    await page.click('#btnEjecutarConsultaDoc');
    await alertIs(page, 'Listo', 'Datos del contribuyente obtenidos');
    eq(await page.textContent('#consultaNombre'), 'Tecnología <b>Andina</b> S.A.C.', 'nombre como texto');
    eq(await page.locator('#cardResultadoConsulta b').count(), 0, 'sin marcado del servidor');
    eq(await page.textContent('#consultaDocLine'), 'RUC: 20601234567', 'documento');
    eq(await page.textContent('#consultaUbicacion'), 'LIMA / LIMA / MIRAFLORES', 'ubicación');
    eq(await page.textContent('#consultaActividad'), '4690 - COMERCIO Y SERVICIOS EMPRESARIALES GENERALES', 'actividad inferida');
    eq(await page.textContent('#consultaComprobantes'), 'Agente de Retención', 'agente');
    eq(await page.textContent('#consultaFuente'), 'Fuente: SUNAT Padrón Oficial', 'fuente');
    await shot(page, 'refdata-consulta-ruc');

    await page.fill('#consultaDocInput', '45678912');
    await page.click('#btnEjecutarConsultaDoc');
    await alertIs(page, 'Listo', 'Datos del contribuyente obtenidos');
    eq(await page.textContent('#consultaNombre'), 'QUISPE ROJAS ANA MARIA', 'nombre del DNI');
    eq(await page.textContent('#consultaDocLine'), 'DNI: 45678912', 'línea del DNI');

    await page.fill('#consultaDocInput', '20999999999');
    await page.click('#btnEjecutarConsultaDoc');
    await alertIs(page, 'Error', 'No se pudo consultar el RUC 20999999999 en el padrón oficial en este momento; ingrese la razón social manualmente');
    check(await page.isHidden('#cardResultadoConsulta'), 'la tarjeta se oculta tras un fallo');
  });

  await step('padrón: descarga, comprobación y respaldo de la consulta', async () => {
    eq(await page.textContent('#padronInfoStatus'), 'Registros en memoria: 0 | Sincronizable con SUNAT', 'estado inicial');
    await page.click('#btnActualizarPadron');
    await alertIs(page, 'Listo', 'Padrón actualizado (2 registros)');
    eq(await page.textContent('#padronInfoStatus'), 'Registros oficiales cargados en memoria: 2 | Sincronizado con SUNAT', 'estado tras descargar');
    check(fs.existsSync(path.join(srv.data, 'BueCont_TXT.zip')), 'el padrón queda en la carpeta de datos');

    await page.fill('#padronRucInput', '20600000001');
    await page.click('#btnVerificarEnPadron');
    await page.waitForSelector('#padronCheckResult .callout');
    eq(await page.textContent('#padronCheckResult'), '⭐ SÍ ES BUEN CONTRIBUYENTE — PADRÓN SOLO <i>S.A.C.</i> (Res. R.S. 0007-2024 desde 01/01/2024)', 'detalle');
    eq(await page.locator('#padronCheckResult i').count(), 0, 'el detalle no se interpreta');
    await page.fill('#padronRucInput', '20999999999');
    await page.click('#btnVerificarEnPadron');
    await page.waitForFunction(() => document.getElementById('padronCheckResult').textContent.includes('NO REGISTRADO'));
    eq(await page.textContent('#padronCheckResult'), 'ℹ NO REGISTRADO EN EL PADRÓN DE BUENOS CONTRIBUYENTES', 'sin detalle');
    eq(await page.textContent('#padronInfoStatus'), 'Registros en memoria: 2', 'estado tras comprobar');

    // The lookup service does not know it; the register does.
    await page.fill('#consultaDocInput', '20600000001');
    await page.click('#btnEjecutarConsultaDoc');
    await alertIs(page, 'Listo', 'Datos del contribuyente obtenidos');
    eq(await page.textContent('#consultaEstado'), 'No verificado', 'estado');
    eq(await page.textContent('#consultaDireccion'), '—', 'dirección');
    eq(await page.textContent('#consultaFuente'), 'Fuente: SUNAT Padrón Buenos Contribuyentes', 'fuente del padrón');
    await shot(page, 'refdata-padron');

    // "Buenos Contribuyentes" shows the same register card, state and all.
    // No entry of the shell leads to it: a tab the page kept on it brings it
    // back when the company opens again.
    await h.openScreen(page, 'viewEmpresas');
    await page.evaluate((ruc) => {
      const route = { viewId: 'viewBuenContrib', hubKey: '', hubTabId: '', title: 'Buenos Contribuyentes' };
      sessionStorage.setItem('quorvane_corlix_tabs_v1_' + ruc, JSON.stringify({ activeTabId: 'ntab_bc', tabs: [{ id: 'ntab_bc', route, history: [route], index: 0, scroll: 0 }] }));
    }, OFFICE.ruc);
    await page.locator('#empresasBody .row-name').first().click();
    await page.waitForSelector('#viewBuenContrib.active');
    check(await page.isVisible('#viewBuenContrib #padronCard') && await page.isVisible('#viewBuenContrib #btnActualizarPadron'), 'tarjeta del padrón en su vista');
    eq(await page.locator('#viewBuenContrib .module-placeholder').count(), 0, 'sin aviso de módulo no disponible');
    eq(await page.textContent('#padronInfoStatus'), 'Registros en memoria: 2', 'el estado se conserva');
    await page.fill('#padronRucInput', '20600000001');
    await page.click('#btnVerificarEnPadron');
    await page.waitForFunction(() => document.getElementById('padronCheckResult').textContent.includes('SÍ ES'));
    await shot(page, 'refdata-buenos-contribuyentes');
    await h.openScreen(page, 'viewConsultaRuc');
    check(await page.isVisible('#viewConsultaRuc #padronCard'), 'la tarjeta vuelve a la consulta');
  });

  await step('accesos: tarjetas https y latencia de cuatro sitios', async () => {
    await h.openScreen(page, 'viewSunatShortcuts');
    // Links whose host setting points at the plain-http fakes are left out.
    await page.waitForFunction(() => document.querySelectorAll('#shortcutsGrid a').length === 2);
    const links = await page.$$eval('#shortcutsGrid a', (as) => as.map((a) => [a.href, a.target, a.rel]));
    for (const [href, target, rel] of links) {
      check(href.startsWith('https://'), 'enlace https: ' + href);
      eq(target + ' ' + rel, '_blank noopener noreferrer', 'ventana nueva sin referencia');
    }
    // Before the first check nothing claims a state or a latency.
    eq((await page.$$eval('#sunatMonitor .pill', (ps) => ps.map((p) => p.textContent))).join(','),
      'Sin verificar,Sin verificar,Sin verificar,Sin verificar', 'estados antes de medir');
    check(!(await page.textContent('#sunatMonitor')).includes('~'), 'sin latencias inventadas');
    await shot(page, 'refdata-monitor-sin-verificar');
    await page.click('#btnRefrescarEstadoSunat');
    eq(await page.textContent('#btnRefrescarEstadoSunat'), 'Midiendo latencia…', 'botón durante la medición');
    await alertShows(page, 'Listo');
    eq(await page.textContent('#alertText'), 'Latencia de servicios SUNAT verificada en vivo', 'aviso');
    await dismissAlert(page);
    const pills = await page.$$eval('#sunatMonitor .pill', (ps) => ps.map((p) => p.textContent));
    eq(pills.join(','), 'Operativo,Operativo,Inestable,Sin respuesta', 'estados (200, 404, 500, sin respuesta)');
    check(/^\d+ ms$/.test(await page.textContent('#sunatLat3')), 'latencia medida');
    await shot(page, 'refdata-accesos');
  });

  await step('empresa: el RUC se completa con los datos de SUNAT', async () => {
    await h.openScreen(page, 'viewEmpresas');
    await page.click('#btnNuevaEmpresa');
    await page.waitForSelector('#modalEmpresa[open]');
    await page.type('#empRuc', '2060123456a7');
    eq(await page.inputValue('#empRuc'), '20601234567', 'solo dígitos');
    await page.waitForFunction(() => document.getElementById('empLookupBanner').textContent.startsWith('✓'));
    eq(await page.textContent('#empLookupBanner'), '✓ Datos obtenidos automáticamente de SUNAT (ACTIVO · HABIDO)', 'aviso');
    eq(await page.inputValue('#empRazon'), 'Tecnología <b>Andina</b> S.A.C.', 'razón social');
    eq(await page.inputValue('#empDireccion'), 'AV. LARCO 123 - MIRAFLORES - LIMA - LIMA', 'dirección');
    await page.click('#btnCloseEmpresa');
    await alertShows(page, 'Cambios sin guardar');
    await page.click('#alertConfirm');
    await page.waitForFunction(() => !document.getElementById('modalEmpresa').open);
  });

  // The register views hold the rows; here the test plays their part.
  async function loadRows(rce, rvie) {
    await page.evaluate(([a, b]) => {
      window.currentProposalItemsRce = a;
      window.currentProposalItemsRvie = b;
      window.__ctx = { RCE: {}, RVIE: {} };
      window.sireProposalContext = (book) => window.__ctx[book];
      window.__saved = [];
      window.persistSIREProposalChanges = (book) => { window.__saved.push(book); return Promise.resolve(true); };
      window.renderProposalTableGrid = () => {};
    }, [rce, rvie]);
  }
  // The register view's "Validaciones" menu: the items of each book.
  async function fromMenu(book, label) {
    const sfx = book === 'RCE' ? 'Rce' : 'Rvie';
    if (!(await page.locator('#view' + sfx + '.active').count())) await h.openScreen(page, 'view' + sfx);
    await page.click('#btnValidaciones' + sfx);
    await page.click('#floatingMenu button:text-is("' + label + '")');
  }
  const row = (o) => Object.assign({ tipo: '01', serie: 'F001', numero: '1', fecha: '05/07/2025', ruc: '20100047213',
    razon_social: 'Proveedor SAC', moneda: 'PEN', bi_gravada: '100.00', igv: '18.00', importe_total: '118.00' }, o);

  await step('validaciones: el menú de cada libro y los botones de la cabecera', async () => {
    await h.openScreen(page, 'viewRce');
    await page.click('#btnValidacionesRce');
    const items = async () => page.$$eval('#floatingMenu button', (bs) => bs.map((b) => b.textContent).join(', '));
    eq(await items(), 'Validar CPE, Cuadrar Importes, Validar T.Cambio, Validar SSCO', 'menú de compras');
    await shot(page, 'refdata-menu-validaciones');
    await page.keyboard.press('Escape');
    check(await page.isHidden('#floatingMenu'), 'Escape cierra el menú');
    await h.openScreen(page, 'viewRvie');
    await page.click('#btnValidacionesRvie');
    eq(await items(), 'Validar CPE, Cuadrar Importes, Validar Correlativos, Validar T.Cambio', 'menú de ventas');
    // Without rows each item says which proposal is missing.
    await page.click('#floatingMenu button:text-is("Validar CPE")');
    await alertIs(page, 'Sin Comprobantes', 'Primero debes generar y previsualizar la propuesta de Ventas (RVIE).');
    await page.click('#btnSemaforoFiscal');
    await page.waitForSelector('#modalSemaforoFiscal[open]');
    await page.click('#modalSemaforoFiscal [data-close]');
    await page.click('#btnReporteEjecutivo');
    await page.waitForSelector('#modalReporteEjecutivo[open]');
    await page.click('#modalReporteEjecutivo [data-close]');
  });

  await step('cuadre: la columna elegida absorbe la diferencia y el borrador se guarda', async () => {
    await loadRows([row({ importe_total: '117.99', draft_row_id: 'd-1', origin: 'sunat', tipo_doc_ident: '6', fields: ['x', 'y'] }), row({ numero: '2' })], []);
    await fromMenu('RCE', 'Cuadrar Importes');
    await alertIs(page, 'Descuadre Detectado', 'Se detectaron 1 comprobante(s) con diferencias aritméticas respecto a su Importe Total.');
    const sel = page.locator('#cuadreBody select').first();
    await sel.selectOption('igv');
    eq(await page.textContent('#cuadreBody .cuadre-before-after'), '18.00 → 17.99', 'antes y después');
    await shot(page, 'refdata-cuadre');
    await page.click('#btnCuadreAplicar');
    await alertShows(page, '¿Cuadrar Importes?');
    await page.click('#alertConfirm');
    await alertIs(page, 'Importes Cuadrados', 'Se cuadraron exitosamente 1 comprobante(s) en la propuesta activa.');
    const r0 = await page.evaluate(() => {
      const r = window.currentProposalItemsRce[0];
      return Object.assign({}, r, { fields: window.QuorvaneRegisters.rowFields(r) });
    });
    eq(r0.igv + ' ' + r0.importe_total + ' ' + r0.draft_row_id + ' ' + r0.origin, '17.99 117.99 d-1 sunat', 'fila aplicada');
    // The audit saw the row's amounts and voucher alone: the rest stays.
    eq(r0.tipo_doc_ident + ' ' + r0.fields.join(), '6 x,y', 'valores que el cuadre no leyó');
    eq(await page.evaluate(() => window.__saved.join()), 'RCE', 'borrador guardado');

    // Another proposal loaded while the dialog was open: nothing changes.
    await loadRows([row({ importe_total: '117.99' })], []);
    await page.evaluate(() => { window.QuorvaneAudits.openCuadreModal('RCE'); });
    await alertShows(page, 'Descuadre Detectado');
    await dismissAlert(page);
    await page.evaluate(() => { window.__ctx.RCE = {}; });
    await page.click('#btnCuadreAplicar');
    await page.click('#alertConfirm');
    await alertIs(page, 'Propuesta diferente', 'Vuelve a validar la propuesta del periodo actual.');
    eq(await page.evaluate(() => window.currentProposalItemsRce[0].igv), '18.00', 'sin cambios');
    await page.click('#modalCuadrarImportes [data-close]');
  });

  await step('correlativos: dos de tres faltantes se insertan como ANULADO en su lugar', async () => {
    await loadRows([], [row({ numero: '1' }), row({ numero: '5' }), row({ serie: 'B001', tipo: '03', numero: '1' })]);
    await fromMenu('RVIE', 'Validar Correlativos');
    await alertShows(page, 'Saltos de Correlativo Detectados');
    await dismissAlert(page);
    eq(await page.locator('#correlBody tr').count(), 3, 'faltantes 2, 3 y 4');
    await page.locator('#correlBody input.correl-select').nth(1).uncheck();
    eq(await page.textContent('#btnCorrelCompletar'), 'Completar 2 Seleccionado(s) como ANULADO', 'botón');
    const dl = page.waitForEvent('download');
    await page.click('#btnCorrelExport');
    const csv = await readDownload(await dl);
    await alertShows(page, 'Reporte Descargado');
    await dismissAlert(page);
    check(/^Correlativos_Faltantes_RVIE_\d{8}\.csv$/.test(csv.name), 'nombre: ' + csv.name);
    const text = csv.bytes.toString('utf8');
    check(text.startsWith('\uFEFFN°,Tipo Doc.,Serie,Número Faltante'), 'BOM y cabecera');
    eq(text.split('\r\n').length, 5, 'tres faltantes, todos exportados, líneas CR LF');
    await page.click('#btnCorrelCompletar');
    await page.click('#alertConfirm');
    await alertIs(page, 'Correlativos Completados', 'Se insertaron exitosamente 2 comprobante(s) ANULADOS en la propuesta de Ventas (RVIE).');
    const order = await page.evaluate(() => window.currentProposalItemsRvie.map((r) => r.tipo + '-' + r.serie + '-' + Number(r.numero)));
    eq(order.join(' '), '01-F001-1 01-F001-2 01-F001-4 01-F001-5 03-B001-1', 'orden tras insertar');
  });

  await step('validez: un flujo partido en trozos, con repetidos, y un flujo con error', async () => {
    await loadRows([row({ numero: '1' }), row({ numero: '2', razon_social: '=HIPERVINCULO("x")' }), row({ numero: '3' })], []);
    // The stream arrives in pieces cut inside lines; index 1 comes twice.
    await page.evaluate(() => {
      const a = { index: 0, serie: 'F001', numero: '1', ruc_emisor: '20100047213', razon_social: 'Proveedor SAC', estado_cp: 'ACEPTADO', monto_original: 118 };
      const b = { index: 1, serie: 'F001', numero: '2', ruc_emisor: '20100047213', razon_social: '=HIPERVINCULO("x")', estado_cp: 'NO EXISTE', es_riesgo: true, monto_original: 118 };
      const lines = [
        { type: 'item', current: 1, total: 3, item: a },
        { type: 'item', current: 2, total: 3, item: { index: 1, serie: 'F001', numero: '2', estado_cp: 'NO EXISTE' } },
        { type: 'item', current: 3, total: 3, item: b },
        { type: 'report', report: { total_auditados: 2, total_con_riesgo: 1, items: [a, b] } },
      ];
      const text = lines.map((l) => JSON.stringify(l)).join('\n') + '\n';
      const pieces = [text.slice(0, 37), text.slice(37, 260), text.slice(260)];
      const real = window.fetch;
      window.__streamError = false;
      window.fetch = function (url, init) {
        // The page sends large bodies as Blobs: read as a Response reads them.
        if (String(url).includes('/api/sire/validate-cpe')) return new Response(init.body).json().then((sent) => {
          window.__sentCpe = sent;
          const body = window.__streamError
            ? '{"type":"item","current":1,"total":3,"item":{"index":0,"serie":"F001","numero":"1"}}\n{"type":"error","error":"SUNAT no responde"}\n'
            : null;
          const stream = new ReadableStream({ start(c) {
            const enc = new TextEncoder();
            (body ? [body] : pieces).forEach((p) => c.enqueue(enc.encode(p)));
            c.close();
          } });
          return new Response(stream, { status: 200, headers: { 'Content-Type': 'application/x-ndjson; charset=utf-8' } });
        });
        return real.apply(this, arguments);
      };
    });
    await fromMenu('RCE', 'Validar CPE');
    eq(await page.textContent('#modalValidarCpeFooter'), '3 comprobante(s) listos para auditar en SUNAT.', 'pie inicial');
    await page.click('#btnCpeStart');
    await alertIs(page, 'Validación Finalizada con Observaciones', 'Se auditaron 2 comprobantes. Se detectaron 1 con observaciones o riesgo fiscal.');
    eq(await page.locator('#cpeBody tr').count(), 2, 'una fila por índice');
    eq(await page.evaluate(() => window.__sentCpe.stream + ' ' + window.__sentCpe.items.rows.length), 'true 3', 'cuerpo enviado');
    await shot(page, 'refdata-validez');
    const dl = page.waitForEvent('download');
    await page.click('#btnCpeExport');
    const csv = await readDownload(await dl);
    await alertShows(page, 'Reporte Descargado');
    await dismissAlert(page);
    const lines = csv.bytes.toString('utf8').split('\r\n');
    check(lines[0].startsWith('\uFEFFN°,Tipo Comp.,Serie'), 'BOM y cabecera');
    eq(lines[2].split(',').slice(5, 7).join(','), '="20100047213","\'=HIPERVINCULO(""x"")"', 'RUC como texto y fórmula neutralizada');

    await page.evaluate(() => { window.__streamError = true; });
    await page.click('#btnCpeStart');
    await alertIs(page, 'Error al Validar CPE', 'SUNAT no responde');
    eq(await page.textContent('#modalValidarCpeFooter'), 'Validación interrumpida. Se lograron auditar 1 comprobante(s).', 'pie tras el error');
    await page.click('#modalValidarCpe [data-close]');
  });

  await step('tipo de cambio y SSCO: respuestas del servidor aplicadas a la propuesta', async () => {
    await loadRows([row({ numero: '1', moneda: 'USD', tipo_cambio: '3.700', draft_row_id: 'd-9', origin: 'sunat' }), row({ numero: '2' }),
      row({ numero: '3' }), row({ numero: '4' })], [row({ numero: '7' })]);
    await page.evaluate(() => {
      window.__asked = [];
      const real = window.__realFetch || window.fetch;
      window.__realFetch = real;
      const answer = (obj) => Promise.resolve(new Response(JSON.stringify(obj), { status: 200, headers: { 'Content-Type': 'application/json' } }));
      window.fetch = function (url, init) {
        const u = String(url);
        if (u.includes('/api/sire/validate-tc')) return new Response(init.body).json().then((body) => {
          window.__asked.push(body.tc_type);
          const rate = body.tc_type === 'Compra' ? 3.69 : 3.71;
          return answer({ success: true, report: { total_usd: 1, total_ok: 0, total_diferente: 1, total_vacio: 0, items: [
            { index: 0, comp_pago: '01 F001-1', fecha_usada: '05/07/2025', moneda: 'USD', tc_archivo: 3.7, tc_sunat: rate, diferencia: rate - 3.7,
              estado: 'DIFERENTE', importe_original: 118, importe_recalculado: 118 * rate,
              item_recalculado: { tipo_cambio: rate.toFixed(3), draft_row_id: 'otro', origin: 'otro' } }] } });
        });
        if (u.includes('/api/sire/validate-ssco')) return new Response(init.body).json().then((body) => {
          window.__sscoSent = body.items.rows.length;
          return answer({ success: true, report: { total_items: 3, count_ssco: 1, count_warning: 0, count_ok: 2, total_igv_riesgo: 18,
            padron_total: 1500, padron_fecha: '01/12/2026', desde_cache: true, items: [
              { index: 0, serie: 'F001', numero: '1', ruc: '20100047213', razon_social: 'Proveedor SAC', importe_total: 118, igv: 18, riesgo: 'CRITICAL', estado: 'SSCO', detalle: 'R.I. 123' }]
              .concat(Array.from({ length: 600 }, (_, i) => ({ index: i + 1, serie: 'F002', numero: String(i + 1), riesgo: 'OK' }))) } });
        });
        return real.apply(this, arguments);
      };
    });
    await fromMenu('RVIE', 'Validar T.Cambio');
    await alertIs(page, 'Sin Comprobantes en Moneda Extranjera', 'Todos los comprobantes de la propuesta RVIE están en Soles (PEN). No hay operaciones en dólares u otra moneda para auditar.');
    await fromMenu('RCE', 'Validar T.Cambio');
    await page.waitForFunction(() => document.querySelectorAll('#tcBody input.tc-select').length === 1);
    await page.selectOption('#tcSide', 'Compra');
    await page.waitForFunction(() => document.getElementById('tcBody').textContent.includes('3.6900'));
    eq(await page.evaluate(() => window.__asked.join()), 'Venta,Compra', 'auditoría repetida con el otro lado');
    eq(await page.textContent('#btnTcAplicar'), 'Cambiar T/C y Recalcular (1)', 'selección de las diferentes');
    await page.click('#btnTcAplicar');
    await page.click('#alertConfirm');
    await alertIs(page, 'Tipo de Cambio Aplicado', 'Se aplicaron las cotizaciones oficiales de SUNAT y se recalcularon los importes en 1 comprobante(s).');
    const r0 = await page.evaluate(() => window.currentProposalItemsRce[0]);
    eq(r0.tipo_cambio + ' ' + r0.draft_row_id + ' ' + r0.origin, '3.690 d-9 sunat', 'fila con su identidad de borrador');

    await page.evaluate(() => { window.QuorvaneAudits.openSscoModal('RVIE'); });
    await alertIs(page, 'Validación de Compras', 'La validación contra el padrón de SSCO (D.L. 1532) aplica a las COMPRAS (RCE), ya que afecta el crédito fiscal y la deducción de costos/gastos.');
    // Three rows ticked in the purchases grid.
    await page.evaluate(() => {
      const v = document.getElementById('viewRce');
      [0, 2, 3].forEach((i) => { const c = document.createElement('input'); c.type = 'checkbox'; c.className = 'row-select'; c.dataset.index = String(i); c.checked = true; c.hidden = true; v.appendChild(c); });
    });
    await fromMenu('RCE', 'Validar SSCO');
    eq(await page.textContent('#sscoScopeSelLabel'), 'Solo seleccionados (3)', 'alcance');
    await page.check('#sscoScopeSel');
    await page.click('#btnSscoStart');
    await alertIs(page, 'Riesgo Fiscal SSCO Detectado', 'Se detectaron 1 comprobante(s) de Sujetos Sin Capacidad Operativa con S/ 18.00 de crédito fiscal en riesgo (D.L. 1532).');
    eq(await page.evaluate(() => window.__sscoSent), 3, 'solo los marcados');
    eq(await page.textContent('#sscoPadronInfo'), 'Sujetos registrados: 1500 | Actualizado al: 01/12/2026 (Copia local)', 'padrón');
    // A long answer draws its first rows, the rest as the table scrolls;
    // the filters go through all.
    eq(await drawnRows(page, '#sscoBody'), 100, 'filas dibujadas al abrir');
    eq(await scrollRows(page, '#sscoBody'), 601, 'todas las filas al desplazarse');
    eq(await page.textContent('#sscoBody tr:last-child td:first-child'), '601', 'la última fila');
    await page.click('#sscoPillRisk');
    eq(await page.locator('#sscoBody tr').count(), 1, 'la fila con riesgo');
    await page.evaluate(() => { document.querySelectorAll('#viewRce input.row-select').forEach((c) => c.remove()); window.fetch = window.__realFetch; });
    await page.click('#modalValidarSsco [data-close]');
  });

  await step('semáforo y reporte ejecutivo: hallazgos, cifras y el Excel con fórmulas', async () => {
    await loadRows([
      row({ comp_pago: '01 F001-1', importe_total: '700.00', bi_gravada: '593.22', igv: '106.78' }),
      row({ comp_pago: '01 F001-2', importe_total: '2000.00', bi_gravada: '1694.92', igv: '305.08', ruc: '20555555551', razon_social: '=2+3' }),
      row({ comp_pago: '01 F001-3', importe_total: '115.00', bi_gravada: '100', igv: '15.00' }),
    ], [
      row({ comp_pago: '01 F001-9', importe_total: '118.00', bi_gravada: '100', igv: '10.00' }),
      row({ comp_pago: '01 F001-9', importe_total: '118.00', bi_gravada: '100', igv: '10.00' }),
      row({ comp_pago: '01 F001-10', moneda: 'USD', tipo_cambio: '', importe_total: '50.00', bi_gravada: '', igv: '' }),
    ]);
    await page.click('#btnSemaforoFiscal');
    await page.waitForSelector('#modalSemaforoFiscal[open]');
    eq(await page.textContent('#semaforoTitle'), 'SEMÁFORO EN ROJO · 3 OBSERVACIÓN(ES) DE ALTO RIESGO', 'luz');
    const rules = await page.$$eval('#semaforoBody tr', (trs) => trs.map((tr) => tr.children[0].textContent + ' ' + tr.children[2].textContent));
    eq(rules.join(' | '), ['RCE Sujeto a Detracción SPOT (> S/ 700)', 'RCE Sujeto a Detracción SPOT (> S/ 700)',
      'RCE Obligación de Bancarización (Ley N° 28194)', 'RCE Descuadre Matemático de IGV', 'RVIE Comprobante Duplicado',
      'RVIE Moneda Extranjera sin Tipo de Cambio Válido'].join(' | '), 'hallazgos');
    check((await page.textContent('#semaforoBody')).includes('Comprobante en USD presenta T.C. vacío.'), 'tipo de cambio vacío');
    await shot(page, 'refdata-semaforo');
    await page.click('#modalSemaforoFiscal [data-close]');

    await page.click('#btnReporteEjecutivo');
    await page.waitForSelector('#modalReporteEjecutivo[open]');
    // Sales IGV 20.00, purchases IGV 426.86: in favour.
    eq(await page.textContent('#reporteIgvTag'), 'Saldo a Favor', 'etiqueta del IGV');
    eq(await page.textContent('#reporteIgvNeto'), 'S/ 406.86', 'IGV neto');
    eq(await page.textContent('#reporteProyeccion'), 'S/ 3.00', 'solo la renta estimada');
    eq(await page.locator('#reporteTopProveedores tr').count(), 2, 'dos proveedores: el mismo suma una vez');
    const dl = page.waitForEvent('download');
    await page.click('#btnReporteExcel');
    const xls = await readDownload(await dl);
    eq(xls.name, 'Reporte_Ejecutivo_' + OFFICE.ruc + '.xls', 'nombre con el RUC de la empresa abierta');
    const html = xls.bytes.toString('utf8');
    check(html.includes('x:fmla="=B2-B3"') && !html.includes('=B2+C2'), 'solo la diferencia lleva fórmulas');
    check(html.includes('>&#39;=2+3<') && !html.includes('>=2+3<'), 'texto con signo igual neutralizado');
    fs.writeFileSync(path.join(h.SHOTS, 'reporte-ejecutivo.xls'), xls.bytes);
    // Another office suite opens it with its figures: LibreOffice computes
    // the difference row and keeps the neutralised text as text.
    if (fs.existsSync('/usr/bin/soffice')) {
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-lo-'));
      fs.writeFileSync(path.join(dir, 'reporte.xls'), xls.bytes);
      childProcess.execFileSync('/usr/bin/soffice', ['-env:UserInstallation=file://' + path.join(dir, 'perfil'),
        '--headless', '--norestore', '--convert-to', 'csv:Text - txt - csv (StarCalc):44,34,76',
        '--outdir', path.join(dir, 'out'), path.join(dir, 'reporte.xls')], { stdio: 'ignore', timeout: 150000 });
      const rows = fs.readFileSync(path.join(dir, 'out', 'reporte.csv'), 'utf8').split(/\r?\n/);
      fs.rmSync(dir, { recursive: true, force: true });
      check(rows.includes('Ventas del Mes (RVIE),200,20,286,,,,,'), 'LibreOffice lee las ventas');
      check(rows.includes('Diferencia / Liquidación IGV,-2188.14,-406.86,-2529,,,,,'), 'LibreOffice calcula la diferencia');
      check(rows.some((r) => r.startsWith("2,01 F001-2,20555555551,'=2+3,")), 'LibreOffice deja el texto como texto');
    }
    await shot(page, 'refdata-reporte');
    await page.click('#modalReporteEjecutivo [data-close]');
  });

  check(problems.length === 0, 'problemas en la página: ' + problems.join(' | '));
}

h.run(refdataFlow);
