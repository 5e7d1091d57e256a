// Download jobs against the stand-in downloader, which replays output captured from the real
// program (its glued post-processing markers included), and against hostile output.
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>

#include "fake_rig.h"
#include "lib/args.h"
#include "ytdl/ytdl.h"

namespace fs = std::filesystem;

namespace {

using json = shell::json;
using fakeyt::fixture;

// An application whose events are recorded.
struct Events {
  // The application under test; the constructor registers one Jobs state and hooks its emit
  // function.
  shell::App app;
  std::mutex mu;
  std::condition_variable cv;
  // Parsed payloads of every download-progress event in arrival order, guarded by mu and signalled
  // through cv.
  std::vector<json> seen;
  std::vector<std::string> raw;  // as sent, keys in their order
  Events() {
    app.manage(std::make_shared<ytdl::Jobs>());
    // Replaces the core's emit so every event the jobs send lands here; other event names are
    // dropped, so seen and raw hold progress events only.
    app.core()->emit = [this](std::string_view name, const std::string& payload) {
      if (name != "download-progress") return;
      {
        std::lock_guard lk(mu);
        seen.push_back(json::parse(payload));
        raw.push_back(payload);
      }
      // Notifies after the lock is released, so a waiter in finish can take mu at once and rerun
      // its predicate.
      cv.notify_all();
    };
  }
  // Waits for the job's final event and answers all of its events.
  std::vector<json> finish(const std::string& id) {
    std::unique_lock lk(mu);
    // A job counts as finished once any of its events has a state other than running or
    // processing, such as done, error or cancelled.
    auto final_seen = [&] {
      for (const auto& e : seen)
        if (e["id"] == id && e["state"] != "running" && e["state"] != "processing") return true;
      return false;
    };
    // Bounded at 60 seconds so a hung job fails the assertions instead of blocking forever; on
    // timeout the events seen so far are still returned.
    cv.wait_for(lk, std::chrono::seconds(60), final_seen);
    std::vector<json> out;
    for (const auto& e : seen)
      if (e["id"] == id) out.push_back(e);
    return out;
  }
  // Same filter as finish but over the raw strings, parsing each one only to read its id; it does
  // not wait.
  std::vector<std::string> raw_of(const std::string& id) {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& r : raw)
      if (json::parse(r)["id"] == id) out.push_back(r);
    return out;
  }
  // Takes the Jobs lock so the check sees the map after the job thread has removed its entry.
  bool jobs_empty() {
    auto& j = app.state<ytdl::Jobs>();
    std::lock_guard lk(j.mu);
    return j.map.empty();
  }
};

std::string origin_mark(const std::string& path) {
  char buf[512];
  ssize_t n = ::lgetxattr(path.c_str(), "user.xdg.origin.url", buf, sizeof buf);
  return n < 0 ? "<none>" : std::string(buf, static_cast<std::size_t>(n));
}

