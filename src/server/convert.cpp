// The ffmpeg command lines of the live conversions.
#include <charconv>

#include "server/server.h"
#include "tools/tools.h"

namespace server {

namespace {

// Locale-independent: ffmpeg reads only a decimal point.
std::string fixed(double v, int decimals) {
  // 400 bytes hold even the largest finite double in fixed form with a few decimals;
  // fixed(12.3456, 3) gives "12.346".
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  return std::string(buf, r.ptr);
}

// The search resumes after the inserted text, so a replacement that contains `from` is not scanned
// again.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
    s.replace(p, from.size(), to);
}

// Linearizes the HDR picture, converts it to BT.709 primaries, tone-maps with Hable, then returns
// to BT.709 limited-range yuv420p.
constexpr std::string_view kToneChain =
    "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=hable:desat=0,zscale=t=bt709:m=bt709:r=tv,"
    "format=yuv420p";

}  // namespace

// Queries every capability, whatever the mode; caps_for asks only for what an entry's mode uses.
ConvertCaps current_caps() {
  ConvertCaps c;
  c.h264_encoder = tools::h264_encoder();
  c.av1_encoder = tools::av1_encoder();
  c.has_zscale = tools::has_zscale();
  c.max_width = tools::effective_max_width();
  c.cores = tools::core_count();
  return c;
}

// Fields a mode does not need keep their defaults. An entry without sources is a local file.
ConvertCaps caps_for(const StreamEntry& e) {
  const bool local = !e.sources.has_value();
  ConvertCaps c;
  // Read as each conversion starts: VP8's threads spin while they wait for each other,
  // so on a busy machine (load 35 on 8 cores) eight of them encoded 1080p at a thirtieth
  // of the speed of one, and the first cluster of the safe form took 4-9 s instead of 1 s.
  c.cores = tools::idle_core_count();
  c.max_width = tools::effective_max_width();  // asks for the AV1 encoder only above 3840
  if (e.mode == "transcode" || (local && e.mode == "tonemap")) {
    c.h264_encoder = tools::h264_encoder();
    if (c.max_width > 3840) c.av1_encoder = tools::av1_encoder();
  }
  // Tone mapping applies only to local files, so zscale is asked about only for them.
  if (local && (e.mode == "tonemap" || e.mode == "safehdr")) c.has_zscale = tools::has_zscale();
  return c;
}

// ffmpeg_args passes "tonemap" in as "transcode". With max_width 7680 and an AV1 encoder,
// transcode picks AV1; at 3840 it picks H.264. Any other mode copies the video.
std::string video_codec_for_mode(std::string_view mode, const ConvertCaps& caps) {
  if (mode == "transcode") {
    if (caps.max_width > 3840 && caps.av1_encoder) return *caps.av1_encoder;
    return caps.h264_encoder;
  }
  if (mode == "safe" || mode == "safehdr") return "libvpx";
  return "copy";
}

// Headers are joined into one -headers text separated by CRLF, so a CR or LF inside a name or
// value would add a header line of its own.
bool header_is_safe(const std::pair<std::string, std::string>& header) {
  auto clean = [](const std::string& s) { return s.find_first_of("\r\n") == std::string::npos; };
  return clean(header.first) && clean(header.second);
}

// With max_h, a landscape picture fits a W x H box and a portrait one an H x W box, H clamped to
// 360..8640. For W 1920 and max_h 720, a 3840x2160 source gets the box 1920x720, and decrease
// makes it 1280x720. Without max_h only the width is capped, and -2 keeps the aspect ratio with an
// even height.
std::string scale_filter(bool tone, bool zscale, std::uint32_t max_h, std::uint32_t max_width) {
  std::string W = std::to_string(max_width);
  std::string scale;
  if (max_h != 0) {
    std::string H = std::to_string(std::clamp<std::uint32_t>(max_h, 360, 8640));
    scale = "scale=w='if(gte(iw,ih),min(" + W + ",iw),min(" + H + ",iw))':h='if(gte(iw,ih),min(" + H + ",ih),min(" + W +
            ",ih))':force_original_aspect_ratio=decrease:force_divisible_by=2:flags=fast_bilinear";
  } else {
    scale = "scale='min(" + W + ",iw)':-2:flags=bicubic";
  }
  if (!tone) return scale;
  // With a height cap the picture is scaled before tone mapping, otherwise after it; without
  // zscale nothing is tone-mapped, only converted to yuv420p.
  if (zscale) return max_h != 0 ? scale + "," + std::string(kToneChain) : std::string(kToneChain) + "," + scale;
  return scale + ",format=yuv420p";
}

