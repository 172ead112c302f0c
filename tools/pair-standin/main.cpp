// brimlock-pair-standin: runs the pairing service until SIGINT or SIGTERM.
// The first line on stdout is the service's base URL.
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>

#include <boost/asio/signal_set.hpp>

#include "standin.hpp"

namespace {

// Printed to stdout for -h or --help, and after each usage error on stderr.
const char* kUsage =
    "usage: brimlock-pair-standin [--listen ADDRESS:PORT] [--ttl SECONDS] [--max-channels N]\n"
    "                             [--rate PER_MINUTE] [--burst N] [--creates-per-minute N]\n"
    "                             [--request-log FILE]\n"
    "Runs a pairing service (default 127.0.0.1:8787; port 0 picks a free one) and prints its URL.\n"
    "Point BRIMLOCK_PAIR_URL at that URL.\n";

// Passes only when the whole text is consumed, nothing overflowed, the text is non-empty, its
// first character is not '-' and the value is within max. Without the '-' check strtoull would
// turn "-1" into a huge value. Example: "10x" fails on *end, and "0" passes here but every caller
// then rejects it with n > 0.
bool read_number(const char* text, unsigned long long max, unsigned long long& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtoull(text, &end, 10);
  return errno == 0 && end && *end == '\0' && *text != '\0' && *text != '-' && out <= max;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brimlock;
  standin::Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    }
    // Every option other than help takes exactly one value, so an option in last place exits with
    // status 2.
    if (i + 1 >= argc) {
      std::cerr << "missing value for " << a << "\n" << kUsage;
      return 2;
    }
    const char* v = argv[++i];
    unsigned long long n = 0;
    if (a == "--listen") {
      auto st = standin::parse_listen(v, o);
      if (!st) {
        std::cerr << st.error().message() << "\n";
        return 2;
      }
    } else if (a == "--request-log") {
      o.request_log = v;
    } else if (a == "--ttl" && read_number(v, 86400 * 365, n) && n > 0) {
      o.ttl = std::chrono::seconds(n);
    } else if (a == "--max-channels" && read_number(v, 10000, n) && n > 0) {
      o.max_channels = n;
    } else if (a == "--rate" && read_number(v, 1000000, n) && n > 0) {
      o.rate_per_minute = static_cast<unsigned>(n);
    } else if (a == "--burst" && read_number(v, 1000000, n) && n > 0) {
      o.burst = static_cast<unsigned>(n);
    } else if (a == "--creates-per-minute" && read_number(v, 1000000, n) && n > 0) {
      o.creates_per_minute = static_cast<unsigned>(n);
    } else {
      std::cerr << "bad option " << a << " " << v << "\n" << kUsage;
      return 2;
    }
  }

  rt::Runtime runtime(2);
  // Caught before the URL is out: whoever reads it may stop us at once.
  std::promise<void> stop;
  boost::asio::signal_set signals(runtime.executor(), SIGINT, SIGTERM);
  // The handler only fulfils the promise; main blocks on its future below, so a signal is what
  // releases main. The set waits once, so set_value runs at most once.
  signals.async_wait([&stop](const boost::system::error_code&, int) { stop.set_value(); });
  auto svc = standin::PairStandin::start(runtime.executor(), o);
  if (!svc) {
    std::cerr << svc.error().message() << "\n";
    return 1;
  }
  // std::endl flushes, so a reader on a pipe gets the URL at once.
  std::cout << (*svc)->url() << std::endl;
  stop.get_future().wait();
  // Destroys the service, stopping its acceptor and sessions, while runtime is still alive.
  svc->reset();
  return 0;
}
