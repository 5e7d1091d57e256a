// Renderer discovery: the SSDP answer reader and the description reader on tables of cases,
// then cast_discover on the test bed, finding a real TV (gmediarender) and a scripted one in a
// sibling namespace, dropping answers it must not follow and keeping the active renderer.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cast/cast.h"
#include "cast/netscan.h"
#include "fake_renderer.h"
#include "lan_bed.h"
#include "test_util.h"

using namespace std::chrono_literals;
using casttest::Call;
using casttest::FakeRenderer;

namespace {

// Dereferences the parse result, so it only works on valid address literals.
net::IpAddr ip(const char* text) { return *net::parse_ip(text); }

}  // namespace

// datagram_locations returns LOCATION URLs in answer order; only plain http URLs whose host is the
// responder's own literal address count.
TEST(CastDiscover, AnswerLinesThatAreFollowed) {
  const auto tv = ip("192.168.1.20");
  struct Case {
    std::string datagram;
    std::vector<std::string> want;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nLOCATION: http://192.168.1.20:1/a.xml\r\n\r\n", {"http://192.168.1.20:1/a.xml"}},
      {"HTTP/1.1 200 OK\r\nLocation:http://192.168.1.20/b\r\nlocation  :  http://192.168.1.20/c  \r\n",
       {"http://192.168.1.20/b", "http://192.168.1.20/c"}},
      {"HTTP/1.1 200 OK\nLoCaTiOn: http://192.168.1.20/lf-only\n", {"http://192.168.1.20/lf-only"}},
      {"LOCATION: https://192.168.1.20/secure\r\n", {}},
      {"LOCATION: http://tv.local/by-name\r\n", {}},
      {"LOCATION: http://192.168.1.21/other-machine\r\n", {}},
      {"LOCATION: http://8.8.8.8/public\r\n", {}},
      {"LOCATION: not a url\r\nLOCATIONS: http://192.168.1.20/x\r\nX-LOCATION: http://192.168.1.20/y\r\n", {}},
      {"", {}},
      {std::string(65000, 'L'), {}},
  };
  for (const auto& k : cases)
    EXPECT_EQ(netscan::datagram_locations(k.datagram, tv), k.want) << k.datagram.substr(0, 80);
  // The address must be the responder's, in the same family.
  EXPECT_TRUE(netscan::datagram_locations("LOCATION: http://[fe80::1]/d\r\n", ip("fe80::1")).size() == 1);
  EXPECT_TRUE(netscan::datagram_locations("LOCATION: http://192.168.1.20/d\r\n", ip("::ffff:192.168.1.20")).empty());
  // The search request is checked byte for byte, including MX: 2 and the renderer search target.
  EXPECT_EQ(netscan::search_request(netscan::kRendererTarget),
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: "
            "urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n");
}

TEST(CastDiscover, DescriptionsGiveRenderers) {
  const auto tv = ip("192.168.1.20");
  const auto loc = *net::parse_url("http://192.168.1.20:8080/dev/desc.xml");
  // Builds one service element with the given type suffix and control URL.
  auto svc = [](const std::string& type, const std::string& ctl) {
    return "<service><serviceType>urn:schemas-upnp-org:service:" + type + "</serviceType><controlURL>" + ctl +
           "</controlURL></service>";
  };
  // Wraps the device body; the extra part goes before the device, where URLBase sits.
  auto desc = [](const std::string& inner, const std::string& device_extra = "") {
    return "<root>" + device_extra + "<device>" + inner + "</device></root>";
  };
  struct Case {
    std::string name, description;
    std::optional<std::string> control, rendering, title, model;
  } cases[] = {
      {"relative to the location",
       desc("<friendlyName> Living &amp; Room "
            "</friendlyName><manufacturer>ACME</manufacturer><modelName>X1</modelName>" +
            svc("AVTransport:1", "ctl/av") + svc("RenderingControl:1", "/ctl/rc")),
       "http://192.168.1.20:8080/dev/ctl/av", "http://192.168.1.20:8080/ctl/rc", "Living & Room", "ACME X1"},
      {"relative to URLBase",
       desc("<friendlyName>TV</friendlyName>" + svc("AVTransport:1", "/upnp/control/AVTransport1"),
            "<URLBase>http://192.168.1.20:49152/</URLBase>"),
       "http://192.168.1.20:49152/upnp/control/AVTransport1", std::nullopt, "TV", ""},
      {"no name: the address",
       desc("<modelName>Only Model</modelName>" + svc("AVTransport:2", "http://192.168.1.20:1/av")),
       "http://192.168.1.20:1/av", std::nullopt, "192.168.1.20", "Only Model"},
      {"control on another host: dropped",
       desc("<friendlyName>Evil</friendlyName>" + svc("AVTransport:1", "http://192.168.1.99/av")), std::nullopt,
       std::nullopt, std::nullopt, std::nullopt},
      {"first accepted AVTransport wins",
       desc("<friendlyName>Two</friendlyName>" + svc("AVTransport:1", "http://10.0.0.1/av") +
            svc("AVTransport:1", "/second") + svc("AVTransport:1", "/third") +
            svc("RenderingControl:1", "https://192.168.1.20/rc")),
       "http://192.168.1.20:8080/second", std::nullopt, "Two", ""},
      {"no AVTransport: dropped", desc("<friendlyName>Speaker</friendlyName>" + svc("RenderingControl:1", "/rc")),
       std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"130 characters cut to 120",
       desc("<friendlyName>" + std::string(125, 'n') + "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9</friendlyName>" +
            svc("AVTransport:1", "/av")),
       "http://192.168.1.20:8080/av", std::nullopt, std::string(120, 'n'), ""},
  };
  for (const auto& k : cases) {
    auto r = cast::renderer_from_description(k.description, loc, tv);
    ASSERT_EQ(r.has_value(), k.control.has_value()) << k.name;
    if (!r) continue;
    EXPECT_EQ(r->control_url, *k.control) << k.name;
    EXPECT_EQ(r->rendering_url, k.rendering) << k.name;
    EXPECT_EQ(r->name, *k.title) << k.name;
    EXPECT_EQ(r->model, *k.model) << k.name;
    EXPECT_EQ(r->ip, tv);
  }
  // Cut in the middle of the services: what is complete still counts.
  std::string whole =
      desc("<friendlyName>Cut</friendlyName>" + svc("AVTransport:1", "/av") + svc("RenderingControl:1", "/rc"));
  // The cut falls inside the second service, so the complete AVTransport still yields a renderer
  // and the rendering URL stays empty.
  auto cut = cast::renderer_from_description(whole.substr(0, whole.find("/rc")), loc, tv);
  ASSERT_TRUE(cut);
  EXPECT_FALSE(cut->rendering_url);
}

