// The comparison of entries found on disk with their rows: the decision table of known files,
// new entries, names, and what the walk never looks at.
#include "engine/scan/scan_entry.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "engine/base/item_record.hpp"
#include "engine/scan/scan_walk.hpp"
#include "local/placeholder.hpp"
#include "scan_fixture.hpp"
#include "statement_log.hpp"
#include "store/items.hpp"

namespace zimbrel::core::engine::testing {
namespace {

namespace fs = std::filesystem;
using store::LocalState;

constexpr Micros kLater = kFileTime + 5'000'000;
constexpr Micros kServer = kFileTime - 7'000'000;

// The problem lines the sink was told, sorted (the walk meets entries in directory order).
std::vector<std::string> problem_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    if (line.rfind("problem ", 0) == 0) out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Binds a socket at `path`: a socket file in the folder.
void make_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.native().size(), sizeof addr.sun_path);
  std::copy(path.native().begin(), path.native().end(), addr.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

class ScanEntryTest : public ScanTest {
 protected:
  void SetUp() override {
    ScanTest::SetUp();
    add_spaces();
  }
  // Rewrites a file's content and sets its time.
  void rewrite(std::int64_t id, const std::string& content, Micros mtime) {
    std::ofstream(path_of(id), std::ios::binary | std::ios::trunc) << content;
    set_mtime(path_of(id), mtime);
  }
};

TEST_F(ScanEntryTest, KnownFilesFollowTheDecisionTable) {
  enum Outcome { Unchanged, Changed, Nothing };
  struct Case {
    const char* name;
    LocalState state;
    const char* recorded;  // local_size, local_mtime as SQL
    const char* server;    // size, mtime as SQL
    std::string content;   // on disk: the seeded "data" is 4 bytes
    Micros disk_mtime;
    bool content_queued;
    Outcome expected;
    // The entry is the engine's placeholder of the content's size at the disk time (the state
    // attribute, no data written), not the written content.
    bool marked = false;
  };
  const std::string t = std::to_string(kFileTime);
  const std::string later = std::to_string(kLater);
  const std::string server = std::to_string(kServer);
  const Case cases[] = {
      {"p-as-server", LocalState::Placeholder, "NULL, NULL", "4, @t", "data", kFileTime, false,
       Unchanged},
      {"p-grown", LocalState::Placeholder, "NULL, NULL", "4, @t", "data+", kFileTime, false,
       Changed},
      {"p-local-time", LocalState::Placeholder, "4, @later", "4, @server", "data", kLater, false,
       Unchanged},
      // A touched placeholder holds nothing of the user's: its new time alone is no content.
      {"p-new-time", LocalState::Placeholder, "4, @t", "4, @server", "data", kLater, false,
       Unchanged, true},
      // A file saved in the placeholder's place is an edit.
      {"p-new-time-replaced", LocalState::Placeholder, "4, @t", "4, @server", "data", kLater, false,
       Changed},
      {"p-other-size-as-server", LocalState::Placeholder, "9, @t", "4, @t", "data", kFileTime,
       false, Unchanged},
      {"p-recorded-but-as-server", LocalState::Placeholder, "4, @later", "4, @server", "data",
       kServer, false, Unchanged},
      {"h-same", LocalState::Hydrated, "4, @t", "4, @t", "data", kFileTime, false, Unchanged},
      {"h-touched", LocalState::Hydrated, "4, @t", "4, @t", "data", kLater, false, Changed},
      {"h-unrecorded", LocalState::Hydrated, "NULL, NULL", "4, @t", "data", kFileTime, false,
       Changed},
      {"h-other-size", LocalState::Hydrated, "9, @t", "4, @t", "data", kFileTime, false, Changed},
      {"d-queued", LocalState::Dirty, "4, @t", "4, @server", "data", kFileTime, true, Nothing},
      {"d-not-queued", LocalState::Dirty, "4, @t", "4, @server", "data", kFileTime, false, Changed},
      {"d-touched-queued", LocalState::Dirty, "4, @t", "4, @server", "data", kLater, true, Changed},
      {"c-queued", LocalState::Conflict, "4, @t", "4, @server", "data", kFileTime, true, Nothing},
      {"u-grown", LocalState::Uploading, "4, @t", "4, @t", "data and more", kLater, false, Nothing},
  };
  auto fill = [&](std::string sql) {
    for (auto [key, value] : {std::pair{"@later", later}, {"@server", server}, {"@t", t}}) {
      for (auto at = sql.find(key); at != std::string::npos; at = sql.find(key)) {
        sql.replace(at, std::string_view(key).size(), value);
      }
    }
    return sql;
  };
  std::vector<std::int64_t> ids;
  for (const Case& c : cases) {
    const std::int64_t id = synced_file(kMineRoot, c.name);
    ids.push_back(id);
    exec(
        fill(fmt::format("UPDATE items SET local_state = {}, (local_size, local_mtime) = ({}), "
                         "(size, mtime) = ({}) WHERE id = {}",
                         static_cast<int>(c.state), c.recorded, c.server, id)));
    if (c.content_queued) {
      exec(
          fmt::format("INSERT INTO queue_upload (item_id, op, space_id, idem_key) VALUES ({}, 1, "
                      "{}, x'{:032x}')",
                      id, kMineBlob, id));
    }
    if (c.marked) {
      const store::Item placeholder{
          .kind = store::ItemKind::File, .size = c.content.size(), .modified_at = c.disk_mtime};
      ASSERT_TRUE(local::create_placeholder_file(root(), path_of(id), placeholder, 022));
    } else {
      rewrite(id, c.content, c.disk_mtime);
    }
  }

  const ScanCounts counts = full_scan();
  // Mine is scanned first, with the first generation of the run; the team space takes the next.
  const std::int64_t generation =
      int_value("SELECT CAST(value AS INTEGER) - 1 FROM meta WHERE key = 'scan_gen'");
  int changed = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::int64_t id = ids[i];
    const store::ItemRow row = item(id);
    const std::int64_t fresh_keys =
        int_value(fmt::format("SELECT count(*) FROM queue_upload WHERE item_id = {} AND op = 1 AND "
                              "idem_key != x'{:032x}'",
                              id, id));
    EXPECT_EQ(int_value(fmt::format("SELECT scan_gen FROM items WHERE id = {}", id)), generation);
    if (c.expected == Changed) {
      ++changed;
      EXPECT_EQ(row.local_state, LocalState::Dirty);
      EXPECT_EQ(fresh_keys, 1);
      EXPECT_EQ(row.local_size, static_cast<std::int64_t>(c.content.size()));
      EXPECT_EQ(row.local_mtime, c.disk_mtime);
    } else {
      EXPECT_EQ(row.local_state, c.state);
      EXPECT_EQ(fresh_keys, 0);
    }
    if (c.marked) {
      // Recorded, so that the next scan does not find it changed again.
      EXPECT_EQ(row.local_size, static_cast<std::int64_t>(c.content.size()));
      EXPECT_EQ(row.local_mtime, c.disk_mtime);
      EXPECT_EQ(row.file_id, store::stored_file_id(inode_of(path_of(id))));
    }
  }
  EXPECT_EQ(counts.changed, changed);
  EXPECT_EQ(counts, (ScanCounts{.changed = changed}));
}

TEST_F(ScanEntryTest, AChangedFileLosesItsChunkPlacesAndPendingDownload) {
  const std::int64_t id = synced_file(kMineRoot, "report.txt");
  exec(fmt::format(
      "INSERT INTO chunks_local (hash, item_id, offset, len, last_used) VALUES (x'aa', {0}, 0, 4, "
      "0); INSERT INTO queue_download (item_id, priority) VALUES ({0}, 1)",
      id));
  rewrite(id, "edited", kLater);
  EXPECT_EQ(full_scan(), (ScanCounts{.changed = 1}));
  EXPECT_EQ(int_value("SELECT count(*) FROM chunks_local"), 0);
  EXPECT_EQ(int_value("SELECT count(*) FROM queue_download"), 0);
  EXPECT_EQ(item(id).last_used, kWall);
  // A changed file keeps its node id on its queued content row; no event of its own.
  EXPECT_EQ(int_value(fmt::format("SELECT node_id = x'{:032x}' FROM queue_upload", id)), 1);
  EXPECT_EQ(lines(), std::vector<std::string>{});
}

TEST_F(ScanEntryTest, ANewInodeAloneIsNoChangeButIsRecorded) {
  const std::int64_t file = synced_file(kMineRoot, "same.txt");
  const std::int64_t folder = synced_folder(kMineRoot, "Photos");
  // Both replaced by entries of the same kind, size and time; made before the old ones go, so
  // their inodes differ.
  const std::filesystem::path mine = root() / "Mine";
  std::ofstream(mine / "same.new") << "data";
  set_mtime(mine / "same.new", kFileTime);
  std::filesystem::rename(mine / "same.new", mine / "same.txt");
  std::filesystem::create_directory(mine / "Photos.new");
  std::ofstream(mine / "Photos.new" / "inside.txt") << "new";
  std::filesystem::rename(mine / "Photos", mine / "Photos.old");
  std::filesystem::rename(mine / "Photos.new", mine / "Photos");
  std::filesystem::remove(mine / "Photos.old");
  exec(fmt::format("UPDATE items SET local_size = 1, local_mtime = 2 WHERE id = {}", folder));

  EXPECT_EQ(full_scan(), (ScanCounts{.created = 1}));
  const store::ItemRow f = item(file);
  EXPECT_EQ(f.file_id, store::stored_file_id(inode_of(path_of(file))));
  EXPECT_EQ(f.local_state, LocalState::Hydrated);
  EXPECT_EQ(f.local_size, 4);
  const store::ItemRow d = item(folder);
  EXPECT_EQ(d.file_id, store::stored_file_id(inode_of(path_of(folder))));
  EXPECT_EQ(d.local_size, std::nullopt);
  EXPECT_EQ(d.local_mtime, std::nullopt);
  // The new folder was descended into.
  EXPECT_NE(children(folder).find(":inside.txt:1:2"), std::string::npos) << children(folder);
}

TEST_F(ScanEntryTest, NewEntriesBecomeItemsWithTheirCreationQueued) {
  const std::filesystem::path mine = root() / "Mine";
  std::filesystem::create_directories(mine / "New folder" / "Deeper");
  std::ofstream(mine / "New folder" / "Deeper" / "a.txt") << "abc";
  std::ofstream(mine / "empty.txt");
  set_mtime(mine / "empty.txt", kLater);

  EXPECT_EQ(full_scan(), (ScanCounts{.created = 4}));
  const std::int64_t folder = int_value("SELECT id FROM items WHERE name = 'New folder'");
  const std::int64_t deeper = int_value("SELECT id FROM items WHERE name = 'Deeper'");
  const std::int64_t file = int_value("SELECT id FROM items WHERE name = 'a.txt'");
  const std::int64_t empty = int_value("SELECT id FROM items WHERE name = 'empty.txt'");
  const store::ItemRow f = item(file);
  EXPECT_EQ(f.parent_id, deeper);
  EXPECT_EQ(f.local_state, LocalState::Dirty);
  EXPECT_EQ(f.node_id, std::nullopt);
  EXPECT_EQ(f.size, 3);
  EXPECT_EQ(f.local_size, 3);
  EXPECT_EQ(f.file_id, store::stored_file_id(inode_of(mine / "New folder" / "Deeper" / "a.txt")));
  EXPECT_EQ(f.last_used, kWall);
  const store::ItemRow d = item(folder);
  EXPECT_EQ(d.local_state, LocalState::Hydrated);
  EXPECT_EQ(d.local_size, std::nullopt);
  EXPECT_EQ(d.kind, store::ItemKind::Folder);
  EXPECT_EQ(item(empty).local_mtime, kLater);
  // Content for files (the empty one too), mkdir for folders; no node, no previous path.
  std::vector<std::string> ops;
  for (const std::int64_t id : {folder, deeper, file, empty}) {
    ops.push_back(text_value(
        fmt::format("SELECT op || ':' || typeof(node_id) || ':' || typeof(previous_path) || ':' || "
                    "(space_id = {}) FROM queue_upload WHERE item_id = {}",
                    kMineBlob, id)));
  }
  EXPECT_EQ(ops, (std::vector<std::string>{"2:null:null:1", "2:null:null:1", "1:null:null:1",
                                           "1:null:null:1"}));
  auto got = lines();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{
                     "changed Mine/New folder 1", "changed Mine/New folder/Deeper 1",
                     "changed Mine/New folder/Deeper/a.txt 2", "changed Mine/empty.txt 2"}));
  // A second scan finds nothing new.
  EXPECT_EQ(full_scan(), ScanCounts{});
}

