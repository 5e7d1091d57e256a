// Reading what home-network devices answer: XML element lookups done by hand (device
// descriptions, SOAP answers and browse results are read by simple text rules, never by an
// XML parser) and HTTP bodies read up to a limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/net.h"

namespace netscan {

// Replaces, over the whole text and in this order: &lt; &gt; &quot; &apos; &#39; and last
// &amp;. No other entity is decoded.
std::string xml_unescape(std::string_view text);

// The text between the first start tag that begins with "<" + tag (a prefix match: "CurrentURI"
// also finds "CurrentURIMetaData") and the first "</tag>" after it. Untrimmed, still escaped.
std::optional<std::string_view> xml_text(std::string_view xml, std::string_view tag);

// The blocks between each "<service>" and the next "</service>", in order.
std::vector<std::string_view> service_blocks(std::string_view xml);

// An answer read up to a byte limit: bytes past the limit are left unread without an error,
// and bytes that are not UTF-8 become U+FFFD.
struct LimitedAnswer {
  long status = 0;
  net::Headers headers;
  std::string text;
  // Set when the head arrived but reading the body failed (the text is then empty).
  std::optional<std::string> body_error;
};
net::Result<LimitedAnswer> read_text_limited(const net::Agent& agent, const net::Request& request, std::size_t limit);

// ---- SSDP search ----

inline constexpr std::string_view kRendererTarget = "urn:schemas-upnp-org:device:MediaRenderer:1";
inline constexpr std::string_view kMediaServerTarget = "urn:schemas-upnp-org:service:ContentDirectory:1";

// An IPv4 literal in 10/8, 172.16/12, 192.168/16 or 169.254/16, or an IPv6 literal in
// fe80::/10 or fc00::/7; never a name.
bool is_private_host(const net::Url& url);
// http (not https), a private literal host, and that host is the responder's address.
bool is_lan_location(const net::Url& url, const net::IpAddr& responder);

// The LOCATION values of one SSDP answer that may be followed, in order: every header line
// named LOCATION in any letter case whose value is an absolute URL and a LAN location of the
// responder.
std::vector<std::string> datagram_locations(std::string_view datagram, const net::IpAddr& responder);

// The private IPv4 addresses of the interfaces that are up, in interface order, at most 8
// (10/8, 172.16/12, 192.168/16; link-local left out).
std::vector<net::IpAddr> local_private_ipv4();

// The M-SEARCH request for a search target.
std::string search_request(std::string_view target);

struct SearchHit {
  std::string location;  // trimmed, as received
  net::IpAddr responder;
};
// Searches from 0.0.0.0 and every local private address (one socket each, two sends each),
// collecting answers for 2.6 seconds. Hits in arrival order, one per LOCATION text. The only
// error is "no network" (no socket could be bound).
std::expected<std::vector<SearchHit>, std::string> ssdp_search(std::string_view target);

// ---- media servers (ContentDirectory) ----

// The unescaped value of the first `name="…"` in a start tag (anywhere in the text).
std::optional<std::string> xml_attr(std::string_view tag, std::string_view name);

struct DlnaServer {
  std::string name;
  std::string location;
  std::string control;
};
// Searches for ContentDirectory services and reads each description; servers in the order
// their answers came. Error: "no network".
std::expected<std::vector<DlnaServer>, std::string> dlna_discover_blocking();

struct DlnaEntry {
  std::string id;
  std::string title;
  bool container = false;
  std::optional<std::string> url;
  std::optional<std::string> mime;
  std::optional<std::uint64_t> size;
};
// The object id as sent: < > & " ' removed, at most 512 characters.
std::string browse_object_id(std::string_view id);
// The folders, then the audio and video items, of one DIDL-Lite text.
std::vector<DlnaEntry> parse_didl(std::string_view didl);
// One Browse of the direct children of a folder. Errors: "invalid url", "not a LAN address",
// the HTTP client's text.
std::expected<std::vector<DlnaEntry>, std::string> dlna_browse_blocking(std::string_view control, std::string_view id);

}  // namespace netscan
