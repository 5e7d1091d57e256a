// Embedded text subtitles read by the in-page decoder: its own engine
// instance reads the file's text streams (a large file around the playback
// position first) and writes each as SubRip or ASS text.

import { newInstance, type LibAVInstance, type LibAVPacket } from './loader';
import { LARGE_FILE, WindowPlan } from './plan';
import { time64 } from './webcodecs';

export const TEXT_CODECS = ['subrip', 'srt', 'ass', 'ssa', 'mov_text', 'webvtt', 'text'];
const NO_DURATION = 4;
const MIN_SHOWN = 0.3;
const REPORT_GAP_MS = 1500;
const CHECK_MS = 500;
const HEADER_MAX = 1 << 20;

export interface TextLine {
  start: number;
  end: number;
  /** The line had no duration of its own. */
  open: boolean;
  text: string;
}

export interface ExtractedTrack {
  /** 1-based among the kept streams. */
  index: number;
  codec: string;
  /** SubRip text, or an ASS document when `ass`. */
  text: string;
  ass: boolean;
  /** The container's stream index. */
  stream: number;
}

const dec = new TextDecoder('utf-8');

const pad = (n: number, w = 2): string => String(n).padStart(w, '0');

function srtTime(t: number): string {
  const ms = Math.max(0, Math.round(t * 1000));
  return `${pad(Math.floor(ms / 3600000))}:${pad(Math.floor(ms / 60000) % 60)}:${pad(Math.floor(ms / 1000) % 60)},${pad(ms % 1000, 3)}`;
}

function assTime(t: number): string {
  const cs = Math.max(0, Math.round(t * 100));
  return `${Math.floor(cs / 360000)}:${pad(Math.floor(cs / 6000) % 60)}:${pad(Math.floor(cs / 100) % 60)}.${pad(cs % 100)}`;
}

/** The text of a packet: ASS event line, mov_text counted string, or plain UTF-8 (trailing NULs removed). */
export function packetText(codec: string, data: Uint8Array): string {
  if (codec === 'mov_text') {
    if (data.length < 2) return '';
    const n = (data[0]! << 8) | data[1]!;
    return dec.decode(data.subarray(2, Math.min(data.length, 2 + n)));
  }
  let end = data.length;
  while (end > 0 && data[end - 1] === 0) end--;
  const s = dec.decode(data.subarray(0, end));
  return codec === 'ass' || codec === 'ssa' ? s.trim() : s;
}

/** SubRip text: lines by start, numbered from 1; a line without a duration ends at the next start when earlier (never under 0.3 s). */
export function writeSrt(lines: TextLine[]): string {
  const sorted = [...lines].sort((a, b) => a.start - b.start);
  return sorted
    .map((l, i) => {
      let end = l.end;
      const next = sorted[i + 1];
      if (l.open && next && next.start < end) end = Math.max(next.start, l.start + MIN_SHOWN);
      return `${i + 1}\n${srtTime(l.start)} --> ${srtTime(end)}\n${l.text}\n`;
    })
    .join('\n');
}

/** The "PlayResY:" value of an ASS header, or null. */
export function playResY(header: string): number | null {
  const m = /^\s*PlayResY:\s*(\d+)/im.exec(header);
  return m ? Number(m[1]) : null;
}

/**
 * An ASS document: the stored header up to "[Events]" when it has a
 * "[Script Info]" section (else a minimal one with PlayResY when known), the
 * events' format line and one Dialogue line per event of more than eight fields.
 */
export function writeAss(header: string, lines: TextLine[]): string {
  let h = header.replace(/^\uFEFF/, '').replace(/\r\n?/g, '\n');
  const ev = h.indexOf('[Events]');
  if (ev >= 0) h = h.slice(0, ev);
  let head: string;
  if (/\[Script Info\]/i.test(h)) head = h.replace(/\n*$/, '\n\n');
  else {
    const y = playResY(header);
    head = '[Script Info]\n' + (y !== null ? `PlayResY: ${y}\n` : '') + '\n';
  }
  const out = [head + '[Events]', 'Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text'];
  for (const l of [...lines].sort((a, b) => a.start - b.start)) {
    const f = l.text.split(',');
    if (f.length <= 8) continue;
    const rest = f.slice(2).join(',').replace(/\r?\n/g, '\\N');
    out.push(`Dialogue: ${f[1]},${assTime(l.start)},${assTime(l.end)},${rest}`);
  }
  return out.join('\n') + '\n';
}

interface Kept {
  index: number;
  stream: number;
  codec: string;
  header: string;
  tb: [number, number];
  lines: TextLine[];
  seen: Set<string>;
}

