/*
 * Keeps one instance per user and carries later launches' arguments to it. acquire takes an
 * exclusive flock on the lock file and binds a listening socket beside it. start runs loop on its
 * own thread. loop accepts same-user peers, reads one size-capped message until end of stream,
 * decodes it, acknowledges with "1" and passes it to deliver. A later launch uses claim, which
 * alternates acquire and send until one succeeds, the time window passes, or a sent message goes
 * unacknowledged. stop wakes the loop through a pipe and joins it; the destructor removes the
 * socket before releasing the lock.
 */
#include "shell/instance.h"
#include "platform/error.h"
#include "platform/thread.h"
#include "platform/utf8.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

namespace shell::instance {

namespace {

std::string os_error(const std::string& what, int err) { return what + ": " + platform::os_error_text(err); }

Result<sockaddr_un> address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must hold the path plus its terminating NUL, hence >=. A path exactly sizeof sun_path
  // bytes long is refused.
  if (path.size() >= sizeof addr.sun_path) return std::unexpected("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// Loops because send may write only part of the buffer. MSG_NOSIGNAL turns a closed peer into an
// error return instead of SIGPIPE.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

namespace {

// Text that is not valid UTF-8 (a file name in another encoding) goes as its bytes, an
// array of numbers, so that it reaches the running instance unchanged.
json text_or_bytes(const std::string& s) {
  if (platform::utf8::valid(s)) return s;
  json bytes = json::array();
  // For example, the two bytes 'a' and 0xFF give [97, 255].
  for (unsigned char c : s) bytes.push_back(c);
  return bytes;
}

// Inverse of text_or_bytes. A string is taken as is, and an array must hold only unsigned integers
// up to 255. Anything else, including negative or fractional numbers, yields nullopt.
std::optional<std::string> read_text_or_bytes(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (!v.is_array()) return std::nullopt;
  std::string out;
  for (const auto& b : v) {
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) return std::nullopt;
    out.push_back(static_cast<char>(b.get<std::uint64_t>()));
  }
  return out;
}

}  // namespace

std::string encode(const Handover& h) {
  json argv = json::array();
  // argv entries and cwd both go through text_or_bytes, so bytes that are not UTF-8 survive the
  // trip.
  for (const auto& a : h.argv) argv.push_back(text_or_bytes(a));
  json j = {{"argv", std::move(argv)}, {"cwd", text_or_bytes(h.cwd)}};
  return j.dump();
}

// Parse errors are caught and returned as errors. cwd may be text or bytes like the argv entries,
// and extra keys are ignored.
Result<Handover> decode(std::string_view text) {
  json j;
  try {
    j = json::parse(text);
  } catch (const json::exception& e) {
    return std::unexpected(std::string("invalid hand-over: ") + e.what());
  }
  if (!j.is_object() || !j.contains("argv") || !j["argv"].is_array() || !j.contains("cwd"))
    return std::unexpected("invalid hand-over: expected {argv, cwd}");
  Handover h;
  for (const auto& a : j["argv"]) {
    auto text = read_text_or_bytes(a);
    if (!text) return std::unexpected("invalid hand-over: argv holds neither text nor bytes");
    h.argv.push_back(std::move(*text));
  }
  auto cwd = read_text_or_bytes(j["cwd"]);
  if (!cwd) return std::unexpected("invalid hand-over: expected {argv, cwd}");
  h.cwd = std::move(*cwd);
  return h;
}

Result<std::string> runtime_dir(const std::string& identifier) {
  std::string dir;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  // XDG_RUNTIME_DIR is used only when it is set, non-empty and absolute. Otherwise TMPDIR (if
  // absolute) or /tmp is used, with the uid in the name so users never share a folder; uid 1000
  // gives /tmp/<identifier>-1000.
  if (xdg && *xdg && xdg[0] == '/') {
    dir = std::string(xdg) + "/" + identifier;
  } else {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = (tmp && tmp[0] == '/') ? tmp : "/tmp";
    dir = base + "/" + identifier + "-" + std::to_string(getuid());
  }
  // An existing path is accepted here and checked below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error("create " + dir, errno));
  struct stat st {};
  // lstat rather than stat, so a symlink at the path is refused as not a folder instead of being
  // followed.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(os_error("stat " + dir, errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(dir + " is not a folder");
  if (st.st_uid != getuid()) return std::unexpected(dir + " belongs to another user");
  // Any group or other permission bits are removed; mode 0755 becomes 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(os_error("chmod " + dir, errno));
  return dir;
}

struct Server::Thread {
  std::thread t;
};

Result<std::unique_ptr<Server>> Server::acquire(const std::string& dir) {
  std::unique_ptr<Server> s(new Server());
  std::string lock_path = dir + "/instance.lock";
  // O_NOFOLLOW refuses a symlink at the lock path. The fd stays open inside the Server for as long
  // as the lock is held.
  s->lock_fd_ = platform::UniqueFd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!s->lock_fd_) return std::unexpected(os_error("open " + lock_path, errno));
  while (::flock(s->lock_fd_.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // EWOULDBLOCK means another process holds the lock. That case is an empty pointer, not an
    // error.
    if (errno == EWOULDBLOCK) return std::unique_ptr<Server>();
    return std::unexpected(os_error("lock " + lock_path, errno));
  }
  s->sock_path_ = dir + "/instance.sock";
  auto addr = address_of(s->sock_path_);
  if (!addr) return std::unexpected(addr.error());
  // The lock is ours: whatever socket is there was left by an instance that died.
  if (::unlink(s->sock_path_.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(os_error("remove stale " + s->sock_path_, errno));
  s->listen_fd_ = platform::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s->listen_fd_) return std::unexpected(os_error("socket", errno));
  mode_t old = ::umask(077);
  int rc = ::bind(s->listen_fd_.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  // errno is saved before umask is restored, so the bind error is the one reported.
  int err = errno;
  ::umask(old);
  if (rc != 0) return std::unexpected(os_error("bind " + s->sock_path_, err));
  if (::listen(s->listen_fd_.fd, 64) != 0) return std::unexpected(os_error("listen " + s->sock_path_, errno));
  return s;
}

Result<void> Server::start(std::function<void(Handover)> deliver) {
  // A second call while the thread runs does nothing.
  if (thread_) return {};
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return std::unexpected(os_error("pipe", errno));
  wake_read_ = platform::UniqueFd(wake[0]);
  wake_write_ = platform::UniqueFd(wake[1]);
  deliver_ = std::move(deliver);
  thread_ = std::make_unique<Thread>();
  try {
    thread_->t = platform::spawn_joinable("instance", [this] { loop(); });
  } catch (const std::system_error& e) {
    // Clearing thread_ makes stop and the destructor skip the join when spawning failed.
    thread_.reset();
    return std::unexpected(std::string("failed to spawn thread: ") + e.what());
  }
  return {};
}

// Handles one connection at a time on the listener thread. Any event on the wake pipe ends the
// loop, and so does a poll failure other than EINTR.
void Server::loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_.fd, POLLIN, 0}, {wake_read_.fd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    platform::UniqueFd conn(::accept4(listen_fd_.fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    const int c = conn.fd;
    ucred cred{};
    socklen_t len = sizeof cred;
    // Refuses peers whose SO_PEERCRED uid differs or cannot be read. conn closes the connection
    // when it goes out of scope.
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
      std::fprintf(stderr, "orvellascope: second launch refused: peer of another user\n");
      continue;
    }
    // A 2-second receive timeout stops a silent peer from stalling the listener. A timeout ends
    // the read with ok set to false.
    timeval tv{2, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string msg;
    bool ok = true;
    char buf[16384];
    for (;;) {
      ssize_t r = ::recv(c, buf, sizeof buf, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        ok = false;
        break;
      }
      // End of stream marks the end of the message, because the sender shuts down its write side
      // after the last byte.
      if (r == 0) break;
      // Checked before appending, so msg never exceeds kMaxHandover. With 1048570 bytes already
      // read, a further 16 are refused.
      if (msg.size() + static_cast<size_t>(r) > kMaxHandover) {
        ok = false;
        break;
      }
      msg.append(buf, static_cast<size_t>(r));
    }
    if (!ok) {
      std::fprintf(stderr, "orvellascope: second launch refused: message too large or unreadable\n");
      continue;
    }
    auto h = decode(msg);
    if (!h) {
      std::fprintf(stderr, "orvellascope: second launch refused: %s\n", h.error().c_str());
      continue;
    }
    write_all(c, "1");  // acknowledged: the second launch may end
    // Closing before deliver runs releases the waiting sender without making it wait for the
    // hand-over to be handled.
    conn.reset();
    if (deliver_) deliver_(std::move(*h));
  }
}

// The byte on the wake pipe makes loop's poll return. The join then waits for any hand-over being
// read or delivered to finish.
void Server::stop() {
  if (!thread_) return;
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_write_.fd, &b, 1);
  if (thread_->t.joinable()) thread_->t.join();
  thread_.reset();
}

Server::~Server() {
  // Order matters here. The thread stops before its fds close, and the socket file is unlinked
  // while the lock is still held, so no launch can take the lock and bind a socket that this
  // unlink then removes.
  stop();
  wake_read_.reset();
  wake_write_.reset();
  listen_fd_.reset();
  if (!sock_path_.empty()) ::unlink(sock_path_.c_str());
  lock_fd_.reset();
}

// Retries only connect and write failures, sleeping gap between attempts. With the defaults, 40
// tries 25 ms apart span just under a second. With tries of 0 or less the result is the "no
// attempt" error.
Result<void> send(const std::string& dir, const Handover& h, int tries, std::chrono::milliseconds gap) {
  std::string path = dir + "/instance.sock";
  auto addr = address_of(path);
  if (!addr) return std::unexpected(addr.error());
  std::string msg = encode(h);
  // The same limit the listener enforces, checked before any connection is made.
  if (msg.size() > kMaxHandover) return std::unexpected("hand-over too large");
  std::string last = "no attempt";
  for (int i = 0; i < tries; ++i) {
    if (i > 0) std::this_thread::sleep_for(gap);
    platform::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int fd = sock.fd;
    if (fd < 0) return std::unexpected(os_error("socket", errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
      last = os_error("connect " + path, errno);
      continue;
    }
    // shutdown(SHUT_WR) sends end of stream, which is how the listener knows the message is
    // complete.
    if (!write_all(fd, msg) || ::shutdown(fd, SHUT_WR) != 0) {
      last = os_error("send", errno);
      continue;
    }
    // The message is with the running instance now; sending it again could deliver it
    // twice, so a missing acknowledgement ends the attempts.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char ack = 0;
    ssize_t r;
    do r = ::recv(fd, &ack, 1, 0);
    while (r < 0 && errno == EINTR);
    sock.reset();
    // Anything other than the single byte '1', including a timeout or a close, is reported as
    // unacknowledged.
    if (r == 1 && ack == '1') return {};
    return std::unexpected(std::string("the running instance did not acknowledge"));
  }
  return std::unexpected(last);
}

// Each round first tries to become the instance; an acquire error or a new server is returned at
// once. Otherwise a single send is tried, and a failed send repeats the round every 50 ms until
// the window has passed.
Result<std::unique_ptr<Server>> claim(const std::string& dir, const Handover& h, std::chrono::milliseconds window) {
  const auto until = std::chrono::steady_clock::now() + window;
  for (;;) {
    auto server = Server::acquire(dir);
    if (!server || *server) return server;
    auto sent = send(dir, h, 1);
    if (sent) return std::unique_ptr<Server>();
    // Once the message was with the instance, sending it again could deliver it twice.
    if (sent.error().find("did not acknowledge") != std::string::npos || std::chrono::steady_clock::now() >= until)
      return std::unexpected(sent.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// /proc/self/cmdline holds NUL-terminated arguments. Splitting at each NUL gives argv, and the
// final terminator adds no empty entry because pos then equals the size; "a\0\0b\0" gives "a", ""
// and "b".
Handover current_process() {
  Handover h;
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\0', pos);
    if (end == std::string::npos) end = all.size();
    h.argv.push_back(all.substr(pos, end - pos));
    pos = end + 1;
  }
  char buf[8192];
  // A working folder longer than the buffer, or one that cannot be read, leaves cwd empty.
  if (::getcwd(buf, sizeof buf)) h.cwd = buf;
  return h;
}

}  // namespace shell::instance
