#pragma once
// Texts the user sends travel as files: stage_text writes one into the
// "staged" folder of the app data folder and returns its send-queue entry.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "brimlock/error.hpp"
#include "rpc.hpp"

namespace corvane::engine {

// "text_{ms since 1970 modulo 10^9}.txt" (0 before 1970).
std::string staged_text_name(std::chrono::system_clock::time_point now);

// Writes text into dir under the name for now; a name already taken gets
// "-2", "-3" … before ".txt", so two texts never share a file. The folder is
// created 0700, the file 0600.
brimlock::Result<SendEntry> stage_text_in(const std::filesystem::path& dir, const std::string& text,
                                          std::chrono::system_clock::time_point now);

// stage_text_in(data_dir() / "staged", text, now). Blocking.
brimlock::Result<SendEntry> stage_text(const std::string& text);

}  // namespace corvane::engine
