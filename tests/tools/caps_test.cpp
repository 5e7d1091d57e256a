// Encoder capabilities and the ffmpeg argument builders: tables, a fake ffmpeg for the
// hardware success paths, and Debian's real ffmpeg for the fall-through.
#include <gtest/gtest.h>

#include <thread>

#include "test_util.h"
#include "tools/tools.h"

using testutil::TempDir;
using Args = std::vector<std::string>;

namespace {

TEST(VideoEncoderArgs, RowsOfTheTable) {
  EXPECT_EQ(tools::video_encoder_args("h264_qsv"),
            (Args{"-c:v", "h264_qsv", "-pix_fmt", "nv12", "-preset", "veryfast", "-global_quality", "22"}));
  EXPECT_EQ(tools::video_encoder_args("h264_nvenc"), (Args{"-c:v", "h264_nvenc", "-pix_fmt", "yuv420p", "-preset", "p4",
                                                           "-tune", "ll", "-rc", "vbr", "-cq", "21", "-b:v", "0"}));
  EXPECT_EQ(tools::video_encoder_args("h264_mf"),
            (Args{"-c:v", "h264_mf", "-pix_fmt", "nv12", "-hw_encoding", "1", "-b:v", "10M"}));
  EXPECT_EQ(tools::video_encoder_args("av1_amf"),
            (Args{"-c:v", "av1_amf", "-pix_fmt", "yuv420p", "-usage", "lowlatency", "-quality", "speed", "-rc", "cqp",
                  "-qp_i", "30", "-qp_p", "32"}));
  EXPECT_EQ(tools::video_encoder_args("mpeg2video"), (Args{"-c:v", "mpeg2video", "-pix_fmt", "yuv420p", "-b:v", "16M",
                                                           "-maxrate", "22M", "-bufsize", "8M", "-bf", "0"}));
  EXPECT_EQ(tools::video_encoder_args("libx264"),
            (Args{"-c:v", "libx264", "-pix_fmt", "yuv420p", "-preset", "veryfast", "-tune", "zerolatency"}));
}

TEST(VideoEncoderArgs, GeneralRowNeverUsesMoreThreadsThanCores) {
  auto row = [](unsigned cores) {
    return Args{"-c:v",          "libvpx", "-pix_fmt",       "yuv420p", "-deadline", "realtime",
                "-cpu-used",     "16",     "-b:v",           "5M",      "-threads",  std::to_string(cores),
                "-auto-alt-ref", "0",      "-lag-in-frames", "0"};
  };
  EXPECT_EQ(tools::video_encoder_args("libvpx", 2), row(2));
  EXPECT_EQ(tools::video_encoder_args("libvpx", 1), row(1));
  EXPECT_EQ(tools::video_encoder_args("libvpx", 64), row(8));
  auto here = tools::video_encoder_args("libvpx");
  EXPECT_LE(std::stoul(here[13]), tools::core_count());
  // Conversions ask for the cores not busy now: never none, never more than there are.
  EXPECT_GE(tools::idle_core_count(), 1u);
  EXPECT_LE(tools::idle_core_count(), tools::core_count());
}

TEST(VideoEncoderArgs, PixelFormatRuleIsExact) {
  for (const char* e : {"h264_qsv", "h264_mf", "av1_qsv"}) EXPECT_EQ(tools::pix_fmt_for(e), "nv12") << e;
  for (const char* e : {"H264_QSV", "h264_qsv ", "av1_nvenc", "libvpx", "libx264", ""})
    EXPECT_EQ(tools::pix_fmt_for(e), "yuv420p") << e;
}

TEST(MaxWidth, ClampsAndEffectiveWidth) {
  EXPECT_EQ(tools::set_max_width(800), 1280u);
  EXPECT_EQ(tools::MAX_WIDTH.load(), 1280u);
  EXPECT_EQ(tools::set_max_width(20000), 15360u);
  EXPECT_EQ(tools::set_max_width(5000), 5000u);
  EXPECT_EQ(tools::effective_max_width_for(5000, [] { return true; }), 5000u);
  EXPECT_EQ(tools::effective_max_width_for(9000, [] { return true; }), 7680u);
  EXPECT_EQ(tools::effective_max_width_for(5000, [] { return false; }), 3840u);
  // At or below 3840 the AV1 encoder is not looked at.
  static bool asked = false;
  EXPECT_EQ(tools::effective_max_width_for(3840, [] { return asked = true; }), 3840u);
  EXPECT_EQ(tools::effective_max_width_for(1280, [] { return asked = true; }), 1280u);
  EXPECT_FALSE(asked);
  tools::set_max_width(3840);
}

class Capabilities : public ::testing::Test {
 protected:
  // Every trial and list run is reaped; none may be left behind.
  void TearDown() override { EXPECT_TRUE(testutil::wait_no_children(10).empty()); }
};

// A stand-in for an ffmpeg build with hardware encoders: it lists h264_nvenc, h264_qsv
// and av1_qsv; only the qsv trials succeed. Every call is logged.
const char* kFakeFfmpeg = R"(#!/bin/sh
echo "$*" >> "$(dirname "$0")/log"
case "$*" in
  *-encoders*) printf ' V....D h264_nvenc           NVIDIA NVENC H.264 encoder\n V..... h264_qsv             H264 (Intel Quick Sync Video acceleration)\n V..... av1_qsv              AV1\n'; exit 0;;
  *-filters*) printf ' ... libzscale_x       V->V       Not the filter\n'; exit 0;;
  *"-c:v h264_qsv"*|*"-c:v av1_qsv"*) exit 0;;
