/*
 * Keeps a bounded queue of flows under one mutex; a flow that was taken, has expired or was pushed
 * out by a newer one is afterwards simply not found.
 */
#include "api/pending_flows.hpp"

#include <algorithm>

namespace zimbrel::core::api {

void PendingFlows::add(PendingDeviceFlow flow) {
  std::lock_guard lock(mu_);
  if (flows_.size() >= kMaxFlows) flows_.pop_front();
  flows_.push_back(std::move(flow));
}

std::optional<PendingDeviceFlow> PendingFlows::take(const Uuid& flow_id) {
  std::lock_guard lock(mu_);
  auto found = std::find_if(flows_.begin(), flows_.end(),
                            [&](const PendingDeviceFlow& f) { return f.flow_id == flow_id; });
  if (found == flows_.end()) return std::nullopt;
  // Moved out before the erase, which destroys the element.
  PendingDeviceFlow taken = std::move(*found);
  flows_.erase(found);
  return taken;
}

PollTurn PendingFlows::begin_poll(const Uuid& flow_id, PendingDeviceFlow::TimePoint now) {
  std::lock_guard lock(mu_);
  auto found = std::find_if(flows_.begin(), flows_.end(),
                            [&](const PendingDeviceFlow& f) { return f.flow_id == flow_id; });
  if (found == flows_.end()) return {.kind = PollTurn::Kind::Unknown};
  // Tested before the wait, so a flow past its deadline ends even when its next poll is not yet
  // due.
  if (now >= found->deadline) {
    flows_.erase(found);
    return {.kind = PollTurn::Kind::Expired};
  }
  if (now < found->next_poll) return {.kind = PollTurn::Kind::Wait};
  // Counted from this poll: with a 5 s interval, due at 10 and polled at 12, it is next due at 17.
  found->next_poll = now + found->interval;
  return {.kind = PollTurn::Kind::Ask, .server = found->server, .device_code = found->device_code};
}

std::size_t PendingFlows::size() const {
  std::lock_guard lock(mu_);
  return flows_.size();
}

}  // namespace zimbrel::core::api
