// MIME types for a probe summary and the choice of the in-page decoder for a
// browser file.

/** The front end's summary of what a file holds. */
export interface ProbeSummary {
  container?: string;
  vcodec?: string;
  acodec?: string;
  /** True when the file has no picture. */
  audio?: boolean;
  subs?: unknown[];
  atracks?: unknown[];
  tracks?: unknown[];
}

const CONTAINER_TYPE: Record<string, string> = {
  mp4: 'video/mp4',
  mov: 'video/mp4',
  m4a: 'audio/mp4',
  webm: 'video/webm',
  mkv: 'video/webm',
  mp3: 'audio/mpeg',
  flac: 'audio/flac',
  ogg: 'audio/ogg',
  wav: 'audio/wav',
  aac: 'audio/aac',
};

const VIDEO_CODE: Record<string, string> = {
  h264: 'avc1.640028',
  hevc: 'hvc1.1.6.L120.90',
  av1: 'av01.0.08M.08',
  vp9: 'vp09.00.40.08',
  vp8: 'vp8',
};

const AUDIO_CODE: Record<string, string> = {
  aac: 'mp4a.40.2',
  ac3: 'ac-3',
  eac3: 'ec-3',
  opus: 'opus',
  flac: 'flac',
  mp3: 'mp4a.6B',
  vorbis: 'vorbis',
  alac: 'alac',
  dts: 'dtsc',
};

const low = (s: string | undefined): string => (typeof s === 'string' ? s.toLowerCase() : '');

/** The MIME type of a probe, with a codecs parameter for the mp4 and webm types; null when none can be built. */
export function mimeFor(p: ProbeSummary): string | null {
  const type = CONTAINER_TYPE[low(p.container)];
  if (!type) return null;
  if (type !== 'video/mp4' && type !== 'video/webm') return type;
  const codes: string[] = [];
  const v = VIDEO_CODE[low(p.vcodec)];
  if (v) codes.push(v);
  const a = AUDIO_CODE[low(p.acodec)];
  if (a) codes.push(a);
  return codes.length ? `${type}; codecs="${codes.join(', ')}"` : type;
}

const BAD_CONTAINERS = ['avi', 'flv', 'asf', 'ts', 'mpeg'];
const BAD_VIDEO = ['hevc', 'mpeg4', 'wmv', 'vfw', 'mjpeg', 'mpeg2', 'theora', 'unknown'];
const BAD_AUDIO = ['ac3', 'eac3', 'dts', 'truehd', 'wma'];

/** Whether the probe names a format that browsers are known not to play. */
export function namesUnplayableFormat(p: ProbeSummary): boolean {
  return BAD_CONTAINERS.includes(low(p.container)) || BAD_VIDEO.includes(low(p.vcodec)) || BAD_AUDIO.includes(low(p.acodec));
}

/**
 * Whether a browser file should go to the in-page decoder first.
 * `engineSetting` is the stored qn.engine; `canPlayType` is the element's answer.
 */
export function prefersEngine(p: ProbeSummary | undefined, engineSetting: unknown, canPlayType: (type: string) => string): boolean {
  if (engineSetting === 'force') return true;
  if (!p || !namesUnplayableFormat(p)) return false;
  if (BAD_AUDIO.includes(low(p.acodec))) return true;
  const mime = mimeFor(p);
  if (mime === null) return true;
  let answer = '';
  try {
    answer = canPlayType(mime);
  } catch {
    answer = '';
  }
  return answer === '';
}

/** The container of a link: "hls" for an m3u8 path, else the path's extension, else "url". */
export function linkContainer(url: string): string {
  let path = '';
  try {
    path = new URL(url).pathname;
  } catch {
    path = url.split(/[?#]/)[0] ?? '';
  }
  const last = path.split('/').pop() ?? '';
  const dot = last.lastIndexOf('.');
  if (dot <= 0 || dot === last.length - 1) return 'url';
  const ext = last.slice(dot + 1).toLowerCase();
  if (ext === 'm3u8') return 'hls';
  return /^[a-z0-9]{1,8}$/.test(ext) ? ext : 'url';
}

/** The extension of a file name, lower-cased, or "". */
export function extensionOf(name: string): string {
  const dot = name.lastIndexOf('.');
  if (dot <= 0 || dot === name.length - 1) return '';
  return name.slice(dot + 1).toLowerCase();
}
