/*
 * Checks what handle_event does with one watch event, or with an error in place of one: which
 * paths it puts on the channel and whether it raises the rescan flag. Each case builds a Callback,
 * hands the event to its state, then drains the receiver and reads the flag. A path left out on
 * purpose keeps the flag clear, while a path that is lost must set it.
 */
#include "local/watch_event.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace zimbrel::core::local {
namespace {

// A callback state over a small channel, and what it let through.
struct Callback {
  explicit Callback(std::size_t capacity = kPathChannelCapacity) {
    auto [tx, rx] = common::make_channel<std::filesystem::path>(capacity);
    state.emplace(WatchCallbackState{.internal_dir = "/sync/root/.zimbrel",
                                     .rescan = std::make_shared<std::atomic<bool>>(false),
                                     .paths = std::move(tx)});
    receiver.emplace(std::move(rx));
  }
  // Stops at the first empty try_receive, so it does not wait for more. Paths are taken out, and a
  // second call gives only later ones.
  std::vector<std::filesystem::path> received() {
    std::vector<std::filesystem::path> out;
    while (auto p = receiver->try_receive()) out.push_back(std::move(*p));
    return out;
  }
  bool rescan() const { return state->rescan->load(); }

  // Optional because both channel ends come from one make_channel call in the constructor body.
  std::optional<WatchCallbackState> state;
  std::optional<common::Receiver<std::filesystem::path>> receiver;
};

// The internal folder is matched by whole path components: .zimbrel2 and a nested a/.zimbrel pass,
// while the doubled slash in /sync/root//.zimbrel/y does not hide a match.
TEST(HandleEvent, PassesChangedPathsAndDropsTheRest) {
  struct Case {
    const char* name;
    WatchEvent event;
    std::vector<std::filesystem::path> passed;
  } cases[] = {
      {"created", {WatchEventKind::Create, {"/sync/root/a"}}, {"/sync/root/a"}},
      {"renamed, both paths in order",
       {WatchEventKind::Rename, {"/sync/root/old", "/sync/root/new"}},
       {"/sync/root/old", "/sync/root/new"}},
      {"modified", {WatchEventKind::Modify, {"/sync/root/b"}}, {"/sync/root/b"}},
      {"removed", {WatchEventKind::Remove, {"/sync/root/c"}}, {"/sync/root/c"}},
      {"unclassified", {WatchEventKind::Other, {"/sync/root/d"}}, {"/sync/root/d"}},
      {"read only", {WatchEventKind::Access, {"/sync/root/e"}}, {}},
      {"internal folder", {WatchEventKind::Create, {"/sync/root/.zimbrel"}}, {}},
      {"inside the internal folder",
       {WatchEventKind::Modify, {"/sync/root/.zimbrel/tmp/x", "/sync/root//.zimbrel/y"}},
       {}},
      {"a similar name",
       {WatchEventKind::Create, {"/sync/root/.zimbrel2/x"}},
       {"/sync/root/.zimbrel2/x"}},
      {"an inner .zimbrel",
       {WatchEventKind::Create, {"/sync/root/a/.zimbrel/x"}},
       {"/sync/root/a/.zimbrel/x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Callback cb;
    handle_event(*cb.state, c.event);
    EXPECT_EQ(cb.received(), c.passed);
    EXPECT_FALSE(cb.rescan());
  }
}

TEST(HandleEvent, LostEventsSetTheRescanFlag) {
  {
    SCOPED_TRACE("an error");
    Callback cb;
    handle_event(*cb.state, fail(CoreError::io_errno(ENOSPC)));
    EXPECT_TRUE(cb.rescan());
    EXPECT_TRUE(cb.received().empty());
  }
  {
    SCOPED_TRACE("an event that needs a rescan still passes its paths");
    Callback cb;
    handle_event(*cb.state, WatchEvent{WatchEventKind::Other, {"/sync/root/a"}, true});
    EXPECT_TRUE(cb.rescan());
    EXPECT_EQ(cb.received(), (std::vector<std::filesystem::path>{"/sync/root/a"}));
  }
  {
    SCOPED_TRACE("a full channel");
    // Two paths fill the capacity of 2 exactly, so the flag stays clear. The third finds no room:
    // it is dropped, the flag is set, and the first two stay queued in order.
    Callback cb(2);
    handle_event(*cb.state, WatchEvent{WatchEventKind::Create, {"/sync/root/a", "/sync/root/b"}});
    EXPECT_FALSE(cb.rescan());
    handle_event(*cb.state, WatchEvent{WatchEventKind::Create, {"/sync/root/c"}});
    EXPECT_TRUE(cb.rescan());
    EXPECT_EQ(cb.received(), (std::vector<std::filesystem::path>{"/sync/root/a", "/sync/root/b"}));
  }
  {
    SCOPED_TRACE("a closed channel");
    Callback cb;
    // Destroying the receiver closes the channel. received() must not be called after this, since
    // it dereferences the optional.
    cb.receiver.reset();
    handle_event(*cb.state, WatchEvent{WatchEventKind::Create, {"/sync/root/a"}});
    EXPECT_TRUE(cb.rescan());
  }
}

}  // namespace
}  // namespace zimbrel::core::local
