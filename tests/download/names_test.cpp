// The checks a plain download makes before anything goes on the network: the URL
// verdicts, the file-name cleaning and the free-name reservation.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "download/download.h"
#include "test_util.h"
#include "ytdl/ytdl.h"

namespace {

using testutil::TempDir;

bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Turns the result into one string, "ok" on success or the error text, so each case in the table
// is a single string comparison.
std::string verdict(const std::string& url) {
  auto r = download::classify_url(url);
  return r ? "ok" : r.error();
}

TEST(DownloadUrl, Verdicts) {
  struct Case {
    const char* url;
    const char* expected;
  } cases[] = {
      {"https://files.example.org/clip.mp4", "ok"},
      {"  http://files.example.org/clip.mp4?x=1  ", "ok"},
      {"HTTP://FILES.EXAMPLE.ORG/Clip.MP4", "ok"},
      {"not a url", "invalid url"},
      {"", "invalid url"},
      {"ftp://files.example.org/clip.mp4", "invalid url"},
      {"file:///etc/passwd", "invalid url"},
      {"https://user@files.example.org/clip.mp4", "signed"},
      {"https://user:pw@files.example.org/clip.mp4", "signed"},
      {"https://:pw@files.example.org/clip.mp4", "signed"},
      {"https://www.youtube.com/watch?v=abc", "platform:www.youtube.com"},
      {"https://YouTube.com./clip.mp4", "platform:youtube.com"},
      {"https://cdn.example.org/live/index.m3u8", "stream"},
      {"https://cdn.example.org/live/INDEX.M3U8", "stream"},
      {"https://cdn.example.org/a.mpd/seg1.mp4", "stream"},
      {"https://cdn.example.org/Manifest.ISM", "stream"},
      {"https://cdn.example.org/x.f4m", "stream"},
      {"https://cdn.example.org/a.mpdx/seg1.mp4", "ok"},
      {"https://cdn.example.org/clip.mp4?X-Amz-Signature=abc", "signed"},
      {"https://cdn.example.org/clip.mp4?a=1&TOKEN=2", "signed"},
      {"https://cdn.example.org/clip.mp4?x%2Damz%2Dcredential=1", "signed"},
      {"https://cdn.example.org/clip.mp4?access_token", "signed"},
      {"https://cdn.example.org/clip.mp4?tokens=1&signed=2", "ok"},
      {"https://cdn.example.org/clip.mp4?v=token", "ok"},
  };
  // Streaming the URL into the failure message names the failing row, since every case runs in one
  // loop.
  for (const auto& c : cases) EXPECT_EQ(verdict(c.url), c.expected) << c.url;
}

// Errors get an "error: " prefix so they can never be mistaken for a cleaned name in the
// comparisons below.
std::string cleaned(const std::string& name) {
  auto r = download::clean_file_name(name);
  return r ? r->name() : "error: " + r.error();
}

TEST(DownloadName, Cleaning) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"  ..My:Clip?.MP4  ", "My_Clip_.MP4"},
      {"clip", "clip.mp4"},
      {"", "download.mp4"},
      {"   ", "download.mp4"},
      {"...", "download.mp4"},
      {"con.mp4", "download.mp4"},
      {"CON.mp4", "download.mp4"},
      {"con.backup.mp4", "download.mp4"},
      {"console.mp4", "console.mp4"},
      {"LPT1.srt", "download.srt"},
      {"com\u00B9.mkv", "download.mkv"},
      {"com0.mkv", "com0.mkv"},
      {"conin$.mp3", "download.mp3"},
      {"video.webm", "video.webm"},
      {"subs.vtt", "subs.vtt"},
      {"a/b\\c*d\"e<f>g|h.mp4", "a_b_c_d_e_f_g_h.mp4"},
      {"tab\there\x7f.mp4", "tab_here_.mp4"},
      {"c1\u0085ctl.mp4", "c1_ctl.mp4"},
      {"name ..mp4", "name.mp4"},
      {".hidden", "hidden.mp4"},
      {"clip.mp4. . ", "clip.mp4"},
      {"\u3000全角.mkv\u3000", "全角.mkv"},
      {"song.FLAC", "song.FLAC"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleaned(c.in), c.out) << c.in;
}

TEST(DownloadName, NotMedia) {
  for (std::string n : {"notes.docx", "page.html", "archive.tar.verylongext", "x.json", "a.b-c"})
    EXPECT_EQ(cleaned(n), "error: not-media") << n;
}

