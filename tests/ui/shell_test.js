#!/usr/bin/env node
// Browser tests of the shell: the desktop lobby and company workspace, sign-in
// and registration, and the multi-user web server.
'use strict';

const path = require('path');
const h = require('./harness');
const {
  check, eq, startServer, openPage, shot, step, toastText, waitToast, alertShows, dismissAlert, api, lobbyNames, addCompany,
} = h;

async function desktopFlow(browser, fakes) {
  const srv = await startServer(fakes, false);
  const { page, problems, context } = await openPage(browser);

  await step('escritorio: la página privada de inicio abre el lobby como invitado', async () => {
    await page.goto('file://' + path.join(srv.data, 'abrir-quorvane.html'));
    await page.waitForURL(srv.base + '/');
    await page.waitForFunction(() => document.title === 'Quorvane · Empresas');
    check(!(await page.evaluate(() => document.body.classList.contains('is-web-browser'))), 'en 127.0.0.1 la página es la ventana de escritorio');
    // The title is set before the company list arrives: wait for the list's outcome.
    const welcome = await page.waitForSelector('#welcomeCanvas', { state: 'visible', timeout: 10000 }).catch(() => null);
    check(welcome !== null, 'sin empresas se muestra la bienvenida');
    eq(await page.textContent('#empresasBody td'), 'Aún no tienes empresas registradas.', 'tabla vacía');
    eq(await page.textContent('#accountName'), 'Espacio local', 'nombre del invitado');
    check(await page.isVisible('#btnHeaderAccountAction'), 'el invitado ve "Iniciar sesión"');
    await shot(page, 'lobby-vacio-claro');
  });

  await step('escritorio: el diálogo valida el RUC y crea la empresa', async () => {
    await page.click('#btnNuevaEmpresa');
    await page.fill('#empRuc', '2010');
    await page.fill('#empRazon', 'X');
    await page.click('#btnEmpresaSave');
    await alertShows(page, 'RUC Inválido');
    await shot(page, 'dialogo-empresa-alerta-claro');
    await page.keyboard.press('Enter'); // Enter confirms the alert, caught before the form
    await page.waitForFunction(() => !document.getElementById('alertDialog').open);
    check(await page.evaluate(() => document.getElementById('modalEmpresa').open), 'el diálogo de empresa sigue abierto');
    await page.fill('#empRuc', '20100047213');
    await page.fill('#empRazon', 'Comercial <b>Andina</b> & Cía S.A.C.');
    await page.waitForSelector('#empLookupBanner:not([hidden])');
    await shot(page, 'dialogo-empresa-claro');
    await page.click('#btnEmpresaSave');
    await page.waitForFunction(() => !document.getElementById('empresaStep2').hidden);
    await page.click('#btnCloseEmpresa');
    await page.waitForFunction(() => !document.getElementById('modalEmpresa').open);
    // Company names are text, never markup.
    eq((await lobbyNames(page))[0], 'Comercial <b>Andina</b> & Cía S.A.C.', 'nombre en la tabla');
    eq(await page.locator('#empresasBody b').count(), 0, 'el nombre no se interpreta como HTML');
    eq(await page.textContent('#empresasCount'), '1 de 1 empresa(s)', 'contador');
    check(!(await page.isVisible('#welcomeCanvas')), 'con empresas no hay bienvenida');
  });

  await step('escritorio: una segunda empresa, favoritas y filtros', async () => {
    await addCompany(page, '20555555551', 'Bodega Zeta E.I.R.L.', false);
    eq(JSON.stringify(await lobbyNames(page)), JSON.stringify(['Bodega Zeta E.I.R.L.', 'Comercial <b>Andina</b> & Cía S.A.C.']), 'orden por nombre');
    await page.locator('#empresasBody tr', { hasText: 'Comercial' }).locator('.row-star').click();
    await page.click('.pill[data-filter="fav"]');
    eq(JSON.stringify(await lobbyNames(page)), JSON.stringify(['Comercial <b>Andina</b> & Cía S.A.C.']), 'filtro de favoritas');
    await page.click('.pill[data-filter="all"]');
    await page.fill('#lobbySearch', '5555');
    eq(await page.textContent('#empresasCount'), '1 de 2 empresa(s)', 'búsqueda por parte del RUC');
    await page.fill('#lobbySearch', '');
    await shot(page, 'lobby-claro');
  });

  await step('escritorio: abrir la empresa lleva a su espacio de trabajo con pestañas', async () => {
    // The list arrives again (as it does while SUNAT's due dates come)
    // between the press and the release: the click still opens the company.
    const box = await page.locator('#empresasBody .row-name', { hasText: 'Bodega Zeta' }).boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.evaluate(() => window.QuorvaneApp.loadCompanies(false));
    await page.mouse.up();
    await page.waitForFunction(() => document.title === 'Quorvane · Registro de compras · RCE · Bodega Zeta E.I.R.L.');
    check(!(await page.evaluate(() => document.body.classList.contains('in-company-lobby'))), 'fuera del lobby');
    eq(await page.locator('#corlixTabStrip .ws-tab').count(), 1, 'una pestaña');
    eq(await page.textContent('#brandName'), 'Bodega Zeta E.I.R.L.', 'marca de la barra lateral');
    check(await page.isVisible('#btnObtenerPropuestaRce'), 'la pantalla de compras abre con su botón de propuesta');
    await shot(page, 'espacio-claro');
  });

  await step('escritorio: nueva pestaña, módulo, atrás y adelante', async () => {
    await page.keyboard.press('Control+t');
    await page.waitForSelector('#viewCorlixNewTab.active');
    eq(await page.locator('#corlixTabStrip .ws-tab').count(), 2, 'dos pestañas');
    await page.fill('#newTabFilter', 'zzz');
    eq(await page.textContent('#newTabGroups'), 'No se encontraron módulos para "zzz".', 'filtro sin resultados');
    await page.fill('#newTabFilter', 'liquid');
    await page.click('.newtab-card');
    await page.waitForSelector('#viewTaxLiquidacion.active');
    eq(await page.textContent('#workModuleLabel'), 'Impuestos y SPOT · Liquidación Mensual IGV - Renta (PDT 621)', 'módulo de trabajo');
    check(await page.isVisible('#moduleBar'), 'el hub con varias pestañas muestra su barra');
    await page.click('#btnHistBack');
    await page.waitForSelector('#viewCorlixNewTab.active');
    await page.keyboard.press('Alt+ArrowRight');
    await page.waitForSelector('#viewTaxLiquidacion.active');
    // A hub from the sidebar that already has a tab activates it.
    await page.click('#hubNav .sb-hub[data-hub="compras"]');
    await page.waitForSelector('#viewRce.active');
    eq(await page.locator('#corlixTabStrip .ws-tab').count(), 2, 'el hub abierto reusa su pestaña');
    await page.keyboard.press('Control+w');
    eq(await page.locator('#corlixTabStrip .ws-tab').count(), 1, 'Ctrl+W cierra la pestaña activa');
    await page.keyboard.press('Control+w');
    eq(await page.locator('#corlixTabStrip .ws-tab').count(), 1, 'la última pestaña no se cierra');
  });

  await step('escritorio: ninguna pantalla de la barra lateral, los hubs, la nueva pestaña o la paleta dice que no está disponible', async () => {
    const UNAVAILABLE = 'Este módulo aún no está disponible en esta versión.';
    const placeholders = new Set();
    const visited = new Set();
    const look = async () => {
      const v = await page.evaluate((u) => {
        const view = document.querySelector('.view.active');
        return { id: view ? view.id : '', off: !!view && view.textContent.includes(u) };
      }, UNAVAILABLE);
      visited.add(v.id);
      if (v.off) placeholders.add(v.id);
      return v.id;
    };
    // Every card of the new-tab page, clicked; back to the page each time.
    await page.keyboard.press('Control+t');
    await page.waitForSelector('#viewCorlixNewTab.active');
    await page.fill('#newTabFilter', '');
    const cards = await page.locator('.newtab-card').count();
    check(cards >= 15, 'tarjetas de la nueva pestaña: ' + cards);
    for (let i = 0; i < cards; i++) {
      await page.locator('.newtab-card').nth(i).click();
      await page.waitForFunction(() => !document.getElementById('viewCorlixNewTab').classList.contains('active'));
      await look();
      await page.click('#btnHistBack');
      await page.waitForSelector('#viewCorlixNewTab.active');
      eq(await page.locator('.newtab-card').count(), cards, 'tarjetas al volver');
    }
    // The sidebar's hubs, then each hub's tabs and each module of the palette.
    const hubs = await page.locator('#hubNav .sb-hub:not([hidden])').count();
    for (let i = 0; i < hubs; i++) {
      const hub = page.locator('#hubNav .sb-hub:not([hidden])').nth(i);
      const want = await hub.locator('.hub-trigger').first().getAttribute('data-view');
      await hub.click();
      await page.waitForSelector('#' + want + '.active');
      await look();
    }
    const routes = await page.evaluate(() => {
      const out = [];
      window.CorlixHubNav.getHubConfig().forEach((h) => h.tabs.forEach((t) => out.push(['hub', h.key, t.id, t.view])));
      window.QuorvaneModules.ALL_MODULES.forEach((m) => out.push(['module', '', '', m.view]));
      return out;
    });
    for (const [how, hub, tab, view] of routes) {
      await page.evaluate(([how, hub, tab, view]) => {
        if (how === 'hub') window.QuorvaneCorlix.openHubInNewTab(hub, tab, false);
        else window.QuorvaneModules.openModule(view);
      }, [how, hub, tab, view]);
      await page.waitForSelector('#' + view + '.active');
      await look();
    }
    check(visited.size >= 18, 'pantallas visitadas: ' + [...visited].join(', '));
    eq([...placeholders].sort().join(', '), '', 'pantallas que dicen que no están disponibles');
    // Back to the purchases tab alone.
    await page.click('#hubNav .sb-hub[data-hub="compras"]');
    await page.waitForSelector('#viewRce.active');
    await page.evaluate(() => {
      const t = window.QuorvaneCorlix.getTabs();
      t.list.filter((x) => x.id !== t.activeId).forEach((x) => window.QuorvaneCorlix.closeTab(x.id));
    });
    eq(await page.locator('#corlixTabStrip .ws-tab').count(), 1, 'una pestaña');
    await page.waitForSelector('#viewRce.active');
  });

  await step('escritorio: tema oscuro guardado', async () => {
    await page.click('#btnThemeToggle');
    check(await page.evaluate(() => document.body.classList.contains('dark') && localStorage.getItem('quorvane_theme') === 'dark'), 'tema oscuro');
    eq(await page.getAttribute('meta[name="theme-color"]', 'content'), '#191919', 'color de tema');
    await shot(page, 'espacio-oscuro');
    await page.reload();
    await page.waitForFunction(() => document.body.classList.contains('dark'));
  });

  await step('escritorio: la paleta ejecuta una acción y abre una empresa', async () => {
    await page.waitForFunction(() => window.QuorvaneApp.getCompanies().length === 2);
    await page.keyboard.press('Control+k');
    await page.waitForSelector('#modalPalette[open]');
    await page.keyboard.type('densidad');
    eq(await page.textContent('.palette-item.active .palette-title'), 'Alternar Densidad de Tablas (Compacta / Estándar)', 'primera coincidencia');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.body.dataset.density === 'comfortable' && localStorage.getItem('quorvane_ui_density') === 'comfortable');
    await page.keyboard.press('F1');
    await page.waitForSelector('#modalPalette[open]');
    await page.keyboard.type('no existe nada');
    eq(await page.textContent('.palette-empty'), 'No se encontraron resultados para "no existe nada"', 'sin resultados');
    await page.fill('#paletteInput', '20100047213');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => /Comercial/.test(document.title));
    await shot(page, 'espacio-paleta-oscuro');
  });

  await step('escritorio: etiquetas de vencimiento según la fecha de hoy', async () => {
    const labels = await page.evaluate(() => {
      const fmt = (days) => {
        const d = new Date();
        d.setDate(d.getDate() + days);
        return String(d.getDate()).padStart(2, '0') + '/' + String(d.getMonth() + 1).padStart(2, '0') + '/' + d.getFullYear();
      };
      const st = (row) => window.QuorvaneApp.declarationState(row).label;
      return [
        st({ vence_pdt: fmt(3) }), st({ vence_pdt: fmt(6) }), st({ vence_pdt: fmt(0) }), st({ vence_pdt: fmt(-2) }),
        st({ vence_pdt: fmt(-2), declarado: true }), st({ estado: 'No confirmado' }), st({}),
      ];
    });
    eq(JSON.stringify(labels), JSON.stringify(['Por vencer (3 d)', 'A tiempo', 'Vence hoy · Pendiente', 'Vencido · No presentado', 'Presentado', 'No confirmado', 'Sin fecha']), 'etiquetas');
  });

  await step('escritorio: ↓ en la última entrada de la paleta vuelve a la primera; un carácter no busca comprobantes', async () => {
    await page.keyboard.press('Control+k');
    await page.waitForSelector('#modalPalette[open]');
    const n = await page.locator('.palette-item').count();
    for (let i = 0; i < n; i++) await page.keyboard.press('ArrowDown');
    eq(await page.locator('.palette-item').first().getAttribute('aria-selected'), 'true', 'la selección da la vuelta');
    await page.keyboard.press('ArrowUp');
    eq(await page.locator('.palette-item').last().getAttribute('aria-selected'), 'true', 'hacia arriba también');
    await page.keyboard.type('b');
    eq(await page.locator('.palette-group', { hasText: 'Comprobantes en Propuesta Activa' }).count(), 0, 'sin grupo de comprobantes');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('modalPalette').open);
  });

  await step('escritorio: las pestañas de cada empresa vuelven tras recargar y al cambiar de empresa', async () => {
    await page.keyboard.press('Control+t');
    await page.waitForSelector('#viewCorlixNewTab.active');
    await page.fill('#newTabFilter', 'Guías');
    await page.click('.newtab-card');
    await page.waitForSelector('#viewGre.active');
    eq(await page.locator('#corlixTabStrip .ws-tab').count(), 2, 'dos pestañas en Comercial');
    // After a reload the lobby shows; opening the company brings its tabs back.
    await page.reload();
    await page.waitForFunction(() => document.title === 'Quorvane · Empresas · Comercial <b>Andina</b> & Cía S.A.C.');
    await page.locator('#empresasBody .row-name', { hasText: 'Comercial' }).click();
    await page.waitForFunction(() => /Comercial/.test(document.title) && document.querySelectorAll('#corlixTabStrip .ws-tab').length === 2);
    await page.waitForSelector('#viewGre.active');
    await page.click('#btnBrand');
    await page.locator('#companySwitcherList .switcher-item', { hasText: 'Bodega' }).click();
    await page.waitForFunction(() => /Bodega/.test(document.title));
    eq(await page.locator('#corlixTabStrip .ws-tab').count(), 1, 'Bodega tiene su propia pestaña');
    await page.click('#btnBrand');
    await page.locator('#companySwitcherList .switcher-item', { hasText: 'Comercial' }).click();
    await page.waitForFunction(() => /Comercial/.test(document.title) && document.querySelectorAll('#corlixTabStrip .ws-tab').length === 2);
    await page.waitForSelector('#viewGre.active');
  });

  await step('escritorio: lobby y diálogo en tema oscuro', async () => {
    await page.click('#btnFeedbackMenu');
    await page.click('#btnExitToLobby');
    await page.waitForSelector('#viewEmpresas.active');
    await shot(page, 'lobby-oscuro');
    await page.keyboard.press('Alt+2');
    await page.waitForSelector('#boardKanban:not([hidden])');
    await shot(page, 'lobby-kanban-oscuro');
    await page.keyboard.press('Alt+1');
    await page.click('#btnNuevaEmpresa');
    await page.waitForSelector('#modalEmpresa[open]');
    await page.fill('#empRuc', '20600000001');
    await shot(page, 'dialogo-empresa-oscuro');
    await page.keyboard.press('Escape');
    await alertShows(page, 'Cambios sin guardar');
    await dismissAlert(page);
    await page.waitForFunction(() => !document.getElementById('modalEmpresa').open);
    await page.click('#btnThemeToggle');
  });

  await step('escritorio: el feedback se valida y se envía', async () => {
    await page.locator('#empresasBody .row-name', { hasText: 'Comercial' }).click();
    await page.waitForSelector('#viewGre.active'); // its saved active tab
    await page.click('#hubNav .sb-hub[data-hub="compras"]');
    await page.waitForSelector('#viewRce.active');
    await page.click('#btnFeedbackMenu');
    await page.click('#feedbackMenu [data-feedback="bug"]');
    await page.waitForSelector('#modalFeedback[open]');
    eq(await page.inputValue('#fbModule'), 'viewRce', 'módulo preseleccionado');
    eq(await page.textContent('#fbContext'), 'Comercial <b>Andina</b> & Cía S.A.C. (RUC 20100047213)', 'contexto');
    await page.click('#btnFbSend');
    eq(await page.textContent('#fbStatus'), 'Por favor escribe una breve descripción antes de enviar.', 'envío vacío rechazado');
    // A 5000 × 2000 screenshot is sent as a 1360 × 544 JPEG.
    await page.evaluate(async () => {
      const c = document.createElement('canvas');
      c.width = 5000;
      c.height = 2000;
      c.getContext('2d').fillRect(0, 0, 10, 10);
      const blob = await new Promise((r) => c.toBlob(r, 'image/png'));
      const dt = new DataTransfer();
      dt.items.add(new File([blob], 'captura.png', { type: 'image/png' }));
      const input = document.getElementById('fbFile');
      input.files = dt.files;
      input.dispatchEvent(new Event('change'));
    });
    await page.waitForSelector('#fbShotPreview:not([hidden])');
    eq(await page.getAttribute('#fbShotImg', 'data-width') + 'x' + await page.getAttribute('#fbShotImg', 'data-height'), '1360x544', 'captura reducida');
    check((await page.getAttribute('#fbShotImg', 'src')).startsWith('data:image/jpeg'), 'captura en JPEG');
    await page.fill('#fbSummary', 'La tabla no ordena por fecha');
    await page.click('#btnFbSend');
    await page.waitForFunction(() => !document.getElementById('modalFeedback').open);
    const list = await api(page, '/api/support/reports');
    eq(list.status, 200, 'lista de reportes');
    const rep = list.body.reports[0];
    eq(rep.title, 'La tabla no ordena por fecha', 'título del reporte');
    eq(rep.description, 'La tabla no ordena por fecha', 'el título sirve de descripción');
    eq(rep.report_type, 'bug', 'tipo de reporte');
  });

  await step('escritorio: consolidación PDF sin propuestas, luego con filas RCE y RVIE', async () => {
    await page.click('#hubNav .sb-hub[data-hub="archivador"]');
    await page.locator('#moduleBar .module-tab', { hasText: 'Consolidar y unir archivos PDF' }).click();
    await page.waitForSelector('#viewPdfConsolidate.active');
    eq(await page.inputValue('#pdfTomoTitulo'), 'REGISTRO DE COMPRAS Y VENTAS', 'título inicial del tomo');
    await page.click('#btnCargarPdfsPeriodo');
    await waitToast(page, 'Cargue primero la propuesta RCE o RVIE del período activo');
    eq(JSON.stringify(await page.locator('#pdfConsolidateList li').allTextContents()), JSON.stringify(['Cargue primero la propuesta RCE o RVIE del período activo.']), 'lista sin propuestas');

    // A dollar purchase with its breakdown, and a sale that carries only its
    // total and names itself in comp_pago.
    await page.evaluate(() => {
      const rows = {
        RCE: [{ comp_pago: '01 F001-15', tipo: '01', serie: 'F001', numero: '15', fecha: '05/11/2026', ruc: '20555555551', razon_social: 'Proveedor Dólar S.A.C.',
          moneda: 'USD', tipo_cambio: '3.750', bi_gravada: '100.00', igv: '18.00', adq_no_gravada: '20.00', importe_total: '138.00' },
        // A dollar purchase without its rate: left out of the book, named.
        { comp_pago: '01 F002-9', tipo: '01', serie: 'F002', numero: '9', fecha: '06/11/2026', ruc: '20555555551', razon_social: 'Proveedor Dólar S.A.C.',
          moneda: 'USD', importe_total: '4000.00' }],
        RVIE: [{ comp_pago: '03-B001-77', fecha: '07/11/2026', ruc: '10412345678', razon_social: 'Cliente Final', importe_total: '1,180.00' }],
      };
      window.QuorvaneRegisters.getProposalItems = (book) => rows[book] || [];
    });
    await page.click('#btnCargarPdfsPeriodo');
    await waitToast(page, '3 comprobantes del período preparados para consolidación');
    const items = await page.locator('#pdfConsolidateList li').evaluateAll((lis) => lis.map((li) => Array.from(li.children).map((c) => c.textContent)));
    eq(JSON.stringify(items), JSON.stringify([
      ['1', 'F001-15.pdf', 'Factura Electrónica', 'Proveedor Dólar S.A.C.', 'USD 138.00 × T.C. 3.750'],
      ['2', 'F002-9.pdf', 'Factura Electrónica', 'Proveedor Dólar S.A.C.', 'USD 4000.00 (sin T.C.)'],
      ['3', 'B001-77.pdf', 'Boleta de Venta', 'Cliente Final', 'S/ 1180.00'],
    ]), 'documentos preparados');
    await shot(page, 'consolidacion-pdf-claro');

    await page.fill('#pdfTomoPeriodo', '2026-11');
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#btnEjecutarConsolidacionPdf')]);
    eq(download.suggestedFilename(), 'LIBRO_VENTAS_20100047213_202611.pdf', 'nombre de la descarga');
    await waitToast(page, 'Libro PDF consolidado INCOMPLETO: LIBRO_VENTAS_20100047213_202611.pdf contiene 2 de 3 comprobantes');
    eq(await page.textContent('#pdfRefused strong'), 'El archivo contiene 2 de 3 comprobantes. Quedaron fuera:', 'resumen del libro');
    eq(JSON.stringify(await page.locator('#pdfRefused li').allTextContents()),
      JSON.stringify(['01 F002-9 en USD: sin tipo de cambio; no se incluyó en el libro']), 'comprobante sin tipo de cambio');
    await shot(page, 'consolidacion-pdf-omitidos');
    const file = path.join(srv.dir, 'libro.pdf');
    await download.saveAs(file);
    const text = require('child_process').execFileSync('pdftotext', ['-layout', file, '-'], { encoding: 'utf8' });
    // Purchases and sales print as their own books; the dollar purchase in
    // soles at its rate, the bare sale split into base and IGV.
    for (const want of ['REGISTRO DE COMPRAS (FORMATO 8.1)', 'REGISTRO DE VENTAS E INGRESOS (FORMATO 14.1)', 'PERÍODO: 2026-11',
      '375.00', '67.50', '75.00', '517.50', 'B001', '1000.00', '180.00', '1180.00']) {
      check(text.includes(want), 'el libro PDF no contiene ' + JSON.stringify(want) + ':\n' + text);
    }
    check(!text.includes('F002') && !text.includes('4000.00'), 'la compra sin tipo de cambio no entra al libro:\n' + text);
  });

  await step('escritorio: registro, la empresa pasa a la cuenta; salir y volver a entrar', async () => {
    await page.click('#btnFeedbackMenu');
    await page.click('#btnExitToLobby');
    await authFlow(page, 'ana@example.com', 'secreto-ana', 2);
  });

  await step('escritorio: sin errores de script ni violaciones de CSP', async () => {
    check(problems.length === 0, problems.join('\n'));
  });
  await context.close();
}

