// A file renamed onto the name of another item's file, met by the scan: the entry at that name is
// the renamed file's item, moved, while the item whose name it took is met by its own file
// wherever it went (or, its file gone, takes the entry as its new content). Whichever entry the
// disk lists first, or the watcher reports first, the outcome is the same.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <algorithm>
#include <string_view>

#include "engine/scan/changed_paths.hpp"
#include "local/placeholder.hpp"
#include "scan_fixture.hpp"
#include "store/items.hpp"

namespace zimbrel::core::engine::testing {
namespace {

namespace fs = std::filesystem;

enum class TakenNameVia { FullScan, ChangedPaths };

struct TakenName {
  bool freed;        // the item whose name is taken is a placeholder of save-space mode
  bool own_deleted;  // its file was deleted, not renamed away
  TakenNameVia via;
  bool reversed;  // the listing (or the watcher's batch) in reverse name order
};

std::string taken_name_text(const TakenName& c) {
  return fmt::format("{}File{}{}{}", c.freed ? "Freed" : "Synced",
                     c.own_deleted ? "Deleted" : "RenamedAway",
                     c.via == TakenNameVia::FullScan ? "FullScan" : "ChangedPaths",
                     c.reversed ? "Reversed" : "Forward");
}

void PrintTo(const TakenName& c, std::ostream* os) { *os << taken_name_text(c); }

class TakenNameTest : public ScanTest {
 protected:
  void SetUp() override {
    ScanTest::SetUp();
    add_spaces();
  }
  // A file freed to a placeholder of its server's 4 bytes, as save-space mode leaves it.
  std::int64_t freed_file(std::int64_t parent, const std::string& name) {
    const std::int64_t id = synced_file(parent, name, "data");
    const store::Item item{.kind = store::ItemKind::File, .size = 4, .modified_at = kFileTime};
    EXPECT_TRUE(local::create_placeholder_file(root(), path_of(id), item, 022));
    exec(fmt::format(
        "UPDATE items SET local_state = 0, file_id = {}, local_size = 4, local_mtime = {} WHERE "
        "id = {}",
        store::stored_file_id(inode_of(path_of(id))), kFileTime, id));
    return id;
  }
};

class TakenNames : public TakenNameTest, public ::testing::WithParamInterface<TakenName> {};

// Docs/data.tar.gz (the item whose name is taken) and Docs/big.bin. The user renames
// data.tar.gz to Report.PDF (or deletes it), then big.bin to data.tar.gz, before the scan.
TEST_P(TakenNames, TheEntryIsTheRenamedFilesItemWhateverTheOrder) {
  const TakenName& c = GetParam();
  const std::int64_t docs = synced_folder(kMineRoot, "Docs");
  const std::int64_t taken =
      c.freed ? freed_file(docs, "data.tar.gz") : synced_file(docs, "data.tar.gz", "an archive");
  const std::int64_t renamed = synced_file(docs, "big.bin", "big");
  const store::ItemRow before = item(taken);
  const fs::path at = root() / "Mine" / "Docs";
  if (c.own_deleted) {
    fs::remove(at / "data.tar.gz");
  } else {
    fs::rename(at / "data.tar.gz", at / "Report.PDF");
  }
  fs::rename(at / "big.bin", at / "data.tar.gz");
  const std::uint64_t moved_inode = inode_of(at / "data.tar.gz");

  const auto order = [reversed = c.reversed](std::string_view a, std::string_view b) {
    return reversed ? b < a : a < b;
  };
  if (c.via == TakenNameVia::FullScan) {
    engine().listing_order = order;
    full_scan();
  } else {
    std::vector<fs::path> names = {"Report.PDF", "big.bin", "data.tar.gz"};
    std::sort(names.begin(), names.end(),
              [&](const fs::path& a, const fs::path& b) { return order(a.native(), b.native()); });
    std::vector<local::BatchEntry> batch;
    for (const fs::path& name : names) batch.push_back({local::BatchKind::Path, at / name});
    auto done = scan_changed_paths(engine(), std::move(batch));
    ASSERT_TRUE(done) << done.error().text();
  }

  const int state = c.freed ? 0 : 1;
  if (c.own_deleted) {
    // The taken name's item has the entry as its new content; the renamed file's item is gone.
    EXPECT_EQ(children(docs), fmt::format("{}:data.tar.gz:1:2", taken));
    EXPECT_EQ(item(taken).file_id, store::stored_file_id(moved_inode));
    EXPECT_EQ(uploads(), fmt::format("{}:1 {}:4", taken, renamed));
    return;
  }
  // Two moves, the one that frees the name first; nothing deleted, nothing new.
  EXPECT_EQ(children(docs),
            fmt::format("{}:Report.PDF:1:{} {}:data.tar.gz:1:1", taken, state, renamed));
  EXPECT_EQ(item(taken).file_id, before.file_id);
  EXPECT_EQ(item(taken).node_id, before.node_id);
  EXPECT_EQ(item(renamed).file_id, store::stored_file_id(moved_inode));
  EXPECT_EQ(uploads(), fmt::format("{}:3 {}:3", taken, renamed));
  ASSERT_TRUE(fs::exists(at / "Report.PDF"));
  EXPECT_EQ(fs::file_size(at / "Report.PDF"), c.freed ? 4u : 10u);
  EXPECT_EQ(fs::file_size(at / "data.tar.gz"), 3u);
}

std::vector<TakenName> taken_name_cases() {
  std::vector<TakenName> out;
  for (const bool own_deleted : {false, true}) {
    for (const bool freed : {false, true}) {
      for (const TakenNameVia via : {TakenNameVia::FullScan, TakenNameVia::ChangedPaths}) {
        for (const bool reversed : {false, true})
          out.push_back({freed, own_deleted, via, reversed});
      }
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(EveryOrder, TakenNames, ::testing::ValuesIn(taken_name_cases()),
                         [](const ::testing::TestParamInfo<TakenName>& info) {
                           return taken_name_text(info.param);
                         });

class EmptyFileOntoTakenName : public TakenNameTest,
                               public ::testing::WithParamInterface<TakenName> {};

// An empty server file stays marked once downloaded, its placeholder being all its content. The
// user deletes data.tar.gz and renames such a file onto its name: the entry there is the user's
// empty file, never a placeholder of data.tar.gz written into.
TEST_P(EmptyFileOntoTakenName, IsTheNewContentOfTheName) {
  const TakenName& c = GetParam();
  const std::int64_t docs = synced_folder(kMineRoot, "Docs");
  const std::int64_t taken =
      c.freed ? freed_file(docs, "data.tar.gz") : synced_file(docs, "data.tar.gz", "an archive");
  const std::int64_t renamed = synced_file(docs, "b c.txt", "");
  ASSERT_EQ(::lsetxattr(path_of(renamed).c_str(), local::kStateAttribute,
                        local::kPlaceholderState.data(), local::kPlaceholderState.size(), 0),
            0);
  const fs::path at = root() / "Mine" / "Docs";
  fs::remove(at / "data.tar.gz");
  fs::rename(at / "b c.txt", at / "data.tar.gz");

  const auto order = [reversed = c.reversed](std::string_view a, std::string_view b) {
    return reversed ? b < a : a < b;
  };
  if (c.via == TakenNameVia::FullScan) {
    engine().listing_order = order;
    full_scan();
  } else {
    std::vector<fs::path> names = {"b c.txt", "data.tar.gz"};
    if (c.reversed) std::reverse(names.begin(), names.end());
    std::vector<local::BatchEntry> batch;
    for (const fs::path& name : names) batch.push_back({local::BatchKind::Path, at / name});
    auto done = scan_changed_paths(engine(), std::move(batch));
    ASSERT_TRUE(done) << done.error().text();
  }

  // No conflict copy, and the server's content does not come back over the user's.
  EXPECT_EQ(children(docs), fmt::format("{}:data.tar.gz:1:2", taken));
  EXPECT_EQ(fs::file_size(at / "data.tar.gz"), 0u);
  EXPECT_EQ(uploads(), fmt::format("{}:1 {}:4", taken, renamed));
  EXPECT_EQ(int_value("SELECT count(*) FROM queue_download"), 0);
}

std::vector<TakenName> deleted_name_cases() {
  std::vector<TakenName> out;
  for (const TakenName& c : taken_name_cases()) {
    if (c.own_deleted) out.push_back(c);
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(EveryOrder, EmptyFileOntoTakenName,
                         ::testing::ValuesIn(deleted_name_cases()),
                         [](const ::testing::TestParamInfo<TakenName>& info) {
                           return taken_name_text(info.param);
                         });

class TakenFolderNames : public TakenNameTest {};

// The same for two folders: Docs is renamed to Old, then Work to Docs. Each keeps its item and
// what it holds.
TEST_F(TakenFolderNames, TheFolderAtTheNameIsTheRenamedFoldersItemWhateverTheOrder) {
  int n = 0;
  for (const TakenNameVia via : {TakenNameVia::FullScan, TakenNameVia::ChangedPaths}) {
    for (const bool reversed : {false, true}) {
      SCOPED_TRACE(fmt::format("{} {}",
                               via == TakenNameVia::FullScan ? "full scan" : "changed paths",
                               reversed ? "reversed" : "forward"));
      const std::int64_t base = synced_folder(kMineRoot, fmt::format("Case {}", ++n));
      const std::int64_t taken = synced_folder(base, "Docs");
      const std::int64_t kept = synced_file(taken, "a.txt", "kept in Docs");
      const std::int64_t renamed = synced_folder(base, "Work");
      const std::int64_t moved = synced_file(renamed, "b.txt", "kept in Work");
      const fs::path at = path_of(base);
      fs::rename(at / "Docs", at / "Old");
      fs::rename(at / "Work", at / "Docs");
      exec("DELETE FROM queue_upload");

      const auto order = [reversed](std::string_view a, std::string_view b) {
        return reversed ? b < a : a < b;
      };
      if (via == TakenNameVia::FullScan) {
        engine().listing_order = order;
        full_scan();
      } else {
        std::vector<fs::path> names = {"Docs", "Old", "Work"};
        if (reversed) std::reverse(names.begin(), names.end());
        std::vector<local::BatchEntry> batch;
        for (const fs::path& name : names) batch.push_back({local::BatchKind::Path, at / name});
        auto done = scan_changed_paths(engine(), std::move(batch));
        ASSERT_TRUE(done) << done.error().text();
      }

      EXPECT_EQ(children(base), fmt::format("{}:Old:0:1 {}:Docs:0:1", taken, renamed));
      EXPECT_EQ(children(taken), fmt::format("{}:a.txt:1:1", kept));
      EXPECT_EQ(children(renamed), fmt::format("{}:b.txt:1:1", moved));
      EXPECT_EQ(uploads(), fmt::format("{}:3 {}:3", taken, renamed));
    }
  }
}

}  // namespace
}  // namespace zimbrel::core::engine::testing
