// HTTPS: trust through the test CA hook, certificate checks, ALPN, and the refusal of plain
// http by a client that requires TLS.

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

#include "loopback_http_server.hpp"
#include "temp_dir.hpp"
#include "test_ca.hpp"
#include "transport_test_support.hpp"

namespace zimbrel::core::test {
namespace {

using zimbrel::testing::make_test_certificates;
using zimbrel::testing::TempDir;
using zimbrel::testing::TestCertificates;

void answer_tls_ok(const ReceivedRequest&, ServerConnection& c) {
  c.write(http_response(200, "tls ok"));
}

// The order of the members matters: the certificates are written into the directory, and the
// server is given their files. Destruction runs the other way, so the server goes before the
// directory. Each test gets a fresh fixture, and so the server's counters start at zero.
class HttpTransportTls : public ::testing::Test {
 protected:
  TempDir dir_;
  TestCertificates certs_ = make_test_certificates(dir_.path(), {"localhost"}, {"127.0.0.1"});
  LoopbackHttpServer server_{answer_tls_ok,
                             ServerTls{certs_.server_cert_file, certs_.server_key_file}};
};

TEST_F(HttpTransportTls, TrustedTestCaServesEveryNameOfTheCertificate) {
  const remote::HttpClient client = make_client(/*https_only=*/true, certs_.ca_cert_file);
  // The two hosts are checked against different entries of the certificate: an address against its
  // IP names, a host name against its DNS names.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);

    auto got =
        fetch_now(client, make_request(remote::HttpMethod::Get, server_.url_for_host(host, "/t")));

    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "tls ok");
  }
  // HTTP/2 first, then HTTP/1.1 (which this server picks).
  EXPECT_EQ(server_.offered_alpn(), (std::vector<std::string>{"h2", "http/1.1"}));
}

TEST_F(HttpTransportTls, ServerThatTheSystemStoreDoesNotTrustIsRefused) {
  // No CA file is given, so the test CA that signed the server's certificate is unknown to this
  // client.
  auto got = fetch_now(make_client(/*https_only=*/true),
                       make_request(remote::HttpMethod::Get, server_.url("/t")));

  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), CoreError::Kind::Network);
  // The kind alone would also fit a refused connection; the text shows that the certificate was
  // the cause.
  EXPECT_NE(got.error().detail().find("certificate"), std::string::npos) << got.error().detail();
  // The client may report its error before the server has seen the handshake fail, so the count is
  // waited for.
  EXPECT_TRUE(server_.wait_until([&] { return server_.failed_handshakes() == 1; }));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpTransportTls, DroppingTheClientClosesItsTlsConnection) {
  std::optional<remote::HttpClient> client = make_client(/*https_only=*/true, certs_.ca_cert_file);
  // The second request shows that the connection is kept after use, so the close seen below is the
  // work of reset.
  for (int i = 0; i < 2; ++i) {
    auto got = fetch_now(*client, make_request(remote::HttpMethod::Get, server_.url("/t")));
    ASSERT_TRUE(got.has_value()) << got.error().text();
  }
  EXPECT_EQ(server_.accepted_connections(), 1);

  client.reset();

  EXPECT_TRUE(server_.wait_until([&] { return server_.connections_closed_by_client() == 1; }));
}

