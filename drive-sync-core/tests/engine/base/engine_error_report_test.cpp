/*
 * Checks what report_engine_error does with each sort of failure. A revocation stops the engine
 * for good and returns true; network failures are counted and reported as offline from the second
 * one on; other failures become the last error, and cancellations leave no trace. The tests read
 * the outcome from the shared wake record, the problems sent out and, for a revocation, the meta
 * table.
 */
#include "engine/base/engine_error_report.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "engine/base/device_revoked.hpp"
#include "engine_context_test.hpp"

namespace zimbrel::core::store {
namespace {

using EngineErrorReportTest = zimbrel::testing::EngineContextTest;

// The message is a fixed "refused", so a test that expects another text shows that it did not come
// from the server's answer.
CoreError server(ErrorCode code, std::uint16_t status) {
  return CoreError::server({.status = status, .code = code, .message = "refused"});
}

class RevocationTest : public zimbrel::testing::EngineContextTest,
                       public ::testing::WithParamInterface<ErrorCode> {};

TEST_P(RevocationTest, StopsTheEngineOnce) {
  // Both codes arrive with status 401, so the wording and the kind of problem can only follow from
  // the code.
  const bool unlinked = GetParam() == ErrorCode::DeviceRevoked;
  const std::string_view text =
      unlinked ? "this device was unlinked; link it again to continue syncing"
               : "the server does not accept this device any more; link it again";
  EXPECT_TRUE(engine::report_engine_error(context_, server(GetParam(), 401)));
  // A second revocation (a push message at nearly the same time) changes nothing.
  EXPECT_TRUE(engine::report_engine_error(context_, server(ErrorCode::Unauthorized, 401)));
  // Called directly with the opposite of the first report's reason: the text and the kind below
  // must still be those of the first.
  engine::handle_device_revoked(context_, !unlinked);

  EXPECT_TRUE(wake().stopped);
  EXPECT_TRUE(context_.shutdown.is_fired());
  EXPECT_EQ(revoked_calls_, 1);
  EXPECT_EQ(wake().last_error(), std::string(text));
  ASSERT_EQ(problems().size(), 1u);
  EXPECT_EQ(problems()[0].kind,
            unlinked ? events::ProblemKind::DeviceRevoked : events::ProblemKind::Unauthorized);
  EXPECT_EQ(problems()[0].message, text);
  EXPECT_EQ(problems()[0].connection, context_.shared->connection_id);
  // The revocation is also kept in the database, not only in the wake record.
  EXPECT_EQ(text_value("SELECT value FROM meta WHERE key = 'revoked'"), "1");
}

INSTANTIATE_TEST_SUITE_P(Codes, RevocationTest,
                         ::testing::Values(ErrorCode::DeviceRevoked, ErrorCode::Unauthorized));

// Each round makes three failures: the first is silent, the second reports, the third only counts.
// The count is 3 again in the second round because clear_offline set it back to zero.
TEST_F(EngineErrorReportTest, OfflineIsReportedOnTheSecondNetworkFailureOnly) {
  engine::set_last_error(wake(), std::string("earlier"));
  const CoreError down = CoreError::network("connection refused");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_FALSE(engine::report_engine_error(context_, down));
    EXPECT_EQ(problems().size(), static_cast<std::size_t>(round)) << "the first is silent";
    EXPECT_FALSE(wake().offline);
    EXPECT_FALSE(engine::report_engine_error(context_, down));
    EXPECT_FALSE(engine::report_engine_error(context_, down));
    EXPECT_TRUE(wake().offline);
    ASSERT_EQ(problems().size(), static_cast<std::size_t>(round + 1));
    EXPECT_EQ(problems().back().kind, events::ProblemKind::Offline);
    EXPECT_EQ(problems().back().message, "the server cannot be reached");
    EXPECT_EQ(wake().network_failures, 3u);
    // A success clears the count and the flag: the next period reports once again.
    engine::clear_offline(wake());
  }
  EXPECT_EQ(wake().last_error(), "earlier") << "network failures leave the last error alone";
}

// The count must lose no step between threads (8 x 200 = 1600), and only one of the calls may see
// itself as the one that turns the engine offline.
TEST_F(EngineErrorReportTest, ConcurrentNetworkFailuresReportOfflineExactlyOnce) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < 200; ++i)
        engine::report_engine_error(context_, CoreError::network("down"));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(problems().size(), 1u);
  EXPECT_EQ(wake().network_failures, 1600u);
}

TEST_F(EngineErrorReportTest, OtherFailuresBecomeTheLastErrorAndCancellationsNothing) {
  // Tried with no last error and again after the loop: a cancellation neither sets one nor clears
  // the one that is there.
  EXPECT_FALSE(engine::report_engine_error(context_, CoreError::cancelled()));
  EXPECT_EQ(wake().last_error(), std::nullopt);
  const CoreError errors[] = {server(ErrorCode::NotFound, 404), server(ErrorCode::Unavailable, 503),
                              CoreError::file_changed(), CoreError::io_errno(2)};
  for (const CoreError& e : errors) {
    SCOPED_TRACE(e.text());
    EXPECT_FALSE(engine::report_engine_error(context_, e));
    EXPECT_EQ(wake().last_error(), e.text());
  }
  EXPECT_FALSE(engine::report_engine_error(context_, CoreError::cancelled()));
  EXPECT_EQ(wake().last_error(), errors[3].text());
  EXPECT_TRUE(problems().empty());
  EXPECT_FALSE(wake().stopped);
}

TEST_F(EngineErrorReportTest, SetLastErrorWithNothingClearsIt) {
  engine::set_last_error(wake(), std::string("x"));
  // Clearing takes nullopt; an empty string would be kept as a text.
  engine::set_last_error(wake(), std::nullopt);
  EXPECT_EQ(wake().last_error(), std::nullopt);
}

}  // namespace
}  // namespace zimbrel::core::store
