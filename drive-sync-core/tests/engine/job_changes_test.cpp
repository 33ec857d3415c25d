#include "engine/job_changes.hpp"

#include <gtest/gtest.h>

#include "engine_record_fixture.hpp"

namespace zimbrel::core::engine {
namespace {

using JobChangesTest = core::testing::EngineRecordTest;

TEST_F(JobChangesTest, AnOverflowedOrRescanningListRequestsARescan) {
  struct Case {
    bool overflow;
    bool rescan;
    bool requested;
  } cases[] = {{false, false, false}, {true, false, true}, {false, true, true}};
  shared_->events = std::make_shared<api::EventSinkHolder>();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.overflow << c.rescan);
    shared_->rescan_requested = false;
    api::ItemChangeList changes;
    changes.overflow = c.overflow;
    changes.rescan = c.rescan;
    deliver_job_changes(*shared_, changes);
    EXPECT_EQ(shared_->rescan_requested.load(), c.requested);
    EXPECT_FALSE(changes.overflow);
  }
}

}  // namespace
}  // namespace zimbrel::core::engine
