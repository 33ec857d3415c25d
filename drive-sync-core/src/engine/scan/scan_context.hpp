// The shared state of one local scan run: what it works on, where its events go, the generation
// that tells the rows it saw from those it did not, and what it did.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/base/engine_shared.hpp"
#include "events/item_change.hpp"
#include "store/item_path.hpp"
#include "store/space_rows.hpp"
#include "store/state_db.hpp"
#include "values/core_error.hpp"
#include "values/local_stat.hpp"

namespace zimbrel::core::engine {

class ScanBatch;

// What one run did; every run starts at zero.
struct ScanCounts {
  std::int64_t created = 0;   // new items
  std::int64_t changed = 0;   // files found changed in a writable space
  std::int64_t moved = 0;     // moves recognised by file id
  std::int64_t deleted = 0;   // vanished items deleted
  std::int64_t reverted = 0;  // local changes undone or kept back (read-only, download pending)

  ScanCounts& operator+=(const ScanCounts& o) {
    created += o.created;
    changed += o.changed;
    moved += o.moved;
    deleted += o.deleted;
    reverted += o.reverted;
    return *this;
  }
  friend bool operator==(const ScanCounts&, const ScanCounts&) = default;
};

// One entry found on disk: its metadata as stat_local gives it (never through a link) and its
// name in its folder.
struct LocalEntry : LocalStat {
  std::string name;
  std::optional<std::int64_t> birth;  // a folder's birth time where the walk read one

  store::ItemKind kind() const { return is_dir ? store::ItemKind::Folder : store::ItemKind::File; }
};

// An entry found at the name of one row that is the file of another row, moved there by the
// user: held back until every other entry of the run has been met.
struct HeldEntry {
  std::int64_t parent_id = 0;
  LocalEntry entry;  // under its normalised name
};

// The state of one scan run, passed by reference to every step. The space row and the change
// list belong to the job that made the context and outlive it.
struct ScanContext {
  EngineShared& engine;
  const store::SpaceRow& space;
  events::ItemChangeList& changes;
  std::int64_t generation = 0;  // this run's "scan_gen": rows it met carry it
  ScanCounts counts;
  // The walk's batch in progress, when there is one (scan_batch.hpp).
  ScanBatch* batch = nullptr;
  // The walks of the batch's folder, for its transaction: no step of an entry in it moves,
  // renames, pins or removes that folder or a folder above it (a move into itself is refused).
  store::ItemPathCache* folder_walks = nullptr;
  // Folder rows whose place this run found holding another folder, by id, with the file id each
  // held before: a folder made again there (a pull placed a file in it) after the user moved
  // theirs away. The put-back of an entry moved out with that folder still knows it by this.
  std::unordered_map<std::int64_t, std::int64_t> replaced_folder_ids;
  // A space whose first fetch is still running: only entries met by their inode under another
  // name are recorded, as moved. New, changed and vanished entries wait for the scan after the
  // fetch, as its later pages may still match them.
  bool moves_only = false;
  // Where entries at a taken name are held back (scan_entry.hpp); null: decided when met.
  std::vector<HeldEntry>* held = nullptr;

  bool writable() const { return space.permission == wire::Permission::Write; }
};

// Takes the StateDb lock for one bump of the meta counter "scan_gen" and gives the new
// generation. Every scan run takes one before it starts.
Result<std::int64_t> next_scan_generation(store::StateDb& db);

}  // namespace zimbrel::core::engine
