/*
 * Implements the dispatcher's Desktop interface on GTK by forwarding to the free functions of
 * desktop.hpp. Only stage_clipboard has logic of its own: it prefers clipboard text, and otherwise
 * saves the clipboard image as a PNG in the data folder's "staged" subfolder and describes that
 * file as a send entry.
 */
#include <chrono>

#include "brimlock/utf8.hpp"
#include "config.hpp"
#include "engine/engine.hpp"
#include "platform/files.hpp"
#include "shell/gtk/desktop.hpp"

namespace corvane::shell::gtk {

namespace fs = std::filesystem;

brimlock::Status GtkDesktop::copy_text(const std::string& text) { return gtk::copy_text(text); }

std::string GtkDesktop::read_clipboard_text() { return gtk::read_clipboard_text(); }

std::string GtkDesktop::read_primary_text() { return gtk::read_primary_text(); }

brimlock::Result<SendEntry> GtkDesktop::stage_clipboard() {
  const std::string text = gtk::read_clipboard_text();
  // Text counts only when something besides white space is left after trimming. Clipboard text of
  // "  \n" therefore falls through to the image, while real text is staged by the engine rather
  // than written here.
  if (!brimlock::utf8::trim_white_space(text).empty()) return engine::stage_text(text);
  auto image = read_clipboard_image();
  if (!image) return brimlock::Error("剪贴板里没有文本或图片");
  const fs::path dir = data_dir() / "staged";
  if (auto st = platform::create_dirs(dir); !st) return std::move(st).error();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // The name comes from epoch milliseconds modulo 1e9: 1700000123456 ms gives
  // clipboard_123456.png. A clock before the epoch gives clipboard_0.png.
  const std::string name = "clipboard_" + std::to_string(ms < 0 ? 0 : ms % 1000000000) + ".png";
  const fs::path file = dir / name;
  if (auto st = write_png(*image, file); !st) return std::move(st).error();
  std::error_code ec;
  // The size is read back from the written file. A failed stat sets the entry's size to 0 rather
  // than failing the staging.
  const auto size = fs::file_size(file, ec);
  SendEntry e;
  e.id = e.path = file.string();  // its own bytes (json_bytes.hpp)
  e.name = name;
  e.is_dir = false;
  e.file_count = 1;
  e.size = ec ? 0 : size;
  e.kind = "image";
  return e;
}

std::vector<fs::path> GtkDesktop::pick_files() { return gtk::pick_files(); }

std::vector<fs::path> GtkDesktop::pick_folders() { return gtk::pick_folders(); }

std::optional<fs::path> GtkDesktop::pick_save_dir(const std::string& title, const std::optional<fs::path>& start) {
  return gtk::pick_save_dir(title, start);
}

void GtkDesktop::open_in_explorer(const fs::path& path) { gtk::open_in_explorer(path); }

}  // namespace corvane::shell::gtk
