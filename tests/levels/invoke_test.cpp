// The commands of audio levels, subtitles and downloads through the real dispatcher of the
// headless command host (ovs-invoke), as the page calls them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "test_util.h"

namespace {

using nlohmann::json;

using testutil::TempDir;

// Runs the calls (one per line) and answers the answers by input line number.
std::map<int, json> invoke(const TempDir& dir, const std::string& calls) {
  // The calls are written to a file, and the shell redirects that file into ovs-invoke's standard
  // input, so the child reads every call and then sees end of input.
  std::string in = dir / "calls.txt";
  std::ofstream(in) << calls;
  std::string cmd = std::string(OVS_BINARY_DIR) + "/ovs-invoke < '" + in + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::map<int, json> out;
  if (!p) return out;
  // The whole output is collected in 64 KiB reads until fread returns 0, and only then split into
  // lines.
  char buf[1 << 16];
  std::string all;
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) all.append(buf, n);
  ::pclose(p);
  std::size_t pos = 0;
  while (pos < all.size()) {
    std::size_t e = all.find('\n', pos);
    if (e == std::string::npos) e = all.size();
    // With exceptions off, a line that is not JSON parses to a discarded value and fails
    // is_object, so stray or blank lines are skipped. Answers without a seq are dropped, and a
    // repeated seq keeps the later answer.
    auto j = json::parse(all.substr(pos, e - pos), nullptr, false);
    if (j.is_object() && j.contains("seq")) out[j["seq"].get<int>()] = j;
    // For a last line without a newline, e is the size, so pos becomes size + 1 and the loop ends.
    pos = e + 1;
  }
  return out;
}

TEST(LevelsInvoke, CommandsAnswerThroughTheDispatcher) {
  TempDir dir;
  std::string wav = dir / "tone.wav", srt = dir / "in.srt", mkv = dir / "movie.mkv";
  std::ofstream(srt) << "1\n00:00:00,500 --> 00:00:01,500\nHello\n\n";
  ASSERT_EQ(0, std::system(("ffmpeg -nostdin -loglevel error -f lavfi -i sine=sample_rate=8000:duration=1.05 -c:a "
                            "pcm_s16le '" +
                            wav +
                            "' && ffmpeg -nostdin -loglevel error -f lavfi -t 2 -i "
                            "anullsrc=r=8000:cl=mono -i '" +
                            srt + "' -map 0 -map 1 -c:a pcm_s16le -c:s srt -t 2 '" + mkv + "'")
                               .c_str()));
  auto a =
      invoke(dir, "audio_levels {\"path\": \"" + wav +
                      "\"}\n"
                      "audio_levels {\"path\": \"" +
                      srt +
                      "\"}\n"
                      "download_cancel {\"id\": \"dl999\"}\n"
                      "extract_subtitle {\"path\": \"" +
                      mkv +
                      "\", \"index\": 1}\n"
                      "extract_subtitle {\"path\": \"" +
                      mkv +
                      "\"}\n"
                      "download_start {\"url\": \"https://cdn.example.org/a.mp4?sig=1\", \"filename\": \"a.mp4\"}\n"
                      "download_start {\"url\": \"https://cdn.example.org/live.m3u8\", \"filename\": \"a.mp4\"}\n");
  // Seven call lines give seq 1 to 7. A smaller map means some call got no answer.
  ASSERT_EQ(a.size(), 7u);
  ASSERT_TRUE(a[1].contains("ok")) << a[1].dump();
  // A 1.05 s tone at 8 kHz is 8400 samples: ten blocks of 800 and one of 400, so 11 values.
  EXPECT_EQ(a[1]["ok"].size(), 11u);
  EXPECT_EQ(a[2]["err"], "not a media file");
  EXPECT_TRUE(a[3]["ok"].is_null());  // download_cancel of an id that is not running
  ASSERT_TRUE(a[4].contains("ok")) << a[4].dump();
  EXPECT_NE(a[4]["ok"].get<std::string>().find("Hello"), std::string::npos);
  EXPECT_TRUE(a[5]["err"].get<std::string>().starts_with("invalid args `index` for command `extract_subtitle`"))
      << a[5].dump();
  // The URL with a sig query and the .m3u8 URL are both refused before any download starts, with
  // these two texts.
  EXPECT_EQ(a[6]["err"], "signed");
  EXPECT_EQ(a[7]["err"], "stream");

  // This is a separate ovs-invoke run, so its numbering starts again at seq 1. The cancel takes a
  // null body.
  auto c = invoke(dir, "audio_levels_cancel null\n");
  ASSERT_EQ(c.size(), 1u);
  EXPECT_TRUE(c[1]["ok"].is_null()) << c[1].dump();
}

}  // namespace
