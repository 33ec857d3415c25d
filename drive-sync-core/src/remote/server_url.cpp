/*
 * Turns typed server text into one canonical address or a refusal. normalize_server_url peels the
 * text from the outside in: white space, scheme, trailing slashes, then host and port, with
 * bracketed IPv6 hosts split apart from all others. Each step works on views into the caller's
 * text, and strings are built only after the last check passes. The loopback test comes after the
 * host has been checked, so a malformed host is reported as such even over plain http.
 */
#include "remote/server_url.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "remote/http_headers.hpp"
#include "values/unicode_text.hpp"

namespace zimbrel::core::remote {
namespace {

constexpr std::string_view kMustUseHttps = "server URL must use https";
constexpr std::string_view kHostWithPort = "server URL must be a host name with an optional port";
constexpr std::string_view kBadHostOrPort = "invalid host or port in server URL";
constexpr std::string_view kPlainHttp =
    "plain http is only allowed for loopback addresses; use https";

// The remainder after the scheme may be at most this long.
constexpr std::size_t kMaxRemainder = 259;

CoreError invalid(std::string_view message) {
  return CoreError::invalid_input(std::string(message));
}

bool starts_with_ignoring_case(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         equals_ignoring_ascii_case(s.substr(0, prefix.size()), prefix);
}

// An optional "+", then one or more decimal digits (leading zeros allowed), at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  // The loop stops as soon as the value passes 65535, so the largest product before that test is
  // about 655,359 and a long digit string cannot wrap. "+00443" gives 443; "65536" is refused at
  // its last digit; "+" alone is refused as empty.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Written as ASCII ranges so that the locale plays no part. A byte outside ASCII is refused, so an
// international name has to arrive in its ASCII form.
bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// inet_pton wants a NUL-terminated text.
template <int Family, std::size_t N>
std::optional<std::array<std::uint8_t, N>> parse_address(std::string_view text) {
  // At most 63 characters are copied, which leaves room for the terminator.
  if (text.size() >= 64) return std::nullopt;
  char buffer[64];
  // Not memcpy: an empty view may have no data pointer at all.
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = '\0';
  std::array<std::uint8_t, N> out{};
  if (inet_pton(Family, buffer, out.data()) != 1) return std::nullopt;
  return out;
}

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
  return parse_address<AF_INET, 4>(text);
}
std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text) {
  return parse_address<AF_INET6, 16>(text);
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  if (!host.empty() && host.front() == '[') host.remove_prefix(1);
  if (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (auto v4 = parse_ipv4(host)) return (*v4)[0] == 127;
  if (auto v6 = parse_ipv6(host)) {
    static constexpr std::array<std::uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                            0, 0, 0, 0, 0, 0, 0, 1};
    return *v6 == kLoopback;
  }
  return false;
}

Result<ServerUrl> normalize_server_url(std::string_view text) {
  std::string_view rest = trim_white_space(text);

  bool tls = true;
  if (starts_with_ignoring_case(rest, "https://")) {
    rest.remove_prefix(8);
  } else if (starts_with_ignoring_case(rest, "http://")) {
    rest.remove_prefix(7);
    tls = false;
  } else if (rest.find("://") != std::string_view::npos) {
    return fail(invalid(kMustUseHttps));
  }

  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty() || rest.find_first_of("/?#@ ") != std::string_view::npos ||
      rest.size() > kMaxRemainder) {
    return fail(invalid(kHostWithPort));
  }

  const std::uint16_t default_port = tls ? 443 : 80;
  std::string_view host;
  std::uint16_t port = default_port;
  const std::size_t close = rest.find(']');
  if (rest.front() == '[' && close != std::string_view::npos) {
    // For "[::1]:8080", close is 4: "::1" is parsed, "[::1]" becomes the host and ":8080" is left
    // for the port. "[]" fails because an empty text is no address.
    if (!parse_ipv6(rest.substr(1, close - 1))) return fail(invalid(kBadHostOrPort));
    host = rest.substr(0, close + 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(invalid(kBadHostOrPort));
      auto parsed = parse_port(after.substr(1));
      if (!parsed) return fail(invalid(kBadHostOrPort));
      port = *parsed;  // 0 included, as the bracketed form always allowed it
    }
  } else {
    // Splitting at the first colon refuses an IPv6 address without brackets: "::1" leaves ":1" as
    // the port text, which is not a number.
    const std::size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    if (colon != std::string_view::npos) {
      auto parsed = parse_port(rest.substr(colon + 1));
      if (!parsed || *parsed == 0) return fail(invalid(kBadHostOrPort));
      port = *parsed;
    }
    if (host.empty()) return fail(invalid(kBadHostOrPort));
    for (char c : host) {
      if (!is_host_char(c)) return fail(invalid(kBadHostOrPort));
    }
  }

  if (!tls && !is_loopback_host(host)) return fail(invalid(kPlainHttp));

  ServerUrl out;
  const std::string_view scheme = tls ? "https" : "http";
  out.url = port == default_port ? fmt::format("{}://{}", scheme, host)
                                 : fmt::format("{}://{}:{}", scheme, host, port);
  out.host = std::string(host);
  out.port = port;
  out.tls = tls;
  return out;
}

}  // namespace zimbrel::core::remote
