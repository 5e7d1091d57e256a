// Puts sound and picture into the page's start and the playback road.
import { hooks } from '../core/hooks';
import { addRoadHooks } from '../playback/install';
import { playback } from '../playback/index';
import * as fx from './index';
import { startFx, fxRoadHooks } from './index';
import { openFxPanel, wireFxButton } from './panel';
import * as stutter from '../stutter/index';
import { Recorder, mediaRecorderWorks } from '../recorder/index';
import { DiskSink, MemorySink } from '../recorder/sink';
import * as capture from '../capture/install';

export function installFx(): void {
  const prevWire = hooks.wireVideo;
  hooks.wireVideo = (v: HTMLVideoElement) => {
    prevWire?.(v);
    startFx({
      video: () => playback()?.element ?? (document.getElementById('video') as HTMLVideoElement | null),
      item: () => playback()?.current ?? null,
      engine: () => playback()?.mode === 'wasm',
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
    started: (item) => fxRoadHooks.started(item),
    leaving: () => fxRoadHooks.leaving(),
    videoSwapped: (v) => fxRoadHooks.videoSwapped(v),
    graphAttached: () => fxRoadHooks.graphAttached(),
  });
}
