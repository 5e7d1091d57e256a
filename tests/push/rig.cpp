/*
 * Starts the real peers the push tests talk to over loopback, and runs external tools to their
 * end. Ports come from free_port and a spawned server counts as up once wait_port connects.
 * Nginx::start and Stunnel::start write a configuration naming their ports, spawn the program, and
 * on failure kill it and retry with fresh ports; the destructors kill whatever is still running.
 * TestCa drives the openssl tool through key, request and signing steps, leaving its files in its
 * temporary directory. make_flv and make_webm produce input files with ffmpeg through run.
 */
#include "rig.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace pushrig {
namespace {

// Loops until end of file, so it returns only after the writer closes its end; EINTR retries, and
// any other read error ends the loop with what was collected so far.
std::string read_fd(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Kills only when a process id was recorded and no exit status is known yet.
void stop(platform::Child& c) {
  if (c.pid > 0 && !c.status) (void)platform::kill_tree(c);
}

}  // namespace

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back before the
// socket closes; another process can take the port before the caller binds it, which is why the
// start methods retry.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Each try uses a new socket that is closed at once; success means some listener accepted, and
// between tries it sleeps 20 ms until the deadline.
bool wait_port(int port, double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int run(const std::string& program, const std::vector<std::string>& args, std::string* output) {
  auto cmd = platform::make_command(program, args);
  cmd.out = platform::Stdio::Pipe;
  cmd.err = platform::Stdio::Pipe;
  auto child = platform::spawn(cmd);
  if (!child) return -1;
  // Standard error is drained on a side thread so neither pipe can fill up.
  std::string err;
  std::thread t([&] { err = read_fd(child->err.fd); });
  std::string out = read_fd(child->out.fd);
  t.join();
  // The exit status is collected only after both pipes reached end of file; the returned text is
  // standard output followed by standard error, not interleaved.
  auto code = platform::wait(*child);
  if (output) *output = out + err;
  // An empty status from wait is reported as -1, the same as a failed spawn.
  return code ? *code : -1;
}

// The config keeps nginx in the foreground without a master process, so the spawned child is the
// server; the /auth location answers 403 unless the name query argument equals key, and on_publish
// points at it. Each of the five attempts picks a new port pair.
bool Nginx::start(const std::string& key, const std::string& app) {
  std::filesystem::create_directories(dir / "tmp");
  std::filesystem::create_directories(dir / "rec");
  for (int attempt = 0; attempt < 5; ++attempt) {
    rtmp_port = free_port();
    http_port = free_port();
    std::string d = dir.path;
    std::string conf = "daemon off;\nmaster_process off;\npid " + d + "/nginx.pid;\nerror_log " + d +
                       "/error.log info;\nload_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
                       "events { worker_connections 512; }\n"
                       "http {\n  access_log " +
                       d + "/access.log;\n" + "  client_body_temp_path " + d + "/tmp; proxy_temp_path " + d +
                       "/tmp; fastcgi_temp_path " + d + "/tmp; uwsgi_temp_path " + d + "/tmp; scgi_temp_path " + d +
                       "/tmp;\n" + "  server { listen 127.0.0.1:" + std::to_string(http_port) +
                       "; location /auth { if ($arg_name != \"" + key + "\") { return 403; } return 200; } }\n}\n" +
                       "rtmp { server { listen 127.0.0.1:" + std::to_string(rtmp_port) + "; chunk_size 4096;\n" +
                       "  application " + app +
                       " { live on; notify_method get; on_publish http://127.0.0.1:" + std::to_string(http_port) +
                       "/auth; record all; record_path " + d + "/rec; } } }\n";
    testutil::write_file(dir / "nginx.conf", conf);
    // -p makes the temporary directory the prefix and -e sends the startup error log there too.
    auto cmd = platform::make_command("nginx", {"-c", dir / "nginx.conf", "-p", d, "-e", dir / "error.log"});
    cmd.err = platform::Stdio::Null;
    auto c = platform::spawn(cmd);
    if (!c) return false;
    child = std::move(*c);
    // Both ports must accept within the default 10 seconds, otherwise this child is killed and the
    // loop rewrites the config with new ports.
    if (wait_port(rtmp_port) && wait_port(http_port)) return true;
    stop(child);
  }
  return false;
}

// Reuses nginx.conf and both ports as written by start, so start must have succeeded first; allows
// up to 50 tries of 2 seconds each.
bool Nginx::restart() {
  stop(child);
  auto cmd = platform::make_command("nginx", {"-c", dir / "nginx.conf", "-p", dir.path, "-e", dir / "error.log"});
  cmd.err = platform::Stdio::Null;
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto c = platform::spawn(cmd);
    if (!c) return false;
    child = std::move(*c);
    if (wait_port(rtmp_port, 2) && wait_port(http_port, 2)) return true;
    stop(child);  // the old listener may still be going away
  }
  return false;
}

Nginx::~Nginx() { stop(child); }

std::string Nginx::access_log() const {
  std::error_code ec;
  // The error_code overload of exists returns false instead of throwing, giving an empty string
  // when the log is absent or unreadable.
  return std::filesystem::exists(dir / "access.log", ec) ? testutil::read_file(dir / "access.log") : "";
}

std::string Nginx::error_log() const {
  std::error_code ec;
  return std::filesystem::exists(dir / "error.log", ec) ? testutil::read_file(dir / "error.log") : "";
}

std::string Nginx::recording(const std::string& name) const {
  // Matches the record_path set in start; the path is returned, not the file's contents.
  std::string p = dir.path + "/rec/" + name + ".flv";
  std::error_code ec;
  return std::filesystem::exists(p, ec) ? p : "";
}

namespace {

// A key and certificate for "localhost" and 127.0.0.1 signed by the authority in `root_pem`.
bool sign_server(const std::string& d, const std::string& root_pem, const std::string& root_key, std::string& cert,
                 std::string& key) {
  // Writes the extension file, then runs two openssl steps: an unencrypted P-256 key with its
  // request, then signing for 2 days by the given root, with -CAcreateserial placing ca.srl in d.
  cert = d + "/server.pem";
  key = d + "/server.key";
  testutil::write_file(d + "/ext.cnf",
                       "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n"
                       "extendedKeyUsage=serverAuth\nkeyUsage=digitalSignature\n");
  std::string out;
  const std::vector<std::vector<std::string>> steps = {
      {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out",
       d + "/server.csr", "-subj", "/CN=localhost"},
      {"x509", "-req", "-in", d + "/server.csr", "-CA", root_pem, "-CAkey", root_key, "-CAserial", d + "/ca.srl",
       "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", d + "/ext.cnf"},
  };
  // Stops at the first failing step; out is overwritten by each run and never returned.
  for (const auto& s : steps)
    if (run("openssl", s, &out) != 0) return false;
  return true;
}

}  // namespace

// Makes a self-signed P-256 root valid 3 days with critical CA and keyCertSign usage, signs the
// server pair with it, then converts the root to DER; an empty DER file counts as failure.
bool TestCa::make(const std::string& name) {
  std::string d = dir.path;
  ca_pem = d + "/ca.pem";
  std::string out;
  if (run("openssl",
          {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", d + "/ca.key",
           "-out", ca_pem, "-days", "3", "-subj", "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE",
           "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
          &out) != 0 ||
      !sign_server(d, ca_pem, d + "/ca.key", cert, key) ||
      run("openssl", {"x509", "-in", ca_pem, "-outform", "der", "-out", d + "/ca.der"}, &out) != 0)
    return false;
  ca_der = testutil::read_file(d + "/ca.der");
  return !ca_der.empty();
}

bool TestCa::make_signed_by(const std::string& root_pem, const std::string& root_key) {
  std::string d = dir.path;
  // ca_pem names the caller's file rather than a copy in dir, so that file must outlive its use.
  ca_pem = root_pem;
  std::string out;
  if (!sign_server(d, root_pem, root_key, cert, key) ||
      run("openssl", {"x509", "-in", root_pem, "-outform", "der", "-out", d + "/ca.der"}, &out) != 0)
    return false;
  ca_der = testutil::read_file(d + "/ca.der");
  return !ca_der.empty();
}

bool Stunnel::start(const TestCa& ca, int target_port) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = free_port();
    // An empty pid setting writes no pid file and foreground keeps stunnel as the spawned child;
    // TLS is accepted on port and forwarded in plain to target_port.
    testutil::write_file(dir / "stunnel.conf",
                         "foreground = yes\npid =\noutput = " + dir.path +
                             "/stunnel.log\ndebug = 4\n[rtmps]\naccept = 127.0.0.1:" + std::to_string(port) +
                             "\nconnect = 127.0.0.1:" + std::to_string(target_port) + "\ncert = " + ca.cert +
                             "\nkey = " + ca.key + "\n");
    auto cmd = platform::make_command("stunnel4", {dir / "stunnel.conf"});
    cmd.out = platform::Stdio::Null;
    cmd.err = platform::Stdio::Null;
    auto c = platform::spawn(cmd);
    if (!c) return false;
    child = std::move(*c);
    if (wait_port(port)) return true;
    stop(child);
  }
  return false;
}

