#include "brimlock/manifest.hpp"

#include <unordered_set>

#include "brimlock/hex.hpp"
#include "brimlock/json.hpp"
#include "brimlock/utf8.hpp"

namespace brimlock::manifest {

namespace {

// A JSON string literal; bytes that are not UTF-8 become U+FFFD.
void write_string(std::string& out, std::string_view s) {
  static constexpr char digits[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      auto ch = utf8::decode(s.substr(i));
      if (!ch) {
        out.append("\xef\xbf\xbd");
        ++i;
      } else {
        out.append(s.substr(i, ch->len));
        i += ch->len;
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(digits[c >> 4]);
          out.push_back(digits[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

// The name as shown in an error line, control bytes written as \xNN.
std::string printable(std::string_view name) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (char ch : name) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20) {
      out += "\\x";
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

bool only_dots_and_spaces(std::string_view comp) {
  for (char c : comp)
    if (c != '.' && c != ' ') return false;
  return true;
}

// What the reader keeps of a manifest; anything else (a peer may pad the
// text with values of any size) is skipped while parsing.
const json::Shape kScalar{json::Shape::Scalar, {}, nullptr};
const json::Shape kEntryShape{json::Shape::Record, {{"name", &kScalar}, {"size", &kScalar}, {"mtime", &kScalar}, {"hash", &kScalar}}, nullptr};
const json::Shape kFilesShape{json::Shape::List, {}, &kEntryShape, true};
const json::Shape kManifestShape{json::Shape::Record, {{"version", &kScalar}, {"total", &kScalar}, {"files", &kFilesShape}}, nullptr};

// An entry as read; whether its hash text is a digest is judged later, in
// the order of the validation rules.
Result<FileEntry> read_entry(const json::Value& v, bool& hash_ok) {
  BRIMLOCK_TRY(auto r, json::Record::open(v, "FileEntry", {"name", "size", "mtime", "hash"}));
  FileEntry e;
  BRIMLOCK_TRY(e.name, r.str("name"));
  BRIMLOCK_TRY(e.size, r.u64("size"));
  BRIMLOCK_TRY(e.mtime, r.u64("mtime"));
  BRIMLOCK_TRY(std::string text, r.str("hash"));
  auto digest = hash_bytes(text);
  hash_ok = digest.has_value();
  if (digest) e.hash = *digest;
  return e;
}

struct ReadManifest {
  Manifest m;
  std::optional<std::size_t> first_bad_hash;  // the first entry whose hash text is no digest
};

// The file list is read an entry at a time as the parser meets it, so a
// long list is never held as a JSON tree; the first entry that cannot be
// read is kept and reported where the list's turn comes.
Result<ReadManifest> read_manifest(std::string_view text) {
  ReadManifest out;
  std::optional<Error> entry_error;
  const json::ElementSink take_entry = [&](json::Value&& v) {
    if (entry_error) return;
    bool hash_ok = true;
    auto e = read_entry(v, hash_ok);
    if (!e.ok()) {
      entry_error = std::move(e).error();
      return;
    }
    if (!hash_ok && !out.first_bad_hash) out.first_bad_hash = out.m.files.size();
    out.m.files.push_back(std::move(e).value());
  };
  BRIMLOCK_TRY(json::Value root, json::parse(text, kManifestShape, 128, take_entry));
  BRIMLOCK_TRY(auto r, json::Record::open(root, "Manifest", {"version", "total", "files"}));
  Manifest& m = out.m;
  BRIMLOCK_TRY(m.version, r.u32("version"));
  BRIMLOCK_TRY(m.total, r.u64("total"));
  BRIMLOCK_TRY(const json::Value* files, r.get("files"));
  if (!files->array()) return make_error("invalid type: {}, expected a sequence", json::describe(*files));
  if (entry_error) return std::move(*entry_error);
  return out;
}

void write_hex(std::string& out, const Digest& d) {
  out.push_back('"');
  hex::append(out, d);
  out.push_back('"');
}

}  // namespace

std::optional<Digest> hash_bytes(std::string_view hash_text) { return hex::decode_exact<32>(hash_text); }

ManifestText::ManifestText(std::uint32_t version, std::uint64_t total, std::size_t count, EntryAt entry)
    : version_(version), total_(total), count_(count), entry_(std::move(entry)) {}

bool ManifestText::next(std::string& out) {
  if (at_ > count_ + 1) return false;
  if (at_ == 0) {
    out += "{\"version\":";
    out += std::to_string(version_);
    out += ",\"total\":";
    out += std::to_string(total_);
    out += ",\"files\":[";
  } else if (at_ <= count_) {
    const FileEntry& f = entry_(at_ - 1);
    if (at_ > 1) out.push_back(',');
    out += "{\"name\":";
    write_string(out, f.name);
    out += ",\"size\":";
    out += std::to_string(f.size);
    out += ",\"mtime\":";
    out += std::to_string(f.mtime);
    out += ",\"hash\":";
    write_hex(out, f.hash);
    out.push_back('}');
  } else {
    out += "]}";
  }
  ++at_;
  return true;
}

std::uint64_t ManifestText::length() const {
  ManifestText again(version_, total_, count_, entry_);
  std::string piece;
  std::uint64_t len = 0;
  while (again.next(piece)) {
    len += piece.size();
    piece.clear();
  }
  return len;
}

std::string manifest_to_json(const Manifest& m) {
  ManifestText text(m.version, m.total, m.files.size(), [&m](std::size_t i) -> const FileEntry& { return m.files[i]; });
  std::string out;
  out.reserve(128);
  while (text.next(out)) {
  }
  return out;
}

Status check_manifest_name(std::string_view name) {
  if (name.empty()) return Error("文件清单中存在空文件名");
  if (name.find('\\') != std::string_view::npos) return make_error("文件清单中的名字含反斜杠: {}", printable(name));
  if (name[0] == '/') return make_error("文件清单中存在绝对路径: {}", printable(name));
  if (name.size() >= 2 && name[1] == ':') return make_error("文件清单中存在盘符路径: {}", printable(name));
  std::size_t start = 0;
  while (true) {
    std::size_t slash = name.find('/', start);
    std::string_view comp = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (comp.empty()) return make_error("文件清单中的名字含空组件: {}", printable(name));
    if (only_dots_and_spaces(comp)) return make_error("文件清单中存在目录跳转组件: {}", printable(name));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // POSIX calls end a path at NUL, and control characters have no place in a
  // file name: two entries could otherwise land on one file.
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20) return make_error("文件清单中的名字含控制字符: {}", printable(name));
  return {};
}

Result<Manifest> parse_manifest(std::string_view json_text) {
  auto read = read_manifest(json_text);
  if (!read) return std::move(read).error().context("文件清单格式不正确");
  Manifest m = std::move(read->m);
  const std::optional<std::size_t> bad_hash = read->first_bad_hash;
  if (m.version != kManifestVersion)
    return make_error("文件清单版本 ({}) 不认识, 请双方升级到同一版本", m.version);
  if (m.files.size() > kMaxManifestFiles) return make_error("文件清单条目过多 ({})", m.files.size());

  std::unordered_set<std::string_view> names;
  names.reserve(m.files.size());
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < m.files.size(); ++i) {
    const FileEntry& f = m.files[i];
    BRIMLOCK_CHECK(check_manifest_name(f.name));
    if (bad_hash == i)
      return make_error("文件清单里 {} 的哈希格式不正确", printable(f.name));
    if (!names.insert(f.name).second) return make_error("文件清单里有重复的名字: {}", printable(f.name));
    if (__builtin_add_overflow(sum, f.size, &sum)) return Error("文件清单总量溢出");
  }
  if (sum != m.total) return Error("文件清单总量与各文件大小之和对不上");
  return m;
}

}  // namespace brimlock::manifest
