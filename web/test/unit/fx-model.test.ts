// The arithmetic behind the sound and picture features: presets, impulse
// responses, the ducking curve, the chain rules, filter steps and their
// colour maths, picture geometry and the upscaler's size.
import { describe, expect, it } from 'vitest';
import {
  EQ_PRESETS,
  audioChainAllowed,
  effectsNeeded,
  impulseResponse,
  outputChannels,
  presetOf,
  reverbSeed,
  speakerPosition,
  startPreset,
  voiceDuckGain,
  type SoundSettings,
} from '../../src/app/fx/audio-model';
import {
  applyColour,
  catmullRom,
  colourSteps,
  filterCss,
  filterSteps,
  fixedRatio,
  nextRotation,
  objectFit,
  pictureTransform,
  ratioBox,
  upscaleSize,
  worthUpscaling,
  type PictureSettings,
} from '../../src/app/fx/picture-model';
import { barGeometry } from '../../src/app/fx/visualiser';

const quiet: SoundSettings = {
  boost: 1,
  audioDelay: 0,
  mono: false,
  night: false,
  eqOn: false,
  eq: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0],
  fxVoice: 0,
  fxSpatial: 'off',
  fxReverb: 'off',
  fxNormalize: false,
  fxEcho: false,
  fxKaraoke: false,
  fx8d: false,
  fxWiden: false,
  fxBalance: 0,
  skipSilence: false,
};

describe('sound tables and rules', () => {
  it('presets: a stored unknown preset starts flat; hand-set bands that match a preset take its name', () => {
    expect(startPreset('rock')).toBe('rock');
    expect(startPreset('custom')).toBe('custom');
    expect(startPreset('disco')).toBe('flat');
    expect(presetOf([...EQ_PRESETS.movie!])).toBe('movie');
    expect(presetOf([6, 5, 4, 2, 0, 0, 0, 0, 0, 1])).toBe('custom');
  });

  it('impulse response: seeded xorshift32 noise, left and right drawn in turn, decaying envelope', () => {
    const [l, r] = impulseResponse(10, 1, 2, 0);
    expect(l.length).toBe(10);
    // Seed 0 counts as 1: the first values of xorshift32(1) are 270369, 67634689, 2647435461.
    const v = (x: number) => (x / 2 ** 32) * 2 - 1;
    expect(l[0]).toBeCloseTo(v(270369), 6);
    expect(r[0]).toBeCloseTo(v(67634689), 6);
    expect(l[1]).toBeCloseTo(v(2647435461) * 0.81, 6);
    expect(impulseResponse(48000, 0, 3, 5)[0].length).toBe(1);
    const a = impulseResponse(48000, 0.6, 3, reverbSeed('room'));
    const b = impulseResponse(48000, 0.6, 3, reverbSeed('room'));
    expect(a[1]).toEqual(b[1]);
    expect(reverbSeed('hall')).toBe(4 * 7919);
    expect(Math.max(...a[0].slice(-100).map(Math.abs))).toBeLessThan(1e-6);
  });

  it.each([
    // v, b, level, gain
    [0.1, 0.1, 0, 1],
    [0.003, 0, 3, 1],
    [0.1, 0.3, 2, 1], // r = 0.25 < 0.35
    [0.1, 0, 1, 0.6], // r = 1: full depth
    [0.1, 0, 2, 0.42],
    [0.1, 0, 3, 0.28],
    [0.1, 0.1, 3, 0.568], // r = 0.5, k = 0.6
    [0.1, -5, 3, 0.28], // negative background counts as 0
    [0.1, 0, 7, 0.28], // level clamped to 3
    [0.1, 0, 1.4, 0.6], // level rounded
  ])('voiceDuckGain(%s, %s, %s) = %s', (v, b, level, g) => {
    expect(voiceDuckGain(v, b, level)).toBeCloseTo(g, 3);
  });

  it('speaker positions are (sin, 0, -cos), six decimals', () => {
    expect(speakerPosition(0)).toEqual([0, 0, -1]);
    expect(speakerPosition(-30)).toEqual([-0.5, 0, -0.866025]);
    expect(speakerPosition(110)).toEqual([0.939693, 0, 0.34202]);
  });

  it('the chain is needed for any effect, an audio-only item, or balance beyond 0.01', () => {
    expect(effectsNeeded(quiet, false)).toBe(false);
    expect(effectsNeeded(quiet, true)).toBe(true);
    expect(effectsNeeded({ ...quiet, fxBalance: 0.01 }, false)).toBe(false);
    for (const p of [
      { boost: 1.1 },
      { audioDelay: 10 },
      { mono: true },
      { eqOn: true },
      { night: true },
      { fxReverb: 'hall' },
      { fxSpatial: 'dialog' },
      { fxVoice: 1 },
      { fxNormalize: true },
      { skipSilence: true },
      { fxEcho: true },
      { fxKaraoke: true },
      { fx8d: true },
      { fxWiden: true },
      { fxBalance: -0.2 },
    ] as Partial<SoundSettings>[]) {
      expect(effectsNeeded({ ...quiet, ...p }, false), JSON.stringify(p)).toBe(true);
    }
  });

  it.each([
    [{ kind: 'path' }, null, true],
    [{ kind: 'file' }, null, true],
    [{ kind: 'url', url: 'ovs://localhost/app/x.mp4' }, null, true],
    [{ kind: 'url', url: 'https://example.com/a.mp4' }, 'anonymous', false],
    [{ kind: 'url', url: 'http://127.0.0.1:8000/a.mp4' }, 'anonymous', true],
    [{ kind: 'url', url: 'http://127.0.0.1:8000/a.mp4' }, null, false],
    [{ kind: 'url', url: 'http://192.168.1.4/a.mp4' }, 'anonymous', true],
    [{ kind: 'url', url: 'http://172.32.0.1/a.mp4' }, 'anonymous', false],
    [{ kind: 'url', url: 'http://172.20.0.1/a.mp4' }, 'anonymous', true],
    [{ kind: 'url', url: 'http://nas.local/a.mp4' }, 'anonymous', true],
    [{ kind: 'url', url: 'http://[::1]:9/a.mp4' }, 'anonymous', true],
    [{ kind: 'url', url: 'http://169.254.3.3/a.mp4' }, 'anonymous', true],
    [{ kind: 'url', url: 'http://11.0.0.1/a.mp4' }, 'anonymous', false],
  ] as const)('audioChainAllowed(%j, %s) = %s', (item, co, ok) => {
    expect(audioChainAllowed(item, 'ovs://localhost', co)).toBe(ok);
  });

  it('output channels follow the device unless a stereo effect is on', () => {
    expect(outputChannels(8, quiet)).toBe(6);
    expect(outputChannels(4, quiet)).toBe(4);
    expect(outputChannels(2, quiet)).toBe(2);
    expect(outputChannels(6, { ...quiet, fxVoice: 1 })).toBe(2);
    expect(outputChannels(6, { ...quiet, fxSpatial: 'virtual' })).toBe(2);
    expect(outputChannels(6, { ...quiet, mono: true })).toBe(2);
  });
});

