// Order of play without the DOM: the next index under shuffle and repeat,
// the target of Next and Previous, and the auto-play failure limit.

export type Repeat = 'off' | 'all' | 'one';

/** The playlist's position: the one list, its current index and the shuffle history. */
export interface PlaylistState<I extends { id: string } = { id: string }> {
  items: I[];
  /** -1 = none. */
  index: number;
  /** Ids of the items left, oldest first, at most 1,000. */
  history: string[];
}

export interface OrderOptions {
  shuffle: boolean;
  repeat: Repeat;
}

export const HISTORY_MAX = 1000;

/** Pushes an item left onto the shuffle history (oldest dropped beyond 1,000). */
export function pushHistory(s: PlaylistState, id: string): void {
  s.history.push(id);
  if (s.history.length > HISTORY_MAX) s.history.splice(0, s.history.length - HISTORY_MAX);
}

/**
 * The index to play for direction `d` (+1 next, -1 previous), or -1 for none.
 * With `take`, going back under shuffle consumes the history entries it walks
 * over and a new shuffle round empties it; without, nothing changes (a look ahead).
 */
export function nextIndex(s: PlaylistState, d: 1 | -1, o: OrderOptions, rnd: () => number = Math.random, take = true): number {
  const n = s.items.length;
  if (n === 0) return -1;
  if (o.shuffle && n > 1) {
    const cur = s.items[s.index]?.id;
    if (d < 0) {
      const h = take ? s.history : s.history.slice();
      while (h.length) {
        const id = h.pop()!;
        if (id === cur) continue;
        const j = s.items.findIndex((x) => x.id === id);
        if (j >= 0) return j;
      }
      return -1;
    }
    const played = new Set(s.history);
    let pool: number[] = [];
    s.items.forEach((x, i) => {
      if (i !== s.index && x.id !== cur && !played.has(x.id)) pool.push(i);
    });
    if (!pool.length) {
      if (o.repeat !== 'all') return -1;
      if (take) s.history.length = 0;
      pool = s.items.map((_, i) => i).filter((i) => i !== s.index);
    }
    return pool[Math.min(pool.length - 1, Math.floor(rnd() * pool.length))]!;
  }
  const i = s.index + d;
  if (i >= n) return o.repeat === 'all' ? 0 : -1;
  if (i < 0) return o.repeat === 'all' ? n - 1 : 0;
  return i;
}

/** What Next or Previous does: play an index (back: without pushing onto the history), restart the current item, or nothing. */
export type Step = { act: 'play'; index: number; back: boolean } | { act: 'restart' } | { act: 'none' };

/**
 * The step of Next (+1) or Previous (-1) at `position` seconds into the
 * current item. Under shuffle a forward step that finds nothing starts a new
 * round; going back past 3 s, or to nothing or the current item, restarts.
 */
export function stepFor(s: PlaylistState, d: 1 | -1, position: number, o: OrderOptions, rnd: () => number = Math.random): Step {
  if (d < 0 && s.index >= 0 && position > 3) return { act: 'restart' };
  let target = nextIndex(s, d, o, rnd);
  if (target < 0 && d > 0 && o.shuffle && s.items.length > 1) {
    s.history.length = 0;
    target = nextIndex(s, d, o, rnd);
  }
  if (d < 0 && (target < 0 || target === s.index)) return s.index >= 0 ? { act: 'restart' } : { act: 'none' };
  if (target < 0) return { act: 'none' };
  if (target === s.index) return { act: 'restart' };
  return { act: 'play', index: target, back: d < 0 && o.shuffle };
}
