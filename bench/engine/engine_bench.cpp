// One 2 GiB file and 20,000 files of 10 KiB sent engine to engine (two
// driver processes, two namespaces, a veth pair), alternating with the same
// transfer by the core alone (brimlock-e2e share / recv) on the same hosts.
// Prints per run and the medians: seconds from the receive's start to its
// end, MiB/s, and the peak RSS of the sending and receiving process.
//
// --ready PATH instead times a send's preparation on PATH: startSend to
// sendReady (walk, hashing, share start, code) with the tunnel already up,
// with the sending process's peak RSS, alternating with 8 b3sum processes
// over the same files.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "process.hpp"
#include "temp_dir.hpp"
#include "two_hosts.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using corvane::engine::testing::DriverProcess;
using corvane::engine::testing::TwoHosts;
using Clock = std::chrono::steady_clock;

namespace {

// One transfer's result: seconds from the receive's start to its end, plus the peak resident
// memory in KiB of the sending and receiving process.
struct Figure {
  double secs = 0;
  std::uint64_t send_rss_kib = 0;
  std::uint64_t recv_rss_kib = 0;
};

// Reads the VmHWM field of the process status, which is the peak resident set in KiB; the process
// must still be alive when this is called.
std::uint64_t peak_rss_kib(int pid) { return brimlock::testkit::proc_status_kib(pid, "VmHWM"); }

// Creates data only when it is missing. The big file is rewritten unless it exists at exactly
// big_mib << 20 bytes (2048 MiB gives 2,147,483,648 bytes). Fixed seeds make the content the same
// on every rewrite.
void make_data(const fs::path& dir, std::uint64_t big_mib, int files) {
  const fs::path big = dir / "big" / "big.bin";
  if (!fs::exists(big) || fs::file_size(big) != big_mib << 20) {
    fs::create_directories(big.parent_path());
    std::ofstream out(big, std::ios::binary | std::ios::trunc);
    std::mt19937_64 g(7);
    // 1 << 17 eight-byte words, exactly the 1 MiB written per iteration.
    std::vector<std::uint64_t> buf(1 << 17);
    for (std::uint64_t i = 0; i < big_mib; ++i) {
      for (auto& v : buf) v = g();
      out.write(reinterpret_cast<const char*>(buf.data()), 1 << 20);
    }
  }
  const fs::path tree = dir / "tree";
  char last[40];
  // Only the last file is checked, as a marker. With 20,000 files that is d099/f19999.dat, since
  // 19999 % 100 = 99. If it is absent, the whole tree is removed and rebuilt.
  std::snprintf(last, sizeof last, "d%03d/f%05d.dat", (files - 1) % 100, files - 1);
  if (!fs::exists(tree / last)) {
    fs::remove_all(tree);
    std::mt19937_64 g(11);
    std::string data(10 * 1024, '\0');
    for (int i = 0; i < files; ++i) {
      char d[16], f[16];
      // Files are spread over 100 folders by i % 100, so 20,000 files give 200 per folder.
      std::snprintf(d, sizeof d, "d%03d", i % 100);
      std::snprintf(f, sizeof f, "f%05d.dat", i);
      fs::create_directories(tree / d);
      // The 10 KiB buffer is refilled 8 bytes at a time from the generator, so each file gets
      // different content. Writing the std::string writes all 10,240 bytes, zero bytes included.
      for (std::size_t k = 0; k < data.size(); k += 8) {
        auto v = g();
        std::memcpy(data.data() + k, &v, 8);
      }
      std::ofstream(tree / d / f, std::ios::binary) << data;
    }
  }
}

bool starts(const std::string& l, const char* type) {
  // Prefix test: rfind from position 0 can match only at the start. So starts(l, "sendReady")
  // accepts {"type":"sendReady",..., and the closing quote stops "send" from matching "sendReady".
  return l.rfind(std::string(R"({"type":")") + type + "\"", 0) == 0;
}

// Engine-to-engine run. The sender prepares the share before t0, so the figure covers only the
// receive, from startRecv until recvDone or recvError.
std::optional<Figure> engine_run(TwoHosts& hosts, const fs::path& path, const fs::path& dst) {
  auto sender = hosts.driver("sender", {ENGINE_DRIVER});
  auto receiver = hosts.driver("receiver", {ENGINE_DRIVER});
  sender->send(Json{{"cmd", "startSend"}, {"paths", {path.string()}}}.dump());
  auto ready = sender->wait_line([](const std::string& l) { return starts(l, "sendReady"); }, 600s);
  if (!ready) return std::nullopt;
  // The shortCode from the sendReady line is what the receiver's startRecv needs.
  const std::string code = Json::parse(*ready)["shortCode"];
  const auto t0 = Clock::now();
  receiver->send(Json{{"cmd", "startRecv"}, {"code", code}, {"saveDir", dst.string()}}.dump());
  auto done = receiver->wait_line([](const std::string& l) { return starts(l, "recvDone") || starts(l, "recvError"); },
                                  1200s);
  const auto t1 = Clock::now();
  if (!done || !starts(*done, "recvDone")) {
    std::cerr << "engine receive failed: " << done.value_or("(time-out)") << "\n";
    return std::nullopt;
  }
  // Waits for the sender to stop before sampling memory, so the sender's peak covers the whole
  // send; the result of this wait is not checked.
  sender->wait_line([](const std::string& l) { return starts(l, "sendStopped"); }, 30s);
  Figure f;
  f.secs = std::chrono::duration<double>(t1 - t0).count();
  // Memory is read while both drivers still run, before their stdin is closed and they exit.
  f.send_rss_kib = peak_rss_kib(sender->pid());
  f.recv_rss_kib = peak_rss_kib(receiver->pid());
  sender->close_stdin();
  receiver->close_stdin();
  sender->wait_exit(30s);
  receiver->wait_exit(30s);
  return f;
}

// Same transfer by the core tools. The share process is created through far().run. The receive
// runs under /usr/bin/time, whose %M writes the receiver's peak resident set in KiB to
// recv-rss.txt.
std::optional<Figure> core_run(TwoHosts& hosts, const fs::path& path, const fs::path& dst, const fs::path& work) {
  std::unique_ptr<e2e::Child> share;
  hosts.far().run([&] {
    share = std::make_unique<e2e::Child>(std::vector<std::string>{E2E_DRIVER, "share", "--lan", "10.99.0.7", path.string()});
  });
  // Timing starts only after the share prints its code, so preparation is excluded here too.
  auto code = share->wait_line("CODE ", 600s);
  if (!code) return std::nullopt;
  const fs::path rss = work / "recv-rss.txt";
  const auto t0 = Clock::now();
  // substr(5) drops the "CODE " prefix and leaves the code itself.
  e2e::Child recv({"/usr/bin/time", "-f", "%M", "-o", rss.string(), E2E_DRIVER, "recv", code->substr(5), dst.string()});
  auto st = recv.wait_exit(1200s);
  const auto t1 = Clock::now();
  // A time-out gives no status, which value_or turns into -1; it therefore counts as a failure,
  // like a nonzero exit.
  if (st.value_or(-1) != 0) {
    std::cerr << "core receive failed\n" << recv.transcript();
    return std::nullopt;
  }
  Figure f;
  f.secs = std::chrono::duration<double>(t1 - t0).count();
  // Waits for the release notice before reading the share's peak memory, then stops the share with
  // SIGTERM.
  share->wait_line("NOTICE released", 30s);
  f.send_rss_kib = peak_rss_kib(share->pid());
  std::ifstream in(rss);
  in >> f.recv_rss_kib;
  share->kill(SIGTERM);
  share->wait_exit(30s);
  return f;
}

struct Ready {
  double secs = 0;
  std::uint64_t rss_kib = 0;
  std::uint64_t indexing_events = 0;
};

// Times startSend until sendReady or sendError on a single engine. Before that it asks for the
// tunnel and waits up to 30 s for it to report ready. The counted sendIndexing lines come from
// every line the driver has received.
std::optional<Ready> ready_run(TwoHosts& hosts, const fs::path& path) {
  auto sender = hosts.driver("sender", {ENGINE_DRIVER});
  // Timed from a running engine whose tunnel is up, as the engine keeps it
  // between sends: without a tunnel host a send waits its fixed 350 ms for
  // one, which is no work of its own.
  sender->send(Json{{"cmd", "retryTunnel"}}.dump());
  if (!sender->wait_line([](const std::string& l) { return l.find(R"("type":"tunnelStatus","state":"ready")") != l.npos; },
                         30s))
    return std::nullopt;
  const auto t0 = Clock::now();
  sender->send(Json{{"cmd", "startSend"}, {"paths", {path.string()}}}.dump());
  auto ready = sender->wait_line([](const std::string& l) { return starts(l, "sendReady") || starts(l, "sendError"); },
                                 600s);
  const auto t1 = Clock::now();
  if (!ready || !starts(*ready, "sendReady")) {
    std::cerr << "send failed: " << ready.value_or("(time-out)") << "\n";
    return std::nullopt;
  }
  Ready r;
  r.secs = std::chrono::duration<double>(t1 - t0).count();
  r.rss_kib = peak_rss_kib(sender->pid());
  for (const auto& l : sender->lines())
    if (starts(l, "sendIndexing")) ++r.indexing_events;
  sender->close_stdin();
  sender->wait_exit(30s);
  return r;
}

double b3sum_run(const fs::path& path) {
  // Runs up to 8 b3sum processes at a time, each given at most 512 files. A failing command is
  // reported, but its time is still returned.
  const std::string cmd = "cd '" + path.string() + "' && find . -type f -print0 | xargs -0 -P8 -n 512 b3sum --no-names > /dev/null";
  const auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) std::cerr << "b3sum failed\n";
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Declared here for ready_main and defined further down.
double median(std::vector<double> v);

// Engine and b3sum runs alternate within each round, so both see similar cache and system state;
// the medians and their ratio are printed at the end.
int ready_main(TwoHosts& hosts, const fs::path& path, int runs) {
  corvane::engine::testing::use_fake_tunnel("normal");
  std::vector<double> ours, b3, rss;
  std::printf("%-10s %4s %9s %12s %9s\n", "tool", "run", "seconds", "send RSS MiB", "indexing");
  for (int run = 0; run < runs; ++run) {
    auto r = ready_run(hosts, path);
    if (!r) return 1;
    std::printf("%-10s %4d %9.3f %12.1f %9llu\n", "engine", run + 1, r->secs, r->rss_kib / 1024.0,
                static_cast<unsigned long long>(r->indexing_events));
    ours.push_back(r->secs);
    rss.push_back(r->rss_kib / 1024.0);
    const double b = b3sum_run(path);
    std::printf("%-10s %4d %9.3f\n", "b3sum x8", run + 1, b);
    b3.push_back(b);
    std::fflush(stdout);
  }
  std::printf("%-10s %4s %9.3f %12.1f\n%-10s %4s %9.3f\nengine/b3sum time ratio %.2f\n", "engine", "med", median(ours),
              median(rss), "b3sum x8", "med", median(b3), median(ours) / median(b3));
  std::fflush(stdout);
  return 0;
}

// Sorts a copy and takes the middle element, the upper one for an even count: {1, 2, 3, 4} gives
// 3. An empty vector gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = "/tmp/corvane-engine-bench";
  std::uint64_t big_mib = 2048;
  int files = 20000;
  int runs = 3;
  fs::path ready_path;
  // Arguments come in flag-value pairs. A trailing flag without a value is ignored, and so is an
  // unknown flag along with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--dir") dir = v;
    else if (a == "--ready") ready_path = v;
    else if (a == "--big-mib") big_mib = std::stoull(v);
    else if (a == "--files") files = std::stoi(v);
    else if (a == "--runs") runs = std::stoi(v);
  }
  // Test data is made only for the transfer runs; --ready uses the given path as it is.
  if (ready_path.empty()) make_data(dir / "src", big_mib, files);
  TwoHosts hosts;
  std::string why;
  if (!hosts.start(dir / "hosts", why)) {
    std::cerr << why << "\n";
    return 1;
  }
  if (!ready_path.empty()) {
    const int rc = ready_main(hosts, fs::absolute(ready_path), runs);
    // _exit skips destructors and does not flush stdio, hence the flush first.
    std::fflush(stdout);
    ::_exit(rc);
  }
  struct Set {
    const char* name;
    fs::path path;
    double mib;
  };
  std::vector<Set> sets = {{"big", dir / "src" / "big" / "big.bin", static_cast<double>(big_mib)},
                           {"tree", dir / "src" / "tree", files * 10.0 / 1024}};
  std::printf("%-5s %-7s %4s %9s %9s %12s %12s\n", "data", "tool", "run", "seconds", "MiB/s", "send RSS MiB",
              "recv RSS MiB");
  for (const auto& set : sets) {
    std::map<std::string, std::vector<double>> secs, srss, rrss;
    for (int run = 0; run < runs; ++run) {
      // Engine and core alternate within each run, so neither tool always runs first.
      for (const char* tool : {"engine", "core"}) {
        const fs::path dst = dir / "dst";
        // The destination is cleared and sync run before each transfer, so leftover output and
        // pending writeback from the previous run do not weigh on this one.
        fs::remove_all(dst);
        ::sync();
        auto f = std::string(tool) == "engine" ? engine_run(hosts, set.path, dst) : core_run(hosts, set.path, dst, dir);
        if (!f) return 1;
        std::printf("%-5s %-7s %4d %9.2f %9.1f %12.1f %12.1f\n", set.name, tool, run + 1, f->secs, set.mib / f->secs,
                    f->send_rss_kib / 1024.0, f->recv_rss_kib / 1024.0);
        std::fflush(stdout);
        secs[tool].push_back(f->secs);
        srss[tool].push_back(f->send_rss_kib / 1024.0);
        rrss[tool].push_back(f->recv_rss_kib / 1024.0);
      }
    }
    for (const char* tool : {"engine", "core"})
      std::printf("%-5s %-7s %4s %9.2f %9.1f %12.1f %12.1f\n", set.name, tool, "med", median(secs[tool]),
                  set.mib / median(secs[tool]), median(srss[tool]), median(rrss[tool]));
    // Ratio of median seconds; a value above 1 means the engine was slower.
    std::printf("%-5s engine/core time ratio %.3f\n", set.name, median(secs["engine"]) / median(secs["core"]));
  }
  fs::remove_all(dir / "dst");
  std::fflush(stdout);
  ::_exit(0);
}
