#include "server/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/error.h"
#include "platform/peer.h"
#include "platform/text.h"
#include "platform/thread.h"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

namespace server::http {

namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

using platform::iequals;

std::string errno_text(int e) { return platform::os_error_text(e); }

// Waits until the socket can take more bytes. False when the peer is gone or nothing
// moved for the stall limit.
bool wait_writable(Conn& c) {
  pollfd p{c.fd, POLLOUT, 0};
  auto limit = c.limits.send_stall.count();
  int timeout = limit > INT32_MAX ? INT32_MAX : static_cast<int>(limit);
  for (;;) {
    int r = ::poll(&p, 1, timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
    if (p.revents & POLLOUT) return true;
  }
}

// After a failed write: true when it may be tried again (interrupted, or the socket took
// more room), false when the connection is lost (marked failed).
bool write_again(Conn& c) {
  if (errno == EINTR) return true;
  if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable(c)) return true;
  c.failed = true;
  return false;
}

bool send_iov(Conn& c, iovec* iov, int n, bool more = false) {
  if (c.failed) return false;
  while (n > 0) {
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = static_cast<std::size_t>(n);
    ssize_t w = ::sendmsg(c.fd, &m, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (w < 0) {
      if (write_again(c)) continue;
      return false;
    }
    auto left = static_cast<std::size_t>(w);
    while (n > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --n;
    }
    if (n > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

bool send_all(Conn& c, std::string_view s, bool more = false) {
  if (s.empty()) return !c.failed;
  iovec v{const_cast<char*>(s.data()), s.size()};
  return send_iov(c, &v, 1, more);
}

enum class ReadResult { ok, closed, timeout, bad, too_large, not_implemented };

// Request heads nginx refuses and so do we: a folded (obs-fold) header line, a second Host,
// and a Transfer-Encoding other than exactly "chunked" (501), with HTTP/1.0, repeated, or
// beside a Content-Length (400). `raw` is the head as received.
ReadResult check_head(std::string_view raw, int version, const bhttp::fields& fields) {
  if (auto end = raw.find("\r\n\r\n"); end != std::string_view::npos) raw = raw.substr(0, end + 2);
  if (raw.find("\n ") != std::string_view::npos || raw.find("\n\t") != std::string_view::npos) return ReadResult::bad;
  if (fields.count(bhttp::field::host) > 1) return ReadResult::bad;
  auto te = fields.find(bhttp::field::transfer_encoding);
  if (te == fields.end()) return ReadResult::ok;
  if (version < 11 || fields.count(bhttp::field::transfer_encoding) > 1 ||
      fields.count(bhttp::field::content_length) > 0)
    return ReadResult::bad;
  if (!iequals(std::string_view(te->value().data(), te->value().size()), "chunked")) return ReadResult::not_implemented;
  return ReadResult::ok;
}

// Reads one request into `req`, keeping bytes of a following request in `buf`.
ReadResult read_request(int fd, std::string& buf, const Limits& limits, Request& req) {
  bhttp::request_parser<bhttp::string_body> p;
  p.header_limit(static_cast<std::uint32_t>(limits.max_head_bytes));
  p.body_limit(limits.max_body_bytes);
  p.eager(true);
  std::optional<Clock::time_point> deadline;
  if (!buf.empty()) deadline = Clock::now() + limits.head_timeout;
  std::string head;  // the head as received, for check_head
  bool head_checked = false;
  char tmp[16384];
  for (;;) {
    if (!buf.empty()) {
      boost::beast::error_code ec;
      const bool in_head = !p.is_header_done();
      std::size_t n = p.put(boost::asio::buffer(buf.data(), buf.size()), ec);
      if (in_head) head.append(buf, 0, n);
      if (p.is_header_done() && !head_checked) {
        head_checked = true;
        auto verdict = check_head(head, p.get().version(), p.get().base());
        if (verdict != ReadResult::ok) return verdict;
      }
      buf.erase(0, n);
      if (ec == bhttp::error::need_more) {
        ec = {};
      } else if (ec == bhttp::error::body_limit || ec == bhttp::error::header_limit ||
                 ec == bhttp::error::buffer_overflow) {
        return ReadResult::too_large;
      } else if (ec) {
        return ReadResult::bad;
      }
      if (p.is_done()) break;
      if (n > 0 && !buf.empty()) continue;
      if (buf.size() > limits.max_head_bytes + limits.max_body_bytes) return ReadResult::too_large;
    }
    int timeout;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return ReadResult::timeout;
      timeout = static_cast<int>(std::min<long long>(left, INT32_MAX));
    } else {
      timeout = static_cast<int>(std::min<long long>(limits.idle_timeout.count(), INT32_MAX));
    }
    pollfd pf{fd, POLLIN, 0};
    int r = ::poll(&pf, 1, timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return deadline ? ReadResult::timeout : ReadResult::closed;
    if (r < 0) return ReadResult::closed;
    ssize_t got = ::recv(fd, tmp, sizeof tmp, 0);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return ReadResult::closed;
    }
    if (got == 0) {
      if (!deadline && buf.empty() && !p.got_some()) return ReadResult::closed;
      boost::beast::error_code ec;
      p.put_eof(ec);
      if (!ec && p.is_done()) break;
      return ReadResult::closed;
    }
    if (!deadline) deadline = Clock::now() + limits.head_timeout;
    buf.append(tmp, static_cast<std::size_t>(got));
  }
  auto& msg = p.get();
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.version = msg.version();
  req.keep_alive = msg.keep_alive();
  req.headers.clear();
  for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return ReadResult::ok;
}

void set_nodelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

bool send_head(Conn& c, int status, const Fields& fields, std::optional<std::uint64_t> length) {
  if (c.failed) return false;
  bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(status), c.version};
  for (const auto& [k, v] : fields) res.insert(k, v);
  c.chunked = false;
  c.close_delimited = false;
  if (length) {
    res.content_length(*length);
  } else if (c.version >= 11) {
    res.chunked(true);
    c.chunked = true;
  } else {
    c.close_delimited = true;
    c.keep_alive = false;
  }
  res.keep_alive(c.keep_alive);
  bhttp::response_serializer<bhttp::empty_body> sr{res};
  sr.split(true);
  std::string out;
  boost::beast::error_code ec;
  while (!sr.is_header_done()) {
    sr.next(ec, [&](boost::beast::error_code&, const auto& buffers) {
      std::size_t n = 0;
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      sr.consume(n);
    });
    if (ec) return c.failed = true, false;
  }
  // A file body follows at once: let the head leave in the same segment as its first bytes.
  bool more = length && *length > 0 && !c.head_only;
  return send_all(c, out, more);
}

bool send_body(Conn& c, std::string_view bytes) {
  if (c.head_only) return !c.failed;
  return send_all(c, bytes);
}

bool send_empty(Conn& c, int status, const Fields& fields) { return send_head(c, status, fields, 0); }

bool send_file(Conn& c, int file_fd, std::uint64_t offset, std::uint64_t len) {
  if (c.failed) return false;
  if (c.head_only) return true;
  auto off = static_cast<off_t>(offset);
  // Full segments while the file goes out (the head, sent with MSG_MORE, joins them); the
  // last partial segment leaves when the cork is pulled.
  int on = 1, off_flag = 0;
  ::setsockopt(c.fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  struct Uncork {
    int fd;
    int* flag;
    ~Uncork() { ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, flag, sizeof *flag); }
  } uncork{c.fd, &off_flag};
  while (len > 0) {
    std::size_t step = len > (8u << 20) ? (8u << 20) : static_cast<std::size_t>(len);
    ssize_t w = ::sendfile(c.fd, file_fd, &off, step);
    if (w < 0) {
      if (write_again(c)) continue;
      return false;
    }
    if (w == 0) return c.failed = true, false;  // the file is shorter than announced
    len -= static_cast<std::uint64_t>(w);
  }
  return true;
}

bool send_chunk(Conn& c, std::string_view bytes) {
  if (c.failed) return false;
  if (c.head_only || bytes.empty()) return true;
  if (!c.chunked) return send_all(c, bytes);
  char size[24];
  int n = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  char crlf[] = "\r\n";
  iovec v[3] = {{size, static_cast<std::size_t>(n)}, {const_cast<char*>(bytes.data()), bytes.size()}, {crlf, 2}};
  return send_iov(c, v, 3);
}

bool end_chunks(Conn& c) {
  if (c.failed) return false;
  if (c.head_only || !c.chunked) return true;
  return send_all(c, "0\r\n\r\n");
}

bool peer_gone(const Conn& c) {
  pollfd p{c.fd, POLLRDHUP, 0};
  int r = ::poll(&p, 1, 0);
  return r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

// ---------------------------------------------------------------------------
// Connections
//
// A connection holds a thread only while one of its requests is being answered (and for a
// moment before and after). When it goes quiet between requests, or has not sent a whole
// head, it waits in the waiting room: one thread with an epoll set, which hands it to a
// worker once a head is whole. So idle keep-alive players and clients that trickle a head
// cost a descriptor and a few bytes, never a thread, and cannot keep a real player out: at
// the cap, a new connection pushes out a waiting one (a trickling head first, else the
// longest idle).

namespace {

struct Parked {
  std::string buf;             // bytes of the next request received so far
  Clock::time_point since;     // entered the room
  Clock::time_point deadline;  // closed when reached
  bool partial = false;        // part of a head has arrived
  bool fresh = false;          // no request yet on this connection
};

struct Job {
  int fd = -1;
  std::string buf;  // holds a whole head
};

struct State {
  int fd = -1;    // listener
  int ep = -1;    // the waiting room's epoll set
  int wake = -1;  // eventfd: stop
  Handler handler;
  Limits limits;
  std::size_t cap = 0;
  std::atomic<int> live{0};
  std::atomic<int> refusing{0};
  std::atomic<int> acceptors{0};  // threads waiting in accept
  std::atomic<bool> stopped{false};

  std::mutex mu;  // parked, jobs, idle_workers
  std::unordered_map<int, Parked> parked;
  std::deque<Job> jobs;
  int idle_workers = 0;
  std::condition_variable work;

  ~State() {
    if (fd >= 0) ::close(fd);
    if (ep >= 0) ::close(ep);
    if (wake >= 0) ::close(wake);
  }
};

}  // namespace

// The owner's handle; the room thread and the connections share the state.
struct Listener {
  std::shared_ptr<State> s;
  ~Listener() { stop(*this); }
};

namespace {

constexpr auto kWorkerIdle = std::chrono::seconds(10);  // an idle worker thread retires
constexpr int kLingerMs = 20;                           // a thread waits this long for a whole head before parking
constexpr auto kSweepEvery = std::chrono::milliseconds(100);

void finish(int fd) {
  ::shutdown(fd, SHUT_WR);
  // Read what the peer still sends for a moment, so that the last answer is not lost to a
  // reset caused by unread request bytes.
  char tmp[4096];
  pollfd p{fd, POLLIN, 0};
  for (int i = 0; i < 8; ++i) {
    if (::poll(&p, 1, 50) <= 0) break;
    if (::recv(fd, tmp, sizeof tmp, 0) <= 0) break;
  }
  ::close(fd);
}

void drop(State& l, int fd) {
  ::close(fd);
  l.live.fetch_sub(1);
}

// Whether `buf` holds a whole request head (or something the parser already refuses, or
// more than a head may be): then a worker takes the connection.
bool head_ready(const std::string& buf, const Limits& limits) {
  if (buf.empty()) return false;
  if (buf.size() > limits.max_head_bytes) return true;
  bhttp::request_parser<bhttp::empty_body> p;
  p.header_limit(static_cast<std::uint32_t>(limits.max_head_bytes));
  boost::beast::error_code ec;
  p.put(boost::asio::buffer(buf.data(), buf.size()), ec);
  return p.is_header_done() || (ec && ec != bhttp::error::need_more);
}

void worker(std::shared_ptr<State> l);

// Hands a job to an idle worker, or to a new one.
void dispatch(const std::shared_ptr<State>& l, Job job) {
  std::unique_lock lk(l->mu);
  l->jobs.push_back(std::move(job));
  if (static_cast<int>(l->jobs.size()) <= l->idle_workers) {
    l->work.notify_one();
    return;
  }
  lk.unlock();
  // Without a new thread the job waits for a worker that finishes.
  (void)platform::spawn_detached("media-worker", [l] { worker(l); });
}

// Puts a connection into the waiting room (or closes it when the server stopped).
void park(State& l, int fd, std::string buf, bool fresh) {
  auto now = Clock::now();
  Parked p;
  p.buf = std::move(buf);
  p.since = now;
  p.fresh = fresh;
  p.partial = !p.buf.empty();
  p.deadline = now + (p.partial || fresh ? l.limits.head_timeout : l.limits.idle_timeout);
  std::lock_guard lk(l.mu);
  if (l.stopped.load()) {
    drop(l, fd);
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.fd = fd;
  if (::epoll_ctl(l.ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
    drop(l, fd);
    return;
  }
  l.parked[fd] = std::move(p);
}

// Takes a connection out of the room (caller holds l.mu).
Parked unpark_locked(State& l, int fd) {
  ::epoll_ctl(l.ep, EPOLL_CTL_DEL, fd, nullptr);
  auto it = l.parked.find(fd);
  Parked p = std::move(it->second);
  l.parked.erase(it);
  return p;
}

enum class Next { ready, park, closed };

// Waits a moment for a whole request head in `buf` on this thread. A connection that
// sends nothing, or only part of a head, in that time goes to the waiting room.
Next await_head(const State& l, int fd, std::string& buf) {
  if (head_ready(buf, l.limits)) return Next::ready;
  auto end = Clock::now() + std::chrono::milliseconds(kLingerMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return Next::park;
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Next::park;
    if (!(p.revents & POLLIN)) return Next::closed;  // hung up or failed
    char tmp[16384];
    ssize_t got;
    while ((got = ::recv(fd, tmp, sizeof tmp, 0)) > 0) {
      buf.append(tmp, static_cast<std::size_t>(got));
      if (buf.size() > l.limits.max_head_bytes) break;
    }
    if (head_ready(buf, l.limits)) return Next::ready;
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return Next::closed;
  }
}

// Answers the requests of a connection while they come; parks it when it goes quiet.
void serve(const std::shared_ptr<State>& l, int fd, std::string buf, bool fresh) {
  Conn c;
  c.fd = fd;
  c.limits = l->limits;
  bool tidy = false;
  for (;;) {
    Next next = await_head(*l, fd, buf);
    if (next == Next::park) {
      park(*l, fd, std::move(buf), fresh);
      return;
    }
    if (next == Next::closed) break;
    fresh = false;
    Request req;
    ReadResult r = read_request(fd, buf, l->limits, req);
    if (r != ReadResult::ok) {
      c.keep_alive = false;
      c.head_only = false;
      if (r == ReadResult::bad) send_empty(c, 400, {});
      if (r == ReadResult::too_large) send_empty(c, 413, {});
      if (r == ReadResult::not_implemented) send_empty(c, 501, {});
      if (r == ReadResult::timeout) send_empty(c, 408, {});
      tidy = r != ReadResult::closed;
      break;
    }
    c.head_only = req.method == "HEAD";
    c.keep_alive = req.keep_alive;
    c.version = req.version;
    c.chunked = false;
    c.close_delimited = false;
    try {
      l->handler(c, req);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "orvellascope: media request failed: %s\n", e.what());
      c.failed = true;
    }
    if (c.failed || !c.keep_alive || c.close_delimited) {
      tidy = !c.failed;
      break;
    }
  }
  if (tidy) finish(fd);
  else ::close(fd);
  l->live.fetch_sub(1);
}

// Over the cap with nobody to push out: a short 503 after reading the request.
void refuse(const std::shared_ptr<State>& l, int fd, std::string buf) {
  Conn c;
  c.fd = fd;
  c.limits = l->limits;
  c.limits.send_stall = std::chrono::milliseconds(2000);
  c.limits.head_timeout = std::chrono::milliseconds(2000);
  c.limits.idle_timeout = std::chrono::milliseconds(2000);
  Request req;
  ReadResult r = read_request(fd, buf, c.limits, req);
  c.keep_alive = false;
  if (r == ReadResult::ok) c.version = req.version;
  if (r != ReadResult::closed) send_empty(c, 503, {});
  finish(fd);
  l->refusing.fetch_sub(1);
}

void worker(std::shared_ptr<State> l) {
  std::unique_lock lk(l->mu);
  for (;;) {
    if (l->jobs.empty()) {
      ++l->idle_workers;
      bool got = l->work.wait_for(lk, kWorkerIdle, [&] { return !l->jobs.empty(); });
      --l->idle_workers;
      if (!got) return;
    }
    Job job = std::move(l->jobs.front());
    l->jobs.pop_front();
    lk.unlock();
    serve(l, job.fd, std::move(job.buf), false);
    lk.lock();
  }
}

// Makes room for one more connection by closing a waiting one: a trickling head first
// (the oldest), else the connection idle the longest. False when nobody waits.
bool push_out_one(State& l) {
  std::lock_guard lk(l.mu);
  int victim = -1;
  bool victim_partial = false;
  Clock::time_point oldest{};
  for (const auto& [fd, p] : l.parked) {
    bool better = victim < 0 || (p.partial && !victim_partial) || (p.partial == victim_partial && p.since < oldest);
    if (better) {
      victim = fd;
      victim_partial = p.partial;
      oldest = p.since;
    }
  }
  if (victim < 0) return false;
  unpark_locked(l, victim);
  drop(l, victim);
  return true;
}

// Connections are accepted by the thread that will serve them, so that a new connection's
// first request costs one wake-up. Whenever the last waiting acceptor takes a connection
// it starts a replacement; a thread whose connection ended or went to the waiting room
// goes back to accepting unless enough others already wait, and idle acceptors beyond the
// first retire after a while.
constexpr int kIdleAcceptors = 4;
constexpr int kAcceptorIdleSeconds = 10;

void acceptor(std::shared_ptr<State> l);

bool spawn_acceptor(const std::shared_ptr<State>& l) {
  l->acceptors.fetch_add(1);
  if (platform::spawn_detached("media-accept", [l] { acceptor(l); })) return true;
  l->acceptors.fetch_sub(1);
  return false;
}

// Runs counted in l->acceptors while it waits in accept.
void acceptor(std::shared_ptr<State> l) {
  for (;;) {
    int fd = ::accept4(l->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    int err = errno;
    if (l->stopped.load()) {
      if (fd >= 0) ::close(fd);
      l->acceptors.fetch_sub(1);
      return;
    }
    if (fd < 0) {
      if (err == EAGAIN || err == EWOULDBLOCK) {
        // Idle for a while: keep one acceptor, retire the others.
        int n = l->acceptors.load();
        while (n > 1)
          if (l->acceptors.compare_exchange_weak(n, n - 1)) return;
        continue;
      }
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      l->acceptors.fetch_sub(1);
      return;
    }
    if (l->acceptors.fetch_sub(1) == 1) spawn_acceptor(l);  // someone must go on accepting
    if (l->limits.own_user_only && !platform::peer_is_own_user(fd)) {
      ::close(fd);
    } else {
      set_nodelay(fd);
      if (static_cast<std::size_t>(l->live.load()) >= l->cap && !push_out_one(*l)) {
        if (static_cast<std::size_t>(l->refusing.fetch_add(1)) >= l->limits.max_refusals) {
          l->refusing.fetch_sub(1);
          ::close(fd);
        } else {
          refuse(l, fd, {});
        }
      } else {
        l->live.fetch_add(1);
        serve(l, fd, {}, true);
      }
    }
    int n = l->acceptors.load();
    do {
      if (n >= kIdleAcceptors) return;
    } while (!l->acceptors.compare_exchange_weak(n, n + 1));
  }
}

// Reads what arrived on a waiting connection; hands it to a worker once a head is whole.
void on_readable(const std::shared_ptr<State>& l, int fd) {
  std::unique_lock lk(l->mu);
  auto it = l->parked.find(fd);
  if (it == l->parked.end()) return;
  Parked& p = it->second;
  char tmp[16384];
  bool closed = false;
  for (;;) {
    ssize_t got = ::recv(fd, tmp, sizeof tmp, 0);
    if (got > 0) {
      // A new head on a kept-alive connection: it must be whole within the head limit (a
      // new connection's limit already runs from its arrival).
      if (p.buf.empty() && !p.fresh) p.deadline = Clock::now() + l->limits.head_timeout;
      p.buf.append(tmp, static_cast<std::size_t>(got));
      p.partial = true;
      if (p.buf.size() > l->limits.max_head_bytes) break;
      continue;
    }
    if (got == 0) closed = true;
    else if (errno == EINTR) continue;
    else if (errno != EAGAIN && errno != EWOULDBLOCK) closed = true;
    break;
  }
  if (head_ready(p.buf, l->limits)) {
    Parked taken = unpark_locked(*l, fd);
    lk.unlock();
    dispatch(l, Job{fd, std::move(taken.buf)});
    return;
  }
  if (closed) {
    unpark_locked(*l, fd);
    drop(*l, fd);
  }
}

// Closes connections whose wait ran out: an unfinished head is told 408, an idle
// keep-alive connection just closed.
void sweep(State& l) {
  auto now = Clock::now();
  std::lock_guard lk(l.mu);
  std::vector<int> due;
  for (const auto& [fd, p] : l.parked)
    if (p.deadline <= now) due.push_back(fd);
  for (int fd : due) {
    Parked p = unpark_locked(l, fd);
    if (p.partial) {
      static constexpr std::string_view k408 =
          "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)::send(fd, k408.data(), k408.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::shutdown(fd, SHUT_WR);
    }
    drop(l, fd);
  }
}

void room(std::shared_ptr<State> l) {
  epoll_event evs[64];
  auto last_sweep = Clock::now();
  while (!l->stopped.load()) {
    int n = ::epoll_wait(l->ep, evs, 64, static_cast<int>(kSweepEvery.count()));
    for (int i = 0; i < n; ++i) {
      int fd = evs[i].data.fd;
      if (fd != l->wake) on_readable(l, fd);
    }
    if (Clock::now() - last_sweep >= kSweepEvery) {
      sweep(*l);
      last_sweep = Clock::now();
    }
  }
  std::lock_guard lk(l->mu);
  for (auto& [fd, p] : l->parked) drop(*l, fd);
  l->parked.clear();
}

}  // namespace

std::expected<ListenerInfo, std::string> listen(std::string_view host_port, Handler handler, Limits limits) {
  auto colon = host_port.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(std::string("invalid address"));
  std::string host(host_port.substr(0, colon));
  std::string port_text(host_port.substr(colon + 1));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return std::unexpected(std::string("invalid address"));
  char* end = nullptr;
  unsigned long port = std::strtoul(port_text.c_str(), &end, 10);
  if (port_text.empty() || *end || port > 65535) return std::unexpected(std::string("invalid address"));
  sa.sin_port = htons(static_cast<std::uint16_t>(port));

  // sendfile(2) has no MSG_NOSIGNAL: a player that hangs up must not end the program.
  struct sigaction cur {};
  if (::sigaction(SIGPIPE, nullptr, &cur) == 0 && cur.sa_handler == SIG_DFL && !(cur.sa_flags & SA_SIGINFO))
    ::signal(SIGPIPE, SIG_IGN);
  auto l = std::make_shared<State>();
  l->handler = std::move(handler);
  l->limits = limits;
  // Each connection is a descriptor: keep half of the process's allowance for the rest.
  rlimit nofile{};
  std::size_t fd_room = ::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY
                            ? static_cast<std::size_t>(nofile.rlim_cur / 2)
                            : limits.max_connections;
  l->cap = std::max<std::size_t>(1, std::min(limits.max_connections, fd_room));
  l->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l->fd < 0) return std::unexpected(errno_text(errno));
  int one = 1;
  ::setsockopt(l->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(l->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return std::unexpected(errno_text(errno));
  if (::listen(l->fd, 1024) != 0) return std::unexpected(errno_text(errno));
  socklen_t len = sizeof sa;
  if (::getsockname(l->fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return std::unexpected(errno_text(errno));
  l->ep = ::epoll_create1(EPOLL_CLOEXEC);
  l->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (l->ep < 0 || l->wake < 0) return std::unexpected(errno_text(errno));
  {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = l->wake;
    if (::epoll_ctl(l->ep, EPOLL_CTL_ADD, l->wake, &ev) != 0) return std::unexpected(errno_text(errno));
  }
  timeval idle{kAcceptorIdleSeconds, 0};
  ::setsockopt(l->fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
  if (!platform::spawn_detached("media-room", [l] { room(l); }))
    return std::unexpected(std::string("failed to spawn thread"));
  if (!spawn_acceptor(l)) return std::unexpected(std::string("failed to spawn thread"));
  auto owner = std::make_shared<Listener>();
  owner->s = l;
  return ListenerInfo{owner, ntohs(sa.sin_port)};
}

void stop(Listener& l) {
  if (!l.s || l.s->stopped.exchange(true)) return;
  ::shutdown(l.s->fd, SHUT_RDWR);
  std::uint64_t one = 1;
  (void)::write(l.s->wake, &one, sizeof one);
}

int live_connections(const Listener& l) { return l.s ? l.s->live.load() : 0; }

}  // namespace server::http
