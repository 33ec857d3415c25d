// A whole engine with its real actions against the test drive server: a server file arrives,
// then an exclusion of its folder frees it again.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "whole_engine_fixture.hpp"

namespace zimbrel::core::engine {
namespace {

class EngineSyncTest : public testing::WholeEngineTest {
 protected:
  std::filesystem::path file() const { return sync_root_ / "Mijn bestanden" / "Docs" / "r.txt"; }
  std::string content() const {
    std::ifstream in(file(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  bool placeholder() const {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(file(), ec);
    return !ec && status.permissions() == std::filesystem::perms::none;
  }
  std::int64_t leases() {
    store::Tx tx = shared().db->lock();
    return zimbrel::testing::int_of(tx.connection(), "SELECT count(*) FROM eviction_leases")
        .value_or(-1);
  }
  std::int64_t local_state() {
    store::Tx tx = shared().db->lock();
    return zimbrel::testing::int_of(tx.connection(),
                                    "SELECT local_state FROM items WHERE name = 'r.txt'")
        .value_or(-1);
  }
};

TEST_F(EngineSyncTest, AServerFileArrivesAndAnExclusionFreesIt) {
  const auto space = server_.space(user_.personal_space_id);
  ASSERT_TRUE(space);
  const auto docs = server_.create_folder(space->root_node_id, "Docs");
  server_.create_file(docs.id, "r.txt", "quarterly numbers");
  start_engine();
  ASSERT_TRUE(ticking_until([&] { return content() == "quarterly numbers" && local_state() == 1; }))
      << "the file did not arrive";

  // Another process excludes the folder and asks for a reload.
  ASSERT_TRUE(exclude_in_save_space("Mijn bestanden/Docs"));
  ASSERT_TRUE(ticking_until([&] { return placeholder() && local_state() == 0 && leases() == 0; }))
      << "the file was not freed";
  store::Tx tx = shared().db->lock();
  EXPECT_EQ(zimbrel::testing::int_of(tx.connection(), "SELECT count(*) FROM queue_dehydrate"), 0);
  EXPECT_EQ(zimbrel::testing::int_of(tx.connection(), "SELECT count(*) FROM queue_download"), 0);
}

}  // namespace
}  // namespace zimbrel::core::engine
