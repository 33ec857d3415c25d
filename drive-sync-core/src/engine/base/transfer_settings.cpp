/*
 * Reads three settings under one database lock, then, with the lock released, publishes them to
 * the connection's scheduler. All three reads must succeed before the first store, so a failure
 * halfway cannot mix new limits with an old pause state.
 */
#include "engine/base/transfer_settings.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "store/settings.hpp"

namespace zimbrel::core::engine {
namespace {

// The view borrows the string's characters, so the optional passed in must outlive it.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

void load_transfer_settings(EngineShared& shared) {
  std::optional<std::string> paused;
  std::optional<std::string> limit_up;
  std::optional<std::string> limit_down;
  {
    store::Tx tx = shared.db->lock();
    auto read_paused = store::read_setting(tx.connection(), "paused");
    if (!read_paused) return;
    auto read_up = store::read_setting(tx.connection(), "limit_up");
    if (!read_up) return;
    auto read_down = store::read_setting(tx.connection(), "limit_down");
    if (!read_down) return;
    paused = std::move(*read_paused);
    limit_up = std::move(*read_up);
    limit_down = std::move(*read_down);
  }

  scheduler::Scheduler& scheduler = *shared.scheduler;
  // The atomic OR and AND touch one bit in a single step, so a pause bit that another thread
  // changes meanwhile is not lost.
  if (paused == "1") {
    scheduler.paused.fetch_or(scheduler::kPausedBySetting);
  } else {
    scheduler.paused.fetch_and(static_cast<std::uint8_t>(~scheduler::kPausedBySetting));
  }
  const scheduler::TransferLimit upload = scheduler::parse_transfer_limit(view_of(limit_up));
  const scheduler::TransferLimit download = scheduler::parse_transfer_limit(view_of(limit_down));
  scheduler::store_limits(scheduler, upload, download);
  scheduler.upload_bucket.rate.store(scheduler::transfer_limit_rate(upload));
  scheduler.download_bucket.rate.store(scheduler::transfer_limit_rate(download));
}

}  // namespace zimbrel::core::engine
