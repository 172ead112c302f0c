// Staging a text until the engine's own stage_text is part of the build
// (src/shell/CMakeLists.txt leaves this file out once it is).
#include <chrono>
#include <fstream>
#include <string>

#include "brimlock/utf8.hpp"
#include "config.hpp"
#include "platform/files.hpp"
#include "rpc.hpp"

namespace corvane::engine {

brimlock::Result<SendEntry> stage_text(const std::string& text) {
  if (brimlock::utf8::trim_white_space(text).empty()) return brimlock::Error("文本内容为空");
  const auto dir = data_dir() / "staged";
  if (auto st = platform::create_dirs(dir); !st) return std::move(st).error();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const std::string name = "text_" + std::to_string(ms < 0 ? 0 : ms % 1000000000) + ".txt";
  const auto path = dir / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) return platform::os_error(EIO).context("写入暂存文本失败");
  SendEntry e;
  e.id = e.path = brimlock::utf8::lossy(path.string());
  e.name = name;
  e.file_count = 1;
  e.size = text.size();
  e.kind = "text";
  return e;
}

}  // namespace corvane::engine
