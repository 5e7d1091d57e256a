// Reading what home-network devices answer: XML element lookups done by hand (device
// descriptions, SOAP answers and browse results are read by simple text rules, never by an
// XML parser) and HTTP bodies read up to a limit.
#pragma once

#include <cstddef>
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

}  // namespace netscan