// The new entries of a batch walk their folder once, read no row back, and their records are
// those the stored rows give, with the path and the pin a walk of their own would give; the
// batch's lookups still serve the entries after them.
TEST_F(ScanEntryTest, NewEntriesWalkTheirFolderOnceAndRecordTheRowsAsStored) {
  for (const int entries : {1, 3}) {
    SCOPED_TRACE(entries);
    const std::int64_t folder = synced_folder(kMineRoot, "Pinned" + std::to_string(entries));
    exec(fmt::format("UPDATE items SET pin = 2 WHERE id = {}", folder));
    for (int i = 0; i < entries; ++i) {
      std::ofstream(path_of(folder) / fmt::format("new{}.txt", i)) << std::string(i, 'x');
    }
    std::filesystem::create_directory(path_of(folder) / "sub");
    const std::int64_t known = synced_file(folder, "known.txt");
    changes().records.clear();
    std::optional<zimbrel::testing::StatementLog> log;
    {
      store::Tx tx = db_->lock();
      log.emplace(tx.connection());
    }
    ScanContext ctx = context(kMineBlob);
    ASSERT_TRUE(scan_subtrees(ctx, {folder}));
    const auto ran = log->take();
    log.reset();
    EXPECT_EQ(ctx.counts, (ScanCounts{.created = entries + 1}));
    EXPECT_EQ(item(known).local_state, LocalState::Hydrated);
    EXPECT_EQ(int_value(fmt::format("SELECT scan_gen FROM items WHERE id = {}", known)),
              ctx.generation);
    // Every name is looked up in the batch's one read, also after new items joined it.
    EXPECT_EQ(std::count(ran.begin(), ran.end(),
                         fmt::format("SELECT {} FROM items WHERE parent_id = ?1 AND name = ?2 "
                                     "LIMIT 1",
                                     store::ITEM_COLUMNS)),
              0);
    // To open them, the root above the pinned folder and the two rows above "sub"; then the
    // pinned folder and the root, once for all the steps of its new entries.
    EXPECT_EQ(
        std::count(ran.begin(), ran.end(), "SELECT parent_id, name, pin FROM items WHERE id = ?1"),
        3 + 2);
    EXPECT_EQ(std::count_if(ran.begin(), ran.end(),
                            [](const std::string& sql) {
                              return sql.starts_with("SELECT id, space_id,") &&
                                     sql.ends_with("FROM items WHERE id = ?1");
                            }),
              2);  // each folder's own row, as the walk starts it
    ASSERT_EQ(ctx.changes.records.size(), static_cast<std::size_t>(entries + 1));
    for (const auto& record : ctx.changes.records) {
      const auto* changed = std::get_if<events::ItemChanged>(&record);
      ASSERT_NE(changed, nullptr);
      SCOPED_TRACE(changed->item.path);
      EXPECT_EQ(changed->item.effective_pin, store::Pin::OnlineOnly);
      const store::ItemRow row = item(changed->item.id);
      const store::SpaceRow mine = space(kMineBlob);
      store::Tx tx = db_->lock();
      auto stored = engine::item_record(engine(), tx.connection(), row, mine);
      ASSERT_TRUE(stored) << stored.error().text();
      EXPECT_EQ(changed->item, *stored);
    }
  }
}

