// The UPnP control client: the XML helpers and time texts as tables, the envelope and DIDL-Lite
// checked by a real XML parser, and every SOAP path against a scripted renderer over HTTP.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <cmath>
#include <limits>

#include "cast/netscan.h"
#include "cast/upnp.h"
#include "fake_renderer.h"

using namespace std::chrono_literals;
using casttest::FakeRenderer;
using casttest::Reply;

// The table pins down how netscan::xml_text finds an element. It returns the raw text between the
// first matching start tag and the next end tag, with no trimming and no unescaping. It matches
// names case-sensitively and ignores namespace prefixes. A start tag with no closing '>' or no end
// tag gives no value.
TEST(CastXml, ElementText) {
  struct Case {
    std::string xml, tag;
    // std::nullopt means no element was found. An empty string means the element was present but
    // empty.
    std::optional<std::string> want;
  } cases[] = {
      {"<a><CurrentTransportState> PLAYING </CurrentTransportState></a>", "CurrentTransportState", " PLAYING "},
      // A prefix match: the first start tag beginning with the name wins.
      {"<CurrentURIMetaData>m</CurrentURIMetaData><CurrentURI>u</CurrentURI>", "CurrentURI",
       "m</CurrentURIMetaData><CurrentURI>u"},
      {"<x:RelTime attr=\"1\">0:00:03</x:RelTime>", "RelTime", std::nullopt},  // no namespace handling
      {"<RelTime attr=\"1\">0:00:03</RelTime>", "RelTime", "0:00:03"},
      {"<RelTime>0:00:03", "RelTime", std::nullopt},
      {"<RelTime", "RelTime", std::nullopt},
      {"<reltime>1</reltime>", "RelTime", std::nullopt},  // case-sensitive
      {"<e>&amp;lt;</e>", "e", "&amp;lt;"},               // still escaped
      {"<e></e>", "e", ""},
      {"", "e", std::nullopt},
  };
  for (const auto& c : cases) {
    // The result is copied into an owned std::string so that it compares with the optional string
    // in the table.
    auto got = netscan::xml_text(c.xml, c.tag);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.want) << c.xml;
  }
}

// Unescaping knows only the five named XML entities plus "&#39;". Other numeric references and
// "&nbsp;" pass through untouched. Escaping turns the five special characters into entities and
// keeps UTF-8 bytes. It drops control characters below 0x20 except tab, newline and carriage
// return.
TEST(CastXml, EscapeAndUnescape) {
  const struct Case {
    std::string in, want;
  } unescape[] = {
      {"a &lt;b&gt; &quot;c&quot; &apos;d&apos; &#39;e&#39; &amp; f", "a <b> \"c\" 'd' 'e' & f"},
      // "&lt;" runs before "&amp;" and finds nothing; "&amp;" then gives "&lt;", left as it is.
      {"&amp;lt;", "&lt;"},
      {"&#60; &#x3C; &nbsp;", "&#60; &#x3C; &nbsp;"},
      {"&amp;amp;", "&amp;"},
      {"&", "&"},
  };
  // Each entity is replaced in one pass, so "&amp;amp;" loses only one level and becomes "&amp;".
  // A lone "&" stays as it is.
  for (const auto& c : unescape) EXPECT_EQ(netscan::xml_unescape(c.in), c.want) << c.in;

  struct Esc {
    std::string in, want;
  } escape[] = {
      {"Tom & Jerry <1> \"q\" 'a'", "Tom &amp; Jerry &lt;1&gt; &quot;q&quot; &apos;a&apos;"},
      {std::string("a\x01"
                   "b\x1f"
                   "c\td\ne\rf"),
       "abc\td\ne\rf"},
      {"\xed\x95\x9c\xea\xb8\x80 \xf0\x9f\x8e\xac", "\xed\x95\x9c\xea\xb8\x80 \xf0\x9f\x8e\xac"},
      {"", ""},
  };
  for (const auto& c : escape) EXPECT_EQ(cast::xml_escape(c.in), c.want);
  // Escape then unescape gives the text back (control characters aside).
  std::string text = "<a href=\"x?y=1&z='2'\">&amp;</a>";
  // The text has no control characters, so escaping and then unescaping returns every byte of it.
  EXPECT_EQ(netscan::xml_unescape(cast::xml_escape(text)), text);
}

