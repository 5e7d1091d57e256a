/*
 * Turns a media file into a MediaProbe record by running ffprobe on it, parsing the JSON it
 * prints, and deciding how the file can be played. probe_media runs the tool and reads the output.
 * probe_from_report fills the record from the parsed report. It walks the format, then each
 * stream, then the chapters, and keeps defaults wherever members are missing or have the wrong
 * type. It then picks a container name and a play decision from the codec tables below.
 * probe_to_json writes the record back out with its keys in a fixed order.
 */
#include "tools/probe.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "platform/text.h"
#include "tools/runner.h"
#include "tools/text.h"

namespace tools {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Video codecs accepted without re-encoding. A counted video stream whose codec is outside this
// list makes the answer "transcode".
constexpr std::array<std::string_view, 4> kWebVideo = {"h264", "vp8", "vp9", "av1"};
// Audio codecs accepted as they are. If the first audio stream's codec is outside this list, a
// "direct" answer becomes "remux".
constexpr std::array<std::string_view, 8> kWebAudio = {"aac",  "mp3",       "opus",      "vorbis",
                                                       "flac", "pcm_s16le", "pcm_f32le", "pcm_u8"};
// Whole format_name values as ffprobe reports them, compared in full. "matroska,webm" is absent,
// so Matroska files go through the container check further down.
constexpr std::array<std::string_view, 6> kDirectFormats = {
    "mov,mp4,m4a,3gp,3g2,mj2", "webm", "mp3", "flac", "wav", "ogg"};
// The codecs a WebM file may carry. Any other codec in a "matroska,webm" file makes its container
// "mkv".
constexpr std::array<std::string_view, 3> kWebmVideo = {"vp8", "vp9", "av1"};
constexpr std::array<std::string_view, 2> kWebmAudio = {"opus", "vorbis"};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& table, std::string_view v) {
  return std::find(table.begin(), table.end(), v) != table.end();
}

