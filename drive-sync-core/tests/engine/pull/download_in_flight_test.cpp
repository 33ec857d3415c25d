// A user's download of a placeholder meeting the pull of a newer version from another device:
// whichever lands first, the file ends at the newer version.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <limits>

#include "download_outcome_text.hpp"
#include "engine/downloads/download_job.hpp"
#include "policy/exclusions.hpp"
#include "pull_fixture.hpp"
#include "store/download_queue.hpp"

namespace zimbrel::core::engine {
namespace {

using testing::PullTest;
namespace ds = testing::ds;
using zimbrel::testing::download_outcome_text;

// Bytes that differ with `seed`, chunk by chunk, so that no chunk is found locally.
std::string noise(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x = x * 1664525u + 1013904223u;
    // Takes the top byte of the state, since the low bits of such a generator repeat after few
    // steps.
    c = static_cast<char>(x >> 24);
  }
  return out;
}

class DownloadInFlight : public PullTest {
 protected:
  void SetUp() override {
    PullTest::SetUp();
    if (HasFatalFailure()) return;
    sync_personal();
    // With space saving on, a pulled file stays a placeholder, so the download a case requests
    // itself is the one that runs.
    shared_->policy.replace(std::make_shared<const policy::EvictionSettings>(
        policy::EvictionSettings{.save_space = true}));
  }
};

TEST_F(DownloadInFlight, AHydrateEndsAtTheVersionThePullBroughtWhateverLandsFirst) {
  // At 1000 bytes a chunk, the old 3000-byte version has three chunks, the newer 1500-byte one has
  // two and an empty one has none. A download held at the node detail has not learned its chunks
  // yet, so it fetches just the newer two.
  struct Case {
    const char* what;
    const char* held;  // the download's request the pull lands behind; none: after the commit
    std::size_t newer_size;
    std::size_t chunk_gets;  // of both versions: nothing is fetched twice
  } cases[] = {
      {"the pull lands while the old version's chunks come", "/chunks/*", 1500, 3 + 2},
      {"the pull empties the file while the old version's chunks come", "/chunks/*", 0, 3},
      {"the pull lands before the node detail", "/nodes/*", 1500, 2},
      {"the pull lands after the commit", nullptr, 1500, 3 + 2},
  };
  // Each case gets its own file and its own bytes: the third uses seed 3 for the old version and
  // 103 for the newer one, so the versions have no chunk in common.
  std::uint32_t seed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = fmt::format("f{}.bin", ++seed);
    const std::string rel = "Mijn bestanden/" + name;
    const auto f = server_.create_file(root_node_, name, noise(3000, seed),
                                       {.device_id = other_.id, .chunk_size = 1000});
    ASSERT_TRUE(pull(personal_));
    const auto placeholder = item_of_node(f.id);
    ASSERT_TRUE(placeholder);
    ASSERT_EQ(placeholder->local_state, store::LocalState::Placeholder);
    {
      store::Tx tx = shared_->db->lock();
      ASSERT_TRUE(store::request_download(tx.connection(), placeholder->id, store::kUserPriority));
    }
    // Drops the requests made so far, so that the chunk count at the end covers this case alone.
    server_.clear_requests();
    const std::string newer = noise(c.newer_size, seed + 100);
    auto land_newer = [&] {
      server_.update_file(f.id, newer, {.device_id = other_.id, .chunk_size = 1000});
      ASSERT_TRUE(pull(personal_));
    };

    const auto row = next_request();
    ASSERT_TRUE(row);
    if (c.held == nullptr) {
      ASSERT_EQ(download_outcome_text(download(*row)), "Done");
      land_newer();
    } else {
      const int hold =
          server_.add_fault({.method = "GET", .path = c.held, .fault = ds::Fault::held()});
      auto running = std::async(std::launch::async, [&] { return download(*row); });
      // The download must have reached its held request before the newer version lands, or the
      // order under test would be left to chance.
      ASSERT_TRUE(server_.wait_until([&] { return server_.fault_hits(hold) == 1; }));
      land_newer();
      // Has to come before get(), which would otherwise wait for a download that cannot go on.
      server_.release_fault(hold);
      ASSERT_EQ(download_outcome_text(running.get()), "Done");
    }
    // The pull may have left the newer version queued, as when the old one was already committed,
    // so the queue is drained before the file is compared.
    land_downloads();

    const std::string held = read(rel);
    EXPECT_TRUE(held == newer) << "the file holds " << held.size() << " bytes of other content";
    const auto synced = item_of_node(f.id);
    EXPECT_EQ(synced->local_state, store::LocalState::Hydrated);
    EXPECT_EQ(synced->version_id, uuid(*server_.node(f.id)->current_version_id));
    EXPECT_EQ(synced->size, static_cast<std::int64_t>(c.newer_size));
    EXPECT_EQ(int_value("SELECT count(*) FROM queue_download"), 0);
    EXPECT_EQ(server_.requests("GET", "/chunks/*").size(), c.chunk_gets);
  }
}

}  // namespace
}  // namespace zimbrel::core::engine
