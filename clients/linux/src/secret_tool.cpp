/*
 * Stores, reads and clears secrets by running secret-tool, one child process for each operation.
 * The store's methods build the words with arguments(), hand them to run_secret_tool and then
 * judge what came back: first the exit status, then standard error. An error from run_secret_tool
 * means the run itself did not complete; a non-zero exit is still a result, because for some
 * operations it only means that nothing was stored.
 */
#include "secret_tool.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>

#include "child_process.hpp"
#include "text_file.hpp"
#include "values/unicode_text.hpp"
#include "wire/json_write.hpp"

namespace zimbrel::client {
namespace {

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// Returns the std::unexpected itself, so that methods with different Result types can all return
// it directly.
std::unexpected<CoreError> failed(std::string_view subcommand, std::string_view text) {
  if (text.empty()) {
    return std::unexpected(
        CoreError::secret_store(fmt::format("secret-tool {} failed", subcommand)));
  }
  return std::unexpected(
      CoreError::secret_store(fmt::format("secret-tool {} failed: {}", subcommand, text)));
}

// The attributes follow the subcommand and its options. All three operations share them, so lookup
// and clear find what store wrote: key "k" gives `lookup service com.zimbrel.drive account k`.
std::vector<std::string> arguments(std::vector<std::string> head, std::string_view key) {
  for (const char* word : {"service", "com.zimbrel.drive", "account"}) head.emplace_back(word);
  head.emplace_back(key);
  return head;
}

// What a failed run said on standard error, trimmed; bytes that are not UTF-8 are shown, not
// dropped, so a failure that said something never passes for a silent one. An unreadable
// stream is an error of its own.
Result<std::string> said_on_error(const SecretToolOutput& output, std::string_view subcommand) {
  if (!output.err) return failed(subcommand, system_text(output.err.error()));
  return std::string(core::trim_white_space(core::utf8_lossy(*output.err)));
}

}  // namespace

Result<SecretToolOutput> run_secret_tool(const SecretToolSettings& settings,
                                         std::vector<std::string> args,
                                         std::optional<std::string_view> input) {
  ChildCommand command{settings.program, std::move(args), settings.env};
  auto run = run_captured(command, input, settings.time_limit);
  if (!run) {
    switch (run.error().kind) {
      case RunFailure::Kind::CannotStart:
        return std::unexpected(
            CoreError::secret_store("cannot start secret-tool: " + run.error().system_text()));
      case RunFailure::Kind::TimedOut:
        return std::unexpected(CoreError::secret_store(
            "the Secret Service did not answer within two minutes (locked keyring?)"));
      case RunFailure::Kind::WriteFailed:
      case RunFailure::Kind::WaitFailed:
        return std::unexpected(CoreError::secret_store(run.error().system_text()));
    }
  }
  // A non-zero exit is passed on as success = false, with both streams for the caller to read.
  return SecretToolOutput{std::move(run->out), std::move(run->err), run->succeeded()};
}

Result<std::optional<std::string>> SecretServiceStore::lookup(std::string_view key) const {
  auto output = run_secret_tool(settings_, arguments({"lookup"}, key), std::nullopt);
  if (!output) return std::unexpected(output.error());
  if (output->success) {
    if (!output->out) return failed("lookup", system_text(output->out.error()));
    if (!core::wire::is_valid_utf8(*output->out)) return failed("lookup", kNotUtf8);
    std::string secret = std::move(*output->out);
    while (!secret.empty() && secret.back() == '\n') secret.pop_back();
    return secret;
  }
  auto said = said_on_error(*output, "lookup");
  if (!said) return std::unexpected(said.error());
  // Silence means nothing is stored under the key; any text means a real fault. The unreadable
  // stream was ruled out above, so it cannot pass for silence.
  if (said->empty()) return std::nullopt;
  return failed("lookup", *said);
}

Result<void> SecretServiceStore::store(std::string_view key, std::string_view secret) const {
  std::string label = fmt::format("--label=zimbrel Drive ({})", key);
  // The secret travels as the child's standard input, since arguments can be seen in the process
  // list; the label holds only the key.
  auto output = run_secret_tool(settings_, arguments({"store", std::move(label)}, key), secret);
  if (!output) return std::unexpected(output.error());
  if (output->success) return {};
  auto said = said_on_error(*output, "store");
  if (!said) return std::unexpected(said.error());
  // Unlike in lookup and clear, a silent failure is an error here, because the secret was not
  // saved; failed() then leaves out the colon and text.
  return failed("store", *said);
}

Result<void> SecretServiceStore::clear(std::string_view key) const {
  auto output = run_secret_tool(settings_, arguments({"clear"}, key), std::nullopt);
  if (!output) return std::unexpected(output.error());
  if (output->success) return {};
  auto said = said_on_error(*output, "clear");
  if (!said) return std::unexpected(said.error());
  if (said->empty()) return {};
  return failed("clear", *said);
}

bool secret_service_available(const SecretToolSettings& settings, const EnvLookup& env) {
  // When a bus address is set, the runtime folder is not looked at and the probe runs at once.
  if (!env("DBUS_SESSION_BUS_ADDRESS")) {
    auto runtime = env("XDG_RUNTIME_DIR");
    if (!runtime) return false;
    struct stat st {};
    if (::stat((std::filesystem::path(*runtime) / "bus").c_str(), &st) != 0) return false;
  }
  // Nothing needs to be stored under "probe": a lookup that finds nothing but stays silent still
  // shows that a service answered.
  auto output = run_secret_tool(settings, arguments({"lookup"}, "probe"), std::nullopt);
  // A tool that cannot start, a run past the time limit and an unreadable error stream all count
  // as no service.
  if (!output || !output->err) return false;
  return core::trim_white_space(core::utf8_lossy(*output->err)).empty();
}

}  // namespace zimbrel::client
