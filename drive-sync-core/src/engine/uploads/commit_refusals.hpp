#pragma once

// What the server's refusals of a commit or create carry in their details: the chunks it lacks
// (VALIDATION_ERROR), the node now at the item's place (CONFLICT) and the node holding the
// name (NAME_TAKEN).

#include <cstddef>
#include <optional>
#include <vector>

#include "values/core_error.hpp"
#include "values/uuid.hpp"
#include "wire/node_records.hpp"
#include "wire/wire_forms.hpp"

namespace zimbrel::core::engine {

// Hashes of one `missing` list that are kept; the rest are ignored.
inline constexpr std::size_t kMaxMissingHashes = 100000;

// The `missing` member of a Server error's details, read leniently: the elements that are 64
// lower-case hexadecimal digits, in order, at most kMaxMissingHashes; other elements are
// skipped. None when the error is not of the Server kind, the member is absent, not an array or
// empty, or no element counts.
std::optional<std::vector<wire::ContentHash>> usable_missing_list(const CoreError& error);

// The details of a CONFLICT: both members required.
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

// Protocol "conflict without details" for an error not of the Server kind; a missing, repeated
// or malformed member is Protocol with the JSON reader's text ("missing field `{}`").
Result<ConflictDetails> parse_conflict(const CoreError& error);

// The `existing_node` of a NAME_TAKEN's details (other members ignored). Protocol "name
// conflict without details" for an error not of the Server kind; otherwise as parse_conflict.
Result<wire::Node> parse_name_taken(const CoreError& error);

}  // namespace zimbrel::core::engine
