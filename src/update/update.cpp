/*
 * Checks a manifest for a newer Linux release, downloads the installer with its checksum and
 * detached signature, and later runs it. Signatures are checked against an Ed25519 public key
 * fixed at build time. check_blocking only reports what is offered. download_blocking verifies the
 * URL, checksum and signature, then records the file in the shared Pending state under its mutex.
 * install_update takes that record, proves the file again and launches the installer. Call order
 * is therefore check, download, install. A global mutex keeps two downloads from working in the
 * updates folder at once.
 */
#include "update/update.h"

#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include "config/config.h"
#include "desktop/desktop.h"
#include "guardproxy/guardproxy.h"
#include "net/net.h"
#include "platform/launch.h"
#include "platform/sha256.h"

#ifndef OVS_UPDATE_PUBKEY
#error "OVS_UPDATE_PUBKEY (the release signing key) must be defined by the build"
#endif

namespace update {

namespace fs = std::filesystem;

namespace {

// 10 MiB for the manifest. The installer cap below is 400 MiB, and a signature file may hold 4096
// bytes.
constexpr std::size_t kManifestMax = 10u << 20;
constexpr std::uint64_t kInstallerMax = 419'430'400;
constexpr std::size_t kSignatureMax = 4096;
constexpr std::string_view kSuffix = "-x86_64.run";

// Held by download_blocking from the folder cleanup until it returns.
std::mutex g_download_lock;

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Only non-empty texts whose length is a multiple of 4, up to 1024, are decoded. EVP_DecodeBlock
// counts padding as zero bytes, so they are cut: "QUI=" decodes to 3 bytes, less 1 for the pad,
// giving 2.
std::optional<std::string> b64_decode(std::string_view text) {
  text = trim(text);
  if (text.empty() || text.size() % 4 != 0 || text.size() > 1024) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// minisign prints a key id as the little-endian number of its 8 bytes, in upper-case hex.
std::string key_id_text(std::string_view id) {
  static const char* hex = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = id.size(); i-- > 0;) {
    auto b = static_cast<unsigned char>(id[i]);
    s += hex[b >> 4];
    s += hex[b & 15];
  }
  return s;
}

// Any failure in key creation, context setup or verification gives false. The key and the context
// are freed on every path.
bool ed25519_verify(std::string_view pk, std::string_view sig, std::string_view msg) {
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(pk.data()), pk.size());
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// Returns the raw 64-byte BLAKE2b-512 digest, reading 64 KiB at a time. A read error or a failing
// OpenSSL step gives nullopt.
std::optional<std::string> file_blake2b(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_blake2b512(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return std::nullopt;
  }
  std::string buf(1 << 16, '\0');
  bool ok = true;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) ok = ok && EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(in.gcount())) == 1;
  }
  if (in.bad()) ok = false;
  std::string out(64, '\0');
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()), &len) == 1 && len == 64;
  EVP_MD_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

std::string sig_path(const fs::path& file) { return file.string() + ".minisig"; }

// Reads at most max + 1 bytes, so a file longer than max gives nullopt instead of a cut text. An
// empty file gives "".
std::optional<std::string> read_small(const fs::path& p, std::size_t max) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string s(max + 1, '\0');
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  s.resize(static_cast<std::size_t>(in.gcount()));
  if (s.size() > max) return std::nullopt;
  return s;
}

net::Agent base_agent(const Source& src) {
  net::Agent a;
  a.ca_file = src.ca_file;
  return a;
}

// Only https URLs without a user name or password pass; src is not consulted.
bool https_on(const net::Url& u, const Source& src) {
  (void)src;
  return u.scheme == "https" && !u.has_credentials();
}

