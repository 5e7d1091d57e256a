// ffmpeg and ffprobe reading HLS (variants, AES-128 key, EXT-X-MAP with byte
// ranges) and DASH behind a redirect through the guard, with fixtures made by
// ffmpeg at test time and served from a "public" address of the test namespace.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>

#include "guardproxy/guardproxy.h"
#include "rig.h"

namespace {

namespace fs = std::filesystem;

struct ToolRun {
  int code = -1;
  std::string out;
};

ToolRun run(const std::string& cmd) {
  ToolRun r;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class GuardFfmpeg : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!rig::in_namespace()) return;
    char tmpl[] = "/tmp/ovs-guard-media-XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::create_directories(dir_ + "/hls");
    fs::create_directories(dir_ + "/fmp4");
    fs::create_directories(dir_ + "/dash");
    rig::write_file(dir_ + "/hls/key.bin", "0123456789abcdef");
    rig::write_file(dir_ + "/keyinfo", "key.bin\n" + dir_ + "/hls/key.bin\n");
    const std::string src =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440 -t 3 ";
    const std::string enc = "-c:v libx264 -preset ultrafast -g 25 -c:a aac ";
    ToolRun a = run("cd " + dir_ + " && " + src + "-map 0:v -map 1:a -map 0:v -map 1:a " + enc +
                    "-s:v:1 160x120 -f hls -hls_time 1 -hls_list_size 0 -hls_key_info_file keyinfo "
                    "-master_pl_name master.m3u8 -var_stream_map 'v:0,a:0 v:1,a:1' "
                    "-hls_segment_filename 'hls/v%v_seg%d.ts' 'hls/v%v.m3u8'");
    ToolRun b = run("cd " + dir_ + " && " + src + enc +
                    "-f hls -hls_time 1 -hls_list_size 0 -hls_segment_type fmp4 -hls_flags single_file fmp4/out.m3u8");
    ToolRun c = run("cd " + dir_ + " && " + src + enc + "-f dash -seg_duration 1 dash/manifest.mpd");
    fixtures_ok_ = a.code == 0 && b.code == 0 && c.code == 0;
    fixture_log_ = a.out + b.out + c.out;
  }
  static void TearDownTestSuite() {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void SetUp() override {
    if (!rig::in_namespace()) GTEST_SKIP() << "no private network namespace: " << rig::namespace_error();
    ASSERT_TRUE(fixtures_ok_) << fixture_log_;
    server_ = std::make_unique<rig::Server>("203.0.113.10", [](const rig::SeenRequest& r, int fd) {
      if (r.target == "/redirect/manifest.mpd") return rig::reply(fd, 302, "Location: /dash/manifest.mpd\r\n", "");
      rig::serve_file(dir_, r, fd);
    });
    ASSERT_TRUE(server_->ok());
  }
  std::string guarded(const std::string& path) {
    auto g = guardproxy::guarded_url_for(server_->url() + path);
    EXPECT_TRUE(g);
    return g ? *g : "";
  }
  // Every request reached the upstream through the guard: the guard drops the
  // Icy-MetaData header that ffmpeg always sends and asks for the identity coding.
  void expect_all_through_guard() {
    auto reqs = server_->requests();
    ASSERT_FALSE(reqs.empty());
    for (const auto& r : reqs) {
      EXPECT_FALSE(r.has("Icy-MetaData")) << r.target;
      EXPECT_EQ(r.header("Accept-Encoding"), "identity") << r.target;
    }
  }
  bool requested(const std::string& target) {
    for (const auto& r : server_->requests())
      if (r.target == target) return true;
    return false;
  }

  static inline std::string dir_;
  static inline bool fixtures_ok_ = false;
  static inline std::string fixture_log_;
  std::unique_ptr<rig::Server> server_;
};

TEST_F(GuardFfmpeg, HlsVariantsWithAesKey) {
  std::string url = guarded("/hls/master.m3u8");
  ToolRun p = run("timeout 60 ffprobe -v error -show_entries stream=codec_type,width -of csv=p=0 '" + url + "'");
  EXPECT_EQ(p.code, 0) << p.out;
  EXPECT_NE(p.out.find("video,320"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("video,160"), std::string::npos) << p.out;
  ToolRun f = run("timeout 60 ffmpeg -nostdin -v error -i '" + url + "' -map 0:v:0 -map 0:a:0 -f null -");
  EXPECT_EQ(f.code, 0) << f.out;
  EXPECT_TRUE(f.out.empty()) << f.out;  // no decode errors: the key was fetched and applied
  EXPECT_TRUE(requested("/hls/key.bin"));
  EXPECT_TRUE(requested("/hls/v0_seg2.ts"));
  expect_all_through_guard();
}

TEST_F(GuardFfmpeg, HlsMapAndByteRanges) {
  std::string url = guarded("/fmp4/out.m3u8");
  ToolRun f = run("timeout 60 ffmpeg -nostdin -v error -i '" + url + "' -f framemd5 -");
  EXPECT_EQ(f.code, 0) << f.out;
  ToolRun direct = run("timeout 60 ffmpeg -nostdin -v error -i '" + dir_ + "/fmp4/out.m3u8' -f framemd5 -");
  ASSERT_EQ(direct.code, 0) << direct.out;
  EXPECT_EQ(f.out, direct.out);  // the same frames as reading the files directly
  bool ranged = false;
  for (const auto& r : server_->requests())
    if (r.target == "/fmp4/out.m4s" && r.header("Range").rfind("bytes=", 0) == 0) ranged = true;
  EXPECT_TRUE(ranged);
  expect_all_through_guard();
}

TEST_F(GuardFfmpeg, DashBehindARedirect) {
  std::string url = guarded("/redirect/manifest.mpd");
  ToolRun f = run("timeout 60 ffmpeg -nostdin -v error -i '" + url + "' -map 0 -f null -");
  EXPECT_EQ(f.code, 0) << f.out;
  // Segments are resolved against the final folder, not the redirecting one.
  EXPECT_TRUE(requested("/dash/chunk-stream0-00003.m4s"));
  for (const auto& r : server_->requests()) EXPECT_EQ(r.target.rfind("/redirect/chunk", 0), std::string::npos);
  expect_all_through_guard();
}

}  // namespace
