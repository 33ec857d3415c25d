#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "values/core_error.hpp"

namespace zimbrel::core::remote {

// A checked, normalised server address.
struct ServerUrl {
  // "{scheme}://{host}", plus ":{port}" unless the port is the scheme's default. This is the
  // form stored as a connection's server_url.
  std::string url;
  // As the user wrote it: letters keep their case, an IPv6 address keeps its brackets.
  std::string host;
  // The explicit port, or 443 (https) / 80 (http).
  std::uint16_t port = 443;
  bool tls = true;

  friend bool operator==(const ServerUrl&, const ServerUrl&) = default;
};

// Checks and normalises a server URL typed by the user or read back from a connection. A bare
// host means https; plain http is allowed only for loopback hosts. Failures are InvalidInput:
//   "server URL must use https"
//   "server URL must be a host name with an optional port"
//   "invalid host or port in server URL"
//   "plain http is only allowed for loopback addresses; use https"
// Pure: no name resolution, no network.
Result<ServerUrl> normalize_server_url(std::string_view text);

// "localhost" byte for byte, an IPv4 address whose first octet is 127, or the IPv6 address
// ::1; the address forms with or without surrounding brackets. Host names are not resolved.
bool is_loopback_host(std::string_view host);

}  // namespace zimbrel::core::remote