std::string safe_scale_filter(bool tone, bool zscale_available, std::uint32_t max_h, std::uint32_t max_width) {
  bool zscale = tone && zscale_available;
  // The height is capped at 1080; a max_h of 0 stays 0, which leaves only the width cap.
  std::string f = scale_filter(tone, zscale, std::min<std::uint32_t>(max_h, 1080), max_width);
  std::string W = std::to_string(max_width);
  // Rewrites the width bound to 1920, so with max_width 3840 "min(3840,iw)" becomes
  // "min(1920,iw)".
  replace_all(f, "min(" + W + ",iw)", "min(1920,iw)");
  replace_all(f, "min(" + W + ",ih)", "min(1920,ih)");
  return f;
}

std::string fps_limit_filter(std::uint32_t fps, std::string filter) {
  // A frame is kept once at least 0.9/fps s have passed since the last kept one, and the first
  // frame is kept because prev_selected_t is NaN. For fps 30 the gap is 0.0300 s: a 30 fps source
  // (0.0333 s apart) keeps every frame, and a 60 fps source keeps every second one.
  if (fps < 24 || fps > 119) return filter;
  return "select='isnan(prev_selected_t)+gte(t-prev_selected_t," + fixed(0.9 / fps, 4) + "')," + filter;
}

OutputArgs output_args(bool encode, std::string_view codec, std::string_view filter, unsigned cores) {
  OutputArgs o;
  auto& a = o.args;
  if (encode) {
    a.insert(a.end(), {"-vf", std::string(filter)});
    // select leaves gaps, so the output keeps variable timing instead of being forced back to a
    // constant rate.
    if (filter.starts_with("select=")) a.insert(a.end(), {"-fps_mode", "vfr"});
    auto enc = tools::video_encoder_args(codec, cores);
    a.insert(a.end(), enc.begin(), enc.end());
    a.insert(a.end(), {"-g", "60"});
  } else {
    a.insert(a.end(), {"-c:v", "copy"});
  }
  // libvpx output goes into WebM with Opus audio; every other codec, copy included, into
  // fragmented MP4 with AAC. "-" writes to stdout.
  if (codec == "libvpx") {
    a.insert(a.end(),
             {"-c:a", "libopus", "-b:a", "160k", "-ac", "2", "-f", "webm", "-cluster_time_limit", "1000", "-"});
    o.content_type = "video/webm";
  } else {
    // Tenth-of-a-second fragments: the player can show the first frame once the first
    // fragment is out, which with one-second fragments meant a whole second of encoding
    // (measured: first fragment of a 1080p transcode 0.91 s -> 0.49 s at a quarter second,
    // 0.46 s at a tenth on a busy machine; remux 0.24 -> 0.13 s). Encoding is untouched;
    // a fragment head costs a few hundred bytes, ten of them a second.
    a.insert(a.end(), {"-c:a", "aac", "-b:a", "320k", "-af", "aformat=channel_layouts=mono|stereo|5.1", "-f", "mp4",
                       "-movflags", "frag_keyframe+empty_moov+default_base_moof", "-frag_duration", "100000", "-"});
    o.content_type = "video/mp4";
  }
  return o;
}

// Only transcode encodes video here; every other mode copies it.
OutputArgs encode_args(std::string_view mode, std::string_view codec, std::uint32_t max_h, std::uint32_t fps,
                       const ConvertCaps& caps) {
  if (mode == "transcode") {
    std::string filter = fps_limit_filter(fps, scale_filter(false, false, max_h, caps.max_width));
    return output_args(true, codec, filter, caps.cores);
  }
  return output_args(false, codec, "", caps.cores);
}

