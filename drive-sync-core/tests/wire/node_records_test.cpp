/*
 * Builds JSON answers as text, reads them into node, version and response records, and checks both
 * the values and the error texts. Two builders produce a valid node and a valid version; a test
 * then appends members to them or cuts and replaces pieces of the result, so each case differs
 * from a good answer in a known spot. The larger records nest the same two texts, which shows that
 * the rules for required, optional and repeated members hold inside them as well. The last test
 * reads a node from an already parsed value, where errors have no position.
 */
#include "wire/node_records.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace zimbrel::core::wire {
namespace {

// As bytes, 64 letters a are 32 times 0xaa and 64 letters b are 32 times 0xbb, so a single byte is
// enough to tell which hash was read.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

// A Node whose required members are `required` and whose optional ones are `optional`.
std::string node_record_json(const std::string& extra = {}) {
  // The extra text lands directly after the last member, so it has to begin with a comma or be
  // empty.
  return R"({"id":"00000000-0000-7000-8000-000000000001",)"
         R"("space_id":"00000000-0000-7000-8000-000000000002",)"
         R"("name":"report.pdf","kind":"file","size_bytes":12,)"
         R"("modified_at":"2024-02-29T12:00:00.5+01:00","created_at":"2024-01-01T00:00:00Z",)"
         R"("updated_at":"2024-01-02T00:00:00Z")" +
         extra + "}";
}

// The extra text follows the same comma rule as in node_record_json. Doubled braces are fmt's
// escape for one brace; extra is passed as an argument, so braces inside it need no doubling.
std::string version_json(const std::string& extra = {}) {
  return fmt::format(
      R"({{"id":"00000000-0000-7000-8000-00000000000a","node_id":"00000000-0000-7000-8000-000000000001",)"
      R"("seq":3,"size_bytes":12,"content_hash":"{}","created_at":"2024-01-03T00:00:00Z"{}}})",
      kHashA, extra);
}

// Dereferences the parse result without a check, so it is only for literals known to be valid
// UUIDs.
Uuid uuid(std::string_view text) { return *Uuid::parse(text); }

TEST(NodeRecord, ReadsEveryFieldAndLeavesOptionalsEmpty) {
  auto node = read_json<Node>(node_record_json());
  ASSERT_TRUE(node) << node.error().text();
  EXPECT_EQ(node->id, uuid("00000000-0000-7000-8000-000000000001"));
  EXPECT_EQ(node->space_id, uuid("00000000-0000-7000-8000-000000000002"));
  EXPECT_EQ(node->name, "report.pdf");
  EXPECT_EQ(node->kind, NodeKind::File);
  EXPECT_EQ(node->size_bytes, 12u);
  // The offset is subtracted and the result counted in microseconds since 1970: 1709204400
  // seconds, then 500000 for the half second.
  EXPECT_EQ(node->modified_at, 1709204400500000);  // 11:00:00.5Z
  EXPECT_FALSE(node->parent_id || node->current_version_id || node->content_hash ||
               node->mime_type || node->deleted_at || node->created_by_device_id ||
               node->updated_by_device_id);

  // The same members given as null read the same; unknown members of any shape are skipped.
  auto with_nulls = read_json<Node>(node_record_json(
      R"(,"parent_id":null,"current_version_id":null,"content_hash":null,"mime_type":null,)"
      R"("deleted_at":null,"created_by_device_id":null,"updated_by_device_id":null,)"
      R"("owner":{"a":[[1,{"b":null}],[]],"c":"d"})"));
  ASSERT_TRUE(with_nulls) << with_nulls.error().text();
  // Comparing whole records covers each optional at once: null must leave the same state as an
  // absent member, and the skipped owner must leave no trace.
  EXPECT_EQ(*with_nulls, *node);

  // Fills the optional members, so a reader that ignored one of those checked below would fail
  // here although the bare node above passes.
  auto full = read_json<Node>(node_record_json(fmt::format(
      R"(,"parent_id":"00000000-0000-7000-8000-000000000003","current_version_id":)"
      R"("00000000-0000-7000-8000-00000000000a","content_hash":"{}","mime_type":"application/pdf",)"
      R"("deleted_at":"2024-03-01T00:00:00Z","created_by_device_id":)"
      R"("00000000-0000-7000-8000-0000000000d1","updated_by_device_id":)"
      R"("00000000-0000-7000-8000-0000000000d2")",
      kHashB)));
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->parent_id, uuid("00000000-0000-7000-8000-000000000003"));
  // Two hex digits make one byte, so the leading "bb" becomes 0xbb.
  EXPECT_EQ(full->content_hash->at(0), 0xbb);
  EXPECT_EQ(full->mime_type, "application/pdf");
  EXPECT_TRUE(full->deleted_at.has_value());
  EXPECT_EQ(full->updated_by_device_id, uuid("00000000-0000-7000-8000-0000000000d2"));
}

