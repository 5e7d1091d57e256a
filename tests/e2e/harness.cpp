/*
 * Starts and drives the processes end-to-end tests need: a private Xvfb display with openbox and a
 * session dbus-daemon, programs under test, and WebKitWebDriver spoken to over HTTP. `spawn` forks
 * each child into its own process group with a merged environment, so teardown can signal a whole
 * group at once. The display lives in a function-local static that is built on the first
 * `Display::name` or `Display::bus` call and torn down at exit. `Program` holds one child, with
 * its stdout on a pipe read line by line and its stderr in a temporary file. `WebDriver` starts
 * the driver on a loopback port and sends each command on a fresh connection, and the page helpers
 * below build on `execute` and `actions`.
 */
#include "harness.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

namespace e2e {

namespace {

// Overlays `env` on this process's environment, where an empty value removes the variable. Answers
// the child's pid, or -1 when fork fails. In the child, a failed chdir exits with 126 and a failed
// exec exits with 127, so the caller sees those codes from wait.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, const std::string& cwd,
            int out_fd, int err_fd) {
  std::vector<std::string> envs;
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    // Environment entries without '=' are dropped.
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v.empty()) merged.erase(k);
    else merged[k] = v;
  }
  // The strings are built before fork so the child only has to take pointers into them.
  for (const auto& [k, v] : merged) envs.push_back(k + "=" + v);
  pid_t pid = fork();
  if (pid == 0) {
    // The child leads its own process group, so kill(-pid) reaches it and every descendant that
    // stays in the group.
    setpgid(0, 0);
    // Standard input comes from /dev/null so a child never reads the test's terminal; a negative
    // out_fd or err_fd keeps the inherited stream.
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    if (out_fd >= 0) dup2(out_fd, 1);
    if (err_fd >= 0) dup2(err_fd, 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> a, e;
    for (auto& s : const_cast<std::vector<std::string>&>(argv)) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : envs) e.push_back(s.data());
    e.push_back(nullptr);
    execvpe(a[0], a.data(), e.data());
    _exit(127);
  }
  return pid;
}

// Runs the display's processes in a fixed order: Xvfb first, which reports its display number on a
// pipe, then openbox on that display, then dbus-daemon, whose address becomes `bus`. Any step that
// fails leaves the later fields empty or at -1.
struct X {
  pid_t xvfb = -1, wm = -1, dbus = -1;
  std::string display, bus;
  X() {
    int p[2];
    // If the pipe cannot be made, `display` stays empty and Display::name answers "".
    if (pipe2(p, O_CLOEXEC) != 0) return;
    std::string fd = std::to_string(p[1]);
    // The display number comes back on the pipe (-displayfd); the fd must survive exec.
    pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      // Both pipe ends carry O_CLOEXEC, so p[1] would close at exec; dup gives a copy without the
      // flag, and that copy's number is what -displayfd receives.
      int keep = dup(p[1]);
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
      std::string kfd = std::to_string(keep);
      execlp("Xvfb", "Xvfb", "-displayfd", kfd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
             "+extension", "RANDR", nullptr);
      _exit(127);
    }
    xvfb = pid;
    // The parent drops its write end so that read sees EOF if Xvfb exits without writing.
    close(p[1]);
    std::string num;
    pollfd pf{p[0], POLLIN, 0};
    // Reads one byte at a time until a newline, EOF or 20 s of silence; for example "1\n" gives
    // num "1" and display ":1".
    while (::poll(&pf, 1, 20000) > 0) {
      char c;
      if (read(p[0], &c, 1) != 1 || c == '\n') break;
      num.push_back(c);
    }
    close(p[0]);
    // Without a display number, neither openbox nor dbus-daemon is started.
    if (num.empty()) return;
    display = ":" + num;
    // spawn dup2s this descriptor onto the child's 1 and 2 (copies without close-on-exec); the
    // original itself closes at exec.
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    wm = spawn({"openbox"}, {{"DISPLAY", display}}, "", devnull, devnull);
    // A session bus of our own: without one, GLib finds a bus through dbus-launch's
    // autolaunch on the X display, which leaves a daemon behind per display and has hung
    // the program's first page load (its main thread waiting in g_bus_get_sync).
    int bp[2];
    if (pipe2(bp, O_CLOEXEC) == 0) {
      dbus =
          spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, {}, "", bp[1], devnull);
      close(bp[1]);
      pollfd pb{bp[0], POLLIN, 0};
      while (::poll(&pb, 1, 20000) > 0) {
        char c;
        if (read(bp[0], &c, 1) != 1 || c == '\n') break;
        bus.push_back(c);
      }
      close(bp[0]);
    }
    close(devnull);
    // openbox gives no readiness signal; this fixed pause is the only wait for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // Stops the processes in reverse start order, signalling each process group, then reaps its
  // leader. This runs when static objects are destroyed at exit.
  ~X() {
    for (pid_t p : {dbus, wm, xvfb})
      if (p > 0) {
        kill(-p, SIGTERM);
        waitpid(p, nullptr, 0);
      }
  }
};

