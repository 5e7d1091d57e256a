// Casting to a real TV: gmediarender (fakesink outputs, synced to the clock) in a sibling
// network namespace over a veth pair. Our media server serves each mode, the control client
// loads and plays it, and the TV must report PLAYING with its position moving.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "cast/cast.h"
#include "cast/media_server.h"
#include "cast/netscan.h"
#include "cast/upnp.h"
#include "lan_bed.h"
#include "platform/text.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace {

// EXPECT rather than ASSERT, because this helper returns a value. A failed ffmpeg run is recorded,
// and the test then fails later on the missing file.
std::string make_clip(const testutil::TempDir& dir, const std::string& name, const std::string& args) {
  std::string out = dir / name;
  std::string cmd = "ffmpeg -hide_banner -loglevel error -y " + args + " '" + out + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return out;
}

// The TV's AVTransport control URL, read from its description once it answers.
std::optional<std::string> control_url(const std::string& base) {
  // The description is read from a fixed path under base. An unparseable base gives nullopt
  // without any request.
  auto url = net::parse_url(base + "/description.xml");
  if (!url) return std::nullopt;
  net::Agent agent;
  // Each attempt is limited to 2 s. With 100 attempts and 200 ms pauses, the wait is bounded even
  // when the TV never answers.
  agent.total_timeout = 2s;
  net::Request req;
  req.url = *url;
  // The TV needs a moment to come up: ask until it answers (bounded).
  for (int i = 0; i < 100; ++i) {
    // The body is read with a 512 KiB limit.
    auto a = netscan::read_text_limited(agent, req, 512 * 1024);
    // Only a 200 answer ends the retries. Once the TV has answered, a description without an
    // AVTransport service returns nullopt at once instead of asking again.
    if (a && a->status == 200) {
      for (auto block : netscan::service_blocks(a->text)) {
        auto type = netscan::xml_text(block, "serviceType");
        auto ctl = netscan::xml_text(block, "controlURL");
        // The controlURL is appended to base as it stands.
        if (type && ctl && *type == cast::kAvTransport) return base + std::string(*ctl);
      }
      return std::nullopt;
    }
    std::this_thread::sleep_for(200ms);
  }
  return std::nullopt;
}

// A failed SOAP call gives "UNREACHABLE" and a missing state element gives "". The polling loop's
// failure message therefore shows which of the two happened.
std::string transport_state(const std::string& ctl) {
  auto r = cast::soap_call(ctl, cast::kAvTransport, "GetTransportInfo", cast::instance_id_arg(), 3s);
  if (!r) return "UNREACHABLE";
  auto s = netscan::xml_text(*r, "CurrentTransportState");
  return s ? std::string(platform::trim_ascii(*s)) : "";
}

// A failed call gives nullopt, and a missing RelTime element passes nullopt on to parse_hms.
std::optional<double> position(const std::string& ctl) {
  auto r = cast::soap_call(ctl, cast::kAvTransport, "GetPositionInfo", cast::instance_id_arg(), 3s);
  if (!r) return std::nullopt;
  auto t = netscan::xml_text(*r, "RelTime");
  return cast::parse_hms(t ? std::optional<std::string_view>(*t) : std::nullopt);
}

}  // namespace

TEST(CastRenderer, EveryModePlaysOnARealTv) {
  LANBED_REQUIRE();
  // Each test builds the TV with its own index (1 here, 2 below).
  lanbed::Tv tv(1);
  ASSERT_TRUE(tv.ok()) << "could not build the TV namespace";
  testutil::TempDir dir;
  // fakesink with sync=true consumes the media at clock speed. The TV's position therefore
  // advances in real time, which the checks below rely on. Port 49494 must match the URL on the
  // next line.
  ASSERT_TRUE(
      tv.start({"gmediarender", "-I", tv.interface(), "-f", "Bed TV", "-u", "6f7a1c2e-0000-4000-8000-00000000b0d1",
                "-p", "49494", "--gstout-audiopipe", "fakesink sync=true", "--gstout-videopipe", "fakesink sync=true"},
               dir / "tv.log"));
  auto ctl = control_url("http://" + tv.ip() + ":49494");
  // On failure the TV's own log is printed.
  ASSERT_TRUE(ctl) << testutil::read_file(dir / "tv.log");

  struct Case {
    std::string name, args;
    // The clips last 30 s, so none ends while the polling below waits for a moving position.
    cast::Mode mode;
  } cases[] = {
      {"clip.mp4",
       "-f lavfi -i testsrc2=size=320x240:rate=25:duration=30 -f lavfi -i sine=duration=30 -c:v libx264 "
       "-preset ultrafast -pix_fmt yuv420p -c:a aac -movflags +faststart",
       cast::Mode::direct},
      {"ac3.mkv",
       "-f lavfi -i testsrc2=size=320x240:rate=25:duration=30 -f lavfi -i sine=duration=30 -c:v libx264 "
       "-preset ultrafast -pix_fmt yuv420p -c:a ac3",
       cast::Mode::remux},
      {"hevc10.mkv",
       "-f lavfi -i testsrc2=size=320x240:rate=25:duration=30 -f lavfi -i sine=duration=30 -c:v libx265 "
       "-preset ultrafast -pix_fmt yuv420p10le -x265-params log-level=none -c:a aac",
       cast::Mode::transcode},
  };
  auto started = cast::start_media_server(*net::parse_ip(tv.ip()));
  ASSERT_TRUE(started) << started.error();
  cast::MediaServer server = *started;
  // The server is started for the TV's address. Its local_ip must be the PC's side of the veth
  // pair, the address the TV can reach.
  EXPECT_EQ(net::ip_to_string(server.local_ip), tv.pc_ip());
  for (const auto& c : cases) {
    std::string path = make_clip(dir, c.name, c.args);
    auto entry = cast::register_media(server, path, false, c.mode, 0, std::nullopt, false, 25);
    // The request count is taken before the load, so a rise afterwards shows that the TV fetched
    // from this server.
    std::uint64_t before = server.requests->load();
    auto played = cast::load_and_play(*ctl, cast::media_url(server, entry), c.name, entry.mime, c.mode, 30);
    ASSERT_TRUE(played) << c.name << ": " << played.error();
    // The TV fetches the media and plays it: PLAYING, then a later position than the first seen.
    std::string state;
    // Up to 120 polls at 250 ms, about 30 s, for the TV to reach PLAYING.
    for (int i = 0; i < 120 && state != "PLAYING"; ++i) {
      state = transport_state(*ctl);
      if (state != "PLAYING") std::this_thread::sleep_for(250ms);
    }
    EXPECT_EQ(state, "PLAYING") << c.name << "\n" << testutil::read_file(dir / "tv.log");
    auto first = position(*ctl);
    std::optional<double> later;
    // The first position is taken just after PLAYING. The loop waits up to about 30 s for a larger
    // one; both readings must exist for the comparison.
    for (int i = 0; i < 120; ++i) {
      later = position(*ctl);
      if (first && later && *later > *first) break;
      std::this_thread::sleep_for(250ms);
    }
    ASSERT_TRUE(first && later) << c.name;
    EXPECT_GT(*later, *first) << c.name;
    EXPECT_GT(server.requests->load(), before) << c.name;
    (void)cast::soap_call(*ctl, cast::kAvTransport, "Stop", cast::instance_id_arg(), 6s);
  }
  cast::shutdown_server(server);
  // Any child processes left after shutdown are waited for for up to 20 s.
  EXPECT_TRUE(testutil::wait_no_children(20).size() <= 1);  // only the TV itself is left
}

