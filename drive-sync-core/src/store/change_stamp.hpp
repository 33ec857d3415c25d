// Whether the database can have changed since some reads, told without reading them again.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "store/connection.hpp"
#include "store/state_db.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::store {

// Another connection's commit moves the data version; this connection's own writes move its
// change count (the data version ignores them). Equal stamps: nothing was written in between.
struct ChangeStamp {
  std::int64_t data_version = 0;
  std::int64_t own_changes = 0;
  friend bool operator==(const ChangeStamp&, const ChangeStamp&) = default;
};

// The stamp now: one statement ("PRAGMA data_version"). Under the caller's lock; errors are
// Database.
Result<ChangeStamp> read_change_stamp(Connection& conn);

// The stamp with a data version the caller read earlier; reads nothing. Reads stamped with it
// are seen as stale once another commit moves the version, never as fresh when they are not.
ChangeStamp change_stamp(const Connection& conn, std::int64_t data_version);

// The stamp with the data version this connection read last (by any caller), reading one only
// when there is none. Cheaper than read_change_stamp, but another connection's commit since that
// read goes unseen until the version is read again: for readers that a regular version read
// wakes, as the run loop's tick, which reads it before waking the transfer workers. Under the
// caller's lock; errors are Database.
Result<ChangeStamp> latest_change_stamp(Connection& conn);

// latest_change_stamp for reads of queue_download alone: its own_changes counts this
// connection's writes of that table only, so writes of other tables leave such reads fresh. Never
// compared with a stamp of the other kind. Under the caller's lock; errors are Database.
Result<ChangeStamp> latest_download_queue_stamp(Connection& conn);

// latest_download_queue_stamp read without the StateDb lock (StateDb::published); none before a
// data version was read. A write still running may be counted or not: for a reader woken after
// every write that can matter to it, as the download worker is.
std::optional<ChangeStamp> published_download_queue_stamp(const StateDb& db);

// Reads kept beside the stamp taken before them; they still hold while the stamp is unchanged.
template <typename Reads>
struct StampedReads {
  std::optional<ChangeStamp> stamp;
  Reads reads{};

  bool hold(const ChangeStamp& now) const { return stamp && *stamp == now; }
  void keep(const ChangeStamp& at, Reads fresh) {
    stamp = at;
    reads = std::move(fresh);
  }
  void drop() { stamp.reset(); }
};

}  // namespace zimbrel::core::store
