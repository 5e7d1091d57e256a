// The page's shared state: settings and the video element.
import { loadSettings, saveSettings, type SettingsRecord } from './settings';
import { store } from './store';

let settings: SettingsRecord | null = null;
const listeners = new Set<(s: SettingsRecord) => void>();

export function S(): SettingsRecord {
  if (!settings) settings = loadSettings(store());
  return settings;
}

/** Changes settings fields; they are written at once. */
export function setSettings(patch: Partial<SettingsRecord>): void {
  const s = S();
  Object.assign(s, patch);
  saveSettings(store(), s);
  for (const l of listeners) {
    try {
      l(s);
    } catch (e) {
      console.error('settings listener failed', e);
    }
  }
}

export function onSettings(fn: (s: SettingsRecord) => void): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

export function video(): HTMLVideoElement | null {
  return document.getElementById('video') as HTMLVideoElement | null;
}
