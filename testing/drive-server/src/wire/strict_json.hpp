// Strict reading of request bodies: one JSON value, no member twice in any object, and a
// reader that refuses missing, mistyped and unknown members. The client writes its bodies
// exactly, so the server does not guess.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server_types.hpp"

namespace zimbrel::testing::drive_server {

// The parsed value, or the reason it was refused.
struct ParsedJson {
  std::optional<nlohmann::json> value;
  std::string error;
};
ParsedJson parse_strict_json(std::string_view text);

// Reads the members of one object. Each getter records the first failure and returns a
// default; finish() reports it, or a member that no getter asked for.
class MemberReader {
 public:
  explicit MemberReader(const nlohmann::json& object);

  std::string string(std::string_view key);
  std::optional<std::string> opt_string(std::string_view key);  // absent or null: none
  std::string uuid(std::string_view key);
  std::optional<std::string> opt_uuid(std::string_view key);
  std::string hash(std::string_view key);
  std::optional<std::string> opt_hash(std::string_view key);
  std::uint64_t u64(std::string_view key);
  std::optional<std::uint64_t> opt_u64(std::string_view key);
  std::int64_t timestamp(std::string_view key);
  std::optional<std::vector<ManifestEntry>> opt_manifest(std::string_view key);
  std::vector<std::string> hash_list(std::string_view key);
  // Marks a member as known without reading it; true when it is absent or null.
  bool absent_or_null(std::string_view key);

  std::optional<std::string> finish();
  bool ok() const { return !error_; }

 private:
  const nlohmann::json* find(std::string_view key, bool required);
  void fail(std::string message);

  const nlohmann::json& object_;
  std::set<std::string, std::less<>> seen_;
  std::optional<std::string> error_;
};

}  // namespace zimbrel::testing::drive_server
