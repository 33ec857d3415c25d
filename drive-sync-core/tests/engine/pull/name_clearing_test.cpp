/*
 * Checks what a pull does with an entry that already sits at the name a server node needs: it is
 * taken over, kept as a conflict copy, or moved to a numbered name. The tests set up the local
 * side with files on disk and direct database writes, put the colliding node on the server, and
 * let a pull settle the two. They then compare the rows of items, queue_upload and conflicts with
 * what is on disk, since the two must agree. Space saving is switched on before the first sync, so
 * a file the pull places is a placeholder, recognised here by its mode 0.
 */
#include "engine/pull/name_clearing.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "pull_fixture.hpp"
#include "store/items.hpp"
#include "store/upload_queue.hpp"
#include "store/upload_sent.hpp"
#include "values/local_stat.hpp"
#include "wire/wire_forms.hpp"

namespace zimbrel::core::engine {
namespace {

using testing::PullTest;
namespace ds = testing::ds;

// The suffix of a conflict copy, put before the extension: "x4.txt" is kept as "x4 (conflict from
// laptop, 2024-05-06 14.07).txt". "laptop" is the device name the base fixture sets, and the time
// rests on its fixed clock and offset, so changing those there breaks the names expected here.
constexpr const char* kStamp = " (conflict from laptop, 2024-05-06 14.07)";

class NameClearing : public PullTest {
 protected:
  void SetUp() override {
    PullTest::SetUp();
    // The entries the pull places at a cleared name are what these look at: placeholders.
    use_save_space();
    // Also gives "Mijn bestanden" its row, which local_only needs as the parent of what it
    // inserts.
    sync_personal();
  }