TEST(CastDiscover, SortByLowerCasedName) {
  std::vector<cast::Renderer> list(5);
  // After lower-casing, "A" and "a" tie and keep their order, as do "É" and "é", giving ids 1, 2,
  // 0, 3, 4.
  const char* names[] = {"b", "A", "a",
                         "\xc3\x89"
                         "cran",
                         "\xc3\xa9"
                         "cran"};  // É and é tie: found order
  for (int i = 0; i < 5; ++i) {
    list[i].name = names[i];
    list[i].id = std::to_string(i);
  }
  cast::sort_renderers(list);
  std::vector<std::string> ids;
  for (auto& r : list) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "0", "3", "4"}));
}

TEST(CastDiscover, LocalAddressesAreThePrivateOnesUpToEight) {
  LANBED_REQUIRE();
  lanbed::Tv tv(8);
  ASSERT_TRUE(tv.ok());
  // The PC end already has 10.231.8.1; ten more private ones, and a public and a link-local
  // one on another interface.
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(lanbed::run("ip addr add 192.168.77." + std::to_string(10 + i) + "/24 dev " + tv.pc_interface()), 0);
  // A public address and a link-local one on lo, both of which must be left out.
  ASSERT_EQ(lanbed::run("ip addr add 203.0.113.5/24 dev lo && ip addr add 169.254.3.3/16 dev lo"), 0);
  auto addrs = netscan::local_private_ipv4();
  std::vector<std::string> texts;
  for (auto& a : addrs) texts.push_back(net::ip_to_string(a));
  EXPECT_EQ(texts, (std::vector<std::string>{"10.231.8.1", "192.168.77.10", "192.168.77.11", "192.168.77.12",
                                             "192.168.77.13", "192.168.77.14", "192.168.77.15", "192.168.77.16"}));
  // Removes the two addresses added to lo.
  lanbed::run("ip addr del 203.0.113.5/24 dev lo; ip addr del 169.254.3.3/16 dev lo");
}

