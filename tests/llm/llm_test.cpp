// The language model end to end against the stand-in server: installation from a local
// release host, the server's start (key only in its environment, health loop, port owner),
// chat requests, translation batches with their checks and retries, prompts, cancel.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "../standins/ai_rig.h"
#include "lib/busy.h"
#include "llm/llm.h"

namespace rig {
// Defines the rig's dns hook so that it returns no resolver for this binary.
Dns* dns() { return nullptr; }
}  // namespace rig

namespace {

namespace fs = std::filesystem;
using airig::Events;

// Three model files of distinct sizes; the 300,000- and 100,000-byte parts of the two-part row
// make progress split 3:1.
const std::string kFast = airig::model_bytes(100'000, 7);
const std::string kBest1 = airig::model_bytes(300'000, 8);
const std::string kBest2 = airig::model_bytes(100'000, 9);

// The stand-in's scripted behaviour, through the environment the server inherits.
struct Script {
  std::vector<std::string> names;
  void set(const char* name, const std::string& value) {
    ::setenv(name, value.c_str(), 1);
    names.emplace_back(name);
  }
  // Unsetting only the names this instance set ends its scripted behaviour when it goes out of
  // scope, which the nested Scripts in StartFailures rely on.
  ~Script() {
    for (const auto& n : names) ::unsetenv(n.c_str());
  }
};

// Builds a complete install source: a local host serving the zipped server program and the model
// files, an engine config whose sizes and SHA-256 hashes match them, a scratch folder for the
// server's log, pid file and replies, and the environment script the server reads. The 'best' row
// comes before 'fast', and that order decides the fallback for unknown model names.
struct Release {
  airig::DataHome home;
  airig::Host host;
  std::string archive = airig::zip_of({{"llama-b12246/llama-server", STANDIN_LLAMA}});
  llm::LlmEngine engine;
  testutil::TempDir scratch;
  Script script;

  Release() {
    host.put("/rel/llama.zip", archive);
    host.put("/Qwen/fast/resolve/main/fast.gguf", kFast);
    host.put("/Qwen/best/resolve/main/best-1.gguf", kBest1);
    host.put("/Qwen/best/resolve/main/best-2.gguf", kBest2);
    engine.release_host = host.url();
    // The archive hash is taken from the same bytes the host serves, so the download's integrity
    // check can pass.
    engine.build = {"/rel/llama.zip", "llama-bin.zip", 120u << 20, "b12246", platform::sha256_hex(archive)};
    engine.program = "llama-server";
    engine.model_hub = host.url();
    engine.models = {{"best",
                      "Qwen/best",
                      {{"best-1.gguf", kBest1.size(), platform::sha256_hex(kBest1)},
                       {"best-2.gguf", kBest2.size(), platform::sha256_hex(kBest2)}}},
                     {"fast", "Qwen/fast", {{"fast.gguf", kFast.size(), platform::sha256_hex(kFast)}}}};
    engine.download = airig::quick_download();
    script.set("STANDIN_LOG", log_path());
    script.set("STANDIN_PIDFILE", scratch / "pid");
    script.set("STANDIN_LOADING", "2");
  }
  std::string dir() const { return home.tools() + "/llm"; }
  std::string log_path() const { return scratch / "chat.log"; }
  // The chat requests the stand-in saw: their bodies as JSON.
  std::vector<shell::json> requests() const {
    std::vector<shell::json> out;
    std::ifstream f(log_path());
    std::string line;
    while (std::getline(f, line)) {
      auto entry = shell::json::parse(line);
      // Every logged request must have carried the right key.
      EXPECT_TRUE(entry["auth"].get<bool>());
      out.push_back(shell::json::parse(entry["body"].get<std::string>()));
    }
    return out;
  }
  void replies(const std::vector<std::string>& r) {
    std::string text;
    // Replies are joined by a '---' separator line into one file that the server reads.
    for (std::size_t i = 0; i < r.size(); ++i) text += (i ? "\n---\n" : "") + r[i];
    testutil::write_file(scratch / "replies", text);
    script.set("STANDIN_REPLIES", scratch / "replies");
  }
  // The server writes its own pid to this file, which lets tests check that it dies even when the
  // start failed.
  pid_t server_pid() const { return static_cast<pid_t>(std::stol(testutil::read_file(scratch / "pid"))); }
};

std::string read_proc(pid_t pid, const char* what) {
  // Read as binary because cmdline and environ hold NUL-separated strings.
  std::ifstream f("/proc/" + std::to_string(pid) + "/" + what, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// ---- installation and status ----

TEST(LlmEngine, StatusInstallAndSplitModelProgress) {
  Release r;
  Events ev;
  EXPECT_EQ(llm::status(ev.app, r.engine).dump(), R"({"available":true,"engine":false,"models":[]})");
  // Installing 'fast' fetches the engine and that model; the result pairs the program path with
  // the model path.
  auto fast = llm::ensure_engine(ev.app, "fast", r.engine);
  ASSERT_TRUE(fast) << fast.error();
  EXPECT_EQ(fast->first, r.dir() + "/bin/llama-b12246/llama-server");
  EXPECT_EQ(fast->second, r.dir() + "/fast.gguf");
  EXPECT_EQ(llm::status(ev.app, r.engine).dump(), R"({"available":true,"engine":true,"models":["fast"]})");

  // An unknown name installs the first complete row, a model in two parts; its progress
  // runs over both files' bytes, and the first part is the model path.
  std::size_t before = ev.of("llm-progress").size();
  auto best = llm::ensure_engine(ev.app, "huge", r.engine);
  ASSERT_TRUE(best) << best.error();
  EXPECT_EQ(best->second, r.dir() + "/best-1.gguf");
  auto events = ev.of("llm-progress");
  std::vector<unsigned> pcts;
  for (std::size_t i = before; i < events.size(); ++i) {
    auto j = shell::json::parse(events[i]);
    EXPECT_EQ(j["stage"], "model");
    pcts.push_back(j["pct"].get<unsigned>());
  }
  ASSERT_FALSE(pcts.empty());
  EXPECT_TRUE(std::is_sorted(pcts.begin(), pcts.end()));
  EXPECT_EQ(pcts.back(), 100u);
  EXPECT_NE(std::find(pcts.begin(), pcts.end(), 75u), pcts.end());  // the first file ends at 300/400
  EXPECT_EQ(llm::status(ev.app, r.engine).dump(), R"({"available":true,"engine":true,"models":["best","fast"]})");

  // Without a complete row nothing is offered.
  r.engine.models[0].files[0].sha256 = "x";
  r.engine.models[1].files.clear();
  EXPECT_EQ(llm::status(ev.app, r.engine)["available"], false);
  auto none = llm::ensure_engine(ev.app, "fast", r.engine);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "not ready");
}

TEST(LlmEngine, ServerProgramSearchGoesOneFolderDeep) {
  struct Case {
    const char* where;
    bool found;
  };
  const Case cases[] = {{"llama-server", true}, {"a/llama-server", true}, {"a/b/llama-server", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    testutil::TempDir bin;
    fs::create_directories(fs::path(bin / c.where).parent_path());
    testutil::write_file(bin / c.where, "x", true);
    auto got = llm::find_server_exe(bin.path, "llama-server");
    EXPECT_EQ(got.has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(*got, bin / c.where);
    }
  }
  testutil::TempDir dir;
  fs::create_directories(dir / "bin/x");
  testutil::write_file(dir / "bin/x/llama-server", "x", true);
  // The tag must name the configured build: b12246 passes and b12000 does not.
  testutil::write_file(dir / "engine.tag", "b12246");
  EXPECT_TRUE(llm::engine_installed(dir.path));
  testutil::write_file(dir / "engine.tag", "b12000");
  EXPECT_FALSE(llm::engine_installed(dir.path));
}

// ---- the server ----

TEST(LlmServer, StartsWithTheKeyOnlyInItsEnvironmentAndStops) {
  Release r;
  Events ev;
  auto installed = llm::ensure_engine(ev.app, "fast", r.engine);
  ASSERT_TRUE(installed);
  auto s = llm::start_server(installed->first, installed->second, 2);
  ASSERT_TRUE(s) << s.error();
  // The key is 32 characters, and checking the command line against the environment shows it is
  // passed only through the environment, out of sight of process listings.
  ASSERT_EQ(s->key.size(), 32u);
  std::string cmdline = read_proc(s->child.pid, "cmdline");
  EXPECT_EQ(cmdline.find(s->key), std::string::npos);
  EXPECT_NE(read_proc(s->child.pid, "environ").find("LLAMA_API_KEY=" + s->key), std::string::npos);
  // The model path goes relative to the program's folder; the argument list as the engine takes it.
  std::string args = cmdline;
  std::replace(args.begin(), args.end(), '\0', ' ');
  // With the program at <dir>/bin/<sub>/ and the model at <dir>/fast.gguf, the relative path
  // climbs two folders; -t takes the thread count given to start_server.
  EXPECT_NE(args.find(" -m ../../fast.gguf --host 127.0.0.1 --port " + std::to_string(s->port) + " -c 8192 -t 2 "),
            std::string::npos)
      << args;

  auto reply = llm::chat(*s, "sys", "1. Hello", 144);
  ASSERT_TRUE(reply) << reply.error();
  // The scripted server answers each numbered line with 'T:' prefixed.
  EXPECT_EQ(*reply, "1. T:Hello");
  auto body = r.requests().at(0);
  // max_tokens carries the 144 passed to chat, while the sampling settings are fixed values.
  EXPECT_EQ(body.dump(),
            R"({"max_tokens":144,"messages":[{"content":"sys","role":"system"},{"content":"1. Hello","role":"user"}],)"
            R"("repeat_penalty":1.12,"stream":false,"temperature":0.2,"top_p":0.9})");

  // Without the right key the engine refuses.
  llm::LlmServer wrong;
  wrong.port = s->port;
  wrong.key = std::string(32, '0');
  auto refused = llm::chat(wrong, "s", "u", 16);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "HTTP 401");

  pid_t pid = s->child.pid;
  llm::stop_server(*s);
  EXPECT_TRUE(testutil::wait_dead(pid, 5));
  // Stopping also clears the key held in the struct.
  EXPECT_TRUE(s->key.empty());
}

TEST(LlmServer, StartFailures) {
  Release r;
  Events ev;
  auto installed = llm::ensure_engine(ev.app, "fast", r.engine);
  ASSERT_TRUE(installed);
  {
    Script s;
    // The server's exit code is reported in the error text.
    s.set("STANDIN_EXIT", "7");
    auto got = llm::start_server(installed->first, installed->second, 2);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "engine exit 7");
  }
  {
    Script s;
    s.set("STANDIN_IMPOSTOR", "1");
    auto got = llm::start_server(installed->first, installed->second, 2);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "engine port taken");
  }
  // Neither failed start leaves a child process behind.
  EXPECT_TRUE(testutil::wait_no_children(5).empty());
  auto missing = llm::start_server(r.scratch / "nothing-here", installed->second, 2);
  ASSERT_FALSE(missing);
  // A missing program fails at launch with the operating system's error text.
  EXPECT_NE(missing.error().find("os error"), std::string::npos);
}

TEST(LlmServer, CancelWhileLoadingEndsTheStartAndTheProcess) {
  Release r;
  Events ev;
  auto installed = llm::ensure_engine(ev.app, "fast", r.engine);
  ASSERT_TRUE(installed);
  // Raising the loading value holds the server in its loading phase, so the start can end only
  // through cancel.
  r.script.set("STANDIN_LOADING", "1000000");
  // CANCEL is a process-wide flag, so it is cleared before and after to keep other tests
  // unaffected.
  llm::CANCEL = false;
  std::thread canceller([&] {
    while (!fs::exists(r.scratch / "pid")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The pid file shows the process is up, and the extra 300 ms lets start_server enter its wait
    // before the cancel.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    llm::cancel();
  });
  auto got = llm::start_server(installed->first, installed->second, 2);
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "cancelled");
  EXPECT_TRUE(testutil::wait_dead(r.server_pid(), 5));
  EXPECT_TRUE(testutil::wait_no_children(5).empty());
  llm::CANCEL = false;
  // With nothing running the cancel only sets the flag.
  llm::cancel();
  EXPECT_TRUE(llm::CANCEL.load());
  llm::CANCEL = false;
}

TEST(LlmServer, ChatAnswerShapes) {
  struct Case {
    const char* body;
    std::expected<std::string, std::string> want;
  };
  // A well-formed reply without a string at choices[0].message.content gives an empty success, not
  // an error; only a body that is not JSON fails.
  const Case cases[] = {
      {R"({"choices":[{"message":{"content":"hi"}}]})", "hi"},
      {R"({"object":"x"})", ""},
      {R"({"choices":[]})", ""},
      {R"({"choices":[{"message":{"content":5}}]})", ""},
      {R"({"choices":[{"message":"text"}]})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::string body = c.body;
    rig::Server server("127.0.0.1", [&](const rig::SeenRequest& req, int fd) {
      EXPECT_EQ(req.header("authorization"), "Bearer k");
      EXPECT_EQ(req.header("content-type"), "application/json");
      rig::reply(fd, 200, "", body);
    });
    llm::LlmServer s;
    s.port = server.port();
    s.key = "k";
    EXPECT_EQ(llm::chat(s, "a", "b", 16), c.want);
  }
  rig::Server junk("127.0.0.1", [](const rig::SeenRequest&, int fd) { rig::reply(fd, 200, "", "not json"); });
  llm::LlmServer s;
  s.port = junk.port();
  s.key = "k";
  auto got = llm::chat(s, "a", "b", 16);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("parse error"), std::string::npos);
}

TEST(LlmServer, ListenerRowsOfTheKernelTable) {
  // The two rows with st 0A are returned, and the row with st 01, which also has a remote address,
  // is left out; address and port are hex fields, with 0100007F giving 0x7F000001 and 1F90 giving
  // 8080.
  std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4242 1 0 100 0 0 10 "
      "0\n"
      "   1: 00000000:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 77 1 0 100 0 0 10 0\n"
      "   2: 0100007F:1F91 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        0 99 1 0 20 4 30 10 "
      "-1\n";
  auto rows = llm::listener_rows(table);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].address, 0x7F000001u);
  EXPECT_EQ(rows[0].port, 8080);
  EXPECT_EQ(rows[0].inode, 4242u);
  EXPECT_EQ(rows[1].address, 0u);
  EXPECT_EQ(rows[1].port, 80);
}

// ---- translation and prompts ----

TEST(LlmTranslate, FortyLinesGoInThreeBatches) {
  Release r;
  Events ev;
  std::vector<std::string> lines;
  for (int i = 1; i <= 40; ++i) lines.push_back("line number " + std::to_string(i));
  auto got = llm::translate_blocking(ev.app, lines, "auto", "de", "fast", r.engine);
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 40u);
  EXPECT_EQ((*got)[0], "T:line number 1");
  EXPECT_EQ((*got)[39], "T:line number 40");
  auto reqs = r.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["max_tokens"], 1344);
  EXPECT_EQ(reqs[1]["max_tokens"], 1344);
  EXPECT_EQ(reqs[2]["max_tokens"], 704);
  std::string system = reqs[0]["messages"][0]["content"];
  EXPECT_EQ(system.find("from "), std::string::npos);
  EXPECT_NE(system.find("into natural, spoken German."), std::string::npos);
  std::string user = reqs[2]["messages"][1]["content"];
  EXPECT_TRUE(user.starts_with("1. line number 33\n2. line number 34")) << user;
  std::vector<std::string> stages;
  for (const auto& e : ev.of("llm-progress")) {
    auto j = shell::json::parse(e);
    if (j["stage"] != "engine" && j["stage"] != "model")
      stages.push_back(j["stage"].get<std::string>() + " " + std::to_string(j["pct"].get<int>()));
  }
  // ai progress counts lines done: 16 of 40 gives 40 and 32 of 40 gives 80; engine and model
  // stages are left out of the comparison.
  EXPECT_EQ(stages, (std::vector<std::string>{"load 0", "ai 0", "ai 40", "ai 80", "ai 100", "done 100"}));
  EXPECT_EQ(lib::busy_tasks(), 0u);
  // After the job no busy task and no child process remains, so the server is stopped when
  // translation ends.
  EXPECT_TRUE(testutil::wait_no_children(5).empty());
}

