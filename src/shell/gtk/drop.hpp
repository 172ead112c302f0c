#pragma once
// Files dropped onto the window become a filesDropped event for the page.
#include <filesystem>
#include <memory>
#include <vector>

#include "shell/ui_queue.hpp"

namespace corvane::shell::gtk {

// Runs on a thread of its own: the send entries of the paths, as one
// filesDropped event; nothing when no path gives an entry (only empty
// folders, say).
void drop_worker(std::vector<std::filesystem::path> paths, std::shared_ptr<UiQueue> ui);

}  // namespace corvane::shell::gtk
