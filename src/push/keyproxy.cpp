/*
 * Runs a one-shot local TCP proxy between a relay and an RTMP server, and can wrap the upstream
 * side in TLS driven through memory BIOs. start_proxy binds a loopback port, returns a handle with
 * that port and hands the listener to a detached thread running run_proxy. That thread accepts one
 * connection from the same user, connects upstream, runs the handshake, and starts pump_down on a
 * second detached thread for server-to-relay traffic. It then copies relay-to-server traffic
 * itself through the Rewriter. Both threads report through ProxyShared and share one Upstream.
 */
#include "push/keyproxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/error.h"
#include "platform/peer.h"
#include "platform/thread.h"
#include "push/rewriter.h"

namespace rtmpkey {

// Only the first text is kept, so the reported error is the earliest one; later calls change
// nothing.
void ProxyShared::record(std::string text) {
  std::lock_guard lk(mu_);
  if (error_.empty()) error_ = std::move(text);
}

std::string ProxyShared::error() const {
  std::lock_guard lk(mu_);
  return error_;
}

namespace {

using Clock = std::chrono::steady_clock;
using platform::UniqueFd;

// A system error as the proxy reports it; a socket time-out reads "timed out".
std::string sys_text(int err) {
  // An expired SO_RCVTIMEO or SO_SNDTIMEO shows up as EAGAIN, hence the special text.
  if (err == EAGAIN || err == EWOULDBLOCK) return "timed out";
  return platform::os_error_text(err);
}

void set_timeout(int fd, int option, std::chrono::milliseconds ms) {
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 µs. A zero duration turns the socket's timeout off.
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

void no_delay(int fd) {
  // Small RTMP chunks go out without waiting to be merged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool set_blocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  // Sockets are created non-blocking for bounded connect and accept; this turns that off before
  // the threads' plain blocking reads and writes.
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

// Writes everything; 0 or the errno of the failed write.
int send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a peer that has closed answer EPIPE instead of raising SIGPIPE. Partial
    // sends loop, and EINTR is retried.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// The upstream connection as the proxy thread and the pump share it. With TLS the records the
// connection produces go to the socket under `write_mu`, which is taken before `ssl_mu` is
// released, so records leave in the order they were made.
struct Upstream {
  UniqueFd fd;
  SSL* ssl = nullptr;  // owns both memory BIOs
  BIO* in = nullptr;   // bytes from the server, fed to the TLS connection
  BIO* out = nullptr;  // records the TLS connection wants sent
  std::mutex ssl_mu;
  // Every taker locks ssl_mu before write_mu and never the other way round, so the two threads
  // cannot deadlock on them.
  std::mutex write_mu;
  ~Upstream() { SSL_free(ssl); }
};

// Drains everything pending in the out BIO; empty when the TLS connection has nothing to send.
std::string take_records(BIO* out) {
  std::string records;
  char buf[16384];
  int n;
  while ((n = BIO_read(out, buf, sizeof buf)) > 0) records.append(buf, static_cast<std::size_t>(n));
  return records;
}

// Writes to the server, plain or through TLS in slices of at most 16 KiB.
bool write_upstream(Upstream& up, std::string_view bytes) {
  if (!up.ssl) return send_all(up.fd.fd, bytes) == 0;
  while (!bytes.empty()) {
    // 16 KiB is the largest plaintext one TLS record carries.
    std::string_view slice = bytes.substr(0, 16384);
    std::unique_lock tls(up.ssl_mu);
    int n;
    do {
      n = SSL_write(up.ssl, slice.data(), static_cast<int>(slice.size()));
    } while (n <= 0 && SSL_get_error(up.ssl, n) == SSL_ERROR_WANT_WRITE);
    if (n <= 0) {
      ERR_clear_error();
      return false;
    }
    std::string records = take_records(up.out);
    // The records were taken under ssl_mu, so they are sent before any records the other thread
    // produces later.
    std::lock_guard wire(up.write_mu);
    tls.unlock();
    if (send_all(up.fd.fd, records) != 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

struct PumpArgs {
  // Both handles are duplicates owned by the pump, so they stay open until the pump itself ends,
  // whatever run_proxy closes.
  UniqueFd relay;     // our own handle of the relay connection
  UniqueFd upstream;  // our own handle of the server socket, for reading
  std::shared_ptr<Upstream> up;
  std::shared_ptr<ProxyShared> shared;
  // Set when the pump ends; run_proxy polls it while shutting down.
  std::shared_ptr<std::atomic<bool>> done;
};

// Server to relay: copies (after decrypting) until the server closes or a write fails.
void pump_down(PumpArgs a) {
  char buf[16384];
  char plain[8192];
  bool closed = false;
  // Bytes that came with the handshake's last read are already inside the TLS connection.
  bool first = a.up->ssl != nullptr;
  while (!closed) {
    ssize_t n = 0;
    if (!first) {
      n = ::recv(a.upstream.fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      // 0 means the server closed; a failure also ends the copy.
      if (n <= 0) break;
    }
    first = false;
    if (!a.up->ssl) {
      if (send_all(a.relay.fd, std::string_view(buf, static_cast<std::size_t>(n))) != 0) break;
      continue;
    }
    std::string data;
    std::unique_lock tls(a.up->ssl_mu);
    // On the first pass n is 0 and nothing is written to the BIO.
    if (n > 0) BIO_write(a.up->in, buf, static_cast<int>(n));
    bool failed = false;
    for (;;) {
      int got = SSL_read(a.up->ssl, plain, sizeof plain);
      if (got > 0) {
        data.append(plain, static_cast<std::size_t>(got));
        continue;
      }
      int e = SSL_get_error(a.up->ssl, got);
      // With the in BIO's EOF return at -1, an empty BIO reads as WANT_READ: wait for more bytes
      // from the server.
      if (e == SSL_ERROR_WANT_READ) break;
      // The server's close_notify; whatever was decrypted is still delivered before the loop ends.
      if (e == SSL_ERROR_ZERO_RETURN) {
        closed = true;
        break;
      }
      a.shared->record("tls: " + tls_error_text(a.up->ssl));
      failed = true;
      break;
    }
    // Records the read left in the out BIO are sent to the server with the same ordering as in
    // write_upstream.
    std::string records = take_records(a.up->out);
    if (!records.empty()) {
      std::lock_guard wire(a.up->write_mu);
      tls.unlock();
      send_all(a.up->fd.fd, records);
    } else {
      tls.unlock();
    }
    // Plaintext decrypted before a TLS failure still reaches the relay before the loop ends.
    if (!data.empty() && send_all(a.relay.fd, data) != 0) break;
    // After the loop the done flag tells run_proxy that the pump has ended. Shutting the relay
    // down wakes run_proxy's blocking recv on its own descriptor of the same connection.
    if (failed) break;
  }
  *a.done = true;
  ::shutdown(a.relay.fd, SHUT_RDWR);
}

// Connects to the first of up to six resolved addresses that answers within the limit.
std::expected<UniqueFd, std::string> connect_upstream(const std::string& host, std::uint16_t port,
                                                      std::chrono::milliseconds limit) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    hints.ai_flags = 0;  // loopback-only machines have no configured address family
    rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  }
  // EAI_SYSTEM means that the reason is in errno.
  if (rc != 0) return std::unexpected("connect: " + std::string(rc == EAI_SYSTEM ? sys_text(errno) : gai_strerror(rc)));
  // The address list is freed on every return from here on.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(list, ::freeaddrinfo);
  std::string last = "no address";
  int tried = 0;
  // `last` holds the most recent failure, so the error names the last address tried.
  for (addrinfo* ai = list; ai && tried < 6; ai = ai->ai_next, ++tried) {
    // Non-blocking, so that poll can bound the connect.
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (!fd) {
      last = sys_text(errno);
      continue;
    }
    int err = 0;
    if (::connect(fd.fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        pollfd p{fd.fd, POLLOUT, 0};
        int r;
        do {
          // The limit applies to each address and restarts after EINTR. With 3000 ms and six
          // unanswering addresses, the connect can take about 18 s.
          r = ::poll(&p, 1, static_cast<int>(limit.count()));
        } while (r < 0 && errno == EINTR);
        if (r == 0) {
          err = ETIMEDOUT;
        } else {
          // After POLLOUT, SO_ERROR holds the connect's outcome, 0 on success.
          socklen_t len = sizeof err;
          ::getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        }
      }
    }
    if (err != 0) {
      last = err == ETIMEDOUT ? "connection timed out" : sys_text(err);
      continue;
    }
    if (!set_blocking(fd.fd)) {
      last = sys_text(errno);
      continue;
    }
    no_delay(fd.fd);
    return fd;
  }
  return std::unexpected("connect: " + last);
}

bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  // 16 bytes hold either an IPv4 or an IPv6 address.
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// A DNS name: labels of letters, digits, "-" and "_", 1 to 63 bytes each, 253 bytes in all.
bool is_dns_name(std::string_view host) {
  // One trailing dot is allowed, so "a.b." passes, while "a..b" fails on its empty label.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  // Refuses a name that ends in an empty label, such as "a.." once its last dot is cut.
  return label > 0;
}

// Makes the TLS connection and runs its handshake on the socket. Error: "tls: " + text.
std::expected<void, std::string> tls_handshake(Upstream& up, const std::string& host, const TlsConfig& config,
                                               std::chrono::milliseconds limit) {
  bool ip = is_ip_literal(host);
  // Hosts that are neither are refused before any TLS object exists.
  if (!ip && !is_dns_name(host)) return std::unexpected("tls: host name");
  up.ssl = SSL_new(config.ctx);
  if (!up.ssl) return std::unexpected("tls: " + tls_error_text());
  up.in = BIO_new(BIO_s_mem());
  up.out = BIO_new(BIO_s_mem());
  if (!up.in || !up.out) {
    // SSL_set_bio has not taken the BIOs yet, so they are freed here.
    BIO_free(up.in);
    BIO_free(up.out);
    up.in = up.out = nullptr;
    return std::unexpected("tls: " + tls_error_text());
  }
  // An empty in BIO then reads as "retry", not as end of file.
  BIO_set_mem_eof_return(up.in, -1);
  // From here on the TLS connection owns both BIOs, and Upstream's destructor frees all three
  // objects.
  SSL_set_bio(up.ssl, up.in, up.out);
  // An IP literal is checked against the certificate's IP addresses. A name is set both for
  // host-name verification and as the SNI sent to the server.
  bool named = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(up.ssl), host.c_str()) == 1
                  : SSL_set1_host(up.ssl, host.c_str()) == 1 && SSL_set_tlsext_host_name(up.ssl, host.c_str()) == 1;
  if (!named) return std::unexpected("tls: " + tls_error_text());
  SSL_set_connect_state(up.ssl);
  // These bound each recv and send during the handshake; run_proxy clears the receive timeout
  // afterwards.
  set_timeout(up.fd.fd, SO_RCVTIMEO, limit);
  set_timeout(up.fd.fd, SO_SNDTIMEO, limit);
  char buf[16384];
  for (;;) {
    int rc = SSL_do_handshake(up.ssl);
    int e = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(up.ssl, rc);
    // Records are flushed on every round, including the last one after success, before the result
    // is checked.
    std::string records = take_records(up.out);
    if (int err = send_all(up.fd.fd, records); err != 0) return std::unexpected("tls: " + sys_text(err));
    if (rc == 1) return {};
    if (e != SSL_ERROR_WANT_READ) return std::unexpected("tls: " + tls_error_text(up.ssl));
    ssize_t n = ::recv(up.fd.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("tls: " + sys_text(errno));
    if (n == 0) return std::unexpected("tls: connection closed during the handshake");
    BIO_write(up.in, buf, static_cast<int>(n));
  }
}

// The copy keeps close-on-exec; on failure it holds -1 and tests false.
UniqueFd dup_fd(int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

// Waits for our own user's first connection. Empty when there is none (error recorded, or
// stopped).
UniqueFd accept_relay(ProxyParams& p) {
  auto start = Clock::now();
  for (;;) {
    // The listener is non-blocking, so an empty queue falls through to the stop and deadline
    // checks.
    int fd = ::accept4(p.listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      UniqueFd conn(fd);
      // Another user's process that read the relay's command line must not take the shot.
      if (!platform::peer_is_own_user(conn.fd)) continue;
      return conn;
    }
    int err = errno;
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      p.shared->record("proxy: " + sys_text(err));
      return {};
    }
    if (p.shared->stop) return {};
    if (Clock::now() - start > p.timings.accept) {
      p.shared->record("proxy: no connection");
      return {};
    }
    // The short poll keeps stop and the accept deadline noticed within about 15 ms.
    pollfd pf{p.listener.fd, POLLIN, 0};
    ::poll(&pf, 1, 15);
  }
}

}  // namespace

void run_proxy(ProxyParams p) {
  UniqueFd relay = accept_relay(p);
  // Closed right after the first accept, so any later dial to the port is refused.
  p.listener.reset();  // never a second connection
  if (!relay) return;
  if (!set_blocking(relay.fd)) return p.shared->record("proxy: " + sys_text(errno));
  no_delay(relay.fd);

  // The config given by the caller is shared; only without one is a config built here.
  std::shared_ptr<TlsConfig> config = p.tls_config;
  if (p.tls && !config) {
    auto built = tls_config();
    if (!built) return p.shared->record(built.error());
    config = *built;
  }
  auto connected = connect_upstream(p.host, p.port, p.timings.connect);
  if (!connected) return p.shared->record(connected.error());
  UniqueFd upstream = std::move(*connected);

  auto up = std::make_shared<Upstream>();
  if (p.tls) {
    // up->fd is the descriptor for writes, while `upstream` is kept for the pump's reads and for
    // the shutdowns.
    up->fd = dup_fd(upstream.fd);
    if (!up->fd) return p.shared->record("connect: " + sys_text(errno));
    if (auto hs = tls_handshake(*up, p.host, *config, p.timings.handshake); !hs) return p.shared->record(hs.error());
    // Zero turns the receive timeout off, so the pump's recv waits as long as the stream lasts.
    set_timeout(upstream.fd, SO_RCVTIMEO, std::chrono::milliseconds(0));
  } else {
    up->fd = dup_fd(upstream.fd);
    if (!up->fd) return p.shared->record("proxy: " + sys_text(errno));
  }
  // A stalled server now fails a write after the write timing instead of blocking it forever.
  set_timeout(upstream.fd, SO_SNDTIMEO, p.timings.write);

  auto done = std::make_shared<std::atomic<bool>>(false);
  PumpArgs pump{dup_fd(relay.fd), dup_fd(upstream.fd), up, p.shared, done};
  if (!pump.relay || !pump.upstream) return p.shared->record("proxy: " + sys_text(errno));
  // std::function needs a copyable callable and PumpArgs is move-only, so it travels in a
  // shared_ptr.
  auto pump_box = std::make_shared<PumpArgs>(std::move(pump));
  if (auto started = platform::spawn_detached("rtmp-key-proxy-down", [pump_box] { pump_down(std::move(*pump_box)); });
      !started)
    return p.shared->record("proxy: " + started.error());

  Rewriter rewriter(p.pairs);
  std::string buf(64 * 1024, '\0');
  std::string out;
  for (;;) {
    ssize_t n = ::recv(relay.fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view piece(buf.data(), static_cast<std::size_t>(n));
    // Once in passthrough, pieces go upstream untouched.
    if (rewriter.passthrough()) {
      if (!write_upstream(*up, piece)) break;
      continue;
    }
    out.clear();
    rewriter.feed(piece, out);
    if (!out.empty()) {
      if (!write_upstream(*up, out)) break;
      // Set only after bytes containing the publish were written upstream.
      if (rewriter.publish_seen()) p.shared->published = true;
    }
  }
  if (!rewriter.passthrough()) {
    out.clear();
    // The relay side has ended, so bytes the rewriter still holds are sent before closing.
    rewriter.enter_passthrough(out);
    if (!out.empty()) write_upstream(*up, out);
  }
  if (up->ssl) {
    // The close_notify records go out with the same ordering as in write_upstream.
    std::unique_lock tls(up->ssl_mu);
    SSL_shutdown(up->ssl);
    std::string records = take_records(up->out);
    std::lock_guard wire(up->write_mu);
    tls.unlock();
    send_all(up->fd.fd, records);
  }
  ::shutdown(upstream.fd, SHUT_WR);
  // Waits up to 100 × 20 ms = 2 s for the pump to finish after the write side is half-closed; the
  // full shutdowns after it wake a pump that is still reading.
  for (int i = 0; i < 100 && !*done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::shutdown(upstream.fd, SHUT_RDWR);
  ::shutdown(relay.fd, SHUT_RDWR);
}

std::expected<std::unique_ptr<KeyProxy>, std::string> start_proxy(const push::KeyProxyConfig& config,
                                                                  ProxyTimings timings) {
  // Loopback only, with port 0 so the system picks a free port; getsockname reads it back below.
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return std::unexpected("proxy: " + sys_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener.fd, 4) != 0 ||
      ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return std::unexpected("proxy: " + sys_text(errno));
  auto shared = std::make_shared<ProxyShared>();
  auto handle = std::make_unique<KeyProxy>(shared, ntohs(addr.sin_port));
  // The listener moves into the params, and from here on only the proxy thread owns it.
  ProxyParams p{config.host,       config.port,         config.tls, config.pairs,
                config.tls_config, std::move(listener), shared,     timings};
  auto box = std::make_shared<ProxyParams>(std::move(p));
  // When no thread can start, the params and the listener are destroyed with the box, so the port
  // closes again.
  if (auto started = platform::spawn_detached("rtmp-key-proxy", [box] { run_proxy(std::move(*box)); }); !started)
    return std::unexpected("proxy: " + started.error());
  // The handle carries the chosen port for the relay to connect to, and the shared state through
  // which the proxy reports its error.
  return handle;
}

}  // namespace rtmpkey
