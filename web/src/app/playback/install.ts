// Puts the playback road into the page's start: the road follows the page's
// one playlist, the core's playlist hands every item to it, and the road's
// card buttons and automatic moves go back through the core.
import { hooks, inspect } from '../core/hooks';
import { openFiles } from '../start/open';
import { playlist, playAt, unload } from '../play/playlist';
import { newItemId, type PlayItem } from '../play/item';
import { build } from '../core/platform';
import { callHook } from '../core/hooks';
import { CROWD_DELAY_MS, initPlayback, refreshCaps, refreshCrowd, type InitOptions } from './index';
import { wirePlayButton } from '../ui/play-button';
import { mimeFor, type ProbeSummary } from './mime';
import type { PlaybackHooks, PlaybackRoad } from './road';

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

/** Stand-ins a test may switch on for features that are not there (an attached audio graph). */
const inspectFlags = { graph: false };

function road(o: InitOptions): PlaybackRoad {
  return initPlayback({ ...o, quiet: true, list: playlist, hooks: mergedHooks(o.hooks) });
}

export function installPlayback(o: InitOptions = {}): void {
  addRoadHooks({
    openFiles: () => void openFiles(),
    home: () => {
      callHook('saveResume');
      unload();
    },
    advance: (index: number) => playAt(index),
    graphAttached: () => (inspectFlags.graph ? true : (undefined as unknown as boolean)),
  });
  const prevWire = hooks.wireVideo;
  hooks.wireVideo = (v: HTMLVideoElement) => {
    // The road owns the element's end, error and metadata handling.
    prevWire?.(v);
    road(o);
    wirePlayButton();
  };
  hooks.play = (_item, index, start) => {
    void road(o).play(index, start ?? 0);
  };
  hooks.unload = () => road(o).unload();
  hooks.currentTime = () => road(o).currentTime();
  hooks.seekTo = (s: number) => void road(o).seek(s);
  hooks.measureCaps = () => {
    void refreshCaps();
    if (build() === 'desktop') setTimeout(() => void refreshCrowd(o.cloudBase), CROWD_DELAY_MS);
  };
  inspect.mimeFor = (probe: unknown) => mimeFor((probe ?? {}) as ProbeSummary) ?? '';
  inspect.playback = {
    road: () => road(o),
    flags: inspectFlags,
    snap: () => road(o).snapshot(),
    log: () => road(o).log.slice(),
    card: () => {
      const c = document.getElementById('errCard');
      return c
        ? {
            kind: c.dataset.kind,
            title: c.querySelector('h2')?.textContent,
            msg: c.querySelector('#errMsg')?.textContent,
            action: c.querySelector('#errAction')?.textContent,
          }
        : null;
    },
    /** Replaces the playlist and starts entry `index` through the page's own path. */
    playList: (list: PlayItem[], index = 0) => {
      playlist.items.splice(0, playlist.items.length, ...list);
      playlist.index = -1;
      playlist.history.length = 0;
      playAt(index);
    },
    item: (o: Partial<PlayItem> & { kind: PlayItem['kind']; name: string }): PlayItem => ({ id: newItemId(), size: 0, ...o }),
  };
}
