#include "engine/pull/space_pull.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/scan/full_scan.hpp"
#include "pull_fixture.hpp"
#include "values/local_stat.hpp"

namespace zimbrel::core::engine {
namespace {

using testing::PullTest;
namespace ds = testing::ds;

class SpacePull : public PullTest {
 protected:
  std::int64_t cursor() { return space_of(personal_)->cursor; }
  bool synced_once() { return space_of(personal_)->synced_once; }
  std::int64_t remote_gen() {
    return int_value("SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'remote_gen'");
  }
  std::int64_t items() { return int_value("SELECT count(*) FROM items"); }
  std::uint64_t seq() { return server_.space(personal_)->changelog_seq; }
  // kind, path and previous path of the activity rows, oldest first.
  std::vector<std::string> activity() {
    std::vector<std::string> out;
    const std::int64_t n = int_value("SELECT count(*) FROM transfer_activity");
    for (std::int64_t i = 0; i < n; ++i) {
      out.push_back(text_value(
          fmt::format("SELECT kind || ' ' || path || ' <- ' || coalesce(previous_path, '-') FROM "
                      "transfer_activity ORDER BY completed_at, rowid LIMIT 1 OFFSET {}",
                      i)));
    }
    return out;
  }
};

TEST_F(SpacePull, TheFirstPullTakesASnapshotAndThenFollowsTheFeed) {
  const auto docs = server_.create_folder(root_node_, "Docs", by_other());
  const auto a = server_.create_file(docs.id, "a.txt", "hello", by_other());
  server_.create_file(root_node_, "e.txt", "", by_other());
  sync_personal();

  EXPECT_TRUE(synced_once());
  EXPECT_EQ(static_cast<std::uint64_t>(cursor()), seq());
  EXPECT_EQ(mode("Mijn bestanden/Docs"), 0755);
  // A folder the pull made is told from the next one made on its inode, as the scan's are.
  EXPECT_EQ(int_value(fmt::format("SELECT count(*) FROM folder_births WHERE item_id = {}",
                                  item_at("Mijn bestanden/Docs")->id)),
            1);
  EXPECT_EQ(mode("Mijn bestanden/e.txt"), 0644);
  EXPECT_EQ(item_at("Mijn bestanden/e.txt")->local_state, store::LocalState::Hydrated);
  const auto a_row = item_at("Mijn bestanden/Docs/a.txt");
  ASSERT_TRUE(a_row);
  EXPECT_EQ(a_row->node_id, uuid(a.id));
  EXPECT_EQ(a_row->local_state, store::LocalState::Placeholder);
  // All-local: the content is asked for by the policy, and nothing stands at the file's name
  // until it lands.
  EXPECT_FALSE(exists("Mijn bestanden/Docs/a.txt"));
  EXPECT_FALSE(a_row->file_id);
  EXPECT_EQ(
      int_value(fmt::format("SELECT priority FROM queue_download WHERE item_id = {}", a_row->id)),
      1);
  land_downloads();
  EXPECT_EQ(read("Mijn bestanden/Docs/a.txt"), "hello");
  EXPECT_EQ(mode("Mijn bestanden/Docs/a.txt"), 0644);
  exec("DELETE FROM transfer_activity");  // the download's; the pull's are looked at below
  // A snapshot reports only its root.
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"space added Mijn bestanden (Personal) kind 0 read-only 0",
                                      "changed Mijn bestanden 1"}));
  EXPECT_EQ(int_value("SELECT count(*) FROM pending_parents"), 0);

  // Another device changes things; this device's own change leaves no activity.
  sink_->clear();
  const auto fresh = server_.create_folder(root_node_, "New", by_other());
  server_.move_node(a.id, fresh.id, std::nullopt, by_other());
  server_.move_node(server_.find(personal_, "e.txt")->id, std::nullopt, std::string("f.txt"),
                    by_other());
  server_.delete_node(docs.id, by_other());
  server_.create_folder(root_node_, "Mine", by_this());
  ASSERT_TRUE(pull(personal_));
  EXPECT_EQ(read("Mijn bestanden/New/a.txt").size(), 5u);
  EXPECT_TRUE(exists("Mijn bestanden/f.txt"));
  EXPECT_FALSE(exists("Mijn bestanden/e.txt"));
  EXPECT_FALSE(exists("Mijn bestanden/Docs"));
  EXPECT_TRUE(exists("Mijn bestanden/Mine"));
  EXPECT_EQ(static_cast<std::uint64_t>(cursor()), seq());
  EXPECT_EQ(activity(), (std::vector<std::string>{
                            "5 Mijn bestanden/New <- -",
                            "4 Mijn bestanden/New/a.txt <- Mijn bestanden/Docs/a.txt",
                            "3 Mijn bestanden/f.txt <- Mijn bestanden/e.txt",
                            "2 Mijn bestanden/Docs <- -",
                        }));
  EXPECT_FALSE(lines().empty());
}

