// The Result view: the build's preview re-finished in the browser (exposure, white balance,
// saturation, contrast) with its histogram, compare modes and white-balance tools, and the live
// re-render of the visible part or a preview area (POST /api/preview) laid over it.
import * as api from './api.js';
import {emit, on} from './events.js';
import {LIN} from './pixels.js';
import {LIVE_FINISH, LIVE_KEYS} from './settings_table.js';
import {setVal, updateCmd} from './settings_form.js';
import {switchTab, toast} from './shell.js';
import {S, accRgb, reportPathOf, val} from './state.js';
import {$, MAP_BG, canvasOf, clamp, dpr, fitCanvas, h, isNum, keepCentre, numOr, pathText, rgba, viewKeys} from './util.js';

function wbOf() {
  const w = val('wb');
  return Array.isArray(w) && w.length === 3 && w.every(isNum) ? w : [1, 1, 1];
}
// The finishing settings as the worker's finishPixels takes them.
function look() {
  return {ev: numOr(val('ev'), 0), wb: wbOf(), sat: numOr(val('saturation'), 1), con: numOr(val('contrast'), 0)};
}

const CLIENT = Date.now().toString(36) + '-' + Math.random().toString(36).slice(2, 10);
const R = {
  loaded: false, W: 0, H: 0, neutral: null, mask: null, finished: null, cvFin: null, cvNeu: null, cvMask: null,
  s: 1, ox: 0, oy: 0, basis: null, mode: 'after', split: 0.5, picking: false, area: false, box: null, paoi: null,
  tile: null, seq: 0, last: null, dirty: false, pending: false, live: true, needFit: false, timer: 0,
  drag: null, raf: 0, refRaf: 0, finishing: false, again: false, spare: null, paintedAt: '', stale: true, histShown: null, hist: null, ev0: 0, finishMs: 0, token: 0, requests: 0,
};
const MODES = [['after', 'Finished'], ['split', 'Split'], ['before', 'Neutral'], ['mask', 'Coverage']];

let checkerPat = null;
function checker(ctx, x, y, w, hh) {
  if (!checkerPat) {
    const c = canvasOf(16, 16), g = c.getContext('2d');
    g.fillStyle = '#0a0c0f'; g.fillRect(0, 0, 16, 16);
    g.fillStyle = '#060709'; g.fillRect(8, 0, 8, 8); g.fillRect(0, 8, 8, 8);
    checkerPat = ctx.createPattern(c, 'repeat');
  }
  ctx.fillStyle = checkerPat;
  ctx.fillRect(x, y, w, hh);
}
// Metres per working-preview pixel, and the export's top-left corner in UTM.
function geo() {
  const r = S.report || {};
  const k = Array.isArray(r.size_px) && isNum(r.size_px[0]) && R.W ? r.size_px[0] / R.W : 1;
  const o = Array.isArray(r.origin_utm) ? r.origin_utm : [];
  return {k, g: numOr(r.gsd_m, 1) * k, e0: numOr(o[0], 0), n0: numOr(o[1], 0)};
}
function utmToView(e, n) { const q = geo(); return [R.ox + (e - q.e0) / q.g * R.s, R.oy + (q.n0 - n) / q.g * R.s]; }
function viewToUtm(x, y) { const q = geo(); return [q.e0 + (x - R.ox) / R.s * q.g, q.n0 - (y - R.oy) / R.s * q.g]; }

