/*
 * Plans the answer to each HTTP request and keeps the records that tests read or wait on. A
 * request picks up at most one fault rule, then runs through the API, is held for a later release,
 * or gets an answer made from the fault alone; its log number lets the network layer add the
 * status afterwards. Functions ending in _locked expect the caller to hold mu_, which is not
 * recursive. Changes that waiters should see raise generation_ and notify changed_.
 */
#include "server_state.hpp"

#include <algorithm>

#include "fault_match.hpp"
#include "wire/records_json.hpp"

namespace zimbrel::testing::drive_server {
namespace {

// Replaces the answer as the fault says; the transport damage is the network layer's.
void damage(HttpResponse& r, const Fault& f) {
  // Drops every spelling of the name first, so one value is left. The extra headers at the end
  // skip this and may repeat a name.
  auto set_header = [&r](const std::string& name, const std::string& value) {
    std::erase_if(r.headers, [&](const auto& h) { return iequals(h.first, name); });
    r.headers.emplace_back(name, value);
  };
  if (f.status) r.status = *f.status;
  if (f.error_code) {
    // Malformed error_details throw here, and answer_locked turns that into a 500. The body takes
    // r.status after the fault's own status went in, so the two agree.
    nlohmann::ordered_json details = nlohmann::ordered_json::parse(f.error_details);
    r.body = error_json({r.status, *f.error_code, f.error_message, std::move(details)}).dump();
    r.shared_body.reset();
    set_header("Content-Type", "application/json");
  } else if (f.body) {
    r.body = *f.body;
    r.shared_body.reset();
    if (!r.body.empty()) set_header("Content-Type", "application/json");
  }
  if (f.rewrite_body) {
    // The rewrite works on a private copy from shared_offset on: offset 100 in a 1000-byte shared
    // body hands it 900 bytes.
    if (r.shared_body) {
      r.body = r.shared_body->substr(r.shared_offset);
      r.shared_body.reset();
    }
    r.body = f.rewrite_body(r.body);
  }
  if (f.retry_after) set_header("Retry-After", *f.retry_after);
  for (const auto& [name, value] : f.extra_headers) r.headers.emplace_back(name, value);
}

}  // namespace

// model_ is declared ahead of api_, so it is built by the time api_ receives it.
ServerState::ServerState(const Options& options)
    : model_(options),
      api_(model_),
      record_requests_(options.record_requests),
      ws_ping_interval_(options.ws_ping_interval) {}

void ServerState::set_push_sink(PushSink sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

void ServerState::flush_locked() {
  auto pushes = model_.take_pushes();
  // The sink runs under mu_, so batches reach it in the order the model made them. Without a sink
  // the batch is dropped.
  if (!pushes.empty() && sink_) sink_(std::move(pushes));
  ++generation_;
  changed_.notify_all();
}

std::uint64_t ServerState::append_log_locked(RecordedRequest request) {
  // The number advances even when recording is off, so callers get a distinct one either way;
  // record_status then simply finds no entry.
  const std::uint64_t seq = next_log_seq_++;
  if (record_requests_) {
    request.seq = seq;
    log_.push_back(std::move(request));
  }
  return seq;
}

PlannedAnswer ServerState::handle(RecordedRequest request) {
  requests_.fetch_add(1, std::memory_order_relaxed);
  std::optional<ChunkBody> chunk;
  if (request.method == "PUT" && request_matches("PUT", "/chunks/*", request)) {
    chunk_puts_.fetch_add(1, std::memory_order_relaxed);
    chunk_bytes_.fetch_add(request.body.size(), std::memory_order_relaxed);
    // A larger body is not prepared; the API then gets a null chunk and the plain request.
    if (request.body.size() <= kMaxChunkSize) chunk.emplace(request.body);
  } else {
    json_bytes_.fetch_add(request.body.size(), std::memory_order_relaxed);
  }
  std::unique_lock lock(mu_);
  // Declared after the lock, so it is destroyed first: the flush runs on every return path while
  // mu_ is still held.
  struct Flush {
    ServerState& s;
    ~Flush() { s.flush_locked(); }
  } flush{*this};

  PlannedAnswer plan;
  std::optional<int> rule_id;
  // A test's predicate that throws answers 500 instead of ending the server.
  try {
    // Rules are tried in the order they were added. With skip 2 and times 1, two matching requests
    // pass on to later rules, the third takes the fault and the rule is erased.
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
      FaultRule& rule = it->rule;
      if (!request_matches(rule.method, rule.path, request)) continue;
      if (rule.when && !rule.when(request)) continue;
      if (rule.skip > 0) {
        --rule.skip;
        continue;
      }
      // The fault and id are copied out before the erase below, which ends the life of `rule`.
      plan.fault = rule.fault;
      rule_id = it->id;
      ++hits_[it->id];
      if (rule.times != kAlways && --rule.times <= 0) rules_.erase(it);
      break;
    }
  } catch (const std::exception& e) {
    plan.fault.reset();
    plan.response.status = 500;
    plan.response.headers.emplace_back("Content-Type", "application/json");
    plan.response.body =
        error_json({500, "INTERNAL", std::string("fault rule failed: ") + e.what()}).dump();
    plan.log_seq = append_log_locked(std::move(request));
    return plan;
  }
  // holds_[] creates the hold on first use. It is kept apart from rules_, so a rule used up by
  // this very request can still be released by its id.
  if (plan.fault && plan.fault->hold && rule_id && !holds_[*rule_id].released) {
    plan.held_by = rule_id;
    // With answer_first the model changes now and just the answer waits; otherwise a copy of the
    // request waits, as the log takes the original.
    if (plan.fault->answer_first) {
      answer_locked(request, plan, chunk ? &*chunk : nullptr);
    } else {
      plan.held_request = request;
    }
    plan.log_seq = append_log_locked(std::move(request));
    return plan;
  }
  answer_locked(request, plan, chunk ? &*chunk : nullptr);
  plan.log_seq = append_log_locked(std::move(request));
  return plan;
}

void ServerState::answer_locked(const RecordedRequest& request, PlannedAnswer& plan,
                                const ChunkBody* chunk) {
  // A test's rewrite that throws answers 500 instead of ending the server.
  try {
    // An explicit apply decides; otherwise a fault with a status or body bypasses the API. A bare
    // status of 503 leaves the model alone: the answer starts at 200 and damage() makes it 503.
    const bool apply =
        !plan.fault || plan.fault->apply.value_or(!(plan.fault->status || plan.fault->body));
    if (apply) {
      plan.response = api_.handle(request, plan.fault && plan.fault->ignore_range, chunk);
    } else {
      plan.response.status = 200;
    }
    if (plan.fault) damage(plan.response, *plan.fault);
  } catch (const std::exception& e) {
    plan.fault.reset();
    // Starts afresh, as damage() may have changed part of the answer before it threw. Model
    // changes the API already made stay.
    plan.response = HttpResponse{};
    plan.response.status = 500;
    plan.response.headers.emplace_back("Content-Type", "application/json");
    plan.response.body =
        error_json({500, "INTERNAL", std::string("fault rule failed: ") + e.what()}).dump();
  }
}

// Meant for after the release, which it does not check. A kept request meets the model as it is
// now, under its old log number and without a prepared chunk.
PlannedAnswer ServerState::answer_held(PlannedAnswer held) {
  if (!held.held_request) {  // answered when it arrived
    held.held_by.reset();
    return held;
  }
  std::unique_lock lock(mu_);
  struct Flush {
    ServerState& s;
    ~Flush() { s.flush_locked(); }
  } flush{*this};
  PlannedAnswer plan;
  plan.fault = std::move(held.fault);
  plan.log_seq = held.log_seq;
  if (held.held_request) answer_locked(*held.held_request, plan);
  return plan;
}

void ServerState::release_locked(int id) {
  std::erase_if(rules_, [id](const ActiveRule& r) { return r.id == id; });
  const auto it = holds_.find(id);
  if (it == holds_.end()) return;
  // Set before the wakers run and under the same lock as on_release, so a waker is either called
  // here or turned away there. Clearing the list keeps a second release from calling them again.
  it->second.released = true;
  for (auto& wake : it->second.wakers) wake();
  it->second.wakers.clear();
}

int ServerState::release_fault(int id) {
  std::lock_guard lock(mu_);
  release_locked(id);
  ++generation_;
  changed_.notify_all();
  const auto it = hits_.find(id);
  return it == hits_.end() ? 0 : it->second;
}

bool ServerState::on_release(int id, HoldWaker wake) {
  std::lock_guard lock(mu_);
  Hold& hold = holds_[id];
  if (hold.released) return false;
  hold.wakers.push_back(std::move(wake));
  return true;
}

void ServerState::record_status(std::uint64_t log_seq, int status) {
  std::lock_guard lock(mu_);
  // Searches from the newest entry; one that was cleared or not recorded is passed over silently.
  for (auto it = log_.rbegin(); it != log_.rend(); ++it) {
    if (it->seq == log_seq) {
      it->status = status;
      break;
    }
  }
  ++generation_;
  changed_.notify_all();
}

int ServerState::add_fault(FaultRule rule) {
  std::lock_guard lock(mu_);
  const int id = next_rule_++;
  // The count outlives the rule, so fault_hits still answers after the rule is used up. A rule
  // with times 0 gets an id but is not listed.
  hits_[id] = 0;
  if (rule.times != 0) rules_.push_back({id, std::move(rule)});
  return id;
}

void ServerState::remove_fault(int id) {
  std::lock_guard lock(mu_);
  release_locked(id);
}

void ServerState::clear_faults() {
  std::lock_guard lock(mu_);
  for (auto& [id, hold] : holds_) {
    // release_locked alters the hold but adds or removes no entry of holds_, so this loop stays
    // valid.
    if (!hold.released) release_locked(id);
  }
  rules_.clear();
}

int ServerState::fault_hits(int id) const {
  std::lock_guard lock(mu_);
  const auto it = hits_.find(id);
  return it == hits_.end() ? 0 : it->second;
}

std::vector<RecordedRequest> ServerState::requests(const std::string& method,
                                                   const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : log_) {
    if (request_matches(method, path, r)) out.push_back(r);
  }
  return out;
}

