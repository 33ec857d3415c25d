// The item snapshot an eviction lease keeps in the state database and reads back.
#include "store/item_json.hpp"

#include "fuzz_target.hpp"
#include "json_round_trip.hpp"

ZIMBREL_FUZZ_TARGET(item_json) {
  namespace store = zimbrel::core::store;
  const std::string_view text = zimbrel::fuzz::as_text(input);
  auto item = [&] {
    zimbrel::fuzz::AllocationWatch watch;
    auto read = store::read_item_json(text);
    FUZZ_CHECK(watch.largest() <= zimbrel::fuzz::json_allocation_cap(text.size()));
    return read;
  }();
  if (!item) {
    FUZZ_CHECK(item.error().kind() == zimbrel::core::CoreError::Kind::Protocol);
    return;
  }
  auto once = store::write_item_json(*item);
  FUZZ_CHECK(once.has_value());  // the reader took the path as UTF-8 text
  auto back = store::read_item_json(*once);
  FUZZ_CHECK(back.has_value());
  auto twice = store::write_item_json(*back);
  FUZZ_CHECK(twice.has_value() && *twice == *once);
}
