#!/usr/bin/env node
// Benchmark of what a person does with a large register in headless
// Chromium, against the optimised executable and the loopback fake SUNAT:
// purchases proposals of 50,000 and 199,000 normal rows (42 fields, each
// filled), each on a quiet machine and with four cores kept busy by a load
// this script starts and stops itself. Each size gets its own server and
// tab. The first opening downloads its proposal through the server; the
// reopening's answer (the saved draft) is served from the page's memory,
// so only the page's work is measured there, and, for the download of
// every voucher, the server's too.
//
// The steps (STEPS, in order; each gives figures by name, printed by LINES):
// the first opening of the register, each time of a new period, timed
// from the moment the fake SUNAT handed out the proposal ZIP's last byte
// (the server's reading, storing and answer counted) to the first 120 rows
// drawn and to the totals shown, with the longest task until the whole
// register is in), the
// reopening of the saved draft (the same two figures), a search for the
// last row over every row (from the end of its 120 ms pause to its row
// drawn), the longest frame while the table scrolls, and the download of
// every voucher started ("Descarga XML": from the click to the batch's
// dialog, and the longest task meanwhile; the batch is then cancelled),
// one edited amount saved (from the save asked to "Guardado" at the next
// version), then, with one row in twenty given a total a cent off (saved,
// timed the same way), the totals audit (from its opening to its report)
// and applying its corrections (from the click to their notice, the draft
// saved), then, with one row in seven put in dollars at a rate SUNAT's
// differs from (saved), the exchange-rate audit (from its opening to its
// report) and applying SUNAT's rates (the same way).
// Every step runs once untimed first (the browser's first touches of fresh
// memory and code are slow on this kind of machine), then quiet, then
// loaded. Then the tab's heap with the register open. A step is added by
// putting it in STEPS and its figures in LINES.
//
// Targets on the quiet machine: first rows within 2 s, totals within 5 s
// and no task over 200 ms at the first opening; the search within 500 ms; no scrolling frame
// over 50 ms; the batch's dialog within 3 s of the click, no task over
// 200 ms meanwhile; the edited amount saved within 1 s; the audit and its
// corrections within 10 s each; the heap within 1 GB. Loaded figures are
// also given as ratios to the quiet ones.
'use strict';

const os = require('os');
const { h, check, holdAnswer, saveEdited, openRegister } = require('./ui_register_kit');
const busyLoad = require('./busy_load');

const SIZES = (process.env.QV_BENCH_SIZES || '50000,199000').split(',').map(Number);
// QV_BENCH_STEPS=n runs the first n steps alone (the first opening: 1); the
// figures of the others print as '—'.
const STEP_COUNT = Number(process.env.QV_BENCH_STEPS) || Infinity;
const BUSY_CORES = 4;
const BUSY_LIMIT_MS = 15 * 60 * 1000; // the load ends by itself at the latest then

// Four processes that keep a core each busy until stopped, BUSY_LIMIT_MS at most.
const startLoad = () => busyLoad.startLoad(BUSY_CORES, BUSY_LIMIT_MS, h.children);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The steps, in order. Each answers its figures by name (ms unless said).
// An audit's corrections applied: from the click on its button, through
// its confirmation, to the notice that says so with the draft saved; the ms.
async function applyAudit(page, button, question, notice) {
  const out = await page.evaluate(async ({ button, question }) => {
    const alert = document.getElementById('alertDialog');
    const title = () => (alert.open ? document.getElementById('alertTitle').textContent : '');
    const status = document.getElementById('sireDraftStatusRce');
    const version = () => { const m = /^Guardado · v(\d+)/.exec(status.textContent); return m ? Number(m[1]) : 0; };
    const before = version();
    const t0 = performance.now();
    document.getElementById(button).click();
    while (title() !== question) await new Promise((r) => setTimeout(r, 5));
    document.getElementById('alertConfirm').click();
    // Until the next alert: the notice, or what went wrong.
    while (!title() || title() === question) await new Promise((r) => setTimeout(r, 5));
    return { ms: performance.now() - t0, title: title(), saved: version() > before };
  }, { button, question });
  check(out.title === notice && out.saved, notice + ': "' + out.title + '"' + (out.saved ? '' : ', sin guardar'));
  await h.dismissAlert(page);
  return out.ms;
}

