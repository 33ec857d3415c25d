/*
 * Serves row lookups for one batch of a folder's entries from memory and gathers the stamps to
 * write at its end. load sorts the names into unique slots with one row each; find goes from name
 * to slot to row, and gives nullopt when the caller must ask the database. flush has to run before
 * every_child_stamped, which compares the stamps written with the row count of the whole-folder
 * read.
 */
#include "engine/scan/scan_batch.hpp"

#include <algorithm>
#include <utility>

#include "store/items.hpp"

namespace zimbrel::core::engine {
namespace {

// Rows beyond twice the entries (rows of entries gone or skipped) that the folder's one read may
// meet before the names are looked up one by one instead.
constexpr std::size_t kSpareRows = 64;

}  // namespace

Result<ScanBatch> ScanBatch::load(store::Connection& conn, std::int64_t folder,
                                  std::span<const std::string_view> names, bool whole_folder) {
  ScanBatch batch;
  batch.folder_ = folder;
  batch.entries_.assign(names.begin(), names.end());
  // The entries by name; two entries may share a normalised name, and so a slot.
  std::vector<std::pair<std::string_view, std::size_t>> order(names.size());
  // Each name keeps its entry index through the sort: "b", "a", "b" gives names_ {"a", "b"} and
  // slots {1, 0, 1}.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = {names[i], i};
  std::sort(order.begin(), order.end());
  batch.slot_of_entry_.resize(names.size());
  for (const auto& [name, i] : order) {
    if (batch.names_.empty() || batch.names_.back() != name) batch.names_.push_back(name);
    batch.slot_of_entry_[i] = batch.names_.size() - 1;
  }
  batch.forgotten_.assign(batch.names_.size(), false);
  if (whole_folder) {
    auto all = store::scan_rows_of_folder(conn, folder, batch.names_,
                                          batch.names_.size() * 2 + kSpareRows);
    if (!all) return std::unexpected(std::move(all.error()));
    // Without a value here the lookups by name follow, and folder_rows_ stays unset, so
    // every_child_stamped answers false.
    if (*all) {
      batch.rows_ = std::move((*all)->named);
      batch.folder_rows_ = (*all)->count;
      return batch;
    }
  }
  auto named = store::find_children_named(conn, folder, batch.names_);
  if (!named) return std::unexpected(std::move(named.error()));
  batch.rows_ = std::move(*named);
  return batch;
}

std::optional<std::size_t> ScanBatch::slot_of(std::string_view name) const {
  // Spares the binary search when the current entry's name is asked for; any other name still gets
  // the right slot below.
  if (at_ < entries_.size() && entries_[at_] == name) return slot_of_entry_[at_];
  auto it = std::lower_bound(names_.begin(), names_.end(), name);
  if (it == names_.end() || *it != name) return std::nullopt;
  return static_cast<std::size_t>(it - names_.begin());
}

std::optional<const store::ScanRow*> ScanBatch::find(std::int64_t parent_id,
                                                     std::string_view name) const {
  if (!valid_ || parent_id != folder_) return std::nullopt;
  const std::optional<std::size_t> at = slot_of(name);
  // A forgotten slot must give nullopt, as null would claim that no row exists.
  if (!at || forgotten_[*at]) return std::nullopt;
  const auto& slot = rows_[*at];
  return slot ? &*slot : nullptr;
}

void ScanBatch::hold_again_without(std::string_view name) {
  valid_ = true;
  grown_ = true;
  if (const std::optional<std::size_t> at = slot_of(name)) forgotten_[*at] = true;
}

Result<void> ScanBatch::flush(store::Connection& conn, std::int64_t generation) {
  // Two entries may share a normalised name, and so a row.
  std::sort(stamps_.begin(), stamps_.end());
  // unique drops only neighbouring repeats, so the sort must come first; every_child_stamped
  // counts on distinct ids.
  stamps_.erase(std::unique(stamps_.begin(), stamps_.end()), stamps_.end());
  auto done = store::mark_scanned_all(conn, stamps_, generation);
  if (!done) return std::unexpected(std::move(done.error()));
  stamped_ = *done;
  return {};
}

bool ScanBatch::every_child_stamped() const {
  // With 3 child rows and 3 distinct stamps of which the flush changed only 2 rows, this is false.
  return valid_ && !grown_ && folder_rows_ && stamps_.size() == *folder_rows_ &&
         stamped_ == static_cast<std::int64_t>(stamps_.size());
}

}  // namespace zimbrel::core::engine