TEST_F(SpacePull, FeedPagesFollowTheCursorTheTaskStored) {
  sync_personal();
  server_.set_page_caps({.changes = 1});
  for (const char* name : {"a", "b", "c"}) server_.create_folder(root_node_, name, by_other());
  server_.clear_requests();
  ASSERT_TRUE(pull(personal_));
  const auto asked = server_.requests("GET", kChanges);
  ASSERT_EQ(asked.size(), 3u);
  const std::uint64_t start = seq() - 3;
  for (std::size_t i = 0; i < asked.size(); ++i) {
    EXPECT_NE(asked[i].target.find(fmt::format("cursor={}&", start + i)), std::string::npos)
        << asked[i].target;
  }
  EXPECT_EQ(static_cast<std::uint64_t>(cursor()), seq());
  for (const char* name : {"a", "b", "c"})
    EXPECT_TRUE(exists(std::string("Mijn bestanden/") + name));
}

TEST_F(SpacePull, AFeedThatAsksForASnapshotGetsOneInTheSameCall) {
  sync_personal();
  const std::int64_t gen = remote_gen();
  server_.create_folder(root_node_, "late", by_other());
  server_.require_snapshot(personal_);
  ASSERT_TRUE(pull(personal_));
  EXPECT_TRUE(synced_once());
  EXPECT_EQ(remote_gen(), gen + 1);
  EXPECT_TRUE(exists("Mijn bestanden/late"));
  EXPECT_EQ(static_cast<std::uint64_t>(cursor()), seq());
}

TEST_F(SpacePull, ChildrenBeforeTheirParentsAreSettledWhenTheSnapshotEnds) {
  use_save_space();  // the placeholders the page makes are what this looks at
  const auto a = server_.create_folder(root_node_, "A", by_other());
  const auto b = server_.create_folder(a.id, "B", by_other());
  const auto c = server_.create_folder(b.id, "C", by_other());
  const auto f = server_.create_file(c.id, "f.txt", "deep", by_other());
  ASSERT_TRUE(reconcile());
  // Three pages, the deepest first; a fourth node waits for a parent that never comes.
  ds::Json stray = node(f.id);
  stray["id"] = "0f000000-0000-4000-8000-000000000001";
  stray["parent_id"] = "0f000000-0000-4000-8000-000000000002";
  stray["name"] = "stray.txt";
  const std::uint64_t at = seq();
  serve(kTree, tree_page({node(c.id), node(f.id), stray}, at, "p2"));
  serve(kTree, tree_page({node(b.id)}, at + 2, "p3"));
  serve(kTree, tree_page({node(root_node_), node(a.id)}, at + 2));
  ASSERT_TRUE(pull(personal_));
  EXPECT_TRUE(synced_once());
  EXPECT_EQ(static_cast<std::uint64_t>(cursor()), at);  // the first page's position
  EXPECT_EQ(mode("Mijn bestanden/A/B/C/f.txt"), 0);
  EXPECT_EQ(item_at("Mijn bestanden/A/B/C")->parent_id, item_at("Mijn bestanden/A/B")->id);
  // Folders that waited are as whole as those made at once.
  for (const char* rel : {"Mijn bestanden/A", "Mijn bestanden/A/B", "Mijn bestanden/A/B/C"}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(item_at(rel)->local_state, store::LocalState::Hydrated);
  }
  EXPECT_EQ(int_value("SELECT count(*) FROM pending_parents"), 1);
  EXPECT_EQ(int_value("SELECT parent_id FROM items WHERE name = 'stray.txt'"), -1);
  EXPECT_FALSE(exists("Mijn bestanden/stray.txt"));
}

