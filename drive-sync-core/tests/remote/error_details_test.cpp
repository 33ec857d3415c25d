/*
 * Checks how the typed details of a server error are read back out of its JSON: the conflict
 * record, the name-taken record and the list of missing hashes. Most tests format a details object
 * as text, wrap it in a whole error body with error_with, and hand the resulting ServerError to
 * the reader under test. Their tables pair each details object with either the expected start of
 * the error or the expected number of hashes. The last test bypasses the body and fills in the
 * parsed details directly.
 */
#include "remote/error_details.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "remote/api_error.hpp"

namespace zimbrel::core::remote {
namespace {

// The two ids differ in their last digit only, so a reader that put one in the other's place would
// fail the comparisons.
constexpr const char* kNodeId = "00000000-0000-7000-8000-000000000001";
constexpr const char* kVersionId = "00000000-0000-7000-8000-00000000000a";

// `extra` lands right after the last member and before the closing brace, so it must bring its own
// leading comma: `,"name":"b"` yields a node with two `name` members.
std::string node_json(const std::string& extra = {}) {
  return fmt::format(
      R"({{"id":"{}","space_id":"00000000-0000-7000-8000-000000000002","name":"a.txt",)"
      R"("kind":"file","size_bytes":1,"modified_at":"2024-01-01T00:00:00Z",)"
      R"("created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-01T00:00:00Z"{}}})",
      kNodeId, extra);
}

// The error as the request layer makes it from an answer whose details are `details`.
ServerError error_with(std::string_view code, const std::string& details) {
  // The details are pasted in as raw text so that repeated keys survive. Building the body as an
  // nlohmann::json object would keep one value per key and leave nothing to refuse.
  return server_error_from_parts(
      409, nullptr,
      fmt::format(R"({{"error":{{"code":"{}","message":"m","details":{}}}}})", code, details));
}

struct Case {
  const char* name;
  std::string details;
  std::string error;  // the start of the error; empty: read
};

// Each record reads its members from the details as sent: a repeat of one it reads (inside
// the node too) is refused, a repeat of anything else is not.
TEST(ErrorDetails, ConflictRefusesRepeatsOfWhatItReads) {
  // A bare member without braces, so a case can place it anywhere in the object or repeat it.
  const std::string version = fmt::format(R"("current_version_id":"{}")", kVersionId);
  // The numbered placeholders insert the same text twice, so those repeats are refused although
  // both values agree. The repeated `name` in the node covers values that differ.
  const Case cases[] = {
      {"plain", fmt::format(R"({{"current_node":{},{}}})", node_json(), version), ""},
      {"unlisted twice",
       fmt::format(R"({{"why":1,"current_node":{},{},"why":[1]}})", node_json(), version), ""},
      {"unlisted twice in the node",
       fmt::format(R"({{"current_node":{},{}}})", node_json(R"(,"u":1,"u":2)"), version), ""},
      {"node twice",
       fmt::format(R"({{"current_node":{0},{1},"current_node":{0}}})", node_json(), version),
       "duplicate field `current_node`"},
      {"version id twice", fmt::format(R"({{"current_node":{0},{1},{1}}})", node_json(), version),
       "duplicate field `current_version_id`"},
      {"a node member twice",
       fmt::format(R"({{"current_node":{},{}}})", node_json(R"(,"name":"b")"), version),
       "duplicate field `name`"},
      {"version id missing", fmt::format(R"({{"current_node":{}}})", node_json()),
       "missing field `current_version_id`"},
      {"node malformed", fmt::format(R"({{"current_node":{{}},{}}})", version),
       "missing field `id`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ServerError e = error_with("CONFLICT", c.details);
    // Checked first, so that a wrapper that failed to parse is not mistaken for a fault in the
    // details.
    ASSERT_EQ(e.code, ErrorCode::Conflict);
    auto got = read_conflict_details(e);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->current_node.id.to_string(), kNodeId);
      EXPECT_EQ(got->current_version_id.to_string(), kVersionId);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), CoreError::Kind::Protocol);
      // Only the start is compared, which leaves room for whatever text follows the message.
      EXPECT_TRUE(got.error().detail().starts_with(c.error)) << got.error().detail();
    }
  }
}

