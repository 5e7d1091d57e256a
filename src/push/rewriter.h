// The key proxy's view of the relay's RTMP chunk stream: it follows the chunks from the
// relay, holds command messages (at most 64 KiB each) until they are complete, and in every
// string value of a held command that equals a placeholder writes the real value of the
// same length, in place. After "publish" (or when it meets something it cannot follow) it
// passes everything through unchanged. Lengths never change, so chunk boundaries and message
// lengths stay valid; feeding the same bytes in any split gives the same output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rtmpkey {

// The offset and length of one string value inside an AMF0 body.
struct AmfString {
  std::size_t offset = 0;
  std::size_t length = 0;
};

// Walks AMF0 values from `pos` one after another until one cannot be read or the body ends,
// recording every string value (object keys are not values and are not recorded). Answers
// whether the first value read was a string.
bool walk_amf0(std::string_view body, std::size_t pos, std::vector<AmfString>& strings);

class Rewriter {
 public:
  // Pairs of (placeholder, real value); pairs whose two sides differ in length or are empty
  // are dropped.
  explicit Rewriter(std::span<const std::pair<std::string, std::string>> pairs);

  // Takes the next bytes from the relay and appends what may go upstream to `out`.
  void feed(std::string_view in, std::string& out);

  // Appends everything held back to `out` and passes all later bytes through.
  void enter_passthrough(std::string& out);

  bool passthrough() const { return passthrough_; }
  // Whether a "publish" command has been rewritten (it then went to the output).
  bool publish_seen() const { return publish_seen_; }
  std::uint32_t chunk_size() const { return chunk_size_; }

  static constexpr std::size_t kHandshake = 1 + 1536 + 1536;
  static constexpr std::size_t kMaxHeldMessage = 65536;
  static constexpr std::size_t kMaxHold = 256 * 1024;
  static constexpr std::size_t kMaxStreams = 32;

 private:
  struct Stream {
    std::uint32_t id = 0;
    std::uint32_t length = 0;
    std::uint8_t type = 0;
    bool ext_ts = false;
    bool has_header = false;
    std::uint32_t received = 0;
    bool held = false;
    std::vector<std::pair<std::size_t, std::size_t>> segments;  // body pieces in hold_
    unsigned char chunk_size_value[4] = {};
  };

  std::string& sink(std::string& out) { return held_count_ > 0 ? hold_ : out; }
  std::size_t header_length() const;
  void header_complete(std::string& out);
  void finish_chunk(Stream& s, std::string& out);
  void rewrite_held(Stream& s);

  std::vector<std::pair<std::string, std::string>> pairs_;
  std::size_t handshake_left_ = kHandshake;
  std::uint32_t chunk_size_ = 128;
  unsigned char header_[18] = {};
  std::size_t header_len_ = 0;
  std::vector<Stream> streams_;
  std::size_t current_ = 0;
  std::uint32_t payload_left_ = 0;
  bool in_payload_ = false;
  std::string hold_;
  std::size_t held_count_ = 0;
  bool passthrough_ = false;
  bool publish_seen_ = false;
};

}  // namespace rtmpkey
