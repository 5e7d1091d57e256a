// The downloader program: its files, its base command, and its install and update against a
// local release host. The host runs on "public.test" inside the guard rig's private network
// namespace, so every request goes through the real guarded release agent; it answers the
// release paths with a 302 to its download folder, the way the real hosting does. The checksum
// list is signed at run time with a throwaway key that this test program links in place of the
// downloader project's key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "../guardproxy/rig.h"
#include "../support/test_util.h"
#include "platform/sha256.h"
#include "tools/tools.h"
#include "ytdl/ytdl.h"

namespace fs = std::filesystem;

// The build-time seam: this program verifies signatures with the throwaway test key.
namespace ytdl {
// Read once on the first call and kept for the life of the program, so every verification sees the
// same key.
std::string_view release_key_armored() {
  static const std::string key = testutil::read_file(OVS_SOURCE_DIR "/tests/ytdl/fixtures/release-test-key.asc");
  return key;
}
}  // namespace ytdl

namespace {

// Prints the version that a stable install is expected to report.
const std::string kProgram = "#!/bin/sh\necho 2099.01.01\n";

// Runs a shell command and returns its standard output; the result is empty if popen fails.
std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  return out;
}

// Signs a text with the throwaway key; answers the detached binary signature.
std::string sign(const testutil::TempDir& dir, const std::string& text) {
  // A private keyring inside the temp folder, made owner-only because gpg warns about looser home
  // permissions.
  std::string home = dir / "gnupg";
  fs::create_directories(home);
  fs::permissions(home, fs::perms::owner_all, fs::perm_options::replace);
  testutil::write_file(dir / "list", text);
  // Imports the secret key and signs the list in one shell run, with an empty passphrase given
  // through loopback so that no prompt appears.
  sh("GNUPGHOME=" + home +
     " gpg --batch --quiet --import " OVS_SOURCE_DIR
     "/tests/ytdl/fixtures/release-test-secret.asc 2>/dev/null; GNUPGHOME=" +
     home + " gpg --batch --yes --quiet --pinentry-mode loopback --passphrase '' --detach-sign -o " +
     (dir / "list.sig") + " " + (dir / "list") + " 2>/dev/null");
  return testutil::read_file(dir / "list.sig");
}

// What the host answers for one path: a status, a body, and whether to cut the body short.
struct File {
  int status = 200;
  std::string body;
  bool cut = false;  // announce the length, send half, close
};

// The release host: /<repo>/releases/latest/download/<name> answers 302 to /dl/<repo>/<name>.
struct ReleaseHost {
  std::mutex mu;
  std::map<std::string, File> files;  // "/dl/yt-dlp/yt-dlp/SHA2-256SUMS" ...
  // Request counts per target. Redirected release paths are not counted, only the /dl paths
  // reached after the 302.
  std::map<std::string, int> hits;
  rig::Server server{"203.0.113.10", [this](const rig::SeenRequest& r, int fd) { serve(r, fd); }};

  // For example, "/yt-dlp/yt-dlp/releases/latest/download/SHA2-256SUMS" is answered with Location
  // "/dl/yt-dlp/yt-dlp/SHA2-256SUMS".
  void serve(const rig::SeenRequest& r, int fd) {
    const std::string marker = "/releases/latest/download/";
    std::string t = r.target;
    if (auto at = t.find(marker); at != std::string::npos) {
      rig::reply(fd, 302, "Location: /dl" + t.substr(0, at) + "/" + t.substr(at + marker.size()) + "\r\n", "");
      return;
    }
    // Copied under the lock so the reply is sent without holding it while tests rearrange files.
    File f;
    {
      std::lock_guard lk(mu);
      hits[t]++;
      auto it = files.find(t);
      // Unpublished paths answer 404.
      if (it == files.end()) f.status = 404;
      else f = it->second;
    }
    if (f.cut) {
      // The Content-Length promises the full body, but only half arrives before the close, so the
      // client sees a short read.
      rig::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(f.body.size()) +
                            "\r\nConnection: close\r\n\r\n" + f.body.substr(0, f.body.size() / 2));
      return;
    }
    // Non-200 answers carry no body.
    rig::reply(fd, f.status, "", f.status == 200 ? f.body : "");
  }
  std::string origin() const { return "http://public.test:" + std::to_string(server.port()); }
  // Returns 0 for a path never requested; operator[] also inserts that path.
  int hit(const std::string& path) {
    std::lock_guard lk(mu);
    return hits[path];
  }
  // Publishes a program on a channel with a signed list naming `digest` (its own by default).
  void publish(const testutil::TempDir& dir, const std::string& repo, const std::string& program,
               std::optional<std::string> list = std::nullopt) {
    // By default the list names the program's own digest so that it verifies; passing list lets a
    // test publish a mismatching one.
    std::string text = list ? *list : platform::sha256_hex(program) + "  yt-dlp_linux\n";
    // Signed before the lock is taken, since signing runs gpg.
    std::string sig = sign(dir, text);
    std::lock_guard lk(mu);
    files["/dl/" + repo + "/SHA2-256SUMS"] = {200, text};
    files["/dl/" + repo + "/SHA2-256SUMS.sig"] = {200, sig};
    files["/dl/" + repo + "/yt-dlp_linux"] = {200, program};
  }
};

