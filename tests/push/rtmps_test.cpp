// RTMPS through push_start as the program runs it: the TLS client and the roots file come from
// the compiled-in root table, which in this binary is a table made at build time holding only
// the test authority (test_roots_table.cpp, linked in place of the program's own). The servers
// are nginx-rtmp, one behind stunnel with a certificate of that authority.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "push/live.h"
#include "push/roots.h"
#include "rig.h"

#ifndef OVS_TEST_ROOT_DIR
#error "OVS_TEST_ROOT_DIR names the folder of the build-time test authority"
#endif

namespace {

using namespace std::chrono_literals;

const std::string kRootDir = OVS_TEST_ROOT_DIR;

template <class R>
shell::Answer call(shell::Answer (*fn)(shell::Invoke&, const R&), const shell::json& args) {
  shell::Invoke inv;
  inv.command = "test";
  inv.body = args;
  return lib::run_with_args(fn, inv);
}

std::string answer(const shell::Answer& a) { return a ? *a : "error: " + a.error(); }

shell::Answer chunk(std::vector<std::uint8_t> bytes) {
  shell::Invoke inv;
  inv.command = "push_chunk";
  inv.body = std::move(bytes);
  return lib::run_with_args(push::cmd_push_chunk, inv);
}

bool wait_until(const std::function<bool()>& cond, std::chrono::seconds limit = 40s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return cond();
}

std::string probe(const std::string& path, const std::string& entries) {
  std::string out;
  pushrig::run("ffprobe", {"-v", "error", "-show_entries", entries, "-of", "csv=p=0", path}, &out);
  return out;
}

std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {(std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>()};
}

// The recorder's slices as the page sends them: 50 of them, one every 200 ms. No command line
// of any child carries a key meanwhile (unless `direct_key` says which key may stand there).
void send_slices(const std::vector<std::uint8_t>& bytes, const std::vector<std::string>& keys,
                 const std::string& direct_key = "") {
  std::size_t n = 50, step = (bytes.size() + n - 1) / n;
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    std::vector<std::uint8_t> slice(bytes.begin() + static_cast<long>(at),
                                    bytes.begin() + static_cast<long>(std::min(bytes.size(), at + step)));
    ASSERT_EQ(answer(chunk(std::move(slice))), "null");
    for (pid_t pid : testutil::children_of_self())
      for (const auto& key : keys) {
        if (key != direct_key) {
          EXPECT_EQ(pushrig::cmdline_of(pid).find(key), std::string::npos);
        }
      }
    std::this_thread::sleep_for(200ms);
  }
}

void expect_recorded(const pushrig::Nginx& server, const std::string& key, double seconds) {
  SCOPED_TRACE(key);
  std::string rec = server.recording(key);
  ASSERT_NE(rec, "");
  std::string codecs = probe(rec, "stream=codec_name");
  EXPECT_NE(codecs.find("h264"), std::string::npos) << codecs;
  EXPECT_NE(codecs.find("aac"), std::string::npos) << codecs;
  EXPECT_NEAR(std::atof(probe(rec, "format=duration").c_str()), seconds, 1.0);
  EXPECT_NE(server.access_log().find("name=" + key + "&"), std::string::npos);
}

std::vector<std::string> target_states() {
  std::vector<std::string> out;
  for (const auto& t : push::status().targets) out.push_back(t.state);
  return out;
}

