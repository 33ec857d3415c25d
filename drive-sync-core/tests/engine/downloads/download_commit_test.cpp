// The download commit over a real state.db and sync root: what lands, what is recorded, and what
// the re-checks refuse to overwrite.
#include "engine/downloads/download_commit.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <variant>

#include "download_fixture.hpp"
#include "engine/downloads/download_temp.hpp"
#include "engine/scan/full_scan.hpp"
#include "file_helpers.hpp"
#include "off_path_adapter.hpp"
#include "store/connection.hpp"
#include "store/items.hpp"
#include "store/local_chunks.hpp"
#include "store/run_statement.hpp"
#include "store/staged.hpp"
#include "store/transfer_start.hpp"
#include "store/upload_queue.hpp"
#include "without_permission_override.hpp"

namespace zimbrel::core::testing {
namespace {

namespace fs = std::filesystem;
using store::LocalState;
using ::zimbrel::testing::WithoutPermissionOverride;

class CommitTest : public DownloadTest {
 protected:
  struct Prepared {
    std::int64_t item = 0;
    std::int64_t gen = 0;
    fs::path path;  // the item's file
    engine::DownloadCommit commit;
  };

  // A server file and its item in `state` (a placeholder, or a file of older content with its
  // stat recorded), a queued request, and the assembled temp file the commit puts in place.
  Prepared prepare(LocalState state, const std::string& content = pattern_bytes(2500, 21)) {
    const std::string name = "file " + std::to_string(++files_);
    const auto node = server_file(name, content, 1000);
    const auto d = detail(node.id);
    Prepared p;
    p.item = add_item(node, state);
    p.path = item_file(name);
    if (state == LocalState::Placeholder) {
      make_placeholder(p.item);
    } else {
      write_file(p.path, "older content of " + name);
      record_stat(p.item);
    }
    p.gen = queue(p.item);
    p.commit = {.item_id = p.item,
                .node_id = d.node.id,
                .gen = p.gen,
                .temp = fs::path(".zimbrel/tmp") / engine::download_temp_name(p.item),
                .version_id = d.version->id,
                .size = d.version->size_bytes,
                .content_hash = d.version->content_hash,
                .modified_at = d.node.modified_at,
                .manifest = *d.version->manifest};
    // As the assembler leaves it: flushed, with the node's modification time.
    write_file(sync_root_ / p.commit.temp, content);
    const timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                               timespec_from_micros(p.commit.modified_at)};
    EXPECT_EQ(::utimensat(AT_FDCWD, (sync_root_ / p.commit.temp).c_str(), times, 0), 0);
    content_ = content;
    return p;
  }

  Result<void> commit(const Prepared& p, const engine::SyncFolder& sync = {}) {
    return engine::commit_download(*shared_, p.commit, sync);
  }

  // A second connection to state.db: it sees only what was committed.
  store::Connection& other() {
    if (!other_) {
      auto c = store::Connection::open((dir_ / "state.db").string(), SQLITE_OPEN_READWRITE);
      EXPECT_TRUE(c) << c.error().text();
      other_.emplace(std::move(*c));
    }
    return *other_;
  }
  std::int64_t committed_state(std::int64_t item) {
    auto v = store::query_value<std::int64_t>(other(),
                                              "SELECT local_state FROM items WHERE id = ?1", item);
    return v ? *v : -1;
  }
  bool request_queued(std::int64_t item) {
    return int_value("SELECT count(*) FROM queue_download WHERE item_id = " +
                     std::to_string(item)) == 1;
  }
  std::string row_of(std::int64_t item) {
    auto tx = shared_->db->lock();
    auto row = store::require_item(tx.connection(), item);
    return row ? fmt_row(*row) : "missing";
  }
  static std::string fmt_row(const store::ItemRow& r) {
    return std::to_string(static_cast<int>(r.local_state)) + "/" + std::to_string(r.size) + "/" +
           (r.version_id ? r.version_id->to_string() : "-");
  }

