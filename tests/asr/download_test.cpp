// The verified resumable download against a local release host on 127.0.0.1 that honours
// ranges and can cut, refuse, stall or mislead.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "../guardproxy/rig.h"
#include "../support/test_util.h"
#include "asr/asr.h"
#include "platform/sha256.h"

namespace rig {
Dns* dns() { return nullptr; }
}  // namespace rig

namespace {

namespace fs = std::filesystem;

// Fills n bytes from a xorshift generator with a fixed seed, so the file and its digest come out
// the same on every run without keeping the data on disk.
std::string blob(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// 3u << 20 is 3,145,728 bytes; this is the size the 416 case in ResumeTable asks to resume from
// ("bytes=3145728-").
const std::string kFile = blob(3u << 20);
const std::string kDigest = platform::sha256_hex(kFile);

// The release host: serves kFile at /f with ranges unless the test's script says otherwise.
struct Host {
  // Per request (0-based): what to do. Returning false means "serve normally".
  std::function<bool(int n, const rig::SeenRequest&, int fd)> script;
  // Counts every request the server sees; count++ hands the script the old value, so the first
  // request is 0, and tests read the total as the number of attempts.
  std::atomic<int> count{0};
  // The script gets the first say on each request; only when it returns false, or there is none,
  // does the normal ranged serve answer.
  rig::Server server{"127.0.0.1", [this](const rig::SeenRequest& r, int fd) {
                       int n = count++;
                       if (script && script(n, r, fd)) return;
                       serve(r, fd);
                     }};
  std::string url(const std::string& path = "/f") const { return server.url() + path; }

  // Reads only the start of "bytes=N-": stoull stops at the '-'. For "bytes=1000000-" it answers
  // 206 with Content-Range bytes 1000000-3145727/3145728 and the last 2,145,728 bytes; a start at
  // or past the end gets 416 and no body.
  static void serve(const rig::SeenRequest& r, int fd, const std::string& body = kFile) {
    std::string range = r.header("range");
    if (range.starts_with("bytes=")) {
      std::size_t from = std::stoull(range.substr(6));
      if (from >= body.size())
        return rig::reply(fd, 416, "Content-Range: bytes */" + std::to_string(body.size()) + "\r\n", "");
      return rig::reply(fd, 206,
                        "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/" +
                            std::to_string(body.size()) + "\r\n",
                        body.substr(from));
    }
    // No Range header, or one not starting with "bytes=", gets the whole body with 200.
    rig::reply(fd, 200, "", body);
  }
  // The Range header of each request in arrival order, with "" for a request that sent none.
  std::vector<std::string> ranges() {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.header("range"));
    return out;
  }
};

asr::DownloadSettings quick() {
  asr::DownloadSettings s;
  s.agent = [] { return net::Agent{}; };
  s.url_allowed = [](const net::Url& u) { return u.host == "127.0.0.1"; };
  s.retry_unit = std::chrono::milliseconds(5);
  s.rename_unit = std::chrono::milliseconds(1);
  return s;
}

struct Outcome {
  std::expected<void, std::string> result;
  std::vector<std::uint32_t> progress;
};

// Defaults: the real digest, a 64 MiB cap (67,108,864 bytes), no cancel check and the quick
// settings; each progress value is kept in order.
Outcome download(const std::string& url, const std::string& target, std::string_view digest = kDigest,
                 std::uint64_t cap = 64u << 20, std::function<bool()> cancelled = {},
                 const asr::DownloadSettings& s = quick()) {
  Outcome run;
  run.result = asr::download_verified(
      url, target, digest, cap, cancelled, [&](std::uint32_t p) { run.progress.push_back(p); }, s);
  return run;
}

TEST(VerifiedDownload, DigestOfAKnownText) {
  EXPECT_EQ(platform::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  platform::Sha256 h;
  h.update("a");
  h.update("bc");
  EXPECT_EQ(h.hex(), platform::sha256_hex("abc"));
}

// Only the last extension is swapped for .part; a dot in a directory name or a leading dot does
// not count, so .part is appended instead.
TEST(VerifiedDownload, PartialPathReplacesTheExtension) {
  EXPECT_EQ(asr::partial_path("/a/b/model.bin"), "/a/b/model.part");
  EXPECT_EQ(asr::partial_path("/a/b.d/file"), "/a/b.d/file.part");
  EXPECT_EQ(asr::partial_path("/a/.hidden"), "/a/.hidden.part");
  EXPECT_EQ(asr::partial_path("/a/x.tar.gz"), "/a/x.tar.part");
}

TEST(VerifiedDownload, FreshDownloadReportsEachPercentOnce) {
  Host host;
  testutil::TempDir dir;
  std::string target = dir / "model.bin";
  // The stale target must be overwritten by the verified file.
  testutil::write_file(target, "old");  // replaced
  auto run = download(host.url(), target);
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(testutil::read_file(target), kFile);
  EXPECT_FALSE(fs::exists(dir / "model.part"));
  ASSERT_FALSE(run.progress.empty());
  // Strictly rising whole percents fit in at most 101 reports (0 to 100).
  EXPECT_LE(run.progress.size(), 101u);
  EXPECT_EQ(run.progress.back(), 100u);
  for (std::size_t i = 1; i < run.progress.size(); ++i) EXPECT_LT(run.progress[i - 1], run.progress[i]);
  EXPECT_EQ(host.server.requests().at(0).header("user-agent"), "");  // the test agent sets none
}

TEST(VerifiedDownload, ResumeTable) {
  struct Case {
    const char* name;
    std::size_t partial;  // bytes of the file already in the partial file
    int status_instead;   // 0: honour the range; 200: answer the whole file instead
    std::string range_sent;
  } cases[] = {
      {"206 resumes", 1'000'000, 0, "bytes=1000000-"},
      {"200 restarts", 1'000'000, 200, "bytes=1000000-"},
      {"416 verifies what is there", kFile.size(), 0, "bytes=3145728-"},
  };
  // Each case starts from a partial file holding the first `partial` bytes and expects exactly one
  // request with the given range; in the 416 case the partial is already complete, so the host
  // refuses the range and the bytes on disk are verified as they are.
  for (const auto& c : cases) {
    Host host;
    if (c.status_instead == 200)
      host.script = [](int, const rig::SeenRequest&, int fd) {
        rig::reply(fd, 200, "", kFile);
        return true;
      };
    testutil::TempDir dir;
    std::string target = dir / "m.bin";
    testutil::write_file(dir / "m.part", kFile.substr(0, c.partial));
    auto run = download(host.url(), target);
    ASSERT_TRUE(run.result) << c.name << ": " << run.result.error();
    EXPECT_EQ(testutil::read_file(target), kFile) << c.name;
    EXPECT_EQ(host.ranges(), std::vector<std::string>{c.range_sent}) << c.name;
  }
}

// The partial already holds the whole 4096-byte cap, so it is dropped and each of the four
// attempts asks for the file from the start; the cap cuts every body at 4096 bytes.
TEST(VerifiedDownload, PartialAtTheCapIsDiscarded) {
  Host host;
  testutil::TempDir dir;
  testutil::write_file(dir / "m.part", std::string(4096, 'x'));
  auto run = download(host.url(), dir / "m.bin", kDigest, 4096);
  ASSERT_FALSE(run.result);
  // The cap cut the body at 4096 bytes, so the digest cannot match; no request asked a range.
  EXPECT_EQ(run.result.error(), "checksum mismatch");
  EXPECT_EQ(host.ranges(), std::vector<std::string>(4, ""));
  EXPECT_FALSE(fs::exists(dir / "m.part"));
}

// Sixty-four '0' characters can never be the digest, so all four attempts fail and neither the
// partial nor the target is left behind.
TEST(VerifiedDownload, MismatchRetriesFourTimesThenFails) {
  Host host;
  testutil::TempDir dir;
  auto run = download(host.url(), dir / "m.bin", std::string(64, '0'));
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error(), "checksum mismatch");
  EXPECT_EQ(host.count.load(), 4);
  EXPECT_FALSE(fs::exists(dir / "m.part"));
  EXPECT_FALSE(fs::exists(dir / "m.bin"));
}

TEST(VerifiedDownload, CutConnectionResumesOnTheNextAttempt) {
  Host host;
  // Only the first request is cut: a full Content-Length followed by half the file (1,572,864
  // bytes), then the socket closes; the retry must ask from where the data stopped, not from 0.
  host.script = [](int n, const rig::SeenRequest&, int fd) {
    if (n > 0) return false;
    // Promise the whole file, send half, hang up.
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kFile.size()) + "\r\n\r\n";
    rig::send_all(fd, head + kFile.substr(0, kFile.size() / 2));
    return true;
  };
  testutil::TempDir dir;
  auto run = download(host.url(), dir / "m.bin");
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(testutil::read_file(dir / "m.bin"), kFile);
  auto ranges = host.ranges();
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], "");
  EXPECT_TRUE(ranges[1].starts_with("bytes=")) << ranges[1];
  EXPECT_NE(ranges[1], "bytes=0-");
}

