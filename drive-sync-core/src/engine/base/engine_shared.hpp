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

namespace zimbrel::core::api {

// The one record every task of a running engine shares. Built once per engine start and filled
// before it is shared; from then on only `policy`, `ignore_patterns`, `activity`,
// `staged_maintenance`, `frees_under_way`, `told`, `rescan_requested` and `root_refused` change,
// each under its own lock or atomically.
struct EngineShared {
  std::filesystem::path sync_root;
  // The folder sync_root led to when the engine started (start_engine); none: not pinned.
  std::optional<engine::RootIdentity> root_pin;
  // Set by every refusal of the sync root, whichever task met it (root_guard.hpp); the run loop
  // takes it once the root is back and makes up for what was left undone with a pass and a scan.
  std::atomic<bool> root_refused{false};
  std::string device_name;
  std::filesystem::path saved_changes_dir;
  std::shared_ptr<store::EngineLock> engine_lock;
  std::shared_ptr<store::StateDb> db;
  std::shared_ptr<remote::RemoteClient> remote;
  std::shared_ptr<local::FolderAdapter> adapter;
  std::shared_ptr<EventSinkHolder> events;
  std::shared_ptr<scheduler::Scheduler> scheduler;
  std::shared_ptr<const LocalOffset> local_offset;
  ConnectionId connection_id;
  policy::PolicyHolder policy;
  // The built-in ignore patterns followed by those of the setting "ignore" (the built-in ones
  // alone until the session has read the setting).
  policy::IgnoreHolder ignore_patterns{
      std::make_shared<const policy::IgnorePatterns>(policy::builtin_exclusion_patterns({}))};
  Uuid device_id;
  std::uint64_t max_file_size = 0;
  std::mutex staged_maintenance;  // held for one whole run of the staged-file maintenance
  std::unique_ptr<store::ActivityTracker> activity;
  engine::FreesUnderWay frees_under_way;
  // Entries the scans leave aside and folders they may not read that the user has been told of.
  engine::ToldOnce told;
  std::uint32_t chunk_min = 0;
  std::uint32_t chunk_avg = 0;
  std::uint32_t chunk_max = 0;
  bool english = true;  // English folder names and labels unless the locale is Dutch
  std::atomic<bool> rescan_requested{false};
  // Null: the system's inotify_add_watch. Tests refuse the watcher's watches through it.
  local::AddWatch add_watch;
  // Null: the walk compares a folder's entries in the order the disk lists them. Tests sort each
  // batch of a listing by names with it, to show that the outcome is the same in any order.
  std::function<bool(std::string_view, std::string_view)> listing_order;
  // Where the engine tells other processes the facts of its status that the database lacks;
  // written by the run loop only. Null: nowhere.
  std::shared_ptr<store::EngineReportFile> report_file;
};

}  // namespace zimbrel::core::api