function buildViewer() {
  const t = $('rvTools');
  const seg = h('div', {class: 'seg', id: 'rvModes'});
  for (const [m, label] of MODES) seg.append(h('button', {'data-m': m, onclick: () => setMode(m)}, label));
  const liveCb = h('input', {type: 'checkbox', id: 'liveCb'});
  liveCb.checked = R.live;
  liveCb.addEventListener('change', () => setLive(liveCb.checked));
  t.replaceChildren(seg,
    h('button', {id: 'bPick', title: 'Click a neutral grey/white surface to set white balance', onclick: armPicker}, '◎ Neutral picker'),
    h('button', {id: 'bAutoWb', title: 'Grey-world white balance from the whole mosaic', onclick: autoWb}, 'Auto WB'),
    h('button', {id: 'bAutoEv', title: 'Expose mosaic mid-tones to 18 % grey', onclick: autoEv}, 'Auto EV'),
    h('label', {class: 'tog', title: 'Re-render the visible area / AOI in real time with the solved alignment when blend or ground-model settings change or when you zoom in past the preview resolution'},
      liveCb, h('span', {class: 'sw'}), h('span', {class: 'l'}, 'Live')),
    h('button', {id: 'bAoi', title: 'Drag a preview area of interest — live renders only this area (fastest)', onclick: toggleArea}, '▭ AOI'),
    h('button', {id: 'bExportAoi', hidden: true, title: 'Use the preview AOI as the export area (--bounds)', onclick: exportArea}, '→ Export area'),
    h('button', {id: 'bClearAoi', hidden: true, title: 'Drop the preview area', onclick: clearPaoi}, '✕'),
    h('button', {id: 'bFit', onclick: () => { fitViewer(); paintSoon(); schedule('view'); }}, 'Fit'),
    h('button', {id: 'b11', onclick: oneToOne}, '1:1'),
    h('div', {id: 'liveBadge', hidden: true}, h('span', {class: 'dot'}), h('span', {class: 't'})));
  markMode();
  wireViewer();
}
function markMode() {
  for (const b of $('rvModes').children) b.classList.toggle('on', b.dataset.m === R.mode);
  $('bPick').classList.toggle('on', R.picking);
  $('bAoi').classList.toggle('on', R.area);
}
function setMode(m) { R.mode = m; markMode(); paintSoon(); }
function setBadge(kind, text) {
  const b = $('liveBadge');
  b.hidden = !S.report;
  b.className = kind;
  b.lastChild.textContent = text;
}
function setLive(on) {
  R.live = on;
  if (on) {
    R.last = null;
    setBadge('', 'live');
    // The 'param' timing without marking the preview dirty: switching Live on changes no setting.
    scheduleAfter(120);
  } else {
    clearTimeout(R.timer);
    R.tile = null;
    paintSoon();
    setBadge('', 'live off');
  }
}

function fitViewer() {
  const cv = $('rvCv'), w = cv.clientWidth, hh = cv.clientHeight;
  if (!R.W || !w || !hh) return false;
  R.s = Math.min((w - 40) / R.W, (hh - 40) / R.H);
  R.ox = (w - R.W * R.s) / 2;
  R.oy = (hh - R.H * R.s) / 2;
  R.basis = [w, hh];
  return true;
}
function oneToOne() {
  const cv = $('rvCv'), cx = cv.clientWidth / 2, cy = cv.clientHeight / 2;
  const ix = (cx - R.ox) / R.s, iy = (cy - R.oy) / R.s;
  R.s = 1 / dpr();
  R.ox = cx - ix * R.s; R.oy = cy - iy * R.s;
  paintSoon();
  schedule('view');
  const k = geo().k;
  if (k > 1.01) toast('Preview is ' + k.toFixed(1) + '× smaller than the GeoTIFF — open the .tif for true 1:1');
}

