// Changed files that still carry the placeholder state attribute: what the user never wrote is
// never taken for content, and what the user wrote into a placeholder is kept beside it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <fstream>
#include <iterator>

#include "engine/scan/scan_entry.hpp"
#include "local/placeholder.hpp"
#include "scan_fixture.hpp"
#include "store/items.hpp"

namespace zimbrel::core::engine::testing {
namespace {

namespace fs = std::filesystem;
using store::LocalState;

constexpr Micros kTouchedTime = kFileTime + 5'000'000;

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool carries_mark(const fs::path& p) {
  std::array<char, 32> value{};
  const ssize_t got = ::lgetxattr(p.c_str(), local::kStateAttribute, value.data(), value.size());
  return got > 0 &&
         std::string_view(value.data(), static_cast<std::size_t>(got)) == local::kPlaceholderState;
}

int mode_bits(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// What a user does to a placeholder to write into it: make it writable, append.
void append_after_chmod(const fs::path& p, const std::string& text) {
  ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  std::ofstream(p, std::ios::binary | std::ios::app) << text;
}

class MarkedEntry : public ScanTest {
 protected:
  void SetUp() override {
    ScanTest::SetUp();
    add_spaces();
  }
  // A file freed to a placeholder of its 4 bytes, as a sync leaves it: the row a Placeholder with
  // the placeholder's stat recorded.
  std::int64_t placeholder_file(std::int64_t parent, const std::string& name) {
    const std::int64_t id = synced_file(parent, name, "data");
    make_placeholder(id, kFileTime);
    exec(fmt::format(
        "UPDATE items SET local_state = 0, file_id = {}, local_size = 4, local_mtime = {} WHERE "
        "id = {}",
        store::stored_file_id(inode_of(path_of(id))), kFileTime, id));
    return id;
  }
  void make_placeholder(std::int64_t id, Micros mtime) {
    const store::Item item{.kind = store::ItemKind::File, .size = 4, .modified_at = mtime};
    ASSERT_TRUE(local::create_placeholder_file(root(), path_of(id), item, 022));
  }
  std::string copy_name_like(const std::string& stem) {
    return text_value(fmt::format(
        "SELECT coalesce(max(name), '') FROM items WHERE name LIKE '{} (conflict from laptop, %'",
        stem));
  }
  std::int64_t content_uploads(std::int64_t id) {
    return int_value(
        fmt::format("SELECT count(*) FROM queue_upload WHERE item_id = {} AND op = 1", id));
  }
  std::int64_t downloads(std::int64_t id) {
    return int_value(fmt::format("SELECT count(*) FROM queue_download WHERE item_id = {}", id));
  }
  // The placeholder of the server's 4 bytes at the item's path, as the engine makes it.
  void expect_placeholder_back(std::int64_t id) {
    const fs::path p = path_of(id);
    EXPECT_TRUE(carries_mark(p));
    EXPECT_EQ(mode_bits(p), 0);
    EXPECT_EQ(fs::file_size(p), 4u);
    const store::ItemRow row = item(id);
    EXPECT_EQ(row.local_state, LocalState::Placeholder);
    EXPECT_EQ(row.file_id, store::stored_file_id(inode_of(p)));
    EXPECT_EQ(row.local_size, 4);
    EXPECT_EQ(content_uploads(id), 0);
  }
  // The pull may have gone past a version while the user's bytes stood in the placeholder: the
  // space is to be fetched whole. The snapshot that does so marks it fetched again.
  void expect_refetch_then_fetched(const std::string& space) {
    EXPECT_EQ(int_value(fmt::format("SELECT synced_once FROM spaces WHERE name = '{}'", space)), 0);
    exec("UPDATE spaces SET synced_once = 1");
  }
};

// Bytes written into a placeholder stand among zeros the user never wrote: they are kept as a
// conflict copy beside it and the server's version comes back; pinned content is fetched again.
TEST_F(MarkedEntry, WhatWasWrittenIntoAPlaceholderIsKeptBesideItNeverSentAsItsVersion) {
  for (const bool pinned : {true, false}) {
    SCOPED_TRACE(pinned);
    const std::string stem = pinned ? "a" : "b";
    const std::int64_t id = placeholder_file(kMineRoot, stem + ".txt");
    exec(fmt::format("UPDATE items SET pin = {} WHERE id = {}",
                     static_cast<int>(pinned ? store::Pin::AlwaysLocal : store::Pin::OnlineOnly),
                     id));
    append_after_chmod(path_of(id), " mine");

    const ScanCounts counts = full_scan();
    EXPECT_EQ(counts.changed, 0);
    expect_placeholder_back(id);
    expect_refetch_then_fetched("Mine");
    EXPECT_EQ(downloads(id), pinned ? 1 : 0);

    const std::string copy = copy_name_like(stem);
    ASSERT_FALSE(copy.empty());
    const std::int64_t copy_id =
        int_value(fmt::format("SELECT id FROM items WHERE name = '{}'", copy));
    const fs::path copy_path = root() / "Mine" / copy;
    EXPECT_EQ(bytes_of(copy_path), std::string(4, '\0') + " mine");
    // The copy is the user's file now: unmarked, so that it can go up.
    EXPECT_FALSE(carries_mark(copy_path));
    EXPECT_EQ(item(copy_id).local_state, LocalState::Dirty);
    EXPECT_EQ(item(copy_id).node_id, std::nullopt);
    EXPECT_EQ(content_uploads(copy_id), 1);
    EXPECT_EQ(int_value(fmt::format("SELECT count(*) FROM conflicts WHERE item_id = {}", id)), 1);
    const std::string problem = fmt::format(
        "problem 6: \"Mine/{}.txt\" was written while its content was not on this "
        "device; what was written is kept as \"Mine/{}\"",
        stem, copy);
    const std::vector<std::string> seen = lines();
    EXPECT_NE(std::find(seen.begin(), seen.end(), problem), seen.end())
        << fmt::format("{}", fmt::join(seen, "\n"));
    // Settled: the next scan finds nothing to do.
    EXPECT_EQ(full_scan(), ScanCounts{});
  }
}

// Cut short, emptied or lengthened, a placeholder gets no data block, yet its length is the
// user's: it is kept beside the item as written into, never taken for the untouched placeholder
// (whose server content would come back over it).
// Bytes written into a placeholder still at 000 (root writes whatever the mode): the copy kept
// beside it gets what a new file gets under the umask, never more.
TEST_F(MarkedEntry, AWrittenPlaceholderAtNoModeIsKeptWithTheUmasksMode) {
  for (const mode_t umask : {mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(umask);
    const std::string stem = fmt::format("u{:o}", umask);
    const std::int64_t id = placeholder_file(kMineRoot, stem + ".txt");
    std::ofstream(path_of(id), std::ios::binary | std::ios::app) << " mine";
    ASSERT_EQ(mode_bits(path_of(id)), 0);
    const mode_t before = ::umask(umask);
    full_scan();
    ::umask(before);
    exec("UPDATE spaces SET synced_once = 1");
    const std::string copy = copy_name_like(stem);
    ASSERT_FALSE(copy.empty());
    EXPECT_EQ(mode_bits(root() / "Mine" / copy), static_cast<int>(0666 & ~umask));
  }
}

TEST_F(MarkedEntry, APlaceholderCutOrLengthenedWithoutDataIsKeptBesideIt) {
  for (const off_t length : {off_t{2}, off_t{0}, off_t{10}}) {
    SCOPED_TRACE(length);
    const std::string stem = fmt::format("cut{}", length);
    const std::int64_t id = placeholder_file(kMineRoot, stem + ".txt");
    ASSERT_EQ(::chmod(path_of(id).c_str(), 0644), 0);
    ASSERT_EQ(::truncate(path_of(id).c_str(), length), 0);

    const ScanCounts counts = full_scan();
    EXPECT_EQ(counts.reverted, 1);
    expect_placeholder_back(id);
    expect_refetch_then_fetched("Mine");
    const std::string copy = copy_name_like(stem);
    ASSERT_FALSE(copy.empty());
    const fs::path copy_path = root() / "Mine" / copy;
    EXPECT_EQ(bytes_of(copy_path), std::string(static_cast<std::size_t>(length), '\0'));
    EXPECT_FALSE(carries_mark(copy_path));
    EXPECT_EQ(full_scan(), ScanCounts{});
  }
}

// A pull that a crash ends after it rewrote a placeholder at the next version's length, before
// the row took that length: still mode 000, never made writable, it holds nothing of the user's.
TEST_F(MarkedEntry, APlaceholderOfAnotherLengthStillAsMadeIsNoContent) {
  const std::int64_t id = placeholder_file(kMineRoot, "next.txt");
  const store::Item next{.kind = store::ItemKind::File, .size = 9, .modified_at = kTouchedTime};
  ASSERT_TRUE(local::create_placeholder_file(root(), path_of(id), next, 022));

  EXPECT_EQ(full_scan(), ScanCounts{});
  EXPECT_EQ(copy_name_like("next"), "");
  const store::ItemRow row = item(id);
  EXPECT_EQ(row.local_state, LocalState::Placeholder);
  EXPECT_EQ(row.local_size, 9);
  EXPECT_EQ(row.file_id, store::stored_file_id(inode_of(path_of(id))));
  EXPECT_TRUE(carries_mark(path_of(id)));
  EXPECT_EQ(uploads(), "");
}

TEST_F(MarkedEntry, InAReadOnlySpaceTheWrittenPlaceholderIsKeptAsideUnmarked) {
  const std::int64_t id = placeholder_file(kDesignRoot, "plan.txt");
  append_after_chmod(path_of(id), " mine");
  EXPECT_EQ(full_scan().reverted, 1);
  expect_placeholder_back(id);
  expect_refetch_then_fetched("Design");
  const fs::path kept = root() / "Mine" / "Conflicts" / "Design";
  ASSERT_TRUE(fs::is_directory(kept));
  int copies = 0;
  for (const auto& entry : fs::directory_iterator(kept)) {
    ++copies;
    EXPECT_EQ(bytes_of(entry.path()), std::string(4, '\0') + " mine");
    EXPECT_FALSE(carries_mark(entry.path()));
  }
  EXPECT_EQ(copies, 1);
}

// The walk reads a folder's entries before the transaction that compares them with their rows,
// and a job may put another file at a name in between: an upload's conflict copy moves the
// user's edit aside and puts the server's placeholder back. The placeholder now there holds
// nothing the user wrote, whatever the walk read at the name.
TEST_F(MarkedEntry, AnEntryReplacedSinceTheWalkReadItIsNeverTakenForTheFileNowThere) {
  const std::int64_t id = placeholder_file(kMineRoot, "report.txt");
  const fs::path aside = root() / "Mine" / "report (moved aside).txt";
  std::ofstream(aside, std::ios::binary) << "the user's edit";
  set_mtime(aside, kTouchedTime);
  struct stat st {};
  ASSERT_EQ(::stat(aside.c_str(), &st), 0);
  LocalEntry read_before;
  read_before.name = "report.txt";
  read_before.file_id = st.st_ino;
  read_before.size = static_cast<std::uint64_t>(st.st_size);
  read_before.mtime = kTouchedTime;
  read_before.allocated = static_cast<std::uint64_t>(st.st_blocks) * 512;

  ScanContext ctx = context(kMineBlob);
  std::vector<std::int64_t> subfolders;
  {
    store::Tx tx = db_->lock();
    auto done = scan_entry(ctx, tx.connection(), kMineRoot, read_before, subfolders);
    ASSERT_TRUE(done) << done.error().text();
  }
  EXPECT_EQ(ctx.counts, ScanCounts{});
  EXPECT_EQ(copy_name_like("report"), "");
  EXPECT_EQ(int_value("SELECT count(*) FROM conflicts"), 0);
  expect_placeholder_back(id);
  EXPECT_EQ(item(id).local_mtime, kFileTime);
  EXPECT_EQ(lines(), std::vector<std::string>{});
}

// A touched placeholder, or one that took the place of a synced file (a free the engine did not
// see end), holds no data: it is no content, and the row follows what is on disk.
TEST_F(MarkedEntry, AnUnwrittenPlaceholderIsNeverContent) {
  const std::int64_t touched = placeholder_file(kMineRoot, "touched.txt");
  set_mtime(path_of(touched), kTouchedTime);
  const std::int64_t freed = synced_file(kMineRoot, "freed.txt", "data");
  exec(
      fmt::format("INSERT INTO chunks_local (hash, item_id, offset, len, last_used) VALUES (x'aa', "
                  "{}, 0, 4, 0)",
                  freed));
  make_placeholder(freed, kTouchedTime);

  EXPECT_EQ(full_scan(), ScanCounts{});
  for (const std::int64_t id : {touched, freed}) {
    SCOPED_TRACE(id);
    const store::ItemRow row = item(id);
    EXPECT_EQ(row.local_state, LocalState::Placeholder);
    EXPECT_EQ(row.local_mtime, kTouchedTime);
    EXPECT_EQ(row.file_id, store::stored_file_id(inode_of(path_of(id))));
    EXPECT_TRUE(carries_mark(path_of(id)));
  }
  EXPECT_EQ(uploads(), "");
  EXPECT_EQ(int_value("SELECT count(*) FROM chunks_local"), 0);
  EXPECT_EQ(int_value("SELECT synced_once FROM spaces WHERE name = 'Mine'"), 1);
  EXPECT_EQ(full_scan(), ScanCounts{});
}

// An empty file's placeholder is its whole content, and it stays marked once downloaded: what
// the user writes into it is an ordinary edit, which goes up without the mark.
TEST_F(MarkedEntry, AnEditOfASyncedFileThatKeptTheMarkIsAnEdit) {
  const std::int64_t id = synced_file(kMineRoot, "notes.txt", "");
  ASSERT_EQ(::lsetxattr(path_of(id).c_str(), local::kStateAttribute,
                        local::kPlaceholderState.data(), local::kPlaceholderState.size(), 0),
            0);
  std::ofstream(path_of(id), std::ios::binary | std::ios::app) << "written";
  EXPECT_EQ(full_scan(), (ScanCounts{.changed = 1}));
  EXPECT_EQ(item(id).local_state, LocalState::Dirty);
  EXPECT_EQ(content_uploads(id), 1);
  EXPECT_FALSE(carries_mark(path_of(id)));
  EXPECT_EQ(bytes_of(path_of(id)), "written");
}

}  // namespace
}  // namespace zimbrel::core::engine::testing
