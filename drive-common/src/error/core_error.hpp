#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "error/error_code.hpp"

namespace zimbrel::common {

// A failure of a local file, directory or system call. With an OS error number its text is
// "{description} (os error {n})"; without one it is the message given (or the class's text).
struct IoError {
  std::errc kind{};             // the platform's classification
  std::optional<int> os_error;  // errno, when the OS reported the failure
  std::string message;          // used when there is no os_error

  static IoError from_errno(int err);
  static IoError from_kind(std::errc kind, std::string message = {});
  std::string text() const;
};

// A failure of the SQLite access layer. `message` is SQLite's text for the failure, or the
// layer's own condition ("Query returned no rows"). Callers that must tell busy or locked apart
// look at `code`, never at the text.
struct DbError {
  int code = 0;           // primary result code; 0 for the layer's own conditions
  int extended_code = 0;  // extended result code
  std::string message;

  // `message`, or SQLite's standard description of the result code when SQLite gave none.
  std::string text() const;
};

struct ServerError {
  std::uint16_t status = 0;
  ErrorCode code = ErrorCode::Unknown;
  std::string message;
  nlohmann::json details = nlohmann::json::object();  // always an object
  // The details object's text exactly as the server wrote it, where a member may repeat (the
  // DOM above keeps the last); empty when the error was not read from a body.
  std::string details_json;
  std::optional<std::uint32_t> retry_after;  // seconds
};

// The one error value of the core. Its text() is user-visible (command-line errors, status,
// last_error columns), so the texts are fixed.
class CoreError {
 public:
  enum class Kind : std::uint8_t {
    Io = 0,
    Database = 1,
    Server = 2,
    Network = 3,
    Protocol = 4,
    InvalidInput = 5,
    NotFound = 6,
    SecretStore = 7,
    PlatformAdapter = 8,
    ContentHashMismatch = 9,
    FileChanged = 10,
    FileInUse = 11,
    NotEngineProcess = 12,
    Cancelled = 13,
  };

  // Platform and database failures convert implicitly.
  CoreError(IoError io);          // NOLINT(google-explicit-constructor)
  CoreError(DbError db);          // NOLINT(google-explicit-constructor)
  CoreError(ServerError server);  // NOLINT(google-explicit-constructor)

  static CoreError io(IoError e) { return CoreError(std::move(e)); }
  static CoreError io_errno(int err) { return CoreError(IoError::from_errno(err)); }
  static CoreError database(DbError e) { return CoreError(std::move(e)); }
  static CoreError server(ServerError e) { return CoreError(std::move(e)); }
  static CoreError network(std::string text) { return {Kind::Network, std::move(text)}; }
  static CoreError protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }
  static CoreError invalid_input(std::string text) { return {Kind::InvalidInput, std::move(text)}; }
  static CoreError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
  static CoreError secret_store(std::string text) { return {Kind::SecretStore, std::move(text)}; }
  static CoreError platform_adapter(std::string text) {
    return {Kind::PlatformAdapter, std::move(text)};
  }
  static CoreError content_hash_mismatch(std::string what) {
    return {Kind::ContentHashMismatch, std::move(what)};
  }
  static CoreError file_changed() { return {Kind::FileChanged, {}}; }
  static CoreError file_in_use() { return {Kind::FileInUse, {}}; }
  // A file the system refused to open or read (its permissions, a lock): shown as "file in use",
  // with the system's reason kept for whoever names the file.
  static CoreError file_in_use(IoError cause);
  static CoreError not_engine_process() { return {Kind::NotEngineProcess, {}}; }
  static CoreError cancelled() { return {Kind::Cancelled, {}}; }

  Kind kind() const { return kind_; }
  // The payload text of the text kinds (empty for the others).
  const std::string& detail() const { return text_; }
  // Present only for the kind that carries them.
  const IoError* io_error() const { return std::get_if<IoError>(&payload_); }
  const DbError* db_error() const { return std::get_if<DbError>(&payload_); }
  const ServerError* server_error() const { return std::get_if<ServerError>(&payload_); }
  // The server's code when this is a Server error.
  std::optional<ErrorCode> server_code() const;

  // The display text: "i/o: {}", "server: {}: {}", "file in use", ..., or the text given to
  // shown_as.
  std::string text() const;
  // The same failure (kind, payload and detail kept, so that its handling is unchanged) shown to
  // the user as `text`: named with what it concerns.
  CoreError shown_as(std::string text) &&;

 private:
  CoreError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::variant<std::monostate, IoError, DbError, ServerError> payload_;
  std::optional<std::string> shown_;
};

template <typename T>
using Result = std::expected<T, CoreError>;

// For `return fail(CoreError::...)` in functions returning Result<T>.
inline std::unexpected<CoreError> fail(CoreError e) { return std::unexpected(std::move(e)); }

}  // namespace zimbrel::common
