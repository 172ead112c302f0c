#pragma once
// The desktop services on GTK: clipboard, file choosers and the file manager.
// Each is called from an RPC thread and blocks only that thread: the GTK work
// runs on the UI thread (ui_thread.hpp), never in a nested loop there.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "brimlock/error.hpp"
#include "shell/desktop.hpp"

namespace corvane::shell::gtk {

// --- clipboard ---------------------------------------------------------------

brimlock::Status copy_text(const std::string& text);
// The clipboard's text; "" when it holds none or cannot be read. Throws
// std::bad_alloc when it does not fit in memory.
std::string read_clipboard_text();
// The same for the primary selection (what a middle click pastes).
std::string read_primary_text();

// Tight 8-bit RGBA rows, width * height * 4 bytes.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};
// The clipboard's image; none when it holds none or it cannot be read.
std::optional<RgbaImage> read_clipboard_image();

// Rows of `height` pixels of `channels` (3 or 4) bytes, `stride` bytes apart,
// as tight RGBA (opaque when there is no alpha). None when the layout does not
// fit in `size` bytes.
std::optional<RgbaImage> to_rgba(const std::uint8_t* data, std::size_t size, std::uint32_t width,
                                 std::uint32_t height, std::size_t stride, int channels);

// Writes the first width * height * 4 bytes of `pixels` as an RGBA PNG,
// replacing `file`. "剪贴板图片格式无效" when there are fewer bytes; other
// failures as "保存剪贴板图片失败" with the cause.
brimlock::Status write_png(const RgbaImage& image, const std::filesystem::path& file);

// --- file choosers -------------------------------------------------------------

// Multi-select file chooser titled kPickFilesTitle; empty when cancelled.
std::vector<std::filesystem::path> pick_files();
// Multi-select folder chooser titled kPickFoldersTitle.
std::vector<std::filesystem::path> pick_folders();
// Single folder chooser with the title, opened in `start` when that is a folder.
std::optional<std::filesystem::path> pick_save_dir(const std::string& title,
                                                   const std::optional<std::filesystem::path>& start);

// --- file manager -------------------------------------------------------------

// Shows the path in the file manager without ever opening or running a file:
// a file is selected in its folder (org.freedesktop.FileManager1.ShowItems),
// a folder is shown (ShowFolders); when the bus has no file manager, the
// folder (a file's parent) is opened with xdg-open. A path that is gone shows
// its parent folder when that exists. A relative path does nothing. Never fails.
void open_in_explorer(const std::filesystem::path& path);

// --- the dispatcher's interface ------------------------------------------------

class GtkDesktop final : public shell::Desktop {
 public:
  brimlock::Status copy_text(const std::string& text) override;
  std::string read_clipboard_text() override;
  std::string read_primary_text() override;
  brimlock::Result<SendEntry> stage_clipboard() override;
  std::vector<std::filesystem::path> pick_files() override;
  std::vector<std::filesystem::path> pick_folders() override;
  std::optional<std::filesystem::path> pick_save_dir(const std::string& title,
                                                     const std::optional<std::filesystem::path>& start) override;
  void open_in_explorer(const std::filesystem::path& path) override;
};

}  // namespace corvane::shell::gtk
