// A tiny HTTP client over libcurl for the server's own tests: one request, one reply.
#pragma once

#include <curl/curl.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zimbrel::testing::drive_server {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  CURLcode error = CURLE_OK;
  long status = 0;
  Headers headers;
  std::string body;

  std::optional<std::string> header(const std::string& name) const;
  nlohmann::json json() const;     // the body; null when it is not JSON
  std::string error_code() const;  // error.code of a JSON error body, or ""
};

class TestClient {
 public:
  // `token` empty: no Authorization header. `ca_file`: trust for https.
  explicit TestClient(std::string base_url, std::string token = {}, std::string ca_file = {});

  // `path` is below "/api/v1". A JSON body gets Content-Type application/json.
  Reply get(const std::string& path, const Headers& headers = {}) const;
  Reply post(const std::string& path, const std::string& json_body,
             const Headers& headers = {}) const;
  Reply patch(const std::string& path, const std::string& json_body,
              const Headers& headers = {}) const;
  Reply del(const std::string& path, const Headers& headers = {}) const;
  Reply put_chunk(const std::string& bytes) const;  // under its BLAKE3 hash
  Reply request(const std::string& method, const std::string& path,
                const std::optional<std::string>& body, const Headers& headers) const;

  std::string token;

 private:
  std::string base_url_;
  std::string ca_file_;
};

std::string hash_of(const std::string& bytes);  // BLAKE3, 64 lower-case hex
std::string new_key();                          // a fresh idempotency key

}  // namespace zimbrel::testing::drive_server
