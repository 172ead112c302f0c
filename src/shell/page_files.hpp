#pragma once
// The page's files as they are embedded at build time (page_files.cpp,
// generated from ui/ by cmake/EmbedFiles.cmake).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace corvane::shell::page {

struct EmbeddedFile {
  std::string_view name;  // the path the page asks for: "/index.html", "/views/send.js"
  std::span<const std::uint8_t> bytes;
};

extern const EmbeddedFile kFiles[];
extern const std::size_t kFileCount;

}  // namespace corvane::shell::page