TEST_F(SpacePull, HostilePagesFailWholeAndLeaveTheCursor) {
  use_save_space();  // the placeholders the page makes are what this looks at
  const auto a = server_.create_folder(root_node_, "A", by_other());
  server_.create_folder(a.id, "B", by_other());
  sync_personal();
  const auto other_space = server_.add_space(ds::SpaceKind::Team, "Other");
  const auto file = server_.create_file(root_node_, "x.txt", "x", by_other());
  const std::uint64_t at = static_cast<std::uint64_t>(cursor());
  const std::uint64_t last = seq();
  struct Case {
    const char* what;
    std::string page;
    const char* message;
  } cases[] = {
      {"another space's node", "@space", "change belongs to another space"},
      {"a seq at the cursor", "@seq", "changes are not in ascending order"},
      {"a cursor behind the changes", "@behind", "next_cursor is behind the returned changes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ds::Json n = node(file.id);
    std::uint64_t first = last;
    std::uint64_t next = last;
    const std::string op = "create";
    if (c.page == "@space") {
      n["space_id"] = other_space.id;
    } else if (c.page == "@seq") {
      first = at;
    } else if (c.page == "@behind") {
      next = at;
    }
    serve(kChanges, changes_page({{op, n}}, first, next));
    auto pulled = pull(personal_);
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error().kind(), CoreError::Kind::Protocol);
    EXPECT_NE(pulled.error().text().find(c.message), std::string::npos) << pulled.error().text();
    EXPECT_EQ(static_cast<std::uint64_t>(cursor()), at);
    EXPECT_FALSE(item_of_node(file.id));
    EXPECT_EQ(item_at("Mijn bestanden/A/B")->parent_id, item_at("Mijn bestanden/A")->id);
  }
  // Nothing was made of another space's node; the placeholder a page made before it failed is
  // taken as the engine's own when the page comes again.
  for (const auto& e : std::filesystem::directory_iterator(root_ / "Mijn bestanden")) {
    const std::string name = e.path().filename();
    EXPECT_TRUE(name == "A" || name == "x.txt") << name;
  }
  ASSERT_TRUE(pull(personal_));
  EXPECT_EQ(mode("Mijn bestanden/x.txt"), 0);
  EXPECT_TRUE(item_of_node(file.id));
  EXPECT_FALSE(exists("Mijn bestanden/x (2).txt"));
}

// A node this device cannot have is skipped with one problem naming it; the rest of the page is
// applied and the feed goes on past it. Children of a skipped new folder go with it: they could
// not be placed.
TEST_F(SpacePull, ANodeWhoseNameIsNotAllowedIsSkippedAndThePageGoesOn) {
  use_save_space();  // the placeholders the page makes are what this looks at
  sync_personal();
  std::string cjk;
  for (int i = 0; i < 90; ++i) cjk += "\xE6\x96\x87";  // 270 bytes, 90 characters
  const struct {
    const char* what;
    std::string name;
    std::string shown;
  } cases[] = {
      {"an empty name", "", ""},
      {"a dot-dot name", "..", ".."},
      {"a slash in the name", "a/b", "a/b"},
      {"a NUL in the name", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"a name of 256 bytes", std::string(256, 'n'), std::string(255, 'n') + "..."},
      {"90 characters of 3 bytes", cjk, cjk.substr(0, 255) + "..."},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++i;
    sink_->clear();
    const auto bad = server_.create_folder(root_node_, fmt::format("bad{}", i), by_other());
    const auto inside = server_.create_file(bad.id, "inside.txt", "x", by_other());
    const auto ok = server_.create_file(root_node_, fmt::format("ok{}.txt", i), "y", by_other());
    rewrite(kChanges, [&](ds::Json& page) {
      for (auto& change : page["changes"]) {
        if (change["node"]["id"] == bad.id) change["node"]["name"] = c.name;
      }
    });
    ASSERT_TRUE(pull(personal_));
    EXPECT_EQ(static_cast<std::uint64_t>(cursor()), seq());
    EXPECT_TRUE(synced_once()) << "nothing was left to a snapshot";
    EXPECT_TRUE(exists(fmt::format("Mijn bestanden/ok{}.txt", i)));
    EXPECT_TRUE(item_of_node(ok.id));
    EXPECT_FALSE(item_of_node(bad.id));
    EXPECT_FALSE(item_of_node(inside.id));
    const auto problems = sink_->problems();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].kind, events::ProblemKind::ItemFailed);
    EXPECT_EQ(problems[0].message, "\"" + c.shown + "\" cannot be synced: the name is not allowed");
  }
  for (const auto& e : std::filesystem::directory_iterator(root_ / "Mijn bestanden")) {
    EXPECT_TRUE(e.path().filename().native().starts_with("ok")) << e.path();
  }
}

