/*
 * Builds and sends UPnP AVTransport SOAP actions for casting. soap_call wraps each action in
 * soap_envelope and posts it with one time limit for connecting, reading and the whole call, then
 * turns fault answers into short error texts. load_and_play and seek_when_playing are sequences of
 * such calls. didl_metadata describes the media for SetAVTransportURI and travels as an escaped
 * argument value, so its XML is escaped twice in the final envelope. format_hms and parse_hms
 * convert between seconds and the H:MM:SS texts that renderers use.
 */
#include "cast/upnp.h"

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>

#include "cast/netscan.h"
#include "net/net.h"
#include "platform/text.h"
#include "platform/utf8.h"

namespace cast {

using namespace std::chrono_literals;

namespace {

constexpr std::size_t kSoapBodyLimit = 256 * 1024;
constexpr std::string_view kFlags = "DLNA.ORG_FLAGS=01700000000000000000000000000000";

// A decimal number as the time texts write them ("12", "02.500", "+1"); the whole part must
// be a number.
std::optional<double> read_number(std::string_view s) {
  // std::from_chars refuses a leading '+', so one is stripped here, and a second sign after it
  // ("++1", "+-1") is refused. A minus without a plus reaches from_chars and parses, which leaves
  // range checks to the caller. Example: "02.500" gives 2.5.
  bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || (plus && s.front() == '-')) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // The whole text must be consumed: in "12s" parsing stops at 's', so it is refused.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string_view mode_text(Mode m) {
  switch (m) {
    case Mode::direct:
      return "direct";
    case Mode::remux:
      return "remux";
    case Mode::transcode:
      return "transcode";
    case Mode::audio:
      return "audio";
  }
  return "direct";
}

Args instance_id_arg() { return {{"InstanceID", "0"}}; }

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"':
        out += "&quot;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        // The cast to unsigned char keeps UTF-8 bytes (0x80 and up, negative when char is signed)
        // out of this test, so only ASCII control characters are dropped.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') break;
        out += c;
    }
  }
  return out;
}

std::string soap_envelope(std::string_view service, std::string_view action, const Args& args) {
  std::string body;
  // Names are inserted as given and only values are escaped, so a DIDL text passed as a value
  // arrives as escaped text inside its element.
  for (const auto& [name, value] : args) body += "<" + name + ">" + xml_escape(value) + "</" + name + ">";
  std::string env;
  env += R"(<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s=)";
  env += R"("http://schemas.xmlsoap.org/soap/envelope/")";
  env += " s:encodingStyle=";
  env += R"("http://schemas.xmlsoap.org/soap/encoding/")";
  env += "><s:Body><u:";
  env += action;
  env += " xmlns:u=\"";
  env += service;
  env += "\">";
  env += body;
  env += "</u:";
  env += action;
  env += "></s:Body></s:Envelope>";
  return env;
}

std::expected<std::string, std::string> soap_call(const std::string& control_url, std::string_view service,
                                                  std::string_view action, const Args& args,
                                                  std::chrono::milliseconds limit) {
  auto url = net::parse_url(control_url);
  if (!url) return std::unexpected(url.error());
  net::Agent agent;
  agent.user_agent = net::product_user_agent;
  agent.connect_timeout = limit;
  agent.total_timeout = limit;
  agent.read_timeout = limit;
  net::Request req;
  req.method = "POST";
  req.url = *url;
  req.headers = {{"Content-Type", R"(text/xml; charset="utf-8")"},
                 {"SOAPACTION", "\"" + std::string(service) + "#" + std::string(action) + "\""}};
  req.body = soap_envelope(service, action, args);
  auto answer = netscan::read_text_limited(agent, req, kSoapBodyLimit);
  if (!answer) return std::unexpected(answer.error());
  // Any status below 400 counts as success and returns the body unchanged, including a redirect
  // the agent does not follow.
  if (answer->status < 400) return std::move(answer->text);

  const std::string& body = answer->text;  // empty when unreadable
  auto code = netscan::xml_text(body, "errorCode");
  auto desc = netscan::xml_text(body, "errorDescription");
  // An error answer without either element is reported by its status alone, e.g. "http 500".
  if (!code && !desc) return std::unexpected("http " + std::to_string(answer->status));
  std::string code_text(code ? platform::utf8::trim_white_space(*code) : std::string_view{});
  std::string desc_text = desc ? netscan::xml_unescape(platform::utf8::trim_white_space(*desc)) : std::string{};
  std::string text = "upnp " + code_text + " " + desc_text;
  // Example: errorCode " 701 " and errorDescription "Transition not available" give "upnp 701
  // Transition not available". With only a code, the trailing space is trimmed and the result is
  // "upnp 701".
  return std::unexpected(std::string(platform::utf8::trim_white_space(text)));
}

std::string dlna_features(Mode m) {
  return std::string(m == Mode::direct ? "DLNA.ORG_OP=01;DLNA.ORG_CI=0;" : "DLNA.ORG_OP=00;DLNA.ORG_CI=1;") +
         std::string(kFlags);
}

