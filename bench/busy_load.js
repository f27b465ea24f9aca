'use strict';
// Processes that keep cores busy while a browser benchmark measures the page
// under load; each ends by itself after limitMs at the latest.
const { spawn } = require('child_process');

// Starts `cores` busy processes, registered in `children` so the harness
// ends them if the script dies; returns the function that stops them.
function startLoad(cores, limitMs, children) {
  const spin = 'const end = Date.now() + ' + limitMs + '; let x = 0; while (Date.now() < end) x = (x + 1) % 1e9;';
  const procs = [];
  for (let i = 0; i < cores; i++) {
    const p = spawn(process.execPath, ['-e', spin], { stdio: 'ignore' });
    children.push(p);
    procs.push(p);
  }
  return () => procs.forEach((p) => { try { p.kill('SIGKILL'); } catch (e) { /* gone */ } });
}

module.exports = { startLoad };
