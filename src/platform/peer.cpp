/*
 * Decides whether an accepted TCP connection comes from a loopback process of this program's user.
 * loopback_peer_uid reads both socket addresses and drops peers that are not on loopback. For IPv4
 * it then asks the kernel's sock_diag netlink interface for the socket whose source is the peer
 * and whose destination is us. When that gives no answer it looks for the matching row in
 * /proc/net/tcp. peer_is_own_user compares the uid found with getuid, so any failure along the way
 * ends as false.
 */
#include "platform/peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "platform/process.h"

namespace platform {

namespace {

// The kernel's socket diagnostics for exactly the client socket (source = the peer,
// destination = us).
std::optional<uid_t> peer_uid_netlink(const sockaddr_in* p, const sockaddr_in* l) {
  // UniqueFd closes the netlink socket on every return path.
  UniqueFd sock(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  const int nl = sock.fd;
  if (nl < 0) return std::nullopt;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 r;
  } req{};
  req.nlh.nlmsg_len = sizeof req;
  req.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.nlh.nlmsg_flags = NLM_F_REQUEST;
  req.r.sdiag_family = AF_INET;
  req.r.sdiag_protocol = IPPROTO_TCP;
  // Every state bit is set, so the socket matches whatever TCP state it is in.
  req.r.idiag_states = ~0u;
  // Ports and addresses are copied in network byte order, exactly as sockaddr_in holds them; for
  // IPv4 only the first word of each address array is used.
  req.r.id.idiag_sport = p->sin_port;
  req.r.id.idiag_dport = l->sin_port;
  req.r.id.idiag_src[0] = p->sin_addr.s_addr;
  req.r.id.idiag_dst[0] = l->sin_addr.s_addr;
  // With no cookie, the kernel matches on the four addresses and ports alone.
  req.r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<uid_t> out;
  // A one-second receive timeout makes recv fail instead of waiting indefinitely when no reply
  // comes; the result is then nullopt and the /proc fallback runs.
  timeval tv{1, 0};
  setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::sendto(nl, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof req)) {
    alignas(nlmsghdr) char buf[4096];
    ssize_t n = ::recv(nl, buf, sizeof buf, 0);
    if (n > 0) {
      auto* h = reinterpret_cast<nlmsghdr*>(buf);
      // The reply is used only if the header fits in the bytes received, it is a diag message and
      // not NLMSG_ERROR, and it is long enough to hold inet_diag_msg.
      if (NLMSG_OK(h, static_cast<unsigned>(n)) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
          h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
        out = static_cast<uid_t>(m->idiag_uid);
      }
    }
  }
  return out;
}

// Same answer from /proc/net/tcp, for kernels without socket diagnostics: the row
// whose local address is the peer and whose remote address is us.
std::optional<uid_t> peer_uid(const sockaddr_storage& peer, const sockaddr_storage& local) {
  if (peer.ss_family != AF_INET || local.ss_family != AF_INET) return std::nullopt;
  auto* p = reinterpret_cast<const sockaddr_in*>(&peer);
  auto* l = reinterpret_cast<const sockaddr_in*>(&local);
  if (auto uid = peer_uid_netlink(p, l)) return uid;
  char want_local[32], want_remote[32];
  // /proc/net/tcp prints the address as the raw 32-bit word in hex but the port in host order, so
  // only the port goes through ntohs; port 8080 appears as "1F90".
  snprintf(want_local, sizeof want_local, "%08X:%04X", p->sin_addr.s_addr, ntohs(p->sin_port));
  snprintf(want_remote, sizeof want_remote, "%08X:%04X", l->sin_addr.s_addr, ntohs(l->sin_port));
  std::ifstream f("/proc/net/tcp", std::ios::binary);
  std::string table((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Row: "sl: local remote st tx:rx tr:when retrnsmt uid ..."
  std::string key = std::string(want_local) + " " + want_remote + " ";
  // The key joins the peer's address, our address and a trailing space, so only the row for this
  // exact pair matches.
  size_t at = table.find(key);
  if (at == std::string::npos) return std::nullopt;
  size_t eol = table.find('\n', at);
  std::istringstream is(table.substr(at, eol == std::string::npos ? std::string::npos : eol - at));
  std::string loc, rem, st, queues, timer, retr;
  long uid;
  // The substring starts at the local-address column, so the "sl" column is absent and the uid is
  // the seventh token.
  if (!(is >> loc >> rem >> st >> queues >> timer >> retr >> uid)) return std::nullopt;
  return static_cast<uid_t>(uid);
}

}  // namespace

bool peer_is_loopback(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    // Only ::1 counts; IPv4-mapped forms of 127.x are not loopback here.
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  return false;
}

std::optional<uid_t> loopback_peer_uid(int fd) {
  sockaddr_storage peer{}, local{};
  socklen_t plen = sizeof peer, llen = sizeof local;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) return std::nullopt;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0) return std::nullopt;
  // An IPv6 loopback peer passes this test, but peer_uid answers nullopt for any family other than
  // IPv4.
  if (!peer_is_loopback(peer)) return std::nullopt;
  return peer_uid(peer, local);
}

bool peer_is_own_user(int fd) {
  auto uid = loopback_peer_uid(fd);
  // An unknown owner compares false, so it is refused.
  return uid && *uid == ::getuid();
}

}  // namespace platform
