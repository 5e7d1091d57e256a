/*
 * Discovers UPnP devices on the LAN and browses DLNA media servers. ssdp_search multicasts an
 * M-SEARCH from each private IPv4 interface and keeps LOCATION URLs whose literal IP is the
 * responder itself. dlna_discover_blocking fetches each description, then takes its friendlyName
 * and ContentDirectory control URL. dlna_browse_blocking POSTs a SOAP Browse, and parse_didl turns
 * the DIDL-Lite result into folders and items. XML is read by plain substring search rather than a
 * parser, and each fetch goes through read_text_limited so a body cannot grow past a fixed size.
 */
#include "cast/netscan.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>

#include "platform/process.h"
#include "platform/text.h"
#include "platform/utf8.h"

namespace netscan {

namespace {

// Builds the result in a new string. When nothing matches, pos stays 0 and s is left as it was.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  if (pos == 0) return;
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

}  // namespace

std::string xml_unescape(std::string_view text) {
  std::string s(text);
  replace_all(s, "&lt;", "<");
  replace_all(s, "&gt;", ">");
  replace_all(s, "&quot;", "\"");
  replace_all(s, "&apos;", "'");
  replace_all(s, "&#39;", "'");
  // "&amp;" is replaced last so each entity is decoded once: "&amp;lt;" becomes "&lt;", not "<".
  // Other numeric entities stay as they are.
  replace_all(s, "&amp;", "&");
  return s;
}

// Finds the first text starting "<" plus the tag (a longer tag name with the same start also
// matches) and skips to its '>'. It returns the raw text up to the first matching close tag,
// without nesting or unescaping. The view points into xml, so xml must outlive it.
std::optional<std::string_view> xml_text(std::string_view xml, std::string_view tag) {
  std::string open = "<" + std::string(tag);
  std::size_t start = xml.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t gt = xml.find('>', start);
  if (gt == std::string_view::npos) return std::nullopt;
  std::string close = "</" + std::string(tag) + ">";
  std::size_t end = xml.find(close, gt + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return xml.substr(gt + 1, end - gt - 1);
}

// Collects the inner text of each <service>…</service> pair in order, stopping at the first
// unclosed one.
std::vector<std::string_view> service_blocks(std::string_view xml) {
  std::vector<std::string_view> out;
  constexpr std::string_view open = "<service>", close = "</service>";
  std::size_t pos = 0;
  for (;;) {
    std::size_t a = xml.find(open, pos);
    if (a == std::string_view::npos) break;
    std::size_t b = xml.find(close, a + open.size());
    if (b == std::string_view::npos) break;
    out.push_back(xml.substr(a + open.size(), b - a - open.size()));
    pos = b + close.size();
  }
  return out;
}

// On success, status and headers come from perform and the body is decoded as lossy UTF-8. If
// perform fails after the head arrived, the status and headers are kept, the error goes into
// body_error and text stays empty. A failure before the head is returned as the error.
net::Result<LimitedAnswer> read_text_limited(const net::Agent& agent, const net::Request& request, std::size_t limit) {
  LimitedAnswer out;
  std::string raw;
  bool head_seen = false;
  auto on_head = [&](const net::ResponseHead& h) {
    head_seen = true;
    out.status = h.status;
    out.headers = h.headers;
    return true;
  };
  auto on_body = [&](std::string_view b) {
    // raw never exceeds limit, so this subtraction cannot wrap. With limit 0, nothing is kept and
    // reading stops at the first chunk.
    std::size_t room = limit - raw.size();
    if (b.size() >= room) {
      raw.append(b.substr(0, room));
      return false;  // the limit is reached: stop reading, no error
    }
    raw.append(b);
    return true;
  };
  auto r = net::perform(agent, request, on_head, on_body);
  if (!r) {
    if (!head_seen) return std::unexpected(r.error());
    out.body_error = r.error();
    return out;
  }
  out.status = r->status;
  out.headers = r->headers;
  out.text = platform::utf8::lossy(raw);
  return out;
}

// ---------------------------------------------------------------------------
// SSDP search

namespace {

// The 172.16/12 test masks the second byte, so 172.31 passes (0x1f & 0xf0 = 0x10) and 172.32 fails
// (0x20). 169.254/16 counts only when link_local is set.
bool private_v4(const std::uint8_t* b, bool link_local) {
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
         (link_local && b[0] == 169 && b[1] == 254);
}

// Splits a host-order value most significant byte first, so 0xC0A80001 gives 192.168.0.1.
net::IpAddr v4(std::uint32_t host_order) {
  net::IpAddr ip;
  ip.bytes[0] = static_cast<std::uint8_t>(host_order >> 24);
  ip.bytes[1] = static_cast<std::uint8_t>(host_order >> 16);
  ip.bytes[2] = static_cast<std::uint8_t>(host_order >> 8);
  ip.bytes[3] = static_cast<std::uint8_t>(host_order);
  return ip;
}

sockaddr_in to_sockaddr(const net::IpAddr& ip, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr, ip.bytes, 4);
  return sa;
}

}  // namespace

// Only literal IP hosts can be private, never names. For IPv6 the check covers fe80::/10
// (link-local) and fc00::/7 (unique local).
bool is_private_host(const net::Url& url) {
  if (url.host_kind != net::HostKind::ipv4 && url.host_kind != net::HostKind::ipv6) return false;
  auto ip = net::parse_ip(url.host);
  if (!ip) return false;
  if (!ip->v6) return private_v4(ip->bytes, true);
  return (ip->bytes[0] == 0xfe && (ip->bytes[1] & 0xc0) == 0x80) || (ip->bytes[0] & 0xfe) == 0xfc;
}

// The location must be plain http, and its literal IP must equal the datagram's sender, so a reply
// cannot point at another host.
bool is_lan_location(const net::Url& url, const net::IpAddr& responder) {
  if (url.scheme != "http" || !is_private_host(url)) return false;
  auto ip = net::parse_ip(url.host);
  return ip && *ip == responder;
}

// Header names are matched case-insensitively and values are trimmed. One datagram may yield
// several locations.
std::vector<std::string> datagram_locations(std::string_view datagram, const net::IpAddr& responder) {
  std::vector<std::string> out;
  std::string text = platform::utf8::lossy(datagram);
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!platform::iequals(platform::utf8::trim_white_space(line.substr(0, colon)), "location")) continue;
    std::string value(platform::utf8::trim_white_space(line.substr(colon + 1)));
    auto url = net::parse_url(value);
    if (!url || !is_lan_location(*url, responder)) continue;
    out.push_back(std::move(value));
  }
  return out;
}

