#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "api/connection_summary.hpp"
#include "store/item.hpp"

namespace zimbrel::core::api {
class CoreApi;
}

namespace zimbrel::client {

// The connection and item a local path argument shows: the first connection whose sync root
// holds the path (as given, then canonical), then the item below the matching space. Fails with
// "{path} is not inside a sync root", "{path} is not known to the sync engine (yet)", "file in
// use" for a connection being removed, or a core error's message.
std::expected<std::pair<core::api::ConnectionSummary, core::store::Item>, std::string>
resolve_item_path(const core::api::CoreApi& api, std::string_view path);

}  // namespace zimbrel::client