  // A local-only item at `rel` (below "Mijn bestanden") as the scan records a new entry: Dirty
  // with its content upload queued, or a Hydrated folder with its creation queued.
  std::int64_t local_only(const std::string& rel, const std::string* content) {
    // A null `content` asks for a folder; an empty string is still a file.
    const std::string at = "Mijn bestanden/" + rel;
    if (content) {
      write(at, *content);
    } else {
      std::filesystem::create_directories(root_ / at);
    }
    // Read after the entry is made, so that the row carries the size, mtime and file id the disk
    // really has.
    const auto st = stat_local(root_ / at);
    EXPECT_TRUE(st);
    // The parent must have a row already; directories created on the way to a deeper `rel` get
    // none here. The lookup takes the database lock itself, so it comes before the transaction
    // below.
    const auto parent = item_at(std::filesystem::path(at).parent_path());
    EXPECT_TRUE(parent);
    store::Tx tx = shared_->db->lock();
    const std::string name = std::filesystem::path(rel).filename();
    // No node id is given, which is what makes the item local-only.
    auto id = store::insert_item(
        tx.connection(),
        {.space_id = uuid(personal_),
         .parent_id = parent->id,
         .name = name,
         .kind = content ? store::ItemKind::File : store::ItemKind::Folder,
         .size = static_cast<std::int64_t>(st->size),
         .mtime = st->mtime,
         .local_state = content ? store::LocalState::Dirty : store::LocalState::Hydrated});
    EXPECT_TRUE(id) << id.error().text();
    // A folder records just its file id; size and mtime stay empty, as they describe content.
    EXPECT_TRUE(store::set_item_local_file(
        tx.connection(), *id, static_cast<std::int64_t>(*st->file_id),
        content ? std::optional<std::int64_t>(st->size) : std::nullopt,
        content ? std::optional<std::int64_t>(st->mtime) : std::nullopt));
    EXPECT_TRUE(store::enqueue_upload(tx.connection(), *id,
                                      content ? store::UploadOp::Content : store::UploadOp::Mkdir,
                                      uuid(personal_), std::nullopt, std::nullopt));
    return *id;
  }
  std::int64_t local_file(const std::string& rel, const std::string& content) {
    return local_only(rel, &content);
  }
  std::int64_t uploads(std::int64_t id) {
    return int_value(fmt::format("SELECT count(*) FROM queue_upload WHERE item_id = {}", id));
  }
  // A synced file whose content is on disk, as a download leaves it.
  std::int64_t hydrated(const std::string& rel, const std::string& content) {
    // `rel` serves as the node's name directly under the space's root, so it has to be a bare name
    // and not a path.
    const auto node = server_.create_file(root_node_, rel, content, by_other());
    EXPECT_TRUE(pull(personal_));
    // The pull leaves a placeholder of mode 0, so it is made writable before the content goes in.
    const std::string at = "Mijn bestanden/" + rel;
    ::chmod((root_ / at).c_str(), 0644);
    write(at, content);
    const auto st = stat_local(root_ / at);
    const auto row = item_of_node(node.id);
    // Brings the row in line with the file just written, so that a later pull sees no local
    // change. The delete empties the whole download queue, including requests of other items.
    exec(fmt::format(
        "UPDATE items SET local_state = 1, local_size = {}, local_mtime = {}, file_id = {} WHERE "
        "id = {}; DELETE FROM queue_download;",
        st->size, st->mtime, static_cast<std::int64_t>(*st->file_id), row->id));
    return row->id;
  }
};

// The cases share one database, and those that keep the local item expect no row in conflicts.
// They therefore stand before the two that create one; a new case that is taken over belongs above
// those.
TEST_F(NameClearing, ALocalOnlyFileAtANewNodesNameIsTakenOverAdoptedOrKeptAsACopy) {
  struct Case {
    const char* what;
    std::string local;
    std::string server;
    bool by_this_device;
    bool sent_by_its_upload;  // the local file's upload sent the node's content
    bool staged_without_shell;
    bool same_item;  // the node's item is the local one
    store::LocalState state;
    int uploads;
  } cases[] = {
      {"same content", "same", "same", false, false, false, true, store::LocalState::Hydrated, 0},
      {"same content, staged by the engine", "same", "same", false, false, true, true,
       store::LocalState::Placeholder, 0},
      {"this device's own upload", "mine", "mine, committed", true, true, false, true,
       store::LocalState::Dirty, 1},
      // A node this device made once for a file deleted since, edited by another device after.
      {"a node this device made for another file", "mine", "theirs", true, false, false, false,
       store::LocalState::Placeholder, 0},
      {"other content", "mine", "theirs", false, false, false, false,
       store::LocalState::Placeholder, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = fmt::format("x{}.txt", ++n);
    const std::int64_t id = local_file(name, c.local);
    // The staged row names the file written here and gives its size as 4, the length of "same".
    // The pull is expected to remove that row and mark the item Placeholder, while the file on
    // disk keeps its content.
    if (c.staged_without_shell) {
      write(".zimbrel/staged/st" + std::to_string(n), c.local);
      exec(fmt::format(
          "INSERT INTO staged (item_id, file, size, mtime, shell_has) VALUES ({}, 'st{}', 4, 0, "
          "0)",
          id, n));
    }
    const auto node =
        server_.create_file(root_node_, name, c.server, c.by_this_device ? by_this() : by_other());
    // Records, under the queued upload's own key, that it sent content with the node's hash. This
    // lets the pull tie "mine, committed" to a file that now reads "mine". In the next case the
    // node also comes from this device, but without such a record, and the local file becomes a
    // copy.
    if (c.sent_by_its_upload) {
      store::Tx tx = shared_->db->lock();
      auto row = store::queued_upload_op(tx.connection(), id, store::UploadOp::Content);
      ASSERT_TRUE(row && *row);
      auto hash = wire::parse_content_hash(*node.content_hash);
      ASSERT_TRUE(hash);
      auto sent = store::record_sent_commit(
          tx.connection(), (*row)->id, (*row)->idem_key,
          {.key = (*row)->idem_key, .content_hash = *hash, .modified_at = 0});
      ASSERT_TRUE(sent && *sent);
    }
    ASSERT_TRUE(pull(personal_));
    const auto row = item_of_node(node.id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->id == id, c.same_item);
    EXPECT_EQ(row->local_state, c.state);
    // The device's own upload keeps its one queued row, because the file has changed since what
    // was sent; equal content needs no upload any more.
    EXPECT_EQ(uploads(row->id), c.uploads);
    EXPECT_EQ(int_value(fmt::format("SELECT count(*) FROM staged WHERE item_id = {}", id)), 0);
    if (c.same_item) {
      EXPECT_EQ(read("Mijn bestanden/" + name), c.local);
      EXPECT_EQ(int_value("SELECT count(*) FROM conflicts"), 0);
    } else {
      // The local content went to a copy beside it; the name holds the server's placeholder.
      const std::string copy = fmt::format("x{}{}.txt", n, kStamp);
      EXPECT_EQ(read("Mijn bestanden/" + copy), c.local);
      EXPECT_EQ(mode("Mijn bestanden/" + name), 0);
      EXPECT_EQ(item_at("Mijn bestanden/" + copy)->local_state, store::LocalState::Dirty);
      EXPECT_EQ(uploads(item_at("Mijn bestanden/" + copy)->id), 1);
      EXPECT_EQ(int_value("SELECT kind FROM conflicts"), 0);
      // The copy is a new item with its own upload; the row first made for the local file is gone.
      EXPECT_EQ(int_value(fmt::format("SELECT count(*) FROM items WHERE id = {}", id)), 0);
    }
  }
}

TEST_F(NameClearing, AFolderOrASyncedItemAtTheNameMovesAsideToAFreeNumberedName) {
  const std::int64_t folder = local_only("F", nullptr);
  server_.create_folder(root_node_, "F", by_other());
  ASSERT_TRUE(pull(personal_));
  // The folder keeps its row under the new name, so its queued creation, which refers to the item
  // by id, still applies.
  EXPECT_EQ(item_at("Mijn bestanden/F (2)")->id, folder);
  EXPECT_TRUE(item_at("Mijn bestanden/F")->node_id);

  // A synced x.txt meets another node of that name: x (2).txt is on disk, X (3).txt a row.
  const auto x = server_.create_file(root_node_, "x.txt", "x", by_other());
  ASSERT_TRUE(pull(personal_));
  write("Mijn bestanden/x (2).txt", "unknown");
  local_file("X (3).txt", "row");
  const auto z = server_.create_file(root_node_, "z.txt", "z", by_other());
  // The new name is put into the served page, so the pull meets z's node under a name that x still
  // holds. The pull before has consumed x's creation, which leaves z's as the first change.
  rewrite(kChanges, [](ds::Json& page) { page["changes"][0]["node"]["name"] = "x.txt"; });
  ASSERT_TRUE(pull(personal_));
  // Number 2 is taken on disk by a file without a row and number 3 by "X (3).txt", which counts
  // although its case differs, so 4 is the first free one.
  EXPECT_EQ(item_of_node(x.id)->name, "x (4).txt");
  EXPECT_EQ(item_of_node(z.id)->name, "x.txt");
  EXPECT_EQ(read("Mijn bestanden/x (2).txt"), "unknown");
  EXPECT_EQ(mode("Mijn bestanden/x (4).txt"), 0);
}

// Neither file has a row when the pull meets it. Once scanned in they fare like known local files:
// equal content is taken over without an upload, other content moves to a copy.
TEST_F(NameClearing, AnEntryTheDatabaseDoesNotKnowIsScannedInFirst) {
  write("Mijn bestanden/same.txt", "same");
  write("Mijn bestanden/other.txt", "mine");
  const auto same = server_.create_file(root_node_, "same.txt", "same", by_other());
  server_.create_file(root_node_, "other.txt", "theirs", by_other());
  ASSERT_TRUE(pull(personal_));
  const auto row = item_of_node(same.id);
  EXPECT_EQ(row->local_state, store::LocalState::Hydrated);
  EXPECT_EQ(read("Mijn bestanden/same.txt"), "same");
  EXPECT_EQ(uploads(row->id), 0);
  EXPECT_EQ(read(fmt::format("Mijn bestanden/other{}.txt", kStamp)), "mine");
  EXPECT_EQ(mode("Mijn bestanden/other.txt"), 0);
}

TEST_F(NameClearing, InAReadOnlySpaceAnUnknownEntryIsKeptAsideNotReplaced) {
  const auto design = server_.add_space(ds::SpaceKind::Team, "Design");
  server_.set_member(design.id, user_.id, ds::Permission::Read);
  // Lists the spaces again, because the listing in SetUp ran before this one was added.
  ASSERT_TRUE(reconcile());
  ASSERT_TRUE(pull(design.id));
  write("Team folders/Design/x.txt", "the user's");
  server_.create_file(design.root_node_id, "x.txt", "server", by_other());
  ASSERT_TRUE(pull(design.id));
  // The member may just read here, so the copy is not put beside the file but in the personal
  // space, below Conflicts and the space's name.
  EXPECT_EQ(read(fmt::format("Mijn bestanden/Conflicts/Design/x{}.txt", kStamp)), "the user's");
  EXPECT_EQ(mode("Team folders/Design/x.txt"), 0);
  // A copy kept in another space has its own kind, 1, where a copy beside the file has 0.
  EXPECT_EQ(int_value("SELECT kind FROM conflicts"), 1);
  EXPECT_EQ(int_value("SELECT count(*) FROM queue_upload"), 0);
}

TEST_F(NameClearing, APlaceholderLeftWithoutARowGivesWayToAFolderInEitherSpace) {
  const auto design = server_.add_space(ds::SpaceKind::Team, "Design");
  server_.set_member(design.id, user_.id, ds::Permission::Read);
  ASSERT_TRUE(reconcile());
  ASSERT_TRUE(pull(design.id));
  struct Case {
    const char* what;
    std::string space;
    std::string root_node;
    std::string folder;
  } cases[] = {
      {"writable", personal_, root_node_, "Mijn bestanden"},
      {"read-only", design.id, design.root_node_id, "Team folders/Design"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Of a file node whose name a folder has taken since the page that made it ended.
    ASSERT_TRUE(disk_->materialize_item({.parent_id = 1,
                                         .name = "x",
                                         .kind = store::ItemKind::File,
                                         .size = 9,
                                         .modified_at = 1'700'000'000'000'000,
                                         .read_only = c.space != personal_,
                                         .path = c.folder + "/x"}));
    const auto x = server_.create_folder(c.root_node, "x", by_other());
    ASSERT_TRUE(pull(c.space));
    EXPECT_TRUE(std::filesystem::is_directory(root_ / c.folder / "x"));
    EXPECT_EQ(item_at(c.folder + "/x")->id, item_of_node(x.id)->id);
    // The placeholder holds no content of the user's, so it is replaced by the folder and not kept
    // as a copy; scanning it in as a new file would have queued an upload.
    EXPECT_EQ(int_value("SELECT count(*) FROM conflicts"), 0);
    EXPECT_EQ(int_value("SELECT count(*) FROM queue_upload"), 0);
  }
}

TEST_F(NameClearing, ALinkPipeOrSocketAtTheNameIsRenamedAsideNeverFollowed) {
  const std::filesystem::path outside = dir_ / "outside";
  std::filesystem::create_directories(outside / "dir");
  std::ofstream(outside / "target.txt") << "outside";
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
    // The link to a folder meets a folder node and the link to a file a file node, so a check that
    // followed the link would find an entry of the fitting kind and might use it.
    bool folder_node;
    std::filesystem::file_type type;
  } cases[] = {
      {"a link to a file outside",
       [&](const std::filesystem::path& p) {
         std::filesystem::create_symlink(outside / "target.txt", p);
       },
       false, std::filesystem::file_type::symlink},
      {"a link to a folder outside",
       [&](const std::filesystem::path& p) {
         std::filesystem::create_directory_symlink(outside / "dir", p);
       },
       true, std::filesystem::file_type::symlink},
      {"a pipe", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       false, std::filesystem::file_type::fifo},
      {"a socket",
       [](const std::filesystem::path& p) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
         // Binding creates the entry in the file system, and closing the descriptor leaves it
         // there.
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(fd);
       },
       false, std::filesystem::file_type::socket},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = fmt::format("s{}", ++n);
    c.make(root_ / "Mijn bestanden" / name);
    if (c.folder_node) {
      server_.create_folder(root_node_, name, by_other());
    } else {
      server_.create_file(root_node_, name, "server", by_other());
    }
    ASSERT_TRUE(pull(personal_));
    // symlink_status looks at the link itself; status would report the type of its target.
    EXPECT_EQ(std::filesystem::symlink_status(root_ / "Mijn bestanden" / (name + " (2)")).type(),
              c.type);
    EXPECT_EQ(mode("Mijn bestanden/" + name), c.folder_node ? 0755 : 0);
  }
  // Had the pull written or placed anything through a link, it would show up in these targets.
  std::ifstream in(outside / "target.txt");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "outside");
  EXPECT_TRUE(std::filesystem::is_empty(outside / "dir"));
}

// A rename keeps the file's id, so b.txt on disk can still be matched to the item whose row says
// a.txt. The name then counts as the item's own: no numbered name and no conflict follow.
TEST_F(NameClearing, AMovedItemsOwnEntryAtTheTargetLeavesTheNameFree) {
  const std::int64_t id = hydrated("a.txt", "content");
  // The user renamed it on disk; the scan has not seen it, and another device did the same.
  std::filesystem::rename(root_ / "Mijn bestanden/a.txt", root_ / "Mijn bestanden/b.txt");
  server_.move_node(server_.find(personal_, "a.txt")->id, std::nullopt, std::string("b.txt"),
                    by_other());
  ASSERT_TRUE(pull(personal_));
  EXPECT_EQ(item_at("Mijn bestanden/b.txt")->id, id);
  EXPECT_EQ(read("Mijn bestanden/b.txt"), "content");
  EXPECT_FALSE(exists("Mijn bestanden/b (2).txt"));
  EXPECT_EQ(int_value("SELECT count(*) FROM conflicts"), 0);
}

// Equal content does not lead to a takeover here as it does for a new node, because the moving
// node already has an item. The copy keeps its row, stays without a node and gets a numbered name.
TEST_F(NameClearing, AMoveOntoALocalCopyOfTheSameContentMovesTheCopyAside) {
  const std::int64_t moving = hydrated("a.txt", "same");
  const std::int64_t copy = local_file("b.txt", "same");
  server_.move_node(server_.find(personal_, "a.txt")->id, std::nullopt, std::string("b.txt"),
                    by_other());
  // Taking the copy over would give a second row the node: the page would fail at every pull.
  ASSERT_TRUE(pull(personal_));
  EXPECT_EQ(item_at("Mijn bestanden/b.txt")->id, moving);
  EXPECT_EQ(item_at("Mijn bestanden/b (2).txt")->id, copy);
  EXPECT_FALSE(item_at("Mijn bestanden/b (2).txt")->node_id);
  EXPECT_EQ(read("Mijn bestanden/b.txt"), "same");
  EXPECT_EQ(read("Mijn bestanden/b (2).txt"), "same");
}

TEST_F(NameClearing, APlaceholderTheUserFilledBeforeTheScanIsLeftToIt) {
  const auto p = server_.create_file(root_node_, "p.txt", "12345", by_other());
  const auto q = server_.create_file(root_node_, "q.txt", "12345", by_other());
  const auto r = server_.create_file(root_node_, "r.txt", "12345", by_other());
  ASSERT_TRUE(pull(personal_));
  const auto before = item_of_node(p.id);
  const auto before_r = item_of_node(r.id);
  ::chmod((root_ / "Mijn bestanden/p.txt").c_str(), 0644);
  // Five bytes, as many as the placeholder has for "12345", so the length alone does not show that
  // the user wrote to it.
  write("Mijn bestanden/p.txt", "mine!");
  // Cut short: no data block is written, yet the length is the user's.
  ::chmod((root_ / "Mijn bestanden/r.txt").c_str(), 0644);
  ASSERT_EQ(::truncate((root_ / "Mijn bestanden/r.txt").c_str(), 2), 0);
  for (const auto& node : {p, q, r}) {
    server_.update_file(node.id, "new server content", by_other());
  }
  ASSERT_TRUE(pull(personal_));
  EXPECT_EQ(read("Mijn bestanden/p.txt"), "mine!");
  // The row stays at the old version along with the file. Moving it on would make the user's bytes
  // look like an edit of a version they never saw.
  EXPECT_EQ(item_of_node(p.id)->version_id, before->version_id);
  // The bytes left after the cut were never written and read as zeros.
  EXPECT_EQ(read("Mijn bestanden/r.txt"), std::string(2, '\0'));
  EXPECT_EQ(item_of_node(r.id)->version_id, before_r->version_id);
  // An untouched placeholder is rewritten with the node's size.
  EXPECT_EQ(std::filesystem::file_size(root_ / "Mijn bestanden/q.txt"), 18u);
  EXPECT_EQ(item_of_node(q.id)->size, 18);
}

// The first tree page lists a.txt before its folder F, which comes with the second, so the file
// has to wait for its parent. The name it will take is free when it starts waiting and occupied by
// the time it is placed.
TEST_F(NameClearing, AWaitingItemClearsItsNameBeforeItIsPlaced) {
  const auto f = server_.create_folder(root_node_, "F", by_other());
  const auto a = server_.create_file(f.id, "a.txt", "server", by_other());
  // Makes the next pull read the tree afresh and not the change list, so the pages served below
  // are used.
  exec(fmt::format("UPDATE spaces SET synced_once = 0 WHERE id = {}", blob(personal_)));
  const std::uint64_t at = server_.space(personal_)->changelog_seq;
  // The served pages answer the tree requests in the order they are added, and each token makes
  // the pull ask for the next page.
  serve(kTree, tree_page({node(a.id)}, at, "p2"));
  serve(kTree, tree_page({node(root_node_), node(f.id)}, at, "p3"));
  // While the last page is asked for, the user saves a file where the waiting one goes.
  const std::filesystem::path user_file = root_ / "Mijn bestanden/F/a.txt";
  // The condition is used for its side effect: it saves the user's file when the request arrives,
  // then lets the fault apply. The stream creates no directories, so this relies on the second
  // page having put F on disk. The empty page without a token ends the tree.
  server_.add_fault({.method = "GET",
                     .path = kTree,
                     .when =
                         [user_file](const ds::RecordedRequest&) {
                           std::ofstream(user_file) << "the user's";
                           return true;
                         },
                     .fault = ds::Fault::raw(tree_page({}, at))});
  ASSERT_TRUE(pull(personal_));
  EXPECT_EQ(read(fmt::format("Mijn bestanden/F/a{}.txt", kStamp)), "the user's");
  EXPECT_EQ(mode("Mijn bestanden/F/a.txt"), 0);
  EXPECT_EQ(item_of_node(a.id)->parent_id, item_of_node(f.id)->id);
}

// The tree lists the moved file before its new folder P, so the item waits although it already has
// a row and content on disk. Its id and state must survive the wait, since a fresh row would mean
// a placeholder and a second download.
TEST_F(NameClearing, AnItemThatWaitedWithItsEntryIsMovedNotMadeAnew) {
  const std::int64_t id = hydrated("a.txt", "hello");
  const auto p = server_.create_folder(root_node_, "P", by_other());
  const auto a = server_.find(personal_, "a.txt");
  server_.move_node(a->id, p.id, std::nullopt, by_other());
  exec(fmt::format("UPDATE spaces SET synced_once = 0 WHERE id = {}", blob(personal_)));
  const std::uint64_t at = server_.space(personal_)->changelog_seq;
  serve(kTree, tree_page({node(a->id)}, at, "p2"));
  serve(kTree, tree_page({node(root_node_), node(p.id)}, at));
  ASSERT_TRUE(pull(personal_));
  const auto row = item_of_node(a->id);
  EXPECT_EQ(row->id, id);
  EXPECT_EQ(row->local_state, store::LocalState::Hydrated);
  EXPECT_EQ(read("Mijn bestanden/P/a.txt"), "hello");
  EXPECT_FALSE(exists("Mijn bestanden/a.txt"));
  EXPECT_EQ(int_value("SELECT count(*) FROM pending_parents"), 0);
  // A row without a node would mean that the entry at the old place had been scanned in as a new
  // local file.
  EXPECT_EQ(int_value("SELECT count(*) FROM items WHERE node_id IS NULL"), 0);
}

}  // namespace
}  // namespace zimbrel::core::engine
