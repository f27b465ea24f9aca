#!/usr/bin/env node
// Benchmark of what a person does with a large register in headless
// Chromium, against the optimised executable and the loopback fake SUNAT:
// purchases proposals of 50,000 and 199,000 normal rows (42 fields, each
// filled), each on a quiet machine and with four cores kept busy by a load
// this script starts and stops itself. Each size gets its own server and
// tab; its proposal is obtained from the fake SUNAT once, untimed, and its
// answers (the proposal's download, the saved draft) are then served from
// the page's memory, so only the page's work is measured, and, for the
// download of every voucher, the server's too.
//
// The steps (STEPS, in order; each gives figures by name, printed by LINES):
// the first opening of the register from SUNAT's answer (to the first 120
// rows drawn, and the longest task until the whole register is in), the
// reopening of the saved draft (the same two figures), a search for the
// last row over every row (from the end of its 120 ms pause to its row
// drawn), the longest frame while the table scrolls, and the download of
// every voucher started ("Descarga XML": from the click to the batch's
// dialog, and the longest task meanwhile; the batch is then cancelled),
// one edited amount saved (from the save asked to "Guardado" at the next
// version), then, with one row in twenty given a total a cent off (saved,
// timed the same way), the totals audit (from its opening to its report)
// and applying its corrections (from the click to their notice, the draft
// saved).
// Every step runs once untimed first (the browser's first touches of fresh
// memory and code are slow on this kind of machine), then quiet, then
// loaded. Then the tab's heap with the register open. A step is added by
// putting it in STEPS and its figures in LINES.
//
// Targets on the quiet machine: first rows within 2 s and no task over
// 200 ms at the first opening; the search within 500 ms; no scrolling frame
// over 50 ms; the batch's dialog within 3 s of the click, no task over
// 200 ms meanwhile; the edited amount saved within 3 s; the audit and its
// corrections within 10 s each; the heap within 1 GB. Loaded figures are
// also given as ratios to the quiet ones.
'use strict';

const os = require('os');
const { h, check, holdAnswer, saveEdited, openRegister } = require('./ui_register_kit');
const busyLoad = require('./busy_load');

const SIZES = (process.env.QV_BENCH_SIZES || '50000,199000').split(',').map(Number);
const BUSY_CORES = 4;
const BUSY_LIMIT_MS = 15 * 60 * 1000; // the load ends by itself at the latest then

