// What the engines report in their first seconds reaches the console: its sink is in place
// before the first engine starts, not installed once every connection is open.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "api/core_seams.hpp"
#include "client_main.hpp"
#include "client_run.hpp"
#include "helper_modes.hpp"
#include "reporting_actions.hpp"

namespace zimbrel::client::testing {
namespace {

// The client whose engines each report a space in their first pass, the first one while the
// second connection is still being opened.
int reporting_client(const std::vector<std::string>& args) {
  core::api::CoreSeams seams;
  seams.engine_actions = zimbrel::testing::reports_in_turn({"Alpha", "Beta"});
  return run_client(args, seams);
}

[[maybe_unused]] const bool kReportingRegistered =
    register_helper("client-reporting", reporting_client);

using FirstEventsTest = ClientRunTest;

TEST_F(FirstEventsTest, TheFirstPassOfEveryConnectionIsPrinted) {
  add_account("A", "device-a");
  add_account("B", "device-b");
  // The wait lets each engine handle its first command, a full pass, before the stop.
  TestChild child(TestChild::helper("client-reporting", {"sync-now", "--wait"}, env()));
  const int status = child.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child.error_output();
  const std::string& out = child.rest_of_output();
  EXPECT_NE(out.find("space       Team folders/Alpha (Alpha)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("space       Team folders/Beta (Beta)\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace zimbrel::client::testing