// Binding port 0 on loopback lets the kernel pick an unused port, which getsockname reads back.
// The socket is closed before returning so WebKitWebDriver can bind the same number.
int free_port() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(s);
  return port;
}

// The function-local static is built on first use, so only test programs that ask for the display
// start Xvfb.
X& x_server() {
  static X x;
  return x;
}

}  // namespace

const std::string& Display::name() { return x_server().display; }

const std::string& Display::bus() { return x_server().bus; }

// mkdtemp replaces the XXXXXX and creates the directory, owner-only.
TempDir::TempDir() {
  char tmpl[] = "/tmp/ovs-e2e-XXXXXX";
  path = mkdtemp(tmpl);
}
// The error_code overload keeps the destructor from throwing if removal fails.
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Calling Display::name here starts the display if it is not running yet.
std::map<std::string, std::string> gui_env(const std::string& root) {
  for (const char* sub : {"run", "data", "config", "cache", "home"}) fs::create_directories(root + "/" + sub);
  // The XDG base directory rules require the runtime folder to be accessible to its owner only.
  fs::permissions(root + "/run", fs::perms::owner_all, fs::perm_options::replace);
  // The empty WAYLAND_DISPLAY makes spawn remove that variable from the inherited environment.
  return {
      {"DISPLAY", Display::name()},
      {"DBUS_SESSION_BUS_ADDRESS", Display::bus()},
      {"XDG_RUNTIME_DIR", root + "/run"},
      {"XDG_DATA_HOME", root + "/data"},
      {"XDG_CONFIG_HOME", root + "/config"},
      {"XDG_CACHE_HOME", root + "/cache"},
      {"HOME", root + "/home"},
      {"WAYLAND_DISPLAY", ""},
      // GTK and WebKit keep some allocations for the life of the process.
      {"ASAN_OPTIONS", "detect_leaks=0"},
      {"NO_AT_BRIDGE", "1"},
      {"LIBGL_ALWAYS_SOFTWARE", "1"},
  };
}

// stdout goes to a pipe that `line` reads, and stderr goes to a temporary file that stderr_text
// can read at any time, even after exit. If the pipe fails, pid_ and out_ stay -1.
Program::Program(std::vector<std::string> argv, const std::map<std::string, std::string>& env, const std::string& cwd) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return;
  char tmpl[] = "/tmp/ovs-e2e-err-XXXXXX";
  // O_CLOEXEC keeps the file's descriptor out of the child except as the copy dup2 puts on fd 2.
  int err = mkostemp(tmpl, O_CLOEXEC);
  err_path_ = tmpl;
  pid_ = spawn(argv, env, cwd, p[1], err);
  // Once the parent's write end is closed, out_ reaches EOF when the child and its descendants
  // close their stdout.
  close(p[1]);
  close(err);
  out_ = p[0];
}

// Unless wait has already collected an exit code, kills the child's whole process group and reaps
// the leader.
Program::~Program() {
  if (pid_ > 0 && !code_) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
  if (!err_path_.empty()) unlink(err_path_.c_str());
}