// A server move of a folder into its own subfolder is skipped: the folder stays where it is.
TEST_F(SpacePull, AFolderMovedIntoItselfIsSkippedAndThePageGoesOn) {
  const auto a = server_.create_folder(root_node_, "A", by_other());
  const auto b = server_.create_folder(a.id, "B", by_other());
  sync_personal();
  const auto file = server_.create_file(root_node_, "x.txt", "x", by_other());
  const std::uint64_t last = seq();
  ds::Json cycle = node(a.id);
  cycle["parent_id"] = b.id;
  sink_->clear();
  serve(kChanges, changes_page({{"move", cycle}, {"create", node(file.id)}}, last, last + 1));
  ASSERT_TRUE(pull(personal_));
  EXPECT_EQ(static_cast<std::uint64_t>(cursor()), last + 1);
  EXPECT_EQ(item_at("Mijn bestanden/A")->parent_id, item_at("Mijn bestanden")->id);
  EXPECT_EQ(item_at("Mijn bestanden/A/B")->parent_id, item_at("Mijn bestanden/A")->id);
  EXPECT_TRUE(exists("Mijn bestanden/A/B"));
  EXPECT_TRUE(item_of_node(file.id));
  const auto problems = sink_->problems();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].message, "\"A\" cannot be synced: the server moved a folder into itself");
}

// In a tree snapshot a skipped node that has an item keeps it, with what lies below it: the
// snapshot's end does not take it for a node the server no longer has.
TEST_F(SpacePull, ASnapshotSkipsANameNotAllowedAndKeepsWhatWasThere) {
  use_save_space();  // the placeholders the page makes are what this looks at
  const auto keep = server_.create_folder(root_node_, "Keep", by_other());
  server_.create_file(keep.id, "k.txt", "k", by_other());
  sync_personal();
  const auto fresh = server_.create_folder(root_node_, "New", by_other());
  const auto inside = server_.create_file(fresh.id, "n.txt", "n", by_other());
  server_.require_snapshot(personal_);
  rewrite(kTree, [&](ds::Json& page) {
    for (auto& n : page["nodes"]) {
      if (n["id"] == keep.id) n["name"] = "..";
      if (n["id"] == fresh.id) n["name"] = "a/b";
    }
  });
  sink_->clear();
  ASSERT_TRUE(pull(personal_));
  EXPECT_TRUE(synced_once());
  EXPECT_TRUE(item_at("Mijn bestanden/Keep"));
  EXPECT_TRUE(item_at("Mijn bestanden/Keep/k.txt"));
  EXPECT_TRUE(exists("Mijn bestanden/Keep/k.txt"));
  EXPECT_FALSE(item_of_node(fresh.id));
  EXPECT_FALSE(item_of_node(inside.id));
  EXPECT_FALSE(exists("Mijn bestanden/New"));
  EXPECT_EQ(int_value("SELECT count(*) FROM pending_parents"), 0);
  const auto problems = sink_->problems();
  EXPECT_EQ(problems.size(), 2u);
}

// A snapshot that puts a folder under a folder of its own subtree, which arrives only in a later
// page: the folder stays where it was, and the snapshot ends.
TEST_F(SpacePull, ASnapshotThatPutsAFolderUnderItsOwnSubfolderEnds) {
  const auto a = server_.create_folder(root_node_, "A", by_other());
  sync_personal();
  const auto p = server_.create_folder(a.id, "P", by_other());
  const std::uint64_t at = seq();
  ds::Json moved = node(a.id);
  moved["parent_id"] = p.id;
  serve(kTree, tree_page({node(root_node_), moved}, at, "p2"));
  serve(kTree, tree_page({node(p.id)}, at));
  server_.require_snapshot(personal_);
  ASSERT_TRUE(pull(personal_));
  EXPECT_TRUE(synced_once());
  EXPECT_EQ(item_at("Mijn bestanden/A")->parent_id, item_at("Mijn bestanden")->id);
  EXPECT_TRUE(exists("Mijn bestanden/A/P"));
}

