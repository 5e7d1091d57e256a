// Self-update against a local HTTPS release host (a real TLS server in a child process,
// certificate from a throwaway CA), installers signed by Debian's minisign with the test key,
// and started as real detached processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "../support/test_util.h"
#include "lib/lib.h"
#include "platform/sha256.h"
#include "update/update.h"
#include "winstate/winstate.h"

namespace {

namespace fs = std::filesystem;

// Runs a program (no shell), answers its exit status; standard output into *out when given.
int run(const std::vector<std::string>& argv, std::string* out = nullptr) {
  // The pipe carries the child's standard output back; with O_CLOEXEC on both ends, only the copy
  // that dup2 places on descriptor 1 (dup2 clears close-on-exec on the new descriptor) survives
  // into the started program.
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  // In the child, standard output goes to the pipe and standard input reads /dev/null, so a tool
  // that prompts sees end of file at once instead of waiting on the test's terminal.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    // Standard error is silenced only when no output is collected; with out given it stays on the
    // test's own standard error.
    if (!out) ::dup2(null, 2);
    // execvp wants a null-terminated array of char pointers; the strings stay owned by argv for
    // the whole call, and the const_cast only satisfies the signature.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  // The pipe is drained to end of file before waitpid: a child writing more than the pipe buffer
  // holds would block forever if the parent waited first.
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (out) *out = text;
  // A child ended by a signal answers -1; a failed exec shows up as status 127 from the _exit
  // above.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// OVS_UPDATE_TEST_KEYS is a build-time define naming the folder that holds test.key and test.pub.
const std::string kKeys = OVS_UPDATE_TEST_KEYS;

// Signs `file` with the test key (or `key`), binding `comment` as the trusted comment.
void sign(const std::string& file, const std::string& comment, const std::string& key = kKeys + "/test.key") {
  // ASSERT_EQ in a void helper returns only from this helper, so a failed signing is reported but
  // the calling test keeps going; -t binds the trusted comment into the signature.
  ASSERT_EQ(run({"minisign", "-S", "-s", key, "-m", file, "-t", comment}), 0);
}
std::string release_comment(const std::string& version) {
  // Tab-separated version and file fields, e.g. "0.1.81" gives "version:0.1.81\tfile:" followed by
  // installer_name("0.1.81").
  return "version:" + version + "\tfile:" + update::installer_name(version);
}
std::string test_key_b64() {
  // A minisign public key file has a comment line and then the base64 key, so the second getline
  // leaves the key in line; a missing file answers an empty string.
  std::ifstream in(kKeys + "/test.pub");
  std::string line;
  std::getline(in, line);
  std::getline(in, line);
  return line;
}

// The release host: a throwaway CA, a certificate for 127.0.0.1, the Python TLS server.
struct Host {
  // Members initialise in declaration order, so dir exists before root, log and ca take paths
  // inside it.
  testutil::TempDir dir;
  std::string root = dir / "www";
  std::string log = dir / "requests.log";
  std::string ca = dir / "ca.pem";
  // Stays -1 until the fork; the destructor signals only a positive pid.
  pid_t pid = -1;
  // Filled from the first line the server prints; empty if it printed nothing.
  std::string port;

  Host() {
    // fault() writes its marker files under .faults, so that folder must exist first.
    fs::create_directories(root + "/.faults");
    std::string d = dir.path;
    testutil::write_file(d + "/san.ext", "subjectAltName=IP:127.0.0.1\n");
    // A self-signed P-256 CA with an unencrypted key (-nodes), valid for two days, which is all a
    // test run needs.
    EXPECT_EQ(run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                   "-keyout", d + "/ca.key", "-out", ca, "-days", "2", "-subj", "/CN=Update test CA"}),
              0);
    // The server's own key and signing request, named for 127.0.0.1.
    EXPECT_EQ(run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                   d + "/srv.key", "-out", d + "/srv.csr", "-subj", "/CN=127.0.0.1"}),
              0);
    // The CA signs the request, adding the SAN extension; -CAcreateserial makes the serial file on
    // first use.
    EXPECT_EQ(run({"openssl", "x509", "-req", "-in", d + "/srv.csr", "-CA", ca, "-CAkey", d + "/ca.key",
                   "-CAcreateserial", "-out", d + "/srv.pem", "-days", "2", "-extfile", d + "/san.ext"}),
              0);
    // Emptied up front so requests() sees only what this host served.
    testutil::write_file(log, "");
    int pipefd[2];
    EXPECT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
    // The child runs the Python release host from OVS_RELEASE_HOST with the web root, certificate,
    // key and request log.
    pid = ::fork();
    if (pid == 0) {
      ::dup2(pipefd[1], 1);
      std::string script = OVS_RELEASE_HOST;
      std::string srv = d + "/srv.pem", key = d + "/srv.key";
      ::execlp("python3", "python3", script.c_str(), root.c_str(), srv.c_str(), key.c_str(), log.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(pipefd[1]);
    // One byte at a time up to the newline, so nothing past the port line is consumed; if exec
    // fails or the server dies, read answers 0 and port stays empty, which UpdateHost::SetUp
    // asserts against.
    char c;
    while (::read(pipefd[0], &c, 1) == 1 && c != '\n') port += c;
    ::close(pipefd[0]);
  }
  // SIGKILL and then waitpid, so the server is reaped rather than left as a zombie.
  ~Host() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::string host() const { return "127.0.0.1:" + port; }
  std::string url(const std::string& path) const { return "https://" + host() + path; }
  void put(const std::string& path, const std::string& bytes) {
    // Parent folders are made first so nested release paths can be placed.
    fs::create_directories(fs::path(root + path).parent_path());
    testutil::write_file(root + path, bytes);
  }
  // Presence alone is the switch for markers such as "stall"; "redirect-" markers carry the target
  // URL as their text.
  void fault(const std::string& name, const std::string& text = "") {
    testutil::write_file(root + "/.faults/" + name, text);
  }
  // One entry per logged request; tests count them or look for a Range value in one.
  std::vector<std::string> requests() const {
    std::ifstream in(log);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // The agent factory captures its own copy of the CA path rather than this, so it does not depend
  // on the Host object's address.
  update::Source source(const std::string& folder) const {
    update::Source s;
    s.host = host();
    s.ca_file = ca;
    s.folder = folder;
    std::string ca_copy = ca;
    s.download.agent = [ca_copy] {
      net::Agent a;
      a.ca_file = ca_copy;
      return a;
    };
    s.download.url_allowed = [](const net::Url& u) { return u.host == "127.0.0.1"; };
    s.download.retry_unit = std::chrono::milliseconds(5);
    s.download.rename_unit = std::chrono::milliseconds(1);
    return s;
  }

  // A signed release on the host: /releases/<v>/<installer> and its signature.
  std::string release(const std::string& version, const std::string& bytes, const std::string& comment = "") {
    // e.g. version "0.1.81" gives "/releases/0.1.81/" plus installer_name("0.1.81").
    std::string path = "/releases/" + version + "/" + update::installer_name(version);
    put(path, bytes);
    // An empty comment means the standard release comment; minisign writes the signature next to
    // the file as path + ".minisig", which ABadSignatureLeavesNothingBehind deletes for its
    // unsigned case.
    sign(root + path, comment.empty() ? release_comment(version) : comment);
    return url(path);
  }
};

// The fake installer records its arguments, session id, process group id and open descriptors;
// writing to .tmp and then mv means a test polling for the record never reads it half written.
std::string fake_installer(const std::string& record) {
  return "#!/bin/sh\n"
         "out=" +
         record +
         "\n"
         "{ printf '%s\\n' \"$*\"; ps -o sid= -p $$; ps -o pgid= -p $$; ls -l /proc/$$/fd/; } > \"$out.tmp\"\n"
         "mv \"$out.tmp\" \"$out\"\n";
}

// Components compare as numbers, so "0.1.8" is older than "0.1.80" and "1.10" beats "1.9"; a
// missing trailing component counts like zero ("1.2.0" vs "1.2" is not newer), pre-release offers
// and malformed strings never count as newer, and the table pins ten digits as refused but nine as
// accepted.
TEST(UpdateVersions, NewerTable) {
  struct Case {
    const char* offered;
    const char* current;
    bool newer;
  } cases[] = {
      {"0.1.81", "0.1.80", true},
      {"0.1.80", "0.1.80", false},
      {"0.1.8", "0.1.80", false},
      {"0.1.81-rc1", "0.1.80", false},
      {"1.10", "1.9", true},
      {"1.2.0", "1.2", false},
      {"1.2.1", "1.2", true},
      {"0.1.81", "0.1.80-beta", true},
      {"0.1.80", "0.1.80+build7", false},
      {" 0.2 ", "0.1.80", true},
      {"0..2", "0.1", false},
      {"1.2.", "0.1", false},
      {"+1.2", "0.1", false},
      {"1234567890", "1", false},
      {"123456789", "1", true},
      {"", "0.1", false},
      {"1.0", "", false},
  };
  // Streaming both strings into the failure message names the failing row.
  for (const auto& c : cases)
    EXPECT_EQ(update::is_newer(c.offered, c.current), c.newer) << c.offered << " vs " << c.current;
  // A 41-character string of digits must not parse at all.
  EXPECT_FALSE(update::parse_version(std::string(41, '1')));
  EXPECT_EQ(update::parse_version("1.2.0"), (std::vector<std::uint32_t>{1, 2, 0}));
}

// Accepted only for https on src.host, under /releases/<version>/, naming exactly that version's
// installer; traversal, percent-encoding, backslashes, another platform's file and pre-release
// versions are all refused.
TEST(UpdateVersions, ReleaseUrlTable) {
  update::Source src;
  src.host = "rel.example";
  const std::string p = "https://rel.example/releases/";
  struct Case {
    std::string url;
    const char* version;
    bool ok;
  } cases[] = {
      {p + "0.1.81/Orvellascope-0.1.81-x86_64.run", "0.1.81", true},
      {p + "0.1.8/Orvellascope-0.1.81-x86_64.run", "0.1.81", false},  // another version's folder
      {p + "0.1.81/../0.1.81/Orvellascope-0.1.81-x86_64.run", "0.1.81", false},
      {p + "0.1.81/a..b-x86_64.run", "0.1.81", false},
      {p + "0.1.81/Orvellascope%2D0.1.81-x86_64.run", "0.1.81", false},
      {p + "0.1.81\\x-x86_64.run", "0.1.81", false},
      {p + "0.1.81/Orvellascope-0.1.81-x64-setup.exe", "0.1.81", false},
      {"https://other.example/releases/0.1.81/Orvellascope-0.1.81-x86_64.run", "0.1.81", false},
      {"http://rel.example/releases/0.1.81/Orvellascope-0.1.81-x86_64.run", "0.1.81", false},
      {p + "0.1.81-rc1/x-x86_64.run", "0.1.81-rc1", false},
      {p + "/x-x86_64.run", "", false},
      {"", "0.1.81", false},
  };
  // Each row is reported by its URL when it fails.
  for (const auto& c : cases) EXPECT_EQ(update::is_release_url(c.url, c.version, src), c.ok) << c.url;
}

// Our in-process check against what minisign itself says of the same files.
TEST(UpdateSignature, StatusTableAgreesWithMinisign) {
  // A second key pair made without a password (-W), for the "another key" row.
  testutil::TempDir dir;
  std::string other_key = dir / "other.key", other_pub = dir / "other.pub";
  // minisign -G writes both files; a failure here stops the test before any row runs.
  ASSERT_EQ(run({"minisign", "-G", "-W", "-p", other_pub, "-s", other_key}), 0);
  const std::string v = "0.1.81", name = update::installer_name(v);
  // Statuses read "<Status>|<key id>"; rows whose expected status ends at "|" are compared by
  // prefix only, since their key id is absent or comes from the random other key.
  const std::string signer = "50EBCA31B92050EE";
  struct Case {
    const char* what;
    std::function<void(const std::string& file)> make;
    std::string status;
    bool minisign_accepts;
  } cases[] = {
      {"good", [&](const std::string& f) { sign(f, release_comment(v)); }, "Valid|" + signer, true},
      {"file changed after signing",
       [&](const std::string& f) {
         // One byte appended after signing makes the file's hash differ from what was signed.
         sign(f, release_comment(v));
         std::ofstream(f, std::ios::app) << "x";
       },
       "HashMismatch|" + signer, false},
      {"older release's comment", [&](const std::string& f) { sign(f, release_comment("0.1.79")); },
       "WrongRelease|" + signer, true},
      {"comment names another file", [&](const std::string& f) { sign(f, "version:0.1.81\tfile:other.run"); },
       "WrongRelease|" + signer, true},
      {"another key", [&](const std::string& f) { sign(f, release_comment(v), other_key); }, "UnknownKey|", false},
      {"trusted comment edited",
       [&](const std::string& f) {
         // Same-length replacement of the 14-character "version:0.1.80", so only the trusted
         // comment changes and the signature over it no longer holds; both checks must reject it.
         sign(f, "version:0.1.80\tfile:" + name);
         std::string s = testutil::read_file(f + ".minisig");
         s.replace(s.find("version:0.1.80"), 14, "version:0.1.81");
         testutil::write_file(f + ".minisig", s);
       },
       "BadComment|" + signer, false},
      {"no signature", [](const std::string&) {}, "NotSigned|", false},
      {"garbage signature", [](const std::string& f) { testutil::write_file(f + ".minisig", "hello\n"); }, "NotSigned|",
       false},
  };
  // Each row gets its own folder, so its signature file cannot affect another row.
  for (const auto& c : cases) {
    std::string sub = dir / c.what;
    fs::create_directories(sub);
    std::string file = sub + "/" + name;
    // 100000 bytes of content, the same for every row.
    testutil::write_file(file, std::string(100'000, 'i'));
    c.make(file);
    // The in-process check, given the expected version and the test key; a genuine signature whose
    // comment names another release or file is WrongRelease here even though minisign accepts it.
    std::string status = update::signature_status(file, v, test_key_b64());
    if (c.status.ends_with("|")) EXPECT_TRUE(status.starts_with(c.status)) << c.what << ": " << status;
    else EXPECT_EQ(status, c.status) << c.what;
    // minisign -V exits 0 on a valid signature; -q keeps it quiet.
    EXPECT_EQ(run({"minisign", "-V", "-q", "-P", test_key_b64(), "-m", file}) == 0, c.minisign_accepts) << c.what;
  }
}

// Host is a member, so the TLS server and certificates are ready before SetUp runs.
struct UpdateHost : ::testing::Test {
  Host host;
  testutil::TempDir data;
  std::string folder = data / "updates";
  update::Pending pending;
  void SetUp() override {
#ifndef OVS_UPDATE_TEST_KEY
    GTEST_SKIP() << "this build pins the release key; configure with OVS_UPDATE_TEST_KEY=ON (the test preset)";
#endif
    // An empty port means the server never printed its first line.
    ASSERT_FALSE(host.port.empty());
    pending.source = host.source(folder);
  }
  // Downloads always run as current version "0.1.80"; the offered version defaults to "0.1.81".
  std::expected<std::string, std::string> download(const std::string& url, const std::string& digest,
                                                   const std::string& version = "0.1.81") {
    return update::download_blocking(pending, update::DownloadArgs{url, digest, version}, "0.1.80");
  }
};

// The url field is echoed even when the offer is not newer, comes back empty when the URL fails
// the release check or the linux entry is missing, and a numeric version is never newer; check
// does not look at sha256.
TEST_F(UpdateHost, CheckReadsTheManifest) {
  const std::string rel = host.url("/releases/0.1.81/Orvellascope-0.1.81-x86_64.run");
  struct Case {
    std::string manifest;
    std::string url;
    bool newer;
  } cases[] = {
      {R"({"linux":{"version":"0.1.81","url":")" + rel + R"(","sha256":"ab"},"windows":{}})", rel, true},
      {R"({"linux":{"version":"0.1.80","url":")" + rel + R"("}})", rel, false},
      {R"({"linux":{"version":"0.1.81-rc1","url":")" + rel + R"("}})", rel, false},
      {R"({"linux":{"version":"0.1.81","url":"https://elsewhere.example/releases/0.1.81/Orvellascope-0.1.81-x86_64.run"}})",
       "", false},
      {R"({"linux":{"version":81,"url":")" + rel + R"("}})", rel, false},
      {R"({"windows":{"version":"9.9"}})", "", false},
  };
  for (const auto& c : cases) {
    host.put("/latest.json", c.manifest);
    auto r = update::check_blocking(pending.source, "0.1.80");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->current, "0.1.80");
    EXPECT_EQ(r->url, c.url) << c.manifest;
    EXPECT_EQ(r->newer, c.newer) << c.manifest;
  }
  // Malformed JSON fails, and a missing manifest answers exactly "HTTP 404".
  host.put("/latest.json", "{not json");
  EXPECT_FALSE(update::check_blocking(pending.source, "0.1.80"));
  std::filesystem::remove(host.root + "/latest.json");
  auto missing = update::check_blocking(pending.source, "0.1.80");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "HTTP 404");
  // a host whose certificate the client does not trust
  auto src = pending.source;
  // With no CA file the client cannot trust the test CA, so the check fails.
  src.ca_file.clear();
  EXPECT_FALSE(update::check_blocking(src, "0.1.80"));
}

// The stall marker makes the host hold the request; the error must mention "timed out".
TEST_F(UpdateHost, CheckGivesUpOnAStallingHost) {
  host.fault("stall");
  auto r = update::check_blocking(pending.source, "0.1.80");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
}

// The third row fails on the URL because its folder names 0.1.81 while the version says 0.1.80;
// the fourth is a valid 0.1.80 release, not newer than current 0.1.80; the empty request log
// proves every check precedes the network.
TEST_F(UpdateHost, ArgumentsAreCheckedBeforeAnythingIsFetched) {
  std::string url = host.url("/releases/0.1.81/Orvellascope-0.1.81-x86_64.run");
  std::string good(64, 'a');
  struct Case {
    std::string url, digest, version, error;
  } cases[] = {
      {url, std::string(63, 'a'), "0.1.81", "bad checksum"},
      {url, std::string(63, 'a') + "g", "0.1.81", "bad checksum"},
      {url, good, "0.1.80", "bad update url"},
      {host.url("/releases/0.1.80/Orvellascope-0.1.80-x86_64.run"), good, "0.1.80", "not newer"},
      {"https://elsewhere.example/releases/0.1.81/Orvellascope-0.1.81-x86_64.run", good, "0.1.81", "bad update url"},
  };
  for (const auto& c : cases) {
    auto r = download(c.url, c.digest, c.version);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error) << c.url << " " << c.digest;
  }
  EXPECT_TRUE(host.requests().empty());
}