// Hands out buffered complete lines first and reads in chunks of up to 64 KiB, keeping any
// remainder; for example, buffer "a\nb" answers "a" and keeps "b". At EOF any trailing text
// without a newline is not returned.
std::optional<std::string> Program::line(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string l = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return l;
    }
    // The remaining time is recomputed on each pass, so `timeout` bounds the whole call rather
    // than each read.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pf{out_, POLLIN, 0};
    if (::poll(&pf, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char tmp[65536];
    ssize_t n = read(out_, tmp, sizeof tmp);
    if (n <= 0) return std::nullopt;
    buf_.append(tmp, static_cast<size_t>(n));
  }
}

// Lines that do not match are consumed; each call to `line` gets only what is left of the overall
// deadline. rfind(prefix, 0) == 0 is a starts-with test.
std::optional<std::string> Program::line_starting(const std::string& prefix, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto l = line(left);
    if (!l) return std::nullopt;
    if (l->rfind(prefix, 0) == 0) return l;
  }
}

// Polls waitpid with WNOHANG every 20 ms and caches the result in code_, so later calls and the
// destructor know the child has been reaped. For example, SIGKILL (signal 9) gives 137.
std::optional<int> Program::wait(std::chrono::milliseconds timeout) {
  if (code_) return code_;
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return code_;
    }
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Signals only the leader pid, unlike the destructor's group kill; then wait, with its default 60
// s, reaps the child and records its code.
void Program::kill9() {
  if (pid_ > 0 && !code_) {
    kill(pid_, SIGKILL);
    wait();
  }
}

// Reads the whole file; a missing file gives "".
std::string Program::stderr_text() const {
  std::ifstream f(err_path_);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// ---------------------------------------------------------------------------

WebDriver::WebDriver(const std::map<std::string, std::string>& env) {
  port_ = free_port();
  driver_ =
      std::make_unique<Program>(std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(port_)}, env);
  // Ready once the port answers.
  for (int i = 0; i < 200; ++i) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    if (ok) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// After this, driver_'s Program destructor kills the driver's process group.
WebDriver::~WebDriver() { end_session(); }

std::string WebDriver::driver_stderr() const { return driver_ ? driver_->stderr_text() : std::string(); }

pid_t WebDriver::driver_pid() const { return driver_ ? driver_->pid() : -1; }

// Uses one connection per request with Connection: close. Failures come back as an object with an
// "error" key rather than an exception. Reading stops at the deadline, at EOF, or once the body
// holds Content-Length bytes: with the header ending at 100 and a length of 20, it stops at 124
// bytes.
json WebDriver::request(const std::string& method, const std::string& path, const json& body, int timeout_s) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return json{{"error", "connect"}};
  }
  // A null body sends Content-Length: 0.
  std::string payload = body.is_null() ? "" : body.dump();
  std::string req =
      method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
      "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(payload.size()) +
      "\r\n\r\n" + payload;
  // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would end
  // the test.
  send(s, req.data(), req.size(), MSG_NOSIGNAL);
  std::string resp;
  char buf[65536];
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  for (;;) {
    pollfd pf{s, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&pf, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    resp.append(buf, static_cast<size_t>(n));
    auto head = resp.find("\r\n\r\n");
    if (head != std::string::npos) {
      // The match is case-sensitive and must fall inside the header; without it, reading waits for
      // close or the deadline.
      auto cl = resp.find("Content-Length: ");
      if (cl != std::string::npos && cl < head) {
        // 16 is the length of "Content-Length: ".
        size_t len = std::stoul(resp.substr(cl + 16));
        if (resp.size() >= head + 4 + len) break;
      }
    }
  }
  close(s);
  auto head = resp.find("\r\n\r\n");
  if (head == std::string::npos) return json{{"error", "no answer"}};
  try {
    // The status line is ignored; WebDriver errors still arrive as {"value":{"error":...}}.
    return json::parse(resp.substr(head + 4));
  } catch (...) {
    return json{{"error", "bad answer"}};
  }
}

