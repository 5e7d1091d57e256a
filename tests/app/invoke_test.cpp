// Argument refusals that hold for every command, through the real command table of the
// headless host (ovs-invoke), and the table it prints for the page's contract.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "test_util.h"

namespace {

using nlohmann::json;
using testutil::TempDir;

std::string run(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string all;
  if (!p) return all;
  char buf[1 << 16];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) all.append(buf, n);
  ::pclose(p);
  return all;
}

const std::string kHost = std::string(OVS_BINARY_DIR) + "/ovs-invoke";

// Runs the calls (one per line) and answers the answers by input line number; `env` goes
// before the host on its command line ("NAME='value' ").
std::map<int, json> invoke(const TempDir& dir, const std::string& calls, const std::string& env = "") {
  std::string in = dir / "calls.txt";
  std::ofstream(in, std::ios::binary | std::ios::trunc) << calls;
  std::string all = run(env + kHost + " < '" + in + "'");
  std::map<int, json> out;
  std::size_t pos = 0;
  while (pos < all.size()) {
    std::size_t e = all.find('\n', pos);
    if (e == std::string::npos) e = all.size();
    auto j = json::parse(all.substr(pos, e - pos), nullptr, false);
    if (j.is_object() && j.contains("seq")) out[j["seq"].get<int>()] = j;
    pos = e + 1;
  }
  return out;
}

TEST(AppInvoke, NulInAPathNameOrUrlIsRefusedByEveryCommand) {
  TempDir dir;
  // Each of these once ran on the text before the NUL (/etc/shadow read as a subtitle,
  // /etc/passwd served as media, ffmpeg run on any file).
  const std::string nul = "\\u0000";
  struct Case {
    std::string command;
    json args;  // the NUL is written into the JSON text at "@"
    std::string key;
  } cases[] = {
      {"read_small_file", {{"path", "/etc/shadow@.srt"}}, "path"},
      {"media_url", {{"path", "/etc/passwd@.mp4"}, {"mode", "direct"}, {"start", 0}}, "path"},
      {"media_url", {{"path", "/tmp/a.mp4"}, {"mode", "direct@"}, {"start", 0}}, "mode"},
      {"url_stream", {{"url", "http://127.0.0.1/@a.mp4"}, {"mode", "remux"}, {"start", 0}}, "url"},
      {"extract_subtitle", {{"path", "/etc/passwd@.mkv"}, {"index", 0}}, "path"},
      {"audio_levels", {{"path", "/etc/passwd@.mp3"}}, "path"},
      {"probe", {{"path", "/etc/passwd@.mp4"}}, "path"},
      {"list_media", {{"path", "/etc@/x"}}, "path"},
      {"sibling_subs", {{"path", "/etc/passwd@.mp4"}}, "path"},
      {"reveal", {{"path", "/etc/passwd@"}}, "path"},
      {"open_external", {{"url", "https://example.org/@"}}, "url"},
      {"download_start", {{"url", "https://example.org/a.mp4"}, {"filename", "a@.mp4"}}, "filename"},
      {"download_cancel", {{"id", "dl1@"}}, "id"},
      {"ytdl_cancel", {{"id", "yt1@"}}, "id"},
  };
  std::string calls;
  for (const auto& c : cases) {
    std::string text = c.args.dump();
    text.replace(text.find('@'), 1, nul);
    calls += c.command + " " + text + "\n";
  }
  auto answers = invoke(dir, calls);
  int line = 0;
  for (const auto& c : cases) {
    ++line;
    ASSERT_TRUE(answers.count(line)) << c.command;
    const json& a = answers[line];
    ASSERT_TRUE(a.contains("err")) << a.dump();
    const std::string err = a["err"].get<std::string>();
    EXPECT_EQ(err.rfind("invalid args `" + c.key + "` for command `" + c.command + "`: invalid value: string ", 0), 0u)
        << err;
    EXPECT_TRUE(err.ends_with("expected a string without NUL characters")) << err;
  }
}

