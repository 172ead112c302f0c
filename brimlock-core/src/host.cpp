/*
 * Answers questions about the host. The device name comes from a process-wide override kept under
 * a shared mutex, then the BRIMLOCK_NAME variable, then the system host name. The per-user data
 * directory lies under BRIMLOCK_DATA_DIR, XDG_DATA_HOME or the home directory. is_dns_name tells
 * whether text is a lowercase DNS name.
 */
#include "brimlock/host.hpp"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "brimlock/utf8.hpp"

namespace brimlock::host {

namespace {

struct HostSettings {
  std::shared_mutex mu;
  std::optional<std::string> device_name;
};

HostSettings& settings() {
  static HostSettings s;
  return s;
}

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// HOME is used only when it is an absolute path. Otherwise the password entry of the real user id
// is read, with a buffer sized by sysconf, or 16384 bytes when sysconf reports no limit.
std::optional<std::filesystem::path> home_dir() {
  if (auto home = env_var("HOME"); home && !home->empty() && home->front() == '/') {
    return std::filesystem::path(*home);
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

// A name that is empty after trimming clears the override, so device_name falls back to the
// environment and the host name again.
void set_device_name(std::string name) {
  std::string_view trimmed = utf8::trim_white_space(name);
  std::optional<std::string> value;
  if (!trimmed.empty()) value = std::string(trimmed);
  auto& s = settings();
  std::unique_lock lock(s.mu);
  s.device_name = std::move(value);
}

std::optional<std::string> device_name_override() {
  auto& s = settings();
  std::shared_lock lock(s.mu);
  // Returns a copy taken under the shared lock, so callers never hold a reference into the guarded
  // value.
  return s.device_name;
}

std::string device_name() {
  if (auto n = device_name_override()) return *n;
  if (const char* env = std::getenv("BRIMLOCK_NAME")) {
    std::string_view v(env);
    // The variable is returned untrimmed; trimming only serves to reject a blank value.
    if (utf8::valid(v) && !utf8::trim_white_space(v).empty()) return std::string(v);
  }
  char buf[HOST_NAME_MAX + 1] = {};
  // On failure the device name is the empty string. Passing one byte less than the buffer keeps
  // its last byte zero, so the name stays terminated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::string();
  return utf8::lossy(buf);
}

Result<std::filesystem::path> core_data_dir() {
  if (auto dir = env_var("BRIMLOCK_DATA_DIR"); dir && utf8::valid(*dir)) {
    return std::filesystem::path(*dir);
  }
  // The XDG data home stands in for Windows' local application data.
  std::optional<std::filesystem::path> base;
  // A relative XDG_DATA_HOME is ignored, the same rule home_dir applies to HOME.
  if (auto xdg = env_var("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    base = std::filesystem::path(*xdg);
  } else if (auto home = home_dir()) {
    base = *home / ".local" / "share";
  }
  if (!base) return Error("无法确定系统数据目录");
  return *base / "brimlock";
}

// Labels are 1 to 63 characters of a-z, 0-9 and '-', and the whole name is at most 253: "a.b"
// passes, while "a..b", ".a", "a." and "A.b" fail.
bool is_dns_name(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  std::size_t label = 0;
  for (char c : text) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

}  // namespace brimlock::host