TEST_F(ScanEntryTest, NamesNotInComposedFormAreRenamedOnDiskNeverOverAnother) {
  const std::filesystem::path mine = root() / "Mine";
  const std::string nfd = "cafe\xCC\x81.txt";
  const std::string nfc = "caf\xC3\xA9.txt";
  std::ofstream(mine / nfd) << "decomposed";
  // Both forms side by side: the decomposed one takes a numbered name, the composed one stays.
  std::filesystem::create_directory(mine / "both");
  std::ofstream(mine / "both" / ("e\xCC\x81")) << "decomposed";
  std::ofstream(mine / "both" / ("\xC3\xA9")) << "composed";
  EXPECT_EQ(full_scan(), (ScanCounts{.created = 4}));
  EXPECT_FALSE(std::filesystem::exists(mine / nfd));
  EXPECT_TRUE(std::filesystem::exists(mine / nfc));
  EXPECT_EQ(int_value("SELECT count(*) FROM items WHERE name = '" + nfc + "'"), 1);
  EXPECT_EQ(int_value("SELECT count(*) FROM items WHERE name = '" + nfd + "'"), 0);
  EXPECT_FALSE(std::filesystem::exists(mine / "both" / "e\xCC\x81"));
  for (const auto& [name, written] : {std::pair<std::string, std::string>{"\xC3\xA9", "composed"},
                                      {"\xC3\xA9 (2)", "decomposed"}}) {
    std::ifstream kept(mine / "both" / name);
    std::string content;
    kept >> content;
    EXPECT_EQ(content, written) << name;
  }
  const std::int64_t both = int_value("SELECT id FROM items WHERE name = 'both'");
  EXPECT_EQ(int_value(fmt::format("SELECT count(*) FROM items WHERE parent_id = {}", both)), 2);
  EXPECT_EQ(int_value("SELECT count(*) FROM queue_upload q JOIN items i ON i.id = q.item_id "
                      "WHERE i.name = '\xC3\xA9 (2)' AND q.op = 1"),
            1);
  // Nothing left over for a second scan.
  EXPECT_EQ(full_scan(), ScanCounts{});
}