  std::string content_;
  std::optional<store::Connection> other_;
};

TEST_F(CommitTest, APlaceholderBecomesTheFileWithExactlyItsChunksRecorded) {
  Prepared p = prepare(LocalState::Placeholder);
  {
    auto tx = shared_->db->lock();
    wire::ContentHash old{};
    old.fill(7);
    ASSERT_TRUE(store::record_local_chunk(tx.connection(), old, p.item, 0, 99, 1));
  }
  auto handle = store::start_transfer(*shared_->activity, p.item, 1, p.commit.size);
  ASSERT_TRUE(handle) << handle.error().text();
  std::int64_t state_seen_by_sink = -1;
  sink_->before_record = [&](const zimbrel::testing::SinkEvent& event) {
    if (std::holds_alternative<zimbrel::testing::sink_events::ItemDownloaded>(event)) {
      state_seen_by_sink = committed_state(p.item);
    }
  };

  auto done = commit(p);
  ASSERT_TRUE(done) << done.error().text();

  EXPECT_EQ(read_file(p.path), content_);
  EXPECT_FALSE(entry_exists(sync_root_ / p.commit.temp));
  struct stat st {};
  ASSERT_EQ(::stat(p.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  {
    auto tx = shared_->db->lock();
    auto row = store::require_item(tx.connection(), p.item);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->local_state, LocalState::Hydrated);
    EXPECT_EQ(row->version_id, p.commit.version_id);
    EXPECT_EQ(row->content_hash, p.commit.content_hash);
    EXPECT_EQ(row->size, static_cast<std::int64_t>(p.commit.size));
    EXPECT_EQ(row->mtime, p.commit.modified_at);
    EXPECT_EQ(row->file_id, static_cast<std::int64_t>(st.st_ino));
    EXPECT_EQ(row->local_size, static_cast<std::int64_t>(content_.size()));
    EXPECT_EQ(row->local_mtime, p.commit.modified_at);  // the assembler set it; stat reads it
    EXPECT_EQ(row->last_used, clock_->wall_micros());
  }
  // chunks_local is the manifest, nothing more.
  EXPECT_EQ(int_value("SELECT count(*) FROM chunks_local"),
            static_cast<std::int64_t>(p.commit.manifest.size()));
  for (const auto& e : p.commit.manifest) {
    auto tx = shared_->db->lock();
    auto places = store::find_local_chunks(tx.connection(), e.hash);
    ASSERT_TRUE(places);
    ASSERT_EQ(places->size(), 1u);
    EXPECT_EQ((*places)[0],
              (store::LocalChunk{p.item, static_cast<std::int64_t>(e.offset), e.size}));
  }
  EXPECT_FALSE(request_queued(p.item));
  EXPECT_EQ(int_value("SELECT count(*) FROM transfer_activity WHERE completed_at IS NOT NULL"), 1);
  // Told once, after COMMIT.
  ASSERT_EQ(sink_->downloaded().size(), 1u);
  EXPECT_EQ(sink_->downloaded()[0].id, p.item);
  EXPECT_EQ(sink_->downloaded()[0].local_state, LocalState::Hydrated);
  EXPECT_EQ(state_seen_by_sink, static_cast<std::int64_t>(LocalState::Hydrated));
}

TEST_F(CommitTest, ARequestRenewedMeanwhileStaysQueued) {
  Prepared p = prepare(LocalState::Placeholder);
  const std::int64_t renewed = queue(p.item);
  ASSERT_GT(renewed, p.gen);
  ASSERT_TRUE(commit(p));
  EXPECT_EQ(read_file(p.path), content_);
  EXPECT_EQ(int_value("SELECT gen FROM queue_download WHERE item_id = " + std::to_string(p.item)),
            renewed);
}

// Whatever the user did to the item's file since the engine last looked is never overwritten;
// the file and row stay as they are, the temp file goes.
TEST_F(CommitTest, TheChecksSkipWhatNoLongerApplies) {
  struct Case {
    const char* what;
    LocalState state;
    std::function<void(CommitTest&, const Prepared&)> change;
    bool request_deleted;
    // The file went before the scan saw it: the request stays for the scan, put off.
    bool awaits_scan = false;
  } cases[] = {
      {"an item edited locally", LocalState::Placeholder,
       [](CommitTest& t, const Prepared& p) {
         t.exec("UPDATE items SET local_state = 2 WHERE id = " + std::to_string(p.item));
       },
       true},
      {"an item gone", LocalState::Placeholder,
       [](CommitTest& t, const Prepared& p) {
         t.exec("DELETE FROM items WHERE id = " + std::to_string(p.item));
       },
       true},
      {"another node", LocalState::Placeholder,
       [](CommitTest& t, const Prepared& p) {
         t.exec("UPDATE items SET node_id = randomblob(16) WHERE id = " + std::to_string(p.item));
       },
       true},
      {"a file saved over the placeholder", LocalState::Placeholder,
       [](CommitTest&, const Prepared& p) {
         fs::remove(p.path);
         write_file(p.path, "the user's own text");
       },
       true},
      {"a placeholder written to the same size", LocalState::Placeholder,
       [](CommitTest&, const Prepared& p) {
         fs::permissions(p.path, fs::perms::owner_read | fs::perms::owner_write);
         write_file(p.path, std::string(2500, 'u'));
       },
       true},
      // As a program that runs as root writes, with no chmod, its time put back: only the data
      // tells it from the placeholder as made.
      {"a placeholder written into at its size and time", LocalState::Placeholder,
       [](CommitTest&, const Prepared& p) {
         const auto when = fs::last_write_time(p.path);
         const int fd = ::open(p.path.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "mine", 4, 100), 4);
         ::close(fd);
         fs::last_write_time(p.path, when);
       },
       true},
      {"a link in place of the placeholder", LocalState::Placeholder,
       [](CommitTest& t, const Prepared& p) {
         write_file(t.dir_ / "outside", std::string(2500, 'o'));
         fs::remove(p.path);
         fs::create_symlink(t.dir_ / "outside", p.path);
       },
       true},
      {"a file edited in place to the same size", LocalState::Hydrated,
       [](CommitTest&, const Prepared& p) {
         std::string same_size = read_file(p.path);
         same_size[0] ^= 1;
         write_file(p.path, same_size);
         const auto later = fs::last_write_time(p.path) + std::chrono::seconds(3);
         fs::last_write_time(p.path, later);
       },
       true},
      {"a file replaced by another of the same size and time", LocalState::Hydrated,
       [](CommitTest&, const Prepared& p) {
         const auto when = fs::last_write_time(p.path);
         const std::string bytes = read_file(p.path);
         fs::path beside = p.path;
         beside += ".new";
         write_file(beside, bytes);
         fs::last_write_time(beside, when);
         fs::rename(beside, p.path);
       },
       true},
      {"a file gone", LocalState::Hydrated,
       [](CommitTest&, const Prepared& p) { fs::remove(p.path); }, false, true},
      {"a file renamed", LocalState::Hydrated,
       [](CommitTest&, const Prepared& p) {
         fs::path renamed = p.path;
         renamed += " renamed";
         fs::rename(p.path, renamed);
       },
       false, true},
      {"a placeholder the user deleted", LocalState::Placeholder,
       [](CommitTest&, const Prepared& p) { fs::remove(p.path); }, true},
      // Last: every later item would lack its space.
      {"the space gone", LocalState::Placeholder,
       [](CommitTest& t, const Prepared&) { t.exec("DELETE FROM spaces"); }, true},
  };
  // Each case meets the checks at the commit and ahead of the chunk fetch, which must refuse
  // alike: a download the commit would refuse fetches nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    exec("UPDATE spaces SET synced_once = 1");
    const Prepared at_commit = prepare(c.state);
    const Prepared ahead = prepare(c.state);
    for (const Prepared* p : {&at_commit, &ahead}) {
      SCOPED_TRACE(p == &ahead ? "ahead of the fetch" : "at the commit");
      c.change(*this, *p);
      const std::string row_before = row_of(p->item);
      const bool had_file = entry_exists(p->path);
      const std::string file_before = had_file ? read_file(p->path) : "";

      if (p == &ahead) {
        auto lands = engine::download_would_land(*shared_, p->commit);
        ASSERT_TRUE(lands) << lands.error().text();
        EXPECT_EQ(*lands, c.awaits_scan ? engine::DownloadLanding::PutOff
                                        : engine::DownloadLanding::Refused);
      } else {
        auto done = commit(*p);
        ASSERT_TRUE(done) << done.error().text();
      }
      EXPECT_FALSE(entry_exists(sync_root_ / p->commit.temp));
      EXPECT_EQ(request_queued(p->item), !c.request_deleted);
      EXPECT_EQ(row_of(p->item), row_before);
      EXPECT_EQ(entry_exists(p->path), had_file);
      if (had_file) {
        EXPECT_EQ(read_file(p->path), file_before);
      }
      EXPECT_TRUE(sink_->downloaded().empty());
      EXPECT_EQ(
          int_value("SELECT count(*) FROM queue_download WHERE not_before > 0 AND item_id = " +
                    std::to_string(p->item)),
          c.awaits_scan ? 1 : 0);
      EXPECT_EQ(int_value("SELECT count(*) FROM spaces WHERE synced_once = 0"), 0);
    }
  }
}

