// Workspace sync as the accountant sees it: sync-now says what the central
// server answered (synchronised only when it accepted), the company notes
// say where they were saved, never that they reached the server, and what a
// sync changed here is shown when it happens.
'use strict';

const path = require('path');
const h = require('./harness');
const { check, eq, step, shot, waitToast } = h;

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

async function openDesktop(page, srv) {
  await page.goto('file://' + path.join(srv.data, 'abrir-quorvane.html'));
  await page.waitForURL(srv.base + '/');
  await page.waitForFunction(() => document.title === 'Quorvane · Empresas');
}

async function syncFlow(browser, fakes) {
  const srv = await h.startServer(fakes, false);
  const { page, problems, context } = await h.openPage(browser);

  await step('sincronizar: el servidor central acepta y la página lo dice', async () => {
    await page.goto('file://' + path.join(srv.data, 'abrir-quorvane.html'));
    await page.waitForURL(srv.base + '/');
    await page.waitForFunction(() => document.title === 'Quorvane · Empresas');
    await register(page, 'ana@example.com');
    await page.waitForFunction(() => !document.getElementById('welcomeAuthedNotice').hidden);
    await h.saveCompanies(page, [{ ruc: '20100047213', razon_social: 'Comercial Andina S.A.C.' }]);
    await page.waitForFunction(() => document.querySelectorAll('#empresasBody .row-name').length === 1);
    // The invitation to create a first company goes once one is listed.
    await page.waitForFunction(() => document.getElementById('welcomeAuthedNotice').hidden);
    await page.keyboard.press('Control+Shift+S');
    await waitToast(page, 'Sincronizado con el servidor central');
    await shot(page, 'sincronizar-aceptado');
  });

  await step('notas de empresa: se guardan en este equipo, sin prometer el servidor', async () => {
    await page.locator('#empresasBody tr', { hasText: 'Comercial Andina' }).locator('.row-peek').click();
    await page.waitForSelector('.side-peek');
    eq(await page.textContent('#peekSaveState'), 'Guardado en este equipo', 'indicador al abrir');
    await page.fill('#peekNotes', 'Revisar compras de julio');
    await page.waitForFunction(() => document.getElementById('peekSaveState').textContent === '✓ Guardado en este equipo');
    await shot(page, 'notas-guardadas');
    await page.keyboard.press('Escape');
  });

  await step('sincronizar: sin errores de script ni violaciones de CSP', async () => {
    check(problems.length === 0, problems.join('\n'));
  });
  await context.close();
}

// A central server that does not answer: the page says so and keeps the
// workspace on this computer.
async function unreachableFlow(browser, fakes) {
  const srv = await h.startServer(fakes, false, { args: ['--license-server', 'http://127.0.0.1:9'] });
  const { page, problems, context } = await h.openPage(browser);
  await step('sincronizar: el servidor central no responde y la página lo dice', async () => {
    await page.goto('file://' + path.join(srv.data, 'abrir-quorvane.html'));
    await page.waitForURL(srv.base + '/');
    await page.waitForFunction(() => document.title === 'Quorvane · Empresas');
    await register(page, 'bea@example.com');
    await page.keyboard.press('Control+Shift+S');
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#toastRegion .toast-warning .toast-text'))
      .some((n) => n.textContent.startsWith('El servidor central no completó la sincronización')));
    const texts = await page.$$eval('#toastRegion .toast-text', (ns) => ns.map((n) => n.textContent));
    check(!texts.some((t) => /sincronizad/i.test(t)), 'ningún aviso dice sincronizado: ' + texts.join(' | '));
    await shot(page, 'sincronizar-sin-servidor');
  });
  await step('tablero: con el servidor central sin responder, el cambio se guarda, se dirá que se enviará y luego que falló', async () => {
    await h.saveCompanies(page, [{ ruc: '20100047213', razon_social: 'Comercial Andina S.A.C.' }]);
    await page.waitForFunction(() => document.querySelectorAll('#empresasBody .row-name').length === 1);
    await page.click('#boardSwitch button[data-mode="kanban"]');
    await page.waitForSelector('#boardKanban .kanban-card');
    await page.evaluate(() => {
      const card = document.querySelector('#boardKanban .kanban-card');
      const dt = new DataTransfer();
      dt.setData('text/plain', card.dataset.id);
      document.querySelector('#boardKanban .kanban-col[data-col="done"]')
        .dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    });
    const toasts = () => page.$$eval('#toastRegion .toast-text', (ns) => ns.map((n) => n.textContent));
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#toastRegion .toast-text'))
      .some((n) => /^Estado guardado en Kanban \(\d{4}-\d{2}\); se enviará al servidor central$/.test(n.textContent)));
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#toastRegion .toast-warning .toast-text'))
      .some((n) => n.textContent.startsWith('No se pudo enviar el cambio al servidor central')), null, { timeout: 30000 });
    const texts = await toasts();
    check(!texts.some((t) => /sincronizado con la VPS|Cambio enviado/i.test(t)), 'ningún aviso dice que llegó: ' + texts.join(' | '));
    await shot(page, 'kanban-servidor-central-sin-responder');
    check(problems.length === 0, problems.join('\n'));
  });
  await context.close();
}

