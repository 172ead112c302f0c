#include "rpc.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/text.hpp"

namespace corvane {

namespace fs = std::filesystem;
namespace json = brimlock::json;

namespace {

// The last component of the path as written ("a/b/" gives "b"); empty when
// it has none ("/", "..").
std::string last_component(const std::string& p) {
  std::string s = p;
  for (;;) {
    if (s.size() > 1 && s.back() == '/') {
      s.pop_back();
    } else if (s.size() > 2 && s.compare(s.size() - 2, 2, "/.") == 0) {
      s.resize(s.size() - 2);
    } else {
      break;
    }
  }
  std::size_t slash = s.rfind('/');
  std::string name = slash == std::string::npos ? s : s.substr(slash + 1);
  if (name == ".." || name == "." || name.empty()) return {};
  return name;
}

struct Totals {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// Walks a folder without following links. Folders that cannot be opened are
// skipped; an entry whose metadata cannot be read counts with size 0.
Totals walk(const fs::path& root) {
  Totals t;
  // Pending folders by path, so a wide tree does not hold a descriptor per folder.
  std::vector<std::string> stack{root.string()};
  bool first = true;
  while (!stack.empty()) {
    std::string dir_path = std::move(stack.back());
    stack.pop_back();
    // The root may be a link to a folder (a dropped link is followed); below
    // it, links are never followed.
    int dfd = ::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (first ? 0 : O_NOFOLLOW));
    first = false;
    if (dfd < 0) continue;
    DIR* dir = ::fdopendir(dfd);
    if (!dir) {
      ::close(dfd);
      continue;
    }
    while (struct dirent* e = ::readdir(dir)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (e->d_type == DT_DIR || e->d_type == DT_LNK) continue;
        ++t.files;  // counted, size unknown
        continue;
      }
      if (S_ISLNK(st.st_mode)) continue;
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(dir_path + "/" + e->d_name);
        continue;
      }
      ++t.files;
      t.bytes += static_cast<std::uint64_t>(st.st_size);
    }
    ::closedir(dir);
  }
  return t;
}

}  // namespace

std::string kind_for_name(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (name == ".." || dot == std::string_view::npos || dot == 0) return "file";
  std::string ext = platform::ascii_lower(name.substr(dot + 1));
  for (const char* e : {"png", "jpg", "jpeg", "gif", "webp", "bmp", "heic"})
    if (ext == e) return "image";
  for (const char* e : {"txt", "md", "json", "log"})
    if (ext == e) return "text";
  return "file";
}

std::vector<SendEntry> build_entries(const std::vector<fs::path>& paths) {
  std::vector<SendEntry> out;
  for (const fs::path& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) continue;
    // The path's own bytes: the page gets them back exactly (json_bytes.hpp).
    std::string text = p.string();
    std::string name = last_component(text);
    if (name.empty()) name = text;
    SendEntry e{text, text, name, false, 0, 0, ""};
    if (S_ISDIR(st.st_mode)) {
      Totals t = walk(p);
      if (t.files == 0) continue;
      e.is_dir = true;
      e.file_count = t.files;
      e.size = t.bytes;
      e.kind = "folder";
    } else if (S_ISREG(st.st_mode)) {
      e.file_count = 1;
      e.size = static_cast<std::uint64_t>(st.st_size);
      e.kind = kind_for_name(name);
    } else {
      continue;
    }
    out.push_back(std::move(e));
  }
  return out;
}

json::Ordered send_entry_to_json(const SendEntry& e) {
  json::Ordered j = json::Ordered::object();
  j["id"] = e.id;
  j["path"] = e.path;
  j["name"] = e.name;
  j["isDir"] = e.is_dir;
  j["fileCount"] = e.file_count;
  j["size"] = e.size;
  j["kind"] = e.kind;
  return j;
}

}  // namespace corvane
