// A failed answer: its status, Retry-After header and error body, and the records read from the
// details it keeps.
//   input: status (2 bytes), header length (1 byte), header, body
#include "remote/api_error.hpp"

#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_target.hpp"
#include "json_round_trip.hpp"
#include "remote/error_details.hpp"
#include "wire/json_document.hpp"
#include "wire/json_read.hpp"

namespace {

namespace remote = zimbrel::core::remote;

// No C0 control, DEL or C1 control (U+0080 to U+009F, C2 80 to C2 9F in UTF-8) is left.
bool free_of_controls(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return false;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      return false;
    }
  }
  return true;
}

}  // namespace

ZIMBREL_FUZZ_TARGET(api_error) {
  zimbrel::fuzz::InputReader in(input);
  const std::uint16_t status = in.u16();
  const std::string header(in.text(in.u8()));
  const std::string_view body = in.rest_text();

  const auto seconds = remote::parse_retry_after(header);
  if (seconds) FUZZ_CHECK(remote::parse_retry_after(std::to_string(*seconds)) == seconds);
  FUZZ_CHECK(free_of_controls(remote::replace_control_characters(header)));

  const auto error = [&] {
    zimbrel::fuzz::AllocationWatch watch;
    auto e = remote::server_error_from_parts(status, &header, body);
    FUZZ_CHECK(watch.largest() <= zimbrel::fuzz::json_allocation_cap(body.size()));
    return e;
  }();
  FUZZ_CHECK(error.status == status);
  FUZZ_CHECK(error.retry_after == seconds);
  FUZZ_CHECK(error.details.is_object());
  FUZZ_CHECK(free_of_controls(error.message));
  FUZZ_CHECK(free_of_controls(zimbrel::core::CoreError::server(error).text()));
  if (!error.details_json.empty()) {
    // The text kept is the object the DOM was read from.
    auto doc = zimbrel::core::wire::JsonDocument::parse(error.details_json);
    FUZZ_CHECK(doc.has_value());
    zimbrel::core::wire::ValueReader r(*doc);
    nlohmann::json again;
    FUZZ_CHECK(r.read_any(again) && again == error.details);
  }

  if (auto conflict = remote::read_conflict_details(error)) {
    zimbrel::fuzz::read_and_round_trip<remote::ConflictDetails>(
        zimbrel::core::wire::write_json(*conflict));
  }
  if (auto taken = remote::read_name_taken_details(error)) {
    zimbrel::fuzz::read_and_round_trip<remote::NameTakenDetails>(
        zimbrel::core::wire::write_json(*taken));
  }
  if (auto missing = remote::usable_missing_hashes(error)) {
    FUZZ_CHECK(!missing->empty() && missing->size() <= remote::kMaxMissingHashes);
  }
}
