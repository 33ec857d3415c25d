#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/connection_summary.hpp"
#include "command_line.hpp"

namespace zimbrel::core::api {
class CoreApi;
}

namespace zimbrel::client {

using core::api::ConnectionSummary;

// The one connection whose lower-case id text begins with `prefix` (bytes compared; the empty
// prefix matches every one). Fails with "no such connection; see 'list'" or "several
// connections match; give the id from 'list'".
std::expected<ConnectionSummary, std::string> find_connection(
    const std::vector<ConnectionSummary>& connections, std::string_view prefix);

// With a prefix, the one connection of find_connection; without, all of them (maybe none).
std::expected<std::vector<ConnectionSummary>, std::string> select_connections(
    const std::vector<ConnectionSummary>& connections, const std::optional<std::string>& prefix);

// The same over the connections the CoreApi has open, in its list order; a prefix that names
// only a connection that could not be opened fails with unopened_text of it.
std::expected<ConnectionSummary, std::string> find_connection(const core::api::CoreApi& api,
                                                              std::string_view prefix);
std::expected<std::vector<ConnectionSummary>, std::string> select_connections(
    const core::api::CoreApi& api, const std::optional<std::string>& prefix);

// A connection's id as a person is shown it: the shortest beginning of its lower-case text, at
// least 8 characters, that no other id of `all` shares (ids made in the same minute share their
// first 8). find_connection takes it as a prefix.
std::string shown_id(const core::ConnectionId& id, const std::vector<core::ConnectionId>& all);

// The ids of the home folder's connections and of every session the CoreApi has open: those
// among which a shown id must be unique.
std::vector<core::ConnectionId> home_connection_ids(const core::api::CoreApi& api);

// The connections that could not be opened whose id begins with `prefix` (every one without),
// with their failures' texts, by id.
std::vector<std::pair<core::ConnectionId, std::string>> unopened_connections(
    const core::api::CoreApi& api, const std::optional<std::string>& prefix = std::nullopt);

// "connection {id} cannot be opened: {failure}"; several joined by "; " after "connections
// cannot be opened: ", each "{id}: {failure}".
std::string unopened_text(const std::vector<std::pair<core::ConnectionId, std::string>>& failed);

// The connection named by the first positional word, which is required ("connection").
std::expected<ConnectionSummary, CommandFailure> named_connection(
    const core::api::CoreApi& api, const std::vector<std::string>& positionals);

}  // namespace zimbrel::client