// Keeps up, private, distinct IPv4 addresses (link-local excluded), ordered by interface index and
// capped at 8.
std::vector<net::IpAddr> local_private_ipv4() {
  struct Found {
    unsigned index;
    net::IpAddr ip;
  };
  std::vector<Found> found;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP)) continue;
    auto ip = v4(ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr));
    if (!private_v4(ip.bytes, false)) continue;
    if (std::any_of(found.begin(), found.end(), [&](const Found& f) { return f.ip == ip; })) continue;
    found.push_back({::if_nametoindex(a->ifa_name), ip});
  }
  ::freeifaddrs(list);
  // A stable sort keeps getifaddrs order among addresses of the same interface.
  std::stable_sort(found.begin(), found.end(), [](const Found& x, const Found& y) { return x.index < y.index; });
  std::vector<net::IpAddr> out;
  for (const auto& f : found)
    if (out.size() < 8) out.push_back(f.ip);
  return out;
}

std::string search_request(std::string_view target) {
  // MX 2 gives responders up to 2 seconds to answer, which the 2.6-second collection window below
  // covers.
  return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: " +
         std::string(target) + "\r\n\r\n";
}

std::expected<std::vector<SearchHit>, std::string> ssdp_search(std::string_view target) {
  using namespace std::chrono;
  // One socket per address: the default-constructed address first, then each private interface
  // address. A socket that cannot be created or bound is skipped.
  std::vector<net::IpAddr> addrs{net::IpAddr{}};
  for (const auto& ip : local_private_ipv4()) addrs.push_back(ip);

  std::vector<platform::UniqueFd> socks;
  for (const auto& ip : addrs) {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.fd < 0) continue;
    sockaddr_in sa = to_sockaddr(ip, 0);
    if (::bind(fd.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) continue;
    socks.push_back(std::move(fd));
  }
  if (socks.empty()) return std::unexpected("no network");
  // Spreads about 300 ms of waiting over all sockets, with a floor of 30 ms each. For example, 1
  // socket waits 300 ms, 3 wait 100 ms each, and 20 wait 30 ms each.
  const long wait_ms = std::max<long>(30, 300 / static_cast<long>(socks.size()));
  for (auto& s : socks) {
    timeval tv{};
    tv.tv_sec = wait_ms / 1000;
    tv.tv_usec = static_cast<suseconds_t>((wait_ms % 1000) * 1000);
    (void)::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  const std::string msg = search_request(target);
  net::IpAddr group;
  group.bytes[0] = 239;
  group.bytes[1] = 255;
  group.bytes[2] = 255;
  group.bytes[3] = 250;
  const sockaddr_in dest = to_sockaddr(group, 1900);
  // Each socket sends the search twice, so losing one UDP datagram does not lose the search.
  for (auto& s : socks)
    for (int i = 0; i < 2; ++i)
      (void)::sendto(s.fd, msg.data(), msg.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&dest), sizeof dest);

  std::vector<SearchHit> hits;
  const auto deadline = steady_clock::now() + 2600ms;
  char buf[2048];
  // The deadline is checked only between rounds, so collection can run past 2.6 s by up to one
  // round of receive timeouts.
  while (steady_clock::now() < deadline) {
    for (auto& s : socks) {
      sockaddr_in from{};
      iovec iov{buf, sizeof buf};
      msghdr mh{};
      mh.msg_name = &from;
      mh.msg_namelen = sizeof from;
      mh.msg_iov = &iov;
      mh.msg_iovlen = 1;
      // recvmsg is used so that msg_flags can report truncation. A timeout also gives n < 0 and
      // just moves on to the next socket.
      ssize_t n = ::recvmsg(s.fd, &mh, 0);
      if (n < 0) continue;
      if (mh.msg_flags & MSG_TRUNC) continue;  // longer than 2,048 bytes: lost, not cut
      if (from.sin_family != AF_INET) continue;
      net::IpAddr responder = v4(ntohl(from.sin_addr.s_addr));
      for (auto& loc : datagram_locations(std::string_view(buf, static_cast<std::size_t>(n)), responder)) {
        // Duplicate locations are dropped, and the first responder seen is kept.
        if (std::any_of(hits.begin(), hits.end(), [&](const SearchHit& h) { return h.location == loc; })) continue;
        hits.push_back({std::move(loc), responder});
      }
    }
  }
  return hits;
}

