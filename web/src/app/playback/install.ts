// Puts the playback road into the page's start: the core's playlist hands
// every item to it, and the capability measurement runs at start.
import { hooks, inspect } from '../core/hooks';
import { playlist } from '../play/playlist';
import { build } from '../core/platform';
import { CROWD_DELAY_MS, initPlayback, refreshCaps, refreshCrowd, type InitOptions } from './index';
import { mimeFor, type ProbeSummary } from './mime';
import type { PlaybackHooks } from './road';

/**
 * The road's hooks: other features set (or chain onto) these before the road
 * is made; the road keeps this object, so later changes count too.
 */
export const roadHooks: PlaybackHooks = {};

export function installPlayback(o: InitOptions = {}): void {
  const prevWire = hooks.wireVideo;
  hooks.wireVideo = (v: HTMLVideoElement) => {
    // The road owns the element's end, error and metadata handling.
    prevWire?.(v);
    initPlayback({ hooks: roadHooks, ...o, quiet: true });
  };
  hooks.play = (_item, index, start) => {
    const road = initPlayback({ hooks: roadHooks, ...o, quiet: true });
    road.setPlaylist(playlist.items, road.index);
    void road.play(index, start ?? 0);
  };
  hooks.measureCaps = () => {
    void refreshCaps();
    if (build() === 'desktop') setTimeout(() => void refreshCrowd(o.cloudBase), CROWD_DELAY_MS);
  };
  inspect.mimeFor = (probe: unknown) => mimeFor((probe ?? {}) as ProbeSummary) ?? '';
}
