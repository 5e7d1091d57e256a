// File and folder commands on real folders in a private temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "lib/files.h"
#include "lib/lib.h"
#include "lib/natural.h"
#include "test_util.h"

using testutil::TempDir;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

// Writes the given bytes, empty by default, through testutil::write_file; most tests need a file
// only for its name and kind, not its content.
void touch(const std::string& p, const std::string& bytes = "") { testutil::write_file(p, bytes); }

// Sets environment variables for one test and puts them back afterwards.
struct EnvGuard {
  // One entry per call to set, in call order, holding the value the key had just before that call,
  // or nullopt when it was unset; a key set twice gets two entries.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  void set(const std::string& k, const std::string& v) {
    // getenv's pointer may be invalidated by the setenv below, so the old value is copied into the
    // optional first.
    const char* old = std::getenv(k.c_str());
    saved.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(k.c_str(), v.c_str(), 1);
  }
  // Restoring in reverse order makes a key set twice end with its first saved value. Example:
  // HOME=/h, set("HOME","a"), set("HOME","b") saves (HOME,/h),(HOME,a); reverse restores a, then
  // /h.
  ~EnvGuard() {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      // A key that did not exist before is removed rather than left set to an empty string.
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }
};

// Builds the Invoke that run_with_args takes, with a JSON body and default headers, for the cmd_*
// wrappers.
shell::Invoke call(const char* command, shell::json args) {
  shell::Invoke inv;
  inv.command = command;
  inv.body = std::move(args);
  return inv;
}

// ---------------------------------------------------------------------------
// Extension tables

TEST(Extensions, Tables) {
  // The table sizes are pinned: adding or dropping an extension means updating these counts.
  EXPECT_EQ(lib::kMediaExtensions.size(), 65u);
  EXPECT_EQ(lib::kSubtitleExtensions.size(), 12u);
  EXPECT_TRUE(lib::is_media_path("/a/b/Film.MKV"));
  EXPECT_TRUE(lib::is_media_path("x.265"));
  EXPECT_FALSE(lib::is_media_path("/a/.mp4"));  // its only '.' is the first character
  // Only the last path component's extension counts, so a folder named like a video does not make
  // its contents one.
  EXPECT_FALSE(lib::is_media_path("/a.mp4/film"));
  // Only the final extension is read: "part" here, which is not a media extension.
  EXPECT_FALSE(lib::is_media_path("film.mp4.part"));
  EXPECT_TRUE(lib::is_subtitle_path("a.b.SRT"));
  // A bare word with no dot has no extension at all.
  EXPECT_FALSE(lib::is_subtitle_path("srt"));
  // The extension is the text after the last dot; a trailing dot gives an empty one, and invalid
  // UTF-8 gives nullopt.
  EXPECT_EQ(lib::extension_of("dir/archive.tar.gz"), std::optional<std::string_view>("gz"));
  EXPECT_EQ(lib::extension_of("name."), std::optional<std::string_view>(""));
  EXPECT_EQ(lib::extension_of("x.\xFF"), std::nullopt);
}

// ---------------------------------------------------------------------------
// list_media

