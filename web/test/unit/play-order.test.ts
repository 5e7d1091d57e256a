import { describe, expect, it } from 'vitest';
import { nextIndex, pushHistory, stepFor, type PlaylistState } from '../../src/app/play/order';

const list = (n: number, index: number, history: string[] = []): PlaylistState => ({
  items: Array.from({ length: n }, (_, i) => ({ id: `i${i}` })),
  index,
  history: [...history],
});

describe('nextIndex without shuffle', () => {
  it.each([
    // items, index, direction, repeat, expected
    [3, 0, 1, 'off', 1],
    [3, 2, 1, 'off', -1],
    [3, 2, 1, 'all', 0],
    [3, 0, -1, 'off', 0],
    [3, 0, -1, 'all', 2],
    [3, 1, -1, 'one', 0],
    [1, 0, 1, 'all', 0],
    [0, -1, 1, 'all', -1],
  ] as const)('%i items at %i, d=%i, repeat %s → %i', (n, index, d, repeat, want) => {
    expect(nextIndex(list(n, index), d, { shuffle: false, repeat })).toBe(want);
  });
});

describe('nextIndex with shuffle', () => {
  it('plays every item once per round, then stops (repeat off) or starts a new round (repeat all)', () => {
    const s = list(5, 0);
    const seen = new Set([0]);
    for (let k = 0; k < 4; k++) {
      const i = nextIndex(s, 1, { shuffle: true, repeat: 'off' });
      expect(i).toBeGreaterThanOrEqual(0);
      expect(seen.has(i)).toBe(false);
      seen.add(i);
      pushHistory(s, s.items[s.index]!.id);
      s.index = i;
    }
    expect(nextIndex(s, 1, { shuffle: true, repeat: 'off' })).toBe(-1);
    const i = nextIndex(s, 1, { shuffle: true, repeat: 'all' });
    expect(i).not.toBe(s.index);
    expect(s.history).toEqual([]);
  });

  it('picks uniformly among the unplayed (the random number chooses)', () => {
    const s = list(4, 1, ['i0']);
    expect(nextIndex(s, 1, { shuffle: true, repeat: 'off' }, () => 0)).toBe(2);
    expect(nextIndex(s, 1, { shuffle: true, repeat: 'off' }, () => 0.99)).toBe(3);
  });

  it('going back walks the history newest first, skipping removed items and the current one', () => {
    const s = list(4, 2, ['i0', 'gone', 'i3', 'i2']);
    expect(nextIndex(s, -1, { shuffle: true, repeat: 'off' })).toBe(3);
    expect(s.history).toEqual(['i0', 'gone']);
    expect(nextIndex(s, -1, { shuffle: true, repeat: 'off' })).toBe(0);
    expect(nextIndex(s, -1, { shuffle: true, repeat: 'off' })).toBe(-1);
  });

  it('a look ahead changes nothing', () => {
    const s = list(3, 0, ['i1', 'i2']);
    nextIndex(s, -1, { shuffle: true, repeat: 'off' }, Math.random, false);
    nextIndex(s, 1, { shuffle: true, repeat: 'all' }, Math.random, false);
    expect(s.history).toEqual(['i1', 'i2']);
  });

  it('the history keeps the newest 1,000', () => {
    const s = list(1, 0);
    for (let i = 0; i < 1005; i++) pushHistory(s, `x${i}`);
    expect(s.history.length).toBe(1000);
    expect(s.history[0]).toBe('x5');
  });
});

describe('Next and Previous', () => {
  const off = { shuffle: false, repeat: 'off' } as const;
  it.each([
    ['Previous at 2.5 s goes to the previous item', 1, -1, 2.5, { act: 'play', index: 0, back: false }],
    ['Previous at 3.5 s restarts', 1, -1, 3.5, { act: 'restart' }],
    ['Previous on the first item restarts', 0, -1, 1, { act: 'restart' }],
    ['Next moves on', 1, 1, 50, { act: 'play', index: 2, back: false }],
    ['Next on the last item does nothing', 2, 1, 5, { act: 'none' }],
  ] as const)('%s', (_t, index, d, pos, want) => {
    expect(stepFor(list(3, index), d, pos, off)).toEqual(want);
  });

  it('under shuffle Next after the last unplayed item starts a new round; a step back does not push', () => {
    const s = list(3, 2, ['i0', 'i1']);
    const step = stepFor(s, 1, 10, { shuffle: true, repeat: 'off' }, () => 0);
    expect(step).toEqual({ act: 'play', index: 0, back: false });
    const back = stepFor(list(3, 2, ['i0', 'i1']), -1, 1, { shuffle: true, repeat: 'off' });
    expect(back).toEqual({ act: 'play', index: 1, back: true });
  });
});
