#pragma once
// Two engine processes on two "hosts": the receiving driver runs in the
// caller's namespace (10.99.0.2, where the stand-in pairing service listens),
// the sending driver in a namespace of its own (10.99.0.7) joined by a veth
// pair. Each driver gets a home of its own. Use only inside tools/netns-run.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine_testing.hpp"
#include "netns_host.hpp"
#include "standin.hpp"

namespace corvane::engine::testing {

class TwoHosts {
 public:
  // False (with the reason in error) when the namespaces could not be set up.
  bool start(const std::filesystem::path& root, std::string& error) {
    root_ = root;
    if (!brimlock::testkit::in_fresh_netns()) {
      error = "run through tools/netns-run";
      return false;
    }
    for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                          "BRIMLOCK_CONNS", "BRIMLOCK_ONLY_TUNNEL", "BRIMLOCK_IDLE_SECS"})
      ::unsetenv(v);
    far_ = std::make_unique<brimlock::testkit::NetnsHost>();
    if (!far_->ok()) {
      error = "no second namespace";
      return false;
    }
    if (!far_->link_veth("eng0", "10.99.0.2/24", "eng1", "10.99.0.7/24")) {
      error = "veth setup failed";
      return false;
    }
    runtime_ = std::make_unique<rt::Runtime>(2);
    brimlock::standin::Options o;
    o.address = "10.99.0.2";
    o.port = 0;
    auto svc = brimlock::standin::PairStandin::start(runtime_->executor(), o);
    if (!svc.ok()) {
      error = svc.error().message();
      return false;
    }
    pair_ = std::move(svc).value();
    ::setenv("BRIMLOCK_PAIR_URL", pair_->url().c_str(), 1);
    use_fake_tunnel("error");
    return true;
  }

  ~TwoHosts() {
    pair_.reset();
    if (runtime_) runtime_->stop();
  }

  // The folder whose "Corvane" subfolder holds a driver's settings and history.
  std::filesystem::path data_home(const std::string& who) const { return root_ / who / "data"; }

  // A driver named who ("sender" runs on the far host, anything else here).
  std::unique_ptr<DriverProcess> driver(const std::string& who, std::vector<std::string> argv) {
    const auto home = root_ / who;
    std::filesystem::create_directories(home);
    // Through env(1): its assignments replace the ones this process has.
    std::vector<std::string> full = {"/usr/bin/env", "HOME=" + home.string(),
                                     "XDG_DATA_HOME=" + data_home(who).string(),
                                     "XDG_CONFIG_HOME=" + (home / "config").string()};
    full.insert(full.end(), argv.begin(), argv.end());
    std::unique_ptr<DriverProcess> out;
    if (who == "sender")
      far_->run([&] { out = std::make_unique<DriverProcess>(full); });
    else
      out = std::make_unique<DriverProcess>(full);
    return out;
  }

  brimlock::standin::PairStandin& pair() { return *pair_; }
  brimlock::testkit::NetnsHost& far() { return *far_; }

 private:
  std::filesystem::path root_;
  std::unique_ptr<brimlock::testkit::NetnsHost> far_;
  std::unique_ptr<rt::Runtime> runtime_;
  std::unique_ptr<brimlock::standin::PairStandin> pair_;
};

}  // namespace corvane::engine::testing
