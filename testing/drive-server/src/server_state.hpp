// Everything the server knows, behind one mutex: the model and its API, fault rules, the
// request log, websocket bookkeeping. The network threads and the test's threads share it. The
// traffic counts are atomics beside it, and a chunk upload's body is hashed and copied before
// the lock is taken, so that uploads on several connections do that work at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "api/api.hpp"
#include "fault.hpp"
#include "model/model.hpp"

namespace zimbrel::testing::drive_server {

// What the network layer does with one request.
struct PlannedAnswer {
  HttpResponse response;
  std::optional<Fault> fault;
  std::uint64_t log_seq = 0;
  // Set when a hold rule keeps the request: the rule's id and the request, which reaches the
  // model only once the rule is released (ServerState::answer_held); no request when the rule
  // keeps only the answer, made already.
  std::optional<int> held_by;
  std::optional<RecordedRequest> held_request;
};

// Called once when a hold rule is released; must not block (it runs under the server's lock).
using HoldWaker = std::function<void()>;

// Where model pushes go; called with the lock held, so it must not block.
using PushSink = std::function<void(std::vector<Push>)>;

class ServerState {
 public:
  explicit ServerState(const Options& options);

  // Runs `fn(model)` under the lock, then hands the pushes it caused to the sink.
  template <class Fn>
  auto with_model(Fn&& fn) {
    std::unique_lock lock(mu_);
    struct Flush {
      ServerState& s;
      ~Flush() { s.flush_locked(); }
    } flush{*this};
    return fn(model_);
  }
  template <class Fn>
  auto read_model(Fn&& fn) const {
    std::lock_guard lock(mu_);
    return fn(model_);
  }

  void set_push_sink(PushSink sink);

  // ---- HTTP
  // Logs the request, takes the first fault rule it matches and runs the API unless the fault
  // keeps it from the model.
  PlannedAnswer handle(RecordedRequest request);
  void record_status(std::uint64_t log_seq, int status);

  int add_fault(FaultRule rule);
  void remove_fault(int id);
  void clear_faults();
  int fault_hits(int id) const;
  // Ends a hold rule and wakes the requests it keeps; how many it held.
  int release_fault(int id);
  // Registers `wake` for the release of hold rule `id`; false (and `wake` dropped) when it is
  // released already.
  bool on_release(int id, HoldWaker wake);
  // The answer of a request a released hold rule kept, as if it arrived now (or as it was made
  // when it arrived).
  PlannedAnswer answer_held(PlannedAnswer held);
  std::vector<RecordedRequest> requests(const std::string& method, const std::string& path) const;
  void clear_requests();
  Traffic traffic() const;

  // Logs a request that does not go through handle() (upgrades, refused bodies).
  std::uint64_t log_request(RecordedRequest request);

  // ---- websocket
  std::optional<WsFault> take_ws_fault();
  void add_ws_fault(WsFaultRule rule);
  void clear_ws_faults();
  // The device of an auth message's token, or the close code that refuses it.
  std::expected<DeviceInfo, std::uint16_t> ws_authenticate(const std::string& token);
  void ws_update(const WsConnectionInfo& info);
  void ws_event(WsEvent event);
  std::vector<WsConnectionInfo> ws_connections() const;
  std::vector<WsEvent> ws_events() const;
  std::chrono::milliseconds ws_ping_interval() const;
  void set_ws_ping_interval(std::chrono::milliseconds interval);

  // Waits for any change (request, websocket event, model write) after `seen`, at most `max`.
  std::uint64_t wait_change(std::uint64_t seen, std::chrono::milliseconds max) const;
  std::uint64_t generation() const;

 private:
  struct ActiveRule {
    int id;
    FaultRule rule;
  };

  // Requests held by one hold rule, and who waits for its release.
  struct Hold {
    bool released = false;
    std::vector<HoldWaker> wakers;
  };

  void flush_locked();
  std::uint64_t append_log_locked(RecordedRequest request);
  // Runs the API for `request` unless the fault keeps it from the model, then the fault's damage.
  // `chunk`: the body of a chunk upload made ready before the lock, or none.
  void answer_locked(const RecordedRequest& request, PlannedAnswer& plan,
                     const ChunkBody* chunk = nullptr);
  void release_locked(int id);

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::uint64_t generation_ = 0;

  // Counted whether or not requests are recorded; not guarded by mu_.
  std::atomic<std::uint64_t> requests_{0};
  std::atomic<std::uint64_t> chunk_puts_{0};
  std::atomic<std::uint64_t> chunk_bytes_{0};
  std::atomic<std::uint64_t> json_bytes_{0};

  Model model_;
  Api api_;
  PushSink sink_;
  const bool record_requests_;

  std::vector<ActiveRule> rules_;
  std::map<int, int> hits_;
  std::map<int, Hold> holds_;
  int next_rule_ = 1;
  std::deque<RecordedRequest> log_;
  std::uint64_t next_log_seq_ = 1;

  std::vector<WsFaultRule> ws_rules_;
  std::map<std::uint64_t, WsConnectionInfo> ws_connections_;
  std::vector<WsEvent> ws_events_;
  std::chrono::milliseconds ws_ping_interval_;
};

}  // namespace zimbrel::testing::drive_server
