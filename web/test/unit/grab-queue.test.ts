// The save queue and the engine flow as state machines: commands are scripted
// promises the test settles by hand, the clock is a number the test moves.
import { describe, expect, it } from 'vitest';
import { PARK_MS, SaveQueue, nextRate, queueKey, type Progress, type QueueEntry } from '../../src/app/grab/queue';
import { DAY_MS, Engine, type EngineStatus } from '../../src/app/grab/engine';
import type { GrabRow } from '../../src/app/grab/logic';

interface Pending<T> {
  resolve(v: T): void;
  reject(e: unknown): void;
}

function deferred<T>(): { promise: Promise<T> } & Pending<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
}

const flush = async (): Promise<void> => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

const hit = (id: string): GrabRow => ({
  url: `https://www.youtube.com/watch?v=${id}`,
  title: id,
  channel: null,
  duration: 60,
  thumbnail: null,
  views: null,
  src: 'yt',
});

function rig() {
  let clock = 1_000_000;
  const starts: { url: string; quality: string; opts: unknown; d: ReturnType<typeof deferred<string>> }[] = [];
  const cancels: string[] = [];
  const cancelAnswer = { had: true };
  const saved: QueueEntry[] = [];
  const failed: QueueEntry[] = [];
  const q = new SaveQueue(
    {
      start: (url, quality, opts) => {
        const d = deferred<string>();
        starts.push({ url, quality, opts, d });
        return d.promise;
      },
      cancel: async (id) => {
        cancels.push(id);
        return cancelAnswer.had;
      },
    },
    { changed: () => {}, saved: (e) => saved.push(e), failed: (e) => failed.push(e) },
    { now: () => clock, quality: () => '1080', extras: () => ({ subs: true, thumb: false }) },
  );
  const ev = (id: string, state: string, done = 0, total = 0, extra: Partial<Progress> = {}): boolean =>
    q.progress({ id, state, done, total, ...extra });
  return {
    q,
    starts,
    cancels,
    cancelAnswer,
    saved,
    failed,
    ev,
    tick: (ms: number) => (clock += ms),
    states: () => q.entries.map((e) => e.state),
  };
}