TEST_F(SpacePull, PlaceholdersACrashedPageLeftAreTakenByTheRetryAsItsOwn) {
  sync_personal();
  const auto f = server_.create_folder(root_node_, "F", by_other());
  const auto one = server_.create_file(f.id, "one.txt", "12345", by_other());
  const auto g = server_.create_folder(f.id, "G", by_other());
  const auto two = server_.create_file(g.id, "two.txt", "1234567", by_other());
  server_.create_file(root_node_, "three.txt", "123", by_other());
  const std::int64_t at = cursor();
  // What a page that ended with the process leaves: its entries, and no rows.
  for (const auto& [rel, id] : {std::pair{"Mijn bestanden/F", f.id},
                                {"Mijn bestanden/F/G", g.id},
                                {"Mijn bestanden/F/one.txt", one.id},
                                {"Mijn bestanden/F/G/two.txt", two.id}}) {
    const auto info = server_.node(id);
    ASSERT_TRUE(info);
    store::Item made{.name = info->name,
                     .kind = info->folder ? store::ItemKind::Folder : store::ItemKind::File,
                     .size = info->size_bytes,
                     .modified_at = info->modified_at,
                     .path = rel};
    ASSERT_TRUE(disk_->materialize_item(made)) << rel;
  }
  EXPECT_EQ(mode("Mijn bestanden/F/G/two.txt"), 0);

  ASSERT_TRUE(pull(personal_));
  EXPECT_GT(cursor(), at);
  for (const char* rel : {"Mijn bestanden/F", "Mijn bestanden/F/one.txt", "Mijn bestanden/F/G",
                          "Mijn bestanden/F/G/two.txt", "Mijn bestanden/three.txt"}) {
    SCOPED_TRACE(rel);
    const auto row = item_at(rel);
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->node_id);
  }
  // Taken as the engine's own: nothing numbered, no copies, nothing to upload.
  EXPECT_FALSE(exists("Mijn bestanden/F (2)"));
  EXPECT_EQ(int_value("SELECT count(*) FROM conflicts"), 0);
  EXPECT_EQ(int_value("SELECT count(*) FROM queue_upload"), 0);
  EXPECT_EQ(int_value("SELECT count(*) FROM items WHERE node_id IS NULL"), 0);
}

TEST_F(SpacePull, PlaceholdersACrashedPageLeftWaitThroughAScanForTheRetry) {
  use_save_space();  // the placeholders the page makes are what this looks at
  sync_personal();
  const auto one = server_.create_file(root_node_, "one.txt", "12345", by_other());
  const auto info = server_.node(one.id);
  ASSERT_TRUE(info);
  // The page ended with the process: one.txt's placeholder, and one of a file whose name a
  // folder has taken since.
  ASSERT_TRUE(disk_->materialize_item({.name = "one.txt",
                                       .kind = store::ItemKind::File,
                                       .size = info->size_bytes,
                                       .modified_at = info->modified_at,
                                       .path = "Mijn bestanden/one.txt"}));
  ASSERT_TRUE(disk_->materialize_item({.name = "x",
                                       .kind = store::ItemKind::File,
                                       .size = 9,
                                       .modified_at = info->modified_at,
                                       .path = "Mijn bestanden/x"}));
  // A folder of its own with a placeholder, and one of a folder whose name a file has taken.
  const auto f = server_.create_folder(root_node_, "F", by_other());
  const auto a = server_.create_file(f.id, "a.txt", "abc", by_other());
  const auto a_info = server_.node(a.id);
  ASSERT_TRUE(a_info);
  ASSERT_TRUE(disk_->materialize_item({.name = "a.txt",
                                       .kind = store::ItemKind::File,
                                       .size = 3,
                                       .modified_at = a_info->modified_at,
                                       .path = "Mijn bestanden/F/a.txt"}));
  ASSERT_TRUE(disk_->materialize_item({.name = "z",
                                       .kind = store::ItemKind::File,
                                       .size = 4,
                                       .modified_at = a_info->modified_at,
                                       .path = "Mijn bestanden/y/z"}));
  auto scanned = full_scan_job(*shared_);
  ASSERT_TRUE(scanned) << scanned.error().text();
  EXPECT_EQ(int_value("SELECT count(*) FROM items WHERE node_id IS NULL"), 0);
  EXPECT_EQ(int_value("SELECT count(*) FROM queue_upload"), 0);

  // Neither leftover matches its node any more when the retry comes.
  server_.update_file(one.id, "1234567", by_other());
  const auto x = server_.create_folder(root_node_, "x", by_other());
  const auto y = server_.create_file(root_node_, "y", "yy", by_other());
  ASSERT_TRUE(pull(personal_));
  EXPECT_EQ(item_at("Mijn bestanden/F/a.txt")->id, item_of_node(a.id)->id);
  EXPECT_EQ(item_at("Mijn bestanden/y")->id, item_of_node(y.id)->id);
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "Mijn bestanden/y (2)"));
  EXPECT_EQ(item_at("Mijn bestanden/one.txt")->node_id, item_of_node(one.id)->node_id);
  EXPECT_EQ(std::filesystem::file_size(root_ / "Mijn bestanden/one.txt"), 7u);
  EXPECT_EQ(mode("Mijn bestanden/one.txt"), 0);
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "Mijn bestanden/x"));
  EXPECT_EQ(item_at("Mijn bestanden/x")->id, item_of_node(x.id)->id);
  EXPECT_EQ(int_value("SELECT count(*) FROM conflicts"), 0);
  EXPECT_EQ(int_value("SELECT count(*) FROM queue_upload"), 0);
  EXPECT_EQ(int_value("SELECT count(*) FROM items WHERE node_id IS NULL"), 0);
}

