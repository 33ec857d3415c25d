/*
 * Writes members into the caller's JsonWriter: optionals go unchanged to write_member, while the
 * timestamp and the manifest drive the writer step by step.
 */
#include "wire/json_members.hpp"

#include "wire/json_codec.hpp"

namespace zimbrel::core::wire {

void write_json_opt_str_field(JsonWriter& w, std::string_view key,
                              const std::optional<std::string>& value) {
  write_member(w, key, value);
}

void write_json_opt_uuid_field(JsonWriter& w, std::string_view key,
                               const std::optional<Uuid>& value) {
  write_member(w, key, value);
}

// Writes the key itself and leaves the value's form to TimestampCodec; the value must follow its
// key directly.
void write_json_timestamp_field(JsonWriter& w, Micros modified_at) {
  w.key("modified_at");
  TimestampCodec::write(w, modified_at);
}

void write_json_hash_field(JsonWriter& w, const std::optional<ContentHash>& hash) {
  write_member(w, "content_hash", hash);
}

void write_json_hex_hash(JsonWriter& w, std::string_view key, const ContentHash& hash) {
  write_member(w, key, hash);
}

// Goes through the span in order without sorting or checking, so sizes and offsets go out as
// given.
void write_json_manifest_field(JsonWriter& w, std::span<const ChunkManifestEntry> entries) {
  w.begin_array();
  for (const auto& entry : entries) {
    w.begin_object();
    write_json_hex_hash(w, "hash", entry.hash);
    w.key("size").u64(entry.size);
    w.key("offset").u64(entry.offset);
    w.end_object();
  }
  w.end_array();
}

}  // namespace zimbrel::core::wire
