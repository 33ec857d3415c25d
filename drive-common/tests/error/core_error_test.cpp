/*
 * Checks the text a CoreError prints, the details that can be read back from it, and the mapping
 * between ErrorCode values and their wire names. Errors are made by CoreError's static functions
 * or by converting an IoError or ServerError. Texts are compared whole, so changing a prefix or a
 * fixed sentence means changing the table here as well.
 */
#include "error/core_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace zimbrel::common {
namespace {

TEST(CoreErrorText, EveryKindPrintsItsFixedText) {
  // The status is left out of the text: neither 418 nor 507 shows up below, only the code's name
  // and the message.
  ServerError unknown{.status = 418, .code = ErrorCode::Unknown, .message = "teapot"};
  ServerError quota{.status = 507, .code = ErrorCode::QuotaExceeded, .message = "full"};
  // For database errors a message wins even when both numbers are 0. Without one, {5, 517} and
  // {19, 0} must still print a description, so an extended code of 0 falls back to the first
  // number.
  struct Case {
    CoreError error;
    std::string text;
  } cases[] = {
      {CoreError::server(unknown), "server: UNKNOWN: teapot"},
      {CoreError::server(quota), "server: QUOTA_EXCEEDED: full"},
      {CoreError::database(DbError{5, 5, "database is locked"}), "database: database is locked"},
      // SQLite gave no message: its description of the (extended) result code stands in.
      {CoreError::database(DbError{5, 517, ""}), "database: database is locked"},
      {CoreError::database(DbError{19, 0, ""}), "database: constraint failed"},
      {CoreError::database(DbError{0, 0, "Query returned no rows"}),
       "database: Query returned no rows"},
      {CoreError::network("timed out"), "network: timed out"},
      {CoreError::protocol("bad"), "protocol: bad"},
      {CoreError::invalid_input("x"), "invalid input: x"},
      {CoreError::not_found(""), "not found: "},
      {CoreError::secret_store("s"), "secret store: s"},
      {CoreError::platform_adapter("p"), "platform adapter: p"},
      {CoreError::content_hash_mismatch("chunk ab"), "content hash mismatch for chunk ab"},
      {CoreError::file_changed(), "file changed during upload"},
      {CoreError::file_in_use(), "file in use"},
      {CoreError::not_engine_process(), "this process does not run the engine for this connection"},
      {CoreError::cancelled(), "cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.text(), c.text);
  }
}

TEST(CoreErrorText, IoFromErrnoNamesTheNumber) {
  CoreError e = IoError::from_errno(ENOENT);
  EXPECT_EQ(e.kind(), CoreError::Kind::Io);
  // The number is written out because ENOENT is 2, while the wording is taken from strerror so
  // that the test does not depend on the C library's phrasing.
  EXPECT_EQ(e.text(), std::string("i/o: ") + std::strerror(ENOENT) + " (os error 2)");
  EXPECT_EQ(e.io_error()->kind, std::errc::no_such_file_or_directory);
}

TEST(CoreErrorText, IoWithoutNumberPrintsMessageOrClass) {
  // An error made from a class has no errno, so no "(os error n)" follows the message.
  EXPECT_EQ(CoreError(IoError::from_kind(std::errc::timed_out, "read timed out")).text(),
            "i/o: read timed out");
  // With no message either, the standard library's text for the class is printed.
  EXPECT_EQ(CoreError(IoError::from_kind(std::errc::timed_out)).text(),
            "i/o: " + std::make_error_code(std::errc::timed_out).message());
}

TEST(CoreErrorInspection, ServerFieldsAreReadable) {
  ServerError s{.status = 409, .code = ErrorCode::Conflict, .message = "m"};
  s.details["current_version_id"] = "v";
  s.retry_after = 7;
  CoreError e = s;
  // This must be an ASSERT, since the lines below dereference the pointer.
  ASSERT_NE(e.server_error(), nullptr);
  EXPECT_EQ(e.server_code(), ErrorCode::Conflict);
  EXPECT_EQ(e.server_error()->details.at("current_version_id"), "v");
  EXPECT_EQ(e.server_error()->retry_after, 7u);
  // An error that did not come from the server has no code at all, which keeps it distinct from
  // ErrorCode::Unknown.
  EXPECT_EQ(CoreError::cancelled().server_code(), std::nullopt);
}

TEST(ErrorCodeWire, ExactNamesOnlyAndUnknownCatchAll) {
  struct Case {
    const char* text;
    ErrorCode code;
  } cases[] = {
      {"UNAUTHORIZED", ErrorCode::Unauthorized},
      {"UNAVAILABLE", ErrorCode::Unavailable},
      {"LINK_PASSWORD_REQUIRED", ErrorCode::LinkPasswordRequired},
      {"not_found", ErrorCode::Unknown},
      {"UNKNOWN", ErrorCode::Unknown},
      {"", ErrorCode::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Text that matches no name exactly, such as lower case or an empty string, gives Unknown and
    // not a failure.
    EXPECT_EQ(error_code_from_wire(c.text), c.code);
  }
  // Walks the enumerators by number, so each name must map back to its own code. An enumerator
  // numbered above 22 is covered only once this bound is raised.
  for (int i = 0; i <= 22; ++i) {
    auto code = static_cast<ErrorCode>(i);
    if (code == ErrorCode::Unknown) {
      EXPECT_EQ(error_code_name(code), "UNKNOWN");
    } else {
      EXPECT_EQ(error_code_from_wire(error_code_name(code)), code);
    }
  }
}

}  // namespace
}  // namespace zimbrel::common
