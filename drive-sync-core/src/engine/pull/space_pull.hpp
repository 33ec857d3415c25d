// Pulling one space: its change feed from the stored cursor, or a tree snapshot, applied page by
// page through the engine's page tasks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <set>

#include "engine/pull/space_reader.hpp"
#include "values/core_error.hpp"
#include "values/uuid.hpp"

namespace zimbrel::core::engine {

struct EngineShared;

// The engine's answer to the pages of read_space: apply_changes_page,
// apply_snapshot_page and finish_snapshot on the engine's record. The record must outlive it.
class EngineSpacePageApplier final : public SpacePageApplier {
 public:
  explicit EngineSpacePageApplier(EngineShared& engine) : engine_(engine) {}

  Result<void> apply_change_page(const store::SpaceRow& space,
                                 const remote::ChangesResponse& page) override;
  Result<void> apply_tree_page(const store::SpaceRow& space, const remote::TreeResponse& page,
                               std::int64_t generation) override;
  Result<void> finish_snapshot(const store::SpaceRow& space,
                               std::optional<std::uint64_t> snapshot_seq,
                               std::int64_t generation) override;

 private:
  EngineShared& engine_;
  // The nodes the snapshot of `skipped_generation_` skipped so far, and where it stands in the
  // change log (its first page's position: later pages may be cut from the same listing).
  std::set<Uuid> skipped_;
  std::int64_t skipped_generation_ = 0;
  std::uint64_t snapshot_seq_ = 0;
};

// Brings the space up to the server's state (read_space with the engine's page tasks)
// over the engine's RemoteClient and StateDb. A space without a row, or one being removed, ends
// it quietly. Its failures are returned for the caller to report. Runs on a Runtime worker; the
// record must outlive the call.
boost::asio::awaitable<Result<void>> pull_space(EngineShared& engine, Uuid space_id);

}  // namespace zimbrel::core::engine