// Worked cases: "1080" yields a height-capped selector with an uncapped fallback, and a leading
// plus is kept as written. Values above 4294967295, spaces, minus signs, a bare plus and hex all
// fall back to the plain best selector.
TEST(YtdlJobs, FormatSectionAndArguments) {
  struct Q {
    std::string quality, format;
    bool audio;
  } qs[] = {
      {"1080", "bv*[height<=1080]+ba/b[height<=1080]/bv*+ba/b", false},
      {"+720", "bv*[height<=+720]+ba/b[height<=+720]/bv*+ba/b", false},
      {"4294967295", "bv*[height<=4294967295]+ba/b[height<=4294967295]/bv*+ba/b", false},
      {"audio", "ba/b", true},
      {"best", "bv*+ba/b", false},
      {"", "bv*+ba/b", false},
      {" 720", "bv*+ba/b", false},
      {"-5", "bv*+ba/b", false},
      {"+", "bv*+ba/b", false},
      {"99999999999", "bv*+ba/b", false},
      {"4294967296", "bv*+ba/b", false},
      {"0x10", "bv*+ba/b", false},
  };
  // Each quality maps to a format selector and a flag for audio-only extraction.
  for (const auto& q : qs) EXPECT_EQ(ytdl::job_format(q.quality), std::pair(q.format, q.audio)) << q.quality;
  struct T {
    double s;
    std::string want;
  } ts[] = {{12.5, "12_50"}, {90, "90"}, {61.05, "61_05"}, {-3, "0"}, {0.004, "0"}, {0.005, "0_01"}};
  // Seconds print with two decimals and an underscore for the point, with a trailing "_00"
  // dropped. So 12.5 gives "12_50", 90 gives "90", negatives give "0", 0.004 rounds down to "0"
  // and 0.005 rounds up to "0_01".
  for (const auto& t : ts) EXPECT_EQ(ytdl::section_time(t.s), t.want) << t.s;

  // Surrounding spaces in the URL are trimmed, and the URL comes last after "--" so it can never
  // be read as an option.
  auto plain = ytdl::job_args("best", {}, "/usr/bin/ffmpeg", "/d", "/t", " https://x/v ");
  EXPECT_EQ(plain, (std::vector<std::string>{"--no-playlist",
                                             "--newline",
                                             "--no-colors",
                                             "--no-warnings",
                                             "--windows-filenames",
                                             "--no-mtime",
                                             "-f",
                                             "bv*+ba/b",
                                             "--merge-output-format",
                                             "mp4",
                                             "--ffmpeg-location",
                                             "/usr/bin/ffmpeg",
                                             "-P",
                                             "/d",
                                             "-P",
                                             "temp:/t",
                                             "-o",
                                             "%(title).100B [%(id)s].%(ext)s",
                                             "--progress-template",
                                             "download:OVSP %(progress.downloaded_bytes)s %(progress.total_bytes)s "
                                             "%(progress.total_bytes_estimate)s",
                                             "--progress-template",
                                             "postprocess:OVSM %(progress.postprocessor)s %(progress.status)s",
                                             "--print",
                                             "after_move:OVSF %(filepath)s",
                                             "--progress",
                                             "--",
                                             "https://x/v"}));
  // With both flags set and a 12.5 to 90 section, the output name gains the section, and the
  // subtitle, thumbnail and section arguments follow in one run.
  ytdl::StartOpts all{true, true, 12.5, 90};
  auto full = ytdl::job_args("audio", all, "ffmpeg-not-here", "/d", "/t", "u");
  auto has = [&](const std::vector<std::string>& seq) {
    return std::search(full.begin(), full.end(), seq.begin(), seq.end()) != full.end();
  };
  // An ffmpeg path that does not exist drops --ffmpeg-location entirely, and the audio quality
  // adds extraction to m4a.
  EXPECT_TRUE(has({"-f", "ba/b", "-x", "--audio-format", "m4a", "-P"}));  // no --ffmpeg-location
  EXPECT_TRUE(has({"-o", "%(title).100B [%(id)s] 12_50-90.%(ext)s", "--write-subs", "--write-auto-subs", "--sub-langs",
                   "ko,en,ja,zh-Hans,es,-live_chat", "--convert-subs", "srt", "--ignore-errors", "--write-thumbnail",
                   "--convert-thumbnails", "jpg", "--download-sections", "*12.50-90.00", "--force-keyframes-at-cuts",
                   "--progress-template"}));
  // A section is refused when the end is not after the start, the end is missing, the start is
  // negative or the end is infinite.
  for (auto bad : {ytdl::StartOpts{false, false, 90, 12.5}, ytdl::StartOpts{false, false, 1, std::nullopt},
                   ytdl::StartOpts{false, false, -1, 5}, ytdl::StartOpts{false, false, 0, INFINITY}})
    EXPECT_FALSE(ytdl::job_section(bad));

  // Unknown keys and null values are ignored, and a missing opts object gives all flags false. A
  // wrongly typed field or a non-object is an error.
  EXPECT_EQ(ytdl::read_start_opts(json{{"subs", true}, {"from", nullptr}, {"other", 1}})->subs, true);
  EXPECT_FALSE(ytdl::read_start_opts(std::nullopt)->thumb);
  EXPECT_EQ(ytdl::read_start_opts(json{{"thumb", "yes"}}).error(),
            "invalid args `opts` for command `ytdl_start`: invalid type: string \"yes\", expected a boolean");
  EXPECT_FALSE(ytdl::read_start_opts(json::array()));
}

