// net::perform: the one libcurl easy-handle driver of the program.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "net/net.h"
#include "platform/text.h"

namespace net {

using platform::iequals;

const char* const product_user_agent = "Orvellascope/0.1";

Agent set_product_user_agent(Agent agent) {
  agent.user_agent = product_user_agent;
  return agent;
}

std::optional<std::string> header_value(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return std::nullopt;
}

std::vector<std::string> header_values(const Headers& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& h : headers)
    if (iequals(h.name, name)) out.push_back(h.value);
  return out;
}

namespace {

using Clock = std::chrono::steady_clock;

struct Transfer {
  const Agent* agent = nullptr;
  const HeadSink* on_head = nullptr;
  const BodySink* on_body = nullptr;
  bool plain = false;            // plain http straight to the origin
  bool piece_ends_read = false;  // the piece in the sink now is the last of its read
  ResponseHead head;
  bool head_done = false;
  bool stopped = false;  // a sink asked to stop: not an error
  bool timed_out = false;
  bool blocked = false;
  Clock::time_point last_activity = Clock::now();
  std::vector<curl_socket_t> sockets;  // opened for this transfer and not closed yet
};

// The transfer whose body sink runs on this thread now (see body_bytes_waiting).
thread_local Transfer* t_in_body = nullptr;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

size_t on_header_line(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->last_activity = Clock::now();
  if (t->stopped) return 0;
  std::string_view line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {
    t->head = {};
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos)
      t->head.status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    return len;
  }
  std::string_view content = trim(line);
  if (content.empty()) {
    if (t->head.status >= 200 && !t->head_done) {
      t->head_done = true;
      if (t->on_head && *t->on_head && !(*t->on_head)(t->head)) {
        t->stopped = true;
        return 0;
      }
    }
    return len;
  }
  size_t colon = content.find(':');
  if (colon == std::string_view::npos) return len;
  t->head.headers.push_back(
      {std::string(trim(content.substr(0, colon))), std::string(trim(content.substr(colon + 1)))});
  return len;
}

size_t on_body_bytes(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->stopped) return 0;
  bool go_on = true;
  t->piece_ends_read = len < CURL_MAX_WRITE_SIZE;
  t_in_body = t;
  if (t->on_body && *t->on_body) go_on = (*t->on_body)(std::string_view(data, len));
  t_in_body = nullptr;
  // Time spent in the sink (a slow reader downstream) is not network idle time.
  t->last_activity = Clock::now();
  if (!go_on) {
    t->stopped = true;
    return 0;
  }
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (Clock::now() - t->last_activity > t->agent->read_timeout) {
    t->timed_out = true;
    return 1;
  }
  return 0;
}

curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  if (t->agent->allow_address) {
    auto ip = ip_from_sockaddr(&addr->addr);
    if (!ip || !t->agent->allow_address(*ip)) {
      t->blocked = true;
      return CURL_SOCKET_BAD;
    }
  }
  curl_socket_t s = socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (s != CURL_SOCKET_BAD) t->sockets.push_back(s);
  return s;
}

int on_close_socket(void* user, curl_socket_t s) {
  auto* t = static_cast<Transfer*>(user);
  std::erase(t->sockets, s);
  return ::close(s);
}

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

}  // namespace

bool body_bytes_waiting() {
  if (!t_in_body) return false;
  // libcurl names its socket only after a transfer; the ones it opened through us are
  // known (a losing second connection attempt simply has nothing waiting).
  for (curl_socket_t s : t_in_body->sockets) {
    int n = 0;
    if (::ioctl(s, FIONREAD, &n) == 0 && n > 0) return true;
  }
  return false;
}

std::optional<int> raw_body_socket() {
  if (!t_in_body || !t_in_body->plain) return std::nullopt;
  // libcurl hands each read to the sink in pieces of CURL_MAX_WRITE_SIZE, the last one
  // shorter or equal, and reads again only after it: once a piece falls short of that
  // size (or the buffer is no larger than a piece), every byte read is in the sink's hands.
  long buffer = t_in_body->agent->buffer_size;
  if (!t_in_body->piece_ends_read && (buffer <= 0 || buffer > CURL_MAX_WRITE_SIZE)) return std::nullopt;
  // libcurl names its socket only after a transfer. Once the body flows, the connection
  // is the one socket of this transfer still open (a losing attempt is closed by then);
  // with more than one it cannot tell, and answers none.
  if (t_in_body->sockets.size() != 1) return std::nullopt;
  return static_cast<int>(t_in_body->sockets.front());
}