// update lets keys in browser_options replace "binary" or "args". The 90 s allows for the driver
// launching the program.
bool WebDriver::new_session(const std::string& binary, const std::vector<std::string>& args,
                            const json& browser_options) {
  json options = {{"binary", binary}, {"args", args}};
  options.update(browser_options);
  json caps = {{"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", options}}}}}};
  json r = request("POST", "/session", caps, 90);
  if (!r.contains("value") || !r["value"].contains("sessionId")) {
    last_error = r.dump();
    return false;
  }
  // binary_ lets end_session find the program among the driver's children.
  session_ = r["value"]["sessionId"].get<std::string>();
  binary_ = binary;
  return true;
}

namespace {

// WebKit's helper processes (network, web, GPU) started by `parent`.
std::vector<pid_t> webkit_helpers_of(pid_t parent) {
  // Reads /proc/<pid>/stat, "pid (comm) state ppid ...", taking comm from the first '(' to the
  // last ')' because comm itself may hold ')'. A process matches when its parent is `parent` and
  // its comm starts with "WebKit".
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream st(e.path() / "stat");
    std::string line;
    std::getline(st, line);
    auto lp = line.find('('), rp = line.rfind(')');
    if (lp == std::string::npos || rp == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + rp + 1, " %c %d", &state, &ppid) == 2 && ppid == parent &&
        line.compare(lp + 1, 6, "WebKit") == 0)
      out.push_back(std::stoi(name));
  }
  return out;
}

// Whether `pid` has ended (gone, or a zombie nobody has reaped yet).
bool ended(pid_t pid) {
  // A stat file that cannot be read counts as ended; line[rp + 2] is the state letter after ") ".
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(st, line)) return true;
  auto rp = line.rfind(')');
  return rp == std::string::npos || rp + 2 >= line.size() || line[rp + 2] == 'Z';
}

}  // namespace

// Each step is guarded, so a second call, for example from the destructor, does nothing.
void WebDriver::end_session() {
  if (!session_.empty()) {
    request("DELETE", "/session/" + session_, nullptr, 20);
    session_.clear();
  }
  if (!driver_ || binary_.empty()) return;
  // The program can outlive its session, and it and WebKit's helpers share the driver's
  // process group: killing that group at once also killed the network process before it had
  // written the page's storage (a restart then found an old resume point). End the program
  // (it leaves without WebKit's own clean-up when its window closes, too) and let the
  // helpers finish by themselves; one that hangs goes with the group when the driver goes.
  std::vector<pid_t> helpers;
  // Helpers are listed before their program is killed: once it dies they get a new parent and
  // webkit_helpers_of(p) would no longer find them.
  for (pid_t p : children_running(driver_->pid(), binary_)) {
    for (pid_t h : webkit_helpers_of(p)) helpers.push_back(h);
    ::kill(p, SIGKILL);
  }
  // all_of on an empty list is true, so no helpers means no wait; otherwise the wait is at most 30
  // s.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::all_of(helpers.begin(), helpers.end(), ended) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  binary_.clear();
}

json WebDriver::execute(const std::string& script, const json& args) {
  // Answers the "value" member (the script's result or a WebDriver error object) and also keeps
  // errors in last_error; transport failures come back whole.
  json r = request("POST", "/session/" + session_ + "/execute/sync", {{"script", script}, {"args", args}}, 60);
  if (r.contains("value") && r["value"].is_object() && r["value"].contains("error")) last_error = r.dump();
  return r.contains("value") ? r["value"] : r;
}

json WebDriver::actions(const json& sources) {
  json r = request("POST", "/session/" + session_ + "/actions", {{"actions", sources}}, 60);
  if (r.contains("value") && r["value"].is_object() && r["value"].contains("error")) last_error = r.dump();
  return r.contains("value") ? r["value"] : r;
}

void WebDriver::release_actions() { request("DELETE", "/session/" + session_ + "/actions", nullptr, 20); }

