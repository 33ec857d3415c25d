/*
 * Lets a program run the drive server and act on it directly, beside the clients that reach it
 * over the network. Calls on accounts, spaces, nodes and chunks go through edit() or read() to the
 * model held by ServerState. Model failures there become std::invalid_argument, thrown by
 * refuse(). Faults, recorded requests and websocket records are handled by the state itself, while
 * websocket frames, closes and drops go to the network part. The waiting calls at the end poll a
 * condition and sleep on the state's change counter in between.
 */
#include "drive_server.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "net/net_server.hpp"
#include "net/ws_frames.hpp"
#include "server_state.hpp"
#include "wire/text_forms.hpp"

namespace zimbrel::testing::drive_server {
namespace {

// Puts the code and message of the error into the exception text; its HTTP status is not passed
// on. Being noreturn, it lets callers use a value right after the check that guards it.
[[noreturn]] void refuse(const ApiError& e) {
  throw std::invalid_argument(fmt::format("{}: {}", e.code, e.message));
}

// Unwraps a model outcome: the value is moved out on success, and an error is thrown.
template <class T>
T need(Outcome<T> outcome) {
  if (!outcome) refuse(outcome.error());
  return std::move(*outcome);
}

// The same for outcomes that carry no value, where only the failure matters.
void need(Outcome<void> outcome) {
  if (!outcome) refuse(outcome.error());
}

// The node of a write's answer, as the model holds it now.
NodeInfo answered_node(Model& model, const Outcome<WriteAnswer>& outcome) {
  // The write's JSON answer supplies just the id; the node is then read afresh from the model.
  // Call this inside the same edit() as the write, so that the node is seen as that write left it.
  // The lookup is dereferenced untested, so the node must still be in the model, after a delete
  // too.
  if (!outcome) refuse(outcome.error());
  return *model.node(outcome->body["node"]["id"].get<std::string>());
}

// Edits made through this class name no user, only the device from the options, if one is given.
Actor actor_of(const EditOptions& how) { return {std::nullopt, how.device_id}; }

}  // namespace

// Owns the state and the network part and connects them: changes made in the state come out as
// pushes, which the sink hands to net for delivery.
struct DriveServer::Impl {
  explicit Impl(Options o) : options(std::move(o)), state(options), net(state, options) {
    // With TLS the URL carries the configured host name; without it, the loopback address.
    const std::string host = options.tls ? options.tls->host : "127.0.0.1";
    // The port is asked of net, not read from the options, as the real number is known only once
    // net is running. The model therefore gets its base URL after construction, through
    // with_model.
    base_url = fmt::format("{}://{}:{}", options.tls ? "https" : "http", host, net.port());
    state.with_model([&](Model& m) {
      m.set_base_url(base_url);
      return 0;
    });
    // Set last, when net is complete, because the sink captures this and calls net.
    state.set_push_sink([this](std::vector<Push> pushes) { net.deliver(std::move(pushes)); });
  }
  // net is destroyed before state, so the sink that uses it has to be removed before the members
  // go.
  ~Impl() { state.set_push_sink(nullptr); }

  // Runs fn on the model through the state and returns its result. The plain auto return type
  // drops references, so results leave as values and not as references into the model.
  template <class Fn>
  auto edit(Fn&& fn) {
    return state.with_model(std::forward<Fn>(fn));
  }
  // The counterpart for const methods; the functions passed to it take the model as const.
  template <class Fn>
  auto read(Fn&& fn) const {
    return state.read_model(std::forward<Fn>(fn));
  }