Result<ResponseHead> perform(const Agent& agent, const Request& request, const HeadSink& on_head,
                             const BodySink& on_body) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (!request.url.is_http() || request.url.host_kind == HostKind::none) return std::unexpected("invalid url");

  Url target = request.url;
  target.fragment.reset();
  std::unique_ptr<CURLU, UrlFree> cu(curl_url());
  if (!cu || curl_url_set(cu.get(), CURLUPART_URL, target.href().c_str(), 0) != CURLUE_OK)
    return std::unexpected("invalid url");

  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return std::unexpected("out of memory");
  CURL* c = easy.get();
  Transfer t;
  t.agent = &agent;
  t.on_head = &on_head;
  t.on_body = &on_body;
  t.plain = target.scheme == "http" && !agent.proxy;
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(c, CURLOPT_CURLU, cu.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, agent.proxy ? agent.proxy->c_str() : "");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!agent.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, agent.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(agent.connect_timeout.count()));
  if (agent.total_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(agent.total_timeout.count()));
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  if (agent.buffer_size > 0) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, agent.buffer_size);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body_bytes);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, on_close_socket);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, &t);

  if (request.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  else if (request.method != "GET") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  // Headers: a later value of a name replaces an earlier one.
  Headers merged;
  for (const auto& h : request.headers) {
    bool replaced = false;
    for (auto& m : merged)
      if (iequals(m.name, h.name)) {
        m.value = h.value;
        replaced = true;
        break;
      }
    if (!replaced) merged.push_back(h);
  }
  if (agent.user_agent && !header_value(merged, "user-agent")) merged.push_back({"User-Agent", *agent.user_agent});
  std::unique_ptr<curl_slist, SlistFree> hdrs;
  for (const auto& h : merged) {
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    curl_slist* n = curl_slist_append(hdrs.get(), line.c_str());
    if (!n) return std::unexpected("out of memory");
    hdrs.release();
    hdrs.reset(n);
  }
  if (request.body && !request.body->empty() && !header_value(merged, "expect")) {
    // A body goes out at once: no "Expect: 100-continue" round trip.
    curl_slist* n = curl_slist_append(hdrs.get(), "Expect:");
    if (!n) return std::unexpected("out of memory");
    hdrs.release();
    hdrs.reset(n);
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs.get());

  // Resolve once through the caller's resolver and pin the answer, so that libcurl
  // never asks the system resolver again for this transfer.
  std::unique_ptr<curl_slist, SlistFree> pins;
  if (agent.resolve && request.url.host_kind == HostKind::domain) {
    auto r = agent.resolve(request.url.host, request.url.port_or_default());
    if (!r) return std::unexpected(r.error());
    if (r->addresses.empty()) return std::unexpected("blocked address");
    std::string entry = request.url.host + ":" + std::to_string(request.url.port_or_default()) + ":";
    for (size_t i = 0; i < r->addresses.size(); ++i) {
      if (i) entry += ",";
      const auto& a = r->addresses[i];
      entry += a.v6 ? "[" + ip_to_string(a) + "]" : ip_to_string(a);
    }
    pins.reset(curl_slist_append(nullptr, entry.c_str()));
    if (!pins) return std::unexpected("out of memory");
    curl_easy_setopt(c, CURLOPT_RESOLVE, pins.get());
  } else if (agent.resolve && (request.url.host_kind == HostKind::ipv4 || request.url.host_kind == HostKind::ipv6)) {
    auto r = agent.resolve(request.url.host, request.url.port_or_default());
    if (!r) return std::unexpected(r.error());
  }

  t.last_activity = Clock::now();
  CURLcode rc = curl_easy_perform(c);
  if (t.blocked) return std::unexpected("blocked address");
  if (t.timed_out) return std::unexpected("timeout");
  if (rc != CURLE_OK && !(t.stopped && (rc == CURLE_WRITE_ERROR))) {
    std::string msg = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return std::unexpected(msg);
  }
  if (!t.head_done && t.head.status == 0) return std::unexpected("no answer");
  return t.head;
}

Result<Response> fetch(const Agent& agent, const Request& request, size_t max_bytes) {
  Response out;
  bool too_large = false;
  auto head = perform(agent, request, {}, [&](std::string_view b) {
    if (out.body.size() + b.size() > max_bytes) {
      too_large = true;
      return false;
    }
    out.body.append(b);
    return true;
  });
  if (!head) return std::unexpected(head.error());
  if (too_large) return std::unexpected("too large");
  out.status = head->status;
  out.headers = std::move(head->headers);
  return out;
}

}  // namespace net