TEST(ListMedia, NaturalOrderLinkedFilesNoLinkedFolders) {
  TempDir d;
  std::string root = d.file("lib");
  fs::create_directories(root + "/Season 1/extra");
  // A folder with a media extension must not appear in the result.
  fs::create_directories(root + "/folder.mp4");
  touch(root + "/Episode 10.mkv");
  touch(root + "/episode 2.mkv");
  touch(root + "/Episode 1.srt");
  touch(root + "/notes.pdf");
  touch(root + "/readme.TXT");
  touch(root + "/Season 1/s01e02.mp4");
  touch(root + "/Season 1/extra/making of.webm");
  touch(root + "/bad\xFFname.mp4");                                  // not valid UTF-8: skipped
  fs::create_directory_symlink(root, root + "/Season 1/loop");       // back to the top
  fs::create_symlink(root + "/Episode 10.mkv", root + "/link.mkv");  // a link to a file: that file
  fs::create_symlink("link.mkv", root + "/link of link.mkv");        // a relative chain of links
  fs::create_symlink(root + "/gone.mkv", root + "/dangling.mkv");    // a broken link
  fs::create_symlink(root + "/loop b.mkv", root + "/loop a.mkv");    // a loop of links
  fs::create_symlink(root + "/loop a.mkv", root + "/loop b.mkv");
  fs::create_symlink(root + "/Season 1", root + "/season link.mp4");  // a link to a folder
  // The expected list shows how the walk behaves. Paths are sorted whole, naturally and
  // case-insensitively (1, 2, 10; "readme" before "Season"). Subtitle and .TXT files are listed,
  // .pdf is not. Links to files are listed under the link's own path. Dangling links, link loops,
  // a link to a folder and the folder link inside "Season 1" are all left out.
  auto r = lib::list_media(root);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, (Strings{root + "/Episode 1.srt", root + "/episode 2.mkv", root + "/Episode 10.mkv",
                         root + "/link of link.mkv", root + "/link.mkv", root + "/readme.TXT",
                         root + "/Season 1/extra/making of.webm", root + "/Season 1/s01e02.mp4"}));
}

TEST(ListMedia, LimitsStopTheWalk) {
  TempDir d;
  for (int i = 0; i < 10; ++i) touch(d.file("f" + std::to_string(i) + ".mp4"));
  // The third argument caps the files found; with 3 the walk stops partway through ten files and
  // still succeeds rather than failing.
  auto r = lib::list_media(d.path, 2000, 3);  // ends in the middle of the folder
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), 3u);

  // A chain of folders, one file each: with 2 folders read only 2 files are found.
  std::string p = d.file("chain");
  // Each level is nested in the last, so every file lies in a different folder.
  for (int i = 0; i < 5; ++i) {
    p += "/c" + std::to_string(i);
    fs::create_directories(p);
    touch(p + "/x.mp3");
  }
  // The second argument caps folders read: chain, c0 and c1 make three, which holds two files.
  auto chain = lib::list_media(d.file("chain"), 3, 5000);
  ASSERT_TRUE(chain.has_value());
  EXPECT_EQ(chain->size(), 2u);  // the first folder read is "chain" itself, which has no file
}

TEST(ListMedia, TheFiveThousandthFileEndsTheWalk) {
  TempDir d;
  fs::create_directories(d.file("sub"));
  // With no limits given, the file cap is 5000, so three of these 5003 files are dropped.
  for (int i = 0; i < 5003; ++i) touch(d.file("sub/v" + std::to_string(i) + ".mp4"));
  auto r = lib::list_media(d.path);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), 5000u);
  // Only the order is checked, not which 5000 were kept.
  EXPECT_TRUE(std::is_sorted(r->begin(), r->end(),
                             [](const std::string& a, const std::string& b) { return lib::natural_cmp(a, b) < 0; }));
}

TEST(ListMedia, StartingFolderErrors) {
  TempDir d;
  touch(d.file("a.mp4"));
  // OS failures are reported as the system message followed by "(os error N)".
  EXPECT_EQ(lib::list_media(d.file("missing")).error(), "No such file or directory (os error 2)");
  EXPECT_EQ(lib::list_media(d.file("a.mp4")).error(), "Not a directory (os error 20)");
  ASSERT_EQ(::mkfifo(d.file("fifo").c_str(), 0600), 0);
  EXPECT_EQ(lib::list_media(d.file("fifo")).error(), "Not a directory (os error 20)");  // and it does not block
  auto inv = call("list_media", {{"path", "//server/share"}});
  // A path starting with two slashes is refused by the command wrapper before any folder is read.
  EXPECT_EQ(lib::run_with_args(lib::cmd_list_media, inv).error(), "network path");
  auto ok = call("list_media", {{"path", d.path}});
  // The command returns the list as a JSON array of strings.
  EXPECT_EQ(lib::run_with_args(lib::cmd_list_media, ok).value(), shell::json(Strings{d.file("a.mp4")}).dump());
}

// ---------------------------------------------------------------------------
// sibling_subs