// Registration adopts the guest's companies; signing out shows an empty
// guest workspace; signing in brings the companies back.
async function authFlow(page, email, password, companies) {
  await page.click('#btnAccountMenu');
  await page.click('#btnApSignIn');
  await page.waitForSelector('#modalAuthAccount[open]');
  eq(await page.textContent('#authCardTitle'), 'Iniciar sesión', 'pestaña de ingreso');
  await page.click('#tabBtnRegister');
  eq(await page.textContent('#regPasswordHint'), 'Al menos 6 caracteres. Conservaremos tus empresas actuales automáticamente.', 'pista con empresas');
  await page.fill('#regEmail', 'ana@sinpunto');
  await page.fill('#regPassword', 'secreto');
  await page.click('#btnRegister');
  await alertShows(page, 'Correo inválido');
  await dismissAlert(page);
  await page.fill('#regEmail', '  ' + email.toUpperCase() + ' ');
  await page.fill('#regPassword', '12345');
  await page.click('#btnRegister');
  await alertShows(page, 'Contraseña corta');
  await dismissAlert(page);
  await page.fill('#regPassword', password);
  await page.click('#btnRegister');
  await waitToast(page, '¡Cuenta creada! Conservamos tu contabilidad y credenciales automáticamente.');
  await page.waitForFunction(() => !document.getElementById('lobbyAccountBar').hidden);
  eq(await page.textContent('#lobbyAccountEmail'), email, 'correo en el lobby');
  await page.waitForFunction((n) => document.querySelectorAll('#empresasBody .row-name').length === n, companies);
  eq(await page.evaluate(() => localStorage.getItem('quorvane_user')), email, 'usuario recordado');

  await page.click('#btnLobbyHeaderLogout');
  await waitToast(page, 'Sesión cerrada.');
  await page.waitForFunction(() => !document.getElementById('btnHeaderAccountAction').hidden);
  await page.waitForFunction(() => document.querySelector('#empresasBody td').textContent === 'Aún no tienes empresas registradas.');
  eq(await page.textContent('#accountName'), 'Espacio local', 'de vuelta como invitado');

  await page.click('#btnHeaderAccountAction');
  await page.waitForSelector('#modalAuthAccount[open]');
  eq(await page.inputValue('#loginUsername'), email, 'usuario recordado en el formulario');
  await page.fill('#loginPassword', 'incorrecta');
  await page.click('#btnLogin');
  await alertShows(page, 'Acceso Denegado');
  await dismissAlert(page);
  await page.fill('#loginUsername', '  ' + email + '  ');
  await page.fill('#loginPassword', password);
  await page.click('#btnLogin');
  await waitToast(page, 'Sesión iniciada como ' + email + '.');
  await page.waitForFunction((n) => document.querySelectorAll('#empresasBody .row-name').length === n, companies);
  eq(await page.textContent('#accountName'), email.split('@')[0], 'nombre de la cuenta en la barra lateral');
}

