/*
 * Builds space listings as JSON text and reads them with read_json into vectors of Space.
 * space_json fills a fixed template with the few parts a test wants to vary, and the tests join
 * its results into arrays. Together they pin which parts may be absent or unknown and which make
 * the reader refuse the whole listing with a Protocol error. No test keeps state for another.
 */
#include "remote/spaces.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace zimbrel::core::remote {
namespace {

using wire::read_json;

// One space with `kind`, `permission` and `quota` as given (JSON texts), plus `extra` members.
std::string space_json(std::string_view kind = R"("personal")",
                       std::string_view permission = R"("write")",
                       std::string_view quota = R"({"limit":1000,"used":5})",
                       std::string_view extra = {}) {
  // Doubled braces are literal braces to fmt; the four single pairs take kind, permission, quota
  // and extra in that order. The arguments go in as raw JSON, so a string must bring its own
  // quotes, which is also what lets a test pass null or 1. Since extra lands right after the last
  // member, it has to start with a comma.
  return fmt::format(
      R"({{"id":"00000000-0000-7000-8000-000000000001","org_id":"00000000-0000-7000-8000-000000000002",)"
      R"("kind":{},"name":"Mine","permission":{},"root_node_id":"00000000-0000-7000-8000-000000000003",)"
      R"("changelog_seq":7,"quota":{},"created_at":"2024-01-01T00:00:00Z",)"
      R"("updated_at":"2024-01-02T00:00:00Z"{}}})",
      kind, permission, quota, extra);
}

std::string listing(const std::string& one) { return "[" + one + "]"; }

TEST(SpacesListing, ReadsEveryField) {
  // The second space has a quota without a limit, both optional members and an unknown member
  // "future", which must be ignored. Both spaces carry the same id, so the reader is also shown to
  // accept duplicates.
  auto spaces = read_json<std::vector<Space>>(
      fmt::format("[{},{}]", space_json(),
                  space_json(R"("team")", R"("read")", R"({"used":0})",
                             R"(,"owner_user_id":"00000000-0000-7000-8000-0000000000aa",)"
                             R"("archived_at":"2024-05-01T00:00:00Z","future":{"x":[1]})")));
  ASSERT_TRUE(spaces) << spaces.error().text();
  ASSERT_EQ(spaces->size(), 2u);
  const Space& mine = (*spaces)[0];
  EXPECT_EQ(mine.kind, wire::SpaceKind::Personal);
  EXPECT_EQ(mine.permission, wire::Permission::Write);
  EXPECT_EQ(mine.name, "Mine");
  EXPECT_EQ(mine.changelog_seq, 7u);
  EXPECT_EQ(mine.quota, (SpaceQuota{1000, 5}));
  EXPECT_FALSE(mine.owner_user_id || mine.archived_at);
  const Space& team = (*spaces)[1];
  EXPECT_EQ(team.kind, wire::SpaceKind::Team);
  EXPECT_EQ(team.permission, wire::Permission::Read);
  // A missing limit has to stay distinct from a limit of 0, hence nullopt beside a used value of
  // 0.
  EXPECT_EQ(team.quota, (SpaceQuota{std::nullopt, 0}));
  EXPECT_TRUE(team.owner_user_id.has_value());
  EXPECT_TRUE(team.archived_at.has_value());

  auto empty = read_json<std::vector<Space>>(" [ ] ");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(SpacesListing, UnknownKindIsOtherButUnknownPermissionFailsEverything) {
  // Kinds are matched with their case: "Team" is Other, not Team. An unknown or empty kind still
  // gives a usable space, whereas null is refused further down.
  const std::pair<const char*, wire::SpaceKind> kinds[] = {
      {R"("personal")", wire::SpaceKind::Personal}, {R"("team")", wire::SpaceKind::Team},
      {R"("shared")", wire::SpaceKind::Shared},     {R"("archive")", wire::SpaceKind::Other},
      {R"("Team")", wire::SpaceKind::Other},        {R"("")", wire::SpaceKind::Other},
  };
  for (const auto& [kind, expected] : kinds) {
    SCOPED_TRACE(kind);
    auto spaces = read_json<std::vector<Space>>(listing(space_json(kind)));
    ASSERT_TRUE(spaces) << spaces.error().text();
    EXPECT_EQ((*spaces)[0].kind, expected);
  }
  // Permission has no fallback value, so a text such as "admin" cannot slip through as some level
  // of access. Wrong case, null and a number fail in the same way.
  for (const char* permission : {R"("admin")", R"("Read")", R"("")", "null", "1"}) {
    SCOPED_TRACE(permission);
    // The bad space is the second; the first, good one must not come back alone.
    auto spaces = read_json<std::vector<Space>>(
        fmt::format("[{},{}]", space_json(), space_json(R"("team")", permission)));
    ASSERT_FALSE(spaces);
    EXPECT_EQ(spaces.error().kind(), CoreError::Kind::Protocol);
  }
}

TEST(SpacesListing, RefusesMissingOrNullRequiredParts) {
  std::string no_seq = space_json();
  // The 18 characters include the trailing comma, so removing them leaves valid JSON and the
  // missing member is the sole defect. If the template changes and find() returns npos, replace()
  // throws std::out_of_range instead of testing the wrong text.
  no_seq.replace(no_seq.find(R"("changelog_seq":7,)"), 18, "");
  std::string negative_seq = space_json();
  // 17 characters here, because the comma after the 7 has to stay.
  negative_seq.replace(negative_seq.find(R"("changelog_seq":7)"), 17, R"("changelog_seq":-7)");
  // Within a quota, used is required although limit is not. The last two rows are well-formed JSON
  // whose top level is no array.
  const std::pair<const char*, std::string> cases[] = {
      {"quota null", listing(space_json(R"("team")", R"("write")", "null"))},
      {"quota without used", listing(space_json(R"("team")", R"("write")", R"({"limit":3})"))},
      {"no changelog_seq", listing(no_seq)},
      {"negative changelog_seq", listing(negative_seq)},
      {"kind null", listing(space_json("null"))},
      {"object at the top", space_json()},
      {"null at the top", "null"},
  };
  for (const auto& [name, json] : cases) {
    SCOPED_TRACE(name);
    auto spaces = read_json<std::vector<Space>>(json);
    ASSERT_FALSE(spaces);
    EXPECT_EQ(spaces.error().kind(), CoreError::Kind::Protocol);
  }
}

}  // namespace
}  // namespace zimbrel::core::remote