std::string didl_metadata(std::string_view media_url, std::string_view title, std::string_view mime, Mode m,
                          double duration) {
  std::string features = dlna_features(m);
  // Example: "audio/mpeg" gives the musicTrack class, while "video/mp4" or any other non-audio
  // type gives videoItem.
  std::string_view cls =
      mime.size() > 5 && mime.starts_with("audio/") ? "object.item.audioItem.musicTrack" : "object.item.videoItem";
  // A duration of 0.5 s or less, or NaN, leaves the attribute out. 3725.9 becomes
  // duration="01:02:05.000", because the fraction is dropped.
  std::string dur = duration > 0.5 ? " duration=\"" + format_hms(duration) + ".000\"" : std::string{};
  // The title is made valid UTF-8 and cut to 200 characters before escaping, so escaping can still
  // make it longer.
  std::string short_title = platform::utf8::first_chars(platform::utf8::lossy(title), 200);
  std::string d;
  d += R"(<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" xmlns:dc=)";
  d += R"("http://purl.org/dc/elements/1.1/")";
  d +=
      R"( xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/" xmlns:dlna="urn:schemas-dlna-org:metadata-1-0/"><item id="1" parentID="0" restricted="1"><dc:title>)";
  d += xml_escape(short_title);
  d += "</dc:title><upnp:class>";
  d += cls;
  d += R"(</upnp:class><res protocolInfo="http-get:*:)";
  d += xml_escape(mime);
  d += ":";
  d += xml_escape(features);
  d += "\"";
  d += dur;
  d += ">";
  d += xml_escape(media_url);
  d += "</res></item></DIDL-Lite>";
  return d;
}

std::expected<void, std::string> load_and_play(const std::string& control_url, const std::string& media_url,
                                               std::string_view title, std::string_view mime, Mode m, double duration) {
  (void)soap_call(control_url, kAvTransport, "Stop", instance_id_arg(), 3s);

  // The Stop sent before this is best effort: its failure does not end the sequence.
  Args set = instance_id_arg();
  set.emplace_back("CurrentURI", media_url);
  set.emplace_back("CurrentURIMetaData", didl_metadata(media_url, title, mime, m, duration));
  auto first = soap_call(control_url, kAvTransport, "SetAVTransportURI", set, 6s);
  if (!first) {
    // The retry keeps CurrentURI and sends CurrentURIMetaData empty. If the retry also fails, the
    // first attempt's error is returned, not the retry's.
    set.back().second.clear();
    if (!soap_call(control_url, kAvTransport, "SetAVTransportURI", set, 6s)) return std::unexpected(first.error());
  }

  Args play = instance_id_arg();
  play.emplace_back("Speed", "1");
  std::string last;
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto r = soap_call(control_url, kAvTransport, "Play", play, 6s);
    if (r) return {};
    last = r.error();
    std::this_thread::sleep_for(700ms);
  }
  return std::unexpected(last);
}

void seek_when_playing(const std::string& control_url, double start, std::function<bool()> current) {
  // Seek is sent only after GetTransportInfo reports PLAYING. That gives at most 20 polls with 0.5
  // s pauses, about 10 s plus the time the calls take.
  for (int round = 0; round < 20; ++round) {
    std::this_thread::sleep_for(500ms);
    if (current && !current()) return;
    auto info = soap_call(control_url, kAvTransport, "GetTransportInfo", instance_id_arg(), 3s);
    // A failed poll or a state other than PLAYING moves on to the next round. After 20 rounds the
    // function returns without seeking.
    if (!info) continue;
    auto state = netscan::xml_text(*info, "CurrentTransportState");
    if (!state || platform::utf8::trim_white_space(*state) != "PLAYING") continue;
    // current is asked again here because the GetTransportInfo call above can take up to 3 s.
    if (current && !current()) return;
    Args seek = instance_id_arg();
    seek.emplace_back("Unit", "REL_TIME");
    seek.emplace_back("Target", format_hms(start));
    (void)soap_call(control_url, kAvTransport, "Seek", seek, 6s);
    return;
  }
}

std::string format_hms(double seconds) {
  std::uint64_t s = 0;
  // NaN, infinities, zero and negative values all become 0, which gives "00:00:00".
  if (std::isfinite(seconds) && seconds > 0) {
    // 2^64 is exactly representable; anything at or above it saturates.
    s = seconds >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                          : static_cast<std::uint64_t>(seconds);
  }
  char buf[48];
  // Example: 3725.9 gives s = 3725 and "01:02:05". 360000 s gives "100:00:00", because %02 is only
  // a minimum width.
  std::snprintf(buf, sizeof buf, "%02" PRIu64 ":%02" PRIu64 ":%02" PRIu64, s / 3600, (s / 60) % 60, s % 60);
  return buf;
}

std::optional<double> parse_hms(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view t = platform::utf8::trim_white_space(*text);
  std::size_t c1 = t.find(':');
  if (c1 == std::string_view::npos) return std::nullopt;
  std::size_t c2 = t.find(':', c1 + 1);
  // Exactly two colons are allowed in the whole trimmed text, including any part after a slash.
  if (c2 == std::string_view::npos || t.find(':', c2 + 1) != std::string_view::npos) return std::nullopt;
  std::string_view sec = t.substr(c2 + 1);
  // A "/…" suffix is cut off the seconds: "0:01:30.5/100" gives 90.5.
  if (auto slash = sec.find('/'); slash != std::string_view::npos) sec = sec.substr(0, slash);
  auto h = read_number(t.substr(0, c1));
  auto m = read_number(t.substr(c1 + 1, c2 - c1 - 1));
  auto s = read_number(sec);
  if (!h || !m || !s) return std::nullopt;
  // The checks are written as !(x >= 0) so that NaN from read_number is refused too. Minutes must
  // be below 60 and seconds below 61; hours have no upper bound.
  if (!(*h >= 0) || !(*m >= 0 && *m < 60) || !(*s >= 0 && *s < 61)) return std::nullopt;
  double v = *h * 3600 + *m * 60 + *s;
  // Hours can still be infinite ("inf" passes read_number), so the sum is checked.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace cast
