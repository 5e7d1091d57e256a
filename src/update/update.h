// Self-update: the release manifest, the signed installer download, and its start.
//
// Releases come from one HTTPS host ("https://<host>/latest.json", installers under
// "https://<host>/releases/<version>/"). An installer is a self-extracting `.run` archive
// with a detached minisign signature beside it ("<installer>.minisig", Ed25519 over the
// file's BLAKE2b-512). The signature must come from the key pinned at build time and its
// trusted comment must name the offered version and the installer's file name, so an older
// signed installer cannot be passed off as a newer one.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "asr/asr.h"
#include "lib/args.h"
#include "shell/shell.h"

namespace update {

// Starts a program detached (own session, outside the kill group, not waited for).
using Launcher = std::function<std::expected<void, std::string>(const std::vector<std::string>& argv)>;

// Where releases come from and how they are fetched. The defaults are the program's; tests
// point them at a local release host with their own CA.
struct Source {
  std::string host = "updates.quintora.app";  // host[:port]
  std::string ca_file;                        // empty: the system store
  // The agent of the installer download; empty: the guard's public agent with the product
  // user agent. Every URL and redirect must be https either way.
  asr::DownloadSettings download;
  // Folder of installers; empty: "<data home>/<identifier>/updates".
  std::string folder;
  std::string manifest_url() const { return "https://" + host + "/latest.json"; }
  std::string release_prefix() const { return "https://" + host + "/releases/"; }
  std::string site_prefix() const { return "https://" + host + "/"; }
};

// The managed state: the verified installer waiting to run, with what it was verified as.
struct Pending {
  std::mutex mu;
  std::optional<std::filesystem::path> path;
  std::string sha256;
  std::string version;
  // How the installer is started; tests give their own.
  Launcher launch;
  Source source;
};

struct UpdateInfo {
  std::string current, latest, url, sha256;
  bool newer = false;
};

struct DownloadArgs {
  std::string url;
  std::string sha256;
  std::string version;
  static constexpr lib::Field<DownloadArgs> fields[] = {
      {"url", &DownloadArgs::url}, {"sha256", &DownloadArgs::sha256}, {"version", &DownloadArgs::version}};
};

// "1.2.3" → {1, 2, 3}; trimmed, 1..40 characters, parts of 1..9 ASCII digits.
std::optional<std::vector<std::uint32_t>> parse_version(std::string_view text);
// Whether `offered` is newer than `current` (current cut at its first "-" or "+").
bool is_newer(std::string_view offered, std::string_view current);
// Whether `url` is the installer URL of `version` under the release prefix.
bool is_release_url(std::string_view url, std::string_view version, const Source& src);
// "Orvellascope-<version>-x86_64.run"
std::string installer_name(std::string_view version);

// The SHA-256 of a file as 64 lower-case hex digits; nullopt when it cannot be read.
std::optional<std::string> file_sha256(const std::filesystem::path& path);

// The pinned public key (minisign's base64 form) this build trusts.
std::string_view pinned_key();

// Checks `<file>.minisig` against `key_b64` (minisign public key, base64). Answers the
// "Status|Signer" text: "Valid|<key id>" on success; otherwise "NotSigned|",
// "UnknownKey|<key id>", "HashMismatch|<key id>", "BadComment|<key id>" or
// "WrongRelease|<key id>" (the trusted comment does not bind version and file name).
std::string signature_status(const std::filesystem::path& file, std::string_view version, std::string_view key_b64);
// signature_status with the pinned key; an error "signature: " + up to 120 characters of
// the status unless it is Valid.
std::expected<void, std::string> verify_signature(const std::filesystem::path& file, std::string_view version);

std::expected<UpdateInfo, std::string> check_blocking(const Source& src, std::string_view current);
std::expected<std::string, std::string> download_blocking(Pending& pending, const DownloadArgs& a,
                                                          std::string_view current);

// The installer's command line: quiet, no terminal, then its own switches: update mode, and
// a restart of the program when now.
std::vector<std::string> installer_argv(const std::filesystem::path& path, bool now);

// Takes the waiting installer out of Pending, checks its digest and signature again, and
// starts it: "no update" without one, "update missing" when its file is gone, the
// signature or "checksum mismatch" error when it changed (the file is deleted); a start
// failure puts it back and answers the failure's text.
std::expected<void, std::string> install_update(const shell::App& app, bool now);

shell::Answer cmd_check_update(shell::Invoke& inv, const lib::NoArgs& a);
shell::Answer cmd_update_download(shell::Invoke& inv, const DownloadArgs& a);

}  // namespace update
