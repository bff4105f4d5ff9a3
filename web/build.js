// Building: starting a build or a re-render, following it by polling GET /api/job,
// cancelling it, picking up a build that runs already, and "New project".
import * as api from './api.js';
import {emit, on} from './events.js';
import {appendLog, clearLog} from './log_view.js';
import {loadResult} from './result_view.js';
import {scan} from './scan.js';
import {refreshAll, updateCmd} from './settings_form.js';
import {drawPipe, drawRing, refreshTabCounts, setRunning, showElapsed, switchTab, toast} from './shell.js';
import {S, reportPathOf, saveSet, settingsObj, val} from './state.js';
import {$, fx, isNum, store} from './util.js';

const POLL_MS = 450;
let pollToken = 0;  // a newer polling loop ends the older one
let shown = 0;      // the progress shown for this job: it never goes back
let starting = false;  // a start is on its way (its scan or its request)
let pollFails = 0;     // polls failed in a row
let diagStopped = false;  // the followed build's diagnostics were stopped after its result was complete
// The build this page follows, as GET /api/job names it: its start and the studio process's.
// Null until the first reply about it.
let followed = null;
// Polls failed in a row before the page says the studio does not answer: one failure is a
// blip; three are some 3 s of a frozen ring.
const FAILS_SHOWN = 3;

function progressOf(p) {
  if (isNum(p) && p > shown) shown = Math.min(p, 1);
  return shown;
}

// Starts a build, or with `reuse` a re-render from the loaded result's report.
// A second click (or Ctrl+Enter) while a start is on its way is ignored: it would be refused as
// a second build and show that error while the page's own build runs.
export async function startBuild(reuse) {
  if (S.running || starting) return;
  starting = true;
  try {
    await start(reuse);
  } finally {
    starting = false;
  }
}
async function start(reuse) {
  const inp = val('input');
  if (!Array.isArray(inp) || !inp.length) { toast('Add an image folder first', true); return; }
  if (!S.scan) { try { await scan(); } catch (e) { /* a failed scan does not stop the build */ } }
  const body = settingsObj();
  if (reuse) {
    if (!S.reportPath) { toast('No previous result to reuse', true); return; }
    body.reuse = S.reportPath;
  }
  try { await api.run(body); } catch (e) { toast(e.message, true); return; }
  clearLog();
  S.logNext = 0;
  shown = 0;
  diagStopped = false;
  followed = null;
  setRunning(true);
  drawRing(0);
  drawPipe(0, 0, 'running');
  toast(reuse ? 'Re-rendering with solved alignment…' : 'Building ortho…');
  startPolling();
}

const jobIdOf = j => ({started: isNum(j.started) ? j.started : null, studio: isNum(j.studio_started) ? j.studio_started : null});
const jobLines = j => (Array.isArray(j.lines) ? j.lines.map(x => (x === null || x === undefined ? '' : String(x))) : []);