// No central server configured: neither the account menu nor a move on the
// board speaks of a sync that cannot happen.
async function noCentralFlow(browser, fakes) {
  const srv = await h.startServer(fakes, false, { noCentral: true });
  const { page, problems, context } = await h.openPage(browser);
  await step('sin servidor central: el menú de cuenta y el tablero no prometen sincronizar', async () => {
    await page.goto('file://' + path.join(srv.data, 'abrir-quorvane.html'));
    await page.waitForURL(srv.base + '/');
    await page.waitForFunction(() => document.title === 'Quorvane · Empresas');
    await h.saveCompanies(page, [{ ruc: '20100047213', razon_social: 'Comercial Andina S.A.C.' }]);
    await page.waitForFunction(() => document.querySelectorAll('#empresasBody .row-name').length === 1);
    await page.click('#btnAccountMenu');
    await page.waitForFunction(() => !document.getElementById('apLine2').hidden);
    eq(await page.textContent('#apLine2'), 'Sin servidor central: todo queda en este equipo', 'menú de cuenta');
    await shot(page, 'cuenta-sin-servidor-central');
    await page.keyboard.press('Escape');
    await page.click('#boardSwitch button[data-mode="kanban"]');
    await page.waitForSelector('#boardKanban .kanban-card');
    // A card dropped on the declared column.
    await page.evaluate(() => {
      const card = document.querySelector('#boardKanban .kanban-card');
      const dt = new DataTransfer();
      dt.setData('text/plain', card.dataset.id);
      document.querySelector('#boardKanban .kanban-col[data-col="done"]')
        .dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    });
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#toastRegion .toast-text'))
      .some((n) => /^Estado actualizado en Kanban \(\d{4}-\d{2}\)$/.test(n.textContent)));
    const texts = await page.$$eval('#toastRegion .toast-text', (ns) => ns.map((n) => n.textContent));
    check(!texts.some((t) => /VPS|sincroniz/i.test(t)), 'ningún aviso habla de sincronizar: ' + texts.join(' | '));
    await page.waitForSelector('#boardKanban .kanban-col[data-col="done"] .kanban-card');
    await shot(page, 'kanban-sin-servidor-central');
    check(problems.length === 0, problems.join('\n'));
  });
  await context.close();
}


