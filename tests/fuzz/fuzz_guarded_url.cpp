// Fuzz target: URL parsing, the guarded form and its decoding. A guarded URL
// decodes back to the same URL; whatever the route decoder accepts is http(s) with a
// host and without user info.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "guardproxy/guardproxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string base = "http://127.0.0.1:9", pw = "0123456789abcdef0123456789abcdef";
  std::string in(reinterpret_cast<const char*>(data), size);
  if (auto u = net::parse_url(in)) {
    // Serialising and parsing again is stable.
    auto again = net::parse_url(u->href());
    if (!again || again->href() != u->href()) abort();
    for (bool lan : {false, true}) {
      if (auto g = guardproxy::guarded_url(base, pw, *u, lan)) {
        auto t = guardproxy::target_url(base, pw, *g, false);
        net::Url want = *u;
        want.fragment.reset();
        if (!t || t->lan != lan || t->url.href() != want.href()) abort();
      }
    }
    (void)net::join_url(*u, in);
  }
  for (const std::string& path : {in, "/g/" + pw + "/" + in, "/gl/" + pw + "/http/" + in}) {
    if (auto t = guardproxy::target_url(base, pw, path, true)) {
      if (!t->url.is_http() || t->url.has_credentials() || t->url.host.empty()) abort();
    }
  }
  (void)guardproxy::classify_url(in, true);
  (void)guardproxy::drm_check(in);
  return 0;
}