esac
exit 1
)";

TEST_F(Capabilities, FakeHardwareEncodersAreTriedInOrder) {
  TempDir d;
  testutil::write_file(d.file("ffmpeg"), kFakeFfmpeg, true);
  std::string ff = d.file("ffmpeg");
  std::string list = tools::encoder_list(ff);
  EXPECT_EQ(tools::check_h264_encoder(ff, list), "h264_qsv");
  EXPECT_EQ(tools::check_av1_encoder(ff, list), std::optional<std::string>("av1_qsv"));
  EXPECT_FALSE(tools::check_zscale(ff));  // "zscale" only inside another word
  EXPECT_FALSE(tools::check_libmp3lame(ff));

  std::string log = testutil::read_file(d.file("log"));
  EXPECT_NE(log.find("-hide_banner -loglevel error -f lavfi -i color=c=black:s=320x240:r=30:d=0.3 -pix_fmt yuv420p "
                     "-c:v h264_nvenc -b:v 2M -f null -\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("-pix_fmt nv12 -c:v h264_qsv -b:v 2M -f null -\n"), std::string::npos) << log;
  EXPECT_NE(log.find("-hide_banner -loglevel error -f lavfi -i color=c=black:s=7680x4320:d=0.1 -pix_fmt nv12 -c:v "
                     "av1_qsv -f null -\n"),
            std::string::npos)
      << log;
  // Unlisted candidates are never tried, and libvpx is never tried.
  for (const char* never : {"h264_amf", "h264_mf", "libopenh264", "libx264", "av1_nvenc", "av1_amf", "libvpx"})
    EXPECT_EQ(log.find(never), std::string::npos) << never;
}

TEST_F(Capabilities, MissingFfmpegGivesTheFallbacks) {
  std::string ff = "/nonexistent/ffmpeg";
  std::string list = tools::encoder_list(ff);
  EXPECT_EQ(list, "");
  EXPECT_EQ(tools::check_h264_encoder(ff, list), "libvpx");
  EXPECT_EQ(tools::check_av1_encoder(ff, list), std::nullopt);
  EXPECT_FALSE(tools::check_libmp3lame(ff));
  EXPECT_FALSE(tools::check_zscale(ff));
}

TEST_F(Capabilities, NoListedCandidateWorksGivesLibvpx) {
  TempDir d;
  testutil::write_file(
      d.file("ffmpeg"),
      "#!/bin/sh\ncase \"$*\" in *-encoders*) echo ' V h264_nvenc x'; echo ' V av1_nvenc y';; *) exit 1;; esac\n",
      true);
  std::string ff = d.file("ffmpeg");
  std::string list = tools::encoder_list(ff);
  EXPECT_EQ(tools::check_h264_encoder(ff, list), "libvpx");
  EXPECT_EQ(tools::check_av1_encoder(ff, list), std::nullopt);
}

// Debian's ffmpeg: nvenc/qsv/vaapi may be listed but cannot work without a GPU; libx264
// is the first candidate that does.
TEST_F(Capabilities, RealFfmpegFallsThroughToLibx264) {
  ASSERT_EQ(tools::tool_path("ffmpeg"), "ffmpeg");
  // Several readers at once all wait for the one check.
  std::vector<std::thread> ts;
  std::vector<std::string> seen(6);
  for (int i = 0; i < 6; ++i) ts.emplace_back([&, i] { seen[i] = tools::h264_encoder(); });
  for (auto& t : ts) t.join();
  for (auto& s : seen) EXPECT_EQ(s, "libx264");
  EXPECT_EQ(tools::av1_encoder(), std::nullopt);
  EXPECT_TRUE(tools::has_libmp3lame());
  EXPECT_TRUE(tools::has_zscale());

  EXPECT_EQ(tools::apply_max_width(5000).dump(), R"({"h264":"libx264","av1":null,"max_width":3840})");
  EXPECT_EQ(tools::MAX_WIDTH.load(), 5000u);
  EXPECT_EQ(tools::apply_max_width(100).dump(), R"({"h264":"libx264","av1":null,"max_width":1280})");
  tools::set_max_width(3840);
}

}  // namespace