TEST_F(ScanEntryTest, AnInvalidNameIsReportedAndGetsNoRow) {
  ScanContext ctx = context(kMineBlob);
  LocalEntry entry;
  entry.file_id = 99;
  entry.size = 1;
  entry.name = std::string(256, 'n');
  std::vector<std::int64_t> subfolders;
  {
    store::Tx tx = db_->lock();
    auto done = scan_entry(ctx, tx.connection(), kMineRoot, entry, subfolders);
    ASSERT_TRUE(done) << done.error().text();
  }
  EXPECT_EQ(describe(changes()),
            std::vector<std::string>{"problem 5: \"" + entry.name +
                                     "\" cannot be synced: the name is not allowed"});
  EXPECT_EQ(children(kMineRoot), "");
}

TEST_F(ScanEntryTest, LinksSpecialFilesIgnoredAndUnreadableNamesAreNeverScanned) {
  const std::filesystem::path mine = root() / "Mine";
  std::filesystem::create_directories(dir_ / "outside" / "secret");
  std::ofstream(dir_ / "outside" / "secret" / "s.txt") << "theirs";
  std::filesystem::create_directory_symlink(dir_ / "outside" / "secret", mine / "folder-link");
  std::filesystem::create_symlink(dir_ / "outside" / "secret" / "s.txt", mine / "file-link");
  ASSERT_EQ(::mkfifo((mine / "pipe").c_str(), 0644), 0);
  for (const char* junk : {".DS_Store", "Thumbs.db", "x.tmp", "~$doc.docx", ".zimbrel"}) {
    std::ofstream(mine / junk) << "junk";
  }
  std::filesystem::create_directories(mine / "sub" / ".zimbrel");
  std::ofstream(mine / "sub" / ".zimbrel" / "inner") << "x";
  std::ofstream(mine / std::string("bad\xFFname")) << "x";
  std::ofstream(mine / "kept.txt") << "x";

  EXPECT_EQ(full_scan(), (ScanCounts{.created = 2}));
  EXPECT_EQ(text_value("SELECT group_concat(name, ',') FROM (SELECT name FROM items WHERE "
                       "parent_id IS NOT NULL ORDER BY name)"),
            "kept.txt,sub");
}