// service_blocks yields the inner text of each complete <service>...</service> pair. The third
// block has no closing tag and is dropped. A lone start tag gives an empty list.
TEST(CastXml, ServiceBlocks) {
  auto blocks = netscan::service_blocks(
      "<root><serviceList><service><a>1</a></service><service><b>2</b></service><service><c>3</c></serviceList>");
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], "<a>1</a>");
  EXPECT_EQ(blocks[1], "<b>2</b>");
  EXPECT_TRUE(netscan::service_blocks("<service>").empty());
}

// format_hms truncates to whole seconds and never wraps the hours. For example, 7384.2 is 2×3600
// plus 184, so it prints as 02:03:04, and 59.999 prints as 00:00:59. Negative, NaN and infinite
// inputs all print as zero. Very large finite values are printed with no clamping.
TEST(CastHms, FormatAndParse) {
  struct F {
    double in;
    std::string want;
  } formats[] = {{0, "00:00:00"},
                 {3725.9, "01:02:05"},
                 {360000, "100:00:00"},
                 {7384.2, "02:03:04"},
                 {59.999, "00:00:59"},
                 {-5, "00:00:00"},
                 {std::nan(""), "00:00:00"},
                 {std::numeric_limits<double>::infinity(), "00:00:00"},
                 {1e30, "5124095576030431:00:15"}};
  for (const auto& c : formats) EXPECT_EQ(cast::format_hms(c.in), c.want) << c.in;

  // parse_hms needs exactly three ':' fields. It trims outer spaces, allows a fractional hour (1.5
  // hours is 5400 seconds) and fractional seconds, and ignores a "/..." tail after the seconds. It
  // rejects minutes of 60 or more, seconds of 61 or more, negatives, NaN, infinity, inner spaces
  // and empty fields.
  struct P {
    std::optional<std::string> in;
    std::optional<double> want;
  } parses[] = {
      {std::nullopt, std::nullopt},
      {"0:01:02.500", 62.5},
      {" 01:02:05 ", 3725.0},
      {"100:00:00", 360000.0},
      {"0:00:03/5", 3.0},
      {"0:00:03/0:10:00", std::nullopt},  // the split at ':' comes first
      {"0:00:60.9", 60.9},
      {"1.5:00:00", 5400.0},
      {"NOT_IMPLEMENTED", std::nullopt},
      {"1:60:00", std::nullopt},
      {"12:00", std::nullopt},
      {"0:00:61", std::nullopt},
      {"-1:00:00", std::nullopt},
      {"0:-1:00", std::nullopt},
      {"1:2:3:4", std::nullopt},
      {"a:00:00", std::nullopt},
      {"::", std::nullopt},
      {"0: 1:00", std::nullopt},
      {"nan:00:00", std::nullopt},
      {"inf:00:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : parses) {
    // The stored std::string is converted into the optional string_view argument, and an absent
    // case becomes std::nullopt.
    auto got = cast::parse_hms(c.in ? std::optional<std::string_view>(*c.in) : std::nullopt);
    // ASSERT stops the loop before *c.want would be read when the expected value is empty.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.in.value_or("<none>");
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.want) << *c.in;
    }
  }
  // The round trip holds for whole seconds, including hour counts above 99.
  for (double s : {0.0, 1.0, 59.0, 3599.0, 86399.0, 360000.0}) EXPECT_EQ(cast::parse_hms(cast::format_hms(s)), s);
}

