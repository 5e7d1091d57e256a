// Real peers of the live push tests and benchmarks, all on 127.0.0.1: nginx with its RTMP
// module (whose on_publish hook accepts one stream key and logs what arrived), stunnel in front
// of it for RTMPS, a throwaway certificate authority made with the openssl tool, and ffmpeg.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "test_util.h"

namespace pushrig {

// A port that was free a moment ago (for peers whose configuration needs a number).
int free_port();
// Whether something accepts TCP connections on 127.0.0.1:port within `seconds`.
bool wait_port(int port, double seconds = 10);

// Runs a program to its end; its exit code (-1 when it could not start), its standard output
// and error in `output` when given.
int run(const std::string& program, const std::vector<std::string>& args, std::string* output = nullptr);

// nginx serving RTMP on `rtmp_port` with the application `app`; its on_publish hook (an HTTP
// location of the same nginx) accepts only the stream name `key` and its access log keeps every
// hook call with its query (name=, app=, tcurl=). Published streams are recorded as FLV files.
struct Nginx {
  testutil::TempDir dir;
  int rtmp_port = 0;
  int http_port = 0;
  platform::Child child;

  bool start(const std::string& key, const std::string& app = "live");
  // Kills the server and starts it again on the same ports.
  bool restart();
  ~Nginx();
  std::string access_log() const;
  std::string error_log() const;
  // The recorded file of a stream name (empty when none was written).
  std::string recording(const std::string& name) const;
};

// A certificate authority and a server certificate it signed for "localhost" and 127.0.0.1.
struct TestCa {
  testutil::TempDir dir;
  std::string ca_der;  // the root certificate, DER
  std::string cert;    // server certificate file (PEM)
  std::string key;     // its private key file (PEM)
  std::string ca_pem;  // the root certificate file (PEM)
  bool make(const std::string& name = "Orvellascope Test Root");
  // A server certificate signed by an existing authority (its PEM certificate and key files).
  bool make_signed_by(const std::string& root_pem, const std::string& root_key);
};

// stunnel terminating TLS on `port` with the CA's server certificate, forwarding to a plain port.
struct Stunnel {
  testutil::TempDir dir;
  int port = 0;
  platform::Child child;
  bool start(const TestCa& ca, int target_port);
  ~Stunnel();
};

// A short H.264/AAC FLV file made by ffmpeg (`seconds` long, 320x240).
bool make_flv(const std::string& path, double seconds);

// The picture of a made feed: the lavfi source's size and rate, the VP8 bitrate and speed.
struct WebmShape {
  std::string source = "testsrc", size = "256x144";
  int rate = 30;
  std::string kbps = "400k", cpu_used = "16";
};

// What the page's recorder hands over: VP8 and Opus in WebM (`seconds` long, 256x144 unless
// `shape` says otherwise).
bool make_webm(const std::string& path, double seconds, const WebmShape& shape = {});

// The relay's command line as the push starts it in proxy mode, reading `flv` in real time.
std::vector<std::string> proxy_relay_args(const std::string& flv, const std::string& app, const std::string& playpath,
                                          const std::string& tc_url, int proxy_port,
                                          const std::string& loglevel = "verbose");

// A process's command line as other processes see it (/proc/<pid>/cmdline, NULs as blanks).
std::string cmdline_of(pid_t pid);

}  // namespace pushrig
