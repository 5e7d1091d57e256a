// Puts the playback road into the page's start: the core's playlist hands
// every item to it, and the capability measurement runs at start.
import { hooks, inspect } from '../core/hooks';
import { playlist } from '../play/playlist';
import { build } from '../core/platform';
import { CROWD_DELAY_MS, initPlayback, refreshCaps, refreshCrowd, type InitOptions } from './index';
import { mimeFor, type ProbeSummary } from './mime';
import type { PlaybackHooks } from './road';

// Road hooks that other features add before the page starts. Every feature's
// hook runs, in the order they were added; a hook that answers something
// gives the first defined answer.
const added: PlaybackHooks[] = [];
export function addRoadHooks(h: PlaybackHooks): void {
  added.push(h);
}

function mergedHooks(own: PlaybackHooks | undefined): PlaybackHooks {
  const all = own ? [own, ...added] : added;
  const out: Record<string, unknown> = {};
  const names = new Set(all.flatMap((h) => Object.keys(h)));
  for (const name of names) {
    out[name] = (...args: unknown[]) => {
      let answer: unknown;
      for (const h of all) {
        const f = (h as Record<string, unknown>)[name];
        if (typeof f !== 'function') continue;
        try {
          const r = f(...args);
          if (answer === undefined) answer = r;
        } catch (e) {
          console.error(`road hook ${name} failed`, e);
        }
      }
      return answer;
    };
  }
  return out as PlaybackHooks;
}

export function installPlayback(o: InitOptions = {}): void {
  const prevWire = hooks.wireVideo;
  hooks.wireVideo = (v: HTMLVideoElement) => {
    // The road owns the element's end, error and metadata handling.
    prevWire?.(v);
    initPlayback({ ...o, hooks: mergedHooks(o.hooks), quiet: true });
  };
  hooks.play = (_item, index, start) => {
    const road = initPlayback({ ...o, hooks: mergedHooks(o.hooks), quiet: true });
    road.setPlaylist(playlist.items, road.index);
    void road.play(index, start ?? 0);
  };
  hooks.measureCaps = () => {
    void refreshCaps();
    if (build() === 'desktop') setTimeout(() => void refreshCrowd(o.cloudBase), CROWD_DELAY_MS);
  };
  inspect.mimeFor = (probe: unknown) => mimeFor((probe ?? {}) as ProbeSummary) ?? '';
}
