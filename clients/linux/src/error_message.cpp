/*
 * Replaces one server error's text with advice the user can follow on the command line.
 */
#include "error_message.hpp"

namespace zimbrel::client {

std::string error_message(const core::CoreError& error) {
  if (error.server_code() == core::ErrorCode::TotpRequired) {
    return "this account needs a two-factor code: repeat with --totp CODE";
  }
  return error.text();
}

}  // namespace zimbrel::client
