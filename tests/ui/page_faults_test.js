#!/usr/bin/env node
// Browser tests of faults found walking every screen: a name of any length
// in the lobby, its boards and the batch dialog; the register table's code
// columns; the fee-receipt amount; small texts; and what a workspace keeps
// after leaving a company, switching to another one or signing out.
'use strict';

const path = require('path');
const h = require('./harness');
const { check, eq, startServer, openPage, shot, step, alertShows, dismissAlert, waitToast } = h;

// 300 characters without a space.
const LONG = 'Distribuidora' + 'X'.repeat(287);
const COMPANIES = [
  { ruc: '20555555501', razon_social: LONG },
  { ruc: '20100047213', razon_social: 'Comercial Andina S.A.C.' },
  { ruc: '20601234562', razon_social: 'Estudio Ríos E.I.R.L.' },
];

// Boxes of the selector whose content is wider than the box itself.
async function overflowing(page, selector) {
  return page.evaluate((sel) => Array.from(document.querySelectorAll(sel))
    .filter((n) => n.offsetParent !== null && n.scrollWidth > n.clientWidth + 1)
    .map((n) => (n.id || n.className) + ' "' + n.textContent.slice(0, 30) + '" ' + n.scrollWidth + ' > ' + n.clientWidth), selector);
}

async function register(page, email) {
  await page.click('#btnAccountMenu');
  await page.click('#btnApSignIn');
  await page.waitForSelector('#modalAuthAccount[open]');
  await page.click('#tabBtnRegister');
  await page.fill('#regEmail', email);
  await page.fill('#regPassword', 'secreto-largo');
  await page.click('#btnRegister');
  await page.waitForFunction(() => !document.getElementById('lobbyAccountBar').hidden);
}

async function openByName(page, name) {
  await page.locator('#empresasBody .row-name', { hasText: name }).click();
  await page.waitForFunction((n) => document.title.endsWith(' · ' + n), name);
}

