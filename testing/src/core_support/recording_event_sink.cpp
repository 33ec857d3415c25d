/*
 * Turns each sink call into a variant value that holds copies of its arguments and appends it,
 * with its connection, to one list. record() is the only way in: it runs the test's hook, appends
 * under mu_ and wakes the waiters. Readers copy the list under the same mutex and filter the copy,
 * so they can run while the engine keeps sending.
 */
#include "recording_event_sink.hpp"

namespace zimbrel::testing {

namespace api = core::api;
using core::ConnectionId;

void RecordingEventSink::record(const ConnectionId& c, SinkEvent event) {
  // Runs without mu_, so the hook may read events(), where its own event is not yet present. Calls
  // from several threads can be in the hook at once.
  if (before_record) before_record(event);
  {
    std::lock_guard lock(mu_);
    events_.push_back({c, std::move(event)});
  }
  cv_.notify_all();
}

void RecordingEventSink::item_changed(const ConnectionId& c, const core::store::Item& item) {
  record(c, sink_events::ItemChanged{item});
}
void RecordingEventSink::item_removed(const ConnectionId& c, std::int64_t item_id,
                                      const std::optional<core::Uuid>& node_id) {
  record(c, sink_events::ItemRemoved{item_id, node_id});
}
void RecordingEventSink::item_downloaded(const ConnectionId& c, const core::store::Item& item) {
  record(c, sink_events::ItemDownloaded{item});
}
void RecordingEventSink::transfer_progress(const ConnectionId& c,
                                           const core::events::TransferProgress& progress) {
  record(c, sink_events::TransferProgress{progress});
}
void RecordingEventSink::conflict_recorded(const ConnectionId& c,
                                           const core::events::ConflictRow& conflict) {
  record(c, sink_events::ConflictRecorded{conflict});
}
void RecordingEventSink::problem(const ConnectionId& c, core::events::ProblemKind kind,
                                 std::string_view message) {
  // The view need not outlive the call, so the text is copied into a string.
  record(c, sink_events::Problem{kind, std::string(message)});
}
void RecordingEventSink::space_added(const ConnectionId& c,
                                     const core::events::SpaceNotice& space) {
  record(c, sink_events::SpaceAdded{space});
}
void RecordingEventSink::space_removed(const ConnectionId& c,
                                       const core::events::SpaceNotice& space) {
  record(c, sink_events::SpaceRemoved{space});
}
void RecordingEventSink::index_snippets(const ConnectionId& c,
                                        std::span<const core::events::IndexSnippetEvent> snippets) {
  // The span is copied into a vector, for the same reason. One call makes one event however many
  // snippets it carries, even none, so waiting for IndexSnippets counts calls and not snippets.
  record(c, sink_events::IndexSnippets{{snippets.begin(), snippets.end()}});
}
void RecordingEventSink::index_reset(const ConnectionId& c, const core::Uuid& space_id) {
  record(c, sink_events::IndexReset{space_id});
}
void RecordingEventSink::status_changed(const ConnectionId& c,
                                        const core::events::StatusSnapshot& status) {
  record(c, sink_events::StatusChanged{status});
}

std::vector<RecordedEvent> RecordingEventSink::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

// Unlike problem_lines(), keeps the connection each problem came in on.
std::vector<RecordingEventSink::ProblemSeen> RecordingEventSink::problems() const {
  std::vector<ProblemSeen> out;
  for (auto& e : events()) {
    if (auto* p = std::get_if<sink_events::Problem>(&e.event)) {
      out.push_back({e.connection, p->kind, p->message});
    }
  }
  return out;
}

std::vector<std::string> RecordingEventSink::problem_lines() const {
  std::vector<std::string> out;
  for (auto& p : of<sink_events::Problem>()) {
    // The number is the enumerator's value, so expected lines change if ProblemKind is reordered.
    out.push_back(std::to_string(static_cast<int>(p.kind)) + ": " + p.message);
  }
  return out;
}

std::vector<core::events::StatusSnapshot> RecordingEventSink::statuses() const {
  return each(&sink_events::StatusChanged::status);
}

bool RecordingEventSink::wait_until(
    const std::function<bool(const std::vector<RecordedEvent>&)>& ready,
    std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  // `ready` is tested before the first sleep, so events already kept can satisfy it. It runs with
  // mu_ held and must not call events(), clear() or anything else here that locks.
  return cv_.wait_for(lock, bound, [&] { return ready(events_); });
}

// Waits count only what is kept, so after this wait_for needs `n` new events.
void RecordingEventSink::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

}  // namespace zimbrel::testing