// The real program writes post-processing markers without line breaks between them; split_markers
// cuts before each marker so each one becomes its own line.
TEST(YtdlJobs, GluedMarkersOfTheRealProgramAreSplit) {
  EXPECT_EQ(ytdl::split_markers(testutil::read_file(fixture("job-hls.err"))),
            (std::vector<std::string>{"OVSM Merger started", "OVSM Merger finished", "OVSM MoveFiles started",
                                      "OVSM MoveFiles finished"}));
  std::string err = testutil::read_file(fixture("job-audio-error.err"));
  // Dropped so the last piece is compared without a trailing newline.
  err.pop_back();  // its line end
  EXPECT_EQ(
      ytdl::split_markers(err),
      (std::vector<std::string>{"OVSM ExtractAudio started",
                                "ERROR: Postprocessing: WARNING: unable to obtain file audio codec with ffprobe"}));
  EXPECT_EQ(ytdl::split_markers("no markers"), std::vector<std::string>{"no markers"});
}

TEST(YtdlJobs, ProgressLinesMarkersAndErrors) {
  testutil::TempDir dest;
  std::vector<ytdl::DownloadProgress> ev;
  ytdl::ProgressState st;
  st.dest = dest.path;
  st.sink = [&](const ytdl::DownloadProgress& p) { ev.push_back(p); };
  struct P {
    std::string line;
    std::uint64_t done, total;
  } ps[] = {
      {"OVSP 1048576 NA 5242880", 1048576, 5242880},
      {"OVSP 1048576 2097152 NA", 1048576, 2097152},
      {"OVSP 1048576", 1048576, 0},
      {"OVSP NA NA NA", 0, 0},
      {"  OVSP 1024 NA 115432.0  ", 1024, 115432},
      {"OVSP nan inf -5", 0, UINT64_MAX},
      {"OVSP 0x10 1e3 9.9", 0, 1000},
      {"OVSP 1e30 0 7", UINT64_MAX, 7},
  };
  // Fields are done, total and estimate. An NA or 0 total falls back to the estimate, and a lone
  // count gives total 0. nan and hex read as 0, inf and 1e30 saturate to UINT64_MAX, and 1e3 and
  // 115432.0 parse as numbers.
  for (const auto& p : ps) {
    // Set a second in the past so the 250 ms throttle lets each line produce exactly one event.
    st.last_event = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    ev.clear();
    st.on_line({true, p.line});
    ASSERT_EQ(ev.size(), 1u) << p.line;
    EXPECT_EQ(ev[0].state, "running");
    EXPECT_EQ(ev[0].done, p.done) << p.line;
    EXPECT_EQ(ev[0].total, p.total) << p.line;
  }
  // Within 250 ms of the last event nothing is sent, but the counts move on.
  ev.clear();
  // Putting the last event an hour ahead keeps now inside the 250 ms window, so the line only
  // updates the counters.
  st.last_event = std::chrono::steady_clock::now() + std::chrono::hours(1);
  st.on_line({true, "OVSP 10 20 NA"});
  EXPECT_TRUE(ev.empty());
  EXPECT_EQ(st.done, 10u);
  // Post-processing: "finished" sends nothing; anything else sends processing with done = total.
  st.on_line({false, "OVSM Merger finished"});
  EXPECT_TRUE(ev.empty());
  // Any step other than "finished" sends processing, with done raised to the total of 20 taken
  // from the earlier progress line.
  st.on_line({false, "OVSM Merger"});
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].state, "processing");
  EXPECT_EQ(ev[0].done, 20u);
  // Errors: the later wins, cut to 300 characters (code points).
  std::string ko;
  // Each repetition adds three bytes, so 400 of them go far past the 300 code point cut.
  for (int i = 0; i < 400; ++i) ko += "\xEA\xB0\x80";
  st.on_line({false, "ERROR: first"});
  st.on_line({true, "x ERROR" + ko});
  // The later error replaces the first even though ERROR is not at its start. The 7 leading bytes
  // plus 293 three-byte code points make the 300 code points kept.
  EXPECT_EQ(st.last_error.size(), 7 + 293 * 3u);
  st.on_line({false, "OVSM "});  // no word: goes on to the error test, which it fails
  EXPECT_EQ(st.last_error.size(), 7 + 293 * 3u);
  // The final path: only from standard output, only inside the destination folder.
  st.on_line({false, "OVSF " + (dest / "a.mp4")});
  EXPECT_FALSE(st.final_path);
  st.on_line({true, "OVSF /etc/passwd"});
  // A path that leaves the destination through ".." is refused, just like an absolute path
  // elsewhere.
  st.on_line({true, "OVSF " + dest.path + "/../x.mp4"});
  EXPECT_FALSE(st.final_path);
  // Trailing spaces are trimmed, while spaces and brackets inside the name are kept.
  st.on_line({true, "OVSF " + (dest / "a b [x].mp4") + "  "});
  EXPECT_EQ(st.final_path, dest / "a b [x].mp4");
}

