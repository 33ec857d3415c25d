// Linking an account by a code the user approves in the browser.
#include "api/core_api.hpp"
#include "api/core_seams.hpp"
#include "api/create_connection.hpp"
#include "remote/client.hpp"
#include "remote/device_auth.hpp"
#include "remote/device_records.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "values/uuid_v7.hpp"

namespace zimbrel::core::api {
namespace {

CoreError unknown_flow(const Uuid& flow_id) {
  return CoreError::not_found("browser link " + flow_id.to_string());
}

}  // namespace

// Checks the request and the server's address before anything is sent, and adds the flow to the
// registry last, so a failure at any step leaves no flow behind.
Result<DeviceFlowStart> CoreApi::start_device_flow(const DeviceFlowRequest& request) {
  if (config_.observer) return fail(CoreError::not_engine_process());
  auto start = remote::make_device_start_request(request.device_name,
                                                 static_cast<wire::Platform>(config_.platform));
  if (!start) return std::unexpected(std::move(start.error()));
  auto server = remote::normalize_server_url(request.server_url);
  if (!server) return std::unexpected(std::move(server.error()));
  auto client = remote::build_remote_client(*server, std::nullopt, remote_client_config(config_),
                                            seams_->remote);
  if (!client) return std::unexpected(std::move(client.error()));
  // Copied first, as the request is moved into the call below; the flow keeps the name for the
  // connection made after approval.
  std::string device_name = start->device_name;
  auto answer = runtime_->block_on(remote::request_device_start(**client, std::move(*start)));
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (auto usable = remote::check_device_start(*answer); !usable) {
    return std::unexpected(std::move(usable.error()));
  }

  // The server gives its expiry as wall time, so it is turned into a length of time once. The
  // deadline and the next poll then count from now(), the clock poll_pending_flow hands to
  // begin_poll.
  const Micros lifetime = remote::flow_lifetime_micros(answer->expires_at, clock_->wall_micros());
  const std::chrono::seconds interval(remote::poll_interval_seconds(answer->interval_seconds));
  const auto now = clock_->now();
  PendingDeviceFlow flow{
      .server = *server,
      .device_code = std::move(answer->device_code),
      .device_name = std::move(device_name),
      .sync_root = request.sync_root,
      .deadline = now + std::chrono::microseconds(lifetime),
      .interval = interval,
      .next_poll = now + interval,
      .flow_id = new_uuid_v7(),
      .mode = request.mode,
  };
  DeviceFlowStart started{
      // The server's own link is not used: the page is always on the server linked to.
      .verification_url = remote::device_link_url(server->url, answer->user_code),
      .flow_id = flow.flow_id,
      .expires_at = answer->expires_at,
  };
  // Moved only now, as the link above is built from the same string.
  started.user_code = std::move(answer->user_code);
  pending_flows_.add(std::move(flow));
  return started;
}

// The flow stays registered while the server says pending. Each final answer takes it out, and
// that removal decides which caller may act on an approval.
Result<DeviceFlowOutcome> CoreApi::poll_pending_flow(const Uuid& flow_id) {
  using Kind = DeviceFlowOutcome::Kind;
  if (config_.observer) return fail(CoreError::not_engine_process());
  PollTurn turn = pending_flows_.begin_poll(flow_id, clock_->now());
  switch (turn.kind) {
    case PollTurn::Kind::Unknown:
      return fail(unknown_flow(flow_id));
    case PollTurn::Kind::Expired:
      return DeviceFlowOutcome{.kind = Kind::Expired};
    // Too early to ask again: with an interval of 5 s, a call 2 s after the start reports Pending
    // without a request to the server.
    case PollTurn::Kind::Wait:
      return DeviceFlowOutcome{.kind = Kind::Pending};
    case PollTurn::Kind::Ask:
      break;
  }
  // The registry's lock is not held from here on: another thread may end the flow meanwhile.
  auto client = remote::build_remote_client(*turn.server, std::nullopt,
                                            remote_client_config(config_), seams_->remote);
  if (!client) return std::unexpected(std::move(client.error()));
  auto polled = runtime_->block_on(remote::poll_device_flow(**client, std::move(turn.device_code)));
  // Tells a request that failed from an answer that settle_poll_answer refuses. After a failed
  // request the flow stays registered, so a later poll can ask again.
  const bool answered = polled.has_value();
  auto settled = remote::settle_poll_answer(std::move(polled));
  if (!settled) {
    // An answer refused here is an approval without a login: that flow is over too.
    if (answered && !take_pending_flow(flow_id)) return fail(unknown_flow(flow_id));
    return std::unexpected(std::move(settled.error()));
  }
  switch (settled->status) {
    case remote::DevicePollStatus::Pending:
      return DeviceFlowOutcome{.kind = Kind::Pending};
    case remote::DevicePollStatus::Denied:
      (void)take_pending_flow(flow_id);
      return DeviceFlowOutcome{.kind = Kind::Denied};
    case remote::DevicePollStatus::Expired:
      (void)take_pending_flow(flow_id);
      return DeviceFlowOutcome{.kind = Kind::Expired};
    case remote::DevicePollStatus::Approved:
      break;
  }
  // Taking the flow claims the approval. When two threads both hear Approved, one gets the flow
  // and makes the connection, the other gets NotFound. The flow is gone even if the creation then
  // fails, so the user has to start a new one.
  std::optional<PendingDeviceFlow> flow = take_pending_flow(flow_id);
  if (!flow) return fail(unknown_flow(flow_id));
  // create_connection needs this lock held by its caller. It is taken only here, so waiting for
  // the server's answer above does not hold up other account operations.
  std::lock_guard creating(add_account_mu_);
  // The login is present here: an approval without one was already refused by settle_poll_answer.
  auto id = create_connection(*this, flow->server, flow->device_name, flow->sync_root, flow->mode,
                              *settled->login);
  if (!id) return std::unexpected(std::move(id.error()));
  return DeviceFlowOutcome{.kind = Kind::Linked, .connection = *id};
}

// Whoever takes a flow first ends it: one taken while a poll waits for the server can no longer
// become a connection.
std::optional<PendingDeviceFlow> CoreApi::take_pending_flow(const Uuid& flow_id) {
  return pending_flows_.take(flow_id);
}

}  // namespace zimbrel::core::api
