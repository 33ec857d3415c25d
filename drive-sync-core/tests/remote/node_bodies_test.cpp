/*
 * Pins down the JSON text of the bodies that create and move a node, the output of the JSON member
 * writers, and the node paths. Nothing is sent: each test builds a request or drives a writer and
 * compares the resulting text, whole or as a fragment, so member order, spacing and hex case all
 * count. Absent optional members are left out of the request bodies, while the member writers
 * called directly put null.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "remote/node_requests.hpp"
#include "wire/json_members.hpp"

namespace zimbrel::core::remote {
namespace {

// The ids are parsed from three spellings: dashed, 32 bare hex digits, and braced. The bodies must
// show the same form for all of them: lower case with dashes.
const Uuid kSpace = *Uuid::parse("00000000-0000-7000-8000-00000000000A");
const Uuid kParent = *Uuid::parse("0000000000007000800000000000000B");
const Uuid kBaseNode = *Uuid::parse("{00000000-0000-7000-8000-00000000000C}");

wire::ContentHash node_hash_of(std::uint8_t byte) {
  wire::ContentHash h{};
  h.fill(byte);
  return h;
}

TEST(CreateNodeBody, FolderHoldsExactlyFiveMembers) {
  CreateNodeRequest folder{.space_id = kSpace,
                           .parent_id = kParent,
                           .name = "Docs",
                           .kind = wire::NodeKind::Folder,
                           .modified_at = 0};
  // modified_at counts microseconds from 1970, so 0 gives the epoch, written with six fraction
  // digits.
  EXPECT_EQ(create_node_body(folder),
            R"({"space_id":"00000000-0000-7000-8000-00000000000a",)"
            R"("parent_id":"00000000-0000-7000-8000-00000000000b","name":"Docs","kind":"folder",)"
            R"("modified_at":"1970-01-01T00:00:00.000000Z"})");
}

TEST(CreateNodeBody, FileCarriesSizeHashAndManifestAndLeavesAbsentMembersOut) {
  // The numbers fit together: one chunk covers 4194304 bytes from 0 and the other a single byte
  // after them, giving size 4194305. The time splits into 1700000000 seconds and 123456
  // microseconds, the fraction in the expected text.
  CreateNodeRequest file{.space_id = kSpace,
                         .parent_id = kParent,
                         .name = "a.bin",
                         .kind = wire::NodeKind::File,
                         .modified_at = 1'700'000'000'123'456,
                         .size = 4194305,
                         .content_hash = node_hash_of(0xAB),
                         .manifest = std::vector<wire::ChunkManifestEntry>{
                             {node_hash_of(0x01), 4194304, 0}, {node_hash_of(0xFE), 1, 4194304}}};
  // Hex texts are spelled out here rather than computed with the code under test.
  std::string ab, one, fe;
  for (int i = 0; i < 32; ++i) {
    ab += "ab";
    one += "01";
    fe += "fe";
  }
  const std::string expected = fmt::format(
      R"({{"space_id":"00000000-0000-7000-8000-00000000000a",)"
      R"("parent_id":"00000000-0000-7000-8000-00000000000b","name":"a.bin","kind":"file",)"
      R"("modified_at":"2023-11-14T22:13:20.123456Z","size":4194305,"content_hash":"{}",)"
      R"("manifest":[{{"hash":"{}","size":4194304,"offset":0}},{{"hash":"{}","size":1,"offset":4194304}}]}})",
      ab, one, fe);
  EXPECT_EQ(create_node_body(file), expected);
  EXPECT_EQ(create_node_body(file).find("base_version_id"), std::string::npos);

  // An empty manifest is present; a base version comes last.
  file.manifest = std::vector<wire::ChunkManifestEntry>{};
  // A size of 0 is still written, while the reset hash disappears, so "size" is followed directly
  // by "manifest". The closing brace in the searched fragment proves that the base version is
  // last.
  file.size = 0;
  file.content_hash.reset();
  file.base_version_id = kBaseNode;
  const std::string body = create_node_body(file);
  EXPECT_NE(
      body.find(
          R"("size":0,"manifest":[],"base_version_id":"00000000-0000-7000-8000-00000000000c"})"),
      std::string::npos)
      << body;
  EXPECT_EQ(body.find("null"), std::string::npos);
}

TEST(CreateNodeBody, NamesAreEscapedAsJsonAndUtf8StaysAsItIs) {
  CreateNodeRequest folder{
      .space_id = kSpace, .parent_id = kParent, .kind = wire::NodeKind::Folder};
  folder.name = "say \"hi\"\\ \x01\n\t/ caf\xC3\xA9";
  const std::string body = create_node_body(folder);
  EXPECT_NE(body.find(R"("name":"say \"hi\"\\ \u0001\n\t/ caf)"
                      "\xC3\xA9\""),
            std::string::npos)
      << body;
}

TEST(MoveNodeBody, WritesOnlyWhatChanges) {
  // A request that changes nothing still gives an object, "{}", rather than an empty text.
  const std::pair<MoveNodeRequest, const char*> cases[] = {
      {{}, "{}"},
      {{.name = "new"}, R"({"name":"new"})"},
      {{.parent_id = kParent}, R"({"parent_id":"00000000-0000-7000-8000-00000000000b"})"},
      {{.name = "n", .parent_id = kParent},
       R"({"name":"n","parent_id":"00000000-0000-7000-8000-00000000000b"})"},
  };
  for (const auto& [request, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(move_node_body(request), expected);
  }
}

TEST(JsonMembers, WritersForTheCommitBody) {
  wire::JsonWriter w;
  w.begin_object();
  // -62167219200 seconds is 719528 days before 1970, the first day of year 0, so this covers
  // negative times and the padding of the year to four digits.
  wire::write_json_timestamp_field(w, -62167219200000000);
  wire::write_json_hex_hash(w, "content_hash", node_hash_of(0x0F));
  // This writer supplies the name content_hash itself, so the name appears twice in the expected
  // text; JsonWriter lets the repeat through.
  wire::write_json_hash_field(w, std::nullopt);
  wire::write_json_opt_uuid_field(w, "base_version_id", std::nullopt);
  wire::write_json_opt_str_field(w, "name", std::nullopt);
  wire::write_json_opt_uuid_field(w, "base", kBaseNode);
  // The manifest writer emits only the array, so the key has to be written first.
  w.key("manifest");
  wire::write_json_manifest_field(w, {});
  w.end_object();
  std::string zero_f;
  for (int i = 0; i < 32; ++i) zero_f += "0f";
  EXPECT_EQ(std::move(w).take(),
            fmt::format(R"({{"modified_at":"0000-01-01T00:00:00.000000Z","content_hash":"{}",)"
                        R"("content_hash":null,"base_version_id":null,"name":null,)"
                        R"("base":"00000000-0000-7000-8000-00000000000c","manifest":[]}})",
                        zero_f));
}

TEST(NodePaths, UseLowerCaseIds) {
  const Uuid id = *Uuid::parse("ABCDEF01-2345-7678-89AB-CDEF01234567");
  EXPECT_EQ(node_path(id), "/nodes/abcdef01-2345-7678-89ab-cdef01234567");
  EXPECT_EQ(node_restore_path(id), "/nodes/abcdef01-2345-7678-89ab-cdef01234567/restore");
}

}  // namespace
}  // namespace zimbrel::core::remote
