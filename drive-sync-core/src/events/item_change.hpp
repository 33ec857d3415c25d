#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "events/conflict_row.hpp"
#include "events/event_sink.hpp"
#include "store/item.hpp"
#include "values/connection_id.hpp"
#include "values/uuid.hpp"

namespace zimbrel::core::events {

// One event a job collects while its transactions run; delivered after the job (below).
struct ItemChanged {
  store::Item item;  // the client view after the change
};
struct ItemRemoved {
  std::optional<Uuid> node_id;  // none for an item never uploaded
  std::int64_t item_id = 0;
};
struct ItemDownloaded {
  store::Item item;
};
struct ConflictKept {
  ConflictRow record;
};
struct ProblemReport {
  ProblemKind kind = ProblemKind::Other;
  std::string message;
};
struct LocalSpaceAdded {
  SpaceNotice space;
};
struct LocalSpaceRemoved {
  SpaceNotice space;  // as it was before it went
};

// Alternatives in the order of their kind numbers 0 to 6.
using ItemChange = std::variant<ItemChanged, ItemRemoved, ItemDownloaded, ConflictKept,
                                ProblemReport, LocalSpaceAdded, LocalSpaceRemoved>;

// Changed and Removed records beyond this many records of any kind are dropped.
inline constexpr std::size_t kItemChangeCap = 1024;

// The events of one job, in the order they arose. Owned by one job on one thread.
struct ItemChangeList {
  std::vector<ItemChange> records;
  bool overflow = false;  // a record was dropped by the cap
  // The job changed the sync root in a way only a full local scan picks up.
  bool rescan = false;
};

// Appends `change`, or drops it when it is Changed or Removed and the list is at the cap.
void push_item_change(ItemChangeList& list, ItemChange change);

// Hands every record to `sink` in order and empties the list, whatever the sink does; clears
// overflow and leaves rescan to the job. Call it outside every lock.
void deliver_item_changes(ItemChangeList& list, const ConnectionId& connection, EventSink& sink);

}  // namespace zimbrel::core::events