function paintSoon() {
  if (R.raf) return;
  R.raf = requestAnimationFrame(() => { R.raf = 0; paintResult(); });
}
function drawTile(ctx, neutral) {
  const t = R.tile;
  if (!t) return;
  const [x0, y0] = utmToView(t.E0, t.N0), [x1, y1] = utmToView(t.E0 + t.W * t.gsd, t.N0 - t.H * t.gsd);
  // The tile has its own resolution, so it is smoothed by its own on-screen scale.
  const keep = ctx.imageSmoothingEnabled;
  ctx.imageSmoothingEnabled = (x1 - x0) / t.W < 2;
  ctx.drawImage(neutral ? t.cvNeu : t.cvFin, x0, y0, x1 - x0, y1 - y0);
  ctx.imageSmoothingEnabled = keep;
}
// A hidden view is not painted but marked stale (its canvas keeps the last picture), so showing
// the tab again paints only when something changed meanwhile.
function paintResult() {
  const cv = $('rvCv');
  if (!cv.clientWidth || !cv.clientHeight) { R.stale = true; return; }
  R.stale = false;
  const [ctx, w, hh] = fitCanvas(cv);
  R.paintedAt = w + 'x' + hh;
  ctx.fillStyle = MAP_BG;
  ctx.fillRect(0, 0, w, hh);
  if (!R.loaded) return;
  const iw = R.W * R.s, ih = R.H * R.s;
  checker(ctx, R.ox, R.oy, iw, ih);
  ctx.imageSmoothingEnabled = R.s < 2;
  const layer = neutral => {
    ctx.drawImage(neutral ? R.cvNeu : R.cvFin, R.ox, R.oy, iw, ih);
    drawTile(ctx, neutral);
  };
  if (R.mode === 'mask') {
    if (R.cvMask) ctx.drawImage(R.cvMask, R.ox, R.oy, iw, ih);
    else { ctx.fillStyle = '#ffffff'; ctx.fillRect(R.ox, R.oy, iw, ih); }
  } else layer(R.mode === 'before');
  const dx = clamp(R.split, 0.02, 0.98) * w;
  if (R.mode === 'split') {
    ctx.save();
    ctx.beginPath(); ctx.rect(0, 0, dx, hh); ctx.clip();
    ctx.fillStyle = MAP_BG; ctx.fillRect(0, 0, dx, hh);
    checker(ctx, R.ox, R.oy, iw, ih);
    layer(true);
    ctx.restore();
  }
  const acc = accRgb();
  const box = R.box || R.paoi;
  if (box) {
    const [x0, y0] = utmToView(box[0], box[3]), [x1, y1] = utmToView(box[2], box[1]);
    ctx.setLineDash([6, 4]); ctx.strokeStyle = rgba(acc, 1); ctx.lineWidth = 1.5;
    ctx.strokeRect(x0, y0, x1 - x0, y1 - y0); ctx.setLineDash([]);
    ctx.fillStyle = rgba(acc, 1); ctx.font = '600 11px system-ui, sans-serif';
    ctx.fillText('PREVIEW AOI ' + (box[2] - box[0]).toFixed(1) + ' × ' + (box[3] - box[1]).toFixed(1) + ' m', x0 + 4, y0 - 6);
  }
  if (R.mode === 'split') {
    ctx.strokeStyle = '#ffffff'; ctx.lineWidth = 2;
    ctx.beginPath(); ctx.moveTo(dx, 0); ctx.lineTo(dx, hh); ctx.stroke();
    ctx.fillStyle = '#ffffff';
    ctx.beginPath(); ctx.arc(dx, hh / 2, 7, 0, 2 * Math.PI); ctx.fill();
    ctx.font = '600 11px system-ui, sans-serif';
    ctx.textAlign = 'right'; ctx.fillText('NEUTRAL', dx - 12, hh - 58);
    ctx.textAlign = 'left'; ctx.fillText('FINISHED', dx + 12, hh - 58);
    ctx.textAlign = 'start';
  }
}

// Re-finishes the preview and the live tile with the current look, in the worker, and repaints.
// One finishing runs at a time: a look change meanwhile asks again once it ends, with the look
// of that moment, so a dragged slider never queues up stale work.
function refinish() {
  if (!R.loaded) return;
  if (R.finishing) { R.again = true; return; }
  R.finishing = true;
  R.again = false;
  const tok = R.token, spare = R.spare;
  R.spare = null;
  const ask = {kind: 'finish', token: tok, ev0: R.ev0, look: look(), tileSeq: R.tile ? R.tile.seq : null, spare: spare && spare.buffer};
  askWorker(ask, spare ? [spare.buffer] : []).then(r => {
    R.finishing = false;
    if (tok === R.token && !r.stale && !r.error) {
      if (R.cvFin) R.cvFin.close();
      R.spare = R.finished;
      Object.assign(R, {finished: r.finished, cvFin: r.cvFin, hist: r.hist, finishMs: r.finishMs});
      const t = R.tile;
      if (r.tile && t && t.seq === r.tile.seq) {
        t.cvFin.close();
        Object.assign(t, {finished: r.tile.finished, cvFin: r.tile.cvFin});
      }
      drawHist();
      paintResult();
    }
    if (r.error) console.error('finishing failed: ' + r.error);
    if (R.again) refinish();
  });
}
function refinishSoon() {
  if (R.refRaf) return;
  R.refRaf = requestAnimationFrame(() => { R.refRaf = 0; refinish(); });
}
// Draws the histogram; R.histShown is the one drawn, so a hidden view catches up when shown.
function drawHist() {
  const cv = $('histCv'), hs = R.hist;
  if (!hs || !cv.clientWidth) return;
  R.histShown = hs;
  const [ctx, w, hh] = fitCanvas(cv);
  ctx.clearRect(0, 0, w, hh);
  let top = 1;
  for (const b of hs.bins) for (let i = 3; i <= 252; i++) top = Math.max(top, b[i]);
  ctx.globalCompositeOperation = 'lighter';
  ['rgba(255,80,80,0.55)', 'rgba(80,220,110,0.55)', 'rgba(90,140,255,0.55)'].forEach((c, k) => {
    ctx.fillStyle = c;
    ctx.beginPath(); ctx.moveTo(0, hh);
    for (let i = 0; i < 256; i++) ctx.lineTo(i / 255 * w, hh - Math.min(1, hs.bins[k][i] / top) * (hh - 2));
    ctx.lineTo(w, hh); ctx.closePath(); ctx.fill();
  });
  ctx.globalCompositeOperation = 'source-over';
  const hot = hs.clipped * 100;
  $('histKv').replaceChildren(
    h('span', {class: 'k'}, 'Clipped highlights'), h('span', {class: 'v' + (hot > 0.5 ? ' hot' : '')}, hot.toFixed(2) + ' %'),
    h('span', {class: 'k'}, 'Crushed shadows'), h('span', {class: 'v'}, (hs.crushed * 100).toFixed(2) + ' %'));
}