class PushRtmps : public ::testing::Test {
 protected:
  void SetUp() override {
    // The roots file goes to the runtime folder: a private one here.
    std::filesystem::create_directories(dir / "run");
    ::chmod((dir / "run").c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    ASSERT_TRUE(pushrig::make_webm(dir / "feed.webm", 10));
    feed = read_bytes(dir / "feed.webm");
    ASSERT_GT(feed.size(), 10000u);
    ASSERT_TRUE(ca.make_signed_by(kRootDir + "/test_root.pem", kRootDir + "/test_root.key"));
    push::reset_encoder_choice({"libx264"});
  }
  void TearDown() override { push::reset_encoder_choice(); }

  testutil::TempDir dir;
  std::vector<std::uint8_t> feed;
  pushrig::TestCa ca;
};

// This binary's table is the test authority alone: the program's own roots are not linked in.
TEST(PushRtmpsRoots, TheTableIsTheBuildTimeTestRoot) {
  ASSERT_EQ(rtmpkey::kRootCertificateCount, 1u);
  ASSERT_EQ(rtmpkey::root_certificates().size(), 1u);
  EXPECT_EQ(rtmpkey::root_certificates()[0], testutil::read_file(kRootDir + "/test_root.der"));
}

// One RTMPS destination through the key proxy's TLS client and one plain RTMP destination get
// the same 10-s broadcast at once.
TEST_F(PushRtmps, ReachesAnRtmpsAndAnRtmpServerAtOnce) {
  const std::string key_s = "rtmps_key_3c81d0", key_p = "plain_key_52aa9e";
  pushrig::Nginx behind_tls, plain;
  ASSERT_TRUE(behind_tls.start(key_s));
  ASSERT_TRUE(plain.start(key_p));
  pushrig::Stunnel tunnel;
  ASSERT_TRUE(tunnel.start(ca, behind_tls.rtmp_port));

  shell::json targets = {
      {{"id", "tls"}, {"server", "rtmps://localhost:" + std::to_string(tunnel.port) + "/live"}, {"key", key_s}},
      {{"id", "plain"}, {"server", "rtmp://127.0.0.1:" + std::to_string(plain.rtmp_port) + "/live"}, {"key", key_p}}};
  ASSERT_EQ(answer(call(push::cmd_push_start, {{"targets", targets}, {"height", 240}, {"fps", 30}, {"kbps", 1500}})),
            "\"libx264\"");
  send_slices(feed, {key_s, key_p});
  EXPECT_TRUE(wait_until([] { return target_states() == std::vector<std::string>{"live", "live"}; }));
  for (const auto& t : push::status().targets) EXPECT_EQ(t.restarts, 0u) << t.id << " " << t.err;
  EXPECT_EQ(answer(call(push::cmd_push_stop, shell::json::object())), "null");

  expect_recorded(behind_tls, key_s, 10);
  expect_recorded(plain, key_p, 10);
}

// A destination the user allowed to go direct: ffmpeg's own TLS checks the server against the
// roots file the program writes from the same table.
TEST_F(PushRtmps, DirectRelayVerifiesAgainstTheRootsFile) {
  const std::string key = "direct_key_9e07b1";
  pushrig::Nginx server;
  ASSERT_TRUE(server.start(key));
  pushrig::Stunnel tunnel;
  ASSERT_TRUE(tunnel.start(ca, server.rtmp_port));
  ASSERT_TRUE(push::allow_direct("localhost:" + std::to_string(tunnel.port)));

  shell::json targets = {
      {{"id", "d"}, {"server", "rtmps://localhost:" + std::to_string(tunnel.port) + "/live"}, {"key", key}}};
  ASSERT_EQ(answer(call(push::cmd_push_start, {{"targets", targets}, {"height", 240}, {"fps", 30}, {"kbps", 1500}})),
            "\"libx264\"");
  std::string pem = dir / "run";
  std::string line;
  std::thread watch([&] {
    wait_until([&] {
      for (pid_t pid : testutil::children_of_self()) {
        std::string l = pushrig::cmdline_of(pid);
        if (l.find("-tls_verify 1 -ca_file") != std::string::npos) line = l;
      }
      return !line.empty();
    });
  });
  send_slices(feed, {key}, key);
  watch.join();
  EXPECT_TRUE(wait_until([] { return target_states() == std::vector<std::string>{"live"}; }));
  EXPECT_EQ(answer(call(push::cmd_push_stop, shell::json::object())), "null");

  EXPECT_NE(line.find(pem), std::string::npos) << line;
  auto file = push::roots_pem_file();
  ASSERT_TRUE(file);
  EXPECT_EQ(testutil::read_file(*file), testutil::read_file(kRootDir + "/test_root.pem"));
  expect_recorded(server, key, 10);
}

}  // namespace
