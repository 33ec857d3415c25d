#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "store/connection_record.hpp"
#include "store/item.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::local {

// The answer of `evict_item` and `eviction_outcome`. Any value other than these four is taken as
// Pending.
enum class EvictionOutcome : std::uint8_t {
  Pending = 0,   // the platform has not finished the operation
  Evicted = 1,   // the content is freed; the entry is a placeholder now
  Declined = 2,  // the platform did not free the content
  Unknown = 3,   // the platform cannot tell
};

// Every change the engine makes to the sync root goes through this interface. Implementations
// are immutable and shared by all tasks of an engine without a lock; operations block on the
// file system, are called from the blocking pool (often inside the caller's transaction) and
// never call back into the engine. Ok means the disk now shows the item as asked; an error
// aborts the caller's step. Items are read for path, kind, size, modified_at, read_only and
// local_state only.
class FolderAdapter {
 public:
  virtual ~FolderAdapter() = default;

  // Creates the entry of an item that is not yet on disk (a placeholder for a file).
  virtual Result<void> materialize_item(const store::Item& item) = 0;
  // Brings an existing entry in line with its item (its mode, or a fresh placeholder).
  virtual Result<void> update_item(const store::Item& item) = 0;
  // Variants for adapters that address entries by a platform identity instead of a path. The
  // engine never calls them.
  virtual Result<void> identity_variant_1(const store::Item& item) = 0;
  virtual Result<void> identity_variant_2(const store::Item& item) = 0;
  virtual Result<void> identity_variant_3(const store::Item& item) = 0;
  virtual Result<void> identity_variant_4(const store::Item& item) = 0;
  // Never called by the engine.
  virtual Result<void> reserved_operation(std::string_view first, std::string_view second) = 0;
  // Moves the entry from `old_path` (relative to the sync root) to the item's path.
  virtual Result<void> move_item(const store::Item& item, std::string_view old_path) = 0;
  virtual Result<void> delete_item(const store::Item& item) = 0;
  // Puts a finished file (absolute path of a complete temporary or staged file) in place as the
  // item's content; the file keeps its size, times and bytes. `mode_if_new`, where the adapter
  // keeps modes: what a new file at the name gets instead of the usual mode under the umask
  // (the mode of the user's own version, moved away to a conflict copy).
  virtual Result<void> install_file_item(const store::Item& item,
                                         const std::filesystem::path& source,
                                         std::optional<mode_t> mode_if_new) = 0;
  // Replaces a file's content by a placeholder.
  virtual Result<void> dehydrate_item(const store::Item& item) = 0;
  // Frees a file's content under the eviction lease `operation_id`.
  virtual Result<EvictionOutcome> evict_item(const store::Item& item,
                                             std::string_view operation_id) = 0;
  // What became of a lease whose outcome the engine does not know.
  virtual Result<EvictionOutcome> eviction_outcome(const store::Item& lease_item,
                                                   std::string_view operation_id) = 0;
  // Told when a lease is finished.
  virtual Result<void> finish_eviction(std::string_view operation_id) = 0;
  // Applies or lifts read-only modes on the entry and everything below it.
  virtual Result<void> set_read_only_item(const store::Item& item, bool read_only) = 0;
  // Told after the item's effective pin changed; `effective_pin` is never Inherit.
  virtual Result<void> pin_changed_item(const store::Item& item, store::Pin effective_pin) = 0;
  // False when pin_changed_item does nothing: a pass may then leave out the calls, and the
  // reading of items that only they need.
  virtual bool hears_pin_changes() const { return true; }
  // True when entries are plain paths under the sync root that the engine may stat, read and
  // watch itself.
  virtual bool works_on_paths() const = 0;
};

// Makes the adapter of one session, before its engine starts.
class FolderAdapterFactory {
 public:
  virtual ~FolderAdapterFactory() = default;
  virtual Result<std::shared_ptr<FolderAdapter>> open_adapter(
      const store::ConnectionRecord& record) = 0;
};

}  // namespace zimbrel::core::local
