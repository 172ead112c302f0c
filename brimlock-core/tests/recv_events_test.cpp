#include <gtest/gtest.h>

#include "brimlock/recv.hpp"
#include "brimlock/recv/download.hpp"
#include "brimlock/recv/manifest.hpp"

using namespace brimlock;
using namespace brimlock::recv;

// Builds a manifest in memory and checks the event made from it: its file list is capped at 20000
// entries while its count and byte total cover every file. A test also sends events on a channel
// from the runtime with no reader until it holds 32, and shows a 33rd send waits for room. Once
// the receiver is closed, further sends drop their event and return.
TEST(RecvEvents, FileListKeepsAtMost20000EntriesButCountsAll) {
  manifest::Manifest m;
  for (int i = 0; i < 25000; ++i) {
    m.files.push_back({"f" + std::to_string(i), static_cast<std::uint64_t>(i), 0, manifest::Digest{}});
    m.total += static_cast<std::uint64_t>(i);
  }
  // 25000 files of sizes 0 to 24999; the list stops after index 19999, and each entry carries
  // index, name and size.
  auto ev = file_list_event(m, 7);
  ASSERT_EQ(ev.entries.size(), 20000u);
  EXPECT_EQ(ev.entries.back(), (FileListEntry{19999, "f19999", 19999}));
  EXPECT_EQ(ev.file_count, 25000u);
  EXPECT_EQ(ev.total_bytes, m.total);
  EXPECT_EQ(ev.recv_seq, 7u);

  // An empty manifest yields no entries and a zero count.
  auto small = file_list_event(manifest::Manifest{}, 1);
  EXPECT_TRUE(small.entries.empty());
  EXPECT_EQ(small.file_count, 0u);
}

TEST(RecvEvents, SendingWaitsWhenFullAndDropsWhenClosed) {
  rt::Runtime runtime(2);
  auto [tx, rx] = event_channel(runtime.executor());
  rt::block_on(runtime.executor(), [](EventSender tx) -> rt::Task<void> {
    // 32 sends complete with no reader, filling the channel.
    for (int i = 0; i < 32; ++i) {
      RecvEvent ev = recv_event::Notice{"n" + std::to_string(i), 1};
      co_await send_event(tx, std::move(ev));
    }
  }(tx));
  // The 33rd waits for room.
  auto blocked = rt::spawn(runtime.executor(), [](EventSender tx) -> rt::Task<void> {
    RecvEvent ev = recv_event::Retrying{"r", 1};
    co_await send_event(tx, std::move(ev));
  }(tx));
  // Gives the blocked send 50 ms to show it is still waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(blocked.finished());
  // Taking one event frees a slot so the waiting send can finish; events come out in the order
  // they went in.
  auto first = rx.try_recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::get<recv_event::Notice>(*first).text, "n0");
  auto joined = rt::block_on(runtime.executor(), blocked.join());
  EXPECT_TRUE(joined.ok());

  // With the receiving end gone the event is dropped and the sender goes on.
  rx.close();
  auto after = rt::block_on(runtime.executor(), [](EventSender tx) -> rt::Task<bool> {
    RecvEvent ev = recv_event::Notice{"late", 1};
    co_await send_event(tx, std::move(ev));
    co_return true;
  }(tx));
  EXPECT_TRUE(after);
}
