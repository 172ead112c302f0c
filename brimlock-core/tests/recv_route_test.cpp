/*
 * Tests the receiver's route and manifest helpers, each checked against fixed inputs and the exact
 * strings, values or failures it must produce. Route tests cover the candidate list and its
 * labels, tunnel host checking, the only-tunnel environment switch, receiver ids, and how sender
 * replies are read and turned into messages. Manifest tests cover the length header and opening a
 * sealed body. Two helpers seal a manifest chunk by chunk with fixed keys, which is the form
 * open_manifest_body has to accept.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "brimlock/recv.hpp"
#include "brimlock/recv/download.hpp"
#include "brimlock/recv/manifest.hpp"
#include "brimlock/recv/route.hpp"

using namespace brimlock;
using namespace brimlock::recv;

namespace {

// Copies the characters into a byte vector so reply bodies can be passed as the raw bytes the
// parsers take.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Fixed, non-zero session keys: key bytes 1 to 32, share id all 0x11 and session id all 0x22, so
// every test seals and opens with the same cipher.
crypto::SessionKeys test_keys() {
  crypto::SessionKeys k;
  for (int i = 0; i < 32; ++i) k.key[i] = static_cast<std::uint8_t>(i + 1);
  k.share_id.fill(0x11);
  k.session_id.fill(0x22);
  return k;
}

// Seals plain the way a sender would. Each chunk of up to kChunkSize bytes is sealed with its
// index, and only the last one is flagged final (i + 1 == n). The sealed chunks are joined back to
// back, so their total length must equal crypto::sealed_size.
std::vector<std::uint8_t> seal_all(const crypto::SessionKeys& keys, const std::string& plain) {
  auto cipher = crypto::manifest_cipher(keys);
  const auto n = wire::chunk_count(plain.size());
  std::vector<std::uint8_t> out;
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto start = static_cast<std::size_t>(i * wire::kChunkSize);
    std::vector<std::uint8_t> chunk(plain.begin() + start,
                                    plain.begin() + start + wire::chunk_len(plain.size(), i));
    crypto::seal_chunk(cipher, i, i + 1 == n, chunk);
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  return out;
}

}  // namespace

// The two IPv4 LAN entries are identical, so the list tells whether build_candidates drops
// duplicates. It must not.
TEST(RouteCandidates, OrderLabelsAndUrls) {
  std::vector<net::SocketAddrV4> lan = {{boost::asio::ip::make_address_v4("192.0.2.5"), 53000},
                                        {boost::asio::ip::make_address_v4("10.0.0.7"), 53000},
                                        {boost::asio::ip::make_address_v4("192.0.2.5"), 53000}};
  std::vector<net::SocketAddrV6> v6 = {{boost::asio::ip::make_address_v6("2a01:4f8::1"), 53000}};
  auto c = build_candidates(lan, v6);
  // Three LAN entries plus one IPv6 entry, kept in input order with IPv4 first, give four
  // candidates, so the IPv6 one is at index 3.
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0], (Candidate{"http://192.0.2.5:53000", "局域网 192.0.2.5:53000", false,
                             net::IpAddr(boost::asio::ip::make_address_v4("192.0.2.5"))}));
  EXPECT_EQ(c[2].url, c[0].url) << "duplicates stay";
  // IPv6 hosts are bracketed in both the URL and the label so the port can be told apart from the
  // address.
  EXPECT_EQ(c[3].url, "http://[2a01:4f8::1]:53000");
  EXPECT_EQ(c[3].label, "IPv6 [2a01:4f8::1]:53000");
  // A tunnel candidate uses https, is flagged as a tunnel and carries no IP, unlike the LAN
  // candidates, which use plain http.
  EXPECT_EQ(tunnel_candidate("a-b.example.com"),
            (Candidate{"https://a-b.example.com", "Cloudflare 隧道", true, std::nullopt}));
  auto m = multicast_candidate({boost::asio::ip::make_address_v4("10.99.0.2"), 4000});
  EXPECT_EQ(m.url, "http://10.99.0.2:4000");
  EXPECT_EQ(m.label, "局域网 10.99.0.2:4000 (组播找到)");
  EXPECT_FALSE(m.is_tunnel);
}

// A lowercase dotted host is returned unchanged. Upper case, a space, an empty name, a trailing
// dot and a 254-character name are all rejected.
TEST(RouteCandidates, TunnelHostFilter) {
  EXPECT_EQ(filter_tunnel_host(std::string("quiet-river-sun.trycloudflare.com")),
            std::optional<std::string>("quiet-river-sun.trycloudflare.com"));
  for (std::string bad : std::vector<std::string>{"Quiet.example.com", "a b.example.com", "", "x.", std::string(254, 'a')}) {
    EXPECT_EQ(filter_tunnel_host(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(filter_tunnel_host(std::nullopt), std::nullopt);
}

// Saves the variable first and restores it at the end so the process environment is left as it was
// for other tests.
TEST(RouteCandidates, OnlyTunnelEnv) {
  const char* old = std::getenv("BRIMLOCK_ONLY_TUNNEL");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::unsetenv("BRIMLOCK_ONLY_TUNNEL");
  EXPECT_FALSE(only_tunnel_env());
  ::setenv("BRIMLOCK_ONLY_TUNNEL", "", 1);
  EXPECT_FALSE(only_tunnel_env()) << "set but empty behaves as unset";
  ::setenv("BRIMLOCK_ONLY_TUNNEL", "0", 1);
  // Any non-empty value switches only-tunnel mode on, even "0", so the value is not read as a
  // boolean.
  EXPECT_TRUE(only_tunnel_env());
  if (saved) ::setenv("BRIMLOCK_ONLY_TUNNEL", saved->c_str(), 1); else ::unsetenv("BRIMLOCK_ONLY_TUNNEL");
}

// The id must change when any one input changes: one bit of the Id16, the device name or the
// folder.
TEST(RouteCandidates, ReceiverIdIsStablePerDeviceCodeAndFolder) {
  crypto::Id16 id{};
  id.fill(7);
  auto a = receiver_id(id, "laptop", "/home/u/Downloads");
  EXPECT_EQ(a, receiver_id(id, "laptop", "/home/u/Downloads"));
  EXPECT_NE(a, receiver_id(id, "laptop", "/home/u/Desktop"));
  EXPECT_NE(a, receiver_id(id, "desk", "/home/u/Downloads"));
  crypto::Id16 other = id;
  other[0] ^= 1;
  EXPECT_NE(a, receiver_id(other, "laptop", "/home/u/Downloads"));
  // The derivation is over the plain concatenation of its inputs.
  auto key = crypto::derive_key(crypto::Label::ReceiverId,
                                {crypto::Bytes(id), crypto::as_bytes("laptop/home/u/Downloads")});
  EXPECT_TRUE(std::equal(a.begin(), a.end(), key.data()));
}

// read_rem accepts an object with a "remaining" count from 0 to 255, and extra keys are ignored. A
// one-element array yields its element. Out-of-range or negative counts, a repeated key, a missing
// key, an empty body and non-JSON all give nullopt.
TEST(RouteReplies, RemAndBusyBodies) {
  struct RemCase {
    std::string body;
    std::optional<std::uint8_t> want;
  };
  for (const auto& c : std::vector<RemCase>{{R"({"remaining":2})", 2},
                                            {R"({"remaining":0,"x":1})", 0},
                                            {"[1]", 1},
                                            {R"({"remaining":256})", std::nullopt},
                                            {R"({"remaining":-1})", std::nullopt},
                                            {R"({"remaining":1,"remaining":1})", std::nullopt},
                                            {"{}", std::nullopt},
                                            {"", std::nullopt},
                                            {"not json", std::nullopt}}) {
    EXPECT_EQ(read_rem(bytes_of(c.body)), c.want) << c.body;
  }
  // The detailed busy message needs both "hostname" and "ip". Key order and extra keys do not
  // matter. If either is missing, or the body cannot be parsed, the generic message is used
  // instead.
  EXPECT_EQ(busy_message(bytes_of(R"({"hostname":"desk","ip":"10.0.0.9"})")),
            "配对码正确，但正在被其他设备使用（主机名：desk，IP：10.0.0.9）");
  EXPECT_EQ(busy_message(bytes_of(R"({"ip":"10.0.0.9","hostname":"desk","more":[]})")),
            "配对码正确，但正在被其他设备使用（主机名：desk，IP：10.0.0.9）");
  for (std::string body : {"", "{}", R"({"hostname":"desk"})", "garbage"}) {
    EXPECT_EQ(busy_message(bytes_of(body)), "配对码正确，但正在被其他设备使用") << body;
  }
}

// The header line comes first. Each failure follows on its own line, indented two spaces, as
// label, dash, reason. The hint is appended exactly as given, so an empty failure list with an
// empty hint yields only the header.
TEST(RouteReplies, UnreachableText) {
  std::vector<ProbeFailure> f = {{"局域网 10.0.0.1:1", "连不上 (Connection refused)", false},
                                 {"选路", "超时", false}};
  EXPECT_EQ(unreachable_text(f, "\n  (hint)"),
            "连不上发送方:\n  局域网 10.0.0.1:1 — 连不上 (Connection refused)\n  选路 — 超时\n  (hint)");
  EXPECT_EQ(unreachable_text({}, ""), "连不上发送方:");
}

// Accepted lengths are ASCII decimal digits with an optional leading '+' and any number of leading
// zeros, up to 1073741824 inclusive. A minus sign, a lone '+', any whitespace, control or
// non-ASCII bytes, a value past the cap or one that overflows 64 bits, an empty value and a
// missing header all give nullopt.
TEST(ManifestFetch, LengthHeader) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::uint64_t> want;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"1073741824", 1073741824},
      {"+100", 100},
      {"0000012", 12},
      {"1073741825", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"100 ", std::nullopt},
      {" 100", std::nullopt},
      {"1\t", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"1\x7f", std::nullopt},
      {"\xef\xbc\x91", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> h;
    if (c.header) h = *c.header;
    EXPECT_EQ(parse_manifest_len(h), c.want) << (c.header ? *c.header : "<absent>");
  }
}

// Lengths 0, 5, 65536, 65537 and 200000 cover no data, a single short chunk, exactly one full
// chunk, one byte into a second chunk, and several chunks.
TEST(ManifestFetch, OpenSealedBody) {
  auto keys = test_keys();
  for (std::size_t len : {std::size_t{0}, std::size_t{5}, std::size_t{65536}, std::size_t{65537},
                          std::size_t{200000}}) {
    std::string plain(len, 'x');
    for (std::size_t i = 0; i < len; ++i) plain[i] = static_cast<char>('a' + i % 26);
    auto body = seal_all(keys, plain);
    EXPECT_EQ(body.size(), crypto::sealed_size(len));
    auto opened = open_manifest_body(keys, len, body);
    ASSERT_TRUE(opened.ok()) << len << ": " << opened.error().message();
    // open_manifest_body decrypts body in place, so body itself, not the result, is compared with
    // the plaintext.
    EXPECT_EQ(std::string(body.begin(), body.end()), plain);
  }
  EXPECT_EQ(crypto::sealed_size(65536), 65552u);
  // Each chunk adds 16 bytes. 65537 bytes splits into chunks of 65536 and 1 bytes, so the sealed
  // size is 65552 + 17 = 65569.
  EXPECT_EQ(crypto::sealed_size(65537), 65536u + 16 + 1 + 16);

  std::string plain(70000, 'm');
  auto body = seal_all(keys, plain);
  // With 70000 bytes, sealed chunk 0 takes bytes 0 to 65551. Byte 65555 therefore lies 3 bytes
  // into chunk 1, and the error must name chunk 1.
  body[65552 + 3] ^= 1;  // inside chunk 1
  auto tampered = open_manifest_body(keys, plain.size(), body);
  ASSERT_FALSE(tampered.ok());
  EXPECT_EQ(tampered.error().message(), "第 1 块校验失败: 内容被篡改或密钥不匹配");

  auto other = test_keys();
  // Changing only the session id changes the manifest cipher, so opening fails on chunk 0, the
  // first chunk it tries. A fresh body is sealed because the earlier one was altered.
  other.session_id[0] ^= 1;
  auto fresh = seal_all(keys, plain);
  auto wrong_key = open_manifest_body(other, plain.size(), fresh);
  ASSERT_FALSE(wrong_key.ok());
  EXPECT_EQ(wrong_key.error().message(), "第 0 块校验失败: 内容被篡改或密钥不匹配");
}
