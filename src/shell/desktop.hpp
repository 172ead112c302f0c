#pragma once
// The desktop services the page's commands reach: clipboard, file dialogs and
// the file manager. The dispatcher only sees this interface, so its tests run
// with a fake and without a display; the GTK implementation lives in gtk/.
//
// Every call comes from an RPC thread (never the UI thread) and may block that
// thread until it is done (a dialog until the user closes it). An
// implementation that needs the UI thread hands the work over and waits.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "brimlock/error.hpp"
#include "rpc.hpp"

namespace corvane::shell {

inline constexpr const char* kPickFilesTitle = "选择要发送的文件";
inline constexpr const char* kPickFoldersTitle = "选择要发送的文件夹";
inline constexpr const char* kPickSaveDirTitle = "选择接收保存目录";

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Replaces the clipboard's content with the text. The error's message is the
  // text the page shows.
  virtual brimlock::Status copy_text(const std::string& text) = 0;
  // The clipboard's text; "" when it holds none or cannot be read. A text
  // that does not fit in memory throws std::bad_alloc, which fails the
  // command (stage_clipboard too) rather than reading as none.
  virtual std::string read_clipboard_text() = 0;
  // The same for the primary selection: what a middle click pastes.
  virtual std::string read_primary_text() = 0;
  // Non-blank clipboard text goes through stage_text as read (not trimmed);
  // otherwise the image becomes "staged/clipboard_<ms % 1e9>.png" (8-bit RGBA)
  // and its entry (kind "image"). Errors: "剪贴板里没有文本或图片",
  // "剪贴板图片格式无效", "保存剪贴板图片失败" with the cause, a folder error,
  // those of stage_text.
  virtual brimlock::Result<SendEntry> stage_clipboard() = 0;

  // Multi-select file dialog titled kPickFilesTitle, no filter, no start
  // folder. Cancelled: empty.
  virtual std::vector<std::filesystem::path> pick_files() = 0;
  // Multi-select folder dialog titled kPickFoldersTitle. Cancelled: empty.
  virtual std::vector<std::filesystem::path> pick_folders() = 0;
  // Single folder dialog with the given title, opened in `start` when given.
  // Cancelled: none.
  virtual std::optional<std::filesystem::path> pick_save_dir(
      const std::string& title, const std::optional<std::filesystem::path>& start) = 0;

  // Shows the path in the file manager without waiting; never opens or runs a
  // file, ignores a relative path, never fails.
  virtual void open_in_explorer(const std::filesystem::path& path) = 0;

  // Starts a portable copy of this program. The caller closes the window on
  // success. Replaceable so tests start nothing.
  virtual brimlock::Status launch_portable();
};

}  // namespace corvane::shell
