#include "engine/scan_batch.hpp"

#include <algorithm>

#include "store/items.hpp"

namespace zimbrel::core::engine {
namespace {

// Rows beyond twice the entries (rows of entries gone or skipped) that the folder's one read may
// meet before the names are looked up one by one instead.
constexpr std::size_t kSpareRows = 64;

bool by_name_then_id(const store::ScanRow& a, const store::ScanRow& b) {
  return a.name != b.name ? a.name < b.name : a.id < b.id;
}

}  // namespace

Result<ScanBatch> ScanBatch::load(store::Connection& conn, std::int64_t folder,
                                  std::vector<std::string> names, bool whole_folder) {
  ScanBatch batch;
  batch.folder_ = folder;
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  batch.names_ = std::move(names);
  std::optional<std::vector<store::ScanRow>> rows;
  if (whole_folder) {
    auto all = store::scan_rows_of_folder(conn, folder, batch.names_,
                                          batch.names_.size() * 2 + kSpareRows);
    if (!all) return std::unexpected(std::move(all.error()));
    rows = std::move(*all);
  }
  if (!rows) {
    auto named = store::find_children_named(conn, folder, batch.names_);
    if (!named) return std::unexpected(std::move(named.error()));
    rows = std::move(*named);
    // Each statement's rows are in order; the statements' together are not.
    std::sort(rows->begin(), rows->end(), by_name_then_id);
  }
  batch.rows_ = std::move(*rows);
  return batch;
}

std::optional<const store::ScanRow*> ScanBatch::find(std::int64_t parent_id,
                                                     std::string_view name) const {
  if (!valid_ || parent_id != folder_) return std::nullopt;
  if (!std::binary_search(names_.begin(), names_.end(), name)) return std::nullopt;
  auto it =
      std::lower_bound(rows_.begin(), rows_.end(), name,
                       [](const store::ScanRow& row, std::string_view n) { return row.name < n; });
  if (it == rows_.end() || it->name != name) return static_cast<const store::ScanRow*>(nullptr);
  return &*it;
}

Result<void> ScanBatch::flush(store::Connection& conn, std::int64_t generation) {
  auto done = store::mark_scanned_all(conn, stamps_, generation);
  stamps_.clear();
  return done;
}

}  // namespace zimbrel::core::engine
