// Puts sound and picture into the page's start and the playback road.
import { hooks } from '../core/hooks';
import { S } from '../core/app';
import { owners } from '../controls/owners';
import type { Aspect } from './picture-model';
import { addRoadHooks } from '../playback/install';
import { playback } from '../playback/index';
import * as fx from './index';
import { startFx, fxRoadHooks } from './index';
import { openFxPanel, wireFxButton } from './panel';
import * as stutter from '../stutter/index';
import { Recorder, mediaRecorderWorks } from '../recorder/index';
import { DiskSink, MemorySink } from '../recorder/sink';
import * as capture from '../capture/install';
import { wallMode } from '../window/cinema';
import { miniOn } from '../window/mini';

const ASPECTS: readonly string[] = ['fit', 'fill', 'stretch', '16x9', '4x3', '21x9'];

/** The item's own aspect and zoom (its per-file record) become the picture's overrides, then the picture is drawn. */
function applyItemPicture(): void {
  const it = playback()?.current ?? null;
  // Without per-file memory (off, or a private session's item) the item's choice lasts for this session only.
  if (it && S().perFile && !it.noRecord && owners.perFileGet) {
    const rec = owners.perFileGet(it);
    const aspect = typeof rec?.aspect === 'string' && ASPECTS.includes(rec.aspect) ? (rec.aspect as Aspect) : undefined;
    const zoom = typeof rec?.zoom === 'number' ? rec.zoom : undefined;
    fx.setItemPicture({ ...(aspect ? { aspect } : {}), ...(zoom !== undefined ? { zoom } : {}) });
  } else fx.applyPicture();
  fx.chain.apply();
}

export function installFx(): void {
  owners.applyPicture = applyItemPicture;
  fx.setPictureSink((patch) => {
    const it = playback()?.current ?? null;
    if (it && S().perFile) owners.perFileSet?.(it, patch);
  });
  const prevWire = hooks.wireVideo;
  hooks.wireVideo = (v: HTMLVideoElement) => {
    prevWire?.(v);
    startFx({
      video: () => playback()?.element ?? (document.getElementById('video') as HTMLVideoElement | null),
      item: () => playback()?.current ?? null,
      engine: () => playback()?.mode === 'wasm',
      imax: () => wallMode() === 'imax',
      ambientBlocked: () => miniOn() || S().minimal || wallMode() !== 'off',
    });
    // Inspection beside the page's other tools (`__qn`, set up before this hook runs).
    const qn = (globalThis as unknown as { __qn?: Record<string, unknown> }).__qn;
    if (qn && typeof qn === 'object') {
      qn.fx = { ...fx, openFxPanel, stutter, road: playback, Recorder, mediaRecorderWorks, DiskSink, MemorySink };
      qn.capture = capture;
    }
  };
  const prevButtons = hooks.wireButtons;
  hooks.wireButtons = () => {
    prevButtons?.();
    wireFxButton();
  };
  addRoadHooks({
    started: (item) => {
      fxRoadHooks.started(item);
      applyItemPicture();
    },
    leaving: () => fxRoadHooks.leaving(),
    videoSwapped: (v) => fxRoadHooks.videoSwapped(v),
    graphAttached: () => fxRoadHooks.graphAttached(),
  });
}
