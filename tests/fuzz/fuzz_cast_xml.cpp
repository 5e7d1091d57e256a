// Fuzz target: the casting XML helpers and time texts. Element text always lies inside the
// input, unescaping never grows the text, escaped text has no markup characters left, and a
// parsed time is finite and within its fields' ranges.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cast/netscan.h"
#include "cast/upnp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the tag length; the tag comes from the front of the rest.
  size_t tag_len = data[0] % 24;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string_view tag = rest.substr(0, std::min(tag_len, rest.size()));
  std::string_view xml = rest.substr(tag.size());

  if (auto t = netscan::xml_text(xml, tag)) {
    if (t->data() < xml.data() || t->data() + t->size() > xml.data() + xml.size()) abort();
  }
  std::string un = netscan::xml_unescape(xml);
  if (un.size() > xml.size()) abort();
  for (auto block : netscan::service_blocks(xml))
    if (block.data() < xml.data() || block.data() + block.size() > xml.data() + xml.size()) abort();

  std::string esc = cast::xml_escape(xml);
  if (esc.find_first_of("<>\"'") != std::string::npos) abort();
  if (netscan::xml_unescape(esc).size() > xml.size()) abort();

  if (auto s = cast::parse_hms(xml)) {
    if (!std::isfinite(*s) || *s < 0) abort();
    (void)cast::format_hms(*s);
  }
  double d = 0;
  if (xml.size() >= sizeof d) {
    std::memcpy(&d, xml.data(), sizeof d);
    std::string hms = cast::format_hms(d);
    if (!cast::parse_hms(hms)) abort();
  }
  (void)cast::didl_metadata(xml, tag, tag, cast::Mode::direct, d);
  return 0;
}