// An image file decoded off the main thread (a large preview decoded when first drawn froze
// the page for seconds).
async function loadImg(path) {
  const r = await fetch(api.fileUrl(path));
  if (!r.ok) throw new Error(path);
  return createImageBitmap(await r.blob());
}
const MAX_SIDE = 2560;  // longest side of the pictures the viewer finishes
// The worker that does the view's picture work (result_worker.js), made on first use; its
// replies come by request id.
let worker = null, workerSeq = 0;
const waiting = new Map();
function askWorker(msg, transfer) {
  if (!worker) {
    worker = new Worker('/result_worker.js', {type: 'module'});
    worker.onmessage = ({data}) => {
      const done = waiting.get(data.id);
      waiting.delete(data.id);
      if (done) done(data);
    };
    // A worker that cannot start answers every request with its failure.
    worker.onerror = e => {
      for (const done of waiting.values()) done({error: e.message || 'the result worker failed'});
      waiting.clear();
      worker = null;
    };
  }
  const id = ++workerSeq;
  return new Promise(resolve => {
    waiting.set(id, resolve);
    worker.postMessage(Object.assign({id}, msg), transfer || []);
  });
}
function prepareResult(base, token) {
  const url = p => new URL(api.fileUrl(p), location.href).href;
  return askWorker({kind: 'load', token, neutral: url(base + '_neutral.jpg'), mask: url(base + '_mask.png'), fit: MAX_SIDE,
    ev0: R.ev0, look: look()});
}
async function viewerLoad(rep) {
  let tok = ++R.token;
  clearTimeout(R.timer);
  R.tile = null; R.dirty = false; R.last = null; R.paoi = null; R.box = null; R.pending = false;
  showAoiButtons(false);
  R.ev0 = rep.finish && isNum(rep.finish.ev) ? rep.finish.ev : 0;
  setBadge('', R.live ? 'live' : 'live off');
  if (typeof rep.preview !== 'string' || !rep.preview) {
    // The pictures of an earlier result must not stand in for this one.
    if (R.loaded) { viewerReset(); emit('ortho', null); }
    emptyResult('No preview', 'This build wrote no preview pictures (--no-preview). Its mosaic: ' +
      (typeof rep.output === 'string' ? rep.output : '–'));
    return;
  }
  const base = rep.preview.replace(/\.jpg$/i, '');
  const asked = JSON.stringify(look());
  const [got, prev] = await Promise.allSettled([prepareResult(base, tok), loadImg(rep.preview)]);
  if (tok !== R.token) return;
  const r = got.value;
  if (!r.error) {
    Object.assign(R, {W: r.W, H: r.H, neutral: r.neutral, mask: r.mask, finished: r.finished, cvNeu: r.cvNeu,
      cvMask: r.cvMask, cvFin: r.cvFin, hist: r.hist, finishMs: r.finishMs, spare: null, loaded: true});
    $('resultEmpty').hidden = true;
    $('rv').hidden = false;
    drawHist();
    // Finishing settings changed while the worker finished the picture.
    if (JSON.stringify(look()) !== asked) refinishSoon();
    R.needFit = !(S.tab === 'result' && fitViewer());
    paintResult();
  } else {
    // Nor when this one's cannot be read (deleted, moved).
    if (R.loaded) { viewerReset(); tok = R.token; }
    emptyResult('Preview not found', String(r.error));
    toast('Preview not found: ' + r.error, true);
  }
  // The map's overlay and the report in a task of their own: with the picture they held the
  // page for the sum of the three.
  await new Promise(done => setTimeout(done, 0));
  if (tok !== R.token) return;
  emit('ortho', prev.status === 'fulfilled' ? orthoOverlay(prev.value) : null);
  emit('result');
}
// The export preview for the map with the ground it does not cover left transparent, as in the
// GeoTIFF: the JPEG itself is black there, and laid black wedges over the map beside a flight
// flown at an angle to north.
function orthoOverlay(preview) {
  if (!R.loaded || !R.cvMask) return preview;
  const c = canvasOf(R.W, R.H), g = c.getContext('2d');
  g.drawImage(preview, 0, 0, R.W, R.H);
  g.globalCompositeOperation = 'destination-in';
  g.drawImage(R.cvMask, 0, 0, R.W, R.H);
  preview.close();
  return c;
}
function viewerReset() {
  R.token++;
  if (worker) askWorker({kind: 'drop'});
  clearTimeout(R.timer);
  Object.assign(R, {loaded: false, W: 0, H: 0, neutral: null, mask: null, finished: null, spare: null, cvFin: null, cvNeu: null,
    cvMask: null, tile: null, paoi: null, box: null, last: null, dirty: false, pending: false, hist: null, picking: false, area: false});
  showAoiButtons(false);
  markMode();
  $('rv').hidden = true;
  $('resultEmpty').hidden = false;
  emptyResult('No result yet', 'Build an ortho — or open an earlier one.');
  $('liveBadge').hidden = true;
  $('rvCoords').textContent = '';
}
// The empty view says why a loaded result shows no picture: under a finished build, "No result
// yet" read as if the build had made nothing.
function emptyResult(title, text) {
  const box = $('resultEmpty');
  box.querySelector('h2').textContent = title;
  box.querySelector('p').textContent = text;
}
function showAoiButtons(on) { $('bExportAoi').hidden = !on; $('bClearAoi').hidden = !on; }