describe('save queue', () => {
  it('runs one job at a time and moves on when it is saved', async () => {
    const r = rig();
    expect(r.q.add(hit('a'))).toBe('added');
    expect(r.q.add(hit('b'), { play: true })).toBe('added');
    expect(r.states()).toEqual(['run', 'wait']);
    expect(r.starts.map((s) => [s.url, s.quality, s.opts])).toEqual([[hit('a').url, '1080', { subs: true, thumb: false }]]);
    expect(r.q.active()).toBe(2);
    r.starts[0]!.d.resolve('yt1');
    await flush();
    r.ev('yt1', 'done', 10, 10, { path: '/home/u/Videos/a.mp4' });
    expect(r.states()).toEqual(['done', 'run']);
    expect(r.saved.map((e) => e.path)).toEqual(['/home/u/Videos/a.mp4']);
    expect(r.starts.length).toBe(2);
    expect(r.q.active()).toBe(1);
  });

  it('keys by result and section: the same video waits once, another section is another entry', () => {
    const r = rig();
    r.q.add(hit('a'));
    expect(r.q.add({ ...hit('a'), url: 'https://youtu.be/a' })).toBe('dup');
    expect(r.q.add(hit('a'), { from: 10, to: 20.5 })).toBe('added');
    expect(r.q.add(hit('a'), { from: 10, to: 20.5 })).toBe('dup');
    expect(r.q.add(hit('a'), { from: 10, to: 30 })).toBe('added');
    expect(r.q.entries.map((e) => e.key)).toEqual(['yt:a||', 'yt:a|10|20.5', 'yt:a|10|30']);
    expect(queueKey('https://x.example/v/', null, null)).toBe('x.example/v||');
  });

  it('hands the section to the job', () => {
    const r = rig();
    r.q.add(hit('a'), { from: 5, to: 9 });
    expect(r.starts[0]!.opts).toEqual({ subs: true, thumb: false, from: 5, to: 9 });
  });

  it('cancels a job whose start is still pending as soon as its id arrives, then starts the next', async () => {
    const r = rig();
    r.q.add(hit('a'));
    r.q.add(hit('b'));
    const a = r.q.entries[0]!;
    r.q.cancel(a);
    expect(r.states()).toEqual(['cancel', 'wait']);
    // the next job waits until the cancelled one has really stopped
    expect(r.starts.length).toBe(1);
    r.starts[0]!.d.resolve('yt7');
    await flush();
    expect(r.cancels).toEqual(['yt7']);
    expect(r.starts.length).toBe(1);
    // progress of the cancelled job changes nothing
    r.ev('yt7', 'running', 50, 100);
    expect(a.done).toBe(0);
    r.ev('yt7', 'cancelled');
    expect(r.states()).toEqual(['cancel', 'run']);
    expect(r.starts.length).toBe(2);
    expect(r.failed).toEqual([]);
  });

  it('a cancelled job that reports done stays cancelled; one already gone stops on the cancel answer', async () => {
    const r = rig();
    r.q.add(hit('a'));
    r.starts[0]!.d.resolve('yt1');
    await flush();
    r.q.cancel(r.q.entries[0]!);
    r.ev('yt1', 'done', 10, 10, { path: '/x' });
    expect(r.states()).toEqual(['cancel']);
    expect(r.saved).toEqual([]);

    r.cancelAnswer.had = false;
    r.q.add(hit('b'));
    r.q.add(hit('c'));
    r.starts[1]!.d.resolve('yt2');
    await flush();
    r.q.cancel(r.q.entries[1]!);
    await flush();
    expect(r.states()).toEqual(['cancel', 'cancel', 'run']);
  });

  it('cancelling a waiting entry leaves the running one; retry puts a failed entry back in line', async () => {
    const r = rig();
    r.q.add(hit('a'));
    r.q.add(hit('b'));
    r.q.cancel(r.q.entries[1]!);
    expect(r.states()).toEqual(['run', 'cancel']);
    r.starts[0]!.d.reject('ERROR: HTTP Error 403: Forbidden');
    await flush();
    expect(r.states()).toEqual(['error', 'cancel']);
    expect(r.failed[0]!.err).toBe('ERROR: HTTP Error 403: Forbidden');
    r.q.retry(r.q.entries[1]!);
    expect(r.states()).toEqual(['error', 'run']);
    r.q.retry(r.q.entries[0]!);
    expect(r.states()).toEqual(['wait', 'run']);
    expect(r.q.entries[0]!.err).toBeNull();
  });

  it('a start that fails after a cancel is not reported as a failure', async () => {
    const r = rig();
    r.q.add(hit('a'));
    r.q.cancel(r.q.entries[0]!);
    r.starts[0]!.d.reject('boom');
    await flush();
    expect(r.states()).toEqual(['cancel']);
    expect(r.failed).toEqual([]);
  });

  it('parks progress that arrives before the id and applies it when the id is known', async () => {
    const r = rig();
    r.q.add(hit('a'));
    expect(r.ev('yt5', 'running', 100, 1000)).toBe(true);
    expect(r.ev('dl3', 'running', 1, 2)).toBe(false);
    r.tick(500);
    r.starts[0]!.d.resolve('yt5');
    await flush();
    const e = r.q.entries[0]!;
    expect([e.done, e.total]).toEqual([100, 1000]);
  });

  it('drops parked progress older than 30 seconds', async () => {
    const r = rig();
    r.q.add(hit('a'));
    r.ev('yt5', 'running', 100, 1000);
    r.tick(PARK_MS + 1);
    r.ev('yt6', 'running', 1, 1);
    r.starts[0]!.d.resolve('yt5');
    await flush();
    expect(r.q.entries[0]!.done).toBe(0);
  });

  it('blends the rate 0.7 old and 0.3 new, keeps it when the time or the bytes go backwards', async () => {
    const r = rig();
    r.q.add(hit('a'));
    r.starts[0]!.d.resolve('yt1');
    await flush();
    const e = r.q.entries[0]!;
    r.tick(1000);
    r.ev('yt1', 'running', 1000, 10_000);
    expect(e.rate).toBe(1000);
    r.tick(1000);
    r.ev('yt1', 'running', 3000, 10_000);
    expect(e.rate).toBeCloseTo(0.7 * 1000 + 0.3 * 2000);
    r.ev('yt1', 'running', 4000, 10_000);
    expect(e.rate).toBeCloseTo(1300);
    r.tick(1000);
    r.ev('yt1', 'running', 500, 10_000);
    expect(e.rate).toBeCloseTo(1300);
    r.ev('yt1', 'processing', 10_000, 10_000);
    expect(e.pp).toBe(true);
    expect(SaveQueue.remaining({ ...e, done: 7400, total: 10_000 })).toBeCloseTo(2);
    expect(nextRate(null, 0, 0, 1000)).toBe(0);
  });

  it('an error event keeps the text and starts the next job', async () => {
    const r = rig();
    r.q.add(hit('a'));
    r.q.add(hit('b'));
    r.starts[0]!.d.resolve('yt1');
    await flush();
    r.ev('yt1', 'error', 0, 0, { error: 'ERROR: unable to write data: [Errno 28] No space left on device' });
    expect(r.states()).toEqual(['error', 'run']);
    expect(r.q.entries[0]!.err).toContain('Errno 28');
  });
});

