// Name resolution failures, in a namespace with nothing but loopback, so no
// query can leave the machine.
#include <gtest/gtest.h>

#include "brimlock/http.hpp"
#include "brimlock/net.hpp"
#include "brimlock/net/http.hpp"
#include "loopback_server.hpp"

using namespace brimlock;
using namespace std::chrono_literals;

namespace {
// Sends one request with a 20 s limit and returns its error, or an empty Status on any response;
// the body is never read.
rt::Task<Status> attempt(http::Client c, std::string url) {
  http::Request req;
  req.url = std::move(url);
  req.timeout = 20s;
  auto r = co_await c.send(std::move(req));
  if (!r) co_return std::move(r).error();
  co_return Status{};
}
}  // namespace

TEST(NetworkErrorText, NameResolutionFailure) {
  rt::Runtime r(2);
  http::ClientOptions o;
  // Proxy settings from the environment are ignored, so the client itself must look the name up
  // and fail.
  o.proxy_from_env = false;
  auto c = std::move(http::Client::build(o)).value();
  auto st = testsupport::run_task(r, attempt(c, "https://nothing-here.invalid/pair"));
  ASSERT_FALSE(st.ok());
  const auto* d = http::client_error(st.error());
  ASSERT_NE(d, nullptr);
  // A resolution failure counts as a connect error.
  EXPECT_TRUE(d->connect);
  EXPECT_EQ(net::network_error_text(st.error()), "连不上 (域名解析失败)") << st.error().message();
}