TEST(CastSoap, EnvelopeAndMetadataAreWellFormed) {
  // Argument values are escaped inside their elements, so "a<&>b" becomes "a&lt;&amp;&gt;b" in the
  // body.
  std::string env = cast::soap_envelope(cast::kAvTransport, "Seek", {{"InstanceID", "0"}, {"Target", "a<&>b"}});
  EXPECT_EQ(
      env,
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:Seek "
      "xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\"><InstanceID>0</InstanceID><Target>a&lt;&amp;&gt;b"
      "</Target></u:Seek></s:Body></s:Envelope>");

  // The title starts with "Tom & Jerry <live>" (18 characters), then \x01 and a space (20
  // characters), then 300 'x'. The cut keeps 200 characters, which is 180 'x'. Escaping then drops
  // \x01, so 199 characters remain.
  std::string title = std::string("Tom & Jerry <live>\x01 ") + std::string(300, 'x');
  std::string url = "http://10.0.0.2:4000/m/tok?a=1&b=2";
  // Mode::direct selects the OP=01;CI=0 DLNA flags. A duration of 7384.2 becomes the duration
  // attribute "02:03:04.000".
  std::string didl = cast::didl_metadata(url, title, "video/mp4", cast::Mode::direct, 7384.2);
  std::string outer = cast::soap_envelope(cast::kAvTransport, "SetAVTransportURI",
                                          {{"InstanceID", "0"}, {"CurrentURI", url}, {"CurrentURIMetaData", didl}});
  // The '&' in the URL is escaped once inside the DIDL and again when the DIDL becomes a SOAP
  // argument.
  EXPECT_NE(outer.find("&amp;amp;"), std::string::npos);  // escaped twice inside the argument

  pugi::xml_document env_doc;
  // Parsing with pugixml shows the envelope is well-formed even though it carries a nested XML
  // document.
  ASSERT_TRUE(env_doc.load_string(outer.c_str()));
  auto action = env_doc.child("s:Envelope").child("s:Body").child("u:SetAVTransportURI");
  ASSERT_TRUE(action);
  EXPECT_EQ(std::string(action.child_value("CurrentURI")), url);
  // child_value undoes exactly one level of escaping, which gives back the DIDL text unchanged.
  EXPECT_EQ(std::string(action.child_value("CurrentURIMetaData")), didl);

  pugi::xml_document d;
  ASSERT_TRUE(d.load_string(didl.c_str()));
  auto item = d.child("DIDL-Lite").child("item");
  std::string got_title = item.child_value("dc:title");
  // The cut counts the control character, which escaping then drops.
  EXPECT_EQ(got_title, "Tom & Jerry <live> " + std::string(200 - 20, 'x'));
  EXPECT_EQ(std::string(item.child_value("upnp:class")), "object.item.videoItem");
  auto res = item.child("res");
  EXPECT_EQ(std::string(res.attribute("protocolInfo").value()),
            "http-get:*:video/mp4:DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000");
  EXPECT_EQ(std::string(res.attribute("duration").value()), "02:03:04.000");
  EXPECT_EQ(std::string(res.child_value()), url);

  // In these rows, the audio class appears only with the lowercase "audio/" prefix. Mode::direct
  // gets OP=01;CI=0, and audio, transcode and remux get OP=00;CI=1. The duration attribute is
  // missing for 0.4 and 0.5 seconds and present for 0.6 and 60.
  struct Case {
    std::string mime;
    cast::Mode mode;
    double duration;
    std::string cls, features;
    bool has_duration;
  } cases[] = {
      {"audio/mpeg", cast::Mode::audio, 0.4, "object.item.audioItem.musicTrack", "DLNA.ORG_OP=00;DLNA.ORG_CI=1;",
       false},
      {"audio/", cast::Mode::audio, 0.6, "object.item.audioItem.musicTrack", "DLNA.ORG_OP=00;DLNA.ORG_CI=1;", true},
      {"audio", cast::Mode::audio, 0.6, "object.item.videoItem", "DLNA.ORG_OP=00;DLNA.ORG_CI=1;", true},
      {"Audio/mpeg", cast::Mode::direct, 0.6, "object.item.videoItem", "DLNA.ORG_OP=01;DLNA.ORG_CI=0;", true},
      {"video/mpeg", cast::Mode::transcode, 0.5, "object.item.videoItem", "DLNA.ORG_OP=00;DLNA.ORG_CI=1;", false},
      {"video/mp2t", cast::Mode::remux, 60, "object.item.videoItem", "DLNA.ORG_OP=00;DLNA.ORG_CI=1;", true},
  };
  for (const auto& c : cases) {
    pugi::xml_document doc;
    std::string text = cast::didl_metadata(url, "t", c.mime, c.mode, c.duration);
    ASSERT_TRUE(doc.load_string(text.c_str())) << text;
    auto it = doc.child("DIDL-Lite").child("item");
    EXPECT_EQ(std::string(it.child_value("upnp:class")), c.cls) << c.mime;
    EXPECT_EQ(std::string(it.child("res").attribute("protocolInfo").value()),
              "http-get:*:" + c.mime + ":" + c.features + "DLNA.ORG_FLAGS=01700000000000000000000000000000");
    EXPECT_EQ(bool(it.child("res").attribute("duration")), c.has_duration) << c.duration;
    // dlna_features yields the same text as the fourth field of protocolInfo.
    EXPECT_EQ(cast::dlna_features(c.mode), c.features + "DLNA.ORG_FLAGS=01700000000000000000000000000000");
  }
}