// Two desktops of one account edit the same company's name apart; after
// the later edit reaches the first desktop, its sync shows what was
// replaced there: the company, the field, the value edited here and the one
// that stayed.
async function replacedFlow(browser, fakes) {
  const email = 'carla@example.com';
  const ruc = '20555123451';
  const pushes = async () => +(await fakes.command('pushes ' + email)).split(' ')[1];
  // Runs act, then waits for the central server to take one more push.
  async function pushed(act) {
    const before = await pushes();
    await act();
    const until = Date.now() + 10000;
    while (await pushes() <= before) {
      check(Date.now() < until, 'el servidor central no recibió el envío');
      await new Promise((r) => setTimeout(r, 50));
    }
  }
  async function rename(page, name) {
    const status = await page.evaluate(async ([r, n]) => {
      const list = await (await fetch('/api/companies')).json();
      const c = list.empresas.find((e) => e.ruc === r);
      const res = await fetch('/api/companies', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ id: c.id, ruc: r, razon_social: n }) });
      return res.status;
    }, [ruc, name]);
    eq(status, 200, 'empresa renombrada');
  }

  const srv1 = await h.startServer(fakes, false);
  const srv2 = await h.startServer(fakes, false);
  const one = await h.openPage(browser);
  const two = await h.openPage(browser);

  await step('sincronizar: el nombre editado aquí y reemplazado por otro equipo se muestra con su valor', async () => {
    await openDesktop(one.page, srv1);
    await pushed(() => register(one.page, email));
    await pushed(() => h.saveCompanies(one.page, [{ ruc, razon_social: 'Andina SAC' }]));
    await openDesktop(two.page, srv2);
    await pushed(() => register(two.page, email));
    await two.page.reload();
    await two.page.waitForFunction(() => Array.from(document.querySelectorAll('#empresasBody .row-name')).some((n) => n.textContent.includes('Andina SAC')));

    await pushed(() => rename(one.page, 'Andina Uno SAC'));
    await pushed(() => rename(two.page, 'Andina Dos SAC'));

    await one.page.keyboard.press('Control+Shift+S');
    await waitToast(one.page, 'Sincronizado con el servidor central');
    await one.page.waitForFunction(() => document.getElementById('modalSyncReport').open);
    const rows = await one.page.$$eval('#syncReportBody tr', (trs) => trs.map((tr) => Array.from(tr.cells).map((td) => td.textContent)));
    eq(JSON.stringify(rows), JSON.stringify([['Andina Dos SAC · RUC ' + ruc, 'razón social', 'Andina Uno SAC', 'Andina Dos SAC']]), 'datos reemplazados');
    check(await one.page.isHidden('#syncReportCredentials'), 'sin avisos de credenciales');
    await shot(one.page, 'sincronizar-dato-reemplazado');
    await one.page.click('#modalSyncReport .modal-foot [data-close-dialog]');
    await one.page.waitForFunction(() => !document.getElementById('modalSyncReport').open);
    check(one.problems.length === 0, one.problems.join('\n'));
    check(two.problems.length === 0, two.problems.join('\n'));
  });
  await one.context.close();
  await two.context.close();
}

// What a sync did, shown when it happens: the second desktop's sign-in sync
// brings a later rename made on the first over its own edit, and a deletion
// made there; its page shows the report without a key press and its
// company list follows.
const REPORT_EMAIL = 'eva@example.com';
const PASSWORD = 'secreto-largo';
const KEPT = { ruc: '20555123451', razon_social: 'Andina SAC' };
const GONE = { ruc: '20100047218', razon_social: 'Alfa SAC' };

// A request of the page, as its own scripts send them.
async function call(page, method, url, body) {
  return page.evaluate(async ([m, u, b]) => {
    const r = await fetch(u, { method: m, headers: { 'Content-Type': 'application/json' }, body: b === undefined ? undefined : JSON.stringify(b) });
    return { status: r.status, body: await r.json().catch(() => ({})) };
  }, [method, url, body]);
}

async function idOf(page, ruc) {
  const list = await call(page, 'GET', '/api/companies');
  const c = (list.body.empresas || []).find((e) => e.ruc === ruc);
  return c ? c.id : 0;
}

