// Other windows of the studio in this browser share its storage, and each window writes its
// whole copy of the settings, the exclusions and the appearance on every change: a window that
// kept its older copy wrote it over what another window had changed since, so that change was
// gone from the next reload and from this window's builds. Their writes are taken as they come
// (the browser tells every window but the writer).
import {takeStoredTheme} from './appearance.js';
import {takeStoredPreset, takeStoredSettings} from './settings_form.js';
import {PRESETS} from './settings_table.js';
import {exKey, loadExclusions} from './state.js';

function parsed(text, fallback) {
  try {
    const v = JSON.parse(text);
    return v === null || v === undefined ? fallback : v;
  } catch (e) { return undefined; }
}

export function followOtherWindows() {
  window.addEventListener('storage', e => {
    if (e.storageArea !== window.localStorage) return;
    if (e.key === 'tsl.set') {
      const s = e.newValue === null ? {} : parsed(e.newValue, {});
      if (s && typeof s === 'object' && !Array.isArray(s)) takeStoredSettings(s);
    } else if (e.key === 'tsl.theme') {
      takeStoredTheme();
    } else if (e.key === 'tsl.preset') {
      takeStoredPreset(PRESETS.some(p => p.name === e.newValue) ? e.newValue : null);
    } else if (e.key === exKey()) {
      loadExclusions();
    }
  });
}