// Returns null when obj is not an object or lacks the key, so callers can chain lookups on a
// report of any shape without exceptions.
const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A missing member and a member of another type (number, null, object) both give nullopt.
std::optional<std::string> text_of(const json& obj, const char* key) {
  const json* v = member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A non-negative integer that fits in 32 bits.
std::optional<std::uint32_t> u32_of(const json& obj, const char* key) {
  const json* v = member(obj, key);
  if (!v) return std::nullopt;
  // Unsigned is tested first because nlohmann also reports unsigned numbers as integers.
  // Floating-point numbers fail both tests and give nullopt.
  if (v->is_number_unsigned()) {
    auto x = v->get<std::uint64_t>();
    if (x <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(x);
    return std::nullopt;
  }
  if (v->is_number_integer()) {
    auto x = v->get<std::int64_t>();
    // Negative or oversized values give nullopt: -1 and 4294967296 both fail here.
    if (x >= 0 && x <= 0xFFFFFFFFll) return static_cast<std::uint32_t>(x);
  }
  return std::nullopt;
}

// True only for the integer 1 at obj[outer][key]. The values 0, "1", true or a missing member all
// give false.
bool is_int_one(const json& obj, const char* outer, const char* key) {
  const json* o = member(obj, outer);
  if (!o) return false;
  const json* v = member(*o, key);
  return v && v->is_number_integer() && v->get<std::int64_t>() == 1;
}

// Gives 0 for anything but a whole unsigned decimal. "48000" and "+48000" give 48000; "48k", ""
// and an out-of-range value give 0.
std::uint32_t parse_u32_text(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  std::uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return 0;
  return v;
}

// JSON cannot hold NaN or infinity, so those are written as null.
ordered_json finite_or_null(double v) { return std::isfinite(v) ? ordered_json(v) : ordered_json(nullptr); }

template <class T>
ordered_json opt(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

}  // namespace

// "-v error" limits ffprobe's own messages to errors, and that stderr text is what probe_media
// returns on a failed run. "--" ends the options, so the input is never read as one.
std::vector<std::string> ffprobe_args(std::string_view path) {
  return {"-v",
          "error",
          "-print_format",
          "json",
          "-show_format",
          "-show_streams",
          "-show_chapters",
          "-protocol_whitelist",
          kLocalProtocols,
          "--",
          "file:" + std::string(path)};
}

// "30000/1001" gives about 29.97 and "25" gives 25. Zero, negative and NaN parts fail the > 0
// test, so "0/0" gives nullopt. An infinite part passes and is later written as null.
std::optional<double> parse_frame_rate(const std::optional<std::string_view>& text) {
  if (!text) return std::nullopt;
  std::string_view t = *text;
  std::string_view num = t, den = "1";
  if (auto slash = t.find('/'); slash != std::string_view::npos) {
    num = t.substr(0, slash);
    den = t.substr(slash + 1);
  }
  auto n = parse_f64(platform::trim_ascii(num));
  auto d = parse_f64(platform::trim_ascii(den));
  if (!n || !d || !(*n > 0) || !(*d > 0)) return std::nullopt;
  return *n / *d;
}

// A chapter without tags or a title keeps an empty title. A present title is cut to
// kChapterTitleChars characters.
std::optional<ProbeChapter> parse_chapter(const json& ch) {
  auto start_text = text_of(ch, "start_time");
  if (!start_text) return std::nullopt;
  auto start = parse_f64(*start_text);
  if (!start) return std::nullopt;
  ProbeChapter c;
  c.start = *start;
  if (const json* tags = member(ch, "tags"))
    if (auto t = text_of(*tags, "title")) c.title = first_chars(*t, kChapterTitleChars);
  return c;
}

// "mov,mp4,m4a,3gp,3g2,mj2" gives "mp4". "matroska,webm" gives "webm" with vp9 and opus or with no
// codecs, and "mkv" with h264. Any other value gives the text before its first comma, so "mpegts"
// stays "mpegts".
std::string container_name(std::string_view f, const std::optional<std::string>& vcodec,
                           const std::optional<std::string>& acodec) {
  if (f.size() >= 7 && f.starts_with("mov,mp4")) return "mp4";
  if (f == "matroska,webm") {
    // A missing codec never counts against WebM.
    bool not_webm = (vcodec && !in(kWebmVideo, *vcodec)) || (acodec && !in(kWebmAudio, *acodec));
    return not_webm ? "mkv" : "webm";
  }
  return std::string(f.substr(0, f.find(',')));
}

MediaProbe probe_from_report(const json& report, std::string name, std::uint64_t size) {
  MediaProbe p;
  p.name = std::move(name);
  p.size = size;
  std::string format_name;
  if (const json* fmt = member(report, "format")) {
    if (auto f = text_of(*fmt, "format_name")) format_name = *f;
    if (auto d = text_of(*fmt, "duration"))
      if (auto v = parse_f64(*d)) p.duration = *v;
  }

  bool have_video = false;
  // Streams whose codec_type is missing or is not subtitle, audio or video are dropped.
  if (const json* streams = member(report, "streams"); streams && streams->is_array()) {
    for (const json& s : *streams) {
      std::string type = text_of(s, "codec_type").value_or("");
      ProbeStream ps;
      // A missing, negative or oversized index reads as 0.
      ps.index = u32_of(s, "index").value_or(0);
      ps.codec = text_of(s, "codec_name").value_or("");
      if (const json* tags = member(s, "tags")) {
        ps.lang = text_of(*tags, "language");
        ps.title = text_of(*tags, "title");
      }
      ps.is_default = is_int_one(s, "disposition", "default");
      if (type == "subtitle") {
        p.subs.push_back(std::move(ps));
      } else if (type == "audio") {
        // The sample rate and channel count come from the first audio stream only. ffprobe gives
        // the rate as text and the channel count as a number.
        if (p.audio.empty()) {
          if (auto sr = text_of(s, "sample_rate")) p.sample_rate = parse_u32_text(*sr);
          p.channels = u32_of(s, "channels").value_or(0);
        }
        p.audio.push_back(std::move(ps));
      } else if (type == "video" && !is_int_one(s, "disposition", "attached_pic") && !have_video) {
        have_video = true;
        p.vcodec = ps.codec;
        p.width = u32_of(s, "width");
        p.height = u32_of(s, "height");
        auto transfer = text_of(s, "color_transfer");
        // The PQ (smpte2084) and HLG (arib-std-b67) transfer functions mark the video as HDR.
        p.hdr = transfer && (*transfer == "smpte2084" || *transfer == "arib-std-b67");
        p.pix_fmt = text_of(s, "pix_fmt");
        auto avg = text_of(s, "avg_frame_rate");
        // The average rate is tried first. When it is missing or not positive, r_frame_rate is
        // used instead; when neither reads, fps is 0.
        auto fr = parse_frame_rate(avg ? std::optional<std::string_view>(*avg) : std::nullopt);
        if (!fr) {
          auto rf = text_of(s, "r_frame_rate");
          fr = parse_frame_rate(rf ? std::optional<std::string_view>(*rf) : std::nullopt);
        }
        p.fps = fr.value_or(0.0);
      }
    }
  }
  // acodec is the first audio stream's codec, and it alone decides audio_ok below.
  if (!p.audio.empty()) p.acodec = p.audio.front().codec;

  p.container = container_name(format_name, p.vcodec, p.acodec);

  // A file with no video, or no audio, counts as acceptable on that side, so an mp3 holding only
  // audio is "direct".
  bool video_ok = !p.vcodec || in(kWebVideo, *p.vcodec);
  bool audio_ok = !p.acodec || in(kWebAudio, *p.acodec);
  // An mp4 with h264 and ac3 gives "remux", and an mp4 with hevc gives "transcode". A Matroska
  // file with h264 and aac is not in the list and is not webm, so it gives "remux".
  if (in(kDirectFormats, format_name)) {
    p.needs = !video_ok ? "transcode" : !audio_ok ? "remux" : "direct";
  } else if (!video_ok) {
    p.needs = "transcode";
  } else {
    p.needs = (audio_ok && p.container == "webm") ? "direct" : "remux";
  }
  // direct_ok is fixed before the HDR override, so an HDR file can have direct_ok true while needs
  // reads "tonemap".
  p.direct_ok = p.needs == "direct";
  if (p.hdr) p.needs = "tonemap";

  if (const json* chapters = member(report, "chapters"); chapters && chapters->is_array()) {
    for (const json& c : *chapters) {
      // The cap counts kept chapters only. Chapters that fail to parse are skipped without
      // counting.
      if (p.chapters.size() >= kMaxChapters) break;
      if (auto ch = parse_chapter(c)) p.chapters.push_back(std::move(*ch));
    }
  }
  return p;
}

std::expected<MediaProbe, std::string> probe_media(const std::string& path) {
  Command c = platform::make_command(tool_path("ffprobe"), ffprobe_args(path));
  auto run = run_with_timeout(std::move(c), kProbeLimitSeconds);
  if (!run) {
    if (run.error() == "timeout") return std::unexpected(std::string("ffprobe: timeout"));
    return std::unexpected("ffprobe: " + run.error());
  }
  // A non-zero exit returns ffprobe's standard error as UTF-8, with invalid bytes replaced and cut
  // to kProbeErrorChars characters. The exit code itself is not included.
  if (run->code != 0) return std::unexpected(first_chars(lossy_utf8(run->err), kProbeErrorChars));
  json report;
  try {
    // The output is made valid UTF-8 before parsing, so invalid bytes in tags cannot make the
    // parse fail.
    report = json::parse(lossy_utf8(run->out));
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  std::string name;
  // The name is the text after the last '/', or the whole path when there is none.
  if (auto slash = path.rfind('/'); slash != std::string::npos) name = path.substr(slash + 1);
  else name = path;
  struct stat st {};
  // A failed stat gives size 0 instead of an error.
  std::uint64_t size = ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return probe_from_report(report, lossy_utf8(name), size);
}

// Each stream becomes an object with the same five keys. A missing language or title is written as
// null.
ordered_json probe_streams_json(const std::vector<ProbeStream>& streams) {
  ordered_json a = ordered_json::array();
  for (const auto& s : streams) {
    ordered_json o;
    o["index"] = s.index;
    o["codec"] = s.codec;
    o["lang"] = opt(s.lang);
    o["title"] = opt(s.title);
    o["default"] = s.is_default;
    a.push_back(std::move(o));
  }
  return a;
}

// Unknown codecs, width, height and pix_fmt are null. Unknown sample_rate and channels are written
// as 0.
ordered_json probe_to_json(const MediaProbe& p) {
  ordered_json o;
  o["name"] = p.name;
  o["size"] = p.size;
  o["container"] = p.container;
  o["duration"] = finite_or_null(p.duration);
  o["vcodec"] = opt(p.vcodec);
  o["acodec"] = opt(p.acodec);
  o["width"] = opt(p.width);
  o["height"] = opt(p.height);
  o["audio"] = probe_streams_json(p.audio);
  o["subs"] = probe_streams_json(p.subs);
  o["direct_ok"] = p.direct_ok;
  o["needs"] = p.needs;
  o["hdr"] = p.hdr;
  o["pix_fmt"] = opt(p.pix_fmt);
  o["fps"] = finite_or_null(p.fps);
  o["sample_rate"] = p.sample_rate;
  o["channels"] = p.channels;
  ordered_json ch = ordered_json::array();
  for (const auto& c : p.chapters) {
    ordered_json e;
    e["start"] = finite_or_null(c.start);
    e["title"] = c.title;
    ch.push_back(std::move(e));
  }
  o["chapters"] = std::move(ch);
  return o;
}

}  // namespace tools
