// Builds RTMP chunk streams and AMF0 values by hand, for the rewriter's tests and fuzz target.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace rtmpbytes {

inline std::string be(std::uint32_t v, int n) {
  std::string s;
  for (int i = n - 1; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

inline std::string str(std::string_view s) {
  return "\x02" + be(static_cast<std::uint32_t>(s.size()), 2) + std::string(s);
}
inline std::string num(double) { return std::string("\x00", 1) + std::string(8, '\0'); }
inline std::string null() { return "\x05"; }
inline std::string obj(std::initializer_list<std::pair<std::string_view, std::string>> props) {
  std::string s = "\x03";
  for (const auto& [k, v] : props) s += be(static_cast<std::uint32_t>(k.size()), 2) + std::string(k) + v;
  return s + std::string("\x00\x00\x09", 3);
}

// The client's handshake bytes (C0, C1, C2), which the rewriter passes unchanged.
inline std::string handshake() { return "\x03" + std::string(3072, 'h'); }

// A basic header for a chunk stream id and format.
inline std::string basic(unsigned fmt, std::uint32_t csid) {
  if (csid < 64) return std::string(1, static_cast<char>((fmt << 6) | csid));
  if (csid < 320) return std::string(1, static_cast<char>(fmt << 6)) + static_cast<char>(csid - 64);
  return std::string(1, static_cast<char>((fmt << 6) | 1)) + static_cast<char>((csid - 64) & 0xFF) +
         static_cast<char>((csid - 64) >> 8);
}

// One message as chunks: a format-0 header and format-3 continuation headers. With
// `timestamp` at or above 0xFFFFFF the extended timestamp follows every header.
inline std::string message(std::uint32_t csid, std::uint8_t type, std::string_view body, std::size_t chunk = 128,
                           std::uint32_t timestamp = 0, std::uint32_t stream = 0) {
  bool ext = timestamp >= 0xFFFFFF;
  std::string ts_ext = ext ? be(timestamp, 4) : "";
  std::string s = basic(0, csid) + be(ext ? 0xFFFFFF : timestamp, 3) + be(static_cast<std::uint32_t>(body.size()), 3) +
                  static_cast<char>(type) + std::string(reinterpret_cast<const char*>(&stream), 4) + ts_ext;
  for (std::size_t at = 0; at < body.size() || at == 0; at += chunk) {
    if (at > 0) s += basic(3, csid) + ts_ext;
    s.append(body.substr(at, chunk));
    if (body.empty()) break;
  }
  return s;
}

inline std::string set_chunk_size(std::uint32_t size) { return message(2, 1, be(size, 4)); }

}  // namespace rtmpbytes
