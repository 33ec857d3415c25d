/*
 * Keeps the shown error and the item it belongs to in step under one mutex, while the offline
 * state lives in atomics changed without it. A finished transfer resets the offline state first,
 * then decides under the lock whether the error goes too.
 */
#include "engine/base/transfer_wake.hpp"

#include <utility>

namespace zimbrel::core::engine {

std::optional<std::string> TransferWake::last_error() const {
  std::lock_guard lock(last_error_mu_);
  return last_error_;
}

void set_last_error(TransferWake& wake, std::optional<std::string> text,
                    std::optional<std::int64_t> item) {
  std::optional<std::string> old;
  {
    std::lock_guard lock(wake.last_error_mu_);
    old = std::exchange(wake.last_error_, std::move(text));
    wake.last_error_item_ = wake.last_error_ ? item : std::nullopt;
  }
  // The old text is freed outside the lock.
}

void wake_workers(TransferWake& wake) {
  wake.upload_wake.notify();
  wake.download_wake.notify();
}

void clear_offline(TransferWake& wake) {
  wake.network_failures.store(0, std::memory_order_release);
  wake.offline.store(false, std::memory_order_release);
}

void transfer_done(TransferWake& wake, std::int64_t item_id, std::uint32_t earlier_failures) {
  clear_offline(wake);
  std::optional<std::string> old;
  {
    std::lock_guard lock(wake.last_error_mu_);
    // With an error shown for item 7, item 9 ending without earlier failures leaves it; item 7, or
    // item 9 after 1 failure, clears it.
    if (earlier_failures == 0 && wake.last_error_item_ != item_id) return;
    old = std::exchange(wake.last_error_, std::nullopt);
    wake.last_error_item_.reset();
  }
  // The old text is freed outside the lock.
}

}  // namespace zimbrel::core::engine
