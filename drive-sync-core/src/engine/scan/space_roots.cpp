/*
 * Compares the recorded folder of each synced space with the disk and repairs what is missing.
 * check_space_roots keeps the root row's inode current while the folder is in place; once it is
 * gone, that inode is what find_moved_folder looks for below the sync root. A match is renamed
 * back by move_back, and if there is none or the rename fails, restore_root rebuilds the subtree
 * from its rows. The search and the move back run outside any database transaction opened here.
 */
#include "engine/scan/space_roots.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <deque>
#include <utility>

#include "engine/conflicts/set_aside.hpp"
#include "engine/scan/vanished.hpp"
#include "files/beneath.hpp"
#include "files/list_dir.hpp"
#include "files/no_replace.hpp"
#include "store/item_path.hpp"
#include "store/items.hpp"
#include "store/space_rows.hpp"
#include "store/subtree.hpp"

namespace zimbrel::core::engine {
namespace {

// Both labels and messages are English in every locale.
std::string space_label(const store::SpaceRow& space) {
  if (space.kind != wire::SpaceKind::Personal) return fmt::format("Team folder \"{}\"", space.name);
  return "Your personal folder";
}

void report(events::ItemChangeList& changes, std::string message) {
  events::push_item_change(changes, events::ProblemReport{.kind = events::ProblemKind::Protected,
                                                          .message = std::move(message)});
}

// The space folder is in place: its root row learns a changed inode.
Result<void> note_root_inode(EngineShared& engine, std::int64_t root_id, const LocalStat& st) {
  return engine.db->transaction([&](store::Tx& tx) -> Result<void> {
    auto row = store::load_item(tx.connection(), root_id);
    if (!row) return std::unexpected(std::move(row.error()));
    const auto file_id = store::stored_file_id(st.file_id);
    // An unchanged inode writes nothing, so a check that finds the folders as recorded leaves
    // their root rows alone.
    if (!*row || (*row)->file_id == file_id) return {};
    return store::set_item_local_file(tx.connection(), root_id, file_id, std::nullopt,
                                      std::nullopt);
  });
}

// Moves the folder found elsewhere back; false when it cannot (the caller restores instead).
Result<bool> move_back(EngineShared& engine, const std::filesystem::path& found,
                       const std::filesystem::path& expected) {
  auto parent = files::make_dirs_beneath(engine.sync_root, expected.parent_path());
  if (!parent) {
    if (parent.error().kind() == CoreError::Kind::Io) return std::unexpected(parent.error());
    // Other kinds of error are rewrapped, so the caller sees Io whenever the parent folder cannot
    // be made.
    return fail(CoreError::io(IoError::from_kind(std::errc::io_error, parent.error().text())));
  }
  // The place has to be cleared first because the rename below refuses to replace anything. What
  // was set aside is not put back here if that rename then fails.
  auto aside = set_aside_entry(engine, nullptr, std::nullopt, expected, false);
  if (!aside) return std::unexpected(std::move(aside.error()));
  // A failed rename is a plain false, not an error, which sends the caller on to the restore.
  return files::rename_noreplace_beneath(engine.sync_root, found, expected).has_value();
}

Result<void> restore_root(EngineShared& engine, const store::SpaceRow& space,
                          const store::ItemRow& root, events::ItemChangeList& changes) {
  return engine.db->transaction([&](store::Tx& tx) -> Result<void> {
    // Without a node id there is no server item to restore from, so the rows are dropped.
    if (!root.node_id) return store::delete_subtree_rows(tx.connection(), root.id);
    return restore_subtree(engine, tx.connection(), space, root, changes, 0);
  });
}

}  // namespace

std::optional<std::filesystem::path> find_moved_folder(const std::filesystem::path& root,
                                                       const std::filesystem::path& expected,
                                                       std::uint64_t file_id) {
  // Regular files are left out, so a file that now has the inode cannot pass for the folder.
  return find_moved_entry(root, expected, file_id, false);
}

std::optional<std::filesystem::path> find_moved_entry(const std::filesystem::path& root,
                                                      const std::filesystem::path& expected,
                                                      std::uint64_t file_id, bool files_too) {
  std::deque<std::pair<std::filesystem::path, std::size_t>> queue;
  queue.emplace_back(root, 0);
  std::size_t examined = 0;
  while (!queue.empty()) {
    auto [folder, depth] = std::move(queue.front());
    queue.pop_front();
    auto dir = files::open_dir_beneath(root, folder);
    if (!dir) continue;
    auto reader = files::DirReader::open(dir->get());
    if (!reader) continue;
    for (;;) {
      auto entry = reader->next();
      if (!entry || !*entry) break;
      // Counted across all folders and before any filter, so passed-over entries use up the limit
      // too. Entry 100,001 ends the whole search with no result.
      if (++examined > kMovedFolderEntries) return std::nullopt;
      std::filesystem::path candidate = folder / (*entry)->name;
      if (candidate == expected || (depth == 0 && (*entry)->name == ".zimbrel")) continue;
      struct stat st {};
      if (::fstatat(reader->fd(), (*entry)->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const bool folder = S_ISDIR(st.st_mode);
      if (!folder && !(files_too && S_ISREG(st.st_mode))) continue;
      if (static_cast<std::uint64_t>(st.st_ino) == file_id) return candidate;
      // The root has depth 0, so a folder found while reading depth 31 is queued at 32 and still
      // read; folders found in that one are compared but not queued.
      if (folder && depth < kMovedFolderReadDepth) {
        queue.emplace_back(std::move(candidate), depth + 1);
      }
    }
  }
  return std::nullopt;
}

Result<bool> check_space_roots(EngineShared& engine, events::ItemChangeList& changes) {
  if (!engine.adapter->works_on_paths()) return false;
  auto spaces = store::list_local_spaces(*engine.db);
  if (!spaces) return std::unexpected(std::move(spaces.error()));
  bool handled = false;
  for (const store::SpaceRow& space : *spaces) {
    // A missing folder is no sign of a user's change in a space not yet synced or being removed,
    // so neither is repaired.
    if (!space.synced_once || space.removing) continue;
    auto expected = store::relative_item_path(engine.sync_root, space.local_dir);
    if (!expected) return std::unexpected(std::move(expected.error()));
    const auto st = files::stat_local_beneath(engine.sync_root, *expected);
    // A file or link at the place fails this test too and is handled as a missing folder.
    if (st && st->is_dir) {
      if (!space.root_item_id) continue;
      if (auto noted = note_root_inode(engine, *space.root_item_id, *st); !noted) {
        return std::unexpected(std::move(noted.error()));
      }
      continue;
    }
    handled = true;
    if (!space.root_item_id) continue;
    std::optional<store::ItemRow> root;
    {
      // The lock ends with this block: the search below may read many folders, and restore_root
      // opens its own transaction.
      store::Tx tx = engine.db->lock();
      auto loaded = store::load_item(tx.connection(), *space.root_item_id);
      if (!loaded) return std::unexpected(std::move(loaded.error()));
      root = std::move(*loaded);
    }
    if (!root) continue;
    const std::string label = space_label(space);
    if (root->file_id) {
      const auto found = find_moved_folder(engine.sync_root, *expected,
                                           static_cast<std::uint64_t>(*root->file_id));
      if (found) {
        auto moved = move_back(engine, *found, *expected);
        if (!moved) return std::unexpected(std::move(moved.error()));
        if (*moved) {
          report(changes, fmt::format("{}, cannot be moved or renamed; it was put back", label));
          continue;
        }
      }
    }
    // Reached when no inode was recorded, no folder matched or the move back failed.
    if (auto restored = restore_root(engine, space, *root, changes); !restored) {
      return std::unexpected(std::move(restored.error()));
    }
    report(changes, fmt::format("{} cannot be deleted; it was restored from the server", label));
  }
  return handled;
}

}  // namespace zimbrel::core::engine