// The installation under test: a temp data folder plus a record of the retry waits.
struct Installed {
  testutil::TempDir dir;
  std::vector<long> waits;
  std::mutex mu;
  std::string program() { return dir / "data/tools/yt-dlp"; }
  void use(ReleaseHost& host) {
    ytdl::ProgramSettings s;
    s.release_origin = host.origin();
    s.local_data = dir / "data";
    // Records each requested delay instead of sleeping, so the retry backoff is checked without
    // waiting.
    s.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard lk(mu);
      waits.push_back(static_cast<long>(d.count()));
    };
    ytdl::set_program_settings(s);
  }
  std::vector<long> recorded() {
    std::lock_guard lk(mu);
    return waits;
  }
};

#define NEED_NAMESPACE() RIG_REQUIRE_NAMESPACE()

// Extensions are appended after the full name; slot 0 is ".old" and slot n is ".old.n".
TEST(YtdlProgram, SideFilesReplaceOnlyTheFileNamesExtension) {
  const std::string p = "/home/u/.local/share/app.quintora.player/tools/yt-dlp";
  EXPECT_EQ(ytdl::side_file(p, "part"), "/home/u/.local/share/app.quintora.player/tools/yt-dlp.part");
  EXPECT_EQ(ytdl::side_file(p, "channel"), "/home/u/.local/share/app.quintora.player/tools/yt-dlp.channel");
  EXPECT_EQ(ytdl::old_slot(p, 0), "/home/u/.local/share/app.quintora.player/tools/yt-dlp.old");
  EXPECT_EQ(ytdl::old_slot(p, 15), "/home/u/.local/share/app.quintora.player/tools/yt-dlp.old.15");
}

TEST(YtdlProgram, ExpectedDigestFromTheChecksumList) {
  // A lower-case and an upper-case digest; the upper-case one comes back lowered.
  const std::string d(64, 'a'), D(64, 'B');
  struct Case {
    std::string list;
    std::optional<std::string> want;
  } cases[] = {
      {d + "  yt-dlp_linux\n", d},
      {D + " *yt-dlp_linux\r\n", std::string(64, 'b')},
      {std::string(63, 'c') + "  yt-dlp_linux\n" + d + "  yt-dlp_linux\n", d},
      {std::string(63, 'c') + "  yt-dlp_linux\n", std::nullopt},
      {d + "  yt-dlp.exe\n" + d + "  yt-dlp_linux.zip\n", std::nullopt},
      {d + "\xE2\x80\x83**yt-dlp_linux extra words\n", d},  // em space, two stars
      {"yt-dlp_linux\n\n", std::nullopt},
      {"", std::nullopt},
  };
  // A 63 character digest is skipped and a later valid line wins. Only the exact name yt-dlp_linux
  // counts, stars and other whitespace may come before it, trailing words are ignored, and a list
  // with no valid line gives nothing.
  for (const auto& c : cases) EXPECT_EQ(ytdl::expected_sha256(c.list), c.want) << c.list;
  // Each byte becomes two lowercase hex digits, zero bytes included.
  EXPECT_EQ(ytdl::hex_lower(std::string("\x00\xff\x10", 3)), "00ff10");
}