// ---- white balance and exposure tools ---------------------------------------------------------
const r3 = x => Math.round(x * 1000) / 1000;
const wbClamp = x => r3(clamp(x, 0.4, 2.2));
function armPicker() {
  if (!R.loaded) return;
  R.picking = !R.picking;
  markMode();
  if (R.picking) toast('Click a neutral grey or white surface (limestone, concrete, road marking)');
}
function pickAt(px, py) {
  if (px < 3 || py < 3 || px >= R.W - 3 || py >= R.H - 3) return;
  let r = 0, g = 0, b = 0;
  for (let y = py - 3; y <= py + 3; y++) for (let x = px - 3; x <= px + 3; x++) {
    const p = 4 * (y * R.W + x);
    r += LIN[R.neutral[p]]; g += LIN[R.neutral[p + 1]]; b += LIN[R.neutral[p + 2]];
  }
  // Ground no photo reaches (or pure black) holds no colour to balance: the click did nothing
  // and said nothing, and the picker stayed armed without a word.
  if (!(r > 0 && b > 0)) { toast('No colour here — click a grey or white surface of the mosaic', true); return; }
  R.picking = false;
  markMode();
  setVal('wb', [wbClamp(g / r), 1, wbClamp(g / b)]);
  toast('White balance set from picked neutral');
}
// Means of the linear neutral pixels times the current white balance, over every fourth
// well-covered pixel.
function meanLin() {
  if (!R.loaded) return null;
  const wb = wbOf(), px = R.neutral, m = R.mask;
  let r = 0, g = 0, b = 0, n = 0;
  for (let p = 0; p < px.length; p += 16) {
    if (m && m[p] < 200) continue;
    r += LIN[px[p]]; g += LIN[px[p + 1]]; b += LIN[px[p + 2]]; n++;
  }
  return n ? [r / n * wb[0], g / n * wb[1], b / n * wb[2]] : null;
}
function autoWb() {
  const m = meanLin();
  if (!m || !(m[0] > 0 && m[2] > 0)) return;
  const wb = wbOf();
  setVal('wb', [wbClamp(wb[0] * m[1] / m[0]), wb[1], wbClamp(wb[2] * m[1] / m[2])]);
  toast('Grey-world white balance applied');
}
function autoEv() {
  const m = meanLin();
  if (!m) return;
  const l = 0.2126 * m[0] + 0.7152 * m[1] + 0.0722 * m[2];
  if (!(l > 0)) return;
  setVal('ev', Math.round(clamp(R.ev0 + Math.log2(0.18 / l), -3, 3) * 100) / 100);
  toast('Mid-tones set to 18 % grey');
}

