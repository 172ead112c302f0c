// The headless driver runs an engine as a process of its own.
#include <gtest/gtest.h>

#include "engine_testing.hpp"

namespace corvane::engine::testing {
namespace {

TEST(EngineDriver, RunsCommandsAndWritesEventsAsJsonLines) {
  test::Sandbox sandbox;
  PairService svc;  // its URL reaches the driver through the environment
  use_fake_tunnel("normal");
  DriverProcess driver({ENGINE_DRIVER});

  driver.send(R"({"cmd":"checkOnline"})");
  ASSERT_TRUE(driver.wait_line(R"({"type":"onlineState","online":true,"checking":false})"));
  ASSERT_TRUE(driver.wait_line(R"("state":"ready")", 15s));
  auto lines = driver.lines();
  EXPECT_EQ(lines[0], R"({"type":"onlineState","online":false,"checking":true})");
  EXPECT_EQ(lines[1], R"({"reply":"checkOnline","ok":true})");

  driver.send("not json");
  ASSERT_TRUE(driver.wait_line(R"({"reply":"error")"));
  driver.send(R"({"cmd":"startRecv","code":"","saveDir":"/tmp"})");
  auto answer = driver.wait_line(R"({"reply":"startRecv")");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, R"({"reply":"startRecv","sessionId":1})");

  // The end of its input shuts the engine down: the warm code goes back.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (svc.methods().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(svc.methods(), std::vector<std::string>{"POST"});
  driver.close_stdin();
  ASSERT_EQ(driver.wait_exit(5s), 0);
  // The release may or may not finish before the process is gone; it never
  // happens twice.
  std::this_thread::sleep_for(300ms);
  auto m = svc.methods();
  EXPECT_LE(std::count(m.begin(), m.end(), "DELETE"), 1);
}

}  // namespace
}  // namespace corvane::engine::testing