// What the walk leaves aside is told once, with its path inside the root and why; a later scan
// that meets it again says nothing more.
TEST_F(ScanEntryTest, WhatTheWalkLeavesAsideIsToldOnceWithItsPathAndWhy) {
  const fs::path mine = root() / "Mine";
  fs::create_directories(mine / "Docs");
  fs::create_symlink("elsewhere.txt", mine / "file-link");
  fs::create_directory_symlink("/", mine / "Docs" / "folder-link");
  ASSERT_EQ(::mkfifo((mine / "pipe").c_str(), 0644), 0);
  const fs::path sock_dir = dir_ / "s";  // a short path: sun_path holds 108 bytes
  fs::create_directories(sock_dir);
  make_socket(sock_dir / "sock");
  fs::rename(sock_dir / "sock", mine / "Docs" / "sock");
  std::ofstream(mine / std::string("bad\xFFname")) << "x";
  std::ofstream(mine / "notes.txt~") << "an editor's backup: junk, said nothing of";

  full_scan();
  EXPECT_EQ(problem_lines(lines()),
            (std::vector<std::string>{
                "problem 5: \"Mine/Docs/folder-link\" is not synced: it is a symbolic link",
                "problem 5: \"Mine/Docs/sock\" is not synced: it is a socket",
                "problem 5: \"Mine/bad\xEF\xBF\xBDname\" is not synced: its name is not valid "
                "UTF-8",
                "problem 5: \"Mine/file-link\" is not synced: it is a symbolic link",
                "problem 5: \"Mine/pipe\" is not synced: it is a named pipe",
            }));
  sink_->clear();
  full_scan();
  EXPECT_EQ(problem_lines(lines()), std::vector<std::string>{});
}