// A GET that follows up to 5 redirects, each https; the body capped.
std::expected<std::string, std::string> get_https(const net::Agent& agent, const Source& src, std::string url,
                                                  std::size_t max) {
  // Hops 0 to 5 cover the first request and up to five redirects, and each target is parsed and
  // checked again. A 3xx answer without a Location header fails with its status, such as "HTTP
  // 302".
  for (int hop = 0; hop <= 5; ++hop) {
    auto u = net::parse_url(url);
    if (!u) return std::unexpected(u.error());
    if (!https_on(*u, src)) return std::unexpected(std::string("blocked url"));
    net::Request req;
    req.url = *u;
    auto r = net::fetch(agent, req, max);
    if (!r) return std::unexpected(r.error());
    if (r->status >= 300 && r->status <= 399) {
      auto loc = net::header_value(r->headers, "location");
      if (!loc) return std::unexpected("HTTP " + std::to_string(r->status));
      auto next = net::join_url(*u, *loc);
      if (!next) return std::unexpected(next.error());
      url = next->href();
      continue;
    }
    if (r->status >= 400) return std::unexpected("HTTP " + std::to_string(r->status));
    return std::move(r->body);
  }
  return std::unexpected(std::string("too many redirects"));
}

// Removes each regular file not listed in keep. Symbolic links, which is_regular_file follows, and
// directories stay. Errors on single entries are ignored.
void clean_updates_folder(const fs::path& folder, const std::vector<fs::path>& keep) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (!it->is_regular_file(e2) || it->is_symlink(e2)) continue;
    if (std::find(keep.begin(), keep.end(), it->path()) != keep.end()) continue;
    fs::remove(it->path(), e2);
  }
}

// Both removals ignore errors, so a missing signature file is not a failure.
void remove_installer(const fs::path& target) {
  std::error_code ec;
  fs::remove(target, ec);
  fs::remove(sig_path(target), ec);
}

// The source's folder is used when set; otherwise the folder is <data home>/<identifier>/updates.
// It is created when missing.
std::expected<fs::path, std::string> updates_folder(const Source& src) {
  fs::path folder;
  if (!src.folder.empty()) {
    folder = src.folder;
  } else {
    auto home = desktop::data_home();
    if (!home) return std::unexpected(home.error());
    folder = fs::path(*home) / std::string(config::kIdentifier) / "updates";
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  return folder;
}

}  // namespace

