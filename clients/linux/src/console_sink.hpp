#pragma once

#include <string_view>

#include "events/event_sink.hpp"

namespace zimbrel::client {

// The label of a problem's line, by what happened: "offline", "paused" (the quota), "read-only",
// "kept" (the user's data set aside, not lost), "put back", "warning" (Other), else "error".
std::string_view problem_label(core::events::ProblemKind kind);

// The console's EventSink: downloads, conflicts, added and removed spaces on standard output,
// problems on standard error, each as one labelled line written whole (labels padded to twelve
// characters); every value through printable(). Everything else is ignored. No state.
class ConsoleEventSink final : public core::events::EventSink {
 public:
  using ConnectionId = core::ConnectionId;

  void item_changed(const ConnectionId&, const core::store::Item&) override {}
  void item_removed(const ConnectionId&, std::int64_t, const std::optional<core::Uuid>&) override {}
  void item_downloaded(const ConnectionId& connection, const core::store::Item& item) override;
  void transfer_progress(const ConnectionId&, const core::events::TransferProgress&) override {}
  void conflict_recorded(const ConnectionId& connection,
                         const core::events::ConflictRow& conflict) override;
  void problem(const ConnectionId& connection, core::events::ProblemKind kind,
               std::string_view message) override;
  void space_added(const ConnectionId& connection, const core::events::SpaceNotice& space) override;
  void space_removed(const ConnectionId& connection,
                     const core::events::SpaceNotice& space) override;
  void index_snippets(const ConnectionId&,
                      std::span<const core::events::IndexSnippetEvent>) override {}
  void index_reset(const ConnectionId&, const core::Uuid&) override {}
  void status_changed(const ConnectionId&, const core::events::StatusSnapshot&) override {}
};

}  // namespace zimbrel::client
