#pragma once

// Writers of the members of request bodies (node creation, moves, commits). Each appends one
// member, or one value where it says so, to an object being written by `w`: compact JSON,
// members in the order the caller writes them.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "values/timestamp.hpp"
#include "values/uuid.hpp"
#include "wire/json_write.hpp"
#include "wire/wire_forms.hpp"

namespace zimbrel::core::wire {

// `key`: the text as a JSON string, or null.
void write_json_opt_str_field(JsonWriter& w, std::string_view key,
                              const std::optional<std::string>& value);
// `key`: the hyphenated lower-case UUID text, or null.
void write_json_opt_uuid_field(JsonWriter& w, std::string_view key,
                               const std::optional<Uuid>& value);
// "modified_at": RFC 3339 with six fraction digits and "Z" (27 characters).
void write_json_timestamp_field(JsonWriter& w, Micros modified_at);
// "content_hash": 64 lower-case hex digits, or null.
void write_json_hash_field(JsonWriter& w, const std::optional<ContentHash>& hash);
// `key`: 64 lower-case hex digits of a hash that is always there.
void write_json_hex_hash(JsonWriter& w, std::string_view key, const ContentHash& hash);
// The value of a "manifest" member (the caller writes the key): an array of
// {"hash":..,"size":..,"offset":..} in list order; [] when empty.
void write_json_manifest_field(JsonWriter& w, std::span<const ChunkManifestEntry> entries);

}  // namespace zimbrel::core::wire
