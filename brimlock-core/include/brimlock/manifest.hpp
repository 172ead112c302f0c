#pragma once
// The file list a share offers. The receiver must not trust it: parse_manifest
// validates every name, digest and size before anything touches the disk.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brimlock/error.hpp"

namespace brimlock::manifest {

inline constexpr std::uint32_t kManifestVersion = 1;
inline constexpr std::size_t kMaxManifestFiles = 5'000'000;

struct FileEntry {
  std::string name;        // relative path, "/"-separated
  std::uint64_t size = 0;  // bytes
  std::uint64_t mtime = 0; // nanoseconds since 1970-01-01 UTC
  std::string hash;        // BLAKE3, 64 lowercase hex characters

  // The digest, or none unless `hash` is exactly 64 characters of 0-9a-f.
  std::optional<std::array<std::uint8_t, 32>> hash_bytes() const;

  bool operator==(const FileEntry&) const = default;
};

struct Manifest {
  std::uint32_t version = kManifestVersion;
  std::uint64_t total = 0;
  std::vector<FileEntry> files;

  bool operator==(const Manifest&) const = default;
};

// Compact JSON, keys in declaration order.
std::string manifest_to_json(const Manifest& m);

// Reads and validates; the first failing rule is the error.
Result<Manifest> parse_manifest(std::string_view json_text);

// The per-name rules of parse_manifest: not empty, no "\", not absolute, no
// drive prefix, no empty or dot/space-only component, no control character.
// The sender runs the same checks on what it is about to offer.
Status check_manifest_name(std::string_view name);

}  // namespace brimlock::manifest
