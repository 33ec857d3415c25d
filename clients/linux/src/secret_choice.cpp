/*
 * Decides whether device tokens live in files below the home folder or in the desktop keyring. An
 * explicit setting beats the stored record, and the record beats a probe of the Secret Service.
 * Because the probe's answer is recorded, later runs keep to the same store even if the keyring
 * comes or goes. The record is written before the store is built, so a failed write gives an error
 * and no store.
 */
#include "secret_choice.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <system_error>

#include "api/file_secret_store.hpp"
#include "api/private_state.hpp"
#include "console_text.hpp"
#include "text_file.hpp"
#include "values/unicode_text.hpp"
#include "wire/json_write.hpp"

namespace zimbrel::client {
namespace {

enum class Backend { File, SecretService };

constexpr std::string_view kRecordName = "secret-backend";

// These words are what the record holds, so they must match those in parse_backend; otherwise a
// written record would read as none.
std::string_view backend_word(Backend b) { return b == Backend::File ? "file" : "secret-service"; }

std::optional<Backend> parse_backend(std::string_view word) {
  if (word == "file") return Backend::File;
  if (word == "secret-service") return Backend::SecretService;
  return std::nullopt;
}

// What the record says; a missing or unreadable record, or any other content, says nothing.
std::optional<Backend> read_record(const std::filesystem::path& home) {
  auto text = read_text_file(home / kRecordName);
  if (!text || !core::wire::is_valid_utf8(*text)) return std::nullopt;
  return parse_backend(core::trim_white_space(*text));
}

Result<void> write_record(const std::filesystem::path& home, Backend backend) {
  // With an empty home the record's path is relative to the working directory, and there is no
  // folder to make.
  if (!home.empty()) {
    if (auto made = core::api::make_private_folder(home); !made) {
      // The system's text is used only when the error is an I/O error that carries an errno;
      // otherwise the error's own text stands.
      const core::IoError* io = made.error().io_error();
      return std::unexpected(CoreError::secret_store(
          io != nullptr && io->os_error ? system_text(*io->os_error) : made.error().text()));
    }
  }
  if (auto written = write_text_file(home / kRecordName, backend_word(backend)); !written) {
    return std::unexpected(CoreError::secret_store(system_text(written.error())));
  }
  return {};
}

}  // namespace

Result<SecretStoreChoice> choose_secret_store(const std::filesystem::path& home,
                                              const EnvLookup& env,
                                              const SecretToolSettings& tool) {
  std::string wanted;
  if (auto value = env("ZIMBREL_DRIVE_SECRETS"); value && core::wire::is_valid_utf8(*value)) {
    wanted = core::trim_white_space(*value);
  }
  const auto recorded = read_record(home);
  std::optional<Backend> chosen;
  bool write = false;
  if (wanted.empty() || wanted == "auto") {
    chosen = recorded;
    // A recorded choice is taken without a probe, so a keyring that is down now does not move the
    // tokens to files.
    if (!chosen) {
      chosen = secret_service_available(tool, env) ? Backend::SecretService : Backend::File;
      write = true;
    }
  } else if (wanted == "file") {
    chosen = Backend::File;
    // An empty optional also differs from File, so a missing record is written as well as a
    // different one.
    write = recorded != Backend::File;
  } else if (wanted == "secret-service") {
    // An explicit wish for the keyring never falls back to files: it fails here and leaves the
    // record as it was.
    if (!secret_service_available(tool, env)) {
      return std::unexpected(CoreError::secret_store(
          "no Secret Service answers (is a keyring running and `secret-tool` installed?); use "
          "ZIMBREL_DRIVE_SECRETS=file on a headless machine"));
    }
    chosen = Backend::SecretService;
    write = recorded != Backend::SecretService;
  } else {
    return std::unexpected(CoreError::secret_store(fmt::format(
        "ZIMBREL_DRIVE_SECRETS={}: use auto, secret-service or file", printable(wanted))));
  }
  if (write) {
    if (auto written = write_record(home, *chosen); !written) {
      return std::unexpected(written.error());
    }
  }
  if (*chosen == Backend::File) {
    return SecretStoreChoice{std::make_shared<core::api::FileSecretStore>(home / "secrets"), true};
  }
  return SecretStoreChoice{std::make_shared<SecretServiceStore>(tool), false};
}

}  // namespace zimbrel::client
