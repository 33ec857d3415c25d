// A folder adapter whose entries are no paths under the sync root: every operation succeeds
// and does nothing, and the engine must not touch the disk itself.
#pragma once

#include "local/folder_adapter.hpp"

namespace zimbrel::testing {

// Keeps no state: no override stores or looks at the item, path or text it is handed, so a test
// cannot read back from this object what it was asked to do.
class NotOnPathsAdapter final : public core::local::FolderAdapter {
 public:
  using Item = core::store::Item;
  using Outcome = core::local::EvictionOutcome;
  template <typename T>
  using Result = core::Result<T>;

  Result<void> materialize_item(const Item&) override { return {}; }
  Result<void> update_item(const Item&) override { return {}; }
  Result<void> identity_variant_1(const Item&) override { return {}; }
  Result<void> identity_variant_2(const Item&) override { return {}; }
  Result<void> identity_variant_3(const Item&) override { return {}; }
  Result<void> identity_variant_4(const Item&) override { return {}; }
  Result<void> reserved_operation(std::string_view, std::string_view) override { return {}; }
  Result<void> move_item(const Item&, std::string_view) override { return {}; }
  Result<void> delete_item(const Item&) override { return {}; }
  Result<void> install_file_item(const Item&, const std::filesystem::path&,
                                 std::optional<mode_t>) override {
    return {};
  }
  Result<void> dehydrate_item(const Item&) override { return {}; }
  // Answers Evicted at once for any item, so an eviction counts as done although nothing was
  // removed.
  Result<Outcome> evict_item(const Item&, std::string_view) override { return Outcome::Evicted; }
  // No outcome is remembered, so this answers Unknown even for an item that evict_item has just
  // reported as Evicted.
  Result<Outcome> eviction_outcome(const Item&, std::string_view) override {
    return Outcome::Unknown;
  }
  Result<void> finish_eviction(std::string_view) override { return {}; }
  Result<void> set_read_only_item(const Item&, bool) override { return {}; }
  Result<void> pin_changed_item(const Item&, core::store::Pin) override { return {}; }
  // This is the one answer that sets the adapter apart from a path-based one whose calls succeed;
  // returning true would claim files on disk that the empty operations above never create.
  bool works_on_paths() const override { return false; }
};

}  // namespace zimbrel::testing
