// The speech engine's installer and status against a local release host: the archive
// unpacked with bsdtar, the build tag, model markers written only after verification, a
// second job making no request, and the rows this platform cannot install.
#include <gtest/gtest.h>

#include "../standins/ai_rig.h"

namespace rig {
// Gives the rig namespace a dns() that returns no resolver for this test binary.
Dns* dns() { return nullptr; }
}  // namespace rig

namespace {

namespace fs = std::filesystem;
using airig::Events;

// The two model payloads differ in size and in the second argument, so each model row gets its own
// size and its own digest.
const std::string kSmall = airig::model_bytes(200'000, 1);
const std::string kBase = airig::model_bytes(150'000, 2);

// Serves the engine archive and both models from a local host, with every row's size and digest
// computed from the bytes served, so verification passes unless a test edits a row or replaces a
// served file.
struct Release {
  airig::DataHome home;
  airig::Host host;
  std::string archive = airig::zip_of({{"Release/whisper-cli", STANDIN_WHISPER}});
  asr::AsrEngine engine;

  Release() {
    host.put("/rel/whisper.zip", archive);
    host.put("/models/ggml-small-q5_1.bin", kSmall);
    host.put("/models/ggml-base.bin", kBase);
    engine.release_host = host.url();
    // The tag "b4938" is what ends up in engine.tag, and the last field is the archive's digest; a
    // test that serves a different archive has to update it, or the download fails verification
    // before unpacking.
    engine.build = {"/rel/whisper.zip", "whisper-bin-x64.zip", 40u << 20, "b4938", platform::sha256_hex(archive)};
    engine.model_base = host.url() + "/models";
    // Row order matters: a model name missing from the table resolves to the first row, here
    // "small".
    engine.models = {{"small", "ggml-small-q5_1.bin", kSmall.size(), platform::sha256_hex(kSmall)},
                     {"base", "ggml-base.bin", kBase.size(), platform::sha256_hex(kBase)}};
    engine.download = airig::quick_download();
  }
  // Every install artifact (binary, tag, models, markers, partial files) lives in this one folder
  // under the tools home.
  std::string dir() const { return home.tools() + "/whisper"; }
};

TEST(AsrEngine, FreshStatusThenInstallThenNoFurtherRequests) {
  Release r;
  Events ev;
  // A fresh home has no engine and no verified model, and the status call alone is enough to
  // create the whisper folder.
  EXPECT_EQ(asr::status(ev.app, r.engine).dump(), R"({"engine":false,"models":[]})");
  EXPECT_TRUE(fs::is_directory(r.dir()));  // looked up: created

  // On success ensure_engine yields the transcriber path first and the model path second; on
  // failure the error is a short user-facing string.
  auto got = asr::ensure_engine(ev.app, "base", r.engine);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->first, r.dir() + "/bin/Release/whisper-cli");
  EXPECT_EQ(got->second, r.dir() + "/ggml-base.bin");
  EXPECT_EQ(testutil::read_file(r.dir() + "/engine.tag"), "b4938");
  // The marker file holds the model's digest and is written only after the download checks out, so
  // its presence is what makes the model count as installed.
  EXPECT_EQ(testutil::read_file(r.dir() + "/ggml-base.bin.ok"), platform::sha256_hex(kBase));
  EXPECT_FALSE(fs::exists(r.dir() + "/whisper-bin-x64.zip"));  // deleted after unpacking
  // Unpacking must leave the transcriber owner-executable, or the later run step could not start
  // it.
  EXPECT_EQ(fs::status(got->first).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(asr::status(ev.app, r.engine).dump(), R"({"engine":true,"models":["base"]})");

  // Progress: the engine stage first, then the model's, each ending at 100.
  auto events = ev.of("asr-progress");
  ASSERT_FALSE(events.empty());
  // The 19 characters are exactly {"stage":"engine"," so only the stage is checked, not the first
  // percentage.
  EXPECT_EQ(events.front().substr(0, 19), R"({"stage":"engine",")");
  EXPECT_EQ(events.back(), R"({"stage":"model","pct":100})");

  // With the tag and the marker both matching, the second job must be satisfied from disk without
  // touching the host.
  auto before = r.host.paths().size();
  auto again = asr::ensure_engine(ev.app, "base", r.engine);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(r.host.paths().size(), before);  // a second job makes no request
}

TEST(AsrEngine, WhatCountsAsInstalled) {
  Release r;
  Events ev;
  ASSERT_TRUE(asr::ensure_engine(ev.app, "small", r.engine));
  // Counts the requests the host has seen so far; each block compares the count before and after
  // one call.
  auto requests = [&] { return r.host.paths().size(); };

  // Another build tag: the engine is fetched and unpacked again.
  testutil::write_file(r.dir() + "/engine.tag", "b4000\n");
  EXPECT_FALSE(asr::engine_installed(r.dir(), r.engine));
  auto n = requests();
  ASSERT_TRUE(asr::ensure_engine(ev.app, "small", r.engine));
  // The first request after the tag change is the archive, and exactly one request follows, so the
  // already verified model is not fetched again.
  EXPECT_EQ(r.host.paths()[n], "/rel/whisper.zip");
  EXPECT_EQ(requests(), n + 1);
  EXPECT_TRUE(asr::engine_installed(r.dir(), r.engine));

  // A model of the right size without its marker is fetched again.
  fs::remove(r.dir() + "/ggml-small-q5_1.bin.ok");
  // A model file of the right size still counts as missing while its marker is gone, so status
  // lists no models.
  EXPECT_EQ(asr::status(ev.app, r.engine).dump(), R"({"engine":true,"models":[]})");
  n = requests();
  ASSERT_TRUE(asr::ensure_engine(ev.app, "small", r.engine));
  EXPECT_EQ(r.host.paths()[n], "/models/ggml-small-q5_1.bin");
  EXPECT_TRUE(fs::exists(r.dir() + "/ggml-small-q5_1.bin.ok"));

  // An unknown model name means the first row.
  n = requests();
  // "large" is not a row, so the first row ("small") is used; it is already installed, so no
  // request is made.
  auto got = asr::ensure_engine(ev.app, "large", r.engine);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second, r.dir() + "/ggml-small-q5_1.bin");
  EXPECT_EQ(requests(), n);
}

TEST(AsrEngine, UnpackFailures) {
  struct Case {
    const char* name;
    std::string archive;
  };
  testutil::TempDir src;
  // A file named "other" is packed where the transcriber should be, giving a valid archive that
  // lacks whisper-cli.
  testutil::write_file(src / "other", "x");
  const Case cases[] = {
      {"archive without the transcriber", airig::zip_of({{"Release/other", src / "other"}})},
      {"not an archive at all", std::string(4096, 'z')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Release r;
    Events ev;
    r.host.put("/rel/whisper.zip", c.archive);
    // The pinned digest is set to the new archive's, so the download passes verification and the
    // failure comes only from unpacking.
    r.engine.build.sha256 = platform::sha256_hex(c.archive);
    auto got = asr::ensure_engine(ev.app, "small", r.engine);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "engine unpack failed");
    // On an unpack failure no tag is written and the downloaded archive is removed, so a later job
    // starts over.
    EXPECT_FALSE(fs::exists(r.dir() + "/engine.tag"));
    EXPECT_FALSE(fs::exists(r.dir() + "/whisper-bin-x64.zip"));
  }
}

TEST(AsrEngine, RowsWithoutAPinnedDigestAreNotAvailableAndFetchNothing) {
  {
    Release r;
    Events ev;
    // With an empty build digest the engine is refused before any request is sent.
    r.engine.build.sha256.clear();
    auto got = asr::ensure_engine(ev.app, "small", r.engine);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "not available on this system");
    EXPECT_TRUE(r.host.paths().empty());
  }
  {
    Release r;
    Events ev;
    // A model digest that is not a pinned digest refuses the model row only after the engine
    // archive has been fetched, as the single recorded request shows.
    r.engine.models[0].sha256 = "abc";
    auto got = asr::ensure_engine(ev.app, "small", r.engine);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "not available on this system");
    EXPECT_EQ(r.host.paths(), std::vector<std::string>{"/rel/whisper.zip"});
  }
  // This platform's own table: no row is installed without its digest.
  for (const auto& m : asr::engine_table().models) EXPECT_TRUE(m.sha256.empty() || asr::is_pinned_digest(m.sha256));
  // When the platform's build digest is not pinned, the call without an explicit engine must
  // refuse and must not install anything.
  if (!asr::is_pinned_digest(asr::engine_table().build.sha256)) {
    airig::DataHome home;
    Events ev;
    auto got = asr::ensure_engine(ev.app, "small");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "not available on this system");
  }
}

