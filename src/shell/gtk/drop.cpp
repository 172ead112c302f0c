/*
 * Builds the send entries of dropped paths away from the UI thread and posts them to the UI queue
 * as one filesDropped engine event; a null queue gets nothing.
 */
#include "shell/gtk/drop.hpp"

#include "engine/events.hpp"
#include "rpc.hpp"

namespace corvane::shell::gtk {

void drop_worker(std::vector<std::filesystem::path> paths, std::shared_ptr<UiQueue> ui) {
  auto entries = build_entries(paths);
  if (entries.empty() || !ui) return;
  ui->post(EngineEventJson{engine::engine_event_json(engine::FilesDropped{std::move(entries)})});
}

}  // namespace corvane::shell::gtk