// ---------------------------------------------------------------------------
// Media servers

std::optional<std::string> xml_attr(std::string_view tag, std::string_view name) {
  // Takes the text after the first occurrence of name=" up to the next quote, then unescapes it.
  // Single-quoted values are not found.
  std::string key = std::string(name) + "=\"";
  std::size_t at = tag.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t start = at + key.size();
  std::size_t end = tag.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return xml_unescape(tag.substr(start, end - start));
}

namespace {

// Used both as the Browse element's namespace and in the SOAPACTION header.
constexpr std::string_view kContentDirectory = "urn:schemas-upnp-org:service:ContentDirectory:1";

// http and https only: a LAN address must not be reached through another scheme.
bool web_scheme(const net::Url& u) { return u.scheme == "http" || u.scheme == "https"; }

}  // namespace

// Any failure with one device (bad URL, fetch error, HTTP status 400 or above, cut body, no
// ContentDirectory or control URL) skips only that device. Each description is capped at 512 KiB.
std::expected<std::vector<DlnaServer>, std::string> dlna_discover_blocking() {
  auto hits = ssdp_search(kMediaServerTarget);
  if (!hits) return std::unexpected(hits.error());
  std::vector<DlnaServer> out;
  net::Agent agent;
  agent.total_timeout = std::chrono::seconds(4);
  for (const auto& hit : *hits) {
    auto location = net::parse_url(hit.location);
    if (!location || !web_scheme(*location) || !is_private_host(*location)) continue;
    net::Request req;
    req.url = *location;
    auto answer = read_text_limited(agent, req, 512 * 1024);
    if (!answer || answer->status >= 400 || answer->body_error) continue;
    const std::string& desc = answer->text;
    DlnaServer s;
    auto name = xml_text(desc, "friendlyName");
    // Without a friendlyName, the location's host text serves as the name.
    s.name = name ? xml_unescape(*name) : location->host_text();
    std::size_t cd = desc.find("ContentDirectory");
    if (cd == std::string::npos) continue;
    // The control URL used is the first controlURL found after the first mention of
    // ContentDirectory in the description.
    auto ctl = xml_text(std::string_view(desc).substr(cd), "controlURL");
    if (!ctl) continue;
    auto joined = net::join_url(*location, platform::utf8::trim_white_space(*ctl));
    // The joined control URL must itself be plain http on the responder's own IP. So an https
    // location is kept only if its control URL resolves to http.
    if (!joined || !is_lan_location(*joined, hit.responder)) continue;
    s.location = hit.location;
    s.control = joined->href();
    out.push_back(std::move(s));
  }
  return out;
}

// Drops the five XML-special characters instead of escaping them, then keeps the first 512
// characters. For example, "64$a&b" becomes "64$ab".
std::string browse_object_id(std::string_view id) {
  std::string kept;
  for (char c : id)
    if (c != '<' && c != '>' && c != '&' && c != '"' && c != '\'') kept += c;
  return platform::utf8::first_chars(kept, 512);
}

