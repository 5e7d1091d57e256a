import { describe, expect, it } from 'vitest';
import {
  BACKUP_KIND,
  buildBackup,
  backupFileName,
  importSettings,
  isEligibleKey,
  readBackup,
  restoreBackup,
  safeValue,
  validValue,
} from '../../src/app/core/backup';
import { LocalStore, MemoryStorage, type StorageLike } from '../../src/app/core/store';
import { defaultSettings, normalizeSettings } from '../../src/app/core/settings';

/** Storage with a byte quota like a browser's: a write past it throws QuotaExceededError. */
class QuotaStorage extends MemoryStorage {
  constructor(private readonly quota: number) {
    super();
  }
  private used(): number {
    let n = 0;
    for (let i = 0; i < this.length; i++) {
      const k = this.key(i)!;
      n += k.length + (this.getItem(k) ?? '').length;
    }
    return n;
  }
  override setItem(key: string, value: string): void {
    const before = this.getItem(key);
    const grow = key.length + value.length - (before === null ? 0 : key.length + before.length);
    if (this.used() + grow > this.quota) throw new DOMException('full', 'QuotaExceededError');
    super.setItem(key, value);
  }
}

const mk = (local: StorageLike = new MemoryStorage()) => new LocalStore(local, new MemoryStorage());
const dump = (s: LocalStore) =>
  Object.fromEntries(
    s
      .list('')
      .sort()
      .map((k) => [k, s.getRaw(k)]),
  );

describe('backup validators', () => {
  it('accepts and rejects by key', () => {
    const flatList = (n: number, f: (i: number) => object) => Array.from({ length: n }, (_, i) => f(i));
    const cases: [string, unknown, boolean][] = [
      ['qn.settings', { a: 1 }, true],
      ['qn.settings', [1], false],
      ['qn.series', { s: { ep: 3, name: 'x' } }, true],
      ['qn.series', { s: { deep: {} } }, false],
      ['qn.keys', { play: 'Space', seek: ['Left', 'J'] }, true],
      ['qn.keys', { play: 'x'.repeat(25) }, false],
      ['qn.keys', { play: Array(9).fill('a') }, false],
      ['qn.rung', { a: 'x'.repeat(41) }, false],
      ['qn.paths', { at: 5, m: { k: { a: 1 } } }, true],
      ['qn.paths', { at: Infinity }, false],
      ['qn.paths', { m: { k: { a: 'x' } } }, false],
      ['qn.watch', { days: { d: 1 }, files: 2 }, true],
      ['qn.watch', { files: '2' }, false],
      ['qn.pf.abc', { v: 1, s: 'x', n: null }, true],
      ['qn.pf.abc', { v: [1] }, false],
      ['qn.study.x', { overview: 'o', moments: [{ t: 1, points: ['p'] }], quiz: [{ q: 'q', answer: 1, t: 2, opts: ['a'] }] }, true],
      ['qn.study.x', { overview: 'o', moments: [], quiz: [{ q: 'q', answer: 1, t: 2, opts: Array(9).fill('a') }] }, false],
      ['qn.recent', [{ key: 'k', name: 'n' }], true],
      ['qn.recent', [{ key: 1, name: 'n' }], false],
      ['qn.recent', flatList(1001, (i) => ({ key: `${i}`, name: 'n' })), false],
      ['qn.words', [{ w: 'word' }], true],
      ['qn.notes.f', [{ text: 't', t: 3 }], true],
      ['qn.notes.f', [{ text: 't' }], false],
      ['qn.grab.hist', ['a', 'b'], true],
      ['qn.grab.hist', ['x'.repeat(4001)], false],
      ['qn.tips.seen', ['x'.repeat(101)], false],
      ['qn.grab.subs', [{ q: 'q', site: 's', seen: ['a'], n: 1 }], true],
      ['qn.grab.subs', [{ q: 'q', site: 's', extra: { a: 1 } }], false],
      ['qn.grab.lib', [{ title: 't', path: 'p', url: 'u' }], true],
      ['qn.grab.lib', [{ title: 't', path: 'p' }], false],
      ['qn.resume.abc', 12.5, true],
      ['qn.resume.abc', '12', false],
      ['qn.thumb.x', 'data:image/jpeg;base64,AAAA', true],
      ['qn.nick', 'x'.repeat(1001), false],
      ['qn.sc.xl', true, true],
      ['qn.sc.xl', 1, false],
      ['qn.lang', 'ko', true],
      ['qn.lang', 'x'.repeat(21), false],
      ['qn.anything', 'text', true],
      ['qn.anything', { a: 1 }, false],
      ['qn.anything', 'x'.repeat(20_001), false],
    ];
    for (const [key, value, ok] of cases) expect(validValue(key, value), `${key} ${JSON.stringify(value).slice(0, 60)}`).toBe(ok);
  });

  it('walks values safely', () => {
    let deep: unknown = 1;
    for (let i = 0; i < 11; i++) deep = { d: deep };
    expect(safeValue(deep)).toBe(false);
    expect(safeValue(JSON.parse('{"__proto__": {"x": 1}}'))).toBe(false);
    expect(safeValue({ constructor: 1 })).toBe(false);
    expect(safeValue({ f: () => 1 })).toBe(false);
    expect(safeValue(new Array(300_001).fill(0))).toBe(false);
    expect(validValue('qn.settings', { toString: 'x' })).toBe(false);
    // a getter that throws: the validator's failure rejects the value
    const trap = {};
    Object.defineProperty(trap, 'a', {
      enumerable: true,
      get: () => {
        throw new Error('no');
      },
    });
    expect(validValue('qn.settings', trap)).toBe(false);
  });

  it('keeps other services and device bookkeeping out', () => {
    for (const k of [
      'qn.caps',
      'qn.push.dests',
      'qn.updAt',
      'qn.wt.key',
      'qn.rm.x',
      'qn.sfu',
      'qn.private',
      'x.other',
      'qn.' + 'a'.repeat(198),
    ])
      expect(isEligibleKey(k), k).toBe(false);
    for (const k of ['qn.settings', 'qn.notes.a', 'qn.lang', 'qn.wt.zoom']) expect(isEligibleKey(k), k).toBe(true);
  });
});

