/*
 * Turns an HTTP error answer into a ServerError. api_error_from_response reads the body and passes
 * it on with the status and the Retry-After header; server_error_from_parts decodes it through the
 * small JSON types declared first. A body that cannot be read or decoded still gives an error,
 * built from the status and the header. The server's message has its control characters replaced,
 * while its details are passed on unchanged.
 */
#include "remote/api_error.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "wire/json_codec.hpp"

namespace zimbrel::core::remote {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// `details` is kept whole, none of its members read here: as a DOM, and as the text it came in,
// so that a caller's record refuses a repeat of a member it reads (error_details.hpp).
struct Details {
  nlohmann::json value = nlohmann::json::object();
  std::string text;
};

struct DetailsCodec {
  static bool read(wire::ValueReader& r, Details& out) {
    if (r.peek() != wire::JsonType::Object) return r.invalid_type("a map");  // null refused
    // The source text is taken while the reader still stands at the object, before read_any
    // consumes it.
    out.text = r.container_source();
    return r.read_any(out.value);
  }
  static void write(wire::JsonWriter& w, const Details& d) { w.raw(wire::dump_compact(d.value)); }
};

struct ErrorBody {
  std::string code;
  std::string message;
  Details details;

  static constexpr std::string_view kJsonName = "ErrorBody";
  template <class F, class Self>
  static void json_fields(F& f, Self& self) {
    f("code", self.code);
    f("message", self.message);
    // An answer without `details` is still valid: the value is then an empty object and the text
    // an empty string.
    f.defaulted("details", wire::with<DetailsCodec>(self.details));
  }
};

struct ErrorResponse {
  ErrorBody error;

  static constexpr std::string_view kJsonName = "ErrorResponse";
  template <class F, class Self>
  static void json_fields(F& f, Self& self) {
    f("error", self.error);
  }
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::optional<std::uint32_t> parse_retry_after(std::string_view value) {
  // Runs over the whole value before trimming, so a line feed at either end gives none instead of
  // being dropped. Bytes from 0x80 fail on either kind of char: negative ones are below 0x21,
  // positive ones above 0x7E.
  for (char c : value) {
    if (!is_blank(c) && (c < 0x21 || c > 0x7E)) return std::nullopt;
  }
  while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_blank(value.back())) value.remove_suffix(1);
  // Removes one sign only: "+5" gives 5, while the second '+' of "++5" fails the digit test.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    seconds = seconds * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so the value is at most 4294967295 before the next multiplication
    // and the 64-bit sum cannot overflow, however long the text is.
    if (seconds > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(seconds);
}

std::string replace_control_characters(std::string_view text) {
  std::string out;
  // Only a first guess: a control byte grows to three bytes, so "a\nb" goes from 3 bytes to 5.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      out += kReplacement;
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += kReplacement;  // a C1 control in UTF-8
      // Skips the second byte as well, so C2 85 becomes a single U+FFFD. C2 A9 fails the range
      // test and is copied unchanged.
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

ServerError server_error_from_parts(std::uint16_t status, const std::string* retry_after_header,
                                    std::string_view body) {
  ServerError e;
  e.status = status;
  if (retry_after_header != nullptr) e.retry_after = parse_retry_after(*retry_after_header);
  auto decoded = wire::read_json<ErrorResponse>(body);
  if (decoded) {
    e.code = common::error_code_from_wire(decoded->error.code);
    e.message = replace_control_characters(decoded->error.message);
    e.details = std::move(decoded->error.details.value);
    e.details_json = std::move(decoded->error.details.text);
  } else {
    // A 503 gives Unavailable and a 404 gives Unknown. A retry_after taken from the header above
    // is kept in both cases.
    e.code = status >= 500 ? ErrorCode::Unavailable : ErrorCode::Unknown;
    e.message = fmt::format("HTTP {} without a JSON error body", status);
    e.details = nlohmann::json::object();
  }
  return e;
}

boost::asio::awaitable<ServerError> api_error_from_response(HttpResponse response) {
  auto body = co_await response.read_body_limited(kErrorBodyCap);
  // A failed read becomes empty text, which is not valid JSON and so leads to the error built from
  // the status. `text` only views `body`, which must stay alive until the conversion is done.
  const std::string_view text = body ? std::string_view(*body) : std::string_view();
  co_return server_error_from_parts(response.status(), response.headers().find("Retry-After"),
                                    text);
}

}  // namespace zimbrel::core::remote
