// The encoder and filter checks run in the background from start-up; a conversion waits
// only for the checks it needs. With an ffmpeg whose checks hang until released, a remux
// and a safe stream are answered while the checks are still running.
#include <gtest/gtest.h>

#include "server/server.h"
#include "test_util.h"
#include "testutil.h"
#include "tools/tools.h"

namespace {

using namespace srvtest;

// Lists (-encoders, -filters) and trials wait for the file "release"; a conversion
// writes a few bytes at once.
const char* kFakeFfmpeg = R"SH(#!/bin/sh
dir="$(dirname "$0")"
case "$*" in
  *-encoders*|*-filters*|*"-f null"*)
    echo check >> "$dir/started"
    while [ ! -e "$dir/release" ]; do sleep 0.02; done
    echo check >> "$dir/ended"
    exit 0;;
esac
printf 'CONVERTED'
exit 0
)SH";

TEST(CapabilityChecks, RemuxAndSafeDoNotWaitForTheChecks) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  testutil::TempDir d;
  testutil::write_file(d.file("ffmpeg"), kFakeFfmpeg, true);
  tools::set_tool_dir(d.path);
  auto s = server::start();
  ASSERT_TRUE(s) << s.error();
  auto srv = *s;
  tools::check_in_background();
  ASSERT_TRUE(eventually([&] { return !testutil::read_file(d.file("started")).empty(); }));

  std::string media = fixture_dir() + "/caps-wait.mp4";
  std::ofstream(media) << "not really a video";
  for (const char* mode : {"remux", "safe"}) {
    auto url = *server::register_file(*srv, media, mode, 0, {}, 0, 0, false);
    auto r = get(url);
    EXPECT_EQ(r.status, 200) << mode;
    EXPECT_EQ(r.body, "CONVERTED") << mode;
  }
  // the checks were all still waiting while both answers came
  EXPECT_EQ(testutil::read_file(d.file("ended")), "");
  testutil::write_file(d.file("release"), "");
  // a transcode waits for its encoder check, which now ends
  auto url = *server::register_file(*srv, media, "transcode", 0, {}, 0, 0, false);
  EXPECT_EQ(get(url).body, "CONVERTED");
  EXPECT_EQ(tools::h264_encoder(), "libvpx");  // nothing listed by the stand-in
  EXPECT_TRUE(eventually([] { return server::live_conversions() == 0; }));
  tools::set_tool_dir("");
}

}  // namespace
