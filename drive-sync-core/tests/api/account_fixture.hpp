// The CoreApi over the test drive server, set up for the account operations: requests are tried
// once (a refused request fails at once), the api's clock is a fake one, and $HOME comes through
// the environment seam.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "api/core_api.hpp"
#include "core_api_test.hpp"
#include "fake_clock.hpp"

namespace zimbrel::testing {

class AccountTest : public CoreApiTest {
 protected:
  void SetUp() override;

  core::api::CoreConfig account_config() const;
  core::api::CoreSeams account_seams() const;
  void open_account_api() { open_api(account_config(), account_seams()); }

  // ann's password login, the server's address as typed, a sync root of its own.
  core::api::AddAccountRequest login_request() const;

  // Requests of one method and path (FaultRule patterns) the server received.
  std::size_t count_requests(const std::string& method, const std::string& path) const;
  // The devices the server knows by the name they were linked with.
  std::size_t devices_named(const std::string& name) const;
  // Entries of home/"connections" (0 when the folder is missing).
  std::size_t connection_folders() const;
  // Files in home/"secrets".
  std::size_t stored_secrets() const;

  std::shared_ptr<FakeClock> api_clock_ = std::make_shared<FakeClock>();
  std::map<std::string, std::string> env_;  // what the environment seam answers
};

}  // namespace zimbrel::testing