export interface ExtractOptions {
  /** Called every 500 ms; reading stops when it answers false. */
  wanted(): boolean;
  /** Partial results, at most every 1.5 s and only with new lines. */
  progress?(tracks: ExtractedTrack[]): void;
  /** The playback position in seconds. */
  position?(): number;
}

function result(kept: Kept[]): ExtractedTrack[] {
  return kept
    .filter((k) => k.lines.length)
    .map((k) => {
      const ass = k.codec === 'ass' || k.codec === 'ssa';
      return { index: k.index, codec: k.codec, ass, stream: k.stream, text: ass ? writeAss(k.header, k.lines) : writeSrt(k.lines) };
    });
}

/** Reads the embedded text subtitles of a file; answers [] when there are none or reading stopped. */
export async function extractSubtitles(file: Blob, o: ExtractOptions): Promise<ExtractedTrack[]> {
  let libav: LibAVInstance | null = null;
  let stopped = false;
  const check = setInterval(() => {
    if (!stopped && !o.wanted()) {
      stopped = true;
      try {
        libav?.terminate();
      } catch {
        /* gone */
      }
    }
  }, CHECK_MS);
  try {
    libav = (await newInstance()).libav;
    if (stopped) return [];
    const L = libav!;
    await L.mkreadaheadfile('subs-in', file);
    const [fmt, streams] = await L.ff_init_demuxer_file('subs-in');
    const pkt = await L.av_packet_alloc();
    const kept: Kept[] = [];
    for (const st of streams) {
      const name = await L.avcodec_get_name(st.codec_id);
      if (st.codec_type === L.AVMEDIA_TYPE_SUBTITLE && TEXT_CODECS.includes(name)) {
        let header = '';
        if (name === 'ass' || name === 'ssa') {
          const cp = await L.ff_copyout_codecpar(st.codecpar);
          const ex = cp.extradata;
          if (ex && ex.length > 0 && ex.length < HEADER_MAX) header = dec.decode(ex);
        }
        kept.push({
          index: kept.length + 1,
          stream: st.index,
          codec: name,
          header,
          tb: [st.time_base_num, st.time_base_den],
          lines: [],
          seen: new Set(),
        });
      } else await L.AVStream_discard_s(st.ptr, L.AVDISCARD_ALL);
    }
    if (!kept.length) return [];
    const plan = new WindowPlan(file.size > LARGE_FILE);
    const pos = (): number => o.position?.() ?? 0;
    const seekTo = async (t: number): Promise<void> => {
      const [lo, hi] = L.f64toi64(Math.round(t * 1e6));
      await L.av_seek_frame(fmt, -1, lo, hi, L.AVSEEK_FLAG_BACKWARD);
    };
    const first = plan.begin(pos());
    if (first > 0) await seekTo(first);
    let fresh = false;
    let lastReport = 0;
    const byStream = new Map(kept.map((k) => [k.stream, k]));
    for (;;) {
      if (stopped) return [];
      const [res, packets] = (await L.ff_read_frame_multi(fmt, pkt, { limit: 48 * 256 })) as [number, Record<number, LibAVPacket[]>];
      if (stopped) return [];
      let latest = -Infinity;
      for (const [si, list] of Object.entries(packets)) {
        const k = byStream.get(Number(si));
        if (!k) continue;
        for (const p of list) {
          const t = time64(p.pts, p.ptshi) ?? time64(p.dts, p.dtshi);
          if (t === null) continue;
          const num = p.time_base_num || k.tb[0];
          const den = p.time_base_den || k.tb[1];
          const start = (t * num) / den;
          const d = time64(p.duration, p.durationhi);
          const open = !d || d <= 0;
          const end = open ? start + NO_DURATION : start + (d! * num) / den;
          latest = Math.max(latest, start);
          const text = packetText(k.codec, p.data);
          if (!text.trim() || start < 0) continue;
          const key = `${Math.round(start * 1000)}|${text}`;
          if (k.seen.has(key)) continue;
          k.seen.add(key);
          k.lines.push({ start, end, open, text: k.codec === 'ass' || k.codec === 'ssa' ? text : text.replace(/\r\n?/g, '\n').trim() });
          fresh = true;
        }
      }
      const eof = res === L.AVERROR_EOF || (res < 0 && res !== -L.EAGAIN);
      if (latest > -Infinity) plan.read(latest);
      const step = plan.step(pos(), eof);
      if (fresh && o.progress && Date.now() - lastReport >= REPORT_GAP_MS) {
        lastReport = Date.now();
        fresh = false;
        o.progress(result(kept));
      }
      if (step.kind === 'done') break;
      if (step.kind === 'seek') await seekTo(step.to);
    }
    return result(kept);
  } catch (e) {
    if (stopped) return [];
    throw e;
  } finally {
    clearInterval(check);
    try {
      libav?.terminate();
    } catch {
      /* gone */
    }
  }
}
