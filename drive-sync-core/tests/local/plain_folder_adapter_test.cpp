#include "local/plain_folder_adapter.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <optional>

#include "adapter_fixture.hpp"
#include "store/connection_record.hpp"

namespace zimbrel::core::local::testing {
namespace {

using store::LocalState;

TEST_F(AdapterTest, OpenAdapterMakesTheRootAndItsTmpFolder) {
  const std::filesystem::path fresh = dir_ / "new" / "root";
  PlainFolderAdapterFactory factory(022);
  auto adapter = factory.open_adapter(store::ConnectionRecord{.sync_root = fresh});
  ASSERT_TRUE(adapter) << adapter.error().text();
  EXPECT_TRUE((*adapter)->works_on_paths());
  EXPECT_TRUE(std::filesystem::is_directory(fresh / ".zimbrel" / "tmp"));
  EXPECT_TRUE(factory.open_adapter(store::ConnectionRecord{.sync_root = fresh}));  // again

  std::filesystem::create_directory_symlink(outside(), root() / ".zimbrel");
  auto linked = open_plain_adapter(root(), 022);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind(), CoreError::Kind::Io);
  EXPECT_FALSE(exists_no_follow(outside() / "tmp"));
}

// The program's own folder holds the new version of a file while it downloads and copies of
// files being handed over: it is the user's alone, whatever the umask, also one made before.
TEST_F(AdapterTest, OpenAdapterClosesTheProgramsFolderToOthers) {
  const std::filesystem::path fresh = dir_ / "fresh";
  ASSERT_TRUE(open_plain_adapter(fresh, 022));
  EXPECT_EQ(mode_of(fresh / ".zimbrel"), 0700);

  std::filesystem::create_directories(root() / ".zimbrel" / "tmp");
  testing::set_mode(root() / ".zimbrel", 0755);
  ASSERT_TRUE(open_plain_adapter(root(), 022));
  EXPECT_EQ(mode_of(root() / ".zimbrel"), 0700);
}

// New entries get the usual creation mode under the umask the adapter was given (the process's
// as it started), not under whatever the process's is now: what the user keeps private under
// umask 077 arrives private.
TEST_F(AdapterTest, MaterializeGivesNewEntriesTheModesOfItsUmask) {
  struct UmaskZero {
    mode_t old = ::umask(0);
    ~UmaskZero() { ::umask(old); }
  };
  std::optional<UmaskZero> zero(std::in_place);
  struct Case {
    store::Item item;
    int under_022;
    int under_077;
  } cases[] = {
      {folder("W/folder"), 0755, 0700},        {folder("R/folder", true, std::nullopt), 0555, 0500},
      {file("W/empty", 0), 0644, 0600},        {file("W/content", 10), 0000, 0000},
      {file("R2/empty", 0, true), 0444, 0400}, {file("R2/content", 10, true), 0000, 0000},
  };
  for (const mode_t umask : {mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(fmt::format("umask {:03o}", umask));
    const std::filesystem::path base = dir_ / fmt::format("root-{:03o}", umask);
    std::filesystem::create_directories(base);
    PlainFolderAdapter adapter(base, umask);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.item.path.native());
      ASSERT_TRUE(adapter.materialize_item(c.item));
      EXPECT_EQ(mode_of(base / c.item.path), umask == 022 ? c.under_022 : c.under_077);
    }
    EXPECT_EQ(state_of(base / "W/content"), "placeholder");
  }
  zero.reset();
  // A folder that exists already keeps its own mode, write bits taken away when read-only.
  for (const int mode : {0755, 0700}) {
    SCOPED_TRACE(fmt::format("{:03o}", mode));
    std::filesystem::create_directories(at("E/folder"));
    testing::set_mode(at("E/folder"), mode);
    ASSERT_TRUE(adapter_.materialize_item(folder("E/folder", true, std::nullopt)));
    EXPECT_EQ(mode_of(at("E/folder")), mode & 0555);
    ASSERT_TRUE(adapter_.materialize_item(folder("E/folder")));
    EXPECT_EQ(mode_of(at("E/folder")), mode);
  }
}

