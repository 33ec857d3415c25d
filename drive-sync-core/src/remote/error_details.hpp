// The members of an error's `details` that callers act on, each read as a record from the
// details' text as the server sent it: a member the record reads may come only once ("duplicate
// field `{}`", also inside the node it reads), any other member is ignored, repeated or not.
#pragma once

#include <optional>
#include <vector>

#include "values/core_error.hpp"
#include "values/uuid.hpp"
#include "wire/node_records.hpp"
#include "wire/wire_forms.hpp"

namespace zimbrel::core::remote {

// CONFLICT of a commit: the node as the server now holds it.
struct ConflictDetails {
  wire::Node current_node;
  Uuid current_version_id;  // required, not used further

  static constexpr std::string_view kJsonName = "ConflictDetails";
  template <class F, class Self>
  static void json_fields(F& f, Self& self) {
    f("current_node", self.current_node);
    f("current_version_id", self.current_version_id);
  }
};

// NAME_TAKEN of a create: the node that already has the name.
struct NameTakenDetails {
  wire::Node existing_node;

  static constexpr std::string_view kJsonName = "NameTakenDetails";
  template <class F, class Self>
  static void json_fields(F& f, Self& self) {
    f("existing_node", self.existing_node);
  }
};

// Failures are Protocol errors carrying the JSON reader's message.
Result<ConflictDetails> read_conflict_details(const ServerError& error);
Result<NameTakenDetails> read_name_taken_details(const ServerError& error);

inline constexpr std::size_t kMaxMissingHashes = 100000;

// The chunks a VALIDATION_ERROR of a commit names in `missing`: the array's elements that are
// 64 lower-case hex digits, in order, at most kMaxMissingHashes (others skipped). None when
// the list is not usable: `missing` absent, given twice, not an array, or without one hash.
std::optional<std::vector<wire::ContentHash>> usable_missing_hashes(const ServerError& error);

}  // namespace zimbrel::core::remote