describe('backup and restore', () => {
  it('round-trips a 5 MB backup and keeps this device’s window settings', () => {
    const a = mk();
    a.set('qn.settings', { ...defaultSettings(), volume: 0.5, winOnTop: true, miniOpacity: 0.4 });
    a.setRaw('qn.lang', 'ko');
    a.set('qn.thumb.big', 'x'.repeat(2_500_000));
    a.set('qn.thumb.big2', 'y'.repeat(2_500_000));
    a.set('qn.thumb.huge', 'z'.repeat(4_000_001)); // over its limit: left out
    a.set('qn.notes.f1', [{ text: 'hello', t: 3 }]);
    a.set('qn.caps', { h: 1 });
    a.setRaw('qn.broken', '{not json');
    const file = buildBackup(a, 1000);
    expect(file.kind).toBe(BACKUP_KIND);
    expect(Object.keys(file.data).sort()).toEqual(['qn.lang', 'qn.notes.f1', 'qn.settings', 'qn.thumb.big', 'qn.thumb.big2']);
    const text = JSON.stringify(file);
    expect(text.length).toBeGreaterThan(5_000_000);

    const b = mk();
    b.set('qn.settings', { ...defaultSettings(), winOnTop: false, miniOpacity: 0.9 });
    b.set('qn.resume.old', 4);
    b.set('qn.caps', { mine: 1 });
    const entries = readBackup(text, text.length)!;
    const r = restoreBackup(b, entries);
    expect(r).toEqual({ ok: true, written: 5 });
    expect(b.getRaw('qn.resume.old')).toBeNull();
    expect(b.get('qn.caps', null)).toEqual({ mine: 1 });
    expect(b.getRaw('qn.lang')).toBe('ko');
    const s = b.get<Record<string, unknown>>('qn.settings', {});
    expect(s.volume).toBe(0.5);
    expect(s.winOnTop).toBe(false);
    expect(s.miniOpacity).toBe(0.9);
    expect(backupFileName(new Date(2026, 0, 5))).toBe('orvellascope-backup-2026-01-05.json');
  });

  it('refuses files that are not backups', () => {
    const good = JSON.stringify({ kind: BACKUP_KIND, v: 1, at: 1, app: '0.1.80', data: { 'qn.resume.a': 1 } });
    const cases: [string, number][] = [
      ['{not json', 9],
      [JSON.stringify({ kind: 'other', data: { 'qn.resume.a': 1 } }), 50],
      [JSON.stringify({ kind: BACKUP_KIND, data: [1] }), 50],
      [JSON.stringify({ kind: BACKUP_KIND, data: { 'qn.caps': {}, 'qn.push.dests': [] } }), 50],
      [good, 21_000_000],
    ];
    for (const [text, size] of cases) expect(readBackup(text, size), text.slice(0, 40)).toBeNull();
    expect(readBackup(good, good.length)).toEqual([['qn.resume.a', 1]]);
  });

  it('restores 50,000 entries and takes no more', () => {
    const data: Record<string, number> = {};
    for (let i = 0; i < 50_010; i++) data[`qn.resume.${i}`] = i;
    const text = JSON.stringify({ kind: BACKUP_KIND, v: 1, at: 1, app: '0.1.80', data });
    const entries = readBackup(text, text.length)!;
    expect(entries.length).toBe(50_000);
    const s = mk();
    expect(restoreBackup(s, entries)).toEqual({ ok: true, written: 50_000 });
    expect(s.get('qn.resume.49999', -1)).toBe(49_999);
    expect(s.getRaw('qn.resume.50000')).toBeNull();
  });

  it('a full storage mid-restore loses nothing', () => {
    const local = new QuotaStorage(200_000);
    const s = mk(local);
    s.set('qn.settings', { ...defaultSettings(), volume: 0.3 });
    s.set('qn.notes.keep', [{ text: 'mine', t: 1 }]);
    s.set('qn.caps', { h: 2 });
    const before = dump(s);
    const text = JSON.stringify({
      kind: BACKUP_KIND,
      v: 1,
      at: 1,
      app: '0.1.80',
      data: { 'qn.resume.a': 1, 'qn.thumb.a': 'x'.repeat(150_000), 'qn.thumb.b': 'y'.repeat(150_000) },
    });
    const r = restoreBackup(s, readBackup(text, text.length)!);
    expect(r.ok).toBe(false);
    expect(dump(s)).toEqual(before);
  });
});

describe('settings import', () => {
  it('counts the fields, keeps valid ones and skips the rest', () => {
    const r = importSettings(defaultSettings(), { volume: 2, speed: 1.5, foo: 1 }, normalizeSettings)!;
    expect(r.accepted).toBe(1);
    expect(r.skipped).toBe(1);
    expect(r.record.speed).toBe(1.5);
    expect(r.record.volume).toBe(defaultSettings().volume);
    expect(importSettings(defaultSettings(), { foo: 1 }, normalizeSettings)).toBeNull();
    expect(importSettings(defaultSettings(), [1, 2], normalizeSettings)).toBeNull();
  });
});
