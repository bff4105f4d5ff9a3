// The page's shell: toasts, the tabs, the pipeline bar, the progress ring and the running
// state, the badges, and the performance loop that runs whatever view is shown.
import * as api from './api.js';
import {emit, on} from './events.js';
import {S} from './state.js';
import {$, clamp, fx, h, isNum, setClass, setStyle, setText} from './util.js';

export const TABS = [['flight', 'Flight'], ['result', 'Result'], ['images', 'Images'], ['report', 'Report'],
                     ['log', 'Log'], ['perf', 'Performance']];
const PIPE = ['Metadata', 'Features', 'Matching', 'Adjust', 'Colour', 'Render'];
// The progress spans of the six stages, as the server's stage table has them.
const SPANS = [null, [0, 0.05], [0.05, 0.35], [0.35, 0.5], [0.5, 0.62], [0.62, 0.64], [0.64, 1]];
const PERF_KEPT = 300;

let toastTimer = 0;
let toastSeq = 0;
export function toast(msg, err) {
  const t = $('toast');
  t.textContent = String(msg);
  t.className = err ? 'err' : '';
  t.hidden = false;
  clearTimeout(toastTimer);
  // The time runs from the first frame that shows the message, so work that holds the page
  // right after it (a result loading) does not use the message up unseen.
  const shown = ++toastSeq;
  requestAnimationFrame(() => requestAnimationFrame(() => {
    if (shown === toastSeq) toastTimer = setTimeout(() => { t.hidden = true; }, 2800);
  }));
}

// In a small map or result view the floating panels fold to their titles (the page's style); a
// click on a title opens or folds its panel. The mark does nothing where the panels have room.
// A folded title is a button in the Tab order (Enter or Space opens it): the layer switches and
// the figures under it were out of a keyboard's reach, in a laptop's window with the Source
// drawer open as the page starts. Where the panels have room a title is plain text again.
const FOLD_TITLE = '.panel:not(.coords) > h3';
export function foldPanels() {
  const titleOf = t => (t && t.closest ? t.closest(FOLD_TITLE) : null);
  const toggle = h3 => {
    h3.parentElement.classList.toggle('open');
    markFoldTitles();
  };
  document.addEventListener('click', e => {
    const h3 = titleOf(e.target);
    if (h3) toggle(h3);
  });
  document.addEventListener('keydown', e => {
    const h3 = titleOf(e.target);
    if (!h3 || !h3.hasAttribute('tabindex') || (e.key !== 'Enter' && e.key !== ' ')) return;
    e.preventDefault();
    toggle(h3);
  });
  // The views fold by their own width, and a panel's title is made anew with its content (only
  // the panel's own children are watched: the figures inside change on every look change).
  // A browser without the watchers gets the fault in its console and the rest of the page.
  try {
    const sized = new ResizeObserver(markFoldTitles), made = new MutationObserver(markFoldTitles);
    for (const v of [$('map'), $('rv')]) {
      sized.observe(v);
      for (const p of v.querySelectorAll('.panel:not(.coords)')) made.observe(p, {childList: true});
    }
  } catch (e) { reportError(e); }
}
function markFoldTitles() {
  for (const h3 of document.querySelectorAll(FOLD_TITLE)) {
    const folds = getComputedStyle(h3.parentElement).getPropertyValue('--folds').trim() === '1';
    const expanded = String(h3.parentElement.classList.contains('open'));
    if (folds && h3.getAttribute('aria-expanded') !== expanded) {
      h3.tabIndex = 0;
      h3.setAttribute('role', 'button');
      h3.setAttribute('aria-expanded', expanded);
    } else if (!folds && h3.hasAttribute('tabindex')) {
      for (const a of ['tabindex', 'role', 'aria-expanded']) h3.removeAttribute(a);
    }
  }
}

