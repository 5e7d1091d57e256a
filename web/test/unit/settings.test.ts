import { describe, expect, it } from 'vitest';
import { defaultSettings, loadSettings, normalizeSettings, numeric } from '../../src/app/core/settings';
import { LocalStore, MemoryStorage } from '../../src/app/core/store';

describe('settings normaliser', () => {
  it('keeps defaults for out-of-range values, takes numeric strings, drops unknown fields', () => {
    const s = normalizeSettings({ volume: 1.5, speed: '2', subColor: 'red', bogus: 1 });
    expect(s.volume).toBe(1);
    expect(s.speed).toBe(2);
    expect(s.subColor).toBe('#ffffff');
    expect('bogus' in s).toBe(false);
    expect(Object.keys(s).sort()).toEqual(Object.keys(defaultSettings()).sort());
  });

  it.each([
    ['speed', ' 0.25 ', 0.25],
    ['speed', '+4', 4],
    ['speed', '4.0000001', 1],
    ['speed', '2e0', 2],
    ['speed', '.5', 0.5],
    ['speed', '5.', 1],
    ['speed', '1.5x', 1],
    ['speed', '0x2', 1],
    ['speed', '', 1],
    ['speed', 'Infinity', 1],
    ['speed', true, 1],
    ['speed', [2], 1],
    ['subSize', '1' + '0'.repeat(38) + '0', 100],
    ['subSize', ' '.repeat(37) + '200', 200],
    ['subSize', ' '.repeat(38) + '200', 100],
    ['volume', 0, 0],
    ['volume', -0.01, 1],
    ['fxBalance', '-1', -1],
    ['fxVoice', 2, 2],
    ['fxVoice', 2.5, 0],
    ['rotate', 90, 90],
    ['rotate', '270', 270],
    ['rotate', 45, 0],
    ['audioDelay', 1000, 1000],
    ['audioDelay', 1001, 0],
  ])('%s = %j gives %j', (field, value, want) => {
    const s = normalizeSettings({ [field]: value }) as unknown as Record<string, unknown>;
    expect(s[field]).toBe(want);
  });

  it('booleans take only booleans', () => {
    const s = normalizeSettings({ resume: 'false', muted: 1, flip: true });
    expect(s.resume).toBe(true);
    expect(s.muted).toBe(false);
    expect(s.flip).toBe(true);
  });

  it('text fields: enumerations, forms and the length limit', () => {
    expect(normalizeSettings({ theme: 'light' }).theme).toBe('light');
    expect(normalizeSettings({ theme: 'neon' }).theme).toBe('system');
    expect(normalizeSettings({ subColor: '#A0b1C2' }).subColor).toBe('#A0b1C2');
    expect(normalizeSettings({ subColor: '#a0b1c' }).subColor).toBe('#ffffff');
    expect(normalizeSettings({ eqPreset: 'rock' }).eqPreset).toBe('rock');
    expect(normalizeSettings({ eqPreset: 'Rock' }).eqPreset).toBe('flat');
    expect(normalizeSettings({ eqPreset: 'a' }).eqPreset).toBe('flat');
    expect(normalizeSettings({ eqPreset: 'a'.repeat(17) }).eqPreset).toBe('flat');
    expect(normalizeSettings({ subEncoding: 'shift_jis' }).subEncoding).toBe('shift_jis');
    expect(normalizeSettings({ subEncoding: 'x'.repeat(100) }).subEncoding).toBe('auto');
    expect(normalizeSettings({ maxRes: '2160' }).maxRes).toBe('2160');
    expect(normalizeSettings({ maxRes: 2160 }).maxRes).toBe('auto');
  });

  it('equaliser needs ten numeric entries within ±12', () => {
    const ten = [1, -2, 3, '4', 5, 6, 7, 8, 9, -12];
    expect(normalizeSettings({ eq: ten }).eq).toEqual([1, -2, 3, 4, 5, 6, 7, 8, 9, -12]);
    expect(normalizeSettings({ eq: [...ten.slice(0, 9), 12.5] }).eq).toEqual(Array(10).fill(0));
    expect(normalizeSettings({ eq: ten.slice(0, 9) }).eq).toEqual(Array(10).fill(0));
    expect(normalizeSettings({ eq: [...ten.slice(0, 9), 'x'] }).eq).toEqual(Array(10).fill(0));
    expect(normalizeSettings({ eq: { length: 10 } }).eq).toEqual(Array(10).fill(0));
  });

  it.each([null, 'x', 42, [], [1, 2], { __proto__: { volume: 0 } }])('hostile record %j gives defaults', (v) => {
    expect(normalizeSettings(v)).toEqual(defaultSettings());
  });

  it('loading: corrupt JSON and wrong types give defaults', () => {
    const m = new MemoryStorage();
    const st = new LocalStore(m, new MemoryStorage());
    m.setItem('qn.settings', '{not json');
    expect(loadSettings(st)).toEqual(defaultSettings());
    m.setItem('qn.settings', '"text"');
    expect(loadSettings(st)).toEqual(defaultSettings());
    m.setItem('qn.settings', JSON.stringify({ volume: 0.5, speed: 8 }));
    expect(loadSettings(st).volume).toBe(0.5);
    expect(loadSettings(st).speed).toBe(1);
  });

  it('numeric() accepts numbers and short numeric strings only', () => {
    expect(numeric(NaN)).toBeNull();
    expect(numeric('1e400')).toBeNull();
    expect(numeric(' -3 ')).toBe(-3);
    expect(numeric('1'.repeat(41))).toBeNull();
  });
});
