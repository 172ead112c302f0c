#pragma once
// What the UI thread hands to the page, in the order it was posted. Turning a
// long message (a clipboard text of tens of megabytes) into script, and
// WebKit's taking of that script, each hold the window for long: such a
// message is rendered on a thread of its own and handed over in parts, a
// step of the window's loop each, while the messages after it wait their turn.
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "shell/ui_queue.hpp"

namespace corvane::shell {

// The most of a message's JSON that one script hands to the page.
inline constexpr std::size_t kPagePart = std::size_t(1) << 20;

// The scripts that hand the message to the page, in order: one page_script
// when the message's JSON is at most kPagePart bytes; otherwise the
// JSON in parts of at most kPagePart bytes (never inside a UTF-8 sequence)
// that the page gathers, the last script passing the whole value to the same
// page function. None for Close.
std::vector<std::string> page_scripts(const UiMessage& message);

// Whether page_scripts may take long for the message: a long text, or
// thousands of values. Looks at no more than about that many values.
bool long_to_render(const UiMessage& message);

class PageFeed {
 public:
  // `ready` runs on a render thread once what it rendered can be taken: the
  // window then takes another step. It must not block.
  explicit PageFeed(std::function<void()> ready) : ready_(std::move(ready)) {}

  // UI thread: queues the messages in order; each long one is rendered on a
  // thread of its own (here, if no thread can be started). Never throws: an
  // answer whose scripts cannot be made for want of memory goes to the page
  // as a failed one (kOutOfMemoryText), another message is dropped.
  void add(std::deque<UiMessage> messages) noexcept;

  struct Step {
    std::vector<std::string> scripts;  // evaluate in this order
    bool close = false;                // a Close came next: nothing after it is handed out
    bool more = false;                 // more is ready: take another step soon
  };
  // UI thread: the next scripts, in order, about `budget` bytes of them (at
  // least one when one is ready); stops before a message still rendering.
  // Out of memory, it throws with the scripts not handed out still queued.
  Step step(std::size_t budget = kPagePart);

 private:
  void add_one(UiMessage& message);

  struct Entry {
    bool close = false;
    std::future<std::vector<std::string>> rendering;  // valid while a thread renders it
    std::vector<std::string> scripts;
    std::size_t next = 0;
  };
  std::function<void()> ready_;
  std::deque<Entry> entries_;
};

}  // namespace corvane::shell
