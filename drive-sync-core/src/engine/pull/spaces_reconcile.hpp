// The server's list of spaces made into spaces rows and space folders: new spaces get a row, a
// root item and a folder, known ones take the server's name, permission and quota, lost ones are
// dismantled with their unsynchronised changes kept.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <vector>

#include "remote/spaces.hpp"
#include "store/space_rows.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::engine {

struct EngineShared;

// Blocking. Brings the rows in line with `listed` (the server's order) and gives the rows of the
// spaces to pull (removing 0, in id order). Only personal and team spaces get rows; a listed
// shared or other space still keeps an existing row from being dismantled. Each step commits in
// its own BEGIN IMMEDIATE transaction (handle_access_lost and the folder removal with the lock
// released); the first error ends it and what was committed stays. local_dir is fixed when a
// row is made and never changes. A row of a lost space keeps removing = 1 until it is
// dismantled, or loses it when the space is listed again. The collected records are delivered
// at the end, also after an error, and a requested rescan is passed on.
Result<std::vector<store::SpaceRow>> reconcile_spaces(EngineShared& engine,
                                                      std::vector<remote::Space> listed);

// Lists the spaces (GET /spaces) and, when that worked, runs reconcile_spaces on the blocking
// pool. Runs on a Runtime worker; the record must outlive the call.
boost::asio::awaitable<Result<std::vector<store::SpaceRow>>> list_and_reconcile_spaces(
    EngineShared& engine);

}  // namespace zimbrel::core::engine