TEST(SiblingSubs, SubtitlesBesideTheFile) {
  TempDir d;
  touch(d.file("Film.mkv"));
  touch(d.file("Film.en.srt"));
  touch(d.file("film.srt"));
  touch(d.file("Other.mkv"));
  touch(d.file("song.flac"));
  fs::create_directories(d.file("Subs"));
  touch(d.file("Subs/Film.srt"));
  fs::create_symlink(d.file("film.srt"), d.file("link.srt"));      // a link to a file: that file
  fs::create_symlink(d.file("Other.mkv"), d.file("Linked.mkv"));   // counts as a video
  fs::create_symlink(d.file("gone.srt"), d.file("dangling.srt"));  // a broken link
  fs::create_symlink(d.file("b.srt"), d.file("a.srt"));            // a loop of links
  fs::create_symlink(d.file("a.srt"), d.file("b.srt"));
  fs::create_symlink(d.file("Subs"), d.file("Subs.srt"));  // a link to a folder
  // Film.mkv's folder holds three subtitle files, all returned in natural order: Film.en.srt and
  // film.srt, which match the stem case-insensitively, and link.srt, a link to film.srt.
  // Subs/Film.srt in the subfolder is not read, and the link to a folder, the dangling link and
  // the link loop are skipped.
  auto r = lib::sibling_subs(d.file("Film.mkv"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->subs, (Strings{d.file("Film.en.srt"), d.file("film.srt"), d.file("link.srt")}));
  // Film.mkv itself, Other.mkv, the link Linked.mkv and song.flac make four.
  EXPECT_EQ(r->videos, 4u);  // audio files count too

  auto inv = call("sibling_subs", {{"path", d.file("Film.mkv")}});
  // The command's JSON has the keys subs and videos.
  EXPECT_EQ(lib::run_with_args(lib::cmd_sibling_subs, inv).value(), R"({"subs":[")" + d.file("Film.en.srt") + R"(",")" +
                                                                        d.file("film.srt") + R"(",")" +
                                                                        d.file("link.srt") + R"("],"videos":4})");
}

TEST(SiblingSubs, ManySubtitlesAreRankedByTheSharedStem) {
  TempDir d;
  // Film.mkv is never created: only its folder has to exist, and with no video beside it, videos
  // is 0.
  for (const char* n : {"F.srt", "zz.srt", "Film.srt", "Fil.srt", "Fi.ass"}) touch(d.file(n));
  // With five candidates and a cap of 2, the two sharing the longest stem prefix are kept:
  // Film.srt (4 characters) and Fil.srt (3), ahead of Fi.ass (2), F.srt (1) and zz.srt (0). They
  // come back in natural order.
  auto r = lib::sibling_subs(d.file("Film.mkv"), 2);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->subs, (Strings{d.file("Fil.srt"), d.file("Film.srt")}));
  EXPECT_EQ(r->videos, 0u);
}