// Four processes that keep a core each busy until stopped, BUSY_LIMIT_MS at most.
const startLoad = () => busyLoad.startLoad(BUSY_CORES, BUSY_LIMIT_MS, h.children);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The steps, in order. Each answers its figures by name (ms unless said).
const STEPS = [
  {
    name: 'primera apertura',
    async run(page, c) {
      const status = await holdAnswer(page, '/api/sire/proposal/download',
        { method: 'POST', body: JSON.stringify({ periodo: c.period, libro: 'RCE', reutilizar_existente: true }) });
      check(status === 200, 'propuesta: ' + status);
      const out = await page.evaluate(async (n) => {
        const B = window.__qvBench, R = window.QuorvaneRegisters;
        let first = 0;
        const o = new MutationObserver(() => { if (!first && B.served['/api/sire/proposal/download'] && B.rows() >= 120) first = performance.now(); });
        o.observe(document.getElementById('proposalTableRce'), { childList: true, subtree: true });
        delete B.served['/api/sire/proposal/download'];
        document.getElementById('calc_baseRce').textContent = '0'; // until the new sums
        R.downloadProposalForBook('RCE');
        // Until the whole register is in, summed and said so.
        while (!document.getElementById('alertDialog').open || R.getProposalItems('RCE').length !== n ||
          document.getElementById('calc_baseRce').textContent === '0') await new Promise((r) => setTimeout(r, 10));
        const end = performance.now();
        o.disconnect();
        const t0 = B.served['/api/sire/proposal/download'];
        return { first: first - t0, task: B.longest(t0, end), all: end - t0 };
      }, c.n);
      await h.dismissAlert(page);
      return { first: out.first, firstTask: out.task, firstAll: out.all };
    },
  },
  {
    name: 'reapertura',
    async run(page, c) {
      const status = await holdAnswer(page, '/api/sire/draft', { query: '?book=RCE&period=' + c.period });
      check(status === 200, 'borrador: ' + status);
      const out = await page.evaluate(async (n) => {
        const B = window.__qvBench, R = window.QuorvaneRegisters;
        let first = 0;
        const o = new MutationObserver(() => { if (!first && B.served['/api/sire/draft'] && B.rows() >= 120) first = performance.now(); });
        o.observe(document.getElementById('proposalTableRce'), { childList: true, subtree: true });
        delete B.served['/api/sire/draft'];
        await R.loadSIRELocalDraft('RCE', true);
        while (R.getProposalItems('RCE').length !== n || !first) await new Promise((r) => setTimeout(r, 10));
        const end = performance.now();
        o.disconnect();
        const t0 = B.served['/api/sire/draft'];
        return { first: first - t0, task: B.longest(t0, end) };
      }, c.n);
      return { reopen: out.first, reopenTask: out.task };
    },
  },
  {
    name: 'búsqueda',
    async run(page, c) {
      const ms = await page.evaluate(async (query) => {
        const rowsDrawn = window.__qvBench.rows;
        const input = document.getElementById('proposalSearchRce');
        const table = document.getElementById('proposalTableRce');
        const done = new Promise((resolve) => {
          const o = new MutationObserver(() => { if (rowsDrawn() === 1) { o.disconnect(); resolve(performance.now()); } });
          o.observe(table, { childList: true, subtree: true });
        });
        const t0 = performance.now();
        input.value = query;
        input.dispatchEvent(new Event('input'));
        const ms = (await done) - t0 - 120;
        input.value = '';
        input.dispatchEvent(new Event('input'));
        while (rowsDrawn() < 1000) await new Promise((r) => setTimeout(r, 20));
        return ms;
      }, 'f001-' + c.n);
      return { search: ms };
    },
  },
  {
    name: 'desplazamiento',
    async run(page) {
      // Through the rows, a frame's step at a time.
      const worst = await page.evaluate(async () => {
        const wrap = document.getElementById('proposalTableWrapRce');
        wrap.scrollTop = 0;
        wrap.scrollIntoView();
        let w = 0, prev = performance.now();
        for (let k = 0; k < 90; k++) {
          wrap.scrollTop += 240;
          window.scrollBy(0, 40);
          await new Promise((r) => requestAnimationFrame(r));
          const now = performance.now();
          if (k > 0) w = Math.max(w, now - prev);
          prev = now;
        }
        wrap.scrollTop = 0;
        window.scrollTo(0, 0);
        return w;
      });
      return { scrollFrame: worst };
    },
  },
  {
    name: 'descarga de todos los comprobantes',
    async run(page, c) {
      const out = await page.evaluate(async () => {
        const t0 = performance.now();
        document.getElementById('btnDescargaXmlRce').click();
        const dlg = () => document.getElementById('proposalDownloadDialog');
        while (!(dlg() && dlg().open)) {
          if (document.getElementById('alertDialog').open) return { error: document.getElementById('alertText').textContent };
          await new Promise((r) => setTimeout(r, 5));
        }
        const end = performance.now();
        return { ms: end - t0, task: window.__qvBench.longest(t0, end) };
      });
      check(!out.error, 'la descarga no empezó: ' + out.error);
      const total = await page.textContent('#pdTotal');
      check(total === String(c.n), 'comprobantes del lote: ' + total);
      // Cancelled at once; its closing dialog once every voucher is filed.
      await page.evaluate(() => window.QuorvaneDownloads.cancelProposalDownload());
      await h.alertShows(page, 'Descarga detenida');
      await h.dismissAlert(page);
      await page.waitForFunction(() => !window.QuorvaneApp.work.downloadRunning);
      return { download: out.ms, downloadTask: out.task };
    },
  },
  {
    name: 'importe editado',
    async run(page, c) {
      const out = await saveEdited(page, { key: 'bi_gravada', first: 123, every: c.n, by: 1 });
      check(out.saved, 'borrador no guardado');
      return { save: out.ms };
    },
  },
  {
    name: 'cuadre de importes',
    async run(page, c) {
      // Something to correct: one total in twenty a cent off, saved.
      const prep = await saveEdited(page, { key: 'importe_total', first: 0, every: 20, by: 0.01 });
      check(prep.saved, 'totales editados no guardados');
      const out = await page.evaluate(async () => {
        const alert = document.getElementById('alertDialog');
        const title = () => (alert.open ? document.getElementById('alertTitle').textContent : '');
        const t0 = performance.now();
        window.QuorvaneAudits.openCuadreModal('RCE');
        while (!['Descuadre Detectado', 'Importes Cuadrados', 'Error en Cuadre'].includes(title())) await new Promise((r) => setTimeout(r, 5));
        return { ms: performance.now() - t0, title: title(), found: Number(document.getElementById('cuadreCntDesc').textContent) };
      });
      check(out.title === 'Descuadre Detectado' && out.found >= Math.ceil(c.n / 20), 'cuadre: "' + out.title + '", ' + out.found + ' descuadrados');
      await h.dismissAlert(page);
      return { saveMany: prep.ms, audit: out.ms };
    },
  },
  {
    name: 'aplicar el cuadre',
    async run(page) {
      const out = await page.evaluate(async () => {
        const alert = document.getElementById('alertDialog');
        const title = () => (alert.open ? document.getElementById('alertTitle').textContent : '');
        const status = document.getElementById('sireDraftStatusRce');
        const version = () => { const m = /^Guardado · v(\d+)/.exec(status.textContent); return m ? Number(m[1]) : 0; };
        const before = version();
        const t0 = performance.now();
        document.getElementById('btnCuadreAplicar').click();
        while (title() !== '¿Cuadrar Importes?') await new Promise((r) => setTimeout(r, 5));
        document.getElementById('alertConfirm').click();
        // Until the next alert: the notice, or what went wrong.
        while (!title() || title() === '¿Cuadrar Importes?') await new Promise((r) => setTimeout(r, 5));
        return { ms: performance.now() - t0, title: title(), saved: version() > before };
      });
      check(out.title === 'Importes Cuadrados' && out.saved, 'cuadre aplicado: "' + out.title + '"' + (out.saved ? '' : ', sin guardar'));
      await h.dismissAlert(page);
      return { apply: out.ms };
    },
  },
];

