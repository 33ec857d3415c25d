#pragma once

#include "api/session.hpp"
#include "store/connection.hpp"
#include "store/item.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::api {

// The client-facing Item of an `items` row of the session's connection, wherever its engine
// runs. Engine here: as the engine builds it, the effective pin from its current policy. Engine
// elsewhere: the same from the database, the policy read now. NotFound "space" when the row's
// space is gone; errors of the walk, the settings and the staged overlay are returned. `conn`
// is the session's database, whose lock the caller holds. Does not look at `closed`.
Result<store::Item> session_item_record(const Session& session, store::Connection& conn,
                                        const store::ItemRow& row);

}  // namespace zimbrel::core::api
