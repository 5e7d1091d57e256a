// A small HTTP/1.1 server: Beast's parser and serializer under our own connection layer.
//
// A connection holds a thread only while a request of it is answered (requests of a
// connection in order; accepted by the thread that serves it); when it goes quiet between
// requests or before a whole head, it waits in one epoll "waiting room" thread. What the
// layer guarantees:
//   - only processes of our own user are served (others are closed at once);
//   - idle and half-sent connections cannot shut out a player: at the connection cap a
//     new connection pushes out a waiting one (a half-sent head first, else the longest
//     idle); only when every connection is busy answering does a newcomer get a short 503;
//   - a new connection must send a whole head within the head limit, a kept-alive one
//     within the head limit of its first byte (then 408); an idle keep-alive wait ends
//     after the idle limit;
//   - no write time-out worth the name on bodies (a paused player may stall a stream for
//     hours), but a peer that hangs up is noticed at once (POLLRDHUP);
//   - file bodies go out with sendfile(2); streamed bodies are sent as chunks the moment
//     they are produced (TCP_NODELAY);
//   - HEAD gets the head only;
//   - every descriptor close-on-exec.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server::http {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;  // raw, as sent
  unsigned version = 11;
  Fields headers;  // in order, names as sent
  bool keep_alive = true;
  // First value of a header (ASCII case-insensitive name).
  std::optional<std::string> header(std::string_view name) const;
};

struct Limits {
  // Live connections at most (also at most half the process's descriptor allowance).
  std::size_t max_connections = 4096;
  // Connections over the cap that still get a 503 answer before they are closed.
  std::size_t max_refusals = 16;
  std::chrono::milliseconds idle_timeout{60'000};         // waiting for the next request
  std::chrono::milliseconds head_timeout{10'000};         // until a whole head (see above)
  std::chrono::milliseconds send_stall{3 * 3600 * 1000};  // no progress at all while sending
  std::size_t max_head_bytes = 64 * 1024;
  std::size_t max_body_bytes = 1 << 20;
  // Serve only peers that run as this process's user.
  bool own_user_only = true;
};

// One connection as a handler sees it. A handler writes exactly one response: a head,
// then (unless it is HEAD) a body of the announced length, or chunks and the last chunk.
struct Conn {
  int fd = -1;
  bool head_only = false;        // the request is HEAD: bodies are not sent
  bool keep_alive = true;        // the connection may serve another request afterwards
  bool chunked = false;          // the head announced a chunked body
  bool close_delimited = false;  // HTTP/1.0 stream: the body ends when the connection does
  bool failed = false;           // a write failed or the peer left; the connection ends
  unsigned version = 11;
  Limits limits;
};

// Writes the response head. With `length` the body has that many bytes; without it the
// body is chunked (HTTP/1.1) or ends with the connection (HTTP/1.0).
bool send_head(Conn& c, int status, const Fields& fields, std::optional<std::uint64_t> length);
// Body bytes of a response with a length.
bool send_body(Conn& c, std::string_view bytes);
// `len` bytes of a file from `offset` with sendfile. A file that ends early fails the
// connection (the announced length cannot be met).
bool send_file(Conn& c, int file_fd, std::uint64_t offset, std::uint64_t len);
// One chunk of a streamed body (an empty one is skipped), and the end of the body.
bool send_chunk(Conn& c, std::string_view bytes);
bool end_chunks(Conn& c);
// Whether the peer has hung up (non-blocking check).
bool peer_gone(const Conn& c);

// A bare response: head with "Content-Length: 0" and no body.
bool send_empty(Conn& c, int status, const Fields& fields);

using Handler = std::function<void(Conn&, const Request&)>;

struct Listener;  // opaque; the server runs while it is held

struct ListenerInfo {
  std::shared_ptr<Listener> listener;
  std::uint16_t port = 0;
};

// Binds "host:port" (numeric host) and starts the accept thread.
std::expected<ListenerInfo, std::string> listen(std::string_view host_port, Handler handler, Limits limits = {});
// Stops accepting and closes waiting connections (answers in progress finish by themselves).
void stop(Listener& l);
// Live connections of a listener (tests).
int live_connections(const Listener& l);

}  // namespace server::http
