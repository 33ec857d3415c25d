// Building a RemoteClient: its fields, its failures, and HTTPS through the test CA.

#include "remote/client.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "loopback_http_server.hpp"
#include "remote/spaces.hpp"
#include "temp_dir.hpp"
#include "test_ca.hpp"
#include "transport_test_support.hpp"

namespace zimbrel::core::remote {
namespace {

// Pass only addresses that normalize: the helper returns a value, so it cannot stop with ASSERT,
// and the result is dereferenced either way.
ServerUrl url(std::string_view text) {
  auto u = normalize_server_url(text);
  EXPECT_TRUE(u) << u.error().text();
  return *u;
}

TEST(BuildRemoteClient, CopiesItsSettingsAndStartsWithOpenGates) {
  auto client = build_remote_client(url("Drive.Example.org:8443"), "tok",
                                    {.user_agent = "ua/1",
                                     .retry_base = std::chrono::milliseconds(250),
                                     .retry_max = std::chrono::seconds(9),
                                     .max_attempts = 5});
  ASSERT_TRUE(client) << client.error().text();
  const RemoteClient& c = **client;
  // The address named no scheme, so https is chosen. The host keeps its capitals, the explicit
  // port stays, and /api/v1 is appended.
  EXPECT_EQ(c.base_url(), "https://Drive.Example.org:8443/api/v1");
  EXPECT_EQ(c.server().host, "Drive.Example.org");
  EXPECT_EQ(c.server().port, 8443);
  EXPECT_TRUE(c.server().tls);
  ASSERT_TRUE(c.token());
  EXPECT_EQ(*c.token(), "tok");
  EXPECT_EQ(c.retry_base(), std::chrono::milliseconds(250));
  EXPECT_EQ(c.retry_max(), std::chrono::seconds(9));
  EXPECT_EQ(c.max_attempts(), 5u);
  // An open gate has no time to wait for and no failures counted.
  for (const Backoff* gate : {&c.api_gate(), &c.chunk_gate()}) {
    EXPECT_FALSE(gate->state().until.has_value());
    EXPECT_EQ(gate->state().failures, 0u);
  }
  // Two separate objects, so a failure noted on one gate leaves the state of the other as it was.
  EXPECT_NE(&c.api_gate(), &c.chunk_gate());
  ASSERT_TRUE(c.ws_tls());
  // The WebSocket upgrade used here is an HTTP/1.1 exchange, so no other protocol may be
  // negotiated on this context.
  EXPECT_EQ(c.ws_tls()->alpn(), std::vector<std::string>{"http/1.1"});
  // In a client context this mode makes the handshake fail when the server's certificate does not
  // verify.
  EXPECT_EQ(SSL_CTX_get_verify_mode(c.ws_tls()->native()), SSL_VERIFY_PEER);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(c.ws_tls()->native()), TLS1_2_VERSION);

  // An explicit http scheme is kept, and an empty config gives the defaults: 3 attempts, with
  // waits from 1 s up to 300 s.
  auto tokenless = build_remote_client(url("http://localhost"), std::nullopt, {});
  ASSERT_TRUE(tokenless);
  EXPECT_FALSE((*tokenless)->token());
  EXPECT_EQ((*tokenless)->base_url(), "http://localhost/api/v1");
  EXPECT_EQ((*tokenless)->max_attempts(), 3u);
  EXPECT_EQ((*tokenless)->retry_base(), std::chrono::seconds(1));
  EXPECT_EQ((*tokenless)->retry_max(), std::chrono::seconds(300));
}

TEST(BuildRemoteClient, FailuresAreNetworkErrors) {
  // A line feed would end the header line early, so the agent text is refused while building,
  // before a request exists.
  auto bad_agent = build_remote_client(url("example.org"), std::nullopt, {.user_agent = "a\nb"});
  ASSERT_FALSE(bad_agent);
  EXPECT_EQ(bad_agent.error().kind(), CoreError::Kind::Network);

  // Nothing is written to the fresh directory, so the CA file named below does not exist.
  zimbrel::testing::TempDir dir;
  auto no_trust = build_remote_client(url("example.org"), std::nullopt, {},
                                      {.test_ca_file = dir / "missing.pem"});
  ASSERT_FALSE(no_trust);
  EXPECT_EQ(no_trust.error().kind(), CoreError::Kind::Network);
  // rfind with start 0 can match only at the front, which makes this a prefix test; the wording
  // after the prefix is left open.
  EXPECT_EQ(no_trust.error().detail().rfind("tls: platform verifier: ", 0), 0u)
      << no_trust.error().detail();
}

TEST(CheckDeviceToken, RefusesControlCharactersOnly) {
  // Tab is the one control character let through, and bytes from 0x80 up pass without having to
  // form valid UTF-8.
  for (std::string_view ok : {"", "abc.DEF-123_~+/=", "with\ttab", "\xC3\xA9\xFF"}) {
    EXPECT_TRUE(check_device_token(ok)) << ok;
  }
  // The last entry needs its length of 3: built from the bare literal, the view would end at the
  // NUL and hold just "a", which is accepted.
  for (std::string_view bad : {std::string_view("a\nb"), std::string_view("a\rb"),
                               std::string_view("\x7F"), std::string_view("a\0b", 3)}) {
    auto got = check_device_token(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "invalid input: device token contains illegal characters");
  }
}

// The only HTTPS test: a client that trusts the test CA through its seam reaches a TLS server
// on loopback, and one that trusts only the system's authorities does not.
TEST(BuildRemoteClient, SpeaksHttpsToAServerItTrusts) {
  zimbrel::testing::TempDir dir;
  auto certs = zimbrel::testing::make_test_certificates(dir.path(), {"localhost"}, {"127.0.0.1"});
  core::test::LoopbackHttpServer server(
      [](const core::test::ReceivedRequest&, core::test::ServerConnection& c) {
        c.write(core::test::http_response(200, "[]"));
      },
      core::test::ServerTls{certs.server_cert_file, certs.server_key_file});
  // The port is known only once the server exists. The host must be one of those the certificate
  // was made for.
  const ServerUrl address = url("https://127.0.0.1:" + std::to_string(server.port()));

  auto trusting = build_remote_client(address, "tok", {}, {.test_ca_file = certs.ca_cert_file});
  ASSERT_TRUE(trusting) << trusting.error().text();
  auto spaces = core::test::run_task(list_spaces(**trusting));
  ASSERT_TRUE(spaces) << spaces.error().text();
  EXPECT_TRUE(spaces->empty());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/api/v1/spaces");

  // One attempt is enough, and it avoids the default waits of a second and more between retries.
  auto system_only = build_remote_client(address, "tok", {.max_attempts = 1});
  ASSERT_TRUE(system_only);
  auto refused = core::test::run_task(list_spaces(**system_only));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::Network);
  // Still the one request of the trusting client: the handshake failed before any HTTP was sent.
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace zimbrel::core::remote
