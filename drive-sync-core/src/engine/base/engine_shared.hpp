#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/base/frees_under_way.hpp"
#include "engine/base/root_guard.hpp"
#include "engine/base/told_once.hpp"
#include "events/event_sink_holder.hpp"
#include "local/add_watch.hpp"
#include "local/folder_adapter.hpp"
#include "localtime/local_offset.hpp"
#include "policy/policy_holder.hpp"
#include "scheduler/scheduler.hpp"
#include "store/activity_tracker.hpp"
#include "store/engine_lock.hpp"
#include "store/engine_report.hpp"
#include "store/state_db.hpp"
#include "values/connection_id.hpp"
#include "values/uuid.hpp"

namespace zimbrel::core::remote {
class RemoteClient;
}

namespace zimbrel::core::engine {

// What an engine is given when it starts: set before its record is shared and never set again.
// Where a member leads to something that does change (the event sink, the scheduler's pause, the
// activity tracker, the report file), that thing guards itself.
struct EngineStart {
  std::filesystem::path sync_root;
  // The folder sync_root led to when the engine started (start_engine); none: not pinned.
  std::optional<RootIdentity> root_pin;
  std::string device_name;
  std::filesystem::path saved_changes_dir;
  std::shared_ptr<store::EngineLock> engine_lock;
  std::shared_ptr<store::StateDb> db;
  std::shared_ptr<remote::RemoteClient> remote;
  std::shared_ptr<local::FolderAdapter> adapter;
  std::shared_ptr<events::EventSinkHolder> events;
  std::shared_ptr<scheduler::Scheduler> scheduler;
  std::shared_ptr<const localtime::LocalOffset> local_offset;
  ConnectionId connection_id;
  Uuid device_id;
  std::uint64_t max_file_size = 0;
  std::unique_ptr<store::ActivityTracker> activity;
  std::uint32_t chunk_min = 0;
  std::uint32_t chunk_avg = 0;
  std::uint32_t chunk_max = 0;
  bool english = true;  // English folder names and labels unless the locale is Dutch
  // Null: the system's inotify_add_watch. Tests refuse the watcher's watches through it.
  local::AddWatch add_watch;
  // Null: the walk compares a folder's entries in the order the disk lists them. Tests sort each
  // batch of a listing by names with it, to show that the outcome is the same in any order.
  std::function<bool(std::string_view, std::string_view)> listing_order;
  // Where the engine tells other processes the facts of its status that the database lacks;
  // written by the run loop only. Null: nowhere.
  std::shared_ptr<store::EngineReportFile> report_file;
};

// The one record every task of a running engine shares: what it started with, and below it what
// the tasks change while it runs, each under its own lock or atomically. Built by
// make_engine_shared.
struct EngineShared : EngineStart {
  EngineShared() = default;
  explicit EngineShared(EngineStart start) : EngineStart(std::move(start)) {}

  // Set by every refusal of the sync root, whichever task met it (root_guard.hpp); the run loop
  // takes it once the root is back and makes up for what was left undone with a pass and a scan.
  std::atomic<bool> root_refused{false};
  std::atomic<bool> rescan_requested{false};
  policy::PolicyHolder policy;
  // The built-in ignore patterns followed by those of the setting "ignore" (the built-in ones
  // alone until the session has read the setting).
  policy::IgnoreHolder ignore_patterns{
      std::make_shared<const policy::IgnorePatterns>(policy::builtin_exclusion_patterns({}))};
  std::mutex staged_maintenance;  // held for one whole run of the staged-file maintenance
  FreesUnderWay frees_under_way;
  // Entries the scans leave aside and folders they may not read that the user has been told of.
  ToldOnce told;
};

// An engine's record, its changing part at the defaults: default eviction settings, the built-in
// ignore patterns alone, nothing told.
inline std::shared_ptr<EngineShared> make_engine_shared(EngineStart start) {
  return std::make_shared<EngineShared>(std::move(start));
}

}  // namespace zimbrel::core::engine
