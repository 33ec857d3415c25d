// The space listing.
#include "remote/spaces.hpp"

#include <algorithm>
#include <vector>

#include "fuzz_target.hpp"
#include "json_round_trip.hpp"

ZIMBREL_FUZZ_TARGET(spaces) {
  namespace remote = zimbrel::core::remote;
  using zimbrel::fuzz::read_and_round_trip;
  const std::string_view text = zimbrel::fuzz::as_text(input);
  // A kind the client does not know has no wire form to write back.
  const auto known = [](const remote::Space& s) {
    return s.kind != zimbrel::core::wire::SpaceKind::Other;
  };
  read_and_round_trip<std::vector<remote::Space>>(
      text, [&](const std::vector<remote::Space>& list) {
        return std::all_of(list.begin(), list.end(), known);
      });
  read_and_round_trip<remote::Space>(text, known);
}