// ---- preview area ----------------------------------------------------------------------------
function toggleArea() {
  if (!R.loaded) return;
  R.area = !R.area;
  markMode();
  if (R.area) toast('Drag the preview area of interest (or Shift+drag any time)');
}
function exportArea() {
  if (!R.paoi) return;
  const r2 = v => Math.round(v * 100) / 100;
  setVal('bounds', R.paoi.map(r2));
  toast('Export area set — Re-render to export just this area');
}
function clearPaoi() {
  R.paoi = null; R.tile = null; R.last = null;
  showAoiButtons(false);
  paintSoon();
  schedule('view');
}

// ---- viewer interaction ----------------------------------------------------------------------
function rvPos(ev) { const r = $('rvCv').getBoundingClientRect(); return [ev.clientX - r.left, ev.clientY - r.top]; }
function wireViewer() {
  const cv = $('rvCv');
  cv.addEventListener('wheel', ev => {
    if (!R.loaded) return;
    ev.preventDefault();
    const [x, y] = rvPos(ev), f = Math.exp(-0.0015 * ev.deltaY);
    const ix = (x - R.ox) / R.s, iy = (y - R.oy) / R.s;
    R.s *= f; R.ox = x - ix * R.s; R.oy = y - iy * R.s;
    paintSoon();
    if (!R.paoi) schedule('view');
  }, {passive: false});
  cv.addEventListener('mousedown', ev => {
    if (!R.loaded || ev.button !== 0) return;
    ev.preventDefault();
    const [x, y] = rvPos(ev);
    if (R.picking) { pickAt(Math.floor((x - R.ox) / R.s), Math.floor((y - R.oy) / R.s)); return; }
    const dx = clamp(R.split, 0.02, 0.98) * cv.clientWidth;
    let kind = 'pan';
    if (R.mode === 'split' && Math.abs(x - dx) <= 8) kind = 'split';
    else if (R.area || ev.shiftKey) kind = 'box';
    R.drag = {kind, x, y, ox: R.ox, oy: R.oy, moved: 0};
  });
  window.addEventListener('mousemove', ev => {
    const d = R.drag;
    if (!d) return;
    const [x, y] = rvPos(ev);
    d.moved = Math.abs(x - d.x) + Math.abs(y - d.y);
    if (d.kind === 'split') R.split = clamp(x / cv.clientWidth, 0.02, 0.98);
    else if (d.kind === 'box') {
      const [e0, n0] = viewToUtm(d.x, d.y), [e1, n1] = viewToUtm(x, y);
      R.box = [Math.min(e0, e1), Math.min(n0, n1), Math.max(e0, e1), Math.max(n0, n1)];
    } else { R.ox = d.ox + x - d.x; R.oy = d.oy + y - d.y; }
    paintSoon();
  });
  window.addEventListener('mouseup', () => {
    const d = R.drag;
    if (!d) return;
    R.drag = null;
    if (d.kind === 'box') {
      const b = R.box;
      R.box = null;
      if (b && b[2] - b[0] > 0.5 && b[3] - b[1] > 0.5) {
        R.paoi = b;
        showAoiButtons(true);
        R.last = null;
        R.area = false;
        markMode();
        schedule('aoi');
      }
      paintSoon();
    } else if (d.kind === 'pan' && d.moved > 0 && !R.paoi) schedule('view');
  });
  cv.addEventListener('mousemove', ev => {
    if (!R.loaded) return;
    const [x, y] = rvPos(ev);
    const px = Math.floor((x - R.ox) / R.s), py = Math.floor((y - R.oy) / R.s);
    if (px < 0 || py < 0 || px >= R.W || py >= R.H) { $('rvCoords').textContent = ''; return; }
    const q = geo(), p = 4 * (py * R.W + px);
    // Outside the coverage the finished pixel is the black of no data, not a colour on the ground.
    const value = R.mask && R.mask[p + 3] === 0 ? 'no data' : 'RGB ' + R.finished[p] + ' ' + R.finished[p + 1] + ' ' + R.finished[p + 2];
    $('rvCoords').textContent = 'E ' + (q.e0 + (px + 0.5) * q.g).toFixed(2) + '  N ' + (q.n0 - (py + 0.5) * q.g).toFixed(2) +
      '  · px ' + Math.round(px * q.k) + ', ' + Math.round(py * q.k) + '  · ' + value;
  });
  cv.addEventListener('mouseleave', () => { $('rvCoords').textContent = ''; });
  viewKeys(cv, (dx, dy) => { if (R.loaded) { R.ox += dx; R.oy += dy; } }, (f, x, y) => {
    if (!R.loaded) return;
    const ix = (x - R.ox) / R.s, iy = (y - R.oy) / R.s;
    R.s *= f; R.ox = x - ix * R.s; R.oy = y - iy * R.s;
  }, () => {
    if (!R.loaded) return;
    paintSoon();
    if (!R.paoi) schedule('view');
  });
  // Showing the view also resizes it from nothing; the tab's own painting is then already there.
  // Hiding it resizes it to nothing, which leaves the picture as it is. A new size keeps the
  // view's centre where it was, as the map does.
  new ResizeObserver(() => {
    if (!cv.clientWidth || !cv.clientHeight) return;
    keepCentre(R, cv);
    if (R.needFit && R.loaded && fitViewer()) R.needFit = false;
    else if (R.paintedAt === cv.clientWidth + 'x' + cv.clientHeight) return;
    paintResult();
    drawHist();
  }).observe($('rv'));
}