TEST(LlmTranslate, RepliesAreCheckedAndDoubtfulLinesRetriedAlone) {
  Release r;
  Events ev;
  // Batch reply: line 2 missing, line 3 blank source, line 4 in the wrong script.
  r.replies({"1. Hallo\n4. Hello there friend", "2) Zweite", "Hello again"});
  std::vector<std::string> lines = {"Hi", "Second", "  ", "Hello there friend"};
  auto got = llm::translate_blocking(ev.app, lines, "en", "ko", "fast", r.engine);
  ASSERT_TRUE(got) << got.error();
  // "Hallo" has no Hangul but its source... has 2 letters: exempt from the script rule.
  EXPECT_EQ(*got, (std::vector<std::string>{"Hallo", "Second", "", "Hello there friend"}));
  auto reqs = r.requests();
  ASSERT_EQ(reqs.size(), 3u);  // the batch, then line 2 and line 4 alone; the blank line is not retried
  // Retries go out one line at a time, numbered from 1, with their own token budget.
  EXPECT_EQ(reqs[1]["max_tokens"], 160);
  EXPECT_EQ(reqs[1]["messages"][1]["content"], "1. Second");
  EXPECT_EQ(reqs[2]["messages"][1]["content"], "1. Hello there friend");
  EXPECT_NE(reqs[0]["messages"][0]["content"].get<std::string>().find("from English into natural, spoken Korean."),
            std::string::npos);
}

