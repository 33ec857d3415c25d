// The server over TLS with a certificate of the test CA, for HTTP and the websocket.
#include "server_fixture.hpp"
#include "temp_dir.hpp"
#include "test_ca.hpp"
#include "ws_test_client.hpp"

namespace zimbrel::testing::drive_server {
namespace {

// Starts a server with a certificate from a freshly made test CA, then reaches it by HTTPS and by
// websocket with that CA as trust. The same request without the CA file has to fail, which shows
// that the first success came from real verification.
TEST(TlsTest, HttpsAndWebsocketWithTheTestCa) {
  TempDir dir;
  const TestCertificates certs = make_test_certificates(dir.path(), {"localhost"}, {"127.0.0.1"});
  Options options;
  options.tls = TlsOptions{"localhost", certs.server_cert_pem, certs.server_key_pem};
  DriveServer server(options);
  EXPECT_EQ(server.base_url(), "https://localhost:" + std::to_string(server.port()));
  const UserInfo user = server.add_user("ann@example.com", "secret");
  const DeviceInfo device = server.add_device(user.id);

  const TestClient client(server.base_url(), device.token, certs.ca_cert_file.string());
  const Reply spaces = client.get("/spaces");
  EXPECT_EQ(spaces.error, CURLE_OK);
  EXPECT_EQ(spaces.status, 200);
  // Same URL and token as above, so the missing CA file is the one difference that can cause the
  // error.
  const TestClient untrusting(server.base_url(), device.token);
  EXPECT_NE(untrusting.get("/spaces").error, CURLE_OK) << "the system store lacks the test CA";

  WsTestClient ws(server.port(), certs.ca_cert_file.string(), "localhost");
  EXPECT_TRUE(ws.connect_and_auth(device.token));
}

}  // namespace
}  // namespace zimbrel::testing::drive_server
