/*
 * Filters watcher events into paths for the run loop, with the rescan flag as the fallback for
 * whatever cannot be passed on.
 */
#include "local/watch_event.hpp"

namespace zimbrel::core::local {

bool lies_within(const std::filesystem::path& path, const std::filesystem::path& dir) {
  auto p = path.begin();
  for (const auto& part : dir) {
    if (part.empty()) continue;  // a trailing "/"
    while (p != path.end() && p->empty()) ++p;
    // "/a/bc" is not within "/a/b": the parts "bc" and "b" differ, though the text begins alike.
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return true;
}

void handle_event(WatchCallbackState& state, const Result<WatchEvent>& result) {
  if (!result) {
    state.rescan->store(true);
    return;
  }
  // Comes before the Access check, so lost events count whatever the kind.
  if (result->needs_rescan) state.rescan->store(true);
  if (result->kind == WatchEventKind::Access) return;
  for (const auto& path : result->paths) {
    if (lies_within(path, state.internal_dir)) continue;
    if (state.paths.try_send(path) != common::TrySend::Sent) state.rescan->store(true);
  }
}

}  // namespace zimbrel::core::local
