// A wait for a condition that other threads or processes bring about.
#pragma once

#include <chrono>
#include <functional>

namespace zimbrel::testing {

// Ends a wait that would otherwise hang the test; long enough that no verdict depends on it.
inline constexpr std::chrono::milliseconds kFailureBound{30'000};

// Asks `ready` every `poll` until it holds; false when `bound` passed first.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds bound = kFailureBound,
                std::chrono::milliseconds poll = std::chrono::milliseconds(1));

}  // namespace zimbrel::testing
