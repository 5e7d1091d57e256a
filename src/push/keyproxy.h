// The one-shot loopback key proxy: the relay connects to it with placeholders where the stream
// key belongs; it takes the first connection of our own user (within 20 s), opens the real
// connection to the ingest server (plain TCP, or TLS through OpenSSL against our own roots),
// writes the real values over the placeholders of the relay's commands up to "publish" and
// then only copies. A second thread copies the server's bytes back to the relay.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "push/roots.h"
#include "push/targets.h"

namespace rtmpkey {

// What the proxy thread shares with the owner of its handle.
struct ProxyShared {
  std::atomic<bool> published{false};  // the publish command went upstream
  std::atomic<bool> stop{false};       // the owner gave up waiting for the relay

  // Keeps the first error; later ones are dropped.
  void record(std::string text);
  std::string error() const;

 private:
  mutable std::mutex mu_;
  std::string error_;
};

// The handle of a running key proxy; dropping it sets `stop` (the thread is not joined).
class KeyProxy {
 public:
  KeyProxy(std::shared_ptr<ProxyShared> shared, std::uint16_t port) : shared_(std::move(shared)), port_(port) {}
  KeyProxy(const KeyProxy&) = delete;
  KeyProxy& operator=(const KeyProxy&) = delete;
  ~KeyProxy() { shared_->stop = true; }

  std::uint16_t port() const { return port_; }
  bool published() const { return shared_->published; }
  std::string error() const { return shared_->error(); }
  const std::shared_ptr<ProxyShared>& shared() const { return shared_; }

 private:
  std::shared_ptr<ProxyShared> shared_;
  std::uint16_t port_;
};

// How long the proxy waits for each step.
struct ProxyTimings {
  std::chrono::milliseconds accept{20000};     // for the relay to connect
  std::chrono::milliseconds connect{8000};     // per upstream address
  std::chrono::milliseconds handshake{10000};  // TLS handshake reads and writes
  std::chrono::milliseconds write{15000};      // upstream writes once connected
};

struct ProxyParams {
  std::string host;  // also the TLS server name
  std::uint16_t port = 0;
  bool tls = false;
  std::vector<std::pair<std::string, std::string>> pairs;  // (placeholder, real)
  std::shared_ptr<TlsConfig> tls_config;                   // empty: the built-in roots
  platform::UniqueFd listener;                             // bound, listening, non-blocking
  std::shared_ptr<ProxyShared> shared;
  ProxyTimings timings;
};

// Body of the thread "rtmp-key-proxy": reports only through `shared`.
void run_proxy(ProxyParams p);

// Binds a listener on 127.0.0.1 with a system-chosen port and starts the proxy thread for one
// target's configuration. Error: "proxy: " + the system's text.
std::expected<std::unique_ptr<KeyProxy>, std::string> start_proxy(const push::KeyProxyConfig& config,
                                                                  ProxyTimings timings = {});

}  // namespace rtmpkey
