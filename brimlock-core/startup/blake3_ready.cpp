// Compiled into every program that links the core (an interface source of
// the library), so that it runs at start-up whatever the program uses.
//
// BLAKE3's C code detects the CPU's features on first use, unsynchronised,
// from whichever thread hashes first; doing it once before any thread starts
// keeps that race off the worker threads.
#include <blake3.h>

#include <cstdint>

namespace {
const bool blake3_features_known = [] {
  blake3_hasher h;
  blake3_hasher_init(&h);
  std::uint8_t out[1];
  blake3_hasher_finalize(&h, out, sizeof out);
  return true;
}();
}  // namespace