// cast_discover on the bed: gmediarender and a scripted TV in the TV namespace are found with
// their names, answers that point elsewhere or are too long are not followed, and the renderer
// of the active cast stays usable.
TEST(CastDiscover, FindsTheTvsOnTheLan) {
  LANBED_REQUIRE();
  lanbed::Tv tv(9);
  ASSERT_TRUE(tv.ok());
  testutil::TempDir dir;
  // Two extra addresses in the TV namespace, one for each scripted renderer.
  std::string fake_ip = tv.add_address(3);
  std::string long_ip = tv.add_address(4);
  ASSERT_FALSE(fake_ip.empty());
  ASSERT_FALSE(long_ip.empty());
  FakeRenderer::Options opt;
  opt.ip = fake_ip;
  opt.netns = tv.ns();
  opt.ssdp = true;
  // One good answer, then LOCATIONs it must not follow: https, a name, another machine.
  opt.ssdp_answers = {
      "HTTP/1.1 200 OK\r\nLocation: {LOCATION}\r\nST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n",
      "HTTP/1.1 200 OK\r\nLOCATION: https://" + fake_ip +
          ":1/x.xml\r\nLOCATION: http://tv.lan/x.xml\r\nLOCATION: "
          "http://" +
          tv.ip() + ":1/not-from-there.xml\r\n\r\n"};
  // The good renderer answers every call with a well-behaved reply and the description named "ab
  // Fake".
  FakeRenderer fake([](const Call& c, int) { return casttest::well_behaved(c, casttest::description("ab Fake")); },
                    opt);
  FakeRenderer::Options big = opt;
  big.ip = long_ip;
  // The same renderer setup, but its only answer is padded with 2100 bytes so discovery must
  // discard it.
  big.ssdp_answers = {"HTTP/1.1 200 OK\r\nLOCATION: {LOCATION}\r\nX-PAD: " + std::string(2100, 'p') + "\r\n\r\n"};
  FakeRenderer too_long([](const Call& c, int) { return casttest::well_behaved(c, casttest::description("Long")); },
                        big);
  // Runs gmediarender with audio and video going to fakesink, under the name "Bed TV" with a fixed
  // UUID and port.
  ASSERT_TRUE(
      tv.start({"gmediarender", "-I", tv.interface(), "-f", "Bed TV", "-u", "6f7a1c2e-0000-4000-8000-00000000b0d9",
                "-p", "49494", "--gstout-audiopipe", "fakesink sync=true", "--gstout-videopipe", "fakesink sync=true"},
               dir / "tv.log"));

  shell::App app;
  app.manage(std::make_shared<cast::Cast>());
  auto& c = app.state<cast::Cast>();
  // Calls the discover command with an empty body, the same way the front end does.
  auto discover = [&] {
    shell::Invoke inv;
    inv.app = app;
    return lib::run_with_args(cast::cmd_cast_discover, inv);
  };
  // gmediarender needs a moment before it answers searches.
  shell::json found;
  // Retries up to 20 times, since gmediarender may not answer the first searches.
  for (int i = 0; i < 20; ++i) {
    auto r = discover();
    ASSERT_TRUE(r) << r.error();
    found = shell::json::parse(*r);
    if (found.size() >= 2) break;
  }
  ASSERT_EQ(found.size(), 2u) << found.dump() << testutil::read_file(dir / "tv.log");
  // The list is sorted by lower-cased name, so "ab Fake" comes before "Bed TV".
  EXPECT_EQ(found[0]["name"], "ab Fake");
  EXPECT_EQ(found[0]["ip"], fake_ip);
  EXPECT_EQ(found[0]["volume"], true);
  EXPECT_EQ(found[1]["name"], "Bed TV");
  EXPECT_EQ(found[1]["ip"], tv.ip());
  // Each id is a 32-character string.
  EXPECT_EQ(found[0]["id"].get<std::string>().size(), 32u);
  std::vector<std::string> keys;
  auto ordered = shell::ordered_json::parse(*discover());
  // The JSON keys must come in exactly this order.
  for (auto& [k, v] : ordered[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "ip", "volume"}));
  EXPECT_GE(too_long.searches(), 1);  // it was asked, its answer was lost
  // Only the description of the followed answers was fetched.
  for (auto& call : fake.calls()) EXPECT_EQ(call.target, "/description.xml");

  // Cast to the scripted TV, then discover again: new ids, and the old id still names the
  // renderer of the active cast.
  found = shell::json::parse(*discover());
  std::string old_id = found[0]["id"];
  cast::CastSrc src;
  src.path = dir / "a.mp3";
  src.title = "a";
  // A 5 s sine tone to cast.
  ASSERT_EQ(
      std::system(("ffmpeg -hide_banner -loglevel error -f lavfi -i sine=duration=5 '" + *src.path + "'").c_str()), 0);
  auto started = cast::start_blocking(c, old_id, src, 0, false);
  ASSERT_TRUE(started) << started.error();
  // The cast is still active, and discovery still hands out new ids, yet the old id stays in the
  // device map next to the two new ones.
  found = shell::json::parse(*discover());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_NE(found[0]["id"], old_id);
  {
    std::lock_guard lk(c.devices_mu);
    EXPECT_EQ(c.devices.size(), 3u);
    EXPECT_TRUE(c.devices.count(old_id));
  }
  cast::stop_session(c, false);
  // Once the session has stopped, the next discovery keeps only the renderers it found, and the
  // old id is gone.
  found = shell::json::parse(*discover());
  std::lock_guard lk(c.devices_mu);
  EXPECT_EQ(c.devices.size(), found.size());
  EXPECT_FALSE(c.devices.count(old_id));
}

int main(int argc, char** argv) {
  lanbed::enter();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