  // The order of the members matters: state is built from options, and net from both. Destruction
  // runs the other way, so net is gone before the state and options it was given.
  const Options options;
  ServerState state;
  NetServer net;
  std::string base_url;
};

DriveServer::DriveServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
// Defined here, where Impl is a complete type, as the unique_ptr needs that to delete it.
DriveServer::~DriveServer() = default;

std::string DriveServer::base_url() const { return impl_->base_url; }
std::uint16_t DriveServer::port() const { return impl_->net.port(); }

UserInfo DriveServer::add_user(const std::string& email, const std::string& password,
                               std::optional<std::string> totp) {
  return need(impl_->edit([&](Model& m) { return m.add_user(email, password, totp); }));
}

DeviceInfo DriveServer::add_device(const std::string& user_id, const std::string& name) {
  // The caller chooses only the user and the name; the other two values are the same for each
  // device added this way.
  return need(impl_->edit([&](Model& m) { return m.add_device(user_id, name, "linux", "0.1.1"); }));
}

void DriveServer::revoke_device(const std::string& device_id, RevokeNotice notice) {
  need(impl_->edit([&](Model& m) { return m.revoke(device_id, notice); }));
}

std::vector<DeviceInfo> DriveServer::devices() const {
  return impl_->read([](const Model& m) { return m.devices(); });
}

std::vector<DeviceFlowInfo> DriveServer::device_flows() const {
  return impl_->read([](const Model& m) { return m.flows(); });
}

// Finds the flow by its user_code; the device itself goes on polling with its device_code.
DeviceInfo DriveServer::approve_device_flow(const std::string& user_code,
                                            const std::string& user_id) {
  return need(impl_->edit([&](Model& m) { return m.approve_flow(user_code, user_id); }));
}

// Denying and expiring share end_flow and differ only in the word passed for how the flow ended.
void DriveServer::deny_device_flow(const std::string& user_code) {
  need(impl_->edit([&](Model& m) { return m.end_flow(user_code, "denied"); }));
}

void DriveServer::expire_device_flow(const std::string& user_code) {
  need(impl_->edit([&](Model& m) { return m.end_flow(user_code, "expired"); }));
}

SpaceInfo DriveServer::add_space(SpaceKind kind, const std::string& name,
                                 std::optional<std::uint64_t> quota_limit) {
  return need(impl_->edit([&](Model& m) { return m.add_space(kind, name, quota_limit, {}); }));
}

void DriveServer::set_member(const std::string& space_id, const std::string& user_id,
                             Permission permission) {
  need(impl_->edit([&](Model& m) { return m.set_member(space_id, user_id, permission); }));
}

void DriveServer::remove_member(const std::string& space_id, const std::string& user_id) {
  need(impl_->edit([&](Model& m) { return m.remove_member(space_id, user_id); }));
}

void DriveServer::set_quota(const std::string& space_id, std::optional<std::uint64_t> limit) {
  need(impl_->edit([&](Model& m) { return m.set_quota(space_id, limit); }));
}

void DriveServer::require_snapshot(const std::string& space_id) {
  need(impl_->edit([&](Model& m) { return m.require_snapshot(space_id); }));
}

// Lookups do not go through need(): the model's optional is handed on as it is, so the caller has
// to test it.
std::optional<SpaceInfo> DriveServer::space(const std::string& space_id) const {
  return impl_->read([&](const Model& m) { return m.space(space_id); });
}

std::vector<SpaceInfo> DriveServer::spaces() const {
  return impl_->read([](const Model& m) { return m.spaces(); });
}

// The space is taken from the parent, so callers give only the parent's id. The lookup and the
// create share one edit().
NodeInfo DriveServer::create_folder(const std::string& parent_id, const std::string& name,
                                    const EditOptions& how) {
  return impl_->edit([&](Model& m) {
    const auto parent = m.node(parent_id);
    // Throws out of the lambda and out of edit(), so parent can be dereferenced below.
    if (!parent) refuse(not_found("no such parent"));
    // The values are positional, with true marking a folder. A missing modified_at falls back to
    // the model's clock, which set_now can change, not to the system's.
    CreateRequest r{parent->space_id, parent_id, name, true, how.modified_at.value_or(m.now())};
    return answered_node(m, m.create_node(actor_of(how), r));
  });
}

// Does by hand what an uploading client does: it stores the chunks, then creates a node from size,
// hash and manifest, through the same model call as the HTTP endpoint.
NodeInfo DriveServer::create_file(const std::string& parent_id, const std::string& name,
                                  std::string_view content, const EditOptions& how) {
  return impl_->edit([&](Model& m) {
    const auto parent = m.node(parent_id);
    if (!parent) refuse(not_found("no such parent"));
    CreateRequest r{parent->space_id, parent_id, name, false, how.modified_at.value_or(m.now())};
    r.size = content.size();
    r.content_hash = blake3_hex(content);
    // The content goes in first because the request needs the manifest that store_content returns.
    // The size and hash above cover the whole content, not single chunks.
    r.manifest = m.store_content(content, how.chunk_size);
    return answered_node(m, m.create_node(actor_of(how), r));
  });
}

NodeInfo DriveServer::update_file(const std::string& node_id, std::string_view content,
                                  const EditOptions& how) {
  return impl_->edit([&](Model& m) {
    const auto node = m.node(node_id);
    if (!node) refuse(not_found("no such node"));
    // The base version is read in the same edit() as the commit, so the update builds on the
    // version current at that moment. A client's commit instead names the base it last knew.
    CommitRequest r{how.modified_at.value_or(m.now()), content.size(), blake3_hex(content),
                    m.store_content(content, how.chunk_size), node->current_version_id};
    return answered_node(m, m.commit(actor_of(how), node_id, r));
  });
}

NodeInfo DriveServer::move_node(const std::string& node_id,
                                std::optional<std::string> new_parent_id,
                                std::optional<std::string> new_name, const EditOptions& how) {
  return impl_->edit([&](Model& m) {
    // The model takes the name before the parent, the reverse of this method's own order. Both are
    // optional strings, so swapping them would still compile.
    return answered_node(m, m.move_node(actor_of(how), node_id, new_name, new_parent_id));
  });
}

// Returns the node as it stands after the delete, which is why it must still be found in the
// model.
NodeInfo DriveServer::delete_node(const std::string& node_id, const EditOptions& how) {
  return impl_->edit(
      [&](Model& m) { return answered_node(m, m.delete_node(actor_of(how), node_id)); });
}

NodeInfo DriveServer::restore_node(const std::string& node_id, const EditOptions& how) {
  return impl_->edit(
      [&](Model& m) { return answered_node(m, m.restore_node(actor_of(how), node_id)); });
}

// Returns nothing and so, unlike delete_node, does not look the node up afterwards.
void DriveServer::purge_node(const std::string& node_id) {
  need(impl_->edit([&](Model& m) { return m.purge_node(node_id); }));
}

std::optional<NodeInfo> DriveServer::node(const std::string& node_id) const {
  return impl_->read([&](const Model& m) { return m.node(node_id); });
}

std::optional<NodeInfo> DriveServer::find(const std::string& space_id,
                                          std::string_view path) const {
  return impl_->read([&](const Model& m) { return m.find(space_id, path); });
}

std::vector<NodeInfo> DriveServer::children(const std::string& folder_id) const {
  return impl_->read([&](const Model& m) { return m.children(folder_id); });
}

std::vector<VersionInfo> DriveServer::versions(const std::string& node_id) const {
  return impl_->read([&](const Model& m) { return m.versions(node_id); });
}

std::optional<std::string> DriveServer::content(const std::string& node_id) const {
  return impl_->read([&](const Model& m) { return m.content(node_id); });
}

std::optional<std::string> DriveServer::chunk(const std::string& hash) const {
  return impl_->read([&](const Model& m) { return m.chunk(hash); });
}

std::size_t DriveServer::chunk_count() const {
  return impl_->read([](const Model& m) { return m.chunk_count(); });
}

// Model calls without a result return a dummy 0 from the lambda, so that edit() has a value to
// pass back. The setters below do the same.
void DriveServer::drop_chunk(const std::string& hash) {
  impl_->edit([&](Model& m) {
    m.drop_chunk(hash);
    return 0;
  });
}

std::vector<ChangeInfo> DriveServer::changes(const std::string& space_id,
                                             std::uint64_t after) const {
  return impl_->read([&](const Model& m) { return m.changes(space_id, after); });
}

std::vector<IndexSnippetInfo> DriveServer::index_snippets(const std::string& space_id) const {
  return impl_->read([&](const Model& m) { return m.snippets(space_id); });
}

void DriveServer::add_index_snippet(const std::string& space_id, const std::string& node_id,
                                    const std::string& summary, bool deleted) {
  need(impl_->edit([&](Model& m) { return m.add_snippet(space_id, node_id, summary, deleted); }));
}

void DriveServer::reset_index_snippets(const std::string& space_id) {
  need(impl_->edit([&](Model& m) { return m.reset_snippets(space_id); }));
}

void DriveServer::invalidate_chunk_grants() {
  impl_->edit([](Model& m) {
    m.invalidate_grants();
    return 0;
  });
}

void DriveServer::set_page_caps(PageCaps caps) {
  impl_->edit([&](Model& m) {
    m.set_page_caps(caps);
    return 0;
  });
}

void DriveServer::set_limits(ServerLimits limits) {
  impl_->edit([&](Model& m) {
    m.set_limits(limits);
    return 0;
  });
}

// Edits here that give no modified_at use the model's now(), so set the clock before making them
// if their times matter.
void DriveServer::set_now(std::optional<std::int64_t> micros) {
  impl_->edit([&](Model& m) {
    m.set_now(micros);
    return 0;
  });
}

std::int64_t DriveServer::now() const {
  return impl_->read([](const Model& m) { return m.now(); });
}

int DriveServer::add_fault(FaultRule rule) {
  // Parses the details only to check them, and only when the rule has an error code. The false
  // argument makes the parser return a discarded value instead of throwing, so a mistake is
  // reported here, to whoever adds the rule.
  if (rule.fault.error_code &&
      nlohmann::json::parse(rule.fault.error_details, nullptr, false).is_discarded()) {
    throw std::invalid_argument("fault error_details is not JSON");
  }
  return impl_->state.add_fault(std::move(rule));
}

// The rule id in this and the next calls is the one add_fault returned.
void DriveServer::remove_fault(int rule_id) { impl_->state.remove_fault(rule_id); }
void DriveServer::clear_faults() { impl_->state.clear_faults(); }
int DriveServer::fault_hits(int rule_id) const { return impl_->state.fault_hits(rule_id); }
int DriveServer::release_fault(int rule_id) { return impl_->state.release_fault(rule_id); }

Traffic DriveServer::traffic() const { return impl_->state.traffic(); }

std::vector<RecordedRequest> DriveServer::requests() const { return impl_->state.requests("", ""); }

std::vector<RecordedRequest> DriveServer::requests(const std::string& method,
                                                   const std::string& path) const {
  return impl_->state.requests(method, path);
}

void DriveServer::clear_requests() { impl_->state.clear_requests(); }

void DriveServer::add_ws_fault(WsFaultRule rule) { impl_->state.add_ws_fault(std::move(rule)); }
void DriveServer::clear_ws_faults() { impl_->state.clear_ws_faults(); }

void DriveServer::set_ws_ping_interval(std::chrono::milliseconds interval) {
  impl_->state.set_ws_ping_interval(interval);
}

std::vector<WsConnectionInfo> DriveServer::ws_connections() const {
  return impl_->state.ws_connections();
}

std::vector<WsEvent> DriveServer::ws_events() const { return impl_->state.ws_events(); }

void DriveServer::ws_send_text(const std::string& text, const WsTarget& target) {
  impl_->net.ws_send_text(target, text);
}

void DriveServer::ws_send_frame(const WsFrame& frame, const WsTarget& target) {
  // The frame is encoded here and net gets finished bytes, so the caller decides what the frame
  // holds.
  impl_->net.ws_send_bytes(target, encode_frame(frame));
}

void DriveServer::ws_close(std::uint16_t code, const WsTarget& target) {
  impl_->net.ws_close(target, code);
}

void DriveServer::ws_drop(const WsTarget& target) { impl_->net.ws_drop(target); }

// Calls ready() at least once, even with a zero timeout, and gives false only when the deadline
// has passed after a failed check. This loop does not run ready() inside edit() or read(), so it
// may call the reading methods of this class.
bool DriveServer::wait_until(const std::function<bool()>& ready,
                             std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Read before the first ready(), so that a change arriving between that check and the wait is
  // still newer than seen and does not go unnoticed.
  std::uint64_t seen = impl_->state.generation();
  for (;;) {
    if (ready()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // Waits for a change for at most 50 ms, so a condition that does not depend on the state's
    // counter is looked at again as well. With a timeout of 120 ms and no change, the waits are
    // about 50, 50 and 20 ms.
    seen = impl_->state.wait_change(seen, std::min(left, std::chrono::milliseconds(50)));
  }
}

// Waits for at least count connections that are open and authenticated at the same moment; one
// that has closed since does not count. A count of 0 is met at once.
bool DriveServer::wait_for_ws_auth(std::size_t count, std::chrono::milliseconds timeout) const {
  return wait_until(
      [&] {
        std::size_t n = 0;
        // The condition is a bool, so it adds 1 for each matching connection and 0 for the others.
        for (const auto& c : ws_connections()) n += c.open && c.authenticated;
        return n >= count;
      },
      timeout);
}

}  // namespace zimbrel::testing::drive_server
