// Puts the stutter monitor into the page's start and the playback road.
import { hooks } from '../core/hooks';
import { addRoadHooks } from '../playback/install';
import { startStutter, stutterReset } from './index';

export function installStutter(): void {
  const prevWire = hooks.wireVideo;
  hooks.wireVideo = (v: HTMLVideoElement) => {
    prevWire?.(v);
    startStutter({ inRoom: () => !!hooks.inRoom?.() });
  };
  addRoadHooks({ started: () => stutterReset() });
}