TEST(YtdlProgram, ShippedReleaseKeyIsTheDownloaderProjects) {
  // The armored key is turned into binary and handed to gpg, whose listing must contain the
  // expected fingerprint.
  auto key = ytdl::dearmor(testutil::read_file(OVS_SOURCE_DIR "/data/yt-dlp-release-key.asc"));
  ASSERT_TRUE(key);
  testutil::TempDir dir;
  testutil::write_file(dir / "k.gpg", *key);
  std::string out = sh("GNUPGHOME=" + dir.path + " gpg --batch --with-colons --show-keys " + (dir / "k.gpg") + " 2>&1");
  EXPECT_NE(out.find("AC0CBBE6848D6A873464AF4E57CF65933B5A7581"), std::string::npos) << out;
}

TEST(YtdlProgram, BaseCommandRunsBesideTheProgramNicerWithUtf8Python) {
  testutil::TempDir dir;
  std::string prog = dir / "tools.d/yt-dlp";
  fs::create_directories(dir / "tools.d");
  // The script prints its encoding variables, its working folder and its niceness (the 19th field
  // of its stat line), then its arguments.
  testutil::write_file(prog,
                       "#!/bin/sh\necho \"$PYTHONIOENCODING $PYTHONUTF8 $(pwd) $(cut -d' ' -f19 /proc/$$/stat)\"\n"
                       "echo \"$@\"\n",
                       true);
  auto c = ytdl::base_command(prog);
  EXPECT_EQ(c.args, (std::vector<std::string>{"--ignore-config", "--no-plugin-dirs", "--socket-timeout", "15"}));
  auto r = tools::run_with_timeout(c, 30);
  ASSERT_TRUE(r) << r.error();
  // Niceness is raised by 10 over the test's own and capped at 19, the highest the kernel allows.
  int base = std::stoi(sh("cut -d' ' -f19 /proc/self/stat"));
  EXPECT_EQ(r->out, "utf-8 1 " + (dir / "tools.d") + " " + std::to_string(std::min(base + 10, 19)) +
                        "\n--ignore-config --no-plugin-dirs --socket-timeout 15\n");
}

TEST(YtdlProgram, VersionNeedsExitCodeZero) {
  testutil::TempDir dir;
  struct Case {
    std::string script;
    std::optional<std::string> want;
  } cases[] = {
      {"#!/bin/sh\nprintf ' 2025.01.02\\r\\n'\n", "2025.01.02"},
      {"#!/bin/sh\necho 2025.01.02; exit 3\n", std::nullopt},
      {"not a program", std::nullopt},
  };
  // Output is trimmed of spaces and the carriage return. A nonzero exit or a file that cannot run
  // gives no version, even when a version was printed.
  for (const auto& c : cases) {
    testutil::write_file(dir / "yt-dlp", c.script, true);
    EXPECT_EQ(ytdl::tool_version(dir / "yt-dlp"), c.want) << c.script;
  }
  EXPECT_EQ(ytdl::tool_version(dir / "missing"), std::nullopt);
}

