import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ToastQueue, type ShownToast } from '../../src/app/ui/toast-queue';

function setup() {
  const shown: (ShownToast | null)[] = [];
  let held = false;
  const view = { show: (t: ShownToast) => shown.push(t), hide: () => shown.push(null), held: () => held };
  const q = new ToastQueue(view, globalThis);
  return {
    q,
    shown,
    setHeld: (h: boolean) => {
      held = h;
    },
    last: () => shown[shown.length - 1],
  };
}
const act = (m: string, extra: object = {}) => ({ message: m, actionLabel: 'Go', action: vi.fn(), ...extra });

describe('toast queue', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('plain toast hides after 3.5 s; actionable after 10 s', () => {
    const { q, last } = setup();
    q.push({ message: 'a' });
    vi.advanceTimersByTime(3499);
    expect(q.current?.message).toBe('a');
    vi.advanceTimersByTime(1);
    expect(q.current).toBeNull();
    expect(last()).toBeNull();
    q.push(act('b'));
    expect(q.current?.closable).toBe(true);
    vi.advanceTimersByTime(9999);
    expect(q.current?.message).toBe('b');
    vi.advanceTimersByTime(1);
    expect(q.current).toBeNull();
  });

  it('a withdrawn toast leaves the screen or the queue; the next waiting one shows', () => {
    const { q } = setup();
    q.push(act('resumed'));
    q.push(act('other'));
    q.drop('resumed');
    expect(q.current?.message).toBe('other');
    q.push(act('resumed'));
    q.drop('resumed');
    expect(q.queued).toEqual([]);
    expect(q.current?.message).toBe('other');
  });

  it('six actionable toasts while one shows: five wait, the sixth is dropped', () => {
    const { q } = setup();
    q.push(act('shown'));
    for (let i = 1; i <= 6; i++) q.push(act('t' + i));
    expect(q.queued.map((t) => t.message)).toEqual(['t1', 't2', 't3', 't4', 't5']);
    expect(q.current?.message).toBe('shown');
  });

  it('an urgent toast takes the place and puts the shown one back at the front', () => {
    const { q } = setup();
    q.push(act('a'));
    q.push(act('b'));
    q.push(act('u', { urgent: true }));
    expect(q.current?.message).toBe('u');
    expect(q.queued.map((t) => t.message)).toEqual(['a', 'b']);
  });

  it('a plain message replaces an actionable toast, which returns afterwards', () => {
    const { q } = setup();
    q.push(act('a'));
    q.push({ message: 'plain' });
    expect(q.current?.message).toBe('plain');
    expect(q.queued.map((t) => t.message)).toEqual(['a']);
    vi.advanceTimersByTime(3500);
    expect(q.current?.message).toBe('a');
    q.push({ message: 'p2' });
    q.push({ message: 'p3' });
    expect(q.current?.message).toBe('p3');
    expect(q.queued.map((t) => t.message)).toEqual(['a']);
  });

  it('pressing the action runs it, hides, and the next follows 300 ms later', () => {
    const { q } = setup();
    const a = act('a');
    q.push(a);
    q.push(act('b'));
    q.act();
    expect(a.action).toHaveBeenCalledOnce();
    expect(q.current).toBeNull();
    vi.advanceTimersByTime(299);
    expect(q.current).toBeNull();
    vi.advanceTimersByTime(1);
    expect(q.current?.message).toBe('b');
  });

  it('does not hide while held; checks again every 2.5 s', () => {
    const { q, setHeld } = setup();
    q.push({ message: 'a' });
    setHeld(true);
    vi.advanceTimersByTime(3500 + 2500 * 3);
    expect(q.current?.message).toBe('a');
    setHeld(false);
    vi.advanceTimersByTime(2500);
    expect(q.current).toBeNull();
  });

  it('a sticky actionable toast never hides by itself and has no close button', () => {
    const { q } = setup();
    q.push(act('s', { sticky: true }));
    expect(q.current?.closable).toBe(false);
    vi.advanceTimersByTime(600_000);
    expect(q.current?.message).toBe('s');
  });

  it('clear() drops everything; a stale timer does nothing', () => {
    const { q } = setup();
    q.push(act('a'));
    q.push(act('b'));
    q.clear();
    expect(q.current).toBeNull();
    expect(q.queued).toHaveLength(0);
    q.push({ message: 'c' });
    vi.advanceTimersByTime(3500);
    expect(q.current).toBeNull();
  });
});
