// The live push session's records and the fan-out of its FLV stream: one process-wide session
// behind the state lock, one record per destination with its relay ffmpeg (through the key
// proxy, or direct with the user's consent), the relay thread that hands every tag to each
// relay's bounded channel, and the supervisor that measures, restarts and gives up.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/args.h"
#include "platform/process.h"
#include "push/flv.h"
#include "push/keyproxy.h"
#include "push/push.h"
#include "push/targets.h"
#include "shell/shell.h"

namespace push {

using Clock = std::chrono::steady_clock;
using Message = std::shared_ptr<const std::string>;

// A bounded channel of tag messages from the relay thread to one relay's feed thread.
class TagChannel {
 public:
  explicit TagChannel(std::size_t capacity = 600) : capacity_(capacity) {}
  enum class Sent { Ok, Full, Closed };
  Sent try_send(Message m);
  // The next message; nothing once the channel is closed and empty.
  std::optional<Message> recv();
  void close();           // the sender is gone
  void close_receiver();  // the feed thread ended: later sends answer Closed
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> q_;
  std::size_t capacity_;
  bool closed_ = false;
  bool receiver_gone_ = false;
};

// A text shared with the threads of one relay.
struct SharedText {
  void set(std::string t) {
    std::lock_guard lk(mu);
    text = std::move(t);
  }
  std::string get() const {
    std::lock_guard lk(mu);
    return text;
  }
  mutable std::mutex mu;
  std::string text;
};

struct PushTarget {
  std::optional<platform::Child> relay;
  std::shared_ptr<TagChannel> tags;
  std::string id;
  std::string url;
  std::optional<KeyProxyConfig> proxy;
  Clock::time_point started = Clock::now();
  Clock::time_point rate_at = Clock::now();
  std::uint64_t rate_bytes = 0;
  std::optional<Clock::time_point> retry_at;
  std::shared_ptr<std::atomic<std::uint64_t>> bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<SharedText> error = std::make_shared<SharedText>();
  std::shared_ptr<std::atomic<bool>> errors_read = std::make_shared<std::atomic<bool>>(true);
  std::uint64_t backoff_s = 2;
  std::unique_ptr<rtmpkey::KeyProxy> key_proxy;
  Gate gate;
  std::uint32_t kbps = 0;
  std::uint32_t restarts = 0;
  std::uint32_t auth_failures = 0;
  std::uint32_t proxy_failures = 0;
  bool failed = false;
  bool direct = false;
  bool proxy_ok_once = false;
  std::uint8_t grace_ticks = 0;
};

class ChunkChannel;

struct SessionRecord {
  std::optional<platform::Child> encoder;
  std::shared_ptr<ChunkChannel> chunks;  // the sending end; empty once the session stops
  std::string encoder_name;
  FlvHeaders headers;
  std::vector<PushTarget> targets;
  std::vector<std::string> secrets;
  std::string error;
  Clock::time_point started = Clock::now();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t generation = 0;
  float fps = 0;
  std::uint32_t kbps = 0;
  bool failed = false;
};

// The process-wide push state: empty, or one session.
struct PushState {
  std::mutex mu;
  std::optional<SessionRecord> session;
};
PushState& push_state();

// Timings of the supervision (tests shorten them).
struct SupervisorTimings {
  std::chrono::milliseconds tick{500};
  std::chrono::milliseconds unit{1000};  // one second of backoff and of the 20-s rules
};

// Starts a session's fan-out from the encoder's FLV output: the targets' relays, the relay
// thread and the supervisor. Any earlier session is stopped first. Answers the generation.
std::uint64_t begin_fanout(std::vector<PreparedTarget> targets, std::vector<std::string> secrets,
                           platform::UniqueFd flv, std::string encoder_name, SupervisorTimings timings = {});

// Ends the session: its relays (each given up to 1.5 s to finish its input) and threads.
void stop_fanout();

// The targets as push_status shows them, under the state lock.
std::vector<TargetStatus> target_status();

// The supervisor's rule for an encoder whose session failed soon after its start: it is no
// longer the chosen encoder and the next start's trial skips it (defined with the encoder).
void strike_encoder(const std::string& name);

// push_allow_direct.
shell::Answer cmd_push_allow_direct(shell::Invoke& inv, const lib::IdArgs& a);

}  // namespace push