TEST(ErrorDetails, NameTakenRefusesRepeatsOfWhatItReads) {
  const Case cases[] = {
      {"plain", fmt::format(R"({{"existing_node":{}}})", node_json()), ""},
      {"unlisted twice", fmt::format(R"({{"x":1,"existing_node":{},"x":2}})", node_json()), ""},
      {"node twice", fmt::format(R"({{"existing_node":{0},"existing_node":{0}}})", node_json()),
       "duplicate field `existing_node`"},
      {"a node member twice",
       fmt::format(R"({{"existing_node":{}}})", node_json(R"(,"size_bytes":1)")),
       "duplicate field `size_bytes`"},
      {"absent", "{}", "missing field `existing_node`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_name_taken_details(error_with("NAME_TAKEN", c.details));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->existing_node.name, "a.txt");
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().detail().starts_with(c.error)) << got.error().detail();
    }
  }
}

// In the mixed list only the first entry counts: the others are too short, not strings, upper
// case, or a valid hash nested one array too deep.
TEST(ErrorDetails, MissingListCountsLowerCaseHashesOnly) {
  // 64 hex digits make 32 bytes, so this one decodes to 0xaa in each byte.
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  struct MissingCase {
    const char* name;
    std::string details;
    std::size_t count;  // 0: not usable
  } cases[] = {
      {"two hashes", fmt::format(R"({{"missing":["{}","{}"]}})", a, b), 2},
      {"others skipped",
       fmt::format(R"({{"missing":["{}","short",7,null,"{}",["{}"]]}})", a, std::string(64, 'B'),
                   b),
       1},
      {"unlisted twice", fmt::format(R"({{"n":1,"missing":["{}"],"n":2}})", a), 1},
      {"missing twice", fmt::format(R"({{"missing":["{0}"],"missing":["{0}"]}})", a), 0},
      {"empty", R"({"missing":[]})", 0},
      {"no hash", R"({"missing":["x"]})", 0},
      {"not an array", fmt::format(R"({{"missing":"{}"}})", a), 0},
      {"absent", "{}", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = usable_missing_hashes(error_with("VALIDATION_ERROR", c.details));
    // No value is counted as 0, so the cases that expect 0 accept an empty optional.
    EXPECT_EQ(got.has_value() ? got->size() : 0, c.count);
  }
  // The counts say nothing about content, so the first case is read again: the first byte of the
  // first hash and the last byte of the second show that order and decoding hold.
  const auto got = usable_missing_hashes(error_with("VALIDATION_ERROR", cases[0].details));
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0][0], 0xaa);
  EXPECT_EQ((*got)[1][31], 0xbb);
}

TEST(ErrorDetails, MissingListKeepsTheFirstHashesUpToItsCap) {
  std::string list;
  // The `<=` makes one entry more than the cap. Each is its index as 64 lower-case hex digits, so
  // all are usable and distinct.
  for (std::size_t i = 0; i <= kMaxMissingHashes; ++i) {
    list += fmt::format(R"({}"{:064x}")", i == 0 ? "" : ",", i);
  }
  const auto got =
      usable_missing_hashes(error_with("VALIDATION_ERROR", R"({"missing":[)" + list + "]}"));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), kMaxMissingHashes);
  // The last kept hash must be index cap - 1, whose low byte is the final one. Dropping the first
  // entry instead of the last would leave the index cap here.
  EXPECT_EQ(got->back()[31], (kMaxMissingHashes - 1) % 256);
}

// An error made without a body (no text kept) is read from its DOM.
TEST(ErrorDetails, ReadsTheDomWhenNoTextWasKept) {
  ServerError e;
  e.code = ErrorCode::NameTaken;
  e.details = nlohmann::json{{"existing_node", nlohmann::json::parse(node_json())}};
  auto got = read_name_taken_details(e);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->existing_node.id.to_string(), kNodeId);
}

}  // namespace
}  // namespace zimbrel::core::remote
