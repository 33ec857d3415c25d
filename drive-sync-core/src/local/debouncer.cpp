/*
 * Turns path events into batches for the scan. note_path fills the path map, then falls back to
 * the folder set and finally to the rescan flag, each covering more than the one before. While
 * that flag is set both collections are empty, until drain takes it. drain passes what it
 * collected through hold_back_missing_path, which may return a path to the map for a later batch.
 */
#include "local/debouncer.hpp"

#include <sys/stat.h>

#include "runtime/clock.hpp"

namespace zimbrel::core::local {

void Debouncer::note_path(const std::filesystem::path& path, TimePoint instant) {
  if (rescan_) return;
  if (auto it = paths_.find(path.native()); it != paths_.end()) {
    it->second.last = instant;
    return;
  }
  if (paths_.size() >= kMaxWaitingPaths) {
    std::filesystem::path folder = path.parent_path();
    // A bare name has no parent part and stands for itself.
    if (folder.empty()) folder = path;
    if (folders_.contains(folder.native())) return;
    if (folders_.size() >= kMaxWaitingFolders) {
      request_rescan();
      return;
    }
    folders_.insert(folder.native());
    return;
  }
  paths_.emplace(path.native(), Waiting{.first = instant, .last = instant});
}

void Debouncer::request_rescan() {
  rescan_ = true;
  paths_.clear();
  folders_.clear();
}

std::optional<Debouncer::TimePoint> Debouncer::next_deadline() const {
  if (!paths_.empty()) {
    TimePoint earliest = paths_.begin()->second.due();
    for (const auto& [path, waiting] : paths_) earliest = std::min(earliest, waiting.due());
    return earliest;
  }
  if (rescan_ || !folders_.empty()) return clock_.now();
  return std::nullopt;
}

std::vector<BatchEntry> Debouncer::drain(std::atomic<bool>* watcher_rescan) {
  held_back_overflow_ = false;
  if (watcher_rescan != nullptr && watcher_rescan->exchange(false)) request_rescan();
  const TimePoint now = clock_.now();
  std::vector<BatchEntry> batch;
  if (rescan_) {
    rescan_ = false;
    batch.push_back({BatchKind::Rescan, {}});
  } else {
    for (auto it = paths_.begin(); it != paths_.end();) {
      if (now >= it->second.due()) {
        batch.push_back({BatchKind::Path, it->first});
        it = paths_.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& folder : folders_) batch.push_back({BatchKind::Folder, folder});
    folders_.clear();
  }
  std::vector<BatchEntry> kept;
  kept.reserve(batch.size());
  for (auto& entry : batch) {
    // Runs after the loop over paths_ has ended, because holding a path back can insert into that
    // map.
    if (hold_back_missing_path(entry, now)) kept.push_back(std::move(entry));
  }
  if (held_back_overflow_) {
    held_back_.clear();
    kept.assign(1, BatchEntry{BatchKind::Rescan, {}});
  }
  return kept;
}

bool Debouncer::hold_back_missing_path(const BatchEntry& entry, TimePoint drain_instant) {
  if (entry.kind != BatchKind::Path) return true;
  struct stat st {};
  // lstat sees the link itself, so a dangling link counts as present; any failure counts as
  // missing.
  if (::lstat(entry.path.c_str(), &st) == 0) {
    held_back_.erase(entry.path.native());
    return true;
  }
  // Missing for two periods in a row: scanned now, as a deletion.
  if (held_back_.erase(entry.path.native()) > 0) return true;
  if (held_back_.size() >= kMaxHeldBackPaths) {
    held_back_overflow_ = true;
    return false;
  }
  // Missing at 10.0 s, the path falls due again at 10.5 s; if still missing then, the erase above
  // finds it and lets it through.
  held_back_.insert(entry.path.native());
  note_path(entry.path, drain_instant);
  return false;
}

}  // namespace zimbrel::core::local
