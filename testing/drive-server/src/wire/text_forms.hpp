// Text forms of the server's values: timestamps, UUIDs, content hashes, query strings. Written
// here independently of the client, and strict about what the client must send.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace zimbrel::testing::drive_server {

// "YYYY-MM-DDTHH:MM:SS.ffffffZ", always 27 characters.
std::string format_timestamp(std::int64_t micros);
// Only the form above: the client always writes it so.
std::optional<std::int64_t> parse_timestamp(std::string_view text);

// Random version-4 UUIDs as hyphenated lower-case text.
class IdSource {
 public:
  IdSource();
  std::string uuid();
  std::string hex(std::size_t bytes);  // random lower-case hex
  std::uint64_t below(std::uint64_t n);

 private:
  std::mt19937_64 rng_;
};

bool is_uuid_text(std::string_view text);  // hyphenated lower-case only
bool is_hash_text(std::string_view text);  // 64 lower-case hex digits

std::string blake3_hex(std::string_view data);

// Unsigned decimal without sign; leading zeros refused except "0".
std::optional<std::uint64_t> parse_u64(std::string_view text);

// A query string split into its parameters, each value percent-decoded. Refused (none): a
// parameter given twice, a value byte other than unreserved characters and %XX, a bad escape.
std::optional<std::map<std::string, std::string>> parse_query(std::string_view query);

// Splits a request target at its first "?".
struct SplitTarget {
  std::string_view path;
  std::string_view query;
};
SplitTarget split_target(std::string_view target);

bool iequals(std::string_view a, std::string_view b);  // ASCII case-insensitive
bool valid_utf8(std::string_view text);

}  // namespace zimbrel::testing::drive_server