TEST_F(CommitTest, WhatTheEngineItselfLeftThereIsReplaced) {
  struct Case {
    const char* what;
    LocalState state;
    std::function<void(const Prepared&)> change;
  } cases[] = {
      {"an untouched placeholder", LocalState::Placeholder, [](const Prepared&) {}},
      {"a placeholder never made", LocalState::Placeholder,
       [this](const Prepared& p) {
         fs::remove(p.path);
         exec("UPDATE items SET file_id = NULL, local_size = NULL, local_mtime = NULL WHERE id = " +
              std::to_string(p.item));
       }},
      {"an untouched file", LocalState::Hydrated, [](const Prepared&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Prepared p = prepare(c.state);
    c.change(p);
    // Ahead of the fetch the checks let it through and leave the request and temp file be.
    auto lands = engine::download_would_land(*shared_, p.commit);
    ASSERT_TRUE(lands) << lands.error().text();
    EXPECT_EQ(*lands, engine::DownloadLanding::Lands);
    EXPECT_TRUE(request_queued(p.item));
    EXPECT_EQ(read_file(sync_root_ / p.commit.temp), content_);
    ASSERT_TRUE(commit(p));
    EXPECT_EQ(read_file(p.path), content_);
    EXPECT_FALSE(request_queued(p.item));
  }
}

TEST_F(CommitTest, AnOpenEvictionLeaseRefusesTheCommitAndChangesNothing) {
  Prepared p = prepare(LocalState::Placeholder);
  exec(
      "INSERT INTO eviction_leases (item_id, operation, local_generation, last_used, "
      "started_at, item_snapshot) VALUES (" +
      std::to_string(p.item) + ", 'op', 0, 0, 0, '{}')");
  const std::string row_before = row_of(p.item);
  auto done = commit(p);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), CoreError::Kind::FileInUse);
  EXPECT_EQ(row_of(p.item), row_before);
  EXPECT_TRUE(request_queued(p.item));
  EXPECT_EQ(read_file(sync_root_ / p.commit.temp), content_);
}