// A name renamed to its composed form is told, the twin's numbered name too: an application
// holding the old name would otherwise write beside its file without a word.
TEST_F(ScanEntryTest, ARenameToTheComposedFormIsTold) {
  const fs::path mine = root() / "Mine";
  std::ofstream(mine / "cafe\xCC\x81.txt") << "decomposed";
  fs::create_directory(mine / "both");
  std::ofstream(mine / "both" / "e\xCC\x81") << "decomposed";
  std::ofstream(mine / "both" / "\xC3\xA9") << "composed";
  full_scan();
  EXPECT_EQ(problem_lines(lines()),
            (std::vector<std::string>{
                "problem 9: \"Mine/both/e\xCC\x81\" was renamed to \"\xC3\xA9 (2)\": its name in "
                "composed Unicode form is taken",
                "problem 9: \"Mine/cafe\xCC\x81.txt\" was renamed to \"caf\xC3\xA9.txt\": names "
                "are synced in composed Unicode form",
            }));
}

// A folder that turned into a link by the time the walk reads it is never read through: it
// counts as not found and its rows are sought as vanished.
TEST_F(ScanEntryTest, AFolderThatIsALinkWhenReadCountsAsNotFound) {
  const std::int64_t folder = synced_folder(kMineRoot, "Docs");
  const std::int64_t inside = synced_file(folder, "a.txt");
  fs::create_directories(dir_ / "outside");
  std::ofstream(dir_ / "outside" / "a.txt") << "theirs, another size";
  std::ofstream(dir_ / "outside" / "b.txt") << "theirs";
  fs::rename(path_of(folder), root() / "Mine" / "Docs.old");
  fs::create_directory_symlink(dir_ / "outside", root() / "Mine" / "Docs");
  ScanContext ctx = context(kMineBlob);
  ASSERT_TRUE(scan_subtrees(ctx, {folder}));
  EXPECT_EQ(ctx.counts, (ScanCounts{.deleted = 1}));
  EXPECT_EQ(uploads(), fmt::format("{}:4", inside));
  EXPECT_EQ(int_value("SELECT count(*) FROM items WHERE name = 'b.txt'"), 0);
}

