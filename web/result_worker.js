// The Result view's picture work, off the page's thread: decoding a loaded result's neutral
// preview and coverage mask, scaling them to the working size, finishing the picture and
// counting its histogram; decoding and finishing each live tile; and finishing both again when
// the look changes. On the page's thread a result took most of a second, and every exposure or
// white-balance step some 80 ms, during which the page answered nothing.
//
// The worker keeps its own copy of the result's neutral pixels and mask, and the live tile's
// neutral pixels, so a new look needs only the look to be sent. Every request names the result
// (`token`, counted by the page), and a reply for a result the worker no longer holds says
// `stale`.
import {finishPixels, histogram} from './pixels.js';

let held = null;  // {token, W, H, neutral, mask}: the result being shown
let tile = null;  // {token, seq, W, H, neutral}: its last live tile

// An image file decoded and, when `fit` gives a longest side, scaled down to it.
async function loadImg(url, fit) {
  const r = await fetch(url);
  if (!r.ok) throw new Error(new URL(url).searchParams.get('path') || url);
  const bmp = await createImageBitmap(await r.blob());
  const f = Math.min(1, fit / Math.max(bmp.width, bmp.height, 1));
  if (f >= 1) return bmp;
  const w = Math.max(1, Math.round(bmp.width * f)), hh = Math.max(1, Math.round(bmp.height * f));
  const small = await createImageBitmap(bmp, {resizeWidth: w, resizeHeight: hh, resizeQuality: 'high'});
  bmp.close();
  return small;
}
function pixelsOf(im, w, hh) {
  const g = new OffscreenCanvas(w, hh).getContext('2d', {willReadFrequently: true});
  g.drawImage(im, 0, 0, w, hh);
  return g.getImageData(0, 0, w, hh).data;
}
function bitmapOf(pixels, w, hh) {
  const c = new OffscreenCanvas(w, hh);
  c.getContext('2d').putImageData(new ImageData(pixels, w, hh), 0, 0);
  return c.transferToImageBitmap();
}
// `spare`, a buffer the page handed back, is reused for the output when it has the size.
function finished(px, alpha, w, hh, ev0, look, spare) {
  const out = spare && spare.byteLength === px.length ? new Uint8ClampedArray(spare) : new Uint8ClampedArray(px.length);
  finishPixels(px, alpha, out, ev0, look);
  return {finished: out, cvFin: bitmapOf(out, w, hh)};
}

// {token, neutral, mask (file URLs), fit, ev0, look} -> {W, H, neutral, mask, finished (RGBA
// pixels; mask null without one), cvNeu, cvMask, cvFin (bitmaps), hist, finishMs}, or {error}
// when the neutral preview cannot be had.
async function load({token, neutral, mask, fit, ev0, look}) {
  held = tile = null;
  const [neu, msk] = await Promise.allSettled([loadImg(neutral, fit), loadImg(mask, fit)]);
  if (neu.status !== 'fulfilled') return {error: neu.reason && neu.reason.message ? neu.reason.message : String(neu.reason)};
  const W = neu.value.width, H = neu.value.height;
  const px = pixelsOf(neu.value, W, H);
  neu.value.close();
  let m = null;
  if (msk.status === 'fulfilled') {
    // The coverage in every channel: grey where drawn, its alpha the finishing's.
    m = pixelsOf(msk.value, W, H);
    msk.value.close();
    for (let p = 0; p < m.length; p += 4) { const v = m[p]; m[p + 1] = v; m[p + 2] = v; m[p + 3] = v; }
  }
  const nm = new Uint8ClampedArray(px);
  if (m) for (let p = 3; p < nm.length; p += 4) nm[p] = m[p];
  held = {token, W, H, neutral: new Uint8ClampedArray(px), mask: m && new Uint8ClampedArray(m)};
  const t0 = performance.now();
  const f = finished(px, m, W, H, ev0, look);
  const finishMs = performance.now() - t0;
  return {W, H, neutral: px, mask: m, finished: f.finished, cvNeu: bitmapOf(nm, W, H), cvMask: m ? bitmapOf(m, W, H) : null,
    cvFin: f.cvFin, hist: histogram(f.finished, m), finishMs};
}

// {token, seq, blob (the tile's PNG), look} -> {W, H, finished, cvNeu, cvFin}: the tile's
// neutral pixels stay here for later looks; it carries its own alpha.
async function liveTile({token, seq, blob, look}) {
  if (!held || held.token !== token) return {stale: true};
  const bmp = await createImageBitmap(blob);
  const W = bmp.width, H = bmp.height;
  const px = pixelsOf(bmp, W, H);
  tile = {token, seq, W, H, neutral: px};
  return Object.assign({W, H, cvNeu: bmp}, finished(px, px, W, H, 0, look));
}

// {token, ev0, look, tileSeq, spare} -> {finished, cvFin, hist, finishMs, tile: {seq, finished,
// cvFin} or null}: the result, and the live tile when it is still the page's.
function refinish({token, ev0, look, tileSeq, spare}) {
  if (!held || held.token !== token) return {stale: true};
  const t0 = performance.now();
  const f = finished(held.neutral, held.mask, held.W, held.H, ev0, look, spare);
  const finishMs = performance.now() - t0;
  let t = null;
  if (tile && tile.token === token && tile.seq === tileSeq) t = Object.assign({seq: tile.seq}, finished(tile.neutral, tile.neutral, tile.W, tile.H, 0, look));
  return Object.assign(f, {hist: histogram(f.finished, held.mask), finishMs, tile: t});
}

// The result is gone from the page: its pictures need not be kept.
function drop() {
  held = tile = null;
  return {};
}

const KINDS = {load, tile: liveTile, finish: refinish, drop};
self.onmessage = async ({data}) => {
  let r;
  try {
    r = await KINDS[data.kind](data);
  } catch (e) {
    r = {error: e && e.message ? e.message : String(e)};
  }
  r.id = data.id;
  const moved = [r.neutral, r.mask, r.finished, r.tile && r.tile.finished].filter(Boolean).map(a => a.buffer)
    .concat([r.cvNeu, r.cvMask, r.cvFin, r.tile && r.tile.cvFin].filter(Boolean));
  self.postMessage(r, moved);
};
