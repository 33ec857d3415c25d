// The HTTP API over the model: routing, authentication, request checks and idempotency keys.
// Callers hold the model's lock around handle().
#pragma once

#include <map>
#include <string>
#include <utility>

#include "api/http_call.hpp"
#include "model/model.hpp"

namespace zimbrel::testing::drive_server {

class Api {
 public:
  explicit Api(Model& model) : model_(model) {}

  // `chunk`: the body of a chunk upload, made ready before the caller took the lock.
  HttpResponse handle(const RecordedRequest& request, bool ignore_range,
                      const ChunkBody* chunk = nullptr);

 private:
  // A successful answer that changed the model, kept under its caller and idempotency key. A
  // repeat of the same request gets it again; another request under the same key is refused.
  struct Replay {
    std::string method;
    std::string target;
    std::string body;
    HttpResponse response;
  };

  Model& model_;
  std::map<std::pair<std::string, std::string>, Replay> replays_;
};

}  // namespace zimbrel::testing::drive_server
