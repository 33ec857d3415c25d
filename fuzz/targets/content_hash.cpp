// Content-hash text: only 64 lower-case hex digits read, and they write back unchanged.
#include "fuzz_target.hpp"
#include "wire/wire_forms.hpp"

ZIMBREL_FUZZ_TARGET(content_hash) {
  using namespace zimbrel::core;
  const std::string_view text = zimbrel::fuzz::as_text(input);
  const auto hash = wire::parse_content_hash(text);
  if (!hash) {
    FUZZ_CHECK(!hash.error().empty());
    return;
  }
  FUZZ_CHECK(wire::content_hash_hex(*hash) == text);
}
