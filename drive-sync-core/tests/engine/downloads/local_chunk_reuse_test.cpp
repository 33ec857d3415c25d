/*
 * Checks that a needed chunk can be served from bytes already on disk instead of being fetched.
 * The first test calls engine::read_local_chunk on real files, links and a pipe. The fixture tests
 * go through engine::reuse_local_chunks, which looks at a partial file and then at places recorded
 * in chunks_local. item_holding sets up an item, its file and its row together; the tests then
 * read the returned bytes and the surviving rows, since a lookup also refreshes or deletes rows.
 */
#include "engine/downloads/local_chunk_reuse.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "chunking/content_hash.hpp"
#include "download_fixture.hpp"
#include "file_helpers.hpp"
#include "store/local_chunks.hpp"
#include "temp_dir.hpp"

namespace zimbrel::core::testing {
namespace {

namespace fs = std::filesystem;
using engine::ChunkPieces;

wire::ContentHash reuse_hash_of(std::string_view bytes) {
  common::Blake3Hasher h;
  h.update(bytes);
  return h.finish();
}

// The paths are relative to root. Both link cases lead to a file with exactly the wanted bytes, so
// a hash check alone would accept them; they fail because a link is not followed, whether it is
// the last component or a folder on the way.
TEST(ReadLocalChunk, GivesVerifiedBytesOfARegularFileAndNothingElse) {
  zimbrel::testing::TempDir dir;
  const fs::path root = dir / "root";
  const std::string bytes = pattern_bytes(600 * 1024, 1);
  write_file(root / "f", bytes);
  write_file(dir / "outside", bytes);
  fs::create_symlink(dir / "outside", root / "link");
  fs::create_directory_symlink(dir.path(), root / "folder-link");
  fs::create_directories(root / "folder");
  // Opening a pipe for reading normally waits for a writer, and none ever comes here, so a plain
  // blocking open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);

  const std::uint64_t offset = 1000;
  // The file has 614400 bytes, so len is 612400. The chunk ends at 613400, and starting 1001 bytes
  // later would end at 614401, one byte past the end.
  const std::uint32_t len = static_cast<std::uint32_t>(bytes.size() - 2000);
  const wire::ContentHash right = reuse_hash_of(std::string_view(bytes).substr(offset, len));
  struct Case {
    const char* what;
    fs::path path;
    std::uint64_t offset;
    std::uint32_t len;
    wire::ContentHash hash;
    bool found;
  } cases[] = {
      {"the chunk", "f", offset, len, right, true},
      {"a file too short", "f", offset + 1001, len, right, false},
      {"other bytes", "f", offset + 1, len, right, false},
      {"a link to an equal file outside", "link", offset, len, right, false},
      {"a link on the way", "folder-link/outside", offset, len, right, false},
      {"a folder", "folder", 0, 1, right, false},
      {"a pipe, which must not block", "fifo", 0, 1, right, false},
      {"a missing file", "gone", offset, len, right, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = engine::read_local_chunk(root, c.path, c.offset, c.len, c.hash);
    ASSERT_EQ(got.has_value(), c.found);
    if (!got) continue;
    EXPECT_EQ(joined(*got), bytes.substr(offset, len));
    // Read in pieces of at most 256 KiB, never joined.
    ASSERT_EQ(got->size(), 3u);
    // 612400 bytes make two full pieces of 262144 and a last one of 88112.
    EXPECT_EQ((*got)[0].size(), engine::kLocalReadPiece);
    EXPECT_EQ((*got)[1].size(), engine::kLocalReadPiece);
  }
}

class LocalReuseTest : public DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    // The chunk is the middle third of content_, bytes 4096 to 8191, so a read that ignored the
    // offset would give the wrong bytes.
    chunk_ = {.hash = reuse_hash_of(std::string_view(content_).substr(4096, 4096)),
              .size = 4096,
              .offset = 4096};
  }

