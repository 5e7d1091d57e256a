import { describe, expect, it } from 'vitest';
import { LocalStore, MemoryStorage, isKeptInPrivate, readList, type StorageLike } from '../../src/app/core/store';

function mk() {
  const local = new MemoryStorage();
  const session = new MemoryStorage();
  return { local, session, s: new LocalStore(local, session) };
}

describe('LocalStore', () => {
  it('get parses JSON and falls back on missing, null and corrupt values', () => {
    const { local, s } = mk();
    expect(s.get('qn.x', 7)).toBe(7);
    local.setItem('qn.x', 'null');
    expect(s.get('qn.x', 7)).toBe(7);
    local.setItem('qn.x', '{bad');
    expect(s.get('qn.x', 7)).toBe(7);
    s.set('qn.x', { a: 1 });
    expect(s.get('qn.x', null)).toEqual({ a: 1 });
    expect(local.getItem('qn.x')).toBe('{"a":1}');
  });

  it('setRaw answers whether the value reads back', () => {
    const { s } = mk();
    expect(s.setRaw('qn.lang', 'ko')).toBe(true);
    expect(s.getRaw('qn.lang')).toBe('ko');
    const full: StorageLike = {
      length: 0,
      key: () => null,
      getItem: () => null,
      setItem: () => {
        throw new Error('QuotaExceeded');
      },
      removeItem: () => {},
    };
    const s2 = new LocalStore(full, null);
    expect(s2.setRaw('qn.lang', 'ko')).toBe(false);
    s2.set('qn.recent', [1]);
    expect(s2.get('qn.recent', [])).toEqual([]);
  });

  it('works without any storage', () => {
    const s = new LocalStore(null, null);
    s.set('qn.a', 1);
    s.remove('qn.a');
    expect(s.get('qn.a', 2)).toBe(2);
    expect(s.list('qn.')).toEqual([]);
    s.setPrivate(true);
    expect(s.isPrivate).toBe(true);
  });

  it.each([
    ['qn.settings', true],
    ['qn.lang', true],
    ['qn.ss.lang', true],
    ['qn.tips.seen', true],
    ['qn.tips.off', true],
    ['qn.caps', true],
    ['qn.float.panel', true],
    ['qn.defaultAsked', true],
    ['qn.diagAsked', true],
    ['qn.keys', true],
    ['qn.keysX', false],
    ['qn.noticeSeenKey', true],
    ['qn.updAt', true],
    ['qn.lastVer', true],
    ['qn.push.dests', true],
    ['qn.recent', false],
    ['qn.resume.abc', false],
    ['qn.words', false],
    ['qn.pushX', false],
    ['qn.lastFolder', false],
  ])('private overlay rule for %s: kept=%s', (key, kept) => {
    expect(isKeptInPrivate(key)).toBe(kept);
  });

  it('private session: overlaid writes never reach storage and vanish when it ends; kept keys are written', () => {
    const { local, session, s } = mk();
    s.set('qn.recent', ['old']);
    s.set('qn.resume.a', 10);
    s.setPrivate(true);
    expect(session.getItem('qn.private')).toBe('1');
    s.set('qn.recent', ['new']);
    s.set('qn.settings', { volume: 0.5 });
    s.remove('qn.resume.a');
    s.set('qn.notes.b', 'n');
    expect(s.get('qn.recent', null)).toEqual(['new']);
    expect(local.getItem('qn.recent')).toBe('["old"]');
    expect(s.get('qn.resume.a', null)).toBeNull();
    expect(local.getItem('qn.resume.a')).toBe('10');
    expect(local.getItem('qn.notes.b')).toBeNull();
    s.setPrivate(false);
    expect(session.getItem('qn.private')).toBeNull();
    expect(s.get('qn.recent', null)).toEqual(['old']);
    expect(s.get('qn.resume.a', null)).toBe(10);
    expect(s.get('qn.settings', null)).toEqual({ volume: 0.5 });
    expect(s.get('qn.notes.b', null)).toBeNull();
  });

  it('list() merges storage and overlay: tombstones drop, additions show, prefix filters', () => {
    const { s } = mk();
    s.set('qn.resume.a', 1);
    s.set('qn.resume.b', 2);
    s.set('qn.rs.a', 3);
    s.setPrivate(true);
    s.remove('qn.resume.a');
    s.set('qn.resume.c', 4);
    s.set('qn.resume.b', 5);
    expect(s.list('qn.resume.').sort()).toEqual(['qn.resume.b', 'qn.resume.c']);
    expect(s.list('qn.').sort()).toEqual(['qn.resume.b', 'qn.resume.c', 'qn.rs.a']);
    s.set('qn.resume.a', 9);
    expect(s.list('qn.resume.').sort()).toEqual(['qn.resume.a', 'qn.resume.b', 'qn.resume.c']);
    s.setPrivate(false);
    expect(s.list('qn.resume.').sort()).toEqual(['qn.resume.a', 'qn.resume.b']);
  });

  it('a reload stays private through session storage', () => {
    const { local, session, s } = mk();
    s.setPrivate(true);
    const again = new LocalStore(local, session);
    expect(again.sessionSaysPrivate()).toBe(true);
  });

  it('readList drops bad entries and keeps the last entries up to the cap', () => {
    const { local, s } = mk();
    local.setItem('qn.tips.seen', JSON.stringify(['a', 1, null, 'b', { x: 1 }, 'c']));
    expect(readList(s, 'qn.tips.seen', (v): v is string => typeof v === 'string', 2)).toEqual(['b', 'c']);
    local.setItem('qn.tips.seen', '{"0":"a"}');
    expect(readList(s, 'qn.tips.seen', (v): v is string => typeof v === 'string', 2)).toEqual([]);
  });
});
