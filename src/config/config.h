// The application's fixed configuration: identity, the main window, the content-security
// policy, and the asset table of the web build linked into the executable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "identity/identity.h"
#include "shell/shell.h"

namespace config {

inline constexpr std::string_view kProductName = "Orvellascope";
inline constexpr std::string_view kVersion = identity::kVersion;
inline constexpr std::string_view kIdentifier = identity::kIdentifier;
inline constexpr std::string_view kDescription = "Orvellascope \xE2\x80\x94 ad-free media player";

// The policy applied to every HTML page of the asset table (before the script hashes).
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: https:; media-src 'self' blob: http://127.0.0.1:* http: https:; "
    "connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:* https: wss:; font-src 'self'; "
    "object-src 'none'; base-uri 'self'; frame-ancestors 'none'";

// The CSP with extra script sources appended to script-src.
std::string policy_with_hashes(std::string_view csp, const std::vector<std::string>& hashes);

// One entry of the asset table, still compressed.
struct AssetEntry {
  std::string_view path;
  std::string_view mime;
  std::vector<std::string> page_hashes;
  std::string_view brotli;  // compressed bytes
  std::uint64_t size = 0;   // decompressed size
};

// A read-only view over a packed asset blob (the linked one, or one a test packed).
class AssetTable {
 public:
  AssetTable() = default;
  // Checks the blob's header and index; nullopt when it is not a valid table.
  static std::optional<AssetTable> open(std::string_view blob);
  // The table linked into this executable.
  static const AssetTable& linked();

  std::size_t size() const { return count_; }
  std::optional<AssetEntry> find(std::string_view path) const;
  AssetEntry at(std::size_t i) const;
  // The decompressed file; nullopt for a missing path or a file that fails to decompress.
  std::optional<shell::Asset> load(std::string_view path) const;

 private:
  std::string_view blob_;
  std::size_t count_ = 0;
};

// The context the shell starts from: identity, window "main", policy and assets.
shell::Context build_context();

}  // namespace config
