#include "engine/base/transfer_wake.hpp"

namespace zimbrel::core::engine {

std::optional<std::string> TransferWake::last_error() const {
  std::lock_guard lock(last_error_mu_);
  return last_error_;
}

void set_last_error(TransferWake& wake, std::optional<std::string> text) {
  std::optional<std::string> old;
  {
    std::lock_guard lock(wake.last_error_mu_);
    old = std::exchange(wake.last_error_, std::move(text));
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

void transfer_done(TransferWake& wake, std::uint32_t earlier_failures) {
  clear_offline(wake);
  if (earlier_failures != 0) set_last_error(wake, std::nullopt);
}

}  // namespace zimbrel::core::engine