TEST(CastSoap, AnswersAndFaults) {
  // The 300 KiB filler pushes <Late> past the point where the answer body is cut.
  std::string big = "<r><CurrentVolume>7</CurrentVolume>" + std::string(300 * 1024, 'a') + "<Late>1</Late></r>";
  struct Case {
    std::string name;
    Reply reply;
    bool ok;
    // The error text shows how faults map. Code and description are joined as "upnp <code>
    // <description>" with the description unescaped, and a missing code leaves two spaces. A
    // non-SOAP error page becomes "http <status>". A 302 is not followed, so its body counts as
    // the answer. Each invalid UTF-8 byte becomes U+FFFD.
    std::string want;  // the error text, or a prefix of the answer body
  } cases[] = {
      {"fault 701",
       {casttest::soap_fault("701", "Transition &amp; not available")},
       false,
       "upnp 701 Transition & not available"},
      {"fault without description",
       {casttest::http_answer(500, "Error", "<errorCode>701</errorCode>")},
       false,
       "upnp 701"},
      {"description only",
       {casttest::http_answer(500, "Error", "<errorDescription>busy</errorDescription>")},
       false,
       "upnp  busy"},
      {"404 page", {casttest::http_answer(404, "Not Found", "<html>nope</html>", "text/html")}, false, "http 404"},
      {"redirect is an answer",
       {"HTTP/1.1 302 Found\r\nLocation: http://10.9.9.9/\r\nContent-Length: 5\r\n\r\nmoved"},
       true,
       "moved"},
      {"bad UTF-8", {casttest::http_answer(200, "OK", "<a>\xff\xfe</a>")}, true, "<a>\xef\xbf\xbd\xef\xbf\xbd</a>"},
      {"cut at the limit", {casttest::http_answer(200, "OK", big)}, true, "<r><CurrentVolume>7</CurrentVolume>aaa"},
  };
  for (const auto& c : cases) {
    // Each renderer answers every request with the reply from its case.
    FakeRenderer tv([&](const casttest::Call&, int) { return c.reply; });
    auto r =
        cast::soap_call(tv.url(), cast::kAvTransport, "GetVolume", {{"InstanceID", "0"}, {"Channel", "Master"}}, 3s);
    // On failure the message prints the answer or the error, whichever exists.
    ASSERT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? *r : r.error());
    if (c.ok) {
      EXPECT_TRUE(r->starts_with(c.want)) << c.name;
    } else {
      EXPECT_EQ(r.error(), c.want) << c.name;
    }
    if (c.name == "cut at the limit") {
      // The answer is cut to exactly 256 KiB. The early <CurrentVolume> survives and <Late> is
      // lost.
      EXPECT_EQ(r->size(), 256u * 1024u);
      EXPECT_EQ(netscan::xml_text(*r, "CurrentVolume"), "7");
      EXPECT_FALSE(netscan::xml_text(*r, "Late"));
    }
    // What the renderer received.
    auto calls = tv.calls();
    ASSERT_EQ(calls.size(), 1u) << c.name;
    // Every case must send exactly one POST with the SOAP content type and a quoted SOAPACTION of
    // the form "service#action".
    EXPECT_TRUE(calls[0].head.starts_with("POST /ctl/AVTransport HTTP/1.1\r\n"));
    EXPECT_NE(calls[0].head.find("\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"), std::string::npos);
    EXPECT_NE(calls[0].head.find("\r\nSOAPACTION: \"urn:schemas-upnp-org:service:AVTransport:1#GetVolume\"\r\n"),
              std::string::npos);
    // The request body must match soap_envelope byte for byte, which shows soap_call builds its
    // body that way.
    EXPECT_EQ(calls[0].body,
              cast::soap_envelope(cast::kAvTransport, "GetVolume", {{"InstanceID", "0"}, {"Channel", "Master"}}));
  }
}