Stunnel::~Stunnel() { stop(child); }

bool make_flv(const std::string& path, double seconds) {
  // std::to_string prints six decimals, so 2.5 becomes "2.500000", which ffmpeg reads as a
  // duration; with -g 25 at rate 25 there is one keyframe per second.
  std::string t = std::to_string(seconds);
  return run("ffmpeg", {"-hide_banner", "-loglevel", "error", "-y",
                        "-f",           "lavfi",     "-i",    "testsrc=size=320x240:rate=25",
                        "-f",           "lavfi",     "-i",    "sine=frequency=440",
                        "-t",           t,           "-c:v",  "libx264",
                        "-preset",      "veryfast",  "-g",    "25",
                        "-pix_fmt",     "yuv420p",   "-c:a",  "aac",
                        "-f",           "flv",       path}) == 0;
}

// With the default shape the video source reads "testsrc=size=256x144:rate=30".
bool make_webm(const std::string& path, double seconds, const WebmShape& shape) {
  return run("ffmpeg", {"-hide_banner",
                        "-loglevel",
                        "error",
                        "-y",
                        "-f",
                        "lavfi",
                        "-i",
                        shape.source + "=size=" + shape.size + ":rate=" + std::to_string(shape.rate),
                        "-f",
                        "lavfi",
                        "-i",
                        "sine=frequency=440",
                        "-t",
                        std::to_string(seconds),
                        "-c:v",
                        "libvpx",
                        "-deadline",
                        "realtime",
                        "-cpu-used",
                        shape.cpu_used,
                        "-b:v",
                        shape.kbps,
                        "-c:a",
                        "libopus",
                        "-f",
                        "webm",
                        path}) == 0;
}

