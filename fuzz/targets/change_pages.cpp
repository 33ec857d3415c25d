// The change-log pages and tree snapshot pages of a space.
#include <algorithm>

#include "fuzz_target.hpp"
#include "json_round_trip.hpp"
#include "remote/changes.hpp"

ZIMBREL_FUZZ_TARGET(change_pages) {
  namespace remote = zimbrel::core::remote;
  using zimbrel::fuzz::read_and_round_trip;
  const std::string_view text = zimbrel::fuzz::as_text(input);
  // An operation the client does not know has no wire form to write back.
  const auto known = [](const remote::Change& c) { return c.op != remote::ChangeOp::Unknown; };
  read_and_round_trip<remote::Change>(text, known);
  read_and_round_trip<remote::ChangesResponse>(text, [&](const remote::ChangesResponse& page) {
    return std::all_of(page.changes.begin(), page.changes.end(), known);
  });
  read_and_round_trip<remote::TreeResponse>(text);
}
