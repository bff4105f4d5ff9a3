// Scanning the input folders (POST /api/scan): one scan at a time; every shot comes back, and
// the exclusions stored for the input set are loaded with it.
import * as api from './api.js';
import {emit} from './events.js';
import {appendLog} from './log_view.js';
import {toast} from './shell.js';
import {S, loadExclusions, settingsObj, val} from './state.js';
import {fx} from './util.js';

let busy = null, busyFor = null;  // the scan under way and the settings it was asked with
// The scan reply; rejects when there is no input or the scan fails (the failure is shown).
// One scan at a time: asking again with the same settings joins the scan under way; other
// settings (the user typed another folder meanwhile) scan after it, so the last one asked wins.
export function scan() {
  const key = JSON.stringify(Object.assign(settingsObj(), {exclude: []}));
  if (busy && busyFor === key) return busy;
  const run = (busy ? busy.catch(() => null) : Promise.resolve()).then(doScan);
  busy = run;
  busyFor = key;
  run.then(end, end);
  function end() { if (busy === run) busy = busyFor = null; }
  return run;
}

// With no input left, the flight of the last one is no longer the page's: the map, the counts
// and the grid went on showing the removed folder's photos, with "Add an image folder first"
// under them at the next build.
export function forgetScan() {
  if (!S.scan) return;
  S.scan = null;
  S.sel = null;
  emit('unscanned');
}

async function doScan() {
  const inp = val('input');
  if (!Array.isArray(inp) || !inp.length) { toast('Add an image folder first', true); throw new Error('no input'); }
  const hadScan = !!S.scan;
  emit('scan-start', String(inp[0]));
  const body = settingsObj();
  body.exclude = [];
  // A reply for inputs that are no longer set ("New project", another folder typed meanwhile)
  // is dropped: it would show a flight the page no longer holds.
  const stale = () => JSON.stringify(val('input')) !== JSON.stringify(inp);
  let r;
  try {
    r = await api.scan(body);
    if (!r || typeof r !== 'object' || Array.isArray(r)) throw new Error('bad scan reply');
  } catch (e) {
    if (stale()) throw e;
    // The exclusions of the folder scanned before must not reach this folder's command line.
    loadExclusions();
    emit('scan-failed', {message: e.message, hadScan});
    toast(e.message, true);
    throw e;
  }
  if (stale()) throw new Error('the inputs changed during the scan');
  S.scan = r;
  S.scanStamp = Date.now();
  loadExclusions(true);
  // While a build runs the Log view is the build's own.
  if (Array.isArray(r.log) && !S.running) appendLog(r.log.map(x => (x === null || x === undefined ? '' : String(x))));
  emit('scanned');
  const n = Array.isArray(r.shots) ? r.shots.length : 0;
  const cam = r.camera && r.camera.model ? String(r.camera.model) : 'camera';
  toast(n + ' images · ' + cam + ' · GSD ' + fx(r.stats ? r.stats.gsd_cm : null, 2) + ' cm');
  return r;
}
