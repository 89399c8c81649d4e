// A TCP relay on 127.0.0.1 that forwards every connection to a target port, so a test can take
// a running server off the network (refusing new connections and cutting live ones) and put
// it back on the same port, while the server keeps its tokens, seeds and containers. It
// acknowledges what it receives at once and forwards without delay, so it adds no waits of
// its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace vx::ulvo_flow::testing {

class TcpRelay {
 public:
  // Listens on an ephemeral port; aborts the test program when it cannot.
  explicit TcpRelay(std::uint16_t target_port);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // Stops listening and closes every relayed connection (both ends).
  void down();
  // Listens again on the same port.
  void up();

 private:
  enum class Command { None, Down, Up, Quit };
  struct Link {
    int client = -1;
    int server = -1;
  };

  void post(Command command);
  void loop();
  void listen_on_port();
  void close_all();
  void accept_one();
  // False when either side is done; the link is then closed.
  static bool pump(int from, int to);

  std::uint16_t target_port_;
  std::uint16_t port_ = 0;
  int wake_[2] = {-1, -1};
  int listener_ = -1;  // owned by the relay thread once it runs
  std::vector<Link> links_;

  std::mutex mutex_;
  std::condition_variable done_;
  Command command_ = Command::None;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace vx::ulvo_flow::testing
