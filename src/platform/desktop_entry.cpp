/*
 * Writes and reads freedesktop launcher (.desktop) files. launcher_text builds the main section
 * and one section per action. Every free-text value passes through string_value and every command
 * through exec_line. A value that is not UTF-8 or holds a control character fails the whole
 * launcher. write_launcher stores the text atomically, and read_launcher_exec takes back the main
 * section's Exec value with the string escapes undone.
 */
#include "platform/desktop_entry.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "platform/files.hpp"
#include "platform/text.hpp"
#include "brimlock/utf8.hpp"

namespace corvane::platform {

using brimlock::Result;
using brimlock::Status;

namespace {

// Refuses invalid UTF-8 with EILSEQ, and any byte below 0x20 or DEL with EINVAL, so no value can
// end a line or start a new key.
Result<std::string> check_text(std::string_view s) {
  if (!brimlock::utf8::valid(s)) return os_error(EILSEQ);
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return os_error(EINVAL);
  return std::string(s);
}

// A string value: only the backslash needs escaping once control characters
// are refused.
Result<std::string> string_value(std::string_view s) {
  BRIMLOCK_TRY(std::string t, check_text(s));
  std::string out;
  for (char c : t) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// Quotes in two layers. First, Exec quoting: inside double quotes, a backslash goes before " ` $
// and \, and % is doubled. Then string_value doubles every backslash. For example, a"b becomes
// "a\"b", then "a\\"b".
Result<std::string> exec_quote(std::string_view arg) {
  BRIMLOCK_TRY(std::string t, check_text(arg));
  std::string quoted = "\"";
  for (char c : t) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return string_value(quoted);
}

namespace {

// An argument made only of these needs no quotes in an Exec line.
bool plain_arg(std::string_view a) {
  // An empty argument is not plain, so it is written as "" and still counts as an argument.
  if (a.empty()) return false;
  for (unsigned char c : a)
    if (!std::isalnum(c) && !std::strchr("-_./=:,+@", c)) return false;
  return true;
}

Result<std::string> exec_line(const std::filesystem::path& program, const std::vector<std::string>& args) {
  // The program is always quoted; arguments only when they are not plain.
  BRIMLOCK_TRY(std::string line, exec_quote(program.string()));
  for (const std::string& a : args) {
    line += ' ';
    if (plain_arg(a)) {
      line += a;
    } else {
      BRIMLOCK_TRY(std::string q, exec_quote(a));
      line += q;
    }
  }
  return line;
}

}  // namespace

Result<std::string> launcher_text(const Launcher& l) {
  std::ostringstream out;
  out << "[Desktop Entry]\nType=Application\n";
  BRIMLOCK_TRY(std::string name, string_value(l.name));
  out << "Name=" << name << "\n";
  if (!l.comment.empty()) {
    BRIMLOCK_TRY(std::string comment, string_value(l.comment));
    out << "Comment=" << comment << "\n";
  }
  BRIMLOCK_TRY(std::string exec, exec_line(l.exec, l.args));
  out << "Exec=" << exec << "\n";
  if (l.dir) {
    BRIMLOCK_TRY(std::string dir, string_value(l.dir->string()));
    out << "Path=" << dir << "\n";
  }
  if (l.icon) {
    BRIMLOCK_TRY(std::string icon, string_value(l.icon->string()));
    out << "Icon=" << icon << "\n";
  }
  out << "Terminal=false\n";
  if (!l.categories.empty()) {
    BRIMLOCK_TRY(std::string categories, string_value(l.categories));
    out << "Categories=" << categories << "\n";
  }
  if (!l.wm_class.empty()) {
    BRIMLOCK_TRY(std::string wm_class, string_value(l.wm_class));
    out << "StartupWMClass=" << wm_class << "\n";
  }
  if (!l.actions.empty()) {
    out << "Actions=";
    for (const LauncherAction& a : l.actions) out << a.id << ";";
    out << "\n";
  }
  for (const LauncherAction& a : l.actions) {
    BRIMLOCK_TRY(std::string action_name, string_value(a.name));
    // Each action runs the same program with its own arguments, such as --uninstall.
    BRIMLOCK_TRY(std::string action_exec, exec_line(l.exec, a.args));
    out << "\n[Desktop Action " << a.id << "]\nName=" << action_name << "\nExec=" << action_exec << "\n";
  }
  return out.str();
}

Status write_launcher(const std::filesystem::path& file, const Launcher& l) {
  BRIMLOCK_TRY(std::string text, launcher_text(l));
  return write_file_atomic(file, text, 0755);
}

// Only keys in the [Desktop Entry] section count, and a later Exec replaces an earlier one.
// Hidden=true makes the whole entry count as absent, wherever it appears. The result keeps the
// Exec quoting, for example "/path/corvane" --portable.
std::optional<std::string> read_launcher_exec(const std::filesystem::path& file) {
  auto text = read_file(file);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  bool in_main = false;
  std::optional<std::string> exec;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      in_main = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    std::string value = line.substr(eq + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (key == "Hidden" && value == "true") return std::nullopt;
    if (key == "Exec") {
      std::string v;
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
          char n = value[++i];
          // Undoes the string escapes \s \n \t \r and \\. Any other escaped character is kept
          // without its backslash.
          v += n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
        } else {
          v += value[i];
        }
      }
      exec = v;
    }
  }
  return exec;
}

}  // namespace corvane::platform
