// Bandwidth limiting of chunk bytes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "scheduler/bandwidth.hpp"

namespace zimbrel::core::scheduler {

// Counts `bytes` in the bucket's `moved` (always), then takes them from its tokens and waits on
// the bucket's clock until the debt is paid at the current rate. Returns at once, without a
// lock, when the rate is 0 (unlimited) or `bytes` is 0. The tokens are taken before the wait, so
// a caller cancelled while it waits leaves its debt in the bucket. `bucket` must outlive the
// wait.
boost::asio::awaitable<void> throttle(RateBucket& bucket, std::uint64_t bytes);

}  // namespace zimbrel::core::scheduler