// The same through cast_start: the session decides the mode from the probe, serves it and the
// TV reports PLAYING with its position moving in cast_status; each start replaces the last.
TEST(CastRenderer, CastStartPlaysEveryModeOnARealTv) {
  LANBED_REQUIRE();
  lanbed::Tv tv(2);
  ASSERT_TRUE(tv.ok()) << "could not build the TV namespace";
  testutil::TempDir dir;
  ASSERT_TRUE(
      tv.start({"gmediarender", "-I", tv.interface(), "-f", "Bed TV", "-u", "6f7a1c2e-0000-4000-8000-00000000b0d2",
                "-p", "49494", "--gstout-audiopipe", "fakesink sync=true", "--gstout-videopipe", "fakesink sync=true"},
               dir / "tv.log"));
  auto ctl = control_url("http://" + tv.ip() + ":49494");
  ASSERT_TRUE(ctl) << testutil::read_file(dir / "tv.log");
  // The device is registered by hand with its control URL and address, so the session needs no
  // discovery.
  cast::Cast c;
  cast::Renderer r;
  r.id = "tv";
  r.name = "Bed TV";
  r.control_url = *ctl;
  r.ip = *net::parse_ip(tv.ip());
  c.devices["tv"] = r;
  // Every case shares 30 s of video and sine audio. The cases differ only in codecs and container.
  const std::string video = "-f lavfi -i testsrc2=size=320x240:rate=25:duration=30 -f lavfi -i sine=duration=30 ";
  struct Case {
    std::string name, args, mode;
    // The remux case starts at 4 s, so the status position must be at least that offset.
    double start;
  } cases[] = {
      {"clip.mp4", video + "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -movflags +faststart", "direct",
       0},
      {"ac3.mkv", video + "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a ac3", "remux", 4},
      {"hevc10.mkv", video + "-c:v libx265 -preset ultrafast -pix_fmt yuv420p10le -x265-params log-level=none -c:a aac",
       "transcode", 0},
  };
  for (const auto& k : cases) {
    cast::CastSrc src;
    src.path = make_clip(dir, k.name, k.args);
    src.title = k.name;
    auto started = cast::start_blocking(c, "tv", src, k.start, false);
    ASSERT_TRUE(started) << k.name << ": " << started.error();
    EXPECT_EQ(cast::mode_text(started->mode), k.mode);
    cast::CastStatus st;
    for (int i = 0; i < 120; ++i) {
      st = cast::status_blocking(c);
      if (st.state == "PLAYING") break;
      std::this_thread::sleep_for(250ms);
    }
    EXPECT_EQ(st.state, "PLAYING") << k.name << "\n" << testutil::read_file(dir / "tv.log");
    EXPECT_GE(st.position, k.start) << k.name;
    double first = st.position;
    // Waits for the status position to pass the first reading taken at PLAYING.
    for (int i = 0; i < 120 && st.position <= first; ++i) {
      std::this_thread::sleep_for(250ms);
      st = cast::status_blocking(c);
    }
    EXPECT_GT(st.position, first) << k.name;
    EXPECT_GT(st.requests, 0u) << k.name;
  }
  // Each start replaced the previous cast, so one stop ends the last one, and the TV must then
  // report STOPPED.
  cast::stop_session(c, false);
  EXPECT_EQ(transport_state(*ctl), "STOPPED");
  EXPECT_TRUE(testutil::wait_no_children(20).size() <= 1);  // only the TV itself is left
}

int main(int argc, char** argv) {
  // Runs before gtest is set up, so it comes ahead of every test in this program.
  lanbed::enter();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