// Returns containers first, then items, each in document order.
std::vector<DlnaEntry> parse_didl(std::string_view didl) {
  std::vector<DlnaEntry> folders, items;
  auto each = [&](std::string_view open, std::string_view close, auto&& fn) {
    std::size_t pos = 0;
    for (;;) {
      std::size_t a = didl.find(open, pos);
      if (a == std::string_view::npos) return;
      std::size_t b = didl.find(close, a);
      if (b == std::string_view::npos) return;
      fn(didl.substr(a, b - a));
      pos = b + close.size();
    }
  };
  auto common = [](std::string_view element, DlnaEntry& e) {
    // Attributes come from the opening tag only.
    std::string_view start = element.substr(0, element.find('>'));
    e.id = xml_attr(start, "id").value_or("");
    auto title = xml_text(element, "dc:title");
    e.title = title ? xml_unescape(*title) : "";
  };
  each("<container", "</container>", [&](std::string_view el) {
    DlnaEntry e;
    e.container = true;
    common(el, e);
    folders.push_back(std::move(e));
  });
  each("<item", "</item>", [&](std::string_view el) {
    // Items without a <res> element are dropped.
    std::size_t r = el.find("<res");
    if (r == std::string_view::npos) return;
    DlnaEntry e;
    common(el, e);
    std::string_view res = el.substr(r);
    std::string_view start = res.substr(0, res.find('>'));
    if (auto url = xml_text(res, "res")) e.url = xml_unescape(platform::utf8::trim_white_space(*url));
    if (auto info = xml_attr(start, "protocolInfo")) {
      // The MIME type is the third colon-separated field, so
      // "http-get:*:video/mp4:DLNA.ORG_PN=AVC" gives "video/mp4".
      std::string_view v = *info;
      std::size_t c1 = v.find(':');
      std::size_t c2 = c1 == std::string_view::npos ? c1 : v.find(':', c1 + 1);
      if (c2 != std::string_view::npos) {
        std::size_t c3 = v.find(':', c2 + 1);
        e.mime = std::string(v.substr(c2 + 1, c3 == std::string_view::npos ? std::string_view::npos : c3 - c2 - 1));
      }
    }
    if (auto size = xml_attr(start, "size")) {
      std::string_view v = *size;
      // from_chars rejects a leading '+', so it is removed first. Overflow, an empty value or
      // trailing text leaves size unset.
      if (!v.empty() && v.front() == '+') v.remove_prefix(1);
      std::uint64_t n = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (!v.empty() && ec == std::errc() && p == v.data() + v.size()) e.size = n;
    }
    // rfind(prefix, 0) == 0 is a starts-with test. An item with a MIME type that is neither video
    // nor audio is dropped, while an item without one is kept.
    if (e.mime && e.mime->rfind("video/", 0) != 0 && e.mime->rfind("audio/", 0) != 0) return;
    items.push_back(std::move(e));
  });
  for (auto& i : items) folders.push_back(std::move(i));
  return folders;
}

// The control URL must parse, be a literal private IP and use http or https. At most 500 direct
// children are requested, starting at index 0, and the answer is capped at 8 MiB.
std::expected<std::vector<DlnaEntry>, std::string> dlna_browse_blocking(std::string_view control, std::string_view id) {
  auto url = net::parse_url(control);
  if (!url) return std::unexpected("invalid url");
  if (!is_private_host(*url)) return std::unexpected("not a LAN address");
  if (!web_scheme(*url)) return std::unexpected("invalid url");
  std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
      "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:Browse xmlns:u=\"" +
      std::string(kContentDirectory) + "\"><ObjectID>" + browse_object_id(id) +
      "</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>0</"
      "StartingIndex><RequestedCount>500</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></"
      "s:Envelope>";
  net::Agent agent;
  agent.total_timeout = std::chrono::seconds(8);
  net::Request req;
  req.method = "POST";
  req.url = *url;
  req.headers.push_back({"Content-Type", "text/xml; charset=\"utf-8\""});
  req.headers.push_back({"SOAPACTION", "\"" + std::string(kContentDirectory) + "#Browse\""});
  req.body = body;
  auto answer = read_text_limited(agent, req, 8 * 1024 * 1024);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status >= 400) return std::unexpected("http " + std::to_string(answer->status));
  if (answer->body_error) return std::unexpected(*answer->body_error);
  // Result carries the DIDL-Lite as escaped text, so it is unescaped once before parsing. A
  // missing Result gives an empty list, not an error.
  auto result = xml_text(answer->text, "Result");
  if (!result) return std::vector<DlnaEntry>{};
  return parse_didl(xml_unescape(*result));
}

}  // namespace netscan
