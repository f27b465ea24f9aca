'use strict';
// What the browser benchmarks of a large register share: the optimised
// build they run, the page's instruments (its long tasks, answers served
// from memory), the register opened with SUNAT's proposal, and an edit of
// many rows saved as a person's edit is.

const path = require('path');
// Read by the harness when it is loaded: set first.
process.env.QV_SERVER_BIN = process.env.QV_SERVER_BIN || path.resolve(__dirname, '../build-release/bin/vantrel-server');
process.env.QV_UI_FAKES_BIN = process.env.QV_UI_FAKES_BIN || path.resolve(__dirname, '../build-release/bin/qv_ui_fakes');
process.env.QV_UI_SCREENSHOTS = process.env.QV_UI_SCREENSHOTS || path.resolve(__dirname, '../build-release/ui-screenshots');
process.env.QV_UI_DEADLINE_MS = process.env.QV_UI_DEADLINE_MS || String(40 * 60 * 1000);
const h = require('../tests/ui/harness');

const RUC = '20100000001';

function check(cond, what) { if (!cond) throw new Error(what); }

// Put in the page before its scripts: the long tasks (over 50 ms) as they
// end, and a fetch that answers chosen requests from memory.
function instrument() {
  const B = window.__qvBench = { tasks: [], answers: {}, served: {} };
  // The rows drawn in the table; the longest task that ended after t0 and
  // began before t1.
  B.rows = () => document.getElementById('proposalBodyRce').querySelectorAll('tr:not(.empty-row)').length;
  B.longest = (t0, t1) => B.tasks.filter((t) => t[0] + t[1] >= t0 && t[0] <= t1).reduce((m, t) => Math.max(m, t[1]), 0);
  new PerformanceObserver((list) => list.getEntries().forEach((e) => B.tasks.push([e.startTime, e.duration])))
    .observe({ type: 'longtask' });
  const realFetch = window.fetch;
  // An answer held for a path is served once from memory: its body the
  // UTF-8 bytes in the pieces a network read gives, made before the timed
  // part (a body made from a string would be encoded as it is read, work of
  // the benchmark, not of the page). served[path] is when it was handed over.
  window.fetch = function (url, init) {
    const p = String(url).split('?')[0];
    const bytes = B.answers[p];
    if (!bytes) return realFetch.call(window, url, init);
    delete B.answers[p];
    const body = new ReadableStream({ start(c) { for (let at = 0; at < bytes.length; at += 65536) c.enqueue(bytes.slice(at, at + 65536)); c.close(); } });
    return new Promise((r) => setTimeout(r, 0)).then(() => {
      B.served[p] = performance.now();
      return new Response(body, { status: 200, headers: { 'Content-Type': 'application/json' } });
    });
  };
}

// Holds the answer of the path (requested now, for real) for the next
// request of the page to it.
async function holdAnswer(page, pathname, init) {
  return page.evaluate(async ([p, init]) => {
    const r = await fetch(p + (init.query || ''), init.method ? { method: init.method, headers: { 'Content-Type': 'application/json' }, body: init.body } : {});
    window.__qvBench.answers[p] = new Uint8Array(await r.arrayBuffer());
    return r.status;
  }, [pathname, init]);
}

// Adds `by` to the amount `key` of the rows first, first + every, ... of
// the register open (or gives them the values of `set`) and saves them as
// an edit does: the ms from the save
// asked to "Guardado" at the next version, and whether it was saved.
async function saveEdited(page, edit) {
  return page.evaluate(async ({ key, first, every, by, set }) => {
    const R = window.QuorvaneRegisters;
    const status = document.getElementById('sireDraftStatusRce');
    const version = () => { const m = /^Guardado · v(\d+)/.exec(status.textContent); return m ? Number(m[1]) : 0; };
    const rows = R.getProposalItems('RCE');
    for (let i = first; i < rows.length; i += every) rows[i] = Object.assign({}, rows[i], set || { [key]: (Number(rows[i][key]) + by).toFixed(2) });
    const before = version();
    const t0 = performance.now();
    const done = R.persistSIREProposalChanges('RCE');
    // A failed save says so in the alert instead.
    while (version() <= before && !document.getElementById('alertDialog').open) await new Promise((r) => setTimeout(r, 5));
    const ms = performance.now() - t0;
    return { ms, saved: (await done) === true && version() > before };
  }, edit);
}

// A server and a tab (its instruments in place, and the page scripts
// given) with the company's purchases register open on period, whose
// proposal of n normal rows the fake SUNAT gives, obtained once, untimed.
async function openRegister(browser, fakes, n, period, scripts = []) {
  const srv = await h.startServer(fakes, false, { env: { QUORVANE_SUNAT_SIRE_URL: fakes.sire, QUORVANE_LOOKUP_URL: fakes.refdata.lookup } });
  const { page, problems } = await h.openPage(browser);
  page.setDefaultTimeout(600000);
  for (const s of [instrument, ...scripts]) await page.addInitScript(s);
  await h.openWithCompany(page, srv, { ruc: RUC, razon_social: 'Comercial Andina SAC', regimen: 'RMT', usuario_sol: 'MODDATOS',
    clave_sol: 'clave', client_id: 'cid-1', client_secret: 'sec-1' });
  await page.waitForSelector('#viewRce.active');
  await page.waitForFunction(() => document.getElementById('connIndicator').classList.contains('on'));
  await page.fill('#proposalPeriodRce', period.slice(0, 4) + '-' + period.slice(4));
  await fakes.command('proposal RCE ' + period + ' T' + n + ' ' + n + ' normal');
  // Read to its end: the server holds the download's lock until its answer is sent.
  const got = await page.evaluate(async (p) => {
    const res = await fetch('/api/sire/proposal/download', { method: 'POST',
      headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ periodo: p, libro: 'RCE' }) });
    await res.arrayBuffer();
    return res.status;
  }, period);
  check(got === 200, 'propuesta obtenida: ' + got);
  return { srv, page, problems };
}

module.exports = { h, check, instrument, holdAnswer, saveEdited, openRegister };
