/*
 * Runs work inside a private network namespace held by one dedicated thread. The constructor
 * starts that thread, which unshares its network namespace and brings loopback up, and waits until
 * the thread reports ready. run() queues a closure for that thread and blocks until it finishes,
 * rethrowing any exception. sh() and link_veth() use it to run shell commands there. The job
 * queue, the stop flag and the ready state share one mutex and condition variable.
 */
#include "netns_host.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <future>

namespace brimlock::testkit {

// Returns the raw std::system status, not a decoded exit code.
int sh(const std::string& command) {
  const int rc = std::system(command.c_str());
  return rc;
}

// True when every interface is named lo, and also when the list is empty.
bool in_fresh_netns() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool only_lo = true;
  for (auto* i = list; i; i = i->ifa_next)
    if (std::strcmp(i->ifa_name, "lo") != 0) only_lo = false;
  ::freeifaddrs(list);
  return only_lo;
}

NetnsHost::NetnsHost() {
  thread_ = std::thread([this] { loop(); });
  std::unique_lock lock(mu_);
  // Waits even if unshare failed; ok_ records whether the namespace is usable.
  cv_.wait(lock, [this] { return ready_; });
}

NetnsHost::~NetnsHost() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void NetnsHost::loop() {
  // Only this thread changes namespace; the rest of the process stays put.
  const bool moved = ::unshare(CLONE_NEWNET) == 0;
  // std::system forks from this thread, so the shell inherits the new namespace.
  const bool lo_up = moved && std::system("ip link set lo up") == 0;
  {
    std::lock_guard lock(mu_);
    tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
    ok_ = moved && lo_up;
    ready_ = true;
  }
  cv_.notify_all();
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      // On stop, the loop returns only once the queue is empty, so jobs already queued still run.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

void NetnsHost::run(std::function<void()> fn) {
  std::promise<void> done;
  auto fut = done.get_future();
  {
    std::lock_guard lock(mu_);
    // Capturing by reference is fine because run blocks on fut until the job has finished.
    jobs_.push_back([&] {
      try {
        fn();
        done.set_value();
      } catch (...) {
        done.set_exception(std::current_exception());
      }
    });
  }
  cv_.notify_all();
  fut.get();
}

// Unlike the free sh, this runs the command inside the namespace thread.
int NetnsHost::sh(const std::string& command) {
  int rc = -1;
  run([&] { rc = testkit::sh(command); });
  return rc;
}

bool NetnsHost::link_veth(const std::string& near, const std::string& near_cidr, const std::string& far,
                          const std::string& far_cidr) {
  // The pair is created in the caller's namespace, and the far end is moved into the namespace of
  // the thread id tid_. The far end is then configured from inside through the member sh. The &&
  // stops at the first failing step.
  return testkit::sh("ip link add " + near + " type veth peer name " + far) == 0 &&
         testkit::sh("ip link set " + far + " netns " + std::to_string(tid_)) == 0 &&
         testkit::sh("ip addr add " + near_cidr + " dev " + near + " && ip link set " + near + " up") == 0 &&
         sh("ip addr add " + far_cidr + " dev " + far + " && ip link set " + far + " up") == 0;
}

}  // namespace brimlock::testkit
