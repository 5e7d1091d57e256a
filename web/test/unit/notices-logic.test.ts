import { describe, expect, it } from 'vitest';
import { desktopInstallerUrl } from '../../src/app/core/desktop-link';
import { CHECK_EVERY_MS, updateCheckDue } from '../../src/app/start/sw-update';
import {
  ErrorGate,
  EventQueue,
  browserWord,
  cleanValue,
  compatShare,
  defaultAskDue,
  errorKind,
  errorLocation,
  ignoredError,
  privacySignal,
  readNotice,
  updateDue,
  type Clock,
} from '../../src/app/notices/logic';

/** A clock the test moves by hand. */
class FakeClock implements Clock {
  now = 0;
  private timers = new Map<number, { at: number; fn: () => void }>();
  private next = 1;
  setTimeout(fn: () => void, ms: number): unknown {
    const id = this.next++;
    this.timers.set(id, { at: this.now + ms, fn });
    return id;
  }
  clearTimeout(h: unknown): void {
    this.timers.delete(h as number);
  }
  advance(ms: number): void {
    const end = this.now + ms;
    for (;;) {
      const due = [...this.timers.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      this.timers.delete(due[0]);
      this.now = due[1].at;
      due[1].fn();
    }
    this.now = end;
  }
}

describe('start-up rules', () => {
  it('reads a notice once per revision and offers only https links', () => {
    expect(readNotice({ notice: { id: 'n1', rev: 2, body: 'Hi', url: 'https://x.example/a' } })).toEqual({
      key: 'n1@2',
      body: 'Hi',
      url: 'https://x.example/a',
    });
    expect(readNotice({ notice: { id: 'n1', body: 'Hi', url: 'javascript:alert(1)' } })).toEqual({ key: 'n1@0', body: 'Hi', url: null });
    expect(readNotice({ notice: { id: 'n1', rev: 3, body: 'Hi' } })!.key).not.toBe(
      readNotice({ notice: { id: 'n1', rev: 2, body: 'Hi' } })!.key,
    );
    for (const bad of [null, {}, { notice: null }, { notice: { body: 'x' } }, { notice: { id: 'a', body: '' } }])
      expect(readNotice(bad)).toBeNull();
  });

  it('checks for updates every 20 hours and asks about the default player every 30 days', () => {
    const h = 3_600_000;
    expect(updateDue(20 * h + 1, 0)).toBe(true);
    expect(updateDue(20 * h, 0)).toBe(false);
    expect(updateDue(100 * h, 0)).toBe(true); // a failed download reset the time to 0
    const day = 24 * h;
    expect(defaultAskDue(31 * day, 0)).toBe(true);
    expect(defaultAskDue(29 * day, 0)).toBe(false);
    expect(defaultAskDue(Date.now(), Date.now() + 315_360_000_000)).toBe(false); // accepted: never again
  });

  it('cleans event strings and names the browser', () => {
    expect(cleanValue('H.264 / AVC (High) and more text here')).toBe('h.264avchighandmoretexth');
    expect(cleanValue('/home/user/Secret Film.mkv')).toBe('homeusersecretfilm.mkv');
    const ua: [string, string][] = [
      ['Mozilla/5.0 Chrome/120 Safari/537 Edg/120', 'edge'],
      ['Mozilla/5.0 Chrome/120 Safari/537 OPR/99', 'opera'],
      ['Mozilla/5.0 SamsungBrowser/22 Chrome/111 Safari/537', 'samsung'],
      ['Mozilla/5.0 Firefox/121.0', 'firefox'],
      ['Mozilla/5.0 Chrome/120 Safari/537', 'chrome'],
      ['Mozilla/5.0 (X11) AppleWebKit/605 Version/16 Safari/605', 'safari'],
      ['curl/8', 'other'],
    ];
    for (const [s, w] of ua) expect(browserWord(s), s).toBe(w);
    expect(privacySignal({ doNotTrack: '1' })).toBe(true);
    expect(privacySignal({ globalPrivacyControl: true })).toBe(true);
    expect(privacySignal({ doNotTrack: '0' })).toBe(false);
  });

  it('locates script errors as chunk.line.col, else ext', () => {
    const o = 'ovs://localhost';
    const cases: [string | undefined, number | undefined, number | undefined, string | undefined, string][] = [
      [`${o}/app/assets/index-AbC12_xY.js`, 12, 345, undefined, 'index.12.345'],
      [`${o}/app/assets/PlayerControls-12345678.mjs`, 1, 0, undefined, 'playercont.1.0'],
      ['https://cdn.example/app/assets/index-AbC12_xY.js', 12, 3, undefined, 'ext'],
      [`${o}/app/assets/9chunk-12345678.js`, 1, 1, undefined, 'ext'],
      [`${o}/app/assets/index-AbC12_xY.js`, 100_000, 1, undefined, 'ext'],
      [
        undefined,
        undefined,
        undefined,
        `TypeError: x\n    at f (${o}/app/assets/boot-1a2b3c4d.js:7:19)\n    at g (${o}/app/assets/index-1a2b3c4d.js:1:1)`,
        'boot.7.19',
      ],
      [undefined, undefined, undefined, `f@${o}/app/assets/subs-1a2b3c4d.js:70:2`, 'subs.70.2'],
      [undefined, undefined, undefined, 'at chrome-extension://abc/x.js:1:1', 'ext'],
    ];
    for (const [file, line, col, stack, want] of cases) expect(errorLocation(o, file, line, col, stack), `${file} ${stack}`).toBe(want);
    expect(errorKind('TypeError')).toBe('typeerror');
    expect(errorKind('Weird-Name')).toBe('error');
    for (const m of ['ResizeObserver loop limit exceeded', 'Script error.', 'Script error']) expect(ignoredError(m)).toBe(true);
    expect(ignoredError('x', 'AbortError')).toBe(true);
    expect(ignoredError('x is undefined')).toBe(false);
  });

  it('sends each error once and at most five in a page life', () => {
    const g = new ErrorGate();
    const passed = ['a', 'b', 'c', 'd', 'e', 'f'].filter((at) => g.pass('typeerror', at));
    expect(passed).toEqual(['a', 'b', 'c', 'd', 'e']);
    expect(new ErrorGate().pass('x', 'a')).toBe(true);
    const h = new ErrorGate();
    h.pass('x', 'a');
    expect(h.pass('x', 'a')).toBe(false);
  });

  it('batches events 3 s after the last one, 20 at a time, and flushes when hidden', () => {
    const clock = new FakeClock();
    const sent: number[] = [];
    const q = new EventQueue((m) => sent.push(m.events.length), clock);
    for (let i = 0; i < 25; i++) {
      q.push({ e: 'play', i });
      clock.advance(1000);
    }
    expect(sent).toEqual([]); // still arriving
    clock.advance(2000);
    expect(sent).toEqual([20]);
    clock.advance(2999);
    expect(sent).toEqual([20]);
    clock.advance(1);
    expect(sent).toEqual([20, 5]);
    q.push({ e: 'err' });
    q.flush();
    expect(sent).toEqual([20, 5, 1]);
    clock.advance(10_000);
    expect(sent).toEqual([20, 5, 1]);
  });

  it('gives the compatibility share only from 20 answers on', () => {
    expect(compatShare({ ok: 15, fail: 5 })).toBe(75);
    expect(compatShare({ ok: 10, fail: 9 })).toBeNull();
    expect(compatShare({ ok: '15', fail: 5 })).toBeNull();
  });
});

describe('links to the desktop program', () => {
  it.each<[string, unknown, string | null]>([
    ['the Linux installer', { linux: { url: 'https://dl.x/a.run' }, windows: { url: 'https://dl.x/a.exe' } }, 'https://dl.x/a.run'],
    ['else the Windows one', { windows: { url: 'https://dl.x/a.exe' } }, 'https://dl.x/a.exe'],
    ['not https', { linux: { url: 'http://dl.x/a.run' } }, null],
    ['a script address', { linux: { url: 'javascript:alert(1)' } }, null],
    ['quotes or spaces', { linux: { url: 'https://dl.x/a b.run' } }, null],
    ['no manifest', null, null],
    ['a list', [{ url: 'https://dl.x/a.run' }], null],
  ])('%s', (_n, answer, want) => {
    expect(desktopInstallerUrl(answer)).toBe(want);
  });
});

describe('service-worker update checks', () => {
  it('at most once an hour, only while visible and online', () => {
    expect(updateCheckDue(CHECK_EVERY_MS, 0, true, true)).toBe(true);
    expect(updateCheckDue(CHECK_EVERY_MS - 1, 0, true, true)).toBe(false);
    expect(updateCheckDue(CHECK_EVERY_MS * 3, 0, false, true)).toBe(false);
    expect(updateCheckDue(CHECK_EVERY_MS * 3, 0, true, false)).toBe(false);
  });
});
