#include "engine/job_changes.hpp"

#include <gtest/gtest.h>

#include "engine_record_fixture.hpp"

namespace zimbrel::core::engine {
namespace {

using JobChangesTest = core::testing::EngineRecordTest;

// An engine job's list requests a rescan only when a producer asked for one; a transfer job's
// overflowed list asks too.
TEST_F(JobChangesTest, ARescanIsRequestedAsTheListAsks) {
  struct Case {
    bool transfer;
    bool overflow;
    bool rescan;
    bool requested;
  } cases[] = {{false, false, false, false}, {false, true, false, false},
               {false, false, true, true},   {true, false, false, false},
               {true, true, false, true},    {true, false, true, true}};
  shared_->events = std::make_shared<api::EventSinkHolder>();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.transfer << c.overflow << c.rescan);
    shared_->rescan_requested = false;
    api::ItemChangeList changes;
    changes.overflow = c.overflow;
    changes.rescan = c.rescan;
    if (c.transfer) {
      deliver_transfer_changes(*shared_, changes);
    } else {
      deliver_job_changes(*shared_, changes);
    }
    EXPECT_EQ(shared_->rescan_requested.load(), c.requested);
    EXPECT_FALSE(changes.overflow);
  }
}

}  // namespace
}  // namespace zimbrel::core::engine
