// Pixel work of the Result view that needs no page: the finishing of a neutral picture and its
// histogram. Shared by the view and by the worker that prepares a loaded result.
import {clamp} from './util.js';

// sRGB decoding of every 8-bit value, and the encoding sampled at 4096 steps.
export const LIN = new Float64Array(256);
for (let i = 0; i < 256; i++) { const x = i / 255; LIN[i] = x <= 0.04045 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4; }
const ENC = new Uint8Array(4097);
for (let j = 0; j <= 4096; j++) {
  const x = j / 4096;
  ENC[j] = Math.round(255 * (x <= 0.0031308 ? 12.92 * x : 1.055 * x ** (1 / 2.4) - 0.055));
}
function contrastTable(c) {
  const t = new Uint8Array(256);
  for (let i = 0; i < 256; i++) {
    let y = i / 255;
    if (c > 0) y = y + c * (y * y * (3 - 2 * y) - y);
    else if (c < 0) y = 0.5 + (y - 0.5) * (1 + 0.6 * c);
    t[i] = Math.round(255 * clamp(y, 0, 1));
  }
  return t;
}
// NaN lands on 0 like a negative value.
const encIdx = x => (x > 0 ? (x >= 1 ? 4096 : Math.floor(x * 4096)) : 0);
// Finishes RGBA `src` into `out` (same size) with the look {ev, wb, sat, con}: exposure relative
// to ev0, white balance, saturation, sRGB encoding and contrast. Alpha comes from `alpha` (RGBA,
// its fourth byte), or is opaque without one. With saturation 1 each channel is independent and
// goes through one 256-entry table per channel.
export function finishPixels(src, alpha, out, ev0, {ev, wb, sat, con}) {
  const k = 2 ** (ev - ev0), f = [wb[0] * k, wb[1] * k, wb[2] * k];
  const CT = contrastTable(con), n = src.length;
  if (sat === 1) {
    const L = [0, 1, 2].map(c => { const t = new Uint8Array(256); for (let i = 0; i < 256; i++) t[i] = CT[ENC[encIdx(LIN[i] * f[c])]]; return t; });
    const [L0, L1, L2] = L;
    for (let p = 0; p < n; p += 4) {
      out[p] = L0[src[p]]; out[p + 1] = L1[src[p + 1]]; out[p + 2] = L2[src[p + 2]];
      out[p + 3] = alpha ? alpha[p + 3] : 255;
    }
    return;
  }
  const T = [0, 1, 2].map(c => { const t = new Float64Array(256); for (let i = 0; i < 256; i++) t[i] = LIN[i] * f[c]; return t; });
  const [T0, T1, T2] = T;
  for (let p = 0; p < n; p += 4) {
    const r = T0[src[p]], g = T1[src[p + 1]], b = T2[src[p + 2]];
    const l = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    out[p] = CT[ENC[encIdx(l + sat * (r - l))]];
    out[p + 1] = CT[ENC[encIdx(l + sat * (g - l))]];
    out[p + 2] = CT[ENC[encIdx(l + sat * (b - l))]];
    out[p + 3] = alpha ? alpha[p + 3] : 255;
  }
}
export function histogram(px, mask) {
  const bins = [new Uint32Array(256), new Uint32Array(256), new Uint32Array(256)];
  let n = 0, hot = 0, dark = 0;
  for (let p = 0; p < px.length; p += 4) {
    if (mask && mask[p] <= 128) continue;
    const r = px[p], g = px[p + 1], b = px[p + 2];
    bins[0][r]++; bins[1][g]++; bins[2][b]++; n++;
    if (r > 253 || g > 253 || b > 253) hot++;
    if (r < 2 && g < 2 && b < 2) dark++;
  }
  return {bins, n, clipped: n ? hot / n : 0, crushed: n ? dark / n : 0};
}
