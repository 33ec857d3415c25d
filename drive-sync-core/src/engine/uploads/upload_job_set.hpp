#pragma once

// The small content jobs the upload worker runs beside itself, each in a task of its own.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "engine/uploads/upload_outcome.hpp"
#include "runtime/channel.hpp"
#include "store/upload_queue.hpp"

namespace zimbrel::core::engine {

// A job that has ended: its row and its outcome, none when it ended abnormally (cancelled, or
// an exception escaped it).
struct FinishedUpload {
  store::QueueUploadRow row;
  std::optional<UploadOutcome> outcome;
};

// Owned by one task (the worker), which alone calls its members; the jobs run on strands of
// their own and only hand their ends back through a channel.
class UploadJobSet {
 public:
  explicit UploadJobSet(boost::asio::any_io_executor executor);
  // Jobs still running keep running (their ends are dropped); call abort_all first.
  ~UploadJobSet();
  UploadJobSet(const UploadJobSet&) = delete;
  UploadJobSet& operator=(const UploadJobSet&) = delete;

  // Starts `job`, which runs `row`. At most one job per row id at a time.
  void spawn(const store::QueueUploadRow& row, boost::asio::awaitable<UploadOutcome> job);

  std::size_t size() const { return running_.size(); }
  bool empty() const { return running_.empty(); }
  bool contains(std::int64_t row_id) const { return running_.contains(row_id); }

  // The next job to end; it leaves the set. Requires a running job. Cancelled before an end
  // arrived, it takes none; an end that arrives as it is cancelled may be lost (the worker
  // cancels it only when it ends).
  boost::asio::awaitable<FinishedUpload> next();

  // Cancels every running job at its next wait (a blocking-pool job it started completes
  // first) and waits until all have ended; their ends are dropped.
  boost::asio::awaitable<void> abort_all();

 private:
  struct Running;

  boost::asio::any_io_executor executor_;
  // Set in the constructor; optional only because a channel is made as a pair.
  std::optional<common::Sender<FinishedUpload>> ends_tx_;
  std::optional<common::Receiver<FinishedUpload>> ends_rx_;
  std::map<std::int64_t, std::shared_ptr<Running>> running_;  // by row id
};

}  // namespace zimbrel::core::engine