async function workspaceFlow(browser, fakes) {
  const srv = await startServer(fakes, false);
  const { page, problems, context } = await openPage(browser);

  await step('lobby: un nombre de 300 caracteres no ensancha la tabla', async () => {
    await page.goto('file://' + path.join(srv.data, 'abrir-quorvane.html'));
    await page.waitForURL(srv.base + '/');
    await page.waitForFunction(() => document.title === 'Quorvane · Empresas');
    await register(page, 'luz@example.com');
    await h.saveCompanies(page, COMPANIES);
    await page.waitForFunction(() => document.querySelectorAll('#empresasBody .row-name').length === 3);
    const m = await page.evaluate(() => {
      const wrap = document.getElementById('empresasTableWrap').getBoundingClientRect();
      const cells = Array.from(document.querySelectorAll('#empresasBody td'));
      return {
        table: document.getElementById('empresasTable').scrollWidth, wrap: document.getElementById('empresasTableWrap').clientWidth,
        outside: cells.filter((td) => td.getBoundingClientRect().right > wrap.right + 1).map((td) => td.className),
      };
    });
    check(m.table <= m.wrap, 'la tabla cabe en su marco: ' + m.table + ' > ' + m.wrap);
    eq(m.outside.join(','), '', 'celdas fuera de la vista');
    const name = page.locator('#empresasBody .row-name', { hasText: 'Distribuidora' });
    eq(await name.textContent(), LONG, 'el nombre entero en la página');
    eq(await name.getAttribute('title'), LONG, 'el nombre entero en su descripción emergente');
    // The table settles its column widths after the rows are drawn (under
    // load a frame or two later): wait for the cut rather than read it once.
    const cut = await page.waitForFunction(() => {
      const n = Array.from(document.querySelectorAll('#empresasBody .row-name')).find((e) => e.textContent.includes('Distribuidora'));
      return n && n.scrollWidth > n.clientWidth && getComputedStyle(n).textOverflow === 'ellipsis';
    }, null, { timeout: 10000 }).then(() => true, () => false);
    check(cut, 'el nombre se corta con "…"');
    await shot(page, 'lobby-nombre-largo');
  });

  await step('lobby: el diálogo de lote y el cronograma con un nombre largo', async () => {
    await page.evaluate(() => window.QuorvaneBatchSync.open());
    await page.waitForSelector('#modalBatchSync[open]');
    eq((await overflowing(page, '#modalBatchSync, #modalBatchSync .batch-list')).join('\n'), '', 'el diálogo de lote no se desborda');
    const box = await page.locator('#modalBatchSync').boundingBox();
    check(box.x >= 0 && box.x + box.width <= 1366, 'el diálogo cabe en la ventana');
    eq(await page.getAttribute('#batchBody .batch-name[title^="Distribuidora"]', 'title'), LONG, 'nombre entero en la descripción');
    await shot(page, 'lote-nombre-largo');
    await page.click('#modalBatchSync .modal-foot [data-close-dialog]');
    await page.waitForFunction(() => !document.getElementById('modalBatchSync').open);

    await page.evaluate(() => window.QuorvaneCorlix.setEmpresasViewMode('calendar'));
    await page.waitForSelector('#boardCalendar:not([hidden])');
    eq((await overflowing(page, '#boardCalendar, .cal-bucket, .cal-company')).join('\n'), '', 'el cronograma no se desborda');
    eq(await page.getAttribute('.cal-company[title^="Distribuidora"]', 'title'), LONG, 'nombre entero en la tarjeta');
    // The companies have no due dates for the period yet.
    const dated = await page.locator('.cal-bucket').evaluateAll((buckets) => buckets
      .filter((b) => b.querySelector('.cal-company')).map((b) => b.querySelector('.cal-dates').textContent));
    eq(dated.length, 3, 'tres dígitos con empresas');
    for (const t of dated) eq(t, 'PDT 621: Según cronograma · SIRE: Según cronograma', 'fechas de un dígito sin cronograma');
    await shot(page, 'cronograma-nombre-largo');
    await page.evaluate(() => window.QuorvaneCorlix.setEmpresasViewMode('kanban'));
    await page.waitForSelector('#boardKanban:not([hidden])');
    eq((await overflowing(page, '#boardKanban, .kanban-col, .kanban-card')).join('\n'), '', 'el tablero no se desborda');
    eq(await page.getAttribute('.kc-name[title^="Distribuidora"]', 'title'), LONG, 'nombre entero en la tarjeta del tablero');
    await page.evaluate(() => window.QuorvaneCorlix.setEmpresasViewMode('table'));
    await page.locator('#empresasBody tr', { hasText: 'Distribuidora' }).locator('.row-peek').click();
    await page.waitForSelector('.side-peek');
    eq((await overflowing(page, '.side-peek, .peek-name')).join('\n'), '', 'el panel lateral no se desborda');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.querySelector('.side-peek') || document.querySelector('.side-peek').offsetParent === null);
  });

  await step('empresa: el plan contable se elige por su nombre', async () => {
    const labels = await page.evaluate(() => ['empPlan', 'ejercicioPlan'].map((id) =>
      Array.from(document.getElementById(id).options).map((o) => o.value + '=' + o.textContent).join(',')));
    eq(labels[0], 'PCGE_2026=PCGE 2026,PCGE_2019=PCGE 2019', 'plan en el diálogo de empresa');
    eq(labels[1], 'PCGE_2019=PCGE 2019,PCGE_2026=PCGE 2026', 'plan en el diálogo de ejercicio');
  });

  await step('consulta RUC: los campos de RUC solo aceptan dígitos', async () => {
    await openByName(page, 'Comercial Andina S.A.C.');
    await h.openScreen(page, 'viewConsultaRuc');
    await page.type('#consultaDocInput', 'R2060-1234 56x7');
    eq(await page.inputValue('#consultaDocInput'), '20601234567', 'consulta');
    await page.fill('#padronRucInput', '');
    await page.type('#padronRucInput', '2o60O123456789');
    eq(await page.inputValue('#padronRucInput'), '26012345678', 'padrón: once dígitos a lo más');
    await h.openScreen(page, 'viewEmpresas');
  });

  await step('recibos: un monto fuera de rango se rechaza y no se dibuja', async () => {
    await openByName(page, 'Comercial Andina S.A.C.');
    await h.openScreen(page, 'viewRxh');
    await page.click('#btnRxhImportToggle');
    await page.click('#rxhTabManual');
    await page.fill('#rxhManualRuc', '10445566778');
    await page.fill('#rxhManualSerie', 'E001');
    const range = 'Ingresa un monto entre 0 y 999,999,999,999.99 con hasta dos decimales (ej. 1500.00).';
    for (const [bad, says] of [['99999999999999999999', 'Monto: el importe "99999999999999999999" está fuera de rango'],
      ['1000000000000', range], ['-5', range],
      ['12.345', 'Monto: el importe "12.345" es ambiguo (¿miles o decimales?); escriba los decimales, como 1,234.00 o 1.234,00, o el número sin separador, como 1234'],
      ['1e3', 'Monto: "1e3" no es un importe válido'], ['abc', 'Monto: "abc" no es un importe válido']]) {
      await page.fill('#rxhManualNumero', '7');
      await page.fill('#rxhManualMonto', bad);
      await page.click('#btnRxhAgregar');
      await alertShows(page, 'Monto inválido');
      eq(await page.textContent('#alertText'), says, 'texto para ' + bad);
      await dismissAlert(page);
    }
    eq(await page.locator('#rxhBody tr[data-id]').count(), 0, 'ningún recibo con un monto rechazado');
    await page.fill('#rxhManualNumero', '7');
    await page.fill('#rxhManualMonto', '999,999,999,999.99');
    await page.click('#btnRxhAgregar');
    await page.waitForSelector('#rxhBody tr[data-id="10445566778-02-E001-7"]');
    check((await page.textContent('#rxhTotals')).includes('999,999,999,999.99'), 'el mayor monto admitido: ' + await page.textContent('#rxhTotals'));
  });

  await step('salir a Empresas quita la barra del módulo y la marca del grupo', async () => {
    await page.click('#hubNav .sb-hub[data-hub="impuestos"]');
    await page.waitForSelector('#moduleBar:not([hidden])');
    await page.locator('#moduleBar .module-tab', { hasText: 'Detracciones SPOT' }).click();
    await page.waitForSelector('#viewDetracciones.active');
    // Two lines subject to detraction, as the server answers for the RCE proposal.
    await page.route('**/api/detracciones/evaluate', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({
      success: true, lineas: [1, 2].map((n) => ({ nombre_adquiriente: 'Proveedor Anterior ' + n, doc_adquiriente: '2055555550' + n, tipo_cpe: '01',
        serie_cpe: 'F001', numero_cpe: String(n), codigo_bien: '022', cuenta_bn: '00000123456', importe_factura: 1000, tasa: 12, monto: 120 })),
    }) }));
    await page.click('#btnDetCargarRce');
    await page.waitForFunction(() => document.getElementById('detBody').textContent.includes('Proveedor Anterior 2'));
    await page.unroute('**/api/detracciones/evaluate');
    await page.click('#btnFeedbackMenu');
    await page.click('#btnExitToLobby');
    await page.waitForSelector('#viewEmpresas.active');
    check(await page.isHidden('#moduleBar'), 'sin barra de módulo en el lobby');
    eq(await page.locator('#hubNav .sb-hub.active').count(), 0, 'ningún grupo marcado');
    eq(await page.textContent('#workModuleLabel'), '', 'sin módulo de trabajo');
    await shot(page, 'lobby-tras-salir');
  });

  const emptyScreens = async (what) => {
    const texts = await page.evaluate(() => ({
      det: document.getElementById('detBody').textContent,
      rxh: document.getElementById('rxhBody').textContent,
      bf: document.getElementById('bfBody').textContent,
    }));
    eq(texts.det, 'Sin facturas en el lote.', 'detracciones ' + what);
    check(texts.rxh.includes('para consultar tus Recibos por Honorarios.'), 'recibos ' + what + ': ' + texts.rxh.slice(0, 80));
    eq(texts.bf, 'Sin beneficiarios registrados. Agregue los titulares con control efectivo arriba.', 'beneficiarios ' + what);
  };

  await step('otra empresa no ve las pantallas de la anterior', async () => {
    await openByName(page, 'Estudio Ríos E.I.R.L.');
    await emptyScreens('tras cambiar de empresa');
    check(await page.isHidden('#moduleBar'), 'sin barra de módulo en compras');
  });

  await step('cerrar sesión deja el lobby sin barra de módulo ni datos de la cuenta', async () => {
    await page.click('#hubNav .sb-hub[data-hub="impuestos"]');
    await page.waitForSelector('#moduleBar:not([hidden])');
    await h.openScreen(page, 'viewBeneficiarioFinal', 'Beneficiario Final');
    await page.fill('#bfNumDoc', '45678912');
    await page.fill('#bfApePat', 'Quispe');
    await page.fill('#bfNombres', 'Ana');
    await page.fill('#bfNacimiento', '1980-05-01');
    await page.fill('#bfPorcentaje', '60');
    await page.click('#btnBfAgregar');
    await page.waitForFunction(() => document.getElementById('bfBody').textContent.includes('QUISPE'));
    await page.click('#btnAccountMenu');
    await page.click('#btnLogoutPopover');
    await waitToast(page, 'Sesión cerrada.');
    await page.waitForSelector('#viewEmpresas.active');
    check(await page.isHidden('#moduleBar'), 'sin barra de módulo tras cerrar sesión');
    eq(await page.locator('#hubNav .sb-hub.active').count(), 0, 'ningún grupo marcado tras cerrar sesión');
    await emptyScreens('tras cerrar sesión');
    await shot(page, 'lobby-sesion-cerrada');
    // Without a company a module asks for one and the lobby stays.
    await page.keyboard.press('Control+k');
    await page.waitForSelector('#modalPalette[open]');
    await page.keyboard.type('Control de Detracciones');
    eq(await page.textContent('.palette-item.active .palette-title'), 'Control de Detracciones SPOT', 'módulo en la paleta');
    await page.keyboard.press('Enter');
    await waitToast(page, 'Abre una empresa para trabajar en este módulo.');
    check(await page.isVisible('#viewEmpresas.active'), 'sigue el lobby');
    eq(await page.textContent('#wcCompany'), 'Sin empresa', 'sin empresa');
    eq(await page.textContent('#detBody'), 'Sin facturas en el lote.', 'detracciones vacías');
    check(await page.isHidden('#moduleBar'), 'sin barra de módulo sin empresa');
  });

  await step('páginas: sin errores de script ni violaciones de CSP', async () => {
    check(problems.length === 0, problems.join('\n'));
  });
  await context.close();
}

