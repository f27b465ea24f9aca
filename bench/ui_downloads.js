#!/usr/bin/env node
// Benchmark of a register's XML download batch in headless Chromium against
// the optimised executable and the loopback fake SUNAT, for a proposal of
// 320 and one of 3,000 vouchers. While the batch runs, a click every 100 ms
// is timed from the input to the end of the next frame, and the page's long
// tasks (over 50 ms) are kept; the same is measured on the idle page before
// the batch. Also: the bytes of the event stream during the batch (and
// during the idle window), the status polls meanwhile, and how long after
// the server's end of the batch (its "finalizado_en") the cells were final
// and the closing dialog was shown. Targets: at most 5 MB of events for 320
// vouchers, growing no faster than the vouchers; median click-to-frame at
// most 50 ms and no task over 200 ms during the batch; cells and dialog
// within 0.5 s of the server's end.
'use strict';

const path = require('path');
process.env.QV_SERVER_BIN = process.env.QV_SERVER_BIN || path.resolve(__dirname, '../build-release/bin/vantrel-server');
process.env.QV_UI_FAKES_BIN = process.env.QV_UI_FAKES_BIN || path.resolve(__dirname, '../build-release/bin/qv_ui_fakes');
process.env.QV_UI_SCREENSHOTS = process.env.QV_UI_SCREENSHOTS || path.resolve(__dirname, '../build-release/ui-screenshots');
const h = require('../tests/ui/harness');

const PERIOD = '202502';
const RUC = '20100000001';
const SIZES = [320, 3000];
const DOC_DELAY_MS = 40; // each SUNAT answer: a batch of a few seconds
const CLICK_EVERY_MS = 100;
const IDLE_MS = 3000;

// Put in the page before its scripts: the timed clicks and the long tasks.
function instrument() {
  window.__qvBench = { clicks: [], tasks: [] };
  document.addEventListener('click', (e) => {
    if (!e.isTrusted) return;
    const t0 = e.timeStamp;
    // The frame after the click, and its end: a message posted from its
    // animation callback runs once the frame's work is done.
    requestAnimationFrame(() => {
      const ch = new MessageChannel();
      ch.port1.onmessage = () => window.__qvBench.clicks.push([t0, performance.now() - t0]);
      ch.port2.postMessage(0);
    });
  }, true);
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__qvBench.tasks.push([e.startTime, e.duration]);
  }).observe({ type: 'longtask', buffered: true });
  // What ran in the long frames, to name the long tasks.
  window.__qvBench.frames = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) {
      const top = e.scripts.slice().sort((a, b) => b.duration - a.duration)[0];
      if (top) window.__qvBench.frames.push([e.startTime, e.duration, top.invoker + ' ' + (top.sourceFunctionName || '') + ' ' + Math.round(top.duration) + ' ms']);
    }
  }).observe({ type: 'long-animation-frame', buffered: true });
}

