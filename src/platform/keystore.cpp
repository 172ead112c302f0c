/*
 * Keeps registry-style keys in one JSON object: each member maps a key path to value names, and
 * each value name maps to a {"type","data"} record of REG_SZ or REG_DWORD. Every change goes
 * through modify, which holds one process-wide mutex while it creates the folder, loads the store,
 * applies a change callback, and then writes the file atomically with mode 0600 or deletes it when
 * no key is left. Reads take the same mutex but never repair a damaged file; they just answer
 * none. Names match case-insensitively, and the spelling from the first write is kept.
 */
#include "platform/keystore.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "brimlock/json.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/text.hpp"

namespace corvane::platform::keystore {

namespace fs = std::filesystem;
namespace json = brimlock::json;
using brimlock::Error;
using brimlock::Result;
using brimlock::Status;

namespace {

// Values stay in insertion order, and dump_store writes them out in that order through
// json::Ordered.
struct Key {
  std::string path;
  std::vector<KeyValue> values;
};
using Store = std::vector<Key>;

// This serializes load, change and write among threads of this process only.
std::mutex g_mutex;

bool same_name(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// Strict: duplicate keys or values, unknown types and wrong data are errors.
Result<Store> parse_store(std::string_view text) {
  BRIMLOCK_TRY(json::Value root, json::parse(text));
  const json::Object* keys = root.object();
  if (!keys) return brimlock::make_error("invalid type: {}, expected a map", json::describe(root));
  Store store;
  // Duplicates are checked case-insensitively, so {"A":{},"a":{}} is rejected even though JSON
  // treats the two members as distinct.
  for (const auto& [path, body] : *keys) {
    for (const Key& k : store)
      if (same_name(k.path, path)) return brimlock::make_error("duplicate key `{}`", path);
    const json::Object* values = body.object();
    if (!values) return brimlock::make_error("invalid type: {}, expected a map", json::describe(body));
    Key key{path, {}};
    for (const auto& [name, v] : *values) {
      for (const KeyValue& kv : key.values)
        if (same_name(kv.name, name)) return brimlock::make_error("duplicate value `{}`", name);
      BRIMLOCK_TRY(auto rec, json::Record::open(v, "KeyValue", {"type", "data"}));
      BRIMLOCK_TRY(std::string type, rec.str("type"));
      if (type == "REG_SZ") {
        BRIMLOCK_TRY(std::string s, rec.str("data"));
        key.values.push_back({name, std::move(s)});
      } else if (type == "REG_DWORD") {
        BRIMLOCK_TRY(std::uint32_t n, rec.u32("data"));
        key.values.push_back({name, n});
      } else {
        return brimlock::make_error("unknown value type `{}`", type);
      }
    }
    store.push_back(std::move(key));
  }
  return store;
}

std::string dump_store(const Store& store) {
  json::Ordered root = json::Ordered::object();
  for (const Key& k : store) {
    json::Ordered values = json::Ordered::object();
    for (const KeyValue& kv : k.values) {
      // The variant's alternative alone picks the type tag that is written.
      if (auto* s = std::get_if<std::string>(&kv.data))
        values[kv.name] = json::Ordered{{"type", "REG_SZ"}, {"data", *s}};
      else
        values[kv.name] = json::Ordered{{"type", "REG_DWORD"}, {"data", std::get<std::uint32_t>(kv.data)}};
    }
    root[k.path] = std::move(values);
  }
  return json::dump_pretty(root) + "\n";
}

// Reads the store; a missing file is an empty store.
Result<Store> load(const fs::path& file) {
  auto text = read_file(file);
  if (!text) {
    std::error_code ec;
    // symlink_status is used so that a dangling link counts as present. Its read error is returned
    // instead of an empty store, so writes stay blocked while the link dangles.
    if (!fs::exists(fs::symlink_status(file, ec))) return Store{};
    return std::move(text).error();
  }
  return parse_store(*text);
}

// Loads for a change: a store that cannot be parsed is kept aside and
// replaced by an empty one, so one damaged file does not block every write.
Result<Store> load_for_write(const fs::path& file) {
  auto store = load(file);
  if (store) return store;
  // Reading a second time separates an unparsable file from an unreadable one. Only bytes that can
  // be read but fail to parse are moved aside; a missing file already came back from load as an
  // empty store.
  auto text = read_file(file);
  if (!text) return std::move(store).error();  // unreadable: leave it alone
  if (auto kept = keep_aside(file); !kept) return std::move(kept).error();
  return Store{};
}

template <class Change>
Status modify(Change change) {
  auto file = store_path();
  if (!file) return os_error(ENOENT);
  // The lock is held from the load until the write or unlink is done, so two threads cannot lose
  // each other's change.
  std::lock_guard lock(g_mutex);
  BRIMLOCK_CHECK(create_dirs(file->parent_path()));
  BRIMLOCK_TRY(Store store, load_for_write(*file));
  bool changed = false;
  BRIMLOCK_CHECK(change(store, changed));
  // Nothing is written when the callback reports no change, so a store that is still empty never
  // creates a file.
  if (!changed) return {};
  // A store without keys is no file (uninstall leaves nothing behind).
  if (store.empty()) {
    // For example, delete_key_tree removing the last key deletes the file; a file that is already
    // gone is not an error.
    if (::unlink(file->c_str()) != 0 && errno != ENOENT) return os_error(errno);
    return {};
  }
  return write_file_atomic(*file, dump_store(store), 0600);
}

// Returns the first case-insensitive match. parse_store rejects duplicate names, so there is at
// most one.
Key* find_key(Store& store, std::string_view path) {
  for (Key& k : store)
    if (same_name(k.path, path)) return &k;
  return nullptr;
}

Status set_value(std::string_view key, std::string_view name, std::variant<std::string, std::uint32_t> data) {
  return modify([&](Store& store, bool& changed) -> Status {
    Key* k = find_key(store, key);
    if (!k) {
      store.push_back(Key{std::string(key), {}});
      // This pointer stays valid only until the store grows again; nothing else is pushed while it
      // is in use.
      k = &store.back();
    }
    for (KeyValue& kv : k->values) {
      if (same_name(kv.name, name)) {
        // The stored name keeps its first spelling. changed is set even when the data is equal, so
        // the file is rewritten anyway.
        kv.data = std::move(data);
        changed = true;
        return {};
      }
    }
    k->values.push_back({std::string(name), std::move(data)});
    changed = true;
    return {};
  });
}

}  // namespace

std::optional<fs::path> store_path() {
  auto cfg = config_home();
  if (!cfg) return std::nullopt;
  return *cfg / "corvane-registry.json";
}

std::optional<std::vector<KeyValue>> read_key(std::string_view key) {
  auto file = store_path();
  if (!file) return std::nullopt;
  std::lock_guard lock(g_mutex);
  auto store = load(*file);
  // A damaged or unreadable store gives the same none as a missing key.
  if (!store) return std::nullopt;
  Key* k = find_key(*store, key);
  if (!k) return std::nullopt;
  return k->values;
}

std::optional<std::string> read_string(std::string_view key, std::string_view name) {
  auto values = read_key(key);
  if (!values) return std::nullopt;
  for (const KeyValue& kv : *values)
    if (same_name(kv.name, name)) {
      if (auto* s = std::get_if<std::string>(&kv.data)) return *s;
      // A REG_DWORD value under this name gives none; it is not converted to text.
      return std::nullopt;
    }
  return std::nullopt;
}

Status create_key(std::string_view key) {
  return modify([&](Store& store, bool& changed) -> Status {
    // An existing key is no change, so nothing is written. A new key is written as an empty
    // object.
    if (!find_key(store, key)) {
      store.push_back(Key{std::string(key), {}});
      changed = true;
    }
    return {};
  });
}

Status set_string(std::string_view key, std::string_view name, std::string_view text) {
  return set_value(key, name, std::string(text));
}

Status set_dword(std::string_view key, std::string_view name, std::uint32_t value) {
  return set_value(key, name, value);
}

Status delete_value(std::string_view key, std::string_view name) {
  return modify([&](Store& store, bool& changed) -> Status {
    Key* k = find_key(store, key);
    if (!k) return os_error(ENOENT);
    for (auto it = k->values.begin(); it != k->values.end(); ++it)
      if (same_name(it->name, name)) {
        k->values.erase(it);
        changed = true;
        return {};
      }
    return os_error(ENOENT);
  });
}

Status delete_key_tree(std::string_view key) {
  // The lowercased prefix ends in a backslash, so key "A\B" removes "a\b" and "A\B\C" but not
  // "A\BC".
  std::string prefix = ascii_lower(key) + "\\";
  return modify([&](Store& store, bool& changed) -> Status {
    std::size_t before = store.size();
    std::erase_if(store, [&](const Key& k) {
      std::string p = ascii_lower(k.path);
      return same_name(k.path, key) || p.rfind(prefix, 0) == 0;
    });
    // When nothing matched, ENOENT is returned and the file is left untouched.
    if (store.size() == before) return os_error(ENOENT);
    changed = true;
    return {};
  });
}

}  // namespace corvane::platform::keystore
