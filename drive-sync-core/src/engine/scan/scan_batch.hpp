// The walk's shortcut for one batch of entries of one folder: the rows of the batch's names read
// with a few statements instead of one lookup each, and the stamps of the rows found as they
// were written the same way just before the batch commits. The outcome is that of the per-entry
// lookup and stamp; only the number of statements differs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/connection.hpp"
#include "store/scan_rows.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::engine {

class ScanBatch {
 public:
  // Reads the rows below `folder` named by `names` (normalised names of the batch's entries,
  // in entry order), whose texts must outlive the batch. `whole_folder`: the batch holds every
  // entry of the folder, so one read of all the folder's rows is likely cheaper than lookups by
  // name.
  static Result<ScanBatch> load(store::Connection& conn, std::int64_t folder,
                                std::span<const std::string_view> names, bool whole_folder);

  // The entry (an index into `names`) whose name the next finds most likely ask for.
  void at_entry(std::size_t index) { at_ = index; }
  // The row find_child would give for `name` below `parent_id` (of several under one name, the
  // lowest id), null when there is none; valid until the batch is destroyed. Not known (the
  // caller asks the database) for another folder, a name outside the batch, or once
  // invalidated.
  std::optional<const store::ScanRow*> find(std::int64_t parent_id, std::string_view name) const;
  // Rows may have moved, gone or come: lookups go to the database from now on.
  void invalidate() { valid_ = false; }
  bool valid() const { return valid_; }
  // After an invalidate() whose cause only added a row under `name` (a new item): lookups of the
  // batch's other names hold again, those of `name` go to the database. The batch no longer saw
  // every child row.
  void hold_again_without(std::string_view name);

  // Stamps the row when the batch is flushed.
  void stamp(std::int64_t id) { stamps_.push_back(id); }
  // Writes the stamps taken so far, each row once; the caller commits.
  Result<void> flush(store::Connection& conn, std::int64_t generation);
  // After flush: whether the batch read every one of the folder's child rows, stamped each and
  // was never invalidated.
  bool every_child_stamped() const;
  // After flush: the rows it changed.
  std::int64_t stamped() const { return stamped_; }

 private:
  // The slot of `name`, when it is one of the batch's names.
  std::optional<std::size_t> slot_of(std::string_view name) const;

  std::int64_t folder_ = 0;
  bool valid_ = true;
  std::optional<std::size_t> folder_rows_;  // all the folder's rows, when one read saw them
  std::int64_t stamped_ = 0;                // rows the flush changed
  std::vector<std::string_view> names_;     // sorted by bytes, no repeats
  store::NamedRows rows_;                   // one slot per name
  std::vector<std::string_view> entries_;   // the names in entry order
  std::vector<std::size_t> slot_of_entry_;  // each entry's index into names_ and rows_
  std::vector<bool> forgotten_;             // per slot: asked of the database instead
  bool grown_ = false;                      // a row came that the read did not see
  std::size_t at_ = 0;
  std::vector<std::int64_t> stamps_;
};

}  // namespace zimbrel::core::engine
