#!/usr/bin/env node
// Benchmark of a change of every row of a large register in headless
// Chromium, against the optimised executable and the loopback fake SUNAT: a
// purchases proposal of 199,000 normal rows (42 fields, each filled), on a
// quiet machine and with four cores kept busy by a load this script starts
// and stops itself.
//
// The steps, each once untimed first (the browser's first touches of fresh
// memory and code are slow on this kind of machine), then quiet, then
// loaded: every row's total changed by a cent and saved (from the save
// asked to "Guardado" at the next version: the page's encoding, the
// request, the server's decoding and storing, the marking of the rows);
// the totals audit over those rows, every one of them then off (from its
// opening to its report, and the longest task meanwhile); applying its
// corrections to every row (from the click to their notice, the draft
// saved, and the longest task meanwhile).
//
// Targets on the quiet machine: the change of every row saved within 6 s;
// no task of the audit or of applying it over 200 ms. Loaded figures are
// also given as ratios to the quiet ones, with the machine's load average.
'use strict';

const os = require('os');
const { h, check, saveEdited, openRegister } = require('./ui_register_kit');
const busyLoad = require('./busy_load');

const PERIOD = '202502';
const ROWS = Number(process.env.QV_BENCH_ROWS || 199000);
const BUSY_CORES = 4;
const BUSY_LIMIT_MS = 15 * 60 * 1000; // the load ends by itself at the latest then

// Put in the page: waits until the alert's title is one of want; the ms
// from t0, the longest task between and the title.
function titleWaiter() {
  window.__qvWaitTitle = async (want, t0) => {
    const alert = document.getElementById('alertDialog');
    const title = () => (alert.open ? document.getElementById('alertTitle').textContent : '');
    while (!want.includes(title())) await new Promise((r) => setTimeout(r, 5));
    const end = performance.now();
    return { ms: end - t0, task: window.__qvBench.longest(t0, end), title: title() };
  };
}

const STEPS = [
  {
    name: 'cambio de cada fila',
    async run(page, n) {
      const out = await saveEdited(page, { key: 'importe_total', first: 0, every: 1, by: 0.01 });
      check(out.saved, 'borrador no guardado');
      check(await page.evaluate(() => window.QuorvaneRegisters.getProposalItems('RCE').length) === n, 'filas');
      return { saveAll: out.ms };
    },
  },
  {
    name: 'cuadre de importes',
    async run(page, n) {
      const out = await page.evaluate(async () => {
        const t0 = performance.now();
        window.QuorvaneAudits.openCuadreModal('RCE');
        const got = await window.__qvWaitTitle(['Descuadre Detectado', 'Importes Cuadrados', 'Error en Cuadre'], t0);
        got.found = Number(document.getElementById('cuadreCntDesc').textContent);
        return got;
      });
      check(out.title === 'Descuadre Detectado' && out.found === n, 'cuadre: "' + out.title + '", ' + out.found + ' descuadrados');
      await h.dismissAlert(page);
      return { audit: out.ms, auditTask: out.task };
    },
  },
  {
    name: 'aplicar el cuadre',
    async run(page) {
      const out = await page.evaluate(async () => {
        const status = document.getElementById('sireDraftStatusRce');
        const version = () => { const m = /^Guardado · v(\d+)/.exec(status.textContent); return m ? Number(m[1]) : 0; };
        const before = version();
        const t0 = performance.now();
        document.getElementById('btnCuadreAplicar').click();
        const confirm = await window.__qvWaitTitle(['¿Cuadrar Importes?'], t0);
        document.getElementById('alertConfirm').click();
        const got = await window.__qvWaitTitle(['Importes Cuadrados', 'Borrador sin guardar'], t0);
        got.task = Math.max(got.task, confirm.task);
        got.saved = version() > before;
        return got;
      });
      check(out.title === 'Importes Cuadrados' && out.saved, 'cuadre aplicado: "' + out.title + '"' + (out.saved ? '' : ', sin guardar'));
      await h.dismissAlert(page);
      return { apply: out.ms, applyTask: out.task };
    },
  },
];

const LINES = [
  ['un cambio en cada fila -> "Guardado"', 'saveAll', '6 s'],
  ['cuadre de importes -> su informe', 'audit', ''],
  ['  tarea más larga', 'auditTask', '200 ms'],
  ['aplicar el cuadre a cada fila -> guardado', 'apply', ''],
  ['  tarea más larga', 'applyTask', '200 ms'],
];

async function runSteps(page, n) {
  const figures = {};
  for (const s of STEPS) {
    try {
      Object.assign(figures, await s.run(page, n));
    } catch (e) {
      throw new Error(s.name + ' (' + n + ' filas): ' + e.message);
    }
  }
  figures.loadavg = os.loadavg()[0];
  return figures;
}

async function measure(browser, fakes, n) {
  // The proposal obtained from the fake SUNAT and its draft opened, untimed.
  const { srv, page, problems } = await openRegister(browser, fakes, n, PERIOD, [titleWaiter]);
  check(await page.evaluate(() => window.QuorvaneRegisters.loadSIRELocalDraft('RCE', true)) === true, 'borrador abierto');

  await runSteps(page, n); // untimed
  const quiet = await runSteps(page, n);
  const stop = busyLoad.startLoad(BUSY_CORES, BUSY_LIMIT_MS, h.children);
  let loaded;
  try {
    await new Promise((r) => setTimeout(r, 1000));
    loaded = await runSteps(page, n);
  } finally {
    stop();
  }
  h.eq(problems.join('\n'), '', 'errores de la página');
  await page.context().close();
  srv.proc.kill('SIGTERM');
  return { n, quiet, loaded };
}

function print(r) {
  const ms = (v) => (v === 0 ? '<50' : v.toFixed(0));
  console.log('ui_register_save, ' + r.n + ' filas (ms; tranquilo, ' + BUSY_CORES + ' núcleos ocupados, razón cargado/tranquilo)');
  console.log(''.padEnd(46) + 'tranquilo'.padStart(12) + 'cargado'.padStart(10) + 'razón'.padStart(8) + '   meta');
  for (const [label, key, target] of LINES) {
    const q = r.quiet[key], l = r.loaded[key];
    const ratio = q > 0 && l > 0 ? (l / q).toFixed(1) + 'x' : '—';
    console.log(label.padEnd(46) + ms(q).padStart(12) + ms(l).padStart(10) + ratio.padStart(8) + (target ? '   ' + target : ''));
  }
  console.log('carga media de la máquina (1 min) al medir: ' + r.quiet.loadavg.toFixed(1) + ' tranquilo, ' +
    r.loaded.loadavg.toFixed(1) + ' cargado, en ' + os.cpus().length + ' núcleos ("<50": ninguna tarea de más de 50 ms)');
}

h.run(async (browser, fakes) => { print(await measure(browser, fakes, ROWS)); });
