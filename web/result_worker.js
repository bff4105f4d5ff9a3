// Prepares a loaded result for the Result view off the page's thread: decodes the neutral
// preview and its coverage mask, scales them to the working size, finishes the picture and
// counts its histogram. On the page's thread this took most of a second per result, during
// which the page answered nothing.
import {finishPixels, histogram} from './pixels.js';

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

// {id, neutral, mask (file URLs), fit, ev0, look} -> {id, W, H, neutral, mask, finished (RGBA
// pixels; mask null without one), cvNeu, cvMask, cvFin (bitmaps), hist, finishMs}, or
// {id, error} when the neutral preview cannot be had.
async function prepare({neutral, mask, fit, ev0, look}) {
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
  const t0 = performance.now();
  const fin = new Uint8ClampedArray(px.length);
  finishPixels(px, m, fin, ev0, look);
  const cvFin = bitmapOf(fin, W, H);
  const finishMs = performance.now() - t0;
  return {W, H, neutral: px, mask: m, finished: fin, cvNeu: bitmapOf(nm, W, H), cvMask: m ? bitmapOf(m, W, H) : null,
    cvFin, hist: histogram(fin, m), finishMs};
}

self.onmessage = async ({data}) => {
  let r;
  try {
    r = await prepare(data);
  } catch (e) {
    r = {error: e && e.message ? e.message : String(e)};
  }
  r.id = data.id;
  const moved = [r.neutral, r.mask, r.finished].filter(Boolean).map(a => a.buffer).concat([r.cvNeu, r.cvMask, r.cvFin].filter(Boolean));
  self.postMessage(r, moved);
};
