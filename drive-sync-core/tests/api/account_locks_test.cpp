// Which locks the account operations hold across their network waits: the add_account_lock for
// the whole of a creation or removal, the registry of browser links never.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "account_fixture.hpp"

namespace zimbrel::testing {
namespace {

namespace api = core::api;
using drive_server::Fault;
using std::chrono::seconds;

class AccountLocksTest : public AccountTest {
 protected:
  // Holds the next request of `method` and `path` until released; waits until it arrived.
  int hold(const std::string& method, const std::string& path) {
    return server_.add_fault({.method = method, .path = path, .fault = Fault::held()});
  }
  bool arrived(const std::string& method, const std::string& path) {
    return server_.wait_until([&] { return count_requests(method, path) > 0; });
  }
  bool creation_lock_free() {
    std::unique_lock lock(api_->add_account_lock(), std::try_to_lock);
    return lock.owns_lock();
  }
};

TEST_F(AccountLocksTest, ACreationHoldsTheLockAcrossItsLogin) {
  open_account_api();
  const int rule = hold("POST", "/auth/device/login");
  core::Result<core::ConnectionId> added = core::fail(core::CoreError::cancelled());
  std::thread adding([&] { added = api_->add_account(login_request()); });
  EXPECT_TRUE(arrived("POST", "/auth/device/login"));
  EXPECT_FALSE(creation_lock_free());
  server_.release_fault(rule);
  adding.join();
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_TRUE(creation_lock_free());
}

TEST_F(AccountLocksTest, ARemovalHoldsTheLockAcrossItsUnlink) {
  const core::ConnectionId id = add_connection();
  open_account_api();
  const int rule = hold("DELETE", "/auth/device");
  core::Result<void> removed = core::fail(core::CoreError::cancelled());
  std::thread removing([&] { removed = api_->remove_account(id, true); });
  EXPECT_TRUE(arrived("DELETE", "/auth/device"));
  EXPECT_FALSE(creation_lock_free());
  // Already closed: the guarded operations answer FileInUse meanwhile.
  auto status = api_->get_status(id);
  EXPECT_TRUE(!status && status.error().kind() == core::CoreError::Kind::FileInUse);
  server_.release_fault(rule);
  removing.join();
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_TRUE(creation_lock_free());
}

TEST_F(AccountLocksTest, ThePollOfOneFlowLeavesTheRegistryFree) {
  open_account_api();
  auto first = api_->start_device_flow({.server_url = server_.base_url(), .device_name = "one"});
  ASSERT_TRUE(first) << first.error().text();
  api_clock_->advance(seconds(5));
  const int rule = hold("POST", "/auth/device/poll");
  core::Result<api::DeviceFlowOutcome> polled = core::fail(core::CoreError::cancelled());
  std::thread polling([&] { polled = api_->poll_pending_flow(first->flow_id); });
  EXPECT_TRUE(arrived("POST", "/auth/device/poll"));

  // The registry answers while the request waits; the flow's next poll has moved on already.
  auto second = api_->start_device_flow({.server_url = server_.base_url(), .device_name = "two"});
  EXPECT_TRUE(second) << second.error().text();
  EXPECT_EQ(api_->pending_flow_count(), 2u);
  auto again = api_->poll_pending_flow(first->flow_id);
  EXPECT_TRUE(again && again->kind == api::DeviceFlowOutcome::Kind::Pending);
  EXPECT_TRUE(creation_lock_free());
  server_.release_fault(rule);
  polling.join();
  ASSERT_TRUE(polled) << polled.error().text();
  EXPECT_EQ(polled->kind, api::DeviceFlowOutcome::Kind::Pending);
  EXPECT_EQ(count_requests("POST", "/auth/device/poll"), 1u);
}

}  // namespace
}  // namespace zimbrel::testing
