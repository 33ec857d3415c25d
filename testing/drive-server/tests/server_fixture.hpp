// A running test server with one account, and HTTP helpers that speak its wire forms.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "drive_server.hpp"
#include "test_client.hpp"

namespace zimbrel::testing::drive_server {

using OJson = nlohmann::ordered_json;

struct Account {
  UserInfo user;
  DeviceInfo device;
  SpaceInfo personal;
  TestClient client;
};

// Content cut into fixed-size chunks, as a client would send it.
struct Content {
  std::string bytes;
  std::vector<std::string> chunks;
  OJson manifest = OJson::array();
  std::string hash;
};
Content content_of(const std::string& bytes, std::size_t chunk_size = 4);

// An object's keys in the order the server wrote them.
std::vector<std::string> keys_of(const OJson& object);

inline constexpr const char* kModifiedAt = "2024-05-01T10:00:00.000000Z";

class ServerTest : public ::testing::Test {
 protected:
  explicit ServerTest(Options options = {}) : server(std::move(options)) {}

  Account make_account(const std::string& email);

  static std::string folder_body(const std::string& space, const std::string& parent,
                                 const std::string& name);
  static std::string file_body(const std::string& space, const std::string& parent,
                               const std::string& name, const Content& content);
  static std::string commit_body(const Content& content, const std::optional<std::string>& base);
  static Headers key(const std::string& k) { return {{"idempotency-key", k}}; }

  // Uploads the chunks, then creates the file; returns the create's reply.
  Reply upload_file(const Account& who, const std::string& parent, const std::string& name,
                    const Content& content, const std::string& space = {});
  Reply make_folder(const Account& who, const std::string& parent, const std::string& name,
                    const std::string& space = {});

  DriveServer server;
  Account ann = make_account("ann@example.com");
};

}  // namespace zimbrel::testing::drive_server