// The lines printed: label, figure, target on the quiet machine.
const LINES = [
  ['primera apertura: respuesta de SUNAT -> 120 filas', 'first', '2 s'],
  ['  tarea más larga', 'firstTask', '200 ms'],
  ['  hasta todo el registro sumado', 'firstAll', ''],
  ['reapertura del borrador guardado -> 120 filas', 'reopen', ''],
  ['  tarea más larga', 'reopenTask', ''],
  ['búsqueda de la última fila en todas', 'search', '500 ms'],
  ['cuadro más largo al desplazar', 'scrollFrame', '50 ms'],
  ['descarga de todos: clic -> diálogo del lote', 'download', '3 s'],
  ['  tarea más larga', 'downloadTask', '200 ms'],
  ['un importe editado -> "Guardado"', 'save', '3 s'],
  ['un total de cada 20 editado -> "Guardado"', 'saveMany', ''],
  ['cuadre de importes -> su informe', 'audit', '10 s'],
  ['aplicar el cuadre -> borrador guardado', 'apply', '10 s'],
];

async function runSteps(page, c) {
  const figures = {};
  for (const s of STEPS) {
    try {
      Object.assign(figures, await s.run(page, c));
    } catch (e) {
      throw new Error(s.name + ' (' + c.n + ' filas): ' + e.message);
    }
  }
  return figures;
}

async function size(browser, fakes, n) {
  const period = '2025' + String(SIZES.indexOf(n) + 2).padStart(2, '0');
  // The proposal obtained from the fake SUNAT once, untimed.
  const { srv, page, problems } = await openRegister(browser, fakes, n, period);
  const c = { n, period };

  await runSteps(page, c); // untimed
  const quiet = await runSteps(page, c);
  quiet.loadavg = os.loadavg()[0];
  await h.shot(page, 'ui-registers-' + n);
  // The tab's heap with the register open, after a collection.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('HeapProfiler.collectGarbage');
  const heap = (await cdp.send('Runtime.getHeapUsage')).usedSize;
  await cdp.detach();

  const stop = startLoad();
  let loaded;
  try {
    await sleep(1000);
    loaded = await runSteps(page, c);
    loaded.loadavg = os.loadavg()[0];
  } finally {
    stop();
  }
  h.eq(problems.join('\n'), '', 'errores de la página');
  await page.context().close();
  srv.proc.kill('SIGTERM');
  return { n, quiet, loaded, heap };
}

function print(results) {
  const ms = (v) => (v === 0 ? '<50' : v.toFixed(0));
  const cols = results.map((r) => (r.n + ' filas').padStart(30)).join('');
  console.log('ui_registers (ms; tranquilo, ' + BUSY_CORES + ' núcleos ocupados, razón cargado/tranquilo)');
  console.log(''.padEnd(50) + cols + '   meta');
  console.log(''.padEnd(50) + results.map(() => 'tranquilo'.padStart(12) + 'cargado'.padStart(10) + 'razón'.padStart(8)).join('') );
  for (const [label, key, target] of LINES) {
    const cells = results.map((r) => {
      const q = r.quiet[key], l = r.loaded[key];
      const ratio = q > 0 && l > 0 ? (l / q).toFixed(1) + 'x' : '—';
      return ms(q).padStart(12) + ms(l).padStart(10) + ratio.padStart(8);
    }).join('');
    console.log(label.padEnd(50) + cells + (target ? '   ' + target : ''));
  }
  console.log('memoria JavaScript de la pestaña'.padEnd(50) + results.map((r) => ((r.heap / 1e6).toFixed(0) + ' MB').padStart(30)).join('') + '   1 GB');
  console.log('carga media de la máquina (1 min) al medir: ' + results.map((r) => r.n + ' filas ' + r.quiet.loadavg.toFixed(1) + ' tranquilo, ' +
    r.loaded.loadavg.toFixed(1) + ' cargado').join('; ') + ', en ' + os.cpus().length + ' núcleos ("<50": ninguna tarea de más de 50 ms)');
}

h.run(async (browser, fakes) => {
  const results = [];
  for (const n of SIZES) results.push(await size(browser, fakes, n));
  print(results);
});
