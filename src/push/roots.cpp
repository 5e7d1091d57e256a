/*
 * Decodes a built-in set of base64 root certificates once and builds from them one client TLS
 * context that trusts only those roots. It also renders the same roots as PEM text. The push side
 * writes that PEM into a private runtime folder, so a relay process can be pointed at it. Both the
 * decoded list and the context are function-local statics, built on first call and shared after
 * that. A failed build is kept too, so later calls get the same error.
 */
#include "push/roots.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "identity/identity.h"
#include "platform/base64.h"
#include "platform/process.h"
#include "push/targets.h"
#include "shell/instance.h"

namespace rtmpkey {

// Entries that fail to decode are skipped, so the list can be shorter than kRootCertificateCount.
// The lambda runs once, on the first call.
const std::vector<std::string>& root_certificates() {
  static const std::vector<std::string> ders = [] {
    std::vector<std::string> out;
    out.reserve(kRootCertificateCount);
    for (std::size_t i = 0; i < kRootCertificateCount; ++i)
      if (auto der = platform::base64_decode(kRootCertificates[i])) out.push_back(std::move(*der));
    return out;
  }();
  return ders;
}

TlsConfig::~TlsConfig() { SSL_CTX_free(ctx); }

// Takes only the oldest queued OpenSSL error and prefers its short reason string. With a
// connection given, a failed certificate check is appended after ": ". The result is never empty.
std::string tls_error_text(const ssl_st* ssl) {
  std::string text;
  unsigned long e = ERR_peek_error();
  if (e != 0) {
    const char* reason = ERR_reason_error_string(e);
    if (reason) {
      text = reason;
    } else {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      text = buf;
    }
  }
  // The queue is emptied even when nothing was read, so the next failure is not reported with
  // leftover text.
  ERR_clear_error();
  if (ssl) {
    long v = SSL_get_verify_result(ssl);
    if (v != X509_V_OK) {
      if (!text.empty()) text += ": ";
      text += X509_verify_cert_error_string(v);
    }
  }
  return text.empty() ? "unknown error" : text;
}

// Certificates that fail to parse, or that the store refuses, are skipped. Only successful
// additions count as anchors, and zero anchors is an error. An early return frees the partly built
// context through ~TlsConfig.
std::expected<std::shared_ptr<TlsConfig>, std::string> build_tls_config(std::span<const std::string> roots) {
  auto config = std::make_shared<TlsConfig>();
  config->ctx = SSL_CTX_new(TLS_client_method());
  if (!config->ctx) return std::unexpected("tls: " + tls_error_text());
  X509_STORE* store = X509_STORE_new();
  if (!store) return std::unexpected("tls: " + tls_error_text());
  SSL_CTX_set_cert_store(config->ctx, store);  // the context owns it from here; no default paths
  for (const auto& der : roots) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert) continue;
    if (X509_STORE_add_cert(store, cert) == 1) ++config->anchors;
    // The store keeps its own reference, so the local one is freed whether or not it was added.
    X509_free(cert);
  }
  // Drops errors left by skipped certificates, so a later tls_error_text does not report them.
  ERR_clear_error();
  if (config->anchors == 0) return std::unexpected("tls: no root certificates");
  // Only TLS 1.2 and 1.3 are negotiated.
  if (SSL_CTX_set_min_proto_version(config->ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(config->ctx, TLS1_3_VERSION) != 1)
    return std::unexpected("tls: " + tls_error_text());
  SSL_CTX_set_verify(config->ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_session_cache_mode(config->ctx, SSL_SESS_CACHE_OFF);
  return config;
}

std::expected<std::shared_ptr<TlsConfig>, std::string> tls_config() {
  // Built once. A failure is cached as well, so later calls do not retry.
  static const std::expected<std::shared_ptr<TlsConfig>, std::string> config = build_tls_config(root_certificates());
  return config;
}

// Each DER is base64 encoded and cut into 64-character lines between the markers. For example, a
// 1,000-byte certificate gives 1,336 characters: 20 lines of 64 and one of 56.
std::string roots_pem(std::span<const std::string> roots) {
  std::string out;
  for (const auto& der : roots) {
    std::string b64 = platform::base64_encode(der);
    out += "-----BEGIN CERTIFICATE-----\n";
    for (std::size_t i = 0; i < b64.size(); i += 64) {
      // append clamps the count to what remains, so the last line is shorter.
      out.append(b64, i, 64);
      out += '\n';
    }
    out += "-----END CERTIFICATE-----\n";
  }
  return out;
}

}  // namespace rtmpkey

namespace push {
namespace {

// A folder of our own user that nobody else can enter, made when missing.
bool private_folder(const std::string& dir) {
  // An existing entry is accepted here. lstat then checks that the path itself, not a link target,
  // is a directory owned by this user.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
  // Any group or other permission bits are removed with chmod.
  return (st.st_mode & 077) == 0 || ::chmod(dir.c_str(), 0700) == 0;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The file's bytes when it is a regular file no longer than `limit`; nothing otherwise.
std::optional<std::string> read_small(const std::string& path, std::size_t limit) {
  // O_NOFOLLOW refuses a symlink, and O_NONBLOCK keeps a FIFO from blocking the open. fstat then
  // rejects anything that is not a regular file.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > limit)
    return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked again while reading, because the file can grow after fstat.
    if (out.size() > limit) return std::nullopt;
  }
  return out;
}

}  // namespace

// Answers the PEM file's path, or nothing on any failure. A file that already holds the same bytes
// is reused untouched. Otherwise a new file replaces it.
std::optional<std::string> roots_pem_file_in(const std::string& folder, std::span<const std::string> roots) {
  if (!private_folder(folder)) return std::nullopt;
  std::string text = rtmpkey::roots_pem(roots);
  std::string path = folder + "/" + std::string(kRootsFileName);
  // The limit is the new text's size, so a larger file reads as nothing and gets rewritten.
  if (auto now = read_small(path, text.size()); now && *now == text) return path;
  unsigned char salt[8];
  if (!rtmpkey::system_random(salt)) return std::nullopt;
  std::string tmp = path + ".";
  // Eight random bytes each pick one of the alphabet's first 62 entries for the temporary name.
  for (unsigned char b : salt) tmp += rtmpkey::kPlaceholderAlphabet[b % 62];
  // O_EXCL fails if the name already exists, so nothing is written into a file placed there
  // beforehand.
  platform::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::nullopt;
  bool ok = write_all(fd.fd, text) && ::fsync(fd.fd) == 0;
  // Close always runs, and its result counts, because a deferred write error can surface there.
  ok = fd.close() == 0 && ok;
  // rename replaces the file in one step, so a reader sees either the old file or the whole new
  // one. The temporary file is removed on failure.
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return std::nullopt;
  }
  return path;
}

std::optional<std::string> roots_pem_file() {
  auto base = shell::instance::runtime_dir(std::string(identity::kIdentifier));
  if (!base) return std::nullopt;
  // The file lives in the identifier's runtime folder, under "push".
  return roots_pem_file_in(*base + "/push", rtmpkey::root_certificates());
}

}  // namespace push
