#include "client_main.hpp"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "api/core_api.hpp"
#include "api/core_seams.hpp"
#include "api/private_state.hpp"
#include "child_process.hpp"
#include "console_sink.hpp"
#include "console_text.hpp"
#include "dispatch.hpp"
#include "environment.hpp"
#include "error_message.hpp"
#include "files/modes.hpp"
#include "home.hpp"
#include "runtime/runtime.hpp"
#include "secret_choice.hpp"
#include "service_command.hpp"
#include "usage.hpp"
#include "wire/json_write.hpp"

namespace {

using namespace zimbrel::client;
namespace api = zimbrel::core::api;

constexpr std::string_view kVersionLine = "zimbrel-drive-client 0.1.1\n";

int fail_with(std::string_view text) {
  std::string line = "zimbrel-drive-client: ";
  line += text;
  line += '\n';
  write_whole(stderr, line);
  return 1;
}

// A usage error exits with 2, as a missing command word does.
int fail_as(const CommandFailure& failure) {
  (void)fail_with(failure.text);
  return failure.usage ? 2 : 1;
}

std::string io_failure(int err) {
  return error_message(zimbrel::core::CoreError::io(zimbrel::core::IoError::from_errno(err)));
}

api::CoreConfig client_config(const std::filesystem::path& home, const EnvLookup& env,
                              std::shared_ptr<api::SecretStore> store, mode_t umask) {
  api::CoreConfig config;
  config.home = home;
  config.umask = umask;
  if (auto lang = env("LANG"); lang && zimbrel::core::wire::is_valid_utf8(*lang)) {
    config.locale = *lang;
  }
  config.secret_store = std::move(store);
  // In place before the first engine starts: what the engines say in their first seconds is
  // printed too.
  config.event_sink = std::make_shared<ConsoleEventSink>();
  return config;
}

// Steps after the home folder is known: the store, the core with every connection open, the
// one command, and the stop of every engine this process started, whatever the command gave.
// `umask` is the process's as it started.
int run_command(const std::filesystem::path& home, const EnvLookup& env, mode_t umask,
                const std::vector<std::string>& words, const api::CoreSeams& seams) {
  const std::string& word = words.front();
  // Wrong words are told before anything is opened or started.
  auto args = check_command_line(word, {words.begin() + 1, words.end()});
  if (!args) return fail_as(args.error());
  auto choice = choose_secret_store(home, env);
  if (!choice) return fail_with(error_message(choice.error()));

  api::CoreConfig config = client_config(home, env, choice->store, umask);
  if (!home.empty()) {
    if (auto made = api::make_private_folder(home); !made) {
      return fail_with(error_message(made.error()));
    }
    // Made before this check existed, or by hand: tightened once, and said so; what could not
    // be closed is said instead.
    const api::StatePrivacy privacy = api::make_state_private(home);
    if (privacy.still_open) {
      write_whole(stderr, "warning: other users can still read " +
                              printable(privacy.still_open->path.string()) + ": " +
                              printable(privacy.still_open->reason) + "\n");
    } else if (privacy.tightened) {
      write_whole(stderr, "note: other users could read " + printable(home.string()) +
                              "; it is private now (folders 0700, files 0600)\n");
    }
  }

  std::unique_ptr<zimbrel::common::Runtime> runtime;
  try {
    runtime = std::make_unique<zimbrel::common::Runtime>(zimbrel::common::RuntimeOptions{});
  } catch (const std::system_error& e) {
    return fail_with(io_failure(e.code().value()));
  }
  auto core = api::CoreApi::create(std::move(runtime), std::move(config), seams);
  if (!core) return fail_with(error_message(core.error()));

  auto done = dispatch_command(**core, word, *args);
  (*core)->shutdown_all_sessions();
  core->reset();
  return done ? 0 : fail_as(done.error());
}

}  // namespace

namespace zimbrel::client {

int run_client(const std::vector<std::string>& words, const core::api::CoreSeams& seams) {
  ignore_sigpipe();
  // Before any thread of ours starts (see process_umask).
  const mode_t umask = core::files::process_umask();
  if (words.empty()) {
    write_whole(stderr, usage_text());
    return 2;
  }
  const std::string& word = words.front();
  if (word == "-h" || word == "help" || word == "--help") {
    write_whole(stdout, usage_text());
    return 0;
  }
  if (word == "-V" || word == "version" || word == "--version") {
    write_whole(stdout, kVersionLine);
    return 0;
  }
  const EnvLookup env = process_environment();
  auto home = resolve_home(env);
  if (!home) return fail_with(home.error());
  if (word == "service") {
    ServiceSettings settings;
    settings.env = env;
    auto done = run_service_command(settings, {words.begin() + 1, words.end()});
    return done ? 0 : fail_with(done.error());
  }
  return run_command(*home, env, umask, words, seams);
}

}  // namespace zimbrel::client