// Transport failures give an error, never an exception, and the error text does not start with
// "upnp".
TEST(CastSoap, TransportFailures) {
  {  // The renderer hangs up without an answer.
    // An empty Reply makes the renderer close the connection without answering.
    FakeRenderer tv([](const casttest::Call&, int) { return Reply{}; });
    auto r = cast::soap_call(tv.url(), cast::kAvTransport, "Stop", cast::instance_id_arg(), 3s);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
  }
  {  // It accepts and never answers within the limit.
    FakeRenderer tv([](const casttest::Call& c, int) { return Reply{casttest::soap_ok(c.action), 4000}; });
    auto r = cast::soap_call(tv.url(), cast::kAvTransport, "Stop", cast::instance_id_arg(), 300ms);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().starts_with("upnp")) << r.error();
  }
  {  // Nobody listens.
    // The renderer is destroyed when this block ends, so the URL then points at a port with no
    // listener.
    std::string url;
    {
      FakeRenderer gone([](const casttest::Call&, int) { return Reply{}; });
      url = gone.url();
    }
    EXPECT_FALSE(cast::soap_call(url, cast::kAvTransport, "Stop", cast::instance_id_arg(), 1s));
  }
  // A URL that cannot be parsed fails just as a dead host does.
  EXPECT_FALSE(cast::soap_call("not a url", cast::kAvTransport, "Stop", cast::instance_id_arg(), 1s));
}

// load_and_play sends Stop and ignores its fault. It then sends SetAVTransportURI with DIDL
// metadata and, if that fails, retries once with empty metadata. When the retry also fails, the
// first attempt's error is reported and Play is never sent. Play is tried up to four times, and
// the last fault is returned.
TEST(CastLoadAndPlay, RetriesAndErrors) {
  struct Case {
    std::string name;
    bool refuse_metadata;
    int set_failures;   // SetAVTransportURI answers that fail
    int play_failures;  // Play answers that fail before one succeeds
    std::optional<std::string> error;
    std::vector<std::string> actions;
  } cases[] = {
      {"plain", false, 0, 0, std::nullopt, {"Stop", "SetAVTransportURI", "Play"}},
      {"metadata refused", true, 0, 0, std::nullopt, {"Stop", "SetAVTransportURI", "SetAVTransportURI", "Play"}},
      {"set fails twice", false, 2, 0, "upnp 714 first set", {"Stop", "SetAVTransportURI", "SetAVTransportURI"}},
      {"play fails twice", false, 0, 2, std::nullopt, {"Stop", "SetAVTransportURI", "Play", "Play", "Play"}},
      {"play fails always",
       false,
       0,
       9,
       "upnp 701 play 4",
       {"Stop", "SetAVTransportURI", "Play", "Play", "Play", "Play"}},
  };
  for (const auto& c : cases) {
    // nth counts the calls of the same action starting at 1, which is why the fourth Play reports
    // "play 4".
    FakeRenderer tv([&](const casttest::Call& call, int nth) -> Reply {
      if (call.action == "Stop") return {casttest::soap_fault("701", "no stop")};  // ignored
      if (call.action == "SetAVTransportURI") {
        if (nth <= c.set_failures) return {casttest::soap_fault("714", nth == 1 ? "first set" : "second set")};
        // Metadata is detected by the escaped DIDL root inside the argument.
        bool has_meta = call.body.find("&lt;DIDL-Lite") != std::string::npos;
        if (c.refuse_metadata && has_meta) return {casttest::soap_fault("714", "Illegal MIME-type")};
        return {casttest::soap_ok(call.action)};
      }
      if (call.action == "Play" && nth <= c.play_failures)
        return {casttest::soap_fault("701", "play " + std::to_string(nth))};
      return {casttest::soap_ok(call.action)};
    });
    auto r = cast::load_and_play(tv.url(), "http://10.0.0.2:1/m", "Movie", "video/mp4", cast::Mode::direct, 90);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    }
    EXPECT_EQ(tv.actions(), c.actions) << c.name;
    auto calls = tv.calls();
    // calls[2] is the second SetAVTransportURI, which follows Stop and the first attempt.
    if (c.refuse_metadata) {  // the second attempt carries the URL and empty metadata
      EXPECT_NE(
          calls[2].body.find("<CurrentURI>http://10.0.0.2:1/m</CurrentURI><CurrentURIMetaData></CurrentURIMetaData>"),
          std::string::npos);
    }
    for (const auto& call : calls)
      if (call.action == "Play") {
        // Every Play request asks for normal speed on instance 0.
        EXPECT_NE(call.body.find("<InstanceID>0</InstanceID><Speed>1</Speed>"), std::string::npos);
      }
  }
}