describe('engine flow', () => {
  function engineRig(installed: boolean, at: number | null) {
    let clock = 10 * DAY_MS;
    let stored = at;
    const calls: string[] = [];
    const installs: ReturnType<typeof deferred<unknown>>[] = [];
    const status = { installed, version: installed ? '2025.01.01' : null } as EngineStatus;
    const needs = { answer: false };
    const engine = new Engine(
      {
        status: async () => {
          calls.push('status');
          return status;
        },
        install: (nightly) => {
          calls.push(nightly ? 'install nightly' : 'install');
          const d = deferred<unknown>();
          installs.push(d);
          return d.promise;
        },
        needsUpdate: async () => {
          calls.push('needs');
          return needs.answer;
        },
      },
      { now: () => clock, getAt: () => stored, setAt: (v) => (stored = v), working: () => calls.push('working') },
    );
    return { engine, calls, installs, needs, status, tick: (ms: number) => (clock += ms), at: () => stored, now: () => clock };
  }

  it('an installed engine checked within a day asks nothing more', async () => {
    const r = engineRig(true, 10 * DAY_MS - 1000);
    await r.engine.ensure(true);
    await flush();
    expect(r.calls).toEqual(['status']);
  });

  it('after a day, checks for an update in the background and installs it', async () => {
    const r = engineRig(true, 1);
    r.needs.answer = true;
    await r.engine.ensure(true);
    await flush();
    expect(r.calls).toEqual(['status', 'needs', 'install']);
    r.tick(5);
    r.installs[0]!.resolve('2025.02.02');
    await flush();
    expect(r.at()).toBe(r.now());
  });

  it('a missing engine installs, joined by a second call, and stores the time', async () => {
    const r = engineRig(false, null);
    const one = r.engine.ensure(false);
    const two = r.engine.ensure(true);
    await flush();
    expect(r.calls).toEqual(['status', 'working', 'install']);
    r.installs[0]!.resolve('2025.01.01');
    await Promise.all([one, two]);
    expect(r.at()).toBe(r.now());
    expect(r.engine.lastAutoInstall).toBe(r.now());
  });

  it('a failed install reports "install: " and its text; a quiet run shows nothing', async () => {
    const r = engineRig(false, null);
    const p = r.engine.ensure(true);
    await flush();
    r.installs[0]!.reject('checksum mismatch');
    await expect(p).rejects.toBe('install: checksum mismatch');
    expect(r.calls).not.toContain('working');
    expect(r.at()).toBeNull();
  });

  it('the repairing call installs the nightly once per run and asks again', async () => {
    const r = engineRig(true, 1);
    let n = 0;
    const call = async () => {
      n++;
      if (n <= 2) throw 'ERROR: [youtube] x: Unable to extract nsig function code';
      return 'ok';
    };
    const p = r.engine.repairing(call);
    await flush();
    expect(r.calls).toEqual(['working', 'install nightly']);
    r.installs[0]!.resolve('nightly');
    // the second answer fails too: that failure is reported, and no second repair follows
    await expect(p).rejects.toBe('ERROR: [youtube] x: Unable to extract nsig function code');
    expect(r.engine.repairDone).toBe(true);
    await expect(r.engine.repairing(async () => Promise.reject('ERROR: Unsupported URL: x'))).rejects.toBe('ERROR: Unsupported URL: x');
    expect(r.calls.filter((c) => c.startsWith('install')).length).toBe(1);
  });

  it('a repair whose install fails reports the first failure and may be tried again', async () => {
    const r = engineRig(true, 1);
    const p = r.engine.repairing(async () => Promise.reject('ERROR: No video formats found!'));
    await flush();
    r.installs[0]!.reject('network');
    await expect(p).rejects.toBe('ERROR: No video formats found!');
    expect(r.engine.repairDone).toBe(false);
    let n = 0;
    const q = r.engine.repairing(async () => (n++ ? 'second' : Promise.reject('ERROR: No video formats found!')));
    await flush();
    r.installs[1]!.resolve('nightly');
    await expect(q).resolves.toBe('second');
  });

  it.each([
    ["ERROR: [youtube] x: Sign in to confirm you're not a bot. Unable to extract"],
    ['ERROR: Unable to download webpage: <urlopen error [Errno -3] Temporary failure in name resolution>'],
    ['not-installed'],
  ])('an excluded failure never repairs: %s', async (text) => {
    const r = engineRig(true, 1);
    await expect(r.engine.repairing(async () => Promise.reject(text))).rejects.toBe(text);
    expect(r.calls).toEqual([]);
  });
});
