#pragma once
// The file list a share offers. The receiver must not trust it: parse_manifest
// validates every name, digest and size before anything touches the disk.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brimlock/error.hpp"

namespace brimlock::manifest {

inline constexpr std::uint32_t kManifestVersion = 1;
inline constexpr std::size_t kMaxManifestFiles = 5'000'000;

using Digest = std::array<std::uint8_t, 32>;

// A list may hold millions of these: the digest is kept as its 32 bytes and
// written as 64 lowercase hex characters in the JSON text.
struct FileEntry {
  std::string name;        // relative path, "/"-separated
  std::uint64_t size = 0;  // bytes
  std::uint64_t mtime = 0; // nanoseconds since 1970-01-01 UTC
  Digest hash{};           // BLAKE3

  bool operator==(const FileEntry&) const = default;
};

// The digest a manifest's "hash" text stands for, or none unless the text is
// exactly 64 characters of 0-9a-f.
std::optional<Digest> hash_bytes(std::string_view hash_text);

struct Manifest {
  std::uint32_t version = kManifestVersion;
  std::uint64_t total = 0;
  std::vector<FileEntry> files;

  bool operator==(const Manifest&) const = default;
};

// Compact JSON, keys in declaration order.
std::string manifest_to_json(const Manifest& m);

// The same text a piece at a time (the head, one piece per entry, the tail),
// for a sender that serves it without keeping it: each next() appends the
// next piece to `out` and answers false once the text is complete.
class ManifestText {
 public:
  using EntryAt = std::function<const FileEntry&(std::size_t)>;
  ManifestText(std::uint32_t version, std::uint64_t total, std::size_t count, EntryAt entry);
  bool next(std::string& out);
  // The length of the whole text, written piece by piece into a small buffer.
  std::uint64_t length() const;

 private:
  std::uint32_t version_;
  std::uint64_t total_;
  std::size_t count_;
  EntryAt entry_;
  std::size_t at_ = 0;  // pieces written: the head, then entries, then the tail
};

// Reads and validates; the first failing rule is the error. A list longer
// than max_files is refused as it arrives, before it is kept whole (another
// limit is for tests).
Result<Manifest> parse_manifest(std::string_view json_text, std::size_t max_files = kMaxManifestFiles);

// The per-name rules of parse_manifest: not empty, no longer than Linux
// allows (4096 bytes, 255 a component), no "\", not absolute, no drive
// prefix, no empty or dot/space-only component, no control character.
// The sender runs the same checks on what it is about to offer.
Status check_manifest_name(std::string_view name);

}  // namespace brimlock::manifest