// A file replaced by a folder of its name keeps its row beside the folder's; the folder's row,
// met again by its inode, must not come back as a new item at every scan.
TEST_F(ScanEntryTest, AFileReplacedByAFolderIsCreatedOnceAcrossScans) {
  const std::int64_t file = synced_file(kMineRoot, "x");
  const std::int64_t folder = synced_folder(kMineRoot, "y");
  std::filesystem::remove(path_of(file));
  std::filesystem::create_directory(root() / "Mine" / "x");
  std::ofstream(root() / "Mine" / "x" / "inner.txt") << "in";
  std::filesystem::remove(path_of(folder));
  std::ofstream(root() / "Mine" / "y") << "now a file";

  const ScanCounts expected[] = {{.created = 3}, {}, {}};
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    EXPECT_EQ(full_scan(), expected[run]);
    EXPECT_EQ(int_value("SELECT count(*) FROM items WHERE name = 'x' AND kind = 0"), 1);
    EXPECT_EQ(int_value("SELECT count(*) FROM items WHERE name = 'y' AND kind = 1"), 1);
    EXPECT_EQ(int_value("SELECT count(*) FROM items WHERE name = 'inner.txt'"), 1);
    EXPECT_EQ(int_value("SELECT count(*) FROM queue_upload WHERE op IN (1, 2)"), 3);
  }
  // The old rows stay: their paths hold an entry, if of another kind.
  EXPECT_EQ(item(file).kind, store::ItemKind::File);
  EXPECT_EQ(item(folder).kind, store::ItemKind::Folder);
}

// One batch meets the moved entry and a new one under its old name, in either order: whatever
// the batch read before the move must not be taken for the new entry's row.
TEST_F(ScanEntryTest, ARenameAndANewEntryUnderTheOldNameInOneBatch) {
  for (int i = 0; i < 20; ++i) {
    const std::string old_name = "m" + std::to_string(i);
    const std::int64_t id = synced_file(kMineRoot, old_name);
    fs::rename(path_of(id), root() / "Mine" / ("n" + std::to_string(i)));
    // Made after the rename, so its inode differs; its size and time are the old file's.
    std::ofstream(root() / "Mine" / old_name) << "data";
    set_mtime(root() / "Mine" / old_name, kFileTime);
  }
  const ScanCounts first = full_scan();
  EXPECT_EQ(first.created, 20);
  EXPECT_EQ(first.changed + first.deleted, 0);
  EXPECT_EQ(int_value("SELECT count(*) FROM items WHERE parent_id = 1"), 40);
  EXPECT_EQ(int_value("SELECT count(DISTINCT name) FROM items WHERE parent_id = 1"), 40);
  EXPECT_EQ(full_scan(), ScanCounts{});
}

TEST_F(ScanEntryTest, AFolderOfTenThousandEntriesTakesThreeBatches) {
  struct Case {
    int entries;
    int transactions;  // phase 1: one per 4096 entries, none for an empty folder; phase 2:
                       // none when one batch stamped every child, else one per 1024 children
                       // and one more to find the end after a full page
  } cases[] = {{0, 0 + 1},    {1, 1 + 0},    {1024, 1 + 0},
               {4096, 1 + 0}, {4097, 2 + 5}, {10000, 3 + 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    const std::int64_t folder = synced_folder(kMineRoot, "big" + std::to_string(c.entries));
    for (int i = 0; i < c.entries; ++i) {
      std::ofstream(path_of(folder) / std::to_string(i));
    }
    // The first scan makes the items; the counted one finds them all known.
    ScanContext first = context(kMineBlob);
    ASSERT_TRUE(scan_subtrees(first, {folder}));
    int begins = 0;
    {
      store::Tx tx = db_->lock();
      ::sqlite3_trace_v2(
          tx.connection().handle(), SQLITE_TRACE_STMT,
          [](unsigned, void* count, void*, void* sql) {
            if (std::string_view(static_cast<const char*>(sql)) == "BEGIN IMMEDIATE") {
              ++*static_cast<int*>(count);
            }
            return 0;
          },
          &begins);
    }
    ScanContext counted = context(kMineBlob);
    ASSERT_TRUE(scan_subtrees(counted, {folder}));
    {
      store::Tx tx = db_->lock();
      ::sqlite3_trace_v2(tx.connection().handle(), 0, nullptr, nullptr);
    }
    EXPECT_EQ(begins, c.transactions);
    EXPECT_EQ(counted.counts, ScanCounts{});
    EXPECT_EQ(int_value(fmt::format("SELECT count(*) FROM items WHERE parent_id = {} AND "
                                    "scan_gen = {}",
                                    folder, counted.generation)),
              c.entries);
  }
}

}  // namespace
}  // namespace zimbrel::core::engine::testing
