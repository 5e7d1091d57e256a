/*
 * Parses the encoder's FLV output as it arrives and decides, for each relay, which tags to
 * forward. FlvReader buffers bytes, cuts off the file header once and then whole tags, each copied
 * into a shared buffer. FlvHeaders keeps copies of the header-like tags, header_bundle joins them
 * for a relay that connects late, and a Gate per relay tracks what has gone out. relay_error picks
 * one line from a relay's error output.
 */
#include "push/flv.h"

#include "platform/text.h"
#include "platform/utf8.h"
#include "push/targets.h"

namespace push {
namespace {

// Big-endian, unsigned, n bytes from `at`; the caller makes sure the bytes exist. 00 01 0A gives
// 266.
std::uint32_t be(std::string_view b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The tag's body (after the 11-byte tag header).
std::string_view body_of(const FlvTag& t) {
  // Bytes 1 to 3 of the tag header hold the body size; substr clips it if the stored bytes are
  // shorter.
  std::string_view b = *t.bytes;
  std::size_t size = be(b, 1, 3);
  return b.substr(11, size);
}

}  // namespace

bool is_sequence_header(const FlvTag& tag) {
  std::string_view body = body_of(tag);
  // A packet type of 0 in body[1] marks a sequence header: sound format 10 (AAC) for audio, codec
  // id 7 (AVC) for video.
  if (body.size() < 2 || body[1] != 0) return false;
  auto first = static_cast<unsigned char>(body[0]);
  return (tag.kind == 8 && (first >> 4) == 10) || (tag.kind == 9 && (first & 0x0F) == 7);
}

void FlvReader::feed(std::string_view bytes) {
  buf_.append(bytes);
  for (;;) {
    std::string_view rest = std::string_view(buf_).substr(pos_);
    if (!header_) {
      // 13 bytes are the 9-byte minimal header plus the 4-byte previous-tag-size, enough to read
      // the data offset at bytes 5 to 8.
      if (rest.size() < 13) break;
      std::uint32_t len = be(rest, 5, 4);
      if (rest.substr(0, 3) != "FLV" || len < 9 || len > 64) {
        // After a bad start nothing stays buffered, and the next feed looks for "FLV" at its own
        // first byte.
        pos_ = buf_.size();  // discard everything buffered
        break;
      }
      // A header length of 9 keeps 13 bytes: the header and the first previous-tag-size.
      if (rest.size() < len + 4) break;
      header_ = std::string(rest.substr(0, len + 4));
      pos_ += len + 4;
      continue;
    }
    if (rest.size() < 11) break;
    // A tag with a 5-byte body takes 11 + 5 + 4 = 20 bytes.
    std::size_t total = 11 + be(rest, 1, 3) + 4;
    if (rest.size() < total) break;
    FlvTag t;
    t.bytes = std::make_shared<const std::string>(rest.substr(0, total));
    // Only the low five bits of the first byte hold the tag type.
    t.kind = static_cast<std::uint8_t>(rest[0] & 0x1F);
    std::string_view body = rest.substr(11, total - 15);
    // Frame type 1 in the upper nibble and AVC packet type 1 (a NAL unit) in the second byte.
    t.keyframe = t.kind == 9 && body.size() > 1 && (static_cast<unsigned char>(body[0]) >> 4) == 1 && body[1] == 1;
    tags_.push_back(std::move(t));
    pos_ += total;
  }
  // Consumed bytes are erased only once they make up at least half the buffer, so that each erase
  // moves no more than it frees. With 100 bytes buffered and pos_ at 50, the buffer shrinks to 50.
  if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
}

std::vector<FlvTag> FlvReader::take_tags() { return std::exchange(tags_, {}); }

void FlvHeaders::note(const FlvTag& tag) {
  if (tag.kind == 18) {
    // Only the first metadata tag is kept, while each later sequence header replaces the one
    // before it.
    if (!metadata) metadata = *tag.bytes;
  } else if (is_sequence_header(tag)) {
    (tag.kind == 9 ? video_header : audio_header) = *tag.bytes;
  }
}

std::string header_bundle(const FlvHeaders& h) {
  std::string out = h.flv_header;
  // The order is fixed: metadata, then video, then audio.
  for (const auto* part : {&h.metadata, &h.video_header, &h.audio_header})
    if (*part) out += **part;
  return out;
}

bool Gate::wants(const FlvTag& tag) const {
  if (tag.kind == 18) return !meta_sent;
  if (is_sequence_header(tag)) return tag.kind == 9 ? !video_sent : !audio_sent;
  // Audio tags also wait here; a keyframe itself passes while the gate is still waiting.
  return !awaiting_keyframe || tag.keyframe;
}

void Gate::sent(const FlvTag& tag) {
  if (tag.kind == 18) {
    meta_sent = true;
  } else if (is_sequence_header(tag)) {
    (tag.kind == 9 ? video_sent : audio_sent) = true;
  } else if (tag.keyframe) {
    // From the first keyframe sent, every ordinary tag passes.
    awaiting_keyframe = false;
  }
}

void Gate::bundle_sent(const FlvHeaders& h) {
  video_sent = true;
  // video_sent is set even when the bundle had no video header; audio and metadata count as sent
  // only when the bundle held them.
  audio_sent = h.audio_header.has_value();
  meta_sent = h.metadata.has_value();
}

std::optional<std::string> relay_error(std::string_view stderr_text, std::string_view proxy_error,
                                       std::span<const std::string> mask) {
  // The text is made valid UTF-8 first, so the line views below point into `text`, which outlives
  // them. Lines lose a trailing CR and the log prefix, and empty ones are dropped.
  std::string text = platform::utf8::lossy(stderr_text);
  std::vector<std::string_view> lines;
  std::string_view all = text;
  while (!all.empty()) {
    std::size_t eol = all.find('\n');
    std::string_view line = all.substr(0, eol);
    all = eol == std::string_view::npos ? std::string_view() : all.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = strip_log_prefix(line);
    if (!line.empty()) lines.push_back(line);
  }
  if (lines.empty()) {
    // With no usable line, the proxy's error is used on its own, still masked.
    if (proxy_error.empty()) return std::nullopt;
    return mask_secrets(proxy_error, mask);
  }
  std::string_view chosen = lines.back();
  bool auth = false;
  // The search runs from the end, so the latest rejection wins.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (is_auth_rejection(*it)) {
      chosen = *it;
      auth = true;
      break;
    }
  if (!auth)
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
      if (platform::ascii_lower(*it).find("server error") != std::string::npos) {
        chosen = *it;
        break;
      }
  // Masking applies to whichever text is chosen, so a proxy error is masked as well.
  return mask_secrets(auth || proxy_error.empty() ? chosen : proxy_error, mask);
}

}  // namespace push
