#pragma once

#include <string>

#include "values/core_error.hpp"

namespace zimbrel::client {

// The text a command reports for a core error: its display text, except that a Server error
// with the code TOTP_REQUIRED asks for the two-factor code.
std::string error_message(const core::CoreError& error);

}  // namespace zimbrel::client