const STEPS = [
  {
    name: 'primera apertura',
    async run(page, c) {
      // A period of its own each time, so each opening is a first one: the
      // fake SUNAT's proposal for it, downloaded by the page through the
      // server, whose storing counts.
      await page.evaluate(async (value) => {
        const R = window.QuorvaneRegisters;
        const input = document.getElementById('proposalPeriodRce');
        input.value = value;
        input.dispatchEvent(new Event('change'));
        while (R.getProposalItems('RCE').length !== 0 || window.__qvBench.rows() !== 0) await new Promise((r) => setTimeout(r, 10));
      }, c.period.slice(0, 4) + '-' + c.period.slice(4));
      await sleep(500); // the empty period's draft asked for and answered
      await c.fakes.command('proposal RCE ' + c.period + ' T' + c.period + ' ' + c.n + ' normal');
      const out = await page.evaluate(async (n) => {
        const B = window.__qvBench, R = window.QuorvaneRegisters;
        const now = () => performance.timeOrigin + performance.now();
        const base = document.getElementById('calc_baseRce');
        let first = 0, totals = 0;
        // The totals row over every row, its sums in: drawn once the rows
        // are read, whether or not the answer has ended.
        const label = () => { const td = document.querySelector('#proposalTotalsRce .totals-row td:first-child'); return td ? td.textContent : ''; };
        const totalsShown = () => label().includes('(' + n + ')') && !['0', '0.00', ''].includes(base.textContent);
        const o = new MutationObserver(() => { if (!first && B.rows() >= 120) first = now(); });
        o.observe(document.getElementById('proposalTableRce'), { childList: true, subtree: true });
        base.textContent = '0'; // until the new sums
        const t0 = performance.now();
        R.downloadProposalForBook('RCE');
        // Until the whole register is in, summed and said so.
        while (!document.getElementById('alertDialog').open || R.getProposalItems('RCE').length !== n || !first || !totals) {
          if (!totals && totalsShown()) totals = now();
          await new Promise((r) => setTimeout(r, 5));
        }
        const end = performance.now();
        o.disconnect();
        return { first, totals, t0, end, task: B.longest(t0, end) };
      }, c.n);
      await h.dismissAlert(page);
      // The clock starts when the fake SUNAT handed out the ZIP's last byte.
      const served = Number((await c.fakes.command('served')).split(' ')[1]);
      check(served > 0, 'la propuesta no se sirvió');
      return { first: out.first - served, firstTotals: out.totals - served, firstTask: out.task };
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
      return { apply: await applyAudit(page, 'btnCuadreAplicar', '¿Cuadrar Importes?', 'Importes Cuadrados') };
    },
  },
  {
    name: 'tipo de cambio',
    async run(page) {
      // Dollar rows to audit: one in seven at a rate SUNAT's differs from, saved.
      const prep = await saveEdited(page, { first: 6, every: 7, set: { moneda: 'USD', tipo_cambio: '3.700' } });
      check(prep.saved, 'filas en dólares no guardadas');
      const out = await page.evaluate(async () => {
        const t0 = performance.now();
        await window.QuorvaneAudits.openTcModal('RCE');
        return { ms: performance.now() - t0, different: Number(document.getElementById('tcCntDif').textContent),
          ready: !document.getElementById('btnTcAplicar').disabled, footer: document.getElementById('modalValidarTcFooter').textContent };
      });
      check(out.ready && out.different > 0, 'tipo de cambio: ' + out.different + ' diferentes, "' + out.footer + '"');
      return { tcAudit: out.ms };
    },
  },
  {
    name: 'aplicar el tipo de cambio',
    async run(page) {
      return { tcApply: await applyAudit(page, 'btnTcAplicar', '¿Aplicar Tipo de Cambio SUNAT?', 'Tipo de Cambio Aplicado') };
    },
  },
];

// The lines printed: label, figure, target on the quiet machine.
const LINES = [
  ['primera apertura: ZIP de SUNAT servido -> 120 filas', 'first', '2 s'],
  ['  ZIP de SUNAT servido -> totales mostrados', 'firstTotals', '5 s'],
  ['  tarea más larga', 'firstTask', '200 ms'],
  ['reapertura del borrador guardado -> 120 filas', 'reopen', ''],
  ['  tarea más larga', 'reopenTask', ''],
  ['búsqueda de la última fila en todas', 'search', '500 ms'],
  ['cuadro más largo al desplazar', 'scrollFrame', '50 ms'],
  ['descarga de todos: clic -> diálogo del lote', 'download', '3 s'],
  ['  tarea más larga', 'downloadTask', '200 ms'],
  ['un importe editado -> "Guardado"', 'save', '1 s'],
  ['un total de cada 20 editado -> "Guardado"', 'saveMany', ''],
  ['cuadre de importes -> su informe', 'audit', '10 s'],
  ['aplicar el cuadre -> borrador guardado', 'apply', '10 s'],
  ['validar tipo de cambio -> su informe', 'tcAudit', '10 s'],
  ['aplicar el tipo de cambio -> borrador guardado', 'tcApply', '10 s'],
];

// Each run opens a proposal of a period of its own (run 0, 1, 2).
async function runSteps(page, c, run) {
  c.period = '2025' + String(c.month + run).padStart(2, '0');
  const figures = {};
  for (const s of STEPS.slice(0, STEP_COUNT)) {
    try {
      Object.assign(figures, await s.run(page, c));
    } catch (e) {
      throw new Error(s.name + ' (' + c.n + ' filas): ' + e.message);
    }
  }
  return figures;
}

async function size(browser, fakes, n) {
  // The register opens once on a period of the year before, untimed; each
  // run then opens a period of its own from SUNAT's answer.
  const first = '2024' + String(SIZES.indexOf(n) + 1).padStart(2, '0');
  const { srv, page, problems } = await openRegister(browser, fakes, n, first);
  const c = { n, fakes, month: 1 + 3 * SIZES.indexOf(n), period: '' };

  await runSteps(page, c, 0); // untimed
  const quiet = await runSteps(page, c, 1);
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
    loaded = await runSteps(page, c, 2);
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
  const ms = (v) => (v === undefined ? '—' : v === 0 ? '<50' : v.toFixed(0));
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
