// A process that ends between two durable steps of a free: after the lease reconciliation (with
// the plain adapter, which reads what became of the free from the disk, and with a platform that
// answers Evicted) the file is intact or a placeholder, the row is a Placeholder only once
// Evicted was recorded, and no lease is left to hold the item's edits back.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "child_engine.hpp"
#include "child_process.hpp"
#include "engine/eviction/eviction_hooks.hpp"
#include "engine/eviction/free_file.hpp"
#include "engine/eviction/lease_reconcile.hpp"
#include "engine/scan/full_scan.hpp"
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
  events::ItemChangeList changes;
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
  // After a tick with a platform that answers Evicted: the row's state (no lease is left).
  int state_after_evicted;
};

const CrashCase kCrashCases[] = {
    {"before the lease commit", EvictionStep::BeforeLeaseCommit, Lease::None, false, 1},
    {"after the lease commit", EvictionStep::LeaseCommitted, Lease::Open, false, 0},
    {"after the checks", EvictionStep::Checked, Lease::Open, false, 0},
    {"after evict_item", EvictionStep::Evicted, Lease::Open, true, 0},
    {"before the outcome commit", EvictionStep::BeforeOutcomeCommit, Lease::Open, true, 0},
    {"after the outcome commit", EvictionStep::OutcomeCommitted, Lease::Committed, true, 0},
    {"after finish_eviction", EvictionStep::Finished, Lease::Committed, true, 0},
    {"in the abandoning", EvictionStep::Abandoning, Lease::Open, false, 0},
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

// What follows the crash: the plain adapter's reconciliation (with the entry as the crash left
// it, or after the user wrote to it: appended to the file, or to the placeholder made writable),
// or a platform's that answers Evicted.
enum class Then { Plain, PlainAfterAnEdit, PlatformEvicted };

void PrintTo(Then then, std::ostream* os) { *os << static_cast<int>(then); }

class EvictionCrash : public core::testing::EvictionTest,
                      public ::testing::WithParamInterface<std::tuple<CrashCase, Then>> {
 protected:
  std::int64_t content_uploads(std::int64_t id) {
    return num(fmt::format("SELECT count(*) FROM queue_upload WHERE item_id = {} AND op = 1", id));
  }
};

TEST_P(EvictionCrash, TheReconciliationLeavesAConsistentItem) {
  const auto& [c, then] = GetParam();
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
  const std::string content = read_file("a.txt");
  if (!c.placeholder_on_disk) {
    EXPECT_EQ(content.substr(0, 18), "the synced content");
  }
  // Until Evicted is recorded the row stays Hydrated.
  EXPECT_EQ(num("SELECT local_state FROM items WHERE id = 5"),
            c.lease_after_crash == Lease::Committed ? 0 : 1);

  if (then == Then::PlatformEvicted) {
    adapter_->set_eviction_outcome(local::EvictionOutcome::Evicted);
    EXPECT_TRUE(reconcile_leases(shared()));
    EXPECT_EQ(num("SELECT count(*) FROM eviction_leases"), 0);
    EXPECT_EQ(num("SELECT local_state FROM items WHERE id = 5"), c.state_after_evicted);
    return;
  }
  const bool edited = then == Then::PlainAfterAnEdit;
  if (edited) {
    std::filesystem::permissions(
        path_of("a.txt"), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::ofstream(path_of("a.txt"), std::ios::binary | std::ios::app) << " mine";
  }
  // The first tick settles the lease from the disk: a free that happened is recorded, anything
  // else is content that was not freed. Nothing waits for a platform.
  use_plain_adapter();
  EXPECT_TRUE(reconcile_leases(shared()));
  EXPECT_EQ(num("SELECT count(*) FROM eviction_leases"), 0);
  const bool freed = c.lease_after_crash == Lease::Committed ||
                     (c.placeholder_on_disk && !edited && c.lease_after_crash == Lease::Open);
  EXPECT_EQ(num("SELECT local_state FROM items WHERE id = 5"), freed ? 0 : 1);
  if (!edited) return;

  // The scan then takes the edit for what it is: the file's content goes up; bytes written into
  // the placeholder are kept beside it and never sent as the item's version.
  auto scanned = engine::full_scan_job(shared());
  ASSERT_TRUE(scanned) << scanned.error().text();
  if (c.placeholder_on_disk) {
    EXPECT_EQ(content_uploads(5), 0);
    EXPECT_EQ(num("SELECT local_state FROM items WHERE id = 5"), 0);
    EXPECT_TRUE(is_placeholder("a.txt"));
    const std::string copy =
        str("SELECT coalesce(max(name), '') FROM items WHERE name LIKE 'a (conflict from %'");
    ASSERT_FALSE(copy.empty());
    EXPECT_EQ(read_file(copy), std::string(18, '\0') + " mine");
    EXPECT_EQ(content_uploads(num(fmt::format("SELECT id FROM items WHERE name = '{}'", copy))), 1);
  } else {
    EXPECT_EQ(content_uploads(5), 1);
    EXPECT_EQ(num("SELECT local_state FROM items WHERE id = 5"), 2);
    EXPECT_EQ(read_file("a.txt"), content + " mine");
  }
}

std::string crash_case_name(const ::testing::TestParamInfo<std::tuple<CrashCase, Then>>& info) {
  static constexpr const char* kThens[] = {"plain", "plain after an edit", "platform evicted"};
  std::string name = fmt::format("{} then {}", std::get<0>(info.param).name,
                                 kThens[static_cast<int>(std::get<1>(info.param))]);
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(EveryStep, EvictionCrash,
                         ::testing::Combine(::testing::ValuesIn(kCrashCases),
                                            ::testing::Values(Then::Plain, Then::PlainAfterAnEdit,
                                                              Then::PlatformEvicted)),
                         crash_case_name);

}  // namespace
}  // namespace zimbrel::core::engine
