#!/usr/bin/env node
// Benchmark of the register screen while an XML download batch runs, in
// headless Chromium against the optimised executable and the loopback fake
// SUNAT, for proposals of 3,000 and 10,000 vouchers, on a quiet machine and
// with four cores kept busy by a load this script starts and stops itself.
// In each case a person works with the table, first on the idle page and
// then during the batch: clicks a row, opens its side panel ("⤢ Abrir") and
// closes it, scrolls the table with the wheel and, now and then, searches.
// Each action is timed from its input to the end of the frame that shows it
// (a search: to the frame that shows its rows, its 120 ms pause included);
// the page's long tasks (over 50 ms) are kept, and the scripts of the long
// frames named. Also: how long after the server's end of the batch (its
// "finalizado_en") the closing dialog opened. Targets on the quiet machine
// during the batch: median action at most 50 ms, no task over 200 ms; the
// loaded figures are given as ratios to the idle page under the same load;
// the closing dialog within 0.5 s of the server's end in every case.
'use strict';

const os = require('os');
const path = require('path');
process.env.QV_SERVER_BIN = process.env.QV_SERVER_BIN || path.resolve(__dirname, '../build-release/bin/vantrel-server');
process.env.QV_UI_FAKES_BIN = process.env.QV_UI_FAKES_BIN || path.resolve(__dirname, '../build-release/bin/qv_ui_fakes');
process.env.QV_UI_SCREENSHOTS = process.env.QV_UI_SCREENSHOTS || path.resolve(__dirname, '../build-release/ui-screenshots');
process.env.QV_UI_DEADLINE_MS = process.env.QV_UI_DEADLINE_MS || String(25 * 60 * 1000);
const h = require('../tests/ui/harness');
const busyLoad = require('./busy_load');

const PERIOD = '202502';
const RUC = '20100000001';
const SIZES = (process.env.QV_BENCH_SIZES || '3000,10000').split(',').map(Number);
const BUSY_CORES = 4;
const BUSY_LIMIT_MS = 10 * 60 * 1000; // the load ends by itself at the latest then
const DOC_DELAY_MS = 40;  // each SUNAT answer
const IDLE_MS = 8000;     // the idle page's window
const PAUSE_MS = 120;     // a person's pause between two actions
const SEARCH_EVERY = 3;   // a search every this many rounds of actions

// Put in the page before its scripts: the timed actions, the long tasks and
// the long frames' scripts.
function instrument() {
  const B = window.__qvBench = { acts: [], tasks: [], frames: [] };
  // The end of the frame after now: a message posted from its animation
  // callback runs once the frame's work is done.
  const record = (kind, t0) => requestAnimationFrame(() => {
    const ch = new MessageChannel();
    ch.port1.onmessage = () => B.acts.push([kind, t0, performance.now() - t0]);
    ch.port2.postMessage(0);
  });
  document.addEventListener('click', (e) => {
    if (!e.isTrusted || !e.target.closest) return;
    const t = e.target;
    const kind = t.closest('.sire-table > tbody > tr > td:last-child button') ? 'panel' : t.closest('.sire-table > tbody > tr') ? 'row' : '';
    if (kind) record(kind, e.timeStamp);
  }, true);
  // A wheel turn: to the end of the frame whose scroll event it caused.
  let wheelAt = 0;
  document.addEventListener('wheel', (e) => { if (e.isTrusted && !wheelAt) wheelAt = e.timeStamp; }, { capture: true, passive: true });
  document.addEventListener('scroll', () => {
    if (!wheelAt) return;
    const t0 = wheelAt;
    wheelAt = 0;
    record('scroll', t0);
  }, true);
  // A search: from the text typed to the frame that shows the rows found.
  let typedAt = 0;
  document.addEventListener('input', (e) => { if (e.isTrusted && e.target.classList.contains('sire-search')) typedAt = e.timeStamp; }, true);
  window.addEventListener('quorvane:proposal-rendered', () => {
    if (!typedAt) return;
    const t0 = typedAt;
    typedAt = 0;
    record('search', t0);
  });
  // When the batch's final status reached the page.
  const Source = window.EventSource;
  window.EventSource = function (url, opts) {
    const es = new Source(url, opts);
    es.addEventListener('message', (e) => {
      if (!B.finalAt && /"estado":"(completado|detenido|error)"/.test(e.data)) B.finalAt = performance.timeOrigin + performance.now();
    });
    return es;
  };
  window.EventSource.prototype = Source.prototype;
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) B.tasks.push([e.startTime, e.duration]);
  }).observe({ type: 'longtask', buffered: true });
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) {
      const top = e.scripts.slice().sort((a, b) => b.duration - a.duration)[0];
      // The frame's longest script, and how long the frame spent drawing.
      const drawing = e.renderStart ? Math.round(e.startTime + e.duration - e.renderStart) : 0;
      const name = top ? top.invoker + ' ' + (top.sourceFunctionName || '') + ' (' + (top.sourceURL || '').split('/').pop().split('?')[0] + ':' +
        (top.sourceCharPosition >= 0 ? top.sourceCharPosition : '') + ') ' + Math.round(top.duration) + ' ms' : 'sin guion';
      B.frames.push([e.startTime, e.duration, Math.round(e.duration) + ' ms: ' + name + ', dibujo ' + drawing + ' ms']);
    }
  }).observe({ type: 'long-animation-frame', buffered: true });
}

