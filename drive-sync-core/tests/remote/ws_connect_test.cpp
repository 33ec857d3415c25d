// Opening the websocket: resolution, TCP, TLS with the server name checked, and the upgrade.

#include "remote/ws_connect.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "fake_clock.hpp"
#include "fake_random.hpp"
#include "loopback_http_server.hpp"
#include "runtime/runtime.hpp"
#include "temp_dir.hpp"
#include "test_ca.hpp"
#include "ws_test_support.hpp"

namespace zimbrel::core::test {

using namespace zimbrel::core::remote;
namespace {

using zimbrel::testing::FakeClock;
using zimbrel::testing::FakeRandom;
using zimbrel::testing::make_test_certificates;
using zimbrel::testing::TempDir;
using zimbrel::testing::TestCertificates;

// The answer is built from the request's own head because a websocket server must return a value
// derived from the key the client sent.
void accept_upgrade(const ReceivedRequest& request, ServerConnection& c) {
  c.write(upgrade_response(request.head));
}

// Gives each test a runtime, fake entropy sources and a directory for certificates. Tests start a
// local peer, call connect() and then look at both the result and what the peer received.
class WsConnect : public ::testing::Test {
 protected:
  Result<std::unique_ptr<WsStream>> connect(WsTarget target) {
    // Blocks the test thread until the attempt ends, so a peer has to be served from another
    // thread. The target stays alive in this frame for the whole call.
    return runtime_.block_on(ws_connect(target, {random_, clock_}));
  }

  // Offers http/1.1 as the one ALPN protocol. An empty path adds no test authority, which the
  // trust-store test relies on. When creation fails, the failure is recorded and null is returned.
  std::shared_ptr<const TlsClientSettings> trusting(const std::filesystem::path& ca_file) {
    auto settings = TlsClientSettings::create({"http/1.1"}, ca_file);
    EXPECT_TRUE(settings.has_value()) << settings.error().text();
    return settings ? *settings : nullptr;
  }