// The item's folder is one the engine may not search (another user's, mode 0700): what stands
// there cannot be told, so the download neither lands nor goes. It waits as for a file in use,
// its request and temp file kept, and lands once the folder opens again.
TEST_F(CommitTest, AFolderTheEngineMayNotSearchHoldsTheDownloadBack) {
  const fs::path folder = sync_root_ / "Personal";
  const fs::perms open = fs::status(folder).permissions();
  for (const LocalState state : {LocalState::Hydrated, LocalState::Placeholder}) {
    SCOPED_TRACE(state == LocalState::Hydrated ? "hydrated" : "placeholder");
    Prepared p = prepare(state);
    const std::string row_before = row_of(p.item);
    fs::permissions(folder, fs::perms::none);
    {
      WithoutPermissionOverride as_a_user;
      ASSERT_TRUE(as_a_user.held());
      auto lands = engine::download_would_land(*shared_, p.commit);
      ASSERT_FALSE(lands);
      EXPECT_EQ(lands.error().kind(), CoreError::Kind::FileInUse);
      auto done = commit(p);
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().kind(), CoreError::Kind::FileInUse);
    }
    fs::permissions(folder, open);
    EXPECT_EQ(row_of(p.item), row_before);
    EXPECT_TRUE(request_queued(p.item));
    EXPECT_EQ(read_file(sync_root_ / p.commit.temp), content_);
    ASSERT_TRUE(commit(p));
    EXPECT_EQ(read_file(p.path), content_);
    EXPECT_FALSE(request_queued(p.item));
  }
}