const median = (v) => {
  if (!v.length) return NaN;
  const s = v.slice().sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const max = (v) => (v.length ? Math.max.apply(null, v) : NaN);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Four processes that keep a core each busy until stopped, BUSY_LIMIT_MS at most.
const startLoad = () => busyLoad.startLoad(BUSY_CORES, BUSY_LIMIT_MS, h.children);

// A visible row of the table, where a person would click it: a cell of its
// amounts and its "⤢ Abrir" button, both in view and not covered. null when
// none is found.
const pickRow = (page) => page.evaluate(() => {
  const wrap = document.getElementById('proposalTableWrapRce');
  const box = wrap.getBoundingClientRect();
  const top = Math.max(box.top, wrap.querySelector('thead').getBoundingClientRect().bottom) + 4;
  const foot = wrap.querySelector('tfoot').getBoundingClientRect();
  const bottom = Math.min(box.bottom, foot.height ? foot.top : box.bottom, window.innerHeight) - 4;
  for (let k = 0; k < 20 && bottom > top; k++) {
    const y = top + Math.random() * (bottom - top);
    const btn = Array.from(wrap.querySelectorAll('thead th')).pop().getBoundingClientRect();
    const hit = document.elementFromPoint(btn.left + btn.width / 2, y);
    const tr = hit && hit.closest('#proposalBodyRce > tr');
    if (!tr || tr.classList.contains('empty-row')) continue;
    const open = tr.lastElementChild.querySelector('button'), b = open.getBoundingClientRect();
    const bx = b.left + b.width / 2, by = b.top + b.height / 2, cx = b.left - 180;
    const onButton = document.elementFromPoint(bx, by), onCell = document.elementFromPoint(cx, by);
    if (!onButton || !open.contains(onButton) || !onCell || onCell.closest('#proposalBodyRce > tr') !== tr) continue;
    return { row: { x: cx, y: by }, open: { x: bx, y: by } };
  }
  return null;
});

// Works with the table until done() answers true: rounds of a row click,
// the side panel opened and closed, a wheel turn and, every SEARCH_EVERY
// rounds, a search typed and cleared.
async function work(page, done) {
  const wrap = await page.locator('#proposalTableWrapRce').boundingBox();
  let round = 0, down = true;
  while (!(await done())) {
    round++;
    const at = await pickRow(page);
    if (at) {
      await page.mouse.click(at.row.x, at.row.y);
      await sleep(PAUSE_MS);
      if (await done()) break;
      await page.mouse.click(at.open.x, at.open.y);
      // The closing dialog may come first and take the click.
      await page.waitForFunction(() => { const p = document.getElementById('voucherPeek'); return (p && !p.hidden) || document.getElementById('alertDialog').open; });
      await sleep(PAUSE_MS);
      // Closed by its button (Escape would close the closing dialog too);
      // under the closing dialog, by the page.
      const close = await page.locator('#btnCloseVoucherPeek').boundingBox();
      if (close) await page.mouse.click(close.x + close.width / 2, close.y + close.height / 2);
      await page.waitForFunction(() => { const p = document.getElementById('voucherPeek'); return !p || p.hidden || document.getElementById('alertDialog').open; });
      await page.evaluate(() => window.QuorvaneDownloads.closeVoucherPeek());
      await page.waitForSelector('#voucherPeek', { state: 'hidden' });
      await sleep(PAUSE_MS);
    }
    if (await done()) break;
    await page.mouse.move(wrap.x + wrap.width / 2, wrap.y + wrap.height / 2);
    const scrolled = await page.evaluate(() => { const w = document.getElementById('proposalTableWrapRce'); return [w.scrollTop, w.scrollHeight - w.clientHeight]; });
    if (scrolled[0] >= scrolled[1] - 10) down = false;
    if (scrolled[0] <= 10) down = true;
    await page.mouse.wheel(0, down ? 700 : -700);
    await sleep(PAUSE_MS);
    if (round % SEARCH_EVERY === 0 && !(await done())) {
      for (const q of ['proveedor 3', '']) {
        await page.fill('#proposalSearchRce', q);
        await sleep(PAUSE_MS + 200);
      }
    }
  }
}

async function measure(browser, fakes, n, loaded) {
  const srv = await h.startServer(fakes, false, {
    env: { QUORVANE_SUNAT_SIRE_URL: fakes.sire, QUORVANE_SUNAT_WEB_URL: fakes.sunat_web, QUORVANE_SUNAT_DOWNLOAD_URL: fakes.sunat_web },
  });
  const { page, context } = await h.openPage(browser);
  page.setDefaultTimeout(120000);
  await context.addInitScript(instrument);
  await fakes.command('docdelay 0');
  await fakes.command('periods RCE ' + PERIOD + ' No presentado');
  await h.openWithCompany(page, srv, {
    ruc: RUC, razon_social: 'Comercial Andina SAC', usuario_sol: 'MODDATOS', clave_sol: 'clave', client_id: 'cid-1', client_secret: 'sec-1', regimen: 'RER',
  });
  await page.waitForSelector('#viewRce.active');
  await page.waitForFunction(() => document.getElementById('connIndicator').classList.contains('on'));
  await page.fill('#proposalPeriodRce', '2025-02');
  await fakes.command('proposal RCE ' + PERIOD + ' T' + n + ' ' + n);
  await page.click('#btnObtenerPropuestaRce');
  await h.alertShows(page, 'Propuesta RCE');
  await h.dismissAlert(page);
  await page.waitForFunction(() => document.querySelectorAll('#proposalBodyRce tr:not(.empty-row)').length >= 100 &&
    document.getElementById('calc_total' + 'Rce').textContent !== '0');
  // The table at the top of the window, scrolled to its right end: the
  // amounts and each row's "⤢ Abrir".
  await page.evaluate(() => {
    const w = document.getElementById('proposalTableWrapRce');
    w.scrollIntoView({ block: 'start' });
    w.scrollLeft = w.scrollWidth;
  });

  // The events the batch's stream carried, read by the browser.
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  const net = { events: 0, whole: 0, bytes: 0, largest: 0, on: false };
  cdp.on('Network.eventSourceMessageReceived', (e) => {
    if (!net.on) return;
    net.events++;
    net.bytes += Buffer.byteLength(e.data);
    net.largest = Math.max(net.largest, Buffer.byteLength(e.data));
    if (e.data.endsWith('"completo":true}')) net.whole++;
  });

  const stop = loaded ? startLoad() : () => {};
  try {
    const now = () => page.evaluate(() => performance.now());
    const figures = (from, to) => page.evaluate(([a, b]) => {
      const B = window.__qvBench;
      const acts = {};
      B.acts.filter((x) => x[1] >= a && x[1] <= b).forEach((x) => { (acts[x[0]] = acts[x[0]] || []).push(x[2]); });
      const tasks = B.tasks.filter((t) => t[0] + t[1] >= a && t[0] <= b);
      const frames = B.frames.filter((f) => f[0] + f[1] >= a && f[0] <= b && f[1] > 50).sort((x, y) => y[1] - x[1]).slice(0, 3).map((f) => f[2]);
      return { acts, frames, tasks: tasks.length, longest: tasks.reduce((m, t) => Math.max(m, t[1]), 0), blocked: tasks.reduce((s, t) => s + t[1], 0) };
    }, [from, to]);

    // The idle page.
    await sleep(loaded ? 1000 : 0); // the load under way
    const i0 = await now();
    const idleEnd = Date.now() + IDLE_MS;
    await work(page, async () => Date.now() >= idleEnd);
    const idle = await figures(i0, await now());

    // The batch.
    await fakes.command('docdelay ' + DOC_DELAY_MS);
    await page.evaluate(() => {
      // When the closing dialog opened.
      const B = window.__qvBench, dlg = document.getElementById('alertDialog');
      new MutationObserver(() => {
        if (dlg.open && !B.dialogAt && document.getElementById('alertTitle').textContent === 'Proceso terminado') {
          B.dialogAt = performance.timeOrigin + performance.now();
        }
      }).observe(dlg, { attributes: true, attributeFilter: ['open'] });
    });
    const b0 = await now();
    net.on = true;
    await page.click('#btnDescargaXmlRce');
    await page.waitForFunction(() => { const d = document.getElementById('proposalDownloadDialog'); return !!d && d.open; });
    await work(page, () => page.evaluate(() => !!window.__qvBench.dialogAt));
    const b1 = await now();
    net.on = false;
    const during = await figures(b0, b1);
    const [dialogAt, finalAt] = await page.evaluate(() => [window.__qvBench.dialogAt, window.__qvBench.finalAt]);
    const st = (await h.api(page, '/api/download/status')).body.status;
    h.eq(st.exitosos, n, 'XML descargados (' + JSON.stringify((st.resultados.find((x) => !x.exito) || {}).error || '') + ')');
    // A click of the person's that came just after it may have closed the
    // closing dialog already (a click outside it does).
    if (await page.evaluate(() => document.getElementById('alertDialog').open)) {
      await h.shot(page, 'ui-downloads-' + n + (loaded ? '-cargada' : ''));
      await h.dismissAlert(page);
    }
    await fakes.command('docdelay 0');
    return { n, loaded, idle, during, batchMs: b1 - b0, dialogLag: dialogAt - Date.parse(st.finalizado_en), pageLag: dialogAt - finalAt, net, loadavg: os.loadavg()[0] };
  } catch (e) {
    await h.shot(page, 'fallo-ui-downloads-' + n).catch(() => {});
    throw e;
  } finally {
    stop();
    await page.close();
    try { srv.proc.kill('SIGTERM'); } catch (e) { /* gone */ }
  }
}

const KINDS = [['row', 'clic en una fila'], ['panel', 'abrir su panel lateral'], ['scroll', 'desplazar con la rueda'], ['search', 'buscar (pausa de 120 ms incl.)']];
const all = (f) => [].concat(...KINDS.map((k) => f.acts[k[0]] || []));

function report(n, quiet, loaded) {
  const ms = (v) => (isNaN(v) ? '—' : v.toFixed(0) + ' ms');
  const x = (a, b) => (isNaN(a) || isNaN(b) || !b ? '—' : (a / b).toFixed(2) + '×');
  const longest = (f) => (f.tasks ? f.longest : 0);
  const cols = ['inactiva', 'lote', 'inactiva', 'lote', 'lote/inact.'];
  const line = (label, v, goal) => console.log('  ' + label.padEnd(38) + v.map((s) => String(s).padStart(12)).join('') + (goal ? '   meta ' + goal : ''));
  console.log('ui_downloads: ' + n + ' comprobantes, lote XML de ' + (quiet.batchMs / 1000).toFixed(1) + ' s (tranquila) y ' +
    (loaded.batchMs / 1000).toFixed(1) + ' s (' + BUSY_CORES + ' núcleos ocupados); carga media de la máquina al final: ' +
    quiet.loadavg.toFixed(1) + ' y ' + loaded.loadavg.toFixed(1) + ' en ' + os.cpus().length + ' núcleos');
  console.log('  ' + ''.padEnd(38) + ['máquina tranquila'.padStart(24), (BUSY_CORES + ' núcleos ocupados').padStart(36)].join(''));
  line('', cols);
  const row = (label, pick, goal) => {
    const v = [pick(quiet.idle), pick(quiet.during), pick(loaded.idle), pick(loaded.during)];
    line(label, [ms(v[0]), ms(v[1]), ms(v[2]), ms(v[3]), x(v[3], v[2])], goal);
  };
  KINDS.forEach((k) => {
    row(k[1] + ', mediana', (f) => median(f.acts[k[0]] || []));
    row(k[1] + ', peor', (f) => max(f.acts[k[0]] || []));
  });
  row('todas las acciones, mediana', (f) => median(all(f)), '≤ 50 ms (lote, tranquila)');
  row('todas las acciones, peor', (f) => max(all(f)));
  row('tarea más larga (0: ninguna > 50 ms)', longest, '≤ 200 ms (lote, tranquila)');
  row('tiempo en tareas largas', (f) => f.blocked);
  line('acciones medidas', [quiet.idle, quiet.during, loaded.idle, loaded.during].map((f) => all(f).length).concat(['']));
  line('diálogo de cierre tras el fin del servidor', ['—', ms(quiet.dialogLag), '—', ms(loaded.dialogLag), ''], '≤ 500 ms');
  line('  del cual, tras llegar el estado final', ['—', ms(quiet.pageLag), '—', ms(loaded.pageLag), '']);
  const events = (r) => r.net.events + ' (' + r.net.whole + ') ' + (r.net.bytes / 1e6).toFixed(1) + '/' + (r.net.largest / 1e6).toFixed(2);
  line('eventos (completos) MB total/mayor', ['', events(quiet), '', events(loaded), '']);
  [['tranquila', quiet], ['cargada', loaded]].forEach(([name, r]) => {
    if (r.during.frames.length) console.log('  cuadros más largos del lote (' + name + '): ' + r.during.frames.join(' · '));
  });
}

h.run(async (browser, fakes) => {
  const results = [];
  for (const n of SIZES) {
    const pair = {};
    for (const loaded of [false, true]) {
      await h.step('ui_downloads ' + n + (loaded ? ' con carga' : ''), async () => { pair[loaded ? 'loaded' : 'quiet'] = await measure(browser, fakes, n, loaded); });
    }
    results.push([n, pair]);
  }
  results.forEach(([n, p]) => report(n, p.quiet, p.loaded));
});
