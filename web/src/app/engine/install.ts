// Puts the in-page decoder into the page: the playback road gets it as its
// engine (probe and sessions), the subtitles get its reader of embedded text
// tracks, and the page's inspection surface gets the session and the probe.
import { hooks, inspect } from '../core/hooks';
import { playback } from '../playback';
import type { EngineApi } from '../playback/road';
import { setEmbeddedReader } from '../subs/player';
import { extractSubtitles } from './extract';
import { available } from './loader';
import { EngineSession, type SessionCallbacks } from './session';
import { probeFile, sniff } from './sniff';

let current: EngineSession | null = null;

export const engineApi: EngineApi = {
  available,
  probe: (file: File) => probeFile(file),
  async open(file: File, audioTrack: number, cb: SessionCallbacks) {
    const s = await EngineSession.open(file, audioTrack, cb);
    current = s;
    const destroy = s.destroy.bind(s);
    s.destroy = () => {
      if (current === s) current = null;
      destroy();
    };
    return s;
  },
};

export function installEngine(): void {
  setEmbeddedReader((file, report, stillCurrent) => {
    if (!available()) return;
    void extractSubtitles(file, {
      wanted: stillCurrent,
      progress: (tracks) => report(tracks, false),
      position: () => playback()?.currentTime() ?? 0,
    })
      .then((tracks) => {
        if (stillCurrent()) report(tracks, true);
      })
      .catch((e) => console.error('embedded subtitles could not be read', e));
  });
  inspect.sniffBytes = (bytes: Uint8Array) => sniff(bytes, null, '');
  const prevWire = hooks.wireVideo;
  hooks.wireVideo = (v: HTMLVideoElement) => {
    prevWire?.(v);
    const qn = (globalThis as unknown as { __qn?: Record<string, unknown> }).__qn;
    if (qn && typeof qn === 'object') {
      qn.engine = {
        session: () => current,
        quality: () => current?.quality() ?? null,
        level: () => current?.soundLevel() ?? 0,
        info: () => current?.info ?? null,
        probeFile,
        extract: extractSubtitles,
        available,
      };
    }
  };
}
