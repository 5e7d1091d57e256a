// The subtitle text layer in one place: bytes to text, text to cues, cues
// at a moment and cues back to SubRip. No state and no page access.
export {
  TEXT_ENCODINGS,
  LEGACY_CANDIDATES,
  COMMON_HANGUL,
  decodeSubtitleBytes,
  scoreDecoding,
  hintedEncoding,
  sniffUtf16,
  type DecodedText,
  type TextEncodingName,
} from './decode';
export { sanitizeCueHtml, removeBraceBlocks, cueText } from './sanitize';
export {
  SUBTITLE_EXTENSIONS,
  MAX_CUE_TIME,
  detectFormat,
  parseSubtitles,
  parseSrtVtt,
  parseAss,
  parseSami,
  parseMicroDvd,
  parseTtml,
  parseSbv,
  parseLrc,
  parseTmPlayer,
  pointsToCues,
  validateCueTimes,
  chooseSamiClass,
  ttmlTime,
  type SubtitleCue,
  type SubtitleFormat,
  type TimePoint,
} from './parse';
export { activeCues, writeSrt, htmlToSrtText } from './cues';
