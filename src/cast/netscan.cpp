#include "cast/netscan.h"

#include "platform/utf8.h"

namespace netscan {

namespace {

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
  replace_all(s, "&amp;", "&");
  return s;
}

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

}  // namespace netscan
