// The cast mode decision: a table of probe terms, then real files made by ffmpeg and read by
// the real media probe; the web probe's output lines and the volume values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "cast/mode.h"
#include "test_util.h"

using cast::Mode;

TEST(CastMode, DecisionTable) {
  // Each row builds one ModeInput and names the Mode that decide_mode must return for it. Only the
  // fields a row changes differ from a default ModeInput.
  auto local = [](const char* v, const char* a, const char* container, const char* mime = "video/mp4") {
    // A null codec leaves that field unset, which stands for a file with no such stream; the "h264
    // silent mp4" row uses this for a file without audio. The mime defaults to video/mp4.
    cast::ModeInput in;
    if (v) in.vcodec = v;
    if (a) in.acodec = a;
    in.container = container;
    in.mime = mime;
    return in;
  };
  // Web inputs set only the codecs and the web flag. They have no container or mime, so web rows
  // are decided by codecs and flags alone.
  auto web = [](const char* v, const char* a) {
    cast::ModeInput in;
    if (v) in.vcodec = v;
    if (a) in.acodec = a;
    in.web = true;
    return in;
  };
  // Takes the input by value, applies one change and returns the copy. This lets a base row be
  // varied by a single flag inside the initializer, e.g. hdr, compat, fits or audio_fits.
  auto with = [](cast::ModeInput in, auto change) {
    change(in);
    return in;
  };
  struct Case {
    std::string name;
    cast::ModeInput in;
    Mode want;
  } cases[] = {
      {"h264 aac mp4", local("h264", "aac", "mp4"), Mode::direct},
      {"h264 mp3 mp4", local("h264", "mp3", "mp4"), Mode::direct},
      {"h264 silent mp4", local("h264", nullptr, "mp4"), Mode::direct},
      {"h264 ac3 mp4", local("h264", "ac3", "mp4"), Mode::remux},
      {"h264 mkv", local("h264", "aac", "matroska", "video/x-matroska"), Mode::remux},
      {"hevc mp4", local("hevc", "aac", "mp4"), Mode::transcode},
      {"hdr", with(local("h264", "aac", "mp4"), [](auto& i) { i.hdr = true; }), Mode::transcode},
      {"compat", with(local("h264", "aac", "mp4"), [](auto& i) { i.compat = true; }), Mode::transcode},
      {"too big", with(local("h264", "aac", "mp4"), [](auto& i) { i.fits = false; }), Mode::transcode},
      {"sound too rich", with(local("h264", "aac", "mp4"), [](auto& i) { i.audio_fits = false; }), Mode::remux},
      {"octet-stream", local("h264", "aac", "mp4", "application/octet-stream"), Mode::remux},
      {"web h264", web("h264", "aac"), Mode::remux},
      {"web hevc", web("hevc", "aac"), Mode::transcode},
      {"web compat", with(web("h264", "aac"), [](auto& i) { i.compat = true; }), Mode::transcode},
      {"web sound only", web(nullptr, "aac"), Mode::audio},
      {"web nothing found", web(nullptr, nullptr), Mode::audio},
      {"flac", local(nullptr, "flac", "flac", "audio/flac"), Mode::direct},
      {"mp3", local(nullptr, "mp3", "mp3", "audio/mpeg"), Mode::direct},
      {"m4a", local(nullptr, "aac", "mp4", "audio/mp4"), Mode::direct},
      {"wav", local(nullptr, "pcm_s16le", "wav", "audio/wav"), Mode::direct},
      {"wav 24-bit", local(nullptr, "pcm_s24le", "wav", "audio/wav"), Mode::audio},
      {"mp3 compat", with(local(nullptr, "mp3", "mp3", "audio/mpeg"), [](auto& i) { i.compat = true; }), Mode::audio},
      {"mp3 96 kHz", with(local(nullptr, "mp3", "mp3", "audio/mpeg"), [](auto& i) { i.audio_fits = false; }),
       Mode::audio},
      {"ogg vorbis", local(nullptr, "vorbis", "ogg", "audio/ogg"), Mode::audio},
  };
  // The row name is streamed into the failure message, so a failing row can be found among the
  // cases.
  for (const auto& c : cases) EXPECT_EQ(cast::decide_mode(c.in), c.want) << c.name;

  // Missing sides and a missing pixel format are optional. As the rows show, 1080x1920 fits as
  // well as 1920x1080, but 1200x1920 does not. A row with no width fits even at height 4000 and
  // fps 0. 60.5 fps fits and 60.6 does not, and yuv420p10le never fits.
  struct Fit {
    std::optional<std::uint32_t> w, h;
    std::optional<std::string> pix;
    double fps;
    bool want;
  } fits[] = {
      {1920, 1080, "yuv420p", 30, true},     {1080, 1920, "yuv420p", 30, true},
      {3840, 2160, "yuv420p", 30, false},    {1921, 1080, "nv12", 30, false},
      {1200, 1920, "yuv420p", 30, false},    {std::nullopt, 4000, "yuvj420p", 0, true},
      {1280, 720, "yuv420p10le", 30, false}, {1280, 720, std::nullopt, 60.5, true},
      {1280, 720, "yuv420p", 60.6, false},
  };
  // A missing side is printed as 0 in the failure message.
  for (const auto& f : fits)
    EXPECT_EQ(cast::picture_fits(f.w, f.h, f.pix, f.fps), f.want) << f.w.value_or(0) << "x" << f.h.value_or(0);
  EXPECT_TRUE(cast::audio_fits(48000, 6));
  // Zero rate and zero channels count as fitting. Only a known 96000 Hz rate or 8 channels are
  // refused here.
  EXPECT_TRUE(cast::audio_fits(0, 0));
  EXPECT_FALSE(cast::audio_fits(96000, 2));
  EXPECT_FALSE(cast::audio_fits(48000, 8));
}

