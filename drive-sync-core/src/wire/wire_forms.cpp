/*
 * Converts hashes, UUIDs and timestamps between their binary values and JSON strings. The three
 * read methods share one path: take a string from the reader, parse it, and either report the
 * parser's message through the reader or assign the result. The output is assigned only after a
 * successful parse, so a failed read leaves it as it was.
 */
#include "wire/wire_forms.hpp"

#include <fmt/format.h>

namespace zimbrel::core::wire {
namespace {

constexpr std::size_t kHashHexLength = 64;

// Upper-case digits give -1 too, so a hash has just one accepted spelling.
int lower_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string content_hash_hex(const ContentHash& h) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(kHashHexLength, '0');
  for (std::size_t i = 0; i < h.size(); ++i) {
    out[2 * i] = kHex[h[i] >> 4];
    out[2 * i + 1] = kHex[h[i] & 0x0F];
  }
  return out;
}

std::expected<ContentHash, std::string> parse_content_hash(std::string_view text) {
  // Must come first: with exactly 64 characters, i / 2 below stays within the 32 bytes.
  if (text.size() != kHashHexLength) {
    return std::unexpected(
        fmt::format("hash must be {} hex characters, got {}", kHashHexLength, text.size()));
  }
  ContentHash h{};
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int v = lower_hex_value(text[i]);
    if (v < 0) {
      return std::unexpected(
          fmt::format("hash contains a non-lowercase-hex character at position {}", i));
    }
    // Two digits share a byte, joined by OR, which needs the zeroed array. For "a3" the first
    // digit gives 0xA0 and the second makes it 0xA3.
    h[i / 2] |= static_cast<std::uint8_t>(i % 2 == 0 ? v << 4 : v);
  }
  return h;
}

bool Codec<Uuid>::read(ValueReader& r, Uuid& out) {
  const auto text = r.read_str("a formatted UUID string");
  if (!text) return false;
  auto id = Uuid::parse(*text);
  if (!id) return r.fail(fmt::format("UUID parsing failed: {}", id.error()));
  out = *id;
  return true;
}

void Codec<Uuid>::write(JsonWriter& w, const Uuid& v) { w.string(v.to_string()); }

bool Codec<ContentHash>::read(ValueReader& r, ContentHash& out) {
  const auto text = r.read_str("64 lowercase hex characters");
  if (!text) return false;
  auto h = parse_content_hash(*text);
  if (!h) return r.fail(std::move(h.error()));
  out = *h;
  return true;
}

void Codec<ContentHash>::write(JsonWriter& w, const ContentHash& v) {
  w.string(content_hash_hex(v));
}

bool TimestampCodec::read(ValueReader& r, Micros& out) {
  const auto text = r.read_str("an RFC 3339 timestamp");
  if (!text) return false;
  const auto t = parse_rfc3339_micros(*text);
  if (!t) return r.fail(std::string(timestamp_error_text(t.error())));
  out = *t;
  return true;
}

void TimestampCodec::write(JsonWriter& w, Micros v) { w.string(format_rfc3339_micros(v)); }

}  // namespace zimbrel::core::wire