// The register table at 1366 x 820: every column that holds a code of fixed
// width shows it whole, as does every heading, in both densities.
async function registerFlow(browser, fakes) {
  const srv = await startServer(fakes, false);
  const { page, problems, context } = await openPage(browser);
  await step('registros: las columnas de códigos y los encabezados se leen enteros', async () => {
    await h.openWithCompany(page, srv, { ruc: '20100000001', razon_social: 'Comercial Andina S.A.C.' });
    await page.waitForSelector('#viewRce.active #proposalTableRce');
    const row = (n) => ({
      comp_pago: '01-F001-0001234' + n, tipo_doc_ident: '6', ruc: '2055555550' + n, razon_social: 'Proveedor de Prueba ' + n + ' S.A.C.',
      fecha: '15/02/2025', moneda: n % 2 ? 'USD' : 'PEN', tipo_cambio: '3.745', tipo_doc_ref: '07', serie_doc_ref: 'F001', nro_doc_ref: '00012345',
      fecha_ref: '10/02/2025', bi_gravada: '1,234,567.89', igv: '222,222.22', importe_total: '1,456,790.11', descripcion: 'Servicio de transporte',
    });
    // The screen's own first load may still redraw the table after these
    // rows: they are drawn again until they stand.
    await page.waitForFunction((rows) => {
      if (document.querySelectorAll('#proposalBodyRce tr').length === 9) return true;
      window.QuorvaneApp.renderProposalTableGrid(true, rows);
      return false;
    }, [1, 2, 3, 4, 5, 6, 7, 8, 9].map(row), { polling: 500 });
    const codes = ['N°', 'Tipo Doc. Ident.', 'RUC', 'Fecha', 'Moneda', 'T.C.', 'Tipo Doc. Ref', 'Serie Doc. Ref.', 'Nro doc. Ref.', 'Fecha Ref.'];
    for (const density of ['compact', 'comfortable']) {
      await page.evaluate((d) => { document.body.dataset.density = d; document.documentElement.dataset.density = d; }, density);
      const cut = await page.evaluate((names) => {
        const heads = Array.from(document.querySelectorAll('#proposalTableRce thead th'));
        const out = heads.filter((th) => th.scrollWidth > th.clientWidth + 1).map((th) => 'encabezado ' + th.textContent);
        heads.forEach((th, i) => {
          if (names.indexOf(th.textContent) < 0) return;
          document.querySelectorAll('#proposalBodyRce tr').forEach((tr) => {
            const td = tr.children[i];
            const range = document.createRange();
            range.selectNodeContents(td);
            const text = range.getBoundingClientRect(), box = td.getBoundingClientRect();
            const pad = parseFloat(getComputedStyle(td).paddingRight) || 0;
            if (text.right > box.right - pad + 0.5) out.push(th.textContent + ' ' + td.textContent);
          });
        });
        return out;
      }, codes);
      eq(cut.join(', '), '', 'textos cortados (' + density + ')');
      await shot(page, 'registro-columnas-' + density);
    }
  });
  await step('registros: sin errores de script ni violaciones de CSP', async () => {
    check(problems.length === 0, problems.join('\n'));
  });
  await context.close();
}

h.run(workspaceFlow, registerFlow);
