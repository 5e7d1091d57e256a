/*
 * Follows the relay's RTMP chunk stream one byte at a time after passing the handshake through. It
 * keeps per-chunk-stream state taken from the chunk headers. While any command message is held,
 * every later byte, chunk headers included, is routed into hold_ instead of the output, so order
 * is kept. A completed command body is put back together from its segments, walked as AMF0, and
 * its placeholder strings are overwritten in hold_. hold_ is flushed once nothing is held.
 * Anything the parser cannot follow switches it to plain passthrough.
 */
#include "push/rewriter.h"

#include <algorithm>

namespace rtmpkey {
namespace {

constexpr std::uint8_t kSetChunkSize = 1;
constexpr std::uint8_t kAmf3Command = 17;
constexpr std::uint8_t kAmf0Command = 20;
// Caps recursion through nested objects and arrays; deeper input counts as unreadable.
constexpr int kMaxDepth = 8;

std::uint32_t be(const unsigned char* p, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

std::uint32_t be_at(std::string_view b, std::size_t p, int n) {
  return be(reinterpret_cast<const unsigned char*>(b.data()) + p, n);
}

bool value(std::string_view b, std::size_t& p, int depth, std::vector<AmfString>& out);

// Object properties up to the end marker: a 16-bit key length, the key, a value.
bool properties(std::string_view b, std::size_t& p, int depth, std::vector<AmfString>& out) {
  for (;;) {
    // Sizes are compared against the bytes remaining, not as p plus n, so a huge length cannot
    // wrap; this relies on p never passing b.size().
    if (b.size() - p < 2) return false;
    std::size_t key = be_at(b, p, 2);
    p += 2;
    // Only an empty key followed by the end marker 9 closes the object; an empty key with another
    // marker is read as an empty-named property.
    if (key == 0 && p < b.size() && static_cast<unsigned char>(b[p]) == 9) {
      ++p;
      return true;
    }
    if (b.size() - p < key) return false;
    p += key;
    if (!value(b, p, depth + 1, out)) return false;
  }
}

bool value(std::string_view b, std::size_t& p, int depth, std::vector<AmfString>& out) {
  if (depth > kMaxDepth || p >= b.size()) return false;
  unsigned char marker = static_cast<unsigned char>(b[p++]);
  auto skip = [&](std::size_t n) {
    if (b.size() - p < n) return false;
    p += n;
    return true;
  };
  switch (marker) {
    case 0:  // number
      return skip(8);
    case 1:  // boolean
      return skip(1);
    case 2:     // string
    case 12: {  // long string
      // A string has a 16-bit length prefix and a long string a 32-bit one; the recorded offset
      // points past the prefix, at the text.
      int width = marker == 2 ? 2 : 4;
      if (b.size() - p < static_cast<std::size_t>(width)) return false;
      std::size_t n = be_at(b, p, width);
      p += width;
      if (b.size() - p < n) return false;
      out.push_back({p, n});
      p += n;
      return true;
    }
    case 5:  // null
    case 6:  // undefined
      return true;
    case 3:  // object
      return properties(b, p, depth, out);
    case 8:  // ECMA array: a count, then properties
      // The ECMA array's count is skipped, not trusted; its entries are read up to the end marker,
      // as in an object.
      return skip(4) && properties(b, p, depth, out);
    case 10: {  // strict array
      if (b.size() - p < 4) return false;
      std::uint32_t count = be_at(b, p, 4);
      p += 4;
      // Each element takes at least its marker byte, so a count larger than the body fails once
      // the bytes run out.
      for (std::uint32_t i = 0; i < count; ++i)
        if (!value(b, p, depth + 1, out)) return false;
      return true;
    }
    case 11:  // date
      // A date is an 8-byte number plus a 2-byte time zone.
      return skip(10);
    default:
      return false;
  }
}

}  // namespace

bool walk_amf0(std::string_view body, std::size_t pos, std::vector<AmfString>& strings) {
  bool first_is_string = false;
  bool first = true;
  while (pos < body.size()) {
    unsigned char marker = static_cast<unsigned char>(body[pos]);
    std::size_t kept = strings.size();
    if (!value(body, pos, 0, strings)) {
      strings.resize(kept);  // only values read whole count
      break;
    }
    // The marker is read before value() advances pos, so it belongs to the value just read.
    if (first) first_is_string = marker == 2 || marker == 12;
    first = false;
  }
  return first_is_string;
}

Rewriter::Rewriter(std::span<const std::pair<std::string, std::string>> pairs) {
  for (const auto& p : pairs)
    if (!p.first.empty() && p.first.size() == p.second.size()) pairs_.push_back(p);
}

// Answers the header length known from the bytes gathered so far; feed asks after each byte.
// Example: first byte 0x03 gives fmt 0 and a 1-byte basic header, so 12 bytes, or 16 if the
// timestamp field is 0xFFFFFF. The largest case is 3 + 11 + 4 = 18, the size of header_.
std::size_t Rewriter::header_length() const {
  if (header_len_ == 0) return 1;
  unsigned fmt = header_[0] >> 6;
  unsigned low = header_[0] & 0x3F;
  std::size_t basic = low == 0 ? 2 : low == 1 ? 3 : 1;
  if (header_len_ < basic) return basic;
  static constexpr std::size_t kMessageHeader[4] = {11, 7, 3, 0};
  std::size_t total = basic + kMessageHeader[fmt];
  if (header_len_ < total) return total;
  if (fmt < 3) {
    if (be(header_ + basic, 3) == 0xFFFFFF) total += 4;
  } else {
    // fmt 3 carries no timestamp, so the extended timestamp follows the flag remembered for that
    // chunk stream.
    std::uint32_t id = low == 0 ? header_[1] + 64u : low == 1 ? header_[1] + 256u * header_[2] + 64u : low;
    for (const auto& s : streams_)
      if (s.id == id && s.ext_ts) total += 4;
  }
  return total;
}

// hold_ goes out before the partly gathered header bytes, because it precedes them in the stream.
void Rewriter::enter_passthrough(std::string& out) {
  if (!passthrough_) {
    out += hold_;
    out.append(reinterpret_cast<const char*>(header_), header_len_);
  }
  hold_.clear();
  hold_.shrink_to_fit();
  header_len_ = 0;
  streams_.clear();
  held_count_ = 0;
  in_payload_ = false;
  passthrough_ = true;
}

void Rewriter::header_complete(std::string& out) {
  unsigned fmt = header_[0] >> 6;
  unsigned low = header_[0] & 0x3F;
  std::size_t basic = low == 0 ? 2 : low == 1 ? 3 : 1;
  std::uint32_t id = low == 0 ? header_[1] + 64u : low == 1 ? header_[1] + 256u * header_[2] + 64u : low;
  auto it = std::ranges::find(streams_, id, &Stream::id);
  if (it == streams_.end()) {
    if (streams_.size() >= kMaxStreams) return enter_passthrough(out);
    streams_.emplace_back();
    streams_.back().id = id;
    it = streams_.end() - 1;
  }
  Stream& s = *it;
  // A new message header while the stream's message is unfinished cannot be followed.
  if (fmt < 3 && s.received > 0) return enter_passthrough(out);
  // Only fmt 0 and 1 carry length and type; fmt 2 and 3 reuse the stream's earlier values.
  if (fmt <= 1) {
    s.length = be(header_ + basic + 3, 3);
    s.type = header_[basic + 6];
    s.has_header = true;
  }
  if (!s.has_header) return enter_passthrough(out);
  if (fmt < 3) s.ext_ts = be(header_ + basic, 3) == 0xFFFFFF;
  // Holding starts before the header is written, so the header of a held message lands in hold_
  // too.
  if (s.received == 0 && (s.type == kAmf0Command || s.type == kAmf3Command) && s.length >= 1 &&
      s.length <= kMaxHeldMessage) {
    s.held = true;
    s.segments.clear();
    ++held_count_;
  }
  sink(out).append(reinterpret_cast<const char*>(header_), header_len_);
  header_len_ = 0;
  current_ = static_cast<std::size_t>(it - streams_.begin());
  // Example: chunk size 128 and a 300-byte message give chunks of 128, 128 and 44 bytes.
  payload_left_ = std::min(chunk_size_, s.length - s.received);
  in_payload_ = true;
  if (hold_.size() > kMaxHold) return enter_passthrough(out);
  // A zero-length message has no payload chunk and finishes here.
  if (payload_left_ == 0) {
    in_payload_ = false;
    finish_chunk(s, out);
  }
}

// Chunk headers lie between a held body's pieces in hold_, so the body is copied out for walking
// and replacements are written back piece by piece. Example: segments (10,128) and (140,50) place
// body offset 130 at hold_[142].
void Rewriter::rewrite_held(Stream& s) {
  std::string body;
  for (auto [at, n] : s.segments) body.append(hold_, at, n);
  std::size_t start = 0;
  // An AMF3 command starts with one byte that must be 0, followed by AMF0.
  if (s.type == kAmf3Command) {
    if (body.empty() || body[0] != 0) return;
    start = 1;
  }
  std::vector<AmfString> strings;
  bool first_is_string = walk_amf0(body, start, strings);
  if (first_is_string && !strings.empty() &&
      std::string_view(body).substr(strings[0].offset, strings[0].length) == "publish")
    publish_seen_ = true;
  for (const auto& str : strings) {
    std::string_view text = std::string_view(body).substr(str.offset, str.length);
    auto pair = std::ranges::find_if(pairs_, [&](const auto& p) { return p.first == text; });
    if (pair == pairs_.end()) continue;
    // Write the real value through the segments: body offset -> place in the hold buffer.
    std::size_t body_at = 0;
    for (auto [at, n] : s.segments) {
      std::size_t from = std::max(body_at, str.offset);
      std::size_t to = std::min(body_at + n, str.offset + str.length);
      for (std::size_t k = from; k < to; ++k) hold_[at + (k - body_at)] = pair->second[k - str.offset];
      body_at += n;
    }
  }
}

void Rewriter::finish_chunk(Stream& s, std::string& out) {
  if (s.received < s.length) return;
  s.received = 0;
  // The top bit of the 4-byte value is masked off, and 0 becomes 1.
  if (s.type == kSetChunkSize && s.length == 4) {
    std::uint32_t v = be(s.chunk_size_value, 4) & 0x7FFFFFFF;
    chunk_size_ = v == 0 ? 1 : v;
  }
  if (s.held) {
    s.held = false;
    --held_count_;
    bool before = publish_seen_;
    rewrite_held(s);
    s.segments.clear();
    // Once publish is rewritten, the held bytes are flushed and parsing stops.
    if (publish_seen_ && !before) return enter_passthrough(out);
  }
  // Later messages of other streams were routed into hold_ as well, so the flush waits until no
  // message is held.
  if (held_count_ == 0 && !hold_.empty()) {
    out += hold_;
    hold_.clear();
  }
}

void Rewriter::feed(std::string_view in, std::string& out) {
  const char* p = in.data();
  std::size_t n = in.size();
  while (n > 0) {
    if (passthrough_) {
      out.append(p, n);
      return;
    }
    // C0, C1 and C2 (1 + 1536 + 1536 bytes) pass through unchanged.
    if (handshake_left_ > 0) {
      std::size_t take = std::min(handshake_left_, n);
      out.append(p, take);
      handshake_left_ -= take;
      p += take;
      n -= take;
      continue;
    }
    if (!in_payload_) {
      header_[header_len_++] = static_cast<unsigned char>(*p++);
      --n;
      if (header_len_ == header_length()) header_complete(out);
      continue;
    }
    Stream& s = streams_[current_];
    std::size_t take = std::min<std::size_t>(payload_left_, n);
    std::string& dst = sink(out);
    // The segment's offset is taken before the append, at the place in hold_ where these bytes
    // will land.
    if (s.held) s.segments.emplace_back(hold_.size(), take);
    // Gathers the first 4 payload bytes of a set-chunk-size message, even across chunks.
    if (s.type == kSetChunkSize && s.length == 4)
      for (std::size_t k = 0; k < take && s.received + k < 4; ++k)
        s.chunk_size_value[s.received + k] = static_cast<unsigned char>(p[k]);
    dst.append(p, take);
    s.received += static_cast<std::uint32_t>(take);
    payload_left_ -= static_cast<std::uint32_t>(take);
    p += take;
    n -= take;
    if (hold_.size() > kMaxHold) {
      enter_passthrough(out);
      continue;
    }
    if (payload_left_ == 0) {
      in_payload_ = false;
      finish_chunk(s, out);
    }
  }
}

}  // namespace rtmpkey
