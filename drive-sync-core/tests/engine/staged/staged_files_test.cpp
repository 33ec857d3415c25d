// The engine's tmp and staged folders kept tidy, and staged content handed to its item.
#include "engine/staged/staged_files.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "chunking/content_hash.hpp"
#include "engine/base/internal_tmp.hpp"
#include "engine/base/staged_dir.hpp"
#include "engine/staged/staged_handoff.hpp"
#include "eviction/eviction_fixture.hpp"

namespace zimbrel::core::engine {
namespace {

// Takes its database, adapter and sync root from the eviction fixture and adds the two folders
// under test.
class StagedFilesTest : public core::testing::EvictionTest {
 protected:
  void put(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  std::filesystem::path tmp() const { return internal_tmp_dir(sync_root_); }
  std::filesystem::path staged() const { return staged_dir(sync_root_); }
  // A staged edit of item `id` in the file `file` holding `content`; its row says `size`.
  void stage(std::int64_t id, const std::string& file, const std::string& content,
             std::int64_t size, const char* hash = "NULL") {
    // Size and hash come from the caller and are not computed from the content, so a test can make
    // row and file disagree. The hash is pasted in as SQL text, either NULL or an expression
    // giving a blob.
    put(staged() / file, content);
    sql(
        fmt::format("INSERT INTO staged (item_id, file, size, mtime, shell_has, content_hash) "
                    "VALUES ({}, '{}', {}, 1700000000000000, 1, {})",
                    id, file, size, hash));
  }
};

TEST(TmpEntryItem, TheNameUpToTheLastFullStop) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> item;
  };
  // The part before the last full stop must be a number as a whole: "42.partial" gives 42, while
  // "42.1.staged" leaves "42.1" and ".42" leaves nothing, so neither names an item. A name without
  // a full stop is read entire, and a leading sign is accepted.
  const Case cases[] = {{"42", 42},
                        {"42.partial", 42},
                        {"-7.x", -7},
                        {"42.1.staged", std::nullopt},
                        {".42", std::nullopt},
                        {"..", std::nullopt},
                        {"x.partial", std::nullopt},
                        {"+5", 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tmp_entry_item(c.name), c.item);
  }
}

TEST_F(StagedFilesTest, TmpKeepsOnlyTheFilesOfQueuedDownloads) {
  // Only item 42 is queued, so the files of 43 go, and so does x.partial, which names no item. The
  // folder stays although no download claims it.
  sql("INSERT INTO queue_download (item_id, priority, gen) VALUES (42, 1, 1)");
  for (const char* name : {"42", "42.partial", "43", "43.partial", "x.partial"}) {
    put(tmp() / name, "bytes");
  }
  std::filesystem::create_directories(tmp() / "folder");
  clean_internal_tmp(shared());
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(tmp())) {
    left.push_back(entry.path().filename());
  }
  // directory_iterator gives entries in no set order.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"42", "42.partial", "folder"}));
}

TEST_F(StagedFilesTest, OrphanRowsGoWithTheirFiles) {
  add_synced_file(5, "kept.txt", "k");
  stage(5, "kept", "k", 1, "zeroblob(32)");
  // These 300 rows have no item. Checking both the first and the last file shows that the run gets
  // through all of them and not just a first batch. The hash is filled in so that the hashing step
  // has nothing to do here.
  for (int id = 1000; id < 1300; ++id) stage(id, fmt::format("o{}", id), "x", 1, "zeroblob(32)");
  ASSERT_TRUE(maintain_staged_files(shared()));
  EXPECT_EQ(num("SELECT count(*) FROM staged"), 1);
  EXPECT_FALSE(std::filesystem::exists(staged() / "o1000"));
  EXPECT_FALSE(std::filesystem::exists(staged() / "o1299"));
  EXPECT_TRUE(std::filesystem::exists(staged() / "kept"));
}

TEST_F(StagedFilesTest, MissingHashesAreFilledAndAWrongSizeEndsTheRun) {
  add_synced_file(5, "a.txt", "a");
  add_synced_file(6, "b.txt", "b");
  stage(5, "good", "four", 4);
  ASSERT_TRUE(maintain_staged_files(shared()));
  EXPECT_EQ(num("SELECT length(content_hash) FROM staged WHERE item_id = 5"), 32);
  // One content is longer and one shorter than the 4 bytes in the row. Either way the run fails
  // and the hash stays NULL, so a file that does not match its row never gets a hash recorded.
  for (const char* content : {"five!", "thr"}) {
    SCOPED_TRACE(content);
    sql("DELETE FROM staged WHERE item_id = 6");
    stage(6, "bad", content, 4);
    put(staged() / "stray", "s");
    auto run = maintain_staged_files(shared());
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().text(), "content hash mismatch for staged size");
    EXPECT_EQ(num("SELECT content_hash IS NULL FROM staged WHERE item_id = 6"), 1);
    // The run ended before the stray files.
    EXPECT_TRUE(std::filesystem::exists(staged() / "stray"));
  }
  // Without the bad row the run reaches its last step, which removes the files no row names.
  sql("DELETE FROM staged WHERE item_id = 6");
  ASSERT_TRUE(maintain_staged_files(shared()));
  EXPECT_FALSE(std::filesystem::exists(staged() / "stray"));
  EXPECT_TRUE(std::filesystem::exists(staged() / "good"));
}