function startPolling() {
  const token = ++pollToken;
  poll(token);
}
async function poll(token) {
  if (token !== pollToken) return;
  let j;
  try {
    j = await api.job(S.logNext);
  } catch (e) {
    if (token !== pollToken) return;
    if (++pollFails === FAILS_SHOWN) toast(e.message, true);
    setTimeout(() => poll(token), 1000);
    return;
  }
  pollFails = 0;
  if (token !== pollToken) return;
  const next = isNum(j.next) ? j.next : S.logNext;
  const state = typeof j.state === 'string' ? j.state : 'idle';
  const id = jobIdOf(j);
  if (!followed) followed = id;
  // The server keeps no job across a restart: the followed build is lost; its lines stay and
  // the loss is said. The same studio answering with another job, or with none, had the build
  // end and another window start a new one or a new project: nothing was lost.
  if (id.studio !== followed.studio) { jobLost(); return; }
  if (id.started !== followed.started || state === 'idle' || next < S.logNext) {
    if (state === 'idle') { jobCleared(); return; }
    followed = id;  // follow the new build from its first line, under a line that says so
    clearLog();
    appendLog([REPLACED]);
    S.logNext = 0;
    shown = 0;
    diagStopped = false;
    toast(REPLACED);
    setTimeout(() => poll(token), 0);
    return;
  }
  S.logNext = next;
  const lines = jobLines(j);
  appendLog(lines);
  // A cancel that came once the result was complete stops the diagnostics alone: the build is
  // done, and the toast says what the click did.
  if (lines.some(l => l.startsWith('  diagnostics stopped: '))) diagStopped = true;
  const progress = progressOf(j.progress);
  drawRing(progress);
  drawPipe(j.stage, progress, state);
  showElapsed(j.elapsed);
  if (state === 'running') {
    const title = Math.round(progress * 100) + '% · tessaly';
    if (document.title !== title) document.title = title;
    setTimeout(() => poll(token), POLL_MS);
    return;
  }
  setRunning(false);
  store.put(SEEN_KEY, outcomeOf(j));
  if (state === 'done') {
    const rep = j.report && typeof j.report === 'object' ? j.report : null;
    if (rep) {
      S.reportPath = reportPathOf(rep);
      if (S.reportPath) store.put('tsl.lastreport', S.reportPath);
      loadResult(rep);
      switchTab('result');
    }
    const sz = rep && Array.isArray(rep.size_px) ? rep.size_px : [];
    toast('Done in ' + fx(j.elapsed, 0) + ' s · ' + fx(sz[0], 0) + '×' + fx(sz[1], 0) + ' px' +
          (diagStopped ? ' · diagnostics stopped, not written' : ''));
  } else if (state === 'error') {
    const output = committedOutput(S.logLines);
    if (output) await showCommittedFailure(j, output);
    else showFailure(j);
  } else if (state === 'cancelled') {
    toast('Cancelled');
  }
}

const errorOf = j => (j.error !== null && j.error !== undefined && j.error !== '' ? String(j.error) : 'Failed');
function showFailure(j) {
  toast(errorOf(j), true);
  switchTab('log');
}

// The output a failed build had committed, from its "done in {}s -> {output}" line: a build
// whose diagnostics archive fails fails after its mosaic, previews and report are in place.
const DONE_LINE = /^done in \d+s -> (.+)$/;
function committedOutput(lines) {
  for (let i = lines.length - 1; i >= 0; --i) {
    const m = DONE_LINE.exec(lines[i]);
    if (m) return m[1];
  }
  return null;
}
// Such a build's result is shown as a finished one, with the failure after it; its report is
// read back as a stored one is, and without it the failure is shown as any other.
async function showCommittedFailure(j, output) {
  const path = reportPathOf({output});
  const rep = await api.report(path).catch(() => null);
  if (!rep || typeof rep !== 'object') { showFailure(j); return; }
  S.reportPath = path;
  store.put('tsl.lastreport', path);
  loadResult(rep);
  switchTab('result');
  const sz = Array.isArray(rep.size_px) ? rep.size_px : [];
  toast('Done in ' + fx(j.elapsed, 0) + ' s · ' + fx(sz[0], 0) + '×' + fx(sz[1], 0) + ' px · diagnostics not written: ' +
        errorOf(j), true);
}

// The end of a build is said once: the page that followed it records it, and a failure that no
// page followed (its window was closed, or the page was being reloaded) is said at the next
// start-up instead of never. A job is told apart by its line count and its frozen clock.
const SEEN_KEY = 'tsl.jobseen';
const outcomeOf = j => [j.state, j.next, j.elapsed].join('|');

const LOST = 'The studio was restarted — the build was lost';
const REPLACED = 'The build ended and another window started a new one — following it';
const CLEARED = 'The build ended and another window started a new project';
// The followed build ended and was cleared from the studio by another window's "New project":
// its outcome is no longer known here, its lines stay.
function jobCleared() {
  setRunning(false);
  appendLog([CLEARED]);
  drawPipe(0, 0, 'idle');
  showElapsed(0);
  toast(CLEARED);
}
function jobLost() {
  setRunning(false);
  appendLog(['error: ' + LOST.toLowerCase()]);
  S.logNext = 0;
  shown = 0;
  drawPipe(0, 0, 'idle');
  showElapsed(0);
  toast(LOST, true);
  switchTab('log');
}

export function cancelBuild() { api.cancel().catch(e => toast(e.message, true)); }