// 2 << 20 is 2097152 bytes of 'r' plus "end", 2097155 bytes in all.
TEST_F(UpdateHost, DownloadsVerifiesAndReusesTheInstaller) {
  std::string bytes = std::string(2 << 20, 'r') + "end";
  std::string url = host.release("0.1.81", bytes);
  std::string digest = platform::sha256_hex(bytes);
  // an old installer and a stray file go; a folder stays
  fs::create_directories(folder + "/keep.d");
  testutil::write_file(folder + "/Orvellascope-0.1.79-x86_64.run", "old");
  std::transform(digest.begin(), digest.end(), digest.begin(), ::toupper);  // upper case is accepted
  auto r = download(url, digest);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, folder + "/Orvellascope-0.1.81-x86_64.run");
  EXPECT_EQ(testutil::read_file(*r), bytes);
  EXPECT_TRUE(fs::exists(*r + ".minisig"));
  EXPECT_FALSE(fs::exists(folder + "/Orvellascope-0.1.79-x86_64.run"));
  EXPECT_TRUE(fs::is_directory(folder + "/keep.d"));
  // A successful download records its file in pending.path.
  EXPECT_EQ(pending.path, fs::path(*r));
  auto fetched = host.requests().size();
  // Exactly two requests: the installer and its signature.
  EXPECT_EQ(fetched, 2u);  // the installer and its signature

  // The second call finds the verified file in place and fetches nothing.
  auto again = download(url, digest);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(host.requests().size(), fetched);  // nothing fetched the second time
}

