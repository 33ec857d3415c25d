// A process that ends between two durable steps of a free: after the lease reconciliation (with
// the plain adapter, which cannot tell what became of a lease, and with a platform that answers
// Evicted) the file is intact or a placeholder, and the row is a Placeholder only once Evicted
// was recorded.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "child_engine.hpp"
#include "child_process.hpp"
#include "engine/eviction/eviction_hooks.hpp"
#include "engine/eviction/free_file.hpp"
#include "engine/eviction/lease_reconcile.hpp"
#include "eviction_fixture.hpp"

namespace zimbrel::core::engine {
namespace {

constexpr int kExitAtStep = 77;

// The child, with the parent's folder and the step as its arguments: a free of item 5 with the
// plain adapter, ended at the step. For the abandoning, the file is edited once the lease is
// committed so that the checks fail.
TEST(EvictionCrashChild, DISABLED_FreesAndEndsAtTheStep) {
  const auto args = zimbrel::testing::child_args();
  ASSERT_EQ(args.size(), 2u);
  const auto step = static_cast<EvictionStep>(std::stoi(args[1]));
  auto engine = zimbrel::testing::child_engine_record(args[0]);
  ASSERT_TRUE(engine) << engine.error().text();
  const std::filesystem::path file = (*engine)->sync_root / "Mine" / "a.txt";
  TEST_set_eviction_hook([step, file](EvictionStep at) {
    if (step == EvictionStep::Abandoning && at == EvictionStep::LeaseCommitted) {
      std::FILE* f = std::fopen(file.c_str(), "ab");
      if (f != nullptr) {
        std::fputs(" edited", f);
        std::fclose(f);
      }
    }
    if (at == step) std::_Exit(kExitAtStep);
  });
  api::ItemChangeList changes;
  auto freed = free_file(**engine, 5, std::nullopt, false, changes, common::Shutdown());
  ADD_FAILURE() << "the free was not ended at its step: "
                << (freed ? "done" : freed.error().text());
}

enum class Lease { None, Open, Committed };

struct CrashCase {
  const char* name;
  EvictionStep step;
  Lease lease_after_crash;
  bool placeholder_on_disk;
  // After ticks with the plain adapter (Unknown): whether a lease stays, the row's state.
  bool lease_after_plain;
  int state_after_plain;
  // After a tick with a platform that answers Evicted: the row's state (no lease is left).
  int state_after_evicted;
};

const CrashCase kCrashCases[] = {
    {"before the lease commit", EvictionStep::BeforeLeaseCommit, Lease::None, false, false, 1, 1},
    {"after the lease commit", EvictionStep::LeaseCommitted, Lease::Open, false, true, 1, 0},
    {"after the checks", EvictionStep::Checked, Lease::Open, false, true, 1, 0},
    {"after evict_item", EvictionStep::Evicted, Lease::Open, true, true, 1, 0},
    {"before the outcome commit", EvictionStep::BeforeOutcomeCommit, Lease::Open, true, true, 1, 0},
    {"after the outcome commit", EvictionStep::OutcomeCommitted, Lease::Committed, true, false, 0,
     0},
    {"after finish_eviction", EvictionStep::Finished, Lease::Committed, true, false, 0, 0},
    {"in the abandoning", EvictionStep::Abandoning, Lease::Open, false, true, 1, 0},
};

class EvictionCrash : public core::testing::EvictionTest,
                      public ::testing::WithParamInterface<CrashCase> {};

TEST_P(EvictionCrash, TheReconciliationLeavesAConsistentItem) {
  const CrashCase& c = GetParam();
  add_synced_file(5, "a.txt", "the synced content");
  auto child = zimbrel::testing::ChildProcess::disabled_test(
      "EvictionCrashChild.DISABLED_FreesAndEndsAtTheStep",
      {dir_.path().native(), std::to_string(static_cast<int>(c.step))},
      zimbrel::testing::ChildOutput::ParentStderr);
  ASSERT_TRUE(zimbrel::testing::exited_with(child.wait(), kExitAtStep))
      << "the child ended otherwise";

  const std::int64_t leases = num("SELECT count(*) FROM eviction_leases");
  const std::int64_t committed = num("SELECT count(*) FROM eviction_leases WHERE committed = 1");
  EXPECT_EQ(leases, c.lease_after_crash == Lease::None ? 0 : 1);
  EXPECT_EQ(committed, c.lease_after_crash == Lease::Committed ? 1 : 0);
  EXPECT_EQ(is_placeholder("a.txt"), c.placeholder_on_disk);
  if (!c.placeholder_on_disk) {
    EXPECT_EQ(read_file("a.txt").substr(0, 18), "the synced content");
  }
  // Until Evicted is recorded the row stays Hydrated.
  EXPECT_EQ(num("SELECT local_state FROM items WHERE id = 5"),
            c.lease_after_crash == Lease::Committed ? 0 : 1);

  use_plain_adapter();
  for (int tick = 0; tick < 3; ++tick) EXPECT_TRUE(reconcile_leases(shared())) << tick;
  EXPECT_EQ(num("SELECT count(*) FROM eviction_leases"), c.lease_after_plain ? 1 : 0);
  if (c.lease_after_plain) {
    EXPECT_EQ(num("SELECT unknown FROM eviction_leases"), 1);
  }
  EXPECT_EQ(num("SELECT local_state FROM items WHERE id = 5"), c.state_after_plain);

  shared().adapter = adapter_;
  adapter_->set_eviction_outcome(local::EvictionOutcome::Evicted);
  EXPECT_TRUE(reconcile_leases(shared()));
  EXPECT_EQ(num("SELECT count(*) FROM eviction_leases"), 0);
  EXPECT_EQ(num("SELECT local_state FROM items WHERE id = 5"), c.state_after_evicted);
}

INSTANTIATE_TEST_SUITE_P(EveryStep, EvictionCrash, ::testing::ValuesIn(kCrashCases),
                         [](const ::testing::TestParamInfo<CrashCase>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace zimbrel::core::engine
