// The "Skip intro" and "Next episode" pills, the up-next toast, and intro
// learning from the user's seeks: checked at most once a second while playing.
import { S, video } from '../core/app';
import { callHook } from '../core/hooks';
import { store } from '../core/store';
import { t } from '../i18n/i18n';
import type { PlayItem } from '../play/item';
import { currentItem, goNext, playAt, playlist } from '../play/playlist';
import { osd } from '../ui/osd';
import { toast } from '../ui/toast';
import { inOutroZone, introJumpCounts, introRange, learnIntroEnd, seriesKey, type Chapter } from './memory';
import { LK, excluded, introMemory, outroMemory } from './state';

interface ItemMarks {
  id: string;
  introUsed: boolean;
  nextDismissed: boolean;
  upNextShown: boolean;
  /** The last skip-intro jump, for correction learning. */
  lastSkip: { end: number; at: number } | null;
}

let marks: ItemMarks | null = null;
let lastCheck = 0;
let lastPos = 0;
/** Seeks the page makes itself (resume, loop, pills) do not teach anything. */
let ownSeekUntil = 0;
let burst: { origin: number; target: number; id: string; timer: ReturnType<typeof setTimeout> } | null = null;

function chaptersOf(it: PlayItem): Chapter[] {
  const d = (it.dprobe ?? {}) as { chapters?: unknown };
  if (!Array.isArray(d.chapters)) return [];
  return d.chapters
    .map((c) => c as { start?: unknown; title?: unknown })
    .filter((c) => typeof c.start === 'number')
    .map((c) => ({ start: c.start as number, title: typeof c.title === 'string' ? c.title : '' }));
}

function hasSeriesContext(it: PlayItem): boolean {
  return playlist.items.length > 1 || seriesKey(it.name) !== null;
}

function pill(id: string, label: string, run: () => void): HTMLButtonElement {
  let b = document.getElementById(id) as HTMLButtonElement | null;
  if (!b) {
    b = document.createElement('button');
    b.type = 'button';
    b.id = id;
    b.className = 'pill';
    b.hidden = true;
    b.addEventListener('click', () => b!.dataset.run && run());
    document.getElementById('stage')?.appendChild(b);
  }
  b.textContent = `${label} ⏭`;
  b.dataset.run = '1';
  return b;
}

export function ownSeek(): void {
  ownSeekUntil = Date.now() + 1500;
}

export function resetPills(it: PlayItem | null): void {
  marks = it ? { id: it.id, introUsed: false, nextDismissed: false, upNextShown: false, lastSkip: null } : null;
  for (const id of ['skipPill', 'nextPill']) {
    const b = document.getElementById(id);
    if (b) b.hidden = true;
  }
}

/** Called on every time update; does its work at most once a second. */
export function checkPills(pos: number, dur: number): void {
  const it = currentItem();
  const v = video();
  if (!it || !v || !marks || marks.id !== it.id) return;
  lastPos = pos;
  const now = Date.now();
  if (now - lastCheck < 1000) return;
  lastCheck = now;
  const isVideo = v.videoWidth > 0;
  const series = seriesKey(it.name);
  const s = S();
  // Skip intro.
  const range = isVideo ? introRange(chaptersOf(it), series ? introMemory()[series] : null, s.skipSec, dur) : null;
  const skip = pill('skipPill', t('skip.pill'), () => {
    if (!range || !marks) return;
    marks.introUsed = true;
    marks.lastSkip = { end: range.end, at: Date.now() };
    ownSeek();
    callHook('seekTo', range.end);
    osd(t('skip.pill'));
    skip.hidden = true;
  });
  const rangeOk = !!range && (range.from === 'chapter' || (playlist.items.length > 1 && playlist.index > 0));
  skip.hidden = !(
    range &&
    rangeOk &&
    !marks.introUsed &&
    dur > range.end * (range.from === 'default' ? 3 : 1.5) &&
    pos > range.start + 1.5 &&
    pos < Math.min(range.end - 3, 300)
  );
  // Next episode.
  const nextIdx = playlist.index + 1 < playlist.items.length ? playlist.index + 1 : -1;
  const inIntro = !!range && pos >= range.start && pos < range.end;
  const next = pill('nextPill', t('mt.nextPill'), () => {
    if (marks) marks.nextDismissed = true;
    next.hidden = true;
    goNext(1, true);
  });
  next.hidden = !(
    isVideo &&
    series &&
    !marks.nextDismissed &&
    !s.shuffle &&
    nextIdx >= 0 &&
    !inIntro &&
    inOutroZone(outroMemory()[series], pos, dur)
  );
  // Up next.
  const left = dur - pos;
  if (s.autoNext && !s.shuffle && s.repeat !== 'one' && dur > 120 && left > 1 && left <= 12 && !marks.upNextShown && nextIdx >= 0) {
    marks.upNextShown = true;
    const target = playlist.items[nextIdx]!;
    const from = it;
    toast(t('upnext.soon', { name: target.label || target.name }), t('upnext.now'), () => {
      if (currentItem() === from) {
        const i = playlist.items.indexOf(target);
        if (i >= 0) playAt(i);
      }
    });
  }
}

/** Shift+S: to the end of a chapter or learned intro when inside it, else the default skip forward. */
export function skipIntroKey(pos: number, dur: number): void {
  const it = currentItem();
  if (!it) return;
  const series = seriesKey(it.name);
  const range = introRange(chaptersOf(it), series ? introMemory()[series] : null, 0, dur);
  ownSeek();
  if (range && pos >= range.start && pos < range.end - 2) {
    if (marks) {
      marks.introUsed = true;
      marks.lastSkip = { end: range.end, at: Date.now() };
    }
    callHook('seekTo', range.end);
    osd(t('skip.pill'));
    return;
  }
  const n = S().skipSec;
  callHook('seekTo', Math.min(pos + n, dur > 0 ? dur - 0.5 : pos + n));
  osd(t('tool.skip', { n }));
}

/** A jump by the user (progress bar, relative seek, swipe) from `origin` to `target`: bursts teach the intro's end. */
export function onUserSeek(target: number, origin = lastPos): void {
  const it = currentItem();
  const v = video();
  if (!it || !v || Date.now() < ownSeekUntil || excluded(it) || !v.videoWidth || !hasSeriesContext(it)) return;
  if (chaptersOf(it).length && introRange(chaptersOf(it), null, 0, 0)?.from === 'chapter') return;
  if (callHook('mayControl') === false) return;
  if (burst && burst.id === it.id) {
    clearTimeout(burst.timer);
    burst.target = target;
  } else {
    if (burst) clearTimeout(burst.timer);
    burst = { origin, target, id: it.id, timer: 0 as unknown as ReturnType<typeof setTimeout> };
  }
  const b = burst;
  b.timer = setTimeout(() => {
    burst = null;
    if (currentItem()?.id !== b.id || !marks) return;
    if (!introJumpCounts(b.origin, b.target, marks.lastSkip, Date.now())) return;
    const series = seriesKey(it.name) ?? (playlist.items.length > 1 ? `list:${playlist.items[0]!.name.toLowerCase()}` : null);
    if (!series) return;
    const all = introMemory();
    all[series] = learnIntroEnd(all[series] ?? null, b.target, Date.now());
    store().set(LK.intro, all);
  }, 2500);
}
