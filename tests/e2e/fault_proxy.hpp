#pragma once
// A TCP proxy for end-to-end tests: forwards one listening address to a
// target, counts what the target sends back, and injects faults on request:
// holding new connections, cutting everything after a number of bytes,
// flipping one byte inside file and bundle answers, limiting the rate, or
// stalling the connections open at some point.
// Blocking sockets, two threads per connection; everything ends when the
// proxy is destroyed.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

class FaultProxy {
 public:
  enum class Flip { none, once, always };

  // Listens on listen_ip:listen_port (0: any) and forwards to target_ip:target_port.
  FaultProxy(std::string listen_ip, std::uint16_t listen_port, std::string target_ip, std::uint16_t target_port);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  std::uint16_t port() const { return port_; }

  // Bytes forwarded from the target to clients.
  std::uint64_t down_bytes() const { return down_.load(); }
  void reset_count() { down_ = 0; }
  // Connections still forwarding down; a closed client's may still count
  // what it had read before it noticed.
  int open_downstreams() const { return open_down_.load(); }

  // New connections wait (not forwarded) while held.
  std::atomic<bool> hold{false};
  // Once this many bytes went down, every connection is cut and the listener
  // closed for good (0: never).
  std::atomic<std::uint64_t> cut_after{0};
  std::atomic<bool> was_cut{false};
  // Flips the byte 5000 bytes into answers to file and bundle requests.
  std::atomic<Flip> flip{Flip::none};
  std::atomic<int> flips_done{0};
  // File and bundle requests seen.
  std::atomic<int> data_requests{0};
  // Bytes per second downstream over all connections (0: unlimited).
  std::atomic<std::uint64_t> rate{0};
  // Once this many bytes went down, the connections open at that moment
  // forward nothing more down until resume(); later ones are not held
  // (0: never).
  std::atomic<std::uint64_t> stall_after{0};
  void resume();

 private:
  struct Conn;
  void accept_loop();
  void serve(std::shared_ptr<Conn> c);
  void pump_up(std::shared_ptr<Conn> c);
  void pump_down(std::shared_ptr<Conn> c);
  void cut_all();
  void throttle(std::uint64_t n);

  std::string target_ip_;
  std::uint16_t target_port_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> down_{0};
  std::atomic<bool> stalled_{false};
  std::atomic<int> open_down_{0};
  std::mutex mu_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
  std::mutex rate_mu_;
  std::uint64_t rate_bytes_ = 0;
  std::chrono::steady_clock::time_point rate_start_{};
};

}  // namespace e2e