// ---- live re-render --------------------------------------------------------------------------
function schedule(reason) {
  if (!S.report || !R.loaded || !R.live) return;
  if (reason === 'param') R.dirty = true;
  scheduleAfter(reason === 'param' ? 120 : 280);
}
function scheduleAfter(ms) {
  if (!S.report || !R.loaded || !R.live) return;
  clearTimeout(R.timer);
  R.timer = setTimeout(liveRender, ms);
}
async function liveRender() {
  if (S.tab !== 'result') { R.pending = true; return; }
  const cv = $('rvCv'), vw = cv.clientWidth, vh = cv.clientHeight, r = dpr();
  let bounds, size;
  if (R.paoi) {
    bounds = R.paoi.slice();
    const [x0, y0] = utmToView(R.paoi[0], R.paoi[3]), [x1, y1] = utmToView(R.paoi[2], R.paoi[1]);
    size = Math.max(Math.abs(x1 - x0), Math.abs(y1 - y0)) * r;
  } else {
    if (!R.dirty && R.s < 1.05) {
      R.tile = null;
      paintSoon();
      setBadge('', 'live');
      return;
    }
    const rep = S.report, q = geo();
    const [e0, n1] = viewToUtm(0, 0), [e1, n0] = viewToUtm(vw, vh);
    const ew = numOr(rep.size_px && rep.size_px[0], 0) * numOr(rep.gsd_m, 0);
    const nh = numOr(rep.size_px && rep.size_px[1], 0) * numOr(rep.gsd_m, 0);
    bounds = [Math.max(e0, q.e0), Math.max(n0, q.n0 - nh), Math.min(e1, q.e0 + ew), Math.min(n1, q.n0)];
    if (!(bounds[2] > bounds[0] && bounds[3] > bounds[1])) return;
    size = Math.max(vw, vh) * r;
  }
  const maxPx = Math.round(clamp(size, 384, 2048));
  const body = {report: S.reportPath, bounds, max_px: maxPx};
  for (const k of LIVE_KEYS) body[k] = val(k) === undefined ? null : val(k);
  body.client = CLIENT;
  const text = JSON.stringify(body);
  if (text === R.last && R.tile) return;
  // Counted only for a request that goes out, so a skipped one never voids the reply in flight.
  const seq = ++R.seq;
  setBadge('busy', 'rendering…' + (R.dirty ? ' · ⟳ Re-render to apply' : ''));
  const sent = Object.assign({seq}, body);
  let res;
  try {
    R.requests++;
    res = await api.preview(sent);
  } catch (e) {
    if (seq === R.seq) setBadge('err', 'live error: ' + e.message);
    return;
  }
  if (!res) return;  // superseded by a newer request
  const meta = res.meta;
  if (!isNum(meta.seq) || meta.seq < R.seq) return;
  // Decoded and finished in the worker; its neutral pixels stay there for later looks.
  const asked = look(), tok = R.token;
  let got;
  try {
    got = await askWorker({kind: 'tile', token: tok, seq: meta.seq, blob: await res.reply.blob(), look: asked});
  } catch (e) { got = {error: e.message}; }
  if (got.error) { if (seq === R.seq) setBadge('err', 'live error: ' + got.error); return; }
  // The result may have changed while the picture was on its way.
  if (got.stale || tok !== R.token || !S.report || !R.loaded || seq !== R.seq || !R.live) return;
  const W = got.W, H = got.H;
  const t = {E0: numOr(meta.E0, 0), N0: numOr(meta.N0, 0), gsd: numOr(meta.gsd, 1), W, H, ms: numOr(meta.ms, 0), seq: meta.seq,
    finished: got.finished, cvNeu: got.cvNeu, cvFin: got.cvFin};
  if (JSON.stringify(look()) !== JSON.stringify(asked)) refinishSoon();
  if (R.tile) { R.tile.cvNeu.close(); R.tile.cvFin.close(); }
  R.tile = t;
  R.last = text;
  paintResult();
  setBadge('on', 'live ' + W + '×' + H + ' · ' + (t.gsd * 100).toFixed(2) + ' cm/px · ' + t.ms + ' ms' +
    (R.dirty ? ' · preview ≠ export — ⟳ Re-render to apply' : ''));
}