TEST(SiblingSubs, ReadsAtMostFiftyThousandEntries) {
  TempDir d;
  for (int i = 0; i < 50010; ++i) {
    // Creates each file empty with a single open, without writing.
    int fd = ::open(d.file("v" + std::to_string(i) + ".mp4").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  auto r = lib::sibling_subs(d.file("v1.mp4"));
  ASSERT_TRUE(r.has_value()) << r.error();
  // 50010 entries are present, but the count stops at the 50000 read.
  EXPECT_EQ(r->videos, 50000u);
}

TEST(SiblingSubs, Errors) {
  // The root and an empty path have no parent folder to search.
  EXPECT_EQ(lib::sibling_subs("/").error(), "no folder");
  EXPECT_EQ(lib::sibling_subs("").error(), "no folder");
  EXPECT_EQ(lib::sibling_subs("/nonexistent-ovs/film.mkv").error(), "No such file or directory (os error 2)");
}

// ---------------------------------------------------------------------------
// read_small_file

TEST(ReadSmallFile, BytesAsJsonNumbers) {
  TempDir d;
  // Each byte becomes a JSON number from 0 to 255, so binary content, including zero bytes,
  // survives unchanged.
  touch(d.file("list.pls"), std::string("\x00\x09\x0a\x63\x64\xff", 6));
  EXPECT_EQ(lib::read_small_file(d.file("list.pls")).value(), "[0,9,10,99,100,255]");
  touch(d.file("empty.srt"));
  EXPECT_EQ(lib::read_small_file(d.file("empty.srt")).value(), "[]");
  fs::create_symlink(d.file("list.pls"), d.file("link.m3u8"));
  // A link is followed to the file it points to.
  EXPECT_EQ(lib::read_small_file(d.file("link.m3u8")).value(), "[0,9,10,99,100,255]");
}

TEST(ReadSmallFile, SizeLimitIsExact) {
  TempDir d;
  // 20971520 bytes (20 × 1024 × 1024) is still accepted: the limit is inclusive.
  std::string big(20971520, 'a');
  touch(d.file("big.srt"), big);
  auto r = lib::read_small_file(d.file("big.srt"));
  ASSERT_TRUE(r.has_value());
  // Each 'a' becomes "97" plus a comma, except the last, and brackets are added: 3n − 1 + 2 = 3n +
  // 1 characters, here 62914561.
  EXPECT_EQ(r->size(), 20971520u * 3 + 1);
  EXPECT_EQ(r->substr(0, 8), "[97,97,9");
  // One byte past the limit is refused.
  big.push_back('a');
  touch(d.file("big.srt"), big);
  EXPECT_EQ(lib::read_small_file(d.file("big.srt")).error(), "file too large");
}

TEST(ReadSmallFile, Errors) {
  TempDir d;
  EXPECT_EQ(lib::check_small_file_ext("/x/film.mp4").error(), "not a text file");
  EXPECT_EQ(lib::check_small_file_ext("/x/noext").error(), "not a text file");
  // The extension check ignores case.
  EXPECT_TRUE(lib::check_small_file_ext("/x/a.M3U").has_value());
  fs::create_directories(d.file("folder.srt"));
  // Only regular files are read: a folder named like a subtitle is treated as not found.
  EXPECT_EQ(lib::read_small_file(d.file("folder.srt")).error(), "file not found");
  ASSERT_EQ(::mkfifo(d.file("pipe.srt").c_str(), 0600), 0);
  EXPECT_EQ(lib::read_small_file(d.file("pipe.srt")).error(), "file not found");  // would block forever
  // A missing regular path gives the OS error instead.
  EXPECT_EQ(lib::read_small_file(d.file("missing.srt")).error(), "No such file or directory (os error 2)");
  auto inv = call("read_small_file", {{"path", d.file("movie.mkv")}});
  // The command checks the extension first, so a .mkv name is refused before the file is looked
  // for, even though it does not exist.
  EXPECT_EQ(lib::run_with_args(lib::cmd_read_small_file, inv).error(), "not a text file");
}

// ---------------------------------------------------------------------------
// save_bytes

TEST(SaveBytes, NameCleaning) {
  // Each pair gives the raw x-name header, percent-encoded, and the expected cleaned name. The
  // cases show these rules: '+' decodes to a space; folders are stripped, even when their
  // separators were encoded; the extension is lowercased and unlisted ones become .bin; reserved
  // device stems become "Orvellascope" while com10 does not; control characters and <>:"|?* become
  // '_'; an invalid encoded byte becomes U+FFFD; a '%' without two hex digits stays; and a header
  // with a raw byte outside visible ASCII is ignored entirely.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"My%20Clip%3F.WEBM", "My Clip_.webm"},
      {"../../evil.exe", "evil.bin"},
      {"..%5C..%5Cevil.png", "evil.png"},
      {"CON.txt", "Orvellascope.txt"},
      {std::nullopt, "Orvellascope.bin"},
      {"a+b.png", "a b.png"},
      {"name&x=1.png", "name.bin"},
      {"com%C2%B9.png", "Orvellascope.png"},
      {"lpt9.foo.txt", "Orvellascope.txt"},
      {" nul .gif", "Orvellascope.gif"},
      {"com10.png", "com10.png"},
      {"line%0Abreak.srt", "line_break.srt"},
      {"a%C2%85b.md", "a_b.md"},
      {"tab\there.md", "tab_here.md"},
      {"trailing. . .", "trailing.bin"},
      {"%FF.png", "\xEF\xBF\xBD.png"},
      {"caf\xC3\xA9.png", "Orvellascope.bin"},  // a header byte outside visible ASCII: ignored
      {"clip.weba", "clip.bin"},
      {"Song_audio.MKA", "Song_audio.mka"},
      {"data.JSON", "data.json"},
      {"%2e%2e", "Orvellascope.bin"},
      {"<>:\"|?*.png", "_______.png"},
      {"50%.png", "50%.png"},
      {"100%zz.txt", "100%zz.txt"},
  };
  // On failure the message shows the header, or "(none)" when it is absent.
  for (const auto& [header, expect] : cases)
    EXPECT_EQ(lib::clean_save_name(lib::decode_x_name(header)), expect) << header.value_or("(none)");

  std::string long_stem(200, 'x');
  // A 200-character stem is cut to 120.
  EXPECT_EQ(lib::clean_save_name(long_stem + ".png"), std::string(120, 'x') + ".png");
  std::string emoji;
  for (int i = 0; i < 200; ++i) emoji += "\xF0\x9F\x98\x80";
  std::string n = lib::clean_save_name(emoji + ".m3u8");
  // A long multibyte stem is cut on a character boundary, short enough that even the " (9999)"
  // suffix keeps the name within 255 bytes. The extension is kept.
  EXPECT_LE(lib::numbered_name(n, 9999).size(), 255u);
  EXPECT_TRUE(lib::is_valid_utf8(n));
  EXPECT_TRUE(n.ends_with(".m3u8"));
}

TEST(SaveBytes, FreeNamesAreTakenInTurn) {
  TempDir d;
  std::vector<std::uint8_t> body = {1, 2, 3};
  // The first save takes the name itself; later ones add " (2)", " (3)" and so on.
  EXPECT_EQ(lib::save_bytes_in(d.path, body, "clip.webm").value(), d.file("clip.webm"));
  EXPECT_EQ(lib::save_bytes_in(d.path, body, "clip.webm").value(), d.file("clip (2).webm"));
  EXPECT_EQ(lib::save_bytes_in(d.path, body, "clip.webm").value(), d.file("clip (3).webm"));
  EXPECT_EQ(testutil::read_file(d.file("clip (3).webm")), std::string("\x01\x02\x03"));
  // A link in the way is never written through.
  fs::create_symlink(d.file("elsewhere"), d.file("snap.png"));
  // A link occupying the name counts as taken and is not followed, so its target is never created.
  EXPECT_EQ(lib::save_bytes_in(d.path, body, "snap.png").value(), d.file("snap (2).png"));
  EXPECT_FALSE(fs::exists(d.file("elsewhere")));
}

TEST(SaveBytes, ConcurrentSavesGetDifferentNames) {
  TempDir d;
  std::vector<std::thread> ts;
  std::vector<std::string> paths(8);
  std::vector<std::uint8_t> body(1000, 7);
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] { paths[i] = lib::save_bytes_in(d.path, body, "same.png").value(); });
  for (auto& t : ts) t.join();
  // Eight threads saving the same name at once get eight different files: taking a name and
  // creating the file cannot be split between two saves.
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), 8u);
}