// Every attempt gets 503; after the fourth the status of the last answer becomes the error text.
TEST(VerifiedDownload, ServerErrorsEndWithTheLastText) {
  Host host;
  host.script = [](int, const rig::SeenRequest&, int fd) {
    rig::reply(fd, 503, "", "busy");
    return true;
  };
  testutil::TempDir dir;
  auto run = download(host.url(), dir / "m.bin");
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error(), "HTTP 503");
  EXPECT_EQ(host.count.load(), 4);
}

TEST(VerifiedDownload, CancelKeepsThePartialFileForTheNextRun) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  Host host;
  // Sends 2 MiB of the 3 MiB file and then blocks the server thread until the test releases it, so
  // the download can only end through the cancel check.
  host.script = [&](int n, const rig::SeenRequest&, int fd) {
    if (n > 0) return false;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kFile.size()) + "\r\n\r\n";
    rig::send_all(fd, head + kFile.substr(0, 2u << 20));
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });  // then stalls until the test is done
    return true;
  };
  testutil::TempDir dir;
  std::atomic<bool> cancel{false};
  asr::DownloadSettings s = quick();
  Outcome run;
  run.result = asr::download_verified(
      host.url(), dir / "m.bin", kDigest, 64u << 20, [&] { return cancel.load(); },
      [&](std::uint32_t p) {
        // Reporting 20% or more raises the flag that the cancel callback reads.
        if (p >= 20) cancel = true;
      },
      s);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error(), "cancelled");
  auto kept = fs::file_size(dir / "m.part");
  EXPECT_GT(kept, 0u);
  EXPECT_EQ(host.count.load(), 1);
  // The next run asks for the rest only.
  auto again = download(host.url(), dir / "m.bin");
  ASSERT_TRUE(again.result) << again.result.error();
  EXPECT_EQ(host.ranges().back(), "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(testutil::read_file(dir / "m.bin"), kFile);
}