// The examples show the limits: 300 "a" plus ".mkv" keeps 196 + 4 = 200 characters, while a
// 250-character name with no extension keeps 200 characters and then gets ".mp4".
TEST(DownloadName, LongStemsAreCut) {
  // 300 characters with ".mkv": 196 characters of stem.
  std::string n = cleaned(std::string(300, 'a') + ".mkv");
  EXPECT_EQ(n, std::string(196, 'a') + ".mkv");
  // A cut that ends in dots or blanks loses them.
  EXPECT_EQ(cleaned(std::string(195, 'b') + " ...." + std::string(50, 'c') + ".mkv"), std::string(195, 'b') + ".mkv");
  // No extension: 200 characters, then ".mp4".
  EXPECT_EQ(cleaned(std::string(250, 'd')), std::string(200, 'd') + ".mp4");
}

// Each "字" takes 3 bytes. The limit is name + 7 (" (9999)") + 5 (".part") ≤ 255, so the name fits
// in 243 bytes and the stem in 239. On a 3-byte boundary that leaves at most 237 bytes.
TEST(DownloadName, MultiByteNamesFitTheFileSystem) {
  // 200 CJK characters are 600 bytes: the name is cut so that the name with " (9999)" and
  // ".part" still fits into 255 bytes, on a character boundary.
  std::string stem;
  for (int i = 0; i < 200; ++i) stem += "字";
  auto r = download::clean_file_name(stem + ".mp4");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->ext, ".mp4");
  EXPECT_LE(r->name().size() + std::string(" (9999)").size() + std::string(".part").size(), 255u);
  // A stem length that divides by 3 shows that no UTF-8 character was split by the cut.
  EXPECT_EQ(r->stem.size() % 3, 0u);
  EXPECT_GT(r->stem.size(), 200u);  // no more is cut than needed
  std::string four_byte;
  for (int i = 0; i < 100; ++i) four_byte += "\U0001F3AC";
  auto e = download::clean_file_name(four_byte + ".mkv");
  ASSERT_TRUE(e);
  EXPECT_LE(e->name().size() + 12, 255u);
  EXPECT_EQ(e->stem.size() % 4, 0u);
}

// Suffixes (1) to (4) are each taken a different way: a regular file, a directory, a leftover
// ".part" and a dangling link. All of them must be skipped, so the reservation lands on "a (5)".
TEST(DownloadName, ReservationSkipsTakenNames) {
  TempDir dir;
  std::ofstream(dir / "a.mp4") << "x";
  std::ofstream(dir / "a (1).mp4") << "x";
  ::mkdir((dir / "a (2).mp4").c_str(), 0755);                            // a folder takes the name too
  std::ofstream(dir / "a (3).mp4.part") << "";                           // another download's reservation
  ASSERT_EQ(0, ::symlink("/nonexistent", (dir / "a (4).mp4").c_str()));  // a dangling link
  download::FileName n{"a", ".mp4"};
  auto r = download::reserve_name(dir.path, n);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, dir / "a (5).mp4");
  // A reservation creates only the ".part" file; the final name is left free until later.
  EXPECT_TRUE(exists(dir / "a (5).mp4.part"));
  EXPECT_FALSE(exists(dir / "a (5).mp4"));
  // The reservation itself makes the next one move on.
  auto again = download::reserve_name(dir.path, n);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, dir / "a (6).mp4");
}

TEST(DownloadName, TemporaryName) {
  EXPECT_EQ(download::part_path("/d/clip.mp4"), "/d/clip.mp4.part");
  // ".part" is appended to the whole path, so a name with no extension just gains ".part".
  EXPECT_EQ(download::part_path("/d/clip"), "/d/clip.part");
}

// The expectations show the host lowercased, with the port, path, query and fragment dropped. An
// IPv6 host keeps its brackets, and input that does not parse gives an empty string.
TEST(DownloadZone, OriginText) {
  EXPECT_EQ(ytdl::zone_origin("https://Files.Example.org:8443/a/b.mp4?sig=1#x"), "https://files.example.org/");
  EXPECT_EQ(ytdl::zone_origin("http://[2001:db8::1]/v.mp4"), "http://[2001:db8::1]/");
  EXPECT_EQ(ytdl::zone_origin("not a url"), "");
}

}  // namespace
