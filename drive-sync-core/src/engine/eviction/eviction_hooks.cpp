/*
 * Keeps one process-wide hook behind a mutex, with an atomic flag that spares steps the lock when
 * no hook is set.
 */
#include "engine/eviction/eviction_hooks.hpp"

#include <atomic>
#include <mutex>

namespace zimbrel::core::engine {
namespace {

std::atomic<bool> g_hook_set{false};
std::mutex g_hook_mu;
std::function<void(EvictionStep)> g_hook;  // guarded by g_hook_mu

}  // namespace

void eviction_step(EvictionStep step) {
  if (!g_hook_set.load(std::memory_order_acquire)) return;
  std::function<void(EvictionStep)> hook;
  {
    // Copied under the lock but called outside it, so a hook may replace itself without deadlock.
    std::lock_guard lock(g_hook_mu);
    hook = g_hook;
  }
  if (hook) hook(step);
}

void TEST_set_eviction_hook(std::function<void(EvictionStep)> hook) {
  std::lock_guard lock(g_hook_mu);
  g_hook_set.store(static_cast<bool>(hook), std::memory_order_release);
  g_hook = std::move(hook);
}

}  // namespace zimbrel::core::engine
