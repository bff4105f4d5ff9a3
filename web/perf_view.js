// The Performance view: the server's load samples (CPU, memory, GPU, the job), the stage
// timings, the last five minutes as sparklines, and the disk cache with its clearing.
import * as api from './api.js';
import {on} from './events.js';
import {toast} from './shell.js';
import {S, accRgb} from './state.js';
import {$, clamp, fd, fitCanvas, h, isNum, numOr, setClass, setStyle, setText} from './util.js';

const GB = 2 ** 30;
const gb = v => (isNum(v) ? (v / GB).toFixed(1) : '–');
const P = {built: false, cacheTimer: 0, sparkKey: '', cacheKey: ''};
// [title, figure, unit, line, bar percentage] per card.
function perfCards(s, st, timings) {
  const q = v => (v === undefined || v === null ? '?' : v);
  const per = (a, b) => (isNum(a) && isNum(b) && b > 0 ? 100 * a / b : null);
  const rows = [];
  rows.push(['CPU', isNum(s.cpu) ? String(Math.round(s.cpu)) : '–', '%',
    q(st.cores_logical) + ' threads · ' + q(st.cores_physical) + ' cores · ' + q(st.workers) + ' workers', s.cpu]);
  rows.push(['RAM', gb(s.ram), '/ ' + gb(st.ram_total) + ' GB', 'tessaly ' + gb(s.rss) + ' GB · ' + q(s.threads) + ' threads',
    per(s.ram, st.ram_total)]);
  rows.push(['GPU', isNum(s.gpu) ? String(Math.round(s.gpu)) : '–', '%', st.gpu_name ? String(st.gpu_name) : 'no NVIDIA GPU detected', s.gpu]);
  const gc = s.gpu_cache && typeof s.gpu_cache === 'object' ? s.gpu_cache : {};
  const vr = isNum(s.vram) && isNum(s.vram_total);
  rows.push(['VRAM', vr ? (s.vram / 1024).toFixed(1) : '–', vr ? '/ ' + (s.vram_total / 1024).toFixed(1) + ' GB' : '',
    numOr(gc.resident_images, 0) + ' images resident · ' + numOr(gc.resident_mb, 0) + ' MB', per(s.vram, s.vram_total)]);
  rows.push(['GPU temp / power', isNum(s.gpu_temp) ? String(Math.round(s.gpu_temp)) : '–', '°C',
    isNum(s.gpu_power) ? s.gpu_power.toFixed(0) + ' W · ' + q(s.gpu_clock) + ' MHz' : '', s.gpu_temp]);
  let job = '';
  const prog = isNum(s.progress) ? s.progress * 100 : 0;
  if (s.state === 'running') job = 'stage ' + q(s.stage) + '/6 · ' + Math.round(prog) + '%';
  else if (timings && typeof timings === 'object') {
    const sum = Object.values(timings).filter(isNum).reduce((a, b) => a + b, 0);
    job = 'last build ' + sum.toFixed(0) + ' s';
  }
  rows.push(['Job', s.state ? String(s.state) : 'idle', '', job, prog]);
  return rows;
}
function buildPerf() {
  const v = $('v-perf');
  const spark = (id, title) => h('div', {class: 'wide'}, h('h3', {}, title), h('canvas', {id}));
  const clr = h('button', {title: 'Delete all cached features and decoded DNGs (all projects)', onclick: clearCache}, 'Clear disk cache');
  v.replaceChildren(h('div', {class: 'cards', id: 'perfCards'}),
    h('div', {class: 'wide'}, h('h3', {}, 'CPU per logical core'), h('div', {class: 'cores', id: 'perfCores'})),
    h('div', {class: 'wide'}, h('h3', {id: 'stgHead'}, 'Pipeline stages'), h('div', {id: 'perfStages'})),
    h('div', {class: 'two'}, spark('spCpu', 'CPU and GPU load, last 5 min'), spark('spMem', 'Memory, last 5 min')),
    h('div', {class: 'wide'}, h('h3', {}, 'Disk cache: features and DNG decodes'),
      h('div', {class: 'row'}, h('span', {id: 'cacheLine', class: 'grow'}, '–'), clr)),
    h('div', {class: 'wide notes', id: 'perfNotes'}));
  P.built = true;
  P.sparkKey = P.cacheKey = '';
}
// Replaces an element's children only when their shape changed: the view is redrawn every
// second during a build, and rebuilding unchanged cards made the page stutter.
function sync(el, key, build) {
  if (el.dataset.key === key) return;
  el.dataset.key = key;
  el.replaceChildren(...build());
}
// Fills a card in place, built on first use: its figures change every second during a build,
// and new elements would cost the page a style and layout pass each time.
function fillCard(c, [t, big, unit, line, bar]) {
  if (!c.firstChild) c.append(h('div', {class: 'tt'}), h('div', {class: 'big'}, ''), h('div', {class: 'ln'}), h('div', {class: 'pb'}));
  const [tt, b, ln, pb] = c.children;
  setText(tt, t);
  setClass(b, big.length > 9 ? 'big long' : 'big');
  if (b.firstChild.data !== big) b.firstChild.data = big;
  const u = unit && big !== '–' ? unit : '';
  let sm = b.querySelector('small');
  if (!u && sm) sm.remove();
  if (u && !sm) b.append(sm = h('small', {}));
  if (u) setText(sm, u);
  setText(ln, line);
  setStyle(pb, 'width', bar + '%');
}
function renderPerf() {
  if (!P.built) buildPerf();
  const pr = S.perf && typeof S.perf === 'object' ? S.perf : {};
  const st = pr.static && typeof pr.static === 'object' ? pr.static : {};
  const s = S.samples[S.samples.length - 1] || {};
  // The sparklines first: sizing their canvases reads the layout, which the writes below would
  // make the page compute once more.
  const ramT = st.ram_total;
  const per = (a, b) => (isNum(a) && isNum(b) && b > 0 ? 100 * a / b : null);
  const acc = 'rgb(' + accRgb().join(',') + ')';
  // They change once a second, with a new sample; showing the tab again draws them only when a
  // sample came while it was hidden.
  const sparkKey = [S.samples.length, s.t, ramT, acc, $('spCpu').clientWidth, $('spCpu').clientHeight].join(' ');
  if (sparkKey !== P.sparkKey) {
    P.sparkKey = sparkKey;
    sparkline($('spCpu'), [[S.samples.map(x => (isNum(x.cpu) ? x.cpu : null)), acc],
                           [S.samples.map(x => (isNum(x.gpu) ? x.gpu : null)), '#8fc9ff']]);
    sparkline($('spMem'), [[S.samples.map(x => per(x.ram, ramT)), '#c6ccd3'],
                           [S.samples.map(x => per(x.vram, x.vram_total)), '#f0c674'],
                           [S.samples.map(x => per(x.rss, ramT)), acc]]);
  }
  const cards = perfCards(s, st, pr.timings).map(([t, big, unit, line, bar]) => [t, big, unit, line, clamp(numOr(bar, 0), 0, 100).toFixed(1)]);
  const box = $('perfCards');
  if (box.children.length !== cards.length) box.replaceChildren(...cards.map(() => h('div', {class: 'rc'})));
  cards.forEach((row, i) => fillCard(box.children[i], row));
  const cores = Array.isArray(s.cores) ? s.cores : [];
  const coreBox = $('perfCores');
  if (coreBox.children.length !== cores.length) {
    coreBox.replaceChildren(...cores.map((c, i) => h('div', {class: 'cb', title: 'core ' + i}, h('div', {class: 'bar'}), h('span', {class: 'lb'}))));
  }
  cores.forEach((c, i) => {
    const cb = coreBox.children[i];
    setStyle(cb.firstChild, 'height', clamp(numOr(c, 0), 0, 100) + '%');
    setText(cb.lastChild, i + ' ' + fd(c, 0) + '%');
  });
  let rows = Array.isArray(pr.live_stage_times) && pr.live_stage_times.length
    ? pr.live_stage_times.map(x => [String(x && x.stage), numOr(x && x.dur, 0)])
    : pr.timings && typeof pr.timings === 'object' ? Object.entries(pr.timings).map(([k, x]) => [k, numOr(x, 0)]) : [];
  const total = rows.reduce((a, r) => a + r[1], 0);
  setText($('stgHead'), 'Pipeline stages' + (rows.length ? ' · ' + total.toFixed(1) + ' s total' : ''));
  const running = s.state === 'running';
  // A build that ended before its first stage has no rows either, but there was a build.
  const none = {error: 'The last build failed before its first stage (see the Log).',
    cancelled: 'The last build was cancelled before its first stage.'}[s.state] || 'No build yet.';
  // The rows are made again when the stages or the running one change; their figures in place.
  const box2 = $('perfStages');
  sync(box2, JSON.stringify([running, rows.map(r => r[0]), rows.length ? '' : none]), () => (rows.length ? rows.map(([n], i) =>
    h('div', {class: 'stg' + (running && i === rows.length - 1 ? ' run' : '')}, h('span', {class: 'n'}, n),
      h('div', {}, h('div', {class: 'bar'})), h('span', {class: 'd'}))) : [h('div', {class: 'ln'}, none)]));
  rows.forEach(([, d], i) => {
    const row = box2.children[i];
    setStyle(row.children[1].firstChild, 'width', (total > 0 ? 100 * d / total : 0).toFixed(1) + '%');
    setText(row.children[2], d.toFixed(1) + ' s');
  });
  // The running stage pulses with the samples, a step a second: an endless animation kept the
  // browser drawing frames for the whole build (a tenth of a core while this view was shown).
  if (running && rows.length) setClass(box2.lastChild, 'stg run' + (Math.floor(numOr(s.t, 0)) % 2 ? ' dim' : ''));
  const w = st.workers ?? '?';
  if (!$('perfNotes').childElementCount || $('perfNotes').dataset.w !== String(w)) {
    $('perfNotes').dataset.w = String(w);
    $('perfNotes').replaceChildren(
      h('p', {}, 'Native engine: feature extraction, matching, dense optical flow and rendering run on ', h('b', {}, String(w)),
        ' worker threads (all logical cores but one).'),
      h('p', {}, 'Bundle adjustment uses an analytic Jacobian with an exact Schur-complement solver. This build renders on the CPU — CUDA comes in a later release.'),
      h('p', {}, 'Tune under ', h('b', {}, 'Performance'), ' in the left panel: CPU threads, image cache, render block height, projection grid.'));
  }
}
// 300 one-second slots, the newest at the right edge; null leaves a gap.
function sparkline(cv, lines) {
  if (!cv.clientWidth) return;
  const [ctx, w, hh] = fitCanvas(cv);
  ctx.clearRect(0, 0, w, hh);
  const L = 34, T = 6, B = 6, ph = hh - T - B, pw = w - L - 4;
  ctx.font = '10px system-ui, sans-serif'; ctx.fillStyle = '#9ba4af'; ctx.textAlign = 'right';
  ctx.strokeStyle = 'rgba(255,255,255,0.08)'; ctx.lineWidth = 1;
  for (const v of [0, 50, 100]) {
    const y = Math.round(T + ph * (1 - v / 100)) + 0.5;
    ctx.beginPath(); ctx.moveTo(L, y); ctx.lineTo(w - 4, y); ctx.stroke();
    ctx.fillText(v + '%', L - 5, y + 3);
  }
  ctx.textAlign = 'start';
  const X = i => L + pw * i / 299, Y = v => T + ph * (1 - clamp(v, 0, 100) / 100);
  for (const [vals, colour] of lines) {
    const off = 300 - vals.length;
    const segs = [];
    let cur = null;
    vals.forEach((v, i) => {
      if (v === null) { cur = null; return; }
      if (!cur) { cur = []; segs.push(cur); }
      cur.push([X(off + i), Y(v)]);
    });
    for (const sg of segs) {
      ctx.beginPath();
      sg.forEach(([x, y], i) => (i ? ctx.lineTo(x, y) : ctx.moveTo(x, y)));
      ctx.strokeStyle = colour; ctx.lineWidth = 1.5; ctx.stroke();
      ctx.lineTo(sg[sg.length - 1][0], T + ph); ctx.lineTo(sg[0][0], T + ph); ctx.closePath();
      ctx.globalAlpha = 0.12; ctx.fillStyle = colour; ctx.fill(); ctx.globalAlpha = 1;
    }
  }
}
async function loadCache() {
  let c;
  try { c = await api.cache(); } catch (e) { return; }  // the line stays as it was
  const el = $('cacheLine');
  if (!el) return;
  const key = JSON.stringify(c);
  if (key === P.cacheKey) return;
  P.cacheKey = key;
  if (c.enabled === false) { el.replaceChildren('off'); return; }
  el.replaceChildren(h('b', {}, fd(c.gb, 2) + ' GB'), ' in ' + (c.files ?? '–') + ' files · ' + (c.hits ?? '–') + ' hits / ' +
    (c.misses ?? '–') + ' misses this build · ', h('span', {class: 'mono'}, String(c.dir ?? '')));
}
function cacheLoop() {
  clearTimeout(P.cacheTimer);
  P.cacheTimer = setTimeout(() => {
    if (S.tab !== 'perf') return;
    loadCache().finally(cacheLoop);
  }, 5000);
}
async function clearCache() {
  try {
    const r = await api.cacheClear();
    if (r.ok === false) toast('Cache: ' + String(r.error ?? 'not all files removed'), true);
    else toast('Disk cache cleared');
  } catch (e) { toast('Cache: ' + e.message, true); }
  loadCache();
}

on('init', () => {
  buildPerf();
  setTimeout(loadCache, 1500);
});
on('tab', id => {
  if (id !== 'perf') return;
  renderPerf();
  loadCache();
  cacheLoop();
});
on('perf', () => { if (S.tab === 'perf') renderPerf(); });
