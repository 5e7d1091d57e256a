// Puts sound and picture into the page's start and the playback road.
import { hooks } from '../core/hooks';
import { roadHooks } from '../playback/install';
import { playback } from '../playback/index';
import { startFx, fxRoadHooks } from './index';
import { wireFxButton } from './panel';

export function installFx(): void {
  const prevWire = hooks.wireVideo;
  hooks.wireVideo = (v: HTMLVideoElement) => {
    prevWire?.(v);
    startFx({
      video: () => playback()?.element ?? (document.getElementById('video') as HTMLVideoElement | null),
      item: () => playback()?.current ?? null,
      engine: () => playback()?.mode === 'wasm',
    });
  };
  const prevButtons = hooks.wireButtons;
  hooks.wireButtons = () => {
    prevButtons?.();
    wireFxButton();
  };
  const prev = { ...roadHooks };
  roadHooks.started = (item) => {
    prev.started?.(item);
    fxRoadHooks.started(item);
  };
  roadHooks.leaving = (a, b) => {
    prev.leaving?.(a, b);
    fxRoadHooks.leaving();
  };
  roadHooks.videoSwapped = (v) => {
    prev.videoSwapped?.(v);
    fxRoadHooks.videoSwapped(v);
  };
  roadHooks.graphAttached = () => !!prev.graphAttached?.() || fxRoadHooks.graphAttached();
}