TEST(NodeRecord, RefusesMalformedNodes) {
  struct Case {
    const char* name;
    std::string json;
    std::string message;  // a part of the error text
  };
  std::string no_name = node_record_json();
  // The 20 characters are the member with its trailing comma: 6 for the quoted name, 1 for the
  // colon, 12 for the quoted value, 1 for the comma. Leaving the comma would make the text a
  // syntax error instead of a missing field.
  no_name.replace(no_name.find(R"("name":"report.pdf",)"), 20, "");
  // The size cases replace the first "12" in the text. That is the size only because neither id
  // before it contains those digits; the later "12" in modified_at is not reached. The repeated
  // mime_type shows that a null still counts as having seen the member.
  const Case cases[] = {
      {"missing name", no_name, "missing field `name`"},
      {"duplicate name", node_record_json(R"(,"name":"x")"), "duplicate field `name`"},
      {"duplicate optional", node_record_json(R"(,"mime_type":null,"mime_type":null)"),
       "duplicate field `mime_type`"},
      {"negative size",
       std::string(node_record_json()).replace(node_record_json().find("12"), 2, "-1"), "invalid"},
      {"fractional size",
       std::string(node_record_json()).replace(node_record_json().find("12"), 2, "1.5"), "invalid"},
      {"required null",
       std::string(node_record_json())
           .replace(node_record_json().find("\"report.pdf\""), 12, "null"),
       "invalid type: null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = read_json<Node>(c.json);
    ASSERT_FALSE(node);
    EXPECT_EQ(node.error().kind(), CoreError::Kind::Protocol);
    EXPECT_NE(node.error().detail().find(c.message), std::string::npos) << node.error().detail();
  }
  // A kind outside the two texts is refused with the names of both.
  std::string folder_kind = node_record_json();
  // The capital letter is the point: variant names are matched exactly, so "Folder" is not taken
  // for folder.
  folder_kind.replace(folder_kind.find(R"("file")"), 6, R"("Folder")");
  auto node = read_json<Node>(folder_kind);
  ASSERT_FALSE(node);
  EXPECT_NE(node.error().detail().find("`folder`"), std::string::npos) << node.error().detail();
  EXPECT_NE(node.error().detail().find("`file`"), std::string::npos);
  EXPECT_NE(node.error().detail().find(" at line 1 column "), std::string::npos);
}

// A repeat of a member the records read fails the answer, at any depth; a repeat of any other
// member is skipped like the member itself.
TEST(NodeRecord, RefusesRepeatsOnlyOfTheMembersItReads) {
  // Left without its closing brace so that a case can append one more member before closing the
  // entry.
  const std::string entry = fmt::format(R"({{"hash":"{}","size":5,"offset":0)", kHashB);
  struct Case {
    const char* name;
    std::string json;
    std::string error;  // empty: read
  } cases[] = {
      {"unlisted", node_record_json(R"(,"owner":1,"owner":"x")"), ""},
      {"unlisted with repeats inside", node_record_json(R"(,"extra":{"a":1,"a":{"b":1,"b":2}})"),
       ""},
      {"listed", node_record_json(R"(,"kind":"file")"), "duplicate field `kind`"},
      {"listed optional null", node_record_json(R"(,"deleted_at":null,"deleted_at":null)"),
       "duplicate field `deleted_at`"},
      {"node of a detail", fmt::format(R"({{"node":{}}})", node_record_json(R"(,"id":"x")")),
       "duplicate field `id`"},
      {"unlisted in a detail", fmt::format(R"({{"node":{},"n":1,"n":2}})", node_record_json()), ""},
      {"manifest entry",
       fmt::format(R"({{"node":{},"version":{}}})", node_record_json(),
                   version_json(R"(,"manifest":[)" + entry + R"(,"size":5}])")),
       "duplicate field `size`"},
      {"unlisted in a manifest entry",
       fmt::format(R"({{"node":{},"version":{}}})", node_record_json(),
                   version_json(R"(,"manifest":[)" + entry + R"(,"z":1,"z":1}])")),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One result type serves both shapes of answer. For a text that starts with a node member this
    // first read is of the wrong record, and its outcome is replaced by the node, or the error, of
    // the detail read below.
    Result<Node> got = read_json<Node>(c.json);
    if (c.json.starts_with(R"({"node")")) {
      auto detail = read_json<NodeDetail>(c.json);
      got = detail ? Result<Node>(detail->node) : std::unexpected(detail.error());
    }
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().text();
    } else {
      ASSERT_FALSE(got);
      // The repeated id has the value "x", which is no UUID, yet the error expected is the
      // duplicate: the repeat is reported ahead of the bad value.
      EXPECT_TRUE(got.error().detail().starts_with(c.error)) << got.error().detail();
    }
  }
}

TEST(VersionRecord, SeqRangeAndTheManifestsThreeStates) {
  // An absent manifest and a null one both read as no manifest, while [] reads as a manifest with
  // no entries. Callers can therefore tell "not sent" from "sent and empty".
  auto plain = read_json<Version>(version_json());
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->seq, 3u);
  EXPECT_FALSE(plain->manifest.has_value());
  EXPECT_FALSE(plain->expires_at.has_value());

  auto null_manifest = read_json<Version>(version_json(R"(,"manifest":null)"));
  ASSERT_TRUE(null_manifest);
  EXPECT_FALSE(null_manifest->manifest.has_value());

  auto empty = read_json<Version>(version_json(R"(,"manifest":[])"));
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->manifest.has_value());
  EXPECT_TRUE(empty->manifest->empty());

  // The two entries use the two accepted forms, an object and an array in the order hash, size,
  // offset. The second starts at 4194304, where the first one ends.
  auto entries = read_json<Version>(version_json(
      fmt::format(R"(,"manifest":[{{"hash":"{}","size":4194304,"offset":0}},["{}",8,4194304]])",
                  kHashA, kHashB)));
  ASSERT_TRUE(entries) << entries.error().text();
  ASSERT_EQ(entries->manifest->size(), 2u);
  EXPECT_EQ((*entries->manifest)[1].offset, 4194304u);
  EXPECT_EQ((*entries->manifest)[1].size, 8u);

  std::string max_seq = version_json();
  // seq is limited to 32 bits: 4294967295 is the largest value that fits, and one more must be
  // refused, not wrapped to 0.
  max_seq.replace(max_seq.find(R"("seq":3)"), 7, R"("seq":4294967295)");
  EXPECT_TRUE(read_json<Version>(max_seq));
  std::string over = version_json();
  over.replace(over.find(R"("seq":3)"), 7, R"("seq":4294967296)");
  EXPECT_FALSE(read_json<Version>(over));

  std::string no_hash = version_json();
  // Removes the whole member: 14 characters of quoted name, 2 for the colon and opening quote, 64
  // digits, 2 for the closing quote and comma. A change to the hash length or the spacing in
  // version_json breaks this count.
  no_hash.replace(no_hash.find(R"("content_hash")"), 14 + 2 + 64 + 2, "");
  auto missing = read_json<Version>(no_hash);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().detail().find("missing field `content_hash`"), std::string::npos)
      << missing.error().detail();
}