TEST(SaveBytes, Failures) {
  TempDir d;
  std::vector<std::uint8_t> body = {1};
  // A folder that does not exist: the first three failures are remembered, the fourth ends it.
  EXPECT_EQ(lib::save_bytes_in(d.file("missing"), body, "a.png").error(), "No such file or directory (os error 2)");
  // More than 2000000000 bytes (address space only; never touched).
  std::size_t huge = 2000000001;
  // 2000000001 bytes of address space with no access and no reservation, so only the length is
  // ever available. The call must refuse on size alone, since reading even one byte would fault.
  void* p = ::mmap(nullptr, huge, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  EXPECT_EQ(lib::save_bytes_in(d.path, std::span(static_cast<const std::uint8_t*>(p), huge), "a.png").error(),
            "too large");
  ::munmap(p, huge);
  // Neither failure leaves a file behind.
  EXPECT_TRUE(fs::is_empty(d.path));
  auto json_call = call("save_bytes", shell::json::object());
  // save_bytes needs a raw byte body; a JSON body is refused.
  EXPECT_EQ(lib::run_with_args(lib::cmd_save_bytes, json_call).error(), "expected raw bytes");
}

// A body read in pieces (the page's stream) reaches the file as it is read: never held
// whole. Too large a body or a failed read leaves no file.
TEST(SaveBytes, StreamedBodiesAreWrittenAsTheyAreRead) {
  TempDir d;
  constexpr std::size_t kPiece = 1 << 20;
  // The total size of every file in the folder: the bytes already written out at the moment of a
  // read.
  auto on_disk = [&]() -> std::uintmax_t {
    std::uintmax_t size = 0;
    for (const auto& e : fs::directory_iterator(d.path)) size += e.file_size();
    return size;
  };
  struct Case {
    const char* name;
    int pieces;
    std::uint64_t max;
    int fail_at;        // 0: never
    const char* error;  // nullptr: saved
  };
  for (const Case& c :
       {Case{"whole", 5, lib::kSaveMaxBytes, 0, nullptr}, Case{"too large", 5, 3 * kPiece, 0, "too large"},
        Case{"read fails", 5, lib::kSaveMaxBytes, 3, "connection lost"}}) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    std::vector<std::uintmax_t> seen;
    // The reader logs the bytes on disk, then fails on call fail_at, reports end of data (0) after
    // pieces calls, and otherwise fills one piece with 'a' + call number. Pieces 1 to 5 are
    // therefore 'b' to 'f'.
    lib::RawRead read = [&](std::uint8_t* into, std::size_t size) -> lib::Result<std::size_t> {
      seen.push_back(on_disk());
      if (++calls == c.fail_at) return std::unexpected(std::string("connection lost"));
      if (calls > c.pieces) return 0;
      // Each read offers room for at least a whole piece.
      EXPECT_GE(size, kPiece);
      std::memset(into, 'a' + calls, kPiece);
      return kPiece;
    };
    // With a 3-piece maximum, a 5-piece body is refused; the failing case fails on its third read.
    // Both must remove the partial file.
    auto r = lib::save_stream_in(d.path, read, "rec.webm", c.max);
    if (c.error) {
      EXPECT_EQ(r.error(), c.error);
      EXPECT_TRUE(fs::is_empty(d.path));
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    // Before each read, every piece read so far was already in the file.
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i * kPiece) << i;
    std::string text = testutil::read_file(*r);
    ASSERT_EQ(text.size(), 5 * kPiece);
    EXPECT_EQ(text[0], 'b');
    EXPECT_EQ(text.back(), 'f');
    // Removing the file keeps the folder empty, so the next case's on_disk totals and is_empty
    // checks start from zero.
    fs::remove(*r);
  }
}

