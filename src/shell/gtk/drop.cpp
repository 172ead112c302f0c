#include "shell/gtk/drop.hpp"

#include "rpc.hpp"

#if __has_include("engine/events.hpp")
#include "engine/events.hpp"
#endif

namespace corvane::shell::gtk {

void drop_worker(std::vector<std::filesystem::path> paths, std::shared_ptr<UiQueue> ui) {
  auto entries = build_entries(paths);
  if (entries.empty() || !ui) return;
#if __has_include("engine/events.hpp")
  ui->post(EngineEventJson{engine::engine_event_json(engine::FilesDropped{std::move(entries)})});
#endif
}

}  // namespace corvane::shell::gtk