TEST(LlmTranslate, AnEngineThatDiesEndsTheJob) {
  Release r;
  Events ev;
  // With the server scripted to die, its exit code ends the whole job as an error instead of
  // leaving lines untranslated, and the busy count is still released.
  r.script.set("STANDIN_DIE_AFTER", "1");
  std::vector<std::string> lines(20, "some words here");
  auto got = llm::translate_blocking(ev.app, lines, "en", "fr", "fast", r.engine);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "engine exit 3");
  EXPECT_EQ(lib::busy_tasks(), 0u);
}

TEST(LlmTranslate, BusyAndCancelEndEveryProcess) {
  Release r;
  Events ev;
  r.script.set("STANDIN_HANG", "1");
  std::expected<std::vector<std::string>, std::string> first;
  std::thread job([&] { first = llm::translate_blocking(ev.app, {"a b c"}, "en", "fr", "fast", r.engine); });
  while (!fs::exists(r.log_path())) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(lib::busy_tasks(), 1u);
  // A second job while one runs is refused at once with 'busy' rather than queued.
  auto second = llm::ask_blocking(ev.app, {{"s", "t", 10}}, "fast", r.engine);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "busy");
  pid_t pid = r.server_pid();
  // Cancel ends the hanging request and kills the server, so the first job returns 'cancelled'.
  llm::cancel();
  job.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "cancelled");
  EXPECT_TRUE(testutil::wait_dead(pid, 5));
  EXPECT_TRUE(testutil::wait_no_children(5).empty());
  EXPECT_EQ(lib::busy_tasks(), 0u);
}

