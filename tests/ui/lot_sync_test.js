#!/usr/bin/env node
// Browser test of «Sincronizar y Validar Empresas en Lote» over three
// companies, one whose SOL password SUNAT already refused: the lot names it
// with SUNAT's reason and the way to correct it, and sends SUNAT nothing for
// it; the other two connect.
'use strict';

const path = require('path');
const h = require('./harness');
const { check, eq, startServer, openPage, shot, step, api } = h;

const COMPANIES = [
  { ruc: '20100047213', razon_social: 'Comercial Andina S.A.C.', clave_sol: 'clave', client_id: 'cid-lote-a' },
  { ruc: '20601234562', razon_social: 'Estudio Ríos E.I.R.L.', clave_sol: 'clave-rechazada', client_id: 'cid-lote-b' },
  { ruc: '20100047218', razon_social: 'Buen Contribuyente S.A.', clave_sol: 'clave', client_id: 'cid-lote-c' },
].map((c) => Object.assign({ usuario_sol: 'USUARIO1', client_secret: 'sec-' + c.client_id }, c));

async function lotSyncFlow(browser, fakes) {
  const srv = await startServer(fakes, false);
  const { page, problems } = await openPage(browser);
  const grants = async (client) => +(await fakes.command('grants ' + client)).split(' ')[1];

  await step('lote: la empresa con la clave SOL rechazada se nombra con su motivo y «Corregir», sin enviarla', async () => {
    await page.goto('file://' + path.join(srv.data, 'abrir-quorvane.html'));
    await page.waitForURL(srv.base + '/');
    await h.saveCompanies(page, COMPANIES);
    await page.waitForFunction(() => window.QuorvaneApp.getCompanies().length === 3);
    const id = await page.evaluate(() => window.QuorvaneApp.getCompanies().filter((c) => c.ruc === '20601234562')[0].id);
    // The person's own try: SUNAT refuses the password once.
    const tried = await page.evaluate(async (i) => (await fetch('/api/companies/token', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ id: i }) })).status, id);
    eq(tried, 400, 'SUNAT rechazó la clave');
    eq(await grants('cid-lote-b'), 1, 'un intento');

    await page.keyboard.press('Control+k');
    await page.waitForSelector('#modalPalette[open]');
    await page.keyboard.type('en lote');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#modalBatchSync[open]');
    await page.click('#btnBatchStart');
    await page.waitForFunction(() => document.getElementById('batchFooter').textContent.startsWith('Finalizado'));
    const states = await page.evaluate(() => Object.fromEntries(Array.from(document.querySelectorAll('#batchBody tr')).map((tr) =>
      [tr.cells[0].textContent, tr.querySelector('.batch-state').textContent])));
    eq(JSON.stringify(states, Object.keys(states).sort()), JSON.stringify({
      '20100047213': '✓ Token Activo',
      '20100047218': '✓ Token Activo',
      '20601234562': 'Clave SOL rechazada: Usuario o clave SOL incorrectos Corregir',
    }), 'estado por empresa');
    eq(await page.getAttribute('#batchBody tr[data-id="' + id + '"] .batch-state', 'title'), 'Usuario o clave SOL incorrectos', 'motivo');
    eq(await page.textContent('#batchFooter'), 'Finalizado: 2 de 3 empresas con token activo. 1 empresa(s) con clave SOL ' +
      'rechazada por SUNAT no se consultaron: corríjalas con «Corregir».', 'resumen');
    eq(JSON.stringify([await grants('cid-lote-a'), await grants('cid-lote-b'), await grants('cid-lote-c')]),
      JSON.stringify([1, 1, 1]), 'nada enviado para la empresa rechazada');
    await h.bothThemes(page, 'lote-clave-rechazada');

    // The lobby marks it too, and «Corregir» opens its credentials.
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#empresasBody tr'))
      .some((tr) => tr.textContent.includes('Estudio Ríos') && tr.querySelector('.col-sunat').textContent === 'Clave SOL rechazada'));
    await page.click('#batchBody .batch-fix');
    await page.waitForSelector('#modalEmpresa[open]');
    check(!(await page.evaluate(() => document.getElementById('modalBatchSync').open)), 'el lote se cerró');
    eq(await page.textContent('#modalEmpresaTitle'), 'Configurar conexión SUNAT', 'diálogo de credenciales');
    eq(await page.inputValue('#empRuc'), '20601234562', 'la empresa rechazada');
    await shot(page, 'lote-corregir');
    eq((await api(page, '/api/companies')).body.empresas.filter((c) => c.sol_rechazada).map((c) => c.ruc).join(), '20601234562',
      'lista');
  });

  check(problems.length === 0, 'problemas en la página: ' + problems.join(' | '));
}

h.run(lotSyncFlow);