// seek_when_playing polls GetTransportInfo until the trimmed state is PLAYING, then sends one
// REL_TIME Seek and stops polling. It ignores faulted polls and gives up after 20 polls without
// seeking. When the callback returns false, it sends no request at all.
TEST(CastSeekWhenPlaying, SeeksOnceWhenPlaying) {
  struct Case {
    std::string name;
    int playing_from;  // the GetTransportInfo answer from which the state is PLAYING (0: never)
    bool current;
    int seeks;
  } cases[] = {
      {"after two TRANSITIONING answers", 3, true, 1},
      {"never playing", 0, true, 0},
      {"replaced cast", 1, false, 0},
  };
  for (const auto& c : cases) {
    FakeRenderer tv([&](const casttest::Call& call, int nth) -> Reply {
      if (call.action == "GetTransportInfo") {
        bool playing = c.playing_from && nth >= c.playing_from;
        // The first poll faults except in the case where PLAYING is reported from the first
        // answer, so fault handling is exercised before the state is read.
        if (nth == 1 && c.playing_from != 1) return {casttest::soap_fault("501", "busy")};  // failures are ignored
        return {casttest::soap_ok(call.action, std::string("<CurrentTransportState> ") +
                                                   (playing ? "PLAYING" : "TRANSITIONING") +
                                                   " </CurrentTransportState>")};
      }
      return {casttest::soap_ok(call.action)};
    });
    // A target of 3725.9 seconds is sent as the Seek target 01:02:05.
    cast::seek_when_playing(tv.url(), 3725.9, [&] { return c.current; });
    auto calls = tv.calls();
    int seeks = 0, infos = 0;
    for (const auto& call : calls) {
      if (call.action == "Seek") {
        ++seeks;
        EXPECT_NE(call.body.find("<InstanceID>0</InstanceID><Unit>REL_TIME</Unit><Target>01:02:05</Target>"),
                  std::string::npos);
      }
      if (call.action == "GetTransportInfo") ++infos;
    }
    EXPECT_EQ(seeks, c.seeks) << c.name;
    if (c.name == "never playing") {
      EXPECT_EQ(infos, 20);
    }
    if (c.name == "replaced cast") {
      // The callback is checked before the first poll, so a replaced cast touches the renderer not
      // even once.
      EXPECT_TRUE(calls.empty());
    }
    if (c.seeks) {
      // The Seek is the last request because polling stops once the seek has been sent.
      EXPECT_EQ(calls.back().action, "Seek");
    }
  }
}