TEST_F(SpacePull, WhatAFailedPageMadeIsTakenBackSoNeitherScanNorRetryTakesItForTheUsers) {
  use_save_space();  // the placeholders the page makes are what this looks at
  sync_personal();
  const auto f = server_.create_folder(root_node_, "F", by_other());
  const auto one = server_.create_file(f.id, "one.txt", "12345", by_other());
  const auto two = server_.create_file(root_node_, "two.txt", "123", by_other());
  const std::int64_t at = cursor();
  // F and one.txt are made, two.txt fails: first in a changes page, then in a snapshot.
  for (const bool snapshot : {false, true}) {
    SCOPED_TRACE(snapshot);
    if (snapshot) {
      exec(fmt::format("UPDATE spaces SET synced_once = 0 WHERE id = {}", blob(personal_)));
      serve(kTree, tree_page({node(root_node_), node(f.id), node(one.id), node(two.id)}, seq()));
    }
    disk_->fail_at(disk_->calls() + 3);
    sink_->clear();
    auto failed = pull(personal_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), CoreError::Kind::PlatformAdapter);
    EXPECT_EQ(cursor(), at);
    EXPECT_FALSE(exists("Mijn bestanden/F"));
    EXPECT_FALSE(exists("Mijn bestanden/two.txt"));
    // What a changes page collected before it failed is still told; a snapshot page tells none.
    EXPECT_EQ(lines().size(), snapshot ? 0u : 2u);
  }

  // The node changes before the snapshot comes again: its placeholder would no longer match.
  server_.update_file(one.id, "1234567", by_other());
  disk_->fail_at(0);
  ASSERT_TRUE(pull(personal_));
  EXPECT_EQ(std::filesystem::file_size(root_ / "Mijn bestanden/F/one.txt"), 7u);
  EXPECT_EQ(mode("Mijn bestanden/F/one.txt"), 0);
  EXPECT_EQ(int_value("SELECT count(*) FROM conflicts"), 0);
  EXPECT_EQ(int_value("SELECT count(*) FROM queue_upload"), 0);
  EXPECT_EQ(int_value("SELECT count(*) FROM items WHERE node_id IS NULL"), 0);
}