  // Declared first and so destroyed last, after the other members.
  common::Runtime runtime_;
  FakeRandom random_;
  FakeClock clock_;
  TempDir dir_;
};

TEST_F(WsConnect, PlainLoopbackByAddressAndByName) {
  LoopbackHttpServer server(accept_upgrade);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    // The stream dies at the end of each pass, so its connection is dropped before the next host
    // is tried.
    auto stream = connect({.host = host, .port = server.port(), .tls = false});
    ASSERT_TRUE(stream.has_value()) << stream.error().text();
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/v1/events");
  EXPECT_TRUE(requests[0].has_line(fmt::format("Host: 127.0.0.1:{}", server.port())));
  EXPECT_TRUE(requests[1].has_line(fmt::format("Host: localhost:{}", server.port())));
  // An exact count, so that a header added to or lost from the upgrade request is noticed.
  EXPECT_EQ(requests[0].headers.size(), 5u);
}

// The brackets belong to the URL form of an IPv6 address: they have to be removed to open the
// socket, but the Host header needs them to separate the address from the port.
TEST_F(WsConnect, BracketedIpv6AddressConnectsBareAndKeepsItsBracketsInTheHostHeader) {
  PeerListener listener("::1");
  if (!listener.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  std::string head;
  // The peer accepts and answers on its own thread because connect() blocks this one.
  std::thread peer([&] {
    PeerSocket s = listener.accept();
    head = s.read_head();
    s.write(upgrade_response(head));
    s.wait_for_end();
  });
  auto stream = connect({.host = "[::1]", .port = listener.port(), .tls = false});
  // EXPECT rather than ASSERT: returning here would destroy a thread that is still joinable, which
  // calls std::terminate.
  EXPECT_TRUE(stream.has_value()) << stream.error().text();
  stream = fail(CoreError::cancelled());  // drops the connection so the peer ends
  // head is written by the peer thread without a lock, so it may be read only after the join.
  peer.join();
  EXPECT_NE(head.find(fmt::format("\r\nHost: [::1]:{}\r\n", listener.port())), std::string::npos)
      << head;
}

// Separates a server that cannot be reached from one that answered with a refusal. Both are
// Network errors, so server_unreachable has to look at more than the kind.
TEST_F(WsConnect, RefusedConnectionAndRefusedUpgrade) {
  auto refused = connect({.host = "127.0.0.1", .port = closed_loopback_port(), .tls = false});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::Network);
  EXPECT_EQ(refused.error().detail(), "websocket connect: Connection refused");
  EXPECT_TRUE(server_unreachable(refused.error()));

  LoopbackHttpServer server(
      [](const ReceivedRequest&, ServerConnection& c) { c.write(http_response(401, "no")); });
  auto upgrade = connect({.host = "127.0.0.1", .port = server.port(), .tls = false});
  ASSERT_FALSE(upgrade.has_value());
  EXPECT_EQ(upgrade.error().kind(), CoreError::Kind::Network);
  EXPECT_EQ(upgrade.error().detail(), "websocket upgrade refused: HTTP/1.1 401 R");
  // Something answered: a proxy that refuses websockets is no outage.
  EXPECT_FALSE(server_unreachable(upgrade.error()));
  EXPECT_TRUE(server_unreachable(CoreError::network("websocket connect: timed out")));
  // The same text under the Protocol kind does not count as an outage, so kind and text both
  // matter.
  EXPECT_FALSE(server_unreachable(CoreError::protocol("websocket connect: timed out")));
}

TEST_F(WsConnect, TlsSendsTheNameAndOffersOnlyHttp11) {
  // The certificate lists the name and the address, because it is checked against whichever of the
  // two the target gives as host.
  const TestCertificates certs = make_test_certificates(dir_.path(), {"localhost"}, {"127.0.0.1"});
  LoopbackHttpServer server(accept_upgrade,
                            ServerTls{certs.server_cert_file, certs.server_key_file});
  const auto tls = trusting(certs.ca_cert_file);
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto stream = connect({.host = host, .port = server.port(), .tls = true, .tls_settings = tls});
    ASSERT_TRUE(stream.has_value()) << stream.error().text();
  }
  // A name goes out as SNI; an address never does.
  EXPECT_EQ(server.server_names(), (std::vector<std::string>{"localhost", ""}));
  // The connection is upgraded with an HTTP/1.1 request, so agreeing on another protocol such as
  // h2 would leave the upgrade unusable.
  EXPECT_EQ(server.offered_alpn(), std::vector<std::string>{"http/1.1"});
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_TRUE(server.requests()[0].has_line(fmt::format("Host: localhost:{}", server.port())));
}

// The CA is trusted, but the certificate names another host: anyone holding a certificate of
// that CA for any name must not receive the device token.
TEST_F(WsConnect, CertificateForAnotherNameIsRefusedBeforeAnyRequest) {
  const TestCertificates certs =
      make_test_certificates(dir_.path(), {"other.example"}, {"127.0.0.2"});
  LoopbackHttpServer server(accept_upgrade,
                            ServerTls{certs.server_cert_file, certs.server_key_file});
  const auto tls = trusting(certs.ca_cert_file);
  for (const char* host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto stream = connect({.host = host, .port = server.port(), .tls = true, .tls_settings = tls});
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error().kind(), CoreError::Kind::Network);
    EXPECT_TRUE(stream.error().detail().starts_with("websocket tls: certificate verify failed"))
        << stream.error().detail();
    // A server did answer, so a bad certificate must not be reported as an outage.
    EXPECT_FALSE(server_unreachable(stream.error()));
  }
  // The error alone would not show whether a request had gone out before the check; the server's
  // own record does.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(WsConnect, AuthorityOutsideTheTrustStoreIsRefused) {
  const TestCertificates certs = make_test_certificates(dir_.path(), {"localhost"}, {"127.0.0.1"});
  LoopbackHttpServer server(accept_upgrade,
                            ServerTls{certs.server_cert_file, certs.server_key_file});
  // Here the certificate does match the host, and the settings leave out its authority. The
  // unknown issuer is thus the one thing wrong.
  auto stream = connect(
      {.host = "localhost", .port = server.port(), .tls = true, .tls_settings = trusting({})});
  ASSERT_FALSE(stream.has_value());
  EXPECT_TRUE(stream.error().detail().starts_with("websocket tls: ")) << stream.error().detail();
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(WsConnect, PeerClosingDuringTheTlsHandshake) {
  PeerListener listener;
  // Only the peer's sending side ends: a full close could answer the client's hello with a
  // reset instead of the end of the stream.
  PeerSocket accepted;
  // accepted is declared outside the thread, so the socket stays open after the thread ends and is
  // closed when the test returns.
  std::thread peer([&] {
    accepted = listener.accept();
    accepted.shutdown_write();
  });
  // Made only to obtain valid client settings: the peer sends no certificate, as it ends its side
  // without a byte.
  const TestCertificates certs = make_test_certificates(dir_.path(), {"localhost"}, {});
  auto stream = connect({.host = "localhost",
                         .port = listener.port(),
                         .tls = true,
                         .tls_settings = trusting(certs.ca_cert_file)});
  // Joined before the first ASSERT, since an early return with a joinable thread would end the
  // process.
  peer.join();
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().detail(), "websocket tls: tls handshake eof");
}

}  // namespace
}  // namespace zimbrel::core::test
