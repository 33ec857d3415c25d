#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string_view>

#include "local/folder_adapter.hpp"
#include "policy/ignore_patterns.hpp"

namespace zimbrel::core::local {

// The adapter for an ordinary Linux folder: entries are plain paths below the sync root and
// placeholders carry the state attribute. No operation ever follows a link below the root
// (files/beneath.hpp): a link on the way fails with Io, a link at the item's own path is never
// opened through. A stored path that relative_item_path refuses fails with its error before
// anything on disk changes.
//
// Modes it sets (files/modes.hpp): a new file or folder the usual mode under the umask it was
// given, a new version of a file the mode of the file it replaces, placeholders with content
// 000 and empty ones 0644; a read-only item's write bits taken away (0555 and 0444 under umask
// 022), and given back to the owner when it is writable again. Inside a read-only folder an
// entry is created, moved or removed with the folder writable for the step (parent_dance.hpp).
class PlainFolderAdapter final : public FolderAdapter {
 public:
  // `umask`: the bits new files and folders leave out, the process's as it started.
  PlainFolderAdapter(std::filesystem::path root, mode_t umask);

  const std::filesystem::path& root() const { return root_; }

  Result<void> materialize_item(const store::Item& item) override;
  // A folder as materialize_item; a file with content gets its mode (a missing file is fine);
  // a placeholder is made afresh over whatever file stands there.
  Result<void> update_item(const store::Item& item) override;
  Result<void> identity_variant_1(const store::Item& item) override;
  Result<void> identity_variant_2(const store::Item& item) override;
  Result<void> identity_variant_3(const store::Item& item) override;
  Result<void> identity_variant_4(const store::Item& item) override;
  Result<void> reserved_operation(std::string_view first, std::string_view second) override;
  // Never over an existing entry: an occupied target fails with Io EEXIST and a later pass
  // deals with it. The target's folders are made only when the source is there. A vanished
  // source is fine when the target exists; else only a Placeholder file is made afresh at the
  // target, and any other entry is left for the scan to find where the user put it.
  Result<void> move_item(const store::Item& item, std::string_view old_path) override;
  // A file is unlinked (a link in its place is left alone). A folder goes only when it holds
  // nothing but regular files matching the built-in patterns; otherwise it stays whole, made
  // writable (0755), and the call succeeds. A missing entry is fine.
  Result<void> delete_item(const store::Item& item) override;
  // `source` must lie below the root too (the engine's tmp or staged folder); it is reached from
  // the root down like every other entry, so a link on its way fails (ELOOP). Onto a free name
  // it never replaces what appears there meanwhile (Io EEXIST).
  Result<void> install_file_item(const store::Item& item, const std::filesystem::path& source,
                                 std::optional<mode_t> mode_if_new) override;
  Result<void> dehydrate_item(const store::Item& item) override;
  // Evicted, or the error; the operation id is not used.
  Result<EvictionOutcome> evict_item(const store::Item& item,
                                     std::string_view operation_id) override;
  // Read from the disk, since a plain folder keeps no record of operations: Evicted when the
  // lease item's unwritten placeholder stands at its path (leftovers.hpp), else Declined (the
  // file was not freed, or what stands there is the user's now). A folder: Evicted.
  Result<EvictionOutcome> eviction_outcome(const store::Item& lease_item,
                                           std::string_view operation_id) override;
  Result<void> finish_eviction(std::string_view operation_id) override;
  // Takes write permission away from files and folders (0644 becomes 0444, 0700 becomes 0500),
  // or gives the owner's back (files/modes.hpp), each folder after its children; nothing else of
  // their modes changes. Leaves ".zimbrel" at any depth, links, other special files and
  // placeholders with content alone.
  // The first failure, a missing entry included, ends the walk.
  Result<void> set_read_only_item(const store::Item& item, bool read_only) override;
  Result<void> pin_changed_item(const store::Item& item, store::Pin effective_pin) override;
  // Plain folders have nothing to show for a pin.
  bool hears_pin_changes() const override { return false; }
  bool works_on_paths() const override { return true; }

 private:
  Result<void> make_folder(const std::filesystem::path& path, const store::Item& item);

  // Constant after construction.
  const std::filesystem::path root_;
  const mode_t umask_;
  const policy::IgnorePatterns patterns_;  // the built-in ones: junk a folder may be deleted with
};

// Makes the sync root's ".zimbrel/tmp" folder (with every missing folder above it), closes
// ".zimbrel" to other users (0700) and gives a PlainFolderAdapter on the root whose new entries
// get their modes under `umask`. Failures are Io.
Result<std::shared_ptr<FolderAdapter>> open_plain_adapter(const std::filesystem::path& sync_root,
                                                          mode_t umask);

// The factory the core uses when the client hands it none.
class PlainFolderAdapterFactory final : public FolderAdapterFactory {
 public:
  explicit PlainFolderAdapterFactory(mode_t umask) : umask_(umask) {}
  Result<std::shared_ptr<FolderAdapter>> open_adapter(
      const store::ConnectionRecord& record) override {
    return open_plain_adapter(record.sync_root, umask_);
  }

 private:
  const mode_t umask_;
};

}  // namespace zimbrel::core::local
