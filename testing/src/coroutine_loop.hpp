// Test support: coroutines on a single-threaded io_context that the test drives by hand, so
// every interleaving is fixed by the test.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <memory>

namespace zimbrel::testing {

namespace asio = boost::asio;

// How a started coroutine ended, if it has.
struct Outcome {
  bool done = false;
  std::exception_ptr error;

  bool ok() const { return done && !error; }
  bool aborted() const {
    if (!done || !error) return false;
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      return e.code() == asio::error::operation_aborted;
    } catch (...) {
      return false;
    }
  }
};

// Records a coroutine's end. Carrying its cancellation slot as a member (rather than through
// bind_cancellation_slot) makes an emit reach the coroutine at once instead of being posted.
struct RecordEnd {
  using cancellation_slot_type = asio::cancellation_slot;

  std::shared_ptr<Outcome> out;
  asio::cancellation_slot slot;

  cancellation_slot_type get_cancellation_slot() const noexcept { return slot; }
  void operator()(std::exception_ptr e) {
    out->done = true;
    out->error = e;
  }
};

class CoroutineLoopTest : public ::testing::Test {
 protected:
  // Runs every handler that is ready, and those they make ready, then returns.
  void settle() {
    ctx_.restart();
    ctx_.poll();
  }

  // Starts `fn` (a callable returning awaitable<void>) at the next settle(); an emit on
  // `cancel`, when given, cancels it at once.
  template <typename F>
  std::shared_ptr<Outcome> start(F fn, asio::cancellation_signal* cancel = nullptr) {
    auto out = std::make_shared<Outcome>();
    asio::co_spawn(ctx_, std::move(fn),
                   RecordEnd{out, cancel ? cancel->slot() : asio::cancellation_slot()});
    return out;
  }

  asio::io_context ctx_;
};

}  // namespace zimbrel::testing