namespace {
// Skips every character outside the alphabet, including '=' padding and line breaks. Each
// character adds 6 bits, and a byte comes out whenever 8 are held. "TWE=" gives T=19, W=22, E=4,
// which is 18 bits, so "Ma" plus 2 leftover bits, which are dropped. High bits that shift out of
// acc never matter, because only the low 8 are taken.
std::string base64_decode(const std::string& in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = val(c);
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}
}  // namespace

std::string WebDriver::screenshot() {
  json r = request("GET", "/session/" + session_ + "/screenshot", nullptr, 60);
  // Any failure gives "".
  if (!r.contains("value") || !r["value"].is_string()) return "";
  return base64_decode(r["value"].get<std::string>());
}

std::string WebDriver::url() {
  json r = request("GET", "/session/" + session_ + "/url", nullptr, 20);
  return r.contains("value") && r["value"].is_string() ? r["value"].get<std::string>() : "";
}

// Compares /proc/<pid>/exe with `exe` through fs::equivalent, so different spellings of the same
// file match. Processes whose link cannot be read are skipped, and so are all of them when `exe`
// does not exist.
std::vector<pid_t> children_running(pid_t parent, const std::string& exe) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream st(e.path() / "stat");
    std::string line;
    std::getline(st, line);
    auto rp = line.rfind(')');
    if (rp == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + rp + 1, " %c %d", &state, &ppid) != 2 || ppid != parent) continue;
    std::error_code ec2;
    auto target = fs::read_symlink(e.path() / "exe", ec2);
    if (!ec2 && fs::equivalent(target, exe, ec2)) out.push_back(std::stoi(name));
  }
  return out;
}

