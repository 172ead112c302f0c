#pragma once
// A second "host" for network tests: one thread that moved itself into a
// network namespace of its own (nested in the test's namespace). Sockets made
// on that thread stay in its namespace whichever thread uses them later, and
// commands run from it (via sh) configure that namespace. Use only inside the
// test namespace of tools/netns-run.
#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace brimlock::testkit {

// Runs a shell command in the caller's namespace; returns its exit status.
int sh(const std::string& command);

// True when the only interface is loopback: the process runs in a namespace
// made for the test, where adding links and sending multicast is harmless.
bool in_fresh_netns();

class NetnsHost {
 public:
  NetnsHost();   // lo is up
  ~NetnsHost();  // ends the thread; the namespace goes with it
  NetnsHost(const NetnsHost&) = delete;
  NetnsHost& operator=(const NetnsHost&) = delete;

  // Thread id: `ip link set DEV netns <tid>` moves a link into this host.
  pid_t tid() const { return tid_; }
  bool ok() const { return ok_; }

  // Runs fn on the host's thread and waits for it.
  void run(std::function<void()> fn);
  // sh() on the host's thread.
  int sh(const std::string& command);
  // Joins the caller's namespace to this host by a veth pair: `near` stays
  // with near_cidr, `far` moves here with far_cidr; both come up.
  bool link_veth(const std::string& near, const std::string& near_cidr, const std::string& far,
                 const std::string& far_cidr);

 private:
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  bool ready_ = false;
  bool ok_ = false;
  pid_t tid_ = 0;
  std::thread thread_;
};

}  // namespace brimlock::testkit
