// An error answer of the API: the HTTP status and the body
// {"error":{"code":..,"message":..,"details":{..}}}.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace zimbrel::testing::drive_server {

struct ApiError {
  int status = 500;
  std::string code;
  std::string message;
  nlohmann::ordered_json details = nlohmann::ordered_json::object();
};

inline ApiError validation_error(std::string message) {
  return {400, "VALIDATION_ERROR", std::move(message)};
}
inline ApiError not_found(std::string message) { return {404, "NOT_FOUND", std::move(message)}; }

}  // namespace zimbrel::testing::drive_server
