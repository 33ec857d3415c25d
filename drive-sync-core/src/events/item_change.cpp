/*
 * Collects a job's events in a bounded list and later replays them to a sink. push_item_change
 * decides whether a record fits, and deliver_item_changes empties the list and lets Deliver pick
 * the sink call by record type.
 */
#include "events/item_change.hpp"

#include <utility>

namespace zimbrel::core::events {

void push_item_change(ItemChangeList& list, ItemChange change) {
  const bool cappable =
      std::holds_alternative<ItemChanged>(change) || std::holds_alternative<ItemRemoved>(change);
  // Records of every kind count towards the size: at 1024 an ItemChanged is dropped and sets
  // overflow, while a ProblemReport is still appended as number 1025.
  if (cappable && list.records.size() >= kItemChangeCap) {
    list.overflow = true;
    return;
  }
  list.records.push_back(std::move(change));
}

namespace {

// Needs an overload for each alternative of ItemChange, or std::visit does not compile. It holds
// references, so it must not outlive the delivery.
struct Deliver {
  const ConnectionId& connection;
  EventSink& sink;

  void operator()(const ItemChanged& c) const { sink.item_changed(connection, c.item); }
  void operator()(const ItemRemoved& c) const {
    sink.item_removed(connection, c.item_id, c.node_id);
  }
  void operator()(const ItemDownloaded& c) const { sink.item_downloaded(connection, c.item); }
  void operator()(const ConflictKept& c) const { sink.conflict_recorded(connection, c.record); }
  void operator()(const ProblemReport& c) const { sink.problem(connection, c.kind, c.message); }
  void operator()(const LocalSpaceAdded& c) const { sink.space_added(connection, c.space); }
  void operator()(const LocalSpaceRemoved& c) const { sink.space_removed(connection, c.space); }
};

}  // namespace

void deliver_item_changes(ItemChangeList& list, const ConnectionId& connection, EventSink& sink) {
  // Taken out first: the list is empty from here on, whatever the sink does.
  std::vector<ItemChange> records = std::exchange(list.records, {});
  list.overflow = false;
  const Deliver deliver{connection, sink};
  for (auto& record : records) {
    std::visit(deliver, record);
  }
}

}  // namespace zimbrel::core::events
