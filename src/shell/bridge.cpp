// GTK-free pieces of the page bridge: the per-run key, the command request decoder
// and the content-security policy of HTML answers.
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/sha.h>

#include "platform/base64.h"
#include "platform/text.h"
#include "shell/shell.h"

namespace shell {

namespace {

// Alphabet table indexed by digit value: z85_encode picks the character at index v % 85, and
// z85_decode turns a character back into its index by its offset found with strchr.
constexpr char kZ85[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";

using platform::ascii_lower;
using platform::hex_value;

// Gives an owning copy, so a value trimmed from a header can be passed to ascii_lower and compared
// against a literal.
std::string trim(std::string_view s) { return std::string(platform::trim_ows(s)); }

// Key comparison whose loop always walks every byte of equal-length inputs and ORs the
// differences, so its running time does not depend on where the first mismatching byte sits.
// Unequal lengths return at once.
bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

// Packs each 4-byte group, read big-endian, into a 32-bit value and writes it as five base-85
// digits, most significant first. Four bytes always become five characters, so 16 bytes give 20
// characters.
Result<std::string> z85_encode(std::string_view bytes) {
  if (bytes.size() % 4 != 0) return std::unexpected("z85: length is not a multiple of 4");
  std::string out;
  out.reserve(bytes.size() / 4 * 5);
  for (size_t i = 0; i < bytes.size(); i += 4) {
    std::uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) v = v * 256 + static_cast<unsigned char>(bytes[i + j]);
    char block[5];
    for (int j = 4; j >= 0; --j) {
      block[j] = kZ85[v % 85];
      v /= 85;
    }
    out.append(block, 5);
  }
  return out;
}

// Inverse of z85_encode: five characters become one value, which is written out as four big-endian
// bytes.
Result<std::string> z85_decode(std::string_view text) {
  if (text.size() % 5 != 0) return std::unexpected("z85: length is not a multiple of 5");
  std::string out;
  out.reserve(text.size() / 5 * 4);
  for (size_t i = 0; i < text.size(); i += 5) {
    std::uint64_t v = 0;
    for (size_t j = 0; j < 5; ++j) {
      const char* p = std::strchr(kZ85, text[i + j]);
      // strchr also matches the table's terminating NUL, so a NUL in the text would otherwise pass
      // as a digit with value 85.
      if (!p || text[i + j] == '\0') return std::unexpected("z85: invalid character");
      v = v * 85 + static_cast<std::uint64_t>(p - kZ85);
    }
    // Five base-85 digits reach 85^5 - 1 = 4437053124, above the 4294967295 that four bytes hold,
    // so larger blocks are refused.
    if (v > 0xffffffffULL) return std::unexpected("z85: block out of range");
    for (int j = 3; j >= 0; --j) out.push_back(static_cast<char>((v >> (8 * j)) & 0xff));
  }
  return out;
}

// getrandom may return fewer bytes than asked or be interrupted, so the loop keeps filling the
// buffer until all 16 bytes are in. Any other error aborts the process. The dereference cannot
// fail because 16 is a multiple of 4.
std::string new_bridge_key() {
  char buf[16];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = getrandom(buf + got, sizeof buf - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "orvellascope: no random source for the bridge key: %s\n", std::strerror(errno));
      std::abort();
    }
    got += static_cast<size_t>(n);
  }
  return *z85_encode(std::string_view(buf, sizeof buf));
}