// Loads a report as the current result; the promise ends when its pictures are loaded.
export function loadResult(rep) {
  S.report = rep && typeof rep === 'object' && !Array.isArray(rep) ? rep : null;
  if (!S.report) return Promise.resolve();
  $('bRerender').hidden = false;
  return viewerLoad(S.report);
}
// The report's path from the desktop's file dialog, or typed in where there is none.
async function reportPath() {
  try {
    return await api.pick('report');
  } catch (e) {
    const typed = window.prompt(e.message + '\n\nPath of the build report (…_report.json):', S.reportPath || '');
    return typed ? pathText(typed) : '';
  }
}
async function openReport() {
  let rep;
  try {
    const p = await reportPath();
    if (!p) return;
    rep = await api.report(p);
  } catch (e) { toast(e.message, true); return; }
  const fin = rep && rep.finish && typeof rep.finish === 'object' ? rep.finish : {};
  for (const k of LIVE_FINISH) if (fin[k] !== undefined) setVal(k, fin[k], true);
  updateCmd();
  S.reportPath = reportPathOf(rep);
  loadResult(rep);
  switchTab('result');
}

// The F key in the Result view: true when there is a result to fit.
export function fitResultView() {
  if (S.tab !== 'result' || !R.loaded) return false;
  fitViewer();
  paintSoon();
  schedule('view');
  return true;
}

// The viewer's figures for the page's test interface; the pixel buffers are the view's own.
export function viewerFigures() {
  const t = R.tile;
  return {
    loaded: R.loaded, W: R.W, H: R.H, s: R.s, ox: R.ox, oy: R.oy, mode: R.mode, ev0: R.ev0, picking: R.picking,
    dirty: R.dirty, seq: R.seq, requests: R.requests, finishMs: R.finishMs, finishing: R.finishing || R.again || R.refRaf !== 0, histN: R.hist ? R.hist.n : null,
    neutral: R.neutral, finished: R.finished, mask: R.mask,
    tile: t ? {W: t.W, H: t.H, gsd: t.gsd, ms: t.ms, E0: t.E0, N0: t.N0, seq: t.seq, finished: t.finished} : null,
  };
}

on('init', () => {
  buildViewer();
  for (const b of document.querySelectorAll('[data-act="openreport"]')) b.addEventListener('click', openReport);
});
on('tab', id => {
  if (id !== 'result') return;
  const cv = $('rvCv');
  if (R.needFit && R.loaded && fitViewer()) { R.needFit = false; R.stale = true; }
  if (R.stale || R.paintedAt !== cv.clientWidth + 'x' + cv.clientHeight) paintResult();
  if (R.histShown !== R.hist) drawHist();
  if (R.pending) { R.pending = false; schedule('view'); }
});
on('setting', k => {
  if (LIVE_FINISH.includes(k)) refinishSoon();
  if (LIVE_KEYS.includes(k)) {
    // A blending or ground-model change: the preview no longer shows what the export holds.
    if (R.loaded) R.dirty = true;
    schedule('param');
  }
});
// Many settings at once (a preset, a reset): the keys that changed.
on('settings', keys => {
  refinishSoon();
  if (Array.isArray(keys) && keys.some(k => LIVE_KEYS.includes(k))) {
    if (R.loaded) R.dirty = true;
    schedule('param');
  }
});
on('cleared', viewerReset);
