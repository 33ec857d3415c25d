#include "engine/uploads/upload_job_set.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <exception>

namespace zimbrel::core::engine {
namespace {

namespace asio = boost::asio;

// Room for every end at once: a job never waits to hand its end over.
constexpr std::size_t kEndsCapacity = 64;

// Runs the job to its end and hands the end over; a job that was cancelled (or threw) ends
// without an outcome.
asio::awaitable<void> run_and_report(store::QueueUploadRow row, asio::awaitable<UploadOutcome> job,
                                     common::Sender<FinishedUpload> ends) {
  FinishedUpload end{.row = std::move(row), .outcome = std::nullopt};
  try {
    end.outcome = co_await std::move(job);
  } catch (...) {
    end.outcome.reset();
  }
  (void)ends.try_send(std::move(end));
}

}  // namespace

struct UploadJobSet::Running {
  explicit Running(asio::any_io_executor executor) : strand(asio::make_strand(executor)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // emitted on `strand` only
};

UploadJobSet::UploadJobSet(asio::any_io_executor executor) : executor_(std::move(executor)) {
  auto [tx, rx] = common::make_channel<FinishedUpload>(kEndsCapacity);
  ends_tx_.emplace(std::move(tx));
  ends_rx_.emplace(std::move(rx));
}

UploadJobSet::~UploadJobSet() = default;

void UploadJobSet::spawn(const store::QueueUploadRow& row, asio::awaitable<UploadOutcome> job) {
  auto running = std::make_shared<Running>(executor_);
  running_[row.id] = running;
  // The handler keeps the signal alive as long as the job may look at its slot.
  asio::co_spawn(
      running->strand, run_and_report(row, std::move(job), *ends_tx_),
      asio::bind_cancellation_slot(running->signal.slot(), [running](std::exception_ptr) {}));
}

asio::awaitable<FinishedUpload> UploadJobSet::next() {
  // The set holds a sender, so the channel never ends while a job runs.
  std::optional<FinishedUpload> end = co_await ends_rx_->receive();
  running_.erase(end->row.id);
  co_return std::move(*end);
}

asio::awaitable<void> UploadJobSet::abort_all() {
  for (auto& [id, running] : running_) {
    asio::post(running->strand,
               [running] { running->signal.emit(asio::cancellation_type::terminal); });
  }
  while (!running_.empty()) {
    std::optional<FinishedUpload> end = co_await ends_rx_->receive();
    running_.erase(end->row.id);
  }
}

}  // namespace zimbrel::core::engine
