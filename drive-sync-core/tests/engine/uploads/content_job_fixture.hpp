// Upload jobs run from end to end against the test drive server: the UploadTest records plus
// files of the sync root queued as the scan queues them.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>

#include "engine/base/engine_context.hpp"
#include "engine/base/transfer_wake.hpp"
#include "engine/uploads/upload_job.hpp"
#include "runtime/shutdown.hpp"
#include "upload_fixture.hpp"

namespace zimbrel::core::engine::testing {

// "done", "defer 500ms" or "error: {text}".
std::string outcome_text(const engine::UploadOutcome& outcome);

class ContentJobTest : public UploadTest {
 protected:
  EngineContext context() {
    return EngineContext{.shared = shared_,
                         .wake = std::make_shared<TransferWake>(),
                         .on_revoked = {},
                         .shutdown = shutdown_};
  }
  engine::UploadOutcome run_job(const store::QueueUploadRow& row, ContentUploadSeams seams = {}) {
    return run(run_upload_job(context(), row, std::move(seams)));
  }

  // A file the scan found: its item (Dirty, local size and time of the file) below `parent`
  // and its content row. Returns the item id.
  std::int64_t local_file(const std::string& rel, const std::string& content,
                          std::int64_t parent = kRoot);
  // A file on the server that the item `id` mirrors: node, version and hash of `content`,
  // Hydrated. Returns the node.
  ds::NodeInfo synced(std::int64_t id, const std::string& name, const std::string& content);

  std::int64_t item_int(std::int64_t id, const std::string& expr) {
    return int_value(fmt::format("SELECT {} FROM items WHERE id = {}", expr, id));
  }
  std::int64_t rows(const std::string& table_and_where) {
    return int_value("SELECT count(*) FROM " + table_and_where);
  }
  std::string personal() const { return user_.personal_space_id; }

  common::Shutdown shutdown_;
};

}  // namespace zimbrel::core::engine::testing
