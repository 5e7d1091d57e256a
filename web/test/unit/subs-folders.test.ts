// Remembered subtitle folders: the search over folder-like objects (entries,
// files, permissions) and the store of their handles.
import { describe, expect, it } from 'vitest';
import { folderKey, readSubdirs, searchFolder, searchRemembered, type DirLike, type HandleStore } from '../../src/app/subs/folders';

function dir(name: string, files: Record<string, string | number>, perm: PermissionState = 'granted'): DirLike {
  return {
    name,
    async *entries() {
      yield ['sub', { kind: 'directory' }];
      for (const [n, v] of Object.entries(files)) {
        const bytes = typeof v === 'string' ? new TextEncoder().encode(v) : new Uint8Array(v);
        yield [n, { kind: 'file', getFile: async () => ({ size: bytes.length, arrayBuffer: async () => bytes.buffer }) }];
      }
    },
    queryPermission: async () => perm,
    requestPermission: async () => 'granted',
  };
}
const srt = (text: string) => `1\n00:00:01,000 --> 00:00:02,000\n${text}\n`;
const text = (b: Uint8Array) => new TextDecoder().decode(b);

describe('subtitle folders', () => {
  it('finds the best subtitle beside the video, by exact name and size', async () => {
    const d = dir('Show', {
      'Show.S01E02.mkv': 10,
      'Show.S01E03.mkv': 10,
      'Show.S01E02.en.srt': srt('en'),
      'Show.S01E02.ko.srt': srt('ko'),
      'Show.S01E03.srt': srt('3'),
    });
    const r = await searchFolder(d, 'Show.S01E02.mkv', 10, 'ko');
    expect(r.kind === 'found' && [r.name, text(r.bytes)]).toEqual(['Show.S01E02.ko.srt', srt('ko')]);
    expect(await searchFolder(d, 'Show.S01E02.mkv', 11, 'ko')).toEqual({ kind: 'no-video' });
    expect(await searchFolder(d, 'Other.mkv', 0, 'ko')).toEqual({ kind: 'no-video' });
    expect(await searchFolder(dir('x', { 'A.mkv': 1, 'B.mkv': 1, 'notes.txt': 'n' }), 'A.mkv', 0, 'ko')).toEqual({ kind: 'no-subtitle' });
    // One video and one unrelated subtitle still go together; a lone .txt does not.
    const lone = await searchFolder(dir('x', { 'A.mkv': 1, 'whatever.srt': srt('w') }), 'A.mkv', 0, 'en');
    expect(lone.kind === 'found' && lone.name).toBe('whatever.srt');
    expect(await searchFolder(dir('x', { 'A.mkv': 1, 'A.txt': srt('t') }), 'A.mkv', 0, 'en')).toEqual({ kind: 'no-subtitle' });
  });

  it('tries remembered folders newest first, drops gone handles, keeps those needing permission', async () => {
    const handles = new Map<string, unknown>([
      ['dir:old:1', dir('old', { 'A.mkv': 1, 'A.srt': srt('old') })],
      ['dir:locked:2', dir('locked', { 'A.mkv': 1, 'A.srt': srt('locked') }, 'prompt')],
      ['dir:new:3', dir('new', { 'B.mkv': 1, 'B.srt': srt('new') })],
    ]);
    const hs: HandleStore = {
      get: async (k) => handles.get(k),
      put: async (k, v) => void handles.set(k, v),
      delete: async (k) => void handles.delete(k),
    };
    const r = await searchRemembered(['dir:gone:0', 'dir:old:1', 'dir:locked:2', 'dir:new:3'], hs, 'A.mkv', 0, 'en');
    expect(r.found && [r.found.name, text(r.found.bytes)]).toEqual(['A.srt', srt('old')]);
    expect(r.needsPermission?.name).toBe('locked');
    expect(r.keys).toEqual(['dir:old:1', 'dir:locked:2', 'dir:new:3']);
    const none = await searchRemembered(['dir:locked:2'], hs, 'A.mkv', 0, 'en');
    expect([none.found, none.needsPermission?.name]).toEqual([null, 'locked']);
  });

  it('stored keys are read defensively and keys carry the name and time', () => {
    expect(readSubdirs('nope')).toEqual([]);
    expect(readSubdirs([1, 'a', null, 'b'])).toEqual(['a', 'b']);
    expect(readSubdirs(Array.from({ length: 20 }, (_, i) => `k${i}`))).toHaveLength(12);
    expect(folderKey('Films', 36 ** 3)).toBe('dir:Films:1000');
  });
});
