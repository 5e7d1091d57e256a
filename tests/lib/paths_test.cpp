/*
 * Table tests for the path, launch-argument, UTF-8, title and external-URL helpers in lib. Each
 * test feeds a helper edge-case input and compares the result with the expected value. The launch
 * test builds a real folder with files so that existence and folder checks run against the file
 * system, and it removes the folder at the end.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lib/lib.h"

namespace fs = std::filesystem;

TEST(CheckPath, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"\\", true},
      {"C:\\media\\a.mp4", true},
      {"C:/media/a.mp4", true},
      {"a.mp4", true},
      {"\\media\\a.mp4", true},
      {"/home/u/a.mp4", true},
      {"\\\\?\\C:\\a.mp4", true},
      {"//?/c:/a.mp4", true},
      {"\\\\server\\share\\a.mp4", false},
      {"//server/share/a.mp4", false},
      {"\\\\.\\pipe\\x", false},
      {"\\\\?\\UNC\\server\\share", false},
      {"\\\\?\\", false},
      {"\\\\?\\1:", false},
      {"\\?"
       "?\\C:\\a",
       false},
      {"/?"
       "?/C:/a",
       false},
      {"\\?"
       "?",
       true},
  };
  for (const auto& [path, ok] : cases) {
    auto r = lib::check_path(path);
    EXPECT_EQ(r.has_value(), ok) << path;
    if (!r) {
      // Every refusal carries the same message, whatever form the network path took.
      EXPECT_EQ(r.error(), "network path");
    }
  }
}

TEST(LaunchArgs, FirstAndSecondLaunchRules) {
  // The process id in the folder name keeps parallel test runs out of each other's files.
  fs::path dir = fs::temp_directory_path() / ("ovs-launch-" + std::to_string(::getpid()));
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "a.mp4") << "x";
  std::ofstream(dir / "-dash.mp4") << "x";
  const std::string a = (dir / "a.mp4").string();

  // First launch: options, folders, missing files and invalid UTF-8 are left out.
  std::vector<std::string> argv = {"/usr/bin/orvellascope",
                                   "--flag",
                                   a,
                                   (dir / "sub").string(),
                                   (dir / "none.mp4").string(),
                                   std::string("\xff\xfe.mp4"),
                                   "",
                                   "//srv/share/x.mp4"};
  // The program path, the empty argument and the share path also yield nothing.
  EXPECT_EQ(lib::launch_file_args(argv), std::vector<std::string>{a});

  // Second launch: relative names join the second launch's folder; an empty argument names
  // that folder and is dropped; "-dash.mp4" is an option.
  std::vector<std::string> argv2 = {"orvellascope", "a.mp4", "", "-dash.mp4", "sub", a};
  // Worked through: "a.mp4" joins dir and gives a, "" and "-dash.mp4" are dropped, "sub" is a
  // folder, and the absolute a is kept, so a appears twice because duplicates are not merged.
  EXPECT_EQ(lib::second_launch_files(argv2, dir.string()), (std::vector<std::string>{a, a}));
  // A network working folder makes every relative argument a network path.
  EXPECT_TRUE(lib::second_launch_files({"x", "a.mp4"}, "//srv/share").empty());
  fs::remove_all(dir);
}

TEST(Utf8, Validity) {
  EXPECT_TRUE(lib::is_valid_utf8("plain ascii"));
  EXPECT_TRUE(lib::is_valid_utf8("\xed\x95\x9c\xea\xb8\x80 \xf0\x9f\x8e\xac"));
  EXPECT_FALSE(lib::is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(lib::is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(lib::is_valid_utf8("abc\xe2\x82"));       // truncated
  EXPECT_FALSE(lib::is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
}

TEST(Title, Cleaning) {
  // Titles are cut to 200 characters, and a title of only control characters and whitespace falls
  // back to the default name, yet inner and edge spaces are kept as given.
  EXPECT_EQ(lib::clean_title(std::string(300, 'x')), std::string(200, 'x'));
  EXPECT_EQ(lib::clean_title("\x01\x02  \t"), "Orvellascope");
  EXPECT_EQ(lib::clean_title("\xe3\x80\x80"), "Orvellascope");  // ideographic space only
  EXPECT_EQ(lib::clean_title("line\none"), "lineone");
  EXPECT_EQ(lib::clean_title("  spaced  "), "  spaced  ");
  EXPECT_EQ(lib::clean_title("a\xc2\x85"
                             "b"),
            "ab");  // U+0085 is a control character
  // 200 characters, not bytes.
  std::string korean;
  for (int i = 0; i < 250; ++i) korean += "\xed\x95\x9c";
  // 250 three-byte characters cut to 200 characters leave 600 bytes.
  EXPECT_EQ(lib::clean_title(korean).size(), 600u);
}

TEST(Title, IllFormedBytesBecomeOneReplacementEach) {
  const std::string r = "\xef\xbf\xbd";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\xff"
       "b",
       "a" + r + "b"},
      {"\xe2\x82", r + r},                  // truncated
      {"\xc0\x80x", r + r + "x"},           // overlong NUL is no control character to drop
      {"\xc1\x81", r + r},                  // overlong 'A'
      {"\xed\xa0\x80", r + r + r},          // surrogate: never written out as such
      {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(lib::clean_title(c.in), c.out) << c.in;
  // Each replacement counts as one of the 200 characters.
  EXPECT_EQ(lib::clean_title(std::string(250, '\x80')).size(), 200u * 3);
}

TEST(ExternalUrl, Rules) {
  EXPECT_EQ(lib::external_url("https://exa mple.com/").error(), "invalid url");
  EXPECT_EQ(lib::external_url("https://example.com/a b").value(), "https://example.com/a%20b");
  EXPECT_EQ(lib::external_url("not a url").error(), "invalid url");
  EXPECT_EQ(lib::external_url("http://example.com/").error(), "https only");
  EXPECT_EQ(lib::external_url("file:///etc/passwd").error(), "https only");
  // Scheme and host are lowercased and an empty path becomes '/'; a space in the path is
  // percent-encoded, but a space in the host makes the URL invalid.
  EXPECT_EQ(lib::external_url("HTTPS://Example.COM").value(), "https://example.com/");
  // A mailto link passes only for the address given as the second argument, compared without case,
  // and it is returned unchanged; any other address is refused like a non-https scheme.
  EXPECT_EQ(lib::external_url("mailto:Support@Quintora.app?subject=Hi", "support@quintora.app").value(),
            "mailto:Support@Quintora.app?subject=Hi");
  EXPECT_EQ(lib::external_url("mailto:someone@else.com", "support@quintora.app").error(), "https only");
}