TEST(YtdlProgram, InstallVerifiesReplacesAndRecordsTheChannel) {
  NEED_NAMESPACE();
  ReleaseHost host;
  Installed in;
  in.use(host);
  host.publish(in.dir, "yt-dlp/yt-dlp", kProgram);
  host.publish(in.dir, "yt-dlp/yt-dlp-nightly-builds", "#!/bin/sh\necho 2099.02.02-nightly\n");

  // With no program present an update is needed, and no request is made at all.
  EXPECT_EQ(ytdl::needs_update_blocking(), true);  // nothing installed: no request at all
  EXPECT_EQ(host.hit("/dl/yt-dlp/yt-dlp/SHA2-256SUMS"), 0);

  EXPECT_EQ(ytdl::install_blocking(std::nullopt), "2099.01.01");
  struct stat st {};
  ASSERT_EQ(::stat(in.program().c_str(), &st), 0);
  // The installed program is executable by everyone and writable only by its owner.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(fs::exists(in.program() + ".part"));
  EXPECT_EQ(testutil::read_file(in.program() + ".channel"), "stable");
  EXPECT_EQ(ytdl::needs_update_blocking(), false);

  shell::Invoke inv;
  // The reported version is the one the installed program prints.
  EXPECT_EQ(ytdl::cmd_ytdl_status(inv, {}), R"({"installed":true,"version":"2099.01.01"})");

  // Explicit nightly switches the channel for every later install and check.
  EXPECT_EQ(ytdl::install_blocking(true), "2099.02.02-nightly");
  EXPECT_EQ(testutil::read_file(in.program() + ".channel"), "nightly");
  // With no explicit choice, the recorded channel is followed.
  EXPECT_EQ(ytdl::install_blocking(std::nullopt), "2099.02.02-nightly");
  EXPECT_EQ(ytdl::needs_update_blocking(), false);
  EXPECT_EQ(ytdl::install_blocking(false), "2099.01.01");
  EXPECT_EQ(testutil::read_file(in.program() + ".channel"), "stable");
  // The replaced programs went to an old slot and were deleted there.
  for (int i = 0; i < 16; ++i) EXPECT_FALSE(fs::exists(ytdl::old_slot(in.program(), i)));
  // No install here needed a retry, so no waits were recorded.
  EXPECT_TRUE(in.recorded().empty());

  // A new build published: the update check says so.
  host.publish(in.dir, "yt-dlp/yt-dlp", "#!/bin/sh\necho 2099.03.03\n");
  // The published list now names another digest, so the check reports an update.
  EXPECT_EQ(ytdl::needs_update_blocking(), true);
}

TEST(YtdlProgram, InstallFailuresKeepTheOldProgram) {
  NEED_NAMESPACE();
  ReleaseHost host;
  Installed in;
  in.use(host);
  const std::string base = "/dl/yt-dlp/yt-dlp/";
  host.publish(in.dir, "yt-dlp/yt-dlp", kProgram);
  ASSERT_EQ(ytdl::install_blocking(false), "2099.01.01");
  const std::string wrong = "#!/bin/sh\necho 1999.09.09\n";

  // Each case arranges one failure. error is a prefix, waits are the delays asked of the sleep
  // hook, and hits are exact request counts per path.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;  // a prefix
    std::vector<long> waits;
    std::map<std::string, int> hits;
  } cases[] = {
      {"list 404",
       [&] { host.files[base + "SHA2-256SUMS"].status = 404; },
       host.origin() + "/yt-dlp/yt-dlp/releases/latest/download/SHA2-256SUMS: status code 404",
       {},
       {{"SHA2-256SUMS", 1}}},
      {"list 503",
       [&] { host.files[base + "SHA2-256SUMS"].status = 503; },
       "",
       {1000, 2000, 4000},
       {{"SHA2-256SUMS", 4}}},
      {"no digest",
       [&] { host.files[base + "SHA2-256SUMS"].body = std::string(63, 'a') + " yt-dlp_linux\n"; },
       "checksum missing",
       {},
       {}},
      {"signature of another list",
       [&] { host.files[base + "SHA2-256SUMS"].body = platform::sha256_hex(wrong) + "  yt-dlp_linux\n"; },
       "checksum mismatch",
       {},
       {{"yt-dlp_linux", 0}}},
      {"no signature",
       [&] { host.files.erase(base + "SHA2-256SUMS.sig"); },
       "checksum mismatch",
       {},
       {{"yt-dlp_linux", 0}}},
      {"program differs",
       [&] { host.files[base + "yt-dlp_linux"].body = wrong; },
       "checksum mismatch",
       {4000, 8000},
       {{"yt-dlp_linux", 3}}},
      {"program cut short",
       [&] { host.files[base + "yt-dlp_linux"].cut = true; },
       "",
       {4000, 8000},
       {{"yt-dlp_linux", 3}}},
      {"program 404", [&] { host.files[base + "yt-dlp_linux"].status = 404; }, "", {4000, 8000}, {{"yt-dlp_linux", 3}}},
  };
  // A list 404 fails at once, while a 503 is retried three times with waits doubling from 1000 ms,
  // giving four requests. A bad or unsigned list fails before the program is fetched. A wrong,
  // short or missing program is fetched three times with waits of 4000 and 8000 ms.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Republishing restores a good release before each case changes it.
    host.publish(in.dir, "yt-dlp/yt-dlp", kProgram);
    {
      // The host lock is held while rearranging so that no request sees a half-changed table.
      std::lock_guard lk(host.mu);
      host.hits.clear();
      c.arrange();
    }
    in.waits.clear();
    auto r = ytdl::install_blocking(std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    EXPECT_EQ(in.recorded(), c.waits);
    for (auto& [name, n] : c.hits) EXPECT_EQ(host.hit(base + name), n) << name;
    // The earlier program and channel survive, and no partial download is left behind.
    EXPECT_EQ(testutil::read_file(in.program()), kProgram);
    EXPECT_EQ(testutil::read_file(in.program() + ".channel"), "stable");
    EXPECT_FALSE(fs::exists(in.program() + ".part"));
  }
}