const plain: PictureSettings = {
  brightness: 100,
  contrast: 100,
  saturation: 100,
  tone: 'none',
  vSharpen: false,
  vBlur: 0,
  vHue: 0,
  vInvert: false,
  vNightVision: false,
};

describe('picture', () => {
  it('filter text: base, tone, then the effects in their order', () => {
    expect(filterCss(filterSteps({ ...plain, brightness: 120, tone: 'warm' }))).toBe(
      'brightness(120%) contrast(100%) saturate(100%) sepia(18%) saturate(115%) hue-rotate(-8deg)',
    );
    expect(filterCss(filterSteps({ ...plain, vSharpen: true, vBlur: 25, vHue: 44.6, vInvert: true, vNightVision: true }))).toBe(
      'brightness(100%) contrast(100%) saturate(100%) url(#ovsSharpen) blur(20px) hue-rotate(45deg) invert(1) ' +
        'grayscale(100%) sepia(100%) hue-rotate(60deg) saturate(300%) brightness(115%) contrast(120%)',
    );
    expect(filterCss(filterSteps({ ...plain, vHue: 0.4 }))).not.toContain('hue');
  });

  it.each([
    // settings, input colour, expected (0..1)
    [{ brightness: 150 }, [0.4, 0.2, 0.1], [0.6, 0.3, 0.15]],
    [{ contrast: 200 }, [0.4, 0.5, 0.9], [0.3, 0.5, 1]],
    [{ saturation: 0 }, [1, 0, 0], [0.213, 0.213, 0.213]],
    [{ tone: 'bw' }, [0, 1, 0], [0.7367, 0.7367, 0.7367]],
    [{ vInvert: true }, [0.2, 0.6, 1], [0.8, 0.4, 0]],
    [{ tone: 'sepia' }, [0.5, 0.5, 0.5], [0.6316, 0.5761, 0.4764]],
  ] as const)('colour maths %j on %j', (s, rgb, want) => {
    const got = applyColour(rgb as unknown as [number, number, number], colourSteps(filterSteps({ ...plain, ...s } as PictureSettings)));
    got.forEach((x, i) => expect(x).toBeCloseTo(want[i]!, 3));
  });

  it('hue-rotate by 360° is the identity; blur and sharpen are not colour steps', () => {
    const steps = colourSteps(filterSteps({ ...plain, vHue: 360, vBlur: 4, vSharpen: true }));
    expect(steps.length).toBe(4);
    applyColour([0.3, 0.6, 0.2], steps).forEach((x, i) => expect(x).toBeCloseTo([0.3, 0.6, 0.2][i]!, 5));
  });

  it('aspect: fit contains, fill covers, the rest fill; fixed ratios give the largest box inside the stage', () => {
    expect([objectFit('fit'), objectFit('fill'), objectFit('stretch'), objectFit('4x3')]).toEqual(['contain', 'cover', 'fill', 'fill']);
    expect(fixedRatio('21x9', false)).toEqual([21, 9]);
    expect(fixedRatio('21x9', true)).toBeNull();
    expect(fixedRatio('fit', false)).toBeNull();
    expect(ratioBox(1000, 500, [4, 3])).toEqual({ width: 667, height: 500 });
    expect(ratioBox(1000, 1000, [16, 9])).toEqual({ width: 1000, height: 563 });
  });

  it('transform: a quarter turn shrinks by the stage ratio; mirror negates x', () => {
    expect(pictureTransform(0, 100, false, 1600, 900)).toBe('rotate(0deg) scale(1, 1)');
    expect(pictureTransform(90, 100, false, 1600, 900)).toBe('rotate(90deg) scale(0.5625, 0.5625)');
    expect(pictureTransform(270, 200, true, 900, 1600)).toBe('rotate(270deg) scale(-1.125, 1.125)');
    expect(pictureTransform(180, 50, true, 1600, 900)).toBe('rotate(180deg) scale(-0.5, 0.5)');
    expect([0, 90, 180, 270].map(nextRotation)).toEqual([90, 180, 270, 0]);
  });

  it.each([
    [640, 480, 1920, 1440, 1, 1920, 1440],
    [1920, 1080, 1920, 1080, 2, 3840, 2160],
    [1920, 1080, 3840, 2160, 2, 3840, 2160], // wants 4, capped to 2
    [3840, 2160, 640, 360, 1, 3840, 2160], // never smaller than the video
    [7680, 4320, 1920, 1080, 1, 7680, 4320], // over the cap but s stays 1
  ])('upscaleSize(%s x %s in %s x %s at %s) = %s x %s', (vw, vh, ew, eh, r, w, h) => {
    const s = upscaleSize(vw, vh, ew, eh, r);
    expect([s.width, s.height]).toEqual([w, h]);
  });

  it('upscaling is worth it from 1.25 times; Catmull-Rom weights sum to 1', () => {
    expect(worthUpscaling(1280, 720, 1600, 900, 1)).toBe(true);
    expect(worthUpscaling(1280, 720, 1590, 900, 1)).toBe(false);
    expect(worthUpscaling(0, 0, 1600, 900, 1)).toBe(false);
    for (const f of [0, 0.25, 0.5, 0.9]) expect(catmullRom(f).reduce((a, b) => a + b)).toBeCloseTo(1, 9);
    catmullRom(0).forEach((w, i) => expect(w).toBeCloseTo([0, 1, 0, 0][i]!, 12));
  });

  it('visualiser bars: bin, height with a 2 px floor, place and opacity', () => {
    const bytes = new Uint8Array(128).map((_, i) => i * 2);
    expect(barGeometry(0, bytes, 640, 200)).toEqual({ x: 2, w: 6, h: 2, alpha: 0.35 });
    const b = barGeometry(32, bytes, 640, 200);
    // bin floor(32 * 128 / 64 / 1.4) = 45 -> 90 / 255
    expect(b.x).toBe(322);
    expect(b.h).toBeCloseTo((90 / 255) * 200 * 0.55, 6);
    expect(b.alpha).toBeCloseTo(0.35 + 0.65 * (90 / 255), 6);
  });
});
