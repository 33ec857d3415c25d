// Server-URL normalisation: a URL accepted normalises to a form that normalises to itself.
#include "remote/server_url.hpp"

#include "fuzz_target.hpp"

ZIMBREL_FUZZ_TARGET(server_url) {
  namespace remote = zimbrel::core::remote;
  const std::string_view text = zimbrel::fuzz::as_text(input);
  (void)remote::is_loopback_host(text);
  const auto url = remote::normalize_server_url(text);
  if (!url) {
    FUZZ_CHECK(url.error().kind() == zimbrel::core::CoreError::Kind::InvalidInput);
    return;
  }
  FUZZ_CHECK(url->tls || remote::is_loopback_host(url->host));
  const auto again = remote::normalize_server_url(url->url);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *url);
}
