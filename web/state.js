// The page state shared by the views, the values of the settings, and the shots' selection
// and exclusions.
import {emit} from './events.js';
import {PAGE_DEFAULTS, THEME_DEF} from './settings_table.js';
import {has, hexOk, jtext, rgbOf, store} from './util.js';

export const S = {
  info: {}, schema: {}, defaults: {}, set: {}, scan: null, excluded: new Set(), report: null, reportPath: null,
  scanStamp: 0, logLines: [], logNext: 0, preset: 'balanced', lastArgv: [], sel: null,
  tab: 'flight', running: false, open: ['src'], pinned: [], theme: Object.assign({}, THEME_DEF),
  perf: null, samples: [], perfLast: 0,
};

// ---- values and the settings object -----------------------------------------------------------
export function val(k) { return has(S.set, k) ? S.set[k] : S.defaults[k]; }
export function isChanged(k) { return jtext(val(k)) !== jtext(S.defaults[k]); }
export function settingsObj() {
  const o = {};
  for (const k of Object.keys(S.set)) o[k] = S.set[k];
  o.exclude = [...S.excluded];
  o.wb = val('wb');
  return o;
}
export function saveSet() { store.put('tsl.set', JSON.stringify(S.set)); }

// Takes the reply of GET /api/info: the schema and the defaults.
export function takeInfo(i) {
  S.info = i && typeof i === 'object' ? i : {};
  S.schema = S.info.schema && typeof S.info.schema === 'object' ? S.info.schema : {};
  const d = {};
  for (const [k, e] of Object.entries(S.schema)) d[k] = e && typeof e === 'object' ? e.default : null;
  Object.assign(d, PAGE_DEFAULTS);
  S.defaults = d;
}

// The output path without the extension of its file name: the build names every file beside the
// GeoTIFF (report, world file, previews, terrain) after that stem, whatever the extension was
// (".tif", ".tiff", none). A name whose only dot leads it (".tif") has no extension.
export function outputStem(p) {
  const s = String(p);
  const cut = Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\')) + 1;
  const name = s.slice(cut), dot = name.lastIndexOf('.');
  return dot > 0 && name !== '..' ? s.slice(0, cut + dot) : s;
}
export const reportPathOf = rep => (rep && typeof rep.output === 'string' ? outputStem(rep.output) + '_report.json' : null);

// The report's entry of a scanned shot: the one solved from the same file (its path), else the
// first of its file name (a result whose photos moved since it was built). By name alone, the
// photos of one name from two folders (drones number every flight from DJI_0001) all showed
// the first one's correction, drawn as an arrow to the other photo's place.
export function reportShot(shot) {
  const r = S.report;
  if (!r || !Array.isArray(r.shots) || !shot || typeof shot.name !== 'string') return null;
  if (!r._byFile) {
    r._byFile = new Map();
    r._byPath = new Map();
    for (const s of r.shots) {
      if (!s) continue;
      if (typeof s.file === 'string' && !r._byFile.has(s.file)) r._byFile.set(s.file, s);
      if (typeof s.path === 'string' && !r._byPath.has(s.path)) r._byPath.set(s.path, s);
    }
  }
  return (typeof shot.path === 'string' && r._byPath.get(shot.path)) || r._byFile.get(shot.name) || null;
}

// Why a report holds no pose corrections, or null when it holds some: 'reuse' for a re-render,
// which takes the poses of the report it reuses and measures nothing, 'placement' for metadata
// placement, where no adjustment ran.
const unmeasured = new WeakMap();
export function correctionsUnmeasured(r) {
  if (!r || typeof r !== 'object') return null;
  if (!unmeasured.has(r)) {
    const shots = Array.isArray(r.shots) ? r.shots.filter(s => s && typeof s === 'object') : [];
    const c = r.config && typeof r.config === 'object' ? r.config : {};
    const some = shots.some(s => (typeof s.pos_corr === 'number' && s.pos_corr !== 0) ||
                                 (typeof s.rot_corr === 'number' && s.rot_corr !== 0));
    unmeasured.set(r, some ? null : typeof c.reuse === 'string' && c.reuse ? 'reuse'
      : c.no_refine === true || !shots.length ? 'placement' : null);
  }
  return unmeasured.get(r);
}

export function accRgb() { return rgbOf(hexOk(S.theme.accent) ? S.theme.accent : THEME_DEF.accent); }

// ---- selection and exclusions ------------------------------------------------------------------
// Exclusions are stored per input set.
export function exKey() { const inp = val('input'); return 'tsl.ex.' + (Array.isArray(inp) ? inp.join('|') : ''); }
export function selectShot(name) {
  S.sel = name;
  emit('selection');
}
// The exclusions stored for the current input set. Taken as soon as the inputs change, not
// when their scan answers: a build started meanwhile would otherwise drop the files of the
// previous folder's exclusions that share a name in the new one (drone files are numbered
// alike in every flight). `quiet` leaves the views to the caller's own event.
export function loadExclusions(quiet) {
  const ex = store.json(exKey(), []);
  S.excluded = new Set(Array.isArray(ex) ? ex.filter(x => typeof x === 'string') : []);
  if (!quiet) emit('exclusion');
}
function exclusionChanged() {
  store.put(exKey(), JSON.stringify([...S.excluded]));
  emit('exclusion');
}
export function toggleExclude(name) {
  if (typeof name !== 'string' || !S.scan) return;
  if (S.excluded.has(name)) S.excluded.delete(name); else S.excluded.add(name);
  exclusionChanged();
}
export function includeAll() {
  S.excluded = new Set();
  exclusionChanged();
}
