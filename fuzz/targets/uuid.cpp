// UUID text: a UUID read writes as the hyphenated form, which reads back to it.
#include "values/uuid.hpp"

#include "fuzz_target.hpp"

ZIMBREL_FUZZ_TARGET(uuid) {
  using zimbrel::core::Uuid;
  const auto parsed = Uuid::parse(zimbrel::fuzz::as_text(input));
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().empty());
    return;
  }
  const std::string text = parsed->to_string();
  FUZZ_CHECK(text.size() == 36);
  FUZZ_CHECK(Uuid::parse(text) == *parsed);
}