// Needs ffmpeg on the PATH. Each file is made by ffmpeg and read by probe_media, so the probe's
// reading of real streams is tested along with decide_mode.
TEST(CastMode, RealFilesThroughTheProbe) {
  testutil::TempDir dir;
  struct Case {
    std::string name, args;
    bool compat;
    // rich.mp4 carries 96 kHz, 6-channel audio. audio_fits refuses the 96 kHz rate, so it expects
    // remux and not direct.
    Mode want;
  } cases[] = {
      {"hd.mp4",
       "-f lavfi -i testsrc2=size=1920x1080:rate=30:duration=1 -f lavfi -i sine=duration=1:sample_rate=48000 "
       "-ac 2 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac",
       false, Mode::direct},
      {"hd-compat.mp4",
       "-f lavfi -i testsrc2=size=1920x1080:rate=30:duration=1 -c:v libx264 -preset ultrafast "
       "-pix_fmt yuv420p",
       true, Mode::transcode},
      {"rich.mp4",
       "-f lavfi -i testsrc2=size=640x360:rate=30:duration=1 -f lavfi -i sine=duration=1:sample_rate=96000 "
       "-ac 6 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac",
       false, Mode::remux},
      {"portrait.mp4",
       "-f lavfi -i testsrc2=size=1080x1920:rate=30:duration=1 -c:v libx264 -preset ultrafast "
       "-pix_fmt yuv420p",
       false, Mode::direct},
      {"uhd.mp4",
       "-f lavfi -i testsrc2=size=3840x2160:rate=30:duration=1 -c:v libx264 -preset ultrafast "
       "-pix_fmt yuv420p",
       false, Mode::transcode},
      {"ac3.mkv",
       "-f lavfi -i testsrc2=size=640x360:rate=25:duration=1 -f lavfi -i sine=duration=1 -c:v libx264 "
       "-preset ultrafast -pix_fmt yuv420p -c:a ac3",
       false, Mode::remux},
      {"song.mp3", "-f lavfi -i sine=duration=1 -c:a libmp3lame", false, Mode::direct},
      {"song-compat.mp3", "-f lavfi -i sine=duration=1 -c:a libmp3lame", true, Mode::audio},
      {"song.ogg", "-f lavfi -i sine=duration=1 -c:a libvorbis", false, Mode::audio},
  };
  for (const auto& c : cases) {
    std::string path = dir / c.name;
    // The path is single-quoted because the whole command goes through the shell.
    std::string cmd = "ffmpeg -hide_banner -loglevel error -y " + c.args + " '" + path + "'";
    // ASSERT stops the test here, since a missing file would only make the probe fail with a less
    // useful message.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    auto probe = tools::probe_media(path);
    ASSERT_TRUE(probe) << c.name << ": " << probe.error();
    // The compat flag of the row is passed through local_mode_input. That is why the same mp3
    // arguments give direct in one row and audio in the next.
    EXPECT_EQ(cast::decide_mode(cast::local_mode_input(*probe, path, c.compat)), c.want) << c.name;
  }
}

TEST(CastMode, WebProbeAndVolume) {
  // out holds "codec_name,codec_type" lines. v and a are the first usable video and audio codec
  // names that the parser must pick.
  struct P {
    std::string out;
    std::optional<std::string> v, a;
  } probes[] = {
      {"h264,video\naac,audio\n", "h264", "aac"},
      {"mjpeg,video\n png , video\nhevc,video\nmp3,audio\nopus,audio\n", "hevc", "mp3"},
      {" ,video\n,audio\naac , audio \r\n", std::nullopt, "aac"},
      {"", std::nullopt, std::nullopt},
      {"garbage without comma\nbmp,video", std::nullopt, std::nullopt},
  };
  for (const auto& p : probes) {
    auto [v, a] = cast::parse_web_probe(p.out);
    EXPECT_EQ(v, p.v) << p.out;
    EXPECT_EQ(a, p.a) << p.out;
  }
  // The argument list must match exactly: the URL comes last, after "--". ffmpeg reads -rw_timeout
  // in microseconds, so 10000000 is 10 seconds.
  EXPECT_EQ(cast::web_probe_args("http://g/x"),
            (std::vector<std::string>{"-v", "error", "-protocol_whitelist", "http,tcp,hls,crypto,data", "-rw_timeout",
                                      "10000000", "-show_entries", "stream=codec_type,codec_name", "-of", "csv=p=0",
                                      "--", "http://g/x"}));
  struct V {
    double in;
    std::uint32_t want;
  } volumes[] = {{150, 100},
                 {-5, 0},
                 {33.5, 34},
                 {33.4, 33},
                 {0, 0},
                 {100, 100},
                 {99.5, 100},
                 {std::numeric_limits<double>::quiet_NaN(), 0},
                 {std::numeric_limits<double>::infinity(), 0}};
  for (const auto& v : volumes) EXPECT_EQ(cast::volume_value(v.in), v.want) << v.in;
}
