#include "connection_pick.hpp"

#include <algorithm>

#include "api/connection_dirs.hpp"
#include "api/core_api.hpp"
#include "command_line.hpp"

namespace zimbrel::client {
namespace {

constexpr std::size_t kShortestShownId = 8;

std::size_t common_length(std::string_view a, std::string_view b) {
  return static_cast<std::size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first -
                                  a.begin());
}

}  // namespace

std::string shown_id(const core::ConnectionId& id, const std::vector<core::ConnectionId>& all) {
  const std::string text = id.to_string();
  std::size_t length = kShortestShownId;
  for (const core::ConnectionId& other : all) {
    if (other == id) continue;
    // Every id text has its hyphens in the same places, so the first difference is a digit.
    length = std::max(length, common_length(text, other.to_string()) + 1);
  }
  return text.substr(0, length);
}

std::vector<core::ConnectionId> home_connection_ids(const core::api::CoreApi& api) {
  std::vector<core::ConnectionId> ids;
  // A folder that cannot be read leaves the open sessions, which commands choose from.
  if (auto listed = core::api::list_connection_ids(api.config().home)) ids = std::move(*listed);
  for (const core::ConnectionId& open : api.connection_ids()) ids.push_back(open);
  return ids;
}

std::expected<ConnectionSummary, std::string> find_connection(
    const std::vector<ConnectionSummary>& connections, std::string_view prefix) {
  const ConnectionSummary* found = nullptr;
  for (const auto& connection : connections) {
    if (!connection.id.to_string().starts_with(prefix)) continue;
    if (found != nullptr) {
      return std::unexpected("several connections match; give the id from 'list'");
    }
    found = &connection;
  }
  if (found == nullptr) return std::unexpected("no such connection; see 'list'");
  return *found;
}

std::expected<std::vector<ConnectionSummary>, std::string> select_connections(
    const std::vector<ConnectionSummary>& connections, const std::optional<std::string>& prefix) {
  if (!prefix) return connections;
  auto one = find_connection(connections, *prefix);
  if (!one) return std::unexpected(one.error());
  return std::vector<ConnectionSummary>{std::move(*one)};
}

std::expected<ConnectionSummary, std::string> find_connection(const core::api::CoreApi& api,
                                                              std::string_view prefix) {
  return find_connection(api.list_connections(), prefix);
}

std::expected<std::vector<ConnectionSummary>, std::string> select_connections(
    const core::api::CoreApi& api, const std::optional<std::string>& prefix) {
  return select_connections(api.list_connections(), prefix);
}

std::expected<ConnectionSummary, CommandFailure> named_connection(
    const core::api::CoreApi& api, const std::vector<std::string>& positionals) {
  auto prefix = required_positional(positionals, 0, "connection");
  if (!prefix) return std::unexpected(prefix.error());
  return find_connection(api, *prefix);
}

}  // namespace zimbrel::client