// A download keeps the mode of the file it replaces (a file made private stays private after
// another device edits it); a new file, and one in place of a placeholder, gets the mode the
// caller gives (the user's own version's, moved to a conflict copy) or the umask's; a read-only
// item's write bits go.
TEST_F(AdapterTest, InstallFileItemKeepsTheModeOfTheFileItReplaces) {
  struct Case {
    const char* name;
    mode_t umask;
    int before;  // the mode of the file standing there; -1: none, -2: a placeholder
    bool read_only;
    int after;
    std::optional<mode_t> mode_if_new = std::nullopt;
  } cases[] = {
      {"new, umask 022", 022, -1, false, 0644},
      {"new, umask 077", 077, -1, false, 0600},
      {"over a placeholder, umask 022", 022, -2, false, 0644},
      {"over a placeholder, umask 077", 077, -2, false, 0600},
      {"a chmod 600 file, umask 022", 022, 0600, false, 0600},
      {"a script", 022, 0750, false, 0750},
      {"a user's 644 file, umask 077", 077, 0644, false, 0644},
      {"new read-only, umask 022", 022, -1, true, 0444},
      {"new read-only, umask 077", 077, -1, true, 0400},
      {"a read-only 600 file", 022, 0600, true, 0400},
      {"new, given 600, umask 022", 022, -1, false, 0600, 0600},
      {"over a placeholder, given 600", 022, -2, false, 0600, 0600},
      {"new read-only, given 600", 022, -1, true, 0400, 0600},
      {"a user's 644 file, given 600", 022, 0644, false, 0644, 0600},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlainFolderAdapter adapter(root(), c.umask);
    const std::string path = fmt::format("I{}/file.txt", n++);
    if (c.before == -2) {
      ASSERT_TRUE(adapter.materialize_item(file(path, 5)));
      ASSERT_EQ(mode_of(at(path)), 0);
    } else if (c.before >= 0) {
      write_file(at(path), "old");
      testing::set_mode(at(path), c.before);
    }
    write_file(at(".zimbrel/tmp/download"), "hello");
    testing::set_mode(at(".zimbrel/tmp/download"), 0600);
    ASSERT_TRUE(adapter.install_file_item(file(path, 5, c.read_only, LocalState::Hydrated),
                                          at(".zimbrel/tmp/download"), c.mode_if_new));
    EXPECT_EQ(read_file(at(path)), "hello");
    EXPECT_EQ(mode_of(at(path)), c.after) << std::oct << mode_of(at(path));
  }
}

// Read-only takes write permission away and writable gives the owner's back; nothing else of
// what the user allowed changes (0644 and 0755 as the defaults give them).
TEST_F(AdapterTest, SetReadOnlyItemMovesOnlyWriteBits) {
  struct Case {
    const char* path;
    bool is_folder;
    int mode;
    int read_only;
    int writable;
  } cases[] = {
      {"T/shared.txt", false, 0644, 0444, 0644},
      {"T/private.txt", false, 0600, 0400, 0600},
      {"T/Private", true, 0700, 0500, 0700},
      {"T/Shared", true, 0755, 0555, 0755},
      // Execute bits the user gave stay.
      {"T/script.sh", false, 0755, 0555, 0755},
      {"T/own-script", false, 0700, 0500, 0700},
  };
  for (const Case& c : cases) {
    if (c.is_folder) {
      std::filesystem::create_directories(at(c.path));
    } else {
      write_file(at(c.path), "x");
    }
    testing::set_mode(at(c.path), c.mode);
  }
  testing::set_mode(at("T"), 0700);
  ASSERT_TRUE(adapter_.set_read_only_item(folder("T"), true));
  EXPECT_EQ(mode_of(at("T")), 0500);
  for (const Case& c : cases) EXPECT_EQ(mode_of(at(c.path)), c.read_only) << c.path;
  ASSERT_TRUE(adapter_.set_read_only_item(folder("T"), false));
  EXPECT_EQ(mode_of(at("T")), 0700);
  for (const Case& c : cases) EXPECT_EQ(mode_of(at(c.path)), c.writable) << c.path;
}

// An update of a writable item's file gives write permission to its owner and keeps the rest of
// what the user allowed, execute bits included.
TEST_F(AdapterTest, UpdateItemKeepsTheExecuteBitsOfAFile) {
  for (const int mode : {0755, 0750, 0700, 0555}) {
    SCOPED_TRACE(mode);
    write_file(at("D/run.sh"), "#!/bin/sh\n");
    testing::set_mode(at("D/run.sh"), mode);
    ASSERT_TRUE(adapter_.update_item(file("D/run.sh", 10, false, LocalState::Hydrated)));
    EXPECT_EQ(mode_of(at("D/run.sh")), mode | 0200);
  }
}