TEST(AnswerRecords, RequiredAndOptionalParts) {
  // A null version and an absent chunk_grant are both fine in a detail, which needs only its node.
  auto detail =
      read_json<NodeDetail>(fmt::format(R"({{"node":{},"version":null}})", node_record_json()));
  ASSERT_TRUE(detail) << detail.error().text();
  EXPECT_FALSE(detail->version.has_value());
  EXPECT_FALSE(detail->chunk_grant.has_value());

  auto granted = read_json<NodeDetail>(fmt::format(
      R"({{"node":{},"version":{},"chunk_grant":"g1"}})", node_record_json(), version_json()));
  ASSERT_TRUE(granted) << granted.error().text();
  EXPECT_EQ(granted->chunk_grant, "g1");
  EXPECT_EQ(granted->version->seq, 3u);

  // The number is the largest unsigned 64-bit value. It would lose digits if it passed through a
  // double and would not fit a signed integer.
  auto created = read_json<CreateNodeResponse>(
      fmt::format(R"({{"node":{},"changelog_seq":18446744073709551615}})", node_record_json()));
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(created->changelog_seq, 18446744073709551615u);

  // A commit's version is required: null fails.
  auto commit_null = read_json<CommitResponse>(
      fmt::format(R"({{"node":{},"version":null,"changelog_seq":1}})", node_record_json()));
  ASSERT_FALSE(commit_null);
  EXPECT_NE(commit_null.error().detail().find("invalid type: null"), std::string::npos)
      << commit_null.error().detail();
  // The same answer with a real version succeeds, which pins the failure above on the null.
  auto commit = read_json<CommitResponse>(fmt::format(
      R"({{"node":{},"version":{},"changelog_seq":1}})", node_record_json(), version_json()));
  ASSERT_TRUE(commit) << commit.error().text();

  // The node alone is not enough for a mutation answer; the sequence number is required too.
  auto mutation =
      read_json<NodeMutationResponse>(fmt::format(R"({{"node":{}}})", node_record_json()));
  ASSERT_FALSE(mutation);
  EXPECT_NE(mutation.error().detail().find("missing field `changelog_seq`"), std::string::npos);
}