TEST(SaveBytes, CommandWritesIntoTheDefaultFolder) {
  TempDir d;
  EnvGuard env;
  // HOME and XDG_CONFIG_HOME point into the temporary folder, so the default save folder resolves
  // inside it.
  env.set("HOME", d.path);
  env.set("XDG_CONFIG_HOME", d.file("cfg"));
  shell::Invoke inv;
  inv.command = "save_bytes";
  inv.body = std::vector<std::uint8_t>{'h', 'i'};
  inv.headers = {{"x-name", "My%20Clip%3F.WEBM"}};
  auto r = lib::run_with_args(lib::cmd_save_bytes, inv);
  ASSERT_TRUE(r.has_value()) << r.error();
  // The x-name header is decoded and cleaned as in NameCleaning, and the result is the JSON string
  // of the saved path.
  std::string expect = d.file("Downloads/Orvellascope/My Clip_.webm");
  EXPECT_EQ(*r, shell::json(expect).dump());
  EXPECT_EQ(testutil::read_file(expect), "hi");
}

// ---------------------------------------------------------------------------
// default_save_dir

TEST(DefaultSaveDir, XdgDownloadFolder) {
  TempDir d;
  EnvGuard env;
  env.set("HOME", d.path);
  env.set("XDG_CONFIG_HOME", d.file("cfg"));
  shell::App app;
  // With no user-dirs.dirs, the folder is Downloads/Orvellascope under HOME.
  EXPECT_EQ(lib::default_save_dir(app).value(), d.file("Downloads/Orvellascope"));
  fs::create_directories(d.file("cfg"));
  touch(d.file("cfg/user-dirs.dirs"),
        "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desk\"\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
  // XDG_DOWNLOAD_DIR is read from $XDG_CONFIG_HOME/user-dirs.dirs, ignoring comments and other
  // keys, and $HOME is expanded.
  EXPECT_EQ(lib::default_save_dir(app).value(), d.file("Fetched/Orvellascope"));
  // The folder is created, not just named.
  EXPECT_TRUE(fs::is_directory(d.file("Fetched/Orvellascope")));
  touch(d.file("cfg/user-dirs.dirs"), "XDG_DOWNLOAD_DIR=\"" + d.file("abs") + "\"\n");
  touch(d.file("abs"));  // a file where the folder should be
  // A file where the download folder should be gives ENOTDIR.
  EXPECT_EQ(lib::default_save_dir(app).error(), "Not a directory (os error 20)");
  touch(d.file("cfg/user-dirs.dirs"), "XDG_DOWNLOAD_DIR=\"" + d.file("abs2") + "\"\n");
  fs::create_directories(d.file("abs2"));
  touch(d.file("abs2/Orvellascope"));
  // A file named Orvellascope inside the download folder gives EEXIST.
  EXPECT_EQ(lib::default_save_dir(app).error(), "File exists (os error 17)");
}

// ---------------------------------------------------------------------------
// reveal, with stand-ins for gdbus and xdg-open that record their arguments

class Reveal : public ::testing::Test {
 protected:
  TempDir d;
  EnvGuard env;
  void SetUp() override {
    fs::create_directories(d.file("bin"));
    env.set("PATH", d.file("bin") + ":/usr/bin:/bin");
    env.set("HOME", d.path);
    env.set("XDG_CONFIG_HOME", d.file("cfg"));
    fake("xdg-open", 0);
  }
  // Reveal starts child processes; every test expects all of them to have ended by teardown.
  void TearDown() override { EXPECT_TRUE(testutil::wait_no_children(10).empty()); }
  void fake(const std::string& name, int code) {
    testutil::write_file(d.file("bin/" + name),
                         "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + d.file(name + ".args") +
                             ".tmp\"\nmv \"" + d.file(name + ".args") + ".tmp\" \"" + d.file(name + ".args") +
                             "\"\nexit " + std::to_string(code) + "\n",
                         true);
  }
  std::string args_of(const std::string& name) {
    std::string f = d.file(name + ".args");
    for (int i = 0; i < 1000 && !fs::exists(f); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return testutil::read_file(f);
  }
};

TEST_F(Reveal, FileIsShownSelectedThroughTheFileManager) {
  fake("gdbus", 0);
  touch(d.file("a b's.mp4"));
  shell::App app;
  ASSERT_TRUE(lib::reveal(app, d.file("a b's.mp4")).has_value());
  // The file URI percent-encodes the space as %20 and the apostrophe as %27.
  std::string uri = "file://" + d.path + "/a%20b%27s.mp4";
  // The last argument is empty, which prints as the final blank line.
  EXPECT_EQ(args_of("gdbus"),
            "call\n--session\n--timeout\n5\n--dest\norg.freedesktop.FileManager1\n--object-path\n"
            "/org/freedesktop/FileManager1\n--method\norg.freedesktop.FileManager1.ShowItems\n['" +
                uri + "']\n\n");
  // Gives a fallback xdg-open time to start before checking that none ran, since gdbus succeeded.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(d.file("xdg-open.args")));
}

TEST_F(Reveal, WithoutAFileManagerTheFolderIsOpened) {
  // gdbus exiting with 1 counts as no file manager, so the file's folder is opened instead.
  fake("gdbus", 1);
  touch(d.file("clip.webm"));
  shell::App app;
  ASSERT_TRUE(lib::reveal(app, d.file("clip.webm")).has_value());
  EXPECT_EQ(args_of("xdg-open"), d.path + "\n");
}

TEST_F(Reveal, FolderEmptyPathAndMissingPath) {
  shell::App app;
  // A folder is opened itself, not its parent.
  ASSERT_TRUE(lib::reveal(app, d.path).has_value());
  EXPECT_EQ(args_of("xdg-open"), d.path + "\n");
  // Removed so the next args_of waits for a fresh call instead of reading this one.
  fs::remove(d.file("xdg-open.args"));
  auto inv = call("reveal", {{"path", ""}});
  // An empty path opens the default save folder, creating it if needed, and the command returns
  // JSON null.
  EXPECT_EQ(lib::run_with_args(lib::cmd_reveal, inv).value(), "null");
  EXPECT_EQ(args_of("xdg-open"), d.file("Downloads/Orvellascope") + "\n");
  EXPECT_TRUE(fs::is_directory(d.file("Downloads/Orvellascope")));
  // A path that does not exist is refused, and no program is run.
  EXPECT_EQ(lib::reveal(app, d.file("missing.mp4")).error(), "not found");
}

}  // namespace

TEST(SaveStream, PiecesAppendAndWhatWasWrittenStays) {
  TempDir d;
  std::vector<std::uint8_t> a = {1, 2}, b = {3}, c = {4, 5, 6};
  // The first piece is written when the file opens, and the name is cleaned, so ':' becomes '_'.
  auto opened = lib::save_stream_open(d.path, a, "Rec: one.mkv");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->path, d.file("Rec_ one.mkv"));
  // The stream is addressed only by this 32-character id.
  EXPECT_EQ(opened->id.size(), 32u);
  // Append returns the total bytes written so far: 2 + 1 = 3.
  EXPECT_EQ(lib::save_stream_append(opened->id, b).value(), 3u);
  // Written at once: a crash now would keep the first pieces.
  EXPECT_EQ(testutil::read_file(opened->path), std::string("\x01\x02\x03"));
  EXPECT_EQ(lib::save_stream_append(opened->id, c).value(), 6u);
  EXPECT_EQ(lib::save_stream_end(opened->id).value(), opened->path);
  EXPECT_EQ(testutil::read_file(opened->path), std::string("\x01\x02\x03\x04\x05\x06"));
  // Closed: the id is gone; unknown ids are refused.
  EXPECT_EQ(lib::save_stream_append(opened->id, b).error(), "no such recording");
  EXPECT_EQ(lib::save_stream_end("0123").error(), "no such recording");
  // The same name again gets the next free name; an empty recording is not kept.
  auto second = lib::save_stream_open(d.path, {}, "Rec: one.mkv");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->path, d.file("Rec_ one (2).mkv"));
  // A recording that ended with zero bytes is an error, and its file is removed.
  EXPECT_EQ(lib::save_stream_end(second->id).error(), "empty recording");
  EXPECT_FALSE(fs::exists(second->path));
}

TEST(SaveStream, AtMostEightOpenAtOnce) {
  TempDir d;
  std::vector<std::string> ids;
  std::vector<std::uint8_t> x = {9};
  // Fills every open slot; each recording gets a free name of its own in the same folder.
  for (std::size_t i = 0; i < lib::kSaveStreamsMax; ++i)
    ids.push_back(lib::save_stream_open(d.path, x, "r.webm").value().id);
  // One more than kSaveStreamsMax is refused until some are ended.
  EXPECT_EQ(lib::save_stream_open(d.path, x, "r.webm").error(), "too many open recordings");
  for (const auto& id : ids) EXPECT_TRUE(lib::save_stream_end(id));
  // Ending streams frees their slots for new recordings.
  auto again = lib::save_stream_open(d.path, x, "r.webm");
  ASSERT_TRUE(again);
  EXPECT_TRUE(lib::save_stream_end(again->id));
}