TEST_F(AdapterTest, UpdateItemFollowsTheItemsState) {
  write_file(at("D/hydrated"), "content");
  write_file(at("D/placeholder"), "stale");
  ASSERT_TRUE(adapter_.update_item(file("D/hydrated", 7, true, LocalState::Hydrated)));
  EXPECT_EQ(mode_of(at("D/hydrated")), 0444);
  EXPECT_EQ(read_file(at("D/hydrated")), "content");
  // A file removed meanwhile is fine.
  EXPECT_TRUE(adapter_.update_item(file("D/gone", 7, false, LocalState::Dirty)));
  EXPECT_TRUE(adapter_.update_item(file("Gone/gone", 7, false, LocalState::Hydrated)));
  ASSERT_TRUE(adapter_.update_item(file("D/placeholder", 2)));
  EXPECT_EQ(read_file(at("D/placeholder")), std::string(2, '\0'));
  ASSERT_TRUE(adapter_.update_item(folder("D", true)));
  EXPECT_EQ(mode_of(at("D")), 0555);
}

TEST_F(AdapterTest, MoveItemNeverReplacesAnEntry) {
  write_file(at("S/a.txt"), "moving");
  write_file(at("S/saved.txt"), "saved by the user meanwhile");
  const auto occupied =
      adapter_.move_item(file("S/saved.txt", 6, false, LocalState::Hydrated), "S/a.txt");
  EXPECT_EQ(os_error_of(occupied), EEXIST);
  EXPECT_EQ(read_file(at("S/saved.txt")), "saved by the user meanwhile");
  EXPECT_EQ(read_file(at("S/a.txt")), "moving");

  ASSERT_TRUE(adapter_.move_item(file("T/deep/b.txt", 6, false, LocalState::Hydrated), "S/a.txt"));
  EXPECT_EQ(read_file(at("T/deep/b.txt")), "moving");
  EXPECT_FALSE(exists_no_follow(at("S/a.txt")));
}

TEST_F(AdapterTest, MoveItemWithAVanishedSource) {
  // The same path: nothing to do.
  EXPECT_TRUE(adapter_.move_item(file("S/x.txt"), "./S//x.txt"));
  EXPECT_FALSE(exists_no_follow(at("S/x.txt")));
  // The move already happened.
  write_file(at("T/there.txt"), "there");
  ASSERT_TRUE(adapter_.move_item(file("T/there.txt", 9), "S/gone.txt"));
  EXPECT_EQ(read_file(at("T/there.txt")), "there");
  // Neither exists: made afresh at the target.
  ASSERT_TRUE(adapter_.move_item(file("T/fresh.txt", 9), "Nowhere/gone.txt"));
  EXPECT_EQ(mode_of(at("T/fresh.txt")), 0000);
  EXPECT_EQ(std::filesystem::file_size(at("T/fresh.txt")), 9u);
}

// Content of this device whose source is gone moved with the user's own move: nothing stands in
// for it at the target, and no folder is made for it.
TEST_F(AdapterTest, AVanishedSourceWithLocalContentLeavesTheTargetAlone) {
  for (const LocalState state :
       {LocalState::Hydrated, LocalState::Dirty, LocalState::Conflict, LocalState::Uploading}) {
    SCOPED_TRACE(static_cast<int>(state));
    ASSERT_TRUE(adapter_.move_item(file("New/g1.txt", 7, false, state), "Docs/f1.txt"));
    EXPECT_FALSE(exists_no_follow(at("New")));
  }
  ASSERT_TRUE(adapter_.move_item(folder("New/Sub"), "Docs/Sub"));
  EXPECT_FALSE(exists_no_follow(at("New")));
  // A source folder that is there but without the entry: no target folder either.
  std::filesystem::create_directories(at("Docs"));
  ASSERT_TRUE(
      adapter_.move_item(file("New/g1.txt", 7, false, LocalState::Hydrated), "Docs/f1.txt"));
  EXPECT_FALSE(exists_no_follow(at("New")));
}

