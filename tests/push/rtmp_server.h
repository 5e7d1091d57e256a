// A small RTMP ingest server on 127.0.0.1 for the failures nginx cannot stage: it speaks the
// real protocol (handshake C0/C1/C2 against S0/S1/S2, the chunk stream with Set Chunk Size and
// extended timestamps, AMF0 commands connect, releaseStream, FCPublish, createStream and
// publish) and answers each publish as its script says: accept it, refuse the stream key the
// way streaming platforms do (onStatus with level "error" and NetStream.Publish.BadName), or
// accept it and then drop the connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pushrig {

class RtmpServer {
 public:
  enum class Answer { Accept, Refuse, Drop };

  // `script` answers the publishes in order; once it runs out, `then` answers the rest.
  explicit RtmpServer(std::vector<Answer> script = {}, Answer then = Answer::Accept);
  ~RtmpServer();
  RtmpServer(const RtmpServer&) = delete;
  RtmpServer& operator=(const RtmpServer&) = delete;

  bool start();
  int port() const { return port_; }

  // Replaces the answers of the publishes still to come.
  void set_script(std::vector<Answer> script, Answer then);

  // The description of a refusal (what ffmpeg prints after "Server error: ").
  std::string refusal = "Invalid stream key";

  // The stream names of every publish so far, in order.
  std::vector<std::string> published() const;
  // Media messages (audio and video) received on connections whose publish was accepted.
  std::uint64_t media_messages() const { return media_; }
  // Whether the first video message after each accepted publish's sequence header was a key frame.
  bool keyframes_first() const { return keyframes_first_; }

 private:
  void accept_loop();
  void serve(int fd);
  Answer next_answer();

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<int> conn_fds_;
  std::vector<std::string> published_;
  std::vector<Answer> script_;
  Answer then_;
  std::size_t next_ = 0;
  std::atomic<std::uint64_t> media_{0};
  std::atomic<bool> keyframes_first_{true};
};

}  // namespace pushrig