TEST_F(SpacePull, APlaceholderAFailedPageRewroteIsPutBackSoNoScanTakesItForAnEdit) {
  use_save_space();  // the placeholders the page makes are what this looks at
  const auto p = server_.create_file(root_node_, "p.txt", "12345", by_other());
  const auto e = server_.create_file(root_node_, "e.txt", "12345", by_other());
  sync_personal();
  const std::int64_t at = cursor();
  const auto before = item_of_node(p.id);
  // p.txt gets a new size and e.txt becomes empty; the page then fails on a later node.
  server_.update_file(p.id, "1234567", by_other());
  server_.update_file(e.id, "", by_other());
  server_.create_file(root_node_, "later.txt", "123", by_other());
  disk_->fail_at(disk_->calls() + 3);
  ASSERT_FALSE(pull(personal_));
  EXPECT_EQ(cursor(), at);
  EXPECT_EQ(std::filesystem::file_size(root_ / "Mijn bestanden/p.txt"), 5u);
  EXPECT_EQ(std::filesystem::file_size(root_ / "Mijn bestanden/e.txt"), 5u);
  EXPECT_EQ(mode("Mijn bestanden/e.txt"), 0);

  // A scan between the failure and the retry sees nothing edited.
  auto scanned = full_scan_job(*shared_);
  ASSERT_TRUE(scanned) << scanned.error().text();
  EXPECT_EQ(int_value("SELECT count(*) FROM queue_upload"), 0);
  EXPECT_EQ(item_of_node(p.id)->local_state, store::LocalState::Placeholder);

  disk_->fail_at(0);
  ASSERT_TRUE(pull(personal_));
  EXPECT_EQ(std::filesystem::file_size(root_ / "Mijn bestanden/p.txt"), 7u);
  EXPECT_NE(item_of_node(p.id)->version_id, before->version_id);
  EXPECT_EQ(std::filesystem::file_size(root_ / "Mijn bestanden/e.txt"), 0u);
  EXPECT_EQ(item_of_node(e.id)->local_state, store::LocalState::Hydrated);
  EXPECT_EQ(int_value("SELECT count(*) FROM queue_upload"), 0);
  EXPECT_EQ(int_value("SELECT count(*) FROM conflicts"), 0);
}

TEST_F(SpacePull, AnEntryAFailedPageMovedIsMovedBackSoNoScanTakesItForTheUsersMove) {
  use_save_space();  // the placeholders the page makes are what this looks at
  const auto h = server_.create_file(root_node_, "h.txt", "hello", by_other());
  sync_personal();
  // The file is local: the move below is the only thing that could look like the user's.
  const auto row = item_of_node(h.id);
  ::chmod((root_ / "Mijn bestanden/h.txt").c_str(), 0644);
  write("Mijn bestanden/h.txt", "hello");
  const auto st = stat_local(root_ / "Mijn bestanden/h.txt");
  ASSERT_TRUE(st);
  exec(fmt::format(
      "UPDATE items SET local_state = 1, local_size = {}, local_mtime = {}, file_id = {} WHERE "
      "id = {}; DELETE FROM queue_download;",
      st->size, st->mtime, static_cast<std::int64_t>(*st->file_id), row->id));
  const std::int64_t at = cursor();
  server_.move_node(h.id, std::nullopt, std::string("h2.txt"), by_other());
  server_.create_file(root_node_, "later.txt", "123", by_other());
  disk_->fail_at(disk_->calls() + 2);
  ASSERT_FALSE(pull(personal_));
  EXPECT_EQ(cursor(), at);
  EXPECT_EQ(read("Mijn bestanden/h.txt"), "hello");
  EXPECT_FALSE(exists("Mijn bestanden/h2.txt"));

  auto scanned = full_scan_job(*shared_);
  ASSERT_TRUE(scanned) << scanned.error().text();
  EXPECT_EQ(int_value("SELECT count(*) FROM queue_upload"), 0);

  disk_->fail_at(0);
  ASSERT_TRUE(pull(personal_));
  EXPECT_EQ(read("Mijn bestanden/h2.txt"), "hello");
  EXPECT_EQ(item_of_node(h.id)->id, row->id);
  EXPECT_EQ(int_value("SELECT count(*) FROM queue_upload"), 0);
}

TEST_F(SpacePull, ASnapshotFailingOnItsThirdPageStartsOverNextTime) {
  for (const char* name : {"a", "b", "c", "d"}) server_.create_folder(root_node_, name, by_other());
  ASSERT_TRUE(reconcile());
  server_.set_page_caps({.tree = 1});
  server_.add_fault(
      {.method = "GET", .path = kTree, .skip = 2, .fault = ds::Fault::error(503, "UNAVAILABLE")});
  auto failed = pull(personal_);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(synced_once());
  EXPECT_EQ(cursor(), 0);
  EXPECT_EQ(remote_gen(), 1);
  // The failure closed the request gate for a while.
  clock_->advance(std::chrono::hours(1));
  server_.clear_requests();
  ASSERT_TRUE(pull(personal_));
  EXPECT_TRUE(synced_once());
  EXPECT_EQ(remote_gen(), 2);
  const auto asked = server_.requests("GET", kTree);
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front().target.find("page_token"), std::string::npos);
  for (const char* name : {"a", "b", "c", "d"})
    EXPECT_TRUE(exists(std::string("Mijn bestanden/") + name));
}