TEST(AppInvoke, DeeplyNestedArgumentsAreRefusedAndTheHostLivesOn) {
  TempDir dir;
  std::string deep_object;
  for (int i = 0; i < 30000; ++i) deep_object += "{\"k\":";
  deep_object += "1" + std::string(30000, '}');
  const std::string deep_array = std::string(100000, '[') + std::string(100000, ']');
  std::ofstream(dir / "body.bin") << "x";
  const std::string calls = "probe " + deep_array + "\n" +                                      // 200 KB
                            "media_url {\"path\":" + deep_object + ",\"mode\":\"direct\"}\n" +  // 180 KB
                            "save_bytes @" + (dir / "body.bin") + " " + deep_array + "\n" +     // in the headers
                            "probe {\"path\": \"" + (dir / "none.mp4") + "\"}\n";
  auto a = invoke(dir, calls);
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[1]["err"], "invalid args for command `probe`: nested deeper than 64 levels");
  EXPECT_EQ(a[2]["err"], "invalid args for command `media_url`: nested deeper than 64 levels");
  EXPECT_EQ(a[3]["err"], "invalid args for command `save_bytes`: nested deeper than 64 levels");
  EXPECT_EQ(a[4]["err"], "file not found");
}

TEST(AppInvoke, TheCommandTableDescribesEveryCommand) {
  const json table = json::parse(run(kHost + " --commands"));
  ASSERT_TRUE(table.is_array());
  std::set<std::string> names;
  for (const auto& c : table) {
    EXPECT_TRUE(names.insert(c["name"].get<std::string>()).second) << "twice: " << c["name"];
    EXPECT_TRUE(c["mode"] == "sync" || c["mode"] == "async") << c.dump();
    for (const auto& a : c["args"]) {
      static const std::set<std::string> types = {"string", "boolean", "u32", "u64", "f64", "string[]", "json"};
      EXPECT_TRUE(types.count(a["type"].get<std::string>())) << c.dump();
    }
  }
  // A row as the page calls it.
  auto media = std::find_if(table.begin(), table.end(), [](const json& c) { return c["name"] == "media_url"; });
  ASSERT_NE(media, table.end());
  EXPECT_EQ((*media)["mode"], "async");
  EXPECT_EQ((*media)["args"], json::parse(R"([
    {"key":"path","type":"string","optional":false},{"key":"mode","type":"string","optional":false},
    {"key":"start","type":"f64","optional":false},{"key":"audio","type":"u32","optional":true},
    {"key":"maxH","type":"u32","optional":true},{"key":"fps","type":"u32","optional":true},
    {"key":"boost","type":"boolean","optional":true}])"));
}

}  // namespace

namespace {

// The AI engines' commands through the real table: status on a fresh machine (this
// platform's table pins no engine build, so nothing is installed or offered), the checks
// that come before any work, and the task reader.
TEST(AppInvoke, AiEngineCommandsOnAFreshMachine) {
  TempDir dir;
  const std::string env = "XDG_DATA_HOME='" + dir.path + "' ";
  // The host runs its calls at once and one language-model job runs at a time: the two jobs
  // that pass their argument checks (the empty task list, the translation) go in runs of their
  // own, or the later one finds the earlier one holding the engine and answers "busy".
  auto a = invoke(dir,
                  "asr_status {}\n"
                  "llm_status {}\n"
                  "asr_run {\"path\": \"/tmp/notes.txt\", \"model\": \"small\", \"lang\": \"auto\"}\n"
                  "llm_ask {\"tasks\": [[\"s\", \"t\"]], \"model\": \"fast\"}\n"
                  "llm_ask {\"tasks\": [], \"model\": \"fast\"}\n"
                  "asr_cancel {}\n"
                  "llm_cancel {}\n",
                  env);
  auto translated =
      invoke(dir, "llm_translate {\"lines\": [\"a\"], \"src\": \"auto\", \"dst\": \"de\", \"model\": \"fast\"}\n", env);
  ASSERT_EQ(translated.size(), 1u);
  a[8] = translated[1];
  const std::string all = json(a).dump();
  ASSERT_EQ(a.size(), 8u) << all;
  EXPECT_EQ(a[1]["ok"].dump(), R"({"engine":false,"models":[]})");
  EXPECT_EQ(a[2]["ok"].dump(), R"({"available":false,"engine":false,"models":[]})");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "app.quintora.player/tools/whisper"));
  EXPECT_EQ(a[3]["err"], "not a media file");
  EXPECT_EQ(a[4]["err"],
            "invalid args `tasks` for command `llm_ask`: invalid type: sequence, expected a tuple of size 3");
  EXPECT_EQ(a[5]["err"], "bad");
  EXPECT_EQ(a[8]["err"], "not available on this system");
  EXPECT_TRUE(a[6]["ok"].is_null());
  EXPECT_TRUE(a[7]["ok"].is_null());
}

}  // namespace