OutputArgs ffmpeg_args(const StreamEntry& e, const ConvertCaps& caps) {
  const bool local = !e.sources.has_value();
  const bool safe = e.mode == "safe" || e.mode == "safehdr";
  const bool tone = local && e.mode == "tonemap";
  const std::string codec = video_codec_for_mode(e.mode == "tonemap" ? "transcode" : e.mode, caps);

  std::vector<std::string> a = {"-hide_banner", "-loglevel", "error", "-nostdin"};
  auto add = [&a](std::initializer_list<std::string> xs) { a.insert(a.end(), xs); };
  // Starts under 0.05 s count as the beginning, and no -ss is added.
  const bool seek = e.start > 0.05;
  if (local) {
    if (seek) add({"-ss", fixed(e.start, 3)});
    if ((e.mode == "transcode" || e.mode == "tonemap") && codec != "libvpx") add({"-hwaccel", "auto"});
    if (e.boost) add({"-thread_queue_size", "1024", "-probesize", "20000000"});
    // The "?" makes each map optional; V selects video streams that are not attached pictures.
    add({"-protocol_whitelist", tools::kLocalProtocols, "-i", "file:" + e.path, "-map", "0:V:0?", "-map",
         "0:a:" + std::to_string(e.audio.value_or(0)) + "?", "-sn", "-dn", "-map_metadata", "-1"});
  } else {
    const auto& sources = *e.sources;
    // At most two inputs are opened: video always comes from input 0, and audio from input 1 when
    // there are two sources.
    std::size_t n = std::min<std::size_t>(sources.size(), 2);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& s = sources[i];
      // Guarded sources get a whitelist without https and tls.
      add({"-protocol_whitelist", s.guarded ? "http,tcp,hls,crypto,data" : "http,https,tls,tcp,crypto,hls,data"});
      add({"-reconnect", "1", "-reconnect_streamed", "1", "-reconnect_delay_max", "5", "-rw_timeout", "20000000"});
      std::string headers;
      for (const auto& h : s.headers)
        if (header_is_safe(h)) headers += h.first + ": " + h.second + "\r\n";
      if (!headers.empty()) add({"-headers", headers});
      // -ss and the options before it apply only to the next -i, so they are repeated for each
      // input.
      if (seek) add({"-ss", fixed(e.start, 3)});
      if (e.boost) add({"-thread_queue_size", "1024", "-probesize", "20000000"});
      add({"-i", s.url});
    }
    add({"-map", "0:V:0?", "-map", sources.size() < 2 ? "0:a:0?" : "1:a:0?", "-sn", "-dn", "-map_metadata", "-1"});
  }

  OutputArgs out;
  if (tone) {
    std::string filter = fps_limit_filter(e.fps, scale_filter(true, caps.has_zscale, e.max_h, caps.max_width));
    out = output_args(true, codec, filter, caps.cores);
  } else if (safe) {
    std::string filter = fps_limit_filter(
        e.fps, safe_scale_filter(local && e.mode == "safehdr", caps.has_zscale, e.max_h, caps.max_width));
    out = output_args(true, "libvpx", filter, caps.cores);
  } else {
    out = encode_args(e.mode, codec, e.max_h, e.fps, caps);
  }
  // Input options come first and the output options after them; out.args ends up holding the whole
  // command line.
  a.insert(a.end(), out.args.begin(), out.args.end());
  out.args = std::move(a);
  return out;
}

// Guard when every source is guarded, clear when only some are (for example one of two), leave
// when none are or the entry is a local file.
ProxyEnv proxy_env_for(const StreamEntry& e) {
  if (!e.sources || e.sources->empty()) return ProxyEnv::leave;
  std::size_t guarded = 0;
  for (const auto& s : *e.sources) guarded += s.guarded ? 1 : 0;
  if (guarded == e.sources->size()) return ProxyEnv::guard;
  if (guarded > 0) return ProxyEnv::clear;
  return ProxyEnv::leave;
}

}  // namespace server