// Each rig gets its own installed downloader, recorded application and destination folder; start
// returns the job id or an error code string.
struct JobRig {
  fakeyt::Installed fake;
  Events events;
  testutil::TempDir dest;
  std::expected<std::string, std::string> start(const std::string& url, const std::string& quality = "best",
                                                bool typed = true) {
    return ytdl::start_blocking(events.app, url, quality, {}, typed, dest.path);
  }
};

TEST(YtdlJobs, ReplayOfARealDownloadEndsDoneWithTheOriginMark) {
  JobRig rig;
  rig.fake.script("job",
                  "@touch master [master].mp4\n@file " + fixture("job-hls.out") + "\n@file2 " + fixture("job-hls.err"));
  // A folder an earlier run left behind goes; this run's folders stay.
  fs::create_directories(rig.fake.dir / "data/ytdl-tmp/1-yt7");
  fs::create_directories(rig.fake.dir / ("data/ytdl-tmp/" + std::to_string(::getpid()) + "-yt0"));
  auto id = rig.start(" http://127.0.0.1:38121/master.m3u8?x=1 ");
  ASSERT_TRUE(id) << id.error();
  EXPECT_TRUE(id->starts_with("yt"));
  auto ev = rig.events.finish(*id);
  // At least a running, a processing and a final event.
  ASSERT_GE(ev.size(), 3u);
  auto raw = rig.events.raw_of(*id);
  // The first event is compared as text so that the key order and the explicit nulls of the
  // payload are pinned down.
  EXPECT_EQ(raw.front(), R"({"id":")" + *id + R"(","done":0,"total":0,"state":"running","error":null,"path":null})");
  bool processing = false;
  for (const auto& e : ev) processing |= e["state"] == "processing";
  EXPECT_TRUE(processing);
  std::string file = rig.dest / "master [master].mp4";
  // At the end done equals total, and path is the file inside the destination.
  EXPECT_EQ(raw.back(), R"({"id":")" + *id + R"(","done":38352,"total":38352,"state":"done","error":null,"path":")" +
                            file + R"("})");
  // The mark keeps only the scheme and host; port, path and query are dropped.
  EXPECT_EQ(origin_mark(file), "http://127.0.0.1/");
  EXPECT_FALSE(fs::exists(rig.fake.dir / "data/ytdl-tmp/1-yt7"));
  EXPECT_TRUE(fs::exists(rig.fake.dir / ("data/ytdl-tmp/" + std::to_string(::getpid()) + "-yt0")));
  // The job's own temporary folder, named by process id and job id, is gone once the job ends.
  EXPECT_FALSE(fs::exists(rig.fake.dir / ("data/ytdl-tmp/" + std::to_string(::getpid()) + "-" + *id)));
  // The job's entry leaves the map once it has ended.
  EXPECT_TRUE(rig.events.jobs_empty());
  auto run = rig.fake.runs().back();
  // The downloader received the URL with its surrounding spaces trimmed.
  EXPECT_EQ(run.args.back(), "http://127.0.0.1:38121/master.m3u8?x=1");
}