// Waits until the account's pushes reached n.
async function pushesReach(fakes, n) {
  const until = Date.now() + 20000;
  for (;;) {
    const got = +(await fakes.command('pushes ' + REPORT_EMAIL)).split(' ')[1];
    if (got >= n) return got;
    check(Date.now() < until, 'envíos al servidor central: ' + got + ' de ' + n);
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function signInReportFlow(browser, fakes) {
  const srv1 = await h.startServer(fakes, false);
  const srv2 = await h.startServer(fakes, false);
  const one = await h.openPage(browser);
  const two = await h.openPage(browser);
  const a = one.page, b = two.page;

  await step('sincronización: el informe del inicio de sesión se muestra solo y la lista lo sigue', async () => {
    await openDesktop(a, srv1);
    eq((await call(a, 'POST', '/api/session/register', { email: REPORT_EMAIL, password: PASSWORD })).status, 201, 'registro en el equipo 1');
    await call(a, 'GET', '/api/session');
    let sent = await pushesReach(fakes, 1);
    for (const c of [KEPT, GONE]) {
      eq((await call(a, 'POST', '/api/companies', c)).status, 200, 'empresa guardada');
      sent = await pushesReach(fakes, sent + 1);
    }

    await openDesktop(b, srv2);
    eq((await call(b, 'POST', '/api/session/register', { email: REPORT_EMAIL, password: PASSWORD })).status, 201, 'registro en el equipo 2');
    await call(b, 'GET', '/api/session');
    sent = await pushesReach(fakes, sent + 1);
    eq((await call(b, 'GET', '/api/companies')).body.empresas.length, 2, 'el equipo 2 recibe las dos empresas');

    // With the central server away, desktop 2 renames the company and signs
    // out; desktop 1 renames it later, then deletes the other one.
    await fakes.command('central 503');
    eq((await call(b, 'POST', '/api/companies', { id: await idOf(b, KEPT.ruc), ruc: KEPT.ruc, razon_social: 'Andina Dos SAC' })).status, 200, 'renombrada en el equipo 2');
    eq((await call(b, 'POST', '/api/session/logout', {})).status, 200, 'cierre de sesión del equipo 2');
    eq((await call(a, 'POST', '/api/companies', { id: await idOf(a, KEPT.ruc), ruc: KEPT.ruc, razon_social: 'Andina Uno SAC' })).status, 200, 'renombrada en el equipo 1');
    await fakes.command('central 0');
    eq((await call(a, 'POST', '/api/companies/delete', { id: await idOf(a, GONE.ruc) })).status, 200, 'eliminada en el equipo 1');
    sent = await pushesReach(fakes, sent + 1);

    // Desktop 2 signs in through its dialog; nothing else is pressed.
    await b.reload();
    await b.waitForFunction(() => document.title === 'Quorvane · Empresas');
    await b.click('#btnHeaderAccountAction');
    await b.waitForSelector('#modalAuthAccount[open]');
    await b.fill('#loginUsername', REPORT_EMAIL);
    await b.fill('#loginPassword', PASSWORD);
    await b.click('#btnLogin');
    await b.waitForSelector('#modalSyncReport[open]');
    await waitToast(b, 'Sincronizado con el servidor central');
    const message = await b.textContent('#syncReportMessage');
    // The summary above the lists; each change is said once, in its list.
    eq(message, 'Espacio de trabajo sincronizado con el servidor central.', 'mensaje');
    eq(await b.textContent('#syncReportBody .sync-replaced-old'), 'Andina Dos SAC', 'el nombre editado aquí');
    eq(await b.textContent('#syncReportBody .sync-replaced-new'), 'Andina Uno SAC', 'el nombre actual');
    const removed = await b.locator('#syncReportCompanyList li').allTextContents();
    eq(removed.length, 1, 'empresas que cambiaron: ' + JSON.stringify(removed));
    check(removed[0].startsWith('Se quitó Alfa SAC (RUC ' + GONE.ruc + '): se eliminó'), 'la empresa quitada: ' + removed[0]);
    check(!/\.\.$/.test(removed[0]), 'un solo punto final: ' + removed[0]);
    await b.waitForFunction(() => {
      const names = Array.from(document.querySelectorAll('#empresasBody .row-name')).map((n) => n.textContent);
      return names.length === 1 && names[0].includes('Andina Uno SAC');
    });
    await shot(b, 'sincronizar-informe-al-iniciar-sesion');
    await b.click('#modalSyncReport .modal-foot [data-close-dialog]');
    const problems = one.problems.concat(two.problems).filter((p) => !/503/.test(p));
    check(problems.length === 0, problems.join('\n'));
  });
  await one.context.close();
  await two.context.close();
}

h.run(syncFlow, unreachableFlow, noCentralFlow, replacedFlow, signInReportFlow);
