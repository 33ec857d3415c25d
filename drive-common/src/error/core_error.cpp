/*
 * Builds the core's error values and their display texts. Constructors and factories pair each
 * kind with its payload or string, and CoreError::text() relies on that pairing when it
 * dereferences the payload. It puts the kind's prefix before the payload's text or the stored
 * string; some kinds have a fixed sentence instead.
 */
#include "error/core_error.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cstring>

namespace zimbrel::common {
namespace {

std::string errno_description(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  // Copied into the returned string before buf goes out of scope.
  return text;
}

}  // namespace

IoError IoError::from_errno(int err) {
  IoError e;
  e.kind = static_cast<std::errc>(err);
  e.os_error = err;
  return e;
}

// os_error stays empty, so text() shows message, or the standard description of kind when message
// is empty.
IoError IoError::from_kind(std::errc kind, std::string message) {
  IoError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

std::string IoError::text() const {
  if (os_error) return fmt::format("{} (os error {})", errno_description(*os_error), *os_error);
  if (!message.empty()) return message;
  return std::make_error_code(kind).message();
}

std::string DbError::text() const {
  // With code 0 an empty message stays empty, as there is no result code to describe.
  if (!message.empty() || code == 0) return message;
  return sqlite3_errstr(extended_code != 0 ? extended_code : code);
}

CoreError::CoreError(IoError io) : kind_(Kind::Io), payload_(std::move(io)) {}
CoreError::CoreError(DbError db) : kind_(Kind::Database), payload_(std::move(db)) {}
CoreError::CoreError(ServerError server) : kind_(Kind::Server), payload_(std::move(server)) {}

CoreError CoreError::file_in_use(IoError cause) {
  // The kind stays FileInUse although the payload becomes an IoError: io_error() yields the cause,
  // while text() still answers "file in use".
  CoreError e(Kind::FileInUse, {});
  e.payload_ = std::move(cause);
  return e;
}

CoreError CoreError::shown_as(std::string text) && {
  shown_ = std::move(text);
  return std::move(*this);
}

std::optional<ErrorCode> CoreError::server_code() const {
  if (const auto* s = server_error()) return s->code;
  return std::nullopt;
}

std::string CoreError::text() const {
  // A text given to shown_as wins for every kind, even an empty one.
  if (shown_) return *shown_;
  switch (kind_) {
    case Kind::Io:
      return "i/o: " + io_error()->text();
    case Kind::Database:
      return "database: " + db_error()->text();
    case Kind::Server: {
      const auto* s = server_error();
      return fmt::format("server: {}: {}", error_code_name(s->code), s->message);
    }
    case Kind::Network:
      return "network: " + text_;
    case Kind::Protocol:
      return "protocol: " + text_;
    case Kind::InvalidInput:
      return "invalid input: " + text_;
    case Kind::NotFound:
      return "not found: " + text_;
    case Kind::SecretStore:
      return "secret store: " + text_;
    case Kind::PlatformAdapter:
      return "platform adapter: " + text_;
    case Kind::ContentHashMismatch:
      return "content hash mismatch for " + text_;
    case Kind::FileChanged:
      return "file changed during upload";
    case Kind::FileInUse:
      return "file in use";
    case Kind::NotEngineProcess:
      return "this process does not run the engine for this connection";
    case Kind::Cancelled:
      return "cancelled";
  }
  // Reached only if kind_ holds none of the enumerators above.
  return {};
}

}  // namespace zimbrel::common
