// The mark on a downloaded file that says it came from the internet: the freedesktop
// extended attribute user.xdg.origin.url with the origin the file was fetched from.
#include <sys/xattr.h>

#include "net/net.h"
#include "ytdl/ytdl.h"

namespace ytdl {

std::string zone_origin(std::string_view url) {
  auto u = net::parse_url(url);
  if (!u || u->host.empty()) return "";
  return u->scheme + "://" + u->host_text() + "/";
}

void write_zone_identifier(const std::string& path, std::string_view url) {
  std::string value = zone_origin(url);
  // Never through a symbolic link; failures are ignored (a file system without user
  // attributes simply keeps no mark).
  (void)::lsetxattr(path.c_str(), "user.xdg.origin.url", value.data(), value.size(), 0);
}

}  // namespace ytdl
