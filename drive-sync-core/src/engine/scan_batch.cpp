/*
 * Answers name lookups for one batch of a folder's entries from rows read together, and holds scan
 * stamps until one flush writes them.
 */
#include "engine/scan_batch.hpp"

#include "store/items.hpp"

namespace zimbrel::core::engine {

Result<ScanBatch> ScanBatch::load(store::Connection& conn, std::int64_t folder,
                                  const std::vector<std::string>& names) {
  ScanBatch batch;
  batch.folder_ = folder;
  batch.rows_.reserve(names.size());
  // Entered empty first, so a name without a row is known to be absent and needs no query.
  for (const std::string& name : names) batch.rows_.emplace(name, std::nullopt);
  auto rows = store::find_children_named(conn, folder, names);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (store::ItemRow& row : *rows) {
    auto& slot = batch.rows_[row.name];
    // With rows 12 and 7 under one name, 7 stays whichever comes first.
    if (!slot || row.id < slot->id) slot = std::move(row);
  }
  return batch;
}

std::optional<std::optional<store::ItemRow>> ScanBatch::find(std::int64_t parent_id,
                                                             const std::string& name) const {
  if (!valid_ || parent_id != folder_) return std::nullopt;
  auto it = rows_.find(name);
  if (it == rows_.end()) return std::nullopt;
  return it->second;
}

Result<void> ScanBatch::flush(store::Connection& conn, std::int64_t generation) {
  auto done = store::mark_scanned_all(conn, stamps_, generation);
  // Cleared even when the write failed.
  stamps_.clear();
  return done;
}

}  // namespace zimbrel::core::engine
