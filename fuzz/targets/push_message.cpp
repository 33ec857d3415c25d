// A text message of the push channel.
#include "fuzz_target.hpp"
#include "json_round_trip.hpp"
#include "remote/push_event.hpp"

ZIMBREL_FUZZ_TARGET(push_message) {
  const std::string_view text = zimbrel::fuzz::as_text(input);
  zimbrel::fuzz::AllocationWatch watch;
  const auto message = zimbrel::core::remote::parse_server_message(text);
  FUZZ_CHECK(watch.largest() <= zimbrel::fuzz::json_allocation_cap(text.size()));
  // Nothing is read from a text that is not one JSON object.
  if (message) FUZZ_CHECK(text.find('{') != std::string_view::npos);
}
