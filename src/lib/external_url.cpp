#include "lib/lib.h"
#include "net/net.h"
#include "platform/text.h"

namespace lib {

Result<std::string> external_url(std::string_view url, std::string_view support_mail) {
  auto u = net::parse_url(url);
  if (!u) return std::unexpected(std::string("invalid url"));
  if (u->scheme == "https") return u->href();
  if (u->scheme == "mailto") {
    // The address is the path, up to any query or fragment.
    if (platform::iequals(u->path, support_mail)) return u->href();
  }
  return std::unexpected(std::string("https only"));
}

}  // namespace lib