TEST_F(StagedFilesTest, AHandoffWithoutAStagedEditAsksForTheContent) {
  add_synced_file(5, "a.txt", "a");
  // A chunk recorded from the file's present content. It must go when the item becomes a
  // placeholder, since the bytes it points to are given up.
  sql("INSERT INTO chunks_local (hash, item_id, offset, len, last_used) VALUES (x'00', 5, 0, 1, "
      "1)");
  auto handed = staged_handoff(shared(), 5, changes_);
  ASSERT_TRUE(handed) << handed.error().text();
  // False is not a failure: nothing was staged to install, so the item was made a placeholder and
  // its download queued instead.
  EXPECT_FALSE(*handed);
  EXPECT_EQ(num("SELECT local_state FROM items WHERE id = 5"), 0);
  EXPECT_EQ(num("SELECT count(*) FROM chunks_local"), 0);
  EXPECT_EQ(num("SELECT priority FROM queue_download WHERE item_id = 5"), 0);
  EXPECT_EQ(num("SELECT last_used FROM items WHERE id = 5"), now());
}

TEST_F(StagedFilesTest, AHandoffIsRefusedWhileTheItemIsBusy) {
  add_synced_file(5, "a.txt", "a");
  add_lease(5, "op", 1);
  stage(5, "s", "a", 1);
  std::filesystem::remove(staged() / "s");  // nothing is read before the lease check
  auto leased = staged_handoff(shared(), 5, changes_);
  ASSERT_FALSE(leased);
  EXPECT_EQ(leased.error().text(), "file in use");
  // Removes the lease and the staged row so that state 2 is the only reason left to refuse. The
  // next test sets the same state with a staged edit present, and there the handoff goes through.
  sql("DELETE FROM eviction_leases; DELETE FROM staged; UPDATE items SET local_state = 2");
  auto edited = staged_handoff(shared(), 5, changes_);
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error().kind(), CoreError::Kind::FileInUse);
}

TEST_F(StagedFilesTest, StagedContentIsCheckedAndInstalled) {
  struct Case {
    const char* name;
    const char* content;
    std::int64_t size;
    const char* hash;
    const char* error;  // empty: installed
  };
  common::Blake3Hasher hasher;
  hasher.update(std::string_view("data"));
  // Written as an SQL blob literal for stage(). The string has to outlive the cases, which keep
  // pointers into it.
  const std::string good_hash = "x'" + common::content_hash_hex(hasher.finish()) + "'";
  const Case cases[] = {
      {"unhashed", "data", 4, "NULL", ""},
      {"hashed", "data", 4, good_hash.c_str(), ""},
      {"grown", "data!", 4, "NULL",
       "server: FILE_TOO_LARGE: file is 5 bytes, the server accepts 4"},
      {"shrunk", "dat", 4, "NULL", "content hash mismatch for staged handoff"},
      {"other bytes", "DATA", 4, good_hash.c_str(), "content hash mismatch for staged handoff"},
  };
  std::int64_t id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new item for each case, so no row or file of an earlier case plays a part.
    ++id;
    add_synced_file(id, fmt::format("f{}.txt", id), "old");
    sql(fmt::format("UPDATE items SET local_state = 2 WHERE id = {}", id));
    stage(id, fmt::format("s{}", id), c.content, c.size, c.hash);
    // Forgets calls recorded so far, because the list of operations is compared whole below.
    adapter_->clear();
    changes_ = {};
    auto handed = staged_handoff(shared(), id, changes_);
    if (*c.error) {
      ASSERT_FALSE(handed);
      EXPECT_EQ(handed.error().text(), c.error);
      // The content is checked before anything is installed, so on a mismatch the adapter is not
      // called at all. "DATA" has the right length and is caught by its hash alone.
      EXPECT_TRUE(adapter_->ops().empty());
    } else {
      ASSERT_TRUE(handed) << handed.error().text();
      EXPECT_TRUE(*handed);
      EXPECT_EQ(adapter_->ops(), std::vector<std::string>{"install_file_item"});
      // Holds for the unhashed case too: the handoff stores the hash it computed while checking.
      EXPECT_EQ(num(fmt::format("SELECT content_hash = {} FROM staged WHERE item_id = {}",
                                good_hash, id)),
                1);
      ASSERT_EQ(changes_.records.size(), 1u);
      const auto* downloaded = std::get_if<events::ItemDownloaded>(&changes_.records[0]);
      ASSERT_NE(downloaded, nullptr);
      EXPECT_EQ(downloaded->item.size, 4u);
    }
    // The temporary copy is gone in every outcome; the staged file stays.
    EXPECT_TRUE(std::filesystem::is_empty(tmp()));
    EXPECT_TRUE(std::filesystem::exists(staged() / fmt::format("s{}", id)));
  }
}

}  // namespace
}  // namespace zimbrel::core::engine