void ServerState::clear_requests() {
  std::lock_guard lock(mu_);
  log_.clear();
}

std::uint64_t ServerState::log_request(RecordedRequest request) {
  std::lock_guard lock(mu_);
  ++generation_;
  // Notifying before the append is harmless: a waiter needs mu_ to go on, and it is held until the
  // entry is in.
  changed_.notify_all();
  return append_log_locked(std::move(request));
}

std::optional<WsFault> ServerState::take_ws_fault() {
  std::lock_guard lock(mu_);
  if (ws_rules_.empty()) return std::nullopt;
  // The front rule alone serves upgrades until its times run out; with times 2, the third upgrade
  // gets the next rule.
  WsFaultRule& rule = ws_rules_.front();
  WsFault fault = rule.fault;
  if (rule.times != kAlways && --rule.times <= 0) ws_rules_.erase(ws_rules_.begin());
  return fault;
}

void ServerState::add_ws_fault(WsFaultRule rule) {
  std::lock_guard lock(mu_);
  if (rule.times != 0) ws_rules_.push_back(std::move(rule));
}

void ServerState::clear_ws_faults() {
  std::lock_guard lock(mu_);
  ws_rules_.clear();
}

std::expected<DeviceInfo, std::uint16_t> ServerState::ws_authenticate(const std::string& token) {
  std::lock_guard lock(mu_);
  auto device = model_.authenticate(token);
  if (device) return *device;
  return std::unexpected<std::uint16_t>(device.error().code == "DEVICE_REVOKED" ? 4403 : 4401);
}

