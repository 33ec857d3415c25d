/*
 * Checks what the engine does with the end of an upload job: how it changes the queue row, which
 * wake flags it sets and which problems it reports. SetUp queues one content row for item 1 and
 * keeps a copy in row_, as a job would hold it. record() hands that copy and an outcome to the
 * engine, and the tests then read the stored row. Copy and stored row can be changed apart from
 * each other, which shows which of the two a decision rests on.
 */
#include "engine/uploads/upload_outcome.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "engine/base/local_time.hpp"
#include "engine_context_test.hpp"

namespace zimbrel::core::store {
namespace {

using std::chrono::seconds;

// 64 bits wide because the six-hour wait, 21600 times this, is 21'600'000'000 and would overflow a
// 32-bit integer.
constexpr std::int64_t kSecondMicros = 1'000'000;

// The error's text puts "server: " and the code's name before the message, as in "server:
// UNAVAILABLE: refused". retry_after is in seconds.
CoreError refused_by_server(ErrorCode code, std::uint16_t status, std::string message = "refused",
                            std::optional<std::uint32_t> retry_after = std::nullopt) {
  return CoreError::server(
      {.status = status, .code = code, .message = std::move(message), .retry_after = retry_after});
}

class UploadOutcomeTest : public zimbrel::testing::EngineContextTest {
 protected:
  void SetUp() override {
    EngineContextTest::SetUp();
    Uuid space;
    space.bytes.fill(0xA1);
    ASSERT_TRUE(enqueue_upload(conn(), 1, UploadOp::Content, space, std::nullopt, std::nullopt));
    // A time of 0 is enough to find the row, since a newly queued one has not_before 0.
    auto row = next_upload_row(conn(), 0, 0);
    ASSERT_TRUE(row && row->has_value());
    row_ = **row;
  }
  // Records the outcome; `before` and `after` bracket the engine's wall clock it used.
  bool record(const engine::UploadOutcome& outcome, QueueUploadRow row) {
    // The test's own hold on the database has to end first, because the engine writes through the
    // same database.
    unlock();
    before_ = engine::engine_now_micros(shared());
    const bool stop = engine::record_upload_outcome(context_, row, outcome).stop;
    after_ = engine::engine_now_micros(shared());
    return stop;
  }
  bool record(const engine::UploadOutcome& outcome) { return record(outcome, row_); }
  std::int64_t not_before() { return int_value("SELECT not_before FROM queue_upload"); }
  // The engine reads its clock somewhere between before_ and after_, so the stored time must lie
  // between those two plus the delay. This needs no guessed tolerance, however slow the run.
  void expect_not_before_after(std::int64_t delay_micros) {
    const std::int64_t nb = not_before();
    EXPECT_GE(nb, before_ + delay_micros);
    EXPECT_LE(nb, after_ + delay_micros);
  }
  std::string attempts_and_error() {
    // In SQL, joining text with NULL gives NULL, so a missing error is turned into "-" to keep the
    // attempts readable.
    return text_value("SELECT attempts || '|' || coalesce(last_error, '-') FROM queue_upload");
  }

