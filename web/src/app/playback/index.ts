// Start-up of the playback road: the one road of the page, the capability
// refresh and the crowd counts.
import { native } from '../bridge/native';
import { build } from '../core/platform';
import { store } from '../core/store';
import { loadSettings } from '../core/settings';
import { CAPS_KEY, capsNeedRefresh, classWidth, maxResClass, measureCaps, readCaps, type CapsProbe, type CapsRecord } from './caps';
import { CROWD_CODECS, crowdIsStale, readCrowd, storeCrowd } from './learner';
import { PlaybackRoad, type RoadOptions } from './road';
import { CONFIG } from '../config';

export { PlaybackRoad } from './road';
export type { EngineApi, EngineSessionLike, PlaybackHooks, QualityCaps, RoadOptions } from './road';
export type { StreamMode } from './modes';

/** The cloud service's address (a setting of the implementation). */
export const CLOUD_BASE: string = CONFIG.apiBase;
export const CROWD_DELAY_MS = 8000;

let road: PlaybackRoad | null = null;

export function playback(): PlaybackRoad | null {
  return road;
}

/** Conversion limit answered by `set_max_width`: {h264, av1, max_width}. */
export interface ConvLimit {
  h264: string | null;
  av1: string | null;
  max_width: number;
}
let convLimit: ConvLimit | null = null;
export function conversionLimit(): ConvLimit | null {
  return convLimit;
}

function browserCapsProbe(): CapsProbe {
  const mc = (navigator as Navigator & { mediaCapabilities?: MediaCapabilities }).mediaCapabilities;
  const v = document.createElement('video');
  return {
    decodingInfo: mc
      ? async (cfg) => {
          const r = await mc.decodingInfo(cfg as MediaDecodingConfiguration);
          return { supported: r.supported, smooth: r.smooth };
        }
      : undefined,
    canPlayType: (t) => v.canPlayType(t),
  };
}

/** Measures qn.caps when needed and tells the native side the conversion width. */
export async function refreshCaps(forced = false): Promise<CapsRecord | null> {
  const s = store();
  let rec = readCaps(s);
  const ua = navigator.userAgent;
  if (capsNeedRefresh(rec, ua, Date.now(), forced)) {
    try {
      rec = await measureCaps(browserCapsProbe(), ua, Date.now());
      s.set(CAPS_KEY, rec);
    } catch (e) {
      console.error('capability measurement failed', e);
    }
  }
  if (build() === 'desktop') {
    const width = classWidth(maxResClass(loadSettings(s).maxRes, rec?.best ?? null));
    try {
      const limit = await native.set_max_width(width);
      if (limit) convLimit = limit;
    } catch {
      /* the native side keeps its default */
    }
  }
  return rec;
}

/** Fetches the crowd counts when the stored ones are older than a day. */
export async function refreshCrowd(base = CLOUD_BASE): Promise<boolean> {
  const s = store();
  if (!crowdIsStale(readCrowd(s), Date.now())) return false;
  try {
    const r = await fetch(`${base}/api/paths?v=${CROWD_CODECS}`, { signal: AbortSignal.timeout(5000), credentials: 'omit' });
    if (!r.ok) return false;
    return storeCrowd(s, await r.json(), Date.now());
  } catch {
    return false;
  }
}

export interface InitOptions extends RoadOptions {
  cloudBase?: string;
  /** Skip the capability refresh and crowd fetch (tests). */
  quiet?: boolean;
}

/** Creates the page's playback road (once). */
export function initPlayback(o: InitOptions = {}): PlaybackRoad {
  if (road) return road;
  road = new PlaybackRoad(o);
  if (!o.quiet) {
    void refreshCaps();
    if (build() === 'desktop') setTimeout(() => void refreshCrowd(o.cloudBase), CROWD_DELAY_MS);
  }
  return road;
}