// Accepts dot-separated decimal parts of 1 to 9 digits each, so every part fits in 32 bits, and at
// most 40 characters after trimming. "1.10.2" gives {1,10,2}; "1..2", "1.2a" and "v1" give
// nullopt.
std::optional<std::vector<std::uint32_t>> parse_version(std::string_view text) {
  text = trim(text);
  if (text.empty() || text.size() > 40) return std::nullopt;
  std::vector<std::uint32_t> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view p = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (p.empty() || p.size() > 9) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    parts.push_back(v);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool is_newer(std::string_view offered, std::string_view current) {
  // A pre-release or build suffix on the current version is cut, so "1.2.0-beta" is compared as
  // "1.2.0". When neither '-' nor '+' is present, the minimum of two npos values keeps the whole
  // text.
  current = current.substr(0, std::min(current.find('-'), current.find('+')));
  auto a = parse_version(offered), b = parse_version(current);
  if (!a || !b) return false;
  // The shorter list is padded with zeros. "1.2" against "1.2.0" is equal, so not newer; "1.10"
  // against "1.9" is newer, since 10 > 9.
  std::size_t n = std::max(a->size(), b->size());
  a->resize(n, 0);
  b->resize(n, 0);
  for (std::size_t i = 0; i < n; ++i)
    if ((*a)[i] != (*b)[i]) return (*a)[i] > (*b)[i];
  return false;
}

// Accepts only the release prefix, the version, "/", some path, and a name ending in
// "-x86_64.run". The URL may contain no '%', no '\\' and no "..", and the version must be
// non-empty digits and dots.
bool is_release_url(std::string_view url, std::string_view version, const Source& src) {
  if (url.empty() || url.find('%') != std::string_view::npos || url.find('\\') != std::string_view::npos) return false;
  std::string prefix = src.release_prefix();
  if (!url.starts_with(prefix) || !url.ends_with(kSuffix)) return false;
  std::string_view rest = url.substr(prefix.size());
  if (!rest.starts_with(version) || rest.substr(version.size()).substr(0, 1) != "/") return false;
  if (url.find("..") != std::string_view::npos) return false;
  if (version.empty()) return false;
  return std::all_of(version.begin(), version.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

std::string installer_name(std::string_view version) {
  return "Orvellascope-" + std::string(version) + std::string(kSuffix);
}

std::optional<std::string> file_sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  platform::Sha256 h;
  std::string buf(8192, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) h.update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
  }
  if (in.bad()) return std::nullopt;
  return h.hex();
}

// The base64 text of the public key, fixed at build time.
std::string_view pinned_key() { return OVS_UPDATE_PUBKEY; }

// Answers "<status>|<signer>", where signer is the pinned key's id in hex. The signer is empty for
// NoKey and for signature files that cannot be read or parsed. UnknownKey carries the signature's
// id instead.
std::string signature_status(const fs::path& file, std::string_view version, std::string_view key_b64) {
  auto key = b64_decode(key_b64);
  // The decoded key must be 42 bytes: "Ed", an 8-byte key id, then the 32-byte Ed25519 public key.
  if (!key || key->size() != 42 || key->substr(0, 2) != "Ed") return "NoKey|";
  std::string_view key_id = std::string_view(*key).substr(2, 8), pk = std::string_view(*key).substr(10, 32);
  std::string signer = key_id_text(key_id);

  auto text = read_small(sig_path(file), kSignatureMax);
  if (!text) return "NotSigned|";
  std::vector<std::string_view> lines;
  std::string_view t = *text;
  // At most five lines are split off at '\n', each with a trailing '\r' dropped.
  while (!t.empty() && lines.size() < 5) {
    std::size_t nl = t.find('\n');
    std::string_view line = t.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    t = nl == std::string_view::npos ? std::string_view{} : t.substr(nl + 1);
  }
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted))
    return "NotSigned|";
  auto sig = b64_decode(lines[1]);
  auto global = b64_decode(lines[3]);
  // The signature must be 74 bytes: a 2-byte algorithm, an 8-byte key id and a 64-byte signature.
  // The global signature is 64 bytes.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return "NotSigned|";
  // Only the prehashed form: the file is read in pieces, never whole.
  if (sig->substr(0, 2) != "ED") return "NotSigned|" + signer;
  std::string_view sig_id = std::string_view(*sig).substr(2, 8), sig_bytes = std::string_view(*sig).substr(10, 64);
  if (sig_id != key_id) return "UnknownKey|" + key_id_text(sig_id);
  auto digest = file_blake2b(file);
  // In the "ED" form, the signature covers the file's BLAKE2b-512 digest, not the file bytes.
  if (!digest || !ed25519_verify(pk, sig_bytes, *digest)) return "HashMismatch|" + signer;
  std::string_view comment = lines[2].substr(kTrusted.size());
  // The global signature covers the file signature followed by the trusted comment. A changed
  // comment therefore fails even when the file signature holds.
  std::string signed_comment = std::string(sig_bytes) + std::string(comment);
  if (!ed25519_verify(pk, *global, signed_comment)) return "BadComment|" + signer;
  // The trusted comment binds the release: tab-separated "version:<V>" and "file:<name>".
  bool has_version = false, has_file = false;
  std::string want_file = "file:" + file.filename().string(), want_version = "version:" + std::string(version);
  // Items are split at tabs and compared whole, in any order, and extra items are ignored. Both
  // "version:<V>" and "file:<installer name>" must appear.
  for (std::size_t start = 0; start <= comment.size();) {
    std::size_t tab = comment.find('\t', start);
    std::string_view item = comment.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
    has_version = has_version || item == want_version;
    has_file = has_file || item == want_file;
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (!has_version || !has_file) return "WrongRelease|" + signer;
  return "Valid|" + signer;
}

std::expected<void, std::string> verify_signature(const fs::path& file, std::string_view version) {
  std::string status = signature_status(file, version, pinned_key());
  if (status.starts_with("Valid|")) return {};
  // The status is cut to 120 bytes after the prefix, for example "signature: HashMismatch|<id>".
  return std::unexpected("signature: " + status.substr(0, 120));
}

