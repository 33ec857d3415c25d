#include "wire/node_records.hpp"

#include <nlohmann/json.hpp>

namespace zimbrel::core::remote {

bool deserialize_node(wire::ValueReader& r, Node& out) { return wire::Codec<Node>::read(r, out); }

Result<Node> node_from_json_value(const nlohmann::json& value) {
  return wire::read_json_value<Node>(value);
}

bool deserialize_version(wire::ValueReader& r, Version& out) {
  return wire::Codec<Version>::read(r, out);
}

bool deserialize_version(wire::ValueReader& r, std::optional<Version>& out) {
  return wire::Codec<std::optional<Version>>::read(r, out);
}

bool deserialize_hash_list(wire::ValueReader& r, std::vector<ContentHash>& out) {
  return wire::Codec<std::vector<ContentHash>>::read(r, out);
}

}  // namespace zimbrel::core::remote
