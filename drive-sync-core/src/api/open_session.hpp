#pragma once

#include <memory>

#include "api/session.hpp"
#include "store/engine_lock.hpp"
#include "values/connection_id.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::api {

class CoreApi;

// Opens the connection `id` found under the api's home folder. Unless the api is an observer it
// tries the connection's engine lock: taken, the session is engine-side and, unless the
// connection is revoked or its sync root is refused (it overlaps another connection's or the
// home folder, or the root's record names another connection: the session's refusal), records
// the connection in its root and starts its engine in this process; held elsewhere, the
// session is read-side. Every failure releases what was taken, the engine lock included; the
// caller inserts the complete session into the registry. Blocking; not on a runtime thread.
Result<std::shared_ptr<Session>> open_session(CoreApi& api, const ConnectionId& id);

// The same with the engine lock as the caller found it: held by this process (`lock`), or held
// elsewhere (null).
Result<std::shared_ptr<Session>> open_session(CoreApi& api, const ConnectionId& id,
                                              std::shared_ptr<store::EngineLock> lock);

}  // namespace zimbrel::core::api