// ---- tabs ------------------------------------------------------------------------------------
export function buildTabs() {
  const bar = $('tabs');
  for (const [id, name] of TABS) {
    bar.append(h('button', {class: 'tab', role: 'tab', 'data-tab': id, onclick: () => switchTab(id)},
      name, h('span', {class: 'c'})));
  }
}
export function switchTab(id) {
  S.tab = id;
  const had = document.activeElement;
  for (const b of $('tabs').children) b.classList.toggle('on', b.dataset.tab === id);
  for (const [t] of TABS) $('v-' + t).hidden = t !== id;
  // Focus in the view just hidden was lost, and the next Tab went on from the hidden element's
  // place, past the new view: a keyboard user goes on from the new view's tab instead.
  if (had && had.closest && had.closest('.view[hidden]')) document.querySelector('.tab[data-tab="' + id + '"]').focus();
  if (id === 'log') { const v = $('v-log'); v.scrollTop = v.scrollHeight; }
  emit('tab', id);
}
function setTabCount(id, text) {
  const b = document.querySelector('.tab[data-tab="' + id + '"] .c');
  if (b) setText(b, text);
}
export function refreshTabCounts() {
  const n = S.scan && Array.isArray(S.scan.shots) ? String(S.scan.shots.length) : '';
  setTabCount('flight', n);
  setTabCount('images', n);
  setTabCount('log', S.logLines.length ? String(S.logLines.length) : '');
}
on('scanned', refreshTabCounts);
on('unscanned', refreshTabCounts);

// ---- pipeline bar, ring, running state -------------------------------------------------------
export function buildPipe() {
  $('pipe').replaceChildren(...PIPE.map((n, i) => h('div', {class: 'chip', 'data-k': i + 1},
    h('div', {class: 'f'}), h('span', {}, n))));
}
export function drawPipe(stage, progress, state) {
  const st = isNum(stage) ? stage : 0, p = isNum(progress) ? progress : 0;
  for (const chip of $('pipe').children) {
    const k = Number(chip.dataset.k), [a, b] = SPANS[k];
    const done = state === 'done' || st > k;
    const active = !done && st === k && state === 'running';
    setClass(chip, 'chip' + (done ? ' done' : active ? ' active' : ''));
    setStyle(chip.firstChild, 'width', active ? (100 * clamp((p - a) / (b - a), 0, 1)).toFixed(1) + '%' : '0%');
    setText(chip.lastChild, (done ? '✓ ' : '') + PIPE[k - 1]);
  }
}
export function drawRing(progress) {
  const c = $('ring').querySelector('.fgc'), len = 2 * Math.PI * 16, p = isNum(progress) ? clamp(progress, 0, 1) : 0;
  setStyle(c, 'strokeDasharray', len.toFixed(2));
  setStyle(c, 'strokeDashoffset', (len * (1 - p)).toFixed(2));
  setText($('ringTxt'), isNum(progress) ? Math.round(progress * 100) + '%' : '-');
}
export function setRunning(on) {
  S.running = on;
  $('ring').hidden = !on;
  $('bCancel').hidden = !on;
  $('bBuild').disabled = on;
  $('bRerender').disabled = on;
  if (!on) document.title = 'tessaly studio';
}
export function showElapsed(e) { setText($('elapsed'), e === 0 || e === undefined ? '' : fx(e, 0) + ' s'); }

// ---- badges, performance loop ----------------------------------------------------------------
export function renderBadges() {
  const i = S.info, bs = [];
  if (i.gpu) bs.push(h('span', {class: 'badge hi'}, '⚡ ' + String(i.gpu)));
  else bs.push(h('span', {class: 'badge'}, 'CPU · ' + (isNum(i.cpu) ? i.cpu : '-') + ' threads'));
  if (i.engine === 'native') bs.push(h('span', {class: 'badge'}, 'Native'));
  bs.push(h('span', {class: 'badge' + (i.rawpy === true ? ' hi' : '')}, 'DNG'));
  $('badges').replaceChildren(...bs);
  $('sys').textContent = 'v' + (i.version === undefined || i.version === null ? '?' : String(i.version)) + ' · native';
}

// Once a second from page start to page close: the newest samples, kept like the server's.
// A failed request is retried at the next turn.
export async function perfLoop() {
  try {
    let r = null;
    try { r = await api.perf(S.perfLast); } catch (e) { return; }
    S.perf = r;
    const ss = Array.isArray(r.samples) ? r.samples : [];
    if (ss.length) {
      S.samples = S.samples.concat(ss).slice(-PERF_KEPT);
      const t = ss[ss.length - 1].t;
      if (isNum(t)) S.perfLast = t;
    }
    const last = S.samples[S.samples.length - 1];
    if (last) setTabCount('perf', (isNum(last.cpu) ? Math.round(last.cpu) : 0) + '%');
    emit('perf');
  } finally {
    setTimeout(perfLoop, 1000);
  }
}
