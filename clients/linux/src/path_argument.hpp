#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/connection_summary.hpp"
#include "store/connection.hpp"
#include "store/item.hpp"

namespace zimbrel::client {

// The path argument made absolute without resolving any link: a relative path is joined to the
// working directory, "." components and repeated separators go, ".." stays, a leading "//" and a
// trailing "/" stay. Fails with "cannot make an empty path absolute" or the working directory's
// system text.
std::expected<std::filesystem::path, std::string> absolute_argument_path(std::string_view path);

struct SyncRootMatch {
  std::size_t index = 0;  // into the connections
  std::string relative;   // below the root, components joined by "/"; empty for the root itself
};

// The first connection whose sync root (its canonical form, or as stored when that fails) holds
// `absolute` as a whole-component prefix ("/a/Drive" holds "/a/Drive/x", not "/a/Drive2"),
// trying the path as given and then its canonical form.
std::optional<SyncRootMatch> match_sync_root(
    const std::vector<core::api::ConnectionSummary>& connections,
    const std::filesystem::path& absolute);

// The items row at `relative` below the sync root: the first space (by id) with a root item
// whose local_dir is a whole-component prefix, then one child per further component. Fails with
// "{argument} is not known to the sync engine (yet)", or a core error's message. The caller
// holds the database lock.
std::expected<core::store::ItemRow, std::string> find_item_at(core::store::Connection& conn,
                                                              std::string_view relative,
                                                              std::string_view argument);

}  // namespace zimbrel::client
