#pragma once
// Heap memory that a finished transfer freed goes back to the system, so a
// process that sends and receives all day does not keep its largest
// transfer's footprint (or more) for ever.

namespace corvane::platform {

// Lets the allocator keep only a few heap arenas. glibc gives each busy
// thread an arena of its own, and what is freed at the top of any but the
// first stays resident: give_back_free_memory cannot reach it. Called once,
// before the threads that transfer start.
void keep_few_heap_arenas();

// Returns the heap's unused pages to the system (glibc's malloc_trim). Takes
// a millisecond or so, and over 100 ms after a transfer of many files: for
// the end of a transfer, never for a file or chunk, and off any event loop.
void give_back_free_memory();

// For tests: called by give_back_free_memory on its thread, just before it
// gives the memory back. Unset, nothing is called.
using GiveBackTestHook = void (*)();
void set_give_back_test_hook(GiveBackTestHook hook);

}  // namespace corvane::platform