// A link put on the way to the temp file after the assembly: a foreign file of the same name
// is never moved into the root as the downloaded version.
TEST_F(CommitTest, ALinkOnTheWayToTheTempFileIsNotFollowed) {
  struct Case {
    const char* what;
    fs::path link;  // below the sync root
    fs::path target;
    fs::path foreign;  // the file the link would lead to, outside the root
  } cases[] = {
      {".zimbrel", ".zimbrel", dir_ / "elsewhere", dir_ / "elsewhere" / "tmp"},
      {".zimbrel/tmp", ".zimbrel/tmp", dir_ / "elsewhere", dir_ / "elsewhere"},
      {"the temp file", "", dir_ / "elsewhere" / "foreign", dir_ / "elsewhere" / "foreign"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Prepared p = prepare(LocalState::Placeholder);
    const fs::path temp = sync_root_ / p.commit.temp;
    const fs::path link = c.link.empty() ? temp : sync_root_ / c.link;
    const fs::path foreign =
        c.link.empty() ? c.foreign : c.foreign / engine::download_temp_name(p.item);
    write_file(foreign, "foreign bytes");
    fs::rename(link, dir_ / "moved-aside");
    fs::create_symlink(c.target, link);

    auto done = commit(p);

    EXPECT_FALSE(done);
    EXPECT_EQ(read_file(foreign), "foreign bytes");
    EXPECT_NE(read_file(p.path), "foreign bytes");
    EXPECT_EQ(committed_state(p.item), static_cast<std::int64_t>(LocalState::Placeholder));
    EXPECT_TRUE(request_queued(p.item));
    fs::remove(link);
    fs::rename(dir_ / "moved-aside", link);
    fs::remove_all(dir_ / "elsewhere");
  }
}

// The rename into place reaches the disk before the row says Hydrated.
TEST_F(CommitTest, TheFoldersAreFlushedAfterTheInstallAndBeforeTheCommit) {
  Prepared p = prepare(LocalState::Placeholder);
  int calls = 0;
  auto done = commit(p, [&](const fs::path& root, const fs::path& path) -> Result<void> {
    ++calls;
    EXPECT_EQ(root, sync_root_);
    EXPECT_EQ(path, p.path);
    EXPECT_EQ(read_file(p.path), content_) << "installed first";
    EXPECT_EQ(committed_state(p.item), static_cast<std::int64_t>(LocalState::Placeholder))
        << "not yet committed";
    return {};
  });
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(committed_state(p.item), static_cast<std::int64_t>(LocalState::Hydrated));

  // A flush that fails rolls the row back.
  Prepared q = prepare(LocalState::Placeholder);
  auto failed = commit(q, [](const fs::path&, const fs::path&) -> Result<void> {
    return fail(CoreError::io_errno(EIO));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(committed_state(q.item), static_cast<std::int64_t>(LocalState::Placeholder));
  EXPECT_TRUE(request_queued(q.item));
}

// A write landing between the rename into place and the COMMIT is the user's, not the
// download: the row keeps the downloaded version's stat, so the scan takes the file for an edit.
TEST_F(CommitTest, AWriteRightAfterTheInstallIsSeenAsALocalEdit) {
  Prepared p = prepare(LocalState::Placeholder);
  const std::string edit = "the user's text, written as the download landed";
  auto done = commit(p, [&](const fs::path&, const fs::path& path) -> Result<void> {
    write_file(path, edit);
    return {};
  });
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(read_file(p.path), edit);
  EXPECT_EQ(int_value("SELECT local_size FROM items WHERE id = " + std::to_string(p.item)),
            static_cast<std::int64_t>(content_.size()));

  exec("UPDATE spaces SET synced_once = 1, root_item_id = " + std::to_string(root_item_));
  auto scanned = engine::full_scan_job(*shared_);
  ASSERT_TRUE(scanned) << scanned.error().text();
  EXPECT_EQ(int_value("SELECT count(*) FROM queue_upload WHERE op = " +
                      std::to_string(static_cast<int>(store::UploadOp::Content)) +
                      " AND item_id = " + std::to_string(p.item)),
            1);
}

// What the user does between the checks and the install: run from a trigger on the row's
// update, which the commit makes after its checks and before the rename into place.
void run_user_action(sqlite3_context* context, int, sqlite3_value**) {
  (*static_cast<std::function<void()>*>(sqlite3_user_data(context)))();
  sqlite3_result_null(context);
}

// The version lands only over the entry the checks judged: one the user moved, or made where
// nothing stood, meanwhile stays as the user left it, and the request waits for the scan.
TEST_F(CommitTest, WhatTheUserDoesBetweenTheChecksAndTheInstallIsKept) {
  struct Case {
    const char* name;
    bool made;  // the placeholder was made (else the file arrives whole)
    std::function<void(const fs::path& file, const fs::path& moved)> act;
  };
  const Case cases[] = {
      {"placeholder moved to another folder", true,
       [](const fs::path& file, const fs::path& moved) {
         fs::create_directories(moved.parent_path());
         fs::rename(file, moved);
       }},
      {"file saved where nothing stood", false,
       [](const fs::path& file, const fs::path&) { write_file(file, "the user's own"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prepared p = prepare(LocalState::Placeholder);
    if (!c.made) {
      fs::remove(p.path);
      exec("UPDATE items SET file_id = NULL, local_size = NULL, local_mtime = NULL WHERE id = " +
           std::to_string(p.item));
    }
    const fs::path moved = sync_root_ / "elsewhere" / p.path.filename();
    const auto placeholder_before = c.made ? read_file(p.path) : std::string();
    std::function<void()> act = [&] { c.act(p.path, moved); };
    {
      auto tx = shared_->db->lock();
      ASSERT_EQ(sqlite3_create_function(tx.connection().handle(), "user_action", 0, SQLITE_UTF8,
                                        &act, run_user_action, nullptr, nullptr),
                SQLITE_OK);
    }
    exec(
        "CREATE TRIGGER user_acts AFTER UPDATE OF local_state ON items "
        "BEGIN SELECT user_action(); END");
    auto done = commit(p);
    exec("DROP TRIGGER user_acts");
    ASSERT_TRUE(done) << done.error().text();

    if (c.made) {
      EXPECT_FALSE(entry_exists(p.path)) << "no file made at the old name";
      EXPECT_EQ(read_file(moved), placeholder_before) << "the moved placeholder is untouched";
    } else {
      EXPECT_EQ(read_file(p.path), "the user's own");
    }
    EXPECT_EQ(committed_state(p.item), static_cast<std::int64_t>(LocalState::Placeholder));
    EXPECT_TRUE(request_queued(p.item)) << "put off for the scan";
    EXPECT_FALSE(entry_exists(sync_root_ / p.commit.temp));
    EXPECT_TRUE(sink_->downloaded().empty());
  }
}

TEST_F(CommitTest, AnItemThatVanishesWithinTheTransactionIsNotFound) {
  Prepared p = prepare(LocalState::Placeholder);
  exec(
      "CREATE TRIGGER vanish AFTER UPDATE OF local_state ON items "
      "BEGIN DELETE FROM items WHERE id = NEW.id; END");
  auto done = commit(p);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "not found: item " + std::to_string(p.item));
  exec("DROP TRIGGER vanish");
  EXPECT_EQ(row_of(p.item).substr(0, 1), "0");
  EXPECT_TRUE(request_queued(p.item));
}

class OffPathCommitTest : public CommitTest {
 protected:
  void SetUp() override {
    CommitTest::SetUp();
    plain_ = shared_->adapter;
    adapter_ = std::make_shared<OffPathAdapter>(dir_ / "adapter store", [this] {
      // Another writer gets in at once only when no write transaction is open.
      auto c = store::Connection::open((dir_ / "state.db").string(), SQLITE_OPEN_READWRITE);
      if (!c || !c->set_busy_timeout(0)) return false;
      const bool began = c->execute_batch("BEGIN IMMEDIATE").has_value();
      c->rollback_if_open();
      return began;
    });
  }
  // Prepared with the plain adapter (placeholder on disk), committed through the other one.
  Prepared prepare_off_path(LocalState state = LocalState::Placeholder) {
    shared_->adapter = plain_;
    Prepared p = prepare(state);
    shared_->adapter = adapter_;
    p.commit.local_generation =
        int_value("SELECT local_generation FROM items WHERE id = " + std::to_string(p.item));
    return p;
  }

  std::shared_ptr<local::FolderAdapter> plain_;
  std::shared_ptr<OffPathAdapter> adapter_;
};

TEST_F(OffPathCommitTest, TheInstallRunsBetweenTwoTransactionsAndRecordsTheVersionsStat) {
  Prepared p = prepare_off_path();
  ASSERT_TRUE(commit(p));
  EXPECT_EQ(adapter_->installs, 1);
  EXPECT_TRUE(adapter_->installed_outside_transaction);
  EXPECT_EQ(read_file(dir_ / "adapter store" / std::to_string(p.item)), content_);
  auto tx = shared_->db->lock();
  auto row = store::require_item(tx.connection(), p.item);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->local_state, LocalState::Hydrated);
  EXPECT_FALSE(row->file_id);
  EXPECT_EQ(row->local_size, static_cast<std::int64_t>(p.commit.size));
  EXPECT_EQ(row->local_mtime, p.commit.modified_at);
}

TEST_F(OffPathCommitTest, LocalWorkPendingSkipsAndANewLocalGenerationKeepsTheRequest) {
  struct Case {
    const char* what;
    std::function<void(OffPathCommitTest&, Prepared&)> change;
    bool request_kept;
  } cases[] = {
      {"content changed locally",
       [](OffPathCommitTest&, Prepared& p) { p.commit.local_generation = -5; }, true},
      {"a staged edit",
       [](OffPathCommitTest& t, Prepared& p) {
         auto tx = t.shared_->db->lock();
         ASSERT_TRUE(
             store::put_staged(tx.connection(), {.item_id = p.item, .file = "s", .size = 1}));
       },
       false},
      {"a content upload queued",
       [](OffPathCommitTest& t, Prepared& p) {
         auto tx = t.shared_->db->lock();
         ASSERT_TRUE(store::enqueue_upload(tx.connection(), p.item, store::UploadOp::Content,
                                           t.space_id_, p.commit.node_id, std::nullopt));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Prepared p = prepare_off_path();
    c.change(*this, p);
    ASSERT_TRUE(commit(p));
    EXPECT_EQ(adapter_->installs, 0);
    EXPECT_FALSE(entry_exists(sync_root_ / p.commit.temp));
    EXPECT_EQ(request_queued(p.item), c.request_kept);
  }
}

}  // namespace
}  // namespace zimbrel::core::testing