TEST(YtdlJobs, HowJobsEnd) {
  JobRig rig;
  struct Case {
    std::string name, script;
    std::string state, error;
    bool path;
  } cases[] = {
      {"audio extraction failed (real output)",
       "@file " + fixture("job-audio-error.out") + "\n@file2 " + fixture("job-audio-error.err") + "\n@exit 1", "error",
       "ERROR: Postprocessing: WARNING: unable to obtain file audio codec with ffprobe", false},
      {"exit 1 with the file", "@touch f.mp4\n1:OVSF {P}/f.mp4\n2:ERROR: late\n@exit 1", "done", "", true},
      {"exit 0 without a final path", "1:OVSP 5 10 NA", "error", "failed", false},
      {"final path outside the folder", "1:OVSF /etc/hostname", "error", "failed", false},
      {"final path on standard error", "@touch f2.mp4\n2:OVSF {P}/f2.mp4\n2:ERROR: two\n2:ERROR: three", "error",
       "ERROR: three", false},
  };
  // A failing exit still ends done when a final path was printed. Exit 0 without one, or with one
  // outside the folder or only on standard error, ends in error with the last ERROR line or
  // "failed".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.fake.script("job", c.script);
    // The same rig is reused; each case rewrites the script before it starts.
    auto id = rig.start("https://203.0.113.10/v", "audio", false);
    ASSERT_TRUE(id) << id.error();
    auto ev = rig.events.finish(*id);
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back()["state"], c.state);
    if (!c.error.empty()) {
      EXPECT_EQ(ev.back()["error"], c.error);
    }
    EXPECT_EQ(ev.back()["path"].is_string(), c.path);
  }
  // The refused path outside the folder never received an origin mark.
  EXPECT_EQ(origin_mark("/etc/hostname"), "<none>");
  // A local network address is refused before any job starts, with the code "lan".
  EXPECT_EQ(rig.start("http://192.168.1.4/v", "best", false), std::unexpected(std::string("lan")));
  fs::remove(rig.fake.program());
  // With the program removed, starting fails with "not-installed".
  EXPECT_EQ(rig.start("https://203.0.113.10/v"), std::unexpected(std::string("not-installed")));
}

TEST(YtdlJobs, CancelEndsTheWholeTree) {
  JobRig rig;
  rig.fake.script("job", "1:OVSP 1 100 NA\n@grandchild\n@sleep 30000\n1:OVSF {P}/never.mp4");
  auto id = rig.start("https://203.0.113.10/v");
  ASSERT_TRUE(id);
  // Polls until the downloader has spawned its grandchild, so the cancel has to reach a process
  // two levels down.
  while (rig.fake.runs().empty() || rig.fake.runs().back().grandchildren.empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto& jobs = rig.events.app.state<ytdl::Jobs>();
  // An id with no running job is refused.
  EXPECT_FALSE(ytdl::cancel_job(jobs, "yt0"));
  EXPECT_TRUE(ytdl::cancel_job(jobs, *id));
  auto ev = rig.events.finish(*id);
  EXPECT_EQ(ev.back()["state"], "cancelled");
  // The cancelled job never reports the path the script would have printed after its sleep.
  EXPECT_EQ(ev.back()["path"], nullptr);
  int finals = 0;
  for (const auto& e : ev) finals += e["state"] == "cancelled";
  EXPECT_EQ(finals, 1);
  auto run = rig.fake.runs().back();
  EXPECT_TRUE(testutil::wait_dead(run.pid, 10));
  for (int g : run.grandchildren) EXPECT_TRUE(testutil::wait_dead(g, 10)) << g;
  EXPECT_TRUE(rig.events.jobs_empty());
  // Once the job is gone its id can no longer be cancelled.
  EXPECT_FALSE(ytdl::cancel_job(jobs, *id));
}

TEST(YtdlJobs, AHundredThousandProgressLines) {
  JobRig rig;
  rig.fake.script("job", "@ovsp 100000\n@touch big.mp4\n1:OVSF {P}/big.mp4");
  auto id = rig.start("https://203.0.113.10/v");
  ASSERT_TRUE(id);
  auto ev = rig.events.finish(*id);
  EXPECT_EQ(ev.back()["state"], "done");
  // Each progress line advanced done by 1024 bytes, and the final event carries the last count.
  EXPECT_EQ(ev.back()["done"], 100000u * 1024);
  EXPECT_LT(ev.size(), 1000u);  // one "running" per 250 ms at most
}

TEST(YtdlJobs, CommandReadsItsArguments) {
  Events e;
  shell::Invoke inv;
  inv.command = "ytdl_start";
  inv.app = e.app;
  inv.body = json{{"url", "https://203.0.113.10/v"}, {"quality", "best"}, {"opts", {{"subs", 1}}}};
  // A numeric subs is rejected rather than coerced, and the message names both the command and the
  // argument.
  EXPECT_EQ(lib::run_with_args(ytdl::cmd_ytdl_start, inv).error(),
            "invalid args `opts` for command `ytdl_start`: invalid type: integer `1`, expected a boolean");
  inv.body = json{{"url", "https://203.0.113.10/v"}};
  // A missing quality is reported by name at the start of the message.
  EXPECT_EQ(lib::run_with_args(ytdl::cmd_ytdl_start, inv).error().find("invalid args `quality`"), 0u);
}

}  // namespace
