// The strict JSON reader: any document it accepts reads as one value, skips as one value, writes
// back as JSON that reads to the same value, and each container's source text is a document of
// its own.
#include "wire/json_document.hpp"

#include <nlohmann/json.hpp>

#include "fuzz_target.hpp"
#include "json_round_trip.hpp"
#include "wire/json_read.hpp"
#include "wire/json_write.hpp"

namespace {

using zimbrel::core::CoreError;
using zimbrel::core::wire::JsonDocument;
using zimbrel::core::wire::JsonWriter;
using zimbrel::core::wire::TokenKind;
using zimbrel::core::wire::ValueReader;

nlohmann::json read_whole(const JsonDocument& doc) {
  ValueReader r(doc);
  nlohmann::json value;
  FUZZ_CHECK(r.read_any(value));
  FUZZ_CHECK(r.at_document_end());
  return value;
}

}  // namespace

ZIMBREL_FUZZ_TARGET(json_document) {
  const std::string_view text = zimbrel::fuzz::as_text(input);
  auto doc = [&] {
    zimbrel::fuzz::AllocationWatch watch;
    auto parsed = JsonDocument::parse(text);
    FUZZ_CHECK(watch.largest() <= zimbrel::fuzz::json_allocation_cap(text.size()));
    return parsed;
  }();
  if (!doc) {
    FUZZ_CHECK(doc.error().kind() == CoreError::Kind::Protocol);
    FUZZ_CHECK(!doc.error().detail().empty());
    return;
  }
  const auto tokens = doc->tokens();
  FUZZ_CHECK(!tokens.empty());

  ValueReader skipper(*doc);
  FUZZ_CHECK(skipper.skip());
  FUZZ_CHECK(skipper.at_document_end());

  const nlohmann::json value = read_whole(*doc);
  const std::string written = zimbrel::core::wire::dump_compact(value);
  auto again = JsonDocument::parse(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(read_whole(*again) == value);

  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const auto& t = tokens[i];
    if (t.kind == TokenKind::BeginObject || t.kind == TokenKind::BeginArray) {
      auto inner = JsonDocument::parse(doc->container_source(i));
      FUZZ_CHECK(inner.has_value());
      FUZZ_CHECK(inner->tokens().size() == t.data - i + 1);
    } else if (t.kind == TokenKind::String || t.kind == TokenKind::Key) {
      // The writer's escapes read back to the same text.
      JsonWriter w;
      w.string(doc->text(t));
      auto one = JsonDocument::parse(w.text());
      FUZZ_CHECK(one.has_value());
      FUZZ_CHECK(one->text(one->tokens()[0]) == doc->text(t));
    }
  }
}
