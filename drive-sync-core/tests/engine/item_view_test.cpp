/*
 * Checks how an item row and the eviction settings become the view of an item. The same row is
 * built three times, with the settings swapped after the first, so the pin must follow what the
 * holder has at each call.
 */
#include "engine/item_view.hpp"

#include <gtest/gtest.h>

namespace zimbrel::core::engine {
namespace {

using store::ItemKind;
using store::ItemRow;
using store::LocalState;
using store::Pin;

TEST(BuildItemView, DecidesThePinFromTheSettingsAtTheTimeOfTheCall) {
  policy::PolicyHolder policy;
  const ItemRow row{.id = 4,
                    .name = "movie.mkv",
                    .kind = ItemKind::File,
                    .size = 5000,
                    .local_state = LocalState::Dirty,
                    .local_size = 10};
  const store::Item before = build_item_view(policy, row, true, "Drive/movie.mkv", std::nullopt);
  EXPECT_EQ(before.effective_pin, Pin::AlwaysLocal);
  // The row is Dirty, so the view shows its local size of 10, not 5000.
  EXPECT_EQ(before.size, 10u);
  EXPECT_EQ(before.path, std::filesystem::path("Drive/movie.mkv"));
  EXPECT_FALSE(before.read_only);

  auto held = policy.current();
  // The server size decides, also for a file whose local size shows.
  policy.replace(
      std::make_shared<const policy::EvictionSettings>(policy::EvictionSettings{.max_size = 100}));
  // The row's 5000 exceeds the limit of 100; its local 10 would not.
  const store::Item after = build_item_view(policy, row, false, "Drive/movie.mkv", std::nullopt);
  EXPECT_EQ(after.effective_pin, Pin::OnlineOnly);
  EXPECT_TRUE(after.read_only);
  EXPECT_FALSE(held->max_size);  // a reader's reference outlives the replacement unchanged

  // A pin passed in wins over the size limit still in force.
  EXPECT_EQ(build_item_view(policy, row, true, "x", Pin::AlwaysLocal).effective_pin,
            Pin::AlwaysLocal);
}

}  // namespace
}  // namespace zimbrel::core::engine
