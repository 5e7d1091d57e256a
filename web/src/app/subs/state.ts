// The subtitle state of the player and the pure steps over it: the overlay
// markup, the delay arithmetic, the pause-at-line-end watch and the search
// in the loaded lines. No page access.
import { activeCues } from './cues';
import type { SubtitleCue } from './parse';
import { cueText } from './sanitize';

export interface EmbeddedTrack {
  index: number;
  codec: string;
  lang: string;
  title: string;
}

export interface SubsState {
  itemId: string | null;
  primary: SubtitleCue[];
  secondary: SubtitleCue[];
  /** Name of the primary list (file name or track label). */
  primaryName: string;
  shown: boolean;
  delay: number;
  target: 1 | 2;
  embedded: EmbeddedTrack[];
  embeddedChoice: { index: number; auto: boolean } | null;
  source: { name: string; bytes: Uint8Array; itemId: string } | null;
  /** Largest end among the lines last seen active (pause at line end). */
  pauseEnd: number | null;
}

export function freshState(itemId: string | null = null): SubsState {
  return {
    itemId,
    primary: [],
    secondary: [],
    primaryName: '',
    shown: true,
    delay: 0,
    target: 1,
    embedded: [],
    embeddedChoice: null,
    source: null,
    pauseEnd: null,
  };
}

/** The delay after a change by `d`, kept at 0.1 s resolution. */
export function nextDelay(delay: number, d: number): number {
  return Math.round((delay + d) * 10) / 10;
}

/** Subtitle size after a step of ±10 percent, within 50-250. */
export function nextSize(size: number, step: number): number {
  return Math.min(250, Math.max(50, size + step));
}

/** Picture-based subtitle codecs (not shown as text tracks). */
export function isBitmapCodec(codec: string): boolean {
  return /pgs|dvd|hdmv|dvb/i.test(codec);
}

export interface OverlayMarkup {
  bottom: string;
  top: string;
  /** The plain text of the drawn lines (watch-together rooms), line breaks kept. */
  plain: string;
  /** The primary lines active now. */
  active: SubtitleCue[];
}

const line = (c: SubtitleCue, cls?: string): string => `<span${cls ? ` class="${cls}"` : ''} dir="auto">${c.html}</span>`;

/** The overlay markup at media time `position` (before the delay is taken off). */
export function overlayMarkup(s: SubsState, position: number): OverlayMarkup {
  const t = position - s.delay;
  if (!s.shown) return { bottom: '', top: '', plain: '', active: [] };
  const second = activeCues(s.secondary, t);
  const active = activeCues(s.primary, t);
  const bottomLines = active.filter((c) => !c.top);
  const topLines = active.filter((c) => c.top);
  const groups = [second.map((c) => line(c, 's2')).join('<br>'), bottomLines.map((c) => line(c)).join('<br>')].filter(Boolean);
  const plain = [...second, ...topLines, ...bottomLines].map((c) => cueText(c.html)).join('\n');
  return { bottom: groups.join('<br>'), top: topLines.map((c) => line(c)).join('<br>'), plain, active };
}

/**
 * The pause-at-line-end watch: remembers the largest end of the active lines;
 * answers true (pause now) once, when no line is active and t lies within
 * [end - 0.05, end + 1.5).
 */
export function pauseAtLineEnd(s: SubsState, t: number, active: readonly SubtitleCue[]): boolean {
  if (active.length) {
    s.pauseEnd = Math.max(...active.map((c) => c.end));
    return false;
  }
  const end = s.pauseEnd;
  if (end !== null && t >= end - 0.05 && t < end + 1.5) {
    s.pauseEnd = null;
    return true;
  }
  return false;
}

export interface CueHit {
  start: number;
  text: string;
}

/** Lines of both lists containing the query (any case), by start, at most `max`. */
export function searchCues(primary: readonly SubtitleCue[], secondary: readonly SubtitleCue[], query: string, max = 200): CueHit[] {
  const q = query.trim().toLowerCase();
  if (!q) return [];
  const hits: CueHit[] = [];
  for (const c of [...primary, ...secondary]) {
    const text = cueText(c.html).replace(/\n/g, ' ');
    if (text.toLowerCase().includes(q)) hits.push({ start: c.start, text });
  }
  return hits.sort((a, b) => a.start - b.start).slice(0, max);
}

/** Time as m:ss below an hour, h:mm:ss from an hour. */
export function clockText(sec: number): string {
  const s = Math.max(0, Math.floor(sec));
  const h = Math.floor(s / 3600);
  const m = Math.floor(s / 60) % 60;
  const r = String(s % 60).padStart(2, '0');
  return h ? `${h}:${String(m).padStart(2, '0')}:${r}` : `${m}:${r}`;
}

/** The save name: the media name without its 2-5 character extension, then ".sync.srt". */
export function syncSrtName(mediaName: string): string {
  const stem = mediaName.replace(/\.[A-Za-z0-9]{2,5}$/, '');
  return `${stem || 'subtitles'}.sync.srt`;
}

/** What a report of the in-page engine's reading does to the subtitles. */
export type ReportStep = { kind: 'choose'; index: number } | { kind: 'replace'; index: number } | { kind: 'keep' };

/**
 * The rules of a report: with no primary list (and no secondary load waiting)
 * the first track is chosen; an automatically chosen track gives way to a
 * lower-numbered one that appeared; a shown track is replaced when its new
 * text holds more lines.
 */
export function reportStep(
  s: Pick<SubsState, 'primary' | 'target' | 'embeddedChoice'>,
  tracks: readonly { index: number }[],
  linesOf: (index: number) => number,
): ReportStep {
  const first = tracks.reduce<number | null>((m, tr) => (m === null || tr.index < m ? tr.index : m), null);
  const choice = s.embeddedChoice;
  if (first === null) return { kind: 'keep' };
  if (!s.primary.length && s.target !== 2) return { kind: 'choose', index: first };
  if (choice?.auto && first < choice.index) return { kind: 'choose', index: first };
  if (choice && tracks.some((tr) => tr.index === choice.index) && linesOf(choice.index) > s.primary.length)
    return { kind: 'replace', index: choice.index };
  return { kind: 'keep' };
}
