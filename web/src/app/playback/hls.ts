// HLS through hls.js, loaded on demand, with two recoveries from fatal errors.
import type HlsType from 'hls.js';
import type { ErrorData, HlsConfig, Level } from 'hls.js';
import { hlsLevelCap } from './caps';

export const HLS_TYPE = 'application/vnd.apple.mpegurl';
export const HLS_MAX_RECOVERIES = 2;

type HlsCtor = typeof HlsType;
let loading: Promise<HlsCtor> | null = null;

/** Loads hls.js once; a failed load can be tried again. */
export function loadHls(): Promise<HlsCtor> {
  if (!loading) {
    loading = import('hls.js')
      .then((m) => m.default)
      .catch((e: unknown) => {
        loading = null;
        throw e;
      });
  }
  return loading;
}

export interface HlsCallbacks {
  /** hls.js gave up after its recoveries. */
  fatal(data: { type: string; details: string }): void;
  /** A recovery was started (for diagnostics and tests). */
  recovering?(n: number, type: string): void;
  levels?(levels: Level[]): void;
}

export interface HlsHandle {
  destroy(): void;
  setBoost(on: boolean): void;
  /** Caps the levels at a resolution class (0 removes the cap). */
  capHeight(cls: number): void;
  readonly recoveries: number;
}

const BOOST: Partial<HlsConfig> = { maxBufferLength: 60, maxMaxBufferLength: 120, maxBufferSize: 600_000_000 };

export function attachHls(
  Hls: HlsCtor,
  video: HTMLMediaElement,
  url: string,
  opts: { boost: boolean; maxH: number },
  cb: HlsCallbacks,
): HlsHandle {
  const hls = new Hls({ enableWorker: false, lowLatencyMode: true, backBufferLength: 60, ...(opts.boost ? BOOST : {}) });
  const defaults = Hls.DefaultConfig;
  let recoveries = 0;
  let destroyed = false;
  let maxH = opts.maxH;
  let levelsLoaded = false;
  const applyCap = (): void => {
    if (!maxH || !hls.levels?.length) {
      hls.autoLevelCapping = -1;
      return;
    }
    const i = hlsLevelCap(hls.levels, maxH);
    hls.autoLevelCapping = i;
  };
  hls.on(Hls.Events.MANIFEST_PARSED, () => {
    levelsLoaded = true;
    applyCap();
    cb.levels?.(hls.levels);
  });
  hls.on(Hls.Events.ERROR, (_ev, data: ErrorData) => {
    if (destroyed || !data.fatal) return;
    if (recoveries < HLS_MAX_RECOVERIES && (data.type === Hls.ErrorTypes.NETWORK_ERROR || data.type === Hls.ErrorTypes.MEDIA_ERROR)) {
      recoveries++;
      cb.recovering?.(recoveries, data.type);
      if (data.type === Hls.ErrorTypes.MEDIA_ERROR) hls.recoverMediaError();
      else if (levelsLoaded) hls.startLoad();
      else hls.loadSource(url);
      return;
    }
    destroyed = true;
    hls.destroy();
    cb.fatal({ type: String(data.type), details: String(data.details) });
  });
  hls.loadSource(url);
  hls.attachMedia(video);
  return {
    destroy() {
      if (destroyed) return;
      destroyed = true;
      hls.destroy();
    },
    setBoost(on: boolean) {
      const c = hls.config as HlsConfig;
      if (on) Object.assign(c, BOOST);
      else {
        c.maxBufferLength = defaults.maxBufferLength;
        c.maxMaxBufferLength = defaults.maxMaxBufferLength;
        c.maxBufferSize = defaults.maxBufferSize;
      }
    },
    capHeight(cls: number) {
      maxH = cls;
      applyCap();
    },
    get recoveries() {
      return recoveries;
    },
  };
}
