// RFC 3339 timestamps: a text read is within range and writes as text that reads back to it;
// any instant writes as text that reads back to it clamped.
//   input: an instant (8 bytes, microseconds), then the text
#include "values/timestamp.hpp"

#include <cstdint>

#include "fuzz_target.hpp"

ZIMBREL_FUZZ_TARGET(timestamp) {
  using namespace zimbrel::core;
  zimbrel::fuzz::InputReader in(input);
  const auto instant = static_cast<Micros>(in.u64());
  const std::string written = format_rfc3339_micros(instant);
  FUZZ_CHECK(written.size() == 27);
  FUZZ_CHECK(parse_rfc3339_micros(written) == clamp_micros(instant));

  const auto parsed = parse_rfc3339_micros(in.rest_text());
  if (!parsed) return;
  FUZZ_CHECK(*parsed >= MIN_MICROS && *parsed <= MAX_MICROS);
  FUZZ_CHECK(parse_rfc3339_micros(format_rfc3339_micros(*parsed)) == *parsed);
}