// 4 << 20 is 4194304 bytes, so the Range start 2097152 is exactly half: the cut marker stops the
// first response and the second request resumes there; the third request is the signature.
TEST_F(UpdateHost, ResumesAfterACutHalfWay) {
  std::string bytes(4 << 20, 'c');
  std::string url = host.release("0.1.81", bytes);
  host.fault("cut-" + update::installer_name("0.1.81"));
  auto r = download(url, platform::sha256_hex(bytes));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(testutil::read_file(*r), bytes);
  auto reqs = host.requests();
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_NE(reqs[1].find("bytes=2097152-"), std::string::npos) << reqs[1];
}

// For the unsigned row the release is signed normally and its .minisig then deleted; the error
// carries "signature: " plus the status, no installer is left and pending.path stays empty.
TEST_F(UpdateHost, ABadSignatureLeavesNothingBehind) {
  std::string bytes(100'000, 'b');
  struct Case {
    const char* what;
    std::string comment;  // empty: no signature on the host
    std::string error_start;
  } cases[] = {
      {"signed for an older release", release_comment("0.1.79"), "signature: WrongRelease|"},
      {"unsigned", "", "signature: NotSigned|"},
  };
  for (const auto& c : cases) {
    std::string url = host.release("0.1.81", bytes, c.comment.empty() ? release_comment("0.1.81") : c.comment);
    if (c.comment.empty()) fs::remove(host.root + "/releases/0.1.81/" + update::installer_name("0.1.81") + ".minisig");
    auto r = download(url, platform::sha256_hex(bytes));
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << c.what << ": " << r.error();
    EXPECT_FALSE(fs::exists(folder + "/" + update::installer_name("0.1.81"))) << c.what;
    EXPECT_FALSE(pending.path) << c.what;
  }
  // a digest that does not match: the routine's own error, nothing kept
  std::string url = host.release("0.1.81", bytes);
  // 64 zeros is a well-formed digest, so the checks pass and only the content comparison fails.
  auto r = download(url, std::string(64, '0'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "checksum mismatch");
  EXPECT_FALSE(fs::exists(folder + "/" + update::installer_name("0.1.81")));
}

// The marker's text redirects to plain http on the same host; the redirect is refused with
// "blocked url".
TEST_F(UpdateHost, RedirectsMustStayOnHttps) {
  std::string bytes(10'000, 'h');
  std::string url = host.release("0.1.81", bytes);
  host.fault("redirect-" + update::installer_name("0.1.81"), "http://127.0.0.1:" + host.port + "/plain.run");
  auto r = download(url, platform::sha256_hex(bytes));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "blocked url");
}

// The installer is started as its own session with nothing inherited; it is proved again
// right before it runs.
TEST_F(UpdateHost, InstallStartsTheVerifiedInstallerDetached) {
  std::string record = data / "record.txt";
  std::string bytes = fake_installer(record);
  std::string url = host.release("0.1.81", bytes);
  shell::App app;
  // app.manage(p) registers the Pending with the App, which is how install_update finds it.
  auto p = std::make_shared<update::Pending>();
  p->source = pending.source;
  app.manage(p);
  auto r = update::download_blocking(*p, update::DownloadArgs{url, platform::sha256_hex(bytes), "0.1.81"}, "0.1.80");
  ASSERT_TRUE(r) << r.error();
  fs::permissions(*r, fs::perms::owner_exec, fs::perm_options::add);
  // a descriptor of ours (opened without close-on-exec) that a careless start would hand over
  testutil::write_file(data / "leak-marker", "");
  // Opened without O_CLOEXEC, so the descriptor survives any exec whose launcher does not close
  // it; the record's /proc fd listing must not name this file.
  int leak = ::open((data / "leak-marker").c_str(), O_RDONLY);
  // With true the recorded arguments end in "--restart".
  ASSERT_TRUE(update::install_update(app, true));
  ::close(leak);
  // Polls up to ten seconds for the record written by the detached script.
  for (int i = 0; i < 1000 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(record));
  std::istringstream in(testutil::read_file(record));
  std::string args, sid, pgid;
  std::getline(in, args);
  in >> sid >> pgid;
  EXPECT_EQ(args, "--quiet --nox11 -- --update --restart");
  // A different session and process group from the test shows the installer was detached.
  EXPECT_NE(std::stol(sid), static_cast<long>(::getsid(0)));
  EXPECT_NE(std::stol(pgid), static_cast<long>(::getpgrp()));
  EXPECT_EQ(testutil::read_file(record).find("leak-marker"), std::string::npos) << testutil::read_file(record);
  // Starting the installer clears pending.path, so a second install answers "no update".
  EXPECT_FALSE(p->path);
  auto none = update::install_update(app, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no update");
}

// launch is replaced by a counter, so a real start can never happen; the file is rewritten after
// verification and must fail its checksum at install, be deleted and never launched.
TEST_F(UpdateHost, ATamperedInstallerIsNotRunAtExit) {
  std::string bytes = "#!/bin/sh\ntouch \"$0.ran\"\n";
  std::string url = host.release("0.1.81", bytes);
  shell::App app;
  auto p = std::make_shared<update::Pending>();
  p->source = pending.source;
  int launched = 0;
  p->launch = [&](const std::vector<std::string>&) -> std::expected<void, std::string> {
    ++launched;
    return {};
  };
  app.manage(p);
  auto r = update::download_blocking(*p, update::DownloadArgs{url, platform::sha256_hex(bytes), "0.1.81"}, "0.1.80");
  ASSERT_TRUE(r) << r.error();
  testutil::write_file(*r, "#!/bin/sh\nrm -rf \"$HOME\"\n");
  auto out = update::install_update(app, false);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "checksum mismatch");
  EXPECT_EQ(launched, 0);
  EXPECT_FALSE(fs::exists(*r));
  // the file gone: "update missing"
  p->path = *r;
  EXPECT_EQ(update::install_update(app, false).error(), "update missing");
}

// The argument contract with a real makeself archive: its script sees our switches.
TEST(UpdateInstaller, MakeselfArchiveReceivesTheSwitches) {
  testutil::TempDir dir;
  fs::create_directories(dir / "payload");
  std::string record = dir / "args.txt";
  testutil::write_file(dir / "payload/install.sh", "#!/bin/sh\nprintf '%s\\n' \"$*\" > " + record + "\n", true);
  std::string run_file = dir / "Orvellascope-0.1.81-x86_64.run";
  ASSERT_EQ(run({"makeself", "--quiet", "--nox11", dir / "payload", run_file, "Orvellascope", "./install.sh"}), 0);
  // installer_argv with true must end in "--update --restart" for the archive's script.
  auto argv = update::installer_argv(run_file, true);
  ASSERT_EQ(run(argv), 0);
  EXPECT_EQ(testutil::read_file(record), "--update --restart\n");
}

// The real installer script in a makeself archive: version folder, "current" switched, and
// the new version started only once the old player has let go of its instance lock.
TEST(UpdateInstaller, InstallsIntoItsVersionFolderAndRestartsAfterTheLock) {
  testutil::TempDir dir;
  std::string home = dir / "home", runtime = dir / "run", stage = dir / "stage";
  fs::create_directories(runtime + "/app.quintora.player");
  fs::create_directories(stage);
  std::string started = dir / "started.txt";
  testutil::write_file(stage + "/orvellascope",
                       "#!/bin/sh\n[ \"$1\" = --install-desktop-entry ] && exit 0\necho \"$0\" > " + started + "\n",
                       true);
  testutil::write_file(stage + "/VERSION", "0.1.81\n");
  testutil::write_file(stage + "/cast-firewall.sh", "#!/bin/sh\n");
  fs::copy_file(std::string(OVS_INSTALLER_SCRIPT), stage + "/install.sh");
  std::string run_file = dir / "Orvellascope-0.1.81-x86_64.run";
  ASSERT_EQ(run({"makeself", "--quiet", "--nox11", stage, run_file, "Orvellascope 0.1.81", "./install.sh"}), 0);

  // the old player still holds its lock
  int lock = ::open((runtime + "/app.quintora.player/instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    auto argv = update::installer_argv(run_file, true);
    std::vector<char*> args;
    // a.data() yields a writable char pointer because argv is a local non-const vector that owns
    // its strings.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  std::string current = home + "/.local/opt/orvellascope/current";
  std::string bin = home + "/.local/bin/orvellascope";  // the last link the installer makes
  // The bin link is the last one the installer makes, so once it exists the folder and "current"
  // are in place.
  for (int i = 0; i < 1000 && !fs::exists(bin); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(bin));
  ASSERT_TRUE(fs::is_symlink(current));
  EXPECT_EQ(fs::read_symlink(current), "0.1.81");
  EXPECT_TRUE(fs::exists(home + "/.local/opt/orvellascope/0.1.81/orvellascope"));
  EXPECT_TRUE(fs::exists(home + "/.local/opt/orvellascope/0.1.81/cast-firewall.sh"));
  EXPECT_FALSE(fs::exists(started));  // not while the old player lives
  ::close(lock);
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  for (int i = 0; i < 1000 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(started));
  // The new version is started through the "current" link, not its version folder.
  EXPECT_EQ(testutil::read_file(started), current + "/orvellascope\n");
}

// With now false the command answers "null" and keeps pending.path, even though that file does not
// exist; with now true and no path it fails with "no update".
TEST(UpdateCommands, InstallWithoutNowDoesNothing) {
  shell::App app;
  auto p = std::make_shared<update::Pending>();
  p->path = "/nonexistent/installer.run";
  app.manage(p);
  shell::Invoke inv;
  inv.command = "update_install";
  inv.app = app;
  inv.body = shell::json{{"now", false}};
  auto r = lib::run_with_args(winstate::cmd_update_install, inv);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "null");
  EXPECT_TRUE(p->path);
  p->path.reset();
  inv.body = shell::json{{"now", true}};
  auto none = lib::run_with_args(winstate::cmd_update_install, inv);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no update");
}

}  // namespace
