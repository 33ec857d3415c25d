/*
 * Normalises the test server's base URL and builds a client for it from the given device token and
 * a default configuration; a test passes its own seams where the client should not use the default
 * ones.
 */
#pragma once

// A remote client of one device of the test drive server.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "drive_server.hpp"
#include "remote/client.hpp"
#include "remote/server_url.hpp"

namespace zimbrel::core::test {

inline std::shared_ptr<remote::RemoteClient> client_of(
    const zimbrel::testing::drive_server::DriveServer& server, const std::string& token,
    remote::RemoteClientSeams seams = {}) {
  auto url = remote::normalize_server_url(server.base_url());
  EXPECT_TRUE(url.has_value()) << url.error().text();
  auto client = remote::build_remote_client(*url, token, {}, std::move(seams));
  EXPECT_TRUE(client.has_value()) << client.error().text();
  return *client;
}

}  // namespace zimbrel::core::test