json poll(WebDriver& wd, const std::string& script, const std::function<bool(const json&)>& ok,
          std::chrono::milliseconds timeout) {
  // The script runs at least once even with a zero timeout. The last value is answered whether or
  // not `ok` accepted it, so callers must check it.
  const auto end = std::chrono::steady_clock::now() + timeout;
  json v;
  for (;;) {
    v = wd.execute(script);
    if (ok(v) || std::chrono::steady_clock::now() >= end) return v;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

json wait_for(WebDriver& wd, const std::string& script, const json& want, std::chrono::milliseconds timeout) {
  // json equality is type-strict, so 1 does not equal true.
  return poll(
      wd, script, [&](const json& v) { return v == want; }, timeout);
}

bool until_script(WebDriver& wd, const std::string& script, std::chrono::milliseconds timeout) {
  return wait_for(wd, script, true, timeout) == true;
}

bool until(WebDriver& wd, const std::string& expr, std::chrono::milliseconds timeout) {
  // The !! makes any truthy value the boolean true that wait_for needs; the parentheses keep the
  // operators in `expr` grouped.
  return until_script(wd, "return !!(" + expr + ")", timeout);
}

bool reload_page(WebDriver& wd, const std::string& before, const std::string& ready,
                 std::chrono::milliseconds timeout) {
  // The marker is set on the old window only, so `until` cannot succeed until a fresh window,
  // which lacks it, answers.
  wd.execute(before + "; window.__unloading = 1; location.reload(); return 1");
  return until(wd, "!window.__unloading && (" + ready + ")", timeout);
}

double number(WebDriver& wd, const std::string& expr) {
  json v = wd.execute("return " + expr);
  // An execute error object is not a number either, so it also gives -1.
  return v.is_number() ? v.get<double>() : -1;
}

// {kShift, kArrowLeft} sends Shift down, Left down, Left up, Shift up.
void press(WebDriver& wd, const std::vector<std::string>& keys) {
  json acts = json::array();
  for (const auto& k : keys) acts.push_back({{"type", "keyDown"}, {"value", k}});
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) acts.push_back({{"type", "keyUp"}, {"value", *it}});
  wd.actions(json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", acts}}}));
}

void click_at(WebDriver& wd, int x, int y) {
  // A zero-duration move to viewport coordinates, then button 0 (the left button) down and up.
  wd.actions(json::array({{{"type", "pointer"},
                           {"id", "mouse"},
                           {"parameters", {{"pointerType", "mouse"}}},
                           {"actions",
                            {{{"type", "pointerMove"}, {"x", x}, {"y", y}, {"origin", "viewport"}, {"duration", 0}},
                             {{"type", "pointerDown"}, {"button", 0}},
                             {{"type", "pointerUp"}, {"button", 0}}}}}}));
}

bool click(WebDriver& wd, const std::string& selector, const std::string& text) {
  // Answers the element's centre in viewport coordinates after scrolling; the casts below
  // truncate, so 60.5 becomes 60.
  json box = wd.execute(
      "const t = arguments[1]; const e = [...document.querySelectorAll(arguments[0])]"
      ".find((x) => !t || x.textContent.includes(t)); if (!e) return null;"
      "e.scrollIntoView({block: 'center', behavior: 'instant'});"
      "const r = e.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]",
      json::array({selector, text}));
  if (!box.is_array() || box.size() != 2 || !box[0].is_number() || !box[1].is_number()) return false;
  click_at(wd, static_cast<int>(box[0].get<double>()), static_cast<int>(box[1].get<double>()));
  return true;
}

namespace {

// The folder for pictures, created; empty when pictures are not wanted.
std::string shots_dir(WebDriver& wd) {
  // An unset or empty OVS_E2E_SHOTS turns pictures off.
  const char* dir = std::getenv("OVS_E2E_SHOTS");
  if (!dir || !*dir) return "";
  fs::create_directories(dir);
  // let a smooth scroll end and two frames be drawn, so the picture shows the state tested
  wd.execute(
      "return new Promise((r) => setTimeout(() => requestAnimationFrame(() => requestAnimationFrame(() => r(1))), "
      "300))");
  return dir;
}

}  // namespace

void shot(WebDriver& wd, const std::string& name) {
  std::string dir = shots_dir(wd);
  if (dir.empty()) return;
  // A failed screenshot writes an empty file.
  std::ofstream(dir + "/" + name + ".png", std::ios::binary) << wd.screenshot();
}

void screen_shot(WebDriver& wd, const std::string& name) {
  std::string dir = shots_dir(wd);
  if (dir.empty()) return;
  // Grabs the whole X display. The empty env means ffmpeg inherits this process's environment.
  Program grab({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "x11grab", "-i", Display::name(),
                "-frames:v", "1", dir + "/" + name + ".png"},
               {});
  // The exit code is not checked; if ffmpeg is still running, grab's destructor kills its group.
  grab.wait(std::chrono::seconds(30));
}

std::string make_clip(const std::string& out, int seconds, bool sound, const std::string& size, int rate) {
  const std::string d = std::to_string(seconds), r = std::to_string(rate);
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel",
                                   "error",  "-y",           "-f",
                                   "lavfi",  "-i",           "testsrc2=size=" + size + ":rate=" + r + ":duration=" + d};
  if (sound) {
    // The tone is the second input, so it becomes the clip's audio stream.
    for (std::string a : {"-f", "lavfi", "-i"}) args.push_back(a);
    args.push_back("sine=frequency=440:sample_rate=48000:duration=" + d);
    for (std::string a : {"-c:a", "aac"}) args.push_back(a);
  }
  // -g set to the frame rate gives one key frame per second; rate 25 gives -g 25.
  for (std::string a :
       {"-c:v", "libx264", "-preset", "ultrafast", "-g", r.c_str(), "-pix_fmt", "yuv420p", "-movflags", "+faststart"})
    args.push_back(a);
  args.push_back(out);
  Program ff(args, {});
  auto code = ff.wait(std::chrono::seconds(120));
  // A timed-out wait (nullopt) does not equal 0, so it reports stderr or "ffmpeg failed".
  if (code == 0) return "";
  std::string err = ff.stderr_text();
  return err.empty() ? "ffmpeg failed" : err;
}

}  // namespace e2e
