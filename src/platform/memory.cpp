#include "platform/memory.hpp"

#include <atomic>
#include <cstdlib>  // defines __GLIBC__ under glibc

// Under a sanitizer the heap is the sanitizer's own: glibc's allocator is
// never set up, and trimming it from two threads at once reads bins that a
// first call is still laying out.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define CORVANE_GLIBC_HEAP 1
#include <malloc.h>
#endif

namespace corvane::platform {

namespace {

// Two: on a single arena every thread would queue on one lock; with two,
// what a finished transfer leaves at the second one's top stays small.
constexpr int kHeapArenas = 2;

std::atomic<GiveBackTestHook> g_test_hook{nullptr};

}  // namespace

void keep_few_heap_arenas() {
#if defined(CORVANE_GLIBC_HEAP)
  ::mallopt(M_ARENA_MAX, kHeapArenas);
#endif
}

void give_back_free_memory() {
  if (auto hook = g_test_hook.load()) hook();
#if defined(CORVANE_GLIBC_HEAP)
  ::malloc_trim(0);
#endif
}

void set_give_back_test_hook(GiveBackTestHook hook) { g_test_hook.store(hook); }

}  // namespace corvane::platform
