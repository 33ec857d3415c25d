// Test support: a folder adapter that does not work on paths.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "local/folder_adapter.hpp"

namespace zimbrel::core::testing {

// An adapter that does not work on paths: it takes the file away to its own store.
class OffPathAdapter final : public local::FolderAdapter {
 public:
  // The callable is kept and run at each install, so it must not be empty and what it captures
  // must outlive the adapter.
  OffPathAdapter(std::filesystem::path store, std::function<bool()> outside_transaction)
      : store_(std::move(store)), outside_transaction_(std::move(outside_transaction)) {}
  // Apart from install_file_item, the operations report success or a fixed outcome and touch no
  // files, so the store changes through installs alone.
  Result<void> materialize_item(const store::Item&) override { return {}; }
  Result<void> update_item(const store::Item&) override { return {}; }
  Result<void> identity_variant_1(const store::Item&) override { return {}; }
  Result<void> identity_variant_2(const store::Item&) override { return {}; }
  Result<void> identity_variant_3(const store::Item&) override { return {}; }
  Result<void> identity_variant_4(const store::Item&) override { return {}; }
  Result<void> reserved_operation(std::string_view, std::string_view) override { return {}; }
  Result<void> move_item(const store::Item&, std::string_view) override { return {}; }
  Result<void> delete_item(const store::Item&) override { return {}; }
  // The file ends up under the item's id, so item 7 is found at store/7. The mode is ignored, and
  // the file keeps the permissions it had.
  Result<void> install_file_item(const store::Item& item, const std::filesystem::path& source,
                                 std::optional<mode_t>) override {
    ++installs;
    // Asked before the file moves, so the answer describes the moment the engine made the call.
    installed_outside_transaction = outside_transaction_();
    std::filesystem::create_directories(store_);
    // A rename takes the source away instead of copying it. It needs both paths on one filesystem
    // and throws otherwise, rather than returning an error result.
    std::filesystem::rename(source, store_ / std::to_string(item.id));
    return {};
  }
  Result<void> dehydrate_item(const store::Item&) override { return {}; }
  Result<local::EvictionOutcome> evict_item(const store::Item&, std::string_view) override {
    return local::EvictionOutcome::Evicted;
  }
  Result<local::EvictionOutcome> eviction_outcome(const store::Item&, std::string_view) override {
    return local::EvictionOutcome::Unknown;
  }
  Result<void> finish_eviction(std::string_view) override { return {}; }
  Result<void> set_read_only_item(const store::Item&, bool) override { return {}; }
  Result<void> pin_changed_item(const store::Item&, store::Pin) override { return {}; }
  bool works_on_paths() const override { return false; }

  int installs = 0;
  // Holds the answer from the latest install; false also means that none has happened, so check
  // installs with it.
  bool installed_outside_transaction = false;

 private:
  std::filesystem::path store_;
  std::function<bool()> outside_transaction_;
};

}  // namespace zimbrel::core::testing
