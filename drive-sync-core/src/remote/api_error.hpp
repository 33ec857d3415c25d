#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "remote/http_client.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::remote {

// The largest error body read; a longer one counts as no body.
inline constexpr std::size_t kErrorBodyCap = 65536;

// Seconds of a Retry-After value in delta-seconds form: visible ASCII (blanks and tabs
// allowed), trimmed, an optional "+", then digits only, at most 4294967295. A date, a sign
// "-", a fraction, a larger number or anything else gives none.
std::optional<std::uint32_t> parse_retry_after(std::string_view value);

// The Server error of an answer outside 200 to 299 whose body has been read (`body` empty when
// the read failed or went over kErrorBodyCap). A body that is not exactly one ErrorResponse
// ({"error":{"code":..,"message":..,"details":{..}}}) gives "HTTP {status} without a JSON
// error body" with UNAVAILABLE for a status of 500 or more, else UNKNOWN; a repeat of one of
// those four members makes it so, a repeat of any other member (inside `details` too) does not.
// Control characters of the server's message are replaced, since the message ends up printed on
// one line. `details` is kept as the server sent it, as a DOM and as text.
ServerError server_error_from_parts(std::uint16_t status, const std::string* retry_after_header,
                                    std::string_view body);

// Reads the error answer's body (at most kErrorBodyCap bytes) and converts it. Never fails.
boost::asio::awaitable<ServerError> api_error_from_response(HttpResponse response);

// `text` with every C0 control character, DEL and C1 control character (U+0080 to U+009F)
// replaced by U+FFFD, so a server's text cannot break or forge a console line.
std::string replace_control_characters(std::string_view text);

}  // namespace zimbrel::core::remote
