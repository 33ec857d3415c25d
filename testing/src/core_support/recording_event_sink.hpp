// An EventSink that keeps every event it is given, for tests to read or wait for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "events/event_sink.hpp"

namespace zimbrel::testing {

// One struct per sink operation, holding copies of its arguments.
namespace sink_events {
struct ItemChanged {
  core::store::Item item;
};
struct ItemRemoved {
  std::int64_t item_id = 0;
  std::optional<core::Uuid> node_id;
};
struct ItemDownloaded {
  core::store::Item item;
};
struct TransferProgress {
  core::events::TransferProgress progress;
};
struct ConflictRecorded {
  core::events::ConflictRow conflict;
};
struct Problem {
  core::events::ProblemKind kind = core::events::ProblemKind::Other;
  std::string message;
};
struct SpaceAdded {
  core::events::SpaceNotice space;
};
struct SpaceRemoved {
  core::events::SpaceNotice space;
};
struct IndexSnippets {
  std::vector<core::events::IndexSnippetEvent> snippets;
};
struct IndexReset {
  core::Uuid space_id;
};
struct StatusChanged {
  core::events::StatusSnapshot status;
};
}  // namespace sink_events

using SinkEvent =
    std::variant<sink_events::ItemChanged, sink_events::ItemRemoved, sink_events::ItemDownloaded,
                 sink_events::TransferProgress, sink_events::ConflictRecorded, sink_events::Problem,
                 sink_events::SpaceAdded, sink_events::SpaceRemoved, sink_events::IndexSnippets,
                 sink_events::IndexReset, sink_events::StatusChanged>;

struct RecordedEvent {
  core::ConnectionId connection;
  SinkEvent event;
};

// A failure bound for waits on events, not a timing.
inline constexpr std::chrono::milliseconds kEventBound{30'000};

// Thread-safe; events are kept in the order the calls arrived.
class RecordingEventSink final : public core::events::EventSink {
 public:
  void item_changed(const core::ConnectionId& c, const core::store::Item& item) override;
  void item_removed(const core::ConnectionId& c, std::int64_t item_id,
                    const std::optional<core::Uuid>& node_id) override;
  void item_downloaded(const core::ConnectionId& c, const core::store::Item& item) override;
  void transfer_progress(const core::ConnectionId& c,
                         const core::events::TransferProgress& progress) override;
  void conflict_recorded(const core::ConnectionId& c,
                         const core::events::ConflictRow& conflict) override;
  void problem(const core::ConnectionId& c, core::events::ProblemKind kind,
               std::string_view message) override;
  void space_added(const core::ConnectionId& c, const core::events::SpaceNotice& space) override;
  void space_removed(const core::ConnectionId& c, const core::events::SpaceNotice& space) override;
  void index_snippets(const core::ConnectionId& c,
                      std::span<const core::events::IndexSnippetEvent> snippets) override;
  void index_reset(const core::ConnectionId& c, const core::Uuid& space_id) override;
  void status_changed(const core::ConnectionId& c,
                      const core::events::StatusSnapshot& status) override;

  std::vector<RecordedEvent> events() const;
  // The events of one kind, in order.
  template <typename T>
  std::vector<T> of() const {
    std::vector<T> out;
    for (auto& e : events()) {
      if (auto* event = std::get_if<T>(&e.event)) out.push_back(*event);
    }
    return out;
  }

  struct ProblemSeen {
    core::ConnectionId connection;
    core::events::ProblemKind kind;
    std::string message;
  };
  std::vector<ProblemSeen> problems() const;
  // Each problem as "KIND: MESSAGE", KIND as its number.
  std::vector<std::string> problem_lines() const;
  std::vector<core::events::StatusSnapshot> statuses() const;
  // One member of each event of kind T, in order.
  template <typename T, typename V>
  std::vector<V> each(V T::*member) const {
    std::vector<V> out;
    for (auto& event : of<T>()) out.push_back(event.*member);
    return out;
  }
  // What the calls of one kind were given, in order.
  std::vector<core::store::Item> changed() const { return each(&sink_events::ItemChanged::item); }
  std::vector<std::int64_t> removed() const { return each(&sink_events::ItemRemoved::item_id); }
  std::vector<core::store::Item> downloaded() const {
    return each(&sink_events::ItemDownloaded::item);
  }
  std::vector<core::events::TransferProgress> progress() const {
    return each(&sink_events::TransferProgress::progress);
  }

  // Runs inside each call, before its event is kept: a test looks at the world from there. Set
  // before the engine can call the sink.
  std::function<void(const SinkEvent&)> before_record;

  // Waits until `ready` holds for the events so far; false when `bound` passed first.
  bool wait_until(const std::function<bool(const std::vector<RecordedEvent>&)>& ready,
                  std::chrono::milliseconds bound = kEventBound) const;
  // Waits until at least `n` events of kind T arrived.
  template <typename T>
  bool wait_for(std::size_t n, std::chrono::milliseconds bound = kEventBound) const {
    return wait_until(
        [n](const std::vector<RecordedEvent>& all) {
          std::size_t seen = 0;
          for (auto& e : all) seen += std::holds_alternative<T>(e.event) ? 1 : 0;
          return seen >= n;
        },
        bound);
  }

  void clear();

 private:
  void record(const core::ConnectionId& c, SinkEvent event);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedEvent> events_;  // guarded by mu_
};

}  // namespace zimbrel::testing