TEST(YtdlProgram, ProgramBeyondTheCapNeverInstalls) {
  NEED_NAMESPACE();
  ReleaseHost host;
  Installed in;
  in.use(host);
  // 83886080 bytes is 80 MiB; the file runs 4096 bytes past it.
  std::string big(83886080 + 4096, 'x');
  // The list names the digest of the whole file; only the first 80 MiB are ever read.
  host.publish(in.dir, "yt-dlp/yt-dlp", big);
  auto r = ytdl::install_blocking(false);
  // Only the capped part is hashed, so it cannot match, and the download is retried like any other
  // mismatch.
  EXPECT_EQ(r, std::unexpected(std::string("checksum mismatch")));
  EXPECT_EQ(in.recorded(), (std::vector<long>{4000, 8000}));
  EXPECT_FALSE(fs::exists(in.program()));
  EXPECT_FALSE(fs::exists(in.program() + ".part"));
}

TEST(YtdlProgram, SixteenOccupiedOldSlotsStopTheReplacement) {
  NEED_NAMESPACE();
  ReleaseHost host;
  Installed in;
  in.use(host);
  host.publish(in.dir, "yt-dlp/yt-dlp", kProgram);
  ASSERT_EQ(ytdl::install_blocking(false), "2099.01.01");
  // Folders with something in them cannot be deleted by the pass (root ignores modes).
  for (int i = 0; i < 16; ++i) {
    // Each slot is a non-empty folder so that the cleanup pass cannot remove it.
    fs::create_directories(ytdl::old_slot(in.program(), i));
    testutil::write_file(ytdl::old_slot(in.program(), i) + "/running", "x");
  }
  host.publish(in.dir, "yt-dlp/yt-dlp", "#!/bin/sh\necho 2099.05.05\n");
  auto r = ytdl::install_blocking(std::nullopt);
  EXPECT_EQ(r, std::unexpected(std::string("too many old copies running")));
  // The slot search waits 1000 ms twice before it gives up.
  EXPECT_EQ(in.recorded(), (std::vector<long>{1000, 1000}));
  EXPECT_EQ(testutil::read_file(in.program()), kProgram);
  EXPECT_FALSE(fs::exists(in.program() + ".part"));
  // One slot freed: the install moves the old program there and deletes it.
  fs::remove_all(ytdl::old_slot(in.program(), 7));
  EXPECT_EQ(ytdl::install_blocking(std::nullopt), "2099.05.05");
  // The old program was moved into slot 7 and deleted there.
  EXPECT_FALSE(fs::exists(ytdl::old_slot(in.program(), 7)));
}

TEST(YtdlProgram, StatusWithoutAToolFolderIsNotInstalled) {
  testutil::TempDir dir;
  testutil::write_file(dir / "file", "x");
  ytdl::ProgramSettings s;
  // A path under a regular file, so the tool folder cannot be created.
  s.local_data = dir / "file/below";  // cannot be made
  ytdl::set_program_settings(s);
  shell::Invoke inv;
  EXPECT_EQ(ytdl::cmd_ytdl_status(inv, {}), R"({"installed":false,"version":null})");
  // The update check gives an error rather than true or false.
  EXPECT_FALSE(ytdl::needs_update_blocking().has_value());
  // Defaults are restored so later tests do not inherit the broken path.
  ytdl::set_program_settings({});
}

}  // namespace
