// The browser links started in this process and not yet ended: a small registry, oldest first.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "remote/server_url.hpp"
#include "values/sync_mode.hpp"
#include "values/uuid.hpp"

namespace zimbrel::core::api {

// One started flow. The device code is the flow's secret: it goes to the server and nowhere
// else.
struct PendingDeviceFlow {
  using TimePoint = std::chrono::steady_clock::time_point;

  remote::ServerUrl server;
  std::string device_code;  // never empty
  std::string device_name;  // trimmed
  std::optional<std::filesystem::path> sync_root;
  TimePoint deadline;                // start plus the code's lifetime
  std::chrono::seconds interval{1};  // 1 to 60 s between two polls of the server
  TimePoint next_poll;
  Uuid flow_id;
  std::optional<SyncMode> mode;
};

// What a poll step may do now, decided under the registry's lock.
struct PollTurn {
  enum class Kind : std::uint8_t {
    Unknown,  // no flow has the id
    Expired,  // the deadline has passed; the flow is removed
    Wait,     // too early to ask the server again
    Ask,      // ask the server now; next_poll has moved on
  };
  Kind kind = Kind::Unknown;
  // Copies for the request, when Ask.
  std::optional<remote::ServerUrl> server;
  std::string device_code;
};

// A mutex over the list; it is held for the list operations alone, never across a request.
// Thread-safe.
class PendingFlows {
 public:
  static constexpr std::size_t kMaxFlows = 4;

  // Appends `flow`; when kMaxFlows are held already, the oldest is dropped first.
  void add(PendingDeviceFlow flow);
  // Removes the first flow with this id, the others keeping their order.
  std::optional<PendingDeviceFlow> take(const Uuid& flow_id);
  // The poll step's look at the flow at monotonic `now`: at or past its deadline it is removed
  // (Expired); before next_poll it is Wait; otherwise next_poll becomes now + interval (before
  // the request, so a failed request still counts) and the caller Asks.
  PollTurn begin_poll(const Uuid& flow_id, PendingDeviceFlow::TimePoint now);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::deque<PendingDeviceFlow> flows_;  // guarded by mu_; oldest first
};

}  // namespace zimbrel::core::api