TEST(HttpTransportTlsCancel, CancellingMidBodyClosesTheTlsConnection) {
  TempDir dir;
  const auto certs = make_test_certificates(dir.path(), {"localhost"}, {"127.0.0.1"});
  LoopbackHttpServer server(
      [](const ReceivedRequest&, ServerConnection& c) {
        // 1048576 bytes are announced and 50000 sent, so the read of the body can end only by
        // cancellation or a closed connection.
        c.write("HTTP/1.1 200 R\r\nContent-Length: 1048576\r\n\r\n" + std::string(50'000, 'x'));
        c.wait_until_client_closes();
      },
      ServerTls{certs.server_cert_file, certs.server_key_file});
  const remote::HttpClient client = make_client(/*https_only=*/true, certs.ca_cert_file);
  asio::io_context io;
  asio::cancellation_signal signal;
  std::optional<Result<std::string>> outcome;

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<Result<std::string>> {
        auto response =
            co_await client.send(make_request(remote::HttpMethod::Get, server.url("/")));
        if (!response) co_return fail(response.error());
        // Waits for a first piece, so that the cancellation falls into the middle of the body and
        // not into the wait for the head.
        auto first = co_await response->read_some();
        if (!first) co_return fail(first.error());
        // Posted, not emitted on the spot: the context has a single thread, so the signal fires
        // only once this coroutine is suspended in the read below.
        asio::post(io, [&] { signal.emit(asio::cancellation_type::terminal); });
        // The limit, 1 << 20, equals the announced length, so it is not what ends the read.
        co_return co_await response->read_body_limited(1 << 20);
      },
      asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, Result<std::string> r) {
        outcome.emplace(std::move(r));
      }));
  // Returns once the coroutine has finished; a cancellation without effect would leave it waiting
  // here.
  io.run();

  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error().kind(), CoreError::Kind::Cancelled);
  // The client is still alive, so the close comes from the cancelled transfer. With most of its
  // body outstanding, the connection is of no use to another request.
  EXPECT_TRUE(server.wait_until([&] { return server.connections_closed_by_client() == 1; }));
}

TEST(HttpTransportTlsNames, CertificateForAnotherNameIsRefused) {
  TempDir dir;
  // The client below trusts the CA of this certificate, so the names, which do not include the
  // server's address, are the only reason to refuse it.
  const auto certs = make_test_certificates(dir.path(), {"elsewhere.test"}, {"10.9.8.7"});
  LoopbackHttpServer server(answer_tls_ok,
                            ServerTls{certs.server_cert_file, certs.server_key_file});

  auto got = fetch_now(make_client(/*https_only=*/true, certs.ca_cert_file),
                       make_request(remote::HttpMethod::Get, server.url("/t")));

  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), CoreError::Kind::Network);
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpTransportTlsNames, MissingCaFileFailsTheRequest) {
  TempDir dir;
  const auto certs = make_test_certificates(dir.path(), {"localhost"}, {"127.0.0.1"});
  LoopbackHttpServer server(answer_tls_ok,
                            ServerTls{certs.server_cert_file, certs.server_key_file});

  // A client is obtained even though its CA file does not exist; the error appears when the
  // request is made.
  auto got = fetch_now(make_client(/*https_only=*/true, dir / "absent.pem"),
                       make_request(remote::HttpMethod::Get, server.url("/t")));

  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), CoreError::Kind::Network);
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpTransportHttpsOnly, RefusesEveryOtherSchemeWithoutConnecting) {
  // This server speaks plain http, so a request that slipped through would be counted as a
  // connection and could even be answered.
  LoopbackHttpServer server(answer_tls_ok);
  const std::string authority = "127.0.0.1:" + std::to_string(server.port());
  const remote::HttpClient client = make_client(/*https_only=*/true);
  // Besides plain http in both cases of the scheme, the list has another protocol, a URL without a
  // scheme, for which libcurl would guess one, and an https URL that lacks a slash.
  for (const std::string& url :
       {"http://" + authority + "/", "HTTP://" + authority + "/", "ftp://" + authority + "/",
        authority + "/", "https:/" + authority + "/"}) {
    SCOPED_TRACE(url);

    auto got = fetch_now(client, make_request(remote::HttpMethod::Get, url));

    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), CoreError::Kind::Network);
  }
  EXPECT_EQ(server.accepted_connections(), 0);
}

TEST(HttpTransportHttpsOnly, ClientWithoutTheRequirementSpeaksPlainHttp) {
  LoopbackHttpServer server(answer_tls_ok);

  // The counterpart to the test above: the same kind of server, with only the flag changed, shows
  // that the flag causes the refusals.
  auto got = fetch_now(make_client(/*https_only=*/false),
                       make_request(remote::HttpMethod::Get, server.url("/")));

  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->body, "tls ok");
}

}  // namespace
}  // namespace zimbrel::core::test
