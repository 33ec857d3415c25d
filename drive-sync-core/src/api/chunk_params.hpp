#pragma once

#include "values/core_error.hpp"
#include "wire/account_records.hpp"

namespace zimbrel::core::api {

// The server's announced chunk sizes, checked before an engine chunks anything with them, rule by
// rule: chunk_avg a power of two in 256 B..4 MiB; chunk_min in 64 B..1 MiB and below chunk_avg;
// chunk_max in 1 KiB..16 MiB and above chunk_avg. The first rule that fails gives Protocol
// "server announced unusable chunk parameters: {rule}".
Result<void> check_chunk_params(const wire::ServerInfo& info);

}  // namespace zimbrel::core::api