  QueueUploadRow row_;
  Micros before_ = 0;
  Micros after_ = 0;
};

TEST_F(UploadOutcomeTest, DoneClearsOfflineReleasesDehydrationAndWakesDownloads) {
  // Starts from values other than the defaults, so that each reset shows as a change.
  wake().network_failures = 3;
  wake().offline = true;
  exec("INSERT INTO queue_dehydrate (item_id, generation, not_before) VALUES (1, 0, 5000)");
  EXPECT_FALSE(record(engine::UploadDone{}));
  EXPECT_EQ(wake().network_failures, 0u);
  EXPECT_FALSE(wake().offline);
  EXPECT_TRUE(wake().dehydrate_requested);
  EXPECT_EQ(int_value("SELECT not_before FROM queue_dehydrate"), 0);
  EXPECT_TRUE(take_wake(wake().download_wake));
  EXPECT_FALSE(take_wake(wake().upload_wake));
}

// An upload that failed before and gets through ends the error it showed; one that never failed
// leaves the error of other work.
TEST_F(UploadOutcomeTest, DoneAfterFailuresEndsTheErrorTheyShowed) {
  engine::set_last_error(wake(), std::string("of other work"));
  EXPECT_FALSE(record(engine::UploadDone{}));
  EXPECT_EQ(wake().last_error(), "of other work");
  QueueUploadRow failed = row_;
  // The stored row still has no attempts. The count in the copy handed in is what makes this Done
  // end the error, although the text came from other work.
  failed.attempts = 2;
  EXPECT_FALSE(record(engine::UploadDone{}, failed));
  EXPECT_EQ(wake().last_error(), std::nullopt);
}

// A change of the file queues its row again and starts its count anew: when that upload gets
// through, the error its failure showed is over all the same. Another item's upload leaves it.
TEST_F(UploadOutcomeTest, AnItemQueuedAgainAfterItsFailureEndsTheErrorItShowedWhenItGetsThrough) {
  EXPECT_FALSE(record(CoreError::file_changed()));
  ASSERT_EQ(wake().last_error(), "file changed during upload");
  QueueUploadRow other = row_;
  // The copy keeps attempts at 0, so the item id is the one thing that sets it apart from the row
  // that failed.
  other.item_id = 2;
  EXPECT_FALSE(record(engine::UploadDone{}, other));
  EXPECT_EQ(wake().last_error(), "file changed during upload");

  Uuid space;
  space.bytes.fill(0xA1);
  ASSERT_TRUE(enqueue_upload(conn(), 1, UploadOp::Content, space, std::nullopt, std::nullopt));
  auto again = next_upload_row(conn(), std::numeric_limits<Micros>::max(), 0);
  ASSERT_TRUE(again && again->has_value());
  // With the count back at 0, the rule about earlier attempts cannot clear the error; that the
  // same item failed before has to do it.
  ASSERT_EQ((*again)->attempts, 0u);
  EXPECT_FALSE(record(engine::UploadDone{}, **again));
  EXPECT_EQ(wake().last_error(), std::nullopt);
}

TEST_F(UploadOutcomeTest, DeferMovesOnlyTheTime) {
  // A count and an error are put in beforehand, so that raising the one or clearing the other
  // would be noticed.
  exec("UPDATE queue_upload SET attempts = 2, last_error = 'old'");
  EXPECT_FALSE(record(engine::UploadDefer{std::chrono::milliseconds(500)}));
  expect_not_before_after(500'000);
  EXPECT_EQ(attempts_and_error(), "2|old");
  EXPECT_TRUE(take_wake(wake().download_wake));
}

TEST_F(UploadOutcomeTest, RevocationLeavesTheRowAsItWasAndStops) {
  // The key is part of the comparison because a repeat of the upload must go out under the same
  // one.
  const std::string before = text_value(
      "SELECT attempts||'|'||not_before||'|'||coalesce(last_error,'-')||'|'||hex(idem_key) "
      "FROM queue_upload");
  for (ErrorCode code : {ErrorCode::DeviceRevoked, ErrorCode::Unauthorized}) {
    SCOPED_TRACE(error_code_name(code));
    EXPECT_TRUE(record(refused_by_server(code, 401)));
    EXPECT_EQ(text_value("SELECT attempts||'|'||not_before||'|'||coalesce(last_error,'-')||'|'||"
                         "hex(idem_key) FROM queue_upload"),
              before);
  }
  EXPECT_TRUE(wake().stopped);
}

TEST_F(UploadOutcomeTest, CancelledOnlyDefersByASecond) {
  exec("UPDATE queue_upload SET attempts = 4, last_error = 'old'");
  // Stored row and copy both say 4, yet the wait stays at one second: a cancelled job does not
  // back off by its attempts.
  row_.attempts = 4;
  EXPECT_FALSE(record(CoreError::cancelled()));
  expect_not_before_after(kSecondMicros);
  EXPECT_EQ(attempts_and_error(), "4|old");
  EXPECT_TRUE(problems().empty());
}

TEST_F(UploadOutcomeTest, FailureCountsAndWaitsByTheAttemptsReadBefore) {
  row_.attempts = 3;  // as the job read it; the stored count is what gets raised
  EXPECT_FALSE(record(CoreError::file_in_use()));
  expect_not_before_after(40 * kSecondMicros);
  EXPECT_EQ(attempts_and_error(), "1|file in use");
  EXPECT_TRUE(problems().empty());
  EXPECT_EQ(wake().last_error(), "file in use");
}

TEST_F(UploadOutcomeTest, BackoffDrawsFromTheClientsRandomness) {
  // Attempts 2: the ceiling is 4 s, so the draw is taken modulo 4000000001 ns.
  random_->script({4'000'000'001ull + 2'500'000'000ull});
  row_.attempts = 2;
  EXPECT_FALSE(record(refused_by_server(ErrorCode::Unavailable, 503)));
  // The scripted draw is 6'500'000'001 ns; modulo 4'000'000'001 that leaves 2'500'000'000 ns,
  // which is 2'500'000 microseconds. A draw above the ceiling shows that it is reduced, not
  // capped.
  expect_not_before_after(2'500'000);
  EXPECT_EQ(attempts_and_error(), "1|server: UNAVAILABLE: refused");
}

TEST_F(UploadOutcomeTest, MessagesAreCutAtACharacterBoundaryAndReportedWhole) {
  // "server: NOT_FOUND: " is 19 bytes; a 3-byte character then fills bytes 511 to 513.
  std::string message(510 - 19, 'm');
  message += "\xE2\x82\xAC";
  // Adds 87 bytes, which brings the whole text to 600.
  message.append(600 - 513, 'z');
  const CoreError error = refused_by_server(ErrorCode::NotFound, 404, message);
  ASSERT_EQ(error.text().size(), 600u);
  EXPECT_FALSE(record(error));
  // A cut at 512 bytes would keep two of the character's three bytes, so the text ends before it,
  // at 510. The reported problem has no such limit.
  EXPECT_EQ(text_value("SELECT last_error FROM queue_upload"), error.text().substr(0, 510));
  ASSERT_EQ(problems().size(), 1u);
  EXPECT_EQ(problems()[0].message, error.text());

  // 493 bytes after the 19-byte prefix make exactly 512, the longest text that is stored uncut.
  std::string exact(512 - 19, 'e');
  const CoreError whole = refused_by_server(ErrorCode::NotFound, 404, exact);
  EXPECT_FALSE(record(whole));
  EXPECT_EQ(text_value("SELECT last_error FROM queue_upload"), whole.text());
}

TEST_F(UploadOutcomeTest, ParkedFailuresAreReportedByKind) {
  const struct {
    CoreError error;
    events::ProblemKind kind;
  } cases[] = {
      {refused_by_server(ErrorCode::FileTooLarge, 413), events::ProblemKind::FileTooLarge},
      {refused_by_server(ErrorCode::NotFound, 404), events::ProblemKind::ItemFailed},
      {CoreError::invalid_input("bad name"), events::ProblemKind::ItemFailed},
      {CoreError::io_errno(EACCES), events::ProblemKind::ItemFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.text());
    // Problems pile up over the loop, so each case is measured against the count before it.
    const std::size_t reported = problems().size();
    EXPECT_FALSE(record(c.error));
    // Six hours, the wait of a parked row. Each case is recorded on the same row and sets the time
    // anew.
    expect_not_before_after(21600 * kSecondMicros);
    ASSERT_EQ(problems().size(), reported + 1);
    EXPECT_EQ(problems().back().kind, c.kind);
    EXPECT_EQ(problems().back().message, c.error.text());
    EXPECT_EQ(problems().back().connection, context_.shared->connection_id);
  }
}

// A transient failure whose Retry-After is exactly six hours waits six hours, but it is not a
// parked item: no problem is reported for it.
TEST_F(UploadOutcomeTest, ATransientFailureWithASixHourRetryAfterIsNotReportedAsParked) {
  EXPECT_FALSE(record(refused_by_server(ErrorCode::RateLimited, 429, "slow down", 21600)));
  expect_not_before_after(21600 * kSecondMicros);
  EXPECT_EQ(attempts_and_error(), "1|server: RATE_LIMITED: slow down");
  EXPECT_TRUE(problems().empty());
}

// A 429 whose body could not be read keeps its text but waits as the server asked; it is no
// parked item.
TEST_F(UploadOutcomeTest, A429WithoutAJsonBodyBacksOffAndIsNotParked) {
  random_->script({0});
  EXPECT_FALSE(
      record(refused_by_server(ErrorCode::Unknown, 429, "HTTP 429 without a JSON error body", 1)));
  // The scripted draw of 0 adds no wait of its own, so the second asked for by Retry-After is what
  // remains.
  expect_not_before_after(kSecondMicros);
  EXPECT_EQ(attempts_and_error(), "1|server: UNKNOWN: HTTP 429 without a JSON error body");
  EXPECT_TRUE(problems().empty());
}

TEST_F(UploadOutcomeTest, AJobWhoseRowWasQueuedAgainWritesNothing) {
  Uuid space;
  space.bytes.fill(0xA1);
  // From here on row_ describes the earlier queueing, while the stored row belongs to the new one.
  ASSERT_TRUE(enqueue_upload(conn(), 1, UploadOp::Content, space, std::nullopt, std::nullopt));
  // Each of these would change a row that is still the job's own: the first raises the count and
  // sets an error, the other two move the time.
  for (const engine::UploadOutcome& outcome :
       {engine::UploadOutcome(CoreError::file_changed()),
        engine::UploadOutcome(CoreError::cancelled()),
        engine::UploadOutcome(engine::UploadDefer{seconds(30)})}) {
    EXPECT_FALSE(record(outcome));
    EXPECT_EQ(text_value("SELECT attempts||'|'||not_before||'|'||coalesce(last_error,'-') FROM "
                         "queue_upload"),
              "0|0|-");
  }
}

TEST_F(UploadOutcomeTest, StatementErrorsAreDropped) {
  // Without the table the engine's write fails. The outcome must still not stop the worker, and
  // the downloads are woken all the same.
  exec("DROP TABLE queue_upload");
  EXPECT_FALSE(record(CoreError::file_changed()));
  EXPECT_FALSE(record(engine::UploadDefer{seconds(1)}));
  EXPECT_TRUE(take_wake(wake().download_wake));
}

}  // namespace
}  // namespace zimbrel::core::store