const median = (v) => {
  if (!v.length) return NaN;
  const s = v.slice().sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

async function measureBatch(browser, fakes, n) {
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
  const drawn = Math.min(n, 1000);
  await page.waitForFunction((c) => document.querySelectorAll('#proposalBodyRce tr:not(.empty-row)').length === c, drawn);

  // What the event streams carried and the status polls, from the browser.
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  const net = { bytes: 0, events: 0, polls: 0, counting: true };
  cdp.on('Network.eventSourceMessageReceived', (e) => {
    if (!net.counting) return;
    net.bytes += Buffer.byteLength(e.data) + 8; // "data: " and the blank line
    net.events++;
  });
  cdp.on('Network.requestWillBeSent', (e) => {
    if (net.counting && new URL(e.request.url).pathname === '/api/download/status') net.polls++;
  });

  // Clicked where a click does nothing: the table's head while idle, the
  // progress dialog's title during the batch.
  const box = await page.locator('#proposalTableRce thead').boundingBox();
  let at = { x: box.x + 40, y: box.y + box.height / 2 };
  const clickFor = async (ms, running) => {
    const end = Date.now() + ms;
    while (Date.now() < end && (!running || (await running()))) {
      await page.mouse.click(at.x, at.y);
      await new Promise((r) => setTimeout(r, CLICK_EVERY_MS));
    }
  };
  const window0 = () => page.evaluate(() => performance.now());
  const figures = async (from, to) => page.evaluate(([a, b]) => {
    const B = window.__qvBench;
    const clicks = B.clicks.filter((c) => c[0] >= a && c[0] <= b).map((c) => c[1]);
    const tasks = B.tasks.filter((t) => t[0] + t[1] >= a && t[0] <= b);
    const frames = B.frames.filter((f) => f[0] + f[1] >= a && f[0] <= b && f[1] > 100).sort((x, y) => y[1] - x[1]).slice(0, 3).map((f) => f[2]);
    return { clicks, frames, tasks: tasks.length, longest: tasks.reduce((m, t) => Math.max(m, t[1]), 0), blocked: tasks.reduce((s, t) => s + t[1], 0) };
  }, [from, to]);

  // Idle.
  const i0 = await window0();
  await clickFor(IDLE_MS);
  const i1 = await window0();
  const idle = await figures(i0, i1);
  const idleNet = { bytes: net.bytes, polls: net.polls };
  net.bytes = 0;
  net.events = 0;
  net.polls = 0;

  // The batch.
  await fakes.command('docdelay ' + DOC_DELAY_MS);
  await page.evaluate(() => {
    // When the closing dialog opened and when a document cell last changed.
    const B = window.__qvBench;
    const dlg = document.getElementById('alertDialog');
    new MutationObserver(() => {
      if (dlg.open && !B.dialogAt && document.getElementById('alertTitle').textContent === 'Proceso terminado') {
        B.dialogAt = performance.timeOrigin + performance.now();
      }
    }).observe(dlg, { attributes: true, attributeFilter: ['open'] });
    new MutationObserver(() => { B.cellsAt = performance.timeOrigin + performance.now(); })
      .observe(document.getElementById('proposalTableRce'), { childList: true, subtree: true });
  });
  const b0 = await window0();
  await page.click('#btnDescargaXmlRce');
  await page.waitForFunction(() => { const d = document.getElementById('proposalDownloadDialog'); return !!d && d.open; });
  const msg = await page.locator('#pdTitle').boundingBox();
  at = { x: msg.x + 10, y: msg.y + msg.height / 2 };
  await clickFor(15 * 60 * 1000, async () => !(await page.evaluate(() => !!window.__qvBench.dialogAt)));
  await h.alertShows(page, 'Proceso terminado');
  const b1 = await window0();
  net.counting = false;
  const during = await figures(b0, b1);
  // Cells are final when every drawn row's XML cell shows its tick.
  await page.waitForFunction((c) => document.querySelectorAll('#proposalBodyRce td:nth-child(2) .doc-ok').length === c, drawn);
  await new Promise((r) => setTimeout(r, 600));
  const marks = await page.evaluate(() => ({ dialog: window.__qvBench.dialogAt, cells: window.__qvBench.cellsAt }));
  const st = (await h.api(page, '/api/download/status')).body.status;
  h.eq(st.exitosos, n, 'XML descargados');
  const serverEnd = Date.parse(st.finalizado_en);
  await h.shot(page, 'ui-downloads-' + n);
  await h.dismissAlert(page);
  await fakes.command('docdelay 0');
  await cdp.detach();
  await page.close();
  return {
    n, idle, idleNet, during, net: { bytes: net.bytes, events: net.events, polls: net.polls },
    batchMs: b1 - b0, dialogLag: marks.dialog - serverEnd, cellsLag: marks.cells - serverEnd,
  };
}

function report(r) {
  const mb = (b) => (b / 1e6).toFixed(2) + ' MB';
  const ms = (v) => (isNaN(v) ? '—' : v.toFixed(1) + ' ms');
  const row = (label, during, idle, goal) => console.log('  ' + label.padEnd(34) + String(during).padStart(12) + String(idle).padStart(12) + (goal ? '   (meta ' + goal + ')' : ''));
  console.log('ui_downloads (' + r.n + ' comprobantes, lote XML de ' + (r.batchMs / 1000).toFixed(1) + ' s en la página)');
  console.log('  ' + ''.padEnd(34) + 'lote'.padStart(12) + 'inactiva'.padStart(12));
  row('bytes de eventos', mb(r.net.bytes), mb(r.idleNet.bytes), r.n === 320 ? '≤ 5 MB' : '');
  row('eventos recibidos', r.net.events, 0);
  row('consultas de estado', r.net.polls, r.idleNet.polls, '0 con el flujo abierto');
  row('clic → cuadro, mediana', ms(median(r.during.clicks)), ms(median(r.idle.clicks)), '≤ 50 ms');
  row('clic → cuadro, peor', ms(Math.max.apply(null, r.during.clicks)), ms(Math.max.apply(null, r.idle.clicks)));
  row('clics medidos', r.during.clicks.length, r.idle.clicks.length);
  row('tarea más larga (> 50 ms)', r.during.tasks ? ms(r.during.longest) : '< 50 ms', r.idle.tasks ? ms(r.idle.longest) : '< 50 ms', '≤ 200 ms');
  row('tareas largas / tiempo bloqueado', r.during.tasks + ' / ' + ms(r.during.blocked), r.idle.tasks + ' / ' + ms(r.idle.blocked));
  if (r.during.frames.length) console.log('  ' + 'guiones de los cuadros más largos: ' + r.during.frames.join(' · '));
  row('celdas finales tras el fin (−: antes)', ms(r.cellsLag), '—', '≤ 500 ms');
  row('diálogo de cierre tras el fin', ms(r.dialogLag), '—', '≤ 500 ms');
}

h.run(async (browser, fakes) => {
  const results = [];
  for (const n of SIZES) {
    await h.step('ui_downloads ' + n, async () => { results.push(await measureBatch(browser, fakes, n)); });
  }
  results.forEach(report);
  if (results.length === 2) {
    const per = results.map((r) => r.net.bytes / r.n);
    console.log('  bytes de eventos por comprobante: ' + per.map((b) => (b / 1000).toFixed(2) + ' kB').join(' (320) · ') +
      ' (3000)  (meta: no crecer más rápido que los comprobantes)');
  }
});
