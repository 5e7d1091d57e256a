// The media probe: real ffprobe on fixtures that ffmpeg makes at test time, and the
// report reader on hand-written reports for what ffmpeg cannot make.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "test_util.h"
#include "tools/tools.h"

using json = nlohmann::json;
using testutil::TempDir;

namespace {

// The fixtures are made once per build folder and shared by the test processes (CTest
// runs every test in a process of its own): made in a private folder, then renamed into
// place, so that processes running at once never see a half-made set.
std::string g_fixtures;

std::string fixture(const std::string& name) { return g_fixtures + "/" + name; }

void ffmpeg(std::vector<std::string> args) {
  std::vector<std::string> a = {"-hide_banner", "-loglevel", "error", "-y"};
  for (auto& x : args) a.push_back(x);
  auto r = tools::run_with_timeout(platform::make_command("ffmpeg", a), 120);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->code, 0) << r->err;
}

const std::vector<std::string> kVideo = {"-f", "lavfi", "-i", "testsrc=d=1:s=96x64:r=25"};
const std::vector<std::string> kAudio = {"-f", "lavfi", "-i", "sine=d=1:sample_rate=48000"};

std::vector<std::string> cat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class Probe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string final_dir = std::string(OVS_BINARY_DIR) + "/tests/tools/probe-fixtures-v1";
    if (std::filesystem::exists(final_dir + "/ready")) {
      g_fixtures = final_dir;
      return;
    }
    std::string tmpl = final_dir + ".tmp-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    g_fixtures = tmpl;
    make_fixtures();
    if (::testing::Test::HasFailure()) {
      std::filesystem::remove_all(tmpl);  // never leave a broken set for the next run
      return;
    }
    testutil::write_file(fixture("ready"), "");
    if (::rename(tmpl.c_str(), final_dir.c_str()) != 0) std::filesystem::remove_all(tmpl);  // another process won
    g_fixtures = final_dir;
  }
  static void make_fixtures() {
    ffmpeg(cat({kVideo,
                kAudio,
                {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", fixture("h264_aac.mp4")}}));
    ffmpeg(cat({kVideo,
                kAudio,
                {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "ac3", "-shortest", fixture("h264_ac3.mp4")}}));
    ffmpeg(cat({kVideo,
                kAudio,
                {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", fixture("h264_aac.mkv")}}));
    ffmpeg(cat({kVideo,
                kAudio,
                {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", fixture("h264_aac.ts")}}));
    ffmpeg(cat(
        {kVideo,
         kAudio,
         {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-c:a", "libopus", "-shortest", fixture("vp9_opus.mkv")}}));
    ffmpeg(cat({kVideo,
                {"-c:v", "libx265", "-pix_fmt", "yuv420p10le", "-color_trc", "smpte2084", "-color_primaries", "bt2020",
                 "-colorspace", "bt2020nc", "-x265-params", "log-level=none", fixture("hdr10.mkv")}}));
    ffmpeg({"-f", "lavfi", "-i", "testsrc=s=64x64", "-frames:v", "1", fixture("cover.png")});
    ffmpeg(cat({kAudio,
                {"-i", fixture("cover.png"), "-map", "0", "-map", "1", "-c:a", "libmp3lame", "-c:v", "png",
                 "-disposition:v", "attached_pic", "-id3v2_version", "3", fixture("cover.mp3")}}));

    // 301 chapters; the first title is 130 characters, some of them two bytes long.
    std::string meta = ";FFMETADATA1\n";
    std::string long_title;
    for (int i = 0; i < 65; ++i) long_title += "é";
    for (int i = 0; i < 65; ++i) long_title += "x";
    for (int i = 0; i < 301; ++i) {
      meta += "[CHAPTER]\nTIMEBASE=1/1000\nSTART=" + std::to_string(i * 3000) +
              "\nEND=" + std::to_string(i * 3000 + 3000) +
              "\ntitle=" + (i == 0 ? long_title : "Chapter " + std::to_string(i + 1)) + "\n";
    }
    testutil::write_file(fixture("chapters.txt"), meta);
    ffmpeg(cat({kVideo,
                {"-i", fixture("chapters.txt"), "-map_metadata", "1", "-map_chapters", "1", "-c:v", "libx264",
                 fixture("chapters.mkv")}}));

    // A tag that is not valid UTF-8.
    ffmpeg(cat({kAudio,
                {"-c:a", "libopus", "-metadata:s:a:0", std::string("title=bad\xff\xfe tag"), "-metadata:s:a:0",
                 "language=deu", fixture("badtag.mkv")}}));

    testutil::write_file(fixture("empty.mp4"), "");
    testutil::write_file(fixture("text.mp4"), "This is not a video, only text.\n");
    std::string whole = testutil::read_file(fixture("h264_aac.mp4"));
    testutil::write_file(fixture("truncated.mp4"), whole.substr(0, whole.size() / 3));
  }
  void TearDown() override { EXPECT_TRUE(testutil::wait_no_children(10).empty()); }
};

struct DecisionCase {
  const char* file;
  const char* container;
  const char* needs;
  bool direct_ok;
  const char* vcodec;  // nullptr: none
  const char* acodec;
  bool hdr;
};

TEST_F(Probe, PlayDecisionOnRealFiles) {
  const DecisionCase cases[] = {
      {"h264_aac.mp4", "mp4", "direct", true, "h264", "aac", false},
      {"h264_ac3.mp4", "mp4", "remux", false, "h264", "ac3", false},
      {"h264_aac.mkv", "mkv", "remux", false, "h264", "aac", false},
      {"h264_aac.ts", "mpegts", "remux", false, "h264", "aac", false},
      {"vp9_opus.mkv", "webm", "direct", true, "vp9", "opus", false},
      {"hdr10.mkv", "mkv", "tonemap", false, "hevc", nullptr, true},
      {"cover.mp3", "mp3", "direct", true, nullptr, "mp3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto p = tools::probe_media(fixture(c.file));
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_EQ(p->name, c.file);
    EXPECT_EQ(p->container, c.container);
    EXPECT_EQ(p->needs, c.needs);
    EXPECT_EQ(p->direct_ok, c.direct_ok);
    EXPECT_EQ(p->hdr, c.hdr);
    EXPECT_EQ(p->vcodec, c.vcodec ? std::optional<std::string>(c.vcodec) : std::nullopt);
    EXPECT_EQ(p->acodec, c.acodec ? std::optional<std::string>(c.acodec) : std::nullopt);
    EXPECT_GT(p->size, 0u);
  }
}

TEST_F(Probe, FieldsOfAnH264File) {
  auto p = tools::probe_media(fixture("h264_aac.mp4"));
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->width, 96u);
  EXPECT_EQ(p->height, 64u);
  EXPECT_DOUBLE_EQ(p->fps, 25.0);
  EXPECT_EQ(p->sample_rate, 48000u);
  EXPECT_EQ(p->channels, 1u);
  EXPECT_EQ(p->pix_fmt, std::optional<std::string>("yuv420p"));
  EXPECT_NEAR(p->duration, 1.0, 0.1);
  ASSERT_EQ(p->audio.size(), 1u);
  EXPECT_EQ(p->audio[0].index, 1u);
  EXPECT_TRUE(p->audio[0].is_default);
  EXPECT_EQ(p->audio[0].lang, std::optional<std::string>("und"));
}

TEST_F(Probe, CoverPictureIsNotTheVideo) {
  auto p = tools::probe_media(fixture("cover.mp3"));
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->width, std::nullopt);
  EXPECT_EQ(p->pix_fmt, std::nullopt);
  EXPECT_EQ(p->fps, 0.0);
  auto j = tools::probe_to_json(*p);
  EXPECT_TRUE(j["vcodec"].is_null());
  EXPECT_TRUE(j["width"].is_null());
}

TEST_F(Probe, HdrTenBitHevc) {
  auto p = tools::probe_media(fixture("hdr10.mkv"));
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_TRUE(p->hdr);
  EXPECT_EQ(p->pix_fmt, std::optional<std::string>("yuv420p10le"));
  EXPECT_EQ(p->acodec, std::nullopt);
  EXPECT_EQ(p->sample_rate, 0u);
  EXPECT_EQ(p->channels, 0u);
  EXPECT_TRUE(p->audio.empty());
}

TEST_F(Probe, ThreeHundredChaptersWithCharacterCutTitles) {
  auto p = tools::probe_media(fixture("chapters.mkv"));
  ASSERT_TRUE(p.has_value()) << p.error();
  ASSERT_EQ(p->chapters.size(), 300u);
  std::string expect;
  for (int i = 0; i < 65; ++i) expect += "é";
  for (int i = 0; i < 55; ++i) expect += "x";
  EXPECT_EQ(p->chapters[0].title, expect);
  EXPECT_EQ(p->chapters[0].start, 0.0);
  EXPECT_EQ(p->chapters[299].title, "Chapter 300");
  EXPECT_DOUBLE_EQ(p->chapters[299].start, 897.0);
}

TEST_F(Probe, InvalidUtf8InTagsIsReplaced) {
  auto p = tools::probe_media(fixture("badtag.mkv"));
  ASSERT_TRUE(p.has_value()) << p.error();
  ASSERT_EQ(p->audio.size(), 1u);
  EXPECT_EQ(p->audio[0].title, std::optional<std::string>("bad\xEF\xBF\xBD\xEF\xBF\xBD tag"));
  EXPECT_EQ(p->audio[0].lang, std::optional<std::string>("deu"));
  EXPECT_NO_THROW((void)tools::probe_to_json(*p).dump());
}

TEST_F(Probe, BadFilesGiveFfprobesErrorText) {
  for (const char* f : {"empty.mp4", "text.mp4"}) {
    SCOPED_TRACE(f);
    auto p = tools::probe_media(fixture(f));
    ASSERT_FALSE(p.has_value());
    // ffprobe names the file in its message; the text is its standard error, untrimmed.
    EXPECT_NE(p.error().find(f), std::string::npos) << p.error();
    EXPECT_TRUE(p.error().ends_with("\n")) << p.error();
  }
  // A truncated file either still probes or fails with ffprobe's text; it never hangs.
  auto t = tools::probe_media(fixture("truncated.mp4"));
  if (!t) {
    EXPECT_FALSE(t.error().empty());
  }
}

TEST_F(Probe, CommandChecksThePathFirst) {
  EXPECT_EQ(tools::probe_file("//server/share/film.mp4").error(), "network path");
  EXPECT_EQ(tools::probe_file(fixture("missing.mp4")).error(), "file not found");
  EXPECT_EQ(tools::probe_file(g_fixtures).error(), "file not found");
  TempDir d;
  // A link to a regular file is that file; broken links, loops and links to folders are not.
  std::string link = d.file("link.mp4");
  ::symlink(fixture("h264_aac.mp4").c_str(), link.c_str());
  auto linked = tools::probe_file(link);
  ASSERT_TRUE(linked.has_value()) << linked.error();
  EXPECT_EQ((*linked)["vcodec"], "h264");
  ::symlink(d.file("gone.mp4").c_str(), d.file("dangling.mp4").c_str());
  ::symlink(d.file("b.mp4").c_str(), d.file("a.mp4").c_str());
  ::symlink(d.file("a.mp4").c_str(), d.file("b.mp4").c_str());
  ::symlink(d.path.c_str(), d.file("folder.mp4").c_str());
  for (const char* bad : {"dangling.mp4", "a.mp4", "folder.mp4"})
    EXPECT_EQ(tools::probe_file(d.file(bad)).error(), "file not found") << bad;
  auto ok = tools::probe_file(fixture("h264_aac.mp4"));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  std::string keys;
  for (auto& [k, v] : ok->items()) keys += k + ",";
  EXPECT_EQ(keys,
            "name,size,container,duration,vcodec,acodec,width,height,audio,subs,direct_ok,needs,hdr,pix_fmt,fps,"
            "sample_rate,channels,chapters,");
  std::string stream_keys;
  for (auto& [k, v] : (*ok)["audio"][0].items()) stream_keys += k + ",";
  EXPECT_EQ(stream_keys, "index,codec,lang,title,default,");
}

TEST_F(Probe, FfprobeFailuresAreNamed) {
  TempDir d;
  tools::set_tool_dir(d.path);
  testutil::write_file(d.file("ffprobe"), "#!/bin/sh\n", false);  // not executable
  auto p = tools::probe_media(fixture("h264_aac.mp4"));
  EXPECT_EQ(p.error(), "ffprobe: Permission denied (os error 13)");

  testutil::write_file(d.file("ffprobe"), "#!/bin/sh\necho '{\"streams\": [oops'\n", true);
  p = tools::probe_media(fixture("h264_aac.mp4"));
  ASSERT_FALSE(p.has_value());
  EXPECT_NE(p.error().find("parse error"), std::string::npos) << p.error();

  // The exact arguments, with the file: prefix.
  testutil::write_file(d.file("ffprobe"), "#!/bin/sh\nprintf '%s|' \"$@\" >&2; exit 1\n", true);
  p = tools::probe_media("/media/-x.mp4");
  EXPECT_EQ(p.error(),
            "-v|error|-print_format|json|-show_format|-show_streams|-show_chapters|-protocol_whitelist|"
            "file,crypto,data|--|file:/media/-x.mp4|");

  // Standard error is cut to 300 characters, not bytes.
  testutil::write_file(d.file("ffprobe"),
                       "#!/bin/sh\ni=0; while [ $i -lt 400 ]; do printf 'é' >&2; i=$((i+1)); done; exit 1\n", true);
  p = tools::probe_media(fixture("h264_aac.mp4"));
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().size(), 600u);
  tools::set_tool_dir("");
}

// ---------------------------------------------------------------------------
// The report reader on hand-written reports.

tools::MediaProbe read(const char* report) { return tools::probe_from_report(json::parse(report), "f", 1); }

TEST(ProbeReport, DecisionTable) {
  struct Case {
    const char* format;
    const char* v;
    const char* a;
    const char* transfer;
    const char* container;
    const char* needs;
    bool direct_ok;
  };
  const Case cases[] = {
      {"mov,mp4,m4a,3gp,3g2,mj2", "h264", "aac", "", "mp4", "direct", true},
      {"mov,mp4,m4a,3gp,3g2,mj2", "hevc", "aac", "", "mp4", "transcode", false},
      {"mov,mp4,m4a,3gp,3g2,mj2", "av1", "aac", "smpte2084", "mp4", "tonemap", true},
      {"mov,mp4,m4a,3gp,3g2,mj2", "hevc", "eac3", "arib-std-b67", "mp4", "tonemap", false},
      {"matroska,webm", "vp9", "opus", "", "webm", "direct", true},
      {"matroska,webm", "vp9", "aac", "", "mkv", "remux", false},
      {"matroska,webm", "h264", "aac", "", "mkv", "remux", false},
      {"matroska,webm", "vp8", "dts", "", "mkv", "remux", false},
      {"matroska,webm", "mpeg4", "opus", "", "mkv", "transcode", false},
      {"webm", "vp9", "dts", "", "webm", "remux", false},
      {"mpegts", "h264", "aac", "", "mpegts", "remux", false},
      {"avi", "mpeg4", "mp3", "", "avi", "transcode", false},
      {"ogg", nullptr, "vorbis", "", "ogg", "direct", true},
      {"flac", nullptr, "flac", "", "flac", "direct", true},
      {"wav", nullptr, "pcm_s24le", "", "wav", "remux", false},
      {"mov,mp4", "H264", "aac", "", "mp4", "transcode", false},
      {"mov,mp", "h264", "aac", "", "mov", "remux", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + (c.v ? c.v : "-") + " " + c.a);
    json r;
    r["format"]["format_name"] = c.format;
    r["streams"] = json::array();
    if (c.v) r["streams"].push_back({{"codec_type", "video"}, {"codec_name", c.v}, {"color_transfer", c.transfer}});
    r["streams"].push_back({{"codec_type", "audio"}, {"codec_name", c.a}});
    auto p = tools::probe_from_report(r, "f", 1);
    EXPECT_EQ(p.container, c.container);
    EXPECT_EQ(p.needs, c.needs);
    EXPECT_EQ(p.direct_ok, c.direct_ok);
  }
}

TEST(ProbeReport, FrameRates) {
  EXPECT_EQ(tools::parse_frame_rate(std::nullopt), std::nullopt);
  EXPECT_EQ(tools::parse_frame_rate("0/0"), std::nullopt);
  EXPECT_EQ(tools::parse_frame_rate("25"), 25.0);
  EXPECT_EQ(tools::parse_frame_rate(" 30000 / 1001 "), 30000.0 / 1001.0);
  EXPECT_EQ(tools::parse_frame_rate("25/0"), std::nullopt);
  EXPECT_EQ(tools::parse_frame_rate("-25/1"), std::nullopt);
  EXPECT_EQ(tools::parse_frame_rate("abc/1"), std::nullopt);
  auto p = read(R"({"streams":[{"codec_type":"video","avg_frame_rate":"0/0","r_frame_rate":"25/1"}]})");
  EXPECT_EQ(p.fps, 25.0);
  p = read(R"({"streams":[{"codec_type":"video","avg_frame_rate":"0/0","r_frame_rate":"0/0"}]})");
  EXPECT_EQ(p.fps, 0.0);
}

TEST(ProbeReport, MistypedMembersFallBack) {
  auto p = read(R"({"format":{"duration":"N/A","format_name":5},
    "streams":[
      {"codec_type":"video","disposition":{"attached_pic":1.0},"codec_name":"mjpeg","width":-1,"height":"64"},
      {"codec_type":"video","codec_name":"h264","width":640,"height":360},
      {"codec_type":"audio","codec_name":"aac","sample_rate":"+44100","channels":-2,"index":-1,
       "disposition":{"default":true},"tags":{"language":7,"title":"Main"}},
      {"codec_type":"audio","codec_name":"opus","sample_rate":"48000","channels":6,"index":4294967296},
      {"codec_type":"subtitle","index":5,"disposition":{"default":1}},
      {"codec_type":"data"}],
    "chapters":[{"start_time":"1.5"},{"start_time":2},{"tags":{"title":"x"}},{"start_time":"abc"},
                {"start_time":"+3","tags":{"title":"Three"}}]})");
  // attached_pic 1.0 is not the integer 1: that stream is the main video, with no picture size.
  EXPECT_EQ(p.vcodec, std::optional<std::string>("mjpeg"));
  EXPECT_EQ(p.width, std::nullopt);
  EXPECT_EQ(p.height, std::nullopt);
  EXPECT_EQ(p.duration, 0.0);
  EXPECT_EQ(p.container, "");
  EXPECT_EQ(p.sample_rate, 44100u);
  EXPECT_EQ(p.channels, 0u);
  ASSERT_EQ(p.audio.size(), 2u);
  EXPECT_EQ(p.audio[0].index, 0u);
  EXPECT_FALSE(p.audio[0].is_default);
  EXPECT_EQ(p.audio[0].lang, std::nullopt);
  EXPECT_EQ(p.audio[0].title, std::optional<std::string>("Main"));
  EXPECT_EQ(p.audio[1].index, 0u);
  ASSERT_EQ(p.subs.size(), 1u);
  EXPECT_EQ(p.subs[0].codec, "");
  EXPECT_TRUE(p.subs[0].is_default);
  ASSERT_EQ(p.chapters.size(), 2u);
  EXPECT_EQ(p.chapters[0].start, 1.5);
  EXPECT_EQ(p.chapters[0].title, "");
  EXPECT_EQ(p.chapters[1].start, 3.0);
  EXPECT_EQ(p.chapters[1].title, "Three");

  auto q = read(R"({"streams":[{"codec_type":"audio","sample_rate":"48k"}]})");
  EXPECT_EQ(q.sample_rate, 0u);
  auto none = read(R"({"streams":{"codec_type":"audio"}})");
  EXPECT_TRUE(none.audio.empty());
  EXPECT_EQ(none.needs, "remux");
}

TEST(ProbeReport, JsonAnswerExactly) {
  auto p = read(R"({"format":{"format_name":"matroska,webm","duration":"12.5"},
    "streams":[{"index":0,"codec_type":"video","codec_name":"vp9","width":1920,"height":1080,"pix_fmt":"yuv420p",
                "avg_frame_rate":"24000/1001"},
               {"index":1,"codec_type":"audio","codec_name":"opus","sample_rate":"48000","channels":2,
                "tags":{"language":"eng"},"disposition":{"default":1}},
               {"index":2,"codec_type":"subtitle","codec_name":"ass","tags":{"title":"Signs"}}],
    "chapters":[{"start_time":"0.000000","tags":{"title":"Intro"}}]})");
  EXPECT_EQ(
      tools::probe_to_json(p).dump(),
      R"({"name":"f","size":1,"container":"webm","duration":12.5,"vcodec":"vp9","acodec":"opus",)"
      R"("width":1920,"height":1080,"audio":[{"index":1,"codec":"opus","lang":"eng","title":null,"default":true}],)"
      R"("subs":[{"index":2,"codec":"ass","lang":null,"title":"Signs","default":false}],"direct_ok":true,)"
      R"("needs":"direct","hdr":false,"pix_fmt":"yuv420p","fps":23.976023976023978,"sample_rate":48000,)"
      R"("channels":2,"chapters":[{"start":0.0,"title":"Intro"}]})");
  auto inf = read(R"({"format":{"duration":"inf"}})");
  EXPECT_TRUE(tools::probe_to_json(inf)["duration"].is_null());
}

}  // namespace

namespace {

TEST(Text, LossyUtf8ReplacesMaximalSubparts) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xe2\x82", "\xEF\xBF\xBD"},  // truncated three-byte sequence: one
      {"\xf0\x9f\x98"
       "x",
       "\xEF\xBF\xBD"
       "x"},                                                     // truncated four-byte sequence: one
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate: three
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: two
      {"é😀", "é😀"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(tools::lossy_utf8(in), out);
  EXPECT_EQ(tools::first_chars("é😀x", 2), "é😀");
  EXPECT_EQ(tools::first_chars("ab", 5), "ab");
}

TEST(Text, DecimalNumbers) {
  EXPECT_EQ(tools::parse_f64("+3"), 3.0);
  EXPECT_EQ(tools::parse_f64("-0.5"), -0.5);
  EXPECT_EQ(tools::parse_f64("12.000000"), 12.0);
  EXPECT_EQ(tools::parse_f64("1e400"), HUGE_VAL);
  EXPECT_TRUE(std::isnan(*tools::parse_f64("nan")));
  EXPECT_EQ(tools::parse_f64(""), std::nullopt);
  EXPECT_EQ(tools::parse_f64(" 1"), std::nullopt);
  EXPECT_EQ(tools::parse_f64("1s"), std::nullopt);
  EXPECT_EQ(tools::parse_f64("+-1"), std::nullopt);
  EXPECT_EQ(tools::parse_f64("N/A"), std::nullopt);
}

}  // namespace
