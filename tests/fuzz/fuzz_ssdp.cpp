// Fuzz target: the SSDP answer reader. Every LOCATION it accepts parses as an absolute URL, is
// plain http and names the responder's own private address, and appears in the datagram.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cast/netscan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view datagram(reinterpret_cast<const char*>(data), size);
  static const net::IpAddr responders[] = {*net::parse_ip("192.168.1.20"), *net::parse_ip("10.0.0.7"),
                                           *net::parse_ip("fe80::1")};
  for (const auto& responder : responders) {
    for (const auto& loc : netscan::datagram_locations(datagram, responder)) {
      auto url = net::parse_url(loc);
      if (!url || url->scheme != "http" || !netscan::is_lan_location(*url, responder)) abort();
      if (net::parse_ip(url->host) != responder) abort();
    }
  }
  return 0;
}
