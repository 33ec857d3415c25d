/*
 * Plain functions over the codec templates: each hands the reader or parsed value to the codec or
 * read function for its output type and returns the result unchanged, so no record rule lives
 * here.
 */
#include "wire/node_records.hpp"

#include <nlohmann/json.hpp>

namespace zimbrel::core::wire {

bool deserialize_node(ValueReader& r, Node& out) { return Codec<Node>::read(r, out); }

Result<Node> node_from_json_value(const nlohmann::json& value) {
  return read_json_value<Node>(value);
}

bool deserialize_version(ValueReader& r, Version& out) { return Codec<Version>::read(r, out); }

bool deserialize_version(ValueReader& r, std::optional<Version>& out) {
  return Codec<std::optional<Version>>::read(r, out);
}

bool deserialize_hash_list(ValueReader& r, std::vector<ContentHash>& out) {
  return Codec<std::vector<ContentHash>>::read(r, out);
}

}  // namespace zimbrel::core::wire
