// Reads a manifest padded with unknown values (as a hostile sender could send
// one) and reports the process's peak memory. Run by hand, side by side:
//   manifest_bench shaped 64     the receiver's reader
//   manifest_bench whole 64      the same JSON read into a full tree
//   manifest_bench nlohmann 64   nlohmann::json::parse of the same text
// The text itself (64 MiB here) is part of every figure.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "brimlock/json.hpp"
#include "brimlock/manifest.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: manifest_bench shaped|whole|nlohmann MIB\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::size_t size = std::strtoull(argv[2], nullptr, 10) << 20;
  std::string text;
  text.reserve(size + 256);
  text = "{\"version\":1,\"total\":1,\"files\":[{\"name\":\"a\",\"size\":1,\"mtime\":2,\"hash\":\"" + std::string(64, 'a') +
         "\"}],\"pad\":[";
  while (text.size() < size) text += "0,{\"k\":[1,\"s\",null]},[[2]],";
  text += "0]}";

  bool ok = false;
  if (mode == "shaped") {
    ok = brimlock::manifest::parse_manifest(text).ok();
  } else if (mode == "whole") {
    ok = brimlock::json::parse(text).ok();
  } else if (mode == "nlohmann") {
    ok = !nlohmann::json::parse(text, nullptr, false).is_discarded();
  } else {
    return 2;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("%s %zu MiB: %s, peak %ld MiB\n", mode.c_str(), size >> 20, ok ? "read" : "refused", ru.ru_maxrss / 1024);
  return ok ? 0 : 1;
}
