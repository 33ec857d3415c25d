#pragma once

// CoreError lives in drive-common so that the chunker can report it too; the core uses it
// under its own namespace.
#include "error/core_error.hpp"

namespace zimbrel::core {

using common::CoreError;
using common::DbError;
using common::ErrorCode;
using common::fail;
using common::IoError;
using common::Result;
using common::ServerError;

}  // namespace zimbrel::core
