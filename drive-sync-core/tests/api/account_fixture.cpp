/*
 * Gives the account tests their setup: a config and seams for opening the api, a ready login
 * request, and counters that ask the test server or read the disk. Tests compare these counts
 * after an operation to see what it sent or left behind.
 */
#include "account_fixture.hpp"

#include <system_error>

namespace zimbrel::testing {

namespace api = core::api;

void AccountTest::SetUp() {
  CoreApiTest::SetUp();
  env_["HOME"] = (dir_ / "user-home").string();
}

api::CoreConfig AccountTest::account_config() const {
  api::CoreConfig c = config();
  c.max_attempts = 1;
  return c;
}

api::CoreSeams AccountTest::account_seams() const {
  api::CoreSeams s = seams();
  s.clock = api_clock_;
  // The lambda owns a copy of env_, so a change to env_ reaches only an api opened after it. A
  // name not in the map reads as unset.
  s.env = [env = env_](std::string_view name) -> std::optional<std::string> {
    auto found = env.find(std::string(name));
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
  return s;
}

api::AddAccountRequest AccountTest::login_request() const {
  return {
      .server_url = server_.base_url(),
      .email = "ann@example.com",
      .password = "secret",
      .device_name = "laptop",
      .totp = std::nullopt,
      .sync_root = dir_ / "Drive",
      .mode = std::nullopt,
  };
}

std::size_t AccountTest::count_requests(const std::string& method, const std::string& path) const {
  return server_.requests(method, path).size();
}

std::size_t AccountTest::devices_named(const std::string& name) const {
  std::size_t n = 0;
  for (const auto& device : server_.devices()) n += device.name == name;
  return n;
}

namespace {
std::size_t entries_of(const std::filesystem::path& folder) {
  std::error_code ec;
  std::size_t n = 0;
  // A missing folder sets ec, so the loop never runs and the count is 0.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}
}  // namespace

std::size_t AccountTest::connection_folders() const { return entries_of(home_ / "connections"); }

std::size_t AccountTest::stored_secrets() const { return entries_of(home_ / "secrets"); }

}  // namespace zimbrel::testing