std::expected<UpdateInfo, std::string> check_blocking(const Source& src, std::string_view current) {
  net::Agent agent = base_agent(src);
  agent.total_timeout = std::chrono::seconds(8);
  auto body = get_https(agent, src, src.manifest_url(), kManifestMax);
  if (!body) return std::unexpected(body.error());
  // The parse does not throw. Bad JSON yields a discarded value, which becomes a plain error.
  nlohmann::json doc = nlohmann::json::parse(*body, nullptr, false);
  if (doc.is_discarded()) return std::unexpected(std::string("invalid JSON in the manifest"));
  // Reads doc["linux"][key] as a string. Every other shape gives "", so a malformed manifest ends
  // with newer false instead of an error.
  auto field = [&](const char* key) -> std::string {
    if (!doc.is_object() || !doc.contains("linux") || !doc["linux"].is_object()) return {};
    const auto& l = doc["linux"];
    auto it = l.find(key);
    return it != l.end() && it->is_string() ? it->get<std::string>() : std::string{};
  };
  UpdateInfo info;
  info.current = std::string(current);
  info.latest = field("version");
  info.url = field("url");
  // A URL outside the site prefix is blanked, and that alone makes newer false.
  if (!info.url.starts_with(src.site_prefix())) info.url.clear();
  info.sha256 = field("sha256");
  info.newer = !info.latest.empty() && is_release_url(info.url, info.latest, src) && is_newer(info.latest, current);
  return info;
}

