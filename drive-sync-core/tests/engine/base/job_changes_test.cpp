#include "engine/base/job_changes.hpp"

#include <gtest/gtest.h>

#include "engine_context_test.hpp"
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
  shared_->events = std::make_shared<events::EventSinkHolder>();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.transfer << c.overflow << c.rescan);
    shared_->rescan_requested = false;
    events::ItemChangeList changes;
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

using zimbrel::testing::RecordingEventSink;

using JobChangesSinkTest = zimbrel::testing::EngineContextTest;

// Keeps each problem's message and the engine's rescan flag at that moment; at its first
// problem it installs `next` as the current sink.
class SwappingSink final : public events::NullEventSink {
 public:
  SwappingSink(EngineShared& shared, std::shared_ptr<events::EventSink> next)
      : shared_(shared), next_(std::move(next)) {}
  void problem(const ConnectionId&, events::ProblemKind, std::string_view message) override {
    seen.emplace_back(message);
    rescan_seen.push_back(shared_.rescan_requested.load());
    if (next_) shared_.events->replace(std::exchange(next_, nullptr));
  }
  std::vector<std::string> seen;
  std::vector<bool> rescan_seen;

 private:
  EngineShared& shared_;
  std::shared_ptr<events::EventSink> next_;
};

TEST_F(JobChangesSinkTest, TheRescanFlagIsPassedOnBeforeTheSinkSeesTheRecords) {
  auto later = std::make_shared<RecordingEventSink>();
  auto first = std::make_shared<SwappingSink>(shared(), later);
  shared().events->replace(first);

  events::ItemChangeList changes;
  changes.rescan = true;
  events::push_item_change(changes, events::ProblemReport{events::ProblemKind::Other, "one"});
  events::push_item_change(changes, events::ProblemReport{events::ProblemKind::Other, "two"});
  deliver_job_changes(shared(), changes);

  // The sink taken at the start gets the whole delivery, though it was replaced meanwhile.
  EXPECT_EQ(first->seen, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(first->rescan_seen, (std::vector<bool>{true, true}));
  EXPECT_TRUE(changes.records.empty());
  EXPECT_TRUE(later->events().empty());

  events::push_item_change(changes, events::ProblemReport{events::ProblemKind::Other, "three"});
  changes.rescan = false;
  shared().rescan_requested.store(false);
  deliver_job_changes(shared(), changes);
  ASSERT_EQ(later->problems().size(), 1u);
  EXPECT_EQ(later->problems()[0].message, "three");
  EXPECT_EQ(later->problems()[0].connection, shared().connection_id);
  EXPECT_FALSE(shared().rescan_requested.load()) << "a list without rescan leaves the flag";
}

}  // namespace
}  // namespace zimbrel::core::engine