TEST(AsrEngine, CancelDuringTheModelDownloadKeepsThePartialFile) {
  Release r;
  Events ev;
  // An 8 MiB model (8 << 20 = 8,388,608 bytes) keeps the download running after the model stage
  // reports its first progress.
  std::string big = airig::model_bytes(8u << 20, 3);
  r.host.put("/models/ggml-small-q5_1.bin", big);
  r.engine.models[0].size = big.size();
  r.engine.models[0].sha256 = platform::sha256_hex(big);
  // Cancel as soon as the model's progress shows.
  ev.app.core()->emit = [&](std::string_view event, const std::string& payload) {
    if (event == "asr-progress" && payload.find("\"model\"") != std::string::npos) asr::cancel();
  };
  // CANCEL is process-wide state that persists between calls, so it is cleared before the
  // cancelled job and again before the resumed one.
  asr::CANCEL = false;
  auto got = asr::ensure_engine(ev.app, "small", r.engine);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "cancelled");
  // The cancelled download leaves its partial file (the .bin suffix replaced by .part) and no
  // marker, so the model is not yet considered installed.
  EXPECT_TRUE(fs::exists(r.dir() + "/ggml-small-q5_1.part"));
  EXPECT_FALSE(fs::exists(r.dir() + "/ggml-small-q5_1.bin.ok"));
  asr::CANCEL = false;
  ev.app.core()->emit = nullptr;
  ASSERT_TRUE(asr::ensure_engine(ev.app, "small", r.engine));
  auto paths = r.host.paths();
  EXPECT_EQ(paths.back(), "/models/ggml-small-q5_1.bin");
  // The resumed job sends a Range header starting "bytes=", which shows it continued from the
  // partial file instead of starting from byte zero.
  EXPECT_EQ(r.host.server.requests().back().header("range").substr(0, 6), "bytes=");  // resumed
}

}  // namespace