std::expected<std::string, std::string> download_blocking(Pending& pending, const DownloadArgs& a,
                                                          std::string_view current) {
  Source src;
  {
    std::lock_guard lk(pending.mu);
    src = pending.source;
  }
  if (!is_release_url(a.url, a.version, src)) return std::unexpected(std::string("bad update url"));
  if (!is_newer(a.version, current)) return std::unexpected(std::string("not newer"));
  // The checksum is trimmed and lower-cased, then must be exactly 64 hex digits.
  std::string digest(trim(a.sha256));
  std::transform(digest.begin(), digest.end(), digest.begin(),
                 [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  if (digest.size() != 64 || !std::all_of(digest.begin(), digest.end(),
                                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return std::unexpected(std::string("bad checksum"));
  auto folder = updates_folder(src);
  if (!folder) return std::unexpected(folder.error());
  fs::path target = *folder / installer_name(a.version);
  fs::path partial = asr::partial_path(target.string());
  fs::path sig = sig_path(target);

  std::lock_guard dl(g_download_lock);
  // Everything else in the folder is removed, including older installers and their partial and
  // signature files.
  clean_updates_folder(*folder, {target, partial, sig});
  auto set_pending = [&] {
    std::lock_guard lk(pending.mu);
    pending.path = target;
    pending.sha256 = digest;
    pending.version = a.version;
  };
  {
    std::lock_guard lk(pending.mu);
    // A pending update for a different file is dropped, because the cleanup above has just removed
    // its file.
    if (pending.path && *pending.path != target) {
      pending.path.reset();
      pending.sha256.clear();
      pending.version.clear();
    }
  }
  std::error_code ec;
  // A complete file already in place is reused when both its checksum and its signature still
  // verify. Otherwise it is removed together with its signature.
  if (fs::is_regular_file(target, ec)) {
    if (file_sha256(target) == digest && verify_signature(target, a.version)) {
      set_pending();
      return target.string();
    }
    remove_installer(target);
  }

  asr::DownloadSettings ds = src.download;
  // This default agent is used when the settings supply none.
  if (!ds.agent) ds.agent = [] { return net::set_product_user_agent(guardproxy::guarded_agent(false, 20, 60)); };
  auto inner = ds.url_allowed;
  // Each URL must first be https without credentials. It then has to pass the settings' own check,
  // or the guard proxy's check when the settings have none.
  ds.url_allowed = [inner, src](const net::Url& u) {
    if (!https_on(u, src)) return false;
    return inner ? inner(u) : guardproxy::url_allowed(u, false);
  };
  // The download is never cancelled and its progress is ignored. The result must match the digest
  // and stay within kInstallerMax bytes.
  auto r = asr::download_verified(
      a.url, target.string(), digest, kInstallerMax, [] { return false; }, [](std::uint32_t) {}, ds);
  if (!r) return std::unexpected(r.error());

  // The detached signature beside it, through the same agent and checks.
  net::Agent sig_agent = ds.agent();
  // Same redirect walk as get_https, but checked by ds.url_allowed and sent through the download
  // agent, with the body capped at kSignatureMax.
  auto sig_text = [&]() -> std::expected<std::string, std::string> {
    std::string url = a.url + ".minisig";
    for (int hop = 0; hop <= 5; ++hop) {
      auto u = net::parse_url(url);
      if (!u) return std::unexpected(u.error());
      if (!ds.url_allowed(*u)) return std::unexpected(std::string("blocked url"));
      net::Request req;
      req.url = *u;
      auto resp = net::fetch(sig_agent, req, kSignatureMax);
      if (!resp) return std::unexpected(resp.error());
      if (resp->status >= 300 && resp->status <= 399) {
        auto loc = net::header_value(resp->headers, "location");
        auto next = loc ? net::join_url(*u, *loc) : std::unexpected(std::string("no location"));
        if (!next) return std::unexpected(next.error());
        url = next->href();
        continue;
      }
      if (resp->status >= 400) return std::unexpected("HTTP " + std::to_string(resp->status));
      return std::move(resp->body);
    }
    return std::unexpected(std::string("too many redirects"));
  }();
  if (sig_text) {
    std::ofstream out(sig, std::ios::binary | std::ios::trunc);
    out << *sig_text;
    out.close();
    if (!out) sig_text = std::unexpected(std::string("cannot write the signature"));
  }
  // A failed fetch or write leaves no signature file. The verify below then answers NotSigned, and
  // the installer is removed.
  if (!sig_text) fs::remove(sig, ec);
  auto v = verify_signature(target, a.version);
  if (!v) {
    remove_installer(target);
    return std::unexpected(v.error());
  }
  set_pending();
  return target.string();
}

// "--restart" is appended only when now is true.
std::vector<std::string> installer_argv(const fs::path& path, bool now) {
  std::vector<std::string> argv{path.string(), "--quiet", "--nox11", "--", "--update"};
  if (now) argv.emplace_back("--restart");
  return argv;
}

std::expected<void, std::string> install_update(const shell::App& app, bool now) {
  // The pending record is taken out under the lock, so a second install running at the same time
  // finds "no update".
  auto& p = app.state<Pending>();
  std::optional<fs::path> path;
  std::string digest, version;
  Launcher launch;
  {
    std::lock_guard lk(p.mu);
    path.swap(p.path);
    digest = std::move(p.sha256);
    version = std::move(p.version);
    p.sha256.clear();
    p.version.clear();
    launch = p.launch;
  }
  if (!path) return std::unexpected(std::string("no update"));
  std::error_code ec;
  if (!fs::is_regular_file(*path, ec)) return std::unexpected(std::string("update missing"));
  // The file waited in a folder the user can write: prove it again right before running it.
  if (file_sha256(*path) != digest) {
    remove_installer(*path);
    return std::unexpected(std::string("checksum mismatch"));
  }
  if (auto v = verify_signature(*path, version); !v) {
    remove_installer(*path);
    return v;
  }
  auto argv = installer_argv(*path, now);
  // An injected launcher, when set, replaces the detached launch.
  auto r = launch ? launch(argv) : platform::launch_detached(argv);
  if (!r) {
    std::lock_guard lk(p.mu);
    // On a failed launch the update is put back, unless another download has set a pending update
    // in the meantime.
    if (!p.path) {
      p.path = std::move(path);
      p.sha256 = std::move(digest);
      p.version = std::move(version);
    }
    return r;
  }
  return {};
}

shell::Answer cmd_check_update(shell::Invoke& inv, const lib::NoArgs&) {
  Source src;
  {
    auto& p = inv.app.state<Pending>();
    std::lock_guard lk(p.mu);
    src = p.source;
  }
  // The offer is compared with the version this build was made with.
  auto r = check_blocking(src, config::kVersion);
  if (!r) return shell::fail(r.error());
  shell::ordered_json j;
  j["current"] = r->current;
  j["latest"] = r->latest;
  j["url"] = r->url;
  j["sha256"] = r->sha256;
  j["newer"] = r->newer;
  return shell::ok(j);
}

shell::Answer cmd_update_download(shell::Invoke& inv, const DownloadArgs& a) {
  auto r = download_blocking(inv.app.state<Pending>(), a, config::kVersion);
  if (!r) return shell::fail(r.error());
  return shell::ok(shell::json(*r));
}

}  // namespace update
