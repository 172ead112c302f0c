#include "config.hpp"

#include <cerrno>
#include <mutex>
#include <optional>

#include "brimlock/format.hpp"
#include "brimlock/host.hpp"
#include "install.hpp"
#include "json_bytes.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "brimlock/utf8.hpp"

namespace corvane {

namespace fs = std::filesystem;
namespace json = brimlock::json;
using brimlock::Result;
using brimlock::Status;

namespace {

std::mutex g_save_mutex;

Result<AppConfig> read_config_value(const json::Value& v) {
  BRIMLOCK_TRY(auto rec, json::Record::open(v, "AppConfig", {"deviceName", "saveDir", "language", "autoStart"}));
  AppConfig c;
  BRIMLOCK_TRY(c.device_name, rec.str("deviceName"));
  BRIMLOCK_TRY(c.save_dir, rec.str("saveDir"));
  BRIMLOCK_TRY(c.language, rec.str("language"));
  BRIMLOCK_TRY(c.auto_start, rec.boolean("autoStart"));
  return c;
}

// The file as settings, or why it is not.
Result<AppConfig> parse_config_text(const std::string& text) {
  if (!brimlock::utf8::valid(text)) return platform::os_error(EILSEQ);
  BRIMLOCK_TRY(json::Value v, json_bytes::parse(text));
  return read_config_value(v);
}

}  // namespace

fs::path data_dir() {
  auto base = platform::local_app_data();
  return (base ? *base : platform::public_fallback()) / "Corvane";
}

fs::path config_path() { return data_dir() / "config.json"; }

AppConfig default_app_config() {
  AppConfig c;
  std::string host = std::string(brimlock::utf8::trim_white_space(brimlock::utf8::lossy(platform::host_name())));
  c.device_name = host.empty() ? "Linux PC" : host;
  auto base = platform::downloads_dir();
  if (!base) base = platform::profile_dir();
  fs::path save = (base ? *base : platform::public_fallback()) / "Corvane";
  c.save_dir = save.string();
  c.language = "system";
  c.auto_start = auto_start_enabled();
  return c;
}

LoadedConfig load_config_checked() {
  using Found = platform::SmallFile::Found;
  auto file = platform::read_small_file_retried(config_path(), kMaxConfigFileBytes);
  std::optional<AppConfig> read;
  if (file.found == Found::file) {
    if (auto parsed = parse_config_text(file.bytes)) read = std::move(parsed).value();
  }
  LoadedConfig out{read ? std::move(*read) : default_app_config(), file.found == Found::failed ? file.error : 0};
  AppConfig& c = out.config;
  c.auto_start = auto_start_enabled();
  if (brimlock::utf8::trim_white_space(c.save_dir).empty()) c.save_dir = default_app_config().save_dir;
  return out;
}

AppConfig load_config() { return load_config_checked().config; }

brimlock::Error unread_config_error(int errnum) {
  return brimlock::Error(brimlock::format("读取失败 ({}), 为免用默认设置覆盖它, 这次没有保存; 重新打开 Corvane 后再试",
                                          platform::os_error(errnum).message()))
      .context(config_path().string());
}

Status save_config(const AppConfig& config) {
  {
    std::lock_guard lock(g_save_mutex);
    fs::path file = config_path();
    // Every error names the file.
    auto named = [&](Status st) { return std::move(st).context(file.string()); };
    BRIMLOCK_CHECK(named(platform::create_dirs(data_dir())));
    // Something there that is not settings (not a regular file, too large,
    // not readable by this user, or not readable as settings) is kept for
    // the user, not overwritten; if it cannot be moved, the save fails. A
    // passing fault (EIO, EMFILE, ...) says nothing of the file: it is read
    // once more, and if that fails too the file stays and the save fails.
    using Found = platform::SmallFile::Found;
    auto old = platform::read_small_file_retried(file, kMaxConfigFileBytes);
    if (old.found == Found::failed) return named(platform::os_error(old.error));
    const bool settings = old.found == Found::file && parse_config_text(old.bytes);
    if (old.found != Found::missing && !settings) {
      if (auto kept = platform::keep_aside(file); !kept) return named(std::move(kept).error());
    }
    BRIMLOCK_CHECK(named(platform::write_file_atomic(file, app_config_file_text(config), 0600)));
  }
  (void)set_auto_start(config.auto_start);
  brimlock::host::set_device_name(config.device_name);
  return {};
}

Result<AppConfig> app_config_from_json(const json::Value& value) {
  if (const json::Array* a = value.array(); a && a->size() > 4)
    return brimlock::make_error("invalid length {}, expected fewer elements in array", a->size());
  return read_config_value(value);
}

namespace {

// The settings file's fields, in the file's key order.
json::Ordered config_fields(const AppConfig& c) {
  json::Ordered j = json::Ordered::object();
  j["deviceName"] = c.device_name;
  j["saveDir"] = c.save_dir;
  j["language"] = c.language;
  j["autoStart"] = c.auto_start;
  return j;
}

}  // namespace

json::Ordered app_config_to_json(const AppConfig& c) {
  // The reply form: the same fields, keys sorted.
  return json::Ordered(nlohmann::json(config_fields(c)));
}

std::string app_config_file_text(const AppConfig& c) { return json_bytes::dump(config_fields(c), 2); }

}  // namespace corvane