async function serverModeFlow(browser, fakes) {
  const srv = await startServer(fakes, true);
  const { page, problems, context } = await openPage(browser);

  await step('servidor: un visitante entra como invitado en modo web', async () => {
    await page.goto(srv.base + '/');
    await page.waitForFunction(() => document.title === 'Quorvane · Empresas');
    await page.waitForFunction(() => document.body.classList.contains('is-web-browser'));
    check(!(await page.isVisible('#windowButtons')), 'sin botones de ventana en el navegador');
  });

  await step('servidor: la guía empieza en el paso 1 y el RUC rápido abre el diálogo', async () => {
    await page.click('#btnTourGuiado');
    await page.waitForFunction(() => document.getElementById('coachTitle').textContent === 'Crea tu primera empresa');
    eq(await page.textContent('#coachStep'), 'Paso 1 de 6', 'paso inicial');
    await page.click('#btnCoachClose');
    await page.fill('#welcomeQuickRuc', '20-1000-4721');
    eq(await page.inputValue('#welcomeQuickRuc'), '2010004721', 'solo dígitos');
    await page.type('#welcomeQuickRuc', '3');
    await page.waitForSelector('#modalEmpresa[open]');
    eq(await page.inputValue('#empRuc'), '20100047213', 'RUC traído del lienzo');
    await page.waitForFunction(() => document.getElementById('coachTitle').textContent === 'Escribe los 11 dígitos del RUC');
    // «Siguiente» clicked again and again with no RUC: one notice, replaced, not a stack.
    const noRuc = 'Escribe los 11 dígitos del RUC para continuar';
    await page.fill('#empRuc', '');
    for (let i = 0; i < 7; i++) await page.click('#btnCoachNext');
    await waitToast(page, noRuc);
    eq((await toastText(page)).filter((t) => t === noRuc).length, 1, 'un solo aviso por el RUC que falta');
    eq(await page.textContent('#coachTitle'), 'Escribe los 11 dígitos del RUC', 'la guía espera el RUC');
    await page.fill('#empRuc', '20100047213');
    await page.click('#btnCoachNext');
    await page.waitForFunction(() => document.getElementById('coachTitle').textContent === 'Continúa a la conexión SUNAT');
    // Closing the dialog with a typed RUC asks first; in the lobby the guide ends.
    await page.click('#btnCloseEmpresa');
    await alertShows(page, 'Cambios sin guardar');
    await dismissAlert(page);
    await page.waitForFunction(() => !document.getElementById('modalEmpresa').open);
    await page.waitForFunction(() => window.QuorvaneCorlix.getOnboardingStep() === -1);
  });

  await step('servidor: el invitado crea una empresa y la lleva a su cuenta', async () => {
    await addCompany(page, '20100047213', 'Servicios Web S.A.', false);
    await authFlow(page, 'bob@example.com', 'secreto-bob', 1);
  });

  await step('servidor: otro visitante no ve la empresa de la cuenta', async () => {
    const other = await openPage(browser);
    await other.page.goto(srv.base + '/');
    await other.page.waitForFunction(() => document.title === 'Quorvane · Empresas');
    await other.page.waitForFunction(() => document.querySelector('#empresasBody td') && document.querySelector('#empresasBody td').textContent === 'Aún no tienes empresas registradas.');
    check(other.problems.length === 0, other.problems.join('\n'));
    await other.context.close();
  });

  await step('servidor: sin errores de script ni violaciones de CSP', async () => {
    check(problems.length === 0, problems.join('\n'));
  });
  await context.close();
}

h.run(desktopFlow, serverModeFlow);
