/*
 * Builds an Item from a row, a space, a path and an optional inherited pin without a database, and
 * checks that the policy settings are read at each call.
 */
#include "engine/base/item_view.hpp"

#include <gtest/gtest.h>

namespace zimbrel::core::engine {
namespace {

using store::ItemKind;
using store::ItemRow;
using store::LocalState;
using store::Pin;
using store::SpaceRow;

TEST(BuildItemView, DecidesThePinFromTheSettingsAtTheTimeOfTheCall) {
  EngineShared shared;
  // The two sizes lie on either side of the later limit of 100: 5000 above, 10 below. The view
  // therefore shows 10 while the pin is decided by 5000.
  const ItemRow row{.id = 4,
                    .name = "movie.mkv",
                    .kind = ItemKind::File,
                    .size = 5000,
                    .local_state = LocalState::Dirty,
                    .local_size = 10};
  const SpaceRow writable{.permission = wire::Permission::Write};
  const store::Item before =
      build_item_view(shared, row, writable, "Drive/movie.mkv", std::nullopt);
  EXPECT_EQ(before.effective_pin, Pin::AlwaysLocal);
  EXPECT_EQ(before.size, 10u);
  EXPECT_EQ(before.path, std::filesystem::path("Drive/movie.mkv"));
  EXPECT_FALSE(before.read_only);

  // Taken before the replacement, to show that replacing swaps the object and does not modify it.
  auto held = shared.policy.current();
  // The server size decides, also for a file whose local size shows.
  shared.policy.replace(
      std::make_shared<const policy::EvictionSettings>(policy::EvictionSettings{.max_size = 100}));
  const SpaceRow readable{.permission = wire::Permission::Read};
  const store::Item after = build_item_view(shared, row, readable, "Drive/movie.mkv", std::nullopt);
  EXPECT_EQ(after.effective_pin, Pin::OnlineOnly);
  EXPECT_TRUE(after.read_only);
  EXPECT_FALSE(held->max_size);  // a reader's reference outlives the replacement unchanged

  // The limit of 100 still applies here, so AlwaysLocal can only come from the pin passed in.
  EXPECT_EQ(build_item_view(shared, row, writable, "x", Pin::AlwaysLocal).effective_pin,
            Pin::AlwaysLocal);
}

}  // namespace
}  // namespace zimbrel::core::engine
