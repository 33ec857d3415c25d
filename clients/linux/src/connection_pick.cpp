#include "connection_pick.hpp"

#include "api/core_api.hpp"
#include "command_line.hpp"

namespace zimbrel::client {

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

std::expected<ConnectionSummary, std::string> named_connection(
    const core::api::CoreApi& api, const std::vector<std::string>& positionals) {
  auto prefix = required_positional(positionals, 0, "connection");
  if (!prefix) return std::unexpected(prefix.error());
  return find_connection(api, *prefix);
}

}  // namespace zimbrel::client
