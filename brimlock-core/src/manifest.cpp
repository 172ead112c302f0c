#include "brimlock/manifest.hpp"

#include <unordered_set>

#include "brimlock/hex.hpp"
#include "brimlock/json.hpp"
#include "brimlock/utf8.hpp"

namespace brimlock::manifest {

namespace {

// A JSON string literal; bytes that are not UTF-8 become U+FFFD.
void write_string(std::string& out, std::string_view s) {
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
          hex::append(out, std::span(&c, 1));
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

// Linux refuses longer paths and components (PATH_MAX, NAME_MAX).
constexpr std::size_t kNameBytesMax = 4096;
constexpr std::size_t kComponentBytesMax = 255;
// An error line shows at most this many bytes of a name or of the reader's
// message, so that a peer's long text never becomes a long error.
constexpr std::size_t kShownMax = 200;

// The name as shown in an error line, control bytes written as \xNN; a long
// name only by its start, whole characters, followed by "…".
std::string printable(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    std::size_t len = 1;
    while (c >= 0xC0 && len < 4 && i + len < name.size() && utf8::is_continuation(name[i + len])) ++len;
    if (out.size() + (c < 0x20 ? 4 : len) > kShownMax) {
      out += "…";
      break;
    }
    if (c < 0x20) {
      out += "\\x";
      hex::append(out, std::span(&c, 1));
    } else {
      out.append(name.substr(i, len));
    }
    i += len;
  }
  return out;
}

// A message of the reader cut like a name: it may quote what it read.
std::string shortened(const std::string& message) {
  if (message.size() <= kShownMax) return message;
  return message.substr(0, utf8::char_start(message, kShownMax)) + "…";
}

Error too_long(std::string_view name) { return make_error("文件清单中的名字过长: {}", printable(name)); }

bool only_dots_and_spaces(std::string_view comp) {
  for (char c : comp)
    if (c != '.' && c != ' ') return false;
  return true;
}

// A key the format does not list is ignored with its value, but one longer
// than this is refused as it is read, so a peer cannot make the reader
// gather a huge key.
constexpr std::size_t kKeyBytesMax = 255;
// A string that is refused wherever it stands (a key, a value of the wrong
// type) is kept only as far as an error quotes it, and a little more, so
// that its start always shows as cut. A number of more bytes than this is
// longer than any a field takes, and is refused all the same.
constexpr std::size_t kQuotedMax = kShownMax + 4;

// What the reader keeps of a manifest; anything else (a peer may pad the
// text with values of any size) is skipped while parsing. A name longer
// than any that can pass, a digest text far longer than a digest's 64
// characters, a string where none can pass, and a number longer than any
// that can, is cut while it is read, so a huge one costs nothing. (The
// digest's bound leaves room: the reader then never stops at a digest of
// the right length to look at it.)
const json::Shape kNumber{json::Shape::Scalar, {}, nullptr, false, kQuotedMax};
const json::Shape kNameText{json::Shape::Scalar, {}, nullptr, false, kNameBytesMax};
const json::Shape kHashText{json::Shape::Scalar, {}, nullptr, false, 128};
const json::Shape kEntryShape{json::Shape::Record,
                              {{"name", &kNameText}, {"size", &kNumber}, {"mtime", &kNumber}, {"hash", &kHashText}},
                              nullptr, false, kQuotedMax, kKeyBytesMax};
const json::Shape kFilesShape{json::Shape::List, {}, &kEntryShape, true, kQuotedMax};
const json::Shape kManifestShape{json::Shape::Record,
                                 {{"version", &kNumber}, {"total", &kNumber}, {"files", &kFilesShape}},
                                 nullptr, false, kQuotedMax, kKeyBytesMax};

// An entry as read: whether its name was cut, whether its hash text is a
// digest.
struct EntryRead {
  bool name_cut = false;  // only the start of the name was read
  bool hash_ok = true;
};

Result<FileEntry> read_entry(const json::Value& v, EntryRead& read) {
  BRIMLOCK_TRY(auto r, json::Record::open(v, "FileEntry", {"name", "size", "mtime", "hash"}));
  FileEntry e;
  BRIMLOCK_TRY(const json::Value* name, r.get("name"));
  BRIMLOCK_TRY(e.name, json::as_string(*name));
  read.name_cut = name->cut;
  BRIMLOCK_TRY(e.size, r.u64("size"));
  BRIMLOCK_TRY(e.mtime, r.u64("mtime"));
  BRIMLOCK_TRY(const json::Value* hash, r.get("hash"));
  BRIMLOCK_TRY(std::string text, json::as_string(*hash));
  auto digest = hash->cut ? std::nullopt : hash_bytes(text);
  read.hash_ok = digest.has_value();
  if (digest) e.hash = *digest;
  return e;
}

// The rules that judge an entry by itself (its name, then its digest), in
// their order.
Status entry_fault(const FileEntry& e, const EntryRead& read) {
  if (read.name_cut) return too_long(e.name);
  BRIMLOCK_CHECK(check_manifest_name(e.name));
  if (!read.hash_ok) return make_error("文件清单里 {} 的哈希格式不正确", printable(e.name));
  return {};
}

struct ReadManifest {
  Manifest m;
  std::size_t count = 0;         // entries in the list, kept or not
  std::optional<Error> refused;  // the first entry the rules refuse by itself; none after it is kept
};

// The file list is read an entry at a time as the parser meets it, so a
// long list is never held as a JSON tree; the first entry that cannot be
// read is kept and reported where the list's turn comes. An entry that the
// rules refuse by itself is judged as it is read, and neither it nor any
// entry after it is kept: the list fails there unless a rule that comes
// first fails (a reading error anywhere, the version, the count, or an
// earlier entry's duplicate or sum). Entries past max_files are read (a
// reading error still comes first) and counted, not kept: the list is
// refused for its length in any case.
Result<ReadManifest> read_manifest(std::string_view text, std::size_t max_files) {
  ReadManifest out;
  std::optional<Error> entry_error;
  const json::ElementSink take_entry = [&](json::Value&& v) {
    if (entry_error) return;
    EntryRead read;
    auto e = read_entry(v, read);
    if (!e.ok()) {
      entry_error = std::move(e).error();
      return;
    }
    if (++out.count > max_files || out.refused) return;
    if (auto fault = entry_fault(*e, read); !fault.ok()) {
      out.refused = std::move(fault).error();
      return;
    }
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
  if (name.size() > kNameBytesMax) return too_long(name);
  if (name.find('\\') != std::string_view::npos) return make_error("文件清单中的名字含反斜杠: {}", printable(name));
  if (name[0] == '/') return make_error("文件清单中存在绝对路径: {}", printable(name));
  if (name.size() >= 2 && name[1] == ':') return make_error("文件清单中存在盘符路径: {}", printable(name));
  std::size_t start = 0;
  while (true) {
    std::size_t slash = name.find('/', start);
    std::string_view comp = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (comp.empty()) return make_error("文件清单中的名字含空组件: {}", printable(name));
    if (only_dots_and_spaces(comp)) return make_error("文件清单中存在目录跳转组件: {}", printable(name));
    if (comp.size() > kComponentBytesMax) return too_long(name);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // POSIX calls end a path at NUL, and control characters have no place in a
  // file name: two entries could otherwise land on one file.
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20) return make_error("文件清单中的名字含控制字符: {}", printable(name));
  return {};
}

Result<Manifest> parse_manifest(std::string_view json_text, std::size_t max_files) {
  auto read = read_manifest(json_text, max_files);
  if (!read) {
    if (const auto* key = read.error().detail<json::KeyTooLong>())
      return make_error("文件清单中的键过长: {}", printable(key->key));
    return Error(shortened(read.error().message())).context("文件清单格式不正确");
  }
  Manifest m = std::move(read->m);
  if (m.version != kManifestVersion)
    return make_error("文件清单版本 ({}) 不认识, 请双方升级到同一版本", m.version);
  if (read->count > max_files) return make_error("文件清单条目过多 ({})", read->count);

  // The kept entries passed the rules that judge an entry by itself.
  std::unordered_set<std::string_view> names;
  names.reserve(m.files.size());
  std::uint64_t sum = 0;
  for (const FileEntry& f : m.files) {
    if (!names.insert(f.name).second) return make_error("文件清单里有重复的名字: {}", printable(f.name));
    if (__builtin_add_overflow(sum, f.size, &sum)) return Error("文件清单总量溢出");
  }
  if (read->refused) return std::move(*read->refused);
  if (sum != m.total) return Error("文件清单总量与各文件大小之和对不上");
  return m;
}

}  // namespace brimlock::manifest
