// The state of one page of server changes or of a tree snapshot while it is applied: what the
// page is about, its change list, and two small caches that live no longer than the page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "events/item_change.hpp"
#include "store/connection.hpp"
#include "store/item.hpp"
#include "store/item_path.hpp"
#include "store/space_rows.hpp"
#include "values/core_error.hpp"
#include "values/timestamp.hpp"
#include "values/uuid.hpp"

namespace zimbrel::core::engine {

struct EngineShared;

// Entries each cache holds at most; a full cache is emptied, not evicted.
inline constexpr std::size_t kPathCacheEntries = 256;
inline constexpr std::size_t kNodeCacheEntries = 1024;

enum class ApplyMode : std::uint8_t { ChangesPage, SnapshotPage };

// An entry a page made in the sync root (a placeholder or a folder), as it was made; for a
// placeholder it rewrote, the item as it was before; for an entry it moved, where it was and
// its inode.
struct MadeEntry {
  std::filesystem::path path;  // relative to the sync root, as Item::path
  bool folder = false;
  std::uint64_t size = 0;
  Micros modified_at = 0;
  std::optional<store::Item> previous;
  std::optional<std::filesystem::path> moved_from;
  std::int64_t file_id = 0;
};

// Built after BEGIN IMMEDIATE by the page task (or per page by the snapshot finish) and handed
// by reference to every operation of the page; dropped when the transaction ends. The engine,
// the space row and the change list belong to the task and outlive it.
struct ApplyContext {
  ApplyMode mode = ApplyMode::ChangesPage;
  std::int64_t remote_gen = 0;  // the snapshot's generation; snapshot pages only
  // Where in the change log what is applied was read: a change's own position, a listing's
  // position. A node this device changed after it is left as it is (OwnCommits).
  std::uint64_t read_at = 0;
  EngineShared& engine;
  const store::SpaceRow& space;
  events::ItemChangeList& changes;
  // item id -> its path relative to the sync root and the nearest explicit pin.
  std::unordered_map<std::int64_t, store::ItemPathAndPin> path_cache;
  // node id -> item id; only found items are kept.
  std::map<Uuid, std::int64_t> node_cache;
  // Paths of items whose own row was read in the page, from their parent folders' walks.
  store::ItemPathCache item_paths;
  // Parent items found placed in this space: their rows need not be read again for a child.
  std::unordered_set<std::int64_t> placed_parents;
  // Where the entries the page makes are noted, when the task takes them back on failure.
  std::vector<MadeEntry>* made = nullptr;
  // Nodes of the page skipped without a place in the sync root: their children in the page
  // cannot be placed either. A snapshot carries them from page to page.
  std::set<Uuid> skipped;
  // The nodes of the space this device deleted and has not yet deleted on the server, with the
  // version each delete removes; read at the page's first need.
  std::optional<std::map<Uuid, std::optional<Uuid>>> deleting;
  // Whether a place where the disk is ahead of the rows ends the page, to run again after a
  // scan; set only on a page's first run.
  bool scan_first = false;
  bool scan_asked = false;

  bool snapshot() const { return mode == ApplyMode::SnapshotPage; }
};

// item_path_and_pin of the item, from the cache when it holds the item; its errors.
Result<store::ItemPathAndPin> cached_path_and_pin(ApplyContext& context, store::Connection& conn,
                                                  std::int64_t item_id);
// item_path_and_pin(conn, row.id) for `row` read in this page since the last clear_path_cache:
// its parent folder is walked once per page; its errors.
Result<store::ItemPathAndPin> cached_item_path(ApplyContext& context, store::Connection& conn,
                                               const store::ItemRow& row);
// The item of the node, from the cache when it holds the node; Database errors.
Result<std::optional<std::int64_t>> resolve_item_by_node(ApplyContext& context,
                                                         store::Connection& conn,
                                                         const Uuid& node_id);
// This device's delete of the node, not yet sent: none when there is none; else the version
// the delete removes (none: whatever the node holds). Database errors.
Result<std::optional<std::optional<Uuid>>> queued_delete(ApplyContext& context,
                                                         store::Connection& conn,
                                                         const Uuid& node_id);

// Where the page meets the disk ahead of its rows (an item's entry, or the folder for an entry,
// gone from where the rows say: the user moved or removed it and the scan has not recorded it
// yet): with `scan_first`, notes the request and fails with FileChanged, which rolls the page
// back; otherwise succeeds, and the caller goes on as the rows say.
Result<void> ask_for_scan(ApplyContext& context);

// Whether nothing stands at the place of the item `item_id`; false for an adapter that does not
// work on paths. Errors of cached_path_and_pin.
Result<bool> entry_gone(ApplyContext& context, store::Connection& conn, std::int64_t item_id);

// Whether nothing stands at `path` below `root` (ENOENT on the way or at the end; no link
// followed).
bool is_missing(const std::filesystem::path& root, const std::filesystem::path& path);

// After every move or rename of an item and when an occupied name is being cleared.
void clear_path_cache(ApplyContext& context);
// Before rows of a subtree are removed.
void clear_caches(ApplyContext& context);

// Notes, when the page keeps such notes, that the adapter moved `row`'s entry from `old_path` to
// `path` (both relative to the sync root).
void note_moved_entry(ApplyContext& context, const store::ItemRow& row,
                      const std::filesystem::path& old_path, const std::filesystem::path& path);

// After a page rolled back, while its lock still keeps scans out: the placeholders and folders it
// made belong to no row, and a placeholder it rewrote no longer matches its row; a scan or the
// page's retry would take them for the user's (a conflict copy of zeros, or zeros uploaded as a
// new version, or a move queued as the user's). Newest first, each placeholder still as made
// goes or, when rewritten, is made as before again; each folder left empty goes; an entry moved
// goes back when it still is the same inode and its old name is free; anything else stays.
void take_back_made_entries(const EngineShared& engine, const std::vector<MadeEntry>& made);

}  // namespace zimbrel::core::engine