TEST(VerifiedDownload, NoLengthMeansNoProgressButStillVerifies) {
  Host host;
  host.script = [](int, const rig::SeenRequest&, int fd) {
    // The false argument leaves the length out of the reply, so no percent can be computed, yet
    // the body is still hashed and checked.
    rig::reply(fd, 200, "", kFile, false);
    return true;
  };
  testutil::TempDir dir;
  auto run = download(host.url(), dir / "m.bin");
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_TRUE(run.progress.empty());
  EXPECT_EQ(testutil::read_file(dir / "m.bin"), kFile);
}

TEST(VerifiedDownload, RedirectsAreFollowedAndChecked) {
  Host host;
  host.script = [&](int, const rig::SeenRequest& r, int fd) {
    // The comma operator sends the 302 and then returns true, so the normal serve is skipped.
    if (r.target == "/moved") return rig::reply(fd, 302, "Location: /f\r\n", ""), true;
    if (r.target == "/away") return rig::reply(fd, 302, "Location: http://192.0.2.7/f\r\n", ""), true;
    return false;
  };
  testutil::TempDir dir;
  auto run = download(host.url("/moved"), dir / "a.bin");
  ASSERT_TRUE(run.result) << run.result.error();
  auto away = download(host.url("/away"), dir / "b.bin");
  ASSERT_FALSE(away.result);
  EXPECT_EQ(away.result.error(), "blocked url");
}

TEST(VerifiedDownload, FullDiskStopsAtOnceAndLeavesNothing) {
  // Mounting needs root, and unsharing the mount namespace with / made private keeps the 1 MiB
  // tmpfs out of the rest of the system; a 3 MiB file cannot fit, so the first write failure must
  // end the run after one request.
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private tmpfs";
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no private mount namespace: " << strerror(errno);
  testutil::TempDir dir;
  ASSERT_EQ(mount("tmpfs", dir.path.c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
  Host host;
  auto run = download(host.url(), dir / "m.bin");
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error(), "disk full");
  EXPECT_EQ(host.count.load(), 1);
  EXPECT_FALSE(fs::exists(dir / "m.part"));
  umount(dir.path.c_str());
}

}  // namespace
