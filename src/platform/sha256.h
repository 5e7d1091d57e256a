// SHA-256 over data that arrives in pieces (downloads hash while they write).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace platform {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  // Starts over, as if newly made.
  void reset();
  void update(std::string_view bytes);
  // The digest of everything fed since the last reset, as 64 lower-case hex digits. The
  // state is spent afterwards; reset() before feeding it again.
  std::string hex();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// The digest of one text.
std::string sha256_hex(std::string_view bytes);

}  // namespace platform
