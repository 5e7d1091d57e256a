/*
 * Reads a packed table of Brotli-compressed web assets linked into the executable, and builds the
 * shell's starting context from it. AssetTable::open checks the header and every index entry's
 * ranges once, so at, find and load can slice the blob within its bounds afterwards. find
 * binary-searches the index, and load decompresses one entry. build_context installs load as the
 * context's asset callback and loads the window icons through it.
 */
#include "config/config.h"

#include <brotli/decode.h>

#include <cstring>

extern "C" {
extern const unsigned char ovs_assets_start[];
extern const unsigned char ovs_assets_end[];
}

namespace config {

namespace {

// Layout of each index entry: 32-bit offset and length pairs for the path (bytes 0, 4), the MIME
// type (8, 12) and the hash list (16, 20), then a 64-bit offset and length for the compressed
// bytes (24, 32), then the 64-bit decompressed size (40).
constexpr std::size_t kEntrySize = 48;

// memcpy avoids unaligned reads; values are read in host byte order.
std::uint32_t rd32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
std::uint64_t rd64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

std::string policy_with_hashes(std::string_view csp, const std::vector<std::string>& hashes) {
  std::string out(csp);
  if (hashes.empty()) return out;
  // Only the first script-src directive grows, with the hashes added at its end before the ';'.
  // Example: "script-src 'self'; style-src x" with {"'sha256-A'"} gives "script-src 'self'
  // 'sha256-A'; style-src x".
  std::size_t at = out.find("script-src");
  if (at == std::string::npos) return out;
  std::size_t end = out.find(';', at);
  if (end == std::string::npos) end = out.size();
  std::string extra;
  for (const auto& h : hashes) extra += " " + h;
  out.insert(end, extra);
  return out;
}

std::optional<AssetTable> AssetTable::open(std::string_view blob) {
  // Header: the four-byte tag "OVSA", a 32-bit version that must be 1, and a 32-bit entry count.
  if (blob.size() < 12 || blob.substr(0, 4) != "OVSA" || rd32(blob.data() + 4) != 1) return std::nullopt;
  std::size_t count = rd32(blob.data() + 8);
  // Dividing instead of multiplying keeps a huge count from overflowing this check.
  if (count > (blob.size() - 12) / kEntrySize) return std::nullopt;
  AssetTable t;
  t.blob_ = blob;
  t.count_ = count;
  for (std::size_t i = 0; i < count; ++i) {
    const char* e = blob.data() + 12 + i * kEntrySize;
    auto in_range = [&](std::uint64_t off, std::uint64_t len) {
      // off is tested first, so blob.size() - off cannot wrap. The decompressed size at byte 40 is
      // not a range; only load compares it.
      return off <= blob.size() && len <= blob.size() - off;
    };
    if (!in_range(rd32(e), rd32(e + 4)) || !in_range(rd32(e + 8), rd32(e + 12)) ||
        !in_range(rd32(e + 16), rd32(e + 20)) || !in_range(rd64(e + 24), rd64(e + 32)))
      return std::nullopt;
  }
  return t;
}

const AssetTable& AssetTable::linked() {
  static const AssetTable table = [] {
    std::string_view blob(reinterpret_cast<const char*>(ovs_assets_start),
                          static_cast<std::size_t>(ovs_assets_end - ovs_assets_start));
    // A missing or malformed linked blob yields an empty table, so every find returns nothing.
    return open(blob).value_or(AssetTable{});
  }();
  return table;
}

AssetEntry AssetTable::at(std::size_t i) const {
  const char* e = blob_.data() + 12 + i * kEntrySize;
  AssetEntry a;
  a.path = blob_.substr(rd32(e), rd32(e + 4));
  a.mime = blob_.substr(rd32(e + 8), rd32(e + 12));
  std::string_view hashes = blob_.substr(rd32(e + 16), rd32(e + 20));
  // The hash list is newline-separated, and a trailing newline adds no empty entry. Example:
  // "h1\nh2\n" gives {"h1", "h2"}.
  while (!hashes.empty()) {
    std::size_t nl = hashes.find('\n');
    a.page_hashes.emplace_back(hashes.substr(0, nl));
    hashes = nl == std::string_view::npos ? std::string_view{} : hashes.substr(nl + 1);
  }
  a.brotli = blob_.substr(rd64(e + 24), rd64(e + 32));
  a.size = rd64(e + 40);
  return a;
}

std::optional<AssetEntry> AssetTable::find(std::string_view path) const {
  // The index must be sorted by path in byte order for this search to find every entry. i in at
  // must be below size().
  std::size_t lo = 0, hi = count_;
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    const char* e = blob_.data() + 12 + mid * kEntrySize;
    std::string_view p = blob_.substr(rd32(e), rd32(e + 4));
    if (p == path) return at(mid);
    if (p < path) lo = mid + 1;
    else hi = mid;
  }
  return std::nullopt;
}

std::optional<shell::Asset> AssetTable::load(std::string_view path) const {
  auto e = find(path);
  if (!e) return std::nullopt;
  shell::Asset a;
  a.mime = std::string(e->mime);
  a.page_hashes = e->page_hashes;
  a.bytes.resize(e->size);
  // The output buffer is exactly the recorded size. Decompression must succeed and fill all of it,
  // so a size that disagrees with the data makes the file count as missing.
  std::size_t out = e->size;
  if (BrotliDecoderDecompress(e->brotli.size(), reinterpret_cast<const std::uint8_t*>(e->brotli.data()), &out,
                              reinterpret_cast<std::uint8_t*>(a.bytes.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      out != e->size)
    return std::nullopt;
  return a;
}

shell::Context build_context() {
  shell::Context c;
  c.product_name = std::string(kProductName);
  c.identifier = std::string(kIdentifier);
  c.version = std::string(kVersion);
  c.window.label = "main";
  c.window.url = "app/index.html";
  c.window.title = std::string(kProductName);
  c.window.width = 1280;
  c.window.height = 760;
  c.window.min_width = 480;
  c.window.min_height = 320;
  c.window.center = true;
  c.window.background = {11, 13, 18, 255};
  c.window.drag_drop = true;
  c.csp = std::string(kContentSecurityPolicy);
  // Assets are decompressed on every request; nothing is cached here.
  c.asset = [](std::string_view path) { return AssetTable::linked().load(path); };
  // The window icon: the page's own icons.
  for (const char* icon : {"/icons/icon-192.png", "/icons/icon-512.png"})
    if (auto a = AssetTable::linked().load(icon)) c.window.icons.push_back(std::move(a->bytes));
  return c;
}

}  // namespace config
