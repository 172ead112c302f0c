#pragma once
// A running share over real files in a temporary folder, on a manual clock,
// for tests that drive it with ShareClient. Start it only inside a network
// namespace (a share starts the LAN multicast responder).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brimlock/manifest.hpp"
#include "brimlock/runtime.hpp"
#include "brimlock/serve.hpp"
#include "brimlock/upload.hpp"
#include "share_client.hpp"

namespace brimlock::testkit {

// Nanoseconds since 1970 of a file's last write, as the share compares it.
std::uint64_t file_mtime_ns(const std::filesystem::path& p);
manifest::Digest blake3_of(std::string_view data);

class ShareFixture : public ::testing::Test {
 protected:
  ShareFixture();
  ~ShareFixture() override;

  serve::ShareRuntime runtime();
  // Files f0.bin, f1.bin, ... with a pattern content of the given sizes.
  void make_files(const std::vector<std::size_t>& sizes);
  void start(std::shared_ptr<serve::ShareSlot> slot = nullptr, rt::Duration idle = std::chrono::hours(1));
  void arm();
  ShareClient client(Id16 receiver_id, std::string name = "测试机");
  std::vector<serve::ShareNotice> notices();
  StreamPart part(std::size_t index, std::uint64_t from = 0, std::uint64_t to = UINT64_MAX) const;
  std::string slice(std::size_t index, std::uint64_t from_chunk, std::uint64_t to_chunk) const;
  // Waits (bounded) until cond holds.
  static bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(5));

  rt::Runtime rt{4};
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  std::filesystem::path dir;
  upload::SharedUpload progress;
  std::vector<std::string> contents;
  std::vector<std::filesystem::path> paths;
  manifest::Manifest man;
  std::optional<serve::ShareHandle> share;
  Id16 pair_id{};
  std::string code = "4321";
  bool ipv6 = true;
};

}  // namespace brimlock::testkit