// ---- new project -----------------------------------------------------------------------------
let armTimer = 0;
// The first click arms the button; the second, within 3 s, empties the page (settings are kept).
export async function newProject() {
  const b = $('bNew');
  if (!b.classList.contains('armed')) {
    b.classList.add('armed');
    b.textContent = 'Click again to clear';
    armTimer = setTimeout(disarm, 3000);
    return;
  }
  disarm();
  try { await api.reset(); } catch (e) { toast(e.message, true); return; }
  for (const k of ['input', 'meta_from', 'bounds', 'exclude']) delete S.set[k];
  S.set.output = null;
  saveSet();
  S.scan = null; S.report = null; S.reportPath = null; S.sel = null; S.excluded = new Set();
  store.del('tsl.lastreport');
  clearLog();
  S.logNext = 0;
  emit('cleared');
  $('bRerender').hidden = true;
  refreshTabCounts();
  drawPipe(0, 0, 'idle');
  showElapsed(0);
  refreshAll();
  updateCmd();
  switchTab('flight');
  toast('New project — viewport cleared, settings kept');
}
function disarm() {
  clearTimeout(armTimer);
  const b = $('bNew');
  b.classList.remove('armed');
  b.textContent = '✚ New project';
}

// At start-up: a build started earlier (another window, a reload) is followed from its first line;
// one that ended while no page followed it (it ended during a reload, its window was closed)
// brings its result, the studio's newest, in place of the stored one, or when it failed, its
// log and its error, once.
export async function resumeJob() {
  try {
    const j = await api.job(0);
    // The job named now is known here, ended or running: the end of it that the performance
    // samples still hold (the first reply brings the studio's recent ones) is no other
    // window's rebuild.
    followed = jobIdOf(j);
    const path = reportPathOf(j.state === 'done' && j.report && typeof j.report === 'object' ? j.report : null);
    if (path && path !== S.reportPath) {
      // Read back as a stored one is: a result deleted since stays forgotten.
      const rep = await api.report(path).catch(() => null);
      if (rep) {
        S.reportPath = path;
        store.put('tsl.lastreport', path);
        loadResult(rep);
      }
    }
    if (j.state === 'error' && store.get(SEEN_KEY) !== outcomeOf(j)) {
      store.put(SEEN_KEY, outcomeOf(j));
      clearLog();
      appendLog(jobLines(j));
      const output = committedOutput(jobLines(j));
      if (output) await showCommittedFailure(j, output);
      else showFailure(j);
    }
    if (j.state === 'running') {
      setRunning(true);
      shown = 0;
      diagStopped = false;
      clearLog();  // the build's lines from its first, without a scan's in front
      drawRing(progressOf(j.progress));
      S.logNext = 0;
      startPolling();
    }
  } catch (e) { /* no job to pick up */ }
  resumed = true;
}

// A build that another window ran into the output of the result shown here: the window went on
// showing the result that build had replaced (its figures, its pictures), while the live
// previews and a re-render read the new files. The performance samples, read every second,
// show a build ending; GET /api/job then names it and its report.
const REBUILT = 'Another window rebuilt this result — showing the new one';
let resumed = false;  // start-up has looked for a running build
let prevState = null;  // the job state of the newest performance sample
on('perf', () => {
  const ss = S.perf && Array.isArray(S.perf.samples) ? S.perf.samples : [];
  for (const x of ss) {
    const ended = prevState === 'running' && x.state !== 'running';
    prevState = x.state;
    if (ended && resumed && !S.running && !starting && S.reportPath) takeOtherResult();
  }
});
async function takeOtherResult() {
  let j;
  try { j = await api.job(Number.MAX_SAFE_INTEGER); } catch (e) { return; }
  const id = jobIdOf(j);
  if (j.state !== 'done' || S.running || (followed && id.started === followed.started && id.studio === followed.studio)) return;
  const rep = j.report && typeof j.report === 'object' ? j.report : null;
  if (!rep || reportPathOf(rep) !== S.reportPath) return;
  // Read back as a stored one is, so that its files are found where they lie now.
  const stored = await api.report(S.reportPath).catch(() => null);
  if (!stored || S.running || reportPathOf(rep) !== S.reportPath) return;
  followed = id;
  loadResult(stored);
  toast(REBUILT);
}
