/*
 * Feeds server addresses to normalize_server_url and bare hosts to is_loopback_host, and compares
 * each outcome with a table row. In the large table, ok() builds a row with the expected URL,
 * host, port and TLS flag, and bad() builds one with the expected message. The loop tells the two
 * apart by whether that message is empty. Accepted results go through the function a second time
 * and must come back equal. Rows share no state, so their order affects nothing but which failure
 * is reported first.
 */
#include "remote/server_url.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace zimbrel::core::remote {
namespace {

constexpr const char* kMustUseHttps = "server URL must use https";
constexpr const char* kHostWithPort = "server URL must be a host name with an optional port";
constexpr const char* kBadHostOrPort = "invalid host or port in server URL";
constexpr const char* kPlainHttp = "plain http is only allowed for loopback addresses; use https";

struct UrlCase {
  std::string input;
  // Expected on success:
  std::string url;
  std::string host;
  std::uint16_t port = 0;
  bool tls = true;
  // Expected failure message (success when empty).
  const char* error = "";
};

UrlCase ok(std::string input, std::string url, std::string host, std::uint16_t port, bool tls) {
  return {std::move(input), std::move(url), std::move(host), port, tls, ""};
}
// The true for tls merely fills the field; the loop compares url, host, port and tls for accepted
// rows alone.
UrlCase bad(std::string input, const char* error) {
  return {std::move(input), {}, {}, 0, true, error};
}

TEST(ServerUrl, NormalisesOrRefusesEveryForm) {
  const std::string h = "Drive-1.Example.org";
  const std::string h259 = fmt::format("{}.com", std::string(255, 'a'));  // 259 bytes
  const UrlCase cases[] = {
      ok(h, "https://" + h, h, 443, true),
      ok("HTTPS://" + h + ":443/", "https://" + h, h, 443, true),
      ok("https://" + h + ":8443//", "https://" + h + ":8443", h, 8443, true),
      ok("hTtPs://" + h, "https://" + h, h, 443, true),
      ok(h + ":+443", "https://" + h, h, 443, true),
      ok(h + ":00080", "https://" + h + ":80", h, 80, true),
      ok(h + "_x", "https://" + h + "_x", h + "_x", 443, true),
      // Unicode white space around the text: ideographic space, no-break space, tab, newline.
      ok("\xE3\x80\x80\xC2\xA0\t " + h + "\n", "https://" + h, h, 443, true),
      ok("http://localhost:8080", "http://localhost:8080", "localhost", 8080, false),
      ok("http://127.0.0.1", "http://127.0.0.1", "127.0.0.1", 80, false),
      ok("http://127.200.3.4:9", "http://127.200.3.4:9", "127.200.3.4", 9, false),
      ok("http://[::1]:8080", "http://[::1]:8080", "[::1]", 8080, false),
      ok("http://[0:0:0:0:0:0:0:1]", "http://[0:0:0:0:0:0:0:1]", "[0:0:0:0:0:0:0:1]", 80, false),
      ok("http://localhost:443", "http://localhost:443", "localhost", 443, false),
      ok("[::1]:0", "https://[::1]:0", "[::1]", 0, true),
      ok("[2001:DB8::7]", "https://[2001:DB8::7]", "[2001:DB8::7]", 443, true),
      ok("https://127.evil.example", "https://127.evil.example", "127.evil.example", 443, true),
      ok(h259, fmt::format("https://{}", h259), h259, 443, true),
      ok(fmt::format("https://{}///", h259), fmt::format("https://{}", h259), h259, 443, true),

      bad("ftp://" + h, kMustUseHttps),
      bad("wss://" + h, kMustUseHttps),
      bad(h + "/x://y", kMustUseHttps),
      bad("https://" + h + "/path", kHostWithPort),
      bad("https://user@" + h, kHostWithPort),
      bad(h + "?q", kHostWithPort),
      bad(h + "#f", kHostWithPort),
      bad("a b", kHostWithPort),
      bad("", kHostWithPort),
      bad(" \t\xE3\x80\x80 ", kHostWithPort),
      bad("https://", kHostWithPort),
      bad("https:///", kHostWithPort),
      bad(fmt::format("{}x", h259), kHostWithPort),
      bad(h + ":", kBadHostOrPort),
      bad(":443", kBadHostOrPort),
      bad(h + ":0", kBadHostOrPort),
      bad(h + ":65536", kBadHostOrPort),
      bad(h + ":99999999999999999999", kBadHostOrPort),
      bad(h + ":1:2", kBadHostOrPort),
      bad(h + ":+", kBadHostOrPort),
      bad(h + ":-1", kBadHostOrPort),
      bad(h + ":++1", kBadHostOrPort),
      bad("bad!host", kBadHostOrPort),
      bad("caf\xC3\xA9.example", kBadHostOrPort),
      bad("[::1]x", kBadHostOrPort),
      bad("[::1]:", kBadHostOrPort),
      bad("[::1]:65536", kBadHostOrPort),
      bad("[fe80::1%eth0]", kBadHostOrPort),
      bad("[127.0.0.1]", kBadHostOrPort),
      bad("[::1", kBadHostOrPort),
      bad("]::1[", kBadHostOrPort),
      bad("http://" + h, kPlainHttp),
      bad("http://LOCALHOST", kPlainHttp),
      bad("http://[::ffff:127.0.0.1]", kPlainHttp),
      bad("http://127.evil.example", kPlainHttp),
      bad("http://127.0.0.1.example", kPlainHttp),
      bad("http://128.0.0.1", kPlainHttp),
      bad("http://[::2]", kPlainHttp),
      bad("http://localhost.", kPlainHttp),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input: \"" + c.input + "\"");
    auto got = normalize_server_url(c.input);
    if (*c.error == '\0') {
      // ASSERT leaves the whole test function, which protects the uses of got-> below but also
      // means that rows after a failing one go unchecked.
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->url, c.url);
      EXPECT_EQ(got->host, c.host);
      EXPECT_EQ(got->port, c.port);
      EXPECT_EQ(got->tls, c.tls);
      // The normalised form is a fixed point.
      auto again = normalize_server_url(got->url);
      ASSERT_TRUE(again) << again.error().text();
      EXPECT_EQ(*again, *got);
    } else {
      ASSERT_FALSE(got) << got->url;
      EXPECT_EQ(got.error().kind(), CoreError::Kind::InvalidInput);
      EXPECT_EQ(got.error().detail(), c.error);
    }
  }
}

TEST(ServerUrl, LoopbackIsParsedAsAnAddressNotMatchedAsText) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},   {"127.0.0.1", true},  {"127.255.255.254", true},     {"[::1]", true},
      {"::1", true},         {"LOCALHOST", false}, {"127.evil.example", false},   {"127.1", false},
      {"127.0.0.1.", false}, {"126.0.0.1", false}, {"[::ffff:127.0.0.1]", false}, {"[::]", false},
      {"", false},
  };
  for (const auto& [host, loopback] : cases) {
    SCOPED_TRACE(host);
    EXPECT_EQ(is_loopback_host(host), loopback);
  }
}

// An empty view need not point anywhere: reading one must not pass its pointer on.
TEST(ServerUrl, EmptyViewWithoutDataIsRefused) {
  // A default-constructed view has a null data() and size zero, unlike the "" rows above, whose
  // pointer is valid. Both must end in the same refusal.
  const std::string_view none;
  EXPECT_FALSE(is_loopback_host(none));
  auto got = normalize_server_url(none);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().detail(), kHostWithPort);
}

}  // namespace
}  // namespace zimbrel::core::remote
