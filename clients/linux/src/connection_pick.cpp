/*
 * Turns what a user types for a connection into the connection itself, and ids back into the short
 * form a user is shown. The overloads over a plain list match prefixes among open connections
 * only. Those over the CoreApi also weigh the connections that failed to open, so a prefix naming
 * one of these gives its reason instead of "no such connection". Commands pass through
 * select_connections when the prefix is optional and through named_connection when it is required.
 */
#include "connection_pick.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "api/connection_dirs.hpp"
#include "api/core_api.hpp"
#include "command_line.hpp"
#include "console_text.hpp"

namespace zimbrel::client {
namespace {

constexpr std::size_t kShortestShownId = 8;

// The number of equal leading characters. Both ends are given to mismatch, so texts of different
// lengths are not read past the shorter one.
std::size_t common_length(std::string_view a, std::string_view b) {
  return static_cast<std::size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first -
                                  a.begin());
}

}  // namespace

std::string shown_id(const core::ConnectionId& id, const std::vector<core::ConnectionId>& all) {
  const std::string text = id.to_string();
  std::size_t length = kShortestShownId;
  // One character more than the longest shared beginning is enough to tell the ids apart: sharing
  // 10 characters with another id gives a length of 11, while sharing 3 gives 4 and the minimum of
  // 8 stands.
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
  // An open connection that also has a folder is listed twice. shown_id passes over every entry
  // equal to its own id, so the repeat does not lengthen the result.
  for (const core::ConnectionId& open : api.connection_ids()) ids.push_back(open);
  return ids;
}

std::expected<ConnectionSummary, std::string> find_connection(
    const std::vector<ConnectionSummary>& connections, std::string_view prefix) {
  const ConnectionSummary* found = nullptr;
  for (const auto& connection : connections) {
    if (!connection.id.to_string().starts_with(prefix)) continue;
    // The second match ends the search, as picking the first would make the result depend on list
    // order. An empty prefix therefore succeeds only when there is exactly one connection.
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

std::vector<std::pair<core::ConnectionId, std::string>> unopened_connections(
    const core::api::CoreApi& api, const std::optional<std::string>& prefix) {
  std::vector<std::pair<core::ConnectionId, std::string>> failed;
  for (const auto& [id, error] : api.open_failures()) {
    if (!prefix || id.to_string().starts_with(*prefix)) failed.emplace_back(id, error.text());
  }
  return failed;
}

std::string unopened_text(const std::vector<std::pair<core::ConnectionId, std::string>>& failed) {
  if (failed.size() == 1) {
    return fmt::format("connection {} cannot be opened: {}", failed[0].first.to_string(),
                       printable(failed[0].second));
  }
  std::string text = "connections cannot be opened: ";
  for (std::size_t i = 0; i < failed.size(); ++i) {
    if (i > 0) text += "; ";
    text += fmt::format("{}: {}", failed[i].first.to_string(), printable(failed[i].second));
  }
  return text;
}

std::expected<ConnectionSummary, std::string> find_connection(const core::api::CoreApi& api,
                                                              std::string_view prefix) {
  const std::vector<ConnectionSummary> open = api.list_connections();
  const auto failed = unopened_connections(api, std::string(prefix));
  if (failed.empty()) return find_connection(open, prefix);
  // At least one unopened connection matches from here on. Its own failure is given only if it is
  // the sole match; together with an open match, or a second unopened one, the prefix is
  // ambiguous.
  const bool open_match = std::any_of(open.begin(), open.end(), [&](const ConnectionSummary& c) {
    return c.id.to_string().starts_with(prefix);
  });
  if (open_match || failed.size() > 1) {
    return std::unexpected("several connections match; give the id from 'list'");
  }
  return std::unexpected(unopened_text(failed));
}

std::expected<std::vector<ConnectionSummary>, std::string> select_connections(
    const core::api::CoreApi& api, const std::optional<std::string>& prefix) {
  // Without a prefix the unopened connections are left out silently; a command that should mention
  // them asks unopened_connections itself, as list and status do.
  if (!prefix) return api.list_connections();
  auto one = find_connection(api, *prefix);
  if (!one) return std::unexpected(one.error());
  return std::vector<ConnectionSummary>{std::move(*one)};
}

std::expected<ConnectionSummary, CommandFailure> named_connection(
    const core::api::CoreApi& api, const std::vector<std::string>& positionals) {
  // A missing word is a usage error with exit status 2. A word that matches no connection becomes
  // a plain CommandFailure from its text, with exit status 1.
  auto prefix = required_positional(positionals, 0, "connection");
  if (!prefix) return std::unexpected(prefix.error());
  return find_connection(api, *prefix);
}

}  // namespace zimbrel::client