void ServerState::ws_update(const WsConnectionInfo& info) {
  std::lock_guard lock(mu_);
  ws_connections_[info.id] = info;
  ++generation_;
  changed_.notify_all();
}

void ServerState::ws_event(WsEvent event) {
  std::lock_guard lock(mu_);
  ws_events_.push_back(std::move(event));
  ++generation_;
  changed_.notify_all();
}

std::vector<WsConnectionInfo> ServerState::ws_connections() const {
  std::lock_guard lock(mu_);
  std::vector<WsConnectionInfo> out;
  for (const auto& [id, info] : ws_connections_) out.push_back(info);
  return out;
}

std::vector<WsEvent> ServerState::ws_events() const {
  std::lock_guard lock(mu_);
  return ws_events_;
}

std::chrono::milliseconds ServerState::ws_ping_interval() const {
  std::lock_guard lock(mu_);
  return ws_ping_interval_;
}

void ServerState::set_ws_ping_interval(std::chrono::milliseconds interval) {
  std::lock_guard lock(mu_);
  ws_ping_interval_ = interval;
}

std::uint64_t ServerState::wait_change(std::uint64_t seen, std::chrono::milliseconds max) const {
  std::unique_lock lock(mu_);
  // The predicate is tested before sleeping, so a change made since `seen` was read returns at
  // once. On a timeout the result equals `seen`.
  changed_.wait_for(lock, max, [&] { return generation_ != seen; });
  return generation_;
}

std::uint64_t ServerState::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

Traffic ServerState::traffic() const {
  // Read one by one without the lock, so under load the four counts may stem from slightly
  // different moments.
  return {requests_.load(std::memory_order_relaxed), chunk_puts_.load(std::memory_order_relaxed),
          chunk_bytes_.load(std::memory_order_relaxed),
          json_bytes_.load(std::memory_order_relaxed)};
}

}  // namespace zimbrel::testing::drive_server