TEST_F(AdapterTest, DeleteItemRemovesAFolderOnlyWhenAllIsJunk) {
  write_file(at("J/.DS_Store"), "x");
  write_file(at("J/Thumbs.db"), "x");
  write_file(at("Kept/notes.tmp"), "x");
  write_file(at("Kept/notes.txt"), "x");
  write_file(at("Kept2/notes.tmp"), "x");
  std::filesystem::create_directories(at("Kept2/.DS_Store"));  // junk name, but a folder
  write_file(at("Kept3/\xff.tmp"), "x");                       // not UTF-8
  std::filesystem::create_directories(at("Empty"));
  for (const char* name : {"J", "Kept", "Kept2", "Kept3", "Empty"}) {
    testing::set_mode(at(name), 0555);
  }

  struct Case {
    const char* path;
    bool removed;
  } cases[] = {{"J", true}, {"Kept", false}, {"Kept2", false}, {"Kept3", false}, {"Empty", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(adapter_.delete_item(folder(c.path)));
    EXPECT_EQ(exists_no_follow(at(c.path)), !c.removed);
    if (!c.removed) {
      EXPECT_EQ(mode_of(at(c.path)), 0755);
    }
  }
  // A folder that stays keeps its junk files as well.
  EXPECT_EQ(read_file(at("Kept/notes.tmp")), "x");
  EXPECT_EQ(read_file(at("Kept2/notes.tmp")), "x");
  EXPECT_TRUE(exists_no_follow(at("Kept3/\xff.tmp")));
}

TEST_F(AdapterTest, DeleteItemOfWhatIsGoneOrAFile) {
  EXPECT_TRUE(adapter_.delete_item(file("None/x")));
  EXPECT_TRUE(adapter_.delete_item(folder("None")));
  write_file(at("F/file"), "x");
  ASSERT_TRUE(adapter_.delete_item(file("F/file")));
  EXPECT_FALSE(exists_no_follow(at("F/file")));
  // A file in a folder's place is an error, and stays.
  write_file(at("F/not-a-folder"), "x");
  EXPECT_EQ(os_error_of(adapter_.delete_item(folder("F/not-a-folder"))), ENOTDIR);
  EXPECT_TRUE(exists_no_follow(at("F/not-a-folder")));
}

TEST_F(AdapterTest, InstallFileItemPutsTheFileInPlace) {
  ASSERT_TRUE(adapter_.materialize_item(file("I/doc.txt", 5)));
  write_file(at(".zimbrel/tmp/download"), "hello");
  testing::set_mode(at(".zimbrel/tmp/download"), 0600);
  const auto before = std::filesystem::last_write_time(at(".zimbrel/tmp/download"));
  ASSERT_TRUE(adapter_.install_file_item(file("I/doc.txt", 5, false, LocalState::Hydrated),
                                         at(".zimbrel/tmp/download"), std::nullopt));
  EXPECT_EQ(read_file(at("I/doc.txt")), "hello");
  EXPECT_EQ(mode_of(at("I/doc.txt")), 0644);
  EXPECT_EQ(state_of(at("I/doc.txt")), "hydrated");
  EXPECT_EQ(std::filesystem::last_write_time(at("I/doc.txt")), before);
  EXPECT_FALSE(exists_no_follow(at(".zimbrel/tmp/download")));

  write_file(at(".zimbrel/tmp/second"), "read-only");
  ASSERT_TRUE(adapter_.install_file_item(file("New/Deep/r.txt", 9, true, LocalState::Hydrated),
                                         at(".zimbrel/tmp/second"), std::nullopt));
  EXPECT_EQ(mode_of(at("New/Deep/r.txt")), 0444);
  EXPECT_EQ(mode_of(at("New/Deep")), 0555);

  EXPECT_FALSE(
      adapter_.install_file_item(file("I/other.txt"), at(".zimbrel/tmp/missing"), std::nullopt));
}

TEST_F(AdapterTest, DehydrateAndEvictLeaveAPlaceholder) {
  write_file(at("E/a.bin"), "content");
  write_file(at("E/b.bin"), "content");
  ASSERT_TRUE(adapter_.dehydrate_item(file("E/a.bin", 7)));
  EXPECT_EQ(read_file(at("E/a.bin")), std::string(7, '\0'));
  auto outcome = adapter_.evict_item(file("E/b.bin", 7), "op-1");
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(*outcome, EvictionOutcome::Evicted);
  EXPECT_EQ(mode_of(at("E/b.bin")), 0000);
  EXPECT_EQ(state_of(at("E/b.bin")), "placeholder");
  EXPECT_EQ(adapter_.evict_item(folder("E"), "op-2").value(), EvictionOutcome::Evicted);
  EXPECT_TRUE(adapter_.dehydrate_item(folder("E")));
  EXPECT_EQ(adapter_.eviction_outcome(file("E/b.bin", 7), "op-1").value(),
            EvictionOutcome::Evicted);
}

// A free cut short leaves no record but the disk: the unwritten placeholder of the lease's item
// means it happened; the synced file, or anything the user made of the entry since, means the
// content was not freed.
TEST_F(AdapterTest, TheOutcomeOfAFreeCutShortIsReadFromTheDisk) {
  const struct {
    const char* name;
    std::function<void(PlainFolderAdapter&, const store::Item&, const std::filesystem::path&)> make;
    EvictionOutcome expected;
  } cases[] = {
      {"the placeholder",
       [](auto& a, const auto& item, const auto&) { (void)a.evict_item(item, "op"); },
       EvictionOutcome::Evicted},
      {"the placeholder, touched since",
       [](auto& a, const auto& item, const auto& p) {
         (void)a.evict_item(item, "op");
         std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now());
       },
       EvictionOutcome::Evicted},
      {"the synced file", [](auto&, const auto&, const auto& p) { write_file(p, "content"); },
       EvictionOutcome::Declined},
      {"the synced file, edited since",
       [](auto&, const auto&, const auto& p) { write_file(p, "content and more"); },
       EvictionOutcome::Declined},
      {"the placeholder, written into since",
       [](auto& a, const auto& item, const auto& p) {
         (void)a.evict_item(item, "op");
         std::filesystem::permissions(
             p, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
         std::ofstream(p, std::ios::binary | std::ios::in | std::ios::out) << "mine";
       },
       EvictionOutcome::Declined},
      {"a file of the user's at mode 000 without the mark",
       [](auto&, const auto&, const auto& p) {
         write_file(p, "content");
         std::filesystem::permissions(p, std::filesystem::perms::none);
       },
       EvictionOutcome::Declined},
      {"nothing", [](auto&, const auto&, const auto&) {}, EvictionOutcome::Declined},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const store::Item item =
        file(fmt::format("F/{}.bin", n++), 7, false, store::LocalState::Hydrated);
    std::filesystem::create_directories(at("F"));
    c.make(adapter_, item, at(item.path));
    auto outcome = adapter_.eviction_outcome(item, "op");
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(*outcome, c.expected);
  }
  EXPECT_EQ(adapter_.eviction_outcome(folder("F"), "op").value(), EvictionOutcome::Evicted);
}

TEST_F(AdapterTest, TheOperationsWithNothingToDo) {
  const store::Item item = file("x");
  for (const auto& r : {adapter_.identity_variant_1(item), adapter_.identity_variant_2(item),
                        adapter_.identity_variant_3(item), adapter_.identity_variant_4(item)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::PlatformAdapter);
    EXPECT_EQ(r.error().detail(),
              "PlainFolderAdapter works on paths; the engine calls the *_item variants");
  }
  EXPECT_TRUE(adapter_.reserved_operation("a", "b"));
  EXPECT_TRUE(adapter_.finish_eviction("op"));
  EXPECT_TRUE(adapter_.pin_changed_item(item, store::Pin::OnlineOnly));
  EXPECT_FALSE(exists_no_follow(at("x")));
}

// A stored path the root-joining refuses fails before anything on disk changes.
TEST_F(AdapterTest, AnUnsafePathFailsFirst) {
  write_file(at(".zimbrel/tmp/src"), "x");
  for (const char* path : {"../escape", "/abs", "", "a/../../b"}) {
    SCOPED_TRACE(path);
    const store::Item f = file(path);
    const store::Item d = folder(path);
    const Result<void> results[] = {
        adapter_.materialize_item(f),
        adapter_.materialize_item(d),
        adapter_.update_item(f),
        adapter_.move_item(f, "a"),
        adapter_.move_item(file("a"), path),
        adapter_.delete_item(d),
        adapter_.install_file_item(f, at(".zimbrel/tmp/src"), std::nullopt),
        adapter_.dehydrate_item(f),
        adapter_.set_read_only_item(d, true),
    };
    for (const auto& r : results) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidInput) << r.error().text();
    }
  }
  EXPECT_FALSE(exists_no_follow(dir_ / "escape"));
  EXPECT_FALSE(exists_no_follow(at("a")));
  EXPECT_TRUE(exists_no_follow(at(".zimbrel/tmp/src")));
}

}  // namespace
}  // namespace zimbrel::core::local::testing