TEST(AnswerRecords, ChunkCheckListIsAllOrNothing) {
  // The list may be empty but not absent, so an answer without it is never read as "nothing is
  // missing".
  auto empty = read_json<ChunkCheckResponse>(R"({"missing":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->missing.empty());

  // The b hash is sent before the a hash, so a reader that sorted the list would put 0xaa first
  // and fail.
  auto two =
      read_json<ChunkCheckResponse>(fmt::format(R"({{"missing":["{}","{}"]}})", kHashB, kHashA));
  ASSERT_TRUE(two);
  ASSERT_EQ(two->missing.size(), 2u);
  EXPECT_EQ(two->missing[0][0], 0xbb);  // the server's order

  auto absent = read_json<ChunkCheckResponse>("{}");
  ASSERT_FALSE(absent);
  EXPECT_NE(absent.error().detail().find("missing field `missing`"), std::string::npos);

  // The first hash is good and the second is one digit short. The whole read fails, with no
  // partial list of the good entries.
  auto short_hash = read_json<ChunkCheckResponse>(
      fmt::format(R"({{"missing":["{}","{}"]}})", kHashA, std::string(63, 'c')));
  ASSERT_FALSE(short_hash);
  EXPECT_NE(short_hash.error().detail().find("hash must be 64 hex characters, got 63"),
            std::string::npos)
      << short_hash.error().detail();
}

TEST(NodeFromJsonValue, ReadsTheNodeOfAnErrorsDetailsWithoutAPosition) {
  const auto details =
      nlohmann::json::parse(fmt::format(R"({{"existing_node":{}}})", node_record_json()));
  auto node = node_from_json_value(details["existing_node"]);
  ASSERT_TRUE(node) << node.error().text();
  EXPECT_EQ(node->name, "report.pdf");

  // The id is no UUID and the other required members are absent, so the read fails whichever is
  // noticed first. The value has no source text, hence no line in the error.
  auto bad = node_from_json_value(nlohmann::json{{"id", "x"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), CoreError::Kind::Protocol);
  EXPECT_EQ(bad.error().detail().find(" at line "), std::string::npos) << bad.error().detail();
}

}  // namespace
}  // namespace zimbrel::core::wire
