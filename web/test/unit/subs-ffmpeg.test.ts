// Our parsers against ffmpeg's reading of the same files: each fixture goes
// through `ffmpeg -i x -f srt -`, and both cue lists must agree on times and text.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { parseSrtVtt, parseSubtitles, type SubtitleCue } from '../../src/app/subs/format';

const dir = mkdtempSync(join(tmpdir(), 'ovs-subs-'));
afterAll(() => rmSync(dir, { recursive: true, force: true }));

function viaFfmpeg(name: string, text: string): SubtitleCue[] {
  const p = join(dir, name);
  writeFileSync(p, text);
  const srt = execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-nostdin', '-i', p, '-f', 'srt', '-'], { encoding: 'utf8' });
  return parseSrtVtt(srt);
}

const plain = (cues: SubtitleCue[]) =>
  cues.map((c) => ({
    start: Math.round(c.start * 100) / 100,
    end: Math.round(c.end * 100) / 100,
    text: c.html
      .replace(/<br>/g, ' ')
      .replace(/<\/?[ibu]>/g, '')
      .replace(/\s+/g, ' ')
      .trim(),
  }));

const fixtures: [string, string][] = [
  [
    'a.srt',
    '1\n00:00:01,000 --> 00:00:02,500\nHello <i>there</i>\n\n2\n00:00:03,250 --> 00:00:04,000\nTwo\nlines\n\n3\n01:02:03,004 --> 01:02:05,000\nLate & great\n',
  ],
  [
    'a.vtt',
    'WEBVTT\n\nNOTE comment\n\nid1\n00:01.000 --> 00:02.000 align:start\nFirst <b>bold</b>\n\n00:00:03.500 --> 00:00:05.000\nSecond\n',
  ],
  [
    'a.ass',
    '[Script Info]\nScriptType: v4.00+\nPlayResY: 288\n\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, Bold, Italic, Alignment\nStyle: Default,Arial,20,&H00FFFFFF,0,0,2\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\nDialogue: 0,0:00:01.00,0:00:02.50,Default,,0,0,0,,Hello, world\nDialogue: 0,0:00:03.00,0:00:04.00,Default,,0,0,0,,{\\i1}Slanted{\\i0} and\\Nbroken\n',
  ],
  [
    'a.smi',
    '<SAMI><HEAD><STYLE>.KRCC {Name:Korean}</STYLE></HEAD><BODY>\n<SYNC Start=1000><P Class=KRCC>첫 줄\n<SYNC Start=2500><P Class=KRCC>&nbsp;\n<SYNC Start=3000><P Class=KRCC>둘째 줄<br>이어서\n<SYNC Start=4500><P Class=KRCC>&nbsp;\n</BODY></SAMI>\n',
  ],
  ['a.sub', '{1}{1}25\n{25}{50}One|Two\n{75}{100}Three\n'],
  ['a.lrc', '[ti:Song]\n[00:01.00]First line\n[00:03.50]Second line\n[00:06.00]Third line\n'],
];

describe('parsers agree with ffmpeg', () => {
  it.each(fixtures)('%s', (name, text) => {
    const ours = plain(parseSubtitles(text, name, 'ko'));
    const theirs = plain(viaFfmpeg(name, text));
    expect(ours.length).toBeGreaterThan(0);
    if (name.endsWith('.lrc')) {
      // ffmpeg leaves the last lyric line open-ended and does not write it; we give it 10 s.
      expect(ours.slice(0, -1)).toEqual(theirs);
      expect(ours.at(-1)).toEqual({ start: 6, end: 16, text: 'Third line' });
    } else {
      expect(ours).toEqual(theirs);
    }
  });
});
