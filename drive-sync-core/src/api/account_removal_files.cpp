#include "api/account_removal_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <string_view>

#include "chunking/file_meta.hpp"
#include "files/beneath.hpp"
#include "files/list_dir.hpp"
#include "files/modes.hpp"
#include "files/tree_modes.hpp"
#include "files/tree_remove.hpp"
#include "local/placeholder.hpp"
#include "policy/ignore_patterns.hpp"
#include "store/item_path.hpp"
#include "store/items.hpp"

namespace zimbrel::core::api::account_removal {
namespace {

using files::UniqueFd;

std::optional<struct stat> lstat_at(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

UniqueFd open_folder_at(int dir, const std::string& name) {
  return UniqueFd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// `folder` is open and already writable.
void writable_below(int folder, std::uint32_t depth) {
  auto entries = files::list_dir(folder);
  if (!entries) return;
  for (const files::ListedEntry& entry : *entries) {
    if (entry.type == DT_DIR) {
      make_tree_writable_at(folder, entry.name, depth + 1);
      continue;
    }
    if (entry.type != DT_REG && entry.type != DT_UNKNOWN) continue;
    const auto st = lstat_at(folder, entry.name);
    if (!st) continue;
    if (S_ISDIR(st->st_mode)) {
      make_tree_writable_at(folder, entry.name, depth + 1);
      continue;
    }
    if (!S_ISREG(st->st_mode)) continue;
    // The engine's placeholder with nothing written into it holds none of the user's bytes,
    // wherever it stands (one renamed before any scan has no row at its name): it goes rather
    // than become their file. Only a mode of 000 says so without the item's size.
    const bool mode_000 = (st->st_mode & 07777) == 0;
    if (mode_000 && local::has_placeholder_mark(folder, entry.name) &&
        local::nothing_written_into(static_cast<std::uint64_t>(st->st_blocks) * 512,
                                    static_cast<std::uint64_t>(st->st_size), 0, mode_000)) {
      (void)::unlinkat(folder, entry.name.c_str(), 0);
      continue;
    }
    if ((st->st_mode & S_IWUSR) == 0 && (st->st_mode & 0777) != 0) {
      (void)files::chmod_at(folder, entry.name, files::writable_file_mode(st->st_mode));
    }
    // A file that stays is the user's own from now on: a later connection over it (the account
    // added again) must not take it for a file this one made.
    (void)local::clear_state_xattr_at(folder, entry.name);
  }
}

// One walk of clear_space_folder.
struct ClearWalk {
  store::StateDb& db;
  const policy::IgnorePatterns& junk;
  std::vector<std::filesystem::path> kept;
};

// The row of `name` of `kind` under the item `parent`; none when the parent is unknown, when no
// row has the name, or when the look-up fails (the entry is then treated as unknown, so a file
// stays unless it is junk).
std::optional<store::ItemRow> child_row(ClearWalk& walk, std::optional<std::int64_t> parent,
                                        const std::string& name, store::ItemKind kind) {
  if (!parent) return std::nullopt;
  store::Tx tx = walk.db.lock();
  auto row = store::find_child_of_kind(tx.connection(), *parent, name, kind);
  if (!row) return std::nullopt;
  return *row;
}

bool clear_folder(ClearWalk& walk, int folder, std::optional<std::int64_t> item,
                  const std::filesystem::path& shown, std::uint32_t depth);

// Whether the entry `name` of `folder` is gone afterwards.
bool clear_entry(ClearWalk& walk, int folder, const std::string& name,
                 std::optional<std::int64_t> item, const std::filesystem::path& shown,
                 std::uint32_t depth) {
  const auto st = lstat_at(folder, name);
  if (!st) return false;
  if (S_ISDIR(st->st_mode)) {
    const auto row = child_row(walk, item, name, store::ItemKind::Folder);
    UniqueFd child = open_folder_at(folder, name);
    if (!child) return false;
    const bool emptied = clear_folder(
        walk, child.get(), row ? std::optional(row->id) : std::nullopt, shown / name, depth + 1);
    return emptied && ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0;
  }
  if (S_ISREG(st->st_mode)) {
    const auto row = child_row(walk, item, name, store::ItemKind::File);
    const bool goes = row ? synced_and_unchanged(*row, *st) : walk.junk.matches(name);
    if (!goes) {
      walk.kept.push_back(shown / name);
      return false;
    }
  }
  // A link is never synced: the user made it, and it stays as a file never synced does (never
  // followed). Pipes, sockets and devices hold nothing of the user's.
  if (S_ISLNK(st->st_mode)) return false;
  return ::unlinkat(folder, name.c_str(), 0) == 0;
}

// Whether `folder` ends empty.
bool clear_folder(ClearWalk& walk, int folder, std::optional<std::int64_t> item,
                  const std::filesystem::path& shown, std::uint32_t depth) {
  if (depth > files::kMaxTreeDepth) return false;
  auto entries = files::list_dir(folder);
  if (!entries) return false;
  bool empty = true;
  for (const files::ListedEntry& entry : *entries) {
    if (!clear_entry(walk, folder, entry.name, item, shown, depth)) empty = false;
  }
  return empty;
}

}  // namespace

void make_tree_writable_at(int dir, const std::string& name, std::uint32_t depth) {
  if (depth > files::kMaxTreeDepth) return;
  // chmod first, as a folder at 000 cannot be opened for listing; a link is left alone.
  if (const auto st = lstat_at(dir, name); st && S_ISDIR(st->st_mode)) {
    (void)files::chmod_at(dir, name, files::writable_folder_mode(st->st_mode));
  }
  UniqueFd folder = open_folder_at(dir, name);
  if (!folder) return;
  writable_below(folder.get(), depth);
}

void make_tree_writable(const std::filesystem::path& sync_root, const std::filesystem::path& folder,
                        std::uint32_t depth) {
  if (depth > files::kMaxTreeDepth) return;
  if (auto at = files::open_parent_beneath(sync_root, folder)) {
    make_tree_writable_at(at->dir.get(), at->name, depth);
    return;
  }
  auto root = files::open_dir_beneath(sync_root, folder);
  if (!root) return;
  struct stat st {};
  if (::fstat(root->get(), &st) == 0) {
    (void)::fchmod(root->get(), files::writable_folder_mode(st.st_mode));
  }
  writable_below(root->get(), depth);
}

bool synced_and_unchanged(const store::ItemRow& row, const struct stat& entry) {
  if (row.local_state != store::LocalState::Placeholder &&
      row.local_state != store::LocalState::Hydrated) {
    return false;
  }
  const common::FileMeta meta = common::file_meta_from_stat(entry);
  const auto size = static_cast<std::int64_t>(meta.size);
  const bool as_stored = row.local_size && row.local_mtime && *row.local_size == size &&
                         *row.local_mtime == meta.mtime;
  if (row.local_state == store::LocalState::Hydrated) return as_stored;
  return as_stored || (row.size == size && row.mtime == meta.mtime);
}

Result<void> remove_placeholder_files(store::StateDb& db, const std::filesystem::path& sync_root) {
  std::int64_t after = 0;
  for (;;) {
    std::vector<store::ItemRow> page;
    {
      store::Tx tx = db.lock();
      auto read = store::items_page(tx.connection(), after);
      if (!read) return std::unexpected(std::move(read.error()));
      page = std::move(*read);
    }
    if (page.empty()) return {};
    after = page.back().id;
    for (const store::ItemRow& row : page) {
      if (row.kind != store::ItemKind::File || row.local_state != store::LocalState::Placeholder ||
          row.size == 0) {
        continue;
      }
      std::optional<std::filesystem::path> relative;
      {
        store::Tx tx = db.lock();
        if (auto path = store::item_path_and_pin(tx.connection(), row.id)) relative = path->path;
      }
      if (!relative || !store::relative_item_path(sync_root, *relative)) continue;
      // A link on the way fails the open: nothing behind it is touched.
      auto at = files::open_parent_beneath(sync_root, *relative);
      if (!at) continue;
      const auto st = lstat_at(at->dir.get(), at->name);
      if (!st || !S_ISREG(st->st_mode)) continue;
      // A time set on a placeholder writes nothing into it: one still unwritten goes too.
      const auto content = local::marked_content(sync_root, *relative, row.size);
      const bool unwritten = content == local::MarkedContent::Untouched;
      if (!unwritten && !synced_and_unchanged(row, *st)) continue;
      (void)::unlinkat(at->dir.get(), at->name.c_str(), 0);
    }
  }
}

std::vector<std::filesystem::path> clear_space_folder(store::StateDb& db,
                                                      const std::filesystem::path& sync_root,
                                                      const store::SpaceRow& space) {
  const policy::IgnorePatterns junk = policy::builtin_exclusion_patterns({});
  ClearWalk walk{.db = db, .junk = junk, .kept = {}};
  auto at = files::open_parent_beneath(sync_root, space.local_dir);
  if (!at) return {};
  const auto st = lstat_at(at->dir.get(), at->name);
  if (!st) return {};
  if (S_ISLNK(st->st_mode)) {
    // A link in the space folder's place is the user's: it stays, and so does its target.
    return {};
  }
  if (!S_ISDIR(st->st_mode)) {
    (void)::unlinkat(at->dir.get(), at->name.c_str(), 0);
    return {};
  }
  UniqueFd folder = open_folder_at(at->dir.get(), at->name);
  if (!folder) return {};
  const std::filesystem::path shown = sync_root / space.local_dir;
  if (clear_folder(walk, folder.get(), space.root_item_id, shown, 0)) {
    (void)::unlinkat(at->dir.get(), at->name.c_str(), AT_REMOVEDIR);
  }
  return std::move(walk.kept);
}

void remove_program_folders(const std::filesystem::path& sync_root, bool keep_files) {
  auto root = files::open_dir_beneath(sync_root, {});
  if (!root) return;
  // The program's own folder: made removable first, as it may hold read-only copies.
  files::make_tree_writable_at(root->get(), ".zimbrel");
  (void)files::remove_tree_at(root->get(), ".zimbrel");
  if (keep_files) return;
  for (const char* container : {"Teams", "Teammappen", "Team folders"}) {
    (void)::unlinkat(root->get(), container, AT_REMOVEDIR);
  }
  (void)::rmdir(sync_root.c_str());
}

}  // namespace zimbrel::core::api::account_removal
