/*
 * Builds the world the conflict tests run in: a temp folder as sync root, a state database beside
 * it, and an engine record wired to a fake clock, a fixed zone and either a recording or a real
 * folder adapter. SetUp() opens the database; engine() and conn() create their objects on first
 * use and keep them, so switches such as the adapter choice must be set before engine() is first
 * called. The row helpers share the one transaction that conn() holds. describe() and lines_of()
 * turn change records and sink events into the same text lines, so tests can compare either as
 * strings.
 */
#include "conflicts_fixture.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <type_traits>
#include <variant>

#include "db_values.hpp"
#include "engine_context_test.hpp"
#include "local/plain_folder_adapter.hpp"
#include "store/items.hpp"
#include "store/space_rows.hpp"

namespace zimbrel::core::engine::testing {

// std::visit needs an overload for each record type in the variant, so a type added there does not
// compile until it gets its own line here. A removal prints just the item id; a test that cares
// about the node id has to look at the record itself.
std::string describe(const events::ItemChange& change) {
  struct Describe {
    std::string operator()(const events::ItemChanged& c) const {
      return fmt::format("changed {} {}", c.item.path.native(),
                         static_cast<int>(c.item.local_state));
    }
    std::string operator()(const events::ItemRemoved& c) const {
      return fmt::format("removed {}", c.item_id);
    }
    std::string operator()(const events::ItemDownloaded& c) const {
      return fmt::format("downloaded {}", c.item.path.native());
    }
    std::string operator()(const events::ConflictKept& c) const {
      return fmt::format("conflict {} {} -> {}",
                         c.record.item_id ? std::to_string(*c.record.item_id) : "-",
                         c.record.original_path, c.record.copy_path);
    }
    std::string operator()(const events::ProblemReport& c) const {
      return fmt::format("problem {}: {}", static_cast<int>(c.kind), c.message);
    }
    std::string operator()(const events::LocalSpaceAdded& c) const {
      return fmt::format("space added {} ({}) kind {} read-only {}", c.space.local_dir,
                         c.space.name, c.space.kind, c.space.read_only ? 1 : 0);
    }
    std::string operator()(const events::LocalSpaceRemoved& c) const {
      return fmt::format("space removed {} ({})", c.space.local_dir, c.space.name);
    }
  };
  return std::visit(Describe{}, change);
}

std::vector<std::string> describe(const events::ItemChangeList& list) {
  std::vector<std::string> out;
  for (const auto& change : list.records) out.push_back(describe(change));
  return out;
}

// Rebuilds the matching change record from each sink event and passes it to describe(), so the
// wording is defined in one place. The order is the one in which the sink lists its events.
std::vector<std::string> lines_of(const zimbrel::testing::RecordingEventSink& sink) {
  namespace seen = zimbrel::testing::sink_events;
  std::vector<std::string> out;
  for (const zimbrel::testing::RecordedEvent& e : sink.events()) {
    std::visit(
        [&](const auto& event) {
          using T = std::decay_t<decltype(event)>;
          // The chain has no final else: an event type without a branch adds no line.
          if constexpr (std::is_same_v<T, seen::ItemChanged>) {
            out.push_back(describe(events::ItemChanged{event.item}));
          } else if constexpr (std::is_same_v<T, seen::ItemRemoved>) {
            out.push_back(
                describe(events::ItemRemoved{.node_id = event.node_id, .item_id = event.item_id}));
          } else if constexpr (std::is_same_v<T, seen::ConflictRecorded>) {
            out.push_back(describe(events::ConflictKept{event.conflict}));
          } else if constexpr (std::is_same_v<T, seen::Problem>) {
            out.push_back(describe(events::ProblemReport{event.kind, event.message}));
          } else if constexpr (std::is_same_v<T, seen::SpaceAdded>) {
            out.push_back(describe(events::LocalSpaceAdded{event.space}));
          } else if constexpr (std::is_same_v<T, seen::SpaceRemoved>) {
            out.push_back(describe(events::LocalSpaceRemoved{event.space}));
          }
        },
        e.event);
  }
  return out;
}

// root_ is a subfolder of the temp folder, so state.db lies outside the tree that is synced.
void ConflictsTest::SetUp() {
  root_ = dir_ / "root";
  std::filesystem::create_directories(root_);
  auto db = store::open_state_db(dir_ / "state.db", false);
  ASSERT_TRUE(db) << db.error().text();
  db_ = std::move(*db);
}

// The transaction goes first because it was taken from the database's lock; then the engine, which
// shares ownership of the database; then the fixture's own pointers. If one of these owners
// stayed, the old database object would live on while the file is opened a second time. Files
// below root_ and the clock are kept.
void ConflictsTest::reopen() {
  tx_.reset();
  engine_.reset();
  adapter_.reset();
  db_.reset();
  auto db = store::open_state_db(dir_ / "state.db", false);
  ASSERT_TRUE(db) << db.error().text();
  db_ = std::move(*db);
}

// Built once and then returned as is, so changing plain_adapter_ or adapter_on_paths_ later has no
// effect until reopen(). adapter_ is filled here too: a test must call engine() before it uses
// adapter_.
EngineShared& ConflictsTest::engine() {
  if (engine_) return *engine_;
  std::shared_ptr<local::FolderAdapter> adapter;
  if (plain_adapter_) {
    auto plain = local::open_plain_adapter(root_, 022);
    EXPECT_TRUE(plain) << plain.error().text();
    if (plain) adapter = std::move(*plain);
  } else {
    adapter_ = std::make_shared<AdapterDouble>(adapter_on_paths_);
    adapter = adapter_;
  }
  engine_ = make_engine_shared({
      .sync_root = root_,
      .device_name = "laptop",
      .saved_changes_dir = root_ / "Saved changes",
      .db = db_,
      .remote =
          zimbrel::testing::unsent_remote_client({.clock = clock_}),  // only its clock is read
      .adapter = std::move(adapter),
      .events = std::make_shared<events::EventSinkHolder>(),
      .local_offset = offset_,
      .connection_id = zimbrel::testing::fixture_connection_id(),
  });
  return *engine_;
}

// The transaction opened by the first call stays open until unlock() or reopen(). Rows seeded by a
// test, the function under test and the checks afterwards therefore work on the same connection
// and see each other's changes without a commit.
store::Connection& ConflictsTest::conn() {
  if (!tx_) tx_.emplace(db_->lock());
  return tx_->connection();
}

void ConflictsTest::exec(const std::string& sql) { zimbrel::testing::exec(conn(), sql); }

std::int64_t ConflictsTest::int_value(const std::string& sql) {
  return zimbrel::testing::int_value(conn(), sql);
}

std::string ConflictsTest::text_value(const std::string& sql) {
  return zimbrel::testing::text_value(conn(), sql);
}

// The text in `personal` is pasted into the VALUES list as three columns, so "0, 1, 0" means kind
// 0, permission 1, removing 0. Each space gets a spaces row and a root items row that must agree
// on the node id and item id. The ids are fixed, so a test can call this once per database.
void ConflictsTest::add_spaces(const std::string& personal) {
  if (!personal.empty()) {
    exec(fmt::format(
        "INSERT INTO spaces (id, kind, permission, removing, name, root_node_id, root_item_id, "
        "local_dir) VALUES ({0}, {1}, 'Mijn bestanden', x'10000000000000000000000000000000', 1, "
        "'Mijn bestanden');"
        "INSERT INTO items (id, space_id, node_id, parent_id, name, kind, local_state) VALUES "
        "(1, {0}, x'10000000000000000000000000000000', NULL, 'Mijn bestanden', 0, 1);",
        kPersonalBlob, personal));
    std::filesystem::create_directories(root_ / "Mijn bestanden");
  }
  exec(fmt::format(
      "INSERT INTO spaces (id, kind, permission, name, root_node_id, root_item_id, local_dir) "
      "VALUES ({0}, 1, 0, 'Design', x'20000000000000000000000000000000', 2, "
      "'Team folders/Design');"
      "INSERT INTO items (id, space_id, node_id, parent_id, name, kind, local_state) VALUES "
      "(2, {0}, x'20000000000000000000000000000000', NULL, 'Team folders/Design', 0, 1);",
      kTeamBlob));
  std::filesystem::create_directories(root_ / "Team folders" / "Design");
}

// Node 3 gives a node id of 32 hex digits ending in 3 and a version id ending in 1003, so the two
// never coincide for a row. Node 0 leaves both NULL, like a file not yet uploaded. The name is
// placed between single quotes as it is and must not contain one.
void ConflictsTest::add_item(std::int64_t id, const char* space_blob, int node, std::int64_t parent,
                             const std::string& name, store::ItemKind kind, store::LocalState state,
                             std::int64_t size) {
  const std::string node_text = node == 0 ? "NULL" : fmt::format("x'{:032x}'", node);
  exec(fmt::format(
      "INSERT INTO items (id, space_id, node_id, parent_id, name, kind, local_state, size, mtime, "
      "version_id) VALUES ({}, {}, {}, {}, '{}', {}, {}, {}, 1700000000000000, {})",
      id, space_blob, node_text, parent, name, static_cast<int>(kind), static_cast<int>(state),
      size, node == 0 ? "NULL" : fmt::format("x'{:032x}'", node + 0x1000)));
}

// Uses EXPECT and returns an empty row on failure, because GoogleTest's ASSERT macros work only in
// functions that return void.
store::SpaceRow ConflictsTest::space_row(const char* blob) {
  auto st = conn().prepare(
      fmt::format("SELECT {} FROM spaces WHERE id = {}", store::SPACE_COLUMNS, blob));
  EXPECT_TRUE(st);
  if (!st || !st->step_row()) return {};
  auto row = store::map_space_row(*st);
  EXPECT_TRUE(row);
  return row.value_or(store::SpaceRow{});
}

store::ItemRow ConflictsTest::item_row(std::int64_t id) {
  auto row = store::require_item(conn(), id);
  EXPECT_TRUE(row) << row.error().text();
  return row.value_or(store::ItemRow{});
}

void ConflictsTest::write(const std::filesystem::path& rel, const std::string& content) {
  std::filesystem::create_directories((root_ / rel).parent_path());
  std::ofstream out(root_ / rel, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << rel;
}

// A file that cannot be opened reads as an empty string, so a test that expects empty content
// should check that the file exists as well.
std::string ConflictsTest::read(const std::filesystem::path& rel) {
  std::ifstream in(root_ / rel, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int ConflictsTest::mode_at(const std::filesystem::path& p) {
  struct stat st {};
  // The mask drops the file type: a regular file's 0100644 becomes 0644.
  return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

}  // namespace zimbrel::core::engine::testing
