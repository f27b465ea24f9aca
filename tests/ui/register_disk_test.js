#!/usr/bin/env node
// A register's first opening on a data folder whose disk fills while its
// rows are stored: the page says the disk is full and nothing was kept, as
// the server answers. The folder is a small memory disk of its own, which
// only root can mount; elsewhere the test says so and passes nothing.
'use strict';

const childProcess = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const h = require('./harness');
const { check, eq, step, alertIs } = h;

const PERIOD = '202504';
// Normal 42-field rows: their text's ZIP and its evidence copy fit the disk,
// their stored draft does not.
const ROWS = 80000;
const DISK = '20m';

// A memory disk at a fresh folder, unmounted when the test ends; null when
// it cannot be mounted.
function smallDisk() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-ui-disk-'));
  try {
    childProcess.execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=' + DISK, 'tmpfs', dir], { stdio: 'ignore' });
  } catch (e) {
    fs.rmdirSync(dir);
    return null;
  }
  process.on('exit', () => {
    try { childProcess.execFileSync('umount', ['-l', dir], { stdio: 'ignore' }); } catch (e) { /* already gone */ }
    try { fs.rmdirSync(dir); } catch (e) { /* left for the system */ }
  });
  return dir;
}

async function flow(browser, fakes) {
  const disk = smallDisk();
  if (!disk) {
    console.log('omitida: no se pudo montar un disco pequeño (hace falta root)');
    return;
  }
  const srv = await h.startServer(fakes, false, { restart: { dir: disk, port: 0 }, env: { QUORVANE_SUNAT_SIRE_URL: fakes.sire } });
  const { page, problems } = await h.openPage(browser);
  page.setDefaultTimeout(240000);

  await step('disco lleno: la primera apertura dice que no se conservó nada', async () => {
    await h.obtainRegister(page, srv, fakes, PERIOD, 'TFULL', ROWS, 'normal');
    await alertIs(page, 'Error en Propuesta RCE',
      'No hay espacio en el disco para guardar la propuesta; no se conservó nada. Libere espacio e intente nuevamente');
    eq(await page.textContent('#sireDraftStatusRce'), '', 'sin borrador guardado');
    const left = [];
    // The proposal's ZIP and its evidence copy (the period's state files stay).
    const walk = (d) => { for (const e of fs.readdirSync(d, { withFileTypes: true })) { const p = path.join(d, e.name); if (e.isDirectory()) walk(p); else if (/\.zip$/i.test(p)) left.push(p); } };
    if (fs.existsSync(path.join(disk, 'dl'))) walk(path.join(disk, 'dl'));
    check(left.length === 0, 'ningún archivo de la propuesta quedó: ' + left.join(', '));
  });

  eq(problems.join('\n'), '', 'errores de la página');
}

h.run(async (browser, fakes) => { await flow(browser, fakes); });
