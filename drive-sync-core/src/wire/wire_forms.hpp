#pragma once

// JSON forms of the values that recur in the server's records: UUIDs, timestamps, content
// hashes, the node kind and the chunk manifest entry.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "values/timestamp.hpp"
#include "values/uuid.hpp"
#include "wire/json_codec.hpp"

namespace zimbrel::core::wire {

// A BLAKE3 hash.
using ContentHash = std::array<std::uint8_t, 32>;

// 64 lower-case hex digits, high half of each byte first.
std::string content_hash_hex(const ContentHash& h);

// Exactly 64 characters of 0-9 and a-f. Errors: "hash must be 64 hex characters, got {len}"
// and "hash contains a non-lowercase-hex character at position {i}" (0-based byte position).
std::expected<ContentHash, std::string> parse_content_hash(std::string_view text);

enum class NodeKind : std::uint8_t { Folder = 0, File = 1 };

// One chunk of a file version.
struct ChunkManifestEntry {
  ContentHash hash{};
  std::uint32_t size = 0;
  std::uint64_t offset = 0;

  static constexpr std::string_view kJsonName = "ChunkManifestEntry";
  template <class F, class Self>
  static void json_fields(F& f, Self& self) {
    f("hash", self.hash);
    f("size", self.size);
    f("offset", self.offset);
  }

  friend bool operator==(const ChunkManifestEntry&, const ChunkManifestEntry&) = default;
};

// Hyphenated lower-case text; read in any form Uuid::parse accepts.
template <>
struct Codec<Uuid> {
  static bool read(ValueReader& r, Uuid& out);
  static void write(JsonWriter& w, const Uuid& v);
};

template <>
struct Codec<ContentHash> {
  static bool read(ValueReader& r, ContentHash& out);
  static void write(JsonWriter& w, const ContentHash& v);
};

inline constexpr EnumTable<NodeKind, 2> kNodeKindNames{
    "enum NodeKind", {{{"folder", NodeKind::Folder}, {"file", NodeKind::File}}}};
template <>
struct Codec<NodeKind> : StrictEnumCodec<kNodeKindNames> {};

// Micros as RFC 3339 text: written with six fraction digits and "Z", read with any offset.
// Errors: "timestamp is not valid RFC 3339", "timestamp field out of range".
struct TimestampCodec {
  static bool read(ValueReader& r, Micros& out);
  static void write(JsonWriter& w, Micros v);
};

// Binds a Micros or std::optional<Micros> field (const or not) to TimestampCodec:
//   f("created_at", as_timestamp(self.created_at));
template <class T>
auto as_timestamp(T& field) {
  using Plain = std::remove_const_t<T>;
  if constexpr (std::is_same_v<Plain, std::optional<Micros>>) {
    return With<OptionalCodec<TimestampCodec>, T>{field};
  } else {
    static_assert(std::is_same_v<Plain, Micros>, "as_timestamp takes Micros fields");
    return With<TimestampCodec, T>{field};
  }
}

}  // namespace zimbrel::core::wire
