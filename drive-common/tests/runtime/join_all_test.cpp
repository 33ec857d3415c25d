/*
 * Checks how join_all_or_first_failure ends: after all branches succeed, at the first failure, on
 * cancellation, or with no branches. Each Branch waits for its own signal, so a test decides which
 * ends and when, and the shared log keeps the order in which they ended. The join's own return
 * value goes to result_, apart from the Outcome of the coroutine that awaited it.
 */
#include "runtime/join_all.hpp"

#include <memory>
#include <string>
#include <vector>

#include "coroutine_loop.hpp"
#include "runtime/wake_signal.hpp"

namespace zimbrel::common {
namespace {

namespace asio = boost::asio;
using testing::CoroutineLoopTest;
using testing::Outcome;

// One branch: waits for its signal, then ends with `result`; notes how it ended.
struct Branch {
  std::string name;
  Result<void> result;
  WakeSignal go;
  std::vector<std::string>* log = nullptr;

  asio::awaitable<Result<void>> run() {
    // Its destructor runs however the coroutine is left, so a cancelled wait is logged too. Only a
    // wait that returned normally gets as far as setting `finished`.
    struct Note {
      Branch* b;
      bool finished = false;
      ~Note() { b->log->push_back(b->name + (finished ? " ended" : " cancelled")); }
    } note{this};
    co_await go.wait();
    note.finished = true;
    co_return result;
  }
};

class JoinAllTest : public CoroutineLoopTest {
 protected:
  // Starts the join of `branches` and keeps its result.
  std::shared_ptr<Outcome> join(std::vector<Branch*> branches,
                                asio::cancellation_signal* cancel = nullptr) {
    // Only pointers are copied, so the Branch objects must outlive the join.
    auto body = [this, branches]() -> asio::awaitable<void> {
      std::vector<asio::awaitable<Result<void>>> runs;
      for (Branch* b : branches) {
        // Must be set before the branch runs, because Note's destructor writes through it.
        b->log = &log_;
        runs.push_back(b->run());
      }
      result_ = co_await join_all_or_first_failure(std::move(runs));
    };
    return start(body, cancel);
  }

  std::vector<std::string> log_;
  std::optional<Result<void>> result_;
};

TEST_F(JoinAllTest, WaitsForEveryBranchWhenAllSucceed) {
  Branch a{.name = "a"}, b{.name = "b"}, c{.name = "c"};
  auto joined = join({&a, &b, &c});
  settle();
  b.go.notify();
  a.go.notify();
  settle();
  EXPECT_FALSE(joined->done) << "c still runs";
  // The log follows the order of the notifications, not the order in which the branches were
  // passed.
  EXPECT_EQ(log_, (std::vector<std::string>{"b ended", "a ended"}));
  c.go.notify();
  settle();
  ASSERT_TRUE(joined->ok());
  ASSERT_TRUE(result_ && *result_);
}

TEST_F(JoinAllTest, TheFirstFailureCancelsTheOthersAndIsTheResult) {
  Branch a{.name = "a"}, b{.name = "b", .result = fail(CoreError::file_changed())},
      c{.name = "c", .result = fail(CoreError::cancelled())};
  auto joined = join({&a, &b, &c});
  settle();
  b.go.notify();
  c.go.notify();  // ready in the same turn, but b failed first
  settle();
  ASSERT_TRUE(joined->ok());
  // A branch's failure comes back as a value: the awaiting coroutine still ends normally, and
  // result_ is set but holds an error.
  ASSERT_TRUE(result_ && !*result_);
  EXPECT_EQ(result_->error().kind(), CoreError::Kind::FileChanged);
  EXPECT_EQ(log_.front(), "b ended");
  // How a and c ended is left open; only that they did is required.
  EXPECT_EQ(log_.size(), 3u) << "every branch ended before the join";
}

TEST_F(JoinAllTest, CancellingTheCallerEndsEveryBranchFirst) {
  Branch a{.name = "a"}, b{.name = "b"};
  asio::cancellation_signal cancel;
  auto joined = join({&a, &b}, &cancel);
  settle();
  cancel.emit(asio::cancellation_type::terminal);
  settle();
  ASSERT_TRUE(joined->done);
  EXPECT_TRUE(joined->aborted());
  EXPECT_EQ(log_, (std::vector<std::string>{"a cancelled", "b cancelled"}));
}

TEST_F(JoinAllTest, NoBranchesIsSuccess) {
  auto joined = join({});
  settle();
  ASSERT_TRUE(joined->ok());
  EXPECT_TRUE(result_ && *result_);
}

}  // namespace
}  // namespace zimbrel::common