TEST_F(SpacePull, ATreeThatKeepsAskingForASnapshotEndsTheFourthStart) {
  ASSERT_TRUE(reconcile());
  server_.add_fault({.method = "GET",
                     .path = kTree,
                     .times = ds::kAlways,
                     .fault = ds::Fault::error(410, "SNAPSHOT_REQUIRED")});
  auto pulled = pull(personal_);
  ASSERT_FALSE(pulled);
  EXPECT_NE(pulled.error().text().find("server keeps asking for a snapshot"), std::string::npos);
  EXPECT_EQ(remote_gen(), 3);
}

TEST_F(SpacePull, OpsAndRootsAreAppliedByWhatTheNodeSays) {
  const auto keep = server_.create_folder(root_node_, "keep", by_other());
  const auto doomed = server_.create_file(root_node_, "doomed.txt", "d", by_other());
  sync_personal();
  const std::int64_t root_item = *space_of(personal_)->root_item_id;

  // deleted_at under op update removes; an unknown op creates; a root is never an item.
  ds::Json gone = node(doomed.id);
  gone["deleted_at"] = "2024-05-06T12:00:00.000000Z";
  const auto unknown = server_.create_folder(root_node_, "mystery", by_other());
  ds::Json root = node(root_node_);
  serve(kChanges, changes_page({{"update", gone},
                                {"fancy", node(unknown.id)},
                                {"delete", root},
                                {"delete", node(keep.id)}},
                               seq() + 1, seq() + 4));
  ASSERT_TRUE(pull(personal_));
  EXPECT_FALSE(exists("Mijn bestanden/doomed.txt"));
  EXPECT_TRUE(exists("Mijn bestanden/mystery"));
  EXPECT_FALSE(exists("Mijn bestanden/keep"));
  EXPECT_EQ(item_at("Mijn bestanden")->id, root_item);

  // A change under a parent nobody knows: skipped, and the snapshot it asks for is taken in
  // the same pull, for the feed may stay quiet and start no other.
  ds::Json lost = node(unknown.id);
  lost["id"] = "0f000000-0000-4000-8000-000000000003";
  lost["parent_id"] = "0f000000-0000-4000-8000-000000000004";
  const std::uint64_t next = seq() + 10;
  serve(kChanges, changes_page({{"create", lost}}, next, next));
  server_.clear_requests();
  ASSERT_TRUE(pull(personal_));
  EXPECT_TRUE(synced_once());
  EXPECT_EQ(server_.requests("GET", kTree).size(), 1u);
  EXPECT_EQ(int_value("SELECT count(*) FROM items WHERE node_id = "
                      "x'0f000000000040008000000000000003'"),
            0);

  // A restored folder brings back what was deleted with it, which its change alone does not
  // name: the same pull takes a snapshot. A restored file needs none.
  struct Case {
    bool folder;
    std::size_t trees;
  } cases[] = {{false, 0}, {true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const auto made = c.folder ? server_.create_folder(root_node_, "r", by_other())
                               : server_.create_file(root_node_, "r.txt", "r", by_other());
    if (c.folder) server_.create_file(made.id, "in.txt", "in", by_other());
    ASSERT_TRUE(pull(personal_));
    server_.delete_node(made.id, by_other());
    ASSERT_TRUE(pull(personal_));
    server_.restore_node(made.id, by_other());
    server_.clear_requests();
    ASSERT_TRUE(pull(personal_));
    EXPECT_TRUE(synced_once());
    EXPECT_EQ(server_.requests("GET", kTree).size(), c.trees);
    EXPECT_TRUE(item_at(c.folder ? "Mijn bestanden/r/in.txt" : "Mijn bestanden/r.txt"));
  }
}

}  // namespace
}  // namespace zimbrel::core::engine