// The first -protocol_whitelist applies to the input and the second to the output, since ffmpeg
// options precede the file they belong to; app, playpath and tcUrl are passed explicitly, so the
// URL carries only the proxy's host and port.
std::vector<std::string> proxy_relay_args(const std::string& flv, const std::string& app, const std::string& playpath,
                                          const std::string& tc_url, int proxy_port, const std::string& loglevel) {
  return {"-hide_banner",
          "-loglevel",
          loglevel,
          "-nostats",
          "-protocol_whitelist",
          "file,pipe,rtmp,tcp",
          "-re",
          "-f",
          "flv",
          "-i",
          flv,
          "-c",
          "copy",
          "-flvflags",
          "no_duration_filesize",
          "-rtmp_live",
          "live",
          "-protocol_whitelist",
          "pipe,rtmp,tcp",
          "-rtmp_app",
          app,
          "-rtmp_playpath",
          playpath,
          "-rtmp_tcurl",
          tc_url,
          "-f",
          "flv",
          "rtmp://127.0.0.1:" + std::to_string(proxy_port) + "/"};
}

// The kernel ends every argument with a NUL, so "nginx\0-c\0x\0" becomes "nginx -c x " with a
// trailing blank.
std::string cmdline_of(pid_t pid) {
  std::string s = testutil::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : s)
    if (c == '\0') c = ' ';
  return s;
}

}  // namespace pushrig