  // A Hydrated (or other) item whose file holds `bytes`, with the chunk recorded at `offset`.
  std::int64_t item_holding(const std::string& name, const std::string& bytes,
                            store::LocalState state, std::int64_t offset, Micros last_used,
                            std::uint32_t len = 4096) {
    // The row is recorded without checking it against the file, so a test can record a place that
    // is too short, edited or of another length.
    server::NodeInfo node;
    node.name = name;
    const std::int64_t id = add_item(node, state);
    write_file(item_file(name), bytes);
    auto tx = shared_->db->lock();
    auto rec = store::record_local_chunk(tx.connection(), chunk_.hash, id, offset, len, last_used);
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
    EXPECT_TRUE(rec) << rec.error().text();
    return id;
  }
  std::int64_t last_used(std::int64_t item) {
    return int_value("SELECT last_used FROM chunks_local WHERE item_id = " + std::to_string(item));
  }
  std::int64_t rows(std::int64_t item) {
    return int_value("SELECT count(*) FROM chunks_local WHERE item_id = " + std::to_string(item));
  }
  // An error means the lookup itself failed; an empty optional means no place had the chunk.
  Result<std::optional<ChunkPieces>> reuse(std::optional<fs::path> partial = {}) {
    return engine::reuse_local_chunks(*shared_, partial, chunk_);
  }

  std::string content_ = pattern_bytes(3 * 4096, 7);
  wire::ChunkManifestEntry chunk_;
};

// The item holds the right bytes too, so its unchanged last_used of 100 shows that the partial
// file was the source.
TEST_F(LocalReuseTest, ThePartialFileServesFirstWithoutTouchingTheIndex) {
  const auto item = item_holding("a", content_, store::LocalState::Hydrated, 4096, 100);
  write_file(sync_root_ / ".zimbrel/tmp/9.partial", content_);
  auto got = reuse(fs::path(".zimbrel/tmp/9.partial"));
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(*got);
  EXPECT_EQ(joined(**got), content_.substr(4096, 4096));
  EXPECT_EQ(last_used(item), 100);
}

TEST_F(LocalReuseTest, TheNewestPlaceIsTriedFirstAndAFailingOneIsForgotten) {
  const auto older = item_holding("older", content_, store::LocalState::Hydrated, 4096, 100);
  std::string edited = content_;
  // Byte 5000 lies inside the chunk, so the hash no longer matches. A change at byte 100, say,
  // would leave this place usable.
  edited[5000] ^= 1;
  const auto newer = item_holding("newer", edited, store::LocalState::Hydrated, 4096, 200);
  auto got = reuse(fs::path(".zimbrel/tmp/9.partial"));  // no such partial file
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(*got);
  EXPECT_EQ(joined(**got), content_.substr(4096, 4096));
  EXPECT_EQ(rows(newer), 0);
  // A place that serves the chunk gets the current clock time, which moves it to the front of the
  // next lookup.
  EXPECT_EQ(last_used(older), clock_->wall_micros());
}

TEST_F(LocalReuseTest, OnlyTwoPlacesAreTriedAndAPlaceOfAnotherSizeIsLeftAlone) {
  struct Case {
    const char* what;
    store::LocalState state;
    std::uint32_t len;
    bool forgotten;
  } cases[] = {
      {"a placeholder", store::LocalState::Placeholder, 4096, true},
      {"local changes", store::LocalState::Dirty, 4096, true},
      {"another size", store::LocalState::Hydrated, 4095, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Leaves one candidate per case, so an earlier row cannot serve the chunk.
    exec("DELETE FROM chunks_local");
    // The file holds the right bytes in every case; the state or the recorded length alone rules
    // the place out.
    const auto place = item_holding("p" + std::to_string(++n), content_, c.state, 4096, 300, c.len);
    auto got = reuse();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_FALSE(*got);
    EXPECT_EQ(rows(place), c.forgotten ? 0 : 1);
    if (!c.forgotten) {
      EXPECT_EQ(last_used(place), 300);
    }
  }
  // Two failing places newer than a good one: the good one is not reached.
  exec("DELETE FROM chunks_local");
  const auto good = item_holding("good", content_, store::LocalState::Hydrated, 4096, 100);
  // Five bytes end long before offset 4096, so both bad places fail. They are tried at 300 and 200
  // and lose their rows, which uses up the two tries before the good place at 100.
  item_holding("bad 1", "short", store::LocalState::Hydrated, 4096, 200);
  item_holding("bad 2", "short", store::LocalState::Hydrated, 4096, 300);
  auto got = reuse();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_FALSE(*got);
  EXPECT_EQ(last_used(good), 100);
  EXPECT_EQ(int_value("SELECT count(*) FROM chunks_local"), 1);
}

// A broken index must not look like a chunk that was not found, so the outer result fails.
TEST_F(LocalReuseTest, ADatabaseFailureIsReturned) {
  exec("DROP TABLE chunks_local");
  auto got = reuse();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), CoreError::Kind::Database);
}

}  // namespace
}  // namespace zimbrel::core::testing
