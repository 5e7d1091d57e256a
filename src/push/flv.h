// The live push's view of the encoder's FLV stream: the reader that cuts it into whole tags,
// the headers a newly connected relay needs first (the header bundle), the gate that decides
// which tag goes to which relay (headers once, media from the next keyframe on), and the choice
// of the error line a relay leaves on its standard error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace push {

// One whole tag: 11-byte tag header, body, and the 4-byte previous-tag-size that follows it.
// The bytes are shared by every relay the tag goes to.
struct FlvTag {
  std::shared_ptr<const std::string> bytes;
  bool keyframe = false;  // an H.264 key frame NAL unit
  std::uint8_t kind = 0;  // 8 audio, 9 video, 18 script data
};

// An AAC or AVC sequence header.
bool is_sequence_header(const FlvTag& tag);

// Cuts the stream into the file header and whole tags. Until a valid header (signature "FLV",
// header length 9 to 64) is seen, a wrong start discards everything buffered.
class FlvReader {
 public:
  void feed(std::string_view bytes);
  // The file header with the first previous-tag-size field, once it is known.
  const std::optional<std::string>& header() const { return header_; }
  // The tags completed since the last call.
  std::vector<FlvTag> take_tags();

 private:
  std::string buf_;
  std::size_t pos_ = 0;
  std::optional<std::string> header_;
  std::vector<FlvTag> tags_;
};

// The headers of the session, filled from the stream.
struct FlvHeaders {
  std::string flv_header;                   // empty until seen
  std::optional<std::string> metadata;      // the first script-data tag
  std::optional<std::string> video_header;  // the latest AVC sequence header
  std::optional<std::string> audio_header;  // the latest AAC sequence header

  // Takes a new tag into the cache (the first metadata; each newer sequence header).
  void note(const FlvTag& tag);
};

// The file header, then metadata, video and audio headers (each when present), as one message.
std::string header_bundle(const FlvHeaders& h);

// What one relay has received so far.
struct Gate {
  bool awaiting_keyframe = true;
  bool video_sent = false;
  bool audio_sent = false;
  bool meta_sent = false;

  // Whether the tag goes to this relay: a script-data tag only before any metadata, a sequence
  // header only before its kind was sent, any other tag only from the next keyframe on.
  bool wants(const FlvTag& tag) const;
  // Records that the tag went out.
  void sent(const FlvTag& tag);
  // Records that the header bundle went out.
  void bundle_sent(const FlvHeaders& h);
};

// The error text a relay's standard error leaves, masked: the last authentication rejection,
// else the last line that reports a server error, else the last line (each without ffmpeg's
// log prefix); the key proxy's error stands in for it unless it is an authentication
// rejection. Nothing when there is neither a line nor a proxy error.
std::optional<std::string> relay_error(std::string_view stderr_text, std::string_view proxy_error,
                                       std::span<const std::string> mask);

}  // namespace push
