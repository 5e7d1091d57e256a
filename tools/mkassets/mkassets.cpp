// Packs a built web folder into the player's asset table: every file Brotli-compressed,
// a sorted index, content types by extension, and for every HTML page the CSP hashes of
// its inline scripts. The output is one binary blob that the player links in and reads
// in place.
//
// Layout (little-endian):
//   "OVSA" u32 version(1) u32 count
//   count x { u32 path_off, path_len, mime_off, mime_len, hashes_off, hashes_len;
//             u64 data_off, data_len, raw_len }            sorted by path bytes
//   strings and compressed data, offsets from the start of the blob.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The extension is lowercased before lookup, so "/App.JS" maps like ".js". Files without a known
// extension are text only when named _headers or _redirects; everything else is
// application/octet-stream.
std::string mime_for(const std::string& path) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".wasm", "application/wasm"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "application/xml"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".map", "application/json"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".vtt", "text/vtt; charset=utf-8"},
  };
  auto ext = fs::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = types.find(ext);
  if (it != types.end()) return it->second;
  auto name = fs::path(path).filename().string();
  if (name == "_headers" || name == "_redirects") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

// The 32-byte digest base64-encodes to 44 characters, which fit in b64 with its terminating NUL.
// The result is quoted as a CSP source, 'sha256-…'.
std::string sha256_source(const std::string& text) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, 32);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The hashes of the inline scripts of one page (scripts without a src attribute).
std::vector<std::string> inline_script_hashes(const std::string& html) {
  // Tags are searched in a lowercased copy, but the hash is taken from the original text.
  // Lowercasing byte by byte keeps every offset the same, so the hashed body keeps its original
  // case.
  std::vector<std::string> out;
  std::string low = lower(html);
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    std::size_t tag_end = low.find('>', pos);
    // Scanning stops at the first tag without a '>' or a script without a closing tag; scripts
    // found before it are still returned.
    if (tag_end == std::string::npos) break;
    std::string tag = low.substr(pos, tag_end - pos);
    std::size_t close = low.find("</script", tag_end);
    if (close == std::string::npos) break;
    bool has_src = tag.find(" src=") != std::string::npos || tag.find(" src =") != std::string::npos;
    bool is_data =
        tag.find("application/ld+json") != std::string::npos || tag.find("application/json") != std::string::npos;
    // Scripts with a src attribute, or with a JSON or JSON-LD type, get no hash. The body hashed
    // is exactly the bytes between '>' and "</script".
    if (!has_src && !is_data) out.push_back(sha256_source(html.substr(tag_end + 1, close - tag_end - 1)));
    // Scanning resumes at the closing tag, so "<script" text inside a script body is not read as a
    // new tag.
    pos = close;
  }
  return out;
}

// Compresses at quality 9 with the default window. If the size bound comes back as 0, the buffer
// falls back to the input size plus 1024. Any failure ends the tool with exit status 1.
std::string brotli(const std::string& in) {
  std::size_t cap = BrotliEncoderMaxCompressedSize(in.size());
  if (cap == 0) cap = in.size() + 1024;
  std::string out(cap, '\0');
  std::size_t n = cap;
  if (!BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &n, reinterpret_cast<uint8_t*>(out.data()))) {
    std::cerr << "mkassets: brotli failed\n";
    std::exit(1);
  }
  out.resize(n);
  return out;
}

// Writes the least significant byte first, matching the little-endian layout; put64 does the same
// with 8 bytes.
void put32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put64(std::string& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: mkassets <web dist folder> <output blob>\n";
    return 2;
  }
  fs::path root = argv[1];
  struct Entry {
    std::string path, mime, hashes, data;
    uint64_t raw_len;
  };
  std::vector<Entry> entries;
  // A missing folder is not an error: the tool still writes a valid blob with a count of 0.
  if (fs::is_directory(root)) {
    for (const auto& de : fs::recursive_directory_iterator(root)) {
      if (!de.is_regular_file()) continue;
      std::ifstream f(de.path(), std::ios::binary);
      std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      Entry e;
      // The index key is the relative path with forward slashes and a leading "/", for example
      // root/js/app.js becomes "/js/app.js".
      e.path = "/" + fs::relative(de.path(), root).generic_string();
      e.mime = mime_for(e.path);
      if (e.mime.starts_with("text/html")) {
        for (const auto& h : inline_script_hashes(content)) e.hashes += h + "\n";
      }
      e.raw_len = content.size();
      e.data = brotli(content);
      entries.push_back(std::move(e));
    }
  } else {
    std::cerr << "mkassets: warning: " << root << " does not exist; the asset table is empty\n";
  }
  // The table is sorted by plain string comparison, which is byte order, as the layout requires.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });

  // 12 bytes of magic, version and count, then 48 bytes per record (six u32 and three u64). With
  // two entries, the header is 108 bytes.
  const uint64_t header = 12 + entries.size() * (6 * 4 + 3 * 8);
  std::string strings, data;
  std::string index;
  std::vector<uint64_t> data_offs;
  for (const auto& e : entries) {
    // String offsets count from the start of the blob, with the strings placed right after the
    // index.
    uint32_t po = static_cast<uint32_t>(header + strings.size());
    strings += e.path;
    uint32_t mo = static_cast<uint32_t>(header + strings.size());
    strings += e.mime;
    uint32_t ho = static_cast<uint32_t>(header + strings.size());
    strings += e.hashes;
    put32(index, po);
    put32(index, static_cast<uint32_t>(e.path.size()));
    put32(index, mo);
    put32(index, static_cast<uint32_t>(e.mime.size()));
    put32(index, ho);
    put32(index, static_cast<uint32_t>(e.hashes.size()));
    data_offs.push_back(data.size());
    data += e.data;
    // The data offset is only known once the whole string area and its padding are sized, so a
    // zero is written here and replaced later.
    put64(index, 0);  // patched below
    put64(index, e.data.size());
    put64(index, e.raw_len);
  }
  // Align the data area to 16 bytes and patch the data offsets.
  uint64_t data_base = header + strings.size();
  // For example, a data_base of 108 gives a pad of 4, so the data starts at 112.
  uint64_t pad = (16 - data_base % 16) % 16;
  strings.append(pad, '\0');
  data_base += pad;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    uint64_t off = data_base + data_offs[i];
    // data_off sits 24 bytes into each 48-byte record, right after the six u32 fields.
    std::size_t at = i * 48 + 24;
    for (int k = 0; k < 8; ++k) index[at + k] = static_cast<char>((off >> (8 * k)) & 0xFF);
  }
  std::string blob = "OVSA";
  put32(blob, 1);
  put32(blob, static_cast<uint32_t>(entries.size()));
  blob += index;
  blob += strings;
  blob += data;
  std::string tmp = std::string(argv[2]) + ".tmp";
  {
    // Writing to a ".tmp" file and then renaming it means the output path never holds a
    // half-written blob. If the write fails, the tool returns 1 and leaves the temporary file
    // behind.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(blob.data(), static_cast<std::streamsize>(blob.size()));
    if (!out) {
      std::cerr << "mkassets: cannot write " << tmp << "\n";
      return 1;
    }
  }
  fs::rename(tmp, argv[2]);
  std::cout << "mkassets: " << entries.size() << " files, " << blob.size() << " bytes\n";
  return 0;
}