// Header names are lower-cased. The key header is kept out of inv.headers, and the content type is
// kept lower-cased and trimmed for the body decision below. The key is checked before the method,
// so a keyless request gets 403 whatever its method.
std::expected<Invoke, IpcRefusal> decode_ipc(IpcRequest req, std::string_view bridge_key) {
  Invoke inv;
  std::optional<std::string> key;
  std::string content_type;
  for (const auto& [name, value] : req.headers) {
    std::string n = ascii_lower(name);
    if (n == kKeyHeader) {
      key = value;
      continue;
    }
    if (n == "content-type") content_type = ascii_lower(trim(value));
    inv.headers.emplace_back(std::move(n), value);
  }
  // An empty expected key refuses every request, even one that sends an empty key.
  if (!key || bridge_key.empty() || !same_key(*key, bridge_key))
    return std::unexpected(IpcRefusal{403, "invalid bridge key"});
  if (req.method != "POST") return std::unexpected(IpcRefusal{405, "method not allowed"});

  constexpr std::string_view prefix = "ipc://localhost/";
  std::string_view uri = req.uri;
  if (uri.substr(0, prefix.size()) != prefix) return std::unexpected(IpcRefusal{404, "invalid command url"});
  uri.remove_prefix(prefix.size());
  if (auto q = uri.find_first_of("?#"); q != std::string_view::npos) uri = uri.substr(0, q);
  std::string cmd;
  for (size_t i = 0; i < uri.size(); ++i) {
    if (uri[i] == '%') {
      // A '%' needs two more characters that are both hex digits. A truncated escape such as a
      // trailing "%4" is a 400.
      int hi = i + 2 < uri.size() ? hex_value(uri[i + 1]) : -1;
      int lo = i + 2 < uri.size() ? hex_value(uri[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::unexpected(IpcRefusal{400, "invalid command url"});
      cmd.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      cmd.push_back(uri[i]);
    }
  }
  if (cmd.empty()) return std::unexpected(IpcRefusal{404, "invalid command url"});
  inv.command = std::move(cmd);

  // Only the media type before any ';' parameter decides the body. An octet-stream body stays raw
  // bytes, an empty body of any other type becomes JSON null, and anything else must parse as JSON
  // arguments.
  std::string_view media = content_type;
  if (auto semi = media.find(';'); semi != std::string_view::npos) media = media.substr(0, semi);
  if (trim(media) == "application/octet-stream") {
    inv.body = std::move(req.body);
  } else if (req.body.empty()) {
    inv.body = json(nullptr);
  } else {
    auto args =
        parse_args(inv.command, std::string_view(reinterpret_cast<const char*>(req.body.data()), req.body.size()));
    if (!args) return std::unexpected(IpcRefusal{400, std::move(args).error()});
    inv.body = std::move(*args);
  }
  return inv;
}

// Counts the deepest bracket nesting outside string literals. A backslash skips the next
// character, and a closer at depth 0 is ignored. For example, [{"a":"]"}] gives 2.
std::size_t json_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

Result<void> check_args_depth(std::string_view command, std::string_view text) {
  if (json_depth(text) > kMaxArgsDepth)
    return std::unexpected("invalid args for command `" + std::string(command) + "`: nested deeper than " +
                           std::to_string(kMaxArgsDepth) + " levels");
  return {};
}

// The depth check runs before json::parse, so over-nested text is refused without being parsed.
Result<json> parse_args(std::string_view command, std::string_view text) {
  if (auto depth = check_args_depth(command, text); !depth) return std::unexpected(depth.error());
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return std::unexpected(std::string("invalid JSON arguments: ") + e.what());
  }
}

// Appends the global hashes, then the page's hashes, to the first script-src directive found. If
// there is none, a new one is added at the end. With no hashes the policy is returned unchanged.
std::string compose_csp(std::string_view csp, const std::vector<std::string>& global_hashes,
                        const std::vector<std::string>& page_hashes) {
  std::string extra;
  for (const auto* list : {&global_hashes, &page_hashes})
    for (const auto& h : *list) extra += " " + h;
  if (extra.empty()) return std::string(csp);
  // Find the script-src directive (directives are separated by ';').
  size_t pos = 0;
  while (pos <= csp.size()) {
    size_t end = csp.find(';', pos);
    if (end == std::string_view::npos) end = csp.size();
    std::string_view d = csp.substr(pos, end - pos);
    size_t lead = d.find_first_not_of(" \t");
    if (lead != std::string_view::npos) {
      std::string_view body = d.substr(lead);
      std::string_view name = body.substr(0, body.find_first_of(" \t"));
      if (ascii_lower(name) == "script-src") {
        // The hashes go right after the directive's last non-blank character, so whitespace before
        // the ';' is kept. For example, "script-src 'self' ; img-src x" becomes "script-src 'self'
        // H ; img-src x".
        size_t tail = pos + d.find_last_not_of(" \t") + 1;
        std::string out(csp.substr(0, tail));
        out += extra;
        out += csp.substr(tail);
        return out;
      }
    }
    pos = end + 1;
  }
  std::string out(csp);
  // An empty policy gets just "script-src" and the hashes, with no leading separator.
  if (!out.empty()) out += "; ";
  out += "script-src" + extra;
  return out;
}

// Produces a CSP hash source: the base64 of the SHA-256 digest of the exact script text, wrapped
// as 'sha256-…'.
std::string script_hash(std::string_view script_text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script_text.data()), script_text.size(), digest);
  return "'sha256-" + platform::base64_encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest)) + "'";
}

}  // namespace shell