TEST(LlmAsk, TextsAreCutTokensClampedAndFailuresEmpty) {
  Release r;
  Events ev;
  r.replies({"  first answer \n", "second"});
  std::string latin(30'000, 'a');
  std::string japanese;
  for (int i = 0; i < 10'000; ++i) japanese += "\u3042";
  auto got = llm::ask_blocking(ev.app, {{"s1", latin, 5}, {"s2", japanese, 5000}, {"s3", "x", 100}}, "fast", r.engine);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)[0], "first answer");
  EXPECT_EQ((*got)[1], "second");
  auto reqs = r.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // Token limits are clamped: 5 rises to 16 and 5000 falls to 1024.
  EXPECT_EQ(reqs[0]["max_tokens"], 16);
  // Texts are cut by characters: 30,000 ASCII letters to 22,000, and 10,000 three-byte characters
  // to 5,500, which is 16,500 bytes.
  EXPECT_EQ(reqs[0]["messages"][1]["content"].get<std::string>().size(), 22'000u);
  EXPECT_EQ(reqs[1]["max_tokens"], 1024);
  EXPECT_EQ(reqs[1]["messages"][1]["content"].get<std::string>().size(), 5'500u * 3);
  EXPECT_EQ(reqs[2]["messages"][0]["content"], "s3");

  // Both an empty list and 65 tasks are refused.
  for (std::size_t n : {0u, 65u}) {
    auto bad = llm::ask_blocking(ev.app, std::vector<llm::AskTask>(n, {"s", "t", 1}), "fast", r.engine);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "bad");
  }
}

TEST(LlmAsk, TaskListReader) {
  // A task is a three-element array of two strings and a non-negative integer; anything else is
  // refused.
  EXPECT_TRUE(llm::read_tasks(shell::json::parse(R"([["s","t",5]])")));
  for (const char* bad : {R"({})", R"([["s","t"]])", R"([["s","t",-1]])", R"([["s","t",1.5]])", R"([[1,"t",1]])"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(llm::read_tasks(shell::json::parse(bad)));
  }
}

TEST(LlmTranslate, ReplyParsing) {
  using V = std::vector<std::string>;
  // Lines are placed by their number whatever their order; the first non-empty text for a number
  // wins, so '1. Hey' is ignored while an empty '1.' gives way to 'late'.
  EXPECT_EQ(llm::parse_numbered_lines("2) Hallo\n1. Hi\n1. Hey", 2), (V{"Hi", "Hallo"}));
  EXPECT_EQ(llm::parse_numbered_lines("**3.** text\r\n", 3), (V{"", "", "text"}));
  // Markdown bold, CRLF endings, leading bullets and other numeral separators are accepted;
  // numbers outside 1..count and unnumbered lines are dropped, and missing numbers stay empty.
  EXPECT_EQ(llm::parse_numbered_lines("- 3\uFF1Atext", 3), (V{"", "", "text"}));
  EXPECT_EQ(llm::parse_numbered_lines("\u2022 1\u3001one\n2\uFF0E two\n0. zero\n4. four\nno number", 3),
            (V{"one", "two", ""}));
  EXPECT_EQ(llm::parse_numbered_lines("1.\n1. late", 1), (V{"late"}));
}

TEST(LlmTranslate, Checks) {
  struct Case {
    std::string source;
    std::string translated;
    std::string dst;
    bool rejected;
  };
  const Case cases[] = {
      {"Hello", "  ", "de", true},
      {"Hi", std::string(49, 'x'), "de", true},
      {"Hi", std::string(48, 'x'), "de", false},
      {"a b c d e f g h", "go go go go go x y z", "en", true},
      {"a b c d e f g h", "go go go go x x x x", "en", false},
      {"Hello there", "Hello there", "ko", true},
      {"OK!", "OK!", "ko", false},
      {"Hello there", "\uC548\uB155", "ko-KR", false},
      {"Hello there", "\u3053\u3093\u306B\u3061\u306F", "ja", false},
      {"Hello there", "\u4F60\u597D", "zh_TW", false},
      {"Hello there", "\u041F\u0440\u0438\u0432\u0435\u0442", "ru", false},
      {"Hello there", "Hallo \u4F60", "de", true},
      {"\u4F60\u597D", "Hallo \u4F60", "de", false},
      {"Hello there", "\uC548\uB155hi", "ko", true},
      {"\u00C9t\u00E9 chaud", "Summer", "en", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.translated + " (" + c.dst + ")");
    EXPECT_EQ(llm::rejects_translation(c.source, c.translated, c.dst), c.rejected);
  }
}

TEST(LlmTranslate, PromptNames) {
  struct Case {
    const char* code;
    const char* name;
  };
  // Codes accept '-' or '_' in any case; zh-hk maps to the Taiwan name, bare zh to Simplified, and
  // unknown or empty codes to English.
  const Case cases[] = {{"zh-TW", "Traditional Chinese (Taiwan)"},
                        {"zh_TW", "Traditional Chinese (Taiwan)"},
                        {"zh-hk", "Traditional Chinese (Taiwan)"},
                        {"zh-CN", "Simplified Chinese"},
                        {"zh_CN", "Simplified Chinese"},
                        {"zh", "Simplified Chinese"},
                        {"pt-BR", "Portuguese"},
                        {"xx", "English"},
                        {"", "English"}};
  for (const auto& c : cases) EXPECT_EQ(llm::target_name(c.code), c.name) << c.code;
  // Source 'FR-ca' still resolves to French; CR and LF inside a line become spaces and the ends
  // are trimmed, so 'a\r\nb ' becomes 'a  b' with two spaces.
  auto [system, user] = llm::translation_prompt({"a\r\nb ", " c"}, "FR-ca", "en");
  EXPECT_EQ(system,
            "You translate film and video subtitles from French into natural, spoken English. Reply with exactly the "
            "numbered lines you were given, the same numbers, one line each, and nothing else. Keep names, numbers "
            "and tone. Never merge, split, skip or explain lines.");
  EXPECT_EQ(user, "1. a  b\n2. c");
}

}  // namespace
